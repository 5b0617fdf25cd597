// The XML text reader: encodings, the subset of XML it reads, and each fixed
// error message produced by a small malformed document.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "XmlTestUtil.h"
#include "guide/xml/CodePage.h"
#include "guide/xml/XmlReader.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

using namespace guidexml;
using xmltest::Dump;
using xmltest::ErrorOf;
using xmltest::Gbk;

namespace {

IXmlDocument Parse(std::string_view text, bool preserve = false) {
  IXmlDocument doc(new TXmlDocument());
  doc->SetPreserveWhiteSpace(preserve);
  doc->LoadXml(text);
  return doc;
}

std::string ParseError(std::string_view text) {
  return ErrorOf([&] { Parse(text); });
}

std::string RootText(std::string_view text) { return Parse(text)->DocumentElement()->Text(); }

}  // namespace

struct ErrorCase {
  const char* xml;
  const char* message;
};

TEST(XmlReader, EachFixedMessageComesFromItsMalformedDocument) {
  const ErrorCase cases[] = {
      {"<1a/>", "Name must start with letter or \" _\""},
      {"<a b=\"1\" 2=\"x\"/>", "Character \">\" expected"},
      {"<a", "The determination of the element is not completed"},
      {"<a!/>", "Invalid symbol in the name of the element"},
      {"<a b/>", "Character \"=\" expected"},
      {"<a b=\"1\" !>", "Character \">\" expected"},
      {"<a>text", "Character \"/\" expected"},
      {"<a><b></b>", "Character \"/\" expected"},
      {"<a>&amp</a>", "Character \";\" expected"},
      {"<a>&#65</a>", "Character \";\" expected"},
      {"<a/ >", "Text \">\" expected"},
      {"<ab></ac>", "Text \"b\" expected"},
      {"<abc></x>", "Text \"abc\" expected"},
      {"<a></a x>", "Character \">\" expected"},
      {"<?xml version=\"1.0\">", "Text \"?>\" expected"},
      {"<!-x-->", "Text \"-\" expected"},
      {"<![CDAT x]]>", "Text \"A[\" expected"},
      {"<!DOCTYP a>", "Text \"E\" expected"},
      {"<!", "Text \"DOCTYPE\" expected"},
      {"<a b=", "The value of the attribute is expected"},
      {"<a b=1/>", "Line constant expected"},
      {"<a b=\"x<y\"/>", "Character \"<\" cannot be used in the values of attributes"},
      {"<a b=\"1", "\"\"\" expected"},
      {"<a b='1", "\"'\" expected"},
      {"<!-- open", "\"-->\" expected"},
      {"<![CDATA[ open", "\"]]>\" expected"},
      {"<?pi open", "\"?>\" expected"},
      {"<!DOCTYPE open", "\">\" expected"},
      {"<a>&", "\"#\" or XML entity symbol name expected"},
      {"<a>&#", "Number expected"},
      {"<a>&#;</a>", "Number expected"},
      {"<a>&#X41;</a>", "Number expected"},
      {"<a>&#x;</a>", "Hexadecimal number expected"},
      {"<a>& b</a>", "Name must start with letter or \" _\""},
      {"<a>&nbsp;</a>", "Unknown XML entity symbol name \"nbsp\" found"},
      {"<a>&AMP;</a>", "Unknown XML entity symbol name \"AMP\" found"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", "Encoding \"UTF-16\" is not supported by SimpleXML"},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?><a/>", "Encoding \"latin1\" is not supported by SimpleXML"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.xml), c.message) << c.xml;
}

TEST(XmlReader, NestingBeyondTheLimitIsRefusedInsteadOfOverflowingTheStack) {
  std::string ok, deep;
  for (int i = 0; i < kMaxDepth; ++i) ok += "<a>";
  for (int i = 0; i < kMaxDepth; ++i) ok += "</a>";
  EXPECT_EQ(ParseError(ok), "");
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_EQ(ParseError(deep), "The nesting of elements is too deep");
}

