// The reading exports over real data.db files written by the record-file
// database's writer (in this process, or in a second process while the
// library reads).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <set>
#include <thread>

#include "FakeService.h"
#include "LibraryUnderTest.h"
#include "base/BigTableLib/MsgTable.h"
#include "push/Common/jsonModel.h"

namespace {

namespace fs = std::filesystem;
using namespace vlpnsapi_test;
using push::Json;

const std::string kId = "00112233445566778899aabbccddeeff";
const std::u16string kWideId = u"00112233445566778899aabbccddeeff";

fs::path Db() { return TLibrary::ConsumerDir(kId) / "data.db"; }

// One stored message: its business type and the msgId in its JSON.
struct Msg {
  std::string bizType;
  int64_t msgId;
};

void Store(const std::vector<Msg>& messages) {
  fs::create_directories(Db().parent_path());
  bigtable::TMsgTable table(Db());
  for (const auto& m : messages) {
    table.Insert();
    table.SetMsgID(m.msgId);
    table.SetBizType(m.bizType);
    table.SetMessageText(push::WriteJson(Json{{"msgId", m.msgId}, {"bizType", m.bizType}, {"status", 0}}));
    table.Commit();
  }
  table.SaveFile(true);
}

// The msgIds of one result array, in its order.
std::vector<int64_t> MsgIds(const std::string& array) {
  std::vector<int64_t> ids;
  for (const auto& m : Json::parse(array)) ids.push_back(m["msgId"].get<int64_t>());
  return ids;
}

using Ids = std::vector<int64_t>;

class ReadExports : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(TLibrary::ConsumerDir(kId));
    vltest::WriteFile(TLibrary::ConsumerDir(kId) / "Consumer.json", R"({"UniRegID":")" + kId + R"(","RegisterType":2})");
  }

  // FetchEx into `got`; the result code.
  int32_t FetchEx(const std::string& bizType, int count, TCollected& got, int64_t& begin, int64_t& end,
                  TBuffer& params, TQueryFilter filter = nullptr) {
    const auto biz = W(bizType);
    return lib.FetchEx(kWideId.c_str(), biz.c_str(), count, &TCollected::Callback, &got, &begin, &end, &params,
                       filter);
  }
  int32_t FetchOffsetEx(int count, int64_t offset, TCollected& got, int64_t& end, TBuffer& params) {
    return lib.FetchOffsetEx(kWideId.c_str(), u"", count, offset, &TCollected::Callback, &got, &end, &params,
                             nullptr);
  }
  int32_t FetchAEx(int64_t beginOffset, TCollected& got, int64_t& retBegin, int64_t& retEnd, int64_t& count,
                   TBuffer& params, const std::string& bizType = "") {
    const auto biz = W(bizType);
    void* user = &got;
    return lib.FetchAEx(kWideId.c_str(), biz.c_str(), beginOffset, &TCollected::Callback, &user, &retBegin, &retEnd,
                        &count, &params, nullptr);
  }

  TLibrary lib;
  TFakeService service{TLibrary::Dir()};  // answers the heartbeats
};

TEST_F(ReadExports, FetchExGivesTheNewestFirstWithTheirOffsets) {
  Store({{"A", 11}, {"B", 12}, {"A", 13}, {"A", 14}, {"B", 15}});
  TCollected got;
  int64_t begin = -1, end = -1;
  TBuffer params("untouched");
  ASSERT_EQ(FetchEx("", 3, got, begin, end, params), 0);
  ASSERT_EQ(got.arrays.size(), 1u);
  EXPECT_EQ(MsgIds(got.arrays[0]), (Ids{15, 14, 13}));
  EXPECT_EQ(begin, 5);
  EXPECT_EQ(end, 3);
  EXPECT_EQ(params.Text(), "untouched");
  // The stored text is parsed and written again in the compact form.
  EXPECT_EQ(got.arrays[0].substr(0, 2), "[{");
  EXPECT_EQ(got.arrays[0].find(' '), std::string::npos);

  TCollected none;
  ASSERT_EQ(FetchEx("", 0, none, begin, end, params), 0);
  EXPECT_EQ(none.arrays, std::vector<std::string>{"[]"});
  EXPECT_EQ(begin, 0);
  EXPECT_EQ(end, 0);
  // Fetch is FetchEx without a filter.
  TCollected plain;
  ASSERT_EQ(lib.Fetch(kWideId.c_str(), u"B", 10, &TCollected::Callback, &plain, &begin, &end, &params), 0);
  EXPECT_EQ(MsgIds(plain.arrays.at(0)), (Ids{15, 12}));
  EXPECT_TRUE(service.Requests("SIGNAL").empty());  // Fetch sends no heartbeat
}

