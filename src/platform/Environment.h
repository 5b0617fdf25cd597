// The process environment as the programs see it, with changes that never
// touch the C library's environment.
//
// setenv beside a getenv of another thread (the C library's own included)
// can crash the process, so changes go into a locked overlay instead: reads
// here look at the overlay first, then at the environment the process
// started with, and every program started through Process.h inherits the
// merged environment. Code that calls getenv directly does not see the
// overlay.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::env {

// The variable's value (overlay first); nothing when it is not set.
std::optional<std::string> Get(std::string_view name);
bool Exists(std::string_view name);
// Sets the variable in the overlay (an empty value is a set, empty
// variable). False for an empty name or one holding "=" or NUL, and for a
// value holding NUL.
bool Set(std::string_view name, std::string_view value);
// The merged environment as "NAME=value" entries: the process's own entries
// with overlay values in place, then the overlay's new names.
std::vector<std::string> Snapshot();

}  // namespace platform::env
