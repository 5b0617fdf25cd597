#include "QPUpdate/common/ProcessObjects.h"

#include "QPUpdate/common/UpgradeLog.h"
#include "QPUpdate/common/f_QPEnvPublic.h"
#include "QPUpdate/common/f_QPEnvUpgradeRegMgr.h"
#include "QPUpdate/common/f_QPServiceConfig.h"
#include "QPUpdate/common/f_UpdateProgress.h"
#include "QPUpdate/common/f_VoreltabgupDispatch.h"

namespace qpupdate {

void ReleaseProcessObjects() {
  // The managers log while they go, so the log settings are forgotten last.
  ReleaseVoreltabgupDispatch();
  ReleaseServiceCfg();
  ReleaseUpgradeRegMgr();
  ReleaseProgressReader();
  SetUpdateRootSources(PlatformUpdateRootSources());
  ResetUpgradeLog();
}

}  // namespace qpupdate
