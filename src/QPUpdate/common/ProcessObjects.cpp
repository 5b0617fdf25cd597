/*
 * Tears down the process-wide objects in one fixed sequence, managers first and the settings they
 * draw on last.
 */
#include "QPUpdate/common/ProcessObjects.h"

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_QPEnvUpdate.h"
#include "QPUpdate/common/f_QPServiceConfig.h"
#include "QPUpdate/common/f_UpdateCacheMgr.h"
#include "QPUpdate/common/f_UpdateGather.h"
#include "QPUpdate/common/f_UpdateProgress.h"
#include "QPUpdate/common/f_VoreltabgupDispatch.h"

namespace qpupdate {

void ReleaseProcessObjects() {
  // The managers log while they go, so the log settings are forgotten last.
  ReleaseVoreltabgupDispatch();
  ReleaseServiceCfg();
  ReleaseUpgradeRegMgr();
  ReleaseProgressReader();
  ResetUpdateCacheMgr();
  ResetUpdateGather();
  ReleaseQPEnvUpdate();
  // Puts the platform's own sources back, so that sources set in their place do not outlast the
  // release.
  SetUpdateRootSources(PlatformUpdateRootSources());
  ResetUpgradeLog();
}

}  // namespace qpupdate
