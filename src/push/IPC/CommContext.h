// One connection's context, and the registry of live connections.
//
// The context is handed to every event of its connection; nothing of it goes
// over the pipe. Its lock is offered to event handlers; the transport does
// not use it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace push::ipc {

// A fresh random GUID as 32 upper-case hexadecimal digits, no braces or dashes.
std::string NewGuidText();

class TCommClient {
 public:
  TCommClient() : FID(NewGuidText()) {}
  const std::string& GetID() const { return FID; }

 private:
  std::string FID;
};

class TCommContext {
 public:
  TCommContext() : FID(NewGuidText()) {}
  const std::string& GetID() const { return FID; }
  TCommClient& Client() { return FClient; }
  void Acquire() { FLock.lock(); }
  void Release() { FLock.unlock(); }

 private:
  std::string FID;
  std::mutex FLock;
  TCommClient FClient;
};

// Live connections by context id. Does not own them: each belongs to the
// worker serving it, which removes it before it ends.
class TCommContextList {
 public:
  void AddContext(TCommContext& context);
  void RemoveContext(const TCommContext& context);
  void Clear();
  size_t Count() const;

 private:
  mutable std::mutex FLock;
  std::unordered_map<std::string, TCommContext*> FContextHash;
};

}  // namespace push::ipc
