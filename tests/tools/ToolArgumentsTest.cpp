// The tools and test peers refuse what they cannot start with: a missing,
// malformed or unknown argument gives the program's usage line (exit 2), a
// missing file or folder or a port in use an error naming it (exit 1).
// Either way the program ends before it starts anything: no start line, no
// port served, no file or folder written, no request sent, no restart
// operation applied. A server never shares a port another server listens
// on, and a tool a user runs by hand says soon that nobody answered.
#include <gtest/gtest.h>
#include <httplib.h>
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
#include <regex>
#include <string>
#include <vector>

#include "platform/LocalPipe.h"
#include "platform/RestartReplace.h"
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

    {"shell-page-server", {"--root", "{folder}", "--port", "abc"}, Refusal::Usage, ""},
    {"shell-page-server", {"--root", "{folder}", "extra"}, Refusal::Usage, ""},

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
    {"vlpns-call", {"dump", "{file}"}, Refusal::Error, "{file}"},  // not a message table

    {"vlhandover", {"--help", "{}"}, Refusal::Usage, ""},

    {"vlstartup", {"--help"}, Refusal::Usage, ""},
    {"vlstartup", {"now"}, Refusal::Usage, ""},

    {"vlmachineid", {"--help"}, Refusal::Usage, ""},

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

    {"vlfakedesktop", {"--help"}, Refusal::Usage, ""},
    {"vlfakedesktop", {"--arrangement=2", "--bogus"}, Refusal::Usage, ""},

    {"vlnative-call", {"--bogus", "x"}, Refusal::Usage, ""},
    {"vlnative-call", {"{bin}/libVLNative.so", "getUrlParams", "--bogus"}, Refusal::Usage, ""},
    {"vlnative-call", {"{bin}/libVLNative.so", "--wait=onDone", "getUrlParams"}, Refusal::Usage, ""},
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

