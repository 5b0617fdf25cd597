#include "Hostara/core/MachineTextUtils.h"

#include <cstdlib>
#include <random>

#include "Hostara/core/SelfProcess.h"
#include "platform/IniFile.h"
#include "platform/KnownPaths.h"
#include "platform/MachineId.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

std::string NewGuidText() {
  std::random_device random;
  unsigned char b[16];
  for (auto& byte : b) byte = static_cast<unsigned char>(random() & 0xFF);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[b[i] >> 4];
    text += hex[b[i] & 0x0F];
  }
  return text;
}

}  // namespace

std::string ReadBomText(std::string_view bytes) {
  if (bytes.size() <= 5) return {};
  const std::string text = DecodeByByteOrderMark(bytes);
  // Invalid sequences are mended so callers always get valid text.
  return platform::SanitizeUtf8(std::string_view(text).substr(0, text.find('\0')));
}

std::string GetMachineID(const fs::path& sysClassNet) {
  std::string id = platform::NetworkCardMachineId(sysClassNet);
  if (!id.empty()) return id;
  const fs::path file = platform::known::CommonFile(platform::known::kVLCommonIni);
  id = platform::ini::ReadString(file, "Computer", "COMPGUID", "");
  if (!id.empty()) return id;
  // Read and write under one lock, so that two first starts agree: the
  // second sees the first one's GUID instead of writing its own.
  std::unique_ptr<platform::NamedMutex> guard;
  try {
    guard = platform::NamedMutex::Create("VLCommonCompGuid", false);
    guard->Lock(std::chrono::milliseconds(5000));
  } catch (const std::exception&) {
    guard.reset();
  }
  id = platform::ini::ReadString(file, "Computer", "COMPGUID", "");
  if (id.empty()) {
    id = NewGuidText().substr(0, 40);
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    platform::ini::WriteString(file, "Computer", "COMPGUID", id);
  }
  if (guard && guard->OwnedByThisThread()) guard->Unlock();
  return id;
}

void DeleteFolderTree(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::string WithSlash(const fs::path& folder) {
  std::string text = folder.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

std::string GetLibraryFolder() {
  static const int marker = 0;
  return WithSlash(platform::ModuleDir(&marker));
}

std::string GetParentFolder(const std::string& path) {
  // "/a/b/c.txt" is in the folder /a/b; "/a/b/" names that folder itself.
  // Either way the result is its parent, /a/.
  // (parent_path of "/a/b/" is "/a/b", as is that of "/a/b/c.txt".)
  return WithSlash(fs::path(path).parent_path().parent_path());
}

std::string GetProcessExeName(int pid) { return platform::ProcessExePath(pid).filename().string(); }

std::string GetProcessModulePath(int pid) { return platform::ProcessExePath(pid).string(); }

int GetParentProcessID() { return ParentProcessId(); }

void KillOwnProcess() { std::_Exit(-1); }

fs::path LocalPath(std::string_view name) {
  // A path of this machine (a macro such as the program folder expanded in
  // front) keeps its root; only its separators are mended.
  if (!name.empty() && name.front() == '/') return fs::path(platform::ToSlashes(name));
  const bool windowsForm =
      name.find('\\') != std::string_view::npos || (name.size() >= 2 && name[1] == ':');
  return windowsForm ? platform::FromWindowsPath(name) : fs::path(name);
}

}  // namespace hostara
