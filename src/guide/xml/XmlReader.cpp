// The XML text reader: the character source and the parser of the practical
// subset of XML that the library reads (elements, attributes, references,
// CDATA sections, comments, processing instructions; a document type
// declaration is skipped).
#include "guide/xml/XmlReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "guide/xml/XmlError.h"
#include "guide/xml/XmlNode.h"
#include "platform/AtomicFile.h"
#include "platform/ModuleResource.h"
#include "platform/Paths.h"

namespace guidexml {

inline constexpr std::string_view kBinarySignature = "< binary-xml >";

// ------------------------------------------------------------------- source

TXmlSource::TXmlSource(std::istream& stream, std::string_view prefix)
    : stream_(&stream), raw_(prefix), rawView_(raw_) {}

TXmlSource::TXmlSource(std::string_view text) : rawView_(text), streamEnd_(true) {}

std::string_view TXmlSource::ReadRaw(size_t max) {
  if (RawExhausted()) return {};
  size_t n = std::min(max, rawView_.size() - rawPos_);
  std::string_view out = rawView_.substr(rawPos_, n);
  rawPos_ += n;
  return out;
}

bool TXmlSource::RawExhausted() {
  if (rawPos_ < rawView_.size()) return false;
  if (streamEnd_) return true;
  static constexpr size_t kRead = 4 * kChunk;
  raw_.resize(kRead);
  stream_->read(raw_.data(), static_cast<std::streamsize>(kRead));
  raw_.resize(static_cast<size_t>(stream_->gcount()));
  rawView_ = raw_;
  rawPos_ = 0;
  if (raw_.size() < kRead) streamEnd_ = true;
  return raw_.empty();
}

bool TXmlSource::NextChunk() {
  if (!Fill()) {
    current_ = 0;
    atEnd_ = true;
    return false;
  }
  current_ = chars_[charPos_++];
  return true;
}

bool TXmlSource::Fill() {
  chars_ = {};
  charPos_ = 0;
  if (!decoder_) {
    // No code page yet: bytes are taken unchanged as ANSI (UTF-8) text.
    // (Before a declaration the text is handed out in whole chunks too: the
    // characters not yet read go back when a declaration switches.)
    chars_ = ReadRaw(kChunk);
    charsAreBytes_ = true;
    return !chars_.empty();
  }
  charsAreBytes_ = false;
  // A chunk that decodes to nothing (an escape sequence, a cut character) is
  // not the end of input: read on until characters come or the bytes end.
  for (;;) {
    std::string_view chunk = ReadRaw(kChunk);
    if (stream_) chunk = chunk_.assign(chunk);  // the next read may refill raw_
    bool last = RawExhausted();
    decoded_.clear();
    chars_ = decoder_->DecodeInPlace(chunk, last, decoded_);
    if (!chars_.empty()) return true;
    if (last) return false;
  }
}

void TXmlSource::SetCodePage(int codePage) {
  std::string giveBack;
  if (charsAreBytes_) giveBack = chars_.substr(charPos_);  // undecoded bytes, unchanged
  if (decoder_) giveBack += decoder_->TakePending();
  if (!giveBack.empty()) {
    if (rawView_.substr(0, rawPos_).ends_with(giveBack)) {
      rawPos_ -= giveBack.size();  // the same bytes lie just before: read them again
    } else {
      raw_ = giveBack + std::string(rawView_.substr(rawPos_));
      rawView_ = raw_;
      rawPos_ = 0;
    }
  }
  if (charsAreBytes_) {
    chars_ = {};
    charPos_ = 0;
  }
  codePage_ = codePage;
  // A declared UTF-8 goes through a decoder too, which only replaces what
  // is not UTF-8, so that no invalid text enters the tree.
  if (codePage == kCodePageNone)
    decoder_.reset();
  else
    decoder_ = std::make_unique<CodePageDecoder>(codePage);
}

// ------------------------------------------------------------------- parser

namespace {
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Appends the character with code point `n` in UTF-8, the ANSI code page
// every text of a tree is kept in. What names no character (0, a UTF-16
// surrogate, beyond U+10FFFF) gives U+FFFD, as invalid input bytes do.
void AppendCharacterReference(uint32_t n, std::string& out) {
  if (n == 0 || (n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) n = 0xFFFD;
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x800) {
    out += static_cast<char>(0xC0 | (n >> 6));
    out += static_cast<char>(0x80 | (n & 0x3F));
  } else if (n < 0x10000) {
    out += static_cast<char>(0xE0 | (n >> 12));
    out += static_cast<char>(0x80 | ((n >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (n & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (n >> 18));
    out += static_cast<char>(0x80 | ((n >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((n >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (n & 0x3F));
  }
}

// The index of the first of three bytes in `text` (its size when none),
// eight bytes at a time while none is among them.
size_t FindFirstOf(std::string_view text, char a, char b, char c) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the instructions.
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc)));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t ra = kOnes * static_cast<unsigned char>(a), rb = kOnes * static_cast<unsigned char>(b),
                 rc = kOnes * static_cast<unsigned char>(c);
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (hasZero(word ^ ra) | hasZero(word ^ rb) | hasZero(word ^ rc)) break;
  }
  while (i < text.size() && text[i] != a && text[i] != b && text[i] != c) ++i;
  return i;
}

// IsXmlNameStart and IsXmlNameChar for every byte, looked up in the
// parser's loops.
struct TNameChars {
  bool start[256];
  bool of[256];
  TNameChars() {
    for (int b = 0; b < 256; ++b) {
      start[b] = IsXmlNameStart(static_cast<unsigned char>(b));
      of[b] = IsXmlNameChar(static_cast<unsigned char>(b));
    }
  }
};
const TNameChars& NameChars() {
  static const TNameChars table;
  return table;
}

}  // namespace

class XmlParser {
 public:
  XmlParser(TXmlDocument& doc, TXmlSource& src)
      : doc_(doc), src_(src), names_(doc.table_), preserve_(doc.preserveWhiteSpace_) {}

  void Run() {
    src_.Next();
    ParseList(doc_, 0);  // "</" at the top level simply ends the document
  }

 private:
  bool AtEnd() const { return src_.AtEnd(); }
  char Cur() const { return src_.Current(); }

  void SkipBlank() {
    while (!AtEnd() && IsBlank(Cur())) {
      const std::string_view run = src_.Run();
      size_t n = 1;
      while (n < run.size() && IsBlank(run[n])) ++n;
      src_.Skip(n);
    }
  }

  void ExpectChar(char c) {
    if (AtEnd() || Cur() != c) RaiseXmlError(msg::kCharExpected, {std::string(1, c)});
    src_.Next();
  }

  void RequireText(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (AtEnd() || Cur() != text[i]) RaiseXmlError(msg::kTextExpected, {std::string(text.substr(i))});
      src_.Next();
    }
  }

  const std::string& ReadNameText() {
    if (AtEnd() || !nameStart_[static_cast<unsigned char>(Cur())]) RaiseXmlError(msg::kNameStart);
    name_.clear();
    // The run of name characters in the chunk at once, up to a lead byte of
    // a double-byte code page (there the loop below takes over).
    for (;;) {
      const std::string_view run = src_.Run();
      size_t n = 0;
      if (dbcs_) {
        while (n < run.size() && nameChar_[static_cast<unsigned char>(run[n])] &&
               !IsLeadByte(ansi_, static_cast<unsigned char>(run[n])))
          ++n;
      } else {
        while (n < run.size() && nameChar_[static_cast<unsigned char>(run[n])]) ++n;
      }
      if (n == 0) break;
      name_.append(run.data(), n);
      if (!src_.Skip(n)) return name_;
      if (n < run.size()) {
        if (!dbcs_ || !IsLeadByte(ansi_, static_cast<unsigned char>(Cur()))) return name_;
        break;
      }
    }
    if (name_.empty() || nameChar_[static_cast<unsigned char>(Cur())]) {
      do {
        // A double-byte letter is taken whole: its trail byte may be any
        // byte. (The ANSI code page is UTF-8, which has no such bytes: every
        // byte of a multi-byte character is 0x80 or above and counts as a
        // letter, and an invalid sequence cannot swallow the ASCII that
        // follows it.)
        if (IsLeadByte(ansi_, static_cast<unsigned char>(Cur()))) {
          name_ += Cur();
          if (!src_.Next()) break;
        }
        name_ += Cur();
      } while (src_.Next() && nameChar_[static_cast<unsigned char>(Cur())]);
    }
    return name_;
  }

  // Appends the characters up to the first of `stop` (or the end of the
  // chunk) at once; the current character must not be one of them.
  void AppendRun(std::string& out, char stop1, char stop2, char stop3) {
    const std::string_view run = src_.Run();
    const size_t n = 1 + FindFirstOf(run.substr(1), stop1, stop2, stop3);
    out.append(run.data(), n);
    src_.Skip(n);
  }

  // A name that ends within the decoded chunk is hashed while it is scanned
  // and looked up without a copy, first among the names this parse met
  // lately; the others take the general path.
  XmlNameID ReadName() {
    if (!dbcs_ && !AtEnd()) {
      const std::string_view run = src_.Run();
      if (run.size() > 1 && nameStart_[static_cast<unsigned char>(run[0])]) {
        uint32_t h = static_cast<unsigned char>(run[0]);
        size_t n = 1;
        while (n < run.size() && nameChar_[static_cast<unsigned char>(run[n])]) {
          h = h + ((h << 6) ^ static_cast<unsigned char>(run[n]));
          ++n;
        }
        if (n < run.size()) {
          const std::string_view name = run.substr(0, n);
          RecentName& recent = recent_[h % std::size(recent_)];
          if (!recent.id || recent.hash != h || !SameBytes(recent.text, name)) {
            const XmlNameID id = names_->GetID(name, h);
            recent = {h, id, TXmlNameTable::GetName(id)};
          }
          src_.Skip(n);
          return recent.id;
        }
      }
    }
    return names_->GetID(ReadNameText());
  }

  // Collects characters up to `terminator`, which is consumed, into a
  // buffer that the next call reuses.
  // A terminator matches only at a character start: the trail byte of a
  // double-byte character may be "]". In UTF-8 no byte of a multi-byte
  // character is ASCII, so every match of the (ASCII) terminator is one.
  std::string_view ReadUntil(std::string_view terminator) {
    std::string& text = until_;
    text.clear();
    if (!dbcs_) {
      // No double-byte characters: runs up to the terminator's last
      // character are taken at once.
      for (;;) {
        if (AtEnd()) RaiseXmlError(msg::kQuotedExpected, {std::string(terminator)});
        const std::string_view run = src_.Run();
        const size_t at = run.find(terminator.back());
        const size_t n = at == std::string_view::npos ? run.size() : at + 1;
        text.append(run.data(), n);
        src_.Skip(n);
        if (at != std::string_view::npos && std::string_view(text).ends_with(terminator)) {
          text.resize(text.size() - terminator.size());
          return text;
        }
      }
    }
    size_t lastTrail = std::string::npos;  // index of the latest trail byte
    bool nextIsTrail = false;
    for (;;) {
      if (AtEnd()) RaiseXmlError(msg::kQuotedExpected, {std::string(terminator)});
      if (nextIsTrail) {
        lastTrail = text.size();
        nextIsTrail = false;
      } else {
        nextIsTrail = IsLeadByte(ansi_, static_cast<unsigned char>(Cur()));
      }
      text += Cur();
      src_.Next();
      if (text.size() >= terminator.size() && std::string_view(text).ends_with(terminator) &&
          text.size() - terminator.size() != lastTrail) {
        text.resize(text.size() - terminator.size());
        return text;
      }
    }
  }

  // At "&": appends the character the reference stands for.
  void ReadReference(std::string& out) {
    if (!src_.Next()) RaiseXmlError(msg::kEntityExpected);
    if (Cur() == '#') {
      if (!src_.Next()) RaiseXmlError(msg::kNumberExpected);
      // Past the last code point the value stops growing, so a long run of
      // digits cannot wrap around into a valid character.
      constexpr uint32_t kPastMax = 0x110000;
      uint32_t n = 0;
      bool any = false;
      if (Cur() == 'x') {
        src_.Next();
        for (int d; !AtEnd() && (d = HexValue(Cur())) >= 0; src_.Next(), any = true)
          n = std::min<uint32_t>(n * 16 + static_cast<uint32_t>(d), kPastMax);
        if (!any) RaiseXmlError(msg::kHexExpected);
      } else {
        for (; !AtEnd() && IsDigit(Cur()); src_.Next(), any = true)
          n = std::min<uint32_t>(n * 10 + static_cast<uint32_t>(Cur() - '0'), kPastMax);
        if (!any) RaiseXmlError(msg::kNumberExpected);
      }
      ExpectChar(';');
      AppendCharacterReference(n, out);
      return;
    }
    std::string name = ReadNameText();
    ExpectChar(';');
    if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "apos") out += '\'';
    else RaiseXmlError(msg::kUnknownEntity, {name});
  }

