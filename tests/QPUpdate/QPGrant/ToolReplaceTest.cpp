/*
 * Checks how a staged file, named like the tool with new at the end, takes the place of the tool
 * in the library folder, and what the user is told when it cannot. Success is judged by file
 * contents, by whether the staged file is gone and by the warnings caught through the message box
 * hook.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ExchangeFixture.h"
#include "QPUpdate/QPGrant/ShowWarning.h"
#include "QPUpdate/QPGrant/ToolReplace.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;
using qptest::UpgradeExchange;

namespace {

// Warnings shown through the hook.
struct Warnings {
  std::vector<std::string> texts;
  std::vector<std::string> captions;
  Warnings() {
    // The hook keeps a pointer to this object, so the object must not be moved or copied while the
    // hook is set. It answers at once as if OK had been pressed, and no test waits for a user.
    SetMessageBoxHook([this](std::string_view text, std::string_view caption, platform::WindowHandle) {
      texts.emplace_back(text);
      captions.emplace_back(caption);
      return kIdOk;
    });
  }
  // An empty hook ends the use of that pointer before the object goes away.
  ~Warnings() { SetMessageBoxHook({}); }
};

void WriteTool(const std::string& name, const std::string& bytes, bool readOnly = false) {
  const fs::path file = qptest::LibDir() / name;
  vltest::WriteFile(file, bytes);
  // Read-only still leaves the right to execute, as an installed tool would have.
  fs::permissions(file, readOnly ? fs::perms::owner_read | fs::perms::owner_exec
                                 : fs::perms::owner_all);
}

}  // namespace

TEST_F(UpgradeExchange, StagedToolsArePutInPlace) {
  Warnings warnings;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    bool readOnlyOld;
    bool zorvane, plimsor;                                   // results
    std::string zorvaneAfter, plimsorAfter;                  // "" = missing
    size_t warnings;
  };
  // The two tools differ when the installed file is missing: a staged plimsor is put in place, but
  // a staged zorvane is refused with one warning and stays staged. Having nothing staged counts as
  // success for both.
  const Case cases[] = {
      {"nothing staged", {{"zorvane", "old"}}, false, true, true, "old", "", 0},
      {"both staged", {{"zorvane", "old"}, {"zorvanenew", "new"}, {"plimsor", "p1"}, {"plimsornew", "p2"}}, true,
       true, true, "new", "p2", 0},
      {"plimsor missing", {{"plimsornew", "p2"}}, false, true, true, "", "p2", 0},
      {"zorvane missing", {{"zorvanenew", "new"}}, false, false, true, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(qptest::LibDir(), ec);
    fs::create_directories(qptest::LibDir());
    warnings.texts.clear();
    // Only the installed files become read-only, not the staged ones, so the replacement has to
    // cope with a target it may not write to.
    for (const auto& [name, bytes] : c.files) WriteTool(name, bytes, c.readOnlyOld && name.find("new") == std::string::npos);
    EXPECT_EQ(ReplaceZorvane(), c.zorvane);
    EXPECT_EQ(ReplacePlimsor(), c.plimsor);
    const auto content = [](const char* name) {
      const fs::path file = qptest::LibDir() / name;
      return fs::exists(file) ? vltest::ReadFile(file) : std::string();
    };
    EXPECT_EQ(content("zorvane"), c.zorvaneAfter);
    EXPECT_EQ(content("plimsor"), c.plimsorAfter);
    // The staged zorvane remains exactly when its replacement failed.
    EXPECT_EQ(fs::exists(qptest::LibDir() / "zorvanenew"), !c.zorvane);
    EXPECT_FALSE(fs::exists(qptest::LibDir() / "plimsornew"));
    ASSERT_EQ(warnings.texts.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(warnings.texts[0], kZorvaneWarning);
    }
  }
}

// A tool that runs keeps its file; the warning goes through the hook and
// the staged file stays for the next exchange.
TEST_F(UpgradeExchange, RunningToolIsLeftAlone) {
  Warnings warnings;
  for (const std::string tool : {"zorvane", "plimsor"}) {
    SCOPED_TRACE(tool);
    const fs::path program = qptest::LibDir() / tool;
    // A real program is copied in, so that the running process has its path inside the library
    // folder.
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    const std::string original = vltest::ReadFile(program);
    WriteTool(tool + "new", "#!/bin/sh\n");
    std::error_code error;
    platform::ChildProcess child = platform::ChildProcess::Start({program, {"30"}, {}, {}}, error);
    ASSERT_TRUE(child.valid()) << error.message();
    // A newly started child may not show the tool's path yet; trying the replacement too early
    // could find no running tool.
    ASSERT_TRUE(vltest::WaitUntil([&] { return platform::ProcessExePath(child.pid()) == program; }));
    warnings.texts.clear();
    EXPECT_FALSE(tool == "zorvane" ? ReplaceZorvane() : ReplacePlimsor());
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_EQ(warnings.texts[0], tool == "zorvane" ? kZorvaneWarning : kPlimsorWarning);
    EXPECT_EQ(warnings.captions[0], platform::ProgramPath().stem().string());
    EXPECT_EQ(vltest::ReadFile(program), original);
    EXPECT_TRUE(fs::exists(qptest::LibDir() / (tool + "new")));
    child.Kill();
    // Once the tool has ended the next try succeeds.
    EXPECT_TRUE(tool == "zorvane" ? ReplaceZorvane() : ReplacePlimsor());
    EXPECT_EQ(vltest::ReadFile(program), "#!/bin/sh\n");
  }
}

// Without a hook the warning is logged and answered at once.
TEST_F(UpgradeExchange, WarningWithoutHookIsLogged) {
  qptest::SetDebugSwitch(true);
  EXPECT_EQ(ShowWarning("注意：测试"), kIdOk);
  bool found = false;
  // Every regular file is searched, so the test does not depend on the log's name or folder.
  for (const auto& entry : fs::recursive_directory_iterator(qptest::LibDir()))
    if (entry.is_regular_file() && vltest::ReadFile(entry.path()).find("注意：测试") != std::string::npos) found = true;
  EXPECT_TRUE(found);
  int calls = 0;
  // The owner handle 7 must reach the hook, and its answer of 2 must come back from ShowWarning
  // unchanged.
  SetMessageBoxHook([&calls](std::string_view, std::string_view, platform::WindowHandle owner) {
    ++calls;
    EXPECT_EQ(owner, 7u);
    return 2;
  });
  EXPECT_EQ(ShowWarning("x", 7), 2);
  EXPECT_EQ(calls, 1);
}
