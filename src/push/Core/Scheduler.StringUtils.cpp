#include "push/Core/Scheduler.StringUtils.h"

namespace push {

std::string StrBefore(std::string_view sub, std::string_view text) {
  const size_t at = text.find(sub);
  if (at == std::string_view::npos) return {};
  return std::string(text.substr(0, at));
}

std::string StrAfter(std::string_view sub, std::string_view text) {
  const size_t at = text.find(sub);
  if (at == std::string_view::npos) return {};
  return std::string(text.substr(at + sub.size()));
}

}  // namespace push
