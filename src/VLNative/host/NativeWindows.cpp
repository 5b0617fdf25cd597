/*
 * Carries out the window requests of pages: each verb finds the window its request belongs to,
 * stores it in the one shared TWindowMethod and calls an operation there, whose result is the
 * answer. MethodFor must therefore run before an operation, and all of it on the main thread. The
 * show commands and close are queued to the event loop, while moving, resizing and raising act at
 * once. Windows that belong to a widget are handled through that widget, others through QWindow
 * itself.
 */
#include "VLNative/host/NativeWindows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QMargins>
#include <QMetaObject>
#include <QRect>
#include <QVariant>
#include <cctype>

#include "VLNative/json/GJsonIntf.h"
#include "platform/TextConv.h"

namespace vlnative {
namespace {

// A page's window number is compared with this property of the Qt objects, not with a native
// window id, so it stays good when the native window is created anew.
constexpr const char* kHandleProperty = "vlWindowHandle";

// Runs `action` on the window from the event loop, after the current
// request has been answered; nothing when the window is gone by then.
template <typename Action>
void Queue(QWindow* window, Action action) {
  QPointer<QWindow> guard(window);
  QMetaObject::invokeMethod(
      window,
      [guard, action] {
        // The pointer must be tested here, not when queueing: the window may be destroyed between
        // the two.
        if (guard) action(guard.data());
      },
      Qt::QueuedConnection);
}

// Expects lower-case text. An unknown command gives the empty set, which Command answers with
// false.
Qt::Edges EdgesOf(const std::string& command) {
  if (command == "hittopleft") return Qt::TopEdge | Qt::LeftEdge;
  if (command == "hitleft") return Qt::LeftEdge;
  if (command == "hitbottomleft") return Qt::BottomEdge | Qt::LeftEdge;
  if (command == "hittop") return Qt::TopEdge;
  if (command == "hitbottom") return Qt::BottomEdge;
  if (command == "hittopright") return Qt::TopEdge | Qt::RightEdge;
  if (command == "hitright") return Qt::RightEdge;
  if (command == "hitbottomright") return Qt::BottomEdge | Qt::RightEdge;
  return {};
}

// The top-level widget whose window `window` is; nullptr for a window of
// its own. A widget's window follows the widget's state: it is asked
// through the widget.
QWidget* WidgetOf(QWindow* window) {
  if (window == nullptr || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    // A widget that has no native window yet has a null windowHandle, which cannot match because
    // `window` is not null here.
    if (top->windowHandle() == window) return top;
  }
  return nullptr;
}

// Takes the action twice because QWidget and QWindow share no base class with these methods. For a
// widget the event is posted to the widget and guarded by it, so the action is dropped if the
// widget goes first, even where its window was replaced meanwhile.
template <typename OnWidget, typename OnWindow>
void QueueShow(QWindow* window, OnWidget onWidget, OnWindow onWindow) {
  if (QWidget* widget = WidgetOf(window)) {
    QPointer<QWidget> guard(widget);
    QMetaObject::invokeMethod(
        widget,
        [guard, onWidget] {
          if (guard) onWidget(guard.data());
        },
        Qt::QueuedConnection);
  } else {
    Queue(window, onWindow);
  }
}

// The window of the last request and its operations (main thread only).
TWindowMethod& WindowMethod() {
  // Never deleted, so no destructor of it runs at process exit, when Qt's own objects may be gone
  // already.
  static auto* method = new TWindowMethod();
  return *method;
}

// Resolves the request's window into the window method.
TWindowMethod& MethodFor(intf::IWebContext* context) {
  TWindowMethod& method = WindowMethod();
  // Set anew for each request, to null when there is no context or no match, so an operation
  // cannot act on the window of an earlier request.
  method.Handle = context != nullptr ? FindHostWindow(context->GetWindowHandle()) : nullptr;
  return method;
}

using Ctx = intf::IWebContext*;
using Req = intf::IWebRequest*;
using Res = intf::IWebResponse*;

void WindowCommandVerb(TWebMethods&, Ctx context, Req request, Res response) {
  AnswerBool(response, MethodFor(context).Command(ReadUtf8(request, u"command")));
}
void WindowBoxVerb(TWebMethods&, Ctx context, Req, Res response) { AnswerJson(response, MethodFor(context).Box()); }
void WindowMoveVerb(TWebMethods&, Ctx context, Req request, Res response) {
  // An argument that is absent reads as 0. For width and height Move takes 0 as "keep the size";
  // for x and y it is the position 0.
  const auto arg = [&](const char16_t* name) { return static_cast<int>(ReadInt(request, name, 0)); };
  AnswerBool(response, MethodFor(context).Move(arg(u"x"), arg(u"y"), arg(u"width"), arg(u"height")));
}
void WindowBringToTopVerb(TWebMethods&, Ctx context, Req, Res response) {
  AnswerBool(response, MethodFor(context).BringToTop());
}
void WindowIsZoomedVerb(TWebMethods&, Ctx context, Req, Res response) {
  AnswerBool(response, MethodFor(context).IsZoomed());
}
void WindowIsIconicVerb(TWebMethods&, Ctx context, Req, Res response) {
  AnswerBool(response, MethodFor(context).IsIconic());
}

}  // namespace

QWindow* FindHostWindow(uint32_t handle) {
  // 0 stands for no window and is refused first, since a property that does not convert to a
  // number also reads as 0.
  if (handle == 0 || QGuiApplication::instance() == nullptr) return nullptr;
  for (QWindow* window : QGuiApplication::allWindows()) {
    const QVariant value = window->property(kHandleProperty);
    bool ok = false;
    if (!value.isValid() || value.toUInt(&ok) != handle || !ok) continue;
    while (window->parent() != nullptr) window = window->parent();
    // The marked window may be embedded in others; the operations are meant for the outermost one,
    // reached by climbing the parents.
    return window;
  }
  // The framework marks its form widgets, whose native windows come and go
  // with showing and restyling: the widget's top-level window, once shown.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
  for (QWidget* widget : QApplication::allWidgets()) {
    const QVariant value = widget->property(kHandleProperty);
    bool ok = false;
    if (!value.isValid() || value.toUInt(&ok) != handle || !ok) continue;
    // The first widget with the number decides. Before its top-level widget has a native window
    // this is null, which callers treat like an unknown handle.
    return widget->window()->windowHandle();
  }
  return nullptr;
}

std::u16string TWindowMethod::Box() {
  if (!Handle) return u"{}";
  // The frame includes the title bar and borders. Bottom and right are computed as position plus
  // size, because QRect's own bottom() and right() are one less: y 100 and height 300 give 400
  // here, 399 there.
  const QRect frame = Handle->frameGeometry();
  vljson::IJsonObjectPtr o = vljson::NewJsonObject();
  o->AddInteger(u"top", frame.y());
  o->AddInteger(u"bottom", frame.y() + frame.height());
  o->AddInteger(u"left", frame.x());
  o->AddInteger(u"right", frame.x() + frame.width());
  o->AddInteger(u"width", frame.width());
  o->AddInteger(u"height", frame.height());
  return o->ToStrictJson();
}

// Raising changes the stacking and activating asks for the keyboard focus. The window system may
// decline either, so true means only that there was a window to ask.
bool TWindowMethod::BringToTop() {
  if (!Handle) return false;
  if (QWidget* widget = WidgetOf(Handle)) {
    widget->raise();
    widget->activateWindow();
  } else {
    Handle->raise();
    Handle->requestActivate();
  }
  return true;
}

bool TWindowMethod::Command(std::string_view text) {
  if (!Handle) return false;
  // Commands match in any case: "HitLeft" becomes "hitleft" and so the left edge.
  const std::string command = platform::LowerCase(text);
  if (command == "min") {
    QueueShow(Handle, [](QWidget* w) { w->showMinimized(); }, [](QWindow* w) { w->showMinimized(); });
    return true;
  }
  if (command == "max") {
    QueueShow(Handle, [](QWidget* w) { w->showMaximized(); }, [](QWindow* w) { w->showMaximized(); });
    return true;
  }
  if (command == "restore") {
    QueueShow(Handle, [](QWidget* w) { w->showNormal(); }, [](QWindow* w) { w->showNormal(); });
    return true;
  }
  if (command == "close") {
    // Queued, because closing at once could destroy the window while its request is still being
    // answered.
    QueueShow(Handle, [](QWidget* w) { w->close(); }, [](QWindow* w) { w->close(); });
    return true;
  }
  // The commands above work in any state; a maximized window is neither dragged nor resized, so
  // from here on the answer is false. A "max" that is still queued does not count yet.
  if (IsZoomed()) return false;
  // The system's move and resize follow the mouse button that is down now
  // (the page calls these from its mouse-down handlers).
  if (command == "caption") {
    // Called directly, not through the queue: by the time a queued call ran, the button could be
    // up again.
    Handle->startSystemMove();
    return true;
  }
  const Qt::Edges edges = EdgesOf(command);
  if (edges == Qt::Edges()) return false;
  Handle->startSystemResize(edges);
  return true;
}

namespace {

// The states are flags and can be combined: a window minimized while maximized may carry both,
// which is why the callers test single bits. Without a window the set is empty and both answers
// are false.
Qt::WindowStates StatesOf(QWindow* window) {
  if (window == nullptr) return {};
  if (QWidget* widget = WidgetOf(window)) return widget->windowState();
  return window->windowStates();
}

}  // namespace

bool TWindowMethod::IsIconic() { return (StatesOf(Handle) & Qt::WindowMinimized) != 0; }

bool TWindowMethod::IsZoomed() { return (StatesOf(Handle) & Qt::WindowMaximized) != 0; }

bool TWindowMethod::Move(int x, int y, int width, int height) {
  if (!Handle) return false;
  const QRect frame = Handle->frameGeometry();
  const int newWidth = width == 0 ? frame.width() : width;
  const int newHeight = height == 0 ? frame.height() : height;
  QWidget* widget = WidgetOf(Handle);
  // With the size unchanged only the position is set. Both calls here take the top left corner of
  // the frame, so no margins are added.
  if (newWidth == frame.width() && newHeight == frame.height()) {
    if (widget != nullptr) {
      widget->move(x, y);
    } else {
      Handle->setFramePosition(QPoint(x, y));
    }
    return true;
  }
  // A new size is the frame's: the client area keeps the frame's borders
  // around it. Then a repaint.
  const QMargins m = Handle->frameMargins();
  // setGeometry takes the client area, so the margins come off. With margins of 4 left, right and
  // bottom and 30 on top, Move(100, 100, 800, 600) gives a client area at (104, 130) of 792 by
  // 566.
  const QRect client(x + m.left(), y + m.top(), newWidth - m.left() - m.right(), newHeight - m.top() - m.bottom());
  if (widget != nullptr) {
    widget->setGeometry(client);
    widget->update();
  } else {
    Handle->setGeometry(client);
    Handle->requestUpdate();
  }
  return true;
}

// These names are what pages call, so renaming one breaks the pages that use it.
void AddWindowVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("WindowCommand", &WindowCommandVerb);
  add("WindowBox", &WindowBoxVerb);
  add("WindowMove", &WindowMoveVerb);
  add("WindowBringToTop", &WindowBringToTopVerb);
  add("WindowIsZoomed", &WindowIsZoomedVerb);
  add("WindowIsIconic", &WindowIsIconicVerb);
}

}  // namespace vlnative
