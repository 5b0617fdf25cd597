/*
 * Routes a pipe request to the handler registered under its Command value and logs failures. The
 * constructor connects the server's events to this object before any start, so workers can call
 * OnExecuteRequest from the first connection on. That method and AddExecuteRequest share the
 * handler table under FLock.
 */
#include "push/IPC/MessageIPC.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "push/IPC/IPCLog.h"

namespace push::ipc {

TMessageIPC::TMessageIPC(std::string serverName, bool start) : FIPCServer(std::make_unique<TIPCServer>()) {
  FIPCServer->SetServerName(std::move(serverName));
  FIPCServer->SetOnExecuteRequest(
      [this](TCommContext& context, TMessageData& request, TMessageData& response) {
        OnExecuteRequest(context, request, response);
      });
  FIPCServer->SetOnServerError(&TMessageIPC::OnServerError);
  if (start) Start();
}

void TMessageIPC::Start() { FIPCServer->Start(); }

// Members are destroyed in reverse order of declaration, so without this Stop the table and its
// lock would go before FIPCServer.
TMessageIPC::~TMessageIPC() {
  // Stop before the table goes: workers may still be dispatching.
  FIPCServer->Stop();
}

void TMessageIPC::AddExecuteRequest(const std::string& command, TExecuteRequestHandler handler) {
  const std::unique_lock lock(FLock);
  // try_emplace leaves an existing handler in place, so a refused duplicate changes nothing.
  if (!FOnExecuteRequestList.try_emplace(command, std::move(handler)).second) {
    throw std::invalid_argument("Duplicates not allowed");
  }
}

void TMessageIPC::OnExecuteRequest(TCommContext& context, TMessageData& request, TMessageData& response) {
  const std::string command = request.Data().ReadUTF8String("Command");
  TExecuteRequestHandler handler;
  {
    const std::shared_lock lock(FLock);
    const auto it = FOnExecuteRequestList.find(command);
    if (it == FOnExecuteRequestList.end()) return;  // unknown: an empty answer
    // The copy lets the lock go before the handler runs: a slow handler does not hold up
    // AddExecuteRequest, and a handler may itself add commands without deadlock.
    handler = it->second;
  }
  try {
    handler(context, request, response);
  } catch (const std::exception& e) {
    Log(kLogError, "OnExecuteRequest失败，命令" + command + "，错误信息：" + e.what());
  } catch (...) {
    Log(kLogError, "OnExecuteRequest失败，命令" + command + "，错误信息：unknown exception");
  }
}

void TMessageIPC::OnServerError(TCommContext* /*context*/, const TServerError& error) {
  Log(kLogInfo, "TMessageIPC.OnServerError:" + error.Desc);
  char code[16];
  std::snprintf(code, sizeof code, "%08X", error.Code);
  Log(kLogInfo, std::string("TMessageIPC.OnServerError Code: 0x") + code + " 错误信息:" +
                    std::system_category().message(static_cast<int>(error.Code)));
}

}  // namespace push::ipc
