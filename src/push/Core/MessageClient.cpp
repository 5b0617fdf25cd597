#include "push/Core/MessageClient.h"

#include <stdexcept>

#include "platform/Paths.h"
#include "push/Common/DebugLogClass.h"

namespace push {

namespace fs = std::filesystem;

TMessageClient::TMessageClient(fs::path dataDir) : FDataDir(std::move(dataDir)) {}

TMessageClient::OpenTable& TMessageClient::Open(const std::string& tableId, bool reopen) {
  // The identifier names a folder: only ever one of our own identifiers.
  if (!IsValidUniRegID(tableId)) throw std::runtime_error("invalid consumer identifier " + tableId);
  std::lock_guard lock(FLock);
  OpenTable& entry = FMsgTableList[tableId];
  // A table refused at its open (the file could not be opened for writing)
  // keeps nothing: it is opened again at its next use.
  if (!entry.table || reopen || entry.table->Table().Refused()) {
    const fs::path folder = FDataDir / tableId;
    platform::MakePrivateFolder(folder);
    entry.table.reset();  // release the earlier table before the file is opened again
    entry.table = std::make_unique<bigtable::TMsgTable>(folder / kMessageTableFile);
    entry.fetched = false;
  }
  return entry;
}

bigtable::TMsgTable& TMessageClient::GetMsgTable(const std::string& tableId) { return *Open(tableId, false).table; }

void TMessageClient::ObtainMessage(IConsumer& consumer) {
  DebugLog("进入TMessageClient.ObtainMessage", kLogInfo);
  struct ExitLog {
    ~ExitLog() { DebugLog("退出TMessageClient.ObtainMessage", kLogInfo); }
  } exitLog;

  const std::string id = consumer.GetDataId();
  const fs::path folder = FDataDir / id;
  bool known = false;
  {
    std::lock_guard lock(FLock);
    const auto it = FMsgTableList.find(id);
    known = it != FMsgTableList.end() && it->second.table && !it->second.table->Table().Refused() &&
            fs::exists(folder / kMessageTableFile);
  }
  OpenTable& entry = Open(id, !known);
  // A table that cannot store fails the fetch before anything moves: the
  // messages would be passed over and the offset stored past them.
  if (entry.table->Table().Refused()) throw std::runtime_error(entry.table->Table().OpenError());
  // A table new to this service run, or one whose damaged file was moved
  // aside, holds nothing the server's offset can be trusted against.
  if (!known || (!entry.fetched && entry.table->FileReplaced())) {
    DebugLog("找不到数据库文件，从新获取数据", kLogInfo);
    consumer.SetOffset(0);
  }
  entry.fetched = true;
  bigtable::TMsgTable& table = *entry.table;

  TVLMessageList messages;
  ObtainResult result;
  result.Offset = consumer.GetOffset();
  if (FProtocol == nullptr) throw std::logic_error("TMessageClient has no protocol");
  FProtocol->DoObtain(consumer, messages, table, result);

  for (const auto& message : messages) {
    const std::int64_t msgId = message->GetMsgId();
    if (table.FindKey("MsgID", bigtable::TVarValue(msgId))) continue;  // already stored
    table.Insert();
    table.SetMsgID(msgId);
    table.SetBizType(message->GetBizType());
    table.SetContentType(message->GetContentType());
    table.SetNotifyStyle(message->GetNotifyStyle());
    table.SetSendTime(message->GetSendTime());
    table.SetExpireTime(message->GetExpireTime());
    table.SetTop(message->GetTop());
    table.SetMessageText(message->AsJson());
    table.Commit();
  }
  // Saved whenever the table holds changes not yet in its file, not only
  // when this answer brought new messages: after a failed save the same
  // messages come again and are found in the table, yet the file still
  // lacks them. The offset is stored only after they are in the file.
  // (A table without unsaved changes leaves its file alone.)
  table.SaveFile();

  consumer.SetOffset(result.Offset);
  consumer.Save(false);
}

bool TMessageClient::feedback(IConsumer& consumer, IFeedbackInfo& feedbackInfo, std::string& errorMsg,
                              std::string& errorCode) {
  if (FProtocol == nullptr) throw std::logic_error("TMessageClient has no protocol");
  return FProtocol->DoFeedback(consumer, feedbackInfo, errorMsg, errorCode);
}

}  // namespace push