  // The attributes read so far go to their node in one array of the exact
  // size, also when the list ends in an error.
  struct AttrFlush {
    std::vector<TXmlAttrData>& read;
    TXmlNode& node;
    ~AttrFlush() {
      if (read.empty()) return;
      if (node.attrs_.empty()) {
        node.attrs_.reserve(read.size());
        for (auto& attr : read) node.attrs_.push_back(std::move(attr));
      } else {
        for (auto& attr : read) node.SetAttrValue(attr.nameID, std::move(attr.value));
      }
      read.clear();
    }
  };

  void SetReadAttr(XmlNameID id, std::string_view value) {
    for (auto& attr : attrs_) {
      if (attr.nameID == id) {  // a repeated name: the last value, at the first place
        attr.value = Variant::Text(value);
        return;
      }
    }
    attrs_.push_back({id, Variant::Text(value)});
  }

  void ReadAttributes(TXmlNode& node) {
    attrs_.clear();
    AttrFlush flush{attrs_, node};
    SkipBlank();
    while (!AtEnd() && nameStart_[static_cast<unsigned char>(Cur())]) {
      XmlNameID id = ReadName();
      SkipBlank();
      ExpectChar('=');
      SkipBlank();
      if (AtEnd()) RaiseXmlError(msg::kValueExpected);
      char quote = Cur();
      if (quote != '"' && quote != '\'') RaiseXmlError(msg::kLineConstant);
      std::string& value = value_;
      value.clear();
      src_.Next();
      if (!AtEnd()) {
        // A value without references that ends within the chunk is copied
        // from where it lies (before the source moves on, which may reuse
        // the chunk's buffer).
        const std::string_view run = src_.Run();
        const size_t n = FindFirstOf(run, quote, '<', '&');
        if (n < run.size() && run[n] == quote) {
          SetReadAttr(id, run.substr(0, n));
          if (n > 0) src_.Skip(n);
          src_.Next();
          SkipBlank();
          continue;
        }
      }
      for (;;) {
        if (AtEnd()) RaiseXmlError(msg::kQuotedExpected, {std::string(1, quote)});
        // The characters up to the next quote, "<" or "&" at once.
        const std::string_view run = src_.Run();
        if (const size_t n = FindFirstOf(run, quote, '<', '&'); n > 0) {
          value.append(run.data(), n);
          src_.Skip(n);
          continue;
        }
        char c = Cur();
        if (c == quote) break;
        if (c == '<') RaiseXmlError(msg::kLtInValue);
        ReadReference(value);  // at "&"
      }
      src_.Next();
      SetReadAttr(id, value);
      SkipBlank();
    }
  }

