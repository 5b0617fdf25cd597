/*
 * Reads, edits and writes JSON trees whose nodes stay unread text until something needs them. A
 * parse cuts a container's text into views over one shared document string; Complete turns a
 * node's text into its content, and WriteTo can copy unread text straight to the output.
 * ParsingDocument tells nodes made during a parse which document their text lies in, so they share
 * it instead of copying it. Arrays upgrade slots from text to nodes; objects keep a pair list with
 * an optional hash index. Code reaching into a payload must first have run Complete or dropped the
 * raw text.
 */
#include "VLNative/json/GJsonImpl.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "VLNative/json/GJsonText.h"

namespace vljson {

namespace {

std::string Narrow(std::u16string_view text) { return Utf16ToUtf8(text); }

std::out_of_range IndexError(int index) {
  return std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

std::shared_ptr<TJsonValue> NewValue() { return std::make_shared<TJsonValue>(); }

// Nodes given through the interfaces are always ours; the model's own code
// needs the classes behind them.
template <class T, class I>
std::shared_ptr<T> NodeOf(const std::shared_ptr<I>& node) {
  // A null node passes through as null, so the callers decide what absence means: SetArray puts an
  // empty array in its place, AddValue a null value. Only a node of another class raises.
  if (!node) return nullptr;
  auto result = std::dynamic_pointer_cast<T>(node);
  if (!result) throw std::invalid_argument("JSON node of a foreign implementation");
  return result;
}

// The low byte goes first whatever the byte order of the machine: U+20AC becomes AC 20. No
// byte-order mark is written here; SaveToFile puts its own in front.
void AppendUtf16Le(std::vector<std::uint8_t>& bytes, std::u16string_view text) {
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

// Bytes of a file or stream to text: a UTF-16LE or UTF-8 byte-order mark
// decides; without one the bytes are UTF-8 when `utf8` is set and otherwise in
// the ANSI code page, which on this platform is UTF-8 as well.
std::u16string DecodeBytes(const std::vector<std::uint8_t>& bytes, bool utf8) {
  (void)utf8;
  const std::size_t size = bytes.size();
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    std::u16string text;
    text.reserve((size - 2) / 2);
    // Units are built from byte pairs, low byte first: after the mark, 41 00 gives 0x0041, the
    // letter A. The test on i + 1 leaves out an odd last byte instead of reading past the end.
    for (std::size_t i = 2; i + 1 < size; i += 2)
      text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return text;
  }
  std::size_t start = 0;
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
  // The three mark bytes are skipped so that they do not turn into a first character, which the
  // later parse would take as part of the JSON text.
  return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()) + start, size - start));
}

}  // namespace

// ---------------------------------------------------------------------------
// TJsonMemoryStream

void TJsonMemoryStream::SetSize(std::uint64_t size) {
  // The position stays where it is, so after shrinking it may lie past the end. Read then gives 0
  // bytes, and Write fills the gap with zeros.
  bytes_.resize(static_cast<std::size_t>(size));
}

