// Interfaces of the plug-in's JSON document model and its factory functions.
//
// The model is our own, not a general JSON library: parsing is lazy (a text is
// only cut into member texts; a member is parsed the first time it is read and
// a member never read is written back character for character), the reader is
// lenient (comments, unquoted names, unknown tokens read as null, empty
// members), all text is UTF-16 and objects keep duplicate names with a hashed
// name index in which the last duplicate wins.
//
// Nodes are shared: every object, array and value is held through a
// std::shared_ptr, by its parent and by any caller that asked for it, and lives
// as long as one holder does. Nothing here locks: one document is used by one
// thread at a time, reads included (a read may complete a lazy parse).
//
// Every error of the model is an EJsonException (GJsonImpl.h); an index outside
// a list raises std::out_of_range, a text that does not read as a number
// std::invalid_argument, a file that cannot be opened std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vljson {

class IJsonBase;
class IJsonValue;
class IJsonObject;
class IJsonArray;
class TJsonBase;

using IJsonValuePtr = std::shared_ptr<IJsonValue>;
using IJsonObjectPtr = std::shared_ptr<IJsonObject>;
using IJsonArrayPtr = std::shared_ptr<IJsonArray>;

// The kinds of a value. The names are the texts used in error messages
// (including the odd spelling `jsRawString`).
enum TJsonValueType : std::uint8_t {
  jvNull = 0,       // also every unrecognised token
  jvString = 1,     // text held unescaped
  jsRawString = 2,  // text held in its escaped JSON form
  jvInteger = 3,
  jvFloat = 4,
  jvBoolean = 5,
  jvObject = 6,
  jvArray = 7,
  jvMethod = 8,  // a callable reference; never written out
};

const char* JsonValueTypeName(TJsonValueType type);

// A callable held by a value of kind jvMethod, invoked with (first, param, last).
using TJsonMethod =
    std::function<void(const IJsonValuePtr& first, const IJsonValuePtr& param, const IJsonValuePtr& last)>;

// Called for every pair of an object while the object is parsed, in text order.
using TJsonPairEvent =
    std::function<void(IJsonObject& object, const std::u16string& name, const IJsonValuePtr& value)>;

// Receives the members cut out by SplitText/SplitChars (see IJsonBase).
using TJsonSplitHandler =
    std::function<void(std::u16string_view whole, int index, bool more, std::u16string_view member)>;

// Orders two elements for IJsonArray::Sort: negative, 0 or positive.
using TJsonCompare = std::function<int(const IJsonValuePtr& item1, const IJsonValuePtr& item2,
                                       const std::u16string& name, bool caseSensitive)>;

// The byte stream a node loads from and saves to. Reading starts at offset 0;
// writing starts at the current position and the stream is cut after the
// written end.
class TJsonStream {
 public:
  virtual ~TJsonStream() = default;
  virtual std::uint64_t Size() = 0;
  virtual void SetSize(std::uint64_t size) = 0;
  virtual std::uint64_t Position() = 0;
  virtual void Seek(std::uint64_t position) = 0;
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  virtual void Write(const void* buffer, std::size_t count) = 0;
};

// A stream over bytes in memory.
class TJsonMemoryStream final : public TJsonStream {
 public:
  TJsonMemoryStream() = default;
  explicit TJsonMemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() override { return bytes_.size(); }
  void SetSize(std::uint64_t size) override;
  std::uint64_t Position() override { return position_; }
  void Seek(std::uint64_t position) override { position_ = position; }
  std::size_t Read(void* buffer, std::size_t count) override;
  void Write(const void* buffer, std::size_t count) override;
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

class IJsonBase {
 public:
  static constexpr const char* kIID = "{B2BCABB5-5D80-47F9-9103-1C058C11777A}";
  virtual ~IJsonBase() = default;

