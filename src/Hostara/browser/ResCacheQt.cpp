/*
 * Turns requests for buffer hosts into addresses that describe the original request, and answers
 * those addresses. CacheRedirect and ViewCacheRedirect write the method, pre-load flag, view id
 * and original address into one URL; ParseCacheAddress reads them back, so CacheAddress and the
 * parser must change together. ServeCacheRequest looks the host up again, leaves the fetch to a
 * pool thread and posts the outcome to the application's thread. The job and the profile may go in
 * the meantime, so both travel as guarded pointers that are tested only there.
 */
#include "Hostara/browser/ResCacheQt.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkCookie>
#include <QPointer>
#include <QThreadPool>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <memory>

#include "Hostara/browser/PageScriptCapture.h"
#include "Hostara/browser/f_cefBrowser.h"
#include "Hostara/cache/u_ResHandle.h"
#include "Hostara/core/FrameLog.h"
#include "platform/TextConv.h"

namespace hostara {

namespace {

constexpr const char* kCachePrefix = "native://vlcache//";

}  // namespace

namespace {

// "native://vlcache//" + method (g/h) + pre-load (0/1) + the view's web id
// (decimal, may be absent) + "/" + the address in URL-safe base64.
QUrl CacheAddress(bool head, bool preLoad, int32_t webId, const std::string& address) {
  // The URL-safe alphabet without padding keeps '/', '+' and '=' out of the last part, so the
  // encoded address needs no escaping of its own.
  const QByteArray encoded = QByteArray::fromStdString(address).toBase64(QByteArray::Base64UrlEncoding |
                                                                         QByteArray::OmitTrailingEquals);
  QString text = QString(kCachePrefix) + (head ? "h" : "g") + (preLoad ? "1" : "0");
  // A GET with pre-load for view 65536 becomes "g165536/" and the encoded address; with no view it
  // is "g1/", which the parser reads back as id 0.
  if (webId > 0) text += QString::number(webId);
  return QUrl(text + "/" + QString::fromLatin1(encoded));
}

}  // namespace

std::optional<QUrl> CacheRedirect(const QWebEngineUrlRequestInfo& info, bool preLoad, int32_t webId) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme().toLower();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const QByteArray method = info.requestMethod().toUpper();
  if (method != "GET" && method != "HEAD") return std::nullopt;
  // A document must keep its own address (its page resolves against it).
  const auto type = info.resourceType();
  if (type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame ||
      type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame) {
    return std::nullopt;
  }
  const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
  std::string host;
  if (ResManage().BufferDirOf(address, host).empty()) return std::nullopt;
  return CacheAddress(method == "HEAD", preLoad, webId, address);
}

std::optional<QUrl> ViewCacheRedirect(const QWebEngineUrlRequestInfo& info, const std::function<bool()>& takePreLoad,
                                      int32_t webId) {
  TCacheAddress parts;
  if (ParseCacheAddress(info.requestUrl(), parts)) {
    // Sent here by the profile's interceptor: the view adds its part once
    // (the detour itself comes through the interceptors again).
    if (parts.webId != 0 || webId <= 0) return std::nullopt;
    // A flag already set is kept without asking takePreLoad, since asking can renew the view's
    // activity time (TakePreLoad).
    return CacheAddress(parts.head, parts.preLoad || takePreLoad(), webId, parts.url);
  }
  // This first call only tests whether the request may go to the cache; takePreLoad has a side
  // effect and must not run for one that stays on the network.
  if (!CacheRedirect(info)) return std::nullopt;
  return CacheRedirect(info, takePreLoad(), webId);
}

// The parts count only when this returns true: head and preLoad are already written when a bad
// view id makes it fail.
bool ParseCacheAddress(const QUrl& address, TCacheAddress& parts) {
  const QString text = address.toString();
  if (!text.startsWith(QLatin1String(kCachePrefix))) return false;
  const QString rest = text.mid(static_cast<int>(std::strlen(kCachePrefix)));
  const qsizetype slash = rest.indexOf('/');
  // A missing slash gives -1 and fails the first test, which also guarantees the two characters
  // read after it.
  if (slash < 2 || (rest.at(0) != 'g' && rest.at(0) != 'h') || (rest.at(1) != '0' && rest.at(1) != '1')) return false;
  parts.head = rest.at(0) == 'h';
  parts.preLoad = rest.at(1) == '1';
  parts.webId = 0;
  if (slash > 2) {
    bool ok = false;
    // For "g165536/" the slash is at 7, so the five characters from 2 on give 65536. Text that is
    // no number, overflows or is not positive refuses the address.
    const int id = rest.mid(2, slash - 2).toInt(&ok);
    if (!ok || id <= 0) return false;
    parts.webId = id;
  }
  // Decoding reports no errors here; the BufferDirOf lookup in ServeCacheRequest decides whether
  // the resulting address is served.
  parts.url = QByteArray::fromBase64(rest.mid(slash + 1).toLatin1(), QByteArray::Base64UrlEncoding).toStdString();
  return true;
}

