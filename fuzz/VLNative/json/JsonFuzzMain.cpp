// Fuzz target of the JSON reader (see vl_fuzz in cmake/Vorelta.cmake).
#include <cstdio>
#include <cstdlib>

#include "VLNative/json/JsonFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = jsontest::ExerciseJson(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
