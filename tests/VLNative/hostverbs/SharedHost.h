// The one test host of a test program: the plug-in is loaded once per
// process, as in the framework, and stays loaded until the process ends.
#pragma once

#include "VLNative/host/VLNativeTestHost.h"

namespace vlhost {

inline vltest::VLNativeHost& SharedHost() {
  static vltest::VLNativeHost* host = new vltest::VLNativeHost();
  return *host;
}

}  // namespace vlhost