// A program run in `folder`, its output and errors into files beside that
// folder. The destructor kills it when it still runs.
class Started {
 public:
  Started(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder)
      : out_(folder.string() + ".out"), err_(folder.string() + ".err") {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> text = {program.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = 0;
      error_ = "not started: " + std::string(std::strerror(spawned));
    }
  }
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Waits for its end, or, with `untilOutput`, for its first output line
  // (a start line) if that comes first; a program that has not ended by
  // then is killed.
  Ran End(std::chrono::milliseconds bound = vltest::kHangBound, bool untilOutput = false) {
    Ran ran;
    if (pid_ <= 0) {
      ran.err = error_;
      return ran;
    }
    int status = 0;
    vltest::WaitUntil(
        [&] {
          ran.ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
          return ran.ended || (untilOutput && vltest::ReadFile(out_).find('\n') != std::string::npos);
        },
        bound);
    if (!ran.ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = 0;
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = vltest::ReadFile(out_);
    ran.err = vltest::ReadFile(err_);
    return ran;
  }

  // Its start line, once it printed one.
  std::string FirstLine() {
    std::string line;
    vltest::WaitUntil([&] {
      const std::string out = vltest::ReadFile(out_);
      const size_t end = out.find('\n');
      if (end != std::string::npos) {
        line = out.substr(0, end);
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
      pid_ = 0;  // it ended without one
      return true;
    });
    return line;
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = 0;
  std::string error_;
};

// Runs `program` with `args` in `folder` and waits for its end; one that
// prints a start line has started and is killed.
Ran RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder) {
  return Started(program, args, folder).End(vltest::kHangBound, /*untilOutput=*/true);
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
  // A file waits to be moved at the next restart (scheduling it needs the
  // elevation that the programs run here inherit): no row applies it.
  ASSERT_EQ(::setenv("VORELTA_SERVICE_ADMIN", "1", 1), 0);
  const fs::path staged = vltest::TempDir() / "staged.bin";
  vltest::WriteFile(staged, "staged");
  ASSERT_EQ(platform::ScheduleMoveAtRestart(staged, vltest::TempDir() / "replaced.bin"), 0u);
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
    EXPECT_EQ(platform::PendingRestartOperations().size(), 1u) << "it applied the restart operations";
    EXPECT_TRUE(fs::exists(staged)) << "it moved the staged file";
  }
}

// The servers of the tools, each with the arguments of a run on `{port}`
// and a request that it answers with `body`.
struct Server {
  const char* program;
  std::vector<std::string> args;
  const char* path;
  const char* body;
};

// The port of a server's start line: its last number.
int PortOf(const std::string& startLine) {
  std::smatch m;
  return std::regex_search(startLine, m, std::regex(R"((\d+)\D*$)")) ? std::stoi(m[1].str()) : 0;
}

// A second server on the port one of them listens on is refused and ends;
// the first keeps the port and answers every request. (A port shared by
// both would split the requests between them.)
TEST(ToolArguments, ASecondServerOnAPortAnotherListensOnIsRefusedAndTheFirstKeepsEveryRequest) {
  const fs::path file = vltest::TempDir() / "served.txt";
  vltest::WriteFile(file, "served by the first");
  const fs::path pages = vltest::TempDir() / "pages";
  fs::create_directories(pages);
  vltest::WriteFile(pages / "served.txt", "served by the first");
  const fs::path script = vltest::TempDir() / "script.json";
  vltest::WriteFile(script, R"({"files": {"served.txt": {"body": "served by the first"}}})");
  const std::vector<Server> servers = {
      {"demo-file-server", {"--port", "{port}", "--file", "served.txt=" + file.string()}, "/served.txt",
       "served by the first"},
      {"fake-message-server", {"--port", "{port}", "--script", script.string()}, "/files/served.txt",
       "served by the first"},
      {"fake-upgrade-server", {"--port", "{port}", "--file", "/served.txt=" + file.string()}, "/served.txt",
       "served by the first"},
      {"shell-page-server", {"--port", "{port}", "--root", pages.string()}, "/served.txt", "served by the first"},
  };
  auto on = [](const Server& server, int port) {
    std::vector<std::string> args = server.args;
    for (std::string& arg : args)
      if (arg == "{port}") arg = std::to_string(port);
    return args;
  };

  int index = 0;
  for (size_t h = 0; h < servers.size(); ++h) {
    const Server& holder = servers[h];
    SCOPED_TRACE(std::string("holder ") + holder.program);
    const fs::path work = vltest::TempDir() / "servers" / std::to_string(++index);
    fs::create_directories(work);
    Started first(vltest::BinDir() / holder.program, on(holder, 0), work);
    const int port = PortOf(first.FirstLine());
    ASSERT_GT(port, 0) << "the first did not start";
    // The same program, and the next one of the list.
    for (const Server* second : {&holder, &servers[(h + 1) % servers.size()]}) {
      SCOPED_TRACE(std::string("second ") + second->program);
      const fs::path secondWork = vltest::TempDir() / "servers" / std::to_string(++index);
      fs::create_directories(secondWork);
      const Ran ran = Started(vltest::BinDir() / second->program, on(*second, port), secondWork)
                          .End(vltest::kHangBound, /*untilOutput=*/true);
      if (!ran.ended) {
        ADD_FAILURE() << "it started beside the first: " << ran.out;
        continue;
      }
      EXPECT_EQ(ran.exitCode, 1) << ran.err;
      EXPECT_NE(ran.err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << ran.err;
      EXPECT_EQ(ran.out, "");
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(vltest::kHangBound).count(), 0);
      for (int i = 0; i < 20; ++i) {
        const httplib::Result answer = client.Get(holder.path);
        ASSERT_TRUE(answer) << "request " << i << ": " << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 200) << "request " << i;
        EXPECT_EQ(answer->body, holder.body) << "request " << i;
      }
    }
  }
}

// A tool a user runs by hand says soon that nobody answered: no shell of
// the application id, no push service. It gives up after a short wait of
// its own (a few seconds); the test's bound only keeps a tool that waits
// far longer (a minute or two of silence) from passing.
TEST(ToolArguments, AToolEndsSoonWithItsMessageWhenNobodyIsThere) {
  const std::chrono::seconds kUserPatience(15);
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {"vlhandover", {"VLDemo", R"({"token":"x","loginInfo":{"accountId":"10001"}})"}, 2, "no shell of VLDemo answered"},
      {"vlpns-call", {"call", "PING"}, 1, "the service did not answer"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path work = vltest::TempDir() / "nobody" / std::to_string(++index);
    fs::create_directories(work);
    const Ran ran = Started(vltest::BinDir() / c.program, c.args, work).End(kUserPatience);
    if (!ran.ended) {
      ADD_FAILURE() << "still waiting after " << kUserPatience.count() << " s";
      continue;
    }
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
  }
}

}  // namespace
