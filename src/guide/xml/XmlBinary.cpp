// The compact binary form: header, name table, then the document's nodes
// with names referred to by hash and values stored with their type codes.
#include "guide/xml/XmlBinary.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "guide/xml/CodePage.h"
#include "platform/TextConv.h"
#include "guide/xml/XmlError.h"
#include "guide/xml/XmlNode.h"

namespace guidexml {
namespace {

// Shifts instead of a memory copy make the result the same on hosts of either byte order: the
// bytes 2C 01 give 0x012C, which is 300.
template <class T>
T FromLittleEndian(const unsigned char* p) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

template <class T>
void ToLittleEndian(T value, unsigned char* p) {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <class T>
T ReadNumber(TBinXmlReader& r) {
  unsigned char b[sizeof(T)];
  r.Read(b, sizeof b);
  return FromLittleEndian<T>(b);
}

template <class T>
void WriteNumber(TBinXmlWriter& w, T value) {
  unsigned char b[sizeof(T)];
  ToLittleEndian(value, b);
  w.Write(b, sizeof b);
}

// A count read from the file, checked before anything is allocated for it:
// negative counts and counts that the bytes left cannot hold are refused.
size_t ReadCount(TBinXmlReader& r, size_t minBytesEach) {
  // The product is taken in 64 bits, so a count near the int32 limit cannot wrap round and pass
  // the test. With 5 bytes left, 3 wide units need 6 and are refused.
  int32_t n = ReadCompactInt(r);
  if (n < 0 || static_cast<uint64_t>(n) * minBytesEach > r.Remaining()) RaiseXmlError(msg::kReadData);
  return static_cast<size_t>(n);
}

std::string ReadUtf8String(TBinXmlReader& r) {
  size_t n = ReadCount(r, 1);
  std::string bytes(n, '\0');
  if (n) r.Read(bytes.data(), n);
  return platform::SanitizeUtf8(bytes);  // UTF-8 is the ANSI text itself, once checked
}

std::u16string ReadWideUnits(TBinXmlReader& r) {
  // The count is in UTF-16 units of two bytes, so a surrogate pair counts as two.
  size_t n = ReadCount(r, 2);
  std::u16string units(n, u'\0');
  std::vector<unsigned char> raw(n * 2);
  if (n) r.Read(raw.data(), raw.size());
  for (size_t i = 0; i < n; ++i) units[i] = FromLittleEndian<char16_t>(&raw[i * 2]);
  return units;
}

void WriteUtf8String(TBinXmlWriter& w, std::string_view utf8) {
  WriteCompactInt(w, static_cast<int32_t>(utf8.size()));
  w.Write(utf8.data(), utf8.size());
}

void WriteWideUnits(TBinXmlWriter& w, std::u16string_view units) {
  WriteCompactInt(w, static_cast<int32_t>(units.size()));
  std::vector<unsigned char> raw(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) ToLittleEndian(units[i], &raw[i * 2]);
  w.Write(raw.data(), raw.size());
}

std::string ReadNameString(TBinXmlReader& r) {
  // The wide bit comes from the file's own header, so reading follows the form chosen at writing.
  // It governs names and character data; a value's form follows from its type code instead.
  return (r.Options() & kBinaryXmlWide) ? Utf16ToAnsi(ReadWideUnits(r)) : ReadUtf8String(r);
}

void WriteNameString(TBinXmlWriter& w, uint32_t options, std::string_view ansi) {
  if (options & kBinaryXmlWide)
    WriteWideUnits(w, AnsiToUtf16(ansi));
  else
    WriteUtf8String(w, ansi);
}

void WriteNameRef(TBinXmlWriter& w, XmlNameID id) {
  // A hash of 0x80000000 or more turns negative here and takes the five-byte form; ReadNameRef
  // casts it back to the same unsigned number.
  WriteCompactInt(w, static_cast<int32_t>(XmlNameHash(TXmlNameTable::GetName(id))));
}

// Reads a type code, then exactly the bytes that type needs. An unknown code has to raise, because
// without the length of its data the start of the next item cannot be found. Floating-point values
// travel as integers with the same bits, which gives them the same fixed byte order.
Variant ReadValue(TBinXmlReader& r) {
  int32_t type = ReadCompactInt(r);
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varSmallint: return Variant::Int16(ReadNumber<int16_t>(r));
    case varBoolean: return Variant::Bool(ReadNumber<uint16_t>(r) != 0);
    case varWord: return Variant::UInt16(ReadNumber<uint16_t>(r));
    case varInteger: return Variant::Int32(ReadNumber<int32_t>(r));
    case varSingle: return Variant::Single(std::bit_cast<float>(ReadNumber<uint32_t>(r)));
    case varLongWord: return Variant::UInt32(ReadNumber<uint32_t>(r));
    case varDouble: return Variant::Double(std::bit_cast<double>(ReadNumber<uint64_t>(r)));
    case varCurrency: return Variant::Currency(ReadNumber<int64_t>(r));
    case varDate: return Variant::Date(std::bit_cast<double>(ReadNumber<uint64_t>(r)));
    case varInt64: return Variant::Int64(ReadNumber<int64_t>(r));
    case varShortInt: return Variant::Int8(ReadNumber<int8_t>(r));
    case varByte: return Variant::UInt8(ReadNumber<uint8_t>(r));
    case varOleStr: return Variant::Wide(ReadWideUnits(r));
    case varString: return Variant::Text(ReadUtf8String(r));
    case varByteArray: {
      size_t n = ReadCount(r, 1);
      std::vector<uint8_t> bytes(n);
      if (n) r.Read(bytes.data(), n);
      return Variant::Bytes(std::move(bytes));
    }
    default: RaiseXmlError(msg::kReadValueType);
  }
}

// Counterpart of ReadValue: each case must write the width that is read there, or everything after
// the value is read out of step. True is written as 0xFFFF, while any nonzero word reads back as
// true.
void WriteValue(TBinXmlWriter& w, const Variant& v) {
  WriteCompactInt(w, v.type());
  switch (v.type()) {
    case varEmpty: case varNull: return;
    case varSmallint: return WriteNumber(w, static_cast<int16_t>(v.intValue()));
    case varBoolean: return WriteNumber(w, static_cast<uint16_t>(v.intValue() ? 0xFFFF : 0));
    case varWord: return WriteNumber(w, static_cast<uint16_t>(v.intValue()));
    case varInteger: return WriteNumber(w, static_cast<int32_t>(v.intValue()));
    case varSingle: return WriteNumber(w, std::bit_cast<uint32_t>(static_cast<float>(v.floatValue())));
    case varLongWord: return WriteNumber(w, static_cast<uint32_t>(v.intValue()));
    case varDouble: case varDate: return WriteNumber(w, std::bit_cast<uint64_t>(v.floatValue()));
    case varCurrency: case varInt64: return WriteNumber(w, v.intValue());
    case varShortInt: return WriteNumber(w, static_cast<int8_t>(v.intValue()));
    case varByte: return WriteNumber(w, static_cast<uint8_t>(v.intValue()));
    case varOleStr: return WriteWideUnits(w, v.wide());
    case varString: return WriteUtf8String(w, v.text());
    case varByteArray:
      WriteCompactInt(w, static_cast<int32_t>(v.text().size()));
      return w.Write(v.text().data(), v.text().size());
    default: RaiseXmlError(msg::kWriteValueType);
  }
}

}  // namespace

// ------------------------------------------------------------ compact ints

void WriteCompactInt(TBinXmlWriter& writer, int32_t value) {
  // The first byte tells the form: below 0x80 it is the value itself, 0xFF announces four
  // little-endian bytes, and anything else holds the high seven bits of a two-byte number. So 300
  // (0x012C) becomes 81 2C. The two-byte form stops at 32511 (0x7EFF, written FE FF) because 32512
  // (0x7F00) would start with 0xFF, the mark of the long form. Negative values also take the long
  // form.
  unsigned char b[5];
  if (value >= 0 && value <= 127) {
    b[0] = static_cast<unsigned char>(value);
    writer.Write(b, 1);
  } else if (value >= 128 && value <= 32511) {
    b[0] = static_cast<unsigned char>((value >> 8) | 0x80);
    b[1] = static_cast<unsigned char>(value & 0xFF);
    writer.Write(b, 2);
  } else {
    b[0] = 0xFF;
    ToLittleEndian(value, b + 1);
    writer.Write(b, 5);
  }
}

int32_t ReadCompactInt(TBinXmlReader& reader) {
  unsigned char b;
  reader.Read(&b, 1);
  if (b < 0x80) return b;
  // This test must come before the two-byte case, since 0xFF has the high bit set as well.
  if (b == 0xFF) return ReadNumber<int32_t>(reader);
  unsigned char lo;
  reader.Read(&lo, 1);
  return ((b & 0x7F) << 8) | lo;
}

// ----------------------------------------------------------------- readers

void TBinXmlReader::ReadOptions() { options_ = ReadNumber<uint32_t>(*this); }

TStrXmlReader::TStrXmlReader(std::string_view text) : text_(text) {
  // Without this check pos_ could start past the end of the text, and the unsigned subtraction in
  // Read would wrap to a huge number of bytes left.
  if (text_.size() < kBinaryXmlSignature.size()) RaiseXmlError(msg::kReadData);
  pos_ = kBinaryXmlSignature.size();
  ReadOptions();
}

void TStrXmlReader::Read(void* data, size_t n) {
  // Comparing with the bytes left, rather than adding n to pos_, keeps a huge n from overflowing.
  // A refused read leaves pos_ where it was.
  if (n > text_.size() - pos_) RaiseXmlError(msg::kReadData);
  if (n) std::memcpy(data, text_.data() + pos_, n);
  pos_ += n;
}

TStmXmlReader::TStmXmlReader(std::istream& stream) : stream_(stream) {
  // The bytes left decide which counts are believable.
  std::istream::pos_type here = stream_.tellg();
  // A stream that cannot tell its position gives -1. Otherwise the distance to the end is measured
  // and the position put back, so reading goes on where the caller stopped.
  if (here != std::istream::pos_type(-1) && stream_.seekg(0, std::ios::end)) {
    std::istream::pos_type end = stream_.tellg();
    stream_.seekg(here);
    streamLeft_ = end > here ? static_cast<uint64_t>(end - here) : 0;
  } else {
    // Not seekable: take the rest into memory.
    stream_.clear();
    char chunk[4096];
    // A short read sets failbit but still delivers bytes, hence the second test. For 5000 bytes
    // the loop appends 4096, then 904, and ends when the next read gives none.
    while (stream_.read(chunk, sizeof chunk) || stream_.gcount() > 0)
      buffer_.insert(buffer_.end(), chunk, chunk + stream_.gcount());
  }
  ReadOptions();
}

// Takes what the buffer holds, fetches the rest straight from the stream, then refills a drained
// buffer. With 4 bytes buffered, a read of 10 copies 4 and fetches 6. The stream therefore runs
// ahead of what callers have consumed, and streamLeft_ counts just the bytes not yet taken from
// it.
void TStmXmlReader::Read(void* data, size_t n) {
  if (n > Remaining()) RaiseXmlError(msg::kReadData);
  auto* out = static_cast<char*>(data);
  size_t fromBuffer = std::min(n, buffer_.size() - pos_);
  if (fromBuffer) std::memcpy(out, buffer_.data() + pos_, fromBuffer);
  pos_ += fromBuffer;
  out += fromBuffer;
  n -= fromBuffer;
  if (n > 0) {  // the rest straight from the stream, then refill
    stream_.read(out, static_cast<std::streamsize>(n));
    if (static_cast<size_t>(stream_.gcount()) != n) RaiseXmlError(msg::kReadData);
    streamLeft_ -= n;
  }
  if (pos_ == buffer_.size() && streamLeft_ > 0) {
    size_t fill = static_cast<size_t>(std::min<uint64_t>(kBufferSize, streamLeft_));
    buffer_.resize(fill);
    stream_.read(buffer_.data(), static_cast<std::streamsize>(fill));
    if (static_cast<size_t>(stream_.gcount()) != fill) RaiseXmlError(msg::kReadData);
    streamLeft_ -= fill;
    pos_ = 0;
  }
}

// ----------------------------------------------------------------- writers

void TBinXmlWriter::WriteHeader(uint32_t options) {
  // The derived constructors call this from their bodies, once their own buffers exist, because it
  // already writes through their Write.
  Write(kBinaryXmlSignature.data(), kBinaryXmlSignature.size());
  WriteNumber(*this, options);
}

TStrXmlWriter::TStrXmlWriter(uint32_t options) {
  text_.reserve(65536);
  WriteHeader(options);
}

void TStrXmlWriter::Write(const void* data, size_t n) {
  if (n) text_.append(static_cast<const char*>(data), n);
}

// Moves the text out, so this must be the last use of the writer.
std::string TStrXmlWriter::Take() { return std::move(text_); }

TStmXmlWriter::TStmXmlWriter(std::ostream& stream, uint32_t options, size_t bufferSize)
    : stream_(stream), buffer_(bufferSize) {
  WriteHeader(options);
}

// An exception leaving a destructor would end the program. Callers that need to see a failure call
// Flush themselves first, as SaveBinary does.
TStmXmlWriter::~TStmXmlWriter() {
  try {
    Flush();
  } catch (...) {
    // The stream reports its failure through its state.
  }
}

void TStmXmlWriter::Write(const void* data, size_t n) {
  if (n == 0) return;  // an empty string's data may be null
  if (n <= buffer_.size() - used_) {
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
    return;
  }
  // Emptying the buffer first keeps the bytes in order. With room for 8 and 6 in use, a write of 5
  // flushes the 6 and is then buffered by the one repeated call; a write of 20 flushes them and
  // goes directly to the stream.
  Flush();
  if (n <= buffer_.size()) return Write(data, n);
  stream_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void TStmXmlWriter::Flush() {
  if (used_ == 0) return;
  stream_.write(buffer_.data(), static_cast<std::streamsize>(used_));
  used_ = 0;
}

// ------------------------------------------------------------- the document

namespace {

// Writes counted attributes, then counted children, each led by its type byte, and recurses for
// elements and processing instructions. ReadBody consumes the same sequence, so the two must
// change together.
void WriteBody(TBinXmlWriter& w, uint32_t options, const TXmlNode& node) {
  WriteCompactInt(w, node.AttrCount());
  for (int i = 0; i < node.AttrCount(); ++i) {
    WriteNameRef(w, node.AttrAt(i).nameID);
    WriteValue(w, node.AttrAt(i).value);
  }
  const TXmlNodeList* list = node.ExistingChilds();
  int count = list ? list->Count() : 0;
  WriteCompactInt(w, count);
  for (int i = 0; i < count; ++i) {
    const TXmlNode& child = *list->At(i);
    int type = child.NodeType();
    if (type < xntElement || type > xntComment) RaiseXmlError(msg::kWriteNodeType);
    uint8_t typeByte = static_cast<uint8_t>(type);
    w.Write(&typeByte, 1);
    switch (type) {
      case xntElement: {
        const auto& el = static_cast<const TXmlElement&>(child);
        WriteNameRef(w, el.NodeNameID());
        // An element with child nodes stores an empty value, as its content follows as children in
        // WriteBody; without them the stored value goes out with its type.
        WriteValue(w, el.HasChildNodes() ? Variant() : el.StoredValue());
        WriteBody(w, options, el);
        break;
      }
      case xntText:
        // Text nodes are written with the type of their value, so a number does not come back as a
        // string.
        WriteValue(w, child.TypedValue());
        break;
      case xntCDATASection:
      case xntComment:
        WriteNameString(w, options, static_cast<const TXmlCharacterData&>(child).DataView());
        break;
      case xntProcessingInstruction: {
        const auto& pi = static_cast<const TXmlProcessingInstruction&>(child);
        WriteNameRef(w, pi.NodeNameID());
        WriteNameString(w, options, pi.Content());
        WriteBody(w, options, pi);
        break;
      }
    }
  }
}

// The names go first because the nodes refer to them by hash alone. The options must be those the
// writer put into the header, since the reader picks the string form from there.
void WriteDocument(TBinXmlWriter& w, uint32_t options, const TXmlDocument& doc) {
  const TXmlNameTable& names = doc.Names();
  WriteCompactInt(w, static_cast<int32_t>(names.NameCount()));
  names.ForEachName([&](const std::string& name) { WriteNameString(w, options, name); });
  WriteBody(w, options, doc);
}

}  // namespace

class XmlBinaryLoader {
 public:
  XmlBinaryLoader(TXmlDocument& doc, TBinXmlReader& reader) : doc_(doc), r_(reader), names_(doc.table_) {}

  void Run() {
    // The file's names are interned into the document's table, and name
    // references resolve among them: to the first name of the file with
    // that hash. The table keeps the names it had, so IDs that other nodes
    // of the table hold stay valid and equal to those of their texts.
    size_t count = ReadCount(r_, 1);
    for (size_t i = 0; i < count; ++i) {
      std::string name = ReadNameString(r_);
      // try_emplace leaves an existing entry alone, which makes the first name win; a later name
      // with the same hash is still interned by GetID.
      byHash_.try_emplace(XmlNameHash(name), names_->GetID(name));
    }
    doc_.RemoveAllAttrs();
    ReadBody(doc_, 0);
  }

 private:
  XmlNameID ReadNameRef() {
    auto it = byHash_.find(static_cast<uint32_t>(ReadCompactInt(r_)));
    // A hash that no name of the file has yields a default ID and does not raise.
    return it == byHash_.end() ? XmlNameID() : it->second;
  }

  void ReadBody(TXmlNode& node, int depth) {
    // Each attribute takes at least two bytes (name and type), each child too.
    size_t attrs = ReadCount(r_, 2);
    for (size_t i = 0; i < attrs; ++i) {
      // The name is read in a statement of its own because C++ does not fix the order in which
      // call arguments are evaluated; the target of a processing instruction is read ahead for the
      // same reason.
      XmlNameID id = ReadNameRef();
      node.SetAttrValue(id, ReadValue(r_));
    }
    size_t children = ReadCount(r_, 2);
    if (children == 0) return;
    // Limits the recursion. A nested element can take as little as five bytes, so the count checks
    // alone would let a small file exhaust the stack. The document is at depth 0, and a node at
    // kMaxDepth may exist but have no children.
    if (depth >= kMaxDepth) RaiseXmlError(msg::kTooDeep);
    TXmlNodeList& list = node.Childs();
    list.Clear();
    for (size_t i = 0; i < children; ++i) {
      uint8_t type = 0;
      r_.Read(&type, 1);
      switch (type) {
        case xntElement: {
          auto* el = new TXmlElement(names_, ReadNameRef());
          // The list takes the node over before its value and body are read, so a read that raises
          // halfway leaves it owned and not leaked. Text nodes are added before their value for
          // the same reason.
          list.Add(IXmlNode(el));
          el->value_ = ReadValue(r_);
          ReadBody(*el, depth + 1);
          break;
        }
        case xntText: {
          auto* text = new TXmlText(names_, Variant());
          list.Add(IXmlNode(text));
          text->SetTypedValue(ReadValue(r_));
          break;
        }
        case xntCDATASection:
          list.Add(IXmlNode(new TXmlCDATASection(names_, ReadNameString(r_))));
          break;
        case xntProcessingInstruction: {
          XmlNameID target = ReadNameRef();
          auto* pi = new TXmlProcessingInstruction(names_, target, ReadNameString(r_));
          list.Add(IXmlNode(pi));
          ReadBody(*pi, depth + 1);
          break;
        }
        case xntComment:
          list.Add(IXmlNode(new TXmlComment(names_, ReadNameString(r_))));
          break;
        default:
          RaiseXmlError(msg::kReadNodeType);
      }
    }
  }

  TXmlDocument& doc_;
  TBinXmlReader& r_;
  IXmlNameTable names_;
  std::unordered_map<uint32_t, XmlNameID> byHash_;
};

void TXmlDocument::LoadBinary(TBinXmlReader& reader) {
  // Being a local object, it is destroyed after the loader is gone, also when loading raises.
  XmlCacheTrimAtEnd trim;
  XmlBinaryLoader(*this, reader).Run();
}

std::string TXmlDocument::BinaryXml() const {
  TStrXmlWriter writer(0);
  WriteDocument(writer, 0, *this);
  return writer.Take();
}

void TXmlDocument::LoadBinaryXml(std::string_view text) {
  // The reset precedes the reader, whose constructor may raise, so a text that is too short still
  // leaves the document reset.
  ResetForLoad();
  TStrXmlReader reader(text);
  LoadBinary(reader);
}

void TXmlDocument::SaveBinary(std::ostream& stream, uint32_t options) const {
  TStmXmlWriter writer(stream, options);
  WriteDocument(writer, options, *this);
  // Flushing here lets an exception from the stream reach the caller; the writer's destructor
  // would swallow it.
  writer.Flush();
}

void TXmlDocument::SaveBinaryToFile(const std::string& path, uint32_t options) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) RaiseXmlError(msg::kFileCreate, {path, std::strerror(errno)});
  SaveBinary(file, options);
  // Pushes the file's own buffer out so that a late failure, such as a full disk, shows in the
  // state tested next.
  file.flush();
  if (!file) RaiseXmlError(msg::kFileCreate, {path, std::strerror(errno)});
}

void TXmlDocument::Load(std::istream& stream) {
  char head[14];
  stream.read(head, sizeof head);
  std::string_view got(head, static_cast<size_t>(stream.gcount()));
  // Equality requires all 14 bytes, so shorter input counts as text, as does a signature with
  // nothing after it.
  if (got == kBinaryXmlSignature && stream.peek() != std::char_traits<char>::eof()) {
    ResetForLoad();
    // The signature is already consumed, so this reader starts at the options, whereas
    // TStrXmlReader skips the signature itself.
    TStmXmlReader reader(stream);
    LoadBinary(reader);
    return;
  }
  // Text shorter than 14 bytes sets failbit although nothing went wrong: "<a/>" delivers 4 bytes.
  // The bit is cleared, and the bytes already read are passed along, so the stream need not be
  // seekable.
  stream.clear(stream.rdstate() & ~std::ios::failbit);
  ParseText(stream, got);
}

}  // namespace guidexml
