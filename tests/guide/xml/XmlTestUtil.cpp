/*
 * Turns a node tree into text that a test can compare as one string, catches a library error as
 * its message, and converts UTF-8 text to other code pages. Dump walks the tree depth first, and
 * DumpInto appends each node's line, parent before children, to one shared string.
 */
#include "XmlTestUtil.h"

#include <iconv.h>

#include <stdexcept>

namespace xmltest {

using namespace guidexml;

namespace {
void DumpInto(TXmlNode& node, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += std::to_string(node.NodeType()) + " " + node.NodeName();
  for (int i = 0; i < node.AttrCount(); ++i)
    out += " @" + node.AttrNameAt(i) + "=[" + ValueToText(node.AttrAt(i).value) + "]";
  switch (node.NodeType()) {
    case xntText: out += " [" + ValueToText(node.TypedValue()) + "]"; break;
    case xntCDATASection:
    case xntComment: out += " [" + static_cast<TXmlCharacterData&>(node).Data() + "]"; break;
    case xntProcessingInstruction: out += " [" + node.Text() + "]"; break;
    case xntElement:
      // An element with children shows no value here; its children get their own lines below.
      if (!node.HasChildNodes() && !static_cast<TXmlElement&>(node).StoredValue().IsEmpty())
        out += " =[" + node.Text() + "]";
      break;
    default: break;
  }
  out += "\n";
  if (TXmlNodeList* list = node.ExistingChilds())
    for (int i = 0; i < list->Count(); ++i) DumpInto(*list->At(i), depth + 1, out);
}
}  // namespace

std::string Dump(TXmlNode& node) {
  std::string out;
  DumpInto(node, 0, out);
  return out;
}

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const XmlError& e) {
    return e.what();
  }
  return "";
}

std::string Encode(const std::string& utf8, const char* iconvName) {
  iconv_t cd = iconv_open(iconvName, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  // Four bytes for each input byte and 16 to spare, so three input bytes get 28. Output that still
  // did not fit would end in the exception below.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
  // Without input, iconv writes what a stateful encoding needs to return to its initial state.
  // That uses up outLeft too, so it comes before the resize.
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) throw std::runtime_error("iconv");
  out.resize(out.size() - outLeft);
  return out;
}

std::string Gbk(const std::string& utf8) { return Encode(utf8, "CP936"); }

}  // namespace xmltest
