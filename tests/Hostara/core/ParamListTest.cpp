/*
 * Tests lists of the form "key=value;key=value" in an 8-bit and a UTF-16 build. Since "=" and ";"
 * divide the list, values are escaped when set and unescaped when read. The two builds share this
 * format but differ in detail, such as case in escapes and the choice among repeated keys, so they
 * have tables of their own.
 */
#include "Hostara/core/ParamList.h"

#include <gtest/gtest.h>

#include "platform/TextConv.h"

namespace hostara {
namespace {

TEST(ParamList, EscapesRoundTripInBothBuilds) {
  // The last value checks that text resembling an escape survives: "&e;q%" becomes "&e&lim%q%" and
  // turns back into "&e;q%".
  const std::string values[] = {"", "a=b", "x;y", "=;=;", "a=b;c=d", "100%", "&amp;", "中文=值;", "&e;q%"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::string escaped = EscapeParamA(value);
    EXPECT_EQ(escaped.find_first_of("=;"), std::string::npos);
    EXPECT_EQ(UnescapeParamA(escaped), value);
    const std::u16string wide = platform::Utf8ToUtf16(value);
    EXPECT_EQ(UnescapeParamValue(EscapeParamValue(wide)), wide);
    // A value set into a list comes back out of it unchanged.
    const std::string list = SetParamA("a=1;", "Key", value);
    // The key was set as "Key" and is read as "key" and "KEY": both builds ignore case in keys.
    EXPECT_EQ(GetParamA(list, "key"), value);
    EXPECT_EQ(platform::Utf16ToUtf8(GetParamValue(platform::Utf8ToUtf16(list), u"KEY")), value);
  }
  EXPECT_EQ(EscapeParamA("a=b;c"), "a&eq%b&lim%c");
  // The UTF-16 build unescapes without case, the 8-bit build exactly.
  EXPECT_EQ(UnescapeParamValue(u"a&EQ%b&Lim%c"), u"a=b;c");
  EXPECT_EQ(UnescapeParamA("a&EQ%b"), "a&EQ%b");
}

// A key counts only at the start of an item, so "xOpenState=2" does not answer for openstate.
// Spaces around the list are ignored, and of repeated keys the first one wins.
TEST(ParamList, GetParamValueNeedsTheKeyToStartAnItem) {
  const struct {
    const char16_t* list;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {
      {u"a=1;OpenState=2", u"openstate", u"2"},
      {u"xOpenState=2", u"openstate", u""},
      {u"  a=1;b=2;  ", u"A", u"1"},
      {u"a=1;a=2", u"a", u"1"},
      {u"a=x&eq%y&lim%z;b=2", u"a", u"x=y;z"},
      {u"a=;b=2", u"a", u""},
      {u"", u"a", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.list));
    EXPECT_EQ(GetParamValue(c.list, c.key), c.value);
  }
}

// Here an empty value does not end the search: "A=;A=5" gives "5", and the result is empty only if
// no later match has text. An item is split at its first "=", so "k=v=w" gives "v=w", and an item
// without "=" is found under the empty key.
TEST(ParamList, GetParamASkipsEmptyEarlierMatches) {
  const struct {
    const char* list;
    const char* key;
    const char* value;
  } cases[] = {
      {"A=;A=5", "a", "5"},  {"A=5;B=", "b", ""},   {"a=1;", "a", "1"},         {"a=1;b=2", "B", "2"},
      {"x=1;y=2", "z", ""},  {"", "a", ""},         {"a=x&lim%y;", "a", "x;y"}, {"A=;B=1", "a", ""},
      {"k=v=w", "k", "v=w"}, {"noequals", "", "noequals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.key);
    EXPECT_EQ(GetParamA(c.list, c.key), c.value);
  }
}

// If the key exists, the list is rebuilt with ";" after each part and empty parts dropped:
// "a=1;;b=2" becomes "a=9;b=2;". If not, the pair is appended, with a ";" before it where one is
// needed and none after it.
TEST(ParamList, SetParamARebuildsOrAppends) {
  const struct {
    const char* list;
    const char* key;
    const char* value;
    const char* result;
  } cases[] = {
      {"ShowUpdateUI=1;", "ProductName", "T", "ShowUpdateUI=1;ProductName=T"},
      {"", "ProductName", "T", "ProductName=T"},
      {"a=1;b=2", "B", "x;y", "a=1;b=x&lim%y;"},
      {"a=1", "c", "3", "a=1;c=3"},
      {"a=1;;b=2", "a", "9", "a=9;b=2;"},
      // A part without "=" keeps its text instead of becoming "=;".
      {"flag;a=1", "a", "2", "flag;a=2;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.key);
    EXPECT_EQ(SetParamA(c.list, c.key, c.value), c.result);
  }
}

TEST(ParamList, SplitTextADropsEmptyParts) {
  std::vector<std::string> parts{"keep"};
  SplitTextA(";a;;b;", ';', parts);
  // Parts are added to what the vector already holds; it is not cleared first.
  EXPECT_EQ(parts, (std::vector<std::string>{"keep", "a", "b"}));
}

}  // namespace
}  // namespace hostara