  void Append(TXmlNodeList& list, TXmlNode* node) { list.AddNew(node); }

  // Parses nodes into `parent` until the end of input or "</" (then the
  // current character is the "/").
  void ParseList(TXmlNode& parent, int depth) {
    TXmlNodeList& list = parent.Childs();
    for (;;) {
      // A text without references that ends within the chunk is read where
      // it lies; the others are gathered in a buffer.
      std::string_view text;
      bool inPlace = false;
      if (!AtEnd() && Cur() != '<' && Cur() != '&') {
        const std::string_view run = src_.Run();
        const size_t n = 1 + FindFirstOf(run.substr(1), '<', '&', '&');
        if (n < run.size() && run[n] == '<') {
          text = run.substr(0, n);
          inPlace = true;
        }
      }
      if (!inPlace) {
        text_.clear();
        while (!AtEnd() && Cur() != '<') {
          if (Cur() == '&') {
            ReadReference(text_);
          } else {
            AppendRun(text_, '<', '&', '&');
          }
        }
        text = text_;
      }
      size_t b = 0, e = text.size();
      if (!preserve_) {
        while (b < e && IsBlank(text[b])) ++b;
        while (e > b && IsBlank(text[e - 1])) --e;
      }
      if (b < e) Append(list, new TXmlText(names_, Variant::Text(text.substr(b, e - b))));
      if (inPlace) src_.Skip(text.size());  // to the "<", after the copy
      if (AtEnd() || !src_.Next()) return;
      switch (Cur()) {
        case '/':
          return;
        case '?':
          src_.Next();
          ParseProcessingInstruction(parent, list);
          break;
        case '!':
          src_.Next();
          if (!AtEnd() && Cur() == '-') {
            RequireText("--");
            Append(list, new TXmlComment(names_, ReadUntil("-->")));
          } else if (!AtEnd() && Cur() == '[') {
            RequireText("[CDATA[");
            Append(list, new TXmlCDATASection(names_, ReadUntil("]]>")));
          } else {
            RequireText("DOCTYPE");
            ReadUntil(">");
          }
          break;
        default:
          ParseElement(list, depth);
      }
    }
  }

