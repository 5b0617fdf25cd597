// MD5 (RFC 1321) of byte strings and files.
//
// Callers differ in the letter case of the hex text (page answers and
// downloads use lower case, the upgrade library and protected files upper
// case), so Md5Hex takes it as an argument.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/codecs/Digest.h"

namespace codecs {

// The 16-byte digest of `bytes`.
std::string Md5OfText(std::string_view bytes);

// The 16-byte digest of the file's content into `digest`; see DigestOfFile
// for large files, progress and cancelling. A missing or unreadable file
// leaves `digest` empty (and Md5Hex of it empty), so a download's MD5 check
// against it fails.
FileDigestResult Md5OfFile(const std::filesystem::path& fileName, std::string& digest,
                           const DigestProgress& progress = {});

// 32 hexadecimal digits in the given case (empty for an empty digest).
std::string Md5Hex(std::string_view digest, HexCase letterCase);

}  // namespace codecs
