#include "guide/Lumivar/f_FunctionNavigation.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "guide/xml/KqmsXML.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/TextEdit.h"
#include "platform/x11/Input.h"

namespace lumivar {
namespace fs = std::filesystem;
namespace x11 = platform::x11;
using guidenav::TArea;
using guidenav::TButtonState;
using guidenav::TContentCfg;
using guidenav::TParamsCfg;
using guidenav::TStepsCfg;

namespace {

// The posted message 1125 with its wParam.
class TBringToFrontEvent : public QEvent {
 public:
  explicit TBringToFrontEvent(int wParam) : QEvent(TFunNavigation::BringToFrontEventType()), WParam(wParam) {}
  int WParam;
};

constexpr char kNoTargetForm[] = "向导中未设置目标窗口";
constexpr uint8_t kBeforeShow = 1;
constexpr uint8_t kWhenNext = 2;

// After a look-up went through every item in vain, tracking asks for the
// item count at every tick and looks the icon up again when it changed, or
// else after this many ticks (a renamed icon keeps the count).
constexpr int kRescanAfterMissTicks = 25;

// After look-ups that ran out of time in a row, tracking lets this many
// ticks pass before it asks the desktop again: none after the first, then
// 1, 3 and at most 7 (about 3 s at the desktop's tick). Each such look-up
// holds the GUI thread for a message limit; asked back to back, a desktop
// slower than that limit would keep the overlay from answering the user.
int SlowDesktopPause(int timeOutsInARow) {
  constexpr int kMostTicks = 7;
  if (timeOutsInARow <= 0) return 0;
  return timeOutsInARow > 3 ? kMostTicks : (1 << (timeOutsInARow - 1)) - 1;
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t comma = path.find(',', start);
    if (comma == std::string::npos) comma = path.size();
    std::string part = platform::Trim(path.substr(start, comma - start));
    if (!part.empty()) parts.push_back(part);
    start = comma + 1;
  }
  return parts;
}

// Depth first, children in order, into every widget.
QWidget* FindNamed(QWidget* parent, const QString& name) {
  for (QObject* child : parent->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget == nullptr || widget->isWindow()) continue;
    if (widget->objectName() == name) return widget;
    if (QWidget* found = FindNamed(widget, name)) return found;
  }
  return nullptr;
}

// Whether a showing window lies over part of another (both top-level); the
// caller knows it is above it.
bool Covers(XWindow window, XWindow other) {
  if (!x11::IsWindowEnabled(window)) return false;
  const x11::Rect a = x11::WindowRect(window), b = x11::WindowRect(other);
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

QPointer<QWidget>& MainFormSlot() {
  static QPointer<QWidget> form;
  return form;
}

}  // namespace

void SetApplicationMainForm(QWidget* form) { MainFormSlot() = form; }
QWidget* ApplicationMainForm() { return MainFormSlot().data(); }

TFunNavigation::TFunNavigation(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
      programFolder_(WithSlash(platform::ProgramDir().string())),
      model_(programFolder_),
      view_(programFolder_) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_NoSystemBackground);
  setMouseTracking(true);
  guidenav::RegisterGuideFontSubstitutions();
  model_.LogSink = [this](const std::string& text) { Log(text); };
  model_.Locator = [this](TStepsCfg& step) { return LocateTarget(step); };
  view_.OnAction = [this](TButtonState& button) { OnAction(button); };
  view_.OnPicture = [this](const QImage& picture) {
    (void)picture;
    UpdateShape();
    update();
    if (DesktopMode() && isVisible()) AttachToDesktop(true);
  };
  tracking_.setInterval(50);
  connect(&tracking_, &QTimer::timeout, this, [this] { TrackingTick(); });
  scanTimer_.setInterval(0);
  connect(&scanTimer_, &QTimer::timeout, this, [this] { RunIconScanSlice(); });
  view_.Face = guidenav::DefaultFace(programFolder_);
  ApplyFace(view_.Face);
}

TFunNavigation::~TFunNavigation() {
  CancelIconScan();
  ReleaseMenuItem();
  stackingNotifier_.reset();
  stacking_.reset();
  developer_.reset();
  view_.OnPicture = nullptr;
  SetTargetForm(nullptr);
}

void TFunNavigation::Log(const std::string& text) const {
  if (LogSink) LogSink(text);
}

void TFunNavigation::SetError(const std::string& text) {
  model_.LastError = text;
  Log(text);
}

bool TFunNavigation::DesktopMode() const {
  return targetForm_.isNull() && view_.Step != nullptr && !view_.Step->DesktopIcoNav.empty();
}

XWindow TFunNavigation::OverlayWindow() const {
  return testAttribute(Qt::WA_WState_Created) ? static_cast<XWindow>(winId()) : 0;
}

// ---- Loading ----------------------------------------------------------------

bool TFunNavigation::LoadGuide(const std::string& folder, const std::string& file) {
  const std::string base = platform::Trim(folder).empty() ? programFolder_ : WithSlash(folder);
  std::error_code ec;
  if (!fs::is_directory(base, ec)) {
    SetError("传入的路径不正确：" + folder);
    return false;
  }
  view_.Step = nullptr;
  model_.Forms.clear();
  model_.Steps.clear();
  model_.GuideFolder = folder;
  model_.GuideID.clear();
  model_.LastError.clear();
  model_.StartDate.clear();
  model_.EndDate.clear();
  auto fail = [this] {
    view_.Step = nullptr;
    model_.Forms.clear();
    model_.Steps.clear();
    return false;
  };

  // An absolute path of this platform, or a Windows drive path, is taken as
  // it is; anything else lies in the folder.
  std::string path = platform::Trim(file);
  if (!(path.size() > 1 && path[1] == ':') && !(!path.empty() && path[0] == '/')) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    path = base + path;
  }
  model_.HistoryPath.clear();
  if (!fs::is_regular_file(path, ec)) {
    SetError("文件" + path + " 不存在！");
    return fail();
  }
  model_.GuidePath = path;
  model_.HistoryPath = guidenav::HistoryPathOf(path);
  try {
    auto doc = guidexml::LoadXmlDocumentFromFile(path);
    auto root = doc->DocumentElement();
    if (root == nullptr) {
      Log("未找到ＸＭＬ根结点！");
      return fail();
    }
    model_.GuideID = platform::Trim(root->AttrText("ID"));
    if (model_.GuideID.empty()) {
      SetError("Guide中ID未定义");
      return fail();
    }
    model_.StartDate = platform::Trim(root->AttrText("STIME"));
    model_.EndDate = platform::Trim(root->AttrText("ETIME"));
    const std::string today = platform::FormatDateTime("yyyymmdd", platform::Now());
    if ((!model_.StartDate.empty() && today < model_.StartDate) ||
        (!model_.EndDate.empty() && today > model_.EndDate)) {
      return fail();
    }
    auto forms = root->ChildNodes()->NodeByName("Forms");
    if (forms == nullptr) {
      SetError("Guide中未找到Forms定义");
      return fail();
    }
    model_.BuildForms(*forms, base);
    int count = 0;
    if (!LoadSteps(folder, path, count)) return fail();
    return true;
  } catch (const std::exception& e) {
    SetError(std::string("解析文件错误:") + e.what());
    return fail();
  }
}

