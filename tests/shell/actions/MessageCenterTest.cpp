// The `msg` actions over a fake client library whose answers each test
// sets: the consumer set-up, the background pulls, the error text, the
// receipts, and the answers without a library.
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "ActionsFixture.h"
#include "shell/actions/uMessageCenter.h"

using namespace actionstest;
using nlohmann::json;

namespace {

const char* const kPulled = "添加异步执行[后台拉消息]成功";

json Answer(const std::string& text) { return json::parse(text); }

json Messages(int n, const std::string& type) {
  json messages = json::array();
  for (int i = 0; i < n; ++i) messages.push_back({{"bizType", type}, {"msgId", std::to_string(i)}});
  return messages;
}

class Msg : public Actions {};

}  // namespace

TEST_F(Msg, TheFirstGetMessageRegistersAGuestAndAnswersTheFilteredMessages) {
  json stored = Messages(2, "notice");
  stored.push_back({{"bizType", "xms.cancel"}, {"msgId", "9"}});
  api.Set("messages", stored.dump());
  const json answer = Answer(Page("msg.GetMessage", {TVarRec::Str("notice"), TVarRec::Int(10), TVarRec::Int(0)}));
  EXPECT_EQ(answer["paramTypes"], json::parse("[4,0,0]"));
  EXPECT_EQ(json::parse(answer["paramValues"][0].get<std::string>()), Messages(2, "notice"));
  EXPECT_EQ(answer["paramValues"][1], 2);
  EXPECT_EQ(answer["paramValues"][2], 1);
  // No user: a guest, area "4400" + "0000" cut to six, the fixed times.
  EXPECT_EQ(api.Records("setConfig"),
            std::vector<std::string>{"msg-app|msg-app||2|||00-11-22-33-44-55||440000|30|60"});
  EXPECT_EQ(api.Records("fetches").front(), "0123456789abcdef0123456789abcdef|notice|10");
  // With a caller number the read runs on the worker and answers by it.
  fake.RaiseEvent(9, "msg.GetMessage", 41, webView,
                  PackCallParams({TVarRec::Str("notice"), TVarRec::Int(10), TVarRec::Int(0)}));
  ASSERT_TRUE(vltest::WaitUntil([&] { return !fake.Records("answers").empty(); }));
  const std::string line = fake.Records("answers").front();
  ASSERT_EQ(line.rfind("41\t", 0), 0u) << line;
  EXPECT_EQ(Answer(line.substr(3))["paramValues"][1], 2);
}

TEST_F(Msg, AShortArrayQueuesAPullAtEveryCallALongerOneOnlyAtATypesFirstCall) {
  api.Set("array", "[]");
  for (int i = 0; i < 3; ++i) Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)});
  EXPECT_EQ(LogCount(kPulled), 3u);

  api.Set("array", Messages(2, "b").dump());
  for (int i = 0; i < 3; ++i) Page("msg.GetMessage", {TVarRec::Str("b"), TVarRec::Int(5), TVarRec::Int(0)});
  EXPECT_EQ(LogCount(kPulled), 4u);
  // Another type is new again; type "a", pulled before, is not.
  Page("msg.GetMessage", {TVarRec::Str("c"), TVarRec::Int(5), TVarRec::Int(0)});
  Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)});
  EXPECT_EQ(LogCount(kPulled), 5u);
  // The offset form reads from the given offset and queues nothing.
  const json answer =
      Answer(Page("msg.GetMessageOffset", {TVarRec::Str("b"), TVarRec::Int(5), TVarRec::Int(100)}));
  EXPECT_EQ(answer["paramValues"][1], 100);
  EXPECT_EQ(answer["paramValues"][2], 100);
  EXPECT_EQ(LogCount(kPulled), 5u);
}

TEST_F(Msg, TheBackgroundPullFetchesFromTheServerAndNotifiesThePage) {
  fake.RegisterAfter("MessageNotify", 0);
  api.Set("messages", Messages(1, "notice").dump());
  Page("msg.GetMessage", {TVarRec::Str("notice"), TVarRec::Int(10), TVarRec::Int(0)});
  ASSERT_TRUE(vltest::WaitUntil([&] { return !fake.Records("registered").empty(); }));
  EXPECT_EQ(fake.Records("registered").front(), "MessageNotify\t4:notice\t4:" + Messages(1, "notice").dump());
  EXPECT_EQ(api.Records("httpFetches").size(), 1u);
}

TEST_F(Msg, ALoginRegistersAgainAsALoginConsumerAndACompanyListOnceMore) {
  Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)});
  const std::string login = Page("app.login", {TVarRec::Str(R"({"loginName":"demo","password":"demo-pass"})")});
  EXPECT_EQ(json::parse(login)["Logined"], true);
  Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)});
  auto configs = api.Records("setConfig");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[1], "msg-app|msg-app||1|10001|demo-token-10001|00-11-22-33-44-55||440000|30|60");
  // The same token again changes nothing; a company list registers again.
  EXPECT_EQ(dispatch.CallActionFun("msg.SetCurUserToken", {TVarRec::Str("demo-token-10001")}), "true");
  Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)});
  EXPECT_EQ(api.Records("setConfig").size(), 2u);
  EXPECT_EQ(Page("msg.SetMsgEnterprise", {TVarRec::Str("91440000A;91440000B")}), "true");
  Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)});
  configs = api.Records("setConfig");
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_NE(configs[2].find("|91440000A;91440000B|"), std::string::npos) << configs[2];
  EXPECT_EQ(Page("msg.SetMsgEnterprise"), "false");
  EXPECT_EQ(Page("msg.SetCurUserToken"), "false");
  // The token reaches the library but never the log.
  for (const std::string& line : fake.Records("log")) EXPECT_EQ(line.find("demo-token"), std::string::npos) << line;
}

// The background pull can take a changed company list first; the page's own
// read that comes while that pull registers again waits for it and reads on
// the new registration, not on the one it replaces.
TEST_F(Msg, AReadDuringTheBackgroundPullsRegistrationWaitsAndReadsOnTheNewOne) {
  Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)});
  ASSERT_EQ(api.Records("setConfig").size(), 1u);
  const std::string renewed = "fedcba9876543210fedcba9876543210";
  api.Set("uniRegID", renewed);
  api.Set("holdSetConfig", "1");
  EXPECT_EQ(Page("msg.SetMsgEnterprise", {TVarRec::Str("91440000A")}), "true");
  ASSERT_TRUE(dispatch.QueueNotifyTask("后台拉消息", NTMsg, {TVarRec::Str("bg"), TVarRec::Int(5), TVarRec::Int(0)}));
  // The background pull is inside its registration, held there.
  ASSERT_TRUE(vltest::WaitUntil([&] { return api.Records("setConfig").size() == 2; }));

  // The hold ends once the page's read is back, or after a moment while it
  // waits. The moment only decides how soon a read that does not wait would
  // be caught; a read that waits passes however late the hold ends.
  std::promise<void> pageBack;
  std::jthread release([&, back = pageBack.get_future()] {
    back.wait_for(std::chrono::milliseconds(500));
    api.Set("holdSetConfig", "0");
  });
  Page("msg.GetMessage", {TVarRec::Str("page"), TVarRec::Int(5), TVarRec::Int(0)});
  pageBack.set_value();
  release.join();

  const auto configs = api.Records("setConfig");
  ASSERT_EQ(configs.size(), 2u);  // the page did not register a third time
  EXPECT_NE(configs[1].find("|91440000A|"), std::string::npos) << configs[1];
  const auto fetches = api.Records("fetches");
  const auto page = std::find_if(fetches.begin(), fetches.end(), [](const std::string& line) {
    return line.find("|page|") != std::string::npos;
  });
  ASSERT_NE(page, fetches.end());
  EXPECT_EQ(*page, renewed + "|page|5");
}

