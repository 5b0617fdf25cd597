// The origins that get native power: page objects that reach the host or
// plug-ins, the `native` scheme, URL commands and page scripts. They are the
// origins of the manifest's addresses, `native:` pages and `file:` pages
// below the framework or host program folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace hostara {

// "scheme://host[:port]" of an http(s) address in lower case (an IPv6 host
// in brackets, as a page's location.origin writes it); empty for other
// addresses.
std::string OriginOf(const std::string& url);

class TTrustedOrigins {
 public:
  void AddAddress(const std::string& url);  // its origin
  void AddFolder(const std::filesystem::path& folder);
  void Clear();

  // A page address: http(s) by origin, native: always, file: below a folder.
  bool IsTrustedUrl(const std::string& url) const;
  // The initiator of a request (an origin text). A file page's origin is
  // only "file://": it is trusted when `requesterPage`, the address of the
  // page of the view that asks, is a file page below a trusted folder.
  bool IsTrustedInitiator(const std::string& origin, const std::string& requesterPage) const;
  std::vector<std::string> Origins() const;
  std::vector<std::string> FileUrlPrefixes() const;

 private:
  mutable std::mutex lock_;
  std::set<std::string> origins_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace hostara
