// The configuration and command exports, through the library loaded by path,
// against a pipe server that answers like the service (in this process), a
// stand-in VLPNS program beside the library, or nothing at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "FakeService.h"
#include "LibraryUnderTest.h"
#include "PushTestSupport.h"
#include "platform/Process.h"
#include "push/Common/jsonModel.h"

namespace {

namespace fs = std::filesystem;
using namespace vlpnsapi_test;
using push::Json;

// GoogleTest builds a new fixture for each test, so every test gets its own library object. As a
// member, lib also outlives the locals of the test body, so a TFakeService declared in a test is
// gone before the library object is.
class ConfigExports : public ::testing::Test {
 protected:
  TLibrary lib;
};

// Each case spoils one value of otherwise complete arguments and expects the message for that
// value. No service runs here, so a check made after the pipe was tried would end in the timeout
// text seen in SetConfigWithoutServiceOrProgramTimesOut, not in these messages.
TEST_F(ConfigExports, SetConfigRefusesMissingValuesBeforeTouchingThePipe) {
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer, so the table can hold the
    // changes themselves.
    void (*change)(TConfigArgs&);
    const char* message;
  } cases[] = {
      {"no account type", [](TConfigArgs& a) { a.accountType = ""; }, "AccountType不能为空"},
      {"login without token", [](TConfigArgs& a) { a.token = ""; }, "Token不能为空"},
      {"login without name", [](TConfigArgs& a) { a.accountName = ""; }, "AccountName不能为空"},
      {"guest without MAC", [](TConfigArgs& a) { a.accountType = "2", a.mac = ""; }, "MAC不能为空"},
      {"guest without secret", [](TConfigArgs& a) { a.accountType = "0", a.appSecret = ""; }, "AppSecret不能为空"},
      {"no application", [](TConfigArgs& a) { a.appId = ""; }, "AppID不能为空"},
      {"no area", [](TConfigArgs& a) { a.area = ""; }, "AreaCode不能为空！"},
  };
  for (const auto& c : cases) {
    // Built anew in each round, so that the value blanked by one case does not carry over into the
    // next.
    TConfigArgs args;
    c.change(args);
    // The preset id shows that a refused call leaves the id buffer alone, while the message goes
    // to params.
    TBuffer id("unchanged"), params;
    EXPECT_EQ(CallSetConfig(lib, args, id, params), -1) << c.what;
    EXPECT_EQ(params.Text(), std::string("ErrorMsg=SetConfig失败，错误信息：") + c.message) << c.what;
    EXPECT_EQ(id.Text(), "unchanged") << c.what;
  }
}

TEST_F(ConfigExports, SetConfigSendsTheConsumerRecordOfEitherKind) {
  TFakeService service(TLibrary::Dir());
  struct Case {
    // Only the exact text "1" counts as a login account. Unknown text such as "x", and even " 1"
    // with a leading blank, is registered as a guest, and the type still reaches the service as it
    // was given.
    std::string accountType;
    bool login;
  } cases[] = {{"1", true}, {"2", false}, {"0", false}, {"x", false}, {" 1", false}};
  for (const auto& c : cases) {
    TConfigArgs args;
    args.accountType = c.accountType;
    // The preset text would be replaced by any write, so finding it again after the call proves
    // that success leaves the message buffer as it was.
    TBuffer id, params("untouched");
    ASSERT_EQ(CallSetConfig(lib, args, id, params), 0) << c.accountType;
    EXPECT_EQ(params.Text(), "untouched");
    // MD5 of the UTF-8 bytes, computed by the md5sum tool.
    const std::string expectedId =
        push_test::ToolMd5Hex(args.appId + args.area + (c.login ? args.accountName : args.mac));
    EXPECT_EQ(id.Text(), expectedId) << c.accountType;

    const auto requests = service.Requests("SETCONFIG");
    ASSERT_FALSE(requests.empty());
    // The service collects the requests of all rounds, so the last one belongs to this case.
    EXPECT_EQ(requests.back().values.at("AccountType"), c.accountType);
    // The record travels as JSON text inside one value of the request, so it has to be parsed
    // before its fields can be compared.
    const Json record = Json::parse(requests.back().values.at("Consumer"));
    EXPECT_EQ(record["UniRegID"], expectedId);
    EXPECT_EQ(record["AppId"], "app-1");
    EXPECT_EQ(record["Area"], "110000");
    EXPECT_EQ(record["EventPlan"], 30);
    EXPECT_EQ(record["Timeout"], 60);
    EXPECT_EQ(record["RceiverType"], "2");
    // Receivers is a string that holds a JSON array, not an array itself, so it is compared as
    // text, brackets and quotes included.
    EXPECT_EQ(record["Receivers"], R"(["91110000A","91110000B"])");
    EXPECT_GT(record["LastFetchTime"].get<double>(), 40000.0);  // a date of this century
    if (c.login) {
      EXPECT_EQ(record["RegisterType"], 1);
      EXPECT_EQ(record["Token"], "tok-123");
      EXPECT_EQ(record["AccountName"], "张三");
      // The fields of the other kind must be absent, not just empty: a login record has no Mac and
      // a guest record has no Token.
      EXPECT_FALSE(record.contains("Mac"));
    } else {
      EXPECT_EQ(record["RegisterType"], 2);
      EXPECT_EQ(record["Mac"], args.mac);
      EXPECT_EQ(record["AppSecret"], "s3cret");
      EXPECT_FALSE(record.contains("Token"));
    }
  }
}