TEST(XmlReader, AFailedLoadKeepsTheNodesReadBeforeTheFailure) {
  IXmlDocument doc(new TXmlDocument());
  EXPECT_EQ(ErrorOf([&] { doc->LoadXml("<a/><b x=\"1\"><c/><d"); }),
            "The determination of the element is not completed");
  EXPECT_EQ(Dump(*doc), "6 #document\n  1 a\n  1 b @x=[1]\n    1 c\n");
}

TEST(XmlReader, ReadsTheSubsetIntoTheTree) {
  IXmlDocument doc = Parse(
      "<?xml version=\"1.0\"?>\n<!-- head --->\n<root a=\"1\" b='two' ns:c=\"&lt;&amp;&gt;&quot;&apos;\">\n"
      "  <x>  t1 &#65;&#x42;&#x6a; </x><![CDATA[<raw> & ]]]><?pi a&amp;b?>\n  <y/>\n</root>");
  EXPECT_EQ(Dump(*doc),
            "6 #document\n"
            "  4 xml @version=[1.0] []\n"
            "  5 #comment [ head -]\n"
            "  1 root @a=[1] @b=[two] @ns:c=[<&>\"']\n"
            "    1 x\n"
            "      2 #text [t1 ABj]\n"
            "    3 #cdata-section [<raw> & ]]\n"
            "    4 pi [ a&amp;b]\n"
            "    1 y\n");
  EXPECT_EQ(doc->Encoding(), "UTF-8");
  EXPECT_EQ(doc->Version(), "1.0");
}

TEST(XmlReader, CharacterReferencesGiveTheCharacterInUtf8) {
  const struct {
    const char* ref;
    const char* text;
  } cases[] = {
      {"&#65;", "A"},
      {"&#233;", "\xC3\xA9"},              // é
      {"&#xE9;", "\xC3\xA9"},
      {"&#20013;", "\xE4\xB8\xAD"},       // 中
      {"&#x4e2D;", "\xE4\xB8\xAD"},
      {"&#128512;", "\xF0\x9F\x98\x80"},  // beyond the 16-bit range
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      // No character: U+FFFD.
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#4294967361;", "\xEF\xBF\xBD"},  // 2^32 + 65 does not wrap to "A"
      {"&#x0000000000041;", "A"},
  };
  for (const auto& c : cases) {
    IXmlDocument doc = Parse(std::string("<a v=\"") + c.ref + "\">" + c.ref + "</a>");
    EXPECT_EQ(Dump(*doc), std::string("6 #document\n  1 a @v=[") + c.text + "]\n    2 #text [" + c.text + "]\n")
        << c.ref;
  }
}

TEST(XmlReader, LenientForms) {
  // Several top-level elements and text; "</" at the top level ends the read.
  EXPECT_EQ(Dump(*Parse("lead<a/>mid<b/></z><c/>")),
            "6 #document\n  2 #text [lead]\n  1 a\n  2 #text [mid]\n  1 b\n");
  // A repeated attribute keeps its first place and takes the later value.
  EXPECT_EQ(Dump(*Parse("<a x=\"1\" y=\"2\" x=\"3\"/>")), "6 #document\n  1 a @x=[3] @y=[2]\n");
  // "--" inside a comment, ">" and "]]>" in text.
  EXPECT_EQ(Dump(*Parse("<a><!-- a -- b -->x > y ]]> z</a>")),
            "6 #document\n  1 a\n    5 #comment [ a -- b ]\n    2 #text [x > y ]]> z]\n");
  // No line-end or attribute-value normalisation.
  EXPECT_EQ(Parse("<a v=\"1\t2\r\n3\">x\r\ny</a>")->DocumentElement()->AttrText("v"), "1\t2\r\n3");
  EXPECT_EQ(RootText("<a>x\r\ny</a>"), "x\r\ny");
  // A character reference gives the whole character, not its low byte.
  EXPECT_EQ(RootText("<a>&#65;&#321;&#x141;</a>"), "A\xC5\x81\xC5\x81");
}

