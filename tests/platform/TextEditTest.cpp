// Trimming with either set and replacing without ASCII case.
#include <gtest/gtest.h>

#include <string>

#include "platform/TextEdit.h"

namespace {

using platform::TrimSet;

// Where the two sets part: control characters other than tab, CR and LF
// (NUL, vertical tab, form feed, escape, DEL is no control here) go with
// the class library's set only; bytes above ASCII stay with both.
TEST(TextEdit, TrimWithEitherSet) {
  struct Case {
    std::string text;
    std::string controls;
    std::string blanks;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\t\r\n value \r\n", "value", "value"},
      {" \t\r\n", "", ""},
      {std::string("\0a\0", 3), "a", std::string("\0a\0", 3)},
      {"\v\fx\v", "x", "\v\fx\v"},
      {"\x1b[x]\x1f", "[x]", "\x1b[x]\x1f"},
      {"\x01 \x02", "", "\x01 \x02"},
      {"\x7f" "a\x7f", "\x7f" "a\x7f", "\x7f" "a\x7f"},
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80"},  // no-break and ideographic spaces
      {" \v a \v ", "a", "\v a \v"},
      {"a", "a", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(platform::Trim(c.text, TrimSet::Controls), c.controls);
    EXPECT_EQ(platform::Trim(c.text, TrimSet::Blanks), c.blanks);
    EXPECT_EQ(platform::Trim(c.text), c.controls);
  }
}

TEST(TextEdit, ReplaceNoCase) {
  struct Case {
    const char* text;
    const char* word;
    const char* with;
    const char* expected;
  };
  const Case cases[] = {
      {"%AppPath%\\x.exe", "%APPPATH%", "/opt/app", "/opt/app\\x.exe"},
      {"a%x%b%X%c", "%x%", "-", "a-b-c"},
      {"[pid][PID]", "[PID]", "7", "77"},
      {"%now%", "%NOW%", "%now%", "%now%"},        // what it brings in is not searched again
      {"aaa", "aa", "b", "ba"},                     // from the start, without overlaps
      {"keep", "", "x", "keep"},                    // an empty word changes nothing
      {"\xc3\x84%W%\xc3\xa4", "%w%", "", "\xc3\x84\xc3\xa4"},  // only ASCII letters fold
      {"\xc3\x84", "\xc3\xa4", "x", "\xc3\x84"},
      {"none here", "%x%", "y", "none here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::ReplaceNoCase(c.text, c.word, c.with), c.expected);
  }
}

}  // namespace
