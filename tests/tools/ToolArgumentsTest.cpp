// The tools and test peers refuse what they cannot start with: a missing,
// malformed or unknown argument gives the program's usage line (exit 2), a
// missing file or folder or a port in use an error naming it (exit 1).
// Either way the program ends before it starts anything: no start line, no
// port served, no file or folder written, no request sent.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/LocalPipe.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

enum class Refusal { Usage, Error };

struct Row {
  const char* program;
  // "{bin}" the folder of the built programs, "{file}" a file that is there,
  // "{folder}" a folder that is there, "{missing}" a path where nothing is,
  // "{port}" a port of 127.0.0.1 that is in use.
  std::vector<std::string> args;
  Refusal refusal;
  // For an error: what its message must name.
  std::string named;
};

const Row kRows[] = {
    {"demo-file-server", {"--port"}, Refusal::Usage, ""},
    {"demo-file-server", {}, Refusal::Usage, ""},
    {"demo-file-server", {"--help"}, Refusal::Usage, ""},
    {"demo-file-server", {"--port", "abc", "--file", "a={file}"}, Refusal::Usage, ""},
    {"demo-file-server", {"--file", "a.bin"}, Refusal::Usage, ""},
    {"demo-file-server", {"--file", "a={file}", "--delay-ms", "-5"}, Refusal::Usage, ""},
    {"demo-file-server", {"--file", "a={missing}"}, Refusal::Error, "{missing}"},
    {"demo-file-server", {"--port", "{port}", "--file", "a={file}"}, Refusal::Error, "127.0.0.1:{port}"},

    {"fake-message-server", {"--script"}, Refusal::Usage, ""},
    {"fake-message-server", {"--help"}, Refusal::Usage, ""},
    {"fake-message-server", {"extra"}, Refusal::Usage, ""},
    {"fake-message-server", {"--port", "abc"}, Refusal::Usage, ""},
    {"fake-message-server", {"--messages", "many"}, Refusal::Usage, ""},
    {"fake-message-server", {"--cert", "{file}"}, Refusal::Usage, ""},
    {"fake-message-server", {"--script", "{missing}"}, Refusal::Error, "{missing}"},
    {"fake-message-server", {"--script", "{file}"}, Refusal::Error, "{file}"},  // not a JSON object
    {"fake-message-server", {"--port", "{port}"}, Refusal::Error, "{port}"},

    {"fake-upgrade-server", {"--items"}, Refusal::Usage, ""},
    {"fake-upgrade-server", {"--help"}, Refusal::Usage, ""},
    {"fake-upgrade-server", {"--port", "70000"}, Refusal::Usage, ""},
    {"fake-upgrade-server", {"--file", "/p/1.dat"}, Refusal::Usage, ""},
    {"fake-upgrade-server", {"--items", "{missing}"}, Refusal::Error, "{missing}"},
    {"fake-upgrade-server", {"--file", "/p/1.dat={missing}"}, Refusal::Error, "{missing}"},
    {"fake-upgrade-server", {"--port", "{port}"}, Refusal::Error, "127.0.0.1:{port}"},

    {"hostara-host", {}, Refusal::Usage, ""},
    {"hostara-host", {"--help"}, Refusal::Usage, ""},
    {"hostara-host", {"{bin}/libHostara.so", "--pages"}, Refusal::Usage, ""},
    {"hostara-host", {"{bin}/libHostara.so", "--frames", "2"}, Refusal::Usage, ""},
    {"hostara-host", {"{bin}/libHostara.so", "--debug-port", "x"}, Refusal::Usage, ""},
    {"hostara-host", {"{bin}/libHostara.so", "--size", "900"}, Refusal::Usage, ""},
    {"hostara-host", {"{bin}/libHostara.so", "--end", "later"}, Refusal::Usage, ""},
    {"hostara-host", {"{bin}/libHostara.so", "--pages", "{missing}"}, Refusal::Error, "{missing}"},
    {"hostara-host", {"{missing}"}, Refusal::Error, "{missing}"},

    {"vlpns-call", {}, Refusal::Usage, ""},
    {"vlpns-call", {"dump"}, Refusal::Usage, ""},
    {"vlpns-call", {"--help"}, Refusal::Usage, ""},
    {"vlpns-call", {"fetch", "x"}, Refusal::Usage, ""},
    {"vlpns-call", {"call", "SETCONFIG", "AccountType"}, Refusal::Usage, ""},
    {"vlpns-call", {"dump", "{file}", "more"}, Refusal::Usage, ""},
    {"vlpns-call", {"dump", "{missing}"}, Refusal::Error, "{missing}"},
    {"vlpns-call", {"call", "SETCONFIG", "AccountType=2", "Consumer=@{missing}"}, Refusal::Error, "{missing}"},

    {"QPGrantDriver", {}, Refusal::Usage, ""},
    {"QPGrantDriver", {"{file}", "{file}"}, Refusal::Usage, ""},
    {"QPGrantDriver", {"--help"}, Refusal::Usage, ""},
    {"QPGrantDriver", {"{file}", "{file}", "out.txt", "more"}, Refusal::Usage, ""},
    {"QPGrantDriver", {"{file}", "{file}", ""}, Refusal::Usage, ""},
    {"QPGrantDriver", {"{missing}", "{file}", "out.txt"}, Refusal::Error, "{missing}"},
    {"QPGrantDriver", {"{file}", "{missing}", "out.txt"}, Refusal::Error, "{missing}"},

    {"vlguideimages", {}, Refusal::Usage, ""},
    {"vlguideimages", {"--help"}, Refusal::Usage, ""},
    {"vlguideimages", {""}, Refusal::Usage, ""},
    {"vlguideimages", {"{folder}", "more"}, Refusal::Usage, ""},
    {"vlguideimages", {"{missing}"}, Refusal::Error, "{missing}"},

    {"vlprotect", {}, Refusal::Usage, ""},
    {"vlprotect", {"--help"}, Refusal::Usage, ""},
    {"vlprotect", {""}, Refusal::Usage, ""},
    {"vlprotect", {"secret", "more"}, Refusal::Usage, ""},
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

struct Ran {
  bool ended = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `folder`, its output and errors into files
// beside that folder, and waits for its end.
Ran RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder) {
  const fs::path out = folder.string() + ".out";
  const fs::path err = folder.string() + ".err";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> text = {program.string()};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  if (spawned != 0) {
    ran.err = "not started: " + std::string(std::strerror(spawned));
    return ran;
  }
  int status = 0;
  ran.ended = vltest::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ran.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = vltest::ReadFile(out);
  ran.err = vltest::ReadFile(err);
  return ran;
}

// A port of 127.0.0.1 that this test listens on.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 4) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ToolArguments, RefusedArgumentsStopTheProgramBeforeItStartsAnything) {
  const TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  // The push service's pipe: vlpns-call sends nothing it was not asked to.
  const std::unique_ptr<platform::LocalPipeServer> pipe = platform::LocalPipeServer::Listen("ParlwickV2");
  const fs::path file = vltest::TempDir() / "exists.txt";
  vltest::WriteFile(file, "not a JSON object\n");
  const fs::path folder = vltest::TempDir() / "folder";
  fs::create_directories(folder);
  const fs::path missing = vltest::TempDir() / "no-such" / "thing";
  auto fill = [&](const std::string& text) {
    std::string filled = Replaced(text, "{bin}", vltest::BinDir().string());
    filled = Replaced(filled, "{file}", file.string());
    filled = Replaced(filled, "{folder}", folder.string());
    filled = Replaced(filled, "{missing}", missing.string());
    return Replaced(filled, "{port}", std::to_string(taken.port()));
  };

  int index = 0;
  for (const Row& row : kRows) {
    std::vector<std::string> args;
    std::string shown = row.program;
    for (const std::string& arg : row.args) {
      args.push_back(fill(arg));
      shown += " '" + args.back() + "'";
    }
    SCOPED_TRACE(shown);
    const fs::path work = vltest::TempDir() / "runs" / std::to_string(++index);
    fs::create_directories(work);
    const Ran ran = RunProgram(vltest::BinDir() / row.program, args, work);
    if (!ran.ended) {
      ADD_FAILURE() << "still running: it started; its output: " << ran.out << ran.err;
      continue;
    }
    if (row.refusal == Refusal::Usage) {
      EXPECT_EQ(ran.exitCode, 2) << ran.err;
      EXPECT_NE(ran.err.find("usage: " + std::string(row.program) + " "), std::string::npos) << ran.err;
    } else {
      EXPECT_EQ(ran.exitCode, 1) << ran.err;
      EXPECT_NE(ran.err.find(fill(row.named)), std::string::npos) << ran.err;
      EXPECT_EQ(ran.err.find("usage:"), std::string::npos) << ran.err;
    }
    EXPECT_EQ(ran.out, "") << "a start line or output";
    EXPECT_TRUE(fs::is_empty(work)) << "it wrote into its folder";
    EXPECT_FALSE(fs::exists(missing.parent_path())) << "it made the missing path";
    fs::remove_all(missing.parent_path());
    // Whatever it sent came before its end: no wait is needed.
    EXPECT_TRUE(pipe->Accept(std::chrono::milliseconds(0)) == nullptr) << "it sent a request to the push service";
  }
}

}  // namespace
