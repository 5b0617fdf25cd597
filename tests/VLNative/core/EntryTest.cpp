// The plug-in's exports through the framework's native scheme handler: the
// registry's answers, the verbs' typed answers and the page script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QPUpdate/common/AES.h"
#include "VLNative/host/VLNativeTestHost.h"
#include "support/TestSupport.h"

using namespace vltest;

namespace {

// The sub path is settled before the verb: with an unknown sub path the answer names only that,
// even for a known verb, while a known sub path with an unknown verb names both. The names are
// echoed in the caller's letter case.
TEST(VLNativeEntry, RegistryAnswers) {
  VLNativeHost host;
  struct Case {
    const char* verb;
    const char* subPath;
    int status;
    const char* statusText;
    const char* mime;
    const char* body;
  };
  const Case cases[] = {
      // Sub path and verb are found without letter case.
      {"getUrlParams", "METHODS", 200, "OK", "application/json", "{\"a\":\"1\"}"},
      {"GETURLPARAMS", "methods", 200, "OK", "application/json", "{\"a\":\"1\"}"},
      {"GetUrlParams", "other", 404, "[other] not found!", nullptr, ""},
      {"Nothing", "methods", 404, "[methods] not found [Nothing] method!", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.subPath);
    const auto a = host.Call(c.verb, {{"url", "x?a=1"}}, c.subPath);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.statusText, c.statusText);
    // Null marks the failing cases, whose MIME type is left open.
    if (c.mime != nullptr) {
      EXPECT_EQ(a.mimeType, c.mime);
    }
    EXPECT_EQ(a.body, c.body);
  }
  // The library stays loaded after every call, failed ones included.
  EXPECT_EQ(hostara::native::LoadedPluginCount(), 1u);
}

// The name has 12 + 300 = 312 characters and is cut to 255, which leaves GetUrlParams and 243 x's.
// The cut comes before the message is built, so the 404 text shows the shortened name.
TEST(VLNativeEntry, VerbCutTo255Characters) {
  VLNativeHost host;
  const std::string longVerb = "GetUrlParams" + std::string(300, 'x');
  // No sub path is given; the expected text shows that Call() then uses "methods".
  const auto a = host.Call(longVerb);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.statusText, "[methods] not found [GetUrlParams" + std::string(255 - 12, 'x') + "] method!");
}

// An exception inside a verb must not leave the library: it becomes a 500 answer whose text holds
// the verb as the caller spelled it and then the exception's message. The same instance has to
// answer the next call normally.
TEST(VLNativeEntry, ThrowingVerbAnswers500AndKeepsTheLibrary) {
  VLNativeHost host;
  // Not hexadecimal: the cipher unit raises.
  const auto a = host.Call("evalEncryptScript", {{"encryptScript", "ZZ"}, {"onDone", "done"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.statusText, "server error: [evalEncryptScript]'0xZZ' is not a valid integer value");
  EXPECT_TRUE(host.View()->Scripts().empty());
  // The kept instance goes on serving.
  const auto b = host.Call("GetUrlParams", {{"url", "?b=2"}});
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "{\"b\":\"2\"}");
  EXPECT_EQ(hostara::native::LoadedPluginCount(), 1u);
}

// The placeholder in the script must be gone and the library's address must stand in the text
// instead.
TEST(VLNativeEntry, PageScriptWithTheLibraryUrl) {
  VLNativeHost host;
  const auto a = host.Require();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.mimeType, "application/javascript");
  EXPECT_EQ(a.body.find("%url%"), std::string::npos);
  EXPECT_NE(a.body.find("native://public//VLNative.dll"), std::string::npos);
  // Compares the first three bytes with the UTF-8 byte order mark; a result other than 0 means the
  // body does not start with it.
  EXPECT_NE(a.body.compare(0, 3, "\xEF\xBB\xBF"), 0);
}

