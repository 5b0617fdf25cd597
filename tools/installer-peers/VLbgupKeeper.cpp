// The watched-program registry: registers and unregisters a program in
// VLbgupKeeper.cfg beside the library, through the upgrade foundations'
// keeper list (shared with the other processes that change it).
#include "QPUpdate/common/f_VoreltabgupDispatch.h"
#include "platform/Export.h"
#include "platform/KnownPaths.h"
#include "platform/Paths.h"

namespace {

qpupdate::TVoreltabgupDispatch Keeper() {
  const auto dir = platform::ModuleDir(reinterpret_cast<const void*>(&Keeper));
  return qpupdate::TVoreltabgupDispatch(dir / qpupdate::kKeeperFileName, platform::known::VoreltaRoot());
}

}  // namespace

VL_EXPORT bool RegisterVoreltabgupIntf(const char* exePath, const char* productId) {
  try {
    if (exePath == nullptr || productId == nullptr) return false;
    auto keeper = Keeper();
    keeper.LoadRegisterInfoFromFile();
    return keeper.RegisterAndCount(exePath, productId);
  } catch (...) {
    return false;
  }
}

VL_EXPORT bool UnregisterVoreltabgupIntf(const char* exePath) {
  try {
    if (exePath == nullptr) return false;
    auto keeper = Keeper();
    keeper.LoadRegisterInfoFromFile();
    return keeper.UnregisterVoreltabgup(exePath);
  } catch (...) {
    return false;
  }
}
