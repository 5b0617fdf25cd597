/*
 * Keeps changes to environment variables in a locked map beside the environment the process
 * started with. Set writes only to the map, Get looks there before it asks getenv, and Snapshot
 * merges both into one list; all three take the same lock around their use of the map.
 */
#include "platform/Environment.h"

#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace platform::env {
namespace {

struct TOverlay {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> values;
};

TOverlay& Overlay() {
  // Never deleted, so code that runs during static destruction can still use it.
  static TOverlay* overlay = new TOverlay;  // used until the very end
  return *overlay;
}

bool ValidName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> Get(std::string_view name) {
  if (!ValidName(name)) return std::nullopt;
  {
    TOverlay& o = Overlay();
    std::lock_guard guard(o.lock);
    const auto it = o.values.find(name);
    if (it != o.values.end()) return it->second;
  }
  // getenv needs a terminated string, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool Exists(std::string_view name) { return Get(name).has_value(); }

bool Set(std::string_view name, std::string_view value) {
  if (!ValidName(name) || value.find('\0') != std::string_view::npos) return false;
  TOverlay& o = Overlay();
  std::lock_guard guard(o.lock);
  o.values.insert_or_assign(std::string(name), std::string(value));
  return true;
}

std::vector<std::string> Snapshot() {
  TOverlay& o = Overlay();
  std::lock_guard guard(o.lock);
  std::vector<std::string> entries;
  std::map<std::string, bool, std::less<>> seen;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    const auto it = o.values.find(name);
    if (it != o.values.end()) {
      // The first entry of a changed name takes the new value in its place; further entries of
      // that name are dropped.
      if (seen.emplace(name, true).second) entries.push_back(name + "=" + it->second);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  // What was not met above is new, and follows in the map's sorted order.
  for (const auto& [name, value] : o.values) {
    if (seen.find(name) == seen.end()) entries.push_back(name + "=" + value);
  }
  return entries;
}

}  // namespace platform::env
