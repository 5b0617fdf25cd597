/*
 * Holds back the end of the service while install runs are active, and quits the loop only once
 * however many requests arrive.
 */
#include "QPUpdate/Voreltabgup/f_ServiceExit.h"

#include "QPUpdate/common/UpgradeLog.h"

namespace voreltabgup {

void TServiceExit::RequestEnd() {
  endRequested_ = true;
  if (activeInstalls_ > 0) {
    qpupdate::WriteUpgradeLog("安装正在进行，安装结束后退出服务.");
    return;
  }
  if (quitting_) return;
  quitting_ = true;
  if (quitLoop_) quitLoop_();
}

void TServiceExit::EndInstallRun() {
  if (activeInstalls_ > 0) --activeInstalls_;
  // Repeats a request that was held back, now that no install is left.
  if (activeInstalls_ == 0 && endRequested_) RequestEnd();
}

}  // namespace voreltabgup
