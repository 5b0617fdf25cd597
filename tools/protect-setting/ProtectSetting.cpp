// vlprotect [--] <text>
//
// Prints the stored form of a protected setting of the shell (the AES hex
// text under the context key of this machine's QPConfig.ini, or its
// default), as DyncConfig's ProductKey values hold it. A text that begins
// with "-" follows "--"; an empty or missing text, or an option, gives the
// usage line.
#include <cstdio>
#include <string>

#include "ToolArgs.h"
#include "shell/core/uProtectedSettings.h"

int main(int argc, char** argv) {
  std::string text;
  const int parsed = toolargs::RunTool("vlprotect", "vlprotect [--] <text>", [&] {
    toolargs::ArgReader args(argc, argv);
    text = args.NextPositional("<text>");
    args.End();
    return 0;
  });
  if (parsed != 0) return parsed;
  const std::string stored = shell::EncryptString(text);
  if (stored.empty()) return 1;
  std::printf("%s\n", stored.c_str());
  return 0;
}
