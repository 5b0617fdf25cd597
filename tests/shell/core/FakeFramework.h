// The fake framework library placed into a test's program folder, and its
// test controls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Module.h"

namespace shelltest {

// The built fake library.
std::filesystem::path FakeLibrary();
// Copies the fake library to `folder`/libHostara.so (creating the folder).
std::filesystem::path PlaceFake(const std::filesystem::path& folder);

class FakeFramework {
 public:
  // Binds the test controls of the copy at `libraryPath`.
  explicit FakeFramework(const std::filesystem::path& libraryPath);

  void SetConfig(const std::string& config, const std::string& section, const std::string& key,
                 const std::string& value);
  uint32_t WebView();
  // Raises web event `type` at the main form's handler; the answer the
  // handler left with SetRetData.
  std::string RaiseEvent(int type, const std::string& name, int callerNo, int webId, const std::string& typedJson);
  void RegisterAfter(const std::string& name, int failures);
  std::vector<std::string> Records(const std::string& kind);
  std::string ModulePath();

 private:
  platform::Module module_;
};

// A fresh program folder under the test's scratch folder with the fake in it.
struct FakeProgram {
  FakeProgram();
  std::filesystem::path dir;
  std::filesystem::path library;
};

}  // namespace shelltest