TEST_F(ReadExports, BusinessTypesMatchWholeItemsOfTheList) {
  Store({{"A", 1}, {"B", 2}, {"XB", 3}, {"", 4}, {"AB", 5}, {"b", 6}, {"A;B", 7}});
  // A message without a business type (4) passes every list.
  const std::pair<std::string, Ids> cases[] = {
      {"A;B", {4, 2, 1}},       // not XB, AB nor the lower-case b
      {"B", {4, 2}},            // a tail of XB is not XB
      {"XB;", {4, 3}},
      {";", {4}},               // an empty item names no type
      {"", {7, 6, 5, 4, 3, 2, 1}},  // no list: every type
      {"C", {4}},
  };
  for (const auto& [list, expected] : cases) {
    TCollected got;
    int64_t begin, end;
    TBuffer params;
    ASSERT_EQ(FetchEx(list, 100, got, begin, end, params), 0) << list;
    EXPECT_EQ(MsgIds(got.arrays.at(0)), expected) << list;
  }
}

TEST_F(ReadExports, TheHostFilterSeesEachParsedMessage) {
  Store({{"A", 1}, {"A", 2}, {"B", 3}, {"A", 4}, {"A", 5}, {"A", 6}});
  static std::vector<int64_t> seen;
  seen.clear();
  TQueryFilter even = [](const nlohmann::json* message) {
    seen.push_back((*message)["msgId"].get<int64_t>());
    return (*message)["msgId"].get<int64_t>() % 2 == 0 && (*message)["bizType"] == "A";
  };
  TCollected got;
  int64_t begin, end;
  TBuffer params;
  ASSERT_EQ(FetchEx("A", 2, got, begin, end, params, even), 0);
  EXPECT_EQ(MsgIds(got.arrays.at(0)), (Ids{6, 4}));
  EXPECT_EQ(seen, (Ids{6, 5, 4}));  // only what passed the type test, and no further than needed
  EXPECT_EQ(begin, 6);
  EXPECT_EQ(end, 4);
}

TEST_F(ReadExports, AFailingCallbackOrFilterStaysInsideTheLibrary) {
  Store({{"A", 1}});
  TQueryFilter throwing = [](const nlohmann::json*) -> bool { throw std::runtime_error("filter broke"); };
  TCollected got;
  int64_t begin, end;
  TBuffer params;
  EXPECT_EQ(FetchEx("", 5, got, begin, end, params, throwing), -1);
  EXPECT_EQ(params.Text(), "ErrorMsg=Fetch失败，错误信息：filter broke");
  EXPECT_TRUE(got.arrays.empty());

  TJsonArrayCallback throwingCallback = [](const char16_t*, void*) { throw 42; };
  TBuffer params2;
  EXPECT_EQ(lib.FetchEx(kWideId.c_str(), u"", 5, throwingCallback, nullptr, &begin, &end, &params2, nullptr), -1);
  EXPECT_EQ(params2.Text(), "ErrorMsg=Fetch失败，错误信息：unknown exception");
}

