/*
 * Installs the registered products as one run on a background thread. InstallProduct sorts them
 * and starts a TInstallThread, which gives them a common run id, updates them in order and then
 * commits, or at the first failure restores them in reverse. Notices pass through DoNotify under
 * FLock to the manager's callback, and the last one, inRunEnd, clears FInstalling. While that flag
 * is set the product list cannot be changed through the manager. StopInstall cancels, waits and
 * joins; a new run and the destructor both go through it.
 */
#include "QPUpdate/Voreltabgup/f_InstallManager.h"

#include <fmt/format.h>

#include <chrono>

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/MainThread.h"
#include "platform/Process.h"
#include "platform/TextConv.h"

namespace voreltabgup {

using qpupdate::WriteUpgradeLog;

namespace {
}  // namespace

// ---- TInstallThread -------------------------------------------------------------

TInstallThread::TInstallThread(TInstallManager& manager, IInstallProducts products, std::string filter,
                               bool deleteWorkFiles)
    : manager_(manager), products_(std::move(products)), filter_(std::move(filter)), deleteWorkFiles_(deleteWorkFiles) {}

// Destroying a std::thread that is still joinable ends the whole process, hence the join.
TInstallThread::~TInstallThread() {
  if (thread_.joinable()) thread_.join();
}

void TInstallThread::Start() {
  // Set before the thread exists, so that a StopInstall right after Start waits for it instead of
  // finding it not running yet.
  running_ = true;
  thread_ = std::thread([this] { Execute(); });
}

// Runs on the install thread. Holding FLock keeps the callback and the flags it is followed by
// from overlapping with a change of the product list.
void TInstallThread::DoNotify(int code, TInstallProduct* product, TInstallFile* step) {
  std::lock_guard lock(manager_.FLock);
  manager_.DoInstallNotify(code, product, step);
}

// An empty filter passes every product; otherwise names are compared in lower case, so "DEMO"
// selects "Demo".
bool TInstallThread::Passes(const IInstallProduct& product) const {
  return filter_.empty() || platform::LowerCase(product->ProductName()) == platform::LowerCase(filter_);
}

// The run id begins with the time in microseconds filled up to 20 digits, so ids sort as text in
// order of time. Process id and object address tell apart runs that start at the same instant.
void TInstallThread::Execute() {
  running_ = true;
  restored_ = false;
  WriteUpgradeLog(fmt::format("安装线程:{}", platform::CurrentThreadId()));
  DoNotify(inRunStart, nullptr, nullptr);
  // A stop requested before this point leaves only the start and end notices.
  if (!stopRequested_) {
    // One run: each install's journal names the run and its place in it,
    // so that a recovery after a crash undoes the whole run, newest first.
    const std::string runId =
        fmt::format("{:020}-{}-{}", std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count(),
                    platform::CurrentProcessId(), reinterpret_cast<uintptr_t>(this));
    // Needs a pass of its own, because each product is handed the complete list.
    std::vector<std::string> backups;
    for (int i = 0; i < products_->Count(); ++i)
      if (Passes(products_->Items(i))) backups.push_back(BackupFolderOf(products_->Items(i)->PackageFile()));
    // The position counts only products that pass the filter: if just the third of three passes,
    // it gets 0.
    for (int i = 0, position = 0; i < products_->Count(); ++i)
      if (Passes(products_->Items(i))) products_->Items(i)->SetRun(runId, position++, backups);
    if (DoUpdateProducts()) {
      // Every product is in: the run holds before any work folder goes.
      for (int i = 0; i < products_->Count(); ++i)
        if (Passes(products_->Items(i))) products_->Items(i)->CommitUpdate();
      DoFinishProducts(deleteWorkFiles_);
    } else {
      DoNotify(inRollbackStart, nullptr, nullptr);
      if (!restored_) {
        restored_ = true;
        DoRestoreProducts();
      }
      // Finishes with false whatever deleteWorkFiles_ says, since a product that could not be
      // undone still needs its backups.
      DoFinishProducts(false);
      DoNotify(inRollbackEnd, nullptr, nullptr);
    }
  }
  DoNotify(inRunEnd, nullptr, nullptr);
  // Comes after inRunEnd: StopInstall waits for this flag, so the manager stays alive until the
  // last notice is delivered.
  running_ = false;
}

bool TInstallThread::DoUpdateProduct(const IInstallProduct& product) {
  try {
    WriteUpgradeLog(fmt::format("正在安装[{}]产品的安装包[{}]...", product->ProductName(), product->PackageFile()));
    // A product left out by the filter counts as success, so the loop goes on to the next.
    if (!Passes(product)) return true;
    product->SetOnNotify([this](int code, TInstallProduct* p, TInstallFile* s) { DoNotify(code, p, s); });
    if (product->ExecuteUpdate() != 0) {
      WriteUpgradeLog(fmt::format("更新/安装产品[{}]出错:{}", product->ProductName(), product->ErrorMsg()));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    // Becomes a plain failure and so leads to the rollback; an exception that left the thread
    // function would end the process.
    WriteUpgradeLog(std::string("[TInstallThread.DoUpdateProduct]") + e.what());
    return false;
  }
}

bool TInstallThread::DoUpdateProducts() {
  try {
    for (int i = 0; i < products_->Count(); ++i) {
      products_->SetCurrentIndex(i);
      const IInstallProduct product = products_->Items(i);
      currentProduct_ = product.get();
      // A stop between two products counts as a failure, so the products already installed are
      // rolled back.
      if (stopRequested_) {
        WriteUpgradeLog(kCancelledText);
        return false;
      }
      if (!DoUpdateProduct(product)) return false;
    }
    return true;
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TInstallThread.DoUpdateProducts]") + e.what());
    return false;
  }
}

void TInstallThread::DoRestoreProducts() {
  try {
    // Newest first. Once a product cannot be undone, the earlier ones stay
    // as they are: their old files under its new ones would be overwritten
    // by its backups when a recovery finishes its undo.
    bool held = false;
    for (int i = products_->Count() - 1; i >= 0; --i) {
      products_->SetCurrentIndex(i);
      const IInstallProduct product = products_->Items(i);
      if (!Passes(product) || product->State() == 0) continue;
      // With products 0, 1 and 2, if 2 is undone and 1 fails, 0 is only kept for recovery. held is
      // not reset within the run.
      if (held) {
        product->KeepForRecovery();
      } else if (product->RestoreUpdate() < 0) {
        held = true;
      }
    }
    products_->SetCurrentIndex(-1);
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TInstallThread.DoRestoreProducts]") + e.what());
  }
}

