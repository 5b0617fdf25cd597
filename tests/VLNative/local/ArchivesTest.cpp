// ZIP, 7z and gzip extraction against archives made by the real tools, and
// the archives that must be refused.
#include <gtest/gtest.h>

#include <map>

#include "VLNative/local/LocalTestUtil.h"
#include "VLNative/local/NativeArchives.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using vllocal::Q;
using vllocal::Sh;

namespace {

// Removes whatever an earlier run left under this name, so the tree comparisons see only what the
// current test makes. A second call with the same name empties the folder the first call returned;
// "src" is taken by MakeSource.
fs::path Fresh(const std::string& name) {
  const fs::path p = vltest::TempDir() / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Every file below `dir` (relative name -> bytes) and every folder (-> "/").
std::map<std::string, std::string> Tree(const fs::path& dir) {
  // The iterator does not enter linked folders, but is_directory() looks through a link, so a link
  // to a folder is listed as "/" like a real one. Tests that care about links must ask is_symlink
  // themselves. A missing `dir` makes the iterator throw. The hash values are compared only
  // between trees built in the same run.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    // Folders as "/", files by their size and bytes' hash (short failure texts).
    tree[rel] = it->is_directory() ? std::string("/")
                                   : std::to_string(fs::file_size(it->path())) + ":" +
                                         std::to_string(std::hash<std::string>()(vltest::ReadFile(it->path())));
  }
  return tree;
}

// A source tree with text, binary, empty and nested files.
fs::path MakeSource() {
  const fs::path src = Fresh("src");
  vltest::WriteFile(src / "readme.txt", "hello\n");
  std::string bin;
  // Gives byte values 0 to 250 in a pattern that repeats after 251 bytes: i = 1 gives 138, i = 2
  // gives 276 % 251 = 25. The largest product, 199999 * 7919, still fits a 32-bit int; a much
  // longer blob would overflow it.
  for (int i = 0; i < 200000; ++i) bin += static_cast<char>((i * 7919) % 251);
  vltest::WriteFile(src / "data" / "blob.bin", bin);
  vltest::WriteFile(src / "data" / "empty.txt", "");
  vltest::WriteFile(src / "data" / "deep" / "\xE4\xB8\xAD\xE6\x96\x87.txt", "utf-8 name");
  // No file lies in this folder, so it reaches the extracted tree only through its own folder
  // entry in the archive.
  fs::create_directories(src / "emptydir");
  return src;
}

TEST(LocalArchives, ZipAnd7zExtractToTheBytesUnzipGives) {
  const fs::path src = MakeSource();
  const fs::path work = Fresh("archives");
  // The tool runs inside the source folder and packs ".", which keeps entry names relative to it.
  // The archive is written outside that folder, so it cannot pack itself.
  ASSERT_EQ(Sh("cd " + Q(src.string()) + " && zip -qr " + Q((work / "a.zip").string()) + " .").status, 0);
  ASSERT_EQ(Sh("cd " + Q(src.string()) + " && 7z a -tzip -bd " + Q((work / "b.zip").string()) + " . >/dev/null").status,
            0);
  ASSERT_EQ(Sh("cd " + Q(src.string()) + " && 7z a -t7z -bd " + Q((work / "c.7z").string()) + " . >/dev/null").status,
            0);
  const fs::path oracle = work / "oracle";
  ASSERT_EQ(Sh("unzip -q " + Q((work / "a.zip").string()) + " -d " + Q(oracle.string())).status, 0);
  const auto expected = Tree(oracle);
  // Stops here if the tools themselves lose something, so a later mismatch points at
  // ExtractZipFile and not at zip or unzip.
  ASSERT_EQ(expected, Tree(src));
  for (const char* archive : {"a.zip", "b.zip", "c.7z"}) {
    SCOPED_TRACE(archive);
    // Neither "a.zip.out" nor "nested" exists yet, so the call has to make the whole chain of
    // target folders. The 7z archive goes through the same function as the ZIP files.
    const fs::path out = work / (std::string(archive) + ".out") / "nested";
    EXPECT_TRUE(vlnative::ExtractZipFile((work / archive).string(), out.string()));
    EXPECT_EQ(Tree(out), expected);
    // Extracting again over the files replaces them.
    vltest::WriteFile(out / "readme.txt", "changed and longer than before");
    EXPECT_TRUE(vlnative::ExtractZipFile((work / archive).string(), out.string()));
    // The replaced text had 30 bytes and the archive's has 6, so writing over the old file without
    // cutting it would leave a tail and fail here.
    EXPECT_EQ(vltest::ReadFile(out / "readme.txt"), "hello\n");
  }
}

TEST(LocalArchives, UnsafeEntriesAreRefusedAndNothingLeavesTheTarget) {
  const fs::path work = Fresh("unsafe");
  // Python's zipfile stores the entry names as given, which allows parent steps, absolute paths,
  // drive letters and backslashes. In link.zip the upper 16 bits of external_attr hold the Unix
  // mode, 0o120777 being a symbolic link whose data is its target; the next entry then names a
  // path through that link. The script must not contain a closing parenthesis followed by a double
  // quote, as that would end the raw string.
  const std::string script = R"(
import sys, zipfile
def make(name, entries):
    with zipfile.ZipFile(name, "w") as z:
        for entry, data in entries:
            z.writestr(entry, data)
w = sys.argv[1]
make(w + "/slip.zip", [("good.txt", "g"), ("../escaped.txt", "x"), ("sub/../../escaped2.txt", "x")])
make(w + "/abs.zip", [("/tmp/vl-absolute-entry.txt", "x")])
make(w + "/drive.zip", [("C:\\evil.txt", "x"), ("c:evil2.txt", "x")])
make(w + "/back.zip", [("..\\escaped3.txt", "x")])
info = zipfile.ZipInfo("link")
info.external_attr = (0o120777 << 16)
with zipfile.ZipFile(w + "/link.zip", "w") as z:
    z.writestr(info, "/etc")
    z.writestr("link/passwd", "x")
)";
  vltest::WriteFile(work / "make.py", script);
  ASSERT_EQ(Sh("python3 " + Q((work / "make.py").string()) + " " + Q(work.string())).status, 0);
  // A symbolic link entry as the zip tool stores it (-y).
  fs::create_directories(work / "linksrc");
  ::symlink("/etc/hostname", (work / "linksrc" / "host").c_str());
  // Without -y zip would follow the link and store the contents of the file it points to, leaving
  // an ordinary entry.
  ASSERT_EQ(Sh("cd " + Q((work / "linksrc").string()) + " && zip -qy " + Q((work / "ylink.zip").string()) + " host")
                .status,
            0);
  for (const char* archive : {"slip.zip", "abs.zip", "drive.zip", "back.zip", "link.zip", "ylink.zip"}) {
    SCOPED_TRACE(archive);
    // The extra "target" level catches what climbs one step: "../escaped.txt" would land in
    // out/slip.zip, which the checks below list, and so would "sub/../../escaped2.txt".
    const fs::path out = work / "out" / archive / "target";
    // One refused entry is enough for false, even when other entries were written, as good.txt
    // from slip.zip is.
    EXPECT_FALSE(vlnative::ExtractZipFile((work / archive).string(), out.string()));
    // Nothing outside the target folder, and no link inside it.
    EXPECT_EQ(Tree(work / "out" / archive).count("escaped.txt"), 0u);
    // Tree throws on a missing folder, so even an archive with no acceptable entry has to leave
    // its folder under "out" behind.
    for (const auto& [name, bytes] : Tree(work / "out" / archive)) {
      EXPECT_EQ(name.rfind("target", 0), 0u) << name;
      // Asks about the path itself, since Tree would show a link as the folder or file behind it.
      EXPECT_FALSE(fs::is_symlink(work / "out" / archive / name)) << name;
    }
  }
  // These places lie above the folders searched in the loop, so they are checked by name. Nothing
  // here removes the file in /tmp, so one left from elsewhere would fail the test.
  EXPECT_FALSE(fs::exists(work / "escaped.txt"));
  EXPECT_FALSE(fs::exists(work / "out" / "escaped2.txt"));
  EXPECT_FALSE(fs::exists("/tmp/vl-absolute-entry.txt"));
  // The safe entries of a refused archive are still extracted.
  EXPECT_EQ(vltest::ReadFile(work / "out" / "slip.zip" / "target" / "good.txt"), "g");
}

