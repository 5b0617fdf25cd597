// gzip data inflated through zlib (kept apart: zlib's headers declare a
// global name `intf`).
#pragma once

#include <optional>
#include <string>

namespace hostara::native {

// The inflated bytes; nothing when the data is not one valid gzip stream.
std::optional<std::string> GunzipBytes(const std::string& data);

}  // namespace hostara::native
