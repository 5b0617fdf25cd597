// Fuzz targets of the XML library: each loads arbitrary bytes and must either
// succeed or raise XmlError, never crash, hang or leak. The test suite runs
// them over mutated corpora (FuzzTest.cpp); libFuzzer runs them through the
// entry points in FuzzTextReaderMain.cpp and FuzzBinaryReaderMain.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xmlfuzz {

// Returns 0 when the input loaded, 1 when it was refused with XmlError.
int FuzzTextReader(const uint8_t* data, size_t size);
int FuzzBinaryReader(const uint8_t* data, size_t size);

}  // namespace xmlfuzz