// Returns how many bytes were really copied, which is less than `count` near the end and 0 at or
// past it. LoadFromStream cuts its buffer to this number.
std::size_t TJsonMemoryStream::Read(void* buffer, std::size_t count) {
  if (position_ >= bytes_.size()) return 0;
  // The position is below the size here, so the subtraction cannot wrap. With 10 bytes, position 7
  // and a count of 5, n becomes 3.
  const std::size_t n = std::min<std::size_t>(count, bytes_.size() - static_cast<std::size_t>(position_));
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

void TJsonMemoryStream::Write(const void* buffer, std::size_t count) {
  const std::size_t end = static_cast<std::size_t>(position_) + count;
  // The buffer only grows: writing in the middle overwrites and keeps the tail. With 4 bytes and
  // position 6, writing 2 bytes resizes to 8 and leaves bytes 4 and 5 zero.
  if (end > bytes_.size()) bytes_.resize(end);
  // An empty source may come with a null pointer, which memcpy must not be given even for no
  // bytes.
  if (count > 0) std::memcpy(bytes_.data() + position_, buffer, count);
  position_ = end;
}

// ---------------------------------------------------------------------------
// TJsonBase

namespace {

// The indent and tag of the nodes that have one set, by node. Nodes of
// different documents may be used on different threads, hence the lock; the
// table is never destroyed, so nodes that outlive static destruction can
// still leave it.
class TJsonSettingsTable {
 public:
  static TJsonSettingsTable& Instance() {
    static auto* table = new TJsonSettingsTable();
    return *table;
  }

  std::mutex lock;
  std::unordered_map<const TJsonBase*, std::pair<int, std::int32_t>> entries;
};

}  // namespace

// The table is keyed by address. An entry left behind would be found by a later node that happens
// to be allocated at the same place. Nodes without settings skip the lock altogether.
TJsonBase::~TJsonBase() {
  if (hasSettings_) PutSettings({});
}

// The values are copied out under the lock, since another thread's insertion may rehash the table
// as soon as it is released. A node without an entry gets the defaults.
TJsonBase::TSettings TJsonBase::Settings() const {
  TJsonSettingsTable& table = TJsonSettingsTable::Instance();
  const std::lock_guard<std::mutex> hold(table.lock);
  const auto found = table.entries.find(this);
  if (found == table.entries.end()) return {};
  return {found->second.first, found->second.second};
}

// Only settings that differ from zero take up an entry, and hasSettings_ follows the table
// exactly: it lets the setters, WriteIndent and the destructor of an ordinary node do without the
// lock.
void TJsonBase::PutSettings(const TSettings& settings) {
  TJsonSettingsTable& table = TJsonSettingsTable::Instance();
  const std::lock_guard<std::mutex> hold(table.lock);
  if (settings.indent == 0 && settings.tag == 0) {
    table.entries.erase(this);
    hasSettings_ = false;
  } else {
    table.entries[this] = {settings.indent, settings.tag};
    hasSettings_ = true;
  }
}

void TJsonBase::SetIndent(int indent) {
  // Writing sets the indent of values back to 0 again and again; this exit keeps that from taking
  // the lock for nodes that have no entry.
  if (!hasSettings_ && indent == 0) return;
  // Indent and tag share one entry, so the present pair is read first: setting the indent of a
  // node with tag 7 must put {indent, 7} back, not lose the tag.
  TSettings settings = hasSettings_ ? Settings() : TSettings();
  settings.indent = indent;
  PutSettings(settings);
}

void TJsonBase::SetTag(std::int32_t tag) {
  if (!hasSettings_ && tag == 0) return;
  TSettings settings = hasSettings_ ? Settings() : TSettings();
  settings.tag = tag;
  PutSettings(settings);
}

void TJsonBase::RaiseError(const std::string& text) const {
  // The class name in front tells which kind of node failed. The call does not return, and callers
  // such as ParseChars count on that: they go on as if their check had held.
  throw EJsonException("<" + std::string(ClassName()) + ">" + text);
}

void TJsonBase::CheckDepth(int depth) const {
  // A depth equal to the limit still passes. Parsing, writing, copying and merging all count
  // through here, so text nested too deeply, or a container put inside itself, ends in an
  // exception instead of exhausting the stack.
  if (depth > kMaxJsonDepth)
    RaiseError("parse error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

namespace {

// The document of the text this thread is parsing, for the lazy nodes cut
// from it. Parses nest (a pair parses inside its object, a handler may parse
// another text), so each scope puts back the one before it.
class ParsingDocument {
 public:
  explicit ParsingDocument(std::shared_ptr<const std::u16string> document)
      : document_(std::move(document)), outer_(current_) {
    // The thread's pointer refers to the member of this very object, not to a copy. The scope
    // therefore has to stay on the stack where it was made, which is why it cannot be copied, and
    // scopes must end in reverse order.
    current_ = &document_;
  }
  ~ParsingDocument() { current_ = outer_; }
  ParsingDocument(const ParsingDocument&) = delete;
  ParsingDocument& operator=(const ParsingDocument&) = delete;

  // The document `text` lies in, or nothing.
  static const std::shared_ptr<const std::u16string>* Holding(std::u16string_view text) {
    // Outside any parse there is no current document, and a scope may also have been opened on an
    // empty pointer.
    if (current_ == nullptr || !*current_) return nullptr;
    const std::u16string& doc = **current_;
    // The end is inclusive, so an empty view at the very end of the document counts as inside.
    // That happens for a member without text, such as the value in {"a":} when the braces are
    // already cut away.
    const bool inside = text.data() >= doc.data() && text.data() + text.size() <= doc.data() + doc.size();
    // The address of the owning pointer is returned rather than the text, so that the caller can
    // copy it and share ownership. It is valid only while the scope is open.
    return inside ? current_ : nullptr;
  }

 private:
  std::shared_ptr<const std::u16string> document_;
  const std::shared_ptr<const std::u16string>* outer_;
  static thread_local const std::shared_ptr<const std::u16string>* current_;
};

// In the static TLS block: the plug-in is loaded and unloaded at run time,
// and a per-thread block of an unloaded library would be left for the
// threads that outlive it.
__attribute__((tls_model("initial-exec"))) thread_local const std::shared_ptr<const std::u16string>*
    ParsingDocument::current_ = nullptr;

}  // namespace

void TJsonLazy::Set(std::shared_ptr<const std::u16string> text, std::u16string_view raw) {
  // Offsets and lengths are kept in 32 bits to keep nodes small. In a document too long for that,
  // the node gets a copy of just its own part, which then starts at offset 0.
  if (text->size() > UINT32_MAX) {
    if (raw.size() > UINT32_MAX) throw std::length_error("JSON text too long");
    // The copy is complete before the old document is released, and `raw` is moved onto the copy
    // at once, since the old text may be gone after this line.
    text = std::make_shared<const std::u16string>(raw);
    raw = *text;
  }
  document = std::move(text);
  // `raw` must lie inside the document: the offset is a plain pointer difference. For the document
  // {"a":[1]} and the part [1] it is 5, with a length of 3.
  offset = static_cast<std::uint32_t>(raw.data() - document->data());
  length = static_cast<std::uint32_t>(raw.size());
}

void TJsonBase::SetRaw(std::u16string_view raw, int depth) {
  // During a parse, members share the document being read and cost no characters. Any other text
  // is copied, since nothing says how long the caller keeps it.
  if (const auto* document = ParsingDocument::Holding(raw)) {
    LazySlot().Set(*document, raw);
  } else {
    auto copy = std::make_shared<const std::u16string>(raw);
    // The view is taken before the pointer is moved away; moving a shared_ptr leaves the
    // characters where they are, so the view stays good.
    const std::u16string_view own = *copy;
    LazySlot().Set(std::move(copy), own);
  }
  parsed_ = false;
  depth_ = static_cast<std::int16_t>(depth);
}

void TJsonBase::SetLazy(std::shared_ptr<const std::u16string> document, std::u16string_view raw, int depth) {
  // Unlike SetRaw this does not look for the document: the caller hands over the one that `raw`
  // lies in. Arrays use it long after their parse, when no ParsingDocument is open.
  LazySlot().Set(std::move(document), raw);
  parsed_ = false;
  depth_ = static_cast<std::int16_t>(depth);
}

// The gate before any access to content. The first call parses the kept text one level deep, and
// later calls return at once. Child containers get their own raw text and wait for their own
// Complete, so an error deep inside the text shows only when that part is read.
void TJsonBase::Complete() {
  if (parsed_) return;
  // The node counts as parsed from here on, also when its parse raises.
  parsed_ = true;
  // The text must be taken out before DropRaw, which replaces the storage it lives in. `raw`
  // points into the document, whose ownership then passes to the scope for the length of the
  // parse.
  TJsonLazy lazy = std::move(LazySlot());
  DropRaw();
  const std::u16string_view raw = lazy.Raw();
  ParsingDocument scope(std::move(lazy.document));  // keeps the text while it is read
  ParseChars(raw.data(), raw.size());
}

void TJsonBase::Parse(std::u16string_view text) {
  const std::u16string_view trimmed = text::Trim(text);
  // Fewer than two characters after trimming leave the node exactly as it was, without an error;
  // the shortest container text, {} or [], has two.
  if (trimmed.size() < 2) return;
  ParseNow(trimmed);
}

void TJsonBase::ParseNow(std::u16string_view text) {
  // Our own raw text stays readable through the scope below.
  std::shared_ptr<const std::u16string> document;
  // The document is taken out before DropRaw could release it, because the new text may be a part
  // of the node's own unread text.
  if (!parsed_) document = std::move(LazySlot().document);
  DropRaw();
  parsed_ = true;
  // Three sources are told apart: our own former document, the document of the parse now running,
  // and foreign text. Only the last is copied, as the nodes cut from it refer to it after this
  // call returns.
  if (document && text.data() >= document->data() && text.data() + text.size() <= document->data() + document->size()) {
    ParsingDocument scope(std::move(document));
    ParseChars(text.data(), text.size());
  } else if (ParsingDocument::Holding(text) != nullptr) {
    ParseChars(text.data(), text.size());  // a part of the text being parsed
  } else {
    auto copy = std::make_shared<const std::u16string>(text);
    const std::u16string_view own = *copy;
    ParsingDocument scope(std::move(copy));
    ParseChars(own.data(), own.size());
  }
}

void TJsonBase::LoadFromStream(TJsonStream& stream, bool utf8) {
  const std::uint64_t size = stream.Size();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // Reading starts at the beginning whatever the position was, so that it matches the size just
  // asked for.
  stream.Seek(0);
  // A stream may give less than its size. The buffer is cut to what arrived, so that no zero bytes
  // from the allocation are decoded as text.
  bytes.resize(stream.Read(bytes.data(), bytes.size()));
  Parse(DecodeBytes(bytes, utf8));
}

void TJsonBase::LoadFromFile(const std::u16string& fileName, bool utf8) {
  const std::string name = Narrow(fileName);
  std::ifstream in(name, std::ios::binary);
  // errno is read right after the failed open, before another library call can change it.
  if (!in) throw std::runtime_error("Cannot open file \"" + name + "\". " + std::strerror(errno));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // From here a file takes the same way as a stream, so byte-order marks are treated alike in
  // both.
  TJsonMemoryStream stream(std::move(bytes));
  LoadFromStream(stream, utf8);
}

// A node that was never read gives back its original text, spacing included; a node that has been
// read is written afresh. Both are valid output, but they need not be equal character by
// character.
std::u16string TJsonBase::ToJson() {
  TJsonWriter writer;
  WriteTo(writer);
  // `out` is a member of a local, which a plain return would copy; the explicit move hands over
  // the buffer.
  return std::move(writer.out);
}

std::u16string TJsonBase::ToStrictJson() {
  TJsonWriter writer;
  // Strict output never copies unread text: nodes are parsed and written anew, raw strings are
  // unescaped and escaped again, and methods in arrays become null. Errors in unread text
  // therefore come up here.
  writer.strict = true;
  WriteTo(writer);
  return std::move(writer.out);
}

std::int64_t TJsonBase::SaveToStream(TJsonStream& stream) {
  std::vector<std::uint8_t> bytes;
  AppendUtf16Le(bytes, ToJson());
  const std::uint64_t start = stream.Position();
  stream.Write(bytes.data(), bytes.size());
  const std::uint64_t end = start + bytes.size();
  // What an earlier, longer content left behind the new text is cut off. If 100 bytes are written
  // from position 0 into a stream of 150, its size becomes 100; bytes before the start position
  // are kept.
  if (stream.Size() > end) stream.SetSize(end);
  return static_cast<std::int64_t>(bytes.size());
}

void TJsonBase::SaveToFile(const std::u16string& fileName, const std::u16string& encoding) {
  // The encoding is checked before the file is touched, so a wrong name
  // leaves an existing file as it was.
  std::vector<std::uint8_t> bytes;
  // The names are compared exactly, letter case included. An empty name gives UTF-8 without a
  // byte-order mark, "utf-8" and "utf8" give it with one, and "unicode" gives UTF-16LE with its
  // mark. DecodeBytes recognizes both marks.
  if (encoding.empty()) {
    const std::string utf8 = Narrow(ToJson());
    bytes.assign(utf8.begin(), utf8.end());
  } else if (encoding == u"utf-8" || encoding == u"utf8") {
    const std::string utf8 = Narrow(ToJson());
    bytes = {0xEF, 0xBB, 0xBF};
    bytes.insert(bytes.end(), utf8.begin(), utf8.end());
  } else if (encoding == u"unicode") {
    bytes = {0xFF, 0xFE};
    AppendUtf16Le(bytes, ToJson());
  } else {
    RaiseError("Can not support " + Narrow(encoding) + " encode!");
  }
  const std::string name = Narrow(fileName);
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file \"" + name + "\". " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Writes are buffered, so a full disk may show only when the buffer goes out. Flushing here
  // turns that into an exception, which the stream's destructor would swallow.
  if (!out.flush()) throw std::runtime_error("Cannot write file \"" + name + "\"");
}

std::u16string TJsonBase::Escape(std::u16string_view text) { return EscapeChars(text.data(), text.size()); }

namespace {

// Appends the escaped form of `chars` to `out`: the short escapes, a
// backslash before the quote, slash and backslash, and \u00XX for the other
// control characters, which JSON does not allow raw in strings.
void AppendEscaped(std::u16string& out, const char16_t* chars, std::size_t count) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t c = chars[i];
    switch (c) {
      case u'\b': out += u"\\b"; break;
      case u'\t': out += u"\\t"; break;
      case u'\n': out += u"\\n"; break;
      case u'\f': out += u"\\f"; break;
      case u'\r': out += u"\\r"; break;
      case u'"': out += u"\\\""; break;
      case u'/': out += u"\\/"; break;
      case u'\\': out += u"\\\\"; break;
      default:
        if (c < 0x20) {
          out += u"\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          // Units outside the cases above go over unchanged, halves of a surrogate pair too, so
          // characters beyond U+FFFF survive without special care.
          out += c;
        }
    }
  }
}

void AppendQuoted(std::u16string& out, std::u16string_view text) {
  out += u'"';
  AppendEscaped(out, text.data(), text.size());
  out += u'"';
}

}  // namespace

std::u16string TJsonBase::EscapeChars(const char16_t* chars, std::size_t count) {
  std::u16string out;
  // The little extra room covers a few escapes without a second allocation; text with many of them
  // still grows as needed.
  out.reserve(count + 8);
  AppendEscaped(out, chars, count);
  return out;
}

namespace {

// Unescapes `chars` into `out` (Append(chars, count) and Push(unit)); the
// unescaped text is never longer than `chars`. A cut \u escape raises the
// parse error of the class named `className`.
template <class Out>
void UnescapeInto(const char* className, const char16_t* chars, std::size_t count, Out& out) {
  std::size_t i = 0;
  while (i < count) {
    // The run up to the next backslash goes over at once.
    std::size_t run = i;
    while (run < count && chars[run] != u'\\') ++run;
    // For a\nb the first round appends "a", the switch pushes the newline and the next round
    // appends "b". Text without a backslash is one single append.
    out.Append(chars + i, run - i);
    i = run;
    if (i >= count) break;
    if (++i >= count) break;  // a lone backslash at the end stands for nothing
    switch (chars[i]) {
      case u'b': out.Push(u'\b'); break;
      case u'f': out.Push(u'\f'); break;
      case u'n': out.Push(u'\n'); break;
      case u'r': out.Push(u'\r'); break;
      case u't': out.Push(u'\t'); break;
      case u'u': {
        // i stands on the u, so count - i - 1 is the number of characters after it, and four of
        // them are needed. Checking first keeps the loop below inside the text.
        if (count - i - 1 < 4)
          throw EJsonException("<" + std::string(className) + ">parse error: Json is not correct!");
        unsigned unit = 0;
        for (std::size_t k = i + 1; k <= i + 4; ++k) {
          const char16_t h = chars[k];
          int d = -1;
          if (h >= u'0' && h <= u'9') d = h - u'0';
          else if (h >= u'a' && h <= u'f') d = h - u'a' + 10;
          else if (h >= u'A' && h <= u'F') d = h - u'A' + 10;
          if (d < 0)
            throw EJsonException("Illegal four-hex-digits \"" +
                                 Narrow(std::u16string_view(chars + i + 1, count - i - 1)) + "\"");
          // Digits are added from the left: for 0041 the unit goes 0, 0, 4 and then 4 * 16 + 1 =
          // 65, the letter A. Four digits fit in a char16_t exactly.
          unit = unit * 16 + static_cast<unsigned>(d);
        }
        // A surrogate pair arrives as two escapes and is pushed as two units, which side by side
        // form the character again.
        out.Push(static_cast<char16_t>(unit));
        // This passes the four digits; the increment after the switch passes the u itself.
        i += 4;
        break;
      }
      // Quote, slash and backslash stand for themselves here, and so does a character with no
      // escape meaning: \q gives q instead of an error.
      default: out.Push(chars[i]);
    }
    ++i;
  }
}

// The unescaped form of `chars`.
std::u16string UnescapeAs(const char* className, const char16_t* chars, std::size_t count) {
  struct Text {
    std::u16string text;
    void Append(const char16_t* from, std::size_t size) { text.append(from, size); }
    void Push(char16_t unit) { text += unit; }
  } out;
  // The result cannot outgrow the input, so this one reservation is enough for the appends and
  // pushes that follow.
  out.text.reserve(count);
  UnescapeInto(className, chars, count, out);
  return std::move(out.text);
}

// Unescapes into a buffer of at least `count` units; returns the length.
std::size_t UnescapeToBuffer(const char* className, const char16_t* chars, std::size_t count, char16_t* buffer) {
  struct Buffer {
    char16_t* at;
    // No bounds are checked here. The caller's buffer has to hold `count` units, which suffices
    // because an escape takes at least two units and gives one.
    void Append(const char16_t* from, std::size_t size) {
      std::memcpy(at, from, size * sizeof(char16_t));
      at += size;
    }
    void Push(char16_t unit) { *at++ = unit; }
  } out{buffer};
  UnescapeInto(className, chars, count, out);
  return static_cast<std::size_t>(out.at - buffer);
}

// Cuts `begin..end` at `separator` outside strings and brackets and calls
// handler(whole, index, more, member) for each trimmed member, then once more
// with `more` off and the last member. A text of blanks only calls nothing.
template <class Handler>
void SplitMembers(const char16_t* begin, const char16_t* end, char16_t separator, Handler&& handler) {
  // For a,b the calls are (a, 0, more), (b, 1, more) and then (b, 2, no more). The closing call
  // tells the handler how many members there were; ParsePair uses it to find a missing value.
  const std::u16string_view whole(begin, static_cast<std::size_t>(end - begin));
  const char16_t* p = text::SkipBlanks(begin, end);
  if (p >= end) return;
  int index = 0;
  const char16_t* memberStart = p;
  auto memberUpTo = [&](const char16_t* stop) {
    const char16_t* memberEnd = text::TrimEnd(memberStart, stop);
    return std::u16string_view(memberStart, static_cast<std::size_t>(memberEnd - memberStart));
  };
  while (p < end) {
    const char16_t c = *p;
    if (c == separator) {
      handler(whole, index, true, memberUpTo(p));
      // After a trailing separator p is at the end, so the last member is empty and still
      // reported: "1," gives two members. Arrays read the second as null, objects drop it.
      p = text::SkipBlanks(p + 1, end);
      memberStart = p;
      ++index;
    } else if (c == u'"' || c == u'[' || c == u'{') {
      // Strings and brackets are jumped over as a whole, so a comma in "a,b" or [1,2] does not
      // cut. The step after it passes the closing character, unless the text ran out before one
      // was found.
      p = text::SkipNested(p, end);
      if (p < end) ++p;
      p = text::SkipBlanks(p, end);
    } else {
      p = text::SkipBlanks(p + 1, end);
    }
  }
  const std::u16string_view last = memberUpTo(end);
  // The last member has no separator after it, so it is reported here, first as an ordinary member
  // and then in the closing call.
  handler(whole, index, true, last);
  handler(whole, index + 1, false, last);
}

// Cuts an object's text `begin..end` into its members as SplitMembers does
// at ',' and calls handler(member, colon) for each trimmed member, the last
// one included. While cutting it notes the colons outside strings and
// brackets: `colon` is the member's only one when cutting the member at ':'
// is sure to give exactly what a second SplitMembers over it would (one
// colon, and the member ends where its last part ends, so the shorter end
// changes no step of the cut); otherwise it is null and the member is cut
// again.
template <class Handler>
void CutPairs(const char16_t* begin, const char16_t* end, Handler&& handler) {
  const char16_t* p = text::SkipBlanks(begin, end);
  if (p >= end) return;
  const char16_t* memberStart = p;
  const char16_t* partsEnd = p;  // after the member's last part
  const char16_t* colon = nullptr;
  int colons = 0;
  auto emit = [&](const char16_t* stop) {
    const char16_t* memberEnd = text::TrimEnd(memberStart, stop);
    // Handing out the colon spares the second cut. In "a":1 there is one colon and the text ends
    // with its last part, so it is passed on; with a:b:c the count is 2 and the handler gets null.
    handler(std::u16string_view(memberStart, static_cast<std::size_t>(memberEnd - memberStart)),
            colons == 1 && memberEnd == partsEnd ? colon : nullptr);
  };
  while (p < end) {
    const char16_t c = *p;
    if (c == u',') {
      emit(p);
      p = text::SkipBlanks(p + 1, end);
      memberStart = partsEnd = p;
      colon = nullptr;
      colons = 0;
    } else if (c == u'"' || c == u'[' || c == u'{') {
      // Colons inside a string or a nested container belong to the value: "u":"x:y" counts one
      // colon, since the second lies in the part jumped over here.
      p = text::SkipNested(p, end);
      if (p < end) ++p;
      partsEnd = p;
      p = text::SkipBlanks(p, end);
    } else {
      if (c == u':') {
        colon = p;
        // The count goes on past the first colon, because it is the number that decides whether
        // the noted position may be used.
        ++colons;
      }
      partsEnd = p + 1;
      p = text::SkipBlanks(p + 1, end);
    }
  }
  emit(end);
}

// The member texts of one container text being cut: the first few in place,
// the rest on the heap. (No per-thread buffer: the plug-in that carries this
// model is loaded and unloaded by its hosts, and a thread-local object with a
// destructor would outlive its code.) An array's member is its text, an
// object's keeps its colon too (see CutPairs).
struct PairText {
  std::u16string_view text;
  const char16_t* colon = nullptr;
};

template <class Member>
class MemberTexts {
 public:
  void Push(const Member& member) {
    // The first eight members need no allocation, which covers small objects and arrays. Member 8
    // is the first on the heap, at more_[0].
    if (count_ < kInPlace) {
      inPlace_[count_] = member;
    } else {
      more_.push_back(member);
    }
    ++count_;
  }
  std::size_t Count() const { return count_; }
  // No range check is made, so the index has to be below Count().
  const Member& operator[](std::size_t i) const { return i < kInPlace ? inPlace_[i] : more_[i - kInPlace]; }

 private:
  static constexpr std::size_t kInPlace = 8;
  std::array<Member, kInPlace> inPlace_{};
  std::vector<Member> more_;
  std::size_t count_ = 0;
};

}  // namespace

std::u16string TJsonBase::Unescape(std::u16string_view text) { return UnescapeChars(text.data(), text.size()); }

std::u16string TJsonBase::UnescapeChars(const char16_t* chars, std::size_t count) {
  return UnescapeAs(ClassName(), chars, count);
}

void TJsonBase::SplitText(std::u16string_view text, char16_t separator, const TJsonSplitHandler& handler) {
  SplitChars(text.data(), text.data() + text.size(), handler, separator);
}

void TJsonBase::SplitChars(const char16_t* begin, const char16_t* end, const TJsonSplitHandler& handler,
                           char16_t separator) {
  SplitMembers(begin, end, separator, handler);
}

bool TJsonBase::IsObjectText(std::u16string_view text) {
  return text.size() >= 2 && text.front() == u'{' && text.back() == u'}';
}

bool TJsonBase::IsArrayText(std::u16string_view text) {
  return text.size() >= 2 && text.front() == u'[' && text.back() == u']';
}

bool TJsonBase::IsStringText(std::u16string_view text) {
  return text.size() >= 2 && text.front() == u'"' && text.back() == u'"';
}

bool TJsonBase::IsNumberText(std::u16string_view text) {
  std::int64_t i = 0;
  // The numbers read are thrown away: only whether one of the two readers accepts the text
  // matters.
  double f = 0;
  return text::TryToInt64(text, i) || text::TryToFloat(text, f);
}

bool TJsonBase::IsBooleanText(std::u16string_view text) {
  return text::EqualsNoCase(text, u"true") || text::EqualsNoCase(text, u"false");
}

bool TJsonBase::IsNullText(std::u16string_view text) { return text::EqualsNoCase(text, u"null"); }

namespace {

// The kind of a trimmed member text; a number text's value is left in
// `integer` or `real`, so that it is read once.
TJsonValueType Classify(std::u16string_view t, std::int64_t& integer, double& real) {
  auto enclosed = [&t](char16_t open, char16_t close) {
    return t.size() >= 2 && t.front() == open && t.back() == close;
  };
  // A text of fewer than two characters cannot be enclosed or be a word, so only a single digit
  // means something. An empty text is null as well, which gives an omitted member its value.
  if (t.size() < 2) return text::TryToInt64(t, integer) ? jvInteger : jvNull;
  // Only the two outer characters are looked at. Whether the inside of a container is well formed
  // shows when that container is parsed, not here.
  if (enclosed(u'{', u'}')) return jvObject;
  if (enclosed(u'[', u']')) return jvArray;
  if (enclosed(u'"', u'"')) return jvString;
  if (text::EqualsNoCase(t, u"null")) return jvNull;
  if (text::EqualsNoCase(t, u"true") || text::EqualsNoCase(t, u"false")) return jvBoolean;
  // Integers are tried before floats, so a number that both readers accept keeps its full 64 bits
  // instead of passing through a double.
  if (text::TryToInt64(t, integer)) return jvInteger;
  if (text::TryToFloat(t, real)) return jvFloat;
  // An unknown word becomes null and raises nothing.
  return jvNull;
}

}  // namespace

TJsonValueType TJsonBase::ValueTypeOf(const char16_t* chars, std::size_t count) {
  std::int64_t integer = 0;
  double real = 0;
  return Classify(std::u16string_view(chars, count), integer, real);
}

bool TJsonBase::WritesRaw(const TJsonWriter& writer) {
  // parsed_ has to be tested first: LazySlot on a node that has been read would replace its
  // content with an empty text slot. Formatted and strict output need the parsed form, and an
  // empty text has nothing to copy.
  return !parsed_ && !formatted_ && !writer.strict && LazySlot().length != 0;
}

void TJsonBase::WriteIndent(TJsonWriter& writer) const {
  if (!formatted_) return;
  // The settings are looked up only for nodes that have some, since the look-up takes a lock
  // shared by all nodes.
  const int indent = hasSettings_ ? Settings().indent : 0;
  if (indent > 0) writer.out.append(static_cast<std::size_t>(indent), u' ');
}

// ---------------------------------------------------------------------------
// TJsonText

TJsonText::TJsonText(TJsonText&& other) noexcept {
  // The bytes are either the characters themselves or the heap pointer and length; copying them
  // moves both forms. Setting the other's size to 0 makes it empty, so the heap block has one
  // owner.
  std::memcpy(chars_, other.chars_, sizeof chars_);
  size_ = other.size_;
  other.size_ = 0;
}

TJsonText& TJsonText::operator=(const TJsonText& other) {
  // Assigning through the view makes a fresh copy of the characters. Copying the bytes, as a move
  // does, would leave two owners of one heap block.
  if (this != &other) *this = other.View();
  return *this;
}

TJsonText& TJsonText::operator=(TJsonText&& other) noexcept {
  if (this != &other) {
    // The old block has to be freed before its pointer, kept inside chars_, is overwritten.
    Free();
    std::memcpy(chars_, other.chars_, sizeof chars_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

TJsonText& TJsonText::operator=(std::u16string_view text) {
  // Because the copy is made first, a failed allocation leaves the present text untouched as well.
  TJsonText copy;
  copy.Set(text);  // `text` may be our own
  return *this = std::move(copy);
}

std::u16string_view TJsonText::View() const {
  // size_ is the length of a text kept in place, or the mark kOnHeap, in which case chars_ holds a
  // pointer followed by the length. The view ends with the next assignment or move of this object.
  if (size_ != kOnHeap) return {chars_, size_};
  const char16_t* data = nullptr;
  std::size_t size = 0;
  // The pointer is read by memcpy because chars_ is an array of char16_t, which need not be
  // aligned for a pointer and may not be accessed as one.
  std::memcpy(&data, chars_, sizeof data);
  std::memcpy(&size, reinterpret_cast<const unsigned char*>(chars_) + sizeof data, sizeof size);
  return {data, size};
}

// Does not free what was there: it is meant for an object that is still empty, such as the fresh
// copy in the assignment above. On a text kept on the heap it would lose the block.
void TJsonText::Set(std::u16string_view text) {
  if (text.size() <= kInPlace) {
    std::copy(text.begin(), text.end(), chars_);
    size_ = static_cast<std::uint8_t>(text.size());
    return;
  }
  // Allocation comes before any member changes, so an exception leaves the object as it was. There
  // is no terminating zero; the length is kept next to the pointer.
  auto* data = new char16_t[text.size()];
  std::copy(text.begin(), text.end(), data);
  const std::size_t size = text.size();
  std::memcpy(chars_, &data, sizeof data);
  std::memcpy(reinterpret_cast<unsigned char*>(chars_) + sizeof data, &size, sizeof size);
  size_ = kOnHeap;
}

void TJsonText::Free() {
  // Needs size_ still at kOnHeap, since View reads the pointer by that mark; clearing it
  // afterwards makes a second call harmless.
  if (size_ == kOnHeap) delete[] View().data();
  size_ = 0;
}

// ---------------------------------------------------------------------------
// TJsonValue

void TJsonValue::Reset(TJsonValueType kind) {
  // Replaces the payload by the empty form of a kind and so destroys what was there, unread text
  // included. For objects and arrays the new pointer is null, and the caller has to put a
  // container in before anyone reads it; a method gets an empty function that can be assigned
  // through at once.
  switch (kind) {
    case jvString:
    case jsRawString: payload_.emplace<TJsonText>(); break;
    case jvInteger: payload_.emplace<std::int64_t>(0); break;
    case jvFloat: payload_.emplace<double>(0.0); break;
    case jvBoolean: payload_.emplace<bool>(false); break;
    case jvObject: payload_.emplace<std::shared_ptr<TJsonObject>>(); break;
    case jvArray: payload_.emplace<std::shared_ptr<TJsonArray>>(); break;
    case jvMethod: payload_.emplace<std::shared_ptr<TJsonMethod>>(std::make_shared<TJsonMethod>()); break;
    default: payload_.emplace<std::monostate>(); break;
  }
  kind_ = kind;
}

// Content and unread text share one payload. Asking for the slot while content is held destroys
// that content, so this is for nodes about to become unread or known to be so.
TJsonLazy& TJsonValue::LazySlot() {
  if (!std::holds_alternative<TJsonLazy>(payload_)) payload_.emplace<TJsonLazy>();
  return std::get<TJsonLazy>(payload_);
}

void TJsonValue::DropRaw() {
  // Only unread text is dropped; content stays. kind_ is not changed, so code that drops the text
  // must set the kind afterwards, usually through Reset.
  if (std::holds_alternative<TJsonLazy>(payload_)) payload_.emplace<std::monostate>();
}

void TJsonValue::RaiseKindError(TJsonValueType wanted) const {
  // Callers have run Complete, so kind_ names the real kind. The call never returns, which is why
  // functions such as AsString may end with it instead of a return.
  RaiseError(std::string("value type error: ") + JsonValueTypeName(kind_) + " to " + JsonValueTypeName(wanted));
}

namespace {
constexpr std::size_t kUnescapeInPlace = 128;
}  // namespace

void TJsonValue::ParseChars(const char16_t* chars, std::size_t count) {
  const std::u16string_view t(chars, count);
  std::int64_t integer = 0;
  double real = 0;
  // Classify reads a number while finding out its kind, so the value is only stored below. Reset
  // comes before the content is read, so the node already has its final kind if that raises.
  Reset(Classify(t, integer, real));
  switch (kind_) {
    case jvString:
      // The kind is already jvString: a bad escape leaves an empty string.
      if (std::find(chars + 1, chars + count - 1, u'\\') == chars + count - 1) {
        // A string without escapes goes straight into the payload. The count is 2 less for the
        // quotes: "abc" has 5 characters and gives 3.
        Text() = std::u16string_view(chars + 1, count - 2);
      } else if (count - 2 <= kUnescapeInPlace) {
        // Short texts are unescaped on the stack and copied once.
        char16_t buffer[kUnescapeInPlace];
        // The branch bounds the inner text by the size of the buffer, and unescaping never
        // lengthens it, so it fits. A longer text goes through a string on the heap instead.
        const std::size_t length = UnescapeToBuffer(ClassName(), chars + 1, count - 2, buffer);
        Text() = std::u16string_view(buffer, length);
      } else {
        Text() = UnescapeChars(chars + 1, count - 2);
      }
      break;
    case jvInteger: Integer() = integer; break;
    case jvFloat: Float() = real; break;
    case jvBoolean: Boolean() = text::EqualsNoCase(t, u"true"); break;
    case jvObject:
      Object() = std::make_shared<TJsonObject>();
      // The child keeps its text unread and shares the document. It is one level deeper, and its
      // own parse checks that depth, so nesting costs nothing until someone descends.
      Object()->SetRaw(t, depth_ + 1);
      break;
    case jvArray:
      Array() = std::make_shared<TJsonArray>();
      Array()->SetRaw(t, depth_ + 1);
      break;
    default: break;
  }
}

void TJsonValue::WriteTo(TJsonWriter& writer) {
  if (WritesRaw(writer)) {
    // The text goes out without being checked or read, spacing and all, which makes passing on an
    // untouched part of a document cheap.
    writer.out += LazySlot().Raw();
    return;
  }
  Complete();
  std::u16string& out = writer.out;
  switch (kind_) {
    case jvNull: out += u"null"; break;
    case jvString: AppendQuoted(out, Text().View()); break;
    case jsRawString: {
      // Strictly written, the escaped text is checked and escaped afresh.
      const std::u16string text = writer.strict ? Escape(Unescape(Text().View())) : Text().Str();
      out += u'"';
      out += text;
      out += u'"';
      break;
    }
    case jvInteger: out += text::IntegerToText(Integer()); break;
    case jvFloat:
      // Infinity and NaN have no JSON form.
      out += std::isfinite(Float()) ? text::FloatToText(Float()) : u"null";
      break;
    case jvBoolean: out += Boolean() ? u"true" : u"false"; break;
    case jvObject:
      // Format is handed down one container at a time on the way, so switching it on at the root
      // reaches the nested containers as they are written.
      Object()->SetFormatted(formatted_);
      Object()->WriteTo(writer);
      break;
    case jvArray:
      Array()->SetFormatted(formatted_);
      Array()->WriteTo(writer);
      break;
    case jvMethod:
      // A method has no JSON form. Otherwise nothing at all is written, and objects leave out the
      // whole pair before getting here.
      if (writer.strict) out += u"null";
      break;
  }
}

// Makes this value an independent copy of the source, which may be a value, an object or an array.
// A null source makes it null. Containers are copied level by level, `depth` counting them for the
// limit, while Clone and SetObject share them.
void TJsonValue::AssignFrom(IJsonBase* source, int depth) {
  if (source == nullptr) {
    SetNull();
    return;
  }
  // The source comes as an interface; the class behind it decides how it is copied. Assigning a
  // value to itself has to stop here, before anything is dropped.
  TJsonBase* node = source->GetInstance();
  if (node == this) return;
  if (auto* value = dynamic_cast<TJsonValue*>(node)) {
    // The source is read before this value changes, so an error in its text leaves this value as
    // it was.
    value->Complete();
    parsed_ = true;
    DropRaw();
    // Copy first: the source may live inside our own payload.
    const TJsonValueType kind = value->kind_;
    // This copy raises the reference counts of the containers, which keeps them alive when our old
    // payload goes. A method stays shared with the source, but SetMethod makes a new one, so
    // setting one side does not change the other.
    Payload payload = value->payload_;
    kind_ = kind;
    payload_ = std::move(payload);
    // Containers are copied, not shared.
    if (kind == jvObject) {
      // The container taken over from the source is held only for the copying; a new, empty one
      // takes its place and is filled from it.
      const std::shared_ptr<TJsonObject> object = std::move(Object());
      Object() = std::make_shared<TJsonObject>();
      Object()->AssignFrom(object.get(), depth + 1);
    } else if (kind == jvArray) {
      const std::shared_ptr<TJsonArray> array = std::move(Array());
      Array() = std::make_shared<TJsonArray>();
      Array()->AssignFrom(array.get(), depth + 1);
    }
  } else if (dynamic_cast<TJsonObject*>(node) != nullptr) {
    // The copy is finished before our own content goes, because the object may be held by this
    // very value, and because a copy that raises must not leave the value half changed.
    auto copy = std::make_shared<TJsonObject>();
    copy->AssignFrom(node, depth + 1);
    parsed_ = true;
    DropRaw();
    Reset(jvObject);
    Object() = std::move(copy);
  } else if (dynamic_cast<TJsonArray*>(node) != nullptr) {
    auto copy = std::make_shared<TJsonArray>();
    copy->AssignFrom(node, depth + 1);
    parsed_ = true;
    DropRaw();
    Reset(jvArray);
    Array() = std::move(copy);
  } else {
    RaiseError(std::string("assign error: ") + node->ClassName() + " to " + ClassName());
  }
}

TJsonValueType TJsonValue::ValueType() {
  Complete();
  return kind_;
}

double TJsonValue::TextAsFloat() {
  // A raw string is stored in escaped form, so it is unescaped before it is read as a number.
  const std::u16string text = kind_ == jsRawString ? Unescape(Text().View()) : Text().Str();
  double value = 0;
  if (!text::TryToFloat(text, value))
    throw std::invalid_argument("'" + Narrow(text) + "' is not a valid floating point value");
  return value;
}

namespace {

// Truncation toward zero; a value outside the 64-bit range is an invalid
// floating point operation rather than undefined behaviour.
std::int64_t Truncate(double value) {
  // The test is written as a negated range so that NaN, for which every comparison is false,
  // raises too. The conversion itself would be undefined for such values.
  if (!(value > -9223372036854775808.0 - 1024.0 && value < 9223372036854775808.0))
    throw std::range_error("Invalid floating point operation");
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Numbers and booleans give their JSON words, null gives an empty text, and containers give their
// whole JSON. A string comes out without quotes and unescaped; only a method raises.
std::u16string TJsonValue::AsString() {
  Complete();
  switch (kind_) {
    case jvNull: return {};
    case jvString: return Text().Str();
    case jsRawString: return Unescape(Text().View());
    case jvInteger: return text::IntegerToText(Integer());
    case jvFloat: return text::FloatToText(Float());
    case jvBoolean: return Boolean() ? u"true" : u"false";
    case jvObject: return Object()->ToJson();
    case jvArray: return Array()->ToJson();
    case jvMethod: break;
  }
  RaiseKindError(jvString);
}

// For strings the text as it stands between the quotes in JSON: a stored a"b gives a\"b here and
// a"b from AsString. Other kinds give the same as AsString.
std::u16string TJsonValue::AsRawString() {
  Complete();
  switch (kind_) {
    case jvString: return Escape(Text().View());
    case jsRawString: return Text().Str();
    case jvMethod: RaiseKindError(jvString);
    default: return AsString();
  }
}

std::int64_t TJsonValue::AsInteger() {
  Complete();
  switch (kind_) {
    case jvNull: return 0;
    case jvString:
    // Text goes through a double and is cut toward zero: "3.9" gives 3 and "-3.9" gives -3. Text
    // that is no number raises instead of giving 0.
    case jsRawString: return Truncate(TextAsFloat());
    case jvInteger: return Integer();
    case jvFloat: return Truncate(Float());
    case jvBoolean: return Boolean() ? 1 : 0;
    default: RaiseKindError(jvInteger);
  }
}

double TJsonValue::AsFloat() {
  Complete();
  switch (kind_) {
    case jvNull: return 0;
    case jvString:
    case jsRawString: return TextAsFloat();
    case jvInteger: return static_cast<double>(Integer());
    case jvFloat: return Float();
    case jvBoolean: return Boolean() ? 1 : 0;
    default: RaiseKindError(jvFloat);
  }
}

bool TJsonValue::AsBoolean() {
  Complete();
  switch (kind_) {
    case jvNull: return false;
    // Only the word true counts, in any letter case; a string "1" is false, though the number 1 is
    // true.
    case jvString: return text::EqualsNoCase(Text().View(), u"true");
    case jsRawString: return text::EqualsNoCase(Unescape(Text().View()), u"true");
    case jvInteger: return Integer() != 0;
    case jvFloat: return Float() != 0;
    case jvBoolean: return Boolean();
    case jvObject:
    // A container is true even when it is empty; its content is not looked at.
    case jvArray: return true;
    case jvMethod: return static_cast<bool>(Method());
  }
  return false;
}

IJsonObjectPtr TJsonValue::AsObject() { return ObjectNode(); }
IJsonArrayPtr TJsonValue::AsArray() { return ArrayNode(); }

// Reading can change the value: a null turns into an empty object that stays, so that callers can
// fill it at once. Any other kind raises. The reference points into the payload and is good only
// until the value is set again.
const std::shared_ptr<TJsonObject>& TJsonValue::ObjectNode() {
  Complete();
  if (kind_ == jvNull) {
    Reset(jvObject);
    Object() = std::make_shared<TJsonObject>();
  }
  if (kind_ != jvObject) RaiseKindError(jvObject);
  return Object();
}

// Takes over a container that lived in an array slot without a value node. The casts are
// unchecked, so `kind` must fit the real class: jvObject for an object, otherwise an array.
// Whoever already holds the container keeps seeing the same one.
void TJsonValue::HoldContainer(std::shared_ptr<TJsonBase> container, TJsonValueType kind, int depth) {
  parsed_ = true;
  DropRaw();
  depth_ = static_cast<std::int16_t>(depth);
  Reset(kind);
  if (kind == jvObject) {
    Object() = std::static_pointer_cast<TJsonObject>(std::move(container));
  } else {
    Array() = std::static_pointer_cast<TJsonArray>(std::move(container));
  }
}

// As with objects, a null becomes an empty array that stays in the value, and any other kind
// raises.
const std::shared_ptr<TJsonArray>& TJsonValue::ArrayNode() {
  Complete();
  if (kind_ == jvNull) {
    Reset(jvArray);
    Array() = std::make_shared<TJsonArray>();
  }
  if (kind_ != jvArray) RaiseKindError(jvArray);
  return Array();
}

TJsonMethod TJsonValue::AsMethod() {
  Complete();
  // Another kind gives an empty function instead of an error, so a caller has to test the result
  // before calling it.
  return kind_ == jvMethod ? Method() : TJsonMethod();
}

void TJsonValue::SetArray(IJsonArrayPtr value) {
  Complete();
  // The node is checked and held before Reset, so a foreign node raises while the old content is
  // still there, and an array that only this value holds survives. The array is shared: later
  // changes through the caller's pointer show here too.
  auto node = value ? NodeOf<TJsonArray>(value) : std::make_shared<TJsonArray>();
  Reset(jvArray);
  Array() = std::move(node);
}

void TJsonValue::SetObject(IJsonObjectPtr value) {
  Complete();
  auto node = value ? NodeOf<TJsonObject>(value) : std::make_shared<TJsonObject>();
  Reset(jvObject);
  Object() = std::move(node);
}

void TJsonValue::SetBoolean(bool value) {
  // The setters read a pending text before they replace it. An error in it is raised here, as it
  // would be by a reading call, and the value does not stay marked as unread.
  Complete();
  Reset(jvBoolean);
  Boolean() = value;
}

void TJsonValue::SetInteger(std::int64_t value) {
  Complete();
  Reset(jvInteger);
  Integer() = value;
}

void TJsonValue::SetFloat(double value) {
  Complete();
  Reset(jvFloat);
  Float() = value;
}

void TJsonValue::SetString(const std::u16string& value) {
  Complete();
  // The copy is made before Reset, which destroys the payload `value` might refer to.
  TJsonText copy;
  copy = value;  // `value` may be our own text
  Reset(jvString);
  Text() = std::move(copy);
}

// `value` is taken as already escaped and is written between the quotes as it stands; only strict
// writing unescapes and escapes it again.
void TJsonValue::SetRawString(const std::u16string& value) {
  Complete();
  TJsonText copy;
  copy = value;
  Reset(jsRawString);
  Text() = std::move(copy);
}

void TJsonValue::SetMethod(TJsonMethod value) {
  Complete();
  Reset(jvMethod);
  Method() = std::move(value);
}

void TJsonValue::SetNull() {
  // The old text is still parsed first, so this can raise. Clear gives the same null without
  // reading it.
  Complete();
  Reset(jvNull);
}

void TJsonValue::Clear() {
  // Marking the value as parsed before dropping the text keeps the old text from ever being read,
  // so a value with bad text can be emptied without an exception.
  parsed_ = true;
  DropRaw();
  Reset(jvNull);
}

IJsonValuePtr TJsonValue::Clone() {
  Complete();
  auto clone = NewValue();
  clone->kind_ = kind_;
  // Changing a member through the clone's object changes the original's as well; setting the clone
  // itself to something else does not. AssignFrom is the way to a full copy.
  clone->payload_ = payload_;  // a clone shares the containers
  return clone;
}

// ---------------------------------------------------------------------------
// TJsonArray

void TJsonArray::ParseChars(const char16_t* chars, std::size_t count) {
  const std::u16string_view t(chars, count);
  if (!IsArrayText(t)) RaiseError("parse error: " + Narrow(t));
  // Old elements go before the depth check, so a parse that raises there leaves an empty array,
  // not the former one.
  ClearItems();
  CheckDepth(depth_);
  if (count <= 2) return;
  MemberTexts<std::u16string_view> members;
  SplitMembers(chars + 1, chars + count - 1, u',',
               [&members](std::u16string_view, int, bool more, std::u16string_view member) {
                 // The closing call of SplitMembers repeats the last member, and taking it too
                 // would double that element.
                 if (more) members.Push(member);
               });
  items_.reserve(members.Count());
  // The elements stay raw, as parts of the document the text lies in.
  const std::shared_ptr<const std::u16string>* document = ParsingDocument::Holding(t);
  // The usual case: each element is only an offset and a length into the shared document, with no
  // node allocated. Longer documents do not fit these 32-bit fields and take the loop below, which
  // makes value nodes at once.
  if (document != nullptr && (*document)->size() <= UINT32_MAX) {
    document_ = *document;
    const char16_t* base = document_->data();
    for (std::size_t i = 0; i < members.Count(); ++i) {
      const std::u16string_view member = members[i];
      TJsonSlot& slot = items_.emplace_back();
      // An omitted member keeps length 0 and counts as null without text. [1,,3] gives three
      // slots, of which two are raw.
      if (member.empty()) continue;
      slot.offset = static_cast<std::uint32_t>(member.data() - base);
      slot.length = static_cast<std::uint32_t>(member.size());
      ++rawSlots_;
    }
    // With empty members only, nobody would ever count down to release the document, so it goes
    // here.
    if (rawSlots_ == 0) document_.reset();
    return;
  }
  for (std::size_t i = 0; i < members.Count(); ++i) {
    auto item = NewValue();
    const std::u16string_view member = members[i];
    if (!member.empty()) item->SetRaw(member, depth_);
    items_.push_back(TJsonSlot{std::move(item)});
  }
}

std::u16string_view TJsonArray::RawText(const TJsonSlot& slot) const {
  // Only for a raw slot: document_ is null once the last of them is gone. The view lasts as long
  // as the document does.
  return {document_->data() + slot.offset, slot.length};
}

void TJsonArray::RawSlotGone() {
  // The document goes with the last raw element: the nodes made from it
  // hold what they need.
  if (--rawSlots_ == 0) document_.reset();
}

// Slots, count and document change together, or a later RawSlotGone would count for elements that
// no longer exist.
void TJsonArray::ClearItems() {
  items_.clear();
  rawSlots_ = 0;
  document_.reset();
}

// Gives the element's value node, making it if needed and keeping it, so later calls give the same
// one. A slot is in one of four states: no node and no length is an empty null; no node with a
// length is raw text; a node with a length is a bare container whose kind is in the length; a node
// without one is a value.
std::shared_ptr<TJsonValue> TJsonArray::ValueNode(std::size_t i) {
  TJsonSlot& slot = items_[i];
  if (!slot.node) {
    // As the parse would have made it: an empty member is a parsed null.
    auto value = NewValue();
    if (slot.length > 0) {
      // The value takes its share of the document before RawSlotGone may release the array's own.
      value->SetLazy(document_, RawText(slot), depth_);
      slot = TJsonSlot{value};
      RawSlotGone();
    } else {
      slot = TJsonSlot{value};
    }
    return value;
  }
  if (slot.length != 0) {
    auto value = NewValue();
    // The container is wrapped, not copied, so objects given out earlier by GetObject stay part of
    // the array. The cast undoes what ContainerAt stored in the length.
    value->HoldContainer(std::move(slot.node), static_cast<TJsonValueType>(slot.length), depth_);
    slot = TJsonSlot{value};
    return value;
  }
  return std::static_pointer_cast<TJsonValue>(slot.node);
}

void TJsonArray::MakeAllNodes() {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const TJsonSlot& slot = items_[i];
    // A node with length 0 is a value already; the other three states are converted.
    if (!slot.node || slot.length != 0) ValueNode(i);
  }
}

void TJsonArray::WriteTo(TJsonWriter& writer) {
  if (WritesRaw(writer)) {
    writer.out += LazySlot().Raw();
    return;
  }
  Complete();
  // Formatted or strict, every element is read and its node takes the
  // array's format.
  if (formatted_ || writer.strict) MakeAllNodes();
  // The writer counts the open containers, so the limit also holds for trees built by hand, which
  // no parse has checked.
  CheckDepth(++writer.depth);
  WriteIndent(writer);
  writer.out += u'[';
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) writer.out += u',';
    if (formatted_) writer.out += u"\r\n";
    TJsonSlot& slot = items_[i];
    if (!slot.node) {
      // A raw element is written as it came; an empty one is null.
      if (slot.length == 0) {
        writer.out += u"null";
      } else {
        // Untouched elements keep their own spelling even when others were changed: after setting
        // the first element of [1, 2.50], the second still goes out as 2.50.
        writer.out += RawText(slot);
      }
      continue;
    }
    if (slot.length != 0) {
      // The element's container, written as its value node would write it.
      const std::shared_ptr<TJsonBase> container = slot.node;
      container->SetFormatted(formatted_);
      container->WriteTo(writer);
      continue;
    }
    const std::shared_ptr<TJsonBase> node = slot.node;
    TJsonValue& item = static_cast<TJsonValue&>(*node);
    // A value writes no indent of its own: it only ends with none.
    item.SetFormatted(formatted_);
    item.WriteTo(writer);
    item.SetIndent(0);
  }
  if (formatted_ && !items_.empty()) {
    writer.out += u"\r\n";
    WriteIndent(writer);
  }
  writer.out += u']';
  --writer.depth;
}

void TJsonArray::AssignFrom(IJsonBase* source, int depth) {
  // The source may be an unread array; its elements are all made into nodes below, so the source
  // changes its inner state but not its content.
  auto* array = AssignSourceAs<TJsonArray>(source);
  if (array == this) return;
  CheckDepth(depth);
  // Hold the source elements: the source may be one of our own elements.
  const std::vector<std::shared_ptr<TJsonValue>> sourceItems = array->ItemNodes();
  parsed_ = true;
  DropRaw();
  ClearItems();
  for (const auto& item : sourceItems) {
    auto copy = NewValue();
    // Elements are copied at the array's own depth; only a container within them counts as one
    // level more.
    copy->AssignFrom(item.get(), depth);
    items_.push_back(TJsonSlot{std::move(copy)});
  }
}

std::vector<std::shared_ptr<TJsonValue>> TJsonArray::ItemNodes() {
  Complete();
  std::vector<std::shared_ptr<TJsonValue>> nodes;
  nodes.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) nodes.push_back(ValueNode(i));
  return nodes;
}

TJsonSlot& TJsonArray::CheckedSlot(int index) {
  // The array is read first, since an unread one has no slots and any index would look out of
  // range.
  Complete();
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) throw IndexError(index);
  return items_[static_cast<std::size_t>(index)];
}

TJsonValue* TJsonArray::Item(int index) {
  CheckedSlot(index);
  // The pointer belongs to the array and is good only while the element stays in it. GetItem gives
  // a shared one for callers that keep it.
  return &NodeAt(static_cast<std::size_t>(index));
}

IJsonValuePtr TJsonArray::GetItem(int index) {
  CheckedSlot(index);
  return ValueNode(static_cast<std::size_t>(index));
}

template <class T>
std::shared_ptr<T> TJsonArray::ContainerAt(int index, TJsonValueType kind, char16_t open, char16_t close) {
  TJsonSlot& slot = CheckedSlot(index);
  // Raw text of at least two characters is needed to look at both ends; a bare container or a
  // value goes on to the check below.
  if (!slot.node && slot.length >= 2) {
    // The container the element's value node would hold, kept without it.
    // (A value's kind is object first: a text in braces is never an array.)
    const std::u16string_view raw = RawText(slot);
    if (raw.front() == open && raw.back() == close) {
      auto container = std::make_shared<T>();
      // The depth is that of the array plus one, the same as it would get by way of a value node:
      // the value at the array's depth, its container one below.
      container->SetLazy(document_, raw, depth_ + 1);
      slot.node = container;
      // The length field changes meaning here from text length to kind. This relies on both
      // container kinds being different from 0, as 0 marks a value node.
      slot.length = kind;
      RawSlotGone();
      return container;
    }
  }
  if (slot.node && slot.length == static_cast<std::uint32_t>(kind)) return std::static_pointer_cast<T>(slot.node);
  // Nothing found is no error yet: the callers then go through the value node, which turns a null
  // into a container or raises for another kind.
  return nullptr;
}

IJsonObjectPtr TJsonArray::GetObject(int index) {
  // Asking first for the bare container saves the value node, which is worth it when looping over
  // an array of objects.
  if (auto object = ContainerAt<TJsonObject>(index, jvObject, u'{', u'}')) return object;
  return NodeAt(static_cast<std::size_t>(index)).AsObject();
}

IJsonArrayPtr TJsonArray::GetArray(int index) {
  if (auto array = ContainerAt<TJsonArray>(index, jvArray, u'[', u']')) return array;
  return NodeAt(static_cast<std::size_t>(index)).AsArray();
}

int TJsonArray::GetCount() {
  Complete();
  return static_cast<int>(items_.size());
}

void TJsonArray::SetCapacity(int count) {
  // The capacity is only noted; no memory is reserved. It may not be less than the present count,
  // just as in a list that really held that many.
  if (count < static_cast<int>(items_.size())) throw std::out_of_range("List capacity out of bounds (" + std::to_string(count) + ")");
  capacity_ = count;
}

int TJsonArray::Push(std::shared_ptr<TJsonValue> value) {
  Complete();
  // The pending text is read before this, so the new element comes after the parsed ones instead
  // of being lost with their parse.
  items_.push_back(TJsonSlot{std::move(value)});
  return static_cast<int>(items_.size()) - 1;
}

IJsonValuePtr TJsonArray::Add() {
  auto value = NewValue();
  Push(value);
  return value;
}

int TJsonArray::AddBoolean(bool value) {
  auto item = NewValue();
  item->SetBoolean(value);
  return Push(std::move(item));
}

int TJsonArray::AddInteger(std::int64_t value) {
  auto item = NewValue();
  item->SetInteger(value);
  return Push(std::move(item));
}

int TJsonArray::AddFloat(double value) {
  auto item = NewValue();
  item->SetFloat(value);
  return Push(std::move(item));
}

int TJsonArray::AddString(const std::u16string& value) {
  auto item = NewValue();
  item->SetString(value);
  return Push(std::move(item));
}

int TJsonArray::AddMethod(TJsonMethod value) {
  auto item = NewValue();
  item->SetMethod(std::move(value));
  return Push(std::move(item));
}

int TJsonArray::AddArray(IJsonArrayPtr value) {
  auto item = NewValue();
  // The array itself becomes part of this one, not a copy of it, and a null gives an empty array.
  // The same holds for objects in AddObject.
  item->SetArray(std::move(value));
  return Push(std::move(item));
}

int TJsonArray::AddObject(IJsonObjectPtr value) {
  auto item = NewValue();
  item->SetObject(std::move(value));
  return Push(std::move(item));
}

int TJsonArray::AddValue(IJsonValuePtr value) {
  // The given node itself goes in, so changing it later changes the element; a null pointer adds a
  // JSON null.
  return Push(value ? NodeOf<TJsonValue>(value) : NewValue());
}

int TJsonArray::AddJson(std::u16string_view text, IJsonValuePtr* value) {
  auto item = NodeOf<TJsonValue>(ParseJson(text));
  // The caller gets the very node that the array holds, ready to be changed in place.
  if (value) *value = item;
  return Push(std::move(item));
}

IJsonValuePtr TJsonArray::First() {
  Complete();
  return items_.empty() ? nullptr : ValueNode(0);
}

IJsonValuePtr TJsonArray::Last() {
  Complete();
  return items_.empty() ? nullptr : ValueNode(items_.size() - 1);
}

void TJsonArray::Insert(int index, IJsonValuePtr value) {
  Complete();
  // An index equal to the count is allowed and appends.
  if (index < 0 || static_cast<std::size_t>(index) > items_.size()) throw IndexError(index);
  items_.insert(items_.begin() + index, TJsonSlot{value ? NodeOf<TJsonValue>(value) : NewValue()});
}

void TJsonArray::Delete(int index) {
  const TJsonSlot& slot = CheckedSlot(index);
  // Noted before the erase, which ends the life of the slot behind the reference. The count goes
  // down after it, and with the last raw slot the document.
  const bool raw = !slot.node && slot.length > 0;
  items_.erase(items_.begin() + index);
  if (raw) RawSlotGone();
}

void TJsonArray::Clear() {
  Complete();
  ClearItems();
}

// The content is copied into the existing node instead of exchanging nodes, so pointers to the
// element that others hold see the new value. A null pointer makes the element null.
void TJsonArray::SetItem(int index, IJsonValuePtr value) { Item(index)->AssignFrom(value.get(), 0); }

void TJsonArray::SetItemWhere(const std::u16string& name, const std::u16string& text, IJsonValuePtr value) {
  // The first element whose member `name` has this text is taken, letter case included; without a
  // match nothing happens.
  const int index = IndexOf(text, name, true);
  if (index >= 0) SetItem(index, std::move(value));
}

void TJsonArray::Append(IJsonArrayPtr array) {
  if (!array) return;
  // The source list is taken first, so appending an array to itself ends: [1,2] becomes [1,2,1,2].
  // The nodes are shared, so the two ones are the same node afterwards.
  const std::vector<std::shared_ptr<TJsonValue>> other = NodeOf<TJsonArray>(array)->ItemNodes();
  Complete();
  items_.reserve(items_.size() + other.size());
  for (const auto& node : other) items_.push_back(TJsonSlot{node});
}

void TJsonArray::Exchange(int index1, int index2) {
  // Both indexes are checked before anything moves, so a bad second one leaves the order as it
  // was.
  CheckedSlot(index1);
  CheckedSlot(index2);
  // Slots are exchanged whole. A raw one carries its offset along, so neither text nor count has
  // to change.
  std::swap(items_[static_cast<std::size_t>(index1)], items_[static_cast<std::size_t>(index2)]);
}

void TJsonArray::Reverse() {
  Complete();
  std::reverse(items_.begin(), items_.end());
}

std::u16string TJsonArray::ComparisonText(TJsonValue& item, const std::u16string& name) {
  if (name.empty()) return item.AsString();
  // With a name, elements have to be objects: a number or string raises, and a null becomes an
  // empty object in passing, whose missing member then gives an empty text.
  return item.ObjectNode()->GetString(name);
}

int TJsonArray::IndexOf(const std::u16string& text, const std::u16string& name, bool caseSensitive) {
  Complete();
  // After this no slot is raw any more, so Remove can erase the one found without counting raw
  // slots.
  MakeAllNodes();
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (text::LocaleCompare(ComparisonText(NodeAt(i), name), text, caseSensitive) == 0) return static_cast<int>(i);
  return -1;
}

int TJsonArray::LastIndexOf(const std::u16string& text, const std::u16string& name, bool caseSensitive) {
  Complete();
  MakeAllNodes();
  // The test reads i before lowering it, so the loop handles index 0 and ends without the unsigned
  // value wrapping.
  for (std::size_t i = items_.size(); i-- > 0;)
    if (text::LocaleCompare(ComparisonText(NodeAt(i), name), text, caseSensitive) == 0) return static_cast<int>(i);
  return -1;
}

IJsonValuePtr TJsonArray::Find(const std::u16string& name, const std::u16string& text) {
  const int index = IndexOf(text, name, true);
  return index < 0 ? nullptr : ValueNode(static_cast<std::size_t>(index));
}

int TJsonArray::Remove(const std::u16string& text, const std::u16string& name, bool caseSensitive) {
  const int index = IndexOf(text, name, caseSensitive);
  if (index >= 0) items_.erase(items_.begin() + index);
  return index;
}

std::u16string TJsonArray::Join(const std::u16string& separator, const std::u16string& path) {
  Complete();
  MakeAllNodes();
  std::u16string result;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const std::shared_ptr<TJsonValue> item = ValueNode(i);
    std::u16string piece;
    if (path.empty()) {
      piece = item->AsString();
    } else if (IJsonValuePtr found = item->ObjectNode()->GetPath(path)) {
      piece = found->AsString();
    }
    // The separator goes in only when there is text before it: "a", "" and "b" joined by a comma
    // give a,,b, while "" and "a" give just a.
    if (!result.empty()) result += separator;
    result += piece;
  }
  return result;
}

