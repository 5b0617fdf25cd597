// The off-line cache on the engine. The engine does not let the framework
// read the bodies of its own requests, so the request interceptor sends GET
// and HEAD requests of buffer hosts (sub-resources only) to a reserved path
// of the `native` scheme; the scheme's handler answers them from the cache
// or fetches them (TsyCefResourceHandle) with the profile's cookies, user
// agent and language, and puts cookies the server sets into the profile.
// Requests with a body and main documents go to the network untouched.
#pragma once

#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QWebEngineUrlRequestInfo;
class QWebEngineUrlRequestJob;
class QWebEngineProfile;

namespace hostara {

// Where the interceptor sends a request of a buffer host; nothing for any
// other request. `preLoad` asks the cache first; `webId` names the view
// whose resource activity the downloads report (0: none).
std::optional<QUrl> CacheRedirect(const QWebEngineUrlRequestInfo& info, bool preLoad = false, int32_t webId = 0);
// The same for a view's own interceptor, which may run before or after the
// profile's: a request already sent to the cache takes the view's flag and
// id; `takePreLoad` is asked only for requests that go to the cache.
std::optional<QUrl> ViewCacheRedirect(const QWebEngineUrlRequestInfo& info, const std::function<bool()>& takePreLoad,
                                      int32_t webId);
// The parts of a reserved address; false for anything else.
struct TCacheAddress {
  bool head = false;
  bool preLoad = false;
  int32_t webId = 0;
  std::string url;
};
bool ParseCacheAddress(const QUrl& address, TCacheAddress& parts);
// The reserved address of the cache on the `native` scheme.
bool IsCacheRequest(const QUrl& url);
// Answers a request of the reserved address (on the UI thread; the work runs
// on a worker thread).
void ServeCacheRequest(QWebEngineUrlRequestJob* job, QWebEngineProfile* profile);

}  // namespace hostara
