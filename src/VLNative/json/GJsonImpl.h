// The node classes behind the interfaces of GJsonIntf.h.
//
// Every node keeps the text it was cut from (its lazy state) until something
// needs its content; then it runs its own parse once (`Complete`), drops the raw text and
// counts as parsed, also when that parse raised. A node made by the API starts
// parsed. An array's elements are not even nodes until asked for (TJsonSlot),
// and a small unparsed object may answer a typed look-up from its text.
//
// Nesting is bounded: a container deeper than kMaxJsonDepth levels does not
// parse, and writing, copying and merging stop there too, with the parse
// error, so no input can exhaust the stack. Skipping nested parts while
// cutting a text is iterative.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "VLNative/json/GJsonIntf.h"

namespace vljson {

inline constexpr int kMaxJsonDepth = 512;

// The one exception class of the model. what() is UTF-8.
class EJsonException : public std::runtime_error {
 public:
  explicit EJsonException(const std::string& message) : std::runtime_error(message) {}
};

class TJsonValue;
class TJsonObject;
class TJsonArray;
struct TJsonPair;

// Collects the text of one ToJson/ToStrictJson call.
struct TJsonWriter {
  std::u16string out;
  bool strict = false;  // parse everything, pass no raw text through
  int depth = 0;
};

// The text of a lazy node: a part of `document`, the one copy of the text
// that every node cut from it shares (cutting copies nothing).
struct TJsonLazy {
  std::shared_ptr<const std::u16string> document;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;

  // `raw` lies in `document`. (A document of more than 2^32 characters gives
  // its part a copy of its own.)
  void Set(std::shared_ptr<const std::u16string> text, std::u16string_view raw);
  std::u16string_view Raw() const {
    return document ? std::u16string_view(document->data() + offset, length) : std::u16string_view();
  }
};

// The text of a string value: up to 11 characters in place, longer ones in a
// buffer of their exact size (a value node stays small).
class TJsonText {
 public:
  TJsonText() = default;
  TJsonText(const TJsonText& other) { Set(other.View()); }
  TJsonText(TJsonText&& other) noexcept;
  TJsonText& operator=(const TJsonText& other);
  TJsonText& operator=(TJsonText&& other) noexcept;
  TJsonText& operator=(std::u16string_view text);
  ~TJsonText() { Free(); }

  std::u16string_view View() const;
  std::u16string Str() const { return std::u16string(View()); }

 private:
  static constexpr std::size_t kInPlace = 11;
  static constexpr std::uint8_t kOnHeap = 0xFF;
  void Set(std::u16string_view text);  // on an empty text
  void Free();

  // In place: the characters. On the heap: the buffer's address, then its
  // size (a std::size_t), copied in and out.
  alignas(8) char16_t chars_[kInPlace] = {};
  std::uint8_t spare_ = 0;
  std::uint8_t size_ = 0;  // the characters in place, or kOnHeap
};

class TJsonBase : public virtual IJsonBase {
 public:
  TJsonBase() = default;
  TJsonBase(const TJsonBase&) = delete;
  TJsonBase& operator=(const TJsonBase&) = delete;
  ~TJsonBase() override;

  int GetIndent() override { return hasSettings_ ? Settings().indent : 0; }
  bool GetFormatted() override { return formatted_; }
  std::int32_t GetTag() override { return hasSettings_ ? Settings().tag : 0; }
  void SetIndent(int indent) override;
  void SetFormatted(bool formatted) override { formatted_ = formatted; }
  void SetTag(std::int32_t tag) override;
  TJsonBase* GetInstance() override { return this; }
  void Parse(std::u16string_view text) override;
  void LoadFromStream(TJsonStream& stream, bool utf8) override;
  void LoadFromFile(const std::u16string& fileName, bool utf8) override;
  std::u16string ToJson() override;
  std::u16string ToStrictJson() override;
  std::int64_t SaveToStream(TJsonStream& stream) override;
  void SaveToFile(const std::u16string& fileName, const std::u16string& encoding) override;
  void Assign(IJsonBase* source) override { AssignFrom(source, 0); }
  int JsonLength() override { return static_cast<int>(ToJson().size()); }

