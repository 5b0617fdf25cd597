/*
 * Pipes Base64 between streams in fixed-size pieces, so the stream functions' own buffers do not
 * grow with the input. The encoder hands each piece to AppendEncoded; the decoder filters
 * characters, gathers them into groups of four and passes those to DecodeGroup. The text functions
 * wrap the same loops in string streams.
 */
#include "base/codecs/Base64.h"

#include <array>
#include <sstream>
#include <utility>

#include "base/codecs/Base64Alphabet.h"

namespace codecs {
namespace {

// A multiple of 3, so only the last piece can need padding.
constexpr std::size_t kEncodePiece = 510;
// Needs no special multiple, since a group cut by a piece boundary is carried over in group and
// inGroup.
constexpr std::size_t kDecodePiece = 4096;

// Appends the bytes given by the data characters of `group` that come before
// its first "=" (at most four characters).
void DecodeGroup(const char* group, std::size_t size, std::string& out) {
  std::array<int, 4> values{};
  std::size_t data = 0;
  while (data < size && group[data] != base64::kPad) {
    values[data] = base64::ValueOf(group[data]);
    ++data;
  }
  // TWE= has the values 19, 22 and 4: 19 << 2 | 22 >> 4 is 77 (M), and 6 << 4 | 4 >> 2 is 97 (a).
  if (data >= 2) out += static_cast<char>((values[0] << 2) | (values[1] >> 4));
  if (data >= 3) out += static_cast<char>(((values[1] & 0x0F) << 4) | (values[2] >> 2));
  if (data >= 4) out += static_cast<char>(((values[2] & 0x03) << 6) | values[3]);
}

}  // namespace

void Base64EncodeStream(std::istream& source, std::ostream& target) {
  std::array<char, kEncodePiece> piece;
  std::string text;
  while (source) {
    source.read(piece.data(), piece.size());
    const auto got = static_cast<std::size_t>(source.gcount());
    // Reached when the source is empty or its length is a multiple of the piece size, as a full
    // read leaves the stream good.
    if (got == 0) break;
    text.clear();
    base64::AppendEncoded(std::string_view(piece.data(), got), text);
    target.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

void Base64DecodeStream(std::istream& source, std::ostream& target) {
  std::array<char, kDecodePiece> piece;
  std::array<char, 4> group;
  std::size_t inGroup = 0;
  std::string bytes;
  while (source) {
    source.read(piece.data(), piece.size());
    const auto got = static_cast<std::size_t>(source.gcount());
    if (got == 0) break;
    bytes.clear();
    for (std::size_t i = 0; i < got; ++i) {
      if (!base64::IsBase64Char(piece[i])) continue;  // line breaks, blanks, anything else
      group[inGroup++] = piece[i];
      if (inGroup == group.size()) {
        DecodeGroup(group.data(), inGroup, bytes);
        inGroup = 0;
      }
    }
    target.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The last piece's bytes are already written; without the clear they would go out twice.
  bytes.clear();
  DecodeGroup(group.data(), inGroup, bytes);
  target.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Base64EncodeText(std::string_view bytes) {
  std::istringstream source{std::string(bytes)};
  std::ostringstream target;
  Base64EncodeStream(source, target);
  return std::move(target).str();
}

std::string Base64DecodeText(std::string_view text) {
  std::istringstream source{std::string(text)};
  std::ostringstream target;
  Base64DecodeStream(source, target);
  return std::move(target).str();
}

}  // namespace codecs