// Links already inside the target folder (made by someone else) are never
// followed out of it, at any depth of an entry's folders; the entries below
// them are refused, the others still extracted.
TEST(LocalArchives, LinksInsideTheTargetAreNotFollowed) {
  const fs::path work = Fresh("planted");
  // A folder of its own, kept empty, so that a single file written through one of the links shows
  // up in the is_empty check.
  const fs::path outside = Fresh("planted-outside");
  const fs::path src = work / "src";
  vltest::WriteFile(src / "sub" / "planted.txt", "p");
  vltest::WriteFile(src / "a" / "deep" / "planted2.txt", "p2");
  vltest::WriteFile(src / "file" / "planted3.txt", "p3");
  vltest::WriteFile(src / "ok" / "fine.txt", "f");
  ASSERT_EQ(Sh("cd " + Q(src.string()) + " && zip -qr " + Q((work / "p.zip").string()) + " .").status, 0);
  const fs::path target = work / "target";
  // "a" is made as a real folder, so for a/deep/planted2.txt the first step is fine and only the
  // second one is a link.
  fs::create_directories(target / "a");
  ASSERT_EQ(::symlink(outside.c_str(), (target / "sub").c_str()), 0);          // a first-level folder
  ASSERT_EQ(::symlink(outside.c_str(), (target / "a" / "deep").c_str()), 0);   // a deeper one
  // The link's own target does not exist. Opening "file" for writing through the link would create
  // f.txt in the outside folder, which is_empty would notice.
  ASSERT_EQ(::symlink((outside / "f.txt").c_str(), (target / "file").c_str()), 0);  // a link to a file
  EXPECT_FALSE(vlnative::ExtractZipFile((work / "p.zip").string(), target.string()));
  EXPECT_TRUE(fs::is_empty(outside));
  // The links must also stay as they were: replacing them with real folders would keep the outside
  // folder empty but change what someone else put there.
  EXPECT_TRUE(fs::is_symlink(target / "sub"));
  EXPECT_TRUE(fs::is_symlink(target / "a" / "deep"));
  EXPECT_EQ(vltest::ReadFile(target / "ok" / "fine.txt"), "f");
}

