// Digests against md5sum, sha1sum and base64, AES round trips, the
// application key, protected portal files and a fake taxpayer library.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeKeys.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/local/LocalTestUtil.h"
#include "VLNative/local/NativeDigests.h"
#include "base/codecs/DesBlock.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using vllocal::Q;
using vllocal::Sh;

namespace {

std::string U8(const std::u16string& s) { return vltest::U8(s); }
std::u16string W(const std::string& s) { return vltest::W(s); }

// The tools print the digest, blanks and the file name. Without a blank or newline find_first_of
// gives npos and the whole text is returned.
std::string FirstWord(const std::string& s) { return s.substr(0, s.find_first_of(" \n")); }
std::string Upper(std::string s) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LocalDigests, TextDigestsAndBase64AgainstTheTools) {
  const fs::path dir = vltest::TempDir();
  const std::string texts[] = {"", "abc", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xA8\x8E\xE5\x8A\xA1 tax", std::string(1000, 'q')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    // The file holds the UTF-8 bytes while the functions get UTF-16, so equal results show that
    // the text is digested and encoded as UTF-8.
    vltest::WriteFile(dir / "t.bin", text);
    const std::string file = Q((dir / "t.bin").string());
    EXPECT_EQ(vlnative::GetStrMd5Code(W(text)), FirstWord(Sh("md5sum " + file).out));
    // SHA-1 comes back in upper case and MD5 in lower case; callers that compare texts depend on
    // this difference.
    EXPECT_EQ(vlnative::GetStrSHA1Code(W(text)), Upper(FirstWord(Sh("sha1sum " + file).out)));
    // -w0 turns off the line breaks base64 puts in by default; the 1000-byte text gives one line
    // of 1336 characters.
    EXPECT_EQ(vlnative::Base64Encode(W(text)), Sh("base64 -w0 " + file).out);
    EXPECT_EQ(vlnative::Base64Decode(vlnative::Base64Encode(W(text))), W(text));
    // File digests: host-relative names.
    vlnative::SetHostProgram(dir / "Host.exe");
    // The bare name is looked up in the folder of the host program set just above, which is where
    // t.bin was written.
    EXPECT_EQ(vlnative::GetFileMd5Code("t.bin"), FirstWord(Sh("md5sum " + file).out));
    EXPECT_EQ(vlnative::GetFileSHA1Code("t.bin"), Upper(FirstWord(Sh("sha1sum " + file).out)));
  }
  // An empty file gives the digest of no data; a missing one an empty text.
  vltest::WriteFile(dir / "empty.bin", "");
  EXPECT_EQ(vlnative::GetFileMd5Code((dir / "empty.bin").string()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(vlnative::GetFileSHA1Code((dir / "empty.bin").string()), "DA851686A99384361448499F1C6478826881C54A");
  EXPECT_EQ(vlnative::GetFileMd5Code((dir / "none.bin").string()), "");
  EXPECT_EQ(vlnative::GetFileSHA1Code((dir / "none.bin").string()), "");
  // A folder is treated like a missing file and gives an empty text.
  EXPECT_EQ(vlnative::GetFileMd5Code(dir.string()), "");
  // Bytes that are not UTF-8 decode to an empty text.
  EXPECT_EQ(vlnative::Base64Decode("1tDOxA=="), u"");  // GBK bytes
  // Four characters without padding give three bytes, here one whole UTF-8 character.
  EXPECT_EQ(vlnative::Base64Decode("5Lit"), u"\u4e2d");
}

TEST(LocalDigests, AesWithBothKeyForms) {
  const std::u16string data = u"\u4e2d\u6587 data of some length";
  // The default key and an empty key are the same.
  const std::string withDefault = vlnative::AESEncrypt(data);
  EXPECT_EQ(withDefault, vlnative::AESEncrypt(data, ""));
  EXPECT_EQ(withDefault, vlnative::AESEncrypt(data, "Hv3&Rk8#Tz1mQe5w"));
  EXPECT_EQ(vlnative::AESDecrypt(withDefault), data);
  // openssl agrees: the length as an 8-byte header in clear, then the UTF-8
  // bytes zero-filled to whole blocks.
  const std::string plain = U8(data);
  std::string padded = plain;
  // Rounds up to whole blocks: the 26 bytes of `data` become (26 + 15) / 16 * 16 = 32. A size that
  // is already a multiple of 16 gets no further block, so the length header is what tells the
  // filling from the data.
  padded.resize((padded.size() + 15) / 16 * 16, '\0');
  vltest::WriteFile(vltest::TempDir() / "padded.bin", padded);
  // -nopad is needed because openssl would otherwise add its own padding block. -K takes the key
  // as hex digits, and od with tr turns the output into one run of them.
  const auto hex = Sh("openssl enc -aes-128-ecb -nopad -K " + std::string("48763326526b3823547a316d51653577") +
                      " -in " + Q((vltest::TempDir() / "padded.bin").string()) + " | od -An -tx1 | tr -d ' \\n'");
  char header[17];
  // The length stands in the lowest byte first, so 26 gives "1A" and fourteen zeros. The two-digit
  // format holds only for texts shorter than 256 bytes.
  std::snprintf(header, sizeof header, "%02X00000000000000", static_cast<unsigned>(plain.size()));
  EXPECT_EQ(withDefault, header + Upper(hex.out));

  // A short key is zero-filled, a long one cut to 16 bytes.
  struct Case {
    const char* key;
    const char* same;
  };
  // "short" has 5 characters and is followed by 11 written zeros, 16 in all.
  const Case keys[] = {{"short", "short\0\0\0\0\0\0\0\0\0\0\0"}, {"0123456789abcdefEXTRA", "0123456789abcdef"}};
  for (const Case& c : keys) {
    const std::string enc = vlnative::AESEncrypt(data, c.key);
    EXPECT_NE(enc, withDefault);
    // The explicit length of 16 passes the zeros along; made from the pointer alone, the view
    // would end at the first one.
    EXPECT_EQ(enc, vlnative::AESEncrypt(data, std::string_view(c.same, 16)));
    EXPECT_EQ(vlnative::AESDecrypt(enc, c.key), data);
  }
  EXPECT_EQ(vlnative::AESEncrypt(u""), vlnative::AESEncrypt(u"", ""));
  EXPECT_EQ(vlnative::AESDecrypt(vlnative::AESEncrypt(u"")), u"");
  // Not whole blocks, or not hex: the cipher's errors.
  EXPECT_ANY_THROW(vlnative::AESDecrypt("ABCD"));
  // 32 characters would be two whole blocks, so only the digits are wrong here.
  EXPECT_ANY_THROW(vlnative::AESDecrypt(std::string(32, 'Z')));

  // The default key is a setting.
  fs::create_directories(platform::known::CommonDir());
  ASSERT_TRUE(
      platform::ini::WriteString(platform::known::CommonFile("VLNative.ini"), "keys", "aes", "another key 1234"));
  // The changed setting has to be loaded before it counts, so each edit of the ini file is
  // followed by ReloadKeys.
  vlnative::ReloadKeys();
  EXPECT_EQ(vlnative::AESEncrypt(data), vlnative::AESEncrypt(data, "another key 1234"));
  // Puts the built-in key back, as the loaded keys are shared by the whole process and later tests
  // would otherwise use the changed one.
  platform::ini::EraseSection(platform::known::CommonFile("VLNative.ini"), "keys");
  vlnative::ReloadKeys();
  EXPECT_EQ(vlnative::AESEncrypt(data), withDefault);
}

TEST(LocalDigests, ApplicationKey) {
  // The three parts are joined with nothing between them; the two literals here form one text.
  vltest::WriteFile(vltest::TempDir() / "k.txt", "app-1secret-2" "1700000000000");
  EXPECT_EQ(vlnative::CreateAppKey("app-1", "secret-2", "1700000000000"),
            Upper(FirstWord(Sh("sha1sum " + Q((vltest::TempDir() / "k.txt").string())).out)));
  EXPECT_EQ(vlnative::CreateAppKey("", "", ""), "DA851686A99384361448499F1C6478826881C54A");
}

// A protected file: upper-case MD5 of the payload, then the DES-ECB blocks
// (a shorter tail kept as it is).
fs::path ProtectedFile(const std::string& name, const std::string& plain, const std::string& key8) {
  codecs::des::Key key;
  // std::copy does not check the size of `key`, so `key8` must not be longer than a DES key, 8
  // bytes.
  std::copy(key8.begin(), key8.end(), key.begin());
  const codecs::des::KeySchedule schedule(key);
  std::string payload = plain;
  // For the 12 characters of "<VERSION>3.0" this is 8: one block is encrypted and "3.0" with the
  // letter and bracket before it stays readable. For the 7 of "nothing" it is 0, and the payload
  // equals the plain text.
  const size_t whole = plain.size() - plain.size() % 8;
  for (size_t i = 0; i < whole; i += 8) codecs::des::StoreBlock(schedule.Encrypt(codecs::des::LoadBlock(payload.data() + i)), payload.data() + i);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The digest covers the payload after encryption, so it can be checked without the key, and a
  // file made with another key still has a matching digest.
  EVP_Digest(payload.data(), payload.size(), md, &size, EVP_md5(), nullptr);
  std::string digest;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned int i = 0; i < size; ++i) {
    digest += hex[md[i] >> 4];
    digest += hex[md[i] & 15];
  }
  const fs::path file = vltest::TempDir() / name;
  // The digest takes 32 characters, so the payload starts at offset 32.
  vltest::WriteFile(file, digest + payload);
  return file;
}

TEST(LocalDigests, PortalApplicationInfo) {
  const std::string full =
      "<APP><VERSION>2.1.0</VERSION><FRAMELOWVERSION>1.0</FRAMELOWVERSION><SUBAPPNAME>\xE7\xA8\x8E\xE5\x8A\xA1</SUBAPPNAME>"
      "<SUBAPPCODE>A1</SUBAPPCODE><PRODUCTCODE>P9</PRODUCTCODE><ROOTPATH>apps\\a1</ROOTPATH><VIEW>main.html</VIEW>"
      "<VERTYPE>1</VERTYPE><MICROPORTAL>0</MICROPORTAL><BASEORLATHCODE>B</BASEORLATHCODE><ICON>a.png</ICON>"
      "<HELP>h.html</HELP><ENABLE>true</ENABLE><VISIBLE>False</VISIBLE></APP>";
  // Only the last two fields become JSON booleans, read without regard to case; "1" and "0"
  // elsewhere stay texts. The single backslash of the root path is escaped in the JSON.
  EXPECT_EQ(U8(vlnative::GetQPortalAppInfo(ProtectedFile("full.cfg", full, "MwyrTB58").string())),
            R"({"version":"2.1.0","frameLowVersion":"1.0","appName":"税务","appCode":"A1","productCode":"P9",)"
            R"("rootPath":"apps\\a1","mainView":"main.html","verType":"1","microPortal":"0","baseOrlathCode":"B",)"
            R"("icon":"a.png","help":"h.html","enable":true,"visible":false})");
  struct Case {
    const char* plain;
    const char* json;
  };
  // An opening tag is enough for the field to appear, with an empty text if no closing tag follows
  // it. A field whose tag is absent is left out altogether, so "nothing" gives an empty object.
  const Case cases[] = {
      {"<VERSION>3.0", R"({"version":""})"},  // no closing tag
      {"</VERSION>x<VERSION>", R"({"version":""})"},  // the closing tag first
      {"<ENABLE>TRUE</ENABLE><VISIBLE></VISIBLE>", R"({"enable":true,"visible":false})"},
      {"nothing", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U8(vlnative::GetQPortalAppInfo(ProtectedFile("c.cfg", c.plain, "MwyrTB58").string())), c.json)
        << c.plain;
  }
  // Wrong key, damaged or missing file: empty.
  EXPECT_EQ(vlnative::GetQPortalAppInfo(ProtectedFile("wrong.cfg", full, "otherkey").string()).find(u"2.1.0"),
            std::u16string::npos);
  const fs::path damaged = ProtectedFile("damaged.cfg", full, "MwyrTB58");
  std::string bytes = vltest::ReadFile(damaged);
  // Offset 40 is past the 32 digest characters, at byte 8 of the payload. One changed bit there
  // makes the digest differ, and the whole file is then rejected.
  bytes[40] = static_cast<char>(bytes[40] ^ 1);
  vltest::WriteFile(damaged, bytes);
  EXPECT_EQ(vlnative::GetQPortalAppInfo(damaged.string()), u"");
  EXPECT_EQ(vlnative::GetQPortalAppInfo((vltest::TempDir() / "none.cfg").string()), u"");
}

std::string LogText() {
  // A log that does not exist yet reads as an empty text, and the error code keeps exists() from
  // throwing.
  std::error_code ec;
  return fs::exists(vlnative::TraceLogFile(), ec) ? vltest::ReadFile(vlnative::TraceLogFile()) : std::string();
}

TEST(LocalDigests, TaxpayerListOfTheOutsideLibrary) {
  const fs::path host = vltest::TempDir() / "portal-host";
  fs::create_directories(host);
  vlnative::SetHostProgram(host / "Host.exe");
  // No library: "[]" and no log line.
  EXPECT_EQ(vlnative::GetQPortalNsrInfos("list"), u"[]");
  // Holds only while nothing has been written to this log before, so tests that cause log lines
  // must not share it ahead of this one.
  EXPECT_EQ(LogText(), "");

  fs::copy_file(vltest::BinDir() / "libFakeQuentaro.so", host / "libQuentaro.so");
  EXPECT_EQ(U8(vlnative::GetQPortalNsrInfos("list")), R"([{"nsrsbh":"91110000","nsrmc":"测试"}])");
  EXPECT_EQ(LogText(), "");
  EXPECT_EQ(vlnative::GetQPortalNsrInfos("elsewhere"), u"[]");
  // The log keeps growing from here on, so the later checks search for their line and do not
  // compare the whole text.
  EXPECT_NE(LogText().find("[TNativeMethod.GetQPortalNsrInfos]no portal at elsewhere\n"), std::string::npos)
      << LogText();
  EXPECT_EQ(vlnative::GetQPortalNsrInfos("empty"), u"[]");
  EXPECT_NE(LogText().find("调用GetNsrRegList接口接口返回的信息为空！"), std::string::npos);
  // A full buffer without a NUL is read to its end, not beyond.
  EXPECT_EQ(vlnative::GetQPortalNsrInfos("full"), std::u16string(1048576, u'x'));

  // fs::copy_file fails when the target exists, so the first library is removed before the next
  // takes its name. The results below also require each call to look at the file now in place, not
  // at a library kept from an earlier call.
  fs::remove(host / "libQuentaro.so");
  fs::copy_file(vltest::BinDir() / "libFakeQuentaroNoExport.so", host / "libQuentaro.so");
  EXPECT_EQ(vlnative::GetQPortalNsrInfos("list"), u"[]");
  EXPECT_NE(LogText().find("[Quentaro.dll]没有导出GetNsrRegList接口！"), std::string::npos);

  vltest::WriteFile(host / "libQuentaro.so", "not a library");
  EXPECT_EQ(vlnative::GetQPortalNsrInfos("list"), u"[]");
  // Only the part up to the colon is compared; the loader's own words after it differ between
  // systems.
  EXPECT_NE(LogText().find("加载[" + (host / "libQuentaro.so").string() + "]失败："), std::string::npos) << LogText();
}

}  // namespace
