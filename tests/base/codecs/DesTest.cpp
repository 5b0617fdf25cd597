/*
 * Checks the DES code at two levels. The block tests drive the key schedule directly with 64-bit
 * values, against known answers and against the rule that parity bits do not matter. The text
 * tests then cover what DesEncryptText adds on top, namely padding and fitting the key to eight
 * bytes, partly by deciphering its last block with the key schedule and partly by comparing with
 * the openssl tool.
 */
#include <gtest/gtest.h>

#include "ToolOracle.h"
#include "base/codecs/Des.h"
#include "base/codecs/DesBlock.h"

namespace {
using namespace codecs;
using codecs_test::FromHex;
using codecs_test::OpenSslDesEcb;
using codecs_test::OpenSslHasDes;
using codecs_test::RandomBytes;
using codecs_test::ToHex;

// The hex must have exactly 16 digits, as the copy does not check the decoded length against the
// key.
des::Key KeyFromHex(const char* hex) {
  const std::string bytes = FromHex(hex);
  des::Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Published known-answer vectors: the worked example of the standard's
// usual tutorial, "Now is t", and the variable-plaintext, variable-key,
// permutation and S-box tests of NIST SP 800-17.
TEST(DesBlock, KnownAnswerVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
  };
  for (const auto& c : cases) {
    const des::KeySchedule schedule(KeyFromHex(c.key));
    const std::uint64_t plain = des::LoadBlock(FromHex(c.plain).data());
    const std::uint64_t cipher = des::LoadBlock(FromHex(c.cipher).data());
    EXPECT_EQ(schedule.Encrypt(plain), cipher) << c.key << " " << c.plain;
    EXPECT_EQ(schedule.Decrypt(cipher), plain) << c.key << " " << c.cipher;
  }
}

TEST(DesBlock, ParityBitsOfTheKeyAreIgnored) {
  const des::Key key = KeyFromHex("133457799BBCDFF1");
  des::Key flipped = key;
  // DES takes seven bits of each key byte; the lowest one is parity, so flipping it in each byte
  // must leave the cipher unchanged.
  for (auto& b : flipped) b ^= 0x01;
  const std::uint64_t block = 0x0123456789ABCDEFull;
  EXPECT_EQ(des::KeySchedule(key).Encrypt(block), des::KeySchedule(flipped).Encrypt(block));
  // Any other bit does count.
  flipped = key;
  // This is the lowest bit of the byte that does take part in the key.
  flipped[0] ^= 0x02;
  EXPECT_NE(des::KeySchedule(key).Encrypt(block), des::KeySchedule(flipped).Encrypt(block));
}

TEST(DesEncryptText, PaddingAddsOneToEightBytes) {
  // The zero-filled form of "key" is spelled out, so the check below does not depend on how
  // DesEncryptText fits its key.
  const des::KeySchedule schedule(des::Key{'k', 'e', 'y', 0, 0, 0, 0, 0});
  for (std::size_t size = 0; size <= 17; ++size) {
    const std::string plain(size, 'p');
    const std::string cipher = DesEncryptText(plain, "key");
    // A size of 3 gets 5 bytes and 17 gets 7, while 0, 8 and 16 get a whole block of 8.
    const std::size_t padding = 8 - size % 8;
    ASSERT_EQ(cipher.size(), size + padding) << size;
    // The last block deciphers to the plain text's tail and n bytes of n.
    std::string last(8, '\0');
    // Size 3 must give "ppp" and five bytes of value 5; size 8 must give eight bytes of value 8.
    des::StoreBlock(schedule.Decrypt(des::LoadBlock(cipher.data() + cipher.size() - 8)), last.data());
    EXPECT_EQ(last, std::string(8 - padding, 'p') + std::string(padding, static_cast<char>(padding))) << size;
  }
}

TEST(DesEncryptText, KeyIsCutOrZeroFilledToEightBytes) {
  const std::string plain = "user=13800000000&time=20260101";
  // The explicit length of 8 keeps the zero bytes, which a plain literal would end at.
  EXPECT_EQ(DesEncryptText(plain, "abc"), DesEncryptText(plain, std::string("abc\0\0\0\0\0", 8)));
  EXPECT_EQ(DesEncryptText(plain, "abcdefghIGNORED"), DesEncryptText(plain, "abcdefgh"));
  EXPECT_EQ(DesEncryptText(plain, ""), DesEncryptText(plain, std::string(8, '\0')));
  EXPECT_NE(DesEncryptText(plain, "abc"), DesEncryptText(plain, "abd"));
}

// The openssl tool's DES-ECB with its standard padding is the same cipher.
TEST(DesEncryptText, MatchesOpenSslDesEcb) {
  if (!OpenSslHasDes()) GTEST_SKIP() << "the openssl tool cannot do DES here";
  struct Case {
    std::string plain;
    std::string key;
  } cases[] = {
      {"", "12345678"},
      {"8 bytes!", "12345678"},
      {"a URL parameter text", "k3y"},
      {"\xE4\xB8\xAD\xE6\x96\x87 UTF-8", std::string("\xFF\x80\x01\x7F", 4)},
      {RandomBytes(1000, 1), RandomBytes(8, 2)},
  };
  for (const auto& c : cases) {
    // The tool is given a full 8-byte key, so the fitting is done here: "k3y" becomes those three
    // characters and five zero bytes.
    std::string key8 = c.key.substr(0, 8);
    key8.resize(8, '\0');
    const auto expected = OpenSslDesEcb(c.plain, key8, true);
    ASSERT_TRUE(expected);
    EXPECT_EQ(ToHex(DesEncryptText(c.plain, c.key)), ToHex(*expected)) << c.plain.size();
  }
}

}  // namespace
