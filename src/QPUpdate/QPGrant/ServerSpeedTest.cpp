/*
 * Picks an upgrade server by timing HTTP probes and keeping statistics in IPD.DAT.
 * GetFastServerUrl first lets NeedSpeedTest check the last host with one probe; if that does not
 * settle it, SelectFastServer runs TestServersParallel and RecordSpeedTest stores the winner. Each
 * probe thread runs libcurl with the callbacks below and publishes its outcome through atomics,
 * which the waiting caller polls every millisecond. Probes of a parallel test are also held in one
 * process-wide list, so slower ones can outlive the call that started them.
 */
#include "QPUpdate/QPGrant/ServerSpeedTest.h"

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <vector>

#include "QPUpdate/QPGrant/ServerAddress.h"
#include "QPUpdate/common/CommLog.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/DateTime.h"
#include "platform/Process.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace qpupdate {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMain = "MAIN";

using Clock = std::chrono::steady_clock;

long long ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The whole trimmed text must be a number: "8080" gives 8080, while "80x", empty text and a value
// beyond int give the fallback. A sign is accepted, so the result can be negative.
int PortNumber(std::string_view text, int fallback) {
  try {
    size_t used = 0;
    const std::string trimmed = platform::Trim(text);
    const int value = std::stoi(trimmed, &used);
    return used == trimmed.size() ? value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// `lock` guards `threads`. Entries are shared because a running test keeps its own references, so
// erasing one destroys the probe only when no test still holds it.
struct ThreadList {
  std::mutex lock;
  std::vector<std::shared_ptr<THttPTestConnectThread>> threads;

  ~ThreadList() { Release(); }

  void Add(std::shared_ptr<THttPTestConnectThread> thread) {
    const std::lock_guard guard(lock);
    threads.push_back(std::move(thread));
  }
  void Reap() {
    const std::lock_guard guard(lock);
    // Dropping the last reference joins the thread while the lock is held; that is brief because
    // `ended_` is the last thing Execute sets.
    std::erase_if(threads, [](const auto& thread) { return thread->Ended(); });
  }
  void Release() {
    std::vector<std::shared_ptr<THttPTestConnectThread>> all;
    {
      const std::lock_guard guard(lock);
      // Swapped out so that the joins below run without the lock and do not hold up Add or
      // TestThreadCount.
      all.swap(threads);
    }
    // Cancelling all before joining lets the probes wind down side by side instead of one after
    // the other.
    for (auto& thread : all) thread->Cancel();
    for (auto& thread : all) thread->Join();
  }
};

ThreadList& Threads() {
  static ThreadList list;
  return list;
}

struct ProbeState {
  const std::atomic<bool>* cancel = nullptr;
  // The longest allowed silence, not the total duration: ProbeProgress measures it from
  // `lastActivity`.
  long long limitMs = 1;
  Clock::time_point lastActivity;
  curl_off_t lastBytes = 0;
  int status = 0;
  std::string statusLine;
  // Tells the deliberate stop in ProbeHeader apart from a real transfer error.
  bool headDone = false;
};

// Called by libcurl with one header line at a time; a return value other than the byte count
// aborts the transfer. In "HTTP/1.1 200 OK" the blank is at 8, so the three characters from 9 give
// status 200.
size_t ProbeHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<ProbeState*>(user);
  const std::string_view line(data, size * count);
  state->lastActivity = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    state->statusLine = platform::Trim(line);
    const size_t blank = line.find(' ');
    state->status = blank == std::string_view::npos ? 0 : PortNumber(line.substr(blank + 1, 3), 0);
  } else if (platform::Trim(line).empty() && state->status >= 200) {
    // The blank line after a 1xx head does not get here, so the final head can still follow and
    // overwrite the status.
    state->headDone = true;
    return 0;  // the head is all a probe reads
  }
  return size * count;
}

size_t ProbeBody(char*, size_t, size_t, void*) { return 0; }

// A nonzero result makes libcurl abort, which is how Cancel() takes effect. Bytes in either
// direction restart the silence period, so the total wait is bounded by the callers, not here.
int ProbeProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* state = static_cast<ProbeState*>(user);
  if (state->cancel->load()) return 1;
  if (dlnow + ulnow != state->lastBytes) {
    state->lastBytes = dlnow + ulnow;
    state->lastActivity = Clock::now();
  }
  return ElapsedMs(state->lastActivity) > state->limitMs ? 1 : 0;
}

