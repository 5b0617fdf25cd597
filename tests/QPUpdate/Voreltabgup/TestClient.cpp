// A stand-in client program for the process-registry tests: it only waits,
// so its arguments can be read from /proc while it runs.
//   VoreltabgupTestClient [args...]               waits for the hang bound
// At start it leaves the file "started-<pid>" beside itself.
//   VoreltabgupTestClient exec-when <file> ...    waits for <file>, then
//                                                 replaces itself by sleep
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/HangBound.h"

int main(int argc, char** argv) {
  // Tells the test that the program runs its own main (a sanitizer runtime
  // may start the program over once before that).
  {
    std::ofstream ready(std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                        ("started-" + std::to_string(::getpid())));
  }
  // The tests end it; it lives on while a busy machine runs their checks.
  const auto deadline = std::chrono::steady_clock::now() + vltest::kHangBound;
  const bool execWhen = argc >= 3 && std::string(argv[1]) == "exec-when";
  while (std::chrono::steady_clock::now() < deadline) {
    if (execWhen && std::filesystem::exists(argv[2])) {
      const std::string seconds = std::to_string(vltest::kHangBound.count());
      ::execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
