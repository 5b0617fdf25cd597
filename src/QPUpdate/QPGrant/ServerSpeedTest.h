// Choosing the upgrade server: the statistics file IPD.DAT, the speed test
// that asks every configured server in parallel, single probes and the
// choice among the download addresses of an update item.
//
// IPD.DAT (library folder), section MAIN: LASTHOST (URL of the last chosen
// server), NETTYPE ("-1"), COUNT and TOTALLAGLINE (samples since the line
// last changed), LASTCONNECTTIME, TIME, LAGLINE (1000 ms) and RESISTLAG
// (50 ms).
//
// A probe is a GET without a query that stops after the response head and
// counts only a 2xx answer; its time is at least 1 ms. Probe threads live in
// a process-wide list: finished ones are reaped at every test, and running
// ones are cancelled and joined when the module unloads.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "QPUpdate/QPGrant/DataVO.h"
#include "QPUpdate/common/CommuniConfig.h"
#include "QPUpdate/common/ProxySettings.h"
#include "platform/IniFile.h"

namespace qpupdate {

std::filesystem::path IpdDatPath();

// One host to test.
struct TServerInfo {
  std::string host;
  std::string portText;
  TProxyInfo proxy;
  std::string path;
};

// The probe URL of a host: scheme kept, one trailing "/" dropped,
// ":" + port when above 0, "/" + path when not empty.
std::string ProbeUrl(const TServerInfo& info);

// One probe on a thread of its own.
class THttPTestConnectThread {
 public:
  THttPTestConnectThread(TServerInfo info, int limitMs);
  ~THttPTestConnectThread();  // cancels and joins
  THttPTestConnectThread(const THttPTestConnectThread&) = delete;
  THttPTestConnectThread& operator=(const THttPTestConnectThread&) = delete;

  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // -1 until the probe succeeded.
  int Time() const { return time_.load(std::memory_order_acquire); }
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  void Cancel() { cancel_.store(true); }
  void Join();

 private:
  void Execute();

  TServerInfo info_;
  int limitMs_;
  std::atomic<bool> finished_{false}, ended_{false}, cancel_{false};
  std::atomic<int> time_{-1};
  std::thread thread_;
};

// The number of probe threads in the process-wide list (finished ones that
// were not reaped yet included).
size_t TestThreadCount();
// Cancels and joins every probe thread (module unload; tests).
void ReleaseTestThreads();

std::string ReadLastHost();
bool NeedSpeedTest(const std::optional<TProxyRecord>& proxy, std::string_view query);
void RecordSpeedTest(std::string_view url, int timeMs, std::string_view lineId);
// Adds one sample to the open IPD.DAT (restarting COUNT and TOTALLAGLINE
// before they would overflow); the caller saves.
void AddLagSample(platform::IniFile& ipd, int timeMs);

// Probes every server of `config` in parallel within its TIMEOUT; the first
// (in server order) that finished with a time wins.
bool TestServersParallel(const TCommuniConfig& config, const std::optional<ProxyVO>& proxy, int& timeMs,
                         int& index);
// Uses the request's "communiConfig" and "ProxyVO" entries; the address is
// the winner's ServerIP in lower case.
void SelectFastServer(const TDataVO& request, int& index, int& timeMs, std::string& address);
// The server of an exchange: index (-1 when none answered) and server text.
void GetFastServerUrl(const TDataVO& request, const TCommuniConfig& config, int& index, std::string& serverText,
                      const std::optional<TProxyRecord>& proxy, std::string_view query);

// One probe of `url` waited for at most `limitMs`: its time or -1.
int TestUrlOnce(std::string_view url, int port, const TProxyInfo& proxy, int limitMs);
int TestUrlOnce(std::string_view url, int port, const std::optional<TProxyRecord>& proxy, int limitMs);
// The first address of a comma-separated list that answers within 3000 ms
// (through proxy.ini), else the first address; "" for an empty list.
std::string ChooseReachableUrl(std::string_view addressList);

}  // namespace qpupdate