TEST(XmlReader, DoctypeIsSkippedUpToItsFirstGreaterThan) {
  IXmlDocument doc = Parse("<!DOCTYPE a [<!ENTITY x \"y\">]><a/>");
  EXPECT_EQ(Dump(*doc), "6 #document\n  2 #text []>]\n  1 a\n");
  EXPECT_EQ(Dump(*Parse("<!DOCTYPE html><html/>")), "6 #document\n  1 html\n");
}

TEST(XmlReader, BlankTextMakesNoNodeUnlessWhiteSpaceIsPreserved) {
  const char* xml = "<a>\n  <b> x </b>\n</a>";
  EXPECT_EQ(Dump(*Parse(xml)), "6 #document\n  1 a\n    1 b\n      2 #text [x]\n");
  IXmlDocument kept = Parse(xml, true);
  EXPECT_EQ(Dump(*kept), "6 #document\n  1 a\n    2 #text [\n  ]\n    1 b\n      2 #text [ x ]\n    2 #text [\n]\n");
  EXPECT_EQ(kept->DocumentElement()->SelectElement("b")->Text(), " x ");
}

TEST(XmlReader, NamesTakeColonsAndLettersOfAnyScript) {
  const std::string name = "步骤";
  IXmlDocument doc = Parse("<" + name + " ns:x=\"1\" _y.z-2=\"2\"/>");
  IXmlElement root = doc->DocumentElement();
  EXPECT_EQ(root->NodeName(), name);
  EXPECT_EQ(root->AttrNameAt(0), "ns:x");
  EXPECT_EQ(root->AttrNameAt(1), "_y.z-2");
  // The same name in a GBK document is the same UTF-8 name in the tree.
  IXmlDocument gbk = Parse("<?xml version=\"1.0\" encoding=\"GBK\"?><" + Gbk(name) + " " + Gbk("名") + "=\"1\"/>");
  EXPECT_EQ(gbk->DocumentElement()->NodeName(), name);
  EXPECT_EQ(gbk->DocumentElement()->AttrNameAt(0), "名");
  EXPECT_EQ(ParseError("<:a/>"), "Name must start with letter or \" _\"");
}

TEST(XmlReader, WithoutDeclarationTheTextIsAnsiAndTheDefaultsStay) {
  const std::string text = "中文指引";
  IXmlDocument doc = Parse("<a>" + text + "</a>");
  EXPECT_EQ(doc->DocumentElement()->Text(), text);
  EXPECT_EQ(doc->Encoding(), "UTF-8");
  EXPECT_EQ(doc->Version(), "V1.0");
}

struct EncodingCase {
  const char* declared;
  const char* iconvName;
  const char* sample;  // UTF-8
};

