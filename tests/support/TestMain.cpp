// main() of every test program: private folders, child roles, then GoogleTest.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace vltest::detail {
std::map<std::string, ChildMain>& Children();
std::filesystem::path& TempRoot();
}  // namespace vltest::detail

namespace {

// The sanitizers' reports of the processes a test program starts (its
// children, the programs they start detached and theirs) go into files of
// the program's scratch root, <root>/sanitizer/report.<pid>, beside the
// cases' folders; they are printed in the test's output when a case ends. A
// detached program's standard error is a file of the runtime folder, not the
// test's output. The folder is open to every user (sticky, as /tmp is), for
// the processes a test runs as another user. The test process's own reports
// stay on its standard error (the sanitizers read their options when the
// process starts).
void SendSanitizerReportsTo(const std::filesystem::path& root) {
#ifdef VORELTA_SANITIZE
  const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  const std::string ubsan = std::getenv("UBSAN_OPTIONS") ? std::getenv("UBSAN_OPTIONS") : "";
  std::filesystem::create_directories(root / "sanitizer");
  std::filesystem::permissions(root / "sanitizer", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string path = "log_path=" + (root / "sanitizer" / "report").string();
  ::setenv("ASAN_OPTIONS", (asan.empty() ? path : asan + ":" + path).c_str(), 1);
  ::setenv("UBSAN_OPTIONS", (ubsan.empty() ? path : ubsan + ":" + path).c_str(), 1);
#else
  (void)root;
#endif
}

// Prints the sanitizers' reports kept under `root` to standard error and
// removes them, so each is printed once.
void PrintSanitizerReports(const std::filesystem::path& root) {
  std::error_code ec;
  std::vector<std::filesystem::path> reports;
  for (const auto& entry : std::filesystem::directory_iterator(root / "sanitizer", ec)) reports.push_back(entry.path());
  std::sort(reports.begin(), reports.end());
  for (const std::filesystem::path& report : reports) {
    const std::string text = vltest::ReadFile(report);
    if (!text.empty()) {
      std::fprintf(stderr, "==== sanitizer report of a process this test started (%s)\n%s", report.filename().c_str(),
                   text.c_str());
      if (text.back() != '\n') std::fputc('\n', stderr);
      std::fflush(stderr);
    }
    std::filesystem::remove(report, ec);
  }
}

// Makes `root` a test's scratch root with its own drive, runtime and config
// folders and points this process (and the children it starts) at them.
// The user's configuration folder is one of its own too (XDG_CONFIG_HOME):
// what the toolkit keeps there (the file dialogs' last folder and size, in
// QtProject.conf) is the test's, not the user's.
void UseFolders(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "drive");
  std::filesystem::create_directories(root / "run");
  std::filesystem::create_directories(root / "config");
  std::filesystem::create_directories(root / "user-config");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  ::setenv("VLTEST_TEMP_ROOT", root.c_str(), 1);
  ::setenv("VORELTA_DRIVE", (root / "drive").c_str(), 1);
  ::setenv("VORELTA_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("VORELTA_CONFIG_DIR", (root / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "user-config").c_str(), 1);
  vltest::detail::TempRoot() = root;
}

// Gives this process its own scratch, drive and runtime folders unless the
// parent already did (a child process shares its parent's folders).
bool SetUpFolders() {
  if (const char* inherited = std::getenv("VLTEST_TEMP_ROOT")) {
    vltest::detail::TempRoot() = inherited;
    return false;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vltest-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  UseFolders(pattern);
  return true;
}

// When a test program runs several cases in one process (run whole while
// debugging), each case still starts with empty folders of its own, as it
// does when CTest runs it alone.
class FreshFoldersPerCase : public ::testing::EmptyTestEventListener {
 public:
  explicit FreshFoldersPerCase(std::filesystem::path root) : root_(std::move(root)) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    UseFolders(root_ / ("case-" + std::to_string(++count_)));
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    PrintSanitizerReports(root_);
    vltest::detail::TempRoot() = root_;
  }

 private:
  std::filesystem::path root_;
  int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // No session bus unless the machine names one: with none named, the bus
  // library of a window program's children would fork to start one from its
  // connection thread and, in a sanitized process, could hang in that fork
  // on a lock another thread held. Set before any thread starts; every child
  // and program a test starts inherits it.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vl-no-bus", 0);
  const std::string child_flag = "--vltest-child=";
  if (argc >= 2 && std::strncmp(argv[1], child_flag.c_str(), child_flag.size()) == 0) {
    SetUpFolders();
    std::string role = argv[1] + child_flag.size();
    auto& children = vltest::detail::Children();
    auto it = children.find(role);
    if (it == children.end()) {
      std::fprintf(stderr, "unknown child role %s\n", role.c_str());
      return 100;
    }
    return it->second(std::vector<std::string>(argv + 2, argv + argc));
  }

  const bool owner = SetUpFolders();
  ::testing::InitGoogleTest(&argc, argv);
  if (owner) {
    SendSanitizerReportsTo(vltest::detail::TempRoot());
    ::testing::UnitTest::GetInstance()->listeners().Append(
        new FreshFoldersPerCase(vltest::detail::TempRoot()));
  }
  int rc = RUN_ALL_TESTS();
  if (owner) PrintSanitizerReports(vltest::detail::TempRoot());
  if (owner && std::getenv("VLTEST_KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(vltest::detail::TempRoot(), ec);
  }
  return rc;
}