bool TFunNavigation::LoadSteps(const std::string& folder, const std::string& file, int& count) {
  std::string path = file;
  if (!(path.size() > 1 && path[1] == ':') && !(!path.empty() && path[0] == '/')) {
    path = (platform::Trim(folder).empty() ? programFolder_ : WithSlash(folder)) + path;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    Log("传入的Steps文件" + path + " 不存在！");
    return false;
  }
  std::string text;
  bool exists = false;
  if (!platform::ReadWholeFile(path, text, exists) || !exists) return false;
  return ParseSteps(text, count);
}

bool TFunNavigation::ParseSteps(const std::string& guideText, int& count) {
  return model_.ParseSteps(guideText, count);
}

// ---- Faces and steps ------------------------------------------------------------

bool TFunNavigation::LoadImage(guidenav::TGdipImage& image, std::string& loadedPath, const std::string& path,
                               const char* name) {
  if (path == loadedPath) return true;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    SetError(std::string("向导:") + name + "图片" + path + "不存在");
    return false;
  }
  try {
    image.LoadFromFile(path);
  } catch (const std::exception& e) {
    SetError(std::string("向导:") + name + "图片" + path + "不存在");
    return false;
  }
  loadedPath = path;
  return true;
}

void TFunNavigation::ApplyFace(const TContentCfg& face) {
  auto given = [](const std::string& path) {
    const std::string trimmed = platform::Trim(path);
    std::error_code ec;
    return !trimmed.empty() && fs::is_regular_file(trimmed, ec);
  };
  TContentCfg& current = view_.Face;
  if (given(face.MaskImage)) {
    current.MaskImage = face.MaskImage;
    current.MaskStyle = face.MaskStyle;
  }
  if (given(face.HighLightImage)) {
    current.HighLightImage = face.HighLightImage;
    current.HighLightStyle = face.HighLightStyle;
  }
  if (given(face.PointerImage)) {
    current.PointerImage = face.PointerImage;
    current.PointerStyle = face.PointerStyle;
  }
  if (given(face.MessageBoxImage)) current.MessageBoxImage = face.MessageBoxImage;
  current.TitleStyle = face.TitleStyle;
  current.MessageBoxStyle = face.MessageBoxStyle;
  current.ScrollBarStyle = face.ScrollBarStyle;
  PlaceHighlight(current.HighLightStyle);
  LoadImage(view_.MaskImage, maskPath_, current.MaskImage, "BackGroundImg");
  LoadImage(view_.HighLightImage, lightPath_, current.HighLightImage, "HightLigtBox");
  LoadImage(view_.PointerImage, pointerPath_, current.PointerImage, "Pointer");
  LoadImage(view_.MessageBoxImage, boxPath_, current.MessageBoxImage, "MsgBox");
  view_.MarkDirty();
}

bool TFunNavigation::ApplyStep(TStepsCfg& step) {
  view_.Step = nullptr;
  view_.MarkDirty();
  if (step.FormID != currentFormID_) {
    guidenav::TFaceConfig* form = model_.FindForm(step.FormID);
    if (form == nullptr) {
      SetError("步骤ID=" + step.ID + "未找到对应的FormID");
      return false;
    }
    view_.ClearButtons();
    for (const TButtonState& button : form->Buttons) view_.AddButton(button);
    ApplyFace(form->Face);
    currentFormID_ = step.FormID;
  }
  ApplyFace(step.Face);
  view_.Step = &step;
  view_.StepIndex = index_;
  return true;
}

// ---- Walking ----------------------------------------------------------------------

void TFunNavigation::Start() {
  bool desktop = false;
  if (model_.Steps.empty()) {
    SetError("没有步骤可以向导!");
  } else {
    view_.Highlight = TArea{};
    view_.OnButtonVisible = nullptr;
    view_.Step = nullptr;
    currentFormID_.clear();
    model_.LastError.clear();
    index_ = 0;
    for (size_t i = 0; i < model_.Steps.size(); ++i) {
      TStepsCfg& step = *model_.Steps[i];
      if (step.DesktopIcoNav.empty()) continue;
      desktop = true;
      index_ = static_cast<int>(i);
      SetTargetForm(nullptr);
      const x11::Rect area = x11::WorkArea();
      view_.TargetArea = TArea{area.x, area.y, area.width, area.height};
      // An icon not known yet (the desktop did not answer in time) is no
      // missing icon: its step shows, and tracking looks it up again.
      bool unknown = false;
      if (!LocateTarget(step, false, &unknown) && !unknown) {
        Log("无法获取桌面图标：" + step.DesktopIcoNav);
        continue;
      }
      if (ApplyStep(step)) {
        if (unknown) {
          retryLabel_ = step.DesktopIcoNav;
          retryClick_ = false;
        }
        active_ = true;
        ShowOverlay();
        view_.MarkDirty();
        PaintOverlay();
        tracking_.setInterval(400);
        tracking_.start();
        model_.LastError.clear();
        break;
      }
    }
  }
  if (desktop) return;

  view_.OnButtonVisible = nullptr;
  view_.Step = nullptr;
  currentFormID_.clear();
  model_.LastError.clear();
  view_.Highlight = TArea{};
  if (model_.Steps.empty()) {
    SetError("未找到可展示的向导步骤");
    return;
  }
  if (targetForm_.isNull()) throw std::runtime_error(kNoTargetForm);
  SetTargetForm(targetForm_.data());
  TStepsCfg& step = *model_.Steps[static_cast<size_t>(index_)];
  if (!ApplyStep(step)) return;
  LocateTarget(step);
  active_ = true;
  ShowOverlay();
  if (targetForm_) targetForm_->activateWindow();
  view_.MarkDirty();
  PaintOverlay();
}

void TFunNavigation::StartOnForm(QWidget* form) {
  SetTargetForm(form);
  Start();
}

void TFunNavigation::Next() {
  ReleaseMenuItem();
  model_.LastError.clear();
  if (view_.Step != nullptr) {
    model_.RecordStep(view_.Step->ID);
    if (view_.Step->ExecuteTime == kWhenNext) ClickTarget();
  }
  ++index_;
  if (index_ >= static_cast<int>(model_.Steps.size())) {
    Stop();
    return;
  }
  TStepsCfg& step = *model_.Steps[static_cast<size_t>(index_)];
  if (ApplyStep(step)) {
    LocateTarget(step, true);
    PaintOverlay();
    if (step.ExecuteTime == kBeforeShow) {
      if (scan_ && scanFor_ == EScanFor::Locate) {
        clickWhenLocated_ = true;  // once the icon is found
      } else if (!retryLabel_.empty()) {
        retryClick_ = true;  // once the look-up tracking takes up again finds it
      } else {
        ClickTarget();
      }
    }
  } else {
    SetError("步骤ID=" + step.ID + "配置有错误！当前向导已终止！");
    Stop();
  }
}

