// A small client of the push service for the main-road script:
//   vlpns-call call <COMMAND> [name=value ...]   one pipe request; a value
//                                                 "@file" is the file's text
//   vlpns-call dump <data.db>                     the stored messages
// Exit status 0 when the pipe answered (or the table was read), else 1; 2
// with the usage line for a missing, malformed or unknown argument. A
// missing file is named before anything is sent; a file that is not a
// message table is named too.
//
// A service that runs opens its pipe at once: when it does not open within
// kNobodyWait, nobody serves it and the call ends. The answer may take a
// whole fetch from the message server (HTTPFETCH), up to kAnswerWait.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "PipeCall.h"
#include "ToolArgs.h"
#include "base/BigTableLib/MsgTable.h"
#include "push/IPC/MessageIPC.h"

namespace {

constexpr const char* kUsage = "vlpns-call call <COMMAND> [name=value ...] | dump <data.db>";
constexpr std::chrono::seconds kNobodyWait(5);
constexpr std::chrono::seconds kAnswerWait(60);

int CallCommand(toolargs::ArgReader& args) {
  const std::string command = args.NextPositional("<COMMAND>");
  pipecall::Members members;
  while (!args.Done()) {
    const std::string item = args.NextPositional("name=value");
    const size_t eq = item.find('=');
    if (eq == 0 || eq == std::string::npos) throw toolargs::UsageError("not name=value: " + item);
    std::string value = item.substr(eq + 1);
    if (value.starts_with("@")) {
      std::ifstream file(toolargs::ExistingFile(value.substr(1)), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      value = text.str();
    }
    members.emplace_back(item.substr(0, eq), value);
  }
  auto answer = pipecall::Call(push::ipc::kServiceServerName, command, members, kNobodyWait, kAnswerWait);
  if (!answer) {
    std::cerr << "the service did not answer\n";
    return 1;
  }
  std::cout << pipecall::Describe(*answer);
  return 0;
}

int Dump(toolargs::ArgReader& args) {
  const std::string file = args.NextPositional("<data.db>");
  args.End();
  toolargs::ExistingFile(file);
  try {
    bigtable::TMsgTable table(file, bigtable::TFileOpenMode::ReadOnly);
    if (table.Table().Refused())
      throw toolargs::StartError("not a message table: " + file + " (" + table.Table().OpenError() + ")");
    std::cout << table.Count() << " message(s) in " << file << '\n';
    for (bool found = table.FindAllAndFirst(false); found && !table.Eof(); table.Next()) {
      std::cout << "  MsgID " << table.MsgID() << ": " << table.MessageText() << '\n';
    }
    return 0;
  } catch (const toolargs::StartError&) {
    throw;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return toolargs::RunTool("vlpns-call", kUsage, [&] {
    toolargs::ArgReader args(argc, argv);
    const std::string verb = args.NextPositional("call or dump");
    if (verb == "call") return CallCommand(args);
    if (verb == "dump") return Dump(args);
    toolargs::Unknown(verb);
  });
}
