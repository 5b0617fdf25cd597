// libFuzzer entry point of the text reader.
#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xmlfuzz::FuzzTextReader(data, size);
  return 0;
}
