// The `app` actions against the demo account module, and the encodings and
// signatures recomputed with the openssl command.
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "ActionsFixture.h"
#include "base/codecs/Base64.h"
#include "shell/core/uProtectedSettings.h"

using namespace actionstest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the command through the shell with its output sent to a file, then reads that file back.
// The file is reused and overwritten by the next call. A non-zero exit throws, so a failed command
// can't pass as an empty result. Trailing line ends are cut, including any that belong to a
// decrypted text.
std::string Run(const std::string& command) {
  const fs::path out = vltest::TempDir() / "openssl.out";
  if (std::system((command + " > '" + out.string() + "'").c_str()) != 0) throw std::runtime_error(command);
  std::string text = vltest::ReadFile(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The input goes through a file and not onto the command line, so quotes, blanks and raw cipher
// bytes need no shell escaping. The arguments are pasted in as they are and may carry a further
// pipe, such as one to base64.
std::string OpensslPipe(const std::string& plain, const std::string& args) {
  const fs::path in = vltest::TempDir() / "openssl.in";
  vltest::WriteFile(in, plain);
  return Run("cat '" + in.string() + "' | openssl " + args);
}

// Undoes percent-encoding only: a '+' stays a '+', which fits text encoded with the blank as %20.
// A '%' without two characters after it is copied unchanged; two that are no hex digits make stoi
// throw.
std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      // Passes the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

class App : public Actions {};

}  // namespace

TEST_F(App, LoginAnswersTheTextsOfEachCase) {
  struct Case {
    std::vector<TVarRec> args;
    bool logined;
    std::string message;
  };
  // The order counts: the one good login comes last, and the checks after the loop need the
  // session it leaves.
  const Case cases[] = {
      {{}, false, "需要用户名及密码!"},
      {{TVarRec::Str(R"({"loginName":"demo"})")}, false, "用户名及密码不能为空!"},
      {{TVarRec::Str(R"({"loginName":"","password":"x"})")}, false, "用户名及密码不能为空!"},
      {{TVarRec::Str("no json")}, false, "用户名及密码不能为空!"},
      {{TVarRec::Str(R"({"loginName":"demo","password":"wrong"})")}, false, "登录失败：用户名或密码错误"},
      {{TVarRec::Str(R"({"loginName":"demo","password":"demo-pass"})")}, true, "登录成功"},
  };
  for (const Case& c : cases) {
    const json answer = json::parse(Page("app.login", c.args));
    EXPECT_EQ(answer, (json{{"Logined", c.logined}, {"Msg", c.message}})) << c.message;
  }
  EXPECT_EQ(Page("app.GetUserToken"), "demo-token-10001");
  EXPECT_EQ(json::parse(Page("app.userinfor"))["loginInfo"]["accountId"], "10001");
  EXPECT_EQ(json::parse(Page("app.RefreshUser"))["loginInfo"]["accountId"], "10001");
  // From here on nobody is logged in, so the same calls now give the logged-out answers.
  EXPECT_EQ(json::parse(Page("app.logout")), (json{{"Logined", false}, {"Msg", "注销成功"}}));
  EXPECT_EQ(json::parse(Page("app.userinfor")), (json{{"Logined", false}, {"Msg", "当前尚未登录！"}}));
  EXPECT_EQ(Page("app.GetUserToken"), "");
  EXPECT_EQ(Page("app.RefreshUser"), "");
  EXPECT_EQ(json::parse(Page("app.SetLoginUser")), (json{{"Logined", false}, {"Msg", "参数错误!"}}));
}

TEST_F(App, UpdateLoginUserForAnotherAccountAnswersFalseAndChangesNothing) {
  const std::string mine = R"({"token":"t-1","loginInfo":{"accountId":"A1"}})";
  const std::string other = R"({"token":"t-2","loginInfo":{"accountId":"B2"}})";
  EXPECT_EQ(Page("app.UpdateLoginUser", {TVarRec::Str(mine)}), "true");
  EXPECT_EQ(Page("app.GetUserToken"), "t-1");
  EXPECT_EQ(Page("app.UpdateLoginUser", {TVarRec::Str(other)}), "false");
  EXPECT_EQ(Page("app.GetUserToken"), "t-1");
  // The same account with a new token is taken.
  EXPECT_EQ(Page("app.UpdateLoginUser", {TVarRec::Str(R"({"token":"t-3","loginInfo":{"accountId":"A1"}})")}), "true");
  EXPECT_EQ(Page("app.GetUserToken"), "t-3");
  // A hand-over without loginInfo names no account to compare, and is refused like one with no
  // argument.
  EXPECT_EQ(Page("app.UpdateLoginUser", {TVarRec::Str(R"({"token":"t-4"})")}), "false");
  EXPECT_EQ(Page("app.UpdateLoginUser"), "false");
  // One entry for each accepted hand-over, t-1 and t-3; the refused ones log nothing.
  EXPECT_EQ(LogCount("添加异步执行[通知账户更新]成功"), 2u);
  // The page hears of each accepted hand-over.
  fake.RegisterAfter("UserLoginNotify", 0);
  ASSERT_TRUE(vltest::WaitUntil([&] { return fake.Records("registered").size() >= 1; }));
  EXPECT_NE(fake.Records("registered").front().find("UserLoginNotify\t4:{"), std::string::npos);
}

TEST_F(App, IdentityValuesComeFromTheConfigurationStore) {
  EXPECT_EQ(Page("app.areaCode"), "44000000");
  EXPECT_EQ(Page("app.appId"), "demo-product");
  EXPECT_EQ(Page("app.MsgAppId"), "msg-app");
  EXPECT_EQ(Page("app.appver"), "1.0");
  EXPECT_EQ(json::parse(Page("app.appinfor")),
            (json{{"appId", "demo-product"}, {"appver", "1.0"}, {"appmac", "00-11-22-33-44-55"},
                  {"webroot", program.dir.string()}}));
}

// Builds the program folder, THostara and dispatcher by hand instead of using the App fixture,
// whose configuration holds an area code.
TEST(AppArea, WithoutStaticConfigTheAreaCodeIsFourZeros) {
  LinkShellActions();
  shelltest::FakeProgram program;
  THostara hostara{program.dir};
  TCefActionDispatch dispatch{hostara, program.dir};
  dispatch.InitAllModules();
  EXPECT_EQ(dispatch.CallActionFun("app.areaCode", std::vector<TVarRec>{}), "0000");
}

TEST_F(App, HeaderIsTheSha1OfAppIdProductKeyAndTimeStamp) {
  // The key is stored encrypted, while the digest below is taken over the plain text, so the
  // action has to decrypt it first.
  fake.SetConfig("DyncConfig", "DyncParams", "ProductKey", EncryptString("secret-key"));
  const json header = json::parse(Page("app.header"));
  ASSERT_TRUE(header["timestamp"].is_string());
  EXPECT_EQ(header["appId"], "demo-product");
  // The time stamp is read from the answer, so the check doesn't depend on the clock.
  const std::string t = header["timestamp"];
  std::string expected = OpensslPipe("demo-product" "secret-key" + t, "dgst -sha1 -r");
  // The -r form prints the digest first and the input's name after it; a SHA-1 is 40 hex digits.
  // They come in lower case and the header has capitals.
  expected = expected.substr(0, 40);
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(header["appkey"], expected);
}

TEST(UrlEncode, PercentEncodesAllButUnreservedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b/c=", "a%2Bb%2Fc%3D"}, {"A-Z_a.z~0", "A-Z_a.z%7E0"}, {"a b", "a%20b"}, {"中", "%E4%B8%AD"}, {"", ""}};
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(UrlEncodeText(plain, false), encoded) << plain;
  // The flag changes how a blank is written: '+' when true, %20 when false.
  EXPECT_EQ(UrlEncodeText("a b", true), "a+b");
}

TEST_F(App, EncUrlAndEncAMatchTheOpensslCommand) {
  // "hello" is padded from 5 to 8 bytes for DES, while "12345678" fills a block and gets a whole
  // block of padding, 16 bytes in all. Empty text still gives one DES block.
  for (const std::string plain : {"hello", "12345678", "税务 日历?x=1&y=2", ""}) {
    // OpenSSL 3 keeps single DES in its legacy provider, and naming one provider stops the default
    // from loading by itself, so both are named. The -w0 keeps the base64 on one line.
    const std::string des =
        OpensslPipe(plain, "enc -des-ecb -provider legacy -provider default -K 4D5751544D575154 | base64 -w0");
    EXPECT_EQ(Page("app.EncUrl", {TVarRec::Str(plain)}), UrlEncodeText(des, false)) << plain;
    if (plain.empty()) continue;  // the AES hex text of "" has no block at all
    const std::string aes = OpensslPipe(plain, "enc -aes-128-ecb -K 51236D377D547A322870562165395E4B | xxd -p -u -c 1000");
    EXPECT_EQ(Page("app.EncA", {TVarRec::Str(plain)}), aes) << plain;
  }
  EXPECT_EQ(Page("app.EncA", {TVarRec::Str("")}), "");
  EXPECT_EQ(Page("app.EncA"), "");
}

TEST_F(App, TaxCalendarUrlDecryptsBackToTheAreaJson) {
  const std::string url = Page("app.TaxCalendarURL");
  const std::string prefix = kDefaultTaxCalendarHost;
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // Peels the layers in reverse order: percent-encoding, then base64, then DES with the key of the
  // EncUrl test.
  const std::string cipher = codecs::Base64DecodeText(UrlDecode(url.substr(prefix.size())));
  const std::string plain = OpensslPipe(cipher, "enc -d -des-ecb -provider legacy -provider default -K 4D5751544D575154");
  // The area code is four digits here, where app.areaCode answers 44000000 under the same fixture.
  EXPECT_EQ(plain,
            R"({"nsrsbh":"","areaCode":"4400","name":"","position":"","phone":"","email":"","yhlx":"0","yhtz":"",)"
            R"("business":"","taxType":"001","ywlx":"008"})");
  fake.SetConfig("DyncConfig", "DyncParams", "TaxCalendarHost", "http://cal.test/c.php?dorv=");
  EXPECT_EQ(Page("app.TaxCalendarURL").rfind("http://cal.test/c.php?dorv=", 0), 0u);
}

TEST_F(App, DllFunCallsAFunctionOfALibraryInTheProgramFolder) {
  // The library arrives after the fixture is set up, so it has to be found at the time of the
  // call.
  fs::copy_file(vltest::BinDir() / "libprobe.so", program.dir / "libprobe.so");
  EXPECT_EQ(Page("probe.Echo", {TVarRec::Str("hi")}), "echo:hi");
  // A refusing function and a missing one both answer empty text, so a page can't tell them apart.
  EXPECT_EQ(Page("probe.Refuse", {TVarRec::Str("hi")}), "");
  EXPECT_EQ(Page("probe.Missing", {TVarRec::Str("hi")}), "");
  // Called directly, without the dispatcher's control parameters: nothing.
  EXPECT_EQ(Page("app.DllFun", {TVarRec::Str("hi")}), "");
}

TEST(BuildJsonObject, WritesEachKindOfValue) {
  // The integer is beyond 32 bits, to show nothing is cut. Currency counts ten-thousandths, so
  // 12345 is written as 1.2345. A pointer becomes the quoted text "null", not a JSON null.
  EXPECT_EQ(BuildJsonObject({"i", "b", "f", "c", "s", "p"},
                            {TVarRec::Int(5000000001LL), TVarRec::Bool(false), TVarRec::Float(1.5),
                             TVarRec::Currency(12345), TVarRec::Str("文本\"q"), TVarRec::Pointer()}),
            R"({"i":5000000001,"b":false,"f":1.5,"c":1.2345,"s":"文本\"q","p":"null"})");
  // Two names with one value give empty text, not a partial object; no names and no values give a
  // valid empty one.
  EXPECT_EQ(BuildJsonObject({"a", "b"}, {TVarRec::Int(1)}), "");
  EXPECT_EQ(BuildJsonObject({}, {}), "{}");
  try {
    // Reaching the line after this call means nothing was thrown, which fails the test.
    BuildJsonObject({"o"}, {TVarRec{TVarRec::vtObject, int64_t{0}}});
    ADD_FAILURE() << "an object value is refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not support type: 7");
  }
}