VLTEST_CHILD_MAIN(appender) {
  // Appends one message every few milliseconds, as the service does while
  // it fetches.
  const int count = std::stoi(args.at(0));
  for (int i = 0; i < count; ++i) {
    AppendMessages(Db().parent_path(), 1, "A");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return 0;
}

TEST_F(ReadExports, PagingBackWhileTheServiceAppendsNeverRepeats) {
  AppendMessages(Db().parent_path(), 95, "A");
  auto writer = vltest::SpawnChild("appender", {"200"});

  TCollected got;
  int64_t begin = 0, end = 0;
  TBuffer params;
  ASSERT_EQ(FetchEx("A", 10, got, begin, end, params), 0);
  std::vector<int64_t> seen = MsgIds(got.arrays.at(0));
  const int64_t newestAtStart = seen.front();
  int64_t offset = end;
  for (int page = 0; page < 100 && offset > 1; ++page) {
    TCollected next;
    int64_t nextEnd = -1;
    ASSERT_EQ(FetchOffsetEx(10, offset, next, nextEnd, params), 0);
    const auto ids = MsgIds(next.arrays.at(0));
    ASSERT_FALSE(ids.empty());
    ASSERT_LT(nextEnd, offset);  // offsets only go down
    seen.insert(seen.end(), ids.begin(), ids.end());
    offset = nextEnd;
  }
  EXPECT_EQ(writer.Wait(), 0);
  // Every message up to the newest seen at the start, each once, newest first.
  std::vector<int64_t> expected;
  for (int64_t id = newestAtStart; id >= 1000; --id) expected.push_back(id);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(service.Requests("SIGNAL").empty());
  EXPECT_EQ(service.Requests("SIGNAL").back().values.at("Consumer"), kId);
}

TEST_F(ReadExports, SeveralHostThreadsReadWhileTheServiceAppends) {
  AppendMessages(Db().parent_path(), 20, "A");
  auto writer = vltest::SpawnChild("appender", {"100"});
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        TCollected got;
        int64_t a = 0, b = 0, c = 0;
        TBuffer params;
        const int32_t result = t % 2 == 0 ? FetchEx("A", 10, got, a, b, params) : FetchAEx(10, got, a, b, c, params);
        // Each view is whole: newest first, no gaps, nothing repeated.
        const auto ids = result == 0 && got.arrays.size() == 1 ? MsgIds(got.arrays[0]) : Ids{};
        bool ordered = !ids.empty();
        for (size_t k = 1; k < ids.size(); ++k) ordered = ordered && ids[k] == ids[k - 1] - 1;
        if (!ordered) ++failures;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(failures, 0);
}

TEST_F(ReadExports, FetchOffsetExStartsBelowTheOffset) {
  Store({{"A", 1}, {"A", 2}, {"A", 3}, {"A", 4}, {"A", 5}});
  {
    bigtable::TMsgTable table(Db());
    table.Delete(3);
    table.SaveFile(true);
  }
  const std::tuple<int64_t, int, Ids, int64_t> cases[] = {
      {5, 10, {4, 2, 1}, 1},   // the record at the offset itself is not returned
      {3, 1, {2}, 2},          // a removed record: the nearest older one starts
      {0, 10, {}, 0},          // no record has id 0
      {1, 10, {}, 1},          // nothing older than the first
      {99, 2, {5, 4}, 4},      // beyond the newest: from the newest
      {(int64_t{7} << 32) | 5, 10, {4, 2, 1}, 1},  // only the low 32 bits count
  };
  for (const auto& [offset, count, expected, expectedEnd] : cases) {
    TCollected got;
    int64_t end = -1;
    TBuffer params;
    ASSERT_EQ(FetchOffsetEx(count, offset, got, end, params), 0) << offset;
    EXPECT_EQ(MsgIds(got.arrays.at(0)), expected) << offset;
    EXPECT_EQ(end, expected.empty() ? offset : expectedEnd) << offset;
  }
  TCollected plain;
  int64_t end;
  TBuffer params;
  ASSERT_EQ(lib.FetchOffset(kWideId.c_str(), u"A", 2, 4, &TCollected::Callback, &plain, &end, &params), 0);
  EXPECT_EQ(MsgIds(plain.arrays.at(0)), (Ids{2, 1}));
}

TEST_F(ReadExports, FetchAExFindsOnlyNewerMessagesNewestFirst) {
  AppendMessages(Db().parent_path(), 5, "A");  // msgIds 1000..1004, ids 1..5
  int64_t retBegin, retEnd, count;
  {
    TCollected got;
    TBuffer params;
    ASSERT_EQ(FetchAEx(0, got, retBegin, retEnd, count, params), 0);
    EXPECT_EQ(MsgIds(got.arrays.at(0)), (Ids{1004, 1003, 1002, 1001, 1000}));  // from the first ever stored
    EXPECT_EQ(retBegin, 5);
    EXPECT_EQ(retEnd, 1);
    EXPECT_EQ(count, 5);
  }
  {  // nothing new
    TCollected got;
    TBuffer params;
    ASSERT_EQ(FetchAEx(5, got, retBegin, retEnd, count, params), 0);
    EXPECT_EQ(got.arrays, std::vector<std::string>{"[]"});
    EXPECT_EQ(retBegin, 5);
    EXPECT_EQ(retEnd, 5);
    EXPECT_EQ(count, 0);
  }
  // The service stores more in another process.
  auto writer = vltest::SpawnChild("appender", {"3"});
  ASSERT_EQ(writer.Wait(), 0);
  AppendMessages(Db().parent_path(), 2, "B");
  {
    TCollected got;
    TBuffer params;
    ASSERT_EQ(FetchAEx(5, got, retBegin, retEnd, count, params, "A"), 0);
    EXPECT_EQ(MsgIds(got.arrays.at(0)), (Ids{1007, 1006, 1005}));
    EXPECT_EQ(retBegin, 8);
    EXPECT_EQ(retEnd, 6);
    EXPECT_EQ(count, 3);
  }
  {  // FetchA hands on the value UserData points to
    TCollected got;
    void* user = &got;
    TBuffer params;
    ASSERT_EQ(lib.FetchA(kWideId.c_str(), u"B", 8, &TCollected::Callback, &user, &retBegin, &retEnd, &count, &params),
              0);
    EXPECT_EQ(MsgIds(got.arrays.at(0)), (Ids{1009, 1008}));
  }
  EXPECT_GE(service.Requests("SIGNAL").size(), 4u);
}

TEST_F(ReadExports, AnEmptyTableAnswersWithoutCallback) {
  Store({});
  TCollected got;
  int64_t retBegin, retEnd, count;
  TBuffer params("untouched");
  ASSERT_EQ(FetchAEx(0, got, retBegin, retEnd, count, params), 0);
  EXPECT_TRUE(got.arrays.empty());
  EXPECT_EQ(params.Text(), "untouched");
}

TEST_F(ReadExports, MissingFilesAndForeignIdentifiers) {
  fs::remove(Db());
  {  // no data.db yet: 0, a text, no callback
    TCollected got;
    int64_t begin, end;
    TBuffer params;
    EXPECT_EQ(FetchEx("", 10, got, begin, end, params), 0);
    EXPECT_EQ(params.Text(), "ErrorMsg=data.db不存在");
    EXPECT_TRUE(got.arrays.empty());
    EXPECT_FALSE(fs::exists(Db()));  // a reader never creates the file
  }
  Store({{"A", 1}});
  fs::remove(TLibrary::ConsumerDir(kId) / "Consumer.json");
  {  // no Consumer.json: the paging exports refuse and send no heartbeat
    TCollected got;
    int64_t a, b, c;
    TBuffer p1, p2;
    EXPECT_EQ(FetchOffsetEx(10, 1, got, a, p1), -1);
    EXPECT_EQ(p1.Text(), "UniRegID传入错误");
    EXPECT_EQ(FetchAEx(0, got, a, b, c, p2), -1);
    EXPECT_EQ(p2.Text(), "UniRegID传入错误");
    EXPECT_TRUE(got.arrays.empty());
    EXPECT_TRUE(service.Requests("SIGNAL").empty());
  }
  {  // an identifier that would lead out of the data folder
    TCollected got;
    int64_t begin, end;
    TBuffer params;
    EXPECT_EQ(lib.FetchEx(u"../../VLPNS/data/x", u"", 10, &TCollected::Callback, &got, &begin, &end, &params, nullptr),
              -1);
    EXPECT_EQ(params.Text(), "UniRegID传入错误");
  }
}

TEST_F(ReadExports, ADamagedDatabaseAnswersMinusOne) {
  Store({{"A", 1}, {"A", 2}, {"A", 3}});
  const std::string good = vltest::ReadFile(Db());
  const std::pair<const char*, std::string> damages[] = {
      {"garbage", std::string(4096, '\x5a')},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"trailer overwritten", good.substr(0, good.size() - 24) + std::string(24, '\xff')},
  };
  for (const auto& [what, bytes] : damages) {
    vltest::WriteFile(Db(), bytes);
    TCollected got;
    int64_t begin, end, a, b, c;
    TBuffer p1, p2, p3, p4;
    EXPECT_EQ(FetchEx("", 10, got, begin, end, p1), -1) << what;
    EXPECT_TRUE(p1.Text().starts_with("ErrorMsg=Fetch失败，错误信息：")) << what << p1.Text();
    EXPECT_EQ(FetchOffsetEx(10, 3, got, a, p2), -1) << what;
    EXPECT_TRUE(p2.Text().starts_with("ErrorMsg=FetchOffset失败，错误信息：")) << what;
    EXPECT_EQ(FetchAEx(0, got, a, b, c, p3), -1) << what;
    EXPECT_TRUE(p3.Text().starts_with("ErrorMsg=FetchA失败，错误信息：")) << what;
    const std::u16string query = u"[{\"key\":\"BizType\",\"value\":[\"A\"]}]";
    EXPECT_EQ(lib.FilterQuery(kWideId.c_str(), query.c_str(), &TCollected::Callback, &got, &p4), -1) << what;
    EXPECT_TRUE(got.arrays.empty()) << what;
    EXPECT_EQ(vltest::ReadFile(Db()), bytes) << what;  // the reader changed nothing
  }
}

