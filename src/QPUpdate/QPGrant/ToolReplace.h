// Putting a staged helper tool in place: "zorvanenew" over "zorvane" (the
// automatic-upgrade tool) and "plimsornew" over "plimsor" (the offline-
// upgrade tool), both in the library folder. The staged file is copied over
// the old one in place, so a tool that is running makes the copy fail
// ("text file busy"); the warning is shown and both files stay for the next
// exchange.
#pragma once

#include <string_view>

namespace qpupdate {

inline constexpr std::string_view kZorvaneWarning =
    "系统检测到有新的自动升级程序[zorvanenew.exe]，请手动替换现有的自动升级程序[zorvane.exe]！";
inline constexpr std::string_view kPlimsorWarning =
    "系统检测到有新的离线升级工具[plimsornew.exe]，请检查离线升级工具是否正在运行，如果正在运行，请先关闭该程序！";

// True when nothing was staged or the replacement succeeded.
bool ReplaceZorvane();
bool ReplacePlimsor();

}  // namespace qpupdate
