/*
 * Gives pages a text cipher and the start-up timings. The timings are process-wide atomics handed
 * out by reference, so the start-up can store them while Status reads them on a worker. Errors in
 * the cipher turn into empty text.
 */
#include "shell/core/uBusinessUnit.h"

#include <chrono>

#include "base/aes/AES.h"
#include "shell/core/uShellKeys.h"
#include "platform/TextConv.h"

namespace shell {

CEF_ACTION(TSys, "sys");
CEF_ACTION_METHOD(TSys, InitEnvironment, "", actALL);
CEF_ACTION_METHOD(TSys, EncryptStr, "Enc", actASync);
CEF_ACTION_METHOD(TSys, DecryptStr, "Dec", actASync);
CEF_ACTION_METHOD(TSys, Status, "", actASync);

void LinkBusinessUnit() {}

// Wraps after about 49.7 days. Unsigned subtraction still gives the right span across the wrap: 5
// - 4294967290 is 11.
uint32_t TickCount32() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
}

std::atomic<uint32_t>& StartTick() {
  // A local static is ready at its first use, even during static initialisation.
  static std::atomic<uint32_t> value{0};
  return value;
}

std::atomic<uint32_t>& LoadTime() {
  static std::atomic<uint32_t> value{0};
  return value;
}

std::atomic<uint32_t>& InitTime() {
  static std::atomic<uint32_t> value{0};
  return value;
}

namespace {
}  // namespace

bool TSys::InitEnvironment(TCallerContext* /*aContext*/) { return true; }

std::string TSys::EncryptStr(TCallerContext* aContext) {
  if (aContext == nullptr || aContext->ParamCount() < 1) return {};
  try {
    return aes::EncryptToHexText(aContext->ParamText(0), PageKey(), false, aes::kKeySize128);
  } catch (const std::exception&) {
    return {};
  }
}

std::string TSys::DecryptStr(TCallerContext* aContext) {
  if (aContext == nullptr || aContext->ParamCount() < 1) return {};
  // Text that can't be deciphered makes the page get "" instead of an exception.
  try {
    return aes::DecryptHexText(aContext->ParamText(0), PageKey(), false, aes::kKeySize128);
  } catch (const std::exception&) {
    return {};
  }
}

std::string TSys::Status(TCallerContext* aContext) {
  if (aContext == nullptr || aContext->ParamCount() < 1) return "0";
  const std::string name = aContext->ParamText(0);
  if (platform::SameText(name, "LoadTime")) return std::to_string(LoadTime().load());
  if (platform::SameText(name, "InitTime")) return std::to_string(InitTime().load());
  // An unknown name thus looks the same as a timing not yet set.
  return "0";
}

}  // namespace shell