// The library's log lines so far, all days together.
std::string LibraryLog() {
  std::string text;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(TLibrary::Dir() / "log", error))
    if (entry.path().filename().string().starts_with("VLPNSApi")) text += vltest::ReadFile(entry.path());
  return text;
}

// A stored text that is not JSON, and one nested deeper than the parser
// takes (an earlier version stored such): each reading export skips them,
// logs them and answers the other messages.
TEST_F(ReadExports, AStoredMessageThatDoesNotReadIsSkippedAndLogged) {
  Store({{"A", 1}});
  {
    bigtable::TMsgTable table(Db());
    const std::pair<int64_t, std::string> unreadable[] = {
        {2, "{not json"},
        {3, R"({"msgId":3,"bizType":"A","deep":)" + std::string(300, '[') + std::string(300, ']') + "}"},
    };
    for (const auto& [msgId, text] : unreadable) {
      table.Insert();
      table.SetMsgID(msgId);
      table.SetBizType("A");
      table.SetMessageText(text);
      table.Commit();
    }
    table.SaveFile(true);
  }
  Store({{"A", 4}});

  TCollected got;
  int64_t begin = -1, end = -1;
  TBuffer params("untouched");
  ASSERT_EQ(FetchEx("", 10, got, begin, end, params), 0) << params.Text();
  EXPECT_EQ(MsgIds(got.arrays.at(0)), (Ids{4, 1}));
  EXPECT_EQ(begin, 4);
  EXPECT_EQ(end, 1);

  TCollected older;
  ASSERT_EQ(FetchOffsetEx(10, 4, older, end, params), 0) << params.Text();
  EXPECT_EQ(MsgIds(older.arrays.at(0)), Ids{1});
  EXPECT_EQ(end, 1);

  TCollected newer;
  int64_t retBegin = -1, retEnd = -1, count = -1;
  ASSERT_EQ(FetchAEx(0, newer, retBegin, retEnd, count, params), 0) << params.Text();
  EXPECT_EQ(MsgIds(newer.arrays.at(0)), (Ids{4, 1}));
  EXPECT_EQ(count, 2);

  TCollected found;
  const std::u16string query = u"[{\"key\":\"BizType\",\"value\":[\"A\"]}]";
  ASSERT_EQ(lib.FilterQuery(kWideId.c_str(), query.c_str(), &TCollected::Callback, &found, &params), 0)
      << params.Text();
  EXPECT_EQ(MsgIds(found.arrays.at(0)), (Ids{1, 4}));
  EXPECT_EQ(params.Text(), "untouched");

  const std::string log = LibraryLog();
  for (const char* line : {"Fetch 跳过记录2：", "Fetch 跳过记录3：", "FetchOffset 跳过记录3：", "FetchA 跳过记录2：",
                           "FilterQuery 跳过记录3："})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Records of earlier versions hold raw line breaks and tabs inside their
// strings; the service reads them, and so do the reading exports.
TEST_F(ReadExports, StoredTextsWithRawLineBreaksAreRead) {
  Store({{"A", 1}});
  {
    bigtable::TMsgTable table(Db());
    table.Insert();
    table.SetMsgID(2);
    table.SetBizType("A");
    table.SetMessageText("{\"msgId\":2,\"bizType\":\"A\",\"content\":\"line one\r\nline\ttwo\"}");
    table.Commit();
    table.SaveFile(true);
  }
  int64_t begin = -1, end = -1;
  TCollected got;
  TBuffer params("untouched");
  ASSERT_EQ(FetchEx("", 10, got, begin, end, params), 0) << params.Text();
  ASSERT_EQ(got.arrays.size(), 1u);
  const Json array = Json::parse(got.arrays[0]);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0]["content"], "line one\r\nline\ttwo");

  TCollected older;
  int64_t olderEnd = -1;
  ASSERT_EQ(FetchOffsetEx(10, 3, older, olderEnd, params), 0) << params.Text();
  EXPECT_EQ(MsgIds(older.arrays.at(0)), (Ids{2, 1}));
  TCollected newer;
  int64_t retBegin, retEnd, count;
  ASSERT_EQ(FetchAEx(0, newer, retBegin, retEnd, count, params), 0) << params.Text();
  EXPECT_EQ(MsgIds(newer.arrays.at(0)), (Ids{2, 1}));
  TCollected found;
  ASSERT_EQ(lib.FilterQuery(kWideId.c_str(), uR"([{"key":"MsgID","value":[2]}])", &TCollected::Callback, &found,
                            &params),
            0);
  EXPECT_EQ(MsgIds(found.arrays.at(0)), (Ids{2}));
}

