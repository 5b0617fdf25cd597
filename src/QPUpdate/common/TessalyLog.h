// Binding to the log service library libTessaly.so.
//
// The library hands out one logger object (export Debugger_B25A21B15478);
// long operations are framed by its begin and end marks, and formatted,
// text and warning entries go to it. Every module of a process that binds
// the library shares the one logger: a module takes the copy of
// libTessaly.so another module has already loaded. The library is loaded
// only by full path from the program's folder.
//
// Without a logger, marks and formatted entries are dropped and text and
// warning entries go to the trace file <program>_YYYYMM.log beside the
// program.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/intf/Interface.h"

namespace qpupdate {

// The logger object of the library. Wide texts are UTF-16, the others UTF-8.
// Slots after the reference counting: enabled query, name, two counter
// entries, begin and end mark, formatted entry, text entry, warning entry,
// wide-text entry.
class ITessalyLogger : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x5B2A21B1, 0x5478, 0x4E0A, {0x9C, 0x21, 0x3D, 0x6E, 0x7A, 0x10, 0x42, 0x8F}};

  virtual int32_t IsEnabled() = 0;
  virtual const char16_t* GetName() = 0;
  virtual void CounterBegin(const char16_t* name, int32_t value) = 0;
  virtual void CounterEnd(const char16_t* name, int32_t value) = 0;
  virtual void BeginMark(const char* name, const char* tag) = 0;
  virtual void EndMark(const char* name, const char* tag) = 0;
  virtual void Formatted(const char* text, const char* tag, int32_t level) = 0;
  virtual void Text(const char* text, const char* tag, int32_t level) = 0;
  virtual void Warning(const char16_t* text, const char16_t* tag, int32_t level) = 0;
  virtual void WideText(const char16_t* text, const char16_t* tag, int32_t level) = 0;
};

// Export signatures of the library.
using TessalyDebuggerProc = ITessalyLogger* (*)();   // Debugger_B25A21B15478
using TessalyNewErrorInfoProc = void* (*)();         // NewErrorInfo_B25A21B15478

inline constexpr std::string_view kTessalyLibrary = "libTessaly.so";

// Binds the library at `path`; a name without a folder names a file in the
// program's folder. A copy another module of this process already loaded is
// taken as it is. True when a logger is available.
bool LoadServiceLibrary(const std::filesystem::path& path = std::filesystem::path(kTessalyLibrary));
// Forgets the logger and drops this module's reference to the library.
void UnloadServiceLibrary();
bool HasServiceLogger();

void BeginMark(std::string_view name, std::string_view tag = {});
void EndMark(std::string_view name, std::string_view tag = {});
void LogFormattedText(std::string_view text, int level = 0, std::string_view tag = {});
template <typename... Args>
void LogFormatted(fmt::format_string<Args...> format, Args&&... args) {
  LogFormattedText(fmt::format(format, std::forward<Args>(args)...));
}
void LogText(std::string_view text, std::string_view tag = {}, int level = 0);
void LogWarning(std::string_view text, std::string_view tag = {}, int level = 0);

// "<tag>[<module file name>]" with the logger's name when `tag` is empty.
std::string TessalyTagText(std::string_view tag);
// <program path>_YYYYMM.log for the current month.
std::filesystem::path TraceFilePath();

// Frames a scope with BeginMark / EndMark.
class TLogMarkScope {
 public:
  explicit TLogMarkScope(std::string name) : name_(std::move(name)) { BeginMark(name_); }
  ~TLogMarkScope() { EndMark(name_); }
  TLogMarkScope(const TLogMarkScope&) = delete;
  TLogMarkScope& operator=(const TLogMarkScope&) = delete;

 private:
  std::string name_;
};

}  // namespace qpupdate
