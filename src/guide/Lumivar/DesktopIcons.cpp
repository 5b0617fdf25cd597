#include "guide/Lumivar/DesktopIcons.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <optional>

#include "guide/nav/NavConfig.h"
#include "platform/ProcessMemory.h"
#include "platform/SystemInfo.h"
#include "platform/TextEdit.h"
#include "platform/x11/WindowMessages.h"

namespace lumivar {
namespace x11 = platform::x11;
namespace {
using namespace std::chrono_literals;

constexpr size_t kTextCapacity = 512;

std::atomic<int64_t> g_messageLimitMs{kDesktopMessageLimit.count()};

// One list-view message, answered within the message limit or not at all:
// look-ups run on the GUI thread, so a hung desktop must cost the overlay a
// short pause, not its liveliness.
platform::SendResult SendToListView(XWindow listView, uint32_t message, uint64_t wParam, int64_t lParam) {
  return x11::SendMessageTimeout(listView, message, wParam, lParam, DesktopMessageLimit());
}

// Class names compared as window look-ups compare them: without ASCII case.
bool ClassIs(XWindow window, const char* className) {
  return ::strcasecmp(x11::WindowClass(window).c_str(), className) == 0;
}

// A class name as read by name (at most 255 characters), trimmed.
std::string ReadClass(XWindow window) { return platform::Trim(x11::WindowClass(window).substr(0, 255)); }

XWindow FindTopLevel(const char* className, const char* title = nullptr) {
  for (XWindow window : x11::TopLevelWindows()) {
    if (ClassIs(window, className) && (title == nullptr || x11::WindowTitle(window) == title)) return window;
  }
  return 0;
}

XWindow FindChild(XWindow parent, const char* className, const char* title = nullptr) {
  if (parent == 0) return 0;
  for (XWindow window : x11::ChildWindows(parent)) {
    if (ClassIs(window, className) && (title == nullptr || x11::WindowTitle(window) == title)) return window;
  }
  return 0;
}

XWindow FirstChild(XWindow window) {
  if (window == 0) return 0;
  auto children = x11::ChildWindows(window);
  return children.empty() ? 0 : children.front();
}

TDesktopItemCache g_cache;

// Where the last look-up that ran out of time stood: the item it waited
// for (or the icon whose rectangle it waited for), in a list of `count`
// items, as a position that goes on counting past the last item (a look-up
// goes round the list once from where it starts). The next look-up of the
// label goes on from there while the count holds, rather than asking every
// label before it again: on a loaded machine a long scan would otherwise
// never get past its first late answer.
struct TUnfinishedScan {
  XWindow listView = 0;
  std::string label;
  int count = -1;
  int at = 0;
};
TUnfinishedScan g_unfinished;

// Memory reserved in the list view's process for one look-up, released on
// every path by the destructor.
class RemoteBlocks {
 public:
  explicit RemoteBlocks(std::unique_ptr<platform::RemoteProcess> process) : process_(std::move(process)) {}
  RemoteBlocks(const RemoteBlocks&) = delete;
  RemoteBlocks& operator=(const RemoteBlocks&) = delete;
  ~RemoteBlocks() {
    for (platform::RemoteAddress block : blocks_) platform::VirtualFreeEx(*process_, block);
  }
  platform::RemoteAddress Reserve(size_t size) {
    const platform::RemoteAddress block = platform::VirtualAllocEx(*process_, size);
    if (block != 0) blocks_[count_++] = block;
    return block;
  }
  const platform::RemoteProcess& process() const { return *process_; }

