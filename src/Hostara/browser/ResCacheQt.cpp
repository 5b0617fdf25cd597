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

#include "Hostara/cache/u_ResHandle.h"
#include "Hostara/core/FrameLog.h"
#include "platform/TextConv.h"

namespace hostara {

namespace {

constexpr const char* kCachePrefix = "native://vlcache//";

// The profile's cookies as the cookie store reported them (UI thread only).
QList<QNetworkCookie>& Jar() {
  static QList<QNetworkCookie> jar;
  return jar;
}

bool DomainMatches(const QString& host, const QNetworkCookie& cookie) {
  QString domain = cookie.domain();
  if (domain.isEmpty()) return false;
  const bool hostOnly = !domain.startsWith('.');
  if (!hostOnly) domain = domain.mid(1);
  if (host.compare(domain, Qt::CaseInsensitive) == 0) return true;
  return !hostOnly && host.endsWith("." + domain, Qt::CaseInsensitive);
}

bool PathMatches(const QString& path, const QNetworkCookie& cookie) {
  const QString cp = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
  if (path == cp) return true;
  if (!path.startsWith(cp)) return false;
  return cp.endsWith('/') || path.at(cp.size()) == '/';
}

// The Cookie header the engine would send to `url`.
std::string CookieHeader(const QUrl& url) {
  const QString host = url.host();
  const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
  const bool secure = url.scheme().compare("https", Qt::CaseInsensitive) == 0;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QByteArray header;
  for (const QNetworkCookie& c : Jar()) {
    if (!DomainMatches(host, c) || !PathMatches(path, c)) continue;
    if (c.isSecure() && !secure) continue;
    if (!c.isSessionCookie() && c.expirationDate().toUTC() <= now) continue;
    if (!header.isEmpty()) header += "; ";
    header += c.name() + "=" + c.value();
  }
  return header.toStdString();
}

void Forget(const QNetworkCookie& cookie) {
  auto& jar = Jar();
  for (qsizetype i = jar.size() - 1; i >= 0; --i) {
    if (jar[i].hasSameIdentifier(cookie)) jar.removeAt(i);
  }
}

}  // namespace

void MirrorCookies(QWebEngineProfile* profile) {
  QWebEngineCookieStore* store = profile->cookieStore();
  QObject::connect(store, &QWebEngineCookieStore::cookieAdded, store, [](const QNetworkCookie& c) {
    Forget(c);
    Jar().append(c);
  });
  QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, store, [](const QNetworkCookie& c) { Forget(c); });
  store->loadAllCookies();
}

std::optional<QUrl> CacheRedirect(const QWebEngineUrlRequestInfo& info) {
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
  const QByteArray encoded = QByteArray::fromStdString(address).toBase64(QByteArray::Base64UrlEncoding |
                                                                         QByteArray::OmitTrailingEquals);
  const char* preLoad = method == "HEAD" ? "h" : "g";
  return QUrl(QString(kCachePrefix) + preLoad + "0/" + QString::fromLatin1(encoded));
}

bool IsCacheRequest(const QUrl& url) { return url.toString().startsWith(QLatin1String(kCachePrefix)); }

void ServeCacheRequest(QWebEngineUrlRequestJob* job, QWebEngineProfile* profile) {
  // "native://vlcache//" + method (g/h) + pre-load (0/1) + "/" + address.
  const QString rest = job->requestUrl().toString().mid(static_cast<int>(std::strlen(kCachePrefix)));
  if (rest.size() < 3 || rest.at(2) != '/') {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  TCacheRequest request;
  request.method = rest.at(0) == 'h' ? "HEAD" : "GET";
  const bool preLoad = rest.at(1) == '1';
  request.url = QByteArray::fromBase64(rest.mid(3).toLatin1(), QByteArray::Base64UrlEncoding).toStdString();
  TResManage& manage = ResManage();
  std::string host;
  const std::string dir = manage.BufferDirOf(request.url, host);
  // Only buffer hosts are served here: anything else is refused.
  if (dir.empty()) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QUrl target(QString::fromStdString(request.url));
  if (const std::string cookies = CookieHeader(target); !cookies.empty()) request.headers.emplace_back("Cookie", cookies);
  if (profile != nullptr) {
    request.headers.emplace_back("User-Agent", profile->httpUserAgent().toStdString());
    if (!profile->httpAcceptLanguage().isEmpty()) {
      request.headers.emplace_back("Accept-Language", profile->httpAcceptLanguage().toStdString());
    }
  }
  QPointer<QWebEngineUrlRequestJob> guardJob(job);
  QPointer<QWebEngineProfile> guardProfile(profile);
  TResPtr res = NewResourceRecord(manage, request.url, dir, host);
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