void TFunNavigation::Previous() {
  ReleaseMenuItem();
  model_.LastError.clear();
  --index_;
  if (index_ < 0 || model_.Steps.empty()) {
    Stop();
    return;
  }
  TStepsCfg& step = *model_.Steps[static_cast<size_t>(index_)];
  if (ApplyStep(step)) {
    LocateTarget(step, true);
    PaintOverlay();
  } else {
    SetError("步骤ID=" + step.ID + "配置有错误！当前向导已终止！");
    Stop();
  }
}

void TFunNavigation::Stop() {
  ReleaseMenuItem();
  CancelIconScan();
  missLabel_.clear();
  missCount_ = -1;
  timeOutsInARow_ = 0;
  pauseTicks_ = 0;
  tracking_.stop();
  view_.Step = nullptr;
  listView_.Forget();
  hide();
  view_.Highlight = TArea{};
  active_ = false;
  view_.OnButtonVisible = nullptr;
  model_.Steps.clear();
  model_.Forms.clear();
}

void TFunNavigation::ShowOnForm(QWidget* form) {
  if (form == nullptr) form = ApplicationMainForm();
  SetTargetForm(form);
  if (targetForm_.isNull()) throw std::runtime_error(kNoTargetForm);
  currentFormID_.clear();
  model_.LastError.clear();
  index_ = 0;
  model_.GuideID.clear();
  active_ = true;
  ShowOverlay();
  targetForm_->activateWindow();
  view_.MarkDirty();
  PaintOverlay();
}

void TFunNavigation::Refresh() {
  view_.MarkDirty();
  PaintOverlay();
}

void TFunNavigation::RunAction(const std::string& action) {
  TButtonState button;
  button.Action = action;
  OnAction(button);
  PaintOverlay();
}

void TFunNavigation::OnAction(TButtonState& button) {
  const std::string& action = button.Action;
  if (action == "ACNext" || action == "ACStart") {
    Next();
  } else if (action == "ACPreView") {
    Previous();
  } else if (action == "ACFinishedAndCloseAPP") {
    model_.RecordAllSteps();
    Stop();
    if (OnCloseApplication) {
      OnCloseApplication();
    } else {
      QCoreApplication::quit();
    }
  } else if (action == "ACClose") {
    Stop();
  } else if (action == "ACFinished") {
    model_.RecordAllSteps();
    Stop();
  } else if (action == "ACOpenWeb") {
    if (view_.Step != nullptr && onOpenURL_) {
      std::string text;
      onOpenURL_(this, view_.Step->URL, text);
    }
  } else if (button.OnClick) {
    button.OnClick(button.Action, button.Caption);
  } else if (onButtonClick_) {
    std::string result;
    onButtonClick_(this, button.Action, result, button.Caption);
  }
}

// ---- The window ------------------------------------------------------------------

void TFunNavigation::ShowOverlay() {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect geometry = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  setGeometry(geometry);
  view_.WindowSize = geometry.size();
  show();
  SyncWithServer();
  if (targetForm_) {
    // Owned by the target form (showing sets the owner the toolkit picks).
    if (targetForm_->testAttribute(Qt::WA_WState_Created)) {
      x11::SetTransientFor(OverlayWindow(), static_cast<XWindow>(targetForm_->winId()));
      x11::Sync();
    }
    // From the start, also over a form the host has not shown yet: its
    // first show is a stacking change like any other.
    WatchStacking();
  }
}

void TFunNavigation::PaintOverlay() { view_.Paint(); }

// The window takes input only where the picture has colour: its shape is
// the set of pixels whose alpha is not 0, row by row.
void TFunNavigation::UpdateShape() {
  const QImage& picture = view_.Picture();
  if (picture.isNull()) return;
  std::vector<QRect> rects;
  for (int y = 0; y < picture.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
    int x = 0;
    while (x < picture.width()) {
      while (x < picture.width() && qAlpha(row[x]) == 0) ++x;
      const int start = x;
      while (x < picture.width() && qAlpha(row[x]) != 0) ++x;
      if (x > start) rects.emplace_back(start, y, x - start, 1);
    }
  }
  QRegion region;
  region.setRects(rects.data(), static_cast<int>(rects.size()));
  if (region.isEmpty()) region = QRegion(0, 0, 1, 1);  // an empty mask would mean "no mask"
  setMask(region);
}

void TFunNavigation::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(0, 0, view_.Picture());
}

void TFunNavigation::mouseMoveEvent(QMouseEvent* event) { view_.MouseMove(event->position().toPoint()); }

void TFunNavigation::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (view_.MousePress(event->position().toPoint())) return;
  if (DesktopMode()) {
    AttachToDesktop(false);
  } else {
    QCoreApplication::postEvent(this, new TBringToFrontEvent(1));
  }
}

bool TFunNavigation::event(QEvent* e) {
  if (e->type() == guidemenu::TItemGoneEvent::EventType()) {
    guidemenu::TVlMenuItem* item = static_cast<guidemenu::TItemGoneEvent*>(e)->Item;
    if (item != nullptr && item == hooked_) {
      Log("菜单" + item->Name + "被释放!");
      ReleaseMenuItem();
    }
    return true;
  }
  if (e->type() != BringToFrontEventType()) return QWidget::event(e);
  const int wParam = static_cast<TBringToFrontEvent*>(e)->WParam;
  if (wParam == 1 && targetForm_.isNull()) {
    Stop();
  } else if (targetForm_) {
    // The application to the front; with wParam 1 the target form's window
    // becomes the active window, which gives the focus back to the form's
    // own focus widget; the overlay stays above it.
    targetForm_->raise();
    if (wParam == 1) targetForm_->activateWindow();
    if (isVisible()) raise();
  }
  return true;
}

void TFunNavigation::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) view_.MouseRelease(event->position().toPoint());
}

void TFunNavigation::wheelEvent(QWheelEvent* event) {
  if (view_.Wheel(event->angleDelta().y())) event->accept();
}

