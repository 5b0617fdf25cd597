#include "Hostara/browser/NativeSchemeHandler.h"

#include <QBuffer>
#include <QFile>
#include <QMap>
#include <QThreadPool>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "Hostara/browser/ResCacheQt.h"
#include "Hostara/browser/PageScriptCapture.h"
#include "Hostara/browser/TrustedOrigins.h"
#include "Hostara/browser/u_ExternalInf.h"
#include "Hostara/core/FrameLog.h"
#include "Hostara/native/WebNativeScheme.h"
#include "platform/TextConv.h"

namespace hostara {

namespace {

std::string Header(const QMap<QByteArray, QByteArray>& headers, const char* name) {
  for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
    if (it.key().compare(QByteArray(name), Qt::CaseInsensitive) == 0) return it.value().toStdString();
  }
  return {};
}

void Reply(QWebEngineUrlRequestJob* job, const QByteArray& mime, const QByteArray& body) {
  auto* buffer = new QBuffer(job);
  buffer->setData(body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

// A body built in memory, handed to the engine without another copy: the
// device owns the bytes the handler made.
class TOwnedBytesDevice final : public QIODevice {
 public:
  TOwnedBytesDevice(std::string bytes, QObject* parent) : QIODevice(parent), bytes_(std::move(bytes)) {}
  qint64 size() const override { return static_cast<qint64>(bytes_.size()); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 at = pos();
    if (at >= size()) return -1;
    const qint64 n = std::min(maxSize, size() - at);
    std::memcpy(data, bytes_.data() + at, static_cast<size_t>(n));
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::string bytes_;
};

QString FileName(const std::filesystem::path& path) { return QFile::decodeName(QByteArray(path.c_str())); }

// The frame of a plug-in call, by the origin of the frame that asks and the
// address of the view's top page: 0 the top page (or a frame of its origin
// that names none), the id a frame of the top page's origin names in
// kFrameHeader, -1 for a frame of another origin (it has no id, and its
// plug-in's script runs nowhere).
int64_t CallingFrame(const std::string& origin, const std::string& page, const std::string& frameHeader) {
  if (origin.empty()) return 0;  // the host's own navigation
  const std::string a = OriginOf(origin), b = OriginOf(page);
  bool same = !a.empty() && a == b;
  if (a.empty() && b.empty()) {
    // file: and native: pages have no host to compare: the scheme decides.
    const QString scheme = QUrl(QString::fromStdString(origin)).scheme().toLower();
    same = !scheme.isEmpty() && scheme == QUrl(QString::fromStdString(page)).scheme().toLower();
  }
  if (!same) return -1;
  if (frameHeader.empty()) return 0;
  int64_t id = 0;
  const char* end = frameHeader.data() + frameHeader.size();
  const auto [at, ec] = std::from_chars(frameHeader.data(), end, id);
  return ec == std::errc() && at == end && id > 0 ? id : -1;
}

// An answer in memory as one JSON text; the body goes in as base64,
// encoded piece by piece, so the text is the only copy.
QByteArray Envelope(const native::TNativeAnswer& answer) {
  nlohmann::json head = {{"status", answer.status},
                         {"statusText", answer.statusText},
                         {"mimeType", answer.mimeType},
                         {"headers", answer.headers}};
  QByteArray out = QByteArray::fromStdString(head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  out.chop(1);  // the closing brace
  out.reserve(out.size() + static_cast<qsizetype>((answer.body.size() + 2) / 3 * 4) + 16);
  out.append(",\"body\":\"");
  constexpr size_t kPiece = 3 * 65536;  // whole base64 groups
  for (size_t at = 0; at < answer.body.size(); at += kPiece) {
    const size_t n = std::min<size_t>(kPiece, answer.body.size() - at);
    out.append(QByteArray::fromRawData(answer.body.data() + at, static_cast<qsizetype>(n)).toBase64());
  }
  out.append("\"}");
  return out;
}

}  // namespace

TNativeSchemeHandler::TNativeSchemeHandler(TTrustedOrigins& trusted, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), trusted_(trusted) {}

TNativeSchemeHandler::~TNativeSchemeHandler() = default;

void TNativeSchemeHandler::RegisterView(const std::string& token, native::ViewPtr view,
                                        std::shared_ptr<TPageScriptList> pageScripts,
                                        std::function<std::string()> pageUrl) {
  std::lock_guard guard(lock_);
  views_[token] = Entry{std::move(view), std::move(pageScripts), std::move(pageUrl)};
}

void TNativeSchemeHandler::UnregisterView(const std::string& token) {
  std::lock_guard guard(lock_);
  views_.erase(token);
}

void TNativeSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  // The off-line cache serves only its configured hosts, whoever asks.
  if (IsCacheRequest(job->requestUrl())) {
    ServeCacheRequest(job, qobject_cast<QWebEngineProfile*>(parent()));
    return;
  }
  const std::string url = job->requestUrl().toString().toStdString();
  // The view whose page asks: its request interceptor names it.
  const std::string token = Header(job->requestHeaders(), kViewHeader);
  std::optional<Entry> entry;
  {
    std::lock_guard guard(lock_);
    auto it = views_.find(token);
    if (!token.empty() && it != views_.end()) entry = it->second;
  }
  const QUrl initiator = job->initiator();
  const std::string origin = initiator.isEmpty() ? std::string() : initiator.toString().toStdString();
  const std::string page = entry && entry->pageUrl ? entry->pageUrl() : std::string();
  // A navigation the host starts has no initiator; every page request has,
  // and only a trusted one is served.
  if (!origin.empty() && !trusted_.IsTrustedInitiator(origin, page)) {
    ++refused_;
    WriteLogText("native 请求被拒绝：" + origin + " -> " + url);
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.rfind(kPageScriptPrefix, 0) == 0) {
    PageScriptRequest(job);
  } else if (!entry) {
    // A request no view of ours sent goes to no view's plug-in context.
    ++refused_;
    WriteLogText("native 请求被拒绝（未知视图）：" + url);
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
  } else {
    NativeRequest(job, entry->view, CallingFrame(origin, page, Header(job->requestHeaders(), kFrameHeader)));
  }
}

void TNativeSchemeHandler::PageScriptRequest(QWebEngineUrlRequestJob* job) {
  // native://vlpas/<token>/<number>
  const std::string rest = job->requestUrl().toString().toStdString().substr(std::strlen(kPageScriptPrefix));
  const size_t slash = rest.find('/');
  const std::string token = rest.substr(0, slash);
  const int32_t id = slash == std::string::npos ? 0 : std::atoi(rest.c_str() + slash + 1);
  std::shared_ptr<TPageScriptList> scripts;
  {
    std::lock_guard guard(lock_);
    auto it = views_.find(token);
    if (!token.empty() && it != views_.end()) scripts = it->second.pageScripts;
  }
  if (!scripts || id <= 0) {
    ++refused_;
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QPointer<QWebEngineUrlRequestJob> guardJob(job);
  QPointer<TNativeSchemeHandler> self(this);
  QThreadPool::globalInstance()->start([scripts, id, guardJob, self] {
    scripts->Fetch(id);
    if (!self) return;
    // The page gets an empty script: the Pascal text is the host's.
    QMetaObject::invokeMethod(
        self.data(), [guardJob] { if (guardJob) Reply(guardJob, "application/javascript", QByteArray()); },
        Qt::QueuedConnection);
  });
}

void TNativeSchemeHandler::NativeRequest(QWebEngineUrlRequestJob* job, native::ViewPtr view, int64_t frameId) {
  auto request = std::make_shared<native::TEngineRequest>();
  request->method = platform::Utf8ToUtf16(job->requestMethod().toStdString());
  request->url = platform::Utf8ToUtf16(job->requestUrl().toString(QUrl::FullyEncoded).toStdString());
  request->initiator = platform::Utf8ToUtf16(job->initiator().toString().toStdString());
  const auto headers = job->requestHeaders();
  bool envelope = false;
  for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
    if (it.key().compare("X-VL-Envelope", Qt::CaseInsensitive) == 0) {
      envelope = it.value().startsWith("1");  // also when the page set it too ("1, 1")
      continue;
    }
    if (it.key().compare(kViewHeader, Qt::CaseInsensitive) == 0) continue;
    if (it.key().compare(kFrameHeader, Qt::CaseInsensitive) == 0) continue;
    request->headers.emplace_back(platform::Utf8ToUtf16(it.key().toStdString()),
                                  platform::Utf8ToUtf16(it.value().toStdString()));
  }
  QPointer<QWebEngineUrlRequestJob> guardJob(job);
  QPointer<TNativeSchemeHandler> self(this);
  QThreadPool::globalInstance()->start([request, view, frameId, guardJob, self, envelope] {
    // A file answer comes back as the file's name: the engine reads the
    // file itself, in pieces, and learns its size from it.
    auto answer = std::make_shared<native::TNativeAnswer>();
    try {
      *answer = native::RunNativeRequest(request, view, frameId, native::TFileBody::ByReference);
    } catch (const std::exception& e) {
      answer->status = 500;
      answer->statusText = e.what();
    }
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [answer, guardJob, envelope] {
          if (!guardJob) return;
          // A file answer streams from disk also when the page asked for
          // the envelope: it could not be held in memory.
          if (envelope && answer->bodyFile.empty()) {
            Reply(guardJob, kEnvelopeMimeType, Envelope(*answer));
            return;
          }
          if (!answer->redirectUrl.empty()) {
            guardJob->redirect(QUrl(QString::fromStdString(answer->redirectUrl)));
          } else if (answer->status >= 400 || answer->status == 0) {
            guardJob->fail(answer->status == 404 ? QWebEngineUrlRequestJob::UrlNotFound
                                                 : QWebEngineUrlRequestJob::RequestFailed);
          } else {
            const QByteArray mime =
                QByteArray::fromStdString(answer->mimeType.empty() ? "text/plain" : answer->mimeType);
            if (!answer->bodyFile.empty()) {
              // The job owns the open file and closes it when it ends.
              auto* file = new QFile(FileName(answer->bodyFile), guardJob);
              if (!file->open(QIODevice::ReadOnly)) {
                delete file;
                guardJob->fail(QWebEngineUrlRequestJob::RequestFailed);
                return;
              }
              guardJob->reply(mime, file);
            } else {
              auto* device = new TOwnedBytesDevice(std::move(answer->body), guardJob);
              device->open(QIODevice::ReadOnly);
              guardJob->reply(mime, device);
            }
          }
        },
        Qt::QueuedConnection);
  });
}

}  // namespace hostara
