// Small routines the shell shares with the framework: the typed parameter
// JSON of page answers, the module folder, ending the own process and the
// daily log (switched off in the shell).
#pragma once

#include <string>
#include <vector>

#include "Hostara/core/TypedJson.h"

namespace shell {

// {"paramTypes":[...],"paramValues":[...]}; raises "not support type: %d".
std::string PackCallParams(const std::vector<hostara::TVarRec>& values);

// Folder of the module that holds the shell's code, with a trailing "/".
std::string GetModulePath();

// Ends the own process at once with exit status 255; does not return.
[[noreturn]] void TerminateSelf();

// The framework's daily log routine; the shell's build has it switched
// off, so it writes nothing.
void WriteDailyLog(const std::string& text);

}  // namespace shell