TEST_F(ConfigExports, CompanyArrayBecomesTheReceiversList) {
  TFakeService service(TLibrary::Dir());
  // Empty items vanish, so "A;;B" gives two receivers and ";;" gives an empty list, still written
  // as "[]". In the quoted case the outer quotes delimit the item and each doubled quote stands
  // for one: "say ""hi""" becomes say "hi", whose quotes JSON then escapes with backslashes.
  const std::pair<std::string, std::string> cases[] = {
      {"A;;B", R"(["A","B"])"},
      {"", "[]"},
      {";;", "[]"},
      {"A B;C", R"(["A","B","C"])"},          // blanks separate items too
      {R"("A B";C)", R"(["A B","C"])"},       // a quoted item keeps its blank
      {R"("say ""hi""")", R"(["say \"hi\""])"},
      {" A ; B ;", R"(["A","B"])"},
  };
  for (const auto& [company, receivers] : cases) {
    TConfigArgs args;
    args.company = company;
    TBuffer id, params;
    ASSERT_EQ(CallSetConfig(lib, args, id, params), 0) << company;
    const Json record = Json::parse(service.Requests("SETCONFIG").back().values.at("Consumer"));
    EXPECT_EQ(record["Receivers"], receivers) << company;
  }
}

TEST_F(ConfigExports, RefusedSetConfigGivesTheServiceError) {
  TFakeService service(TLibrary::Dir());
  service.refuseSetConfig = "Consumer.json无法保存";
  TBuffer id, params;
  EXPECT_EQ(CallSetConfig(lib, TConfigArgs{}, id, params), -1);
  // The service sends no ErrorCode with this refusal, and the missing value shows as an empty code
  // part instead of dropping out of the text.
  EXPECT_EQ(params.Text(), "ErrorCode=;ErrorMsg=Consumer.json无法保存");
  // The id, 32 hex digits of MD5, is handed out even though the service refused the record, so a
  // filled id buffer is no sign of success. Callers must go by the return value.
  EXPECT_EQ(id.Text().size(), 32u);
}

TEST_F(ConfigExports, SetConfigWithoutServiceOrProgramTimesOut) {
  TBuffer id, params;
  // A steady clock, since a change of the system time during the wait would spoil the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallSetConfig(lib, TConfigArgs{}, id, params), -1);
  // A first wait of 1 s and four more after the failed start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(params.Text(), "ErrorCode=258;ErrorMsg=The wait operation timed out.");
  // The id is computed from the arguments alone, so it arrives even when no service could be
  // reached.
  EXPECT_EQ(id.Text(), push_test::ToolMd5Hex("app-1110000张三"));
}

// The stand-in program as VLPNS beside the library; stopped at the end.
class StandInService : public ConfigExports {
 protected:
  // The library object already exists at this point, but the program only has to be in place
  // before the first call that needs a service. copy_file without options fails if VLPNS is
  // already there, so an earlier copy must not be left in the folder.
  void SetUp() override {
    fs::copy_file(vltest::BinDir() / "vlpnsapi_stand_in_service", TLibrary::Dir() / "VLPNS");
  }
  static size_t OursRunning() { return ServicesBesideLibraryRunning(); }
  // Runs after a failed ASSERT too, so a service started by the library does not live on into the
  // next test. The stop file is written first, then the services are ended.
  void TearDown() override {
    vltest::WriteFile(TLibrary::Dir() / "stop", "");
    EndServicesBesideLibrary();
  }
};

// The steps build on one another: SetConfig starts the service and registers the consumer, the
// fetch stores messages for it, and only then is there something for FetchEx to read.
TEST_F(StandInService, SetConfigStartsTheServiceAndTheCommandsReachIt) {
  TBuffer id, params;
  ASSERT_EQ(CallSetConfig(lib, TConfigArgs{}, id, params), 0) << params.Text();
  const std::string uniRegID = id.Text();
  ASSERT_EQ(OursRunning(), 1u);
  // The service keeps the consumer in its folder beside the library.
  const Json record = Json::parse(vltest::ReadFile(TLibrary::ConsumerDir(uniRegID) / "Consumer.json"));
  EXPECT_EQ(record["UniRegID"], uniRegID);

  const std::u16string wideId = W(uniRegID);
  TBuffer fetchParams("untouched");
  EXPECT_EQ(lib.HttpRequestFetch(wideId.c_str(), &fetchParams), 0);
  EXPECT_EQ(fetchParams.Text(), "untouched");
  // The fetch stored messages the library now reads.
  TCollected got;
  int64_t begin = -1, end = -1;
  TBuffer readParams;
  // One callback delivers the three messages together as a single array. The offsets run
  // downwards, beginning at 3 and ending at 1.
  ASSERT_EQ(lib.FetchEx(wideId.c_str(), u"", 10, &TCollected::Callback, &got, &begin, &end, &readParams, nullptr), 0);
  ASSERT_EQ(got.arrays.size(), 1u);
  EXPECT_EQ(Json::parse(got.arrays[0]).size(), 3u);
  EXPECT_EQ(begin, 3);
  EXPECT_EQ(end, 1);

  TBuffer receiptParams("untouched");
  EXPECT_EQ(lib.SendMsgReceipt(wideId.c_str(), 1002, 2, &receiptParams), 0);
  TBuffer code("untouched"), message("untouched");
  lib.GetLastNetFetchError(wideId.c_str(), &code, &message);
  EXPECT_EQ(code.Text(), "E42");
  EXPECT_EQ(message.Text(), "网络连接超时");

  // A second SetConfig finds the service running: no second instance.
  TBuffer id2, params2;
  ASSERT_EQ(CallSetConfig(lib, TConfigArgs{}, id2, params2), 0);
  EXPECT_EQ(OursRunning(), 1u);
}

TEST_F(StandInService, TheDemoHostDrivesTheWholeRoad) {
  // Output into a file: the service the demo starts keeps the demo's
  // standard output open.
  const fs::path out = vltest::TempDir() / "demo.txt";
  // The file redirection stands before 2>&1, so error output goes to the same file and appears in
  // the failure messages below.
  const std::string command = (vltest::BinDir() / "vlpnsapi_demo").string() + " " +
                              (TLibrary::Dir() / "libVLPNSApi.so").string() + " > " + out.string() + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = vltest::ReadFile(out);
  EXPECT_EQ(status, 0) << output;
  // Each text is searched for on its own, so this checks that every step was reported, but not in
  // which order.
  for (const char* step : {"SetConfig: 0 UniRegID=", "HttpRequestFetch: 0", "FetchEx: 0 offsets 3..2",
                           "FetchOffsetEx page 2 from 2: 0 to 1", "SendMsgReceipt 1002: 0", "done"})
    EXPECT_NE(output.find(step), std::string::npos) << step << "\n" << output;
  // The service started by the demo keeps running after the demo has ended; TearDown stops it.
  EXPECT_EQ(OursRunning(), 1u);
}

TEST_F(ConfigExports, CommandsSendTheirValuesAndReportAnswers) {
  TFakeService service(TLibrary::Dir());
  TBuffer id, params;
  ASSERT_EQ(CallSetConfig(lib, TConfigArgs{}, id, params), 0);
  const std::u16string known = W(id.Text());
  // Has the form of a real id, 32 hex digits, so the request reaches the service and it is the
  // service that does not know it.
  const std::u16string unknown = u"0123456789abcdef0123456789abcdef";

  {  // HTTPFETCH for a consumer the service does not know: an empty answer.
    TBuffer out;
    // The empty answer has no Success value, which reads as false, and no error texts, which read
    // as empty. That gives -1 and a message with both parts blank.
    EXPECT_EQ(lib.HttpRequestFetch(unknown.c_str(), &out), -1);
    EXPECT_EQ(out.Text(), "ErrorCode=;ErrorMsg=");
    EXPECT_EQ(service.Requests("HTTPFETCH").back().values.at("Consumer"), platform::Utf16ToUtf8(unknown));
  }
  {  // FEEDBACK carries the receipt as JSON text inside FeedInfo.
    TBuffer out("untouched");
    EXPECT_EQ(lib.SendMsgReceipt(known.c_str(), 77, 3, &out), 0);
    EXPECT_EQ(out.Text(), "untouched");
    const auto feedback = service.Requests("FEEDBACK").back();
    EXPECT_EQ(feedback.values.at("Consumer"), id.Text());
    EXPECT_EQ(feedback.values.at("FeedbackIsText"), "1");
    // Both sides are parsed before the comparison, so key order and blanks do not matter. FilePath
    // is sent as an empty string although the call has no path to give.
    EXPECT_EQ(Json::parse(feedback.values.at("Receipt")), Json::parse(R"({"MsgId":77,"Status":3,"FilePath":""})"));
  }
  {  // A refused receipt.
    // Set only after the accepted receipt above, because the refusal stays in force for every
    // later FEEDBACK on this service.
    service.feedbackErrorCode = "401";
    service.feedbackErrorMsg = "令牌失效";
    TBuffer out;
    EXPECT_EQ(lib.SendMsgReceipt(known.c_str(), 77, 3, &out), -1);
    EXPECT_EQ(out.Text(), "ErrorCode=401;ErrorMsg=令牌失效");
  }
  {  // LASTNETERROR for an unknown consumer: only the message.
    TBuffer code("untouched"), message("untouched");
    lib.GetLastNetFetchError(unknown.c_str(), &code, &message);
    // An answer did arrive, so both buffers are written, and the missing code replaces "untouched"
    // with empty text. Without a service both would stay as they were, as
    // CommandsWithoutServiceReportTheWaitTimeout shows.
    EXPECT_EQ(code.Text(), "");
    EXPECT_EQ(message.Text(), platform::Utf16ToUtf8(unknown) + "不存在！");
  }
}

TEST_F(ConfigExports, LongAnswersAreCutToTheDocumentedBuffer) {
  TFakeService service(TLibrary::Dir());
  // 1000 characters that need a surrogate pair each, after one ASCII letter,
  // so the cut falls inside a pair.
  std::string longText = "x";
  for (int i = 0; i < 1000; ++i) longText += "😀";
  service.lastErrorMsg = longText;
  service.lastErrorCode = std::string(2000, '7');
  TBuffer id, params;
  ASSERT_EQ(CallSetConfig(lib, TConfigArgs{}, id, params), 0);
  const std::u16string known = W(id.Text());
  TBuffer code, message;
  lib.GetLastNetFetchError(known.c_str(), &code, &message);

  // One character of the buffer is kept for the terminating zero, so at most kTextBufferChars - 1
  // digits of the 2000 come through.
  EXPECT_EQ(code.Wide(), std::u16string(kTextBufferChars - 1, u'7'));
  const std::u16string got = message.Wide();
  // 'x' and 255 whole pairs fill 511 units; nothing of a split pair remains.
  EXPECT_EQ(got.size(), 511u);
  // Half a surrogate pair has no valid UTF-8 form, so a text that survives the round trip
  // unchanged holds whole pairs only. The next check confirms that it ends on the second half of a
  // pair.
  EXPECT_EQ(platform::Utf8ToUtf16(platform::Utf16ToUtf8(got)), got);
  EXPECT_EQ(got.back(), W("😀").back());
  // Past the documented size the buffers must still hold their '#' filling, which shows that
  // nothing was written there. std::addressof yields the object itself even where a type overloads
  // the & operator.
  for (const TBuffer* b : {std::addressof(code), std::addressof(message)})
    for (size_t i = kTextBufferChars; i < b->Data().size(); ++i) ASSERT_EQ(b->Data()[i], u'#') << i;
}

// The same missing service is reported in three ways: SendMsgReceipt gives an ErrorMsg without a
// code, HttpRequestFetch a bare text, and GetLastNetFetchError leaves both buffers alone.
TEST_F(ConfigExports, CommandsWithoutServiceReportTheWaitTimeout) {
  const std::u16string id = u"0123456789abcdef0123456789abcdef";
  TBuffer receipt;
  EXPECT_EQ(lib.SendMsgReceipt(id.c_str(), 1, 2, &receipt), -1);
  EXPECT_EQ(receipt.Text(), "ErrorMsg=The wait operation timed out.");
  TBuffer fetch;
  EXPECT_EQ(lib.HttpRequestFetch(id.c_str(), &fetch), -1);
  EXPECT_EQ(fetch.Text(), "IPC服务连接不上");
  TBuffer code("untouched"), message("untouched");
  lib.GetLastNetFetchError(id.c_str(), &code, &message);
  EXPECT_EQ(code.Text(), "untouched");
  EXPECT_EQ(message.Text(), "untouched");
}

TEST_F(ConfigExports, AttachToMsgDBCopiesAGuestsMessagesOnce) {
  TFakeService service(TLibrary::Dir());
  TConfigArgs guest;
  guest.accountType = "2";
  TBuffer guestId, params;
  ASSERT_EQ(CallSetConfig(lib, guest, guestId, params), 0);
  TBuffer loginId;
  // The same application and area as the guest, but hashed with the account name instead of the
  // MAC, so this is a second consumer with its own folder.
  ASSERT_EQ(CallSetConfig(lib, TConfigArgs{}, loginId, params), 0);
  AppendMessages(TLibrary::ConsumerDir(guestId.Text()), 4, "notice");

  const std::u16string guestWide = W(guestId.Text()), loginWide = W(loginId.Text());
  {
    TBuffer out;
    // Only a guest may be the source: the login consumer is known to the service and is still
    // refused.
    EXPECT_EQ(lib.AttachToMsgDB(loginWide.c_str(), u"app-1", u"李四", &out), -1);
    EXPECT_EQ(out.Text(), "ErrorMsg=原账号不是游客账号！");
  }
  {
    TBuffer out;
    // Text that is not an id, here a relative path, gets an error of its own.
    EXPECT_EQ(lib.AttachToMsgDB(u"../../etc", u"app-1", u"李四", &out), -1);
    EXPECT_EQ(out.Text(), "ErrorMsg=UniRegID传入错误");
  }
  // The target folder is named by the MD5 of application and account without the area, unlike the
  // id that SetConfig gives out.
  const fs::path target = TLibrary::ConsumerDir(push_test::ToolMd5Hex("app-1李四"));
  TBuffer out("untouched");
  ASSERT_EQ(lib.AttachToMsgDB(guestWide.c_str(), u"app-1", u"李四", &out), 0);
  EXPECT_EQ(out.Text(), "untouched");
  EXPECT_EQ(vltest::ReadFile(target / "data.db"),
            vltest::ReadFile(TLibrary::ConsumerDir(guestId.Text()) / "data.db"));

  // The target exists now: a later attach copies nothing.
  const std::string before = vltest::ReadFile(target / "data.db");
  // The source grows by two messages, so a second copy would make the target differ from the bytes
  // saved above.
  AppendMessages(TLibrary::ConsumerDir(guestId.Text()), 2, "notice");
  EXPECT_EQ(lib.AttachToMsgDB(guestWide.c_str(), u"app-1", u"李四", &out), 0);
  EXPECT_EQ(vltest::ReadFile(target / "data.db"), before);
}

}  // namespace
