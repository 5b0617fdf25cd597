// Differential test: generated documents of the common subset (UTF-8 or GBK,
// ASCII names, no DOCTYPE, the five entities and character references below
// 128, CDATA, comments, processing instructions, LF line ends, one root) are
// read by this library and by pugixml; both must give the same tree.
#include <gtest/gtest.h>
#include <iconv.h>

#include <pugixml.hpp>
#include <random>

#include "XmlTestUtil.h"

using namespace guidexml;

namespace {

// Brings the library's GBK strings to the encoding pugixml reports. A two-byte GBK character takes
// at most three bytes in UTF-8, so twice the input leaves room. iconv lowers outLeft as it writes,
// and the final resize cuts off the unused part.
std::string GbkToUtf8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "CP936");
  std::string out(gbk.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(gbk.data());
  char* o = out.data();
  size_t inLeft = gbk.size(), outLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Used on processing instruction content in both dumps, so white space at its ends does not count
// as a difference. Text of white space alone gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r");
  return s.substr(b, e - b + 1);
}

// ------------------------------------------------------------ generator

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    // The test swaps this exact encoding="UTF-8" text for the GBK one, so both places must change
    // together.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (Chance(3)) out += Misc();
    out += Element(0);
    if (Chance(3)) out += "\n" + Misc();
    return out;
  }

 private:
  bool Chance(int oneIn) { return Pick(oneIn) == 0; }
  // Gives 0 to n - 1; n must be positive. Chance is built on it and is true about once in oneIn
  // calls.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Name() {
    // Names stay ASCII because the dumps print them without conversion. The 10 below must match
    // the number of entries.
    static const char* kNames[] = {"a", "Guide", "Form", "step", "x_y", "n.1", "ns:tag", "_u", "Item-2", "b"};
    return kNames[Pick(10)];
  }

  // Text pieces of the subset; `forbidden` is a character that may not
  // appear raw (the quote of an attribute value).
  std::string Chars(int max, char quote) {
    static const char* kPieces[] = {"t", "ext", " ", "  ", "\t", "\n", "中文", "桌面", "é", "&amp;", "&lt;",
                                    "&gt;", "&quot;", "&apos;", "&#65;", "&#x42;", "&#33;", ">", "'", "\"", "1.5"};
    std::string out;
    for (int i = Pick(max + 1); i > 0; --i) {
      std::string piece = kPieces[Pick(21)];
      // Drops just the raw quote that would end the value; &quot; and &apos; may stay. Text
      // content passes 0, which matches no piece. A dropped piece is not replaced, so the result
      // can be shorter than drawn, or empty.
      if (piece.size() == 1 && piece[0] == quote) continue;
      out += piece;
    }
    return out;
  }

  // Yields what may stand outside the root: a comment, a processing instruction or a line end, and
  // no element or text, so the document keeps a single root.
  std::string Misc() {
    switch (Pick(3)) {
      case 0: return "<!--" + Plain(6) + "-->";
      case 1: return "<?pi " + Plain(4) + "?>";
      default: return "\n";
    }
  }

  // Raw text without markup characters (comments, CDATA, PI content).
  std::string Plain(int max) {
    // "<", ">" and "&" are plain characters in these places and test that neither parser treats
    // them as markup. No piece has a hyphen or a question mark, so a comment or processing
    // instruction cannot end early.
    static const char* kPieces[] = {"c", "om", " ", "中", "<", ">", "&", "]", "x y", "\n"};
    std::string out;
    for (int i = Pick(max + 1); i > 0; --i) out += kPieces[Pick(10)];
    return out;
  }

  std::string Element(int depth) {
    std::string name = Name();
    std::string out = "<" + name;
    std::vector<std::string> used;
    for (int i = Pick(4); i > 0; --i) {
      std::string attr = Name();
      // A repeated name is skipped, as duplicate attributes are not well-formed; the element then
      // has fewer attributes than drawn.
      if (std::find(used.begin(), used.end(), attr) != used.end()) continue;
      used.push_back(attr);
      char quote = Chance(2) ? '"' : '\'';
      out += (Chance(2) ? " " : "\n ") + attr + "=" + quote + Chars(4, quote) + quote;
    }
    // Ends the recursion: the root has depth 0, and elements at depth 5 are always empty, so there
    // are at most six levels.
    if (depth > 4 || Chance(4)) return out + (Chance(2) ? "/>" : " />");
    out += ">";
    for (int i = Pick(5); i > 0; --i) {
      switch (Pick(6)) {
        case 0: out += Element(depth + 1); break;
        case 1: out += Element(depth + 1); break;
        case 2: {
          std::string text = Chars(5, 0);
          // An empty draw becomes "x", so this branch always adds some text.
          out += text.empty() ? "x" : text;
          break;
        }
        case 3: out += "<![CDATA[" + Plain(5) + "]]>"; break;
        case 4: out += "<!--" + Plain(5) + "-->"; break;
        // The leading "p" keeps the target from being "xml", which the dump would skip as the
        // declaration.
        default: out += "<?p" + Name().substr(0, 1) + " " + Plain(3) + "?>"; break;
      }
    }
    return out + "</" + name + ">";
  }

  std::mt19937 rng_;
};

// ------------------------------------------------------------ canonical dumps

