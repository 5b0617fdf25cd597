// The name table: every element, attribute and processing-instruction name
// of a tree is interned here once, so that the tree compares names by
// identity.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guide/xml/XmlRef.h"

namespace guidexml {

class TXmlNameTable;

// The identity of an interned name. Equal texts give equal IDs within one
// table; the empty name is the null ID.
class XmlNameID {
 public:
  constexpr XmlNameID() = default;
  bool IsNull() const { return text_ == nullptr; }
  explicit operator bool() const { return text_ != nullptr; }
  friend bool operator==(XmlNameID a, XmlNameID b) { return a.text_ == b.text_; }

 private:
  friend class TXmlNameTable;
  explicit XmlNameID(const std::string* text) : text_(text) {}
  const std::string* text_ = nullptr;
};

// h = h + ((h << 6) xor b) over the bytes, modulo 2^32.
uint32_t XmlNameHash(std::string_view name);

class TXmlNameTable : public TXmlBase {
 public:
  static constexpr int kDefaultBuckets = 1009;

  explicit TXmlNameTable(int bucketCount = kDefaultBuckets);

  XmlNameID GetID(std::string_view name) { return GetID(name, XmlNameHash(name)); }
  // The same with the name's XmlNameHash already known.
  XmlNameID GetID(std::string_view name, uint32_t hash);
  static const std::string& GetName(XmlNameID id);

  // The first name of the table with that hash; null when none.
  XmlNameID FindByHash(uint32_t hash) const;
  // Every name, bucket by bucket, in interning order within a bucket.
  void ForEachName(const std::function<void(const std::string&)>& fn) const;
  size_t NameCount() const;

  XmlNameID TextID() const { return text_; }
  XmlNameID CDataID() const { return cdata_; }
  XmlNameID CommentID() const { return comment_; }
  XmlNameID DocumentID() const { return document_; }
  XmlNameID XmlID() const { return xml_; }
  XmlNameID EncodingID() const { return encoding_; }

 private:
  struct Bucket {
    std::vector<std::unique_ptr<const std::string>> names;  // TXMLStringDynArray
    std::vector<uint32_t> hashes;                           // TCardinalDynArray
  };
  void InternBuiltins();

  std::vector<Bucket> buckets_;
  size_t count_ = 0;
  XmlNameID text_, cdata_, comment_, document_, xml_, encoding_;
};

using IXmlNameTable = Ref<TXmlNameTable>;

}  // namespace guidexml
