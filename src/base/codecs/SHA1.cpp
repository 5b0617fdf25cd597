/*
 * Binds the shared digest routines to the SHA-1 kind and to upper-case hex; the hashing and file
 * reading happen in DigestOfBytes and DigestOfFile.
 */
#include "base/codecs/SHA1.h"

namespace codecs {

std::string Sha1OfText(std::string_view bytes) { return DigestOfBytes(DigestKind::Sha1, bytes); }

FileDigestResult Sha1OfFile(const std::filesystem::path& fileName, std::string& digest,
                            const DigestProgress& progress) {
  return DigestOfFile(DigestKind::Sha1, fileName, digest, progress);
}

std::string Sha1Hex(std::string_view digest) { return HexText(digest, HexCase::Upper); }

}  // namespace codecs
