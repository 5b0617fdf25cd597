// Text forms of typed values as hosts and pages exchange them: Booleans as
// "-1"/"0", integers in decimal or "$"/"0x" hexadecimal, floats in general
// form with at most 15 significant digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostara {

std::string BoolToText(bool value);      // "-1" / "0"
std::string FloatToText(double value);   // "1.5", "1E20"
// The whole text must be the number (no blanks, no trailing characters).
std::optional<int64_t> TextToInt(std::string_view text);
std::optional<double> TextToFloat(std::string_view text);
// "true"/"false" in any case, or a number (0 false, other true).
std::optional<bool> TextToBool(std::string_view text);

int32_t TextToIntDef(std::string_view text, int32_t def);
double TextToFloatDef(std::string_view text, double def);
bool TextToBoolDef(std::string_view text, bool def);

// Copies `text` with its NUL into `buffer` of `size` bytes, cut at a UTF-8
// character boundary when it does not fit. Nothing happens for a null
// buffer or a size below 1.
void CopyToBuffer(std::string_view text, char* buffer, size_t size);

}  // namespace hostara
