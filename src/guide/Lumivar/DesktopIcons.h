// Where the desktop's icons are: the desktop list view, found by the four
// look-ups over the window tree, and an icon's rectangle read from the list
// view's process through list-view messages and memory blocks reserved in
// that process.
//
// The icons of a real Linux desktop are not published anywhere; only a
// desktop that serves the list-view stand-in (the fake desktop) answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/x11/Windows.h"

namespace lumivar {

using platform::x11::XWindow;

inline constexpr uint32_t LVM_GETITEMCOUNT = 0x1004;
inline constexpr uint32_t LVM_GETITEMRECT = 0x100E;
inline constexpr uint32_t LVM_GETITEMTEXTA = 0x102D;
inline constexpr int LVIR_BOUNDS = 0;

// A rectangle by its edges (list-view client coordinates).
struct TIconRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TIconRect&) const = default;
};

// The desktop list view, cached until it is no window or no longer enabled.
class TDesktopListView {
 public:
  XWindow FindDesktopListView();
  void Forget() { cached_ = 0; }

  // The four look-ups, each alone (0 when it finds nothing).
  static XWindow LookUpFirstChild();
  static XWindow LookUpProgmanChain();
  static XWindow LookUpWalk();
  static XWindow LookUpWorkerW();

 private:
  XWindow cached_ = 0;
};

// The rectangle of the first icon labelled exactly `label`; false when there
// is no list view, the list view's process refuses its memory, or no icon
// has the label. A desktop that answers is asked for the labels up to the
// icon's, to its last icon when none has the label (while the item count
// holds, the icon last found is asked first), then for the icon's rectangle
// and its label once more (TDesktopIconScan); the first message left
// without an answer for kDesktopMessageLimit ends the look-up with false. That is no
// answer that the icon is missing: a caller that must tell the two apart
// runs a TDesktopIconScan, which ends such a look-up as TimedOut.
inline constexpr std::chrono::milliseconds kDesktopMessageLimit{500};
// The limit in force: kDesktopMessageLimit, unless widened by a test whose
// desktop answers and whose point is not a time-out (a loaded machine can
// answer a quick desktop's message later than the limit).
std::chrono::milliseconds DesktopMessageLimit();
void SetDesktopMessageLimit(std::chrono::milliseconds limit);
bool FindDesktopIcon(XWindow listView, const std::string& label, TIconRect* rect);

// A look-up that waits for a step's icon (the navigator's LocateTarget,
// outside Start and the slices) asks again while the desktop answers, yet
// too slowly for kDesktopMessageLimit: each try goes on
// at the item the last one left unanswered while the item count holds, so
// every try that gets further brings the look-up nearer its end, however
// long the desktop takes in all. It gives up after this many tries in a row
// that got no further (a desktop that answers its count and nothing else),
// or at once when the count gets no answer (the start's look-up leaves a
// slow desktop to tracking instead).
inline constexpr int kSlowDesktopTries = 3;

// The same look-up, run in slices: each Run goes on where the last one
// stopped and returns once the look-up has ended or `budget` has passed
// (after one message at least: the budget is looked at between any two
// messages, the opening's count, cached label and rectangle included). The
// list view's process stays open and its memory reserved until the scan
// ends or is destroyed. The icon whose label matched is asked for its
// rectangle, then for its label again: the scan is Found only when that
// label still matches, so the rectangle is never another icon's that took
// the place while the desktop answered (icons added or removed before it);
// otherwise it starts again from the count, as it does when the desktop
// answers that the item has no rectangle (it was the last, and icons
// before it went). A buffer in the desktop's process is read only after an
// answer that says it was written: a label answered 0 is no label. The item
// cache is read when the count is asked and written when the scan is Found.
// A scan that ends TimedOut leaves where it stood (process-wide, as the item
// cache): the next scan of the same label on the same list view goes on at
// the item left unanswered while the item count holds, and goes on past the
// last item to the ones before that point before it ends Missed (an icon
// removed and another added keep the count); it starts again from the
// first item (the cached index first) once the count has changed.
class TDesktopIconScan {
 public:
  enum class EState {
    Running,  // items are left
    Found,    // Rect() is the icon's
    Missed,   // every item asked, none labelled so
    Failed,   // no list view or process memory, or a message refused (no window)
    TimedOut, // a message left without an answer for kDesktopMessageLimit
  };
  TDesktopIconScan(XWindow listView, std::string label);
  ~TDesktopIconScan();
  TDesktopIconScan(const TDesktopIconScan&) = delete;
  TDesktopIconScan& operator=(const TDesktopIconScan&) = delete;

  EState Run(std::chrono::steady_clock::duration budget);
  EState State() const { return state_; }
  const TIconRect& Rect() const { return rect_; }
  XWindow ListView() const { return listView_; }
  const std::string& Label() const { return label_; }
  // The item count the desktop gave (-1 before it was asked).
  int Count() const { return count_; }
  // How far the scan got: the items from the first one whose labels have
  // been asked, by this scan or by the ones it went on from (counting on
  // past the last item when a scan that went on goes round to the first).
  int Reached() const { return next_; }

 private:
  struct Remote;
  EState End(EState state);
  void StartRound();

  XWindow listView_;
  std::string label_;
  std::unique_ptr<Remote> remote_;
  EState state_ = EState::Running;
  TIconRect rect_{};
  int count_ = -1;
  int cachedIndex_ = -1;  // the cached index, until its label was asked
  // Positions in the list counted on past its last item (item = position
  // modulo the count): the scan asks from start_ once round the list.
  int start_ = 0;
  int next_ = 0;          // the next position to ask
  int matched_ = -1;      // the item labelled so, until its label was asked again
  int matchedAt_ = -1;    // its position
  bool haveRect_ = false; // matchedRect_ is the matched item's rectangle
  TIconRect matchedRect_{};
};

// The slice the overlay gives a look-up at a time on the GUI thread (one
// message more at most: a desktop that does not answer costs one message
// limit).
inline constexpr std::chrono::milliseconds kIconScanSlice{10};

// The desktop's item count; -1 without an answer.
int DesktopItemCount(XWindow listView);

// The process-wide item cache: the item count and the index of the last
// icon found (count 0 and index -1 at start). The reset forgets an
// unfinished scan too.
struct TDesktopItemCache {
  int Count = 0;
  int Index = -1;
};
TDesktopItemCache DesktopItemCache();
void ResetDesktopItemCache();

// Whether the item records use the 64-bit layout (decided once per process).
bool DesktopItems64Bit();

}  // namespace lumivar
