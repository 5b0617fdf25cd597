/*
 * Builds a stamped log line and appends it to a monthly file beside the host program, or sends the
 * text to standard error when a tracer is attached. The info and error variants and the UTF-16
 * overload all end in the UTF-8 WriteTraceLog, which catches what its helpers throw. No state is
 * kept between calls: the tracer, the clock and the file name are looked up anew for each line.
 */
#include "VLNative/core/NativeTrace.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "VLNative/core/NativeHost.h"
#include "platform/File.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, so threads logging at once do not share localtime's
  // static buffer.
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

void AppendWhole(const fs::path& file, const std::string& line) {
  // The folder error is dropped on purpose: if the folder is really absent, the append below fails
  // and its message is the one thrown.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string error;
  if (!platform::AppendToFile(file, line, error)) throw std::runtime_error(file.string() + ": " + error);
}

}  // namespace

bool UnderDebugger() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      const auto value = line.substr(10);
      // The value follows the ten characters of "TracerPid:". "\t0" holds only skipped characters
      // and gives false; "\t1200" has a "1" and gives true.
      return value.find_first_not_of(" \t0") != std::string::npos;
    }
  }
  return false;
}

void DebugOutput(std::string_view utf8) {
  std::string line(utf8);
  line += '\n';
  // stderr is unbuffered: the line goes out in one write.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

fs::path TraceLogFile() {
  const fs::path program = HostProgram();
  const std::tm tm = LocalNow();
  char month[16];
  std::strftime(month, sizeof month, "%Y%m", &tm);
  // A program "host.bin" logs to "host_202503.log" in March 2025, and the next month starts a new
  // file.
  return program.parent_path() / (program.stem().string() + "_" + month + ".log");
}

void WriteTraceLog(std::string_view utf8) {
  try {
    if (UnderDebugger()) {
      DebugOutput(utf8);
      return;
    }
    const std::tm tm = LocalNow();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = "【";
    line += stamp;
    line += "】";
    line += utf8;
    line += "\n";
    AppendWhole(TraceLogFile(), line);
  } catch (const std::exception& e) {
    DebugOutput(std::string("[_NativeTrace]") + e.what());
  } catch (...) {
    DebugOutput("[_NativeTrace]unknown error");
  }
}

void WriteTraceLog(std::u16string_view text) { WriteTraceLog(platform::Utf16ToUtf8(text)); }

void TraceInfo(std::string_view utf8) { WriteTraceLog("【信息】" + std::string(utf8)); }
void TraceError(std::string_view utf8) { WriteTraceLog("【异常】" + std::string(utf8)); }

}  // namespace vlnative