void TFunNavigation::keyPressEvent(QKeyEvent* event) {
  if (guidenav::TNavigatorView::SwallowKey(event->key(), event->modifiers())) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TFunNavigation::SyncWithServer() {
  QCoreApplication::processEvents();
  if (auto* x = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    xcb_connection_t* connection = x->connection();
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
}

// ---- Targets ---------------------------------------------------------------------

bool TFunNavigation::LocateTarget(TStepsCfg& step) { return LocateTarget(step, false); }

bool TFunNavigation::LocateTarget(TStepsCfg& step, bool inSlices, bool* unknown) {
  CancelIconScan();  // the last step's
  view_.Highlight = TArea{};
  view_.SetTitle(step.Title);
  view_.SetMessage(step.Content);
  foundControl_ = nullptr;
  if (!step.DesktopIcoNav.empty()) {
    // In slices: a look-up that ends in its first slice is done here, as
    // one that waits; a longer one goes on between the events, and the
    // step shows meanwhile without its cut.
    if (inSlices) return BeginIconScan(step.DesktopIcoNav, EScanFor::Locate) == TDesktopIconScan::EState::Found;
    if (unknown != nullptr) {
      // The start's look-up: a message the desktop left unanswered is no
      // answer that the icon is missing, however long the desktop takes.
      // The start shows the step without its cut, and tracking takes the
      // look-up up again at its pace (where this one stopped) until the
      // desktop answers.
      *unknown = false;
      TDesktopIconScan scan(listView_.FindDesktopListView(), step.DesktopIcoNav);
      const TDesktopIconScan::EState state = scan.Run(std::chrono::steady_clock::duration::max());
      if (state == TDesktopIconScan::EState::Found) {
        timeOutsInARow_ = 0;
        pauseTicks_ = 0;
        view_.Highlight = IconArea(scan.Rect());
        return true;
      }
      if (state == TDesktopIconScan::EState::TimedOut) {
        ++timeOutsInARow_;
        pauseTicks_ = SlowDesktopPause(timeOutsInARow_);
        *unknown = true;
        return false;
      }
      SetError("图标\"" + step.DesktopIcoNav + "\"导航失败！");
      return false;
    }
    // A look-up that waits asks again while the desktop is merely slow: it
    // answered the item count, yet a later message ran out of time. Each
    // try goes on where the last one stopped while the count holds, so it
    // asks again for as long as the tries get further, and stops on what
    // the desktop answered, never on the time taken: a miss, or
    // kSlowDesktopTries tries in a row that got no further (a changed count
    // is a new list, which a try gets further in once it has a label; a
    // count left unanswered gets no further, whether it is the first one
    // asked, on a desktop merely slow to answer it, or follows one that
    // came, as behind a late answer the desktop still works on).
    int count = -1, reached = 0, stuckTries = 0;
    for (;;) {
      TDesktopIconScan scan(listView_.FindDesktopListView(), step.DesktopIcoNav);
      const TDesktopIconScan::EState state = scan.Run(std::chrono::steady_clock::duration::max());
      if (state == TDesktopIconScan::EState::Found) {
        view_.Highlight = IconArea(scan.Rect());
        return true;
      }
      if (state != TDesktopIconScan::EState::TimedOut) break;
      if (scan.Count() >= 0 && scan.Count() != count) {
        count = scan.Count();
        reached = 0;
      }
      const bool further = scan.Count() >= 0 && scan.Reached() > reached;
      if (further) reached = scan.Reached();
      stuckTries = further ? 0 : stuckTries + 1;
      if (stuckTries >= kSlowDesktopTries) break;
    }
    SetError("图标\"" + step.DesktopIcoNav + "\"导航失败！");
    return false;
  }
  if (step.FindPath.empty() || FindControlPath(step.FindPath)) {
    view_.Face.HighLightStyle = step.Face.HighLightStyle;
    if (foundControl_.isNull() || step.MenuPath.empty()) {
      PlaceHighlight(view_.Face.HighLightStyle);
      return true;
    }
    QWidget* control = foundControl_.data();
    const QRect menu = FindMenuRect(control, step.MenuPath);
    if (menu.width() > 0) {
      const QPoint origin = mapFromGlobal(control->mapToGlobal(menu.topLeft()));
      SetHighlightRect(origin.x() - view_.TargetArea.X, origin.y() - view_.TargetArea.Y, menu.width(),
                       menu.height());
      return true;
    }
    SetError("步骤:" + step.ID + " 按菜单路径：" + step.MenuPath + "找到了一个无效区域!");
    view_.Highlight = TArea{};
    return false;
  }
  SetError("步骤:" + step.ID + " 无法按路径：" + step.FindPath + " 找到对应控件！");
  return false;
}

bool TFunNavigation::FindControlPath(const std::string& path) {
  const auto parts = SplitPath(path);
  if (parts.empty()) return false;
  QWidget* form = nullptr;
  for (QWidget* w : StackedForms()) {
    if (w != this && w->objectName() == QString::fromStdString(parts[0])) {
      form = w;
      break;
    }
  }
  if (form == nullptr) return false;
  if (parts.size() == 1) {
    HighlightControl(form);
    return true;
  }
  for (size_t i = parts.size() - 1; i >= 1; --i) {
    if (QWidget* control = FindNamed(form, QString::fromStdString(parts[i]))) {
      HighlightControl(control);
      return true;
    }
  }
  return false;
}

namespace {

QRect ToQRect(const guidemenu::TMBRect& r) { return QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top); }

guidemenu::TVlMenuItem* FirstVisibleNamed(guidemenu::TVlMenuItems& list, const std::string& name) {
  for (int i = 0; i < list.Count(); ++i) {
    guidemenu::TVlMenuItem* item = list.Item(i);
    if (item->Visible && item->Name == name) return item;
  }
  return nullptr;
}

// An item's rectangle, from the widget it is painted on into `to`'s
// coordinates.
QRect ItemRectIn(const guidemenu::TVlMenuItem& item, QWidget* to) {
  const QRect r = ToQRect(item.ItemRect);
  QWidget* host = item.Host();
  if (host == nullptr || host == to) return r;
  return QRect(to->mapFromGlobal(host->mapToGlobal(r.topLeft())), r.size());
}

}  // namespace

QRect TFunNavigation::FindMenuRect(QWidget* control, const std::string& path) {
  const std::string name = control != nullptr ? control->objectName().toStdString() : std::string();
  auto* bar = dynamic_cast<guidemenu::TMenuBar*>(control);
  if (bar == nullptr) {
    SetError(name + "不是一个TMenuBar控件，路径" + path + "无法查找");
    return {};
  }
  const auto parts = SplitPath(path);
  // Drop-downs opened on the way are closed again when the path leads
  // nowhere: nothing would ever close them.
  std::vector<guidemenu::TVlMenuItem*> opened;
  auto notFound = [&] {
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) (*it)->Open(false);
    SetError(name + "中没找到对应菜单" + path);
    return QRect();
  };
  guidemenu::TVlMenuItem* top = parts.empty() ? nullptr : FirstVisibleNamed(bar->TopItems(), parts[0]);
  if (top == nullptr) return notFound();
  if (parts.size() == 1) return ItemRectIn(*top, bar);
  guidemenu::TVlMenuItem* item = top;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!item->HasVisibleSubItems()) return notFound();
    guidemenu::TVlMenuItems& list = item->SubItems();
    if (!list.Style.Inline && !list.DropDownShowing()) {
      // Shown without the drop-down's own message loop.
      list.Panel().Modal = false;
      item->ShowDropDown();
      if (list.DropDownShowing()) opened.push_back(item);
    }
    item = FirstVisibleNamed(list, parts[i]);
    if (item == nullptr) return notFound();
  }
  const QRect last = ItemRectIn(*item, bar);
  if (!top->SubItems().DropDownShowing()) return last;
  HookMenuItem(top);
  // The drop-down that shows the last item, across; the item, down.
  QWidget* shown = item->Host();
  if (dynamic_cast<guidemenu::TPopupPanel*>(shown) == nullptr || !shown->isVisible()) shown = &top->SubItems().Panel();
  const QPoint origin = bar->mapFromGlobal(shown->mapToGlobal(QPoint(0, 0)));
  return QRect(origin.x(), last.top(), shown->width(), last.height());
}