  void ParseElement(TXmlNodeList& list, int depth) {
    if (depth >= kMaxDepth) RaiseXmlError(msg::kTooDeep);
    XmlNameID name = ReadName();
    if (AtEnd()) RaiseXmlError(msg::kElementIncomplete);
    if (!IsBlank(Cur()) && Cur() != '/' && Cur() != '>') RaiseXmlError(msg::kBadElementName);
    auto* element = new TXmlElement(names_, name);
    Append(list, element);
    ReadAttributes(*element);
    if (!AtEnd() && Cur() == '/') {
      RequireText("/>");
      return;
    }
    ExpectChar('>');
    ParseList(*element, depth + 1);
    ExpectChar('/');
    const std::string& text = TXmlNameTable::GetName(name);
    // The end tag's name within the chunk is compared at once; the message
    // and its position, when it differs, come from the loop below.
    if (const std::string_view run = src_.Run(); run.size() > text.size() && run.starts_with(text)) {
      src_.Skip(text.size());
    } else {
      MatchEndName(text);
    }
    SkipBlank();
    ExpectChar('>');
  }

  void MatchEndName(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (AtEnd() || Cur() != text[i]) RaiseXmlError(msg::kTextExpected, {text.substr(i)});
      src_.Next();
    }
  }

  void ParseProcessingInstruction(TXmlNode& parent, TXmlNodeList& list) {
    XmlNameID target = ReadName();
    auto* pi = new TXmlProcessingInstruction(names_, target, std::string());
    Append(list, pi);
    if (target != names_->XmlID()) {
      pi->SetText(ReadUntil("?>"));
      return;
    }
    // The XML declaration: its encoding applies from the next character on.
    ReadAttributes(*pi);
    RequireText("?>");
    bool ofDocument = &parent == &doc_;
    std::string encoding = pi->AttrText(names_->EncodingID());
    if (!encoding.empty()) {
      int codePage = CodePageOfEncoding(encoding);
      if (codePage == kCodePageNone) RaiseXmlError(msg::kEncoding, {encoding});
      src_.SetCodePage(codePage);
      if (ofDocument) doc_.encoding_ = encoding;
    } else {
      src_.SetCodePage(kCodePageUtf8);
      if (ofDocument) doc_.encoding_ = "UTF-8";
    }
    std::string version = pi->AttrText("version");
    if (!version.empty() && ofDocument) doc_.version_ = version;
  }

