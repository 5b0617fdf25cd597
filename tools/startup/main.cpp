// vlstartup: what the machine's start-up does for the product on this
// platform. First the file operations scheduled "for the next restart" are
// applied in order, then every service marked automatic that is not running
// is started. Run it once at boot (or log-in), as the user the services run as.
//
// A move that a start ended part-way had already made is reported as made
// before; an operation withdrawn from the list while this start applied it
// (by an installer settling its own) as withdrawn. Neither is a failure.
//
// Exit code: 0 when everything succeeded, 1 when an operation or a start failed
// (each failure is written to standard error; the rest still runs). It takes
// no argument: any (--help too) gives the usage line and exit code 2, and
// nothing is applied or started.
#include <cstdio>

#include "ToolArgs.h"
#include "platform/RestartReplace.h"
#include "platform/ServiceManager.h"
#include "platform/WinError.h"

int main(int argc, char** argv) {
  const int parsed = toolargs::RunTool("vlstartup", "vlstartup (takes no argument)", [&] {
    toolargs::ArgReader(argc, argv).End();
    return 0;
  });
  if (parsed != 0) return parsed;
  int exitCode = 0;
  for (const platform::AppliedFileOperation& applied : platform::ApplyRestartOperations()) {
    const auto& op = applied.operation;
    if (applied.madeBefore) {
      std::printf("moved before %s -> %s\n", op.source.c_str(), op.target.c_str());
    } else if (applied.ok) {
      std::printf("%s %s%s%s\n", op.target.empty() ? "deleted" : "moved", op.source.c_str(),
                  op.target.empty() ? "" : " -> ", op.target.c_str());
    } else if (applied.withdrawn) {
      std::printf("withdrawn %s%s%s\n", op.source.c_str(), op.target.empty() ? "" : " -> ", op.target.c_str());
    } else {
      std::fprintf(stderr, "failed: %s -> %s: %s\n", op.source.c_str(), op.target.c_str(), applied.error.c_str());
      exitCode = 1;
    }
  }
  for (const std::string& name : platform::EnumServices()) {
    platform::ServiceConfig config;
    if (platform::QueryServiceConfig(name, config) != platform::winerror::ERROR_SUCCESS ||
        config.startType != platform::ServiceStartType::Automatic) {
      continue;
    }
    const uint32_t rc = platform::StartService(name);
    if (rc == platform::winerror::ERROR_SUCCESS) {
      std::printf("started %s\n", name.c_str());
    } else if (rc != platform::winerror::ERROR_SERVICE_ALREADY_RUNNING) {
      std::fprintf(stderr, "cannot start %s: error %u\n", name.c_str(), rc);
      exitCode = 1;
    }
  }
  return exitCode;
}