void TFunNavigation::HookMenuItem(guidemenu::TVlMenuItem* item) {
  if (item == hooked_) {
    if (item != nullptr) item->AddListener(this);
    return;
  }
  ReleaseMenuItem();
  hooked_ = item;
  if (item != nullptr) item->AddListener(this);
}

void TFunNavigation::ReleaseMenuItem() {
  guidemenu::TVlMenuItem* item = hooked_;
  if (item == nullptr) return;
  hooked_ = nullptr;
  item->RemoveListener(this);
  item->Open(false);
}

void TFunNavigation::HighlightControl(QWidget* control) {
  if (control == nullptr) return;
  const QPoint origin = mapFromGlobal(control->mapToGlobal(QPoint(0, 0)));
  SetHighlightRect(origin.x() - view_.TargetArea.X, origin.y() - view_.TargetArea.Y, control->width(),
                   control->height());
  foundControl_ = control;
}

void TFunNavigation::SetHighlightRect(int x, int y, int width, int height) {
  view_.Highlight = TArea{x + 1, y + 1, width, height};
}

void TFunNavigation::PlaceHighlight(const TParamsCfg& style) {
  SetHighlightLayout(style.X, style.Y, style.Width, style.Height, style.VerAlign, style.HorAlign);
}

void TFunNavigation::SetHighlightLayout(int x, int y, int width, int height, int verAlign, int horAlign) {
  if (width <= 0 || height <= 0) return;
  const TArea& h = view_.Highlight;
  const TArea container = (h.W > 0 || h.H > 0) ? h : TArea{0, 0, view_.TargetArea.W, view_.TargetArea.H};
  view_.Highlight = guidenav::AlignBox(container, x, y, width, height, verAlign, horAlign, view_.Highlight);
}

void TFunNavigation::ClickTarget() {
  x11::Point saved;
  const bool haveSaved = x11::GetCursorPos(&saved);
  SyncWithServer();
  const TArea& h = view_.Highlight;
  const int x = view_.TargetArea.X + h.X + h.W / 2;
  const int y = view_.TargetArea.Y + h.Y + h.H / 2;
  if (x11::SetCursorPos(x, y)) {
    if (const XWindow under = x11::WindowFromPoint(x, y)) x11::SetFocusWindow(under);
    x11::MouseLeftDown();
    x11::MouseLeftUp();
  }
  if (haveSaved) x11::SetCursorPos(saved.x, saved.y);
  QCoreApplication::processEvents();
}

TArea TFunNavigation::IconArea(const TIconRect& rect) {
  // The list view need not lie at the target area's origin: a window
  // manager's frame around the desktop, or a panel along the top edge,
  // moves one and not the other.
  const x11::Rect list = x11::WindowRect(listView_.FindDesktopListView());
  const int dx = list.x - view_.TargetArea.X, dy = list.y - view_.TargetArea.Y;
  return TArea{rect.Left + dx, rect.Top + dy, rect.Right - rect.Left, rect.Bottom - rect.Top};
}

TDesktopIconScan::EState TFunNavigation::BeginIconScan(const std::string& label, EScanFor purpose, bool shown,
                                                       bool click) {
  CancelIconScan();
  scan_ = std::make_unique<TDesktopIconScan>(listView_.FindDesktopListView(), label);
  scanFor_ = purpose;
  clickWhenLocated_ = click;
  const TDesktopIconScan::EState state = RunSlice();
  if (state == TDesktopIconScan::EState::Running) {
    scanTimer_.start();
  } else {
    FinishIconScan(shown);
  }
  return state;
}

TDesktopIconScan::EState TFunNavigation::RunSlice() {
  const auto began = std::chrono::steady_clock::now();
  const TDesktopIconScan::EState state = scan_->Run(kIconScanSlice);
  // A slice holds the GUI thread for one answer at least: as long again
  // beyond the slice, the overlay is left to the events before the next one,
  // so that a slow desktop (yet within the limit for one answer) keeps
  // hovers waiting for a label only now and then, not all through a scan. A
  // quick desktop's slices follow each other at once.
  const auto beyond = std::chrono::steady_clock::now() - began - kIconScanSlice;
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(beyond);
  scanTimer_.setInterval(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, pause.count())));
  return state;
}

void TFunNavigation::RunIconScanSlice() {
  if (!scan_) {
    scanTimer_.stop();
    return;
  }
  if (RunSlice() != TDesktopIconScan::EState::Running) FinishIconScan(true);
}

void TFunNavigation::CancelIconScan() {
  scanTimer_.stop();
  scan_.reset();
  clickWhenLocated_ = false;
  retryLabel_.clear();
  retryClick_ = false;
}

// What an ended look-up means for the step. `late`: it ended after the step
// was shown.
void TFunNavigation::FinishIconScan(bool late) {
  scanTimer_.stop();
  const std::unique_ptr<TDesktopIconScan> scan = std::move(scan_);
  const bool click = clickWhenLocated_;
  clickWhenLocated_ = false;
  if (!scan) return;
  const TDesktopIconScan::EState state = scan->State();
  if (state == TDesktopIconScan::EState::TimedOut) {
    ++timeOutsInARow_;
    pauseTicks_ = SlowDesktopPause(timeOutsInARow_);
  } else {
    timeOutsInARow_ = 0;
    pauseTicks_ = 0;
  }
  if (state == TDesktopIconScan::EState::Found) {
    missLabel_.clear();
    missCount_ = -1;
  } else if (state == TDesktopIconScan::EState::Missed) {
    missLabel_ = scan->Label();
    missCount_ = scan->Count();
    ticksSinceMiss_ = 0;
  }
  const bool current = view_.Step != nullptr && view_.Step->DesktopIcoNav == scan->Label() && targetForm_.isNull();
  if (state == TDesktopIconScan::EState::Found && current) {
    const TArea area = IconArea(scan->Rect());
    if (scanFor_ == EScanFor::Locate) {
      view_.Highlight = area;
      if (late) {
        view_.MarkDirty();
        PaintOverlay();
      }
    } else if (area.X != view_.Highlight.X || area.Y != view_.Highlight.Y) {
      view_.Highlight = area;
      view_.MarkDirty();
      PaintOverlay();
      AttachToDesktop(true);
    }
  } else if (state == TDesktopIconScan::EState::TimedOut) {
    // Not an answer that the icon is missing: a shown step keeps its cut,
    // and tracking takes the step's own look-up up again at its pace,
    // pausing longer while the desktop stays slow (never at once: every
    // look-up on such a desktop holds the GUI thread for a message limit).
    if (scanFor_ == EScanFor::Locate && current) {
      retryLabel_ = scan->Label();
      retryClick_ = click;
      return;
    }
  } else if (state != TDesktopIconScan::EState::Found) {
    if (scanFor_ == EScanFor::Locate) {
      SetError("图标\"" + scan->Label() + "\"导航失败！");
    } else {
      Log("获取桌面图标失败！");
    }
  }
  if (click && current) ClickTarget();
}

