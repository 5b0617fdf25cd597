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

// "scheme://host[:port]" of an http(s) address in lower case; empty for
// other addresses.
std::string OriginOf(const std::string& url);

class TTrustedOrigins {
 public:
  void AddAddress(const std::string& url);  // its origin
  void AddFolder(const std::filesystem::path& folder);
  void Clear();

  // A page address: http(s) by origin, native: always, file: below a folder.
  bool IsTrustedUrl(const std::string& url) const;
  // The initiator of a scheme request (an origin text; "file://" for file
  // pages, which are trusted when any folder is).
  bool IsTrustedInitiator(const std::string& origin) const;
  std::vector<std::string> Origins() const;
  std::vector<std::string> FileUrlPrefixes() const;

 private:
  mutable std::mutex lock_;
  std::set<std::string> origins_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace hostara
