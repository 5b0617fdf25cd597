// One input for the fuzzers of the JSON reader: the fuzz target
// (fuzz/VLNative/json/JsonFuzzMain.cpp) and the mutation test of the
// ordinary suite share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jsontest {

// Reads `data` as a document (UTF-8; UTF-16LE after a leading FF FE), reads
// every member, copies, merges, sorts, slices and writes it. The model may
// raise its own errors; it must not crash, and whatever it writes strictly
// must be valid JSON that reads back to the same strict text. Returns a
// description of a broken property, or an empty text.
std::string ExerciseJson(const std::uint8_t* data, std::size_t size);

}  // namespace jsontest
