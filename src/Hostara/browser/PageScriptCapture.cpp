/*
 * Tracks page scripts from the engine's request to the text a document runs, and downloads them
 * with matching cookies. Add creates a record, Fetch fills it, and Ran ties it to the current
 * document; NewDocument starts the next one, while Keep and Clear drop records. Both lists share
 * the same record objects, so a finished fetch shows in each. The list's mutex guards them but is
 * released during downloads. Cookies sit in one process-wide list under a separate mutex.
 */
#include "Hostara/browser/PageScriptCapture.h"

#include <curl/curl.h>

#include <QUrl>
#include <algorithm>
#include <ctime>

#include "Hostara/core/FrameLog.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/TextConv.h"

namespace hostara {

int32_t TPageScriptList::Add(const std::string& url) {
  auto record = std::make_shared<TPageScriptRecord>();
  record->url = url;
  std::lock_guard guard(lock_);
  // Numbers start at 1, which leaves 0 free for Ran to mean that nothing needs fetching.
  record->id = ++next_;
  record->document = documents_;
  record->lastDocument = documents_;
  // An older text of the address that no document holds is not needed any
  // more: the engine asked again.
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [&](const std::shared_ptr<TPageScriptRecord>& r) {
                                  return r->url == url && r->done &&
                                         std::find(document_.begin(), document_.end(), r) == document_.end();
                                }),
                 records_.end());
  records_.push_back(record);
  return record->id;
}

// The first caller marks the record as fetching and downloads; concurrent callers for the same
// number wait and share its result. A failed fetch also counts as done, so calling again returns
// false without another download.
bool TPageScriptList::Fetch(int32_t id) {
  std::shared_ptr<TPageScriptRecord> record;
  std::string url;
  {
    std::unique_lock guard(lock_);
    for (const auto& r : records_) {
      if (r->id == id) record = r;
    }
    if (!record) return false;
    // The condition variable serves every record of the list, so the predicate checks this one's
    // own flag. The local shared pointer keeps the record alive even if Keep or Clear drops it
    // meanwhile.
    if (record->fetching) fetched_.wait(guard, [&] { return record->done; });
    if (record->done) return record->finished;
    record->fetching = true;
    // Copied under the lock so the download can run without it, leaving the list usable by other
    // threads.
    url = record->url;
  }
  std::string body, error;
  const bool ok = HttpGetText(url, CookieHeaderFor(url), body, error);
  if (!ok) WriteLogText("页面脚本下载失败：" + url + " " + error);
  {
    std::lock_guard guard(lock_);
    // Text and flags change under one lock, so whoever sees done also sees the final text.
    record->data = ok ? std::move(body) : std::string();
    record->finished = ok;
    record->done = true;
    record->fetching = false;
  }
  fetched_.notify_all();
  return ok;
}

int32_t TPageScriptList::Ran(const std::string& url) {
  std::lock_guard guard(lock_);
  if (std::any_of(document_.begin(), document_.end(), [&](const auto& r) { return r->url == url; })) return 0;
  // Searches from the back because records are appended in order, which makes the first match the
  // newest.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if ((*it)->url != url) continue;
    // A failure from an earlier document ends the search, and the new record below gives the
    // address another try. A failure within the current document is reused as it is.
    if ((*it)->done && !(*it)->finished && (*it)->document != documents_) break;
    (*it)->lastDocument = documents_;
    document_.push_back(*it);
    // A request of the engine's that it dropped before its fetch began
    // leaves a record nobody fetches.
    return (*it)->done || (*it)->fetching ? 0 : (*it)->id;
  }
  auto record = std::make_shared<TPageScriptRecord>();
  record->url = url;
  record->id = ++next_;
  record->document = documents_;
  record->lastDocument = documents_;
  records_.push_back(record);
  document_.push_back(record);
  return record->id;
}

void TPageScriptList::NewDocument() {
  std::lock_guard guard(lock_);
  ++documents_;
  document_.clear();
}

void TPageScriptList::Clear() {
  std::lock_guard guard(lock_);
  // Records dropped here become unknown numbers to Fetch, which then returns false for them.
  records_ = document_;
}

uint64_t TPageScriptList::CurrentDocument() const {
  std::lock_guard guard(lock_);
  return documents_;
}

// Filters in two passes: first by document, then by size. Records that are current or still
// unfetched never count towards the size limit.
void TPageScriptList::Keep(const std::vector<uint64_t>& documents) {
  std::lock_guard guard(lock_);
  auto current = [&](const std::shared_ptr<TPageScriptRecord>& r) {
    // Made for the current document (a request whose script has not run
    // yet among them) or run by it.
    // A record whose fetch has not ended may still be asked for by the
    // engine under its number: it stays too.
    return !r->done || r->lastDocument == documents_ ||
           std::find(document_.begin(), document_.end(), r) != document_.end();
  };
  std::vector<std::shared_ptr<TPageScriptRecord>> kept;
  for (const auto& r : records_) {
    if (current(r) || std::find(documents.begin(), documents.end(), r->lastDocument) != documents.end()) {
      kept.push_back(r);
    }
  }
  // The bound: the newest texts of other documents first.
  std::vector<std::shared_ptr<TPageScriptRecord>> others;
  for (const auto& r : kept) {
    if (!current(r)) others.push_back(r);
  }
  // Being stable, the sort leaves records of the same document in their list order.
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a->lastDocument > b->lastDocument; });
  size_t bytes = 0;
  for (const auto& r : others) {
    bytes += r->data.size();
    // The sum includes dropped texts, so once the limit is passed every later record goes too.
    // With texts of 20, 15 and 1 MiB, the first stays; the sums 35 and 36 exceed 32, so the other
    // two are dropped.
    if (bytes > kKeptBytes) kept.erase(std::remove(kept.begin(), kept.end(), r), kept.end());
  }
  records_ = std::move(kept);
}

