// Fuzz target of the text reader (see vl_fuzz in cmake/Vorelta.cmake).
#include "guide/xml/XmlFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xmlfuzz::FuzzTextReader(data, size);
  return 0;
}
