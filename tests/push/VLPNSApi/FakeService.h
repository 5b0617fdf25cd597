// A pipe server that answers the client library the way the push service
// does, over the service's own command table (TMessageIPC on "ParlwickV2").
// It keeps its consumers under <programDir>/data/<id>/ like the service, and
// its HTTPFETCH "fetches" by appending messages to the consumer's data.db.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/intf/Interface.h"
#include "push/IPC/MessageIPC.h"

namespace vlpnsapi_test {

struct TRequest {
  std::string command;
  std::map<std::string, std::string> values;  // the text values the test looks at
};

class TFakeService {
 public:
  // `maxWorkers`: the pipe server's pool (1: one busy request occupies it).
  explicit TFakeService(std::filesystem::path programDir, size_t maxWorkers = 32);
  ~TFakeService();  // releases held heartbeats first

  // While held, every SIGNAL stays in its handler (a consumer whose fetch is
  // running) until ReleaseSignals; returns the number of SIGNALs holding.
  void HoldSignals();
  void ReleaseSignals();
  int SignalsHeld();

  // Requests received so far, in order.
  std::vector<TRequest> Requests();
  std::vector<TRequest> Requests(const std::string& command);

  // Answers of the next commands (set before they come).
  std::string refuseSetConfig;      // non-empty: SETCONFIG answers Success false with this ErrorMsg
  std::string feedbackErrorCode;    // non-empty: FEEDBACK refused with this code and message
  std::string feedbackErrorMsg;
  std::string lastErrorCode = "E42";
  std::string lastErrorMsg = "网络连接超时";
  std::atomic<int> messagesPerFetch{3};

 private:
  void Record(const std::string& command, push::ipc::TMessageData& request, std::initializer_list<const char*> names);
  std::filesystem::path ConsumerDir(const std::string& id) const { return FDir / "data" / id; }

  std::filesystem::path FDir;
  std::mutex FLock;
  std::vector<TRequest> FRequests;
  std::condition_variable FReleased;
  bool FHoldSignals = false;
  int FSignalsHeld = 0;
  intf::IntfPtr<push::ipc::TMessageIPC> FIPC;
};

// Appends `count` messages of business type `bizType` to data.db in
// `consumerDir` with the writer; their msgId continue from the last stored.
// Returns the record ids added.
std::vector<uint32_t> AppendMessages(const std::filesystem::path& consumerDir, int count, const std::string& bizType);

}  // namespace vlpnsapi_test
