// Base64 through streams, with tolerant decoding (used by the plug-in's page
// methods). Encoding writes no line breaks. Decoding never fails: every byte
// that is neither an alphabet character nor "=" is dropped, and decoding goes
// on after a padded group, so concatenated Base64 texts decode as one.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace codecs {

// Writes the Base64 text of the rest of `source` to `target`, with "="
// padding only at the very end.
void Base64EncodeStream(std::istream& source, std::ostream& target);

// Writes the bytes of the Base64 text in `source` to `target`. Groups of four
// kept characters give the bytes of their data characters before the first
// "=" (four give three bytes, three give two, two give one). A last group
// of fewer than four characters at the end of the source is read the same
// way, as if it were padded; a lone character gives nothing.
void Base64DecodeStream(std::istream& source, std::ostream& target);

std::string Base64EncodeText(std::string_view bytes);
std::string Base64DecodeText(std::string_view text);

}  // namespace codecs
