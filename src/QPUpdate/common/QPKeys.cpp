/*
 * Looks the key up in QPConfig.ini, falling back to a built-in text.
 */
#include "QPUpdate/common/QPKeys.h"

#include "QPUpdate/common/UpgradeLog.h"
#include "platform/IniFile.h"

namespace qpupdate {

std::string ProxyPasswordKey() {
  return platform::ini::ReadString(QPConfigPath(), "system", "proxyPasswordKey", "Q#m7}Tz2(pV!e9^K");
}

}  // namespace qpupdate
