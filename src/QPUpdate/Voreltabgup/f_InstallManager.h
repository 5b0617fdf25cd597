// The install manager of one registered client: it keeps the client's
// install products, installs them on one install thread in SortKey order,
// rolls back every started product in reverse when one fails, cleans up and
// reports every stage to one handler while holding its lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "QPUpdate/Voreltabgup/f_InstallProduct.h"

namespace voreltabgup {

inline constexpr const char* kInstallBusyText = "目前已处在安装过程中，请等待该安装过程完毕后在请求安装。";

class TInstallManager;

// The thread of one install run.
class TInstallThread {
 public:
  TInstallThread(TInstallManager& manager, IInstallProducts products, std::string filter, bool deleteWorkFiles);
  ~TInstallThread();  // waits for the thread's end
  void Start();
  void Stop() { stopRequested_ = true; }
  bool Running() const { return running_; }
  TInstallProduct* CurrentProduct() const { return currentProduct_; }

 private:
  void Execute();
  void DoNotify(int code, TInstallProduct* product, TInstallFile* step);
  bool Passes(const IInstallProduct& product) const;
  bool DoUpdateProducts();
  bool DoUpdateProduct(const IInstallProduct& product);
  void DoRestoreProducts();
  void DoFinishProducts(bool deleteFiles);

  TInstallManager& manager_;
  IInstallProducts products_;
  std::string filter_;
  bool deleteWorkFiles_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
  std::atomic<TInstallProduct*> currentProduct_{nullptr};
  bool restored_ = false;
  std::thread thread_;
};

class TInstallManager {
 public:
  explicit TInstallManager(std::string name);
  ~TInstallManager();

  const std::string& ErrorMsg() const { return FErrorMsg; }
  bool HadError() const { return FHadError; }
  const std::string& Name() const { return FName; }
  bool Installing() const { return FInstalling; }
  const IInstallProducts& Products() const { return FProducts; }
  bool DeleteWorkFiles() const { return FDeleteWorkFiles; }
  const TInstallNotifyEvent& OnInstallNotify() const { return FOnInstallNotify; }
  void SetName(const std::string& v) { FName = v; }
  void SetDeleteWorkFiles(bool v) { FDeleteWorkFiles = v; }
  void SetOnInstallNotify(TInstallNotifyEvent v) { FOnInstallNotify = std::move(v); }
  void SetHadError(bool v) { FHadError = v; }

  int CreateProduct(const std::string& name, const std::string& packageFile, const std::string& installPath,
                    bool isContainer, const IInstallProduct& parent, IInstallProduct& product);
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  int Clear();
  int AddProduct(const IInstallProduct& product);
  int InsertProduct(int index, const IInstallProduct& product);
  int DeleteProduct(const std::string& name);
  int InstallProduct(const std::string& name);
  // Stops and releases the thread of the current or last run. While it
  // waits on the main thread, it runs the main thread's queued work, so a
  // handler waiting for the main thread cannot hold the stop up.
  int StopInstall();

 private:
  friend class TInstallThread;
  void DoInstallNotify(int code, TInstallProduct* product, TInstallFile* step);

  std::string FName;
  std::string FErrorMsg;
  std::atomic<bool> FInstalling{false};
  std::atomic<bool> FHadError{false};
  std::unique_ptr<TInstallThread> FThread;
  IInstallProducts FProducts;
  TInstallNotifyEvent FOnInstallNotify;
  bool FDeleteWorkFiles = true;
  std::recursive_mutex FLock;
};
using IInstallManager = std::shared_ptr<TInstallManager>;

IInstallManager NewInstallManager(const std::string& registrationId);

}  // namespace voreltabgup
