// A test host for the native-method plug-in: loads libVLNative.so (or a
// test build of it) by path through the framework's native scheme handler,
// as a browser view does, and calls its verbs with named arguments as
// request headers.
//
// Each call runs on a request thread of its own while the test's thread, the
// main thread, serves the handler's and the plug-in's main-thread work; so
// web methods run on the main thread as in the framework. Page calls
// (IWebContext::Call, Eval) are recorded as the scripts the framework would
// run; file dialogs wait for the test's answer. RunPage runs recorded
// scripts under node with page functions that record what they receive.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Hostara/native/WebNativeScheme.h"

namespace vltest {

using Headers = std::vector<std::pair<std::string, std::string>>;

class TestView final : public hostara::native::INativeView {
 public:
  uint32_t WindowHandle() override { return 4711; }
  bool RunScript(int64_t frameId, const hostara::native::WebStr& code) override;
  void RunFileDialog(int32_t mode, const hostara::native::WebStr& title,
                     const hostara::native::WebStr& defaultFileName,
                     const std::vector<hostara::native::WebStr>& acceptTypes,
                     std::function<void(const std::vector<hostara::native::WebStr>&)> done) override;

  std::vector<std::string> Scripts();
  void ClearScripts();
  // Answers the open dialog with `paths` (none: cancelled); false when no
  // dialog is open. Runs on the calling thread, as the engine's dialog
  // answer runs on its main thread.
  bool AnswerDialog(const std::vector<std::string>& paths);
  int32_t DialogMode();  // -1 when no dialog was opened

 private:
  std::mutex lock_;
  std::vector<std::string> scripts_;
  int32_t dialogMode_ = -1;
  std::function<void(const std::vector<hostara::native::WebStr>&)> dialogDone_;
};

class VLNativeHost {
 public:
  // Copies the built library `libraryFile` (a file of the build's bin
  // folder) into a framework folder of the test and points the handler at
  // it; the plug-in is then addressed as "native://public//VLNative.dll".
  explicit VLNativeHost(const std::string& libraryFile = "libVLNative.so");
  // Points the handler at `folder`, a framework folder that already holds
  // libVLNative.so: the plug-in is loaded from there as it is.
  struct InFolder {
    std::filesystem::path folder;
  };
  explicit VLNativeHost(InFolder place);
  ~VLNativeHost();
  VLNativeHost(const VLNativeHost&) = delete;
  VLNativeHost& operator=(const VLNativeHost&) = delete;

  // One verb on the sub path (default "methods"), from a request thread.
  hostara::native::TNativeAnswer Call(const std::string& verb, const Headers& headers = {},
                                      const std::string& subPath = "methods");
  // The page script request ("nrequire" on the library URL).
  hostara::native::TNativeAnswer Require();
  // Any request, from a request thread.
  hostara::native::TNativeAnswer Request(const std::string& method, const std::string& url,
                                         const Headers& headers = {});

  const std::shared_ptr<TestView>& View() const { return view_; }
  const std::filesystem::path& Folder() const { return folder_; }
  static std::string LibraryUrl() { return "native://public//VLNative.dll"; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<TestView> view_ = std::make_shared<TestView>();
};

// Runs `script` under node; `prelude` defines page functions. The result is
// what the script printed to standard output (console.log).
std::string RunNode(const std::string& script);
// A page for recorded calls: every function in `names` records
// [name, arguments...] into `calls`, and `evil()` records "EVIL". Runs the
// scripts in order and answers the JSON text of `calls`.
std::string RunPage(const std::vector<std::string>& scripts, const std::vector<std::string>& names);

std::string U8(const std::u16string& text);
std::u16string W(const std::string& text);

}  // namespace vltest