size_t TPageScriptList::Held() const {
  std::lock_guard guard(lock_);
  return records_.size();
}

bool TPageScriptList::Pending() const {
  std::lock_guard guard(lock_);
  return std::any_of(document_.begin(), document_.end(), [](const auto& r) { return !r->done; });
}

std::vector<TPageScriptRecord> TPageScriptList::Records() const {
  std::lock_guard guard(lock_);
  std::vector<TPageScriptRecord> out;
  // Copies the records themselves, not the pointers, so the caller can read them without the lock
  // while fetches go on.
  for (const auto& r : document_) out.push_back(*r);
  return out;
}

bool IsPageScriptAddress(const std::string& url) {
  const QString path = QUrl(QString::fromStdString(url)).path();
  return path.endsWith(QLatin1String(".pas"), Qt::CaseInsensitive);
}

namespace {

std::mutex gCookieLock;
std::vector<TEngineCookie> gCookies;

// Name, domain and path together identify a cookie; a new value or expiry replaces the old entry.
bool SameCookie(const TEngineCookie& a, const TEngineCookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

// Expects a lower-case host. The domain ".example.com" covers "example.com" and "a.example.com"
// but not "myexample.com", as the compared suffix includes the dot. Without a leading dot only the
// exact host matches.
bool DomainMatches(const std::string& host, std::string domain) {
  domain = platform::LowerCase(domain);
  if (domain.empty()) return false;
  if (domain.front() == '.') {
    const std::string bare = domain.substr(1);
    return host == bare || (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
  }
  return host == domain;
}

bool PathMatches(const std::string& path, const std::string& cookiePath) {
  if (cookiePath.empty() || cookiePath == "/") return true;
  if (path.rfind(cookiePath, 0) != 0) return false;
  // A prefix must end at a path boundary: "/app" matches "/app" and "/app/x" but not "/apple".
  return path.size() == cookiePath.size() || cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  constexpr size_t kMax = 16u << 20;  // a page script is text, not a download
  // Returning fewer bytes than were offered makes libcurl abort the transfer with a write error,
  // so an oversized script fails instead of being cut short.
  if (out->size() + size * count > kMax) return 0;
  out->append(data, size * count);
  return size * count;
}

}  // namespace

void NoteEngineCookie(const TEngineCookie& cookie, bool added) {
  std::lock_guard guard(gCookieLock);
  // The old entry goes in either case, so a removal needs only the identity fields to match.
  gCookies.erase(std::remove_if(gCookies.begin(), gCookies.end(), [&](const TEngineCookie& c) { return SameCookie(c, cookie); }),
                 gCookies.end());
  if (added) gCookies.push_back(cookie);
}

void ForgetEngineCookies() {
  std::lock_guard guard(gCookieLock);
  gCookies.clear();
}

std::string CookieHeaderFor(const std::string& url) {
  const QUrl u(QString::fromStdString(url));
  const std::string host = u.host().toLower().toStdString();
  const std::string path = u.path().isEmpty() ? "/" : u.path().toStdString();
  const bool secure = u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string header;
  std::lock_guard guard(gCookieLock);
  for (const auto& c : gCookies) {
    if (!DomainMatches(host, c.domain) || !PathMatches(path, c.path)) continue;
    if (c.secure && !secure) continue;
    // Expired cookies are skipped here but stay in the list.
    if (c.expires != 0 && c.expires <= now) continue;
    if (!header.empty()) header += "; ";
    header += c.name + "=" + c.value;
  }
  return header;
}

bool HttpGetText(const std::string& url, const std::string& cookieHeader, std::string& body, std::string& error) {
  body.clear();
  error.clear();
  const bool https = url.size() >= 6 && platform::SameText(url.substr(0, 6), "https:");
  CURL* curl = vlhttp::OpenCurlRequest("GET", url, https, nullptr, 30000, 64 * 1024, error);
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  // libcurl copies the string, so the temporary may end here; the list itself must outlive the
  // transfer and is freed after it.
  if (!cookieHeader.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookieHeader).c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    error = curl_easy_strerror(rc);
    body.clear();
    return false;
  }
  // libcurl reports success for an answer such as 404 too, and its error page is already in the
  // body, so the body is cleared.
  if (status < 200 || status > 299) {
    error = "HTTP " + std::to_string(status);
    body.clear();
    return false;
  }
  return true;
}

}  // namespace hostara
