// The command table of the push service's pipe.
//
// `TMessageIPC` owns the pipe server "ParlwickV2" and a table from command
// name (exact, with case) to handler. Each request's `Command` value picks the
// handler; a name without a handler gets an empty answer. A handler fills the
// answer; an exception escaping it is logged and the answer goes out with
// whatever the handler had written. Server errors are logged.
//
// Handlers run on the server's worker threads, several at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/intf/Interface.h"
#include "push/IPC/IPCServer.h"

namespace push::ipc {

using TExecuteRequestHandler =
    std::function<void(TCommContext& context, TMessageData& request, TMessageData& response)>;

struct IMessageIPC : intf::IInterface {
  static constexpr intf::GUID IID = {0xE93776B4, 0x8964, 0x4971, {0x9F, 0x1E, 0x0B, 0x38, 0x21, 0x26, 0x14, 0xE8}};
  // Adds a handler; throws std::invalid_argument when the name has one.
  virtual void AddExecuteRequest(const std::string& command, TExecuteRequestHandler handler) = 0;
};

inline constexpr const char* kServiceServerName = "ParlwickV2";

class TMessageIPC final : public intf::TInterfacedObject<IMessageIPC> {
 public:
  // Creates the pipe server `serverName`; starts it unless `start` is false
  // (then Start() does, once the handlers are in: a client that connects as
  // soon as the pipe opens must not find a command missing).
  explicit TMessageIPC(std::string serverName = kServiceServerName, bool start = true);
  void Start();

  void AddExecuteRequest(const std::string& command, TExecuteRequestHandler handler) override;

  // The pipe server, for its settings and state.
  TIPCServer& Server() { return *FIPCServer; }

  // The dispatcher and the error logger as the server calls them.
  void OnExecuteRequest(TCommContext& context, TMessageData& request, TMessageData& response);
  static void OnServerError(TCommContext* context, const TServerError& error);

 private:
  ~TMessageIPC() override;

  std::unique_ptr<TIPCServer> FIPCServer;
  // Handlers may be added while the server already serves requests.
  std::shared_mutex FLock;
  std::map<std::string, TExecuteRequestHandler, std::less<>> FOnExecuteRequestList;
};

}  // namespace push::ipc