  std::u16string Escape(std::u16string_view text) override;
  std::u16string EscapeChars(const char16_t* chars, std::size_t count) override;
  std::u16string Unescape(std::u16string_view text) override;
  std::u16string UnescapeChars(const char16_t* chars, std::size_t count) override;
  void SplitText(std::u16string_view text, char16_t separator, const TJsonSplitHandler& handler) override;
  void SplitChars(const char16_t* begin, const char16_t* end, const TJsonSplitHandler& handler,
                  char16_t separator) override;
  bool IsObjectText(std::u16string_view text) override;
  bool IsArrayText(std::u16string_view text) override;
  bool IsStringText(std::u16string_view text) override;
  bool IsNumberText(std::u16string_view text) override;
  bool IsBooleanText(std::u16string_view text) override;
  bool IsNullText(std::u16string_view text) override;
  TJsonValueType ValueTypeOf(const char16_t* chars, std::size_t count) override;

  // The class name used in error messages.
  virtual const char* ClassName() const = 0;
  virtual void WriteTo(TJsonWriter& writer) = 0;
  virtual void AssignFrom(IJsonBase* source, int depth) = 0;

  // Makes this node lazy: it holds `raw` until its content is needed. `raw`
  // lies in the text being parsed, which the node then shares.
  void SetRaw(std::u16string_view raw, int depth);
  // The same for a `raw` known to lie in `document`.
  void SetLazy(std::shared_ptr<const std::u16string> document, std::u16string_view raw, int depth);
  bool IsParsed() const { return parsed_; }
  // Runs the pending lazy parse, if any.
  void Complete();
  // Re-fills the node from `text` at once (no trimming; `text` must not be
  // the node's own raw text).
  void ParseNow(std::u16string_view text);

  // Raises EJsonException "<ClassName>text".
  [[noreturn]] void RaiseError(const std::string& text) const;

  // The node behind `source` when it is of kind T; otherwise raises
  // "assign error: <source kind> to <this kind>".
  template <class T>
  T* AssignSourceAs(IJsonBase* source) const {
    TJsonBase* node = source ? source->GetInstance() : nullptr;
    auto* typed = dynamic_cast<T*>(node);
    if (typed == nullptr)
      RaiseError(std::string("assign error: ") + (node ? node->ClassName() : "nil") + " to " + ClassName());
    return typed;
  }

 protected:
  // The node's own parse of a trimmed text.
  virtual void ParseChars(const char16_t* chars, std::size_t count) = 0;
  // Raw pass-through: an unparsed node with raw text, written compact.
  bool WritesRaw(const TJsonWriter& writer);
  void WriteIndent(TJsonWriter& writer) const;
  // Raises the parse error when `depth` is beyond the nesting limit.
  void CheckDepth(int depth) const;

  // The lazy state of a node that is not parsed yet (made on first use; a
  // value keeps it in its payload, a container beside its members).
  virtual TJsonLazy& LazySlot() = 0;
  // Drops the lazy state, if any, leaving everything else as it is.
  virtual void DropRaw() = 0;

  // Enclosing containers, as far as the parser knows (a node is made at most
  // one level past kMaxJsonDepth: that one does not parse).
  std::int16_t depth_ = 0;
  bool formatted_ = false;
  bool parsed_ = true;
  // Kept here, where the base has room, so that the nodes stay small: the
  // kind of a value, and the state of an object.
  TJsonValueType kind_ = jvNull;
  bool autoCreate_ : 1 = true;
  bool indexValid_ : 1 = true;
  std::uint8_t rawLookUps_ = 0;  // look-ups answered from the raw text

 private:
  // Indent and tag are rarely set: a node that has either keeps both aside
  // (in a table by node), so every other node is smaller.
  struct TSettings {
    int indent = 0;
    std::int32_t tag = 0;
  };
  TSettings Settings() const;
  void PutSettings(const TSettings& settings);
  bool hasSettings_ = false;
};

class TJsonValue final : public TJsonBase, public IJsonValue {
 public:
  const char* ClassName() const override { return "TJsonValue"; }
  void WriteTo(TJsonWriter& writer) override;
  void AssignFrom(IJsonBase* source, int depth) override;