TEST(XmlReader, EveryEncodingOfTheTableIsConvertedToUtf8) {
  const EncodingCase cases[] = {
      {"UTF-8", "UTF-8", "中文 café"},       {"utf-8", "UTF-8", "指引"},
      {"GBK", "CP936", "中文"},              {"gb2312", "CP936", "中文"},
      {"BIG5", "BIG5", "中文說明"},          {"WINDOWS-1250", "CP1250", "Příliš"},
      {"windows-1251", "CP1251", "Привет"},  {"WINDOWS-1252", "CP1252", "café"},
      {"WINDOWS-1253", "CP1253", "αβγ"},     {"WINDOWS-1254", "CP1254", "Ğüş"},
      {"WINDOWS-1255", "CP1255", "שלום"},    {"WINDOWS-1256", "CP1256", "سلام"},
      {"WINDOWS-1257", "CP1257", "ąčę"},     {"WINDOWS-1258", "CP1258", "đĐ"},
      {"ISO-8859-1", "ISO-8859-1", "café"},  {"ISO-8859-2", "ISO-8859-2", "ąč"},
      {"ISO-8859-3", "ISO-8859-3", "ĝĥ"},    {"ISO-8859-4", "ISO-8859-4", "āē"},
      {"ISO-8859-5", "ISO-8859-5", "Привет"}, {"ISO-8859-6", "ISO-8859-6", "سلام"},
      {"ISO-8859-7", "ISO-8859-7", "αβγ"},   {"ISO-8859-8", "ISO-8859-8", "שלום"},
      {"iso-8859-9", "ISO-8859-9", "Ğüş"},   {"ISO-2022-JP", "ISO-2022-JP", "日本語"},
      {"GB18030", "GB18030", "中文"},
  };
  for (const auto& c : cases) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"" + std::string(c.declared) + "\"?><a t=\"" +
                      xmltest::Encode(c.sample, c.iconvName) + "\">" + xmltest::Encode(c.sample, c.iconvName) +
                      "</a>";
    IXmlDocument doc = Parse(xml);
    // UTF-8 holds every character: each sample comes back as it was.
    EXPECT_EQ(doc->DocumentElement()->Text(), c.sample) << c.declared;
    EXPECT_EQ(doc->DocumentElement()->AttrText("t"), c.sample) << c.declared;
    EXPECT_EQ(doc->Encoding(), c.declared);
  }
  // A guide stored as GBK and the same guide stored as UTF-8 give one tree.
  EXPECT_EQ(RootText("<?xml version=\"1.0\" encoding=\"GBK\"?><a>" + Gbk("中文") + "</a>"), "中文");
  EXPECT_EQ(RootText("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>中文</a>"), "中文");
  // Characters outside GBK and outside the basic plane are kept.
  EXPECT_EQ(RootText("<?xml version=\"1.0\"?><a>x\xE2\x82\xAC\xF0\x9F\x98\x80y</a>"),
            "x\xE2\x82\xAC\xF0\x9F\x98\x80y");
  // A byte that is no character of the declared encoding becomes U+FFFD.
  EXPECT_EQ(RootText("<?xml version=\"1.0\" encoding=\"GBK\"?><a>x\x81 y</a>"), "x\xEF\xBF\xBD y");
  EXPECT_EQ(RootText("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>x\xE4]\xFF\xC0\x80y</a>"),
            "x\xEF\xBF\xBD]\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy");
  // A surrogate: no prefix of it is valid, so each byte is replaced.
  EXPECT_EQ(RootText("<?xml version=\"1.0\"?><a>\xED\xA0\x80</a>"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(XmlReader, ByteOrderMarkBecomesATopLevelText) {
  IXmlDocument doc = Parse("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><root/>");
  ASSERT_EQ(doc->ChildNodes()->Count(), 3);
  EXPECT_EQ(doc->ChildNodes()->Item(0)->NodeType(), xntText);
  EXPECT_EQ(doc->DocumentElement()->NodeName(), "root");
}

TEST(XmlReader, TheDeclarationSwitchesTheEncodingWhereverItStands) {
  std::string xml = "<a>中</a><?xml version=\"1.0\" encoding=\"GBK\"?><b>" + Gbk("中") + "</b>";
  IXmlDocument doc = Parse(xml);
  EXPECT_EQ(doc->ChildNodes()->Item(0)->Text(), "中");
  EXPECT_EQ(doc->ChildNodes()->Item(2)->Text(), "中");
  // A declaration inside an element switches too, but leaves the document's
  // Encoding alone.
  IXmlDocument inner = Parse("<a><?xml encoding=\"ISO-8859-1\"?>caf\xE9</a>");
  EXPECT_EQ(inner->DocumentElement()->Text(), "café");
  EXPECT_EQ(inner->Encoding(), "UTF-8");
}

TEST(XmlReader, CharactersThatStraddleChunksAreReadWhole) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string han = "中";  // three bytes
  for (size_t shift = 0; shift < 4; ++shift) {
    // Put a character across the 16384-byte boundary of the decoded chunks.
    std::string pad(TXmlSource::kChunk - 5 - shift, 'x');
    std::string text = pad + han + han + "y";
    EXPECT_EQ(RootText(decl + "<a>" + text + "</a>"), text) << shift;
  }
  for (const char* cp : {"GBK", "BIG5", "GB18030", "ISO-2022-JP"}) {
    std::string body;
    for (int i = 0; i < 9000; ++i) body += "日本";
    std::string xml = "<?xml version=\"1.0\" encoding=\"" + std::string(cp) + "\"?><a>" + xmltest::Encode(body, cp) + "</a>";
    EXPECT_EQ(RootText(xml), body) << cp;
  }
}

// Texts, values, names, comments and sections are read in runs up to the end
// of a decoded chunk: each kind, put across the boundary at every offset,
// reads as it does far from one.
TEST(XmlReader, EveryKindOfRunIsReadWholeAcrossAChunkBoundary) {
  struct Case {
    const char* kind;
    std::string construct;  // UTF-8; a node after the padding text, or more text
  };
  const Case cases[] = {
      {"text", "ab&amp;c中d&#x4E2D;e"},
      {"attribute value", "<e v=\"p中q&lt;r\" w='s\"t'/>"},
      {"element name", "<Element中Name.x-y/>"},
      {"comment", "<!--c-c中-d-->"},
      {"cdata", "<![CDATA[x]]y]>中]]>"},
      {"processing instruction", "<?pi some?thing中?>"},
  };
  for (const char* encoding : {"UTF-8", "GBK"}) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?>";
    for (const Case& c : cases) {
      const bool text = std::string_view(c.kind) == "text";
      IXmlDocument alone = Parse("<r>" + c.construct + "</r>");
      const std::string expected = text ? alone->DocumentElement()->Text()
                                        : Dump(*alone->DocumentElement()->ChildNodes()->Item(0));
      for (size_t shift = 0; shift < c.construct.size() + 2; ++shift) {
        SCOPED_TRACE(std::string(encoding) + " " + c.kind + " at " + std::to_string(shift));
        // The decoded chunks start after the declaration.
        const std::string pad(TXmlSource::kChunk - 3 - c.construct.size() + shift, 'x');
        const std::string body = "<r>" + pad + c.construct + "</r>";
        IXmlDocument doc = Parse(decl + (std::string_view(encoding) == "GBK" ? Gbk(body) : body));
        auto root = doc->DocumentElement();
        ASSERT_NE(root, nullptr);
        if (text) {
          EXPECT_EQ(root->Text(), pad + expected);
        } else {
          ASSERT_EQ(root->ChildNodes()->Count(), 2);
          EXPECT_EQ(root->ChildNodes()->Item(0)->Text(), pad);
          EXPECT_EQ(Dump(*root->ChildNodes()->Item(1)), expected);
        }
      }
    }
  }
}

