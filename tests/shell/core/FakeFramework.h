// The fake framework library placed into a test's program folder, and its
// test controls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Module.h"

namespace shelltest {

// The built fake library: the plain one, or the one whose browser forms
// are Qt widgets ("libFakeHostaraQt.so").
std::filesystem::path FakeLibrary(const std::string& file = "libFakeHostara.so");
// Copies the fake library to `folder`/libHostara.so (creating the folder).
std::filesystem::path PlaceFake(const std::filesystem::path& folder, const std::string& file = "libFakeHostara.so");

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
  // Raises a web event at the handler browser form `form` was made with.
  void RaiseFormEvent(uint32_t form, int type, const std::string& name, int webId);
  void RegisterAfter(const std::string& name, int failures);
  std::vector<std::string> Records(const std::string& kind);
  std::string ModulePath();

 private:
  platform::Module module_;
};

// A fresh program folder under the test's scratch folder with the fake in it.
struct FakeProgram {
  explicit FakeProgram(const std::string& file = "libFakeHostara.so");
  std::filesystem::path dir;
  std::filesystem::path library;
};

}  // namespace shelltest