void TJsonArray::Sort(TJsonCompare comparer, const std::u16string& name, bool caseSensitive) {
  Complete();
  // The comparison casts elements to values, and the swaps below move whole slots; turning all of
  // them into value nodes first makes both simple.
  MakeAllNodes();
  if (!comparer) {
    comparer = [this](const IJsonValuePtr& a, const IJsonValuePtr& b, const std::u16string& key, bool cs) {
      // Without a comparer the order is that of the texts, for numbers too, either of the elements
      // themselves or of their member `key`.
      return text::LocaleCompare(ComparisonText(static_cast<TJsonValue&>(*a), key),
                                 ComparisonText(static_cast<TJsonValue&>(*b), key), cs);
    };
  }
  std::vector<TJsonSlot>& v = items_;
  auto compare = [&](std::size_t a, const std::shared_ptr<TJsonValue>& pivot) {
    return comparer(ValueNode(a), pivot, name, caseSensitive);
  };
  // Quicksort with the middle element as pivot. The two parts of a partition
  // are independent, so the smaller one is sorted first by recursion and the
  // larger one by the loop: the stack stays logarithmic. The bounds on i and
  // j keep an inconsistent comparer inside the list.
  auto quickSort = [&](auto& self, std::ptrdiff_t low, std::ptrdiff_t high) -> void {
    while (low < high) {
      std::ptrdiff_t i = low, j = high;
      // The pivot is held by pointer, not by position, since the swaps may move it. For 3,1,2 it
      // is the 1: the first partition swaps 3 and 1, leaving i = 1 and j = 0, and the loop goes on
      // with the part 3,2.
      const std::shared_ptr<TJsonValue> pivot = ValueNode(static_cast<std::size_t>((low + high) / 2));
      do {
        while (i < high && compare(static_cast<std::size_t>(i), pivot) < 0) ++i;
        while (j > low && compare(static_cast<std::size_t>(j), pivot) > 0) --j;
        if (i <= j) {
          // Elements equal to the pivot are swapped too, so equal elements may change their order:
          // the sort is not stable.
          std::swap(v[static_cast<std::size_t>(i)], v[static_cast<std::size_t>(j)]);
          ++i;
          --j;
        }
      } while (i <= j);
      // When the partition ends j is below i, so low..j and i..high do not overlap and both are
      // shorter than before.
      if (j - low < high - i) {
        if (low < j) self(self, low, j);
        low = i;
      } else {
        if (i < high) self(self, i, high);
        high = j;
      }
    }
  };
  if (v.size() > 1) quickSort(quickSort, 0, static_cast<std::ptrdiff_t>(v.size()) - 1);
}