// The overlay stands directly above the desktop's top-level window, owned by
// it, below every other program's window. Without a window manager the
// server puts it right above the desktop. A manager takes "above the
// desktop" as a plain raise, over every other window; asked to lower a
// window that is transient for the desktop, it keeps it directly above the
// desktop instead, below the other programs' windows.
void TFunNavigation::AttachToDesktop(bool reparent) {
  if (!isVisible()) show();
  const XWindow me = OverlayWindow();
  const XWindow desktop = x11::TopLevelOf(listView_.FindDesktopListView());
  if (me == 0) return;
  SyncWithServer();
  if (reparent && desktop != 0) x11::SetTransientFor(me, desktop);
  x11::RestackAbove(me, x11::WindowManagerRuns() ? 0 : desktop);
  x11::Sync();
  WatchStacking();
}

// Every change of the stacking order by any program puts the overlay back
// directly above the desktop while the guide shows an icon, and above the
// target form while a hosted guide shows.
void TFunNavigation::WatchStacking() {
  if (stacking_) return;
  stacking_ = x11::StackingWatch::Create();
  if (!stacking_) return;
  stackingNotifier_ = std::make_unique<QSocketNotifier>(stacking_->fd(), QSocketNotifier::Read);
  connect(stackingNotifier_.get(), &QSocketNotifier::activated, this, [this] { OnStackingChanged(); });
}

void TFunNavigation::OnStackingChanged() {
  if (!stacking_ || !stacking_->TakeChanges()) return;
  if (!active_ || !isVisible()) return;
  if (DesktopMode()) {
    if (!StackedAboveDesktop()) AttachToDesktop(false);
  } else if (targetForm_ && !OverlayRightAboveTargetForm()) {
    // A window manager forgets the overlay's owner when the form's window
    // is unmapped (the form hidden), and maps the form again on top, or
    // below the window that keeps the focus; a form shown for the first
    // time comes over the overlay. Owned again, and put right above the form.
    x11::SetTransientFor(OverlayWindow(), static_cast<XWindow>(targetForm_->winId()));
    StackAboveTargetForm(false);
  }
}

bool TFunNavigation::OverlayRightAboveTargetForm() const {
  if (targetForm_.isNull() || !targetForm_->isVisible() || targetForm_->isMinimized() ||
      !targetForm_->testAttribute(Qt::WA_WState_Created)) {
    return true;
  }
  const XWindow me = OverlayWindow();
  const auto form = static_cast<XWindow>(targetForm_->winId());
  if (me == 0 || !x11::IsWindowEnabled(form)) return true;
  const std::vector<XWindow> windows = x11::TopLevelWindows();  // topmost first
  const auto mine = std::find(windows.begin(), windows.end(), me);
  const auto its = std::find(windows.begin(), windows.end(), form);
  if (mine == windows.end() || its == windows.end()) return true;
  // Above the form, and no window that covers the form in between.
  return mine < its && std::none_of(mine + 1, its, [form](XWindow w) { return Covers(w, form); });
}

bool TFunNavigation::StackedAboveDesktop() {
  const XWindow me = OverlayWindow();
  const XWindow desktop = x11::TopLevelOf(listView_.FindDesktopListView());
  if (me == 0) return true;
  const std::vector<XWindow> windows = x11::TopLevelWindows();  // topmost first
  for (size_t i = 0; i < windows.size(); ++i) {
    if (windows[i] != me) continue;
    return desktop == 0 ? i + 1 == windows.size() : (i + 1 < windows.size() && windows[i + 1] == desktop);
  }
  return true;  // not (yet) a top-level window
}

// The foreground window and its owners, each raised and made the foreground
// in turn. The owners go first, and the windows each one owns (the overlay
// among them) follow it up, so that every window ends above the window that
// owns it, as a window system keeps owned windows; the window that had the
// focus keeps it.
void TFunNavigation::RaiseForegroundChain() {
  std::vector<XWindow> chain;
  for (XWindow w = x11::FocusWindow(); w != 0 && chain.size() < 64; w = x11::TopLevelOf(x11::TransientFor(w))) {
    if (std::find(chain.begin(), chain.end(), w) != chain.end()) break;
    chain.push_back(w);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    x11::SetFocusWindow(*it);
    x11::RaiseWindow(*it);
    const std::vector<XWindow> windows = x11::TopLevelWindows();  // topmost first
    for (auto owned = windows.rbegin(); owned != windows.rend(); ++owned) {
      if (*owned != *it && x11::TransientFor(*owned) == *it && x11::IsWindowEnabled(*owned)) {
        x11::RaiseWindow(*owned);
      }
    }
  }
  if (!chain.empty()) x11::SetFocusWindow(chain.front());
  x11::Sync();
}

void TFunNavigation::RequestTracking(int flags) {
  requests_ |= flags;
  tracking_.start();
}

QWidgetList TFunNavigation::StackedForms() const {
  QWidgetList forms = QApplication::topLevelWidgets();
  const std::vector<XWindow> stacking = x11::TopLevelWindows();  // topmost first
  auto rank = [&](QWidget* w) -> size_t {
    if (!w->testAttribute(Qt::WA_WState_Created)) return stacking.size();
    const auto at = std::find(stacking.begin(), stacking.end(), static_cast<XWindow>(w->winId()));
    return static_cast<size_t>(at - stacking.begin());
  };
  std::stable_sort(forms.begin(), forms.end(), [&](QWidget* a, QWidget* b) { return rank(a) < rank(b); });
  return forms;
}

bool TFunNavigation::TargetAreaVisible() const {
  const TArea& a = view_.TargetArea;
  const QPoint corners[4] = {{a.X + 2, a.Y + 2}, {a.X + a.W - 3, a.Y + 2}, {a.X + 2, a.Y + a.H - 3},
                             {a.X + a.W - 3, a.Y + a.H - 3}};
  std::vector<XWindow> ours;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->testAttribute(Qt::WA_WState_Created)) ours.push_back(static_cast<XWindow>(w->winId()));
  }
  const platform::ProcessId me = platform::CurrentProcessId();
  for (const QPoint& p : corners) {
    const XWindow under = x11::WindowFromPoint(p.x(), p.y());
    if (under == 0) continue;
    const XWindow top = x11::TopLevelOf(under);
    if (std::find(ours.begin(), ours.end(), top) != ours.end() || x11::WindowProcessId(top) == me) return true;
  }
  return false;
}

// Without a window manager the server puts the overlay right above the form.
// A manager (openbox) takes "above a sibling" as a plain raise, over every
// window: right while the form is coming to the front, or when no window
// above the form lies over it. A form covered by another window (shown
// again while the user works in another program) keeps that window above
// the overlay: the overlay, owned by the form, asks to be lowered, and the
// manager lowers the form after it, so both go below the windows that
// covered the form, the overlay directly above the form, as the desktop
// mode stacks its overlay above the desktop.
void TFunNavigation::StackAboveTargetForm(bool formToFront) {
  if (targetForm_.isNull() || !isVisible() || !targetForm_->testAttribute(Qt::WA_WState_Created)) return;
  const XWindow me = OverlayWindow();
  if (me == 0) return;
  const auto form = static_cast<XWindow>(targetForm_->winId());
  bool covered = false;
  if (!formToFront && x11::WindowManagerRuns()) {
    const std::vector<XWindow> windows = x11::TopLevelWindows();  // topmost first
    const auto its = std::find(windows.begin(), windows.end(), form);
    covered = std::any_of(windows.begin(), its, [me, form](XWindow w) { return w != me && Covers(w, form); });
  }
  x11::RestackAbove(me, covered ? 0 : form);
  x11::Sync();
}