TEST_F(ReadExports, FilterQueryByKeyValues) {
  Store({{"B", 1}, {"A", 2}, {"B", 3}, {"A", 4}, {"C", 5}});
  struct Case {
    const char* keyValues;
    int32_t result;
    Ids ids;
  } cases[] = {
      {R"([{"key":"BizType","value":["A","B"]}])", 0, {2, 4, 1, 3}},  // A's first, then B's
      {R"([{"key":"BizType","value":["Z","B"]}])", 0, {}},             // nothing when the first finds nothing
      {R"([{"key":"BizType","value":["C"]},{"key":"BizType","value":["A"]}])", 0, {5}},  // later objects ignored
      {R"([{"key":"MsgID","value":[3,"3"]}])", 0, {3}},                // number and text find the same record
      {R"([{"key":"MsgID","value":["4"]}])", 0, {4}},                  // numeric text counts as the number
      {R"([{"key":"MsgID","value":["2",5]}])", 0, {2, 5}},
      {R"([{"key":"MsgID","value":["4x"]}])", 0, {}},                  // not a number: no id matches
      {R"([{"key":"MsgID","value":[4,1]}])", 0, {4, 1}},
      {R"([{"key":"BizType","value":[]}])", 0, {}},
      {"", 0, {}},
      {"[]", 0, {}},
      {R"([{"key":"NoSuchField","value":["A"]}])", -1, {}},
      {R"({"key":"BizType","value":["A"]})", -1, {}},                  // not an array
      {R"([{"key":"BizType","value":"A"}])", -1, {}},
      {"[{", -1, {}},
  };
  for (const auto& c : cases) {
    TCollected got;
    TBuffer params("untouched");
    const std::u16string query = W(c.keyValues);
    EXPECT_EQ(lib.FilterQuery(kWideId.c_str(), query.c_str(), &TCollected::Callback, &got, &params), c.result)
        << c.keyValues;
    if (c.result == 0) {
      ASSERT_EQ(got.arrays.size(), 1u) << c.keyValues;
      EXPECT_EQ(MsgIds(got.arrays[0]), c.ids) << c.keyValues;
      EXPECT_EQ(params.Text(), "untouched");
    } else {
      EXPECT_TRUE(got.arrays.empty());
      EXPECT_TRUE(params.Text().starts_with("ErrorMsg=Fetch失败，错误信息：")) << params.Text();
    }
  }
}


