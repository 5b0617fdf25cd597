/*
 * Drives the plug-in from a test: a VLNativeHost points the native scheme at a folder holding the
 * library and turns each verb into a request that runs on a worker while the calling thread serves
 * main-thread work. Scripts and dialogs sent to the view are kept under its lock until the test
 * fetches or answers them. Recorded scripts can then go to RunPage, which builds a page around
 * them and hands it to RunNode.
 */
#include "VLNative/host/VLNativeTestHost.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/FileOps.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using hostara::native::TNativeAnswer;
using hostara::native::WebStr;

namespace vltest {

std::string U8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }
std::u16string W(const std::string& text) { return platform::Utf8ToUtf16(text); }

bool TestView::RunScript(int64_t, const WebStr& code) {
  std::lock_guard guard(lock_);
  scripts_.push_back(U8(code));
  return true;
}

void TestView::RunFileDialog(int32_t mode, const WebStr&, const WebStr&, const std::vector<WebStr>&,
                             std::function<void(const std::vector<WebStr>&)> done) {
  std::lock_guard guard(lock_);
  dialogMode_ = mode;
  // A second dialog replaces a callback still waiting, so only the latest one can be answered.
  dialogDone_ = std::move(done);
}

std::vector<std::string> TestView::Scripts() {
  std::lock_guard guard(lock_);
  return scripts_;
}

void TestView::ClearScripts() {
  std::lock_guard guard(lock_);
  scripts_.clear();
}

bool TestView::AnswerDialog(const std::vector<std::string>& paths) {
  std::function<void(const std::vector<WebStr>&)> done;
  {
    // The callback is taken out under the lock but called after this block: lock_ is not
    // recursive, so a callback that led back into RunScript on this thread would deadlock.
    std::lock_guard guard(lock_);
    done = std::move(dialogDone_);
    dialogDone_ = nullptr;
  }
  if (!done) return false;
  std::vector<WebStr> w;
  for (const auto& p : paths) w.push_back(W(p));
  done(w);
  return true;
}

int32_t TestView::DialogMode() {
  std::lock_guard guard(lock_);
  return dialogMode_;
}

VLNativeHost::VLNativeHost(const std::string& libraryFile) : folder_(TempDir() / "host") {
  fs::create_directories(folder_ / "public");
  // Beside and over the copy a host of this process may still have loaded
  // (never written into: that would pull its pages from under it).
  const uint32_t copied = platform::fileop::CopyFile(BinDir() / libraryFile, folder_ / "libVLNative.so");
  if (copied != 0) throw std::runtime_error("cannot copy " + libraryFile + ": error " + std::to_string(copied));
  hostara::native::SetFrameworkFolder(folder_);
  hostara::native::SetBrowserRootFolder(folder_);
}

VLNativeHost::VLNativeHost(InFolder place) : folder_(std::move(place.folder)) {
  hostara::native::SetFrameworkFolder(folder_);
  hostara::native::SetBrowserRootFolder(folder_);
}

VLNativeHost::~VLNativeHost() {
  view_.reset();
  hostara::native::ReleaseNativeScheme();
}

TNativeAnswer VLNativeHost::Request(const std::string& method, const std::string& url, const Headers& headers) {
  auto request = std::make_shared<hostara::native::TEngineRequest>();
  request->method = W(method);
  request->url = W(url);
  for (const auto& [k, v] : headers) request->headers.emplace_back(W(k), W(v));
  TNativeAnswer answer;
  const auto view = view_;
  // The lambda writes answer by reference, so this relies on the call not returning before the
  // worker has finished.
  platform::RunMainLoopWithWorker(
      [&] { answer = hostara::native::RunNativeRequest(request, view, 7); }, std::chrono::milliseconds(2));
  return answer;
}

TNativeAnswer VLNativeHost::Call(const std::string& verb, const Headers& headers, const std::string& subPath) {
  return Request(verb, LibraryUrl() + "/" + subPath, headers);
}

TNativeAnswer VLNativeHost::Require() { return Request("nrequire", LibraryUrl()); }

std::string RunNode(const std::string& script) {
  static int counter = 0;
  const fs::path dir = TempDir() / "node";
  fs::create_directories(dir);
  // The counter rises here and is only read on the next line, so the first call uses s1.js and
  // o1.txt.
  const fs::path file = dir / ("s" + std::to_string(++counter) + ".js");
  const fs::path out = dir / ("o" + std::to_string(counter) + ".txt");
  WriteFile(file, script);
  platform::Command command;
  command.program = "/bin/sh";
  // After sh -c the first extra argument becomes $0 and the second $1; quoted, they may hold
  // blanks. 2>&1 puts node's errors into the output file, so the exception below can quote them.
  command.args = {"-c", "node \"$0\" > \"$1\" 2>&1", file.string(), out.string()};
  const platform::RunResult r = platform::RunAndWait(command, vltest::kHangBound);
  std::string text = fs::exists(out) ? ReadFile(out) : std::string();
  if (r.error || r.timedOut || r.exitCode != 0) throw std::runtime_error("node failed: " + text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string RunPage(const std::vector<std::string>& scripts, const std::vector<std::string>& names) {
  std::ostringstream js;
  js << "var window = globalThis; var calls = [];\n"
        "function evil() { calls.push('EVIL'); }\n";
  // Names are pasted into single-quoted literals and must hold no quote or backslash. Calling d(1,
  // 2) records ["d",1,2].
  for (const auto& n : names) {
    js << "window['" << n << "'] = function() { calls.push(['" << n
       << "'].concat(Array.prototype.slice.call(arguments))); };\n";
  }
  // Each script has its own try, so after one throws the next still runs. The newline keeps a
  // trailing // comment from swallowing the brace. A syntax error is not caught here: node rejects
  // the whole file and RunNode throws.
  for (const auto& s : scripts) js << "try { " << s << "\n} catch (e) { calls.push('THROW ' + e.message); }\n";
  js << "console.log(JSON.stringify(calls));\n";
  return RunNode(js.str());
}

}  // namespace vltest
