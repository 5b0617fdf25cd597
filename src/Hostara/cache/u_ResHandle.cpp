/*
 * Serves one page resource from the disk cache or from the server through libcurl and hands it on
 * in pieces. ProcessRequest must run first: it fills the shared record FRes, either from a stored
 * file or by a blocking Fetch. GetResponseHeaders then turns that outcome into the answer, falls
 * back to the cache after a failed download and decides whether the body is to be stored.
 * ReadResponse comes last, because it relies on those decisions, and passes the record to the
 * manager once the body is read through.
 */
#include "Hostara/cache/u_ResHandle.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Hostara/core/FrameLog.h"
#include "base/Http/HttpClientImpl.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

// Time of the last progress report of any download. Downloads may race for it, so it is atomic and
// changed by compare-and-exchange in OnData.
std::atomic<int64_t> gLastActivity{0};
constexpr int64_t kActivityGap = 1300;

// Header names compare without case and the first match wins. A missing header gives an empty
// string, the same as one without a value.
std::string HeaderOf(const THeaderLines& headers, const char* name) {
  for (const auto& [n, v] : headers) {
    if (platform::SameText(n, name)) return v;
  }
  return {};
}

// The extension of the address's path (".js"), empty when none.
std::string ExtOf(const std::string& url) {
  // Query and fragment go first, so "/a/b.js?v=1.2" gives ".js" and not ".2".
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string FileNameOf(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the two curl callbacks share during one Fetch. The pointers are borrowed and need to stay
// valid only until curl_easy_perform returns; lastActivity points into the handle.
struct FetchState {
  TSyResoureData* res = nullptr;
  TResManage* manage = nullptr;
  int64_t* lastActivity = nullptr;
  long status = 0;
  std::string statusText;
  THeaderLines headers;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<FetchState*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or an interim one): start over.
    st->headers.clear();
    // "HTTP/1.1 404 Not Found" has its spaces at 8 and 12, so the text is "Not Found". Without a
    // second space the text stays empty.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    st->statusText = sp2 == std::string::npos ? std::string()
                                              : platform::Trim(line.substr(sp2 + 1), platform::TrimSet::Blanks);
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    st->headers.emplace_back(platform::Trim(line.substr(0, colon), platform::TrimSet::Blanks),
                             platform::Trim(line.substr(colon + 1), platform::TrimSet::Blanks));
  }
  // libcurl aborts the transfer when a callback returns another number than it was given, so lines
  // that are no header count as taken too.
  return size * count;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<FetchState*>(user);
  st->res->mResource.append(data, size * count);
  // Progress while the first page of the process loads: at most every
  // 1300 ms per download and over all downloads.
  if (st->manage->FbFirstPageLoading && st->res->OnResourceActivity) {
    const int64_t now = TResManage::Now();
    int64_t last = gLastActivity.load();
    // Both gaps must have passed: after a report at 5000 the next can come at 6300. When two
    // downloads read the same last time, only the one whose exchange succeeds reports.
    if (now - *st->lastActivity >= kActivityGap && now - last >= kActivityGap &&
        gLastActivity.compare_exchange_strong(last, now)) {
      *st->lastActivity = now;
      st->res->OnResourceActivity();
    }
  }
  return size * count;
}

}  // namespace

// Clears only the clock shared by the downloads; the gap each handle keeps for itself still holds.
void ResetResourceActivityClock() { gLastActivity = 0; }

// An empty bufferDir leaves the record without a store folder, which later rules out both storing
// it and the cache fallback. BaseRoot() is joined without a separator, so it must end in one. The
// index key is the plain address until MakeIndexKey replaces it.
TResPtr NewResourceRecord(TResManage& manage, const std::string& url, const std::string& bufferDir,
                          const std::string& bufferHost) {
  auto res = std::make_shared<TSyResoureData>();
  res->sUrl = url;
  res->sFileExt = ExtOf(url);
  res->sBufferDir = bufferDir;
  res->sBufferHost = bufferHost;
  res->sStoreRoot = bufferDir.empty() ? std::string() : manage.BaseRoot() + bufferDir + "/";
  res->sIndexKey = url;
  return res;
}

TsyCefResourceHandle::TsyCefResourceHandle(TResManage& manage, TResPtr res, bool preLoad, TCacheRequest request)
    : FManage(manage), FRes(std::move(res)), FPreLoad(preLoad), FRequest(std::move(request)) {}

