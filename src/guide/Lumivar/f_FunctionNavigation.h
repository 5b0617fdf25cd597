// The guide navigator: a full-screen, frameless, non-activating,
// translucent top-level window that shows a guide's steps over the desktop
// (desktop mode: the targets are desktop icons) or over a form of the host
// application (hosted mode: the targets are its widgets).
//
// It owns the guide model (forms, steps, history) and the overlay picture
// (TNavigatorView); it finds each step's target, keeps it up to date with
// the tracking timer and runs the buttons' actions. Failures leave the last
// error text, the only observable outcome; log lines go to LogSink, which
// discards them unless a caller sets one.
//
// Pixels of alpha 0 take no mouse input: the window's shape follows the
// picture, so a click in the see-through cut reaches what lies beneath.
#pragma once

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "guide/Lumivar/DesktopIcons.h"
#include "guide/Lumivar/DeveloperForm.h"
#include "guide/Lumivar/f_FunctionNavInterface.h"
#include "guide/menubar/f_MenuBar.h"
#include "guide/nav/GuideModel.h"
#include "guide/nav/NavView.h"

namespace lumivar {

// The application's main form, as a program names it (ShowOnForm without a
// form shows over it). Held weakly: a destroyed form is no main form.
void SetApplicationMainForm(QWidget* form);
QWidget* ApplicationMainForm();

class TFunNavigation : public QWidget, public IFunNavigation {
 public:
  // Request flags of the tracking timer's tag word.
  enum : int { kBringBack = 2, kCheckActivation = 4, kReadopt = 8, kRaiseChain = 16, kBusy = 256 };
  // The message a press outside the buttons posts in hosted mode (WM_USER +
  // 101), as an event of this type with wParam 1.
  static constexpr int kBringToFrontMessage = 1125;
  static QEvent::Type BringToFrontEventType() { return static_cast<QEvent::Type>(QEvent::User + kBringToFrontMessage); }

  explicit TFunNavigation(QWidget* parent = nullptr);
  ~TFunNavigation() override;

  // ---- IInterface (no reference counting) ----------------------------------
  intf::HRESULT QueryInterface(const intf::GUID& iid, void** out) override;
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }

  // ---- IFunNavigation -------------------------------------------------------
  void GetLastErrorText(std::string& text) override { text = model_.LastError; }
  void GetGuideID(std::string& id) override { id = model_.GuideID; }
  void GetOnButtonClick(TOnNavButtonClick& event) override { event = onButtonClick_; }
  void SetOnButtonClick(const TOnNavButtonClick& event) override { onButtonClick_ = event; }
  void GetTitle(std::string& title) override { title = view_.Title(); }
  void SetTitle(const std::string& title) override { view_.SetTitle(title); }
  void GetMessage(std::string& message) override { message = view_.Message(); }
  void SetMessage(const std::string& message) override { view_.SetMessage(message); }
  void SetOnButtonVisible(const TOnNavButtonVisible& event, void* userData) override;
  void GetOnButtonVisible(TOnNavButtonVisible& event, void*& userData) override;
  TOnNavOpenURL GetOnOpenURL() override { return onOpenURL_; }
  void SetOnOpenURL(const TOnNavOpenURL& event) override { onOpenURL_ = event; }
  bool IsActive() override { return active_; }
  void SetTargetForm(QWidget* form) override;
  // Presses and releases the left button at the middle of the highlight.
  void ClickTarget() override;
  bool LoadGuide(const std::string& folder, const std::string& file) override;
  // Desktop mode when a step has a desktop icon, else hosted mode (throws
  // std::runtime_error "向导中未设置目标窗口" without a target form).
  void Start() override;
  void Stop() override;
  void StartOnForm(QWidget* form) override;
  void Next() override;
  void Previous() override;
  bool SetMaskLayer(const std::string& image, const TNavStyle& style) override;
  bool SetPointer(const std::string& image, const TNavStyle& style) override;
  bool SetMessageBox(const std::string& image, const TNavStyle& style) override;
  bool SetHighLight(const std::string& image, const TNavStyle& style) override;
  bool SetTitleStyle(const TNavStyle& style) override;
  bool AddButton(const TNavButtonDesc& button) override;
  void ClearButtons() override { view_.ClearButtons(); }
  void HighlightControl(QWidget* control) override;
  void SetHighlightRect(int x, int y, int width, int height) override;
  bool FindControlPath(const std::string& path) override;
  void SetHighlightLayout(int x, int y, int width, int height, int verAlign, int horAlign) override;
  void Refresh() override;
  void ShowOnForm(QWidget* form) override;
  void GetControlUnderCursor(std::string& classPath, std::string& findPath, std::string& namePath,
                             std::string& menuPath) override;
  bool LoadSteps(const std::string& folder, const std::string& file, int& count) override;
  bool ParseSteps(const std::string& guideText, int& count) override;