TEST(XmlReader, ALongRunOfNonAsciiBytesIsReadWhole) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "汉";
  EXPECT_EQ(RootText("<?xml version=\"1.0\"?><a>" + body + "</a>"), body);
  std::string traditional;
  for (int i = 0; i < 20000; ++i) traditional += "漢";
  std::string big5 = xmltest::Encode(traditional, "BIG5");
  EXPECT_EQ(RootText("<?xml version=\"1.0\" encoding=\"BIG5\"?><a>" + big5 + "</a>"), traditional);
}

TEST(XmlReader, LoadsFromFilesAndStreams) {
  auto path = vltest::TempDir() / "guide.xml";
  vltest::WriteFile(path, "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<Guide><Form Name=\"" + Gbk("桌面") + "\"/></Guide>");
  IXmlDocument doc = LoadXmlDocumentFromFile(path.string());
  EXPECT_EQ(doc->DocumentElement()->SelectElement("Form")->AttrText("Name"), "桌面");
  EXPECT_EQ(doc->Encoding(), "GBK");

  // What is no file to read answers at once that it cannot be opened; a FIFO
  // without a writer does not hold the reader.
  const auto fifo = vltest::TempDir() / "fifo.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& odd : {(vltest::TempDir() / "none.xml").string(), fifo.string()}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(ErrorOf([&] { LoadXmlDocumentFromFile(odd); }).rfind("Cannot open file \"" + odd + "\".", 0), 0u);
  }

  // A stream is read from where it stands; a short one is read as XML.
  std::istringstream tiny("<a>1</a>");
  IXmlDocument small(new TXmlDocument());
  small->Load(tiny);
  EXPECT_EQ(small->DocumentElement()->Text(), "1");
  std::istringstream positioned("garbage<b>2</b>");
  positioned.seekg(7);
  small->Load(positioned);
  EXPECT_EQ(Dump(*small), "6 #document\n  1 b\n    2 #text [2]\n");
}

