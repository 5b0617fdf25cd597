// vlfakedesktop: a stand-in for the desktop of the window system the guide
// overlay was written for. A real X11 client: a screen-sized top-level
// window with a list view of icons (coloured squares with their labels) in
// one of the four window arrangements the guide's look-ups know. It records
// the clicks on its icons and answers the list-view messages by reading and
// writing item records in memory blocks reserved for it.
//
//   vlfakedesktop [--arrangement=1..4] [--layout=32|64] [--ready=<file>]
//                 [--background=RRGGBB] [--icon=label,x,y,RRGGBB]...
//                 [--mute-texts] [--text-delay=<ms>] [--framed]
//
// The top-level window declares itself a desktop window
// (_NET_WM_WINDOW_TYPE_DESKTOP), as X desktops that show icons do: a window
// manager draws no frame around it and keeps it in its bottom layer.
// --framed leaves the type out: a manager frames it as an ordinary window,
// and its list view lies away from the screen's origin.
//
// --text-delay makes every answered item text take that long, as on a busy
// machine: a desktop that is slow but answers. The kTextDelay command
// changes it while running.
//
// Arrangements (each found by a different look-up):
//   1  "Progman" "Program Manager" > "SHELLDLL_DefView" > "SysListView32"
//   2  "Progman" whose first child is an empty window, then
//      "SHELLDLL_DefView" > "SysListView32"
//   3  an unmapped childless "Progman" above a "WorkerW" whose children are
//      an empty window and "SHELLDLL_DefView" > "SysListView32"
//   4  no "Progman"; an empty "WorkerW", then a "WorkerW" (empty title) >
//      "SHELLDLL_DefView" > "SysListView32" "FolderView"
// The ready file receives "<top-level> <list view>" window ids.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FakeDesktopProtocol.h"
#include "platform/MessageWindow.h"
#include "platform/ProcessMemory.h"
#include "platform/x11/WindowMessages.h"

