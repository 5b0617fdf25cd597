/*
 * Routes marks and log entries to the logger object of a shared library, or to a trace file when
 * no logger is bound. LoadServiceLibrary fills the one Binding returned by State(), and
 * UnloadServiceLibrary empties it. In between, the logging functions ask Logger() for the object
 * at every call, so its enabled state takes effect at once. Text and warning entries fall back to
 * WriteTrace only when nothing is bound; a bound but disabled logger drops them.
 */
#include "QPUpdate/common/TessalyLog.h"

#include <fstream>
#include <iostream>
#include <mutex>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/DateTime.h"
#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

struct Binding {
  std::mutex traceLock;
  platform::Module library;
  ITessalyLogger* logger = nullptr;  // owned by the library
  void* newErrorInfo = nullptr;      // kept, never called
  std::string defaultTag;
};

Binding& State() {
  // Allocated once and never deleted, so code that logs during static destruction still finds a
  // live mutex and pointer.
  static Binding* const state = new Binding;
  return *state;
}

// Null has two meanings here, no logger bound or a bound one that is disabled; callers that must
// tell them apart look at State().logger.
ITessalyLogger* Logger() {
  ITessalyLogger* logger = State().logger;
  if (logger == nullptr || logger->IsEnabled() == 0) return nullptr;
  return logger;
}

void WriteTrace(std::string_view text) {
  Binding& s = State();
  std::lock_guard guard(s.traceLock);
  try {
    const fs::path file = TraceFilePath();
    std::error_code ec;
    // The error code keeps a failure from throwing; the stream then fails to open and the line is
    // lost silently.
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "【" << platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()) << "】" << text << "\r\n";
  } catch (const std::exception& e) {
    std::cerr << "[_NativeTrace]" << e.what() << '\n';
  }
}

}  // namespace

fs::path TraceFilePath() {
  const fs::path program = platform::ProgramPath();
  fs::path file = program.parent_path() / program.stem();
  // `+=` joins without a path separator, so /opt/app/tool.bin becomes /opt/app/tool_YYYYMM.log.
  file += "_" + platform::FormatDateTime("yyyymm", platform::Now()) + ".log";
  return file;
}

bool LoadServiceLibrary(const fs::path& path) {
  Binding& s = State();
  try {
    // A bound logger stays in place: a further call returns true without looking at `path`.
    if (s.logger != nullptr) return true;
    // Only a full path is ever handed to the loader: a bare name means the
    // program's folder, never the current folder or the search path.
    fs::path full = path.has_parent_path() ? path : platform::ProgramDir() / path;
    if (!fs::is_regular_file(full)) return false;
    // Resolves links and dots, so the lookup of an already loaded copy gets the real path of the
    // file.
    full = fs::weakly_canonical(full);
    platform::Module library = platform::Module::LoadIfLoaded(full);
    if (!library) library = platform::Module::Load(full);
    if (!library) {
      std::cerr << "[LoadServiceLibrary]" << library.error() << '\n';
      return false;
    }
    auto debugger = library.Find<ITessalyLogger*()>("Debugger_B25A21B15478");
    s.newErrorInfo = library.FindSymbol("NewErrorInfo_B25A21B15478");
    if (debugger == nullptr) return false;
    ITessalyLogger* logger = debugger();
    if (logger == nullptr) return false;
    const char16_t* name = logger->GetName();
    s.defaultTag = name != nullptr ? platform::Utf16ToUtf8(name) : std::string();
    // The library moves into the Binding along with the pointer because it owns the logger, which
    // must not outlive it.
    s.library = std::move(library);
    s.logger = logger;
    return true;
  } catch (const std::exception& e) {
    std::cerr << "[LoadServiceLibrary]" << e.what() << '\n';
    return false;
  }
}

void UnloadServiceLibrary() {
  Binding& s = State();
  // The pointer goes first, since the object behind it belongs to the library unloaded below.
  s.logger = nullptr;
  s.newErrorInfo = nullptr;
  s.defaultTag.clear();
  s.library.Unload();
}

bool HasServiceLogger() { return State().logger != nullptr; }

std::string TessalyTagText(std::string_view tag) {
  std::string text(tag.empty() ? std::string_view(State().defaultTag) : tag);
  return text + "[" + GetModuleFile().filename().string() + "]";
}

void BeginMark(std::string_view name, std::string_view tag) {
  if (ITessalyLogger* logger = Logger()) {
    // A string_view need not end in a zero byte, so the C-string calls need this copy.
    const std::string n(name);
    logger->BeginMark(n.c_str(), TessalyTagText(tag).c_str());
    logger->CounterBegin(platform::Utf8ToUtf16(n).c_str(), 0);
  }
}

void EndMark(std::string_view name, std::string_view tag) {
  if (ITessalyLogger* logger = Logger()) {
    const std::string n(name);
    logger->EndMark(n.c_str(), TessalyTagText(tag).c_str());
    logger->CounterEnd(platform::Utf8ToUtf16(n).c_str(), 0);
  }
}

void LogFormattedText(std::string_view text, int level, std::string_view tag) {
  if (ITessalyLogger* logger = Logger()) {
    logger->Formatted(std::string(text).c_str(), TessalyTagText(tag).c_str(), level);
  }
}

void LogText(std::string_view text, std::string_view tag, int level) {
  if (ITessalyLogger* logger = Logger()) {
    // The first character picks the entry: text starting with '[' goes out as UTF-16 through
    // WideText, other text as UTF-8 through Text.
    if (text.starts_with('[')) {
      logger->WideText(platform::Utf8ToUtf16(text).c_str(), platform::Utf8ToUtf16(TessalyTagText(tag)).c_str(),
                       level);
    } else {
      logger->Text(std::string(text).c_str(), TessalyTagText(tag).c_str(), level);
    }
    return;
  }
  if (State().logger == nullptr) WriteTrace(TessalyTagText(tag) + std::string(text));
}

void LogWarning(std::string_view text, std::string_view tag, int level) {
  if (ITessalyLogger* logger = Logger()) {
    logger->Warning(platform::Utf8ToUtf16(text).c_str(), platform::Utf8ToUtf16(TessalyTagText(tag)).c_str(), level);
    return;
  }
  // The trace line has no field for a level, so `level` is dropped and the word marks the entry as
  // a warning.
  if (State().logger == nullptr) WriteTrace(TessalyTagText(tag) + "[Warning]" + std::string(text));
}

}  // namespace qpupdate