bool TFunNavigation::BringBack() {
  if (targetForm_.isNull()) {
    Stop();
    return false;
  }
  if (!active_) return true;
  QWidget* form = targetForm_.data();
  if (!form->isActiveWindow() || form->isMinimized()) return false;
  // A window manager minimises the windows a form owns with the form; shown
  // in that state, the overlay would be mapped minimised again.
  if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
  // Shown owned by the form again (a plain show lets the toolkit pick the
  // owner, and a window manager then keeps the overlay below the form).
  ShowOverlay();
  // In front, the form right below the overlay, as a window keeps the
  // windows it owns above itself.
  form->raise();
  raise();
  SyncWithServer();
  StackAboveTargetForm(true);
  // The form's window becomes the active one and gives the focus back to
  // the form's own focus widget.
  form->activateWindow();
  return true;
}

void TFunNavigation::TrackingTick() {
  tracking_.stop();
  if (targetForm_.isNull()) {
    if (!DesktopMode()) return;
    // Desktop mode: follow the icon while nothing covers the message box.
    const TArea& a = view_.TargetArea;
    const guidenav::TRectI c = view_.BoxPlace.Content;
    const int left = a.X + c.Left, top = a.Y + c.Top, right = a.X + c.Right - 1, bottom = a.Y + c.Bottom - 1;
    const XWindow me = OverlayWindow();
    const bool uncovered = me != 0 && x11::WindowFromPoint(left, top) == me &&
                           x11::WindowFromPoint(right, top) == me && x11::WindowFromPoint(left, bottom) == me &&
                           x11::WindowFromPoint(right, bottom) == me;
    // A look-up still going on (the step's own, or the last tick's) is
    // left to end. While the desktop is slow, ticks pass without a look-up
    // (SlowDesktopPause); then a step's own look-up that ran out of time is
    // taken up again, covered or not, before any tracking look-up.
    if (active_ && view_.Step != nullptr && !scan_ && pauseTicks_ > 0) {
      --pauseTicks_;
    } else if (active_ && view_.Step != nullptr && !scan_ && !retryLabel_.empty()) {
      const std::string label = retryLabel_;
      BeginIconScan(label, EScanFor::Locate, true, retryClick_);
    } else if (active_ && uncovered && view_.Step != nullptr && !scan_) {
      const std::string& label = view_.Step->DesktopIcoNav;
      bool lookUp = true;
      if (label == missLabel_ && missCount_ >= 0 && ++ticksSinceMiss_ < kRescanAfterMissTicks) {
        // Every item was asked in vain: again only once the list changed.
        const int count = DesktopItemCount(listView_.FindDesktopListView());
        lookUp = count >= 0 && count != missCount_;
        if (!lookUp) Log("获取桌面图标失败！");
      }
      if (lookUp) BeginIconScan(label, EScanFor::Track);
    }
    tracking_.start();
    return;
  }
  // Hosted mode: the requests gathered by the form's event filter.
  requests_ |= kBusy;
  if (requests_ & kBringBack) {
    if (BringBack()) {
      requests_ &= ~kBringBack;
    } else {
      tracking_.start();  // again until the form is active
    }
  }
  if (requests_ & kRaiseChain) {
    RaiseForegroundChain();
    requests_ &= ~kRaiseChain;
    tracking_.setInterval(50);
    tracking_.stop();
  }
  if (requests_ & kCheckActivation) {
    requests_ &= ~kCheckActivation;
    if (active_ && targetForm_) {
      QWidget* activeForm = QApplication::activeWindow();
      const bool formActive = activeForm != nullptr && activeForm != this && activeForm->isVisible();
      if (formActive && !TargetAreaVisible()) {
        BringBack();
      } else if (targetForm_ && targetForm_->isMinimized()) {
        hide();
      } else if (!isVisible() && formActive) {
        BringBack();
      }
    }
  }
  if ((requests_ & kReadopt) && targetForm_) {
    SetTargetForm(targetForm_.data());
    if (foundControl_) HighlightControl(foundControl_.data());
    view_.MarkDirty();
    PaintOverlay();
    requests_ &= ~kReadopt;
  }
  requests_ &= 0xFF & ~kBusy;
}

void TFunNavigation::SetTargetForm(QWidget* form) {
  if (targetForm_) {
    targetForm_->removeEventFilter(this);
    disconnect(targetForm_.data(), &QObject::destroyed, this, nullptr);
  }
  targetForm_ = form;
  if (form == nullptr) return;
  const QRect g = form->frameGeometry();
  view_.TargetArea = TArea{g.x(), g.y(), g.width(), g.height()};
  form->installEventFilter(this);
  connect(form, &QObject::destroyed, this, [this] {
    Stop();
    targetForm_ = nullptr;
  });
  if (form->testAttribute(Qt::WA_WState_Created) && testAttribute(Qt::WA_WState_Created)) {
    x11::SetTransientFor(OverlayWindow(), static_cast<XWindow>(form->winId()));
  }
}

bool TFunNavigation::eventFilter(QObject* watched, QEvent* event) {
  if (watched == targetForm_.data() && active_) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize: {
        const QRect g = targetForm_->frameGeometry();
        const TArea& a = view_.TargetArea;
        if (g.x() != a.X || g.y() != a.Y || g.width() != a.W || g.height() != a.H) requests_ |= kReadopt;
        // A form that can be seen stays right below the overlay; one that is
        // covered asks for the overlay to be brought back.
        if (TargetAreaVisible()) {
          StackAboveTargetForm(false);
        } else if (requests_ != kBusy) {
          requests_ |= kBringBack;
        }
        requests_ |= kCheckActivation;
        tracking_.setInterval(50);
        tracking_.start();
        break;
      }
      case QEvent::WindowStateChange:
      case QEvent::ActivationChange:
        requests_ |= kCheckActivation;
        tracking_.setInterval(50);
        tracking_.start();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- The interface ----------------------------------------------------------------

intf::HRESULT TFunNavigation::QueryInterface(const intf::GUID& iid, void** out) {
  if (out == nullptr) return intf::E_POINTER;
  if (iid == IFunNavigation::IID || iid == intf::IInterface::IID) {
    *out = static_cast<IFunNavigation*>(this);
    return intf::S_OK;
  }
  *out = nullptr;
  return intf::E_NOINTERFACE;
}

void TFunNavigation::SetOnButtonVisible(const TOnNavButtonVisible& event, void* userData) {
  view_.OnButtonVisible = event;
  view_.ButtonUserData = userData;
}

void TFunNavigation::GetOnButtonVisible(TOnNavButtonVisible& event, void*& userData) {
  event = view_.OnButtonVisible;
  userData = view_.ButtonUserData;
}

namespace {

// The style record into an element style: width and height only when
// positive; the font's name and size, and its colour as opaque ARGB.
void CopyStyle(const TNavStyle& from, TParamsCfg& to) {
  to.VerAlign = from.VerAlign;
  to.HorAlign = from.HorAlign;
  to.X = from.X;
  to.Y = from.Y;
  if (from.Width > 0) to.Width = from.Width;
  if (from.Height > 0) to.Height = from.Height;
  to.ColorKey = from.ColorKey;
  to.Alpha = static_cast<uint8_t>(from.Alpha);
  to.MarginLeft = from.MarginLeft;
  to.MarginTop = from.MarginTop;
  to.MarginRight = from.MarginRight;
  to.MarginBottom = from.MarginBottom;
  to.ExtendLeft = from.ExtendLeft;
  to.ExtendTop = from.ExtendTop;
  to.ExtendRight = from.ExtendRight;
  to.ExtendBottom = from.ExtendBottom;
  if (from.Font != nullptr) {
    to.Font.FontName = from.Font->family().toStdString();
    to.Font.FontSize = from.Font->pointSize();
  }
  to.Font.FontColor = from.FontColor | 0xFF000000u;
}

bool TakeImage(const std::string& image, std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(image, ec)) path = image;
  return true;
}

}  // namespace

