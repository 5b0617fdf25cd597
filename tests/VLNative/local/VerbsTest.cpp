// The verbs of the local machine through the framework's native scheme and
// the built libVLNative.so: argument names, answer types and errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "VLNative/host/VLNativeTestHost.h"
#include "VLNative/local/LocalTestUtil.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A header value as pages send it: URL-encoded UTF-8.
std::string Enc(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Other ASCII characters, blanks included, pass unchanged. "%" itself has to be encoded, or
    // the receiver would take it for the start of an escape. A character outside ASCII becomes one
    // escape for each of its UTF-8 bytes, for example "%E4%B8%AD".
    if (c < 0x80 && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST(LocalVerbs, ThroughTheNativeScheme) {
  vltest::VLNativeHost host;
  const fs::path dir = vltest::TempDir() / "verbs";
  fs::create_directories(dir / "sub");
  const std::string d = dir.string();
  // The file starts with a UTF-8 byte order mark. The GetFileStr row expects the text without it,
  // even with "utf8" set to "false".
  vltest::WriteFile(dir / "a.txt", "\xEF\xBB\xBFtext \xE4\xB8\xAD");
  {
    std::ofstream big(dir / "big.bin", std::ios::binary);
  }
  // Sets the length to 3 GiB without writing data. The size, 3221225472, does not fit a signed
  // 32-bit integer, so an answer narrowed on its way through the verb would show.
  fs::resize_file(dir / "big.bin", 3LL << 30);
  vltest::WriteFile(dir / "notzip.zip", "no archive");
  vltest::WriteFile(dir / "dated.txt", "x");
  // UTIME_OMIT leaves the access time as it is; only the modification time is set. The year 2300
  // lies beyond 2262, where a signed 64-bit count of nanoseconds since 1970 ends, so a conversion
  // through such a count would give a wrong date.
  const struct timespec dated[2] = {{0, UTIME_OMIT}, {10413792000, 0}};  // 2300-01-01 00:00 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "dated.txt").c_str(), dated, 0), 0);

  // An empty mime means that the type is not checked. For a status other than 200, mime and body
  // are both ignored.
  struct Case {
    const char* verb;
    vltest::Headers headers;
    int status;
    const char* mime;
    std::string body;
  };
  // The rows run in order against one host, and several need what an earlier one left behind: the
  // saved file before its MD5, the copied folder before its removal, the variable, registry value
  // and ini key before they are read. Missing files are mostly plain answers, such as -1, an empty
  // text, "null" or the zero date 1899/12/30; GetFileStr is the one that raises. The registry row
  // stores 0x41 as a DWORD, which reads back as its first byte, "A".
  const Case cases[] = {
      {"ChangeFileExt", {{"filename", "C:\\a\\b.txt"}, {"ext", ".ini"}}, 200, "text/plain", "C:\\a\\b.ini"},
      {"extractFileDrive", {{"filename", "/a/b"}}, 200, "text/plain", ""},
      {"ExtractFileName", {{"filename", "d:/x\\y.z"}}, 200, "text/plain", "y.z"},
      {"FileExists", {{"filename", d + "/sub"}}, 200, "application/boolean", "true"},
      {"DirExists", {{"dirname", d + "/a.txt"}}, 200, "application/boolean", "false"},
      {"GetFileSize", {{"filename", d + "/big.bin"}}, 200, "application/integer", "3221225472"},
      {"GetFileSize", {{"filename", d + "/none"}}, 200, "application/integer", "-1"},
      {"GetFileStr", {{"filename", d + "/a.txt"}, {"utf8", "false"}}, 200, "text/plain", "text \xE4\xB8\xAD"},
      {"GetFileStr", {{"filename", d + "/none.txt"}}, 500, "", ""},
      {"SaveStrToFile", {{"filename", d + "/saved.txt"}, {"str", Enc("\xE4\xB8\xAD")}}, 200, "application/boolean", "true"},
      {"SaveStrToFile", {{"filename", d + "/gbk.txt"}, {"str", Enc("\xE4\xB8\xAD")}, {"encoding", "gbk"}}, 200,
       "application/boolean", "true"},
      {"GetFileMd5Code", {{"filename", d + "/saved.txt"}}, 200, "text/plain", "aed1dfbc31703955e64806b799b67645"},
      {"GetFileSha1Code", {{"filename", d + "/none"}}, 200, "text/plain", ""},
      {"GetFileLastModified", {{"filename", d + "/dated.txt"}}, 200, "application/datetime", "2300/01/01 00:00:00"},
      {"GetFileLastModified", {{"filename", d + "/none"}}, 200, "application/datetime", "1899/12/30 00:00:00"},
      {"GetDirInfos", {{"dirname", d + "/none"}}, 200, "application/json", "null"},
      {"GetFilesOfDir", {{"dirname", d + "/sub"}}, 200, "application/json", "[]"},
      {"ExtractZipFile", {{"zipFile", d + "/notzip.zip"}, {"desDir", d + "/out"}}, 500, "", ""},
      {"CopyDir", {{"srcDir", d + "/sub"}, {"desDir", d + "/copy"}, {"ignoreIfExists", "true"}}, 200,
       "application/boolean", "true"},
      {"RemoveDir", {{"dirname", d + "/copy"}}, 200, "application/boolean", "true"},
      {"EmptyDir", {{"dirname", d + "/sub"}, {"recursive", "true"}}, 200, "", ""},
      {"GetSendToDir", {}, 200, "text/plain", ""},
      {"GetSystemDrive", {}, 200, "text/plain", "C:"},
      {"SetEnvVar", {{"varname", "VL_VERB_VAR"}, {"varvalue", "42"}}, 200, "application/boolean", "true"},
      {"GetEnvVar", {{"varname", "VL_VERB_VAR"}}, 200, "text/plain", "42"},
      {"EnvVarExists", {{"varname", "VL_VERB_NONE"}}, 200, "application/boolean", "false"},
      {"SetRegKeyValue", {{"root", "1"}, {"keyname", "Software\\VLVerb\\n"}, {"keyvalue", "0x41"}}, 200,
       "application/boolean", "true"},
      {"GetRegKeyValue", {{"root", "1"}, {"keyname", "Software\\VLVerb\\n"}}, 200, "text/plain", "A"},
      {"GetRegKeyValue", {{"keyname", "Software\\VLVerb\\n"}}, 200, "text/plain", ""},  // root 0
      {"RegKeyExists", {{"keyname", "Software\\VLVerb\\"}}, 200, "application/boolean", "true"},
      {"SetIniValue", {{"filename", d + "/x.ini"}, {"section", "S"}, {"key", "k"}, {"value", "v"}}, 200,
       "application/boolean", "true"},
      {"GetIniValue", {{"filename", d + "/x.ini"}, {"section", "S"}, {"key", "none"}, {"def", "dv"}}, 200,
       "text/plain", "dv"},
      {"GetIniSectionValues", {{"filename", d + "/x.ini"}, {"section", "s"}}, 200, "application/json",
       R"([{"key":"k","value":"v"}])"},
      {"GetStrMd5Code", {{"str", "abc"}}, 200, "text/plain", "900150983cd24fb0d6963f7d28e17f72"},
      {"getStrSha1Code", {{"str", "abc"}}, 200, "text/plain", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"Base64Encode", {{"str", Enc("\xE4\xB8\xAD")}}, 200, "text/plain", "5Lit"},
      {"Base64Decode", {{"str", "1tDOxA=="}}, 200, "text/plain", ""},
      {"CreateAppKey", {}, 200, "text/plain", "DA851686A99384361448499F1C6478826881C54A"},
      {"AESDecrypt", {{"data", "ABC"}}, 500, "", ""},
      {"GetQPortalAppInfo", {{"filename", d + "/none.cfg"}}, 200, "application/json", "null"},
      {"GetQPortalNsrInfos", {{"qppath", "x"}}, 200, "application/json", "[]"},
      {"CopyStrToClip", {{"str", "x"}}, 200, "application/boolean", "false"},  // no GUI application
      {"DiskSize", {{"drive", d + "/none"}}, 200, "application/integer", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const auto a = host.Call(c.verb, c.headers);
    EXPECT_EQ(a.status, c.status) << a.statusText;
    if (c.status != 200) {
      // Searching backwards from position 0 can match only at the very start, so this tests a
      // prefix. The verb must appear spelled as the caller sent it; the message after it is left
      // open, because its wording is not part of the check.
      EXPECT_EQ(a.statusText.rfind("server error: [" + std::string(c.verb) + "]", 0), 0u) << a.statusText;
      continue;
    }
    // EmptyDir is the one successful row that leaves the type open; its body must still be empty.
    if (c.mime[0] != 0) {
      EXPECT_EQ(a.mimeType, c.mime);
    }
    EXPECT_EQ(a.body, c.body);
  }
  // The page sent the character as UTF-8, and the "encoding" header made the verb write its two
  // GBK bytes. The file is read here directly, since the answer of the verb only says that the
  // write succeeded.
  EXPECT_EQ(vltest::ReadFile(dir / "gbk.txt"), "\xD6\xD0");
  // EmptyDir clears the folder but keeps it, whereas RemoveDir takes the copy away altogether.
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_FALSE(fs::exists(dir / "copy"));

  // AES through the verbs: an empty key is the default key.
  const auto enc = host.Call("AESEncrypt", {{"data", Enc("\xE4\xB8\xAD data")}});
  const auto enc2 = host.Call("AESEncrypt", {{"data", Enc("\xE4\xB8\xAD data")}, {"key", "Hv3&Rk8#Tz1mQe5w"}});
  // The two bodies can be compared because equal text under an equal key gives equal output.
  // Anything that made the output differ from call to call would break this check, even with the
  // default key still in use.
  EXPECT_EQ(enc.body, enc2.body);
  // No key is passed here either, so both directions must fall back to the same default.
  const auto dec = host.Call("AESDecrypt", {{"data", enc.body}});
  // The text went in URL-encoded but comes back as plain UTF-8 bytes, so decoding happens on the
  // way in and no encoding on the way out.
  EXPECT_EQ(dec.body, "\xE4\xB8\xAD data");
  // A date-time answer.
  const auto when = host.Call("GetFileLastModified", {{"filename", d + "/a.txt"}});
  EXPECT_EQ(when.mimeType, "application/datetime");
  // The file was written during this test, so its time is not known beforehand; only the type and
  // a non-empty answer can be checked. The row for dated.txt covers the exact format.
  EXPECT_FALSE(when.body.empty());
}

}  // namespace
