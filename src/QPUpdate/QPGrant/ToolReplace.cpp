/*
 * Installs a staged helper tool over the current one and warns the user if that fails. Both public
 * functions go through Replace, which makes the old file writable, copies the new content into it
 * and removes the staged file last, so a failed step leaves the staged file for another attempt.
 */
#include "QPUpdate/QPGrant/ToolReplace.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/QPGrant/ShowWarning.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/Descriptor.h"
#include "platform/File.h"
#include "platform/FileOps.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

// "Normal attributes": the owner may write the file.
bool MakeWritable(const fs::path& file) { return platform::fileop::MakeWritable(file) == 0; }

// Copies `from` over `to` in place (the old file is truncated and written,
// not replaced), so a running program keeps its file and the copy fails.
bool CopyOver(const fs::path& from, const fs::path& to) {
  const platform::UniqueFd in = platform::OpenDescriptor(from, platform::kOpenRead);
  if (!in.ok()) return false;
  const auto info = platform::StatOpenFile(in.get());
  // The staged file's permission bits apply only when the target is created here; an existing
  // target keeps its own.
  platform::UniqueFd out = platform::OpenDescriptor(
      to, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, info ? info->mode & 0777 : 0);
  if (!out.ok()) {
    WriteDebugLog("copy " + from.string() + " -> " + to.string() + ": " + std::strerror(errno));
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const int64_t n = platform::ReadSome(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || !platform::WriteAll(out.get(), buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  // Closing can report a write error that was delayed until then, so it counts as a failed copy.
  if (out.close() != 0) ok = false;
  return ok;
}

bool Replace(std::string_view tool, bool requireOld, std::string_view warning) {
  try {
    const fs::path folder = LibraryFolder();
    const fs::path staged = folder / (std::string(tool) + "new");
    const fs::path current = folder / std::string(tool);
    std::error_code ec;
    if (!fs::exists(staged, ec)) return true;
    bool ok = true;
    // With `requireOld` a missing current file makes MakeWritable fail and leads to the warning;
    // without it, a missing file is simply created by the copy.
    if (requireOld || fs::exists(current, ec)) ok = MakeWritable(current);
    ok = ok && CopyOver(staged, current);
    ok = ok && MakeWritable(staged);
    ok = ok && fs::remove(staged, ec);
    if (ok) return true;
  } catch (const std::exception& e) {
    WriteDebugLog(std::string("[Replace") + std::string(tool) + "]" + e.what());
  }
  ShowWarning(warning);
  return false;
}

}  // namespace

bool ReplaceZorvane() { return Replace("zorvane", true, kZorvaneWarning); }

bool ReplacePlimsor() { return Replace("plimsor", false, kPlimsorWarning); }

}  // namespace qpupdate
