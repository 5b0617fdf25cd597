// The protocol against the fake message server: request shape, answers and
// errors, receipts.
#include <gtest/gtest.h>

#include "FakeMessageServer.h"
#include "NetTestSupport.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "push/Core/Protocol.h"
#include "support/TestSupport.h"
#include "../Core/PushTestSupport.h"

namespace {

using push::Json;
using fakeserver::FakeMessageServer;
using fakeserver::Reply;

// Gives each test its own server, protocol and message table. Members are initialised in the order
// they are declared, so serviceDir has to stay above dataDir and protocol, which are built from
// it. The table is a pointer because its folder must exist first, and SetUp creates that.
class ProtocolTest : public ::testing::Test {
 protected:
  FakeMessageServer server;
  const std::filesystem::path serviceDir = vltest::TempDir() / "service";
  const std::filesystem::path dataDir = serviceDir / "data";
  push::TProtocol protocol{serviceDir};
  std::unique_ptr<bigtable::TMsgTable> table;

  void SetUp() override {
    // The server is started before it is asked for the addresses that the protocol will use.
    server.Start();
    protocol.SetHost(server.BaseUrl());
    protocol.SetFileHost(server.FileHost());
    std::filesystem::create_directories(serviceDir);
    table = std::make_unique<bigtable::TMsgTable>(serviceDir / "data.db");
  }

  push::ObtainResult Obtain(push::IConsumer& consumer, push::TVLMessageList& messages) {
    // The result is new for each call, so an offset seen in a test comes from that call and not
    // from an earlier one.
    push::ObtainResult result;
    protocol.DoObtain(consumer, messages, *table, result);
    return result;
  }

  // This process's lines of the module log.
  static std::vector<std::string> OwnLogLines() {
    const auto file = platform::ProgramDir() / "log" /
                      (platform::ProgramPath().filename().string() +
                       platform::FormatDateTime("yyyymmdd", platform::Now()) + ".log");
    // Other processes may write to the same day's log. The delimiters on both sides keep process
    // 12 from matching lines of 123 or 4123.
    const std::string pid = "]" + std::to_string(platform::CurrentProcessId()) + "|";
    std::vector<std::string> own;
    for (const auto& line : push_test::ReadLines(file))
      if (line.find(pid) != std::string::npos) own.push_back(line);
    return own;
  }
};

TEST_F(ProtocolTest, HostGetsItsSlash) {
  protocol.SetHost("http://h/api");
  EXPECT_EQ(protocol.Host(), "http://h/api/");
  protocol.SetHost("http://h/api/");
  EXPECT_EQ(protocol.Host(), "http://h/api/");
}

TEST_F(ProtocolTest, AppkeyIsSha1OfIdSecretAndTimestamp) {
  // The three parts are joined without a separator, and the expected digest comes from the fake
  // server's helper and not from the code under test.
  EXPECT_EQ(push::MakeAppkey("app1", "s3cr3t", "1700000000000"),
            fakeserver::OpenSslSha1Upper("app1s3cr3t1700000000000"));
  // A character above 127 counts as one "?".
  EXPECT_EQ(push::MakeAppkey("app\xE4\xB8\xAD", "s", "1"), fakeserver::OpenSslSha1Upper("app?s1"));
  // The time stamp counts local wall-clock milliseconds.
  const auto before = platform::NowLocalUnixMilliseconds();
  // The stamp is enclosed by two clock readings, so the check needs no tolerance.
  const auto stamp = std::stoll(push::MakeTimestamp());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, platform::NowLocalUnixMilliseconds());
}

