/*
 * Holds one process-wide dialog service behind a mutex, starting with one that writes to standard
 * error. Callers get shared ownership, so a service fetched earlier stays usable after another
 * replaces it.
 */
#include "Hostara/core/DialogService.h"

#include <cstdio>
#include <mutex>

namespace hostara {

namespace {

class StderrDialogService final : public IDialogService {
 public:
  void ShowError(const std::string& text, const std::string& caption) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
  }
};

std::mutex serviceLock;
// Call with serviceLock held: the returned reference is the shared slot itself.
std::shared_ptr<IDialogService>& Current() {
  static std::shared_ptr<IDialogService> service = std::make_shared<StderrDialogService>();
  return service;
}

}  // namespace

std::shared_ptr<IDialogService> SetDialogService(std::shared_ptr<IDialogService> service) {
  std::lock_guard guard(serviceLock);
  if (!service) service = std::make_shared<StderrDialogService>();
  std::swap(Current(), service);
  return service;
}

std::shared_ptr<IDialogService> GetDialogService() {
  std::lock_guard guard(serviceLock);
  return Current();
}

}  // namespace hostara