// Reads the stored file whole into this handle's own record; the entry is only read. bNeedSave is
// cleared so that ReadResponse does not store again what came from the store. Callers check first
// that the file exists.
void TsyCefResourceHandle::LoadFromFile(const TResPtr& entry) {
  const std::string path = FRes->sStoreRoot + entry->sStoreFileName;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  FRes->mResource = data.str();
  FRes->bHasStream = true;
  FRes->bFinished = true;
  FRes->bNeedSave = false;
  FRes->MimeType = entry->MimeType;
  FRes->iTotal = static_cast<int64_t>(FRes->mResource.size());
}

// Returns true in every case, also after a failed download; the failure shows only in
// GetResponseHeaders.
bool TsyCefResourceHandle::ProcessRequest() {
  FRes->iBeginLoad = TResManage::Now();
  ++FManage.FiLoadCnt;
  // The cache comes first only for preloads or while the network counts as down. Other requests go
  // to the server and use the cache only if that fails.
  if (FPreLoad || !FManage.FbCanConect) {
    FRes->sUrl = FRequest.url;
    WriteLogText("缓存中加载Begin：" + FRes->sUrl);
    FRes->sIndexKey = MakeIndexKey(FRes->sUrl, FRes->sBufferHost);
    const TResPtr entry = FManage.FindRes(*FRes);
    std::error_code ec;
    if (entry && fs::is_regular_file(FRes->sStoreRoot + entry->sStoreFileName, ec)) {
      LoadFromFile(entry);
      ++FManage.FiRequestCnt;
      WriteLogText("缓存中加载End：" + FRes->sUrl + " [" + entry->sStoreFileName + ": " + FRes->MimeType + "]");
      return true;
    }
    // Gives up without a download only when the index has no entry. An entry whose file is gone
    // still leads to Fetch, even while the network counts as down.
    if (!entry && !FManage.FbCanConect) {
      FRes->bFinished = true;
      FRes->bNeedSave = false;
      FRes->mResource.clear();
      // A mark rather than a media type: GetResponseHeaders recognises it and answers with status
      // 500.
      FRes->MimeType = "500";
      WriteLogText("缓存中加载End：" + FRes->sUrl + " [未被缓存，但网无法连接]");
      return true;
    }
    if (!entry) WriteLogText("缓存中加载End：" + FRes->sUrl + " [未被缓存，向服务器请求]");
  }
  ++FManage.FiRequestCnt;
  Fetch();
  return true;
}

void TsyCefResourceHandle::Fetch() {
  FFetched = true;
  FRes->mResource.clear();
  FRes->bHasStream = true;
  FOffset = 0;
  FetchState st;
  st.res = FRes.get();
  st.manage = &FManage;
  st.lastActivity = &FLastActivity;
  const bool https = FRequest.url.size() >= 6 && platform::SameText(FRequest.url.substr(0, 6), "https:");
  std::string error;
  CURL* curl = vlhttp::OpenCurlRequest(FRequest.method, FRequest.url, https, nullptr, 30000, 64 * 1024, error);
  if (curl == nullptr) return;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : FRequest.headers) {
    // Header lines come from the engine; a line break would add a header.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // One second longer than the limit GetResponseHeaders tests. With a limit of 5000 the connect
  // gives up at about 6000, so a connect timeout exceeds the limit and marks the network as down.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FManage.RequestTimeOut()) + 1000L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &st.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The list must outlive the transfer, as libcurl does not copy it.
  curl_slist_free_all(list);
  // Any HTTP status counts as fetched, a 404 too; only a transfer that broke off or brought no
  // status is a failure.
  FFetchOk = code == CURLE_OK && st.status > 0;
  FStatus = st.status;
  FStatusText = st.statusText;
  FHeaders = std::move(st.headers);
  FRes->sUrl = FRequest.url;
  curl_easy_cleanup(curl);
  if (!FFetchOk) {
    WriteLogText("缓存请求失败：" + FRequest.url + " " + curl_easy_strerror(code));
    // OnData may have added part of the body before the failure; a partial body must not be served
    // or stored.
    FRes->mResource.clear();
  }
  FRes->sFileName = FileNameOf(FRes->sUrl);
  FRes->bFinished = true;
  FRes->iTotal = static_cast<int64_t>(FRes->mResource.size());
}

