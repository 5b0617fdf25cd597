// Server addresses and transfer settings shared by the exchange and the
// speed tests: the library folder, the two operator endpoints, the scheme of
// a configured address, TLS verification.
//
// The configured default is plain http. An address written with "https://"
// keeps that scheme everywhere (request URL, probes, EXTEND host); its
// certificate is verified against the system's CA store plus the CA file
// named by `cafile` in netauth.ini (section `system`) of the library folder.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qpupdate {

// The folder of the library file: its network configuration, host lists,
// IPD.DAT, switches and tools lie there.
std::filesystem::path LibraryFolder();

// The two operator endpoints that get the line ids "0" and "1".
inline constexpr std::string_view kDefaultServer0 = "http://upgrade1.vorelta.example";
inline constexpr std::string_view kDefaultServer1 = "http://upgrade2.vorelta.example";

// An address split into its scheme ("http://" or "https://", found without
// case; "http://" when none is written) and the rest after the first
// occurrence of the scheme with one trailing "/" dropped. `lower` lower-cases
// the rest as well.
struct TServerAddress {
  std::string scheme;
  std::string rest;
};
TServerAddress SplitServerAddress(std::string_view address, bool lower);
// The scheme and the bare host: the rest cut before its first ":" and "/".
std::string ServerHostUrl(std::string_view address);

// The user agent of every transfer to the upgrade server and of the probes.
inline constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)";

// Certificate verification of a transfer: on, with the system store and the
// configured CA file (when there is one).
void ApplyServerTls(CURL* curl);
std::string ConfiguredCaFile();

// Keeps the caller's messages flowing while it waits for the network: on
// the main thread, runs the work queued for it (window messages included).
void PumpCallerMessages();

// Logs once per call when a URL is plain http and carries package metadata.
void NotePlainHttp(std::string_view url);

}  // namespace qpupdate
