// The `sys` actions and the protected settings, checked against AES vectors
// made by the openssl command over the test's own length header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "FakeFramework.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "shell/core/uBusinessUnit.h"
#include "shell/core/uProtectedSettings.h"
#include "shell/core/uSupport.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace shell;
using shelltest::FakeFramework;
using shelltest::FakeProgram;

namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not give a negative index. 'z' is 0x7A and becomes
  // "7A".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The length-header form made by hand: the 8-byte little-endian length in
// clear, then `openssl enc -aes-128-ecb -nopad` over the zero-filled text.
std::string OpensslVector(const std::string& plain, const std::string& key) {
  std::string header;
  // Lowest byte first: for "hello" the length 5 gives 05 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>((plain.size() >> (8 * i)) & 0xFF));
  // An empty text has no blocks, so the header alone is the result and openssl is not run.
  if (plain.empty()) return Hex(header);
  std::string padded = plain;
  // Rounds up to whole 16-byte blocks: 5 becomes 16, 16 stays 16 and 33 becomes 48. With -nopad
  // openssl accepts only whole blocks.
  padded.resize((plain.size() + 15) / 16 * 16, '\0');
  // AES-128 takes exactly 16 key bytes: longer keys are cut and shorter ones, such as the two
  // 13-character keys below, are filled with zero bytes.
  std::string keyBytes = key.substr(0, 16);
  keyBytes.resize(16, '\0');
  const fs::path in = vltest::TempDir() / "plain.bin";
  const fs::path out = vltest::TempDir() / "cipher.bin";
  vltest::WriteFile(in, padded);
  const std::string command = "openssl enc -aes-128-ecb -nopad -K " + Hex(keyBytes) + " -in '" + in.string() +
                              "' -out '" + out.string() + "'";
  // Stops here on failure, so a missing openssl is not mistaken for a wrong cipher text.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
  return Hex(header) + Hex(vltest::ReadFile(out));
}

void OnWebEvent(void* data, void* /*sender*/, void* /*userContext*/, int32_t type, const char* name,
                IAppContext* context) {
  if ((type == 9 || type == 10) && std::strchr(name, '.') != nullptr) {
    static_cast<TCefActionDispatch*>(data)->AnswerPageCall(name, context);
  }
}

class Sys : public ::testing::Test {
 protected:
  // The modules are set up before the handler is installed, so no event can reach a dispatcher
  // without actions.
  void SetUp() override {
    dispatch.InitAllModules();
    webView = static_cast<int32_t>(fake.WebView());
    hostara.InitMainForm(false, nullptr, {&OnWebEvent, &dispatch}, "");
  }
  // Both timings live outside the fixture and would carry over; the Status test expects to start
  // from 0.
  void TearDown() override {
    LoadTime() = 0;
    InitTime() = 0;
  }
  std::string Page(const std::string& name, const std::vector<TVarRec>& args) {
    return fake.RaiseEvent(10, name, 0, webView, PackCallParams(args));
  }

  // Built from top to bottom: the library file first, then the two objects that open it, then the
  // dispatcher that works on hostara.
  FakeProgram program;
  THostara hostara{program.dir};
  FakeFramework fake{program.library};
  TCefActionDispatch dispatch{hostara, program.dir};
  int32_t webView = 0;
};

// The first key belongs to sys.Enc and sys.Dec, the second to EncryptString, DecryptString and the
// protected settings.
const char* const kPageKey = "kq%%#!wmtd871";
const char* const kContextKey = "pn%%#!RRRR564";

}  // namespace

TEST_F(Sys, EncMatchesTheKnownAnswersAndDecGivesTheTextBack) {
  // The lengths cover no block, exactly one, part of one, part of one with multi-byte characters
  // (12 bytes), and two blocks plus one byte.
  for (const std::string& plain : {std::string(), std::string("0123456789abcdef"), std::string("hello"),
                                  std::string("中文测试"), std::string(33, 'z')}) {
    const std::string expected = OpensslVector(plain, kPageKey);
    EXPECT_EQ(Page("sys.Enc", {TVarRec::Str(plain)}), expected) << plain;
    EXPECT_EQ(Page("sys.Dec", {TVarRec::Str(expected)}), plain) << plain;
  }
  EXPECT_EQ(Page("sys.Enc", {TVarRec::Str("")}), "0000000000000000");
  // 16 digits of header and 32 for one block: a text that fills its block gets no extra padding
  // block.
  EXPECT_EQ(Page("sys.Enc", {TVarRec::Str("0123456789abcdef")}).size(), 48u);
  // Lower-case digits decrypt the same.
  std::string lower = OpensslVector("hello", kPageKey);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Page("sys.Dec", {TVarRec::Str(lower)}), "hello");
}

