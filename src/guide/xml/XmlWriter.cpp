// The XML text writer: the string form (Xml) and the streaming form (Save).
#include "guide/xml/XmlWriter.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "guide/xml/CodePage.h"
#include "guide/xml/XmlError.h"
#include "guide/xml/XmlNode.h"

namespace guidexml {
namespace {

// One step of indentation. The string form and the streaming form both indent through Indentation,
// so a change here keeps them alike.
constexpr std::string_view kIndent = "  ";

// Ancestors of `node` that stand below the document.
int IndentLevel(const TXmlNode& node) {
  // The document is not counted, so a root element gives 0 and its child 1, which Indentation
  // turns into two spaces. Without a document above, the count runs up to the topmost node.
  int level = 0;
  for (const TXmlNode* p = node.Parent(); p && p->NodeType() != xntDocument; p = p->Parent()) ++level;
  return level;
}

std::string Indentation(const TXmlNode& node) {
  std::string s;
  for (int i = IndentLevel(node); i > 0; --i) s += kIndent;
  return s;
}

// Each attribute brings its own leading space, so the result can follow a name directly and is
// empty for a node without attributes.
std::string AttributesXml(const TXmlNode& node) {
  std::string out;
  for (int i = 0; i < node.AttrCount(); ++i) {
    const TXmlAttrData& attr = node.AttrAt(i);
    out += ' ';
    out += TXmlNameTable::GetName(attr.nameID);
    out += "=\"";
    out += XmlEscape(ValueToText(attr.value));
    out += '"';
  }
  return out;
}

// Texts that would end their markup early cannot be written: the document
// would read back as another tree.
std::string_view CheckedComment(std::string_view text) {
  if (text.find("--") != std::string_view::npos) RaiseXmlError(msg::kCommentText);
  return text;
}

// Returns its argument, so the check can stand inside the expression that builds the markup and
// raises before any text of the instruction is handed on.
const std::string& CheckedPiContent(const std::string& text) {
  if (text.find("?>") != std::string::npos) RaiseXmlError(msg::kPiText);
  return text;
}

// A section cannot contain its own end mark, so the text is split inside each one, after the first
// bracket: "a]]>b" becomes "<![CDATA[a]]]><![CDATA[]>b]]>". An empty text still gives one empty
// section.
std::string CDataXml(std::string_view text) {
  std::string out;
  for (;;) {
    size_t end = FindInAnsi(text, "]]>");
    if (end == std::string_view::npos) break;
    out += "<![CDATA[";
    out += text.substr(0, end + 1);
    out += "]]>";
    // Removes just what was written; the remaining "]>" opens the next section and cannot match
    // the end mark again.
    text.remove_prefix(end + 1);
  }
  out += "<![CDATA[";
  out += text;
  out += "]]>";
  return out;
}

std::string PiXml(const TXmlProcessingInstruction& pi) {
  // The reader keeps the white space after the target as part of the
  // content; writing another space before it would grow the content by one
  // space on every save and load.
  const std::string& content = pi.Content();
  // Content takes precedence: attributes are written only when it is empty.
  if (!content.empty()) {
    // The cast keeps bytes from 0x80 up from counting as negative, and so as white space, where
    // char is signed.
    const char* separator = static_cast<unsigned char>(content[0]) <= ' ' ? "" : " ";
    return "<?" + pi.NodeName() + separator + CheckedPiContent(content) + "?>";
  }
  return "<?" + pi.NodeName() + AttributesXml(pi) + "?>";
}

std::string ElementValueText(const TXmlElement& el) {
  return el.StoredValue().IsEmpty() ? std::string() : XmlEscape(ValueToText(el.StoredValue()));
}

}  // namespace

// ------------------------------------------------------------- string form

std::string TXmlElement::Xml() const {
  // Child nodes take precedence over the stored value, which is written only when there are none.
  std::string content = HasChildNodes() ? ExistingChilds()->Xml() : ElementValueText(*this);
  std::string open = "<" + NodeName() + AttributesXml(*this);
  std::string close = "</" + NodeName() + ">";
  // No break or indentation may be added here, as it would become part of the content.
  if (PreserveWhiteSpace()) return content.empty() ? open + "/>" : open + ">" + content + close;
  std::string indent = Indentation(*this);
  std::string prefix = "\r\n" + indent;
  if (content.empty()) return prefix + open + "/>";
  // Content on a single line keeps the end tag beside it. An element child starts with a line
  // break, so <a> holding <b/> takes the path below and puts </a> on its own line.
  if (content.find_first_of("\r\n") == std::string::npos) return prefix + open + ">" + content + close;
  // The content already ends its last line, so only the indentation is added; another break would
  // leave an empty line.
  if (content.ends_with("\r\n")) return prefix + open + ">" + content + indent + close;
  return prefix + open + ">" + content + "\r\n" + indent + close;
}

std::string TXmlText::Xml() const { return XmlEscape(ValueToText(value_)); }
std::string TXmlCDATASection::Xml() const { return CDataXml(text_); }
std::string TXmlComment::Xml() const { return "<!--" + std::string(CheckedComment(text_)) + "-->"; }
std::string TXmlProcessingInstruction::Xml() const { return PiXml(*this); }
std::string TXmlDocument::Xml() const { return childs_ ? childs_->Xml() : std::string(); }

// ---------------------------------------------------------- streaming form

void TXmlElement::WriteTo(TXmlSaver& saver) const {
  bool preserve = PreserveWhiteSpace();
  std::string indent = preserve ? std::string() : "\r\n" + Indentation(*this);
  saver.Write(indent);
  saver.Write("<" + NodeName() + AttributesXml(*this));
  if (HasChildNodes()) {
    saver.Write(">");
    const TXmlNodeList& list = *ExistingChilds();
    for (int i = 0; i < list.Count(); ++i) list.At(i)->WriteTo(saver);
    // A lone child that is no element, such as a text, keeps the end tag on its line; the indent
    // string already holds the line break.
    if (!preserve && (list.Count() > 1 || list.At(0)->NodeType() == xntElement)) saver.Write(indent);
    saver.Write("</" + NodeName() + ">");
  } else if (value_.IsEmpty()) {
    saver.Write("/>");
  } else {
    saver.Write(">");
    saver.Write(ElementValueText(*this));
    saver.Write("</" + NodeName() + ">");
  }
}

// Nodes other than elements add no indentation of their own, so the string form serves for
// streaming too.
void TXmlText::WriteTo(TXmlSaver& saver) const { saver.Write(Xml()); }
void TXmlCDATASection::WriteTo(TXmlSaver& saver) const { saver.Write(Xml()); }
void TXmlComment::WriteTo(TXmlSaver& saver) const { saver.Write(Xml()); }
void TXmlProcessingInstruction::WriteTo(TXmlSaver& saver) const { saver.Write(Xml()); }

void TXmlDocument::WriteTo(TXmlSaver& saver) const {
  if (!childs_) return;
  for (int i = 0; i < childs_->Count(); ++i) childs_->At(i)->WriteTo(saver);
}

// ------------------------------------------------------------------- savers

TXmlSaver::TXmlSaver(size_t bufferSize, int codePage) : buffer_(bufferSize), codePage_(codePage) {}

void TXmlSaver::Write(std::string_view text) {
  const size_t third = buffer_.size() / 3;
  // Conversion can lengthen text, so three output bytes are reserved per input byte. With 2000 of
  // 4096 bytes used, (4096 - 2000) / 3 is 698, and a text of 700 bytes flushes first.
  if (text.size() > (buffer_.size() - used_) / 3) Flush();
  if (text.size() <= third) return Convert(text);
  // A long text goes in pieces of at most a third of the buffer, each ending
  // on a character boundary of the ANSI text (UTF-8), so that no piece
  // carries half a character into the conversion.
  while (!text.empty()) {
    size_t cut = 0;
    while (cut < text.size()) {
      size_t step = CharSize(AnsiCodePage(), text, cut);
      if (cut + step > third) break;
      cut += step;
    }
    if (cut == 0) cut = std::min(text.size(), third);  // a buffer too small for one character
    Convert(text.substr(0, cut));
    text.remove_prefix(cut);
    // Empties the buffer so that the next piece again has three times its size available; this
    // relies on Flush setting used_ back to 0.
    Flush();
  }
}

void TXmlSaver::Convert(std::string_view piece) {
  std::string bytes = AnsiToCodePage(piece, codePage_);
  if (bytes.size() > buffer_.size() - used_) {
    // Only reachable with a buffer smaller than a few characters.
    Flush();
    if (bytes.size() > buffer_.size()) buffer_.resize(bytes.size());
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

TXmlStmSaver::TXmlStmSaver(std::ostream& stream, size_t bufferSize, int codePage)
    : TXmlSaver(bufferSize, codePage), stream_(stream) {}

// The last flush belongs here and not in the base class, whose destructor runs when this class's
// Flush can no longer be called.
TXmlStmSaver::~TXmlStmSaver() {
  try {
    Flush();
  } catch (...) {
    // A failing stream has reported through its own state already.
  }
}

// Hands the bytes to the stream without flushing the stream itself. A failed write shows in the
// stream's state, which the caller has to check.
void TXmlStmSaver::Flush() {
  if (used_ == 0) return;
  stream_.write(buffer_.data(), static_cast<std::streamsize>(used_));
  used_ = 0;
}

// ---------------------------------------------------------------- saving

void TXmlDocument::Save(std::ostream& stream) const {
  // UTF-8 applies unless the first child named by XmlID gives an encoding. The name is resolved
  // before the saver exists, so an unknown one raises with nothing written to the stream.
  int codePage = kCodePageUtf8;
  if (childs_) {
    for (int i = 0; i < childs_->Count(); ++i) {
      const TXmlNode* child = childs_->At(i);
      if (child->NodeNameID() != Names().XmlID()) continue;
      std::string encoding = child->AttrText(Names().EncodingID());
      if (!encoding.empty()) {
        codePage = CodePageOfEncoding(encoding);
        if (codePage == kCodePageNone) RaiseXmlError(msg::kEncoding, {encoding});
      }
      break;
    }
  }
  TXmlStmSaver saver(stream, 4096, codePage);
  WriteTo(saver);
  // Flushed here because the destructor swallows exceptions; one thrown by the stream now reaches
  // the caller.
  saver.Flush();
}

void TXmlDocument::SaveXml(std::string& text) const {
  std::ostringstream stream;
  Save(stream);
  // Assigned only after Save succeeds, so an exception leaves the caller's string as it was. The
  // bytes are in the document's declared encoding, unlike the result of Xml.
  text = std::move(stream).str();
}

std::string TXmlDocument::SaveXml() const {
  std::string text;
  SaveXml(text);
  return text;
}

void TXmlDocument::SaveToFile(const std::string& path) const {
  // Binary mode keeps the "\r\n" breaks and the converted bytes from being translated on platforms
  // that do so.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) RaiseXmlError(msg::kFileCreate, {path, std::strerror(errno)});
  Save(file);
  // Pushes out the file stream's own buffer, so that a late error such as a full disk is seen by
  // the check below.
  file.flush();
  if (!file) RaiseXmlError(msg::kFileCreate, {path, std::strerror(errno)});
}

}  // namespace guidexml