// Every reading export once, each line "<export> <result> <callbacks>
// <aFuncParams>".
std::string ReadWithEveryExport(TLibrary& lib) {
  std::string lines;
  const auto note = [&](const char* name, int32_t result, const TCollected& got, const TBuffer& params) {
    lines += std::string(name) + " " + std::to_string(result) + " " + std::to_string(got.arrays.size()) + " " +
             params.Text() + "\n";
  };
  const auto cb = &TCollected::Callback;
  int64_t a = 0, b = 0, c = 0;
  {
    TCollected got;
    TBuffer params;
    note("Fetch", lib.Fetch(kWideId.c_str(), u"", 10, cb, &got, &a, &b, &params), got, params);
  }
  {
    TCollected got;
    TBuffer params;
    note("FetchEx", lib.FetchEx(kWideId.c_str(), u"", 10, cb, &got, &a, &b, &params, nullptr), got, params);
  }
  {
    TCollected got;
    TBuffer params;
    note("FetchOffset", lib.FetchOffset(kWideId.c_str(), u"", 10, 3, cb, &got, &a, &params), got, params);
  }
  {
    TCollected got;
    TBuffer params;
    note("FetchOffsetEx", lib.FetchOffsetEx(kWideId.c_str(), u"", 10, 3, cb, &got, &a, &params, nullptr), got,
         params);
  }
  {
    TCollected got;
    void* user = &got;
    TBuffer params;
    note("FetchA", lib.FetchA(kWideId.c_str(), u"", 0, cb, &user, &a, &b, &c, &params), got, params);
  }
  {
    TCollected got;
    void* user = &got;
    TBuffer params;
    note("FetchAEx", lib.FetchAEx(kWideId.c_str(), u"", 0, cb, &user, &a, &b, &c, &params, nullptr), got, params);
  }
  {
    TCollected got;
    TBuffer params;
    note("FilterQuery", lib.FilterQuery(kWideId.c_str(), uR"([{"key":"BizType","value":["A"]}])", cb, &got, &params),
         got, params);
  }
  return lines;
}