  virtual int GetIndent() = 0;
  virtual bool GetFormatted() = 0;
  virtual std::int32_t GetTag() = 0;
  virtual void SetIndent(int indent) = 0;
  virtual void SetFormatted(bool formatted) = 0;
  virtual void SetTag(std::int32_t tag) = 0;
  virtual TJsonBase* GetInstance() = 0;
  // Trims characters of code 32 or below; a rest shorter than two characters
  // leaves the node as it is, otherwise the node is re-filled from the text.
  virtual void Parse(std::u16string_view text) = 0;
  virtual void LoadFromStream(TJsonStream& stream, bool utf8) = 0;
  virtual void LoadFromFile(const std::u16string& fileName, bool utf8) = 0;
  virtual std::u16string ToJson() = 0;
  // Parses the node completely and writes it afresh, never passing raw text
  // through: the form for JSON that is inserted into page code.
  virtual std::u16string ToStrictJson() = 0;
  virtual std::int64_t SaveToStream(TJsonStream& stream) = 0;
  // encoding: "" (ANSI, no mark), "utf-8"/"utf8" (with mark), "unicode" (UTF-16LE with mark).
  virtual void SaveToFile(const std::u16string& fileName, const std::u16string& encoding) = 0;
  // Deep copy from `source`; nullptr is "no node".
  virtual void Assign(IJsonBase* source) = 0;
  virtual int JsonLength() = 0;

  // The parser's own steps.
  virtual std::u16string Escape(std::u16string_view text) = 0;
  virtual std::u16string EscapeChars(const char16_t* chars, std::size_t count) = 0;
  virtual std::u16string Unescape(std::u16string_view text) = 0;
  virtual std::u16string UnescapeChars(const char16_t* chars, std::size_t count) = 0;
  virtual void SplitText(std::u16string_view text, char16_t separator, const TJsonSplitHandler& handler) = 0;
  virtual void SplitChars(const char16_t* begin, const char16_t* end, const TJsonSplitHandler& handler,
                          char16_t separator) = 0;
  virtual bool IsObjectText(std::u16string_view text) = 0;
  virtual bool IsArrayText(std::u16string_view text) = 0;
  virtual bool IsStringText(std::u16string_view text) = 0;
  virtual bool IsNumberText(std::u16string_view text) = 0;
  virtual bool IsBooleanText(std::u16string_view text) = 0;
  virtual bool IsNullText(std::u16string_view text) = 0;
  virtual TJsonValueType ValueTypeOf(const char16_t* chars, std::size_t count) = 0;
};

class IJsonValue : public virtual IJsonBase {
 public:
  static constexpr const char* kIID = "{D435408F-C5DE-4188-AD8C-D28C542B78D5}";

  virtual TJsonValueType ValueType() = 0;
  virtual IJsonArrayPtr AsArray() = 0;
  virtual bool AsBoolean() = 0;
  virtual std::int64_t AsInteger() = 0;
  virtual double AsFloat() = 0;
  virtual IJsonObjectPtr AsObject() = 0;
  virtual std::u16string AsString() = 0;
  virtual std::u16string AsRawString() = 0;
  virtual TJsonMethod AsMethod() = 0;
  virtual bool IsNull() = 0;
  virtual void SetArray(IJsonArrayPtr value) = 0;
  virtual void SetBoolean(bool value) = 0;
  virtual void SetInteger(std::int64_t value) = 0;
  virtual void SetFloat(double value) = 0;
  virtual void SetObject(IJsonObjectPtr value) = 0;
  virtual void SetString(const std::u16string& value) = 0;
  virtual void SetRawString(const std::u16string& value) = 0;
  virtual void SetMethod(TJsonMethod value) = 0;
  virtual void SetNull() = 0;
  virtual void Clear() = 0;
  virtual IJsonValuePtr Clone() = 0;
  virtual bool IsType(TJsonValueType type) = 0;
};

class IJsonArray : public virtual IJsonBase {
 public:
  static constexpr const char* kIID = "{BB1D9B8A-A282-4605-ACB5-38B5180B12FA}";

