// Page callbacks: what a page function receives for the values native code
// reports, run under node from the scripts the framework's context writes;
// texts from outside never run code in the page.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "VLNative/core/AnonymousFunction.h"
#include "VLNative/core/WebNativeMeths.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "platform/MainThread.h"

using namespace vltest;
using vlnative::TWebValue;
using vlnative::TWebValues;

namespace {

// Every callable a test builds writes its scripts into the one view_, and Page() runs and then
// empties them, so a test or loop step sees only the calls made since the last Page(). One() and
// Two() differ in the kind of callable, and each kind insists on its own number of arguments.
class Callbacks : public ::testing::Test {
 protected:
  // A new context on each call, but around the same view, so scripts from separately built
  // callables still end up in one list.
  intf::IntfPtr<intf::IWebContext> Context() {
    return intf::IntfPtr<intf::IWebContext>(new hostara::native::TWebContext(view_, 7));
  }
  TWebValue One(const std::u16string& name) {
    return TWebValue(vlnative::CallablePtr(std::make_shared<vlnative::TMyAnonymousFunction>(Context(), name)));
  }
  TWebValue Two(const std::u16string& name) {
    return TWebValue(vlnative::CallablePtr(std::make_shared<vlnative::TMyAnonymousFunction2>(Context(), name)));
  }
  // The answer is a JSON array with one entry per page call, each entry being the function's name
  // followed by its arguments, such as [["cb",50]]. Clearing afterwards matters in the loops:
  // without it the second case would find two calls.
  std::string Page() {
    const std::string r = RunPage(view_->Scripts(), {"cb"});
    view_->ClearScripts();
    return r;
  }
  std::shared_ptr<TestView> view_ = std::make_shared<TestView>();
};

// With one argument, a text that is a whole JSON value arrives as that value, so u"50" and the
// number 50 both reach the page as 50, while any other text arrives as a string.
TEST_F(Callbacks, OneArgument) {
  struct Case {
    TWebValue value;
    const char* received;  // JSON of what cb gets
  };
  const Case cases[] = {
      {TWebValue(u"{\"a\":[1,2],\"b\":\"x\"}"), "{\"a\":[1,2],\"b\":\"x\"}"},
      {TWebValue(u"  [1, \"two\"] "), "[1,\"two\"]"},
      {TWebValue(u"50"), "50"},
      {TWebValue(50), "50"},
      {TWebValue(2.5), "2.5"},
      {TWebValue(true), "true"},
      {TWebValue(u"false"), "false"},
      {TWebValue(u"plain text"), "\"plain text\""},
      {TWebValue(u""), "\"\""},
      // Break-out attempts arrive as the very text.
      {TWebValue(u"x');evil();//"), "\"x');evil();//\""},
      {TWebValue(u"x\");evil();//"), "\"x\\\");evil();//\""},
      {TWebValue(u"{} , evil() , {}"), "\"{} , evil() , {}\""},
      {TWebValue(u"[1]);evil();//"), "\"[1]);evil();//\""},
      {TWebValue(u"1;evil()"), "\"1;evil()\""},
      {TWebValue(u"a\u2028b\u2029c"), "\"a\u2028b\u2029c\""},
      {TWebValue(u"</script><script>evil()</script>"), "\"</script><script>evil()</script>\""},
      // Inside an object, unknown tokens become null: no code is passed on.
      {TWebValue(u"{\"a\": evil()}"), "{\"a\":null}"},
      {TWebValue(u"{\"s\":\"\u2028</script>\"}"), "{\"s\":\"\u2028</script>\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    vlnative::CallFunction(One(u"cb"), {c.value});
    const auto calls = nlohmann::json::parse(Page());
    // A fatal check, because calls[0] below needs an entry to exist.
    ASSERT_EQ(calls.size(), 1u) << calls.dump();
    // Both sides are parsed, so spacing and escaping play no part in the comparison; only the
    // received value does.
    EXPECT_EQ(calls[0], nlohmann::json::array({"cb", nlohmann::json::parse(c.received)}));
  }
}

// The two-argument kind converts less than the one-argument kind: u"12" stays the string "12" and
// the number 1 arrives as "1", while booleans stay booleans. A bracketed text with unknown tokens
// still becomes an array, so u"[x');evil();//]" arrives as [null].
TEST_F(Callbacks, TwoArguments) {
  struct Case {
    TWebValue first;
    TWebValue second;
    const char* received;
  };
  const Case cases[] = {
      {TWebValue(true), TWebValue(u"{\"code\":0}"), "[true,{\"code\":0}]"},
      {TWebValue(false), TWebValue(u"[1,2]"), "[false,[1,2]]"},
      {TWebValue(u"ok"), TWebValue(u"plain"), "[\"ok\",\"plain\"]"},
      {TWebValue(u"true"), TWebValue(u""), "[\"true\",\"\"]"},  // a text stays a text
      {TWebValue(1), TWebValue(u"12"), "[\"1\",\"12\"]"},       // a bare number is no object
      {TWebValue(true), TWebValue(u"{} , evil() , {}"), "[true,\"{} , evil() , {}\"]"},
      {TWebValue(true), TWebValue(u"{\"a\":1}]);evil();//{}"), "[true,\"{\\\"a\\\":1}]);evil();//{}\"]"},
      {TWebValue(u"x');evil();//"), TWebValue(u"[x');evil();//]"), "[\"x');evil();//\",[null]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    vlnative::CallFunction(Two(u"cb"), {c.first, c.second});
    const auto calls = nlohmann::json::parse(Page());
    ASSERT_EQ(calls.size(), 1u) << calls.dump();
    auto expected = nlohmann::json::parse(c.received);
    // The table lists only the arguments; putting the name in front turns [true,{"code":0}] into
    // ["cb",true,{"code":0}], the shape of an entry from Page().
    expected.insert(expected.begin(), "cb");
    EXPECT_EQ(calls[0], expected);
  }
}

TEST_F(Callbacks, CallStepSkipsNonCallables) {
  const TWebValue skipped[] = {TWebValue(), TWebValue::Null(), TWebValue::ParamNotFound(), TWebValue(u"cb"),
                               One(u""), One(u"null"), One(u"undefined")};
  for (const auto& v : skipped) vlnative::CallFunction(v, {TWebValue(u"x")});
  // Both arguments are given here, so the name "undefined" is the only thing that can stop this
  // call.
  vlnative::CallFunction(Two(u"undefined"), {TWebValue(true), TWebValue(u"{}")});
  EXPECT_TRUE(view_->Scripts().empty());
}

TEST_F(Callbacks, WrongArgumentCountIsAnInternalError) {
  EXPECT_THROW(vlnative::CallFunction(One(u"cb"), {}), std::logic_error);
  EXPECT_THROW(vlnative::CallFunction(Two(u"cb"), {TWebValue(u"x")}), std::logic_error);
}

// The callable is built here and then called 20 times from a worker; its scripts may be written
// only on the main thread, in the order of the calls.
TEST_F(Callbacks, OtherThreadsPostToTheMainThreadInOrder) {
  const TWebValue fn = One(u"cb");
  std::atomic<bool> allOnMain{true};
  std::atomic<int> posted{0};
  // Counting happens when a call is handed over and the thread check when the task runs, possibly
  // on another thread, hence the two atomics.
  vlnative::SetMainThreadPoster(nullptr, [&allOnMain, &posted](std::function<void()> task) {
    ++posted;
    platform::QueueOnMainThread([task = std::move(task), &allOnMain] {
      if (!platform::IsMainThread()) allOnMain = false;
      task();
    });
  });
  platform::RunMainLoopWithWorker([&] {
    for (int i = 0; i < 20; ++i) vlnative::CallFunction(fn, {TWebValue(i)});
  });
  // The posted calls are drained by the main loop before it returns, or just after.
  platform::RunMainLoop([&] { return view_->Scripts().size() == 20; });
  // The poster holds references to locals of this test, so it has to be taken out before they go
  // out of scope.
  vlnative::SetMainThreadPoster(nullptr, nullptr);
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(posted, 20);  // every call from the worker was posted, none run there
  nlohmann::json expected = nlohmann::json::array();
  // Pushed onto a JSON array, the braced pair becomes one element, ["cb",0] for the first call.
  for (int i = 0; i < 20; ++i) expected.push_back({"cb", i});
  // Array equality covers order as well as content, so a single swapped pair of calls would fail
  // here.
  EXPECT_EQ(nlohmann::json::parse(Page()), expected);
}

TEST(WebValue, TextForms) {
  EXPECT_EQ(TWebValue(true).AsText(), u"true");
  EXPECT_EQ(TWebValue(42).AsText(), u"42");
  EXPECT_EQ(TWebValue(-1.5).AsText(), u"-1.5");
  EXPECT_EQ(TWebValue(u"t").AsText(), u"t");
  EXPECT_EQ(TWebValue::Null().AsText(), u"");
  EXPECT_EQ(TWebValue::ParamNotFound().kind(), TWebValue::Kind::ParamNotFound);
  // A value made from an empty pointer does not count as callable, so a caller can ask
  // IsCallable() without looking at the pointer first.
  EXPECT_FALSE(TWebValue(vlnative::CallablePtr()).IsCallable());
}

// An accepted text comes back rewritten in compact form, with numbers normalised: -1.5e3 becomes
// -1500. A quoted string gives the empty answer too, although it is valid JSON on its own.
TEST(WebValue, StrictJsonOf) {
  struct Case {
    const char16_t* text;
    const char16_t* json;  // empty: not a whole JSON value
  };
  const Case cases[] = {
      {u"{ \"a\" : 1 }", u"{\"a\":1}"}, {u"[]", u"[]"},   {u"-1.5e3", u"-1500"},
      {u"null", u"null"},               {u"abc", u""},    {u"{", u""},
      {u"{}{}", u""},                   {u"[1],[2]", u""}, {u"0x10", u""},
      {u"\"quoted\"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vltest::U8(c.text));
    EXPECT_EQ(vlnative::StrictJsonOf(c.text), c.json);
  }
}

}  // namespace