TEST(XmlReader, DoubleByteCharactersAreTakenWholeWhateverTheirTrailByte) {
  // GBK characters whose trail bytes are "@", "\" and "]": in the document
  // they must not end a name or a section, in the tree they are UTF-8.
  const std::string at = "\x81\x40", backslash = "\x81\x5C", bracket = "\x81\x5D";
  const std::string gbkName = at + backslash;
  IXmlDocument doc = Parse("<?xml version=\"1.0\" encoding=\"GBK\"?><r><" + gbkName + " a=\"1\">x</" + gbkName +
                           "><![CDATA[" + bracket + "]>y]]></r>");
  const std::string name = xmltest::Decode(gbkName, "CP936");
  const std::string bracketChar = xmltest::Decode(bracket, "CP936");
  IXmlElement root = doc->DocumentElement();
  IXmlElement el = root->SelectElement(name);
  ASSERT_NE(el, nullptr);
  EXPECT_EQ(el->NodeName(), name);
  EXPECT_EQ(doc->SelectElement("r\\" + name), el);
  EXPECT_EQ(root->ChildNodes()->Item(1)->Text(), bracketChar + "]>y");
  // The writer does not cut a section inside the character either, and the
  // GBK document it writes reads back as the same tree.
  IXmlElement holder = root->AppendElement("h");
  holder->SetTextAsCData(bracketChar + "]>z");
  EXPECT_EQ(holder->ChildNodes()->Count(), 1);
  const std::string saved = doc->SaveXml();
  EXPECT_NE(saved.find("<![CDATA[" + bracket + "]>y]]>"), std::string::npos);
  IXmlDocument back = Parse(saved);
  EXPECT_EQ(Dump(*back), Dump(*doc));
}

TEST(XmlReader, Utf8SequencesNeverSwallowTheAsciiThatFollows) {
  // A lead byte whose sequence is cut short by "]]>", "\\" or a quote: the
  // ASCII delimiter still counts. (Without a declaration the bytes are taken
  // unchanged, so the stray byte stays as it was.)
  IXmlDocument doc = Parse("<r a=\"v\xE4\"><![CDATA[x\xE4]]><n\xC3>t\xF0</n\xC3></r>");
  IXmlElement root = doc->DocumentElement();
  EXPECT_EQ(root->AttrText("a"), "v\xE4");
  EXPECT_EQ(root->ChildNodes()->Item(0)->Text(), "x\xE4");
  EXPECT_EQ(doc->SelectElement("r\\n\xC3")->Text(), "t\xF0");
  // Whole characters are cut nowhere either.
  IXmlElement holder = root->AppendElement("h");
  holder->SetTextAsCData("中\xE4]]>文");
  ASSERT_EQ(holder->ChildNodes()->Count(), 2);
  EXPECT_EQ(holder->ChildNodes()->Item(0)->Text(), "中\xE4]");
  EXPECT_EQ(holder->ChildNodes()->Item(1)->Text(), "]>文");
}

