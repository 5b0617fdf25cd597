// Registered classes, one table per process: the stand-in for the system's
// window classes, through which modules of one process hand each other a
// pointer-sized value (for example the address of a function table kept in
// a class's window-procedure field).
//
// Each module links its own copy of the platform layer, so the table lives
// in the small library libVLClassRegistry.so that every copy opens: first
// the one already loaded in the process (by its name), else the one beside
// the module holding this copy, else through the loader's search. Class
// names compare without case. A module is named by any address inside it
// (ModuleOf).
#pragma once

#include <string>

namespace platform {

// The identity of the module that holds `address` (its load base).
const void* ModuleOf(const void* address);

// Registers `name` for `module` with `value`; a global class is found by
// every module. False when the module already has the class, when a global
// class of that name exists, or when the table library cannot be opened.
bool RegisterClass(const std::string& name, void* value, const void* module, bool global);
// Removes the module's class; false when it had none.
bool UnregisterClass(const std::string& name, const void* module);
// The class as `module` sees it: its own, else a global one of any module.
bool FindClass(const std::string& name, const void* module, void** value = nullptr);

}  // namespace platform