// Has three outcomes: a fetched answer, a failed fetch with the cache as fallback, and a record
// filled without the network. It also sets bNeedSave and may drop the body, so it has to run
// before ReadResponse.
void TsyCefResourceHandle::GetResponseHeaders(TCacheAnswer& answer) {
  answer = TCacheAnswer{};
  answer.length = -1;
  WriteLogText("请求头：" + FRes->sUrl);
  if (FFetched) {
    if (FFetchOk) {
      FRes->sIndexKey = MakeIndexKey(FRes->sUrl, FRes->sBufferHost, HeaderOf(FHeaders, "Catch-Key"));
      FRes->sLastModify = HeaderOf(FHeaders, "Last-Modified");
      FRes->MimeType = HeaderOf(FHeaders, "Content-Type");
    }
    if (!FFetchOk) {
      const int64_t elapsed = FRes->iBeginLoad == 0 ? 0 : TResManage::Now() - FRes->iBeginLoad;
      WriteLogText("加载失败：" + FRes->sUrl + " iTimeOut = " + std::to_string(elapsed));
      ++FManage.FiLoadErrCnt;
      // Only a slow failure marks the network as down; a quick one, such as a refused connection,
      // leaves it usable. Once the flag is cleared, later requests try the cache first.
      if (elapsed > static_cast<int64_t>(FManage.RequestTimeOut())) {
        WriteLogText("检测到网络异常：" + FRes->sUrl);
        FManage.FbCanConect = false;
      }
      FRes->sIndexKey = MakeIndexKey(FRes->sUrl, FRes->sBufferHost);
      const TResPtr entry = FRes->sBufferDir.empty() ? nullptr : FManage.FindRes(*FRes);
      std::error_code ec;
      if (entry && fs::is_regular_file(FRes->sStoreRoot + entry->sStoreFileName, ec)) {
        LoadFromFile(entry);
        answer.mimeType = FRes->MimeType;
        // The page sees an ordinary success, although the server could not be reached.
        answer.status = 200;
        answer.statusText = "OK";
        answer.length = static_cast<int64_t>(FRes->mResource.size());
        WriteLogText("从缓存中获取[" + entry->sStoreFileName + "] = " + FRes->sUrl);
        return;
      }
      if (!FRes->bIsPsScript) {
        FRes->bHasStream = false;
        FRes->mResource.clear();
      }
      const std::string start = FManage.StartPage();
      if (!start.empty() && platform::SameText(FRes->sUrl, start)) {
        FManage.FiRequestCnt = 0;
        FManage.FiLoadEndWait = 100;
      }
      return;
    }
    // Only a complete success answer is kept: an error page is never
    // stored as the resource.
    const bool success = FStatus >= 200 && FStatus < 300;
    if (success && !FRes->sBufferDir.empty()) {
      const size_t q = FRes->sUrl.find('?');
      const std::string query = q == std::string::npos ? std::string() : platform::LowerCase(FRes->sUrl.substr(q));
      // An address with "time=" in its query, in any case, is not stored: "?Time=123" is lowered
      // to "?time=123" and matches. A HEAD answer has no body worth keeping.
      FRes->bNeedSave = query.find("time=") == std::string::npos && !platform::SameText(FRequest.method, "HEAD");
    } else if (!FRes->bIsPsScript) {
      FRes->bHasStream = false;
      FRes->mResource.clear();
    }
    answer.headers = FHeaders;
    answer.status = static_cast<int>(FStatus);
    answer.statusText = FStatusText;
    answer.mimeType = FRes->MimeType;
    // The size of the body as held in memory, or 0 when it was dropped above.
    answer.length = FRes->bHasStream ? static_cast<int64_t>(FRes->mResource.size()) : 0;
    return;
  }
  if (FRes->MimeType != "500") {
    answer.mimeType = FRes->MimeType;
    answer.status = 200;
    answer.statusText = "OK";
    answer.length = static_cast<int64_t>(FRes->mResource.size());
    return;
  }
  answer.status = 500;
  answer.statusText = "内部服务器错误。";
  answer.length = 0;
}

// Copies the next piece and returns true only when it holds bytes. A body of 100 read with wanted
// = 64 gives 64, then 36, then false.
bool TsyCefResourceHandle::ReadResponse(char* out, size_t wanted, size_t& read) {
  read = 0;
  if (FEnded) return false;
  try {
    if (!FRes->bHasStream || FRes->bIsPsScript) {
      FEnded = true;
      return false;
    }
    const size_t size = FRes->mResource.size();
    if (FOffset < size) {
      read = std::min(wanted, size - FOffset);
      std::memcpy(out, FRes->mResource.data() + FOffset, read);
      FOffset += read;
    }
    if (FOffset >= size) {
      FEnded = true;
      // Stores only after the last byte was handed out, so a response abandoned midway is not
      // kept. FEnded, set just before, keeps a further call from storing it twice.
      if (FRes->bNeedSave) FManage.AppendRes(FRes);
    }
    return read > 0;
  } catch (const std::exception& e) {
    std::string address = FRes->sUrl;
    std::replace(address.begin(), address.end(), '/', '\\');
    WriteLogText(std::string("TsyCefResourceHandle.ReadResponse错误：") + e.what() + "  " + address);
    FEnded = true;
    return false;
  }
}

}  // namespace hostara
