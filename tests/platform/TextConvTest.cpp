#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/TextConv.h"

namespace {
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

TEST(TextConv, Utf8ToUtf16ReplacesInvalidSequences) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},                 // Chinese
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},          // U+1F600 as a surrogate pair
      {"\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},          // U+10FFFF, the last
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},          // NUL is text
      {"\xFF", u"\uFFFD"},                                           // never a UTF-8 byte
      {"\x80x", u"\uFFFDx"},                                         // stray continuation
      {"a\xC3", u"a\uFFFD"},                                         // truncated at the end
      {"\xE2\x82x", u"\uFFFDx"},                                     // truncated, one replacement
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                                 // overlong '/'
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},                       // overlong, three bytes
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},                       // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},             // above U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD"},                                   // emoji cut short
      {"\xEF\xBF\xBD", u"\uFFFD"},                                   // a real U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
    EXPECT_EQ(platform::SanitizeUtf8(c.utf8), Utf16ToUtf8(c.utf16)) << testing::PrintToString(c.utf8);
    // The appending form keeps what the buffer held before.
    std::string appended = "<\xC3";
    platform::AppendSanitizedUtf8(appended, c.utf8);
    EXPECT_EQ(appended, "<\xC3" + Utf16ToUtf8(c.utf16)) << testing::PrintToString(c.utf8);
  }
}

TEST(TextConv, Utf16ToUtf8ReplacesLoneSurrogates) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{0xD83D}, "\xEF\xBF\xBD"},                           // high at the end
      {std::u16string{0xD83D, 'x'}, "\xEF\xBF\xBDx"},                      // high before a non-surrogate
      {std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},        // reversed pair
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
}

TEST(TextConv, EveryCodePointRoundTrips) {
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::u16string one;
    if (cp >= 0x10000) {
      one += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      one += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      one += static_cast<char16_t>(cp);
    }
    const std::string utf8 = Utf16ToUtf8(one);
    ASSERT_EQ(Utf8ToUtf16(utf8), one) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(platform::SanitizeUtf8(utf8), utf8) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TextConv, ChineseTextThroughGbk) {
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 ABC 123";  // 中文测试
  const std::string gbk = platform::Utf8ToGbk(utf8);
  EXPECT_EQ(gbk, "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 ABC 123");
  EXPECT_EQ(platform::GbkToUtf8(gbk), utf8);

  // What GBK cannot hold becomes '?'; invalid UTF-8 too; the rest goes on.
  EXPECT_EQ(platform::Utf8ToGbk("a\xF0\x9F\x98\x80" "b\xE4\xB8\xAD"), "a?b\xD6\xD0");
  EXPECT_EQ(platform::Utf8ToGbk("x\xFFy"), "x?y");
  // Invalid GBK becomes U+FFFD.
  EXPECT_EQ(platform::GbkToUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(platform::GbkToUtf8("\xD6\xD0\x81"), "\xE4\xB8\xAD\xEF\xBF\xBD");  // lead byte cut off
}

TEST(TextConv, AnyCodePageByName) {
  EXPECT_EQ(platform::ConvertCodePage("A\xE4\xB8\xAD", "UTF-8", "UTF-16LE"), std::string("A\0\x2D\x4E", 4));
  EXPECT_EQ(platform::ConvertCodePage(std::string("A\0\x2D\x4E", 4), "UTF-16LE", "UTF-8"), "A\xE4\xB8\xAD");
  // An odd trailing byte of UTF-16 is invalid; the target UTF-8 shows U+FFFD.
  EXPECT_EQ(platform::ConvertCodePage(std::string("A\0B", 3), "UTF-16LE", "UTF-8"), "A\xEF\xBF\xBD");
  EXPECT_EQ(platform::ConvertCodePage("\xD6\xD0", "GBK", "BIG5"), platform::ConvertCodePage("\xE4\xB8\xAD", "UTF-8", "BIG5"));
  EXPECT_EQ(platform::ConvertCodePage("caf\xC3\xA9 \xE4\xB8\xAD", "UTF-8", "ISO-8859-1"), "caf\xE9 ?");
  EXPECT_THROW(platform::ConvertCodePage("x", "NO-SUCH-CODE-PAGE", "UTF-8"), std::invalid_argument);
}

TEST(TextConv, AsciiCaseInsensitiveComparison) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"QPUpdate.ini", "qpupdate.INI", 0}, {"abc", "abd", -1}, {"ABD", "abc", 1},   {"ab", "abc", -1},
      {"", "", 0},                         {"[", "a", 1},      {"_", "a", 1},       // folded to upper case
      {"\xC3\x84", "\xC3\xA4", -1},                                                // only ASCII folds
  };
  for (const auto& c : cases) {
    const int r = platform::CompareText(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(platform::SameText(c.a, c.b), c.sign == 0);
  }
  EXPECT_EQ(platform::LowerCase("MiXeD 09 \xC3\x84"), "mixed 09 \xC3\x84");
  EXPECT_EQ(platform::UpperCase("MiXeD 09 z{"), "MIXED 09 Z{");
}

}  // namespace