// A different library file is loaded here, yet the address put into its script still names
// VLNative.dll. The non-ASCII character has to come through as its unchanged UTF-8 bytes.
TEST(VLNativeEntry, PageScriptWithByteOrderMark) {
  VLNativeHost host("libVLNativeBom.so");
  const auto a = host.Require();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.mimeType, "application/javascript");
  // The mark is dropped; only the first "%url%" (any case) is replaced.
  EXPECT_EQ(a.body, "({from: \"native://public//VLNative.dll\", again: \"%url%\", text: \"\xE4\xB8\xAD\"})\n");
}

// Items are split at "&" and empty ones skipped, and each item is split at its first "=", so q=a=b
// gives the value a=b. Values are decoded twice: %25E4 first becomes %E4 and then the byte E4.
TEST(VLNativeEntry, GetUrlParams) {
  VLNativeHost host;
  struct Case {
    const char* url;
    const char* json;
  };
  const Case cases[] = {
      {"http://x/p?a=1&b=x%20y", "{\"a\":\"1\",\"b\":\"x y\"}"},
      {"a=1&&a=2&c=%25E4%25B8%25AD", "{\"a\":\"2\",\"c\":\"\xE4\xB8\xAD\"}"},  // no "?": the whole text; last wins
      {"?q=a=b&e=", "{\"q\":\"a=b\",\"e\":\"\"}"},
      {"", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto a = host.Call("GetUrlParams", {{"url", c.url}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json::parse(c.json));
  }
}

// The stamp is the local wall clock counted in milliseconds, not UTC. In a zone eight hours ahead
// it is larger than the UTC value by 8 * 3600 * 1000 = 28800000.
TEST(VLNativeEntry, CreateTimeStampIsLocalMilliseconds) {
  VLNativeHost host;
  const auto a = host.Call("CreateTimeStamp");
  EXPECT_EQ(a.mimeType, "text/plain");
  const long long stamp = std::stoll(a.body);
  const long long utc = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills tm_gmtoff with the seconds east of UTC, daylight saving included, which is the shift the
  // check below needs.
  localtime_r(&now, &local);
  // Within a minute of UTC shifted by the zone offset.
  EXPECT_LT(std::llabs(stamp - (utc + local.tm_gmtoff * 1000LL)), 60000);
}

// The verb deciphers a function's source and has the page run it, handing the result to onDone.
// The blanks and line breaks around and inside the source check that such text still evaluates.
TEST(VLNativeEntry, EvalEncryptScript) {
  VLNativeHost host;
  // Has to equal the key the library uses when no machine setting gives another; otherwise the
  // text would not decipher to the function.
  const std::string key = "vorelta.Jq8*Wn2!Yc6pLx4d";
  const std::string hex =
      qpupdate::EncryptToHexText("  function () {\r\n\treturn {a: 1, s: 'x'};\r\n}  ", key, false, 0);
  auto a = host.Call("EvalEncryptScript", {{"encryptScript", hex}, {"onDone", "done"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.mimeType, "application/boolean");
  EXPECT_EQ(a.body, "true");
  const auto scripts = host.View()->Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The function's return value, not its source, reaches the callback.
  EXPECT_EQ(RunPage(scripts, {"done"}), "[[\"done\",{\"a\":1,\"s\":\"x\"}]]");

  // A text that deciphers to blanks only: false, no page call.
  host.View()->ClearScripts();
  a = host.Call("EvalEncryptScript",
                {{"encryptScript", qpupdate::EncryptToHexText(" \t ", key, false, 0)}, {"onDone", "done"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "false");
  EXPECT_TRUE(host.View()->Scripts().empty());

  // Without onDone nothing is called either.
  a = host.Call("EvalEncryptScript", {{"encryptScript", hex}});
  // True says that the deciphered text was not blank; it does not say that the page was called.
  EXPECT_EQ(a.body, "true");
  EXPECT_TRUE(host.View()->Scripts().empty());
}

// The setting has 24 characters while the text is enciphered with only the first 16 of them, so
// this passes only if the rest has no influence on deciphering.
TEST(VLNativeEntry, ScriptKeyIsAMachineSetting) {
  // The file must be on disk before the verb is called below.
  WriteFile(DriveDir() / "Vorelta" / "Common" / "VLNative.ini", "[keys]\nscript=0123456789abcdefXXXXXXXX\n");
  VLNativeHost host;
  const std::string hex = qpupdate::EncryptToHexText("function(){return 7}", "0123456789abcdef", false, 0);
  const auto a = host.Call("EvalEncryptScript", {{"encryptScript", hex}, {"onDone", "done"}});
  EXPECT_EQ(a.body, "true");
  EXPECT_EQ(RunPage(host.View()->Scripts(), {"done"}), "[[\"done\",7]]");
}

// The verb answers true as soon as the dialog is up; the chosen paths come later, when
// AnswerDialog() closes it, and only then is the callback's script written. A cancelled dialog
// still calls back, with an empty array.
TEST(VLNativeEntry, RunFileDialog) {
  VLNativeHost host;
  const std::string a1 = (TempDir() / "a 1.txt").string();
  // Both kinds of quote in a file name check that paths are escaped when they are written into the
  // script.
  const std::string b2 = (TempDir() / "b'2\".txt").string();

  // mode is the number the view must be given for the type, and page is the single call expected,
  // without the outer array that RunPage() puts around all calls.
  struct Case {
    const char* type;
    int mode;
    std::vector<std::string> paths;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"openm", 1, {a1, b2}, nlohmann::json::array({"cb", nlohmann::json::array({a1, b2})}).dump()},
      {"open", 0, {}, "[\"cb\",[]]"},  // cancelled
      {"save", 2, {a1}, nlohmann::json::array({"cb", nlohmann::json::array({a1})}).dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    host.View()->ClearScripts();
    const auto a = host.Call("RunFileDialog", {{"type", c.type}, {"title", "T"}, {"acceptTypes", "*.txt;*.log"}, {"callback", "cb"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "true");
    EXPECT_EQ(host.View()->DialogMode(), c.mode);
    // Returns false when no dialog is waiting, so this also proves that the call opened one.
    ASSERT_TRUE(host.View()->AnswerDialog(c.paths));
    EXPECT_EQ(RunPage(host.View()->Scripts(), {"cb"}), "[" + c.page + "]");
  }

  // A type outside the list: 500 and the body false, no dialog.
  host.View()->ClearScripts();
  const auto bad = host.Call("RunFileDialog", {{"type", "folder"}, {"callback", "cb"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.statusText, "server error: 不支持的类型:folder!");
  EXPECT_EQ(bad.body, "false");
  // No dialog may be left waiting after a refused type, and AnswerDialog() reports that by
  // returning false.
  EXPECT_FALSE(host.View()->AnswerDialog({}));

  // The folder dialog of the framework shows nothing; the call answers true.
  const auto folder = host.Call("RunFileDialog", {{"type", "openfolder"}, {"callback", "cb"}});
  EXPECT_EQ(folder.body, "true");
  EXPECT_FALSE(host.View()->AnswerDialog({a1}));

  // A callback named "undefined" is never called.
  host.View()->ClearScripts();
  host.Call("RunFileDialog", {{"type", "open"}, {"acceptTypes", "*"}, {"callback", "undefined"}});
  // The dialog itself opens and is answered as usual; only the call back to the page is dropped.
  ASSERT_TRUE(host.View()->AnswerDialog({a1}));
  EXPECT_TRUE(host.View()->Scripts().empty());
}

TEST(VLNativeEntry, LogVerbWritesTheTraceLog) {
  VLNativeHost host;
  const auto a = host.Call("Log", {{"msg", "from the page"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // The host program is this test program: its log lies beside it.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Four digits of the year, two of the month and the terminator make seven characters, so eight
  // are enough.
  char month[8];
  std::strftime(month, sizeof month, "%Y%m", &local);
  const auto log = BinDir() / (std::string("vlnative_core_tests_") + month + ".log");
  const std::string text = ReadFile(log);
  // A search rather than a comparison, because each line has a prefix ending in 】 before the
  // message.
  EXPECT_NE(text.find("】from the page\n"), std::string::npos);
  // Removed so that a later run cannot pass on a line left behind by this one.
  std::filesystem::remove(log);
}

}  // namespace
