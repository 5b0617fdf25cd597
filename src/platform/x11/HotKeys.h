// Global hot keys as key grabs on the root window, standing in for
// RegisterHotKey / UnregisterHotKey and WM_HOTKEY.
//
// Ids come from GlobalAddAtom, which stands in for the global atom table with
// the platform's registered-name table (platform::RegisterWindowMessage):
// the same name gives the same atom in every process of the user, from
// 0xC000 on, and a hot key's id is conventionally atom - 0xC000.
//
// Registering fails ("taken") when the X server refuses the grab because
// another client holds that key combination. A press of a registered key
// arrives through ReadEvents as a hot-key event with the id, the virtual key
// and the modifiers (MOD_* of Input.h). The registry has a connection of its
// own; a program watches fd() (a QSocketNotifier in a Qt program) and calls
// ReadEvents when it is readable.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

namespace platform::x11 {

uint32_t GlobalAddAtom(std::string_view name);
// The table keeps its names; deleting is accepted and has no effect.
void GlobalDeleteAtom(uint32_t atom);

struct HotKeyEvent {
  int id = 0;
  unsigned virtualKey = 0;
  unsigned modifiers = 0;
};

class HotKeys {
 public:
  // nullptr when the display cannot be opened.
  static std::unique_ptr<HotKeys> Create();
  HotKeys(const HotKeys&) = delete;
  HotKeys& operator=(const HotKeys&) = delete;
  ~HotKeys();  // releases every registration

  bool RegisterHotKey(int id, unsigned modifiers, unsigned virtualKey);
  bool UnregisterHotKey(int id);
  int fd() const;
  // The hot-key presses that arrived (does not wait).
  std::vector<HotKeyEvent> ReadEvents();

  struct Impl;

 private:
  explicit HotKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::x11