TProxyInfo ProxyInfoOf(const std::optional<TProxyRecord>& record) {
  TProxyInfo info;
  if (record)
    SetServerInfoProxy(record->enabled, record->mode, record->server, record->port, record->needAuth, record->user,
                       record->password, info);
  return info;
}

TProxyInfo ProxyInfoOf(const std::optional<ProxyVO>& vo) {
  TProxyInfo info;
  if (vo)
    SetServerInfoProxy(vo->ProxyEnable, vo->ProxyMode, vo->ProxyServer, vo->ProxyPort, vo->ProxyAuthor, vo->ProxyUser,
                       vo->ProxyPassword, info);
  return info;
}

}  // namespace

fs::path IpdDatPath() { return LibraryFolder() / "IPD.DAT"; }

std::string ProbeUrl(const TServerInfo& info) {
  const TServerAddress address = SplitServerAddress(info.host, false);
  std::string url = address.scheme + address.rest;
  // Port text "8080" adds ":8080", "0" adds nothing, and empty or unreadable text adds ":80".
  // TestUrlOnce callers pass 0 for URLs that are already complete.
  if (const int port = PortNumber(info.portText, 80); port > 0)
    url += ":" + std::to_string(port);
  if (!info.path.empty()) url += "/" + info.path;
  return url;
}

THttPTestConnectThread::THttPTestConnectThread(TServerInfo info, int limitMs)
    : info_(std::move(info)), limitMs_(limitMs) {
  // Started in the body, once the members are initialised, because Execute reads them at once.
  thread_ = std::thread([this] { Execute(); });
}

THttPTestConnectThread::~THttPTestConnectThread() {
  Cancel();
  Join();
}

void THttPTestConnectThread::Join() {
  // The check makes a second call harmless: after Release has joined, the destructor calls Join
  // again.
  if (thread_.joinable()) thread_.join();
}

void THttPTestConnectThread::Execute() {
  WriteDebugLog("THttPTestConnectThread.ID: " + std::to_string(platform::CurrentThreadId()));
  const Clock::time_point start = Clock::now();
  CURL* curl = curl_easy_init();
  if (curl) {
    const std::string url = ProbeUrl(info_);
    ProbeState state;
    state.cancel = &cancel_;
    // libcurl reads a connect timeout of 0 as its long default, hence the minimum of 1.
    state.limitMs = limitMs_ < 1 ? 1 : limitMs_;
    state.lastActivity = start;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    // Stops libcurl from using signals for timeouts, which does not work with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state.limitMs));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ProbeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ProbeBody);
    // Without this libcurl would not call ProbeProgress, and neither cancelling nor the silence
    // limit would work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ProbeProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    ApplyServerTls(curl);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // only the configured proxy
    ApplyTestProxy(curl, info_.proxy);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // ProbeHeader aborts on purpose after a complete head, so curl_easy_perform reports an error
    // even for a good answer; `headDone` covers that case.
    const bool answered = state.headDone || result == CURLE_OK;
    if (answered && state.status >= 200 && state.status < 300 && !cancel_.load()) {
      const int elapsed = static_cast<int>(std::max<long long>(1, ElapsedMs(start)));
      WriteCommLog(fmt::format("网络测速：{}耗时：{}毫秒;服务端返回的信息：{}", url, elapsed, state.statusLine));
      // Stored before `finished_`, so a caller that sees Finished() true also reads this time and
      // not -1.
      time_.store(elapsed, std::memory_order_release);
      finished_.store(true, std::memory_order_release);
    }
  }
  // Set on success and failure alike, also when curl_easy_init failed; the polling loops stop
  // early on it.
  ended_.store(true, std::memory_order_release);
}

size_t TestThreadCount() {
  ThreadList& list = Threads();
  const std::lock_guard guard(list.lock);
  return list.threads.size();
}

void ReleaseTestThreads() { Threads().Release(); }

std::string ReadLastHost() { return platform::ini::ReadString(IpdDatPath(), kMain, "LASTHOST", ""); }

void AddLagSample(platform::IniFile& ipd, int timeMs) {
  long long count = ipd.ReadInteger(kMain, "COUNT", 0);
  long long total = ipd.ReadInteger(kMain, "TOTALLAGLINE", 0);
  // COUNT and TOTALLAGLINE form one average, so they restart together. With a total of 2147483600
  // and a sample of 50 the limit is 2147483597, so the stored values become 1 and 50.
  if (total >= static_cast<long long>(INT_MAX) - timeMs || count > INT_MAX - 1) {
    count = 0;
    total = 0;
  }
  ipd.WriteInteger(kMain, "COUNT", static_cast<int>(count + 1));
  ipd.WriteInteger(kMain, "TOTALLAGLINE", static_cast<int>(total + timeMs));
}

