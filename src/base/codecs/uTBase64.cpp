/*
 * Converts between bytes and Base64 text, leaving the alphabet to the base64 helpers. Decoding
 * optionally filters the input, checks the total length, then walks groups of four characters,
 * returning at the first fault or at the padding. Both methods empty OutputData first, so
 * InputData must not be a view of it.
 */
#include "base/codecs/uTBase64.h"

#include "base/codecs/Base64Alphabet.h"

namespace codecs {

int TBase64::EncodeData(std::string_view InputData, std::string& OutputData) const {
  OutputData.clear();
  base64::AppendEncoded(InputData, OutputData);
  return kBase64Ok;
}

int TBase64::DecodeData(std::string_view InputData, std::string& OutputData) const {
  OutputData.clear();
  std::string filtered;
  std::string_view text = InputData;
  if (ffilterdecodeinput) {
    filtered.reserve(InputData.size());
    for (const char c : InputData)
      if (base64::IsBase64Char(c)) filtered += c;
    // The view now points into filtered, which is declared outside the if so that it outlives the
    // loop.
    text = filtered;
  }
  if (text.empty()) return kBase64Ok;
  // This check also lets the loop read text[i + 3] without a bounds test.
  if (text.size() % 4 != 0) return kBase64BadLength;

  OutputData.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    // Bytes are written as soon as their characters are checked, so a fault
    // later in the group leaves what came before it in the output.
    const int v0 = base64::ValueOf(text[i]);
    const int v1 = base64::ValueOf(text[i + 1]);
    if (v0 < 0 || v1 < 0) return kBase64BadChar;
    // For "TWE=" the values 19 and 22 give 77, "M"; the third character then adds 97, "a", and the
    // padding ends decoding.
    OutputData += static_cast<char>((v0 << 2) | (v1 >> 4));

    if (text[i + 2] == base64::kPad) {
      if (!lastGroup) return kBase64PadNotLast;
      return text[i + 3] == base64::kPad ? kBase64Ok : kBase64BadPad;
    }
    const int v2 = base64::ValueOf(text[i + 2]);
    if (v2 < 0) return kBase64BadChar;
    OutputData += static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2));

    if (text[i + 3] == base64::kPad) return lastGroup ? kBase64Ok : kBase64PadNotLast;
    const int v3 = base64::ValueOf(text[i + 3]);
    if (v3 < 0) return kBase64BadChar;
    OutputData += static_cast<char>(((v2 & 0x03) << 6) | v3);
  }
  return kBase64Ok;
}

}  // namespace codecs
