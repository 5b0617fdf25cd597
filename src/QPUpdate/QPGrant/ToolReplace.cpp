#include "QPUpdate/QPGrant/ToolReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/QPGrant/ShowWarning.h"
#include "QPUpdate/common/UpgradeLog.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

// "Normal attributes": the owner may write the file.
bool MakeWritable(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  return ::chmod(file.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0;
}

// Copies `from` over `to` in place (the old file is truncated and written,
// not replaced), so a running program keeps its file and the copy fails.
bool CopyOver(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat info {};
  ::fstat(in, &info);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 0777);
  if (out < 0) {
    WriteDebugLog("copy " + from.string() + " -> " + to.string() + ": " + std::strerror(errno));
    ::close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (::close(out) != 0) ok = false;
  ::close(in);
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
