/*
 * Fixes the digest kind to MD5 and passes each call on to the shared digest and hex functions,
 * adding no logic itself.
 */
#include "base/codecs/MD5.h"

namespace codecs {

std::string Md5OfText(std::string_view bytes) { return DigestOfBytes(DigestKind::Md5, bytes); }

FileDigestResult Md5OfFile(const std::filesystem::path& fileName, std::string& digest,
                           const DigestProgress& progress) {
  return DigestOfFile(DigestKind::Md5, fileName, digest, progress);
}

std::string Md5Hex(std::string_view digest, HexCase letterCase) { return HexText(digest, letterCase); }

}  // namespace codecs