// True asks for a full parallel test. False has a side effect: the probe made here has been added
// to the statistics.
bool NeedSpeedTest(const std::optional<TProxyRecord>& proxy, std::string_view query) {
  std::error_code ec;
  if (!fs::exists(IpdDatPath(), ec)) return true;
  if (IsForceNetTest()) return true;
  platform::IniFile ipd(IpdDatPath());
  ipd.Load();
  std::string url = platform::Trim(ipd.ReadString(kMain, "LASTHOST", ""));
  if (url.empty()) return true;
  if (!query.empty()) url += (url.find('?') != std::string::npos ? "&" : "?") + std::string(query);
  const int count = ipd.ReadInteger(kMain, "COUNT", 0);
  // Fewer than three samples are not trusted as an average; this also keeps a COUNT of 0 out of
  // the division below.
  if (count <= 2) return true;
  const int time = TestUrlOnce(url, 0, proxy, 3000);
  const long long average = ipd.ReadInteger(kMain, "TOTALLAGLINE", 0) / count;
  // With COUNT 4 and TOTALLAGLINE 400 the average is 100, so under the default RESISTLAG a probe
  // of 150 ms passes and one of 151 ms asks for a test. A failed probe gives -1, which would pass
  // both comparisons, hence its own check.
  if (average + ipd.ReadInteger(kMain, "RESISTLAG", 50) < time || time < 0 ||
      ipd.ReadInteger(kMain, "LAGLINE", 1000) < time)
    return true;
  ipd.WriteString(kMain, "TIME", platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()));
  ipd.WriteInteger(kMain, "LASTCONNECTTIME", time);
  AddLagSample(ipd, time);
  if (!ipd.Save()) WriteDebugLog("IPD.DAT: " + ipd.LastError());
  return false;
}

void RecordSpeedTest(std::string_view url, int timeMs, std::string_view lineId) {
  platform::IniFile ipd(IpdDatPath());
  ipd.Load();
  ipd.WriteString(kMain, "TIME", platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::Now()));
  // Must be read before NETTYPE is overwritten, or a change of line could not be detected below.
  const std::string oldLine = ipd.ReadString(kMain, "NETTYPE", "-1");
  ipd.WriteString(kMain, "NETTYPE", lineId);
  const std::string trimmed = platform::Trim(url);
  if (timeMs >= 0 || trimmed.empty()) ipd.WriteInteger(kMain, "LASTCONNECTTIME", timeMs);
  if (!trimmed.empty()) {
    ipd.WriteString(kMain, "LASTHOST", trimmed);
    if (timeMs >= 0 && oldLine != platform::Trim(lineId)) {
      // Samples of different lines are not averaged: a new line id restarts the statistics with
      // this one sample.
      ipd.WriteInteger(kMain, "COUNT", 1);
      ipd.WriteInteger(kMain, "TOTALLAGLINE", timeMs);
    } else {
      AddLagSample(ipd, timeMs);
    }
  } else {
    // An empty LASTHOST makes NeedSpeedTest ask for a test next time.
    ipd.WriteString(kMain, "LASTHOST", "");
    ipd.WriteInteger(kMain, "COUNT", 0);
    ipd.WriteInteger(kMain, "TOTALLAGLINE", 0);
  }
  if (!ipd.Save()) WriteDebugLog("IPD.DAT: " + ipd.LastError());
}

