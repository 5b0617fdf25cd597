// The shell's message filter, and the client-library binding without its
// library and with a library that lacks an export.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/actions/ConsumerHelper.h"
#include "support/TestSupport.h"

using namespace shell;
using nlohmann::json;

namespace {

// Calls the message filter and the client-library wrapper directly, without a dispatcher or a
// framework. KeepMessage takes the current time as an argument, so a table of cases can run
// against one fixed moment, while MessageQueryFilter reads the clock and gets dates far to either
// side of it. The wrapper tests fill their output variables with marker values first, which shows
// whether a failing call leaves, clears or overwrites them.
struct FilterCase {
  const char* name;
  json message;
  bool kept;
};

}  // namespace

TEST(MessageFilter, KeepsAndDropsByTypeDiscardAndExpiry) {
  const std::string now = "2026-06-15 12:00:00";
  // Type and isDiscard are matched without regard to case. An xctp message is dropped when
  // discarded or past its time, a 000000_ZYTZ message when discarded, and xms.cancel even with
  // isDiscard false; other types stay whatever these fields say. Expiry is strict: at 12:00:00 a
  // message of 11:59:59 goes and one of 12:00:00 stays.
  const FilterCase cases[] = {
      {"xctp expired", {{"bizType", "xctp"}, {"expireTime", "2026-06-15 11:59:59"}}, false},
      {"xctp expires now", {{"bizType", "xctp"}, {"expireTime", "2026-06-15 12:00:00"}}, true},
      {"xctp in the future", {{"bizType", "xctp"}, {"expireTime", "2027-01-01 00:00:00"}}, true},
      {"xctp without expireTime", {{"bizType", "xctp"}}, true},
      {"xctp empty expireTime", {{"bizType", "xctp"}, {"expireTime", ""}}, true},
      {"XCTP expired, other case", {{"bizType", "XCTP"}, {"expireTime", "2020-01-01 00:00:00"}}, false},
      {"xctp discarded, future", {{"bizType", "xctp"}, {"isDiscard", "True"}, {"expireTime", "2099-01-01 00:00:00"}},
       false},
      {"xctp isDiscard false", {{"bizType", "xctp"}, {"isDiscard", "false"}}, true},
      {"ZYTZ TRUE", {{"bizType", "000000_ZYTZ"}, {"isDiscard", "TRUE"}}, false},
      {"zytz lower case, discarded", {{"bizType", "000000_zytz"}, {"isDiscard", "true"}}, false},
      {"ZYTZ not discarded", {{"bizType", "000000_ZYTZ"}, {"isDiscard", "false"}}, true},
      {"ZYTZ without isDiscard", {{"bizType", "000000_ZYTZ"}}, true},
      {"xms.cancel", {{"bizType", "xms.cancel"}}, false},
      {"XMS.Cancel", {{"bizType", "XMS.Cancel"}, {"isDiscard", "false"}}, false},
      {"other type discarded", {{"bizType", "notice"}, {"isDiscard", "true"}}, true},
      {"other type expired", {{"bizType", "notice"}, {"expireTime", "2000-01-01 00:00:00"}}, true},
      {"no type", {{"content", "x"}}, true},
  };
  for (const FilterCase& c : cases) EXPECT_EQ(KeepMessage(c.message, now), c.kept) << c.name;
}

TEST(MessageFilter, TheLibraryFormUsesTheLocalTime) {
  const std::string now = LocalTimeText();
  // Nineteen is the length of "2026-06-15 12:00:00"; the check is fatal because the next lines
  // index into the text.
  ASSERT_EQ(now.size(), 19u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], ' ');
  const json past = {{"bizType", "xctp"}, {"expireTime", "2000-01-01 00:00:00"}};
  const json future = {{"bizType", "xctp"}, {"expireTime", "2999-01-01 00:00:00"}};
  EXPECT_FALSE(MessageQueryFilter(&past));
  EXPECT_TRUE(MessageQueryFilter(&future));
  // Without a message there is nothing to judge, and the filter answers keep.
  EXPECT_TRUE(MessageQueryFilter(nullptr));
}