  virtual int GetCapacity() = 0;
  virtual IJsonValuePtr Find(const std::u16string& name, const std::u16string& text) = 0;
  virtual IJsonValuePtr GetItem(int index) = 0;
  virtual int GetCount() = 0;
  virtual IJsonArrayPtr GetArray(int index) = 0;
  virtual bool GetBoolean(int index) = 0;
  virtual double GetFloat(int index) = 0;
  virtual std::int64_t GetInteger(int index) = 0;
  virtual IJsonObjectPtr GetObject(int index) = 0;
  virtual std::u16string GetString(int index) = 0;
  virtual TJsonMethod GetMethod(int index) = 0;
  virtual void SetCapacity(int count) = 0;
  virtual void SetItem(int index, IJsonValuePtr value) = 0;
  virtual void SetItemWhere(const std::u16string& name, const std::u16string& text, IJsonValuePtr value) = 0;
  virtual void PutArray(int index, IJsonArrayPtr value) = 0;
  virtual void PutBoolean(int index, bool value) = 0;
  virtual void PutFloat(int index, double value) = 0;
  virtual void PutInteger(int index, std::int64_t value) = 0;
  virtual void PutObject(int index, IJsonObjectPtr value) = 0;
  virtual void PutString(int index, const std::u16string& value) = 0;
  virtual void PutRawString(int index, const std::u16string& value) = 0;
  virtual void PutMethod(int index, TJsonMethod value) = 0;
  virtual IJsonValuePtr Add() = 0;
  virtual int AddBoolean(bool value) = 0;
  virtual int AddInteger(std::int64_t value) = 0;
  virtual int AddFloat(double value) = 0;
  virtual int AddString(const std::u16string& value) = 0;
  virtual int AddMethod(TJsonMethod value) = 0;
  virtual int AddArray(IJsonArrayPtr value) = 0;
  virtual int AddObject(IJsonObjectPtr value) = 0;
  virtual int AddValue(IJsonValuePtr value) = 0;
  // Both append ParseJson(text); `value` (optional) receives the new element.
  virtual int AddJson(std::u16string_view text, IJsonValuePtr* value = nullptr) = 0;
  virtual int AddJsonText(std::u16string_view text, IJsonValuePtr* value = nullptr) = 0;
  virtual IJsonValuePtr First() = 0;
  virtual IJsonValuePtr Last() = 0;
  virtual void Insert(int index, IJsonValuePtr value) = 0;
  virtual void Delete(int index) = 0;
  virtual int Remove(const std::u16string& text, const std::u16string& name, bool caseSensitive) = 0;
  virtual void Clear() = 0;
  virtual void Append(IJsonArrayPtr array) = 0;
  virtual void Exchange(int index1, int index2) = 0;
  virtual std::u16string Join(const std::u16string& separator, const std::u16string& path) = 0;
  virtual int IndexOf(const std::u16string& text, const std::u16string& name, bool caseSensitive) = 0;
  virtual int LastIndexOf(const std::u16string& text, const std::u16string& name, bool caseSensitive) = 0;
  virtual void Sort(TJsonCompare comparer, const std::u16string& name, bool caseSensitive) = 0;
  virtual IJsonArrayPtr Slice(int from, int to) = 0;
  virtual void Reverse() = 0;
  virtual bool IsEmpty() = 0;
  virtual void CallMethod(int index, IJsonValuePtr param, IJsonValuePtr first, IJsonValuePtr last) = 0;
  virtual void CallMethodText(int index, std::u16string_view text, IJsonValuePtr first, IJsonValuePtr last) = 0;
};

class IJsonObject : public virtual IJsonBase {
 public:
  static constexpr const char* kIID = "{D0D87EC4-3FBE-4DD8-AD0B-E373BC424E84}";