IJsonArrayPtr TJsonArray::Slice(int from, int to) {
  Complete();
  auto result = std::make_shared<TJsonArray>();
  const int count = static_cast<int>(items_.size());
  // Positions count from 1, so a start of 0 means none and gives an empty array, while an end of 0
  // means up to the last element.
  if (from == 0 || count == 0) return result;
  if (to == 0) to = count;
  // Negative positions count from the end: with 5 elements, -1 becomes 5 and -2 becomes 4, so from
  // -2 to 0 gives the last two.
  if (from < 0) from += count + 1;
  if (to < 0) to += count + 1;
  if (to > count) to = count;
  if (from > count || from > to) return result;
  for (int k = from; k <= to; ++k) {
    Item(k - 1);  // a start before the first element is the list's index error
    // The result shares the element nodes with this array; changing one there changes it here.
    result->items_.push_back(TJsonSlot{ValueNode(static_cast<std::size_t>(k - 1))});
  }
  return result;
}

void TJsonArray::CallMethod(int index, IJsonValuePtr param, IJsonValuePtr first, IJsonValuePtr last) {
  TJsonValue* item = Item(index);
  // The function is copied out of the element, so it stays alive when the call changes or removes
  // that element.
  const TJsonMethod method = item->ValueType() == jvMethod ? item->AsMethod() : nullptr;
  if (!method) RaiseError("Method [" + std::to_string(index) + "] not exist in JsonArray!");
  // The order of the arguments changes here: the method gets `first`, then the parameter, then
  // `last`.
  method(first, param, last);
}

