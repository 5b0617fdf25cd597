#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>

#include "ToolOracle.h"
#include "base/codecs/DesBlock.h"
#include "base/codecs/f_KqmsDESCryptFile.h"
#include "support/TestSupport.h"

namespace {
using namespace codecs;
using codecs_test::OpenSslDesEcb;
using codecs_test::OpenSslHasDes;
using codecs_test::ToHex;
namespace fs = std::filesystem;

// Enciphers the whole blocks of `plain` and keeps a shorter tail as it is,
// as the files are written. The openssl tool does the blocks when it can;
// otherwise the block cipher that the known-answer tests check.
std::string EncipherPayload(const std::string& plain, const std::string& key8) {
  const std::size_t whole = plain.size() - plain.size() % 8;
  std::string blocks;
  if (OpenSslHasDes()) {
    const auto cipher = OpenSslDesEcb(plain.substr(0, whole), key8, false);
    EXPECT_TRUE(cipher);
    blocks = cipher.value_or("");
  } else {
    des::Key key;
    std::copy(key8.begin(), key8.end(), key.begin());
    const des::KeySchedule schedule(key);
    blocks = plain.substr(0, whole);
    for (std::size_t i = 0; i < whole; i += 8)
      des::StoreBlock(schedule.Encrypt(des::LoadBlock(blocks.data() + i)), blocks.data() + i);
  }
  return blocks + plain.substr(whole);
}

// MD5 by OpenSSL's one-shot call, independent of the codecs' digest code.
std::string Md5HexUpper(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_md5(), nullptr);
  return ToHex(std::string(reinterpret_cast<const char*>(out), size));
}

fs::path WriteProtectedFile(const std::string& plain, const std::string& key8, bool lowerCaseDigest = false) {
  static int counter = 0;
  const std::string payload = EncipherPayload(plain, key8);
  std::string digest = Md5HexUpper(payload);
  if (lowerCaseDigest)
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const fs::path file = vltest::TempDir() / ("protected" + std::to_string(counter++) + ".cfg");
  vltest::WriteFile(file, digest + payload);
  return file;
}

TEST(ReadProtectedFile, DeciphersWholeBlocksAndKeepsAShortTail) {
  // 13 bytes: one block and a 5-byte tail stored in the clear.
  const std::string plain = "<VERSION>1.0<";
  const fs::path file = WriteProtectedFile(plain, "MwyrTB58");
  const std::string stored = vltest::ReadFile(file);
  ASSERT_EQ(stored.size(), 32u + 13u);
  EXPECT_NE(stored.substr(32, 8), plain.substr(0, 8));
  EXPECT_EQ(stored.substr(40), plain.substr(8));

  std::string out = "stale";
  EXPECT_EQ(ReadProtectedFile(file, u"MwyrTB58SHELFO", out), kProtectedFileOk);
  EXPECT_EQ(out, plain);
}

TEST(ReadProtectedFile, PlainTextsOfEveryShape) {
  const std::string texts[] = {
      "",
      "12345678",
      "<ENABLE>TRUE</ENABLE><VISIBLE>true</VISIBLE>",
      std::string("\0\xFF\x80 binary \r\n", 13),
      std::string(70000, 'x') + "tail",
  };
  for (const auto& plain : texts) {
    const fs::path file = WriteProtectedFile(plain, "abcdefgh");
    std::string out;
    EXPECT_EQ(ReadProtectedFile(file, u"abcdefgh", out), kProtectedFileOk) << plain.size();
    EXPECT_EQ(out, plain);
  }
}

// A short key is filled with "?" (not with zero bytes), only the first 8
// characters count, and each character gives its low 8 bits.
TEST(ReadProtectedFile, KeyTextIsFittedToEightCharacters) {
  struct Case {
    std::u16string keyText;
    std::string keyBytes;
  } cases[] = {
      {u"abc", "abc?????"},
      {u"", "????????"},
      {u"MwyrTB58SHELFO", "MwyrTB58"},
      {u"\u4E2D\u0141xyz", "\x2D\x41xyz???"},
  };
  const std::string plain = "0123456789abcdef";
  for (const auto& c : cases) {
    const fs::path file = WriteProtectedFile(plain, c.keyBytes);
    std::string out;
    EXPECT_EQ(ReadProtectedFile(file, c.keyText, out), kProtectedFileOk);
    EXPECT_EQ(out, plain) << c.keyBytes;
  }
}

TEST(ReadProtectedFile, RejectsWhatDoesNotMatchItsDigest) {
  const std::string plain = "<SUBAPPNAME>app</SUBAPPNAME>";
  std::string out = "stale";

  // The digest must be written in upper case.
  EXPECT_EQ(ReadProtectedFile(WriteProtectedFile(plain, "key?????", true), u"key", out), kProtectedFileBadDigest);
  EXPECT_EQ(out, "");

  // A changed payload byte.
  const fs::path file = WriteProtectedFile(plain, "key?????");
  std::string bytes = vltest::ReadFile(file);
  bytes[40] ^= 0x01;
  vltest::WriteFile(file, bytes);
  out = "stale";
  EXPECT_EQ(ReadProtectedFile(file, u"key", out), kProtectedFileBadDigest);
  EXPECT_EQ(out, "");

  // Too short to hold a digest.
  vltest::WriteFile(file, "D41D8CD98F00B204E9800998ECF8427");
  EXPECT_EQ(ReadProtectedFile(file, u"key", out), kProtectedFileBadDigest);
  vltest::WriteFile(file, "");
  EXPECT_EQ(ReadProtectedFile(file, u"key", out), kProtectedFileBadDigest);

  // Exactly a digest of no payload is a valid, empty file.
  vltest::WriteFile(file, "D41D8CD98F00B204E9800998ECF8427E");
  out = "stale";
  EXPECT_EQ(ReadProtectedFile(file, u"key", out), kProtectedFileOk);
  EXPECT_EQ(out, "");
}

TEST(ReadProtectedFile, MissingOrUnreadableFile) {
  std::string out = "stale";
  EXPECT_EQ(ReadProtectedFile(vltest::TempDir() / "none.cfg", u"key", out), kProtectedFileUnreadable);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadProtectedFile(vltest::TempDir(), u"key", out), kProtectedFileUnreadable);
}

// The format carries no key check: a wrong key deciphers to other bytes.
TEST(ReadProtectedFile, WrongKeyGivesOtherBytes) {
  const std::string plain = "<VERSION>2.0</VERSION>";
  std::string out;
  EXPECT_EQ(ReadProtectedFile(WriteProtectedFile(plain, "right???"), u"wrong", out), kProtectedFileOk);
  EXPECT_NE(out.substr(0, 16), plain.substr(0, 16));
  EXPECT_EQ(out.substr(16), plain.substr(16));  // the 6-byte tail is in the clear
}

TEST(TDes, BlocksAreBigEndianCharacterPairs) {
  const char bytes[8] = {'\x01', '\x02', '\x7F', '\x80', '\xFF', '\x00', 'a', 'b'};
  const TDesBlock chars = TDes::ToChars(bytes);
  EXPECT_EQ(chars, (TDesBlock{0x0102, 0x7F80, 0xFF00, 0x6162}));
  char back[8];
  TDes::ToBytes(chars, back);
  EXPECT_EQ(std::string(back, 8), std::string(bytes, 8));

  const TDes des(u"abc");
  EXPECT_EQ(des.DecryptBlock(des.EncryptBlock(chars)), chars);
  EXPECT_NE(des.EncryptBlock(chars), chars);
}

}  // namespace
