/*
 * Checks the SHA-1 and MD5 code for texts and files against published digests and the sha1sum and
 * md5sum tools. The file functions return a result code and put a raw digest into a string, which
 * the hex functions then turn into text; a failed or cancelled run must leave that string empty.
 * Files above kLargeFileSize take a path that reports progress and can be cancelled, and sparse
 * files reach that size without filling the disk.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <vector>

#include "ToolOracle.h"
#include "base/codecs/MD5.h"
#include "base/codecs/SHA1.h"
#include "support/TestSupport.h"

namespace {
using namespace codecs;
using codecs_test::RandomBytes;
using codecs_test::ToolDigestHex;
namespace fs = std::filesystem;

constexpr const char* kSha1OfNothing = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
constexpr const char* kMd5OfNothing = "d41d8cd98f00b204e9800998ecf8427e";

// FIPS 180-4 examples and the RFC 1321 test suite.
TEST(Digest, PublishedVectorsOfTexts) {
  EXPECT_EQ(Sha1Hex(Sha1OfText("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Sha1Hex(Sha1OfText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
  EXPECT_EQ(Sha1Hex(Sha1OfText("")), kSha1OfNothing);
  // The digest is raw bytes; its hex form has 40 digits.
  EXPECT_EQ(Sha1OfText("abc").size(), 20u);

  const std::pair<const char*, const char*> md5[] = {
      {"", kMd5OfNothing},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
  };
  for (const auto& [text, hex] : md5) EXPECT_EQ(Md5Hex(Md5OfText(text), HexCase::Lower), hex) << text;
  EXPECT_EQ(Md5Hex(Md5OfText("abc"), HexCase::Upper), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Digest, FilesMatchSha1sumAndMd5sum) {
  // Includes the empty file: the standard digest of no data.
  for (const std::size_t size : {0u, 1u, 65536u, 65537u, 5u * 1024 * 1024 + 3}) {
    const fs::path file = vltest::TempDir() / ("file" + std::to_string(size));
    vltest::WriteFile(file, RandomBytes(size, static_cast<unsigned>(size)));
    // The old content shows whether the call really replaces the string.
    std::string digest = "stale";
    EXPECT_EQ(Sha1OfFile(file, digest), FileDigestResult::Ok);
    std::string expected = ToolDigestHex("sha1sum", file);
    // sha1sum prints lower-case digits while Sha1Hex gives upper-case ones.
    for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Sha1Hex(digest), expected) << size;

    digest = "stale";
    EXPECT_EQ(Md5OfFile(file, digest), FileDigestResult::Ok);
    EXPECT_EQ(Md5Hex(digest, HexCase::Lower), ToolDigestHex("md5sum", file)) << size;
  }
}

TEST(Digest, EmptyFileGivesTheDigestOfNoData) {
  const fs::path file = vltest::TempDir() / "empty";
  vltest::WriteFile(file, "");
  std::string digest;
  EXPECT_EQ(Sha1OfFile(file, digest), FileDigestResult::Ok);
  EXPECT_EQ(Sha1Hex(digest), kSha1OfNothing);
  EXPECT_EQ(Md5OfFile(file, digest), FileDigestResult::Ok);
  EXPECT_EQ(Md5Hex(digest, HexCase::Lower), kMd5OfNothing);
}

// A file that cannot be read has no digest at all, so that comparing it with
// an expected digest (even the digest of no data) fails.
TEST(Digest, MissingOrUnreadableFileGivesAnEmptyResult) {
  const fs::path missing = vltest::TempDir() / "none.bin";
  // A folder exists but has no bytes to read, so it must fail just as a missing file does.
  const fs::path folder = vltest::TempDir();
  for (const fs::path& file : {missing, folder}) {
    std::string digest = "stale";
    EXPECT_EQ(Sha1OfFile(file, digest), FileDigestResult::Unreadable) << file;
    EXPECT_EQ(Sha1Hex(digest), "");
    digest = "stale";
    EXPECT_EQ(Md5OfFile(file, digest), FileDigestResult::Unreadable) << file;
    EXPECT_EQ(Md5Hex(digest, HexCase::Lower), "");
  }
}

// Keeps the arguments of one progress call, so that they can be checked once the digest is
// finished.
struct ProgressCall {
  std::uint64_t done;
  std::uint64_t total;
};

// A sparse file: large on paper, cheap on disk.
fs::path MakeSparseFile(std::uint64_t size, const std::string& tail) {
  const fs::path file = vltest::TempDir() / "large.bin";
  vltest::WriteFile(file, "head");
  // The resize must come before the append: it leaves a hole up to size minus the tail, and the
  // tail then ends exactly at size. Skipping the last bytes while reading would thus change the
  // digest.
  fs::resize_file(file, size - tail.size());
  std::ofstream(file, std::ios::binary | std::ios::app) << tail;
  EXPECT_EQ(fs::file_size(file), size);
  return file;
}

TEST(Digest, LargeFileReportsProgressPerPiece) {
  const std::uint64_t size = kLargeFileSize + 12345;
  const fs::path file = MakeSparseFile(size, "the end");
  std::vector<ProgressCall> calls;
  std::string digest;
  EXPECT_EQ(Sha1OfFile(file, digest,
                       [&](bool&, std::uint64_t done, std::uint64_t total) { calls.push_back({done, total}); }),
            FileDigestResult::Ok);
  std::string expected = ToolDigestHex("sha1sum", file);
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Sha1Hex(digest), expected);

  // This equals the number of pieces rounded up, provided that size is not an exact multiple of
  // kPieceSize. The last, partial piece gets a call of its own.
  ASSERT_EQ(calls.size(), size / kPieceSize + 1);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].total, size);
    // The count is cumulative and includes the piece just read. The last value is capped at size,
    // since a full piece would overshoot the end.
    EXPECT_EQ(calls[i].done, std::min<std::uint64_t>((i + 1) * kPieceSize, size));
  }
}

TEST(Digest, CancellingALargeFileGivesNoDigest) {
  // One byte above the limit is enough to switch progress on.
  const fs::path file = MakeSparseFile(kLargeFileSize + 1, "x");
  int calls = 0;
  std::string digest = "stale";
  EXPECT_EQ(Md5OfFile(file, digest,
                      [&](bool& cancel, std::uint64_t, std::uint64_t) {
                        // Cancelling on the third call shows that work stops part-way; the count
                        // staying at 3 shows that no call follows it.
                        if (++calls == 3) cancel = true;
                      }),
            FileDigestResult::Cancelled);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(digest, "");
}

// Files up to the limit are digested without progress (and so cannot be
// cancelled).
TEST(Digest, FileAtTheLimitReportsNoProgress) {
  // Exactly at the limit, so this pins the comparison as "greater than" and not "greater or
  // equal".
  const fs::path file = MakeSparseFile(kLargeFileSize, "limit");
  bool called = false;
  std::string digest;
  EXPECT_EQ(Md5OfFile(file, digest,
                      [&](bool& cancel, std::uint64_t, std::uint64_t) {
                        called = true;
                        // Should the callback run after all, the result would also turn into
                        // Cancelled.
                        cancel = true;
                      }),
            FileDigestResult::Ok);
  EXPECT_FALSE(called);
  EXPECT_EQ(Md5Hex(digest, HexCase::Lower), ToolDigestHex("md5sum", file));
}

}  // namespace
