// The machine-wide folders and files the system shares, spelled once.
// Some names reach us in two letter cases (`Common`/`common`,
// `QPUpdate.ini`/`QpUpdate.ini`); this is the one spelling we create, and
// platform::ResolveCaseInsensitive finds the other when it is what exists.
#pragma once

#include <filesystem>

#include "platform/Paths.h"

namespace platform::known {

inline constexpr const char* kVoreltaDir = "Vorelta";
inline constexpr const char* kCommonDir = "Common";
inline constexpr const char* kCommonFilesDir = "CommonFiles";
inline constexpr const char* kVLPNSDir = "VLPNS";
inline constexpr const char* kQPEnvUpdateDir = "QPEnvUpdate";
inline constexpr const char* kUpdateCacheDir = "mrtqvdtemp";

inline constexpr const char* kQPConfigIni = "QPConfig.ini";
inline constexpr const char* kProxyIni = "proxy.ini";
inline constexpr const char* kVLCommonIni = "VLCommon.ini";
inline constexpr const char* kInstallPathIni = "installpath.ini";
inline constexpr const char* kQPUpdateIni = "QPUpdate.ini";

// The Windows directory: the drive root, which stands in for it.
inline std::filesystem::path WindowsDir() { return DriveRoot(); }
// The system directory below it.
inline std::filesystem::path SystemDir() { return WindowsDir() / "System32"; }
// The 32-bit system folder of WOW64: this platform has none, so no path is
// ever mapped to it (empty).
inline std::filesystem::path Wow64SystemDir() { return {}; }

// <drive>/Vorelta
inline std::filesystem::path VoreltaRoot() { return DriveRoot() / kVoreltaDir; }
// <drive>/Vorelta/Common
inline std::filesystem::path CommonDir() { return ResolveCaseInsensitive(VoreltaRoot() / kCommonDir); }
// <drive>/Vorelta/Common/<name>, found without regard to case when it exists.
inline std::filesystem::path CommonFile(const char* name) { return ResolveCaseInsensitive(CommonDir() / name); }

}  // namespace platform::known
