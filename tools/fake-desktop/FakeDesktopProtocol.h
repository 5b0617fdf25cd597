// What the fake desktop answers, shared by the program and its callers
// (tests, the guide's main road).
//
// The list view answers the list-view messages on its X window (through the
// window's message-window property):
//   LVM_GETITEMCOUNT   the number of icons;
//   LVM_GETITEMTEXTA   wParam item index, lParam the remote address of an
//                      item record in the layout the desktop was started
//                      with; the label goes to the record's text pointer,
//                      at most capacity - 1 bytes and a NUL; answers the
//                      length, or 0 with nothing written for a bad index;
//   LVM_GETITEMRECT    wParam item index, lParam the remote address of a
//                      16-byte rectangle (left, top, right, bottom) that is
//                      overwritten; answers 1, or 0 with nothing written
//                      for a bad index.
// While item texts are muted, LVM_GETITEMTEXTA is held kMutedTextHoldMs
// (the desktop answers nothing else meanwhile, as a hung desktop would)
// and then answered 0 with no label written: senders that wait less get no
// answer at all.
// and these WM_COPYDATA commands (dwData), texts in the data:
#pragma once

#include <cstdint>

namespace fakedesktop {

inline constexpr uint32_t LVM_GETITEMCOUNT = 0x1004;
inline constexpr uint32_t LVM_GETITEMRECT = 0x100E;
inline constexpr uint32_t LVM_GETITEMTEXTA = 0x102D;

enum Command : uint64_t {
  kMoveIcon = 1,       // "index x y"; 1 when moved
  kAddIcon = 2,        // "label,x,y,RRGGBB"; the new index
  kRemoveIcon = 3,     // "index"; 1 when removed
  kRefuseMemory = 4,   // stop accepting memory blocks
  kAcceptMemory = 5,   // accept them again
  kClicksOn = 6,       // "index"; the clicks recorded on that icon
  kAllClicks = 7,      // all clicks recorded on icons
  kTextQueries = 8,    // LVM_GETITEMTEXTA messages answered so far
  kMuteTexts = 9,      // "1": stop answering item texts, "0": answer again
  kCountQueries = 10,  // LVM_GETITEMCOUNT messages answered so far
  kTextDelay = 11,     // "<ms>": how long each answered item text takes from now on; 1
  kAddIconsFirst = 12, // "n,label,x,y,RRGGBB": n icons "label 0".."label n-1" before all
                       // others, at once; the new item count
  kSlowTextOnce = 13, // "index,ms": the next answer of that item's text takes that long; 1
  kSlowCountOnce = 14, // "<ms>": the next answer of the item count takes that long; 1
  kAddIconsFirstAfterText = 15, // "index,n,label,x,y,RRGGBB": right after the next answer of that
                                // item's text, as kAddIconsFirst (before any other message); 1
  kQuickTexts = 16,    // "<ms>": the item texts, answered so far, whose message came sooner than
                       // that after the answer of the item text before it (the desktop's own clock)
  kRemoveIconsFirstAfterText = 17, // "index,n": right after the next answer of that item's text, the
                                   // first n icons are removed (before any other message); 1
  kRemoveIconsFirstAfterRect = 18, // "index,n": the same, right after the next answer of that item's
                                   // rectangle; 1
  kTextsAskedUnanswered = 19, // the item texts, answered so far, whose message came before the item
                              // text before it had been answered, with no item count asked between
                              // them: a sender that asked so went on without waiting for that answer
  kQuit = 99,
};

// Item record layouts: 32-bit (40 bytes) and 64-bit (44 bytes used).
struct ItemLayout {
  uint32_t size;
  uint32_t textPointerOffset;
  uint32_t textCapacityOffset;
};
inline constexpr ItemLayout kItem32{40, 20, 24};
inline constexpr ItemLayout kItem64{44, 24, 32};

inline constexpr int kIconSize = 72;
inline constexpr int kMutedTextHoldMs = 2000;

}  // namespace fakedesktop
