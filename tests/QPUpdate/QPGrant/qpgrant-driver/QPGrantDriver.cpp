// A client program of the upgrade library, as the tests drive it: loads the
// library by path and runs a script, one call per line, fields separated by
// tabs:
//   init <params> | regbg <path> <entries> <lib> <params> |
//   online <nsrsbh> <products> <entries> <params> | kvt <nsrsbh> <products> <params> |
//   check <nsrsbh> <products> <params> | urlinfos <regid> <nsrsbh> <products> <swjgdm> <params> |
//   established | final | unload |
//   hostara <framework library> <file> <lines> [<folder> <text>]: loads the
//     framework, calls UpdateApp, waits until <file> has <lines> lines and,
//     when given, until a file of <folder> holds <text> (both bounded only
//     against a hang), then unloads it
// "{CALLBACK}" in a field becomes the decimal address of a routine that
// writes "callback <n>" to the output. Each call writes one output line:
//   <command> \t <result> \t <parameter buffer> [\t <update-list buffer>]
//
//   QPGrantDriver <library> <script> <output>
// A missing or unknown argument gives the usage line, a missing library or
// script file an error; the output file is then not touched. A library that
// is there but cannot be loaded gives the line "load -1 <error>" (exit 3).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/intf/QPGrantIntf.h"
#include "ToolArgs.h"
#include "platform/Module.h"
#include "support/HangBound.h"

namespace {

std::ofstream* gOut = nullptr;

void OnCached(int value) { *gOut << "callback\t" << value << "\n" << std::flush; }

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    for (size_t at; (at = field.find("{CALLBACK}")) != std::string::npos;)
      field.replace(at, 10, std::to_string(reinterpret_cast<uintptr_t>(&OnCached)));
    fields.push_back(field);
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

size_t CountLines(const std::string& file) {
  std::ifstream in(file);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

bool FolderHolds(const std::string& folder, const std::string& text) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().find(text) != std::string::npos) return true;
  }
  return false;
}

struct Buffer {
  explicit Buffer(const std::string& text) : bytes(intf::kQPGrantBufferSize, '\0'), pointer(bytes.data()) {
    text.copy(bytes.data(), std::min(text.size(), bytes.size() - 1));
  }
  std::string Text() const { return std::string(bytes.data()); }
  std::vector<char> bytes;
  char* pointer;
};

}  // namespace

int main(int argc, char** argv) {
  std::string libraryFile, scriptFile, outputFile;
  const int parsed = toolargs::RunTool("QPGrantDriver", "QPGrantDriver <library> <script> <output>", [&] {
    toolargs::ArgReader args(argc, argv);
    libraryFile = args.NextPositional("<library>");
    scriptFile = args.NextPositional("<script>");
    outputFile = args.NextPositional("<output>");
    args.End();
    toolargs::ExistingFile(libraryFile);
    toolargs::ExistingFile(scriptFile);
    return 0;
  });
  if (parsed != 0) return parsed;
  std::ofstream out(outputFile, std::ios::binary | std::ios::app);
  gOut = &out;
  platform::Module library = platform::Module::Load(libraryFile);
  if (!library) {
    out << "load\t-1\t" << library.error() << "\n";
    return 3;
  }
  std::ifstream script(scriptFile);
  for (std::string line; std::getline(script, line);) {
    if (line.empty()) continue;
    const std::vector<std::string> f = Fields(line);
    const auto arg = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    const std::string& command = f[0];
    if (command == "init") {
      Buffer params(arg(1));
      const int r = library.Find<intf::InitializeAuthorizeFn>("InitializeAuthorize")(&params.pointer);
      out << command << "\t" << r << "\t" << params.Text() << "\n";
    } else if (command == "regbg") {
      Buffer params(arg(4));
      const int r = library.Find<intf::RegBackgroundUpdateFn>("RegBackgroundUpdate")(
          arg(1).c_str(), arg(2).c_str(), arg(3).c_str(), &params.pointer);
      out << command << "\t" << r << "\t" << params.Text() << "\n";
    } else if (command == "online") {
      Buffer params(arg(4));
      const int r = library.Find<intf::UpgradeOnlineFn>("UpgradeOnline")(arg(1).c_str(), arg(2).c_str(),
                                                                         arg(3).c_str(), &params.pointer);
      out << command << "\t" << r << "\t" << params.Text() << "\n";
    } else if (command == "kvt") {
      Buffer params(arg(3));
      const int r = library.Find<intf::KvtUpgradeFn>("kvtUpgrade")(arg(1).c_str(), arg(2).c_str(), &params.pointer);
      out << command << "\t" << r << "\t" << params.Text() << "\n";
    } else if (command == "check") {
      Buffer params(arg(3));
      Buffer json("untouched");
      const int r = library.Find<intf::CheckUpdateInfoFn>("CheckUpdateInfo")(arg(1).c_str(), arg(2).c_str(),
                                                                             &json.pointer, &params.pointer);
      out << command << "\t" << r << "\t" << params.Text() << "\t" << json.Text() << "\n";
    } else if (command == "urlinfos") {
      Buffer params(arg(5));
      const int r = library.Find<intf::GetUpdateUrlInfosFn>("GetUpdateUrlInfos")(
          arg(1).c_str(), arg(2).c_str(), arg(3).c_str(), arg(4).c_str(), &params.pointer);
      out << command << "\t" << r << "\t" << params.Text() << "\n";
    } else if (command == "established") {
      Buffer params("");
      out << command << "\t" << library.Find<intf::EstablishedFn>("Established")(&params.pointer) << "\t\n";
    } else if (command == "final") {
      library.Find<intf::FinalizaAuthorizeFn>("FinalizaAuthorize")();
      out << command << "\t0\t\n";
    } else if (command == "hostara") {
      platform::Module framework = platform::Module::Load(arg(1));
      auto* updateApp = framework.Find<int32_t(const char*, int32_t)>("UpdateApp");
      const int r = updateApp ? updateApp(nullptr, 0) : -100;
      const size_t wanted = static_cast<size_t>(std::atoi(arg(3).c_str()));
      const auto deadline = std::chrono::steady_clock::now() + vltest::kHangBound;
      while (CountLines(arg(2)) < wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!arg(4).empty())
        while (!FolderHolds(arg(4), arg(5)) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      framework.Unload();
      out << command << "\t" << r << "\t" << framework.error() << "\n";
    } else if (command == "unload") {
      library.Unload();
      out << command << "\t0\t\n";
    }
    out.flush();
  }
  return 0;
}