  TJsonValueType ValueType() override;
  IJsonArrayPtr AsArray() override;
  bool AsBoolean() override;
  std::int64_t AsInteger() override;
  double AsFloat() override;
  IJsonObjectPtr AsObject() override;
  std::u16string AsString() override;
  std::u16string AsRawString() override;
  TJsonMethod AsMethod() override;
  bool IsNull() override { return ValueType() == jvNull; }
  void SetArray(IJsonArrayPtr value) override;
  void SetBoolean(bool value) override;
  void SetInteger(std::int64_t value) override;
  void SetFloat(double value) override;
  void SetObject(IJsonObjectPtr value) override;
  void SetString(const std::u16string& value) override;
  void SetRawString(const std::u16string& value) override;
  void SetMethod(TJsonMethod value) override;
  void SetNull() override;
  void Clear() override;
  IJsonValuePtr Clone() override;
  bool IsType(TJsonValueType type) override { return ValueType() == type; }

  // The containers, for the model's own code (parse completed).
  const std::shared_ptr<TJsonObject>& ObjectNode();
  const std::shared_ptr<TJsonArray>& ArrayNode();
  // Makes this a parsed value of kind `kind` (jvObject or jvArray) that holds
  // `container`, as the parse of the container's text would have made it.
  void HoldContainer(std::shared_ptr<TJsonBase> container, TJsonValueType kind, int depth);

 protected:
  void ParseChars(const char16_t* chars, std::size_t count) override;
  TJsonLazy& LazySlot() override;
  void DropRaw() override;

 private:
  void Reset(TJsonValueType kind);  // empties the payload, sets the kind
  [[noreturn]] void RaiseKindError(TJsonValueType wanted) const;
  double TextAsFloat();  // string kinds read as a number

  // One payload at a time: the lazy state while the value is not parsed,
  // then the one of `kind_`: the text (unescaped for jvString, escaped for
  // jsRawString), the number, the flag, the container or the method (rare,
  // so held apart). Reset(kind) makes it the empty payload of the kind.
  using Payload = std::variant<std::monostate, TJsonText, std::int64_t, double, bool, std::shared_ptr<TJsonObject>,
                               std::shared_ptr<TJsonArray>, std::shared_ptr<TJsonMethod>, TJsonLazy>;
  TJsonText& Text() { return std::get<TJsonText>(payload_); }
  std::int64_t& Integer() { return std::get<std::int64_t>(payload_); }
  double& Float() { return std::get<double>(payload_); }
  bool& Boolean() { return std::get<bool>(payload_); }
  std::shared_ptr<TJsonObject>& Object() { return std::get<std::shared_ptr<TJsonObject>>(payload_); }
  std::shared_ptr<TJsonArray>& Array() { return std::get<std::shared_ptr<TJsonArray>>(payload_); }
  TJsonMethod& Method() { return *std::get<std::shared_ptr<TJsonMethod>>(payload_); }

  Payload payload_;
};

// One element of an array. An element cut from a text stays that text (a part
// of the array's document) until something needs its node; GetObject and
// GetArray keep the element's container itself, and the value node that wraps
// it is made only when it is asked for. Either way the node is made once and
// kept, so asking twice gives the same node.
struct TJsonSlot {
  std::shared_ptr<TJsonBase> node;  // none while the element is raw
  // Raw: the element's text is document[offset, offset + length); an empty
  // member (length 0) reads as null. With a node: jvObject or jvArray when the
  // node is the element's container, 0 when it is the value node.
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

class TJsonArray final : public TJsonBase, public IJsonArray {
 public:
  const char* ClassName() const override { return "TJsonArray"; }
  void WriteTo(TJsonWriter& writer) override;
  void AssignFrom(IJsonBase* source, int depth) override;