// What ReadWithEveryExport gives when each export refuses a data.db that
// cannot be opened, for `reason`.
std::string RefusedByEveryExport(const std::string& reason) {
  const std::string cause = "data.db无法读取：cannot open " + Db().string() + ": " + reason;
  std::string lines;
  for (const auto& [name, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"Fetch", "Fetch"}, {"FetchEx", "Fetch"}, {"FetchOffset", "FetchOffset"}, {"FetchOffsetEx", "FetchOffset"},
           {"FetchA", "FetchA"}, {"FetchAEx", "FetchA"}, {"FilterQuery", "Fetch"}})
    lines += name + " -1 0 ErrorMsg=" + prefix + "失败，错误信息：" + cause + "\n";
  return lines;
}

// A host loading the library (the test's copy, by path): args[0] receives
// what every reading export answers, with no descriptor left when args[1]
// is "1", and then, the limit lifted, what FetchEx reads.
VLTEST_CHILD_MAIN(host_reader) {
  TLibrary lib(TLibrary::Dir() / "libVLPNSApi.so");
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return 20;
  const bool limited = args.at(1) == "1";
  if (limited) {
    const int lowestFree = ::dup(2);  // every descriptor below it is in use
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (lowestFree < 0 || ::setrlimit(RLIMIT_NOFILE, &none) != 0) return 21;
  }
  std::string lines = ReadWithEveryExport(lib);
  if (limited) {
    if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) return 22;
    TCollected got;
    int64_t begin = 0, end = 0;
    TBuffer params;
    lines += "then " + std::to_string(lib.FetchEx(kWideId.c_str(), u"", 10, &TCollected::Callback, &got, &begin,
                                                  &end, &params, nullptr));
    for (const std::string& array : got.arrays) lines += " " + array;
  }
  vltest::WriteFile(args.at(0), lines);
  return 0;
}

