// Signatures the shell hands to pages and servers: the time stamp and the
// SHA-1 text they are made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

// Milliseconds since 1970-01-01 00:00 of the local date and time.
int64_t MillisSince1970();
// The upper-case hex SHA-1 of `text`'s bytes.
std::string Sha1Signature(std::string_view text);

}  // namespace shell