  int GetCapacity() override { return capacity_; }
  IJsonValuePtr Find(const std::u16string& name, const std::u16string& text) override;
  IJsonValuePtr GetItem(int index) override;
  int GetCount() override;
  IJsonArrayPtr GetArray(int index) override;
  bool GetBoolean(int index) override { return Item(index)->AsBoolean(); }
  double GetFloat(int index) override { return Item(index)->AsFloat(); }
  std::int64_t GetInteger(int index) override { return Item(index)->AsInteger(); }
  IJsonObjectPtr GetObject(int index) override;
  std::u16string GetString(int index) override { return Item(index)->AsString(); }
  TJsonMethod GetMethod(int index) override { return Item(index)->AsMethod(); }
  void SetCapacity(int count) override;
  void SetItem(int index, IJsonValuePtr value) override;
  void SetItemWhere(const std::u16string& name, const std::u16string& text, IJsonValuePtr value) override;
  void PutArray(int index, IJsonArrayPtr value) override { Item(index)->SetArray(std::move(value)); }
  void PutBoolean(int index, bool value) override { Item(index)->SetBoolean(value); }
  void PutFloat(int index, double value) override { Item(index)->SetFloat(value); }
  void PutInteger(int index, std::int64_t value) override { Item(index)->SetInteger(value); }
  void PutObject(int index, IJsonObjectPtr value) override { Item(index)->SetObject(std::move(value)); }
  void PutString(int index, const std::u16string& value) override { Item(index)->SetString(value); }
  void PutRawString(int index, const std::u16string& value) override { Item(index)->SetRawString(value); }
  void PutMethod(int index, TJsonMethod value) override { Item(index)->SetMethod(std::move(value)); }
  IJsonValuePtr Add() override;
  int AddBoolean(bool value) override;
  int AddInteger(std::int64_t value) override;
  int AddFloat(double value) override;
  int AddString(const std::u16string& value) override;
  int AddMethod(TJsonMethod value) override;
  int AddArray(IJsonArrayPtr value) override;
  int AddObject(IJsonObjectPtr value) override;
  int AddValue(IJsonValuePtr value) override;
  int AddJson(std::u16string_view text, IJsonValuePtr* value = nullptr) override;
  int AddJsonText(std::u16string_view text, IJsonValuePtr* value = nullptr) override { return AddJson(text, value); }
  IJsonValuePtr First() override;
  IJsonValuePtr Last() override;
  void Insert(int index, IJsonValuePtr value) override;
  void Delete(int index) override;
  int Remove(const std::u16string& text, const std::u16string& name, bool caseSensitive) override;
  void Clear() override;
  void Append(IJsonArrayPtr array) override;
  void Exchange(int index1, int index2) override;
  std::u16string Join(const std::u16string& separator, const std::u16string& path) override;
  int IndexOf(const std::u16string& text, const std::u16string& name, bool caseSensitive) override;
  int LastIndexOf(const std::u16string& text, const std::u16string& name, bool caseSensitive) override;
  void Sort(TJsonCompare comparer, const std::u16string& name, bool caseSensitive) override;
  IJsonArrayPtr Slice(int from, int to) override;
  void Reverse() override;
  bool IsEmpty() override { return GetCount() < 1; }
  void CallMethod(int index, IJsonValuePtr param, IJsonValuePtr first, IJsonValuePtr last) override;
  void CallMethodText(int index, std::u16string_view text, IJsonValuePtr first, IJsonValuePtr last) override;

  // The value nodes of the elements, for the model's own code (parse
  // completed, every node made).
  std::vector<std::shared_ptr<TJsonValue>> ItemNodes();

 protected:
  void ParseChars(const char16_t* chars, std::size_t count) override;
  TJsonLazy& LazySlot() override { return lazy_; }
  void DropRaw() override { lazy_ = {}; }

 private:
  TJsonValue* Item(int index);  // checked; makes the value node
  TJsonSlot& CheckedSlot(int index);
  // Element `index`'s container of type T when the element is (still raw, or
  // already kept as) a container of that kind; null otherwise.
  template <class T>
  std::shared_ptr<T> ContainerAt(int index, TJsonValueType kind, char16_t open, char16_t close);
  // The value node of element `i`, made when the element has none yet.
  std::shared_ptr<TJsonValue> ValueNode(std::size_t i);
  TJsonValue& NodeAt(std::size_t i) { return *ValueNode(i); }
  void MakeAllNodes();
  std::u16string_view RawText(const TJsonSlot& slot) const;
  void RawSlotGone();  // a raw element got its node or left
  void ClearItems();
  int Push(std::shared_ptr<TJsonValue> value);
  std::u16string ComparisonText(TJsonValue& item, const std::u16string& name);

