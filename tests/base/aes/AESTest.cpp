#include <gtest/gtest.h>

#include <sstream>

#include "AesOracle.h"
#include "base/aes/AES.h"
#include "base/codecs/ToolOracle.h"

namespace {
using aes_test::OpenSslAesEcb;
using codecs_test::RandomBytes;
using codecs_test::ToHex;

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The 8-byte little-endian length header, as hex.
std::string HeaderHex(std::uint64_t length) {
  std::string header;
  for (int i = 0; i < 8; ++i, length >>= 8) header += static_cast<char>(length & 0xFF);
  return ToHex(header);
}

// Both layouts, all three key sizes, short and long keys and texts of every
// interesting length, checked against openssl and decrypted back.
TEST(AesHexText, MatchesOpenSslInBothLayoutsAndAllKeySizes) {
  const std::string texts[] = {"abc",
                               std::string(15, 'x'),
                               std::string(16, 'y'),
                               std::string(17, 'z'),
                               "{\"AppId\":\"\xE4\xB8\xAD\xE6\x96\x87\"}",
                               RandomBytes(100, 7),
                               std::string("\0\0\x10\x10", 4)};
  const std::string keys[] = {"plavingor", "0123456789abcdef0123456789ABCDEF-and-more", ""};
  for (int keySize : {aes::kKeySize128, aes::kKeySize192, aes::kKeySize256}) {
    for (const auto& key : keys) {
      const std::string fitted = aes::FitKey(key, keySize);
      ASSERT_EQ(fitted.size(), 16u + 8u * static_cast<unsigned>(keySize));
      for (const auto& text : texts) {
        SCOPED_TRACE("keySize " + std::to_string(keySize) + " key '" + key + "' text " + ToHex(text));
        // PKCS#7: openssl's own padding is the same rule.
        const std::string pkcs7 = aes::EncryptToHexText(text, key, true, keySize);
        const auto expected = OpenSslAesEcb(text, fitted, true);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(pkcs7, ToHex(*expected));
        EXPECT_EQ(aes::DecryptHexText(pkcs7, key, true, keySize), text);
        EXPECT_EQ(aes::DecryptHexText(Lower(pkcs7), key, true, keySize), text);

        // Length header: plain header, then the zero-filled text enciphered.
        const std::string header = aes::EncryptToHexText(text, key, false, keySize);
        std::string zeroFilled = text;
        zeroFilled.resize((text.size() + 15) / 16 * 16, '\0');
        const auto body = OpenSslAesEcb(zeroFilled, fitted, false);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(header, HeaderHex(text.size()) + ToHex(*body));
        EXPECT_EQ(aes::DecryptHexText(header, key, false, keySize), text);
        EXPECT_EQ(aes::DecryptHexText(Lower(header), key, false, keySize), text);
      }
    }
  }
}

// Cipher text made by openssl decrypts with our reader.
TEST(AesHexText, DecryptsWhatOpenSslEncrypted) {
  const std::string text = "{\"offset\":42,\"lastError\":\"\"}";
  const auto cipher = OpenSslAesEcb(text, aes::FitKey("plavingor", 0), true);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(aes::DecryptHexText(ToHex(*cipher), "plavingor", true, 0), text);
}

TEST(AesHexText, SizesOfShortTexts) {
  EXPECT_EQ(aes::EncryptToHexText("abc", "k", true, 0).size(), 32u);
  const std::string header = aes::EncryptToHexText("abc", "k", false, 0);
  ASSERT_EQ(header.size(), 16u + 32u);
  EXPECT_EQ(header.substr(0, 16), "0300000000000000");
  EXPECT_EQ(aes::EncryptToHexText(std::string(16, 'a'), "k", true, 0).size(), 64u);

  // An empty text gives no block at all, not even one of padding.
  EXPECT_EQ(aes::EncryptToHexText("", "k", true, 0), "");
  EXPECT_EQ(aes::EncryptToHexText("", "k", false, 0), "0000000000000000");
  EXPECT_EQ(aes::DecryptHexText("", "k", true, 0), "");
  EXPECT_EQ(aes::DecryptHexText("0000000000000000", "k", false, 0), "");

  // The output is upper-case hex digits only.
  const std::string hex = aes::EncryptToHexText(RandomBytes(64, 3), "k", true, 2);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(AesHexText, KeysAreCutToTheKeySize) {
  const std::string a = "0123456789abcdef" "first tail";
  const std::string b = "0123456789abcdef" "another, longer tail";
  EXPECT_EQ(aes::EncryptToHexText("text", a, true, 0), aes::EncryptToHexText("text", b, true, 0));
  EXPECT_NE(aes::EncryptToHexText("text", a, true, 2), aes::EncryptToHexText("text", b, true, 2));
  // Zero-filling: a key with explicit trailing zero bytes is the same key.
  EXPECT_EQ(aes::EncryptToHexText("text", "plavingor", true, 0),
            aes::EncryptToHexText("text", std::string("plavingor\0\0", 11), true, 0));
}

TEST(AesHexText, UnknownKeySizeEnciphersNothing) {
  EXPECT_EQ(aes::EncryptToHexText("abc", "k", true, 3), "");
  EXPECT_EQ(aes::EncryptToHexText("abc", "k", false, -1), "0300000000000000");
  EXPECT_EQ(aes::DecryptHexText(aes::EncryptToHexText("abc", "k", true, 0), "k", true, 7), "");
}

TEST(AesHexText, MalformedInputRaises) {
  struct Case {
    std::string hex;
    bool pkcs7;
    const char* message;
  } cases[] = {
      {"00112233445566778899AABBCCDDEE", true, "Invalid buffer size for decryption"},   // 15 bytes
      {"0300000000000000" "00112233", false, "Invalid buffer size for decryption"},     // header + 4
      {std::string(34, 'A'), true, "Invalid buffer size for decryption"},       // 17 bytes
      {"0011223344", false, "Stream read error"},                                       // header cut short
      {"00112233445566778899AABBCCDDEEG0", true, "'G0' is not a valid hexadecimal number"},
      {"{\"a\":1}", true, "'{\"' is not a valid hexadecimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    try {
      aes::DecryptHexText(c.hex, "plavingor", c.pkcs7, 0);
      ADD_FAILURE() << "no error";
    } catch (const aes::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(AesHexText, HexConversion) {
  EXPECT_EQ(aes::BytesToHexStr(std::string("\x00\x0f\xa0\xff", 4)), "000FA0FF");
  EXPECT_EQ(aes::HexStrToBytes("000fA0Ff"), std::string("\x00\x0f\xa0\xff", 4));
  EXPECT_EQ(aes::HexStrToBytes("ABC"), std::string("\xab\x0c", 2));  // a last single digit stands alone
  EXPECT_THROW(aes::HexStrToBytes("0x"), aes::Error);
}

TEST(AesHexText, StripPkcs7Padding) {
  struct Case {
    std::string text;
    std::string stripped;
  } cases[] = {
      {"0123456789abc" "\x03\x03\x03", "0123456789abc"},
      {"short\x03\x03\x03", "short\x03\x03\x03"},                                    // below one block
      {"0123456789abcde" + std::string(1, '\0'), "0123456789abcde" + std::string(1, '\0')},  // 0 is no pad
      {"0123456789abcde\x11", "0123456789abcde\x11"},                                // above 16
      {"0123456789abc\x02\x03\x03", "0123456789abc\x02\x03\x03"},                    // inconsistent
      {std::string(16, '\x10'), std::string(16, '\x10')},                            // padding only
      {"0123456789abcdef" + std::string(16, '\x10'), "0123456789abcdef"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(ToHex(c.text));
    std::string text = c.text;
    aes::StripPKCS7Padding(text);
    EXPECT_EQ(text, c.stripped);
  }
}

// A wrong key yields garbage rather than an error; the result is never
// longer than what was deciphered, whatever the garbage header says.
TEST(AesHexText, WrongKeyGivesGarbageNotACrash) {
  const std::string hex = aes::EncryptToHexText("some secret text", "right", true, 0);
  const std::string garbage = aes::DecryptHexText(hex, "wrong", true, 0);
  EXPECT_NE(garbage, "some secret text");
  EXPECT_LE(garbage.size(), 32u);

  // Header claiming more bytes than there are.
  const std::string cipher = aes::EncryptToHexText(std::string(16, 'q'), "k", false, 0);
  const std::string lying = "FFFF000000000000" + cipher.substr(16);
  EXPECT_EQ(aes::DecryptHexText(lying, "k", false, 0), std::string(16, 'q'));
  const std::string negative = "FFFFFFFFFFFFFFFF" + cipher.substr(16);
  EXPECT_EQ(aes::DecryptHexText(negative, "k", false, 0), "");
}

TEST(AesStreamLoop, CountAndPositionOfTheSource) {
  const std::string fitted = aes::FitKey("k", 0);
  const std::string data = RandomBytes(40, 11);
  auto encrypt = [&](std::uint64_t count, std::streamoff position) {
    std::istringstream source(data);
    source.seekg(position);
    std::ostringstream dest;
    aes::EncryptStream(source, dest, count, fitted, true);
    return dest.str();
  };
  // 0: the whole source from its start, whatever the position.
  EXPECT_EQ(encrypt(0, 25), *OpenSslAesEcb(data, fitted, true));
  // A count: that many bytes from the position.
  EXPECT_EQ(encrypt(20, 5), *OpenSslAesEcb(data.substr(5, 20), fitted, true));
  // A count beyond the end: what remains.
  EXPECT_EQ(encrypt(1000, 30), *OpenSslAesEcb(data.substr(30), fitted, true));
}

}  // namespace