namespace {

// The program's own resources: XML/GUIDE and XML/BROKEN are built into this
// test program.
TEST(XmlReader, LoadResourceReadsTheProgramsOwnResource) {
  IXmlDocument doc(new TXmlDocument());
  doc->LoadXml("<old a=\"1\"><kept/></old>");
  doc->LoadResource("XML", "MISSING");
  EXPECT_EQ(doc->DocumentElement()->NodeName(), "old") << "nothing found: the document stays";

  doc->LoadResource("xml", "guide");
  ASSERT_TRUE(doc->HasDocumentElement());
  EXPECT_EQ(doc->DocumentElement()->NodeName(), "guide");
  EXPECT_EQ(doc->Encoding(), "GBK");
  EXPECT_EQ(doc->DocumentElement()->ChildNodes()->Count(), 2);

  IXmlDocument broken(new TXmlDocument());
  EXPECT_THROW(broken->LoadResource("XML", "BROKEN"), XmlError);
}

}  // namespace

// A declared UTF-8 is taken as it is when it is well-formed and otherwise
// replaced as the platform's checker does: both agree on random byte strings
// made mostly of UTF-8 lead and continuation bytes, each decoded whole and
// cut in two at a random place.
TEST(XmlReader, DeclaredUtf8AgreesWithThePlatformChecker) {
  std::mt19937 rng(44);
  const unsigned char pieces[] = {'a', '<', 0x80, 0x8F, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                  0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 50000; ++round) {
    std::string bytes(rng() % 12, '\0');
    for (char& b : bytes) b = static_cast<char>(pieces[rng() % std::size(pieces)]);
    const std::string expected = platform::SanitizeUtf8(bytes);

    std::string whole;
    CodePageDecoder(kCodePageUtf8).Decode(bytes, true, whole);
    ASSERT_EQ(whole, expected) << testing::PrintToString(bytes);

    const size_t cut = bytes.empty() ? 0 : rng() % bytes.size();
    std::string split;
    CodePageDecoder decoder(kCodePageUtf8);
    decoder.Decode(std::string_view(bytes).substr(0, cut), false, split);
    decoder.Decode(std::string_view(bytes).substr(cut), true, split);
    ASSERT_EQ(split, expected) << testing::PrintToString(bytes) << " cut at " << cut;
  }
}

// Text in memory is read where it lies, a stream through the reader's own
// buffers (refilled every 64 KiB): long documents in each kind of code page
// give the same tree both ways, with characters, references and markup at
// every offset against the chunk and refill boundaries.
TEST(XmlReader, MemoryAndStreamReadTheSameTree) {
  std::string body;
  for (int i = 0; body.size() < 200000; ++i)
    body += "<s i=\"" + std::to_string(i) + "\" t=\"中" + std::string(static_cast<size_t>(i % 7), 'x') +
            "&amp;\">日本" + std::string(static_cast<size_t>(i % 13), 'y') + "<!--c" + std::to_string(i) +
            "--><![CDATA[d]]></s>";
  for (const char* encoding : {"UTF-8", "GBK", "ISO-2022-JP", ""}) {
    SCOPED_TRACE(encoding);
    const std::string decl =
        *encoding ? "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?>" : std::string();
    const std::string text = decl + "<r>" + (*encoding && std::string_view(encoding) != "UTF-8"
                                                 ? xmltest::Encode(body, encoding)
                                                 : body) + "</r>";
    IXmlDocument fromMemory = Parse(text);
    IXmlDocument fromStream(new TXmlDocument());
    std::istringstream stream(text);
    fromStream->Load(stream);
    ASSERT_EQ(Dump(*fromMemory), Dump(*fromStream));
    EXPECT_EQ(fromMemory->DocumentElement()->ChildNodes()->Count(),
              fromStream->DocumentElement()->ChildNodes()->Count());
    EXPECT_EQ(fromMemory->DocumentElement()->ChildNodes()->Item(5)->AttrText("t"), "中xxxxx&");
  }
}