TEST_F(Sys, DecOfTextsThatAreNoCipherTextAnswersEmpty) {
  const std::string good = OpensslVector("hello", kPageKey);
  // In turn: half a header, an odd number of digits, one byte too many, one byte too few, and
  // characters that are no hex digits.
  for (const std::string& bad : {std::string("00000000"), std::string("050000000000000"), good + "AB",
                                good.substr(0, good.size() - 2), std::string("zz") + good.substr(2)}) {
    EXPECT_EQ(Page("sys.Dec", {TVarRec::Str(bad)}), "") << bad;
  }
  EXPECT_EQ(Page("sys.Dec", {}), "");
  // A missing argument is not an empty text: Enc of "" gives the 16 zeros of its header, while Enc
  // without arguments gives nothing.
  EXPECT_EQ(Page("sys.Enc", {}), "");
}

TEST_F(Sys, EncOnTheWorkerAnswersByCallerNumber) {
  // Event 9 with a caller number sends the action to the worker, so the answer is read from the
  // records and not from the return value.
  fake.RaiseEvent(9, "sys.Enc", 41, webView, PackCallParams({TVarRec::Str("worker")}));
  ASSERT_TRUE(vltest::WaitUntil([&] { return !fake.Records("answers").empty(); }));
  EXPECT_EQ(fake.Records("answers"), std::vector<std::string>{"41\t" + OpensslVector("worker", kPageKey)});
  // The shell's own use (the pop-up address) goes through the same action.
  EXPECT_EQ(dispatch.CallActionFun("sys.Enc", {TVarRec::Str("http://a/b?c=1")}),
            OpensslVector("http://a/b?c=1", kPageKey));
}

TEST_F(Sys, StatusReportsTheTimingsByNameWithoutCase) {
  EXPECT_EQ(Page("sys.Status", {TVarRec::Str("LoadTime")}), "0");
  LoadTime() = 1234;
  InitTime() = 567;
  struct Case {
    std::vector<TVarRec> args;
    const char* answer;
  };
  // Names match in any case. An unknown name, no argument and an argument that is not text all
  // answer "0" instead of failing.
  const std::vector<Case> cases = {{{TVarRec::Str("LoadTime")}, "1234"}, {{TVarRec::Str("loadtime")}, "1234"},
                                   {{TVarRec::Str("INITTIME")}, "567"},  {{TVarRec::Str("Other")}, "0"},
                                   {{}, "0"},                            {{TVarRec::Int(1)}, "0"}};
  for (const Case& c : cases) EXPECT_EQ(Page("sys.Status", c.args), c.answer);
}

TEST_F(Sys, KeysCanBeSetPerMachine) {
  const fs::path ini = platform::known::CommonFile(platform::known::kQPConfigIni);
  fs::create_directories(ini.parent_path());
  // Written after SetUp has set up the modules, so the key must be looked up later than that for
  // this value to count.
  vltest::WriteFile(ini, "[system]\nshellPageKey=machine-key-0001\n");
  EXPECT_EQ(Page("sys.Enc", {TVarRec::Str("abc")}), OpensslVector("abc", "machine-key-0001"));
  // The machine's page key leaves the key of EncryptString as it was.
  EXPECT_EQ(EncryptString("abc"), OpensslVector("abc", kContextKey));
}

TEST_F(Sys, ProtectedSettingsReadOnlyCipherTexts) {
  EXPECT_EQ(EncryptString("secret-1"), OpensslVector("secret-1", kContextKey));
  EXPECT_EQ(DecryptString(OpensslVector("产品密钥", kContextKey)), "产品密钥");
  EXPECT_EQ(DecryptString("ABC"), "");

  EXPECT_EQ(ReadProductKey(hostara), "");  // no configuration at all
  // The same key name holds different values in two sections: ReadProductKey takes the one in
  // DyncParams, ReadMsgSecret the one in MsgCenter.
  fake.SetConfig("DyncConfig", "DyncParams", "ProductKey", OpensslVector("PK-0001", kContextKey));
  fake.SetConfig("DyncConfig", "MsgCenter", "ProductKey", OpensslVector("msg-secret", kContextKey));
  EXPECT_EQ(ReadProductKey(hostara), "PK-0001");
  EXPECT_EQ(ReadMsgSecret(hostara), "msg-secret");
  // Values stored in clear read as empty and are not passed on: the first is not hex, the second
  // is shorter than a header, and the third has a header of length 0 with two more bytes behind
  // it.
  for (const std::string plain : {"MyProductKey", "abcdef12", "00000000000000001234"}) {
    fake.SetConfig("DyncConfig", "DyncParams", "ProductKey", plain);
    EXPECT_EQ(ReadProductKey(hostara), "") << plain;
  }
  fake.SetConfig("DyncConfig", "MsgCenter", "ProductKey", "");
  EXPECT_EQ(ReadMsgSecret(hostara), "");
}
