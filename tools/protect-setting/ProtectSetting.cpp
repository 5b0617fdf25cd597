// vlprotect <text>
//
// Prints the stored form of a protected setting of the shell (the AES hex
// text under the context key of this machine's QPConfig.ini, or its
// default), as DyncConfig's ProductKey values hold it.
#include <cstdio>
#include <string>

#include "shell/core/uProtectedSettings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vlprotect <text>\n");
    return 2;
  }
  const std::string stored = shell::EncryptString(argv[1]);
  if (stored.empty()) return 1;
  std::printf("%s\n", stored.c_str());
  return 0;
}