TEST(LocalArchives, NotAnArchiveRaises) {
  const fs::path work = Fresh("notzip");
  vltest::WriteFile(work / "plain.zip", "this is not an archive at all");
  // A file that cannot be read as an archive raises, whereas a readable archive with refused
  // entries answers false. A missing archive raises too, unlike the missing source of
  // DecompressGZip below.
  EXPECT_THROW(vlnative::ExtractZipFile((work / "plain.zip").string(), (work / "out").string()), std::runtime_error);
  EXPECT_THROW(vlnative::ExtractZipFile((work / "missing.zip").string(), (work / "out").string()),
               std::runtime_error);
}

TEST(LocalArchives, GzipChecksHeaderLengthAndCrc) {
  const fs::path work = Fresh("gzip");
  std::string data;
  for (int i = 0; i < 100000; ++i) data += std::to_string(i) + ",";
  vltest::WriteFile(work / "data.txt", data);
  // -k keeps data.txt beside the new data.txt.gz.
  ASSERT_EQ(Sh("gzip -k " + Q((work / "data.txt").string())).status, 0);
  const std::string gz = vltest::ReadFile(work / "data.txt.gz");

  // A good file replaces the target.
  vltest::WriteFile(work / "target.txt", "old target");
  EXPECT_TRUE(vlnative::DecompressGZip((work / "data.txt.gz").string(), (work / "target.txt").string()));
  EXPECT_EQ(vltest::ReadFile(work / "target.txt"), data);

  // Two members concatenated, as `cat a.gz b.gz` gives.
  vltest::WriteFile(work / "two.gz", gz + gz);
  EXPECT_TRUE(vlnative::DecompressGZip((work / "two.gz").string(), (work / "two.txt").string()));
  // Both members must be unpacked; a reader that stops after the first trailer would give `data`
  // only once.
  EXPECT_EQ(vltest::ReadFile(work / "two.txt"), data + data);

  struct Case {
    const char* name;
    std::string bytes;
  };
  // A gzip member ends with eight bytes: the CRC-32 and then the uncompressed length, each low
  // byte first. The byte at size - 8 is therefore the lowest of the CRC. The last byte is the
  // highest of the length, and flipping its lowest bit turns 588890 into 588890 + 16777216 while
  // data and CRC stay right.
  std::string badCrc = gz;
  badCrc[badCrc.size() - 8] = static_cast<char>(badCrc[badCrc.size() - 8] ^ 0x55);
  std::string badLength = gz;
  badLength[badLength.size() - 1] = static_cast<char>(badLength[badLength.size() - 1] ^ 0x01);
  std::string badData = gz;
  badData[gz.size() / 2] = static_cast<char>(badData[gz.size() / 2] ^ 0xFF);
  // The 12 bytes of "header only" end inside the file name that gzip stores after its 10 fixed
  // header bytes. "no trailer" keeps all the compressed data and lacks just the CRC and length, so
  // unpacking alone cannot tell that it is damaged.
  const Case damaged[] = {
      {"truncated", gz.substr(0, gz.size() / 2)},
      {"header only", gz.substr(0, 12)},
      {"no trailer", gz.substr(0, gz.size() - 8)},
      {"bad crc", badCrc},
      {"bad length", badLength},
      {"bad data", badData},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    vltest::WriteFile(work / "bad.gz", c.bytes);
    // Written anew for each case. The old text must survive a failure that shows only in the
    // trailer, after all the data has been unpacked, so the target may not be overwritten along
    // the way.
    vltest::WriteFile(work / "kept.txt", "untouched");
    EXPECT_FALSE(vlnative::DecompressGZip((work / "bad.gz").string(), (work / "kept.txt").string()));
    EXPECT_EQ(vltest::ReadFile(work / "kept.txt"), "untouched");
  }
  // gzip agrees that they are damaged.
  vltest::WriteFile(work / "crc.gz", badCrc);
  EXPECT_NE(Sh("gzip -t " + Q((work / "crc.gz").string()) + " 2>/dev/null").status, 0);

  // A bad header raises; a missing source answers false.
  vltest::WriteFile(work / "header.gz", "PK\x03\x04 not gzip at all, long enough");
  // Bytes that do not start as gzip raise, while the damaged files above, which have a good start,
  // answer false.
  EXPECT_THROW(vlnative::DecompressGZip((work / "header.gz").string(), (work / "kept.txt").string()),
               std::runtime_error);
  EXPECT_EQ(vltest::ReadFile(work / "kept.txt"), "untouched");
  EXPECT_FALSE(vlnative::DecompressGZip((work / "none.gz").string(), (work / "kept.txt").string()));
}

}  // namespace
