// Text helpers of the scheduler's plan parser.
#pragma once

#include <string>
#include <string_view>

namespace push {

// The part of `text` before the first `sub`; empty when `sub` is missing or
// stands at the start.
std::string StrBefore(std::string_view sub, std::string_view text);

// The part of `text` after the first `sub`; empty when `sub` is missing.
std::string StrAfter(std::string_view sub, std::string_view text);

}  // namespace push