void TJsonArray::CallMethodText(int index, std::u16string_view text, IJsonValuePtr first, IJsonValuePtr last) {
  CallMethod(index, ParseJson(text), std::move(first), std::move(last));
}

// ---------------------------------------------------------------------------
// TJsonHash

std::uint32_t TJsonHash::HashOf(const char16_t* chars, std::size_t count) {
  std::uint32_t h = 0;
  // The hash is turned left by two bits and the next unit mixed in. For "ab" it is 97 first, then
  // 388 xor 98 = 486. The turn keeps the high bits, so early characters of long names still count.
  for (std::size_t i = 0; i < count; ++i) h = ((h << 2) | (h >> 30)) ^ chars[i];
  return h;
}

std::unique_ptr<TJsonHashItem>& TJsonHash::Bucket(std::u16string_view name) {
  // The table needs at least one bucket for the remainder. The reference is the head of a chain,
  // so an assignment to it relinks the chain.
  return buckets_[HashOf(name.data(), name.size()) % buckets_.size()];
}

TJsonHashItem* TJsonHash::FindLink(std::u16string_view name) {
  for (TJsonHashItem* item = Bucket(name).get(); item != nullptr; item = item->next.get())
    if (item->name == name) return item;
  return nullptr;
}

void TJsonHash::AddEntry(const std::u16string& name, int position) {
  auto item = std::make_unique<TJsonHashItem>();
  item->name = name;
  item->position = position;
  std::unique_ptr<TJsonHashItem>& head = Bucket(name);
  // New entries go to the front of their chain, so of equal names the one added last is found
  // first; objects rely on this for repeated names.
  item->next = std::move(head);
  head = std::move(item);
}

