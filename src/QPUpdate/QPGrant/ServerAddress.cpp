#include "QPUpdate/QPGrant/ServerAddress.h"

#include "QPUpdate/common/CommLog.h"
#include "QPUpdate/common/CommuniConfig.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/IniFile.h"
#include "platform/MainThread.h"
#include "platform/TextConv.h"

namespace qpupdate {
namespace fs = std::filesystem;

fs::path LibraryFolder() { return LogModuleDir(); }

TServerAddress SplitServerAddress(std::string_view address, bool lower) {
  TServerAddress out{"http://", lower ? platform::LowerCase(address) : std::string(address)};
  SplitScheme(out.rest, out.scheme);
  if (!out.rest.empty() && out.rest.back() == '/') out.rest.pop_back();
  return out;
}

std::string ServerHostUrl(std::string_view address) {
  TServerAddress split = SplitServerAddress(address, false);
  if (const size_t colon = split.rest.find(':'); colon != std::string::npos) split.rest.resize(colon);
  if (const size_t slash = split.rest.find('/'); slash != std::string::npos) split.rest.resize(slash);
  return split.scheme + split.rest;
}

std::string ConfiguredCaFile() {
  return platform::ini::ReadString(LibraryNetAuthIni(), "system", "cafile", "");
}

void ApplyServerTls(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = ConfiguredCaFile();
  if (!caFile.empty()) {
    // The system store stays in use beside the configured file.
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
}

void PumpCallerMessages() {
  if (!platform::IsMainThread()) return;
  platform::ProcessMainThreadQueue();
  // A host with an event loop of its own (the update service's Qt loop)
  // keeps its windows and timers served while the exchange waits.
  platform::PumpHostEvents();
}

void NotePlainHttp(std::string_view url) {
  if (platform::LowerCase(url).rfind("https://", 0) != 0)
    WriteDebugLog("package information came over plain http: " + std::string(url));
}

}  // namespace qpupdate
