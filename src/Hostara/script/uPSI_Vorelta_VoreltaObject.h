// The plug-in that lets scripts use TVoreltaParams.
#pragma once

#include <memory>

#include "Hostara/script/PSPlugins.h"

namespace pascalscript {

class Engine;

// Registers the class TVoreltaParams (ancestor TObject) with Count, AddV,
// GetV and SetV.
void RegisterVoreltaParams(Engine& engine);

std::unique_ptr<TPSPlugin> TPSImport_Vorelta_Classes();

}  // namespace pascalscript
