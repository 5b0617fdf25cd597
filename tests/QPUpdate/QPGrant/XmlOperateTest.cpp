/*
 * Builds request documents and head lines from a TServiceRequest and compares them with fixed
 * text, then parses reply heads and reply documents and checks the items, texts and key values
 * that come out. Reply documents pass through one file in the temp folder, which is rewritten
 * before each parse. Expected texts are UTF-8 in the source while the exchange uses GBK, so
 * conversions stand on both sides. Where the choice of an address is not the subject, a stub
 * replaces the chooser and the result does not depend on the network.
 */
#include <gtest/gtest.h>

#include "ExchangeFixture.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/XmlOperate.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::UpgradeExchange;

namespace {

// Takes the place of the real chooser. The prefix shows in the resulting address whether the
// chooser was called and exactly which comma-separated list it received.
std::string NoReachability(std::string_view list) { return "chosen:" + std::string(list); }

// Each call overwrites the same file, so a reply must be parsed before the next one is written.
fs::path WriteReply(const std::string& bytes) {
  const fs::path file = vltest::TempDir() / "reply.xml";
  vltest::WriteFile(file, bytes);
  return file;
}

}  // namespace

TEST(XmlOperate, EscapeEveryEntityOnce) {
  // The input counts as plain text, so an entity already in it is escaped again: "&amp;" becomes
  // "&amp;amp;". The output is not scanned a second time, or "<" would end as "&amp;lt;".
  EXPECT_EQ(EscapeXmlText("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
}

// The whole request document, byte for byte, in GBK.
TEST(XmlOperate, RequestDocumentBytes) {
  TXmlOperate xml;
  TServiceRequest request;
  // Upper-casing comes before escaping: the result is "91AB&lt;C", with the entity itself still in
  // lower case.
  request.Nsrsbh = "91ab<c";
  request.Khlx = "";
  request.MydTimeStamp = "20261213";
  request.AlertText = "提醒";
  // The text is kept as it is and ";serverip=" is appended, so its own final ";" leads to ";;" in
  // the document. Of "&eq%" only the "&" is escaped.
  request.ExtendText = "a=1;b=x&eq%y;";
  // The attributes stand in single quotes, so the quote in "10'2" has to become "&apos;" or it
  // would end the CODE value early.
  request.Products = {{"1001", "", "V01.2.003"}, {"10'2", "m5", "V03.0.001"}};
  std::string document;
  xml.BuildRequest(&request, "http://127.0.0.1", document);
  EXPECT_EQ(platform::GbkToUtf8(document),
            "<?xml version=\"1.0\" encoding=\"GBK\"?><SQSJREQUEST><VERSION>V1.0</VERSION><BODY>"
            "<NSRSBH>91AB&lt;C</NSRSBH><KHLX></KHLX><ACTIONCODE>5002</ACTIONCODE><MYDGXSJ>20261213</MYDGXSJ>"
            "<ALERT>提醒</ALERT><EXTEND>a=1;b=x&amp;eq%y;;serverip=http://127.0.0.1</EXTEND><PRODUCTS>"
            "<PRODUCT CODE='1001' TYPE='001' VERSION='V01.2.003' FBWJMD5=''/>"
            "<PRODUCT CODE='10&apos;2' TYPE='001' VERSION='V03.0.001' FBWJMD5='m5'/></PRODUCTS></BODY></SQSJREQUEST>");
  // Checks the raw bytes, since the comparison above sees the document only after conversion.
  EXPECT_NE(document.find("\xcc\xe1\xd0\xd1"), std::string::npos) << "提醒 in GBK";

  // Built with the same object as before, so nothing of the first request may linger. Unset
  // optionals and an empty product list leave out their elements, and without extend text serverip
  // has no ";" in front.
  TServiceRequest bare;
  xml.BuildRequest(&bare, "http://h", document);
  const std::string text = platform::GbkToUtf8(document);
  EXPECT_NE(text.find("<EXTEND>serverip=http://h</EXTEND>"), std::string::npos);
  EXPECT_EQ(text.find("PRODUCTS"), std::string::npos);
  EXPECT_EQ(text.find("MYDGXSJ"), std::string::npos);
  EXPECT_EQ(text.find("ALERT"), std::string::npos);

  // The document still holds the previous request here; a null request must clear it, not leave
  // the old text standing.
  xml.BuildRequest(nullptr, "http://h", document);
  EXPECT_TRUE(document.empty());
}

TEST(XmlOperate, RequestHeadLines) {
  TServiceRequest request;
  request.Nsrsbh = "91ab";
  request.SwjgDm = "137";
  request.InterfaceVersion = "V1.0.055";
  const TStringList lines = BuildRequestHeadList(request);
  ASSERT_EQ(lines.size(), 10u);
  // The order is part of the expectation, and a value that was not set keeps its line, as "ZCBM:"
  // does. The tenth line holds the creation date, which changes with each run, so only its name
  // and the presence of a value are checked.
  const TStringList expected = {"SENDER:91AB", "ZCBM:", "SWJG_DM:137", "JKVERSION:V1.0.055", "ACTIONCODE:5002",
                                "HAS_BODY:1", "IS_CRYPT:0", "IS_COMPRESS:0", "RESERVE_HEAD:tdp"};
  EXPECT_EQ(TStringList(lines.begin(), lines.begin() + 9), expected);
  EXPECT_EQ(lines[9].rfind("CREATE_DATE:", 0), 0u);
  EXPECT_GT(lines[9].size(), std::string("CREATE_DATE:").size());
}

TEST(XmlOperate, HeadValuesAreExactAndTrimmed) {
  // Three lines compete for RETURNCODE: the lower-case one does not match, the first exact one
  // wins and loses its blanks, and "0007" comes too late. The date has colons of its own and must
  // come back whole.
  const std::string head =
      "HTTP/1.1 200 OK\r\nreturncode: 9\r\nRETURNCODE:  0006 \r\nRETURNCODE: 0007\r\nERRMSG: " +
      fakeupgrade::Base64(fakeupgrade::Utf8ToGbk("纳税人不存在")) + "\r\nHAS_BODY: 1 \r\nCREATE_DATE: 2026-12-13 10:20:30\r\n";
  EXPECT_EQ(GetHeadValue(head, "RETURNCODE"), "0006");
  EXPECT_EQ(GetHeadValue(head, "MISSING"), "");
  const TResponseHead parsed = ParseResponseHead(head);
  EXPECT_EQ(parsed.ReturnCode, "0006");
  EXPECT_EQ(parsed.ErrMsg, "纳税人不存在");
  EXPECT_EQ(parsed.CreateDate, "2026-12-13 10:20:30");
  EXPECT_TRUE(parsed.HasBody);
  // Only "1" means that a body follows; "true" does not.
  EXPECT_FALSE(ParseResponseHead("HAS_BODY: true\r\n").HasBody);
  // Not Base64: whatever the decoder makes of it, no error.
  EXPECT_NO_THROW(ParseResponseHead("ERRMSG: %%%\r\n"));
}

TEST_F(UpgradeExchange, ParseCurrentLayoutWithInheritance) {
  fakeupgrade::ReplyDocument d;
  d.errMsg = "成功";
  // The parent has no CODE, its second child is tagged in lower case and brings a different CODE,
  // and the last item is tagged Q. All four become update items.
  d.items =
      "<P HAS_UPDATE=\"1\" FORCED=\"1\" SIZE=\"123\" START_VERSION=\"V01.2.003\" END_VERSION=\"V01.2.004\" MD5=\"m1\" "
      "DOWNLOAD_TYPE=\"0\" INSTALL_TYPE=\"1\" UPDATEURL=\"http://a/1.dat\" OTHERURL=\"http://b/1.dat\">"
      "<GREATERVERSION CODE=\"1001\" HAS_UPDATE=\"0\" START_VERSION=\"V01.2.004\" END_VERSION=\"V01.2.005\" UPDATEURL=\"http://a/2.dat\"/>"
      "<greaterversion CODE=\"9999\" UPDATEURL=\"http://a/3.dat\"/></P>"
      "<Q CODE=\"1002\" HAS_UPDATE=\"0\" UPDATEURL=\"已经是新版本\"/>";
  d.extraItems = "<I CODE=\"2001\" HAS_UPDATE=\"1\" UPDATEURL=\"http://c\" FBWJMD5=\"f5\"/>";
  d.extend = "k=值;k2=v2";
  d.extendEncoded = true;
  d.mapItems = "<I KEY=\"BGU_PROPERTIES\" ENCODE=\"true\">" + fakeupgrade::Base64(fakeupgrade::Utf8ToGbk("a=1;")) +
               "</I><I KEY=\"\">skipped</I><I KEY=\"plain\">text</I>";
  // A second MAP sibling also counts in this layout.
  std::string bytes = fakeupgrade::BuildResponseDocument(d);
  // Lower-case "map" and "TRUE" show that neither the tag nor the ENCODE value depends on case.
  bytes.insert(bytes.find("</BODY>"), "<map><I KEY=\"third\" ENCODE=\"TRUE\">" + fakeupgrade::Base64("x") + "</I></map>");

  TXmlOperate xml;
  xml.UrlChooser = &NoReachability;
  const auto result = xml.ParseResponse(WriteReply(bytes));
  ASSERT_TRUE(result) << xml.GetLastError();
  EXPECT_EQ(result->Code, "0000");
  EXPECT_EQ(result->ErrMsg, "成功");
  ASSERT_EQ(result->UpdateItems.size(), 4u);
  const TServiceUpdateItem& first = result->UpdateItems[0];
  EXPECT_EQ(first.Code, "");  // no CODE of its own yet
  EXPECT_EQ(first.HasUpdate, "1");
  // The chooser's list is UPDATEURL, a comma, then OTHERURL. A child without OTHERURL does not
  // take its parent's, so its list ends in a bare comma.
  EXPECT_EQ(first.Url, "chosen:http://a/1.dat,http://b/1.dat");
  EXPECT_EQ(first.Size, "123");
  EXPECT_EQ(first.Md5, "m1");
  EXPECT_EQ(first.InstallType, "1");
  // The first child brings the CODE, which every later child keeps; the
  // parent's HAS_UPDATE wins over the child's own.
  EXPECT_EQ(result->UpdateItems[1].Code, "1001");
  EXPECT_EQ(result->UpdateItems[1].HasUpdate, "1");
  EXPECT_EQ(result->UpdateItems[1].StartVersion, "V01.2.004");
  EXPECT_EQ(result->UpdateItems[2].Code, "1001");
  EXPECT_EQ(result->UpdateItems[2].Url, "chosen:http://a/3.dat,");
  EXPECT_EQ(result->UpdateItems[3].Code, "1002");
  // With HAS_UPDATE "0" the chooser is not asked and the text is passed on as it came.
  EXPECT_EQ(result->UpdateItems[3].Url, "已经是新版本");
  ASSERT_EQ(result->ExtraItems.size(), 1u);
  // The value keeps its attribute name in front, unlike the other fields.
  EXPECT_EQ(result->ExtraItems[0].Fbwjmd5, "FBWJMD5=f5");
  EXPECT_EQ(result->ExtendText, "k=值;k2=v2");
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"BGU_PROPERTIES", "a=1;"}, {"plain", "text"}, {"third", "x"}};
  EXPECT_EQ(result->KeyValues, keys);
}

