/*
 * Stands in for the message box where there is no display: whatever the kind, the text is logged
 * and Cancel returned at once.
 */
#include "QPUpdate/Voreltabgup/ServiceInterfaces.h"

#include "QPUpdate/common/UpgradeLog.h"

namespace voreltabgup {

using qpupdate::WriteUpgradeLog;

DialogResult THeadlessDialogs::ShowMessage(MessageKind, const std::string& text) {
  WriteUpgradeLog("没有显示器，不显示提示框: " + text);
  return DialogResult::Cancel;
}

}  // namespace voreltabgup
