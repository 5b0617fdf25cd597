/*
 * Builds installer packages from in-memory file maps, runs the copied program on them as a child
 * process and turns what it left on disk into values a test can compare. Both package makers first
 * lay out a source folder through WriteSource, then hand it to an external zip or python3 process.
 * SetUp has to come before Run, which starts the copy in Inst(). A run's process id then leads to
 * its log, while Tree and TreeDiff compare folder states.
 */
#include "TendrixFixture.h"

#include <fstream>

#include "support/TestSupport.h"

namespace installertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A root that can't be opened gives an empty map, and an error while advancing ends the walk with
// the entries gathered so far.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).string();
    // The trailing slash keeps a folder apart from an empty file, whose content is "" too, and
    // makes empty folders count in a comparison.
    if (it->is_directory()) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = vltest::ReadFile(it->path());
    }
  }
  return tree;
}

std::map<std::string, unsigned> Modes(const fs::path& root) {
  std::map<std::string, unsigned> modes;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      modes[it->path().lexically_relative(root).string()] = static_cast<unsigned>(it->status().permissions());
    }
  }
  return modes;
}

// With a = {x:1, y:2} and b = {x:1, y:3, z:4} the result is "differs: y" and "only right: z", one
// per line.
std::string TreeDiff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string diff;
  int shown = 0;
  for (const auto& [path, content] : a) {
    const auto other = b.find(path);
    if (other == b.end() || other->second != content) {
      // The counter runs on into the second loop, so both passes together list at most ten paths.
      if (shown++ < 10) diff += (other == b.end() ? "only left: " : "differs: ") + path + "\n";
    }
  }
  for (const auto& [path, content] : b) {
    if (a.count(path) == 0 && shown++ < 10) diff += "only right: " + path + "\n";
  }
  return diff;
}

void TendrixRun::SetUp() {
  InstallerTest::SetUp();
  fs::create_directories(Inst());
  fs::copy_file(vltest::BinDir() / "Tendrix", Inst() / "Tendrix", fs::copy_options::overwrite_existing);
}

fs::path TendrixRun::Inst() { return vltest::TempDir() / "inst"; }

platform::RunResult TendrixRun::Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  platform::Command command{Inst() / "Tendrix", args, Inst(), env};
  platform::RunResult result = platform::RunAndWait(command, vltest::kHangBound);
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.exitCode, 0);
  return result;
}

std::vector<std::string> TendrixRun::RunLog(const platform::RunResult& run) {
  // The process id in the name separates runs in the same folder: pid 4711 reads
  // Log/Tendrix_4711.log.
  return Lines(Inst() / "Log" / ("Tendrix_" + std::to_string(run.pid) + ".log"));
}

bool TendrixRun::RunLogged(const platform::RunResult& run, const std::string& text) {
  for (const std::string& line : RunLog(run)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void TendrixRun::Zip(const fs::path& folder, const fs::path& archive, const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"-qr"};
  args.insert(args.end(), flags.begin(), flags.end());
  // The archive path must be absolute because zip works inside the source folder, which makes "."
  // yield entry names relative to it.
  args.push_back(fs::absolute(archive).string());
  args.push_back(".");
  const platform::RunResult zipped = platform::RunAndWait({"zip", args, folder, {}}, vltest::kHangBound);
  ASSERT_FALSE(zipped.error);
  ASSERT_EQ(zipped.exitCode, 0);
}

int ExitCodeOf(const fs::path& program) {
  const platform::RunResult run = platform::RunAndWait({program, {}, program.parent_path(), {}}, vltest::kHangBound);
  return run.error || run.timedOut ? -1 : run.exitCode;
}

fs::path TendrixRun::WriteSource(const std::string& name, const std::string& manifest,
                                 const std::map<std::string, std::string>& files) {
  const fs::path source = vltest::TempDir() / "src" / name;
  // Files left by an earlier call with the same name would otherwise end up in the new archive.
  fs::remove_all(source);
  fs::create_directories(source);
  if (!manifest.empty()) vltest::WriteFile(source / "InstallManifest.json", manifest);
  for (const auto& [path, content] : files) {
    fs::create_directories((source / path).parent_path());
    vltest::WriteFile(source / path, content);
  }
  return source;
}

void TendrixRun::MakeWritestrZip(const fs::path& archive, const std::string& manifest,
                                 const std::map<std::string, std::string>& files,
                                 const std::vector<std::string>& executables) {
  const fs::path source = WriteSource(archive.stem().string(), manifest, files);
  // Given a plain name, writestr stores mode 0600; a ZipInfo carries its own mode in the upper 16
  // bits of external_attr. It also needs its own compress_type, as it defaults to stored. Folders
  // get no entries of their own. Names in the executables list must use forward slashes to match,
  // as in "bin/run".
  static const char* const kScript =
      "import os, sys, zipfile\n"
      "src, out, executables = sys.argv[1], sys.argv[2], set(sys.argv[3:])\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for root, dirs, names in os.walk(src):\n"
      "        for name in sorted(names):\n"
      "            path = os.path.join(root, name)\n"
      "            entry = os.path.relpath(path, src).replace(os.sep, '/')\n"
      "            data = open(path, 'rb').read()\n"
      "            if entry in executables:\n"
      "                info = zipfile.ZipInfo(entry)\n"
      "                info.external_attr = 0o100755 << 16\n"
      "                info.compress_type = zipfile.ZIP_DEFLATED\n"
      "                z.writestr(info, data)\n"
      "            else:\n"
      "                z.writestr(entry, data)\n";
  std::vector<std::string> args = {"-c", kScript, source.string(), fs::absolute(archive).string()};
  args.insert(args.end(), executables.begin(), executables.end());
  fs::remove(archive);
  const platform::RunResult zipped = platform::RunAndWait({"python3", args, {}, {}}, vltest::kHangBound);
  ASSERT_FALSE(zipped.error);
  ASSERT_EQ(zipped.exitCode, 0);
}

fs::path TendrixRun::MakePackage(const std::string& name, const std::string& manifest,
                                 const std::map<std::string, std::string>& files, const std::vector<std::string>& zipFlags) {
  const fs::path source = WriteSource(name, manifest, files);
  const fs::path archive = Inst() / (name + ".dat");
  // zip updates an existing archive, so old entries would survive without this.
  fs::remove(archive);
  Zip(source, archive, zipFlags);
  return archive;
}

// The arguments go into the JSON unescaped. `extra` lands right after the "main" value, so it must
// start with a comma, as in ,"key":1. Folder "Demo" gives pid "P-Demo" and, once parsed, the path
// %WinDrive%\Apps\Demo.
std::string TendrixRun::Manifest(const std::string& folder, const std::string& extra, const std::string& version) {
  return R"({"apps":[{"name":"Demo","pid":"P-)" + folder + R"(","version":")" + version +
         R"(","path":"%WinDrive%\\Apps\\)" + folder + R"(","main":"bin\\demo.exe")" + extra + "}]}";
}

// Must stay in step with the path that Manifest writes.
fs::path TendrixRun::App(const std::string& folder) { return vltest::DriveDir() / "Apps" / folder; }

}  // namespace installertest
