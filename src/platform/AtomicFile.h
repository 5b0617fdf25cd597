// Replacing a whole file so that readers see the old or the new content,
// never a part, and a crash leaves one of the two on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Writes `bytes` to a temporary file beside `target` with permissions `mode`,
// flushes it to disk (fsync), renames it over `target` and flushes the
// folder entry. The target ends up with `mode` whatever it had before.
// Returns false with `error` set when any step fails; the target is then
// unchanged and no temporary file is left behind.
bool ReplaceFileAtomically(const std::filesystem::path& target, std::string_view bytes, std::filesystem::perms mode,
                           std::string& error);

}  // namespace platform