bool TestServersParallel(const TCommuniConfig& config, const std::optional<ProxyVO>& proxy, int& timeMs,
                         int& index) {
  Threads().Reap();
  const Clock::time_point start = Clock::now();
  const int limit = config.GetTimeout();
  // Held here as well: another thread's test may reap the list meanwhile.
  std::vector<std::shared_ptr<THttPTestConnectThread>> tests;
  for (int32_t i = 0; i < config.GetServerCount(); ++i) {
    const TCommuniServer& server = config.GetServer(i);
    TServerInfo info{server.ServerIP, std::to_string(server.Port), ProxyInfoOf(proxy), server.ServerAction};
    tests.push_back(std::make_shared<THttPTestConnectThread>(std::move(info), limit));
    Threads().Add(tests.back());
  }
  index = -1;
  timeMs = -1;
  for (;;) {
    bool allEnded = true;
    // `tests` follows the server order, so i is also the server index. If servers 0 and 2 both
    // answered since the last look, 0 wins even if 2 was slightly quicker.
    for (size_t i = 0; i < tests.size(); ++i) {
      if (tests[i]->Finished() && tests[i]->Time() > 0) {
        index = static_cast<int>(i);
        timeMs = tests[i]->Time();
        return true;
      }
      if (!tests[i]->Ended()) allEnded = false;
    }
    // A negative limit allows a single look at the probes. Those still running stay in the
    // process-wide list for a later Reap.
    if (allEnded || limit < 0 || ElapsedMs(start) > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PumpCallerMessages();
  }
}

void SelectFastServer(const TDataVO& request, int& index, int& timeMs, std::string& address) {
  index = -1;
  timeMs = -1;
  const TCommuniConfigImpl* config = request.GetObject<TCommuniConfigImpl>("communiConfig");
  if (!config) return;
  const ProxyVO* vo = request.GetObject<ProxyVO>("ProxyVO");
  const std::optional<ProxyVO> proxy = vo ? std::optional<ProxyVO>(*vo) : std::nullopt;
  // Without a winner `address` keeps the caller's value; GetFastServerUrl passes in the last host
  // and so falls back to it.
  if (TestServersParallel(*config, proxy, timeMs, index))
    address = platform::LowerCase(config->GetServer(index).ServerIP);
  else
    index = -1;
}

void GetFastServerUrl(const TDataVO& request, const TCommuniConfig& config, int& index, std::string& serverText,
                      const std::optional<TProxyRecord>& proxy, std::string_view query) {
  WriteDebugLog("GetFastServerUrl开始测速");
  const std::string lastHost = ReadLastHost();
  index = IndexOfServer(config, lastHost);
  const int count = config.GetServerCount();
  bool test = true;
  // NeedSpeedTest is asked last because it can send a probe and write IPD.DAT; a single server,
  // debug mode or an unconfigured last host avoids that.
  if (count == 1 || IsCommDebug())
    test = false;
  else if (index >= 0 && !NeedSpeedTest(proxy, query))
    test = false;
  WriteDebugLog("config.ServerCount:" + std::to_string(count));
  if (test) {
    WriteDebugLog("bRepeatTestNet = true");
    int time = -1;
    std::string address = lastHost;
    SelectFastServer(request, index, time, address);
    serverText = address;
    // The index was found in the request's "communiConfig" entry but is applied to `config`, so
    // both must list the servers in the same order.
    if (index >= 0) RecordSpeedTest(GetServerUrl(config, index), time, GetServerNet(config, index));
  } else if (count == 1) {
    if (index == -1) index = 0;
    serverText = config.GetServer(0).ServerIP;
  } else {
    serverText = lastHost;
  }
  WriteDebugLog("GetFastServerUrl最快地址：" + serverText);
}

int TestUrlOnce(std::string_view url, int port, const TProxyInfo& proxy, int limitMs) {
  Threads().Reap();
  const Clock::time_point start = Clock::now();
  // This probe is not in the process-wide list, so ReleaseTestThreads does not reach it. Its
  // destructor waits for the worker, so the call can outlast `limitMs`.
  THttPTestConnectThread thread(TServerInfo{std::string(url), std::to_string(port), proxy, ""}, limitMs);
  while (!thread.Finished() && !thread.Ended() && ElapsedMs(start) < limitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PumpCallerMessages();
  }
  const int time = thread.Finished() ? thread.Time() : -1;
  return time;  // the thread is cancelled and joined here
}

int TestUrlOnce(std::string_view url, int port, const std::optional<TProxyRecord>& proxy, int limitMs) {
  return TestUrlOnce(url, port, ProxyInfoOf(proxy), limitMs);
}

std::string ChooseReachableUrl(std::string_view addressList) {
  std::string text(addressList);
  for (char& c : text)
    if (c == ',') c = '\n';
  text = platform::Trim(text);
  if (text.empty()) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  TProxyInfo proxy;
  LoadProxyFromIni(proxy);
  // Addresses are tried one after the other, so three that do not answer take about 9 seconds.
  for (const std::string& line : lines) {
    const std::string address = platform::Trim(line);
    if (address.empty()) continue;
    if (TestUrlOnce(address, 0, proxy, 3000) >= 0) return address;
  }
  return lines.front();
}

}  // namespace qpupdate
