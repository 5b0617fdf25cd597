// Helpers of the local-machine verb tests: shell commands as oracles.
#pragma once

#include <cstdio>
#include <string>

namespace vllocal {

struct ShellResult {
  int status = -1;
  std::string out;
};

// Runs `command` under /bin/sh and collects its standard output.
inline ShellResult Sh(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// A text quoted for /bin/sh.
inline std::string Q(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace vllocal
