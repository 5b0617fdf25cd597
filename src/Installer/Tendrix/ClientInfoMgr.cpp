/*
 * Keeps client registrations in the ClientInfo section of an ini file, one line per registration
 * id, and the state of their products in a section named UpgradeStatus_ plus that id. The manager
 * reads the registrations at construction and then works on its list, while each write opens the
 * file anew and saves it. RegisterPreDownloadClient ties the steps together: find the entry by
 * path, save it, then rebuild its status lines where needed. Saving must come first, because it
 * gives a new entry the id that names its status section.
 */
#include "Installer/Tendrix/ClientInfoMgr.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "Installer/common/DaemonLog.h"
#include "Installer/common/InstallerUtils.h"
#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/TextConv.h"

namespace installer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClientInfo = "ClientInfo";
constexpr const char* kStatusPrefix = "UpgradeStatus_";

// Only "False" or a number equal to zero switches a flag off. A missing value, "1x" (not read to
// its end), "abc" and a number out of range (both make stoll throw) count as true, so a
// registration without the flag has it on.
bool ReadFlag(const std::string& text) {
  if (text.empty()) return true;
  if (platform::SameText(text, "True")) return true;
  if (platform::SameText(text, "False")) return false;
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used, 10);
    if (used != text.size()) return true;
    return value != 0;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

// regId is left out because it is the ini key of the line; FromText receives it separately. A key
// added here must be added there too, or its value is lost on the next load.
std::string TClientInfo::Text() const {
  std::string text;
  text = qpupdate::SetParamValue(text, "path", path);
  text = qpupdate::SetParamValue(text, "exeLst", exeLst);
  text = qpupdate::SetParamValue(text, "libPath", libPath);
  text = qpupdate::SetParamValue(text, "funcParams", funcParams);
  text = qpupdate::SetParamValue(text, "autoUpdate", autoUpdate ? "1" : "0");
  text = qpupdate::SetParamValue(text, "autoInstall", autoInstall ? "1" : "0");
  text = qpupdate::SetParamValue(text, "preDeploy", preDeploy ? "1" : "0");
  return text;
}

TClientInfo TClientInfo::FromText(const std::string& regId, const std::string& text) {
  TClientInfo info;
  info.regId = regId;
  info.path = qpupdate::GetParamValue(text, "path");
  info.exeLst = qpupdate::GetParamValue(text, "exeLst");
  info.libPath = qpupdate::GetParamValue(text, "libPath");
  info.funcParams = qpupdate::GetParamValue(text, "funcParams");
  info.autoUpdate = ReadFlag(qpupdate::GetParamValue(text, "autoUpdate"));
  info.autoInstall = ReadFlag(qpupdate::GetParamValue(text, "autoInstall"));
  info.preDeploy = ReadFlag(qpupdate::GetParamValue(text, "preDeploy"));
  return info;
}

std::string NewBracedGuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a GUID");
  // Marks the bytes as a random (version 4) GUID: the high half of byte 6 becomes 4 and the top
  // two bits of byte 8 become 10, so 0xFF turns into 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

TClientInfoMgr::TClientInfoMgr(fs::path file) : file_(std::move(file)) {
  const platform::IniFile ini(file_);
  for (const auto& [id, value] : ini.ReadSectionValues(kClientInfo)) clients_.push_back(TClientInfo::FromText(id, value));
}

// Changes only the list in memory; the entry reaches the file with SaveClient.
TClientInfo& TClientInfoMgr::Add(TClientInfo entry) {
  clients_.push_back(std::move(entry));
  return clients_.back();
}

int TClientInfoMgr::IndexOfPath(const std::string& path) const {
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (platform::SameText(clients_[i].path, path)) return static_cast<int>(i);
  }
  return -1;
}

bool TClientInfoMgr::SaveClient(TClientInfo& entry) {
  // Written back into the caller's entry, so later saves overwrite the same line. A failed save
  // throws; false is never returned.
  if (entry.regId.empty()) entry.regId = NewBracedGuid();
  platform::IniFile ini(file_);
  ini.WriteString(kClientInfo, entry.regId, entry.Text());
  if (!ini.Save()) throw std::runtime_error(ini.LastError());
  return true;
}