TEST_F(UpgradeExchange, ParseOlderLayout) {
  // The blank after "V2.0" matters: it is enough to have the reply read in the older layout, just
  // like "V1.0".
  for (const char* version : {"V2.0 ", "V1.0"}) {
    fakeupgrade::ReplyDocument d;
    d.version = version;
    d.items = "<P CODE=\"1001\" HAS_UPDATE=\"0\" SIZE=\"9\" MD5=\"m\" UPDATEURL=\"u\" OTHERURL=\"o\"/>";
    d.extraItems = "<I CODE=\"2\" HAS_UPDATE=\"0\" UPDATEURL=\"x\" FBWJMD5=\"f\"/>";
    d.mapItems = "<I KEY=\"k\">v</I>";
    std::string bytes = fakeupgrade::BuildResponseDocument(d);
    // Adds what the older layout passes over: an EXTEND element, whose text must stay empty in the
    // result, and a second MAP.
    bytes.insert(bytes.find("</BODY>"), "<EXTEND>e</EXTEND><MAP><I KEY=\"second\">v</I></MAP>");
    TXmlOperate xml;
    xml.UrlChooser = &NoReachability;
    const auto result = xml.ParseResponse(WriteReply(bytes));
    ASSERT_TRUE(result) << version;
    ASSERT_EQ(result->UpdateItems.size(), 1u);
    EXPECT_EQ(result->UpdateItems[0].Code, "1001");
    EXPECT_EQ(result->UpdateItems[0].Url, "u");
    EXPECT_EQ(result->UpdateItems[0].Size, "") << "older items carry no size";
    EXPECT_EQ(result->UpdateItems[0].Md5, "");
    ASSERT_EQ(result->ExtraItems.size(), 1u);
    EXPECT_EQ(result->ExtraItems[0].Fbwjmd5, "");
    EXPECT_EQ(result->ExtendText, "");
    ASSERT_EQ(result->KeyValues.size(), 1u) << "only the first MAP";
  }
}