void TJsonHash::ClearAll() {
  // One entry at a time: a long chain of equal names must not recurse.
  for (auto& head : buckets_) {
    while (head) {
      // The rest of the chain is taken off before the head is replaced, so the deleted entry has
      // no successor to delete in turn.
      std::unique_ptr<TJsonHashItem> next = std::move(head->next);
      head = std::move(next);
    }
  }
}

void TJsonHash::RemoveEntry(std::u16string_view name) {
  // The walk goes over the links themselves rather than the entries, so the head and an entry in
  // the middle are unlinked by the same code.
  for (std::unique_ptr<TJsonHashItem>* link = &Bucket(name); *link; link = &(*link)->next) {
    if ((*link)->name == name) {
      // The entry is held by `removed` while the link is moved past it. Only the newest entry of
      // that name goes; an older one then becomes visible.
      std::unique_ptr<TJsonHashItem> removed = std::move(*link);
      *link = std::move(removed->next);
      return;
    }
  }
}

bool TJsonHash::ModifyEntry(std::u16string_view name, int position) {
  TJsonHashItem* item = FindLink(name);
  if (item == nullptr) return false;
  item->position = position;
  return true;
}

int TJsonHash::PositionOf(std::u16string_view name) {
  const TJsonHashItem* item = FindLink(name);
  return item ? item->position : -1;
}

// ---------------------------------------------------------------------------
// TJsonPair

const std::shared_ptr<TJsonValue>& TJsonPair::Value() {
  // A pair may still be without a value when its parse raised half way. It gets a null here, which
  // stays.
  if (!value) value = NewValue();
  return value;
}

bool TJsonPair::Writes() const {
  // IsParsed is asked first because ValueType would parse the value, and it could then no longer
  // be copied to the output unread. Unread text cannot be a method, so nothing is missed.
  return value && !(value->IsParsed() && value->ValueType() == jvMethod);
}

// ---------------------------------------------------------------------------
// TJsonObject

namespace {

[[noreturn]] void RaisePairError(const std::string& text) { throw EJsonException("<TJsonPair>" + text); }

}  // namespace

void TJsonObject::ParseChars(const char16_t* chars, std::size_t count) {
  const std::u16string_view t(chars, count);
  if (!IsObjectText(t)) RaiseError("parse error: " + Narrow(t));
  // The old pairs and their index entries go before anything can raise further on, so old and new
  // pairs never mix.
  ClearPairs();
  CheckDepth(depth_);
  if (count <= 2) return;
  MemberTexts<PairText> members;
  CutPairs(chars + 1, chars + count - 1, [&members](std::u16string_view member, const char16_t* colon) {
    // Empty members are dropped, so {"a":1,,} has one pair. In an array they would be nulls.
    if (!member.empty()) members.Push(PairText{member, colon});
  });
  PairList().reserve(members.Count());
  for (std::size_t i = 0; i < members.Count(); ++i) {
    const PairText& member = members[i];
    // The pair is listed before it is read: a pair whose parse raises stays
    // with what it had read.
    PairList().emplace_back();
    try {
      // Names are needed at once, for the index.
      if (member.colon != nullptr) {
        // The position is taken from the list on each round, because a handler called for an
        // earlier pair may have added or removed pairs.
        ParsePairAt(PairList().size() - 1, member.text, member.colon);
      } else {
        ParsePair(PairList().size() - 1, member.text);
      }
    } catch (...) {
      // The failed pair is in the list but not in the index. Marking the index makes the next
      // indexed look-up rebuild it from the list.
      indexValid_ = false;
      throw;
    }
  }
}

void TJsonObject::ParsePair(std::size_t position, std::u16string_view text) {
  bool hasValue = false;
  // For "a":1 the calls are ("a", 0), (1, 1) and the closing one with index 2, which passes. A
  // text without a colon closes with index 1, and one with two colons has a third member; both
  // raise.
  SplitMembers(text.data(), text.data() + text.size(), u':',
               [&](std::u16string_view all, int index, bool more, std::u16string_view member) {
                 TJsonPair& pair = PairList()[position];
                 if (more && index == 0) {
                   // A name without quotes is accepted and taken as it stands; only a quoted one
                   // is unescaped. An empty name raises either way.
                   pair.name = IsStringText(member)
                                   ? UnescapeAs("TJsonPair", member.data() + 1, member.size() - 2)
                                   : std::u16string(member);
                   if (pair.name.empty()) RaisePairError("parse error: " + Narrow(member));
                 } else if (more && index == 1) {
                   pair.value = NewValue();
                   pair.value->SetRaw(member, depth_);
                   hasValue = true;
                 } else if (more || index != 2) {
                   RaisePairError("parse error: " + Narrow(all));
                 }
               });
  // A text of blanks only never reaches the handler: still no pair.
  if (!hasValue) RaisePairError("parse error: " + Narrow(text));
  PairRead(position);
}

