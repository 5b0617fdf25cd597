// The off-line cache on the engine. The engine does not let the framework
// read the bodies of its own requests, so the request interceptor sends GET
// and HEAD requests of buffer hosts (sub-resources only) to a reserved path
// of the `native` scheme; the scheme's handler answers them from the cache
// or fetches them (TsyCefResourceHandle) with the profile's cookies, user
// agent and language, and puts cookies the server sets into the profile.
// Requests with a body and main documents go to the network untouched.
#pragma once

#include <QUrl>
#include <optional>

class QWebEngineUrlRequestInfo;
class QWebEngineUrlRequestJob;
class QWebEngineProfile;

namespace hostara {

// Where the interceptor sends a request of a buffer host; nothing for any
// other request.
std::optional<QUrl> CacheRedirect(const QWebEngineUrlRequestInfo& info);
// The reserved address of the cache on the `native` scheme.
bool IsCacheRequest(const QUrl& url);
// Answers a request of the reserved address (on the UI thread; the work runs
// on a worker thread).
void ServeCacheRequest(QWebEngineUrlRequestJob* job, QWebEngineProfile* profile);

}  // namespace hostara
