// THttpClient of the update service over libcurl, and its helpers.
//
// Certificates and host names are always verified (the system store and the
// upgrade library's configured CA file); only http and https are fetched and
// a redirect never leads from https to http. Proxy credentials go to the
// proxy only.
//
// A resumable download keeps its bytes in "<target>.tmp" and the server's
// length and date with the bytes written in the ini file "<target>.sdc"; a
// later call continues one buffer before the recorded position. A ranged
// request answered with the whole file (200) or with a Content-Range that
// does not start at the asked byte starts the partial file again at 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "QPUpdate/Voreltabgup/HttpClientIntf.h"

namespace voreltabgup {

// A new client with the defaults.
IntfPtr<IHttpClient> NewHttpClient();
// The process-wide prototype client, made on first use; users clone it.
IntfPtr<IHttpClient> HttpClientPrototype();

// The pause before a short download is fetched again (1000 ms; tests shorten it).
void SetShortDownloadRetryDelay(std::chrono::milliseconds delay);

// Every character above U+007F percent-encoded as its UTF-8 bytes with two
// lower-case hex digits; everything else as it is.
std::string EncodeNonAsciiUrl(const std::string& url);
// "--:--:--", "大于999天...", "N天 " or "hh:nn:ss" for milliseconds.
std::string DownloadTimeLeftText(int64_t ms);
// "12.50KB/s", "--" for a negative value.
std::string DownloadSpeedText(int64_t bytesPerSecond);

// Content types from /etc/mime.types (lower case): the type of an extension
// (".txt" or "txt") and the first extension (with ".") of a type; "" when
// unknown.
std::string ContentTypeOfExtension(const std::string& extension);
std::string ExtensionOfContentType(const std::string& contentType);

}  // namespace voreltabgup