void TInstallThread::DoFinishProducts(bool deleteFiles) {
  try {
    for (int i = 0; i < products_->Count(); ++i) {
      const IInstallProduct product = products_->Items(i);
      if (!Passes(product)) continue;
      products_->SetCurrentIndex(i);
      // Set again here because products behind a failed one never reached DoUpdateProduct in this
      // run.
      product->SetOnNotify([this](int code, TInstallProduct* p, TInstallFile* s) { DoNotify(code, p, s); });
      product->FinishUpdate(deleteFiles, deleteFiles);
    }
  } catch (const std::exception& e) {
    WriteUpgradeLog(std::string("[TInstallThread.DoRestoreProducts]") + e.what());
  }
}

// ---- TInstallManager ------------------------------------------------------------

TInstallManager::TInstallManager(std::string name)
    : FName(std::move(name)), FProducts(std::make_shared<TInstallProducts>()) {}

// The thread works on FProducts and calls back into this object, so it must be gone first.
// StopInstall also clears FInstalling, without which Clear would do nothing.
TInstallManager::~TInstallManager() {
  StopInstall();
  Clear();
}

IInstallManager NewInstallManager(const std::string& registrationId) {
  return std::make_shared<TInstallManager>(registrationId);
}

void TInstallManager::DoInstallNotify(int code, TInstallProduct* product, TInstallFile* step) {
  if (FOnInstallNotify) {
    // An exception from the callback is logged and goes no further, so a listener cannot make the
    // install fail.
    try {
      FOnInstallNotify(code, product, step);
    } catch (const std::exception& e) {
      WriteUpgradeLog(std::string("[TInstallManager.DoInstallNotify]") + e.what());
    } catch (...) {
      WriteUpgradeLog("[TInstallManager.DoInstallNotify]unknown exception");
    }
  }
  if (code == inError) FHadError = true;
  // Cleared after the callback: an InstallProduct called from within the inRunEnd notice is still
  // refused as busy.
  if (code == inRunEnd) FInstalling = false;
}