  // ---- Targets ------------------------------------------------------------
  // Finds the step's target before it returns (a desktop icon included,
  // asked again while the desktop answers slowly: kSlowDesktopTries).
  bool LocateTarget(guidenav::TStepsCfg& step);
  void PlaceHighlight(const guidenav::TParamsCfg& style);
  void AttachToDesktop(bool reparent);
  void TrackingTick();
  // The rectangle of a menu path in a menu bar, in the bar's coordinates
  // (empty when not found, with the last error set). A path into a
  // drop-down shows the drop-down and hooks its top-level item.
  QRect FindMenuRect(QWidget* control, const std::string& path);
  // The top-level menu item whose drop-down the highlight covers: the overlay
  // listens for its going away; releasing closes its drop-down.
  guidemenu::TVlMenuItem* HookedMenuItem() const { return hooked_; }
  void HookMenuItem(guidemenu::TVlMenuItem* item);
  void ReleaseMenuItem();
  // Adds request flags to the tracking timer's word and enables the timer.
  void RequestTracking(int flags);

  // ---- State --------------------------------------------------------------
  bool TargetAreaShowing() const { return TargetAreaVisible(); }
  // Whether a desktop icon look-up is going on in slices.
  bool IconScanRunning() const { return scan_ != nullptr; }
  const std::string& LastError() const { return model_.LastError; }
  bool Active() const { return active_; }
  bool DesktopMode() const;
  int CurrentIndex() const { return index_; }
  const guidenav::TStepsCfg* CurrentStep() const { return view_.Step; }
  guidenav::TGuideModel& Model() { return model_; }
  guidenav::TNavigatorView& View() { return view_; }
  QTimer& TrackingTimer() { return tracking_; }
  int TrackingRequests() const { return requests_; }
  QWidget* TargetForm() const { return targetForm_.data(); }
  QWidget* FoundControl() const { return foundControl_.data(); }
  XWindow ListViewWindow() { return listView_.FindDesktopListView(); }
  // The overlay's X window (0 before it is shown).
  XWindow OverlayWindow() const;
  // Runs a button action as a release over the button would.
  void RunAction(const std::string& action);

  // ---- Developer window -----------------------------------------------------
  // The names of the widget under the mouse cursor.
  TControlNames ControlNamesUnderCursor() const;
  // What the developer hot key (and F5 in the window) does: builds the
  // window once, registers the hot key, fills the edits and shows it.
  void RefreshDeveloperWindow();
  TDeveloperForm* DeveloperForm() const { return developer_.get(); }
  void LogText(const std::string& text) const { Log(text); }

