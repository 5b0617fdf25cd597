/*
 * Checks the hex-text AES functions against an independent oracle, the openssl command, and then
 * against fixed tables. Texts come in two forms: one padded by PKCS#7, the other led by an 8-byte
 * length and filled with zeros. The oracle gets a key already cut or filled to size, while the
 * tested functions get the raw key and must fit it themselves. Later tests pin down empty, damaged
 * and oversized input, and the setting that replaces the default proxy key.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../base/aes/AesOracle.h"
#include "../../base/codecs/ToolOracle.h"
#include "QPUpdate/common/AES.h"
#include "QPUpdate/common/QPKeys.h"
#include "support/TestSupport.h"

using namespace qpupdate;

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Key sizes 0, 1 and 2 give 16, 24 and 32 bytes. A longer key is cut, a shorter one keeps its zero
// tail: "k" at size 1 becomes k and 23 zero bytes.
std::string FittedKey(const std::string& key, int keySize) {
  std::string fitted(16 + 8 * static_cast<size_t>(keySize), '\0');
  fitted.replace(0, std::min(key.size(), fitted.size()), key.substr(0, fitted.size()));
  return fitted;
}

// Both forms, three key sizes and lengths around the block size, checked
// against the openssl command.
TEST(AESText, VectorsAgainstOpenssl) {
  const std::string key = "Q#m7}Tz2(pV!e9^K-and-some-more-key-text";
  for (int keySize = 0; keySize < 3; ++keySize) {
    const std::string fitted = FittedKey(key, keySize);
    for (size_t len : {1u, 15u, 16u, 17u, 33u}) {
      const std::string plain = codecs_test::RandomBytes(len, static_cast<unsigned>(len * 7 + keySize));
      // PKCS#7: the standard padding.
      const auto expected = aes_test::OpenSslAesEcb(plain, fitted, true);
      ASSERT_TRUE(expected) << "openssl enc failed";
      const std::string hex = EncryptToHexText(plain, key, true, keySize);
      EXPECT_EQ(hex, Upper(codecs_test::ToHex(*expected))) << keySize << "/" << len;
      EXPECT_EQ(DecryptHexText(hex, key, true, keySize), plain);
      // Length header: 8 bytes little-endian, then zero-filled blocks.
      std::string zeroFilled = plain;
      // The oracle runs without padding here, so its input must be whole blocks: 17 bytes grow to
      // 32, while 16 stay 16.
      zeroFilled.resize((len + 15) / 16 * 16, '\0');
      const auto body = aes_test::OpenSslAesEcb(zeroFilled, fitted, false);
      ASSERT_TRUE(body);
      std::string header(8, '\0');
      // One byte holds the length because the longest text is 33 bytes; a length above 255 would
      // need the next header byte too.
      header[0] = static_cast<char>(len);
      const std::string hexHeader = EncryptToHexText(plain, key, false, keySize);
      EXPECT_EQ(hexHeader, Upper(codecs_test::ToHex(header + *body))) << keySize << "/" << len;
      EXPECT_EQ(DecryptHexText(hexHeader, key, false, keySize), plain);
      EXPECT_EQ(DecryptHexText(codecs_test::ToHex(codecs_test::FromHex(hexHeader)), key, false, keySize), plain)
          << "lower-case digits";
    }
  }
}

TEST(AESText, EdgeTable) {
  EXPECT_EQ(EncryptToHexText("", "k", false, 0), "0000000000000000");
  // Empty text gets no padding block in this form, unlike standard PKCS#7, which would add sixteen
  // bytes.
  EXPECT_EQ(EncryptToHexText("", "k", true, 0), "");
  EXPECT_EQ(DecryptHexText("0000000000000000", "k", false, 0), "");
  EXPECT_EQ(DecryptHexText("", "k", true, 0), "");
  // A full block gains a whole block of padding: 32 bytes, 64 digits. With the header it is 8 + 16
  // = 24 bytes, 48 digits.
  EXPECT_EQ(EncryptToHexText(std::string(16, 'a'), "k", true, 0).size(), 64u);
  EXPECT_EQ(EncryptToHexText(std::string(16, 'a'), "k", false, 0).size(), 48u);
  // Key fitting.
  EXPECT_EQ(EncryptToHexText("x", "0123456789abcdefXXXX", true, 0), EncryptToHexText("x", "0123456789abcdef", true, 0));
  EXPECT_EQ(EncryptToHexText("x", "", true, 0), EncryptToHexText("x", std::string(16, '\0'), true, 0));
  EXPECT_EQ(EncryptToHexText("x", "abcde", true, 0), EncryptToHexText("x", "abcde" + std::string(11, '\0'), true, 0));
  // Another key size enciphers nothing.
  EXPECT_EQ(EncryptToHexText("abc", "k", false, 3), "0300000000000000");
  // This form has no header, so nothing at all is left; the other form still carries its length of
  // 3.
  EXPECT_EQ(EncryptToHexText("abc", "k", true, -1), "");
  // One-block PKCS#7 texts under the longer keys.
  EXPECT_EQ(DecryptHexText(EncryptToHexText("short", "k", true, 1), "k", true, 1), "short");
  EXPECT_EQ(DecryptHexText(EncryptToHexText("short", "k", true, 2), "k", true, 2), "short");
}

TEST(AESText, PaddingStripIsLenientAndRemovesAPaddingOnlyBlock) {
  struct Case {
    std::string data, expected;
  };
  const Case cases[] = {
      {std::string(16, '\x10'), ""},                                // a block of padding only
      {std::string(12, 'a') + std::string(4, '\x04'), std::string(12, 'a')},
      {std::string(15, 'a') + '\0', std::string(15, 'a') + '\0'},   // 0 is no pad
      {std::string(15, 'a') + '\x11', std::string(15, 'a') + '\x11'},  // above 16
      {std::string(13, 'a') + "\x03\x02\x03", std::string(13, 'a') + "\x03\x02\x03"},  // differing bytes
      {std::string("ab\x02\x02"), std::string("ab\x02\x02")},       // shorter than a block
  };
  for (const Case& c : cases) {
    // Stripping changes its argument in place, so each const case is copied first.
    std::string data = c.data;
    StripPKCS7Padding(data);
    EXPECT_EQ(data, c.expected);
  }
  // Through decryption: a text that is a whole block of sixteen 0x10.
  const std::string key = "0123456789abcdef";
  // Padding is off, so openssl enciphers the sixteen bytes as they stand and decryption meets them
  // as a block of pure padding.
  const auto block = aes_test::OpenSslAesEcb(std::string(16, '\x10'), key, false);
  ASSERT_TRUE(block);
  EXPECT_EQ(DecryptHexText(codecs_test::ToHex(*block), key, true, 0), "");
  // A deciphered last byte that is no pad leaves every byte.
  const auto raw = aes_test::OpenSslAesEcb(std::string(15, 'z') + '\x20', key, false);
  // The last byte is 32, above the block size of 16.
  EXPECT_EQ(DecryptHexText(codecs_test::ToHex(*raw), key, true, 0), std::string(15, 'z') + '\x20');
}

TEST(AESText, ErrorsAndHexForms) {
  // A lone last digit makes a byte of its own: 0a, Ff, 1.
  EXPECT_EQ(HexStrToBytes("0aFf1"), std::string("\x0a\xff\x01", 3));
  EXPECT_EQ(BytesToHexStr(std::string("\x00\xab", 2)), "00AB");
  try {
    HexStrToBytes("00zz");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'0xzz' is not a valid integer value");
  }
  // Two bytes cannot fill the 8-byte header, so reading it fails before any deciphering.
  EXPECT_THROW(DecryptHexText("0011", "k", false, 0), EReadError);
  try {
    DecryptHexText(std::string(17, '0'), "k", false, 0);  // 9 bytes: 1 after the header
    FAIL();
  } catch (const EAESError& e) {
    EXPECT_STREQ(e.what(), "Invalid buffer size for decryption");
  }
  EXPECT_THROW(DecryptHexText("00", "k", true, 0), EAESError);
  EXPECT_THROW(DecryptHexText("GG", "k", true, 0), EConvertError);
  // A header naming more bytes than were deciphered keeps what there is; a
  // negative one gives nothing.
  const std::string one = EncryptToHexText("abc", "k", false, 0);
  // The low header byte becomes 255, but one block was deciphered, so 16 bytes return, zero fill
  // included.
  EXPECT_EQ(DecryptHexText("FF" + one.substr(2), "k", false, 0).size(), 16u);
  // The header is little-endian, so FF in its last byte sets the sign bit.
  EXPECT_EQ(DecryptHexText("03000000000000FF" + one.substr(16), "k", false, 0), "");
}

TEST(AESText, ProxyKeyIsASettingWithTheStoredDefault) {
  // The default has to be read before the file is written; the second call shows that a changed
  // setting takes effect without a restart.
  EXPECT_EQ(ProxyPasswordKey(), "Q#m7}Tz2(pV!e9^K");
  vltest::WriteFile(vltest::DriveDir() / "Vorelta" / "Common" / "QPConfig.ini", "[system]\r\nproxyPasswordKey=other-key\r\n");
  EXPECT_EQ(ProxyPasswordKey(), "other-key");
}

}  // namespace