namespace {
using namespace fakedesktop;

struct Icon {
  std::string label;
  int x = 0;
  int y = 0;
  unsigned long colour = 0;
  int clicks = 0;
};

// The first `n` icons, removed once right after an answer about `item`
// (-1: none to come).
struct RemovalOnce {
  int item = -1;
  int n = 0;
};

struct State {
  std::mutex mutex;
  std::vector<Icon> icons;
  ItemLayout layout = kItem64;
  std::unique_ptr<platform::ProcessMemoryAcceptor> acceptor;
  int textQueries = 0;
  int countQueries = 0;
  std::atomic<bool> muteTexts{false};
  std::atomic<int> textDelayMs{0};
  // One item whose next text answer is late (kSlowTextOnce); -1 for none.
  std::atomic<int> slowItem{-1};
  std::atomic<int> slowItemMs{0};
  // How long the next item-count answer takes (kSlowCountOnce); 0: at once.
  std::atomic<int> slowCountMs{0};
  // Icons to add first right after the next text answer of one item
  // (kAddIconsFirstAfterText): the item, or -1 for none, and the icons.
  int addAfterItem = -1;
  std::string addAfterIcons;
  // Icons to remove first right after the next text or rectangle answer of
  // one item (kRemoveIconsFirstAfterText, kRemoveIconsFirstAfterRect).
  RemovalOnce removeAfterText, removeAfterRect;
  // For each item text but the first, the time from the answer of the one
  // before it to its message's coming (kQuickTexts).
  std::optional<std::chrono::steady_clock::time_point> lastTextAnswered;
  std::vector<std::chrono::steady_clock::duration> textGaps;
  // Whether an item count was asked since the last item text, and the item
  // texts that came before the one before them was answered, with no item
  // count between (kTextsAskedUnanswered).
  bool countSinceText = false;
  int textsAskedUnanswered = 0;
  std::atomic<bool> dirty{true};
  std::atomic<bool> quit{false};
};

bool ParseIcon(const std::string& text, Icon* icon) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  if (parts.size() != 4) return false;
  try {
    icon->label = parts[0];
    icon->x = std::stoi(parts[1]);
    icon->y = std::stoi(parts[2]);
    icon->colour = std::stoul(parts[3], nullptr, 16);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

uint32_t ReadU32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

int64_t GetItemText(State& state, uint64_t index, platform::RemoteAddress item) {
  if (state.muteTexts) {
    // No answer within any sender's patience; nothing else is served meanwhile.
    for (int waited = 0; waited < kMutedTextHoldMs && state.muteTexts && !state.quit; waited += 10) ::usleep(10000);
    std::lock_guard lock(state.mutex);
    ++state.textQueries;
    return 0;
  }
  if (const int delay = state.textDelayMs; delay > 0) ::usleep(static_cast<useconds_t>(delay) * 1000);
  if (int slow = static_cast<int>(index); state.slowItem.compare_exchange_strong(slow, -1)) {
    ::usleep(static_cast<useconds_t>(state.slowItemMs.load()) * 1000);
  }
  std::lock_guard lock(state.mutex);
  ++state.textQueries;
  if (index >= state.icons.size()) return 0;
  auto record = platform::ReadOwnMemory(item, state.layout.size);
  if (!record) return 0;
  const platform::RemoteAddress text = ReadU32(*record, state.layout.textPointerOffset);
  const auto capacity = static_cast<int32_t>(ReadU32(*record, state.layout.textCapacityOffset));
  if (capacity <= 0) return 0;
  const size_t room = std::min<size_t>(static_cast<size_t>(capacity), platform::OwnMemoryRoom(text));
  if (room == 0) return 0;
  std::string label = state.icons[index].label.substr(0, room - 1);
  const auto length = static_cast<int64_t>(label.size());
  label.push_back('\0');
  return platform::WriteOwnMemory(text, label) ? length : 0;
}

// The data of kAddIconsFirst: "n,label,x,y,RRGGBB".
bool ParseIconsFirst(const std::string& data, int* n, Icon* icon) {
  const size_t comma = data.find(',');
  if (comma == std::string::npos) return false;
  try {
    *n = std::stoi(data.substr(0, comma));
  } catch (const std::exception&) {
    return false;
  }
  return *n >= 0 && ParseIcon(data.substr(comma + 1), icon);
}

// kAddIconsFirst; the new item count, or -1. The state's mutex is held.
int64_t AddIconsFirst(State& state, const std::string& data) {
  int n = 0;
  Icon icon;
  if (!ParseIconsFirst(data, &n, &icon)) return -1;
  std::vector<Icon> first;
  for (int i = 0; i < n; ++i) {
    first.push_back(icon);
    first.back().label = icon.label + " " + std::to_string(i);
  }
  state.icons.insert(state.icons.begin(), first.begin(), first.end());
  state.dirty = true;
  return static_cast<int64_t>(state.icons.size());
}

// The removal due right after an answer about item `index`, if any. The
// state's mutex is held.
void RemoveIconsFirstAfter(State& state, RemovalOnce& removal, uint64_t index) {
  if (removal.item < 0 || index != static_cast<uint64_t>(removal.item)) return;
  const auto n = std::min(static_cast<size_t>(removal.n), state.icons.size());
  state.icons.erase(state.icons.begin(), state.icons.begin() + static_cast<std::ptrdiff_t>(n));
  state.dirty = true;
  removal = RemovalOnce{};
}

// The data of kRemoveIconsFirstAfterText and kRemoveIconsFirstAfterRect:
// "index,n".
bool ParseRemovalOnce(const std::string& data, RemovalOnce* removal) {
  std::istringstream in(data);
  int item = -1, n = 0;
  char comma = 0;
  if (!(in >> item >> comma >> n) || comma != ',' || item < 0 || n < 0) return false;
  *removal = RemovalOnce{item, n};
  return true;
}

// An item text, timed on the desktop's own clock from the message's coming
// (when the desktop takes it up: it serves one message at a time) to the
// answer. `arrived`: when the message had reached the desktop, which may be
// while it still answered the one before. The time of an answer is taken
// before the answer goes out, so a sender that read it can only have asked
// after that time.
int64_t AnswerItemText(State& state, uint64_t index, platform::RemoteAddress item,
                       std::chrono::steady_clock::time_point arrived) {
  const auto came = std::chrono::steady_clock::now();
  const int64_t answer = GetItemText(state, index, item);
  std::lock_guard lock(state.mutex);
  if (state.lastTextAnswered && !state.countSinceText && arrived < *state.lastTextAnswered) {
    ++state.textsAskedUnanswered;
  }
  state.countSinceText = false;
  if (state.lastTextAnswered) state.textGaps.push_back(came - *state.lastTextAnswered);
  state.lastTextAnswered = std::chrono::steady_clock::now();
  if (state.addAfterItem >= 0 && index == static_cast<uint64_t>(state.addAfterItem)) {
    state.addAfterItem = -1;
    AddIconsFirst(state, state.addAfterIcons);
  }
  RemoveIconsFirstAfter(state, state.removeAfterText, index);
  return answer;
}

// An item's rectangle; 0, with nothing written, for an index past the last.
// The state's mutex is held.
int64_t GetItemRect(State& state, uint64_t index, platform::RemoteAddress rect) {
  if (index >= state.icons.size() || !platform::ReadOwnMemory(rect, 16)) return 0;
  const Icon& icon = state.icons[index];
  const int32_t values[4] = {icon.x, icon.y, icon.x + kIconSize, icon.y + kIconSize};
  return platform::WriteOwnMemory(rect, std::string_view(reinterpret_cast<const char*>(values), sizeof values)) ? 1
                                                                                                              : 0;
}

int64_t AnswerItemRect(State& state, uint64_t index, platform::RemoteAddress rect) {
  std::lock_guard lock(state.mutex);
  const int64_t answer = GetItemRect(state, index, rect);
  RemoveIconsFirstAfter(state, state.removeAfterRect, index);
  return answer;
}

int64_t RunCommand(State& state, uint64_t command, const std::string& data) {
  std::lock_guard lock(state.mutex);
  std::istringstream in(data);
  size_t index = 0;
  switch (command) {
    case kMoveIcon: {
      int x = 0, y = 0;
      if (!(in >> index >> x >> y) || index >= state.icons.size()) return 0;
      state.icons[index].x = x;
      state.icons[index].y = y;
      state.dirty = true;
      return 1;
    }
    case kAddIcon: {
      Icon icon;
      if (!ParseIcon(data, &icon)) return -1;
      state.icons.push_back(icon);
      state.dirty = true;
      return static_cast<int64_t>(state.icons.size() - 1);
    }
    case kAddIconsFirst:
      return AddIconsFirst(state, data);
    case kAddIconsFirstAfterText: {
      const size_t comma = data.find(',');
      int item = -1, n = 0;
      Icon icon;
      try {
        item = std::stoi(data.substr(0, comma));
      } catch (const std::exception&) {
        return 0;
      }
      if (comma == std::string::npos || item < 0 || !ParseIconsFirst(data.substr(comma + 1), &n, &icon)) return 0;
      state.addAfterItem = item;
      state.addAfterIcons = data.substr(comma + 1);
      return 1;
    }
    case kRemoveIconsFirstAfterText:
      return ParseRemovalOnce(data, &state.removeAfterText) ? 1 : 0;
    case kRemoveIconsFirstAfterRect:
      return ParseRemovalOnce(data, &state.removeAfterRect) ? 1 : 0;
    case kQuickTexts: {
      int ms = 0;
      if (!(in >> ms) || ms < 0) return -1;
      return std::count_if(state.textGaps.begin(), state.textGaps.end(),
                           [&](auto gap) { return gap < std::chrono::milliseconds(ms); });
    }
    case kRemoveIcon:
      if (!(in >> index) || index >= state.icons.size()) return 0;
      state.icons.erase(state.icons.begin() + static_cast<std::ptrdiff_t>(index));
      state.dirty = true;
      return 1;
    case kRefuseMemory:
      state.acceptor.reset();
      return 1;
    case kAcceptMemory:
      if (!state.acceptor) state.acceptor = platform::ProcessMemoryAcceptor::Accept();
      return 1;
    case kClicksOn:
      if (!(in >> index) || index >= state.icons.size()) return -1;
      return state.icons[index].clicks;
    case kAllClicks: {
      int64_t total = 0;
      for (const Icon& icon : state.icons) total += icon.clicks;
      return total;
    }
    case kTextQueries:
      return state.textQueries;
    case kCountQueries:
      return state.countQueries;
    case kTextsAskedUnanswered:
      return state.textsAskedUnanswered;
    case kMuteTexts:
      state.muteTexts = data == "1";
      return 1;
    case kTextDelay: {
      int delay = 0;
      if (!(in >> delay) || delay < 0) return 0;
      state.textDelayMs = delay;
      return 1;
    }
    case kSlowTextOnce: {
      int item = -1, delay = 0;
      char comma = 0;
      if (!(in >> item >> comma >> delay) || comma != ',' || item < 0 || delay < 0) return 0;
      state.slowItemMs = delay;
      state.slowItem = item;
      return 1;
    }
    case kSlowCountOnce: {
      int delay = 0;
      if (!(in >> delay) || delay < 0) return 0;
      state.slowCountMs = delay;
      return 1;
    }
    case kQuit:
      state.quit = true;
      return 1;
  }
  return 0;
}

class Desktop {
 public:
  explicit Desktop(Display* display) : d_(display), root_(DefaultRootWindow(display)) {}

  Window Make(Window parent, const char* cls, const char* title, int x, int y, int w, int h, bool map,
              unsigned long background) {
    XSetWindowAttributes a{};
    a.background_pixel = background;
    Window win = XCreateWindow(d_, parent, x, y, static_cast<unsigned>(std::max(w, 1)),
                               static_cast<unsigned>(std::max(h, 1)), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel, &a);
    XClassHint hint{const_cast<char*>("vlfakedesktop"), const_cast<char*>(cls)};
    XSetClassHint(d_, win, &hint);
    XStoreName(d_, win, title);
    const long pid = ::getpid();
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (map) XMapWindow(d_, win);
    return win;
  }

  // Builds the arrangement; returns the list view and sets the top-level.
  Window Build(int arrangement, unsigned long background, bool framed, Window* top) {
    const int w = DisplayWidth(d_, DefaultScreen(d_));
    const int h = DisplayHeight(d_, DefaultScreen(d_));
    Window view = 0, list = 0;
    auto defView = [&](Window parent, const char* listTitle) {
      view = Make(parent, "SHELLDLL_DefView", "", 0, 0, w, h, true, background);
      list = Make(view, "SysListView32", listTitle, 0, 0, w, h, true, background);
    };
    switch (arrangement) {
      case 2:
        *top = Make(root_, "Progman", "Program Manager", 0, 0, w, h, false, background);
        defView(*top, "FolderView");
        Make(*top, "VLDesktopEmpty", "", 0, 0, 1, 1, false, background);  // created last: the first child
        break;
      case 3: {
        *top = Make(root_, "WorkerW", "", 0, 0, w, h, false, background);
        defView(*top, "");
        Make(*top, "VLDesktopEmpty", "", 0, 0, 1, 1, false, background);
        Make(root_, "Progman", "Program Manager", 0, 0, w, h, false, background);  // above, unmapped, childless
        break;
      }
      case 4:
        *top = Make(root_, "WorkerW", "", 0, 0, w, h, false, background);
        defView(*top, "FolderView");
        Make(root_, "WorkerW", "", 0, 0, 1, 1, false, background);  // an empty one above
        break;
      default:
        *top = Make(root_, "Progman", "Program Manager", 0, 0, w, h, false, background);
        defView(*top, "FolderView");
        break;
    }
    XSelectInput(d_, list, ExposureMask | ButtonPressMask);
    if (!framed) {
      const Atom desktopType = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
      XChangeProperty(d_, *top, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&desktopType), 1);
    }
    XMapWindow(d_, *top);
    XSync(d_, False);
    return list;
  }

  void Draw(Window list, State& state, unsigned long background) {
    GC gc = XCreateGC(d_, list, 0, nullptr);
    XWindowAttributes attributes{};
    XGetWindowAttributes(d_, list, &attributes);
    XSetForeground(d_, gc, background);
    XFillRectangle(d_, list, gc, 0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height));
    {
      std::lock_guard lock(state.mutex);
      for (const Icon& icon : state.icons) {
        XSetForeground(d_, gc, icon.colour);
        XFillRectangle(d_, list, gc, icon.x, icon.y, kIconSize, kIconSize);
        XSetForeground(d_, gc, 0xFFFFFF);
        XDrawString(d_, list, gc, icon.x + 4, icon.y + kIconSize - 6, icon.label.data(),
                    static_cast<int>(std::min<size_t>(icon.label.size(), 12)));
      }
    }
    XFreeGC(d_, gc);
    XFlush(d_);
  }

