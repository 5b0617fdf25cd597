/*
 * Ties a client environment to its download manager and installer and forwards their notices with
 * the state itself as sender. Both objects are made on first use and call back through handlers
 * that hold a raw pointer to the state, so the state must stay at its address and detach them
 * before it goes. TQPEnvClientStates provides that by keeping each state behind a unique_ptr,
 * keyed by the address of its registration.
 */
#include "QPUpdate/Voreltabgup/f_QPEnvClientState.h"

#include "QPUpdate/common/UpgradeLog.h"

namespace voreltabgup {

using qpupdate::WriteUpgradeLog;

TQPEnvClientState::TQPEnvClientState(qpupdate::TQPEnvClientInfo& client) : FClient(client) {}

TQPEnvClientState::~TQPEnvClientState() {
  // The download thread reports to this object: stop it (keeping what it
  // received) before the handlers go.
  if (FDownloadManager) FDownloadManager->StopThread(false);
  // The handler captures this, so it must not stay connected to the installer beyond this point.
  if (FInstaller) FInstaller->SetOnInstallNotify(nullptr);
}

TQPEnvDownloadManager& TQPEnvClientState::DownloadManager() {
  if (!FDownloadManager) {
    FDownloadManager = std::make_unique<TQPEnvDownloadManager>();
    FDownloadManager->SetOnNotify([this](TSQInfo* sqInfo, uint8_t step, int32_t position, int32_t fileTotal,
                                         bool downloaded, int64_t totalSize, uint32_t tick,
                                         const std::string& message) {
      DoDownloadNotify(sqInfo, step, position, fileTotal, downloaded, totalSize, tick, message);
    });
  }
  return *FDownloadManager;
}

TInstallManager& TQPEnvClientState::Installer() {
  if (!FInstaller) {
    FInstaller = NewInstallManager(FClient.regId);
    FInstaller->SetOnInstallNotify(
        [this](int code, TInstallProduct* product, TInstallFile* step) { DoInstallNotify(code, product, step); });
  }
  return *FInstaller;
}

// Makes the installer first if there is none yet.
void TQPEnvClientState::ClearInstaller() {
  TInstallManager& installer = Installer();
  installer.Clear();
  // Clearing disconnects the installer's event: connect it again.
  installer.SetOnInstallNotify(
      [this](int code, TInstallProduct* product, TInstallFile* step) { DoInstallNotify(code, product, step); });
}

void TQPEnvClientState::DoDownloadNotify(TSQInfo* sqInfo, uint8_t step, int32_t position, int32_t fileTotal,
                                         bool downloaded, int64_t totalSize, uint32_t tick,
                                         const std::string& message) {
  if (!FOnDownloadNotify) return;
  try {
    // Runs on the thread that raised the notice. An exception of the handler is logged here and
    // does not travel back into the transfer.
    FOnDownloadNotify(*this, sqInfo, step, position, fileTotal, downloaded, totalSize, tick, message);
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvClientInfo.DoDownloadNotify]") + e.what());
  } catch (...) {
    WriteUpgradeLog("[TQPEnvClientInfo.DoDownloadNotify]unknown exception");
  }
}

void TQPEnvClientState::DoInstallNotify(int code, TInstallProduct* product, TInstallFile* step) {
  if (!FOnInstallNotify) return;
  try {
    FOnInstallNotify(*this, code, product, step);
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvClientInfo.DoInstallNotify]") + e.what());
  } catch (...) {
    WriteUpgradeLog("[TQPEnvClientInfo.DoInstallNotify]unknown exception");
  }
}

void TQPEnvClientState::NotifyInstallEnd() {
  WriteUpgradeLog("TQPEnvClientInfo.NotifyInstallEnd");
  // Set before the unload, so the environment counts as ended even if unloading throws.
  FInstallEnded = true;
  try {
    if (FClient.LibraryLoaded()) FClient.UnloadLibrary();
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TQPEnvClientInfo.NotifyInstallEnd]") + e.what());
  }
}

TQPEnvClientState& TQPEnvClientStates::For(qpupdate::TQPEnvClientInfo& client) {
  // Inserts an empty slot for an unknown registration. If making the state throws, the slot stays
  // null: Find then returns null and the next call tries again.
  auto& slot = FStates[&client];
  if (!slot) slot = std::make_unique<TQPEnvClientState>(client);
  return *slot;
}

TQPEnvClientState* TQPEnvClientStates::Find(const qpupdate::TQPEnvClientInfo& client) const {
  // Compares addresses, not registration ids, so an equal copy of a registration is not found.
  const auto it = FStates.find(&client);
  return it == FStates.end() ? nullptr : it->second.get();
}

}  // namespace voreltabgup