  virtual int GetCount() = 0;
  virtual int GetCapacity() = 0;
  virtual IJsonValuePtr GetValue(const std::u16string& name) = 0;
  virtual std::u16string GetName(int index) = 0;
  virtual IJsonValuePtr GetValueAt(int index) = 0;
  virtual bool GetAutoCreate() = 0;
  virtual IJsonArrayPtr GetArray(const std::u16string& name) = 0;
  virtual bool GetBoolean(const std::u16string& name) = 0;
  virtual double GetFloat(const std::u16string& name) = 0;
  virtual std::int64_t GetInteger(const std::u16string& name) = 0;
  virtual IJsonObjectPtr GetObject(const std::u16string& name) = 0;
  virtual std::u16string GetString(const std::u16string& name) = 0;
  virtual std::u16string GetRawString(const std::u16string& name) = 0;
  virtual TJsonMethod GetMethod(const std::u16string& name) = 0;
  virtual IJsonValuePtr GetPath(const std::u16string& path) = 0;
  virtual TJsonPairEvent GetOnPair() = 0;
  virtual void SetCapacity(int count) = 0;
  virtual void SetAutoCreate(bool flag) = 0;
  virtual void SetValueAt(int index, IJsonValuePtr value) = 0;
  virtual void PutValue(const std::u16string& name, IJsonValuePtr value) = 0;
  virtual void PutArray(const std::u16string& name, IJsonArrayPtr value) = 0;
  virtual void PutBoolean(const std::u16string& name, bool value) = 0;
  virtual void PutFloat(const std::u16string& name, double value) = 0;
  virtual void PutInteger(const std::u16string& name, std::int64_t value) = 0;
  virtual void PutObject(const std::u16string& name, IJsonObjectPtr value) = 0;
  virtual void PutString(const std::u16string& name, const std::u16string& value) = 0;
  virtual void PutRawString(const std::u16string& name, const std::u16string& value) = 0;
  virtual void PutMethod(const std::u16string& name, TJsonMethod value) = 0;
  virtual void PutPath(const std::u16string& path, IJsonValuePtr value) = 0;
  virtual void SetOnPair(TJsonPairEvent handler) = 0;
  virtual std::u16string FormatText(const std::u16string& templ, char16_t openChar, char16_t closeChar) = 0;
  virtual IJsonValuePtr Add(const std::u16string& name) = 0;
  virtual int AddBoolean(const std::u16string& name, bool value) = 0;
  virtual int AddInteger(const std::u16string& name, std::int64_t value) = 0;
  virtual int AddFloat(const std::u16string& name, double value) = 0;
  virtual int AddString(const std::u16string& name, const std::u16string& value) = 0;
  virtual int AddMethod(const std::u16string& name, TJsonMethod value) = 0;
  virtual int AddArray(const std::u16string& name, IJsonArrayPtr value) = 0;
  virtual int AddObject(const std::u16string& name, IJsonObjectPtr value) = 0;
  virtual int AddValue(const std::u16string& name, IJsonValuePtr value) = 0;
  virtual IJsonValuePtr AddObjectJson(const std::u16string& name, std::u16string_view text) = 0;
  virtual IJsonValuePtr AddArrayJson(const std::u16string& name, std::u16string_view text) = 0;
  virtual IJsonValuePtr Insert(int index, const std::u16string& name) = 0;
  virtual void Merge(IJsonObjectPtr source) = 0;
  virtual int IndexOf(const std::u16string& name) = 0;
  virtual void Delete(int index) = 0;
  virtual int Remove(const std::u16string& name) = 0;
  virtual void Clear() = 0;
  virtual void CallMethod(const std::u16string& name, IJsonValuePtr param, IJsonValuePtr first,
                          IJsonValuePtr last) = 0;
  virtual void CallMethodText(const std::u16string& name, std::u16string_view text, IJsonValuePtr first,
                              IJsonValuePtr last) = 0;
};

struct TJsonHashItem;

class IJsonHash {
 public:
  static constexpr const char* kIID = "{AE758EC1-6806-4F0C-9300-5C021E67F577}";
  virtual ~IJsonHash() = default;

  virtual TJsonHashItem* FindLink(std::u16string_view name) = 0;
  virtual std::uint32_t HashOf(const char16_t* chars, std::size_t count) = 0;
  virtual void AddEntry(const std::u16string& name, int position) = 0;
  virtual void ClearAll() = 0;
  virtual void RemoveEntry(std::u16string_view name) = 0;
  virtual bool ModifyEntry(std::u16string_view name, int position) = 0;
  virtual int PositionOf(std::u16string_view name) = 0;
};

// Factory functions: the usual entry points of the plug-in.
IJsonValuePtr ParseJson(std::u16string_view text);
IJsonObjectPtr ParseJsonObject(std::u16string_view text);
IJsonArrayPtr ParseJsonArray(std::u16string_view text);
IJsonValuePtr LoadJson(const std::u16string& fileName);
IJsonArrayPtr LoadJsonArray(const std::u16string& fileName);

// New empty nodes.
IJsonValuePtr NewJsonValue();
IJsonObjectPtr NewJsonObject();
IJsonArrayPtr NewJsonArray();

// Text conversions at the model's edges. Invalid input units become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace vljson