void TJsonObject::ParsePairAt(std::size_t position, std::u16string_view text, const char16_t* colon) {
  // The steps of ParsePair for a text with exactly one colon.
  const char16_t* end = text.data() + text.size();
  // The two parts are trimmed at the noted colon: "a" : 1 gives the name "a" with its quotes and
  // the value 1. A missing value gives an empty text, which later reads as null.
  const std::u16string_view name(text.data(), static_cast<std::size_t>(text::TrimEnd(text.data(), colon) - text.data()));
  const char16_t* valueStart = text::SkipBlanks(colon + 1, end);
  const std::u16string_view value(valueStart, static_cast<std::size_t>(text::TrimEnd(valueStart, end) - valueStart));
  TJsonPair& pair = PairList()[position];
  pair.name = IsStringText(name) ? UnescapeAs("TJsonPair", name.data() + 1, name.size() - 2) : std::u16string(name);
  if (pair.name.empty()) RaisePairError("parse error: " + Narrow(name));
  pair.value = NewValue();
  pair.value->SetRaw(value, depth_);
  PairRead(position);
}

void TJsonObject::PairRead(std::size_t position) {
  // Only an index that exists and is valid is kept up; parsing never creates one. The entry points
  // at the last pair, which the one being read is.
  if (TJsonHash* index = Index(); indexValid_ && index)
    index->AddEntry(PairList()[position].name, static_cast<int>(PairList().size()) - 1);
  // The handler runs when the pair is complete and indexed, so it can look the pair up in this
  // object.
  if (extras_ && extras_->onPair) {
    // The handler may change this object; it gets its own name and value.
    const std::u16string name = PairList()[position].name;
    const std::shared_ptr<TJsonValue> value = PairList()[position].value;
    (*extras_->onPair)(*this, name, value);
  }
}

void TJsonObject::SetOnPair(TJsonPairEvent handler) {
  // Look-ups answered from the raw text stand for a parse that has happened,
  // without this handler.
  if (!parsed_ && rawLookUps_ > 0) Complete();
  if (!handler) {
    if (extras_) extras_->onPair.reset();
  } else if (extras_ && extras_->onPair) {
    *extras_->onPair = std::move(handler);
  } else {
    Extras().onPair = std::make_unique<TJsonPairEvent>(std::move(handler));
  }
}

void TJsonObject::WriteTo(TJsonWriter& writer) {
  // Writing an unread object also leaves its pair handler uncalled, since no pair is read.
  if (WritesRaw(writer)) {
    writer.out += LazySlot().Raw();
    return;
  }
  Complete();
  CheckDepth(++writer.depth);
  WriteIndent(writer);
  writer.out += u'{';
  bool any = false;
  // Pairs stand two blanks deeper than the object's own indent: an indent of 4 puts them at 6.
  const int pairIndent = formatted_ ? GetIndent() + 2 : 0;
  for (const TJsonPair& pair : PairList()) {
    // A pair that writes nothing takes its separator with it.
    if (!pair.Writes()) continue;
    if (any) writer.out += u',';
    // A flag is needed instead of the index, as the first pair of the list may be one that is left
    // out.
    any = true;
    if (formatted_) {
      writer.out += u"\r\n";
      if (pairIndent > 0) writer.out.append(static_cast<std::size_t>(pairIndent), u' ');
    }
    AppendQuoted(writer.out, pair.name);
    writer.out += u':';
    pair.value->WriteTo(writer);
  }
  if (formatted_ && any) {
    writer.out += u"\r\n";
    WriteIndent(writer);
  }
  writer.out += u'}';
  --writer.depth;
}

void TJsonObject::AssignFrom(IJsonBase* source, int depth) {
  // A full copy, as for arrays. The source is parsed by Pairs before this object gives up its own
  // members, so an error in the source's text leaves them in place.
  auto* object = AssignSourceAs<TJsonObject>(source);
  if (object == this) return;
  CheckDepth(depth);
  // Hold names and values first: the source may be inside this object.
  std::vector<TJsonPair> source_pairs = object->Pairs();
  parsed_ = true;
  DropRaw();
  ClearPairs();
  PairList().reserve(source_pairs.size());
  for (const TJsonPair& pair : source_pairs) {
    auto copy = NewValue();
    // A pair without a value passes a null pointer, which makes the copy a null.
    copy->AssignFrom(pair.value.get(), depth);
    PushPair(pair.name, std::move(copy));
  }
}

TJsonLazy& TJsonObject::LazySlot() {
  // As in a value, unread text and pairs share one place: asking for the slot when pairs are held
  // throws them away.
  if (!std::holds_alternative<TJsonLazy>(members_)) members_.emplace<TJsonLazy>();
  return std::get<TJsonLazy>(members_);
}

void TJsonObject::DropRaw() {
  // After the text an empty pair list takes its place, so PairList can be used from here on.
  if (std::holds_alternative<TJsonLazy>(members_)) members_.emplace<std::vector<TJsonPair>>();
}

TJsonObject::TExtras& TJsonObject::Extras() {
  // Handler, index and capacity are rare, so they sit in a separate block made on first need, and
  // small objects stay small.
  if (!extras_) extras_ = std::make_unique<TExtras>();
  return *extras_;
}

const std::vector<TJsonPair>& TJsonObject::Pairs() {
  Complete();
  return PairList();
}

TJsonPair& TJsonObject::PairAt(int index) {
  Complete();
  if (index < 0 || static_cast<std::size_t>(index) >= PairList().size()) throw IndexError(index);
  // The reference ends as soon as a pair is added or removed, because the list may then move its
  // elements.
  return PairList()[static_cast<std::size_t>(index)];
}

// Does not look for a pair of the same name: adding twice gives two pairs, both written, of which
// look-ups find the later. A null value is replaced by a JSON null.
int TJsonObject::PushPair(const std::u16string& name, std::shared_ptr<TJsonValue> value) {
  Complete();
  PairList().push_back(TJsonPair{name, value ? std::move(value) : NewValue()});
  const int position = static_cast<int>(PairList().size()) - 1;
  if (TJsonHash* index = Index(); indexValid_ && index) index->AddEntry(name, position);
  return position;
}

void TJsonObject::ClearPairs() {
  PairList().clear();
  if (TJsonHash* index = Index()) index->ClearAll();
  // An empty list and an empty index agree, so the index is valid again even if it was out of step
  // before.
  indexValid_ = true;
}

void TJsonObject::EnsureIndex() {
  // Makes the index on first use and refills it after a change that moved positions, such as
  // Insert or Delete. Changes only set the flag, so a series of them costs one refill at the next
  // look-up.
  TExtras& extras = Extras();
  if (!extras.index) {
    extras.index = std::make_unique<TJsonHash>();
    indexValid_ = false;
  }
  if (indexValid_) return;
  // Re-adding in list order makes the last of equal names win.
  extras.index->ClearAll();
  for (std::size_t i = 0; i < PairList().size(); ++i) extras.index->AddEntry(PairList()[i].name, static_cast<int>(i));
  indexValid_ = true;
}

int TJsonObject::IndexOf(const std::u16string& name) {
  Complete();
  // A small object is searched in order, from the end so that the last of
  // equal names wins as in the index; the index is made once it grows.
  if (Index() == nullptr && PairList().size() <= kLinearSearchPairs) {
    for (std::size_t i = PairList().size(); i-- > 0;)
      if (PairList()[i].name == name) return static_cast<int>(i);
    return -1;
  }
  EnsureIndex();
  return Index()->PositionOf(name);
}

int TJsonObject::GetCount() {
  Complete();
  return static_cast<int>(PairList().size());
}

// Gives the node held in the pair, not a copy, and null when the name is absent, which differs
// from a member that is a JSON null. The whole object is parsed for it.
IJsonValuePtr TJsonObject::GetValue(const std::u16string& name) {
  const int position = IndexOf(name);
  if (position < 0) return nullptr;
  return PairList()[static_cast<std::size_t>(position)].Value();
}

namespace {

// A quoted name that the writer writes back as it stands: not empty, no
// escapes, nothing the writer escapes.
bool IsPlainQuotedName(std::u16string_view quoted) {
  // Three characters are the quotes and one more, so this turns down the empty name, which the
  // parse would refuse.
  if (quoted.size() < 3 || quoted.front() != u'"' || quoted.back() != u'"') return false;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const char16_t c = quoted[i];
    if (c < 0x20 || c == u'"' || c == u'/' || c == u'\\') return false;
  }
  return true;
}

}  // namespace

// Looks a name up in the unread text without parsing the object. False means that the text is not
// fit for this and the object has to be parsed; true with no value means that the name is
// certainly absent. The view points into the object's document.
bool TJsonObject::FindRaw(const std::u16string& name, std::optional<std::u16string_view>& value) {
  // With a handler set, the parse has to take place so that the handler is called; too deep an
  // object must raise through the usual way.
  if (parsed_ || (extras_ && extras_->onPair) || rawLookUps_ >= kRawLookUps || depth_ > kMaxJsonDepth) return false;
  const std::u16string_view text = std::get<TJsonLazy>(members_).Raw();
  if (text.size() > kRawLookUpChars || !IsObjectText(text)) return false;
  // The text is cut as the parse cuts it, and it must be the parsed object's
  // written form: {"name":value,...} with nothing between the parts, so
  // that the object reads, raises and writes the same whether parsed or not.
  bool plain = true;
  // The 2 stands for the braces; each member adds its length and, from the second on, one comma.
  // {"a":1,"b":2} gives 2 + 5 + 6 = 13, its exact length. One blank after the comma makes the text
  // longer than that, and the object is parsed.
  std::size_t written = 2;
  std::size_t pairs = 0;
  if (text.size() > 2) {
    SplitMembers(text.data() + 1, text.data() + text.size() - 1, u',',
                 [&](std::u16string_view, int, bool more, std::u16string_view member) {
                   if (!more || !plain) return;
                   if (member.empty()) {
                     plain = false;
                     return;
                   }
                   written += member.size() + (pairs++ > 0 ? 1 : 0);
                   std::array<std::u16string_view, 2> parts;
                   int partCount = 0;
                   SplitMembers(member.data(), member.data() + member.size(), u':',
                                [&](std::u16string_view, int index, bool morePart, std::u16string_view part) {
                                  if (!morePart) return;
                                  if (index < 2) parts[static_cast<std::size_t>(index)] = part;
                                  // The last call with `morePart` set leaves the number of parts
                                  // here: a second colon gives 3 and a missing one 1, and both
                                  // turn the text down.
                                  partCount = index + 1;
                                });
                   if (partCount != 2 || !IsPlainQuotedName(parts[0]) || parts[1].empty() ||
                       parts[0].size() + 1 + parts[1].size() != member.size()) {
                     plain = false;
                     return;
                   }
                   // Later matches overwrite earlier ones and the loop goes on, as the rest of the
                   // text has to be checked too.
                   if (parts[0].substr(1, parts[0].size() - 2) == name) value = parts[1];  // the last one wins
                 });
  }
  if (!plain || written != text.size()) {
    // A match may have been noted before the text was turned down, so it is taken back.
    value.reset();
    return false;
  }
  // Repeated look-ups parse once after a few, so that they stay cheap.
  ++rawLookUps_;
  return true;
}

template <class R, class Read>
bool TJsonObject::ReadRaw(const std::u16string& name, Read read, R& result) {
  std::optional<std::u16string_view> raw;
  if (!FindRaw(name, raw)) return false;
  if (!raw) {
    // An absent name gives the empty value of the type, just as the getters do after a full
    // look-up.
    result = R();
    return true;
  }
  try {
    TJsonValue probe;
    // The probe shares the document and leaves the object itself unread and unchanged.
    probe.SetLazy(std::get<TJsonLazy>(members_).document, *raw, depth_);
    R value = read(probe);
    // The parsed object would hold the value read, written in its own form.
    if (probe.ToJson() != *raw) return false;
    result = std::move(value);
    return true;
  } catch (...) {
    return false;  // the usual way raises the same and leaves the value as it does
  }
}

// The typed getters try the unread text first and parse the object only if that cannot answer. An
// absent name gives false, 0 or an empty text; a present value of the wrong kind raises as its As
// function does.
bool TJsonObject::GetBoolean(const std::u16string& name) {
  bool result = false;
  if (ReadRaw(name, [](TJsonValue& probe) { return probe.AsBoolean(); }, result)) return result;
  const IJsonValuePtr value = GetValue(name);
  return value ? value->AsBoolean() : false;
}

double TJsonObject::GetFloat(const std::u16string& name) {
  double result = 0;
  if (ReadRaw(name, [](TJsonValue& probe) { return probe.AsFloat(); }, result)) return result;
  const IJsonValuePtr value = GetValue(name);
  return value ? value->AsFloat() : 0;
}

std::int64_t TJsonObject::GetInteger(const std::u16string& name) {
  std::int64_t result = 0;
  if (ReadRaw(name, [](TJsonValue& probe) { return probe.AsInteger(); }, result)) return result;
  const IJsonValuePtr value = GetValue(name);
  return value ? value->AsInteger() : 0;
}

std::u16string TJsonObject::GetString(const std::u16string& name) {
  std::u16string result;
  if (ReadRaw(name, [](TJsonValue& probe) { return probe.AsString(); }, result)) return result;
  const IJsonValuePtr value = GetValue(name);
  return value ? value->AsString() : std::u16string();
}

