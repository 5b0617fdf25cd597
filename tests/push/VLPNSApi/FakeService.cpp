/*
 * Plays the push service for the tests: command handlers record what the library sends and answer
 * from settings that a test can change. SETCONFIG writes a Consumer.json, and HTTPFETCH and
 * LASTNETERROR take that file as the sign of a known consumer, so it has to come first. Handlers
 * run on the server's threads while the test looks on, so the request list and the SIGNAL state
 * are shared under FLock. The answer settings have no lock and must be set before the command that
 * reads them.
 */
#include "FakeService.h"

#include <algorithm>
#include <fstream>

#include "base/BigTableLib/MsgTable.h"
#include "push/Common/jsonModel.h"

namespace vlpnsapi_test {

namespace fs = std::filesystem;
using push::ipc::TCommContext;
using push::ipc::TMessageData;
using push::Json;

std::vector<uint32_t> AppendMessages(const fs::path& consumerDir, int count, const std::string& bizType) {
  fs::create_directories(consumerDir);
  bigtable::TMsgTable table(consumerDir / "data.db");
  std::vector<uint32_t> ids;
  // Counted before the first insert, so the new numbers follow on: with 3 records stored, two more
  // get msgId 1003 and 1004.
  const int stored = table.Count();
  for (int i = 0; i < count; ++i) {
    const int64_t msgId = 1000 + stored + i;
    const Json message = {{"msgId", msgId}, {"bizType", bizType}, {"content", "消息 " + std::to_string(msgId)}};
    table.Insert();
    table.SetMsgID(msgId);
    table.SetBizType(bizType);
    table.SetMessageText(push::WriteJson(message));
    table.Commit();
  }
  table.SaveFile(true);
  // The walk begins with the newest record, so its first `count` records are the ones just added.
  // They are reversed afterwards to give the ids in the order of insertion.
  table.FindAllAndFirst(true);
  for (int i = 0; i < count && !table.Eof(); ++i, table.Next()) ids.push_back(table.OID());
  std::reverse(ids.begin(), ids.end());
  return ids;
}

TFakeService::TFakeService(fs::path programDir, size_t maxWorkers) : FDir(std::move(programDir)) {
  // The command table starts serving at once: it listens under another name
  // until every command has its handler, so that no early client gets the
  // empty answer of an unknown command.
  FIPC = intf::MakeIntf<push::ipc::TMessageIPC>("ParlwickV2.starting");
  FIPC->Server().Stop();
  // The minimum is lowered first so that it does not exceed the new maximum: with maxWorkers 1 it
  // becomes at most 1.
  FIPC->Server().SetMinPoolSize(std::min<size_t>(maxWorkers, FIPC->Server().MinPoolSize()));
  FIPC->Server().SetMaxPoolSize(maxWorkers);
  FIPC->AddExecuteRequest("SETCONFIG", [this](TCommContext&, TMessageData& request, TMessageData& answer) {
    // Recorded before the refusal is decided, so refused requests show up in Requests() as well.
    Record("SETCONFIG", request, {"AccountType", "Consumer"});
    if (!refuseSetConfig.empty()) {
      answer.Data().WriteBoolean("Success", false);
      answer.Data().WriteUTF8String("ErrorMsg", refuseSetConfig);
      return;
    }
    const auto consumer = push::ParseJsonLenient(request.Data().ReadUTF8String("Consumer"));
    const std::string id = consumer ? consumer->value("UniRegID", "") : "";
    fs::create_directories(ConsumerDir(id));
    // The text is stored as received, not written anew from the parsed value. The temporary stream
    // closes at the end of this statement, so the file is complete before the answer reports
    // success.
    std::ofstream(ConsumerDir(id) / "Consumer.json") << request.Data().ReadUTF8String("Consumer");
    answer.Data().WriteBoolean("Success", true);
  });
  FIPC->AddExecuteRequest("HTTPFETCH", [this](TCommContext&, TMessageData& request, TMessageData& answer) {
    Record("HTTPFETCH", request, {"Consumer"});
    const std::string id = request.Data().ReadUTF8String("Consumer");
    if (id.empty() || !fs::exists(ConsumerDir(id) / "Consumer.json")) return;  // unknown: empty answer
    AppendMessages(ConsumerDir(id), messagesPerFetch, "notice");
    answer.Data().WriteBoolean("Success", true);
  });
  FIPC->AddExecuteRequest("FEEDBACK", [this](TCommContext&, TMessageData& request, TMessageData& answer) {
    // Built by hand instead of through Record, because the interesting values lie inside the
    // FeedInfo JSON and not directly in the request.
    TRequest r{"FEEDBACK", {}};
    const auto info = push::ParseJsonLenient(request.Data().ReadUTF8String("FeedInfo"));
    if (info && info->is_object()) {
      r.values["Consumer"] = info->value("Consumer", "");
      const Json& feedback = (*info)["Feedback"];
      // Tells a receipt sent as JSON text from one sent as a nested object; only the text form is
      // parsed into Receipt.
      r.values["FeedbackIsText"] = feedback.is_string() ? "1" : "0";
      const auto receipt = push::ParseJsonLenient(feedback.is_string() ? feedback.get<std::string>() : "");
      if (receipt) r.values["Receipt"] = push::WriteJson(*receipt);
    }
    {
      const std::lock_guard lock(FLock);
      FRequests.push_back(r);
    }
    if (!feedbackErrorCode.empty()) {
      answer.Data().WriteUTF8String("ErrorCode", feedbackErrorCode);
      answer.Data().WriteUTF8String("ErrorMsg", feedbackErrorMsg);
    }
    answer.Data().WriteBoolean("Success", feedbackErrorCode.empty());
  });
  FIPC->AddExecuteRequest("LASTNETERROR", [this](TCommContext&, TMessageData& request, TMessageData& answer) {
    Record("LASTNETERROR", request, {"Consumer"});
    const std::string id = request.Data().ReadUTF8String("Consumer");
    if (!fs::exists(ConsumerDir(id) / "Consumer.json")) {
      answer.Data().WriteUTF8String("ErrorMsg", id + "不存在！");
      return;
    }
    answer.Data().WriteUTF8String("ErrorCode", lastErrorCode);
    answer.Data().WriteUTF8String("ErrorMsg", lastErrorMsg);
  });
  FIPC->AddExecuteRequest("SIGNAL", [this](TCommContext&, TMessageData& request, TMessageData&) {
    // Record takes FLock itself and the mutex is not recursive, so this call has to come before
    // the lock below.
    Record("SIGNAL", request, {"Consumer"});
    std::unique_lock lock(FLock);
    ++FSignalsHeld;
    // Waiting gives up FLock, so other commands can still be recorded meanwhile. When nothing is
    // held the wait returns at once with the lock kept, so SignalsHeld never counts a SIGNAL that
    // just passes through.
    FReleased.wait(lock, [this] { return !FHoldSignals; });
    --FSignalsHeld;
  });
  FIPC->Server().SetServerName(push::ipc::kServiceServerName);
  FIPC->Server().Start();
}

TFakeService::~TFakeService() {
  // A handler waiting in SIGNAL can finish only once the hold is lifted, so this comes before the
  // stop. The server in turn stops before the members go, since the handlers use them through
  // `this`.
  ReleaseSignals();
  FIPC->Server().Stop();
}

void TFakeService::HoldSignals() {
  const std::lock_guard lock(FLock);
  FHoldSignals = true;
}

void TFakeService::ReleaseSignals() {
  {
    const std::lock_guard lock(FLock);
    FHoldSignals = false;
  }
  // Wakes all waiting handlers, since several SIGNALs can be held at once, and does so after the
  // lock is freed so that they can take it straight away.
  FReleased.notify_all();
}

int TFakeService::SignalsHeld() {
  const std::lock_guard lock(FLock);
  return FSignalsHeld;
}

void TFakeService::Record(const std::string& command, TMessageData& request,
                          std::initializer_list<const char*> names) {
  TRequest r{command, {}};
  // A value missing from the request is recorded as empty text, so a test can look up every listed
  // name with at().
  for (const char* name : names) r.values[name] = request.Data().ReadUTF8String(name);
  const std::lock_guard lock(FLock);
  FRequests.push_back(std::move(r));
}

std::vector<TRequest> TFakeService::Requests() {
  // The copy is made under the lock, so the caller can walk through it while handlers go on adding
  // requests.
  const std::lock_guard lock(FLock);
  return FRequests;
}

std::vector<TRequest> TFakeService::Requests(const std::string& command) {
  std::vector<TRequest> out;
  // The other overload takes FLock, so it must not be held here; the filter works on that copy.
  for (auto& r : Requests())
    if (r.command == command) out.push_back(r);
  return out;
}

}  // namespace vlpnsapi_test
