// Plain text onto the clipboard of the host's GUI application.
#pragma once

#include <string>

namespace vlnative {

// Puts `text` on the clipboard through the host's Qt GUI application, on
// its thread; false when the host has no GUI application.
bool CopyStrToClip(const std::u16string& text);

}  // namespace vlnative