 private:
  std::unique_ptr<platform::RemoteProcess> process_;
  std::array<platform::RemoteAddress, 3> blocks_{};
  size_t count_ = 0;
};

struct ItemAddresses {
  platform::RemoteAddress item = 0, text = 0, rect = 0;
};

// Lays the item record out in the list view's process: sub-item 0, the text
// pointer and the text capacity.
std::optional<ItemAddresses> PrepareItem(RemoteBlocks& blocks) {
  ItemAddresses a;
  if (DesktopItems64Bit()) {
    a.item = blocks.Reserve(44);
    a.text = blocks.Reserve(kTextCapacity);
    a.rect = blocks.Reserve(16);
    if (a.item == 0 || a.text == 0 || a.rect == 0) return std::nullopt;
    std::array<char, 44> record{};
    const uint64_t pointer = a.text;  // high half 0
    const int32_t capacity = kTextCapacity;
    std::memcpy(record.data() + 24, &pointer, sizeof pointer);
    std::memcpy(record.data() + 32, &capacity, sizeof capacity);
    if (!platform::WriteProcessMemory(blocks.process(), a.item, record.data(), record.size())) return std::nullopt;
  } else {
    const platform::RemoteAddress block = blocks.Reserve(1064);
    if (block == 0) return std::nullopt;
    a.item = block;
    a.text = block + 40;
    a.rect = a.text + 515;
    std::array<char, 40> record{};
    const uint32_t pointer = a.text;
    const int32_t capacity = kTextCapacity;
    std::memcpy(record.data() + 20, &pointer, sizeof pointer);
    std::memcpy(record.data() + 24, &capacity, sizeof capacity);
    if (!platform::WriteProcessMemory(blocks.process(), a.item, record.data(), record.size())) return std::nullopt;
  }
  return a;
}

// The label of item `index`, read within its 512 bytes. The desktop answers
// the label's length; an answer of 0 wrote nothing (no item at that index
// any more), and the text block may still hold a label asked before: only
// the answered length is read, and 0 is no label. `sent`: how the message
// went.
std::optional<std::string> ItemText(XWindow listView, RemoteBlocks& blocks, const ItemAddresses& a, int index,
                                    platform::SendStatus* sent) {
  const platform::SendResult answer = SendToListView(listView, LVM_GETITEMTEXTA, static_cast<uint64_t>(index), a.item);
  *sent = answer.status;
  if (*sent != platform::SendStatus::Ok) return std::nullopt;
  if (answer.result <= 0) return std::string();
  std::array<char, kTextCapacity> text{};
  const size_t length = std::min(static_cast<size_t>(answer.result), text.size());
  if (!platform::ReadProcessMemory(blocks.process(), a.text, text.data(), length)) return std::nullopt;
  return std::string(text.data(), ::strnlen(text.data(), length));
}

// What the desktop gave for an item's rectangle.
enum class ERectAnswer {
  Rect,    // the item's rectangle
  NoItem,  // answered 0: no item at that index (any more), nothing written
  None,    // no answer (see `sent`), or the block could not be written or read
};

// The rectangle of item `index` into `rect`. The block holds the bounds
// code until the desktop writes the edges, so it is read only after an
// answer that says they were written.
ERectAnswer ItemRect(XWindow listView, RemoteBlocks& blocks, const ItemAddresses& a, int index, TIconRect* rect,
                     platform::SendStatus* sent) {
  const int32_t code[4] = {LVIR_BOUNDS, 0, 0, 0};
  *sent = platform::SendStatus::Failed;
  if (!platform::WriteProcessMemory(blocks.process(), a.rect, code, sizeof code)) return ERectAnswer::None;
  const platform::SendResult answer = SendToListView(listView, LVM_GETITEMRECT, static_cast<uint64_t>(index), a.rect);
  *sent = answer.status;
  if (*sent != platform::SendStatus::Ok) return ERectAnswer::None;
  if (answer.result == 0) return ERectAnswer::NoItem;
  int32_t edges[4] = {};
  if (!platform::ReadProcessMemory(blocks.process(), a.rect, edges, sizeof edges)) return ERectAnswer::None;
  *rect = TIconRect{edges[0], edges[1], edges[2], edges[3]};
  return ERectAnswer::Rect;
}

}  // namespace

std::chrono::milliseconds DesktopMessageLimit() { return std::chrono::milliseconds(g_messageLimitMs.load()); }

void SetDesktopMessageLimit(std::chrono::milliseconds limit) { g_messageLimitMs.store(limit.count()); }

XWindow TDesktopListView::LookUpFirstChild() { return FirstChild(FirstChild(FindTopLevel("progman"))); }

XWindow TDesktopListView::LookUpProgmanChain() {
  return FindChild(FindChild(FindTopLevel("Progman"), "SHELLDLL_DefView"), "SysListView32");
}

XWindow TDesktopListView::LookUpWalk() {
  const auto top = x11::TopLevelWindows();
  XWindow start = 0;
  size_t at = 0;
  for (; at < top.size(); ++at) {
    if (ClassIs(top[at], "Progman") && x11::WindowTitle(top[at]) == "Program Manager") {
      start = top[at];
      break;
    }
  }
  if (start == 0) return 0;
  if (FirstChild(start) == 0) {
    start = 0;
    for (++at; at < top.size(); ++at) {  // the windows below, in z-order
      if (ReadClass(top[at]) == "WorkerW" && FirstChild(top[at]) != 0) {
        start = top[at];
        break;
      }
    }
    if (start == 0) return 0;
  }
  XWindow window = start;
  if (ReadClass(window) != "SHELLDLL_DefView") window = FirstChild(window);
  if (window == 0) return 0;
  // Through the siblings (from this one on) to the view.
  const auto siblings = x11::ChildWindows(x11::ParentWindow(window));
  XWindow view = 0;
  bool reached = false;
  for (XWindow sibling : siblings) {
    if (sibling == window) reached = true;
    if (reached && ReadClass(sibling) == "SHELLDLL_DefView") {
      view = sibling;
      break;
    }
  }
  if (view == 0) return 0;
  for (XWindow child : x11::ChildWindows(view)) {
    if (ReadClass(child) == "SysListView32") return child;
  }
  return 0;
}

XWindow TDesktopListView::LookUpWorkerW() {
  for (XWindow window : x11::TopLevelWindows()) {
    if (!ClassIs(window, "WorkerW") || !x11::WindowTitle(window).empty()) continue;
    const XWindow view = FindChild(window, "SHELLDLL_DefView");
    if (view != 0) return FindChild(view, "SysListView32", "FolderView");
  }
  return 0;
}

XWindow TDesktopListView::FindDesktopListView() {
  if (cached_ != 0 && (!x11::IsWindow(cached_) || !x11::IsWindowEnabled(cached_))) cached_ = 0;
  if (cached_ != 0) return cached_;
  XWindow found = LookUpFirstChild();
  if (found == 0) found = LookUpProgmanChain();
  if (found == 0) found = LookUpWalk();
  if (found == 0) found = LookUpWorkerW();
  cached_ = found;
  return found;
}

bool DesktopItems64Bit() {
  static const bool is64 = [] {
    bool wow64 = false;
    if (!platform::IsWow64Process(platform::CurrentProcessId(), &wow64) || !wow64) return false;
    platform::NativeSystemInfo info;
    platform::GetNativeSystemInfo(&info);
    return info.processorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64 ||
           info.processorArchitecture == platform::PROCESSOR_ARCHITECTURE_IA64;
  }();
  return is64;
}

TDesktopItemCache DesktopItemCache() { return g_cache; }
void ResetDesktopItemCache() {
  g_cache = TDesktopItemCache{};
  g_unfinished = TUnfinishedScan{};
}

struct TDesktopIconScan::Remote {
  explicit Remote(std::unique_ptr<platform::RemoteProcess> process) : blocks(std::move(process)) {}
  RemoteBlocks blocks;
  ItemAddresses addresses;
};

TDesktopIconScan::TDesktopIconScan(XWindow listView, std::string label)
    : listView_(listView), label_(std::move(label)) {}

TDesktopIconScan::~TDesktopIconScan() = default;

// How a look-up that got no usable answer ends: a message the desktop did
// not answer in time is not an answer that the icon is missing.
static TDesktopIconScan::EState Unanswered(platform::SendStatus sent) {
  return sent == platform::SendStatus::TimedOut ? TDesktopIconScan::EState::TimedOut
                                                : TDesktopIconScan::EState::Failed;
}

TDesktopIconScan::EState TDesktopIconScan::End(EState state) {
  state_ = state;
  if (state == EState::TimedOut) {
    // Unanswered before the count came, the look-up learnt nothing new.
    if (count_ >= 0) g_unfinished = TUnfinishedScan{listView_, label_, count_, matched_ >= 0 ? matchedAt_ : next_};
  } else if (g_unfinished.listView == listView_ && g_unfinished.label == label_) {
    g_unfinished = TUnfinishedScan{};
  }
  remote_.reset();  // the memory and the process go back at once
  return state;
}

// Where a scan starts once it has the item count: a look-up of the label
// that ran out of time is taken up at the item it waited for while the
// count holds (it asked the cached index and the items before in vain);
// otherwise the cached index is asked first while the count holds. The
// items before the resume point are asked again before the icon counts as
// missing: an icon removed and another added while the look-up waited keep
// the count and may have moved the label there.
void TDesktopIconScan::StartRound() {
  const TUnfinishedScan& unfinished = g_unfinished;
  start_ = next_ = 0;
  cachedIndex_ = -1;
  matched_ = matchedAt_ = -1;
  haveRect_ = false;
  if (unfinished.listView == listView_ && unfinished.label == label_ && unfinished.count == count_ &&
      unfinished.at > 0 && count_ > 0) {
    start_ = next_ = unfinished.at;
  } else {
    cachedIndex_ = g_cache.Count == count_ && g_cache.Index >= 0 && g_cache.Index < count_ ? g_cache.Index : -1;
  }
}

TDesktopIconScan::EState TDesktopIconScan::Run(std::chrono::steady_clock::duration budget) {
  if (state_ != EState::Running) return state_;
  const auto now = std::chrono::steady_clock::now();
  const auto until = budget >= std::chrono::steady_clock::time_point::max() - now
                         ? std::chrono::steady_clock::time_point::max()
                         : now + budget;
  // Every message may take a message limit: the budget is looked at after
  // each one, so that one run holds its caller for one such wait at most.
  auto spent = [&] { return std::chrono::steady_clock::now() >= until; };
  if (remote_ == nullptr) {
    // The opening: the process and the item record.
    rect_ = TIconRect{LVIR_BOUNDS, 0, 0, 0};
    if (listView_ == 0) return End(EState::Failed);
    auto process = platform::OpenProcessMemory(x11::WindowProcessId(listView_));
    if (!process) return End(EState::Failed);
    remote_ = std::make_unique<Remote>(std::move(process));
    const auto addresses = PrepareItem(remote_->blocks);
    if (!addresses) return End(EState::Failed);
    remote_->addresses = *addresses;
  }
  platform::SendStatus sent{};
  for (;;) {
    if (count_ < 0) {
      const auto counted = SendToListView(listView_, LVM_GETITEMCOUNT, 0, 0);
      if (!counted.ok()) return End(Unanswered(counted.status));
      count_ = std::max(0, static_cast<int>(counted.result));
      StartRound();
      if (spent()) return state_;
    }
    if (cachedIndex_ >= 0) {
      const int index = cachedIndex_;
      cachedIndex_ = -1;
      const auto text = ItemText(listView_, remote_->blocks, remote_->addresses, index, &sent);
      if (!text) return End(Unanswered(sent));  // no answer: the look-up ends here
      if (*text == label_) matched_ = matchedAt_ = index;
      if (spent()) return state_;
    }
    // Once round the list from start_.
    const int end = start_ + count_;
    while (matched_ < 0 && next_ < end) {
      const int index = next_ % count_;
      const auto text = ItemText(listView_, remote_->blocks, remote_->addresses, index, &sent);
      if (!text) return End(Unanswered(sent));  // next_ stays at the item left unanswered
      if (*text == label_) {
        matched_ = index;
        matchedAt_ = next_;
      }
      ++next_;
      if ((matched_ >= 0 || next_ < end) && spent()) return state_;
    }
    if (matched_ < 0) return End(EState::Missed);
    if (!haveRect_) {
      const ERectAnswer answer =
          ItemRect(listView_, remote_->blocks, remote_->addresses, matched_, &matchedRect_, &sent);
      if (answer == ERectAnswer::None) return End(Unanswered(sent));
      haveRect_ = answer == ERectAnswer::Rect;
      if (haveRect_ && spent()) return state_;
    }
    // The desktop serves its messages in the order they came, so a change
    // of the list that came while it answered the label was made before
    // it answered for the rectangle: the label is asked again after the
    // rectangle, and only a label that still matches makes the rectangle
    // the icon's. An item with no rectangle is gone (icons removed before
    // it when it was the last).
    if (haveRect_) {
      const auto text = ItemText(listView_, remote_->blocks, remote_->addresses, matched_, &sent);
      if (!text) return End(Unanswered(sent));
      if (*text == label_) break;
    }
    // The list changed under the match: this scan went past any item an
    // earlier one waited for, and starts again from the count.
    if (g_unfinished.listView == listView_ && g_unfinished.label == label_) g_unfinished = TUnfinishedScan{};
    count_ = -1;
    if (spent()) return state_;
  }
  rect_ = matchedRect_;
  g_cache = TDesktopItemCache{count_, matched_};
  return End(EState::Found);
}

bool FindDesktopIcon(XWindow listView, const std::string& label, TIconRect* rect) {
  if (listView == 0 || rect == nullptr) return false;
  TDesktopIconScan scan(listView, label);
  const auto state = scan.Run(std::chrono::steady_clock::duration::max());
  *rect = scan.Rect();
  return state == TDesktopIconScan::EState::Found;
}

int DesktopItemCount(XWindow listView) {
  if (listView == 0) return -1;
  const auto counted = SendToListView(listView, LVM_GETITEMCOUNT, 0, 0);
  return counted.ok() ? std::max(0, static_cast<int>(counted.result)) : -1;
}

}  // namespace lumivar
