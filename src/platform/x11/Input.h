// Simulated input through the XTEST extension: the cursor, the left mouse
// button and keys with modifiers, as a user would give them. Keys are named
// by Windows virtual-key codes (the codes guides and shortcuts use).
#pragma once

#include <cstdint>

namespace platform::x11 {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// Modifier bits of hot keys and key input (as RegisterHotKey takes them).
inline constexpr unsigned MOD_ALT = 0x0001;
inline constexpr unsigned MOD_CONTROL = 0x0002;
inline constexpr unsigned MOD_SHIFT = 0x0004;

bool GetCursorPos(Point* point);
bool SetCursorPos(int x, int y);
bool MouseLeftDown();
bool MouseLeftUp();
// Presses and releases the key with the modifiers held.
bool SendKey(unsigned virtualKey, unsigned modifiers);

// The X key symbol of a virtual key (0 when it has none), and back.
unsigned long VirtualKeyToKeySym(unsigned virtualKey);
unsigned KeySymToVirtualKey(unsigned long keysym);

}  // namespace platform::x11
