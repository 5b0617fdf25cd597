// Message digests of byte strings and files, shared by SHA1 and MD5.
//
// Files are always read with plain file I/O in pieces, so a file of any size
// is digested in bounded memory. Only files above kLargeFileSize report
// progress (once per kPieceSize piece) and can be cancelled; smaller files are
// quick enough that callers never show progress for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace codecs {

enum class DigestKind { Md5, Sha1 };

// Files strictly larger than this report progress and may be cancelled.
inline constexpr std::uint64_t kLargeFileSize = 512ull * 1024 * 1024;
// Size of one piece read (and reported) for a large file.
inline constexpr std::uint64_t kPieceSize = 4ull * 1024 * 1024;

// Called after every piece of a large file. Setting `cancel` stops the
// operation; no digest is produced then. Callers that need context capture
// it in the callable (this takes the place of a separate user-data pointer).
using DigestProgress = std::function<void(bool& cancel, std::uint64_t done, std::uint64_t total)>;

enum class FileDigestResult {
  Ok,          // the digest holds the digest of the file's bytes
  Unreadable,  // the file is missing, not a regular file or a read failed
  Cancelled,   // the progress handler asked to stop
};

// The raw digest bytes (16 for MD5, 20 for SHA-1) of `bytes`.
std::string DigestOfBytes(DigestKind kind, std::string_view bytes);

// Digests the file's content into `digest`. On anything but Ok, `digest` is
// left empty, so that a check against an expected value can never pass by
// accident. An empty file gives the digest of no data.
FileDigestResult DigestOfFile(DigestKind kind, const std::filesystem::path& fileName, std::string& digest,
                              const DigestProgress& progress = {});

enum class HexCase { Lower, Upper };

// Two hexadecimal digits per byte, in order.
std::string HexText(std::string_view bytes, HexCase letterCase);

}  // namespace codecs
