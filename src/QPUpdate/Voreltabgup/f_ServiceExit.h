// The one way the service ends. A request to end (a client's unregistration
// with automatic exit, the end of a run with automatic exit, the upgrade
// window's finish) ends the loop at once unless an install run is active;
// then the loop goes on until that run reports its end, and ends there. The
// program ends with status 255 after the loop.
#pragma once

#include <functional>

namespace voreltabgup {

class TServiceExit {
 public:
  explicit TServiceExit(std::function<void()> quitLoop) : quitLoop_(std::move(quitLoop)) {}

  void RequestEnd();
  // An install run starts / reports its end.
  void BeginInstallRun() { ++activeInstalls_; }
  void EndInstallRun();

  bool EndRequested() const { return endRequested_; }
  // The loop was asked to end. An end asked for before the loop runs (during
  // the start-up run) would be lost on a loop that has not started: the
  // program then does not enter it.
  bool LoopQuit() const { return quitting_; }
  bool InstallActive() const { return activeInstalls_ > 0; }

 private:
  std::function<void()> quitLoop_;
  int activeInstalls_ = 0;
  bool endRequested_ = false;
  bool quitting_ = false;
};

}  // namespace voreltabgup
