// The XML text reader: the character source and the parser of the practical
// subset of XML that the library reads (elements, attributes, references,
// CDATA sections, comments, processing instructions; a document type
// declaration is skipped).
#include "guide/xml/XmlReader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <streambuf>

#include "guide/xml/XmlError.h"
#include "guide/xml/XmlNode.h"
#include "platform/ModuleResource.h"
#include "platform/Paths.h"

namespace guidexml {

inline constexpr std::string_view kBinarySignature = "< binary-xml >";

// ------------------------------------------------------------------- source

TXmlSource::TXmlSource(std::istream& stream, std::string_view prefix) : stream_(stream), raw_(prefix) {}

std::string_view TXmlSource::ReadRaw(size_t max) {
  if (RawExhausted()) return {};
  size_t n = std::min(max, raw_.size() - rawPos_);
  std::string_view out(raw_.data() + rawPos_, n);
  rawPos_ += n;
  return out;
}

bool TXmlSource::RawExhausted() {
  if (rawPos_ < raw_.size()) return false;
  raw_.clear();
  rawPos_ = 0;
  if (streamEnd_) return true;
  static constexpr size_t kRead = 4 * kChunk;
  raw_.resize(kRead);
  stream_.read(raw_.data(), static_cast<std::streamsize>(kRead));
  raw_.resize(static_cast<size_t>(stream_.gcount()));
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
  chars_.clear();
  charPos_ = 0;
  if (!decoder_) {
    // No code page yet: bytes are taken unchanged as ANSI (UTF-8) text.
    // (Before a declaration the text is handed out in whole chunks too: the
    // characters not yet read go back when a declaration switches.)
    chars_.assign(ReadRaw(kChunk));
    charsAreBytes_ = true;
    return !chars_.empty();
  }
  charsAreBytes_ = false;
  // A chunk that decodes to nothing (an escape sequence, a cut character) is
  // not the end of input: read on until characters come or the bytes end.
  for (;;) {
    std::string chunk(ReadRaw(kChunk));
    bool last = RawExhausted();
    decoder_->Decode(chunk, last, chars_);
    if (!chars_.empty()) return true;
    if (last) return false;
  }
}

void TXmlSource::SetCodePage(int codePage) {
  std::string giveBack;
  if (charsAreBytes_) giveBack = chars_.substr(charPos_);  // undecoded bytes, unchanged
  if (decoder_) giveBack += decoder_->TakePending();
  if (!giveBack.empty()) {
    raw_ = giveBack + raw_.substr(rawPos_);
    rawPos_ = 0;
  }
  if (charsAreBytes_) {
    chars_.clear();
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
    while (!AtEnd() && IsBlank(Cur())) src_.Next();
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
    if (AtEnd() || !IsXmlNameStart(static_cast<unsigned char>(Cur()))) RaiseXmlError(msg::kNameStart);
    name_.clear();
    do {
      // A double-byte letter is taken whole: its trail byte may be any byte.
      // (The ANSI code page is UTF-8, which has no such bytes: every byte of
      // a multi-byte character is 0x80 or above and counts as a letter, and
      // an invalid sequence cannot swallow the ASCII that follows it.)
      if (IsLeadByte(ansi_, static_cast<unsigned char>(Cur()))) {
        name_ += Cur();
        if (!src_.Next()) break;
      }
      name_ += Cur();
    } while (src_.Next() && IsXmlNameChar(static_cast<unsigned char>(Cur())));
    return name_;
  }

  XmlNameID ReadName() { return names_->GetID(ReadNameText()); }

  // Collects characters up to `terminator`, which is consumed.
  // A terminator matches only at a character start: the trail byte of a
  // double-byte character may be "]". In UTF-8 no byte of a multi-byte
  // character is ASCII, so every match of the (ASCII) terminator is one.
  std::string ReadUntil(std::string_view terminator) {
    std::string text;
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
      uint32_t n = 0;  // only the low eight bits are kept; wrapping is harmless
      bool any = false;
      if (Cur() == 'x') {
        src_.Next();
        for (int d; !AtEnd() && (d = HexValue(Cur())) >= 0; src_.Next(), any = true) n = n * 16 + static_cast<uint32_t>(d);
        if (!any) RaiseXmlError(msg::kHexExpected);
      } else {
        for (; !AtEnd() && IsDigit(Cur()); src_.Next(), any = true) n = n * 10 + static_cast<uint32_t>(Cur() - '0');
        if (!any) RaiseXmlError(msg::kNumberExpected);
      }
      ExpectChar(';');
      out += static_cast<char>(n & 0xFF);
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

  void ReadAttributes(TXmlNode& node) {
    SkipBlank();
    while (!AtEnd() && IsXmlNameStart(static_cast<unsigned char>(Cur()))) {
      XmlNameID id = ReadName();
      SkipBlank();
      ExpectChar('=');
      SkipBlank();
      if (AtEnd()) RaiseXmlError(msg::kValueExpected);
      char quote = Cur();
      if (quote != '"' && quote != '\'') RaiseXmlError(msg::kLineConstant);
      std::string value;
      src_.Next();
      for (;;) {
        if (AtEnd()) RaiseXmlError(msg::kQuotedExpected, {std::string(1, quote)});
        char c = Cur();
        if (c == quote) break;
        if (c == '<') RaiseXmlError(msg::kLtInValue);
        if (c == '&') {
          ReadReference(value);
        } else {
          value += c;
          src_.Next();
        }
      }
      src_.Next();
      node.SetAttrValue(id, Variant::Text(std::move(value)));
      SkipBlank();
    }
  }

  void Append(TXmlNodeList& list, TXmlNode* node) { list.Add(IXmlNode(node)); }

  // Parses nodes into `parent` until the end of input or "</" (then the
  // current character is the "/").
  void ParseList(TXmlNode& parent, int depth) {
    TXmlNodeList& list = parent.Childs();
    for (;;) {
      std::string text;
      while (!AtEnd() && Cur() != '<') {
        if (Cur() == '&') {
          ReadReference(text);
        } else {
          text += Cur();
          src_.Next();
        }
      }
      if (!preserve_) {
        size_t b = 0, e = text.size();
        while (b < e && IsBlank(text[b])) ++b;
        while (e > b && IsBlank(text[e - 1])) --e;
        if (b > 0 || e < text.size()) text = text.substr(b, e - b);
      }
      if (!text.empty()) Append(list, new TXmlText(names_, Variant::Text(std::move(text))));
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
    for (size_t i = 0; i < text.size(); ++i) {
      if (AtEnd() || Cur() != text[i]) RaiseXmlError(msg::kTextExpected, {text.substr(i)});
      src_.Next();
    }
    SkipBlank();
    ExpectChar('>');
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
  const int ansi_ = AnsiCodePage();
};

// ------------------------------------------------------------ load operations

namespace {
// A read-only stream over text in memory, without copying it.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};
}  // namespace

void TXmlDocument::ParseText(std::istream& stream, std::string_view prefix) {
  ResetForLoad();
  TXmlSource source(stream, prefix);
  XmlParser(*this, source).Run();
}

void TXmlDocument::LoadXml(std::string_view text) {
  if (text.size() >= 15 && text.starts_with(kBinarySignature)) return LoadBinaryXml(text);
  ViewBuf buf(text);
  std::istream stream(&buf);
  ParseText(stream, {});
}

void TXmlDocument::LoadFromFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) RaiseXmlError(msg::kFileOpen, {path, std::strerror(errno)});
  Load(file);
}

void TXmlDocument::LoadResource(std::string_view type, std::string_view name) {
  const std::optional<std::string> bytes = platform::ReadModuleResource(platform::ProgramPath(), type, name);
  if (!bytes || bytes->empty()) return;
  LoadXml(*bytes);
}

}  // namespace guidexml