  std::function<void(const std::string&)> LogSink;
  // Called instead of ending the application after "ACFinishedAndCloseAPP".
  std::function<void()> OnCloseApplication;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void Log(const std::string& text) const;
  void SetError(const std::string& text);
  bool ApplyStep(guidenav::TStepsCfg& step);
  void ApplyFace(const guidenav::TContentCfg& face);
  bool LoadImage(guidenav::TGdipImage& image, std::string& loadedPath, const std::string& path, const char* name);
  void ShowOverlay();
  void PaintOverlay();
  void UpdateShape();
  void OnAction(guidenav::TButtonState& button);
  // Whether, at any corner of the target area moved 2 pixels inward, the
  // window under the point is one of this application's.
  bool TargetAreaVisible() const;
  // Shows the overlay in front with the target form right below it and
  // focuses the form; false while the form is not the active window or is
  // minimized (and after stopping a guide that lost its form).
  bool BringBack();
  // The overlay directly above the target form in the stacking order, below
  // the windows that cover the form; `formToFront`: the form is being raised.
  void StackAboveTargetForm(bool formToFront);
  // False when the target form shows above the overlay in the stacking
  // order, or a window that lies over the form is between them (all mapped
  // top-level windows); true otherwise.
  bool OverlayRightAboveTargetForm() const;
  // The application's top-level widgets, topmost first.
  QWidgetList StackedForms() const;
  void SyncWithServer();
  void RaiseForegroundChain();
  void WatchStacking();
  void OnStackingChanged();
  bool StackedAboveDesktop();
  // A desktop icon on the GUI thread without holding it: the look-up runs in
  // slices of kIconScanSlice between the events. Locate is the look-up of a
  // step shown by Next or Previous (a miss sets the last error); Track the
  // tracking tick's. `shown`: the step shows already (a cut found in the
  // first slice is painted); `click`: an EBeforeShow click once found.
  enum class EScanFor { Locate, Track };
  // `unknown` (the start's look-up, which waits): set when the desktop left
  // a message unanswered, so that the icon is not known yet (no error set);
  // without it a waiting look-up asks again while its tries get further
  // (kSlowDesktopTries).
  bool LocateTarget(guidenav::TStepsCfg& step, bool inSlices, bool* unknown = nullptr);
  TDesktopIconScan::EState BeginIconScan(const std::string& label, EScanFor purpose, bool shown = false,
                                         bool click = false);
  void RunIconScanSlice();
  // One slice of the scan; spaces the next one by how long the desktop's
  // answers held this one beyond kIconScanSlice.
  TDesktopIconScan::EState RunSlice();
  void FinishIconScan(bool late);
  void CancelIconScan();
  // An icon's rectangle (list-view client coordinates) as the highlight
  // rectangle: relative to the target area's origin.
  guidenav::TArea IconArea(const TIconRect& rect);

  std::string programFolder_;
  guidenav::TGuideModel model_;
  guidenav::TNavigatorView view_;
  std::string currentFormID_;
  int index_ = 0;
  bool active_ = false;
  std::string maskPath_, lightPath_, pointerPath_, boxPath_;
  QTimer tracking_;
  int requests_ = 0;
  QPointer<QWidget> targetForm_;
  QPointer<QWidget> foundControl_;
  TDesktopListView listView_;
  std::unique_ptr<TDesktopIconScan> scan_;
  EScanFor scanFor_ = EScanFor::Locate;
  QTimer scanTimer_;
  bool clickWhenLocated_ = false;  // an EBeforeShow step whose icon is being looked up
  // The last look-up that went through every item in vain: its label and
  // the item count then, and the tracking ticks since.
  std::string missLabel_;
  int missCount_ = -1;
  int ticksSinceMiss_ = 0;
  // A slow desktop: the look-ups that ran out of time in a row, and the
  // tracking ticks still to pass before the desktop is asked again.
  int timeOutsInARow_ = 0;
  int pauseTicks_ = 0;
  // The shown step's own look-up that ran out of time, which tracking takes
  // up again (with its EBeforeShow click).
  std::string retryLabel_;
  bool retryClick_ = false;
  std::unique_ptr<TDeveloperForm> developer_;
  guidemenu::TVlMenuItem* hooked_ = nullptr;  // told by the item when it goes
  std::unique_ptr<platform::x11::StackingWatch> stacking_;
  std::unique_ptr<QSocketNotifier> stackingNotifier_;
  TOnNavButtonClick onButtonClick_;
  TOnNavOpenURL onOpenURL_;
};

}  // namespace lumivar
