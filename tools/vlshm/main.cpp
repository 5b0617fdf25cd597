// vlshm <installer path> <percent>
//
// Sets the item "Per" of the shared record of the silent install of
// <installer path> (the path as the page named it) to <percent> (0..100, or
// -1 for unknown). Installers call it while they run.
//
// Exit codes: 0 written; 1 wrong arguments; 2 no silent install of that
// installer is running; 3 the record would not fit its memory.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "VLNative/host/InstallRecord.h"
#include "platform/FileMapping.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vlshm <installer path> <percent>\n");
    return 1;
  }
  const std::string percent = argv[2];
  const auto value = vlnative::InstallNumber("Per=" + percent + ";", "Per");
  if (!value || *value < -1 || *value > 100) {
    std::fprintf(stderr, "vlshm: the percent is a whole number from -1 to 100\n");
    return 1;
  }
  try {
    const std::unique_ptr<platform::FileMapping> mapping =
        platform::FileMapping::Open(vlnative::InstallShareName(argv[1]));
    if (!mapping) {
      std::fprintf(stderr, "vlshm: no silent install of %s is running\n", argv[1]);
      return 2;
    }
    const std::string record = vlnative::ReadInstallRecord(mapping->data(), mapping->size());
    const std::string updated = vlnative::WithInstallItem(record, "Per", std::to_string(*value));
    if (!vlnative::WriteInstallRecord(mapping->data(), mapping->size(), updated)) {
      std::fprintf(stderr, "vlshm: the record is full\n");
      return 3;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vlshm: %s\n", e.what());
    return 2;
  }
  return 0;
}
