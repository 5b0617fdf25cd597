// Runs the real Tendrix program in the case's drive root: the program is
// copied into its own installer folder, packages are made there by `zip`.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "InstallerFixture.h"
#include "platform/Process.h"

namespace installertest {

// Relative path -> content of every file below `root` (folders as "dir/").
std::map<std::string, std::string> Tree(const std::filesystem::path& root);

// Relative path -> permission bits (with set-id) of every file below `root`.
std::map<std::string, unsigned> Modes(const std::filesystem::path& root);

// The exit code of running `program` in its folder; -1 when it could not
// start or did not end within the hang bound.
int ExitCodeOf(const std::filesystem::path& program);

// The paths whose presence or content differs ("" when the trees are equal).
std::string TreeDiff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

class TendrixRun : public InstallerTest {
 protected:
  void SetUp() override;

  // The installer folder holding the copied program.
  static std::filesystem::path Inst();
  // Runs Tendrix with the arguments; expects its exit code 0.
  platform::RunResult Run(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  // The installer log of a run.
  static std::vector<std::string> RunLog(const platform::RunResult& run);
  static bool RunLogged(const platform::RunResult& run, const std::string& text);
  // Writes the files (relative path -> content) and the manifest into a
  // source folder and zips it as Inst()/<name>.dat (`zipFlags` added).
  static std::filesystem::path MakePackage(const std::string& name, const std::string& manifest,
                                           const std::map<std::string, std::string>& files,
                                           const std::vector<std::string>& zipFlags = {});
  // Writes the files (relative path -> content) and the manifest (when
  // given) into the fresh source folder <case>/src/<name>; that folder.
  static std::filesystem::path WriteSource(const std::string& name, const std::string& manifest,
                                           const std::map<std::string, std::string>& files);
  // Writes the files (relative path -> content) into a source folder and
  // stores them in `archive` as Python's zipfile.writestr does: entries
  // whose modes have no execute bit (0600), but those named in
  // `executables`, which carry 0755. `manifest`, when given, goes in as
  // InstallManifest.json.
  static void MakeWritestrZip(const std::filesystem::path& archive, const std::string& manifest,
                              const std::map<std::string, std::string>& files,
                              const std::vector<std::string>& executables = {});
  // Zips the content of `folder` into `archive`.
  static void Zip(const std::filesystem::path& folder, const std::filesystem::path& archive,
                  const std::vector<std::string>& flags = {});
  // A one-product manifest installing into <drive>/Apps/<folder>.
  static std::string Manifest(const std::string& folder, const std::string& extra = "",
                              const std::string& version = "V1.0.1");
  static std::filesystem::path App(const std::string& folder);
};

}  // namespace installertest