bool IsCacheRequest(const QUrl& url) { return url.toString().startsWith(QLatin1String(kCachePrefix)); }

void ServeCacheRequest(QWebEngineUrlRequestJob* job, QWebEngineProfile* profile) {
  TCacheAddress parts;
  if (!ParseCacheAddress(job->requestUrl(), parts)) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  TCacheRequest request;
  request.method = parts.head ? "HEAD" : "GET";
  const bool preLoad = parts.preLoad;
  request.url = parts.url;
  TResManage& manage = ResManage();
  std::string host;
  const std::string dir = manage.BufferDirOf(request.url, host);
  // Only buffer hosts are served here: anything else is refused.
  if (dir.empty()) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QUrl target(QString::fromStdString(request.url));
  // Cookies, user agent and language are gathered before the work leaves this thread; the worker
  // only gets copies in the request.
  if (const std::string cookies = CookieHeaderFor(target.toString().toStdString()); !cookies.empty()) request.headers.emplace_back("Cookie", cookies);
  if (profile != nullptr) {
    request.headers.emplace_back("User-Agent", profile->httpUserAgent().toStdString());
    if (!profile->httpAcceptLanguage().isEmpty()) {
      request.headers.emplace_back("Accept-Language", profile->httpAcceptLanguage().toStdString());
    }
  }
  QPointer<QWebEngineUrlRequestJob> guardJob(job);
  QPointer<QWebEngineProfile> guardProfile(profile);
  TResPtr res = NewResourceRecord(manage, request.url, dir, host);
  // Downloads report their activity to the view that asked (message 2224
  // to the view: its pre-buffer wait starts again).
  if (QPointer<TMyBrowser> view = TMyBrowser::FindByWebID(parts.webId)) {
    res->OnResourceActivity = [view] {
      // Called on the fetching thread: the view is looked at on its own.
      if (QObject* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [view] { if (view) view->NoteResourceActivity(); }, Qt::QueuedConnection);
      }
    };
  }
  QThreadPool::globalInstance()->start([request, preLoad, res, guardJob, guardProfile, target]() mutable {
    TsyCefResourceHandle handle(ResManage(), res, preLoad, request);
    TCacheAnswer answer;
    QByteArray body;
    try {
      handle.ProcessRequest();
      handle.GetResponseHeaders(answer);
      if (answer.length > 0) body.reserve(static_cast<qsizetype>(answer.length));
      char buf[65536];
      size_t read = 0;
      while (handle.ReadResponse(buf, sizeof buf, read)) body.append(buf, static_cast<qsizetype>(read));
    } catch (const std::exception& e) {
      WriteLogText(std::string("缓存请求异常：") + e.what());
      // Status 0 lies outside 200 to 299, so the job fails with RequestFailed below and a partly
      // read body is dropped.
      answer.status = 0;
    }
    QStringList setCookies;
    for (const auto& [name, value] : answer.headers) {
      if (platform::SameText(name, "Set-Cookie")) setCookies << QString::fromStdString(value);
    }
    QObject* context = QCoreApplication::instance();
    if (context == nullptr) return;
    QMetaObject::invokeMethod(
        context,
        [answer = std::move(answer), body = std::move(body), guardJob, guardProfile, target, setCookies] {
          if (guardProfile) {
            // Cookies are stored before the job is checked, so they are kept even when the page
            // has given up its request.
            for (const QString& line : setCookies) {
              for (const QNetworkCookie& c : QNetworkCookie::parseCookies(line.toUtf8())) {
                guardProfile->cookieStore()->setCookie(c, target);
              }
            }
          }
          if (!guardJob) return;
          // The scheme carries no status: anything but a success is a
          // network error for the page.
          if (answer.status < 200 || answer.status >= 300) {
            guardJob->fail(answer.status == 404 ? QWebEngineUrlRequestJob::UrlNotFound
                                                : QWebEngineUrlRequestJob::RequestFailed);
            return;
          }
          // The job owns the buffer, which therefore lives as long as the reply can read it. The
          // data goes in before open(), as QBuffer ignores setData() on an open buffer.
          auto* buffer = new QBuffer(guardJob);
          buffer->setData(body);
          buffer->open(QIODevice::ReadOnly);
          const std::string mime = answer.mimeType.empty() ? "application/octet-stream" : answer.mimeType;
          guardJob->reply(QByteArray::fromStdString(mime), buffer);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace hostara