bool TClientInfoMgr::HasUpgradeStatus(const TClientInfo& entry) const {
  const platform::IniFile ini(file_);
  return !ini.ReadSection(kStatusPrefix + entry.regId).empty();
}

// Here libPath must name an existing .ini file, whose product list becomes the status lines. True
// also covers an empty list, which leaves the section without lines unless an install is underway.
bool TClientInfoMgr::RebuildUpgradeStatus(const TClientInfo& entry) {
  const fs::path request = entry.libPath;
  if (!fs::is_regular_file(request) || !platform::SameText(request.extension().string(), ".ini")) return false;
  const std::string products = ReadIniString(request, "INFO", "PRODUCTINFO", "").first;
  const std::string section = kStatusPrefix + entry.regId;
  platform::IniFile ini(file_);
  // While an install of the registration is not settled, the update
  // service's recovery decides by its lines, and the request file may name a
  // version that install left half-way: the lines stay, and only products
  // without one get a line.
  std::vector<std::string> packagePaths;
  for (const auto& [code, value] : ini.ReadSectionValues(section))
    packagePaths.push_back(qpupdate::GetParamValue(value, "path"));
  const bool underway = qpupdate::InstallUnderway(entry.regId, packagePaths);
  if (underway) {
    DaemonLog().LogFmt("install of [{}] not settled: its status lines stay", entry.regId);
  } else {
    // Erased as a whole so that products no longer listed lose their lines.
    ini.EraseSection(section);
    if (!ini.Save()) return false;
  }
  std::string item;
  const auto flush = [&] {
    // Items were split at blanks, so only control characters remain to trim.
    std::string trimmed;
    for (const char c : item) {
      if (static_cast<unsigned char>(c) > 32) trimmed += c;
    }
    item.clear();
    if (trimmed.empty()) return true;
    const size_t sign = trimmed.find('=');
    // Without a '=' the position is npos, so the whole item becomes the code and the version is
    // taken from an empty text.
    const std::string code = trimmed.substr(0, sign);
    if (underway && ini.ValueExists(section, code)) return true;
    const std::string version = NormalizeVersion(sign == std::string::npos ? "" : trimmed.substr(sign + 1));
    const std::string time = platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now());
    // Both versions start out equal: "P1=1.0" enters the normalized 1.0 as curVer and as
    // upgradeVer.
    ini.WriteString(section, code,
                    "curVer=" + version + ";upgradeVer=" + version + ";path=;status=0;md5=;lastUpdateTime=" + time);
    // Saved per product, so a later failure leaves the lines written so far in the file.
    return ini.Save();
  };
  for (const char c : products) {
    if (c == ';' || c == ' ' || c == '\t') {
      if (!flush()) return false;
    } else {
      item += c;
    }
  }
  // The last item needs no separator after it. After a closing ';' the item is empty and flush
  // returns true without writing.
  return flush();
}

bool RegisterPreDownloadClient(const fs::path& file, const std::string& path, const std::string& libPath) {
  try {
    TClientInfoMgr manager(file);
    const int index = manager.IndexOfPath(path);
    bool libChanged = true;
    TClientInfo* entry = nullptr;
    if (index < 0) {
      TClientInfo fresh;
      fresh.path = path;
      fresh.libPath = libPath;
      entry = &manager.Add(std::move(fresh));
    } else {
      entry = &manager.Item(index);
      libChanged = !platform::SameText(entry->libPath, libPath);
      entry->path = path;
      entry->libPath = libPath;
      // The entry keeps its id and its three flags; only the paths are set anew and the other two
      // texts emptied.
      entry->exeLst.clear();
      entry->funcParams.clear();
    }
    manager.SaveClient(*entry);
    // Registering again with the same libPath keeps the existing status lines, so recorded
    // progress is not reset.
    if (!libChanged && manager.HasUpgradeStatus(*entry)) return true;
    return manager.RebuildUpgradeStatus(*entry);
  } catch (const std::exception& e) {
    // False can also mean that the registration was saved and only its status lines failed.
    DaemonLog().LogFmt("RegisterPreDownloadClient Fail [{}]: {}", file.string(), e.what());
    return false;
  }
}

}  // namespace installer
