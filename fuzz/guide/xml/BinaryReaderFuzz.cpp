// Fuzz target of the binary loader; the input is what follows the signature
// (see vl_fuzz in cmake/Vorelta.cmake).
#include "guide/xml/XmlFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xmlfuzz::FuzzBinaryReader(data, size);
  return 0;
}