bool TFunNavigation::SetMaskLayer(const std::string& image, const TNavStyle& style) {
  TakeImage(image, view_.Face.MaskImage);
  CopyStyle(style, view_.Face.MaskStyle);
  return true;
}

bool TFunNavigation::SetPointer(const std::string& image, const TNavStyle& style) {
  TakeImage(image, view_.Face.PointerImage);
  CopyStyle(style, view_.Face.PointerStyle);
  return true;
}

bool TFunNavigation::SetMessageBox(const std::string& image, const TNavStyle& style) {
  TakeImage(image, view_.Face.MessageBoxImage);
  CopyStyle(style, view_.Face.MessageBoxStyle);
  return true;
}

bool TFunNavigation::SetHighLight(const std::string& image, const TNavStyle& style) {
  TakeImage(image, view_.Face.HighLightImage);
  CopyStyle(style, view_.Face.HighLightStyle);
  return true;
}

bool TFunNavigation::SetTitleStyle(const TNavStyle& style) {
  CopyStyle(style, view_.Face.TitleStyle);
  return true;
}

bool TFunNavigation::AddButton(const TNavButtonDesc& desc) {
  TButtonState button;
  button.Action = desc.Action;
  button.Caption = desc.Caption;
  button.Container = desc.Container;
  button.Style.VerAlign = desc.VerAlign;
  button.Style.HorAlign = desc.HorAlign;
  button.Style.X = desc.X;
  button.Style.Y = desc.Y;
  button.Style.Width = desc.Width;
  button.Style.Height = desc.Height;
  if (desc.Font != nullptr) {
    button.Style.Font.FontName = desc.Font->family().toStdString();
    button.Style.Font.FontSize = desc.Font->pointSize();
  }
  button.Style.Font.FontColor = desc.FontColor | 0xFF000000u;
  button.ImagePath = desc.ImagePath;
  button.OnClick = desc.OnClick;
  return view_.AddButton(button);
}

void TFunNavigation::GetControlUnderCursor(std::string& classPath, std::string& findPath, std::string& namePath,
                                           std::string& menuPath) {
  const TControlNames names = ControlNamesUnderCursor();
  classPath = names.ClassPath;
  findPath = names.FindPath;
  namePath = names.NamePath;
  menuPath = names.MenuPath;
}

// ---- Developer window ---------------------------------------------------------

namespace {

// The names of a menu item and its parents, outermost first, joined by ",".
std::string MenuItemPath(const guidemenu::TVlMenuItem* item) {
  std::string path;
  for (; item != nullptr; item = item->Parent() != nullptr ? item->Parent()->Owner() : nullptr) {
    path = path.empty() ? item->Name : item->Name + "," + path;
  }
  return path;
}

// Searches `searched` for the window `w`, depth first; fills the paths
// relative to `searched` and the name of the control found. A menu bar
// among the children of the control found adds its name and class, and the
// path of its item under `cursor`.
bool SearchControl(QWidget* searched, QWidget* w, QPoint cursor, TControlNames& names, std::string& foundName) {
  if (searched == w) {
    names.NamePath = searched->objectName().toStdString();
    return true;
  }
  for (QObject* object : searched->children()) {
    auto* child = qobject_cast<QWidget*>(object);
    if (child == nullptr || child->isWindow()) continue;
    if (child == w) {
      names.NamePath = child->objectName().toStdString();
      names.ClassPath = child->metaObject()->className();
      foundName = names.NamePath;
      for (QObject* own : child->children()) {
        auto* bar = dynamic_cast<guidemenu::TMenuBar*>(own);
        if (bar == nullptr) continue;
        const std::string barName = bar->objectName().toStdString();
        names.NamePath += "[" + barName + "]";
        names.ClassPath += std::string("[") + bar->metaObject()->className() + "]";
        // A bar the cursor is not over keeps the path another one gave.
        const std::string menuPath = MenuItemPath(bar->TopItems().ItemAt(bar->mapFromGlobal(cursor)));
        if (!menuPath.empty()) {
          names.MenuPath = menuPath;
          foundName = barName;
        }
      }
    }
    if (names.NamePath.empty()) SearchControl(child, w, cursor, names, foundName);
    if (!names.NamePath.empty()) {
      names.NamePath = searched->objectName().toStdString() + ", " + names.NamePath;
      names.ClassPath = std::string(searched->metaObject()->className()) + ", " + names.ClassPath;
      return true;
    }
  }
  return false;
}

}  // namespace

TControlNames TFunNavigation::ControlNamesUnderCursor() const {
  TControlNames names;
  x11::Point cursor;
  QPoint at = QCursor::pos();
  if (x11::GetCursorPos(&cursor)) at = QPoint(cursor.x, cursor.y);
  QWidget* w = QApplication::widgetAt(at);
  if (w == nullptr) return names;
  // A menu bar's items are painted in its parent: the parent is the control
  // under the cursor, and the bar is looked at as its child.
  if (dynamic_cast<guidemenu::TMenuBar*>(w) != nullptr && w->parentWidget() != nullptr && !w->isWindow()) {
    w = w->parentWidget();
  }
  const QWidgetList forms = QApplication::topLevelWidgets();
  for (auto it = forms.rbegin(); it != forms.rend(); ++it) {
    QWidget* form = *it;
    if (form == this || form == developer_.get()) continue;
    std::string foundName;
    if (SearchControl(form, w, at, names, foundName) && !names.NamePath.empty()) {
      names.FindPath = form->objectName().toStdString();
      if (!foundName.empty()) names.FindPath += "," + foundName;
      break;
    }
  }
  return names;
}

void TFunNavigation::RefreshDeveloperWindow() {
  const TControlNames names = ControlNamesUnderCursor();
  if (developer_) {
    developer_->RegisterFirstShortCut();
  } else {
    developer_ = std::make_unique<TDeveloperForm>(*this);
    developer_->OnShortCut = [this] { RefreshDeveloperWindow(); };
    developer_->RegisterFirstShortCut();
  }
  developer_->Fill(names);
  developer_->show();
}

}  // namespace lumivar