// A data.db that is there but cannot be opened is no empty list: every
// reading export answers -1 with the system's reason and calls no
// callback. Once the fault is gone the messages read again.
TEST_F(ReadExports, ADatabaseThatCannotBeOpenedAnswersMinusOneWithTheReason) {
  Store({{"A", 1}, {"A", 2}, {"A", 3}});
  const fs::path kept = TLibrary::ConsumerDir(kId) / "kept.db";
  struct Staging {
    const char* what;
    std::string reason;
    std::function<void()> fault, lift;  // none: the host's own limit
  };
  std::vector<Staging> stagings = {
      {"a link to the file", "Too many levels of symbolic links",
       [&] {
         fs::rename(Db(), kept);
         fs::create_symlink(kept, Db());
       },
       [&] {
         fs::remove(Db());
         fs::rename(kept, Db());
       }},
      {"a FIFO", "No such device or address",
       [&] {
         fs::rename(Db(), kept);
         ASSERT_EQ(::mkfifo(Db().c_str(), 0600), 0);
       },
       [&] {
         fs::remove(Db());
         fs::rename(kept, Db());
       }},
  };
  if (::geteuid() == 0)  // only root gives a file away
    stagings.push_back({"another user's file", "Operation not permitted",
                        [&] { ASSERT_EQ(::chown(Db().c_str(), 65534, 65534), 0); },
                        [&] { ASSERT_EQ(::chown(Db().c_str(), 0, 0), 0); }});
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens files of its own for its checks and
  // reports false errors when no descriptor is left.
  stagings.push_back({"no descriptor left", "Too many open files", nullptr, nullptr});
#endif
  for (const Staging& staging : stagings) {
    SCOPED_TRACE(staging.what);
    const fs::path out = vltest::TempDir() / "answers.txt";
    fs::remove(out);
    if (staging.fault) staging.fault();
    vltest::Child host = vltest::SpawnChild("host_reader", {out.string(), staging.fault ? "0" : "1"});
    const int exit = host.Wait(vltest::kHangBound);  // a reader that blocks shows as -1
    if (exit == -1) host.Kill(SIGKILL);
    EXPECT_EQ(exit, 0);
    if (staging.lift) staging.lift();
    const std::string answers = fs::exists(out) ? vltest::ReadFile(out) : "";
    if (staging.fault) {
      EXPECT_EQ(answers, RefusedByEveryExport(staging.reason));
      // Lifted: the messages read again.
      TCollected got;
      int64_t begin, end;
      TBuffer params;
      EXPECT_EQ(FetchEx("", 10, got, begin, end, params), 0) << params.Text();
      ASSERT_EQ(got.arrays.size(), 1u);
      EXPECT_EQ(MsgIds(got.arrays[0]), (Ids{3, 2, 1}));
    } else {
      const std::string refused = RefusedByEveryExport(staging.reason);
      EXPECT_EQ(answers.substr(0, refused.size()), refused);
      // The limit lifted, the same host reads the messages.
      const std::string then = answers.size() > refused.size() ? answers.substr(refused.size()) : "";
      ASSERT_TRUE(then.starts_with("then 0 [")) << then;
      EXPECT_EQ(MsgIds(then.substr(7)), (Ids{3, 2, 1}));
    }
  }
}

// The reading exports send the heartbeat but do not wait long for its
// answer: the service answers it only after the consumer's running fetch,
// and while every pipe worker is busy a connection waits in the backlog.
TEST(ReadExportsBusyService, HeartbeatsDoNotBlockTheReads) {
  using namespace std::chrono_literals;
  fs::create_directories(TLibrary::ConsumerDir(kId));
  vltest::WriteFile(TLibrary::ConsumerDir(kId) / "Consumer.json", R"({"UniRegID":")" + kId + R"(","RegisterType":2})");
  Store({{"A", 1}, {"A", 2}, {"A", 3}});
  TLibrary lib;
  TFakeService service(TLibrary::Dir(), 1);  // one worker
  service.HoldSignals();

  std::atomic<int> done{0};
  std::vector<std::vector<int64_t>> pages(2);
  std::vector<int32_t> results(2, -2);
  std::thread reader([&] {
    // The first heartbeat occupies the only worker, the second one waits in
    // the backlog; both reads still answer.
    TCollected older;
    int64_t end = -1;
    TBuffer params;
    results[0] =
        lib.FetchOffsetEx(kWideId.c_str(), u"", 10, 3, &TCollected::Callback, &older, &end, &params, nullptr);
    if (!older.arrays.empty()) pages[0] = MsgIds(older.arrays[0]);
    ++done;
    TCollected newer;
    void* user = &newer;
    int64_t retBegin, retEnd, count;
    results[1] = lib.FetchAEx(kWideId.c_str(), u"", 1, &TCollected::Callback, &user, &retBegin, &retEnd, &count,
                              &params, nullptr);
    if (!newer.arrays.empty()) pages[1] = MsgIds(newer.arrays[0]);
    ++done;
  });
  const bool finished = vltest::WaitUntil([&] { return done == 2; }, vltest::kHangBound);
  // The heartbeat is still held in the service while the reads are done.
  EXPECT_EQ(service.SignalsHeld(), 1);
  service.ReleaseSignals();
  reader.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(pages[0], (Ids{2, 1}));
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(pages[1], (Ids{3, 2}));
  // Both heartbeats reach the service once the worker is free.
  EXPECT_TRUE(vltest::WaitUntil([&] { return service.Requests("SIGNAL").size() == 2; }, vltest::kHangBound));
}

}  // namespace
