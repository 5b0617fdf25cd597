// The plug-in with the Windows type names scripts are written with.
#pragma once

#include <memory>

#include "Hostara/script/PSPlugins.h"

namespace pascalscript {

// HINST and HWND as Cardinal, PAnsiChar as PChar, and MakeIntAtomA,
// MakeIntAtomW and MakeIntAtom as PAnsiChar.
std::unique_ptr<TPSPlugin> TPSImport_VarTypeDef();

}  // namespace pascalscript
