// A small client of the push service for the main-road script:
//   vlpns-call call <COMMAND> [name=value ...]   one pipe request; a value
//                                                 "@file" is the file's text
//   vlpns-call dump <data.db>                     the stored messages
// Exit status 0 when the pipe answered (or the table was read), else 1.
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "PipeCall.h"
#include "base/BigTableLib/MsgTable.h"
#include "push/IPC/MessageIPC.h"

namespace {

int CallCommand(int argc, char** argv) {
  pipecall::Members members;
  for (int i = 3; i < argc; ++i) {
    const std::string item = argv[i];
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      std::cerr << "not name=value: " << item << '\n';
      return 1;
    }
    std::string value = item.substr(eq + 1);
    if (value.starts_with("@")) {
      std::ifstream file(value.substr(1), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      value = text.str();
    }
    members.emplace_back(item.substr(0, eq), value);
  }
  auto answer = pipecall::Call(push::ipc::kServiceServerName, argv[2], members);
  if (!answer) {
    std::cerr << "the service did not answer\n";
    return 1;
  }
  std::cout << pipecall::Describe(*answer);
  return 0;
}

int Dump(const char* file) {
  try {
    bigtable::TMsgTable table(file, bigtable::TFileOpenMode::ReadOnly);
    std::cout << table.Count() << " message(s) in " << file << '\n';
    for (bool found = table.FindAllAndFirst(false); found && !table.Eof(); table.Next()) {
      std::cout << "  MsgID " << table.MsgID() << ": " << table.MessageText() << '\n';
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "call") == 0) return CallCommand(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "dump") == 0) return Dump(argv[2]);
  std::cerr << "usage: vlpns-call call <COMMAND> [name=value ...] | dump <data.db>\n";
  return 2;
}
