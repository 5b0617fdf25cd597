/*
 * Runs the exchange against a local fake server and checks both ends: what the server received,
 * and the return value, result object and files the caller is left with. The return value tells
 * how far the exchange got: 11 for unusable configuration, -12 for no server, 12 for a failed
 * transport, 13 for a body that cannot be read and 0 for an answer. An answer may still report a
 * failure of its own, which the caller finds in the result's Code and ErrMsg. Smaller tables cover
 * the URL and version text that go into a request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ExchangeFixture.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/Communication.h"
#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "QPUpdate/QPGrant/ServerSpeedTest.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::UpgradeExchange;

namespace {

// Puts an answer together without checking that its parts agree, so a head can announce a body
// that is empty or not XML.
fakeupgrade::Reply Raw(int status, std::vector<std::pair<std::string, std::string>> head, std::string body) {
  fakeupgrade::Reply reply;
  reply.status = status;
  reply.headLines = std::move(head);
  reply.body = std::move(body);
  return reply;
}

}  // namespace

// Every kind of answer, against a real server that checks what it receives.
TEST_F(UpgradeExchange, RepliesTable) {
  // One server and one configuration serve all rows; only the reply changes, so each row's request
  // is the last one the server holds.
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  server.AddFile("/p/a.dat", "package");
  qptest::WriteNcc({{"127.0.0.1", port}});
  const std::string packageUrl = "http://127.0.0.1:" + std::to_string(port) + "/p/a.dat";

  fakeupgrade::ReplyDocument updates;
  // One P element yields two items: its own update and the GREATERVERSION nested in it. The nested
  // element has no CODE, so the second item must take 1001 from its parent. The first item's
  // UPDATEURL is a refused port, which forces the choice of OTHERURL.
  updates.items = "<P CODE=\"1001\" HAS_UPDATE=\"1\" SIZE=\"7\" START_VERSION=\"V01.2.003\" END_VERSION=\"V01.2.004\" "
                  "MD5=\"m\" UPDATEURL=\"http://127.0.0.1:" + std::to_string(qptest::RefusedPort()) +
                  "/x.dat\" OTHERURL=\"" + packageUrl + "\"><GREATERVERSION START_VERSION=\"V01.2.004\" "
                  "END_VERSION=\"V01.2.005\" UPDATEURL=\"" + packageUrl + "\"/></P>";
  fakeupgrade::ReplyDocument older = updates;
  // The same items under another version text, whose trailing blank is part of the value. In this
  // layout the nested item's end version comes out empty.
  older.version = "V2.0 ";
  fakeupgrade::ReplyDocument failure;
  failure.code = "9999";
  failure.errMsg = "系统繁忙";

  struct Case {
    const char* name;
    fakeupgrade::Reply reply;
    int code;
    std::string resultCode;
    size_t items;
  };
  // The return value and the result's Code are separate: 9999 in a body still returns 0, because
  // the answer could be read. A head without HAS_BODY is complete by itself, even with no lines at
  // all. Once HAS_BODY is 1 the body must parse, else 13; HTTP 500 fails earlier, in the
  // transport, with 12.
  const Case cases[] = {
      {"0000 with updates", fakeupgrade::BodyReply(updates), 0, "0000", 2},
      {"older layout", fakeupgrade::BodyReply(older), 0, "0000", 2},
      {"9999 in a body", fakeupgrade::BodyReply(failure), 0, "9999", 0},
      {"0001 head only", fakeupgrade::HeadOnlyReply("0001", "无更新"), 0, "0001", 0},
      {"0006 head only", fakeupgrade::HeadOnlyReply("0006", "纳税人不存在"), 0, "0006", 0},
      {"no head lines", Raw(200, {}, ""), 0, "", 0},
      {"empty body", Raw(200, {{"HAS_BODY", "1"}}, ""), 13, "", 0},
      {"one byte", Raw(200, {{"HAS_BODY", "1"}}, "<"), 13, "", 0},
      {"not XML", Raw(200, {{"HAS_BODY", "1"}}, "<html>busy</html>"), 13, "", 0},
      {"HTTP 500", Raw(500, {{"HAS_BODY", "1"}}, "oops"), 12, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetReply(c.reply);
    TServiceRequest request = qptest::SampleRequest();
    std::unique_ptr<TServiceResult> result;
    EXPECT_EQ(DoExecuteMrtqxtService(request, result, "a=5002&s=07380100010000&t=b"), c.code);
    const auto received = server.Requests();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(fakeupgrade::CheckRequest(received.back()), "");
    EXPECT_EQ(received.back().query, "a=5002&s=07380100010000&t=b");
    EXPECT_EQ(received.back().path, "/sqsj/service");
    EXPECT_EQ(received.back().userAgent, "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)");
    // A failed call leaves the result null, so the checks below must be skipped for such rows.
    if (c.code != 0) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Code, c.resultCode);
    // The reply builders supply this fixed time in the head lines; a reply with none leaves the
    // field empty.
    EXPECT_EQ(result->ServerTime, c.reply.headLines.empty() ? "" : "2026-12-13 10:20:30");
    ASSERT_EQ(result->UpdateItems.size(), c.items);
    if (c.items == 2) {
      EXPECT_EQ(result->UpdateItems[0].Url, packageUrl) << "the refused address is passed over";
      EXPECT_EQ(result->UpdateItems[1].Code, "1001");
      EXPECT_EQ(result->UpdateItems[1].EndVersion, std::string(c.name) == "older layout" ? "" : "V01.2.005");
    }
  }
  // The table compares only codes for head-only answers. This further exchange checks that the
  // message in the head arrives as well, converted to readable text.
  const auto head = fakeupgrade::HeadOnlyReply("0006", "纳税人不存在");
  server.SetReply(head);
  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  EXPECT_EQ(result->ErrMsg, "纳税人不存在");
  EXPECT_EQ(server.Requests().back().query, "") << "an empty query adds nothing";
}

// What goes over the wire for the sample request.
TEST_F(UpgradeExchange, RequestAsReceived) {
  fakeupgrade::FakeUpgradeServer server;
  // The configured action already has a query of its own, so the caller's query must be joined
  // with & and not with a second question mark.
  qptest::WriteNcc({{"127.0.0.1", server.Start(), "sqsj/service?x=1"}});
  server.SetReply(fakeupgrade::HeadOnlyReply("0001", ""));
  TServiceRequest request = qptest::SampleRequest();
  request.MydTimeStamp = "20261213";
  std::unique_ptr<TServiceResult> result;
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, "a=5002"), 0);
  EXPECT_FALSE(request.MydTimeStamp) << "released once written";
  const fakeupgrade::ReceivedRequest r = server.Requests().back();
  EXPECT_EQ(r.query, "x=1&a=5002");
  // The same value travels in two forms: unchanged in this header, and with < written as &lt; in
  // the XML document checked below.
  EXPECT_EQ(r.Header("SENDER"), "91320100AB<C");
  EXPECT_EQ(r.Header("SWJG_DM"), "13201000000");
  EXPECT_EQ(r.Header("JKVERSION"), GetInterfaceVersion());
  EXPECT_EQ(r.fieldName, "File0");
  EXPECT_NE(r.fileName.find("/Vorelta/mrtqvdtemp/mrtqtemp/request"), std::string::npos) << r.fileName;
  EXPECT_NE(r.fileName.find("_wrap_" + std::to_string(platform::CurrentProcessId()) + "_"), std::string::npos);
  const std::string document = platform::GbkToUtf8(r.document);
  EXPECT_NE(document.find("<NSRSBH>91320100AB&lt;C</NSRSBH>"), std::string::npos) << document;
  EXPECT_NE(document.find("<MYDGXSJ>20261213</MYDGXSJ>"), std::string::npos);
  // The server address is appended to the request's own EXTEND text. It gains the http scheme
  // although the configured address has none, and it carries no port. The & inside the text is
  // escaped for XML.
  EXPECT_NE(document.find("<EXTEND>a=1;note=x&amp;eq%y;;serverip=http://127.0.0.1</EXTEND>"), std::string::npos)
      << document;
  EXPECT_TRUE(qptest::WorkFiles("request").empty()) << "request file deleted without debugswitch";
  EXPECT_TRUE(qptest::WorkFiles("Rep").empty());
}

// With the switch on, three files outlive the exchange: the request, a response copy in mrtqtemp
// and the response file in a folder under Temp. RequestAsReceived checks that the request and
// response files are gone when it is off.
TEST_F(UpgradeExchange, DebugSwitchKeepsRequestAndResponseCopy) {
  qptest::SetDebugSwitch(true);
  fakeupgrade::FakeUpgradeServer server;
  qptest::WriteNcc({{"127.0.0.1", server.Start()}});
  fakeupgrade::ReplyDocument d;
  d.code = "0000";
  server.SetReply(fakeupgrade::BodyReply(d));
  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  const auto requests = qptest::WorkFiles("request");
  ASSERT_EQ(requests.size(), 1u);
  // Compares raw bytes, without conversion from GBK, so the kept file must be exactly what went
  // over the wire.
  EXPECT_EQ(vltest::ReadFile(requests[0]), server.Requests().back().document);
  const auto copies = qptest::WorkFiles("response_5002");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].parent_path().filename(), "mrtqtemp");
  EXPECT_EQ(vltest::ReadFile(copies[0]), fakeupgrade::BuildResponseDocument(d));
  const auto responses = qptest::WorkFiles("Rep");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].parent_path().parent_path().filename(), "Temp");
  std::string logs;
  // Joins all files under Log, so the check does not depend on which log file holds the line.
  for (const auto& entry : fs::recursive_directory_iterator(qptest::LibDir() / "Log")) logs += vltest::ReadFile(entry.path());
  EXPECT_NE(logs.find("package information came over plain http"), std::string::npos);
}

// A package the server serves, described with its size and MD5.
TEST_F(UpgradeExchange, PackageItemWithSizeAndMd5) {
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  qptest::WriteNcc({{"127.0.0.1", port}});
  fakeupgrade::PackageItem package;
  package.bytes = "package-bytes";
  package.startVersion = "V01.2.003";
  package.endVersion = "V01.2.004";
  package.updateUrl = "http://127.0.0.1:" + std::to_string(port) + "/p/1001.dat";
  server.AddFile("/p/1001.dat", package.bytes);
  fakeupgrade::ReplyDocument d;
  d.items = fakeupgrade::PackageItemXml(package);
  server.SetReply(fakeupgrade::BodyReply(d));
  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  ASSERT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  ASSERT_EQ(result->UpdateItems.size(), 1u);
  const TServiceUpdateItem& item = result->UpdateItems[0];
  // Both literals depend on the bytes set above: Size is their length as text, 7 + 1 + 5 = 13.
  // Changing those bytes means changing both values here.
  EXPECT_EQ(item.Size, "13");
  EXPECT_EQ(item.Md5, "31542bd70e5d8a3500e9a0fc19b5dbaf");
  EXPECT_EQ(item.Url, package.updateUrl);
  EXPECT_EQ(item.EndVersion, "V01.2.004");
}

// Each row fails twice: through the whole exchange, which reports only 12, and through SendRequest
// alone, which shows the message. The configuration is rewritten for each row because port, time
// limit and communication type differ.
TEST_F(UpgradeExchange, TransportFailures) {
  fakeupgrade::FakeUpgradeServer server;
  const int port = server.Start();
  struct Case {
    const char* name;
    int serverPort;
    int communType;
    int timeoutMs;
    fakeupgrade::Reply reply;
    std::string errorPrefix;
  };
  fakeupgrade::Reply stalled = fakeupgrade::HeadOnlyReply("0001", "");
  // 20000 ms is far beyond the row's limit of 1000 ms, so the client gives up before the reply
  // comes.
  stalled.delayMs = 20000;
  // The number in brackets is the HTTP status, or 0 when no status arrived. A refused and a
  // stalled connection both give 0 and are told apart by the wording. Type 2 is turned down before
  // anything is sent, so its message is matched by its opening words only.
  const Case cases[] = {
      {"refused", qptest::RefusedPort(), 3, 2000, {}, "网络连接中断，Http错误码为[0]！"},
      {"stalled", port, 3, 1000, stalled, "网络连接故障，Http错误码为[0]！"},
      {"HTTP 500", port, 3, 2000, Raw(500, {}, "x"), "数据通讯中断，Http错误码为[500]！"},
      {"HTTP 404", port, 3, 2000, Raw(404, {}, ""), "数据通讯中断，Http错误码为[404]！"},
      {"plain type", port, 2, 2000, {}, "通讯方式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetReply(c.reply);
    // The server's count runs on over the rows, so each row compares with its own starting value.
    const int before = server.Exchanges();
    qptest::WriteNcc({{"127.0.0.1", c.serverPort}}, c.timeoutMs, c.communType);
    TServiceRequest request = qptest::SampleRequest();
    std::unique_ptr<TServiceResult> result;
    EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 12);
    EXPECT_EQ(result, nullptr);
    if (c.communType != 3) {
      EXPECT_EQ(server.Exchanges(), before) << "nothing is sent";
    }

    // The same through the transport alone, for its result entries.
    TXmlOperate xml;
    std::shared_ptr<TCommuniConfigImpl> config;
    ASSERT_TRUE(CreateCommunicationConfig(xml, config));
    TDataVO requestVO, resultVO;
    requestVO.SetObject("communiConfig", config);
    const fs::path file = vltest::TempDir() / "request.xml";
    vltest::WriteFile(file, "<x/>");
    // The content entry is the path of the file to send, not its text.
    requestVO.SetString("content", file.string());
    requestVO.SetObject("httphead", std::make_shared<TStringList>(TStringList{"HAS_BODY:1"}));
    // SendRequest returns true even though the sending failed; the failure is found only in
    // returncode and errormsg.
    EXPECT_TRUE(SendRequest(requestVO, resultVO, 0, ""));
    EXPECT_EQ(resultVO.GetString("returncode"), "-1");
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(resultVO.GetString("errormsg").rfind(c.errorPrefix, 0), 0u) << resultVO.GetString("errormsg");
    EXPECT_EQ(resultVO.GetString("httpbody"), "");
  }
  EXPECT_TRUE(qptest::WorkFiles("Rep").empty()) << "no response file is left behind";
}

// The steps depend on their order: the first needs a folder without the configuration file, and
// each later one overwrites it. A file that is missing, broken or holds a bad number gives 11,
// while a readable one that lists no server gives -12.
TEST_F(UpgradeExchange, ConfigurationFailures) {
  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 11) << "no MainCommunication.ncc";
  vltest::WriteFile(qptest::LibDir() / "MainCommunication.ncc", "<R><COMMUNICATIONS>");
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 11) << "not XML";
  qptest::WriteNcc({{"127.0.0.1", 80}}, 5000, 3, "<CRYPTTYPE>x</CRYPTTYPE>");
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 11) << "a setting that is not a number";
  qptest::WriteNcc({});
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), -12) << "no server";
}

TEST(RequestUrl, Table) {
  struct Case {
    std::string ip;
    int port;
    std::string action, query, url;
  };
  // An address without a scheme gets http; scheme and host are put in lower case and a trailing
  // slash is dropped. The port is written even when it is 0 or the scheme's default. Blanks around
  // the query are removed, and it is joined with ? or, if the action already has one, with &.
  const Case cases[] = {
      {"127.0.0.1", 0, "sqsj/service", "", "http://127.0.0.1:0/sqsj/service"},
      {"HTTP://Update.Example/", 8080, "s", " a=5002 ", "http://update.example:8080/s?a=5002"},
      {"https://Update.Example", 443, "s?x=1", "a=5002", "https://update.example:443/s?x=1&a=5002"},
  };
  for (const Case& c : cases) {
    TCommuniConfigImpl config;
    config.AddServer({c.ip, c.port, c.action, "-1"});
    EXPECT_EQ(BuildRequestUrl(config, 0, c.query), c.url);
  }
  // Index 0 is out of range with no servers, and the answer is an empty string.
  TCommuniConfigImpl empty;
  EXPECT_EQ(BuildRequestUrl(empty, 0, ""), "");
}

TEST(InterfaceVersion, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.0.55", "V1.0.055"}, {"3.1.20.400", "V3.1.400"}, {"2.1.3", "V1.0.055"}, {"", "V1.0.055"},
      {"1.2.3.4.5", "V1.0.055"}, {"1.x.3.4", "V1.0.055"}, {"7.0.0.1234", "V7.0.1234"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(InterfaceVersionOf(in), out) << in;
  EXPECT_NE(GetInterfaceVersion(), "") << "from this program's own version resource";
}

// The caller's queued work keeps running while the exchange waits for a
// slow server (on the main thread, as a window's messages would).
TEST_F(UpgradeExchange, CallerMessagesFlowDuringTheExchange) {
  // Queued work is run by the main thread, so the test proves something only when the exchange
  // blocks that very thread.
  ASSERT_TRUE(platform::IsMainThread());
  fakeupgrade::FakeUpgradeServer server;
  qptest::WriteNcc({{"127.0.0.1", server.Start()}}, 10000);
  fakeupgrade::Reply slow = fakeupgrade::HeadOnlyReply("0001", "");
  // The 1500 ms leave time for the queued work to run during the wait, and stay well below the
  // limit of 10000 ms.
  slow.delayMs = 1500;
  server.SetReply(slow);
  std::atomic<bool> exchanging{false}, ranWhileExchanging{false};
  // The poster waits until the server has the request, then queues the work. The main thread is
  // then inside the exchange, so the work sees exchanging as true only if the exchange itself
  // serves the queue.
  std::thread poster([&] {
    vltest::WaitUntil([&] { return server.Exchanges() == 1; });
    platform::QueueOnMainThread([&] { ranWhileExchanging = exchanging.load(); });
  });
  TServiceRequest request = qptest::SampleRequest();
  std::unique_ptr<TServiceResult> result;
  exchanging = true;
  EXPECT_EQ(DoExecuteMrtqxtService(request, result, ""), 0);
  exchanging = false;
  poster.join();
  // Work the exchange did not serve runs here, where exchanging is already false, and the check
  // below then fails. It must follow the join, when the work is certain to be queued, and it keeps
  // that work from running after the locals it refers to are gone.
  platform::ProcessMainThreadQueue();
  EXPECT_TRUE(ranWhileExchanging);
}