  TJsonLazy lazy_;
  std::shared_ptr<const std::u16string> document_;  // the text raw elements lie in, while there are any
  std::size_t rawSlots_ = 0;
  std::vector<TJsonSlot> items_;
  int capacity_ = 1024;
};

// The name index of an object: chained hash with a bucket count fixed at
// creation; a new entry goes to the head of its chain, so a lookup finds the
// most recently added of equal names.
struct TJsonHashItem {
  std::unique_ptr<TJsonHashItem> next;
  std::u16string name;
  int position = 0;
};

class TJsonHash final : public IJsonHash {
 public:
  explicit TJsonHash(std::size_t bucketCount = 1024) : buckets_(bucketCount) {}
  ~TJsonHash() override { ClearAll(); }
  TJsonHash(const TJsonHash&) = delete;
  TJsonHash& operator=(const TJsonHash&) = delete;

  TJsonHashItem* FindLink(std::u16string_view name) override;
  std::uint32_t HashOf(const char16_t* chars, std::size_t count) override;
  void AddEntry(const std::u16string& name, int position) override;
  void ClearAll() override;
  void RemoveEntry(std::u16string_view name) override;
  bool ModifyEntry(std::u16string_view name, int position) override;
  int PositionOf(std::u16string_view name) override;
  std::size_t BucketCount() const { return buckets_.size(); }

 private:
  std::unique_ptr<TJsonHashItem>& Bucket(std::u16string_view name);
  std::vector<std::unique_ptr<TJsonHashItem>> buckets_;
};

// One member of an object, kept in place in the object's list: its name and
// its value. A pair whose parse raised keeps what it had read (no value when
// the value was not reached).
struct TJsonPair {
  std::u16string name;
  std::shared_ptr<TJsonValue> value;

  // The value, created null when the pair has none yet.
  const std::shared_ptr<TJsonValue>& Value();
  // False for a pair that writes nothing (no value, or a method).
  bool Writes() const;
};

class TJsonObject final : public TJsonBase, public IJsonObject {
 public:
  const char* ClassName() const override { return "TJsonObject"; }
  void WriteTo(TJsonWriter& writer) override;
  void AssignFrom(IJsonBase* source, int depth) override;

  int GetCount() override;
  int GetCapacity() override { return extras_ ? extras_->capacity : kDefaultCapacity; }
  IJsonValuePtr GetValue(const std::u16string& name) override;
  std::u16string GetName(int index) override { return PairAt(index).name; }
  IJsonValuePtr GetValueAt(int index) override { return PairAt(index).Value(); }
  bool GetAutoCreate() override { return autoCreate_; }
  IJsonArrayPtr GetArray(const std::u16string& name) override;
  bool GetBoolean(const std::u16string& name) override;
  double GetFloat(const std::u16string& name) override;
  std::int64_t GetInteger(const std::u16string& name) override;
  IJsonObjectPtr GetObject(const std::u16string& name) override;
  std::u16string GetString(const std::u16string& name) override;
  std::u16string GetRawString(const std::u16string& name) override;
  TJsonMethod GetMethod(const std::u16string& name) override;
  IJsonValuePtr GetPath(const std::u16string& path) override;
  TJsonPairEvent GetOnPair() override { return extras_ && extras_->onPair ? *extras_->onPair : TJsonPairEvent(); }
  void SetCapacity(int count) override;
  void SetAutoCreate(bool flag) override { autoCreate_ = flag; }
  void SetValueAt(int index, IJsonValuePtr value) override;
  void PutValue(const std::u16string& name, IJsonValuePtr value) override;
  void PutArray(const std::u16string& name, IJsonArrayPtr value) override;
  void PutBoolean(const std::u16string& name, bool value) override;
  void PutFloat(const std::u16string& name, double value) override;
  void PutInteger(const std::u16string& name, std::int64_t value) override;
  void PutObject(const std::u16string& name, IJsonObjectPtr value) override;
  void PutString(const std::u16string& name, const std::u16string& value) override;
  void PutRawString(const std::u16string& name, const std::u16string& value) override;
  void PutMethod(const std::u16string& name, TJsonMethod value) override;
  void PutPath(const std::u16string& path, IJsonValuePtr value) override;
  void SetOnPair(TJsonPairEvent handler) override;
  std::u16string FormatText(const std::u16string& templ, char16_t openChar, char16_t closeChar) override;
  IJsonValuePtr Add(const std::u16string& name) override;
  int AddBoolean(const std::u16string& name, bool value) override;
  int AddInteger(const std::u16string& name, std::int64_t value) override;
  int AddFloat(const std::u16string& name, double value) override;
  int AddString(const std::u16string& name, const std::u16string& value) override;
  int AddMethod(const std::u16string& name, TJsonMethod value) override;
  int AddArray(const std::u16string& name, IJsonArrayPtr value) override;
  int AddObject(const std::u16string& name, IJsonObjectPtr value) override;
  int AddValue(const std::u16string& name, IJsonValuePtr value) override;
  IJsonValuePtr AddObjectJson(const std::u16string& name, std::u16string_view text) override;
  IJsonValuePtr AddArrayJson(const std::u16string& name, std::u16string_view text) override;
  IJsonValuePtr Insert(int index, const std::u16string& name) override;
  void Merge(IJsonObjectPtr source) override;
  int IndexOf(const std::u16string& name) override;
  void Delete(int index) override;
  int Remove(const std::u16string& name) override;
  void Clear() override;
  void CallMethod(const std::u16string& name, IJsonValuePtr param, IJsonValuePtr first,
                  IJsonValuePtr last) override;
  void CallMethodText(const std::u16string& name, std::u16string_view text, IJsonValuePtr first,
                      IJsonValuePtr last) override;