TEST(ConsumerHelper, WithoutTheLibraryEveryWrapperAnswersMinusOne) {
  TConsumerHelper helper(vltest::TempDir() / "missing" / "libVLPNSApi.so");
  ASSERT_FALSE(helper.Loaded());
  std::string id = "keep", error, array, code, message;
  int64_t a = 7, b = 8, c = 9;
  // Checked by hand rather than through the lambda below, because the id must also come back
  // unchanged.
  EXPECT_EQ(helper.SetCofig("x", "x", "s", "2", "", "", "m", "", "440000", 30, 60, id, error), -1);
  EXPECT_EQ(error, TConsumerHelper::kNoLibrary);
  EXPECT_EQ(id, "keep");
  // The wrapper call is the argument, so it has run before error is read here. Clearing error
  // afterwards makes the next wrapper set it anew instead of passing on a leftover text.
  const auto check = [&](int32_t result) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, "没有找到VLPNSApi.dll");
    error.clear();
  };
  check(helper.FetchEx("id", "", 10, array, a, b, error, &MessageQueryFilter));
  check(helper.Fetch("id", "", 10, array, a, b, error));
  check(helper.FetchOffsetEx("id", "", 10, 5, b, array, error, nullptr));
  check(helper.FetchAEx("id", "", 0, array, a, b, c, error, nullptr));
  check(helper.FilterQuery("id", "[]", array, error));
  check(helper.SendMsgReceipt("id", 1, 1, error));
  check(helper.AttachToMsgDB("id", "app", "r", error));
  check(helper.HttpRequestFetch("id", error));
  // This wrapper is not checked by a result: the missing library shows in the message, and the
  // code stays empty.
  helper.GetLastNetFetchError("id", code, message);
  EXPECT_EQ(message, "没有找到VLPNSApi.dll");
  EXPECT_EQ(code, "");
  // Still the starting values 7 and 8, so the calls above wrote no offsets.
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, 8);
}

TEST(ConsumerHelper, AMissingExportAnswersWithTheWrappersName) {
  TConsumerHelper helper(vltest::BinDir() / "libFakeVLPNSApiNoFetch.so");
  // The library itself loads; the missing export shows only when a wrapper needs it.
  ASSERT_TRUE(helper.Loaded());
  std::string array = "stale", error;
  int64_t begin = 0, end = 0;
  EXPECT_EQ(helper.FetchEx("id", "", 5, array, begin, end, error, nullptr), -1);
  // rfind from position 0 is a prefix test, so the text may go on after the wrapper's name.
  EXPECT_EQ(error.rfind("TConsumerHelper.Fetch", 0), 0u) << error;
  // Unlike the id in the test above, the array is emptied on failure, so a caller cannot take old
  // messages for new ones.
  EXPECT_EQ(array, "");
  // The exports that are there still answer through the same binding.
  error.clear();
  EXPECT_EQ(helper.FetchOffsetEx("id", "", 5, 10, end, array, error, nullptr), 0);
  EXPECT_EQ(array, "[]");
  std::string id;
  EXPECT_EQ(helper.SetCofig("a", "a", "s", "2", "", "", "m", "", "440000", 30, 60, id, error), 0);
  EXPECT_EQ(id, "0123456789abcdef0123456789abcdef");
  // FetchAEx hands its callback *UserData: the text still reaches the caller.
  int64_t count = -1;
  EXPECT_EQ(helper.FetchAEx("id", "", 3, array, begin, end, count, error, nullptr), 0);
  EXPECT_EQ(array, "[]");
  // The count started at -1, so 0 shows that the call wrote it.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(helper.FilterQuery("id", R"({"key":"k"})", array, error), 0);
  EXPECT_EQ(array, R"([{"key":"k"}])");
}
