// The page verbs of processes, programs, libraries and system information.
#pragma once

#include <functional>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

// Hands every verb of this group to `add` (name, adapter).
void AddHostVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative
