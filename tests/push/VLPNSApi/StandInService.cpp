// Stands in for the service program VLPNS beside a copy of the client
// library: serves the pipe with TFakeService from its own folder until the
// file "stop" appears there, or the hang bound has passed (so a test that
// died leaves nothing running for long).
#include <chrono>
#include <filesystem>
#include <thread>

#include "FakeService.h"
#include "platform/Paths.h"
#include "support/HangBound.h"

int main() {
  const std::filesystem::path dir = platform::ProgramDir();
  vlpnsapi_test::TFakeService service(dir);
  const auto end = std::chrono::steady_clock::now() + vltest::kHangBound;
  while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(dir / "stop"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
