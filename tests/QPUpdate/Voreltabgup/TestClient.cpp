// A stand-in client program for the process-registry tests: it only waits,
// so its arguments can be read from /proc while it runs.
//   VoreltabgupTestClient [args...]               waits up to 60 s
// At start it leaves the file "started-<pid>" beside itself.
//   VoreltabgupTestClient exec-when <file> ...    waits for <file>, then
//                                                 replaces itself by sleep
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  // Tells the test that the program runs its own main (a sanitizer runtime
  // may start the program over once before that).
  {
    std::ofstream ready(std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                        ("started-" + std::to_string(::getpid())));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const bool execWhen = argc >= 3 && std::string(argv[1]) == "exec-when";
  while (std::chrono::steady_clock::now() < deadline) {
    if (execWhen && std::filesystem::exists(argv[2])) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
