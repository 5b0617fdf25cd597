/*
 * Checks a Base64 codec in both directions against the RFC 4648 vectors, against the base64 tool
 * on binary data, and against a table of odd and malformed texts. For the table it checks both the
 * result code and what the call leaves in the output string. The filter for foreign characters is
 * a setting of each codec object, so a test that turns it off uses an object of its own.
 */
#include <gtest/gtest.h>

#include "ToolOracle.h"
#include "base/codecs/uTBase64.h"
#include "support/TestSupport.h"

namespace {
using namespace codecs;
using codecs_test::RandomBytes;
using codecs_test::RunTool;

// RFC 4648, section 10.
constexpr std::pair<const char*, const char*> kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(TBase64, Rfc4648VectorsBothWays) {
  const TBase64 codec;
  for (const auto& [plain, text] : kRfc4648) {
    // The old content must be replaced even when the result is empty, as in the first vector.
    std::string out = "stale";
    EXPECT_EQ(codec.EncodeData(plain, out), kBase64Ok);
    EXPECT_EQ(out, text) << plain;
    out = "stale";
    EXPECT_EQ(codec.DecodeData(text, out), kBase64Ok);
    EXPECT_EQ(out, plain) << text;
  }
}

TEST(TBase64, MatchesTheBase64ToolOnBinaryData) {
  const TBase64 codec;
  // Sizes 1, 2 and 3 end in two, one and no padding characters. The size is also the seed, so a
  // failure repeats with the same bytes.
  for (const std::size_t size : {1u, 2u, 3u, 255u, 256u, 511u, 4097u}) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    const auto file = vltest::TempDir() / ("bin" + std::to_string(size));
    vltest::WriteFile(file, bytes);

    std::string text;
    ASSERT_EQ(codec.EncodeData(bytes, text), kBase64Ok);
    // With -w0 the tool writes neither line breaks nor a final line feed, so its output compares
    // as it is.
    const auto oneLine = RunTool("base64 -w0 '" + file.string() + "'");
    ASSERT_TRUE(oneLine);
    EXPECT_EQ(text, *oneLine) << size;

    // The tool's default output wraps at 76 columns: the filter drops the line
    // breaks; without it they make the text invalid.
    const auto wrapped = RunTool("base64 '" + file.string() + "'");
    ASSERT_TRUE(wrapped);
    std::string decoded;
    EXPECT_EQ(codec.DecodeData(*wrapped, decoded), kBase64Ok);
    EXPECT_EQ(decoded, bytes) << size;

    // Even the one-byte case must fail here: the tool's final line feed makes five characters out
    // of four.
    TBase64 strict;
    strict.set_filterdecodeinput(false);
    EXPECT_NE(strict.DecodeData(*wrapped, decoded), kBase64Ok) << size;
  }
}

TEST(TBase64, DecodingResultCodesAndPartialOutput) {
  struct Case {
    const char* text;
    bool filter;
    int code;
    const char* out;  // what the caller finds in OutputData
  } cases[] = {
      {"YW Jj", true, kBase64Ok, "abc"},
      {"YW\r\nJj\t", true, kBase64Ok, "abc"},
      {"YW Jj", false, kBase64BadLength, ""},
      {"YWJjY", true, kBase64BadLength, ""},
      {"YQ==YQ==", true, kBase64PadNotLast, "a"},
      {"YWI=YWJj", true, kBase64PadNotLast, "ab"},
      {"YQ=a", true, kBase64BadPad, "a"},
      {"YWJjYQ=a", true, kBase64BadPad, "abca"},
      {" #!* \n", true, kBase64Ok, ""},
      {"", false, kBase64Ok, ""},
      // Without the filter a foreign byte is met where data belongs.
      {"YW*j", false, kBase64BadChar, "a"},
      {"YWJj*Q==", false, kBase64BadChar, "abc"},
      {"*WJj", false, kBase64BadChar, ""},
      // "=" in a data place survives the filter and is still rejected.
      {"Y===", true, kBase64BadChar, ""},
      {"=QJj", true, kBase64BadChar, ""},
  };
  for (const auto& c : cases) {
    TBase64 codec;
    codec.set_filterdecodeinput(c.filter);
    std::string out = "stale";
    // The length is judged after filtering: "YW Jj" passes as four characters with the filter and
    // fails as five without it. A bad length leaves no output, while a later error keeps what was
    // decoded before it: "YWJjYQ=a" leaves "abca".
    EXPECT_EQ(codec.DecodeData(c.text, out), c.code) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

TEST(TBase64, FilteringIsOnAfterCreation) {
  TBase64 codec;
  EXPECT_TRUE(codec.filterdecodeinput());
  codec.set_filterdecodeinput(false);
  EXPECT_FALSE(codec.filterdecodeinput());
}

}  // namespace