// Only builds the product and hangs it under its parent; AddProduct registers it. On failure
// `product` is set all the same, but the parent has not taken it.
int TInstallManager::CreateProduct(const std::string& name, const std::string& packageFile,
                                   const std::string& installPath, bool isContainer, const IInstallProduct& parent,
                                   IInstallProduct& product) {
  FErrorMsg.clear();
  product = std::make_shared<TInstallProduct>(name, installPath, packageFile, parent.get(), isContainer);
  if (parent && parent->AddSubProduct(product) < 0) {
    FErrorMsg = parent->ErrorMsg();
    return -1;
  }
  return 0;
}

int TInstallManager::Clear() {
  FErrorMsg.clear();
  // During an install everything stays in place, and the result is 0 all the same.
  if (FInstalling) return 0;
  std::lock_guard lock(FLock);
  FProducts->Clear();
  FOnInstallNotify = nullptr;
  return 0;
}

int TInstallManager::AddProduct(const IInstallProduct& product) { return InsertProduct(FProducts->Count(), product); }

int TInstallManager::InsertProduct(int index, const IInstallProduct& product) {
  FErrorMsg.clear();
  try {
    if (FInstalling) {
      FErrorMsg = kInstallBusyText;
      return -1;
    }
    // DeleteProduct and InstallProduct find products by name, so a name may be registered only
    // once.
    if (FProducts->IndexOfName(product->ProductName()) >= 0) {
      FErrorMsg = fmt::format("产品[{}]已注册，不能重复注册！", product->ProductName());
      return -1;
    }
    std::lock_guard lock(FLock);
    FProducts->Insert(index, product);
    return 0;
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallManager.InsertProduct]") + e.what();
    WriteUpgradeLog(FErrorMsg);
    return -1;
  }
}

int TInstallManager::DeleteProduct(const std::string& name) {
  FErrorMsg.clear();
  if (FInstalling) {
    FErrorMsg = kInstallBusyText;
    return -1;
  }
  std::lock_guard lock(FLock);
  const int index = FProducts->IndexOfName(name);
  // An unknown name is no error.
  if (index >= 0) FProducts->Delete(index);
  return 0;
}

int TInstallManager::InstallProduct(const std::string& name) {
  FErrorMsg.clear();
  try {
    if (FProducts->Count() == 0) {
      FErrorMsg = "没有可安装的产品。";
      return -1;
    }
    if (!name.empty() && FProducts->IndexOfName(name) < 0) {
      FErrorMsg = fmt::format("产品[{}]尚未进行安装注册，不能执行安装操作。", name);
      return -1;
    }
    if (FInstalling) {
      FErrorMsg = kInstallBusyText;
      return -1;
    }
    // Sorted only after the busy check, since a running thread walks this same list by index.
    FProducts->Sort();
    // Joins and frees the thread of an earlier run. It has to come before FInstalling is set,
    // because it clears that flag.
    StopInstall();
    FInstalling = true;
    FHadError = false;
    FThread = std::make_unique<TInstallThread>(*this, FProducts, name, FDeleteWorkFiles);
    FThread->Start();
    return 0;
  } catch (const std::exception& e) {
    FErrorMsg = std::string("[TInstallManager.InstallProduct]") + e.what();
    WriteUpgradeLog(FErrorMsg);
    // The thread did not start, so no inRunEnd will come to clear the flag.
    FInstalling = false;
    return -1;
  }
}

int TInstallManager::StopInstall() {
  if (FThread) {
    // Cancel reaches the product being installed; the stop request is what DoUpdateProducts checks
    // between products.
    if (TInstallProduct* current = FThread->CurrentProduct()) current->Cancel();
    FThread->Stop();
    const bool onMain = platform::IsMainThread();
    while (FThread->Running()) {
      // Work queued for the main thread must go on while it waits here; an install thread waiting
      // for such work would otherwise never finish.
      if (onMain) platform::ProcessMainThreadQueue();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    try {
      FThread.reset();
    } catch (const std::exception& e) {
      WriteUpgradeLog(std::string("线程结束错误: ") + e.what());
    }
  }
  FInstalling = false;
  return 0;
}

}  // namespace voreltabgup