  TXmlDocument& doc_;
  TXmlSource& src_;
  IXmlNameTable names_;
  bool preserve_;
  std::string name_;  // reused buffer of the name being read
  // Reused buffers of the text, the attribute value and the delimited text
  // being read: each text is copied once, at its exact size, into its node.
  std::string text_, value_, until_;
  std::vector<TXmlAttrData> attrs_;  // reused list of the attributes being read
  struct RecentName {
    uint32_t hash = 0;
    XmlNameID id;
    std::string_view text;  // of the interned name
  };
  // Names are a few bytes: compared in line rather than by a call.
  static bool SameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  RecentName recent_[64];  // names met lately, by their hash
  const int ansi_ = AnsiCodePage();
  const bool dbcs_ = IsLeadByte(ansi_, 0x81);  // the ANSI code page has double-byte characters
  const bool* const nameStart_ = NameChars().start;
  const bool* const nameChar_ = NameChars().of;
};

// ------------------------------------------------------------ load operations


void TXmlDocument::ParseText(std::istream& stream, std::string_view prefix) {
  XmlCacheTrimAtEnd trim;
  ResetForLoad();
  TXmlSource source(stream, prefix);
  XmlParser(*this, source).Run();
}

void TXmlDocument::LoadXml(std::string_view text) {
  if (text.size() >= 15 && text.starts_with(kBinarySignature)) return LoadBinaryXml(text);
  XmlCacheTrimAtEnd trim;
  ResetForLoad();
  TXmlSource source(text);
  XmlParser(*this, source).Run();
}

void TXmlDocument::LoadFromFile(const std::string& path) {
  // Only a regular file is read: a FIFO or a device is refused at once
  // instead of holding the reader.
  std::string bytes;
  bool exists = false;
  const bool read = platform::ReadWholeFile(path, bytes, exists);
  const int error = errno;
  if (!read || !exists) RaiseXmlError(msg::kFileOpen, {path, std::strerror(error)});
  std::istringstream file(std::move(bytes));
  Load(file);
}

void TXmlDocument::LoadResource(std::string_view type, std::string_view name) {
  const std::optional<std::string> bytes = platform::ReadModuleResource(platform::ProgramPath(), type, name);
  if (!bytes || bytes->empty()) return;
  LoadXml(*bytes);
}

}  // namespace guidexml
