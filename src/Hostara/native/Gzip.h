// gzip data inflated through zlib (kept apart: zlib's headers declare a
// global name `intf`).
#pragma once

#include <optional>
#include <string>

namespace hostara::native {

// The inflated bytes of every member, one after the other (as zcat gives
// them); nothing when a member is damaged or cut short.
std::optional<std::string> GunzipBytes(const std::string& data);

}  // namespace hostara::native