  // The pairs, for the model's own code (parse completed).
  const std::vector<TJsonPair>& Pairs();

 protected:
  void ParseChars(const char16_t* chars, std::size_t count) override;
  TJsonLazy& LazySlot() override;
  void DropRaw() override;

 private:
  static constexpr int kDefaultCapacity = 1024;
  // What few objects have: a name index, a pair handler, a capacity set.
  struct TExtras {
    std::unique_ptr<TJsonHash> index;
    std::unique_ptr<TJsonPairEvent> onPair;
    int capacity = kDefaultCapacity;
  };
  TExtras& Extras();
  TJsonHash* Index() const { return extras_ ? extras_->index.get() : nullptr; }
  std::vector<TJsonPair>& PairList() { return std::get<std::vector<TJsonPair>>(members_); }

  // A typed look-up by name on an object not parsed yet: when the object's
  // text is exactly what the parsed object would write, the last pair of that
  // name is found in the text and `read` runs on a value of its own made from
  // the pair's value text, whose written form must again be that text.
  // Nothing changes then (the object stays raw). False when the object must
  // be parsed for the look-up (any other text, a pair handler set, a long
  // text, a read that raises), which then goes the usual way.
  template <class R, class Read>
  bool ReadRaw(const std::u16string& name, Read read, R& result);
  bool FindRaw(const std::u16string& name, std::optional<std::u16string_view>& value);
  static constexpr std::size_t kRawLookUpChars = 256;
  static constexpr std::uint8_t kRawLookUps = 8;

  TJsonPair& PairAt(int index);  // checked
  // Fills the pair at `position` from its text "name:value"; errors are the
  // pair's. Then indexes it and tells the pair handler.
  void ParsePair(std::size_t position, std::u16string_view text);
  // The same for a text whose only colon outside strings and brackets is
  // `colon`, found while the object's text was cut.
  void ParsePairAt(std::size_t position, std::u16string_view text, const char16_t* colon);
  // A pair has been read: indexes it and tells the pair handler.
  void PairRead(std::size_t position);
  // Appends a pair holding `value` (a new null value when empty); returns its position.
  int PushPair(const std::u16string& name, std::shared_ptr<TJsonValue> value);
  void ClearPairs();
  void EnsureIndex();
  void MergeFrom(TJsonObject& source, int depth);
  TJsonObject* Child(const std::u16string& segment);  // a path step

  // The lazy state while the object is not parsed, then its pairs.
  std::variant<std::vector<TJsonPair>, TJsonLazy> members_;
  // The index is made on the first look-up in an object of more than
  // kLinearSearchPairs pairs: most objects are small or never searched.
  static constexpr std::size_t kLinearSearchPairs = 16;
  std::unique_ptr<TExtras> extras_;
};

}  // namespace vljson
