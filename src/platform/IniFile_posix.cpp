/*
 * Binds IniFile's two disk operations to the helpers in AtomicFile.h.
 */
#include "platform/AtomicFile.h"
#include "platform/IniFile.h"

namespace platform {

bool IniFile::ReadWholeFile(const std::filesystem::path& path, std::string& bytes, bool& exists) {
  // Without the qualifier the name would find this member and recurse.
  return platform::ReadWholeFile(path, bytes, exists);
}

bool IniFile::UpdateFile(const std::filesystem::path& path,
                         const std::function<std::string(const std::string&)>& edit, std::string& error) {
  return UpdateFileAtomically(path, edit, error);
}

}  // namespace platform
