// The page verbs of the local machine: files, folders, archives, links,
// special folders, drives, environment, registry, ini files, clipboard,
// digests and ciphers.
#pragma once

#include <functional>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

// Hands every verb of this group to `add` (name, adapter).
void AddLocalVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative
