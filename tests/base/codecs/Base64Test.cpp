#include <gtest/gtest.h>

#include <sstream>

#include "ToolOracle.h"
#include "base/codecs/Base64.h"
#include "support/TestSupport.h"

namespace {
using namespace codecs;
using codecs_test::RandomBytes;
using codecs_test::RunTool;

TEST(Base64Stream, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(Base64EncodeText(plain), text);
    EXPECT_EQ(Base64DecodeText(text), plain);
  }
}

// Sizes around the encoder's 510-byte pieces and the decoder's read pieces.
TEST(Base64Stream, MatchesTheBase64ToolAcrossPieceBoundaries) {
  for (const std::size_t size : {509u, 510u, 511u, 1020u, 1021u, 4096u, 100000u}) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size) + 7);
    const auto file = vltest::TempDir() / "data.bin";
    vltest::WriteFile(file, bytes);
    const auto oneLine = RunTool("base64 -w0 '" + file.string() + "'");
    const auto wrapped = RunTool("base64 '" + file.string() + "'");
    ASSERT_TRUE(oneLine && wrapped);

    EXPECT_EQ(Base64EncodeText(bytes), *oneLine) << size;
    EXPECT_EQ(Base64DecodeText(*wrapped), bytes) << size;

    // And the other way: the tool decodes what we write.
    const auto textFile = vltest::TempDir() / "data.b64";
    vltest::WriteFile(textFile, Base64EncodeText(bytes));
    const auto back = RunTool("base64 -d '" + textFile.string() + "'");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes) << size;
  }
}

TEST(Base64Stream, TolerantDecoding) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"YWJj\r\nYWJj", "abcabc"},
      // Decoding goes on after a padded group.
      {"YQ==YQ==", "aa"},
      {"YWI=YWJj", "ababc"},
      {"YQ=a", "a"},
      // Every other byte is dropped, wherever it is.
      {"  Y\tW\xC3\xA4J-j!", "abc"},
      {"?!#%", ""},
      {"", ""},
      {"\r\n", ""},
      // A short last group reads as if padded; a lone character gives nothing.
      {"YWJjYQ", "abca"},
      {"YWJjYWI", "abcab"},
      {"YWJjY", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeText(c.text), c.bytes) << c.text;
}

TEST(Base64Stream, EncodesTheRestOfAStream) {
  std::istringstream source("skip:foobar");
  source.ignore(5);
  std::ostringstream target("prefix:", std::ios::ate);
  Base64EncodeStream(source, target);
  EXPECT_EQ(target.str(), "prefix:Zm9vYmFy");
}

}  // namespace
