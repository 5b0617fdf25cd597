// SHA-1 (FIPS 180-4) of byte strings and files, written as upper-case hex.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/codecs/Digest.h"

namespace codecs {

// The 20-byte digest of `bytes`.
std::string Sha1OfText(std::string_view bytes);

// The 20-byte digest of the file's content into `digest`; see DigestOfFile
// for large files, progress and cancelling. A missing or unreadable file
// leaves `digest` empty (and Sha1Hex of it empty), never the digest of no data.
FileDigestResult Sha1OfFile(const std::filesystem::path& fileName, std::string& digest,
                            const DigestProgress& progress = {});

// 40 upper-case hexadecimal digits (empty for an empty digest).
std::string Sha1Hex(std::string_view digest);

}  // namespace codecs