std::u16string TJsonObject::GetRawString(const std::u16string& name) {
  std::u16string result;
  if (ReadRaw(name, [](TJsonValue& probe) { return probe.AsRawString(); }, result)) return result;
  const IJsonValuePtr value = GetValue(name);
  return value ? value->AsRawString() : std::u16string();
}

TJsonMethod TJsonObject::GetMethod(const std::u16string& name) {
  // Unread text holds no methods, so this goes straight to the parsed pairs.
  const IJsonValuePtr value = GetValue(name);
  return value ? value->AsMethod() : TJsonMethod();
}

IJsonObjectPtr TJsonObject::GetObject(const std::u16string& name) {
  // A container must belong to the object, or changes to it would be lost, so there is no way
  // through the raw text here. A member that is null becomes an empty object, one of another kind
  // raises.
  if (const IJsonValuePtr value = GetValue(name)) return value->AsObject();
  if (!autoCreate_) return nullptr;
  // The added value is null, and AsObject turns it into an empty object that the pair keeps.
  return Add(name)->AsObject();
}

IJsonArrayPtr TJsonObject::GetArray(const std::u16string& name) {
  if (const IJsonValuePtr value = GetValue(name)) return value->AsArray();
  if (!autoCreate_) return nullptr;
  return Add(name)->AsArray();
}

void TJsonObject::SetCapacity(int count) {
  if (count <= 64 || count == GetCapacity()) return;
  // The pairs are counted only if the object has been read; asking for a capacity does not parse
  // it.
  const auto* pairs = std::get_if<std::vector<TJsonPair>>(&members_);
  const std::size_t pairCount = pairs ? pairs->size() : 0;
  if (count < static_cast<int>(pairCount))
    throw std::out_of_range("List capacity out of bounds (" + std::to_string(count) + ")");
  Extras().capacity = count;
  // A new index with the same bucket count, filled on the next look-up.
  extras_->index.reset();
  indexValid_ = false;
}

// The value is copied into the pair's node, so those who hold that node see the change. The name
// and the index stay as they are.
void TJsonObject::SetValueAt(int index, IJsonValuePtr value) { PairAt(index).Value()->AssignFrom(value.get(), 0); }

void TJsonObject::PutValue(const std::u16string& name, IJsonValuePtr value) {
  if (const IJsonValuePtr found = GetValue(name)) {
    // An existing member is overwritten by a copy, while a new pair takes the given node itself,
    // so only in the second case do later changes to `value` show up here.
    found->Assign(value.get());
  } else if (autoCreate_) {
    AddValue(name, std::move(value));
  }
}

// Put* set the found value, add a pair when the name is absent and AutoCreate
// is on, and change nothing otherwise.
#define VLJSON_PUT(Method, Setter, Adder, Type)                      \
  void TJsonObject::Method(const std::u16string& name, Type value) { \
    if (const IJsonValuePtr found = GetValue(name)) {                \
      found->Setter(std::move(value));                               \
    } else if (autoCreate_) {                                        \
      Adder(name, std::move(value));                                 \
    }                                                                \
  }
// Setting the found node keeps the pair's place and its name, and pointers to the value stay good.
// PutArray and PutObject share the given container in both cases.
VLJSON_PUT(PutArray, SetArray, AddArray, IJsonArrayPtr)
VLJSON_PUT(PutBoolean, SetBoolean, AddBoolean, bool)
VLJSON_PUT(PutFloat, SetFloat, AddFloat, double)
VLJSON_PUT(PutInteger, SetInteger, AddInteger, std::int64_t)
VLJSON_PUT(PutObject, SetObject, AddObject, IJsonObjectPtr)
VLJSON_PUT(PutString, SetString, AddString, const std::u16string&)
VLJSON_PUT(PutMethod, SetMethod, AddMethod, TJsonMethod)
#undef VLJSON_PUT

void TJsonObject::PutRawString(const std::u16string& name, const std::u16string& value) {
  if (const IJsonValuePtr found = GetValue(name)) {
    found->SetRawString(value);
  } else if (autoCreate_) {
    // The pair is added as a null first and then set, there being no Add function for raw strings.
    Add(name)->SetRawString(value);
  }
}

// Adds a null for the caller to fill; AsObject or AsArray on it makes it a container. The returned
// node is the one in the pair.
IJsonValuePtr TJsonObject::Add(const std::u16string& name) {
  auto value = NewValue();
  PushPair(name, value);
  return value;
}

int TJsonObject::AddBoolean(const std::u16string& name, bool value) {
  auto item = NewValue();
  item->SetBoolean(value);
  return PushPair(name, std::move(item));
}

int TJsonObject::AddInteger(const std::u16string& name, std::int64_t value) {
  auto item = NewValue();
  item->SetInteger(value);
  return PushPair(name, std::move(item));
}

int TJsonObject::AddFloat(const std::u16string& name, double value) {
  auto item = NewValue();
  item->SetFloat(value);
  return PushPair(name, std::move(item));
}

int TJsonObject::AddString(const std::u16string& name, const std::u16string& value) {
  auto item = NewValue();
  item->SetString(value);
  return PushPair(name, std::move(item));
}

int TJsonObject::AddMethod(const std::u16string& name, TJsonMethod value) {
  auto item = NewValue();
  item->SetMethod(std::move(value));
  return PushPair(name, std::move(item));
}

int TJsonObject::AddArray(const std::u16string& name, IJsonArrayPtr value) {
  auto item = NewValue();
  item->SetArray(std::move(value));
  return PushPair(name, std::move(item));
}

int TJsonObject::AddObject(const std::u16string& name, IJsonObjectPtr value) {
  auto item = NewValue();
  // The object is shared with the caller, and a null pointer gives an empty object.
  item->SetObject(std::move(value));
  return PushPair(name, std::move(item));
}

int TJsonObject::AddValue(const std::u16string& name, IJsonValuePtr value) {
  // A null pointer passes through NodeOf, and PushPair puts a JSON null in its place.
  return PushPair(name, NodeOf<TJsonValue>(value));
}

IJsonValuePtr TJsonObject::AddObjectJson(const std::u16string& name, std::u16string_view text) {
  IJsonValuePtr value = Add(name);
  // The pair exists before the text is read. If the parse raises, it stays with what had been
  // read; blank text leaves an empty object.
  value->AsObject()->Parse(text);
  return value;
}

IJsonValuePtr TJsonObject::AddArrayJson(const std::u16string& name, std::u16string_view text) {
  IJsonValuePtr value = Add(name);
  value->AsArray()->Parse(text);
  return value;
}

IJsonValuePtr TJsonObject::Insert(int index, const std::u16string& name) {
  Complete();
  if (index < 0 || static_cast<std::size_t>(index) > PairList().size()) throw IndexError(index);
  auto value = NewValue();
  PairList().insert(PairList().begin() + index, TJsonPair{name, value});
  // Pairs behind the new one have moved by one, so the positions in the index are wrong from there
  // on. It is refilled at the next look-up instead of being corrected entry by entry.
  indexValid_ = false;
  return value;
}

void TJsonObject::Delete(int index) {
  // Called for its effects only: it parses the object and raises for a bad index before the list
  // is touched.
  PairAt(index);
  PairList().erase(PairList().begin() + index);
  indexValid_ = false;
}

int TJsonObject::Remove(const std::u16string& name) {
  const int index = IndexOf(name);
  // Of several pairs with this name the last goes, and the one before it is found from then on. A
  // result of -1 means that nothing was removed.
  if (index >= 0) Delete(index);
  return index;
}

void TJsonObject::Clear() {
  Complete();
  ClearPairs();
}

// One step of a path: gives the member's object and makes it when it is missing, even with
// AutoCreate off. A member of another kind than object or null raises. The pointer is owned by the
// pair in this object.
TJsonObject* TJsonObject::Child(const std::u16string& segment) {
  IJsonObjectPtr child = GetObject(segment);
  if (!child) child = Add(segment)->AsObject();
  return static_cast<TJsonObject*>(child->GetInstance());
}

namespace {

std::vector<std::u16string> SplitPath(const std::u16string& path) {
  std::vector<std::u16string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find(u'.', start);
    // The text between dots is taken as it is, empty parts too: a.b gives two segments, "a." gives
    // a and an empty one. There is always at least one, so callers may use back().
    segments.push_back(path.substr(start, dot == std::u16string::npos ? std::u16string::npos : dot - start));
    if (dot == std::u16string::npos) return segments;
    start = dot + 1;
  }
}

}  // namespace

IJsonValuePtr TJsonObject::GetPath(const std::u16string& path) {
  const std::vector<std::u16string> segments = SplitPath(path);
  // Each step's object is owned by the pair that holds it in its parent.
  TJsonObject* current = this;
  // All segments but the last name objects. For a.b.c this goes to a and then b, adding either if
  // it is missing, and c is looked up in b.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) current = current->Child(segments[i]);
  const std::u16string& last = segments.back();
  // An empty last segment names nothing, but the objects on the way to it have been made by now.
  if (last.empty()) return nullptr;
  if (IJsonValuePtr value = current->GetValue(last)) return value;
  // Reading a missing path adds a null there whatever AutoCreate says, so the result can be filled
  // in place.
  return current->Add(last);
}

void TJsonObject::PutPath(const std::u16string& path, IJsonValuePtr value) {
  const std::vector<std::u16string> segments = SplitPath(path);
  TJsonObject* current = this;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) current = current->Child(segments[i]);
  if (segments.back().empty()) return;
  // The last step follows PutValue: a missing member is added only if AutoCreate of that innermost
  // object is on.
  current->PutValue(segments.back(), std::move(value));
}

void TJsonObject::Merge(IJsonObjectPtr source) {
  if (!source) return;
  MergeFrom(*NodeOf<TJsonObject>(source), 0);
}

void TJsonObject::MergeFrom(TJsonObject& source, int depth) {
  CheckDepth(depth);
  // A copy of the list, so merging an object into itself, or into one that holds it, does not walk
  // a list that changes meanwhile.
  const std::vector<TJsonPair> source_pairs = source.Pairs();
  for (const auto& [name, sourceValue] : source_pairs) {
    const int position = IndexOf(name);
    if (position < 0) {
      auto copy = NewValue();
      // New members are full copies, so the two objects share nothing through them.
      copy->AssignFrom(sourceValue.get(), depth);
      PushPair(name, std::move(copy));
      continue;
    }
    const std::shared_ptr<TJsonValue> here = PairList()[static_cast<std::size_t>(position)].Value();
    const TJsonValueType kind = here->ValueType();
    const TJsonValueType sourceKind = sourceValue ? sourceValue->ValueType() : jvNull;
    if (kind == jvObject && sourceKind == jvObject) {
      const std::shared_ptr<TJsonObject> mine = here->ObjectNode();  // held across the recursion
      // Objects are merged member by member: {"a":{"x":1}} with {"a":{"y":2}} gives
      // {"a":{"x":1,"y":2}}. The depth counts the recursion for the limit.
      mine->MergeFrom(*sourceValue->ObjectNode(), depth + 1);
    } else if (kind == jvArray && sourceKind == jvArray) {
      // Arrays are joined, not merged by position: [1] and [2] give [1,2]. The appended nodes stay
      // shared with the source.
      here->ArrayNode()->Append(sourceValue->ArrayNode());
    } else {
      // In all other cases the source wins, a null in it included, and also where only one side is
      // a container.
      here->AssignFrom(sourceValue.get(), depth);
    }
  }
}

std::u16string TJsonObject::FormatText(const std::u16string& templ, char16_t openChar, char16_t closeChar) {
  std::u16string result;
  std::size_t i = 0;
  while (i < templ.size()) {
    if (templ[i] != openChar) {
      result += templ[i++];
      continue;
    }
    const std::size_t close = templ.find(closeChar, i + 1);
    // An opening character that is never closed ends the result: it and the rest of the template
    // are left out.
    if (close == std::u16string::npos) break;
    // With braces and a name of Ann, "Hi {name}!" gives "Hi Ann!". An absent member gives nothing.
    // The inserted text is not searched again, so braces in a value stay as they are.
    result += GetString(templ.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return result;
}

void TJsonObject::CallMethod(const std::u16string& name, IJsonValuePtr param, IJsonValuePtr first,
                             IJsonValuePtr last) {
  const IJsonValuePtr value = GetValue(name);
  // A missing member, one of another kind and an empty function all raise the same error below.
  // The function is copied, so the call may replace the member that holds it.
  const TJsonMethod method = (value && value->ValueType() == jvMethod) ? value->AsMethod() : nullptr;
  if (!method) RaiseError("Method [" + Narrow(name) + "] not exist in JsonObject!");
  method(first, param, last);
}

void TJsonObject::CallMethodText(const std::u16string& name, std::u16string_view text, IJsonValuePtr first,
                                 IJsonValuePtr last) {
  CallMethod(name, ParseJson(text), std::move(first), std::move(last));
}

}  // namespace vljson
