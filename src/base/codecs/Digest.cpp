#include "base/codecs/Digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace codecs {
namespace {

const EVP_MD* Algorithm(DigestKind kind) { return kind == DigestKind::Md5 ? EVP_md5() : EVP_sha1(); }

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One running digest computation.
class Hasher {
 public:
  explicit Hasher(DigestKind kind) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), Algorithm(kind), nullptr) != 1)
      throw std::runtime_error("digest initialisation failed");
  }

  void Update(const char* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("digest update failed");
  }

  std::string Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &size) != 1) throw std::runtime_error("digest finalisation failed");
    return std::string(reinterpret_cast<const char*>(out), size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx_;
};

}  // namespace

std::string DigestOfBytes(DigestKind kind, std::string_view bytes) {
  Hasher hasher(kind);
  hasher.Update(bytes.data(), bytes.size());
  return hasher.Final();
}

FileDigestResult DigestOfFile(DigestKind kind, const std::filesystem::path& fileName, std::string& digest,
                              const DigestProgress& progress) {
  digest.clear();
  std::error_code ec;
  // A folder opens fine on this platform and only fails on reading; asking
  // first keeps the answer the same for every kind of non-file.
  if (!std::filesystem::is_regular_file(fileName, ec)) return FileDigestResult::Unreadable;
  const std::uint64_t total = std::filesystem::file_size(fileName, ec);
  if (ec) return FileDigestResult::Unreadable;

  std::ifstream in(fileName, std::ios::binary);
  if (!in) return FileDigestResult::Unreadable;

  const bool large = total > kLargeFileSize;
  // Small files get a buffer no bigger than they are (but not tiny, in case
  // the file grows while it is read).
  const std::size_t bufferSize =
      large ? kPieceSize : static_cast<std::size_t>(std::clamp<std::uint64_t>(total, 64 * 1024, kPieceSize));
  std::vector<char> buffer(bufferSize);

  Hasher hasher(kind);
  std::uint64_t done = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A read error (as opposed to the end of the file) sets badbit.
    if (in.bad()) return FileDigestResult::Unreadable;
    if (got == 0) break;
    hasher.Update(buffer.data(), got);
    done += got;
    if (large && progress) {
      bool cancel = false;
      progress(cancel, done, total);
      if (cancel) return FileDigestResult::Cancelled;
    }
  }
  digest = hasher.Final();
  return FileDigestResult::Ok;
}

std::string HexText(std::string_view bytes, HexCase letterCase) {
  const char* digits = letterCase == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace codecs