TEST_F(UpgradeExchange, ParseFailuresSetTheTwoTexts) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The "wrong format" text is for a document with another root element. Empty or non-XML input
  // gets the other text, and so does a reply with the right root but no VERSION or an empty BODY.
  const Case cases[] = {
      {"", "载入的反馈信息不是xml文档，请检查！"},
      {"x", "载入的反馈信息不是xml文档，请检查！"},
      {"<html><body>busy</body></html>", "载入的反馈信息格式不对，请检查"},
      {"<SQSJRESPONSE><BODY><RETURN CODE=\"0000\"/></BODY></SQSJRESPONSE>", "载入的反馈信息不是xml文档，请检查！"},
      {"<SQSJRESPONSE><VERSION>V2.0</VERSION><BODY/></SQSJRESPONSE>", "载入的反馈信息不是xml文档，请检查！"},
  };
  for (const Case& c : cases) {
    TXmlOperate xml;
    EXPECT_EQ(xml.ParseResponse(WriteReply(c.bytes)), nullptr) << c.bytes;
    // Only the beginning is compared, so the parser may add details after the fixed text.
    EXPECT_EQ(xml.GetLastError().rfind(c.error, 0), 0u) << c.bytes << " -> " << xml.GetLastError();
  }
  TXmlOperate xml;
  // A file that does not exist gives null as well, not an exception.
  EXPECT_EQ(xml.ParseResponse(vltest::TempDir() / "none.xml"), nullptr);
}

// An item with an update, no UPDATEURL and one OTHERURL: the list trims down
// to that address, chosen whether it answers or not.
TEST_F(UpgradeExchange, OtherUrlAloneIsChosen) {
  // Connections to this port are refused, so the address cannot pass any test of reachability.
  const std::string address = "http://127.0.0.1:" + std::to_string(qptest::RefusedPort()) + "/p.dat";
  fakeupgrade::ReplyDocument d;
  d.items = "<P CODE=\"1\" HAS_UPDATE=\"1\" UPDATEURL=\"\" OTHERURL=\"" + address + "\"/>";
  // UrlChooser is left unset on purpose: this runs the parser's own way of choosing, not the stub.
  TXmlOperate xml;
  const auto result = xml.ParseResponse(WriteReply(fakeupgrade::BuildResponseDocument(d)));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->UpdateItems.size(), 1u);
  EXPECT_EQ(result->UpdateItems[0].Url, address);
}
