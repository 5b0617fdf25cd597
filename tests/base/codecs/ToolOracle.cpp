/*
 * Runs command-line tools through the shell and captures their output, giving the codec tests
 * results to compare with. Input for openssl goes through a temporary file, and a failed tool
 * yields no value instead of partial output. The hex and random-byte helpers prepare keys and test
 * data.
 */
#include "ToolOracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sys/wait.h>

#include "support/TestSupport.h"

namespace codecs_test {

std::optional<std::string> RunTool(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // popen succeeds even when the command does not exist; that shows only here, as a non-zero exit
  // status of the shell.
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> OpenSslDesEcb(std::string_view data, std::string_view key8, bool padding) {
  // The counter gives each call its own input file.
  static int counter = 0;
  const auto input = vltest::TempDir() / ("des-in-" + std::to_string(counter++));
  vltest::WriteFile(input, std::string(data));
  return RunTool("openssl enc -des-ecb -provider legacy -provider default -K " + ToHex(key8) +
                 (padding ? "" : " -nopad") + " -in '" + input.string() + "' 2>/dev/null");
}

bool OpenSslHasDes() {
  // Probed once per process. One whole block needs no padding, so a failure points to the cipher
  // being unavailable.
  static const bool has = OpenSslDesEcb("12345678", "abcdefgh", false).has_value();
  return has;
}

std::string ToolDigestHex(const char* tool, const std::filesystem::path& file) {
  const auto out = RunTool(std::string(tool) + " '" + file.string() + "'");
  if (!out) {
    ADD_FAILURE() << tool << " failed on " << file;
    return {};
  }
  // The tools print the digest, then a space and the file name.
  return out->substr(0, out->find(' '));
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes) {
    // Without the cast a byte above 0x7F could be negative and index before the table.
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Digits are taken in pairs, so an odd last one is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  // The standard fixes this engine's sequence, so the same seed gives the same bytes everywhere.
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(engine() & 0xFF);
  return bytes;
}

}  // namespace codecs_test
