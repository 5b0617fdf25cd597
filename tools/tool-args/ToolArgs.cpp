/*
 * Command-line mistakes become exceptions here, and exceptions become exit codes: the readers and
 * checks throw UsageError or StartError, and RunTool catches both around the caller's body.
 * ArgReader moves one cursor, next_, forward through argv, so the order of calls decides what each
 * argument means. Its value readers all go through Next, which refuses missing and empty arguments
 * in one place.
 */
#include "ToolArgs.h"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <system_error>

namespace toolargs {

int RunTool(std::string_view program, std::string_view usage, const std::function<int()>& body) {
  const std::string name(program);
  try {
    return body();
  } catch (const UsageError& e) {
    // The usage view carries its own length because a string_view need not end in NUL. Exceptions
    // of other types pass through RunTool uncaught.
    std::fprintf(stderr, "%s: %s\nusage: %.*s\n", name.c_str(), e.what(), static_cast<int>(usage.size()),
                 usage.data());
    return 2;
  } catch (const StartError& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
}

std::string ArgReader::Next(std::string_view what) {
  if (Done()) throw UsageError("missing " + std::string(what));
  std::string arg = argv_[next_++];
  if (arg.empty()) throw UsageError("empty " + std::string(what));
  return arg;
}

std::string ArgReader::NextOption() {
  std::string arg = Next("argument");
  if (arg.size() < 2 || arg[0] != '-') throw UsageError("unexpected argument " + arg);
  return arg;
}

std::string ArgReader::NextPositional(std::string_view what) {
  std::string arg = Next(what);
  // Only the one argument after "--" is taken unchecked, so "-- -x" gives "-x". A lone "-" counts
  // as positional.
  if (arg == "--") return Next(what);
  if (arg.size() > 1 && arg[0] == '-') Unknown(arg);
  return arg;
}

long long ArgReader::Number(std::string_view option, long long min, long long max) {
  return ParseNumber(Value(option), option, min, max);
}

std::pair<std::string, std::string> ArgReader::Pair(std::string_view option, std::string_view form) {
  const std::string value = Value(option);
  const size_t eq = value.find('=');
  // The split is at the first '=', so "a=b=c" gives "a" and "b=c".
  if (eq == 0 || eq == std::string::npos || eq + 1 == value.size())
    throw UsageError(std::string(option) + " wants " + std::string(form) + ", not " + value);
  return {value.substr(0, eq), value.substr(eq + 1)};
}

void ArgReader::End() {
  if (!Done()) throw UsageError("unexpected argument " + std::string(argv_[next_]));
}

void Unknown(std::string_view arg) { throw UsageError("unknown argument " + std::string(arg)); }

long long ParseNumber(std::string_view text, std::string_view what, long long min, long long max) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Comparing stop with end refuses trailing text: "80x" parses as 80 but stops at the 'x'.
  // Overflow arrives as an error code.
  if (text.empty() || error != std::errc() || stop != end || value < min || value > max)
    throw UsageError(std::string(what) + " wants a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not " + std::string(text));
  return value;
}

std::filesystem::path ExistingFile(const std::filesystem::path& path) {
  std::error_code error;
  // With the error_code overload a failed lookup counts as absent; the throwing one would raise a
  // filesystem_error, which RunTool does not catch.
  if (!std::filesystem::is_regular_file(path, error)) throw StartError("no such file: " + path.string());
  return path;
}

std::filesystem::path ExistingFolder(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) throw StartError("no such folder: " + path.string());
  return path;
}

std::string PortInUse(int port) { return "cannot listen on 127.0.0.1:" + std::to_string(port) + " (port in use?)"; }

int BindAlone(httplib::Server& server, int port) {
  // Must precede the bind, which creates the socket and applies these options to it.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Both branches give a port number or a value below 1, so one check covers them.
  const int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw StartError(PortInUse(port));
  return bound;
}

}  // namespace toolargs
