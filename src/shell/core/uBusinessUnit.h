// The shell's page actions of the namespace `sys` and the start-up timings
// it reports. (The namespaces `msg` and `app` join this unit later.)
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "shell/core/uCustomAttributeUnit.h"

namespace shell {

// 32-bit milliseconds of the steady clock (wraps like a tick count).
uint32_t TickCount32();
// Process-wide timings in milliseconds, 0 until the start-up sets them:
// from the start tick to the first document-complete event of the main
// window, and to the end of the start-up sequence.
std::atomic<uint32_t>& StartTick();
std::atomic<uint32_t>& LoadTime();
std::atomic<uint32_t>& InitTime();

// `sys`: the pages' text cipher under the page key and the timings. No
// fields, so nothing to guard.
class TSys final : public TCefActionObject {
 public:
  bool InitEnvironment(TCallerContext* aContext);
  // Parameter 0 enciphered; "" without it or on an error.
  std::string EncryptStr(TCallerContext* aContext);
  // Parameter 0 deciphered; "" without it or on an error.
  std::string DecryptStr(TCallerContext* aContext);
  // "LoadTime" / "InitTime" (any case) in milliseconds; "0" otherwise.
  std::string Status(TCallerContext* aContext);
};

// Makes sure the action classes of this unit are part of the program (the
// dispatcher's InitAllModules calls it).
void LinkBusinessUnit();

}  // namespace shell
