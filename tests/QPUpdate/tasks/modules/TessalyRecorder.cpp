// A stand-in for the log service library: its logger records every entry in
// "tessaly-record.txt" beside the library, one line each:
//   Begin|<name>|<tag>   End|<name>|<tag>   CounterBegin|<name>|<n> ...
//   Formatted|<text>|<tag>|<level>   Text|...   Warning|...   Wide|...
// A file "disabled" beside it makes the logger report itself disabled.
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "QPUpdate/common/TessalyLog.h"
#include "platform/Export.h"
#include "platform/TextConv.h"

namespace {

std::filesystem::path Beside(const char* name) {
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&Beside), &info);
  return std::filesystem::path(info.dli_fname).parent_path() / name;
}

void Record(const std::string& line) { std::ofstream(Beside("tessaly-record.txt"), std::ios::app) << line << "\n"; }

std::string U8(const char16_t* text) { return platform::Utf16ToUtf8(text); }

class TRecorder final : public intf::TInterfacedObject<qpupdate::ITessalyLogger> {
 public:
  int32_t IsEnabled() override { return std::filesystem::exists(Beside("disabled")) ? 0 : 1; }
  const char16_t* GetName() override { return u"RecorderTag"; }
  void CounterBegin(const char16_t* name, int32_t value) override {
    Record("CounterBegin|" + U8(name) + "|" + std::to_string(value));
  }
  void CounterEnd(const char16_t* name, int32_t value) override {
    Record("CounterEnd|" + U8(name) + "|" + std::to_string(value));
  }
  void BeginMark(const char* name, const char* tag) override { Record(std::string("Begin|") + name + "|" + tag); }
  void EndMark(const char* name, const char* tag) override { Record(std::string("End|") + name + "|" + tag); }
  void Formatted(const char* text, const char* tag, int32_t level) override {
    Record(std::string("Formatted|") + text + "|" + tag + "|" + std::to_string(level));
  }
  void Text(const char* text, const char* tag, int32_t level) override {
    Record(std::string("Text|") + text + "|" + tag + "|" + std::to_string(level));
  }
  void Warning(const char16_t* text, const char16_t* tag, int32_t level) override {
    Record("Warning|" + U8(text) + "|" + U8(tag) + "|" + std::to_string(level));
  }
  void WideText(const char16_t* text, const char16_t* tag, int32_t level) override {
    Record("Wide|" + U8(text) + "|" + U8(tag) + "|" + std::to_string(level));
  }
};

qpupdate::ITessalyLogger* TheLogger() {
  // Lives as long as the library; callers never release it.
  static TRecorder logger;
  return &logger;
}

}  // namespace

VL_EXPORT qpupdate::ITessalyLogger* Debugger_B25A21B15478() { return TheLogger(); }
VL_EXPORT void* NewErrorInfo_B25A21B15478() {
  Record("NewErrorInfo called");
  return nullptr;
}
