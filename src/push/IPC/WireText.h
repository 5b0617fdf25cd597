// Texts as the pipe carries them: UTF-16LE bytes, no terminator, no BOM.
// Inside the system texts are UTF-8; names, ids and UnicodeString values are
// converted here and nowhere else.
#pragma once

#include <string>
#include <string_view>

namespace push::ipc {

// UTF-8 -> UTF-16LE bytes (two per code unit).
std::string ToWireText(std::string_view utf8);

// UTF-16LE bytes -> UTF-8; a trailing odd byte is ignored.
std::string FromWireText(std::string_view utf16le);

}  // namespace push::ipc
