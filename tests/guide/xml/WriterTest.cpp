// The XML text writer: exact output, encodings, and round trips through the
// reader.
#include <gtest/gtest.h>

#include <sstream>

#include "XmlTestUtil.h"
#include "support/TestSupport.h"

using namespace guidexml;
using xmltest::Dump;
using xmltest::ErrorOf;
using xmltest::Gbk;

namespace {

// The flag has to be set before LoadXml to apply to the reading. By default white space between
// elements is dropped, which lets the writer indent afresh.
IXmlDocument Parse(std::string_view text, bool preserve = false) {
  IXmlDocument doc(new TXmlDocument());
  doc->SetPreserveWhiteSpace(preserve);
  doc->LoadXml(text);
  return doc;
}

// Records the size of each write that reaches the stream.
class CountingBuf : public std::streambuf {
 public:
  std::string data;
  std::vector<size_t> writes;

 protected:
  // Block writes arrive here whole, so the recorded sizes are the pieces the writer hands over.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    data.append(s, static_cast<size_t>(n));
    writes.push_back(static_cast<size_t>(n));
    return n;
  }
  // The buffer has no put area, so single characters end up here and are recorded as writes of one
  // byte.
  int overflow(int c) override {
    if (c != EOF) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
};

}  // namespace

TEST(XmlWriter, SavesIndentedStreamingForm) {
  IXmlDocument doc = Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Guide a=\"q&quot;&amp;&lt;&gt;'\"><Form>one</Form><Form>"
      "<Step/><Step>x</Step></Form><!--note--><?pi  body?><empty/></Guide>");
  // Elements start on a new line, two spaces deeper per level, while comments and instructions
  // follow directly on what precedes them. A closing tag gets its own line after child elements,
  // but not after plain text. Double quotes are escaped and apostrophes are not.
  EXPECT_EQ(doc->SaveXml(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<Guide a=\"q&quot;&amp;&lt;&gt;'\">\r\n"
            "  <Form>one</Form>\r\n"
            "  <Form>\r\n"
            "    <Step/>\r\n"
            "    <Step>x</Step>\r\n"
            "  </Form><!--note--><?pi  body?>\r\n"
            "  <empty/>\r\n"
            "</Guide>");
  // Without a declaration: UTF-8, starting with the line break of the root.
  IXmlDocument plain = Parse("<a>" + Gbk("中") + "</a>");
  // The text was given in GBK bytes and is written in UTF-8.
  EXPECT_EQ(plain->SaveXml(), "\r\n<a>中</a>");
  // With white space preserved nothing is added.
  IXmlDocument kept = Parse("<a> <b>x</b> </a>", true);
  EXPECT_EQ(kept->SaveXml(), "<a> <b>x</b> </a>");
}

TEST(XmlWriter, StringFormOfNodes) {
  IXmlDocument doc = Parse("<r><a>x</a><b><c/><d/></b><e/></r>");
  IXmlElement r = doc->DocumentElement();
  // A node's own text includes the line break and the indentation of its depth in the tree, which
  // is why the texts of a node list can simply be joined.
  EXPECT_EQ(r->SelectElement("a")->Xml(), "\r\n  <a>x</a>");
  EXPECT_EQ(r->SelectElement("e")->Xml(), "\r\n  <e/>");
  EXPECT_EQ(r->SelectElement("b")->Xml(), "\r\n  <b>\r\n    <c/>\r\n    <d/>\r\n  </b>");
  EXPECT_EQ(r->Xml(), "\r\n<r>\r\n  <a>x</a>\r\n  <b>\r\n    <c/>\r\n    <d/>\r\n  </b>\r\n  <e/>\r\n</r>");
  EXPECT_EQ(r->ChildNodes()->Xml(), r->SelectElement("a")->Xml() + r->SelectElement("b")->Xml() + r->SelectElement("e")->Xml());
  IXmlElement multi = r->AppendElement("m");
  multi->SetText("l1\r\nl2");
  // A line break inside the text also moves the closing tag to its own line.
  EXPECT_EQ(multi->Xml(), "\r\n  <m>l1\r\nl2\r\n  </m>");
  // A section cannot contain its own end mark, so it is split inside the mark: the first holds
  // "a]", the second "]>b", and together they give the original text.
  EXPECT_EQ(doc->CreateCDataSection("a]]>b")->Xml(), "<![CDATA[a]]]><![CDATA[]>b]]>");
  EXPECT_EQ(doc->CreateText("a<&>\"'")->Xml(), "a&lt;&amp;&gt;&quot;'");
  IXmlProcessingInstruction decl = doc->CreateProcessingInstruction("xml", "");
  decl->SetAttrText("version", "1.0");
  EXPECT_EQ(decl->Xml(), "<?xml version=\"1.0\"?>");
  // Content read from text keeps its leading space; no second one is added.
  EXPECT_EQ(doc->CreateProcessingInstruction("pi", "body")->Xml(), "<?pi body?>");
  EXPECT_EQ(doc->CreateProcessingInstruction("pi", " body")->Xml(), "<?pi body?>");
}

TEST(XmlWriter, RefusesCommentAndInstructionTextsThatWouldChangeTheTree) {
  IXmlDocument doc(new TXmlDocument());
  // The tree accepts such a text; the refusal comes when it is written, by either method.
  doc->AppendElement("r")->AppendComment("a -- b");
  EXPECT_EQ(ErrorOf([&] { doc->SaveXml(); }), "Comment text cannot contain \"--\"");
  EXPECT_EQ(ErrorOf([&] { doc->Xml(); }), "Comment text cannot contain \"--\"");
  IXmlDocument pi(new TXmlDocument());
  // Written as it stands, the instruction would end at the first "?>" and the rest would be read
  // back as an element.
  pi->AppendProcessingInstruction("p", "x ?> <evil/>");
  EXPECT_EQ(ErrorOf([&] { pi->SaveXml(); }), "Processing instruction text cannot contain \"?>\"");
}

TEST(XmlWriter, WritesTheDeclaredEncoding) {
  std::string gbkGuide = "<?xml version=\"1.0\" encoding=\"GBK\"?><Guide t=\"" + Gbk("桌面") + "\">" + Gbk("中文") + "</Guide>";
  IXmlDocument doc = Parse(gbkGuide);
  EXPECT_EQ(doc->SaveXml(), "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<Guide t=\"" + Gbk("桌面") + "\">" + Gbk("中文") + "</Guide>");
  for (const char* encoding : {"UTF-8", "BIG5", "GB18030", "ISO-2022-JP", "windows-1252", "ISO-8859-5"}) {
    IXmlDocument out(new TXmlDocument());
    IXmlElement root = out->NewDocument("1.0", encoding, "r");
    root->SetAttrText("a", Gbk("日本"));
    root->SetText(Gbk("Привет café 中"));
    std::string saved = out->SaveXml();
    IXmlDocument back = Parse(saved);
    // Characters the target encoding lacks are lost on saving, such as the Cyrillic letters in
    // windows-1252. The expected text therefore goes through the same conversion and back, and
    // ends in code page 936, in which the tree holds its texts.
    std::string expected = UnicodeToCodePage(
        CodePageToUnicode(UnicodeToCodePage(DecodeUtf8("Привет café 中"), CodePageOfEncoding(encoding)),
                          CodePageOfEncoding(encoding)),
        936);
    EXPECT_EQ(back->DocumentElement()->Text(), expected) << encoding;
    EXPECT_EQ(back->Encoding(), encoding);
  }
  IXmlDocument bad(new TXmlDocument());
  // An unsupported name is accepted when the document is created and refused on saving, before a
  // single byte reaches the stream.
  bad->NewDocument("1.0", "UTF-16", "r");
  std::ostringstream sink;
  EXPECT_EQ(ErrorOf([&] { bad->Save(sink); }), "Encoding \"UTF-16\" is not supported by SimpleXML");
  EXPECT_TRUE(sink.str().empty());
}

TEST(XmlWriter, LongTextsGoThroughTheBufferInWholeCharacters) {
  std::string text;
  // Each character takes two bytes here and three in UTF-8, so 7500 bytes must go out. As 4096 is
  // not a multiple of three, a buffer filled to the brim would cut a character.
  for (int i = 0; i < 2500; ++i) text += Gbk("汉");  // 5000 bytes
  IXmlDocument doc(new TXmlDocument());
  doc->AppendElement("a")->AppendText(text);
  CountingBuf buf;
  std::ostream stream(&buf);
  doc->Save(stream);
  std::string utf8;
  for (int i = 0; i < 2500; ++i) utf8 += "汉";
  EXPECT_EQ(buf.data, "\r\n<a>" + utf8 + "</a>");
  // No piece may exceed 4096 bytes, and the least count below shows that the text is passed on in
  // parts.
  for (size_t n : buf.writes) EXPECT_LE(n, 4096u);
  EXPECT_GE(buf.writes.size(), 4u);
}

TEST(XmlWriter, TextTreeTextRoundTripIsIdentity) {
  const char* docs[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a x=\"1\" y=\"&lt;&amp;&quot;\">\r\n  <b>t &amp; t</b>\r\n  "
      "<c/><!--k--><![CDATA[raw ]]]><![CDATA[]> ok]]><?p  c?>\r\n</a>",
      "\r\n<root>\r\n  <Form Name=\"n\">\r\n    <Step Index=\"1\">text</Step>\r\n  </Form>\r\n</root>",
  };
  // The samples are already in the writer's own form, with its line breaks and indentation, so
  // saving must reproduce them byte for byte. Comparing the trees as well shows that the second
  // reading finds the same nodes.
  for (const char* xml : docs) {
    IXmlDocument doc = Parse(xml);
    std::string once = doc->SaveXml();
    EXPECT_EQ(once, xml);
    IXmlDocument again = Parse(once);
    EXPECT_EQ(Dump(*again), Dump(*doc));
    EXPECT_EQ(again->SaveXml(), once);
  }
}

TEST(XmlWriter, FilesAreReplaced) {
  auto path = (vltest::TempDir() / "out.xml").string();
  // The old file is longer than the new content, so leftover bytes would show if it were not
  // truncated.
  vltest::WriteFile(path, std::string(10000, 'x'));
  IXmlDocument doc(new TXmlDocument());
  // An empty version is written as 1.0.
  doc->NewDocument("", "GBK", "Guide")->SetAttrText("t", Gbk("中"));
  doc->SaveToFile(path);
  EXPECT_EQ(vltest::ReadFile(path), "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<Guide t=\"" + Gbk("中") + "\"/>");
  EXPECT_EQ(Dump(*LoadXmlDocumentFromFile(path)), Dump(*doc));
  std::string bad = (vltest::TempDir() / "no" / "such" / "dir.xml").string();
  // Only the start of the message is compared, because what follows is not fixed here.
  EXPECT_EQ(ErrorOf([&] { doc->SaveToFile(bad); }).rfind("Cannot create file \"" + bad + "\".", 0), 0u);
}
