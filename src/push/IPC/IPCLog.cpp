/*
 * Keeps one process-wide log sink behind a mutex and calls it outside the lock.
 */
#include "push/IPC/IPCLog.h"

#include <memory>
#include <mutex>

namespace push::ipc {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const TLogSink>& Sink() {
  static std::shared_ptr<const TLogSink> sink;
  return sink;
}

}  // namespace

void SetLogSink(TLogSink sink) {
  auto shared = sink ? std::make_shared<const TLogSink>(std::move(sink)) : nullptr;
  const std::lock_guard lock(SinkMutex());
  Sink() = std::move(shared);
}

void Log(int level, const std::string& line) {
  // This copy keeps a sink alive if it is replaced during the call; being called unlocked, the
  // sink may itself log.
  std::shared_ptr<const TLogSink> sink;
  {
    const std::lock_guard lock(SinkMutex());
    sink = Sink();
  }
  if (!sink) return;
  try {
    (*sink)(level, line);
  } catch (...) {
    // Logging must never take a connection or the listening thread down.
  }
}

}  // namespace push::ipc