void OursDump(TXmlNode& node, int depth, std::string& out) {
  TXmlNodeList* list = node.ExistingChilds();
  if (!list) return;
  for (int i = 0; i < list->Count(); ++i) {
    TXmlNode& child = *list->At(i);
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    switch (child.NodeType()) {
      case xntElement:
        line += "E " + child.NodeName();
        for (int a = 0; a < child.AttrCount(); ++a)
          line += " " + child.AttrNameAt(a) + "=[" + GbkToUtf8(child.AttrText(child.AttrNameIDAt(a))) + "]";
        break;
      case xntText: line += "T [" + GbkToUtf8(ValueToText(child.TypedValue())) + "]"; break;
      case xntCDATASection: line += "C [" + GbkToUtf8(static_cast<TXmlCharacterData&>(child).Data()) + "]"; break;
      case xntComment: line += "M [" + GbkToUtf8(static_cast<TXmlCharacterData&>(child).Data()) + "]"; break;
      case xntProcessingInstruction:
        // The declaration is a processing instruction node here. This continue belongs to the for
        // loop, so no line is added for it, just as PugiDump passes over its declaration node.
        if (child.NodeName() == "xml") continue;  // the declaration
        line += "P " + child.NodeName() + " [" + Trim(GbkToUtf8(child.Text())) + "]";
        break;
      default: line += "?";
    }
    out += line + "\n";
    OursDump(child, depth + 1, out);
  }
}

void PugiDump(const pugi::xml_node& node, int depth, std::string& out) {
  for (pugi::xml_node child : node.children()) {
    std::string line(static_cast<size_t>(depth) * 2, ' ');
    switch (child.type()) {
      case pugi::node_element:
        line += std::string("E ") + child.name();
        // Attributes are listed in document order without sorting, so a difference in order also
        // fails the comparison.
        for (pugi::xml_attribute a : child.attributes()) line += std::string(" ") + a.name() + "=[" + a.value() + "]";
        break;
      case pugi::node_pcdata: line += std::string("T [") + child.value() + "]"; break;
      case pugi::node_cdata: line += std::string("C [") + child.value() + "]"; break;
      case pugi::node_comment: line += std::string("M [") + child.value() + "]"; break;
      case pugi::node_pi: line += std::string("P ") + child.name() + " [" + Trim(child.value()) + "]"; break;
      case pugi::node_declaration: continue;
      default: line += "?";
    }
    out += line + "\n";
    PugiDump(child, depth + 1, out);
  }
}

// Text is trimmed at its ends, and text of white space alone is dropped. White space conversion in
// attribute values is not switched on, so the tabs and line ends the generator puts there are
// expected unchanged.
constexpr unsigned kPugiFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments | pugi::parse_pi |
                                pugi::parse_declaration | pugi::parse_trim_pcdata;

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty.
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

TEST(XmlDifferential, GeneratedDocumentsGiveTheSameTreeAsPugixml) {
  // A fixed seed, and one generator for the whole loop: each pass continues the same random
  // sequence, so the documents differ from one another while a failure can be repeated.
  Generator gen(20261213);
  int compared = 0;
  for (int i = 0; i < 400; ++i) {
    std::string utf8 = gen.Document();
    pugi::xml_document oracle;
    pugi::xml_parse_result r = oracle.load_buffer(utf8.data(), utf8.size(), kPugiFlags, pugi::encoding_utf8);
    ASSERT_TRUE(r) << r.description() << "\n" << utf8;  // the generator stays inside well-formed XML
    std::string expected;
    PugiDump(oracle, 0, expected);

    // The same document as UTF-8 and as GBK with its declaration saying so.
    std::string gbk = xmltest::Gbk(ReplaceAll(utf8, "encoding=\"UTF-8\"", "encoding=\"GBK\""));
    // One expected dump serves both inputs, because OursDump converts to UTF-8 whatever the
    // encoding of the source was.
    for (const std::string& input : {utf8, gbk}) {
      IXmlDocument doc(new TXmlDocument());
      ASSERT_NO_THROW(doc->LoadXml(input)) << input;
      std::string ours;
      OursDump(*doc, 0, ours);
      ASSERT_EQ(ours, expected) << input;
      // Writer -> reader keeps the tree.
      IXmlDocument again = LoadXmlDocumentFromText(doc->SaveXml());
      std::string reread;
      OursDump(*again, 0, reread);
      ASSERT_EQ(reread, ours) << doc->SaveXml();
      ++compared;
    }
  }
  // 400 documents in two encodings make 800 comparisons; a change to the loop count must be made
  // here too.
  EXPECT_EQ(compared, 800);
}

// Records the expected outcome for both parsers, so a change in either one's behaviour shows up,
// even where they agree.
struct Fixture {
  const char* xml;
  bool oursAccepts;    // this library
  bool oracleAccepts;  // pugixml
};

// Outside the subset: where the two disagree, the reason must be one of the
// reader's documented leniencies or unsupported features.
TEST(XmlDifferential, KnownDifferencesOutsideTheSubset) {
  const Fixture fixtures[] = {
      {"<a/><b/>", true, true},                    // several roots: both lenient
      {"<a>x</a>trailing", true, true},
      {"<a x=\"1\" x=\"2\"/>", true, true},         // duplicate attribute: both lenient
      {"<a><!-- x -- y --></a>", true, true},
      {"<a>&nbsp;</a>", false, true},              // pugixml keeps unknown entities as text
      {"<a>&#x41;&#X41;</a>", false, true},         // ours takes a lower-case x only
      {"<a b=\"<\"/>", false, true},                // "<" in a value
      {"<a></b>", false, false},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false, true},
  };
  for (const auto& f : fixtures) {
    IXmlDocument doc(new TXmlDocument());
    // ErrorOf gives an empty string when nothing was thrown, so empty means accepted. Acceptance
    // alone is compared here, not the resulting trees.
    bool ours = xmltest::ErrorOf([&] { doc->LoadXml(f.xml); }).empty();
    pugi::xml_document oracle;
    bool theirs = static_cast<bool>(oracle.load_string(f.xml, kPugiFlags));
    EXPECT_EQ(ours, f.oursAccepts) << f.xml;
    EXPECT_EQ(theirs, f.oracleAccepts) << f.xml;
  }
}
