/*
 * Places a fake framework library in a scratch program folder and drives it through its exported C
 * functions, looked up by name at the time of the call. FakeProgram makes the copy through
 * PlaceFake, and FakeFramework then opens it by the resulting path. Texts come back through
 * buffers supplied here and are cut to the length the library returns. A main-form handler must be
 * installed before RaiseEvent is used.
 */
#include "FakeFramework.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace shelltest {

fs::path FakeLibrary(const std::string& file) { return vltest::BinDir() / file; }

fs::path PlaceFake(const fs::path& folder, const std::string& file) {
  fs::create_directories(folder);
  // Both fake variants end up under the platform's name for the framework library, so the program
  // finds either one.
  const fs::path target = folder / platform::PlatformModuleName("Hostara.dll");
  // Copied beside and renamed into place, so a copy already loaded from
  // there keeps its own file.
  const fs::path temporary = target.string() + ".tmp";
  fs::copy_file(FakeLibrary(file), temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, target);
  return target;
}

FakeFramework::FakeFramework(const fs::path& libraryPath) : module_(platform::Module::Load(libraryPath)) {
  if (!module_) throw std::runtime_error("fake framework: " + module_.error());
}

void FakeFramework::SetConfig(const std::string& config, const std::string& section, const std::string& key,
                              const std::string& value) {
  module_.Find<void(const char*, const char*, const char*, const char*)>("FakeSetConfig")(
      config.c_str(), section.c_str(), key.c_str(), value.c_str());
}

uint32_t FakeFramework::WebView() { return module_.Find<uint32_t()>("FakeWebView")(); }

std::string FakeFramework::RaiseEvent(int type, const std::string& name, int callerNo, int webId,
                                      const std::string& typedJson) {
  // One call with a fixed buffer of 1 MiB: asking for the length first would raise the event, and
  // run its action, twice.
  std::string out(1 << 20, '\0');
  auto* raise = module_.Find<int(int32_t, const char*, int32_t, int32_t, const char*, char*, int)>("FakeRaiseEvent");
  const int n = raise(type, name.c_str(), callerNo, webId, typedJson.c_str(), out.data(), static_cast<int>(out.size()));
  // A negative length means that no handler is installed; an empty answer is 0 and comes back as
  // an empty string.
  if (n < 0) throw std::runtime_error("fake framework: no main form handler");
  out.resize(static_cast<size_t>(n));
  return out;
}

void FakeFramework::RaiseFormEvent(uint32_t form, int type, const std::string& name, int webId) {
  module_.Find<void(uint32_t, int32_t, const char*, int32_t)>("FakeRaiseFormEvent")(form, type, name.c_str(), webId);
}

void FakeFramework::RegisterAfter(const std::string& name, int failures) {
  module_.Find<void(const char*, int)>("FakeRegisterAfter")(name.c_str(), failures);
}

std::vector<std::string> FakeFramework::Records(const std::string& kind) {
  auto* records = module_.Find<int(const char*, char*, int)>("FakeRecords");
  // The first call, without a buffer, only returns the length. The second fills a buffer with one
  // extra byte for the closing zero, which is then cut off.
  const int n = records(kind.c_str(), nullptr, 0);
  std::string text(static_cast<size_t>(n) + 1, '\0');
  records(kind.c_str(), text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(n));
  std::vector<std::string> lines;
  size_t pos = 0;
  // Each record must end in a newline. "17\tasync:y\n" is 11 bytes: the newline is found at 10,
  // the line is the 10 bytes before it, and pos becomes 11, which ends the loop.
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string FakeFramework::ModulePath() {
  std::string out(4096, '\0');
  const int n = module_.Find<int(char*, int)>("FakeModulePath")(out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// dir is declared before library in the struct, so it is already set when PlaceFake uses it.
FakeProgram::FakeProgram(const std::string& file) : dir(vltest::TempDir() / "program"), library(PlaceFake(dir, file)) {}

}  // namespace shelltest
