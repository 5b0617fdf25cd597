// libFuzzer entry point of the binary loader (the input follows the signature).
#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xmlfuzz::FuzzBinaryReader(data, size);
  return 0;
}
