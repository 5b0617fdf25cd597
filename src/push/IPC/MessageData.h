// One message of the pipe: an id text and a named-value stream. Each request
// gets a new one, and so does each answer.
#pragma once

#include <string>

#include "push/IPC/StreamStorage.h"

namespace push::ipc {

class TMessageData {
 public:
  const std::string& GetID() const { return FID; }
  TStreamStorage& Data() { return FData; }
  const TStreamStorage& Data() const { return FData; }
  void SetID(std::string id) { FID = std::move(id); }

 private:
  std::string FID;  // UTF-8; UTF-16LE on the wire
  TStreamStorage FData;
};

}  // namespace push::ipc