TEST_F(Msg, AnEmptyArrayWithANetworkErrorBecomesTheErrorText) {
  api.Set("array", "[]");
  api.Set("errorCode", "500");
  api.Set("errorMsg", "服务器错误");
  const json answer = Answer(Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)}));
  EXPECT_EQ(answer["paramValues"][0], "ErrorCode= 500 ErrorMsg=服务器错误");
  // Messages stay messages when an error is left over.
  api.Set("array", Messages(1, "a").dump());
  const json later = Answer(Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)}));
  EXPECT_EQ(later["paramValues"][0], Messages(1, "a").dump());
  EXPECT_EQ(Page("msg.GetMessage", {TVarRec::Str("InnerGetMsg"), TVarRec::Int(5), TVarRec::Int(0)}), "");
}

TEST_F(Msg, ReceiptsCarryTheWhole64BitIdAndNeedTwoParameters) {
  const json answer = Answer(Page("msg.SendMsgReceipt", {TVarRec::Str("5000000001"), TVarRec::Int(1)}));
  EXPECT_EQ(answer["paramTypes"], json::parse("[0]"));
  EXPECT_EQ(answer["paramValues"][0], 0);
  EXPECT_EQ(api.Records("receipts"), std::vector<std::string>{"0123456789abcdef0123456789abcdef|5000000001|1"});
  const json single = Answer(Page("msg.SendMsgReceipt", {TVarRec::Int(7)}));
  EXPECT_EQ(single["paramValues"][0], 0);
  EXPECT_EQ(api.Records("receipts").size(), 1u);
}

TEST_F(Msg, WithoutTheLibraryNothingIsQueuedAndReceiptsFail) {
  TConsumerHelper::ReplaceInstance(std::make_unique<TConsumerHelper>(vltest::TempDir() / "none" / "libVLPNSApi.so"));
  const json answer = Answer(Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(12),
                                                     TVarRec::Int(3)}));
  EXPECT_EQ(answer["paramValues"], json::parse(R"(["",12,3])"));
  EXPECT_EQ(LogCount(kPulled), 0u);
  EXPECT_EQ(dispatch.PendingMessageTasks(), 0u);
  const json receipt = Answer(Page("msg.SendMsgReceipt", {TVarRec::Int(1), TVarRec::Int(1)}));
  EXPECT_EQ(receipt["paramValues"][0], -1);
}

TEST_F(Msg, ARefusedSetUpIsTriedAgainAtEveryRead) {
  api.Set("setConfigResult", "-1");
  api.Set("messages", Messages(1, "a").dump());
  for (int i = 0; i < 2; ++i) {
    const json answer = Answer(Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(7)}));
    EXPECT_EQ(answer["paramValues"], json::parse(R"(["",7,0])"));
  }
  EXPECT_EQ(api.Records("setConfig").size(), 2u);
  EXPECT_TRUE(api.Records("fetches").empty());
  EXPECT_EQ(LogCount(kPulled), 0u);
  api.Set("setConfigResult", "0");
  const json answer = Answer(Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(7)}));
  EXPECT_EQ(answer["paramValues"][0], Messages(1, "a").dump());
  EXPECT_EQ(api.Records("setConfig").size(), 3u);
}

// The area code is the configured one with "0000", cut to six characters:
// never padded beyond what it has, neither in the set-up nor in its log line.
TEST_F(Msg, TheAreaCodeIsTheConfiguredOneWithFourZerosCutToSix) {
  api.Set("setConfigResult", "-1");  // refused: every read sets up again
  const struct {
    const char* configured;
    const char* area;
  } cases[] = {{"", "0000"}, {"4", "40000"}, {"44", "440000"}, {"4400123", "440012"}};
  for (const auto& c : cases) {
    fake.SetConfig("StaticConfig", "EnviParams", "areaCode", c.configured);
    Page("msg.GetMessage", {TVarRec::Str("a"), TVarRec::Int(5), TVarRec::Int(0)});
    const std::string record = api.Records("setConfig").back();
    EXPECT_EQ(record.find('\0'), std::string::npos) << c.configured;
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t bar = record.find('|', start);
      fields.push_back(record.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    ASSERT_GE(fields.size(), 9u) << record;
    EXPECT_EQ(fields[8], c.area) << c.configured;
    const std::string logged = std::string("areaCode = ") + c.area + " AccountType=";
    const auto log = fake.Records("log");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(logged) != std::string::npos;
    })) << c.configured;
  }
}