TEST_F(ProtocolTest, RequestShapeOfBothConsumerKinds) {
  auto login = push_test::MakeLoginConsumer(dataDir, R"(["9111","9222"])");
  login->SetOffset(4294967300LL);  // beyond 32 bits
  auto guest = push_test::MakeGuestConsumer(dataDir, "[]");
  // One empty batch is queued for each consumer; the login consumer asks first, so its request is
  // at index 0 and the guest's at index 1.
  server.QueueBatch("[]");
  server.QueueBatch("[]");
  push::TVLMessageList messages;
  const auto loginResult = Obtain(*login, messages);
  const auto guestResult = Obtain(*guest, messages);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
  EXPECT_TRUE(loginResult.Success);
  EXPECT_TRUE(guestResult.Success);
  EXPECT_EQ(loginResult.Offset, 4294967300LL);  // an empty batch leaves the offset

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/relative/message");
  EXPECT_EQ(requests[0].Param("offset"), "4294967300");
  EXPECT_EQ(requests[0].Param("area"), "110100");
  EXPECT_EQ(requests[0].Param("receiverType"), "2");
  EXPECT_EQ(requests[0].Param("receivers"), R"(["9111","9222"])");
  // The raw body fixes the parameter order and the percent encoding: %5B and %5D are the brackets,
  // %22 the quote and %2C the comma.
  EXPECT_EQ(requests[0].body,
            "appId=app1&offset=4294967300&area=110100&receiverType=2&receivers=%5B%229111%22%2C%229222%22%5D");
  EXPECT_EQ(requests[1].path, "/v1/anonymous/relative/message");
  EXPECT_EQ(requests[1].Param("offset"), "0");
  // The guest's record does hold a receiver type and receivers, yet neither may be sent.
  EXPECT_FALSE(requests[1].HasParam("receiverType"));
  EXPECT_FALSE(requests[1].HasParam("receivers"));
  EXPECT_EQ(login->GetLastError(), "");

  // The state file was saved; the secrets never reach the log in the clear.
  EXPECT_TRUE(std::filesystem::exists(dataDir / login->GetDataId() / push::kConsumerInternalFileName));
  // The key depends on the time stamp, so it is taken from the recorded request and not computed
  // here.
  const std::string appkey = requests[1].Header("Appkey");
  // The searches below would also pass on an empty log. Finding the token line, which shows only
  // the start of the token, proves that the right log was read.
  bool sawTokenLine = false;
  for (const auto& line : OwnLogLines()) {
    EXPECT_EQ(line.find("tok-1234567890"), std::string::npos) << line;
    EXPECT_EQ(line.find(appkey), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cr3t-value"), std::string::npos) << line;
    sawTokenLine = sawTokenLine || line.find("当前请求token：tok-") != std::string::npos;
  }
  EXPECT_TRUE(sawTokenLine);
}

TEST_F(ProtocolTest, AnswersAndErrorsGoIntoTheLastError) {
  auto consumer = push_test::MakeLoginConsumer(dataDir);
  // A starting offset other than zero shows that neither a failure nor an empty batch moves or
  // resets it.
  consumer->SetOffset(7);
  struct Case {
    Reply reply;
    bool success;
    std::string error;
    std::string message;
  };
  // The message code may be a number or a string and ends up as text. Without a message member the
  // whole body becomes the error message, as it does for an answer that has no success member or
  // is not JSON. HTTP failures and timeouts are reported as "Exception" with a text of their own.
  const std::vector<Case> cases = {
      {{200, R"({"success":false,"messageCode":401})"}, false, "401", R"({"success":false,"messageCode":401})"},
      {{200, R"({"success":false,"messageCode":"500","message":"denied"})"}, false, "500", "denied"},
      {{200, "{}"}, false, "EIdReadTimeout", "{}"},
      {{200, "<html>error page</html>", "text/html"}, false, "EIdReadTimeout", "<html>error page</html>"},
      {{500, "boom", "text/plain"}, false, "Exception", "连接服务器失败!错误信息：500"},
      {{200, R"({"success":true,"data":[]})", "application/json", std::chrono::milliseconds(2500)}, false,
       "Exception", "连接超时!"},
      {{200, R"({"success":true,"data":[]})"}, true, "", ""},
  };
  // The delayed reply takes 2500 ms against this limit of 1000 ms, so that case must time out.
  protocol.SetRequestTimeout(1000);
  for (const auto& c : cases) {
    // Every case starts with an old error, so the successful one at the end proves that success
    // clears it.
    consumer->SetLastError("stale");
    server.QueueFetch(c.reply);
    push::TVLMessageList messages;
    const auto result = Obtain(*consumer, messages);
    EXPECT_EQ(result.Success, c.success) << c.reply.body;
    EXPECT_EQ(result.Offset, 7) << c.reply.body;
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(consumer->GetLastError(), c.error) << c.reply.body;
    EXPECT_EQ(consumer->GetLastErrorMsg(), c.message) << c.reply.body;
  }
  // An empty answer leaves the last error alone.
  consumer->SetLastError("kept");
  // This body has no characters at all, unlike the "{}" case above, which does set an error.
  server.QueueFetch({200, ""});
  push::TVLMessageList messages;
  Obtain(*consumer, messages);
  EXPECT_EQ(consumer->GetLastError(), "kept");
}

TEST_F(ProtocolTest, BatchOffsetIsTheLastItemsId) {
  auto consumer = push_test::MakeGuestConsumer(dataDir);
  // The middle id is the largest, so the expected offset of 12 can only come from the last item
  // and not from a maximum. The last item cancels message 10, which arrives in the same batch and
  // must come out marked as discarded.
  server.QueueBatch(R"([{"msgId":10,"bizType":"n"},{"msgId":4294967311,"bizType":"n"},
                        {"msgId":12,"bizType":"xms.cancel","customContent":{"msgIdList":[10]}}])");
  push::TVLMessageList messages;
  const auto result = Obtain(*consumer, messages);
  EXPECT_TRUE(result.Success);
  EXPECT_EQ(result.Offset, 12);
  ASSERT_EQ(messages.size(), 3u);  // the cancel message is kept too
  EXPECT_EQ(messages[1]->GetMsgId(), 4294967311LL);
  EXPECT_EQ(Json::parse(messages[0]->AsJson())["isDiscard"], true);
}

