// The command-line arguments of the tools and test peers.
//
// A program reads its arguments with ArgReader inside RunTool before it
// starts anything. A missing, malformed or unknown argument (UsageError)
// prints the reason and the program's usage line and exits 2; a file or
// folder that is not there, a port in use or another reason not to start
// (StartError) prints the reason and exits 1. Either way nothing is served
// or written, and no start line is printed.
//
// A server of the tools binds its port with BindAlone, so a port another
// server listens on is refused rather than shared.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace toolargs {

// A missing, malformed or unknown argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Anything else that keeps the program from starting: the message names
// the file, folder or port.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `body` and returns its exit code. A UsageError prints
// "<program>: <reason>" and "usage: <usage>" on standard error and gives 2,
// a StartError prints "<program>: <reason>" and gives 1. `usage` begins
// with the program's name.
int RunTool(std::string_view program, std::string_view usage, const std::function<int()>& body);

// Reads argv[first..argc) from left to right.
class ArgReader {
 public:
  ArgReader(int argc, char** argv, int first = 1) : argc_(argc), argv_(argv), next_(first) {}

  bool Done() const { return next_ >= argc_; }
  // The next argument, which must be there and not be empty; `what` names
  // it in the message.
  std::string Next(std::string_view what);
  // The next argument as an option: "--name" (or "-x"). Anything else is
  // refused as an unexpected argument.
  std::string NextOption();
  // The next argument as a positional one (it may not look like an option:
  // such one is unknown); "--" first lets one that begins with "-" through.
  std::string NextPositional(std::string_view what);
  // The value of `option` just read.
  std::string Value(std::string_view option) { return Next(std::string(option) + "'s value"); }
  // An integer value of `option` from `min` to `max`.
  long long Number(std::string_view option, long long min, long long max);
  // A TCP port (0 lets the program pick a free one).
  int Port(std::string_view option) { return static_cast<int>(Number(option, 0, 65535)); }
  // The value of `option` as "<left>=<right>", both parts not empty.
  std::pair<std::string, std::string> Pair(std::string_view option, std::string_view form);
  // Refuses what remains, if anything.
  void End();

 private:
  int argc_;
  char** argv_;
  int next_;
};

// Throws UsageError for the option or argument `arg` that the program does
// not know.
[[noreturn]] void Unknown(std::string_view arg);

// `text` as an integer from `min` to `max`, or a UsageError naming `what`.
long long ParseNumber(std::string_view text, std::string_view what, long long min, long long max);

// `path` when a file (ExistingFile) or a folder (ExistingFolder) is there,
// else a StartError naming it.
std::filesystem::path ExistingFile(const std::filesystem::path& path);
std::filesystem::path ExistingFolder(const std::filesystem::path& path);

// The reason of a server that could not listen on `port` of 127.0.0.1.
std::string PortInUse(int port);

// Binds `server` to `port` of 127.0.0.1 (0: a free one) and answers the
// port, or throws a StartError with PortInUse. The socket takes a port that
// an ended server left waiting (SO_REUSEADDR) but no port that another
// socket listens on: without SO_REUSEPORT, which the HTTP library would set,
// a second server cannot bind it and split the requests with the first.
int BindAlone(httplib::Server& server, int port);

}  // namespace toolargs
