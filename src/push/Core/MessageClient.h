// One fetch for one consumer, and the open message tables of all consumers.
//
// ObtainMessage opens the consumer's data.db (table "message") if needed,
// asks the protocol for the messages after the consumer's offset, appends
// the ones not yet stored (by msgId, all 64 bits), writes the file when the
// batch was not empty and stores the new offset in ConsumerInternal.json.
// The first fetch of a consumer after the service started asks from offset
// 0 (unless a receipt opened its table first), and so does every fetch that
// had to create the file anew or found a damaged file moved aside. A table
// whose file could not be opened for writing keeps nothing: a fetch into it
// fails with the table's error before the server is asked, the offset
// stays, and the table is opened again at its next use.
//
// Callers hold the consumer's lock (two fetches of one consumer never
// overlap); the table registry itself may be used from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/BigTableLib/MsgTable.h"
#include "push/Common/PubUtils.h"
#include "push/Core/Consumer.h"
#include "push/Core/FeedbackClass.h"
#include "push/Core/Protocol.h"

namespace push {

inline constexpr const char* kMessageTableFile = "data.db";

class TMessageClient {
 public:
  // `dataDir`: the folder of the consumer folders.
  explicit TMessageClient(std::filesystem::path dataDir = GetDataDir());
  TMessageClient(const TMessageClient&) = delete;
  TMessageClient& operator=(const TMessageClient&) = delete;

  // Not owned; set once at start.
  void SetProtocol(IProtocol* protocol) { FProtocol = protocol; }

  // The open table of consumer `tableId` (its identifier), opened (and
  // created with its folder) on first use and kept for the life of the
  // client (a table refused at its open is opened again). Raises for an
  // identifier that is not ours.
  bigtable::TMsgTable& GetMsgTable(const std::string& tableId);

  // One fetch. Errors of the table (open, write, commit) and of saving the
  // consumer's state pass to the caller; server and network failures are
  // recorded in the consumer's last error by the protocol.
  void ObtainMessage(IConsumer& consumer);

  // Passes the receipt to the protocol's DoFeedback.
  bool feedback(IConsumer& consumer, IFeedbackInfo& feedbackInfo, std::string& errorMsg, std::string& errorCode);

  const std::filesystem::path& DataDir() const { return FDataDir; }

 private:
  struct OpenTable {
    std::unique_ptr<bigtable::TMsgTable> table;
    bool fetched = false;  // a fetch has used this table since it was opened
  };
  // The registry entry for `tableId`, opening the table when absent; with
  // `reopen` an open table is replaced by a fresh open of the file.
  OpenTable& Open(const std::string& tableId, bool reopen);

  IProtocol* FProtocol = nullptr;
  const std::filesystem::path FDataDir;
  std::mutex FLock;  // guards FMsgTableList (not the tables: the consumer locks do)
  std::map<std::string, OpenTable> FMsgTableList;
};

}  // namespace push