TEST_F(ProtocolTest, ReceiptsOfBothKinds) {
  auto login = push_test::MakeLoginConsumer(dataDir, R"(["9111"])");
  auto guest = push_test::MakeGuestConsumer(dataDir, "[]");
  push::TFeedbackInfo receipt;
  receipt.SetMsgId(4294967297LL);
  receipt.SetStatus(2);
  receipt.SetFilePath("/files/a.pdf");
  std::string errorMsg, errorCode;
  // No reply is queued for these two calls, so the fake server answers with its default, which
  // counts as accepted.
  EXPECT_TRUE(protocol.DoFeedback(*login, receipt, errorMsg, errorCode));
  EXPECT_TRUE(protocol.DoFeedback(*guest, receipt, errorMsg, errorCode));
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/message/4294967297/feedback");
  // The id travels in the path and not in the body. A login receipt names its receivers as a real
  // array, although the consumer was given them as text; a guest receipt sends the mac instead and
  // has no appId.
  EXPECT_EQ(Json::parse(requests[0].body), Json::parse(R"({"executorIdType":"2","executorIdList":["9111"],
            "status":2,"filePath":"/files/a.pdf","area":"110100","appId":"app1"})"));
  EXPECT_EQ(requests[1].path, "/v1/anonymous/message/4294967297/feedback");
  EXPECT_EQ(Json::parse(requests[1].body),
            Json::parse(R"({"status":2,"filePath":"/files/a.pdf","area":"3200","mac":"00-11-22-33-44-55"})"));

  // Refused, not JSON, HTTP failure.
  server.QueueFeedback({200, R"({"success":false,"messageCode":"404","message":"no such message"})"});
  EXPECT_FALSE(protocol.DoFeedback(*login, receipt, errorMsg, errorCode));
  EXPECT_EQ(errorCode, "404");
  EXPECT_EQ(errorMsg, "no such message");
  server.QueueFeedback({200, "<html/>", "text/html"});
  EXPECT_FALSE(protocol.DoFeedback(*login, receipt, errorMsg, errorCode));
  // An answer that is not JSON is handed back whole as the error message.
  EXPECT_EQ(errorMsg, "<html/>");
  server.QueueFeedback({503, "busy", "text/plain"});
  EXPECT_FALSE(protocol.DoFeedback(*login, receipt, errorMsg, errorCode));
  EXPECT_EQ(errorMsg, "连接服务器失败!错误信息：503");
}

}  // namespace

namespace {

// The same protocol object calls the server twice, first without and then with its certificate
// configured, so the CA setting is the only thing that turns failure into success.
TEST(ProtocolTls, PrivateServerNeedsItsCaConfigured) {
  const auto cert = push_test::MakeSelfSignedCert(vltest::TempDir() / "tls");
  FakeMessageServer server(fakeserver::ServerConsumer{}, cert.cert, cert.key);
  server.Start();
  const auto serviceDir = vltest::TempDir() / "service";
  push::TProtocol protocol(serviceDir);
  protocol.SetHost(server.BaseUrl());
  std::filesystem::create_directories(serviceDir);
  bigtable::TMsgTable table(serviceDir / "data.db");
  auto consumer = push_test::MakeLoginConsumer(serviceDir / "data");
  push::TVLMessageList messages;
  push::ObtainResult result;

  protocol.DoObtain(*consumer, messages, table, result);
  EXPECT_EQ(consumer->GetLastError(), "Exception");
  // The connection must fail during the handshake, before any request with its headers is sent; an
  // error on the client side alone would not prove that.
  EXPECT_TRUE(server.Requests().empty()) << "the token reached an unverified server";

  // The certificate is self-signed and therefore serves as its own CA. The setting takes effect on
  // the next call without a new protocol object.
  protocol.SetCAFile(cert.cert);
  server.QueueBatch(R"([{"msgId":9}])");
  protocol.DoObtain(*consumer, messages, table, result);
  // The successful call also clears the error left by the refused one.
  EXPECT_EQ(consumer->GetLastError(), "");
  EXPECT_TRUE(result.Success);
  EXPECT_EQ(result.Offset, 9);
  EXPECT_TRUE(server.Violations().empty());
}

}  // namespace
