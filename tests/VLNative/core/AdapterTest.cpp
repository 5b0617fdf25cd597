// The adapter convention's argument conversions, read from a request of the
// framework with the headers as a page sends them.
#include <gtest/gtest.h>

#include "Hostara/native/WebNativeCall.h"
#include "VLNative/core/WebNativeMeths.h"
#include "VLNative/host/VLNativeTestHost.h"

namespace {

// The page's arguments travel as request headers. They are kept as a list of pairs, so "t" and "T"
// can both be present.
intf::IntfPtr<intf::IWebRequest> RequestWith(const std::vector<std::pair<std::string, std::string>>& headers) {
  auto engine = std::make_shared<hostara::native::TEngineRequest>();
  engine->method = u"Verb";
  engine->url = u"native://public//VLNative.dll/methods";
  for (const auto& [k, v] : headers) engine->headers.emplace_back(vltest::W(k), vltest::W(v));
  return intf::IntfPtr<intf::IWebRequest>(new hostara::native::TWebRequest(engine, nullptr, 1, u""));
}

TEST(Adapters, BooleanIntegerAndJsonArguments) {
  const auto r = RequestWith({{"t", "true"},
                              {"T", "TRUE"},
                              {"one", "1"},
                              {"n", "42"},
                              {"neg", "-7"},
                              {"bad", "4x"},
                              {"huge", "99999999999999999999999"},
                              {"obj", "{ \"a\" : [1, 2] }"},
                              {"arr", "[1]"},
                              {"broken", "{\"a\":"},
                              {"trailing", "{} , evil() , {}"},
                              {"text", "plain"}});
  struct BoolCase {
    const char16_t* name;
    bool value;
  };
  // Only the exact text "true" counts, so "TRUE" and "1" are false. Names are matched by case as
  // well: a lookup that ignored it could return the value of "t" for "T".
  for (const BoolCase& c : {BoolCase{u"t", true}, BoolCase{u"T", false}, BoolCase{u"one", false},
                            BoolCase{u"absent", false}}) {
    EXPECT_EQ(vlnative::ReadBool(r.get(), c.name), c.value) << vltest::U8(c.name);
  }
  struct IntCase {
    const char16_t* name;
    long long fallback;
    long long value;
  };
  // The whole text has to be a number: "4x" gives the fallback 1, not 4. The value too large for
  // the type gives 0 here, which is also its fallback.
  for (const IntCase& c : {IntCase{u"n", 0, 42}, IntCase{u"neg", 0, -7}, IntCase{u"bad", 1, 1},
                           IntCase{u"absent", -1, -1}, IntCase{u"huge", 0, 0}, IntCase{u"text", 1, 1}}) {
    EXPECT_EQ(vlnative::ReadInt(r.get(), c.name, c.fallback), c.value) << vltest::U8(c.name);
  }
  struct JsonCase {
    const char16_t* name;
    const char16_t* json;
  };
  // Valid JSON comes back rewritten without blanks, and anything else becomes an empty object.
  // "trailing" begins with a complete object, yet the text after it makes the whole argument
  // invalid.
  for (const JsonCase& c : {JsonCase{u"obj", u"{\"a\":[1,2]}"}, JsonCase{u"arr", u"[1]"}, JsonCase{u"broken", u"{}"},
                            JsonCase{u"trailing", u"{}"}, JsonCase{u"text", u"{}"}, JsonCase{u"absent", u"{}"}}) {
    EXPECT_EQ(vlnative::ReadJson(r.get(), c.name), c.json) << vltest::U8(c.name);
  }
}

TEST(Adapters, CallbackArguments) {
  const auto r = RequestWith({{"fn", "pageFn"}, {"undef", "undefined"}, {"nul", "null"}});
  const intf::IntfPtr<intf::IWebContext> context;
  // Removable callbacks: empty, "null" and "undefined" give "parameter not found".
  for (const char16_t* name : {u"undef", u"nul", u"absent"}) {
    // The last flag marks the callback as removable, which lets the caller tell "no callback
    // given" from a real one. A page that passes undefined or null sends these words as text, so
    // they count as missing.
    EXPECT_EQ(vlnative::ReadCallback(context.get(), r.get(), name, false, true).kind(),
              vlnative::TWebValue::Kind::ParamNotFound);
    // Other verbs always build the callback (which then does nothing).
    const auto always = vlnative::ReadCallback(context.get(), r.get(), name);
    ASSERT_TRUE(always.IsCallable());
    EXPECT_FALSE(static_cast<vlnative::TMyAnonymousFunction*>(always.AsCallable().get())->Named());
  }
  // The fourth argument selects the TMyAnonymousFunction2 variant; the removable flag changes
  // nothing for a real name.
  const auto two = vlnative::ReadCallback(context.get(), r.get(), u"fn", true, true);
  ASSERT_TRUE(two.IsCallable());
  EXPECT_NE(dynamic_cast<vlnative::TMyAnonymousFunction2*>(two.AsCallable().get()), nullptr);
  // The function name keeps the letter case the page sent.
  EXPECT_EQ(static_cast<vlnative::TMyAnonymousFunction*>(two.AsCallable().get())->FunctionName, u"pageFn");
}

}  // namespace