 private:
  Display* d_;
  Window root_;
};

}  // namespace

constexpr const char* kUsage =
    "usage: vlfakedesktop [--arrangement=1..4] [--layout=32|64] [--ready=<file>] [--background=RRGGBB]\n"
    "                     [--icon=label,x,y,RRGGBB]... [--mute-texts] [--text-delay=<ms>] [--framed]\n";

int main(int argc, char** argv) {
  State state;
  int arrangement = 1;
  unsigned long background = 0x2E5C8A;
  std::string ready;
  bool framed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* prefix) -> const char* {
      const size_t n = std::strlen(prefix);
      return arg.compare(0, n, prefix) == 0 ? argv[i] + n : nullptr;
    };
    Icon icon;
    if (const char* v = value("--arrangement=")) {
      arrangement = std::atoi(v);
    } else if (const char* v2 = value("--layout=")) {
      state.layout = std::strcmp(v2, "32") == 0 ? kItem32 : kItem64;
    } else if (const char* v3 = value("--ready=")) {
      ready = v3;
    } else if (const char* v4 = value("--background=")) {
      background = std::strtoul(v4, nullptr, 16);
    } else if (const char* v6 = value("--text-delay=")) {
      state.textDelayMs = std::max(0, std::atoi(v6));
    } else if (arg == "--framed") {
      framed = true;
    } else if (arg == "--mute-texts") {
      state.muteTexts = true;
    } else if (const char* v5 = value("--icon=")) {
      if (!ParseIcon(v5, &icon)) {
        std::fprintf(stderr, "vlfakedesktop: bad icon %s\n%s", v5, kUsage);
        return 2;
      }
      state.icons.push_back(icon);
    } else if (arg == "--help") {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      std::fprintf(stderr, "vlfakedesktop: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "vlfakedesktop: no display\n");
    return 1;
  }
  state.acceptor = platform::ProcessMemoryAcceptor::Accept();
  Desktop desktop(display);
  Window top = 0;
  const Window list = desktop.Build(arrangement, background, framed, &top);

  auto window = platform::MessageWindow::Create("VLFakeDesktop", "", [&](const platform::WindowMessage& m) -> int64_t {
    switch (m.message) {
      case LVM_GETITEMCOUNT: {
        if (const int late = state.slowCountMs.exchange(0); late > 0) ::usleep(static_cast<useconds_t>(late) * 1000);
        std::lock_guard lock(state.mutex);
        ++state.countQueries;
        state.countSinceText = true;
        return static_cast<int64_t>(state.icons.size());
      }
      case LVM_GETITEMTEXTA:
        return AnswerItemText(state, m.wParam, static_cast<platform::RemoteAddress>(m.lParam), m.came);
      case LVM_GETITEMRECT:
        return AnswerItemRect(state, m.wParam, static_cast<platform::RemoteAddress>(m.lParam));
      case platform::WM_COPYDATA:
        return RunCommand(state, m.dwData, m.data);
    }
    return 0;
  });
  platform::x11::PublishMessageWindow(list, window->handle());
  XSync(display, False);
  if (!ready.empty()) {
    std::ofstream(ready + ".tmp") << top << ' ' << list << '\n';
    std::filesystem::rename(ready + ".tmp", ready);
  }

  pollfd watch{ConnectionNumber(display), POLLIN, 0};
  while (!state.quit) {
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type == Expose && event.xexpose.count == 0) state.dirty = true;
      if (event.type == ButtonPress && event.xbutton.button == 1) {
        std::lock_guard lock(state.mutex);
        for (Icon& icon : state.icons) {
          if (event.xbutton.x >= icon.x && event.xbutton.x < icon.x + kIconSize && event.xbutton.y >= icon.y &&
              event.xbutton.y < icon.y + kIconSize) {
            ++icon.clicks;
            break;
          }
        }
      }
    }
    if (state.dirty.exchange(false)) desktop.Draw(list, state, background);
    ::poll(&watch, 1, 20);
  }
  window.reset();
  XCloseDisplay(display);
  return 0;
}
