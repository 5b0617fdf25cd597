// The item machinery of an owner-drawn menu bar: items (TVlMenuItem) in
// item lists (TVlMenuItems) laid out in a bar or in drop-downs, their
// painting (background, mark, caption, arrow, separator, badge), the title
// hint for captions that do not fit, the select/open/hover/click state
// changes, and TPopupPanel, the drop-down that shows an item's sub-items on
// the item's form. The bar control that owns the top-level items belongs to
// a host; a list's Host is the widget its items are painted on.
#pragma once

#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guide/menubar/f_MenuBarGraphics.h"
#include "guide/menubar/f_MenuBarOptions.h"

class QEventLoop;
class QPainter;

namespace guidemenu {

class TVlMenuItem;
class TVlMenuItems;
class TPopupPanel;

// Told to every listener widget (sent, so it arrives before the item is
// gone) when an item is destroyed; Item is the item going away.
inline constexpr int kItemGoneMessage = 9846;
class TItemGoneEvent : public QEvent {
 public:
  static QEvent::Type EventType() { return static_cast<QEvent::Type>(QEvent::User + kItemGoneMessage); }
  explicit TItemGoneEvent(TVlMenuItem* item) : QEvent(EventType()), Item(item) {}
  TVlMenuItem* Item;
};

// The hint window's own activation event (posted when a hint is shown).
inline constexpr int kHintActivateMessage = 1003;

// The title hint: a white window with the caption in black.
class TTitleHint : public QWidget {
 public:
  TTitleHint();
  static QEvent::Type ActivateEventType() {
    return static_cast<QEvent::Type>(QEvent::User + kHintActivateMessage);
  }
  // Takes the caption and the screen rectangle and posts the activation.
  void ActivateHint(const QString& text, const QRect& screenRect);
  const QString& HintText() const { return text_; }
  int Activations() const { return activations_; }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  int activations_ = 0;
};

class TVlMenuItem {
 public:
  explicit TVlMenuItem(TVlMenuItems* parent);
  ~TVlMenuItem();
  TVlMenuItem(const TVlMenuItem&) = delete;
  TVlMenuItem& operator=(const TVlMenuItem&) = delete;

  // The item's name, by which menu paths name it.
  std::string Name;
  std::string Caption;
  bool Visible = true;
  bool Enabled = true;
  bool Selectable = true;
  int State = isNormal;
  bool Selected = false;
  bool Opened = false;
  int BadgeCount = 0;
  TMBBadgeStyle Badge;
  TMBItemStyle Style;

  // Rectangles of the last layout, in the host widget's coordinates.
  TMBRect ItemRect, MarkRect, CaptionRect, ArrowRect, SeparatorRect;

  std::function<void(TVlMenuItem&)> OnChange;
  std::function<void(TVlMenuItem&, bool& allow)> OnBeforeSelect;
  std::function<void(TVlMenuItem&, bool& allow)> OnBeforeOpen;
  std::function<void(TVlMenuItem&)> OnHoverEnter;
  std::function<void(TVlMenuItem&)> OnHoverLeave;
  std::function<void(TVlMenuItem&)> OnClick;
  std::function<void(TVlMenuItem&, QPainter&)> OnCustomDraw;

  TVlMenuItems* Parent() const { return parent_; }
  // The sub-items (the list is created on first use).
  TVlMenuItems& SubItems();
  bool HasSubItemsList() const { return subItems_ != nullptr; }
  bool HasVisibleSubItems() const;
  QWidget* Host() const;

  // Size for an automatic layout in a list of `direction`.
  QSize MeasureSize(int direction) const;
  // The caption's text size in the caption font (an empty caption, or a lone
  // "&" with prefix processing, is measured as " ").
  QSize MeasureCaption(int width = 500) const;
  bool CaptionFits() const;
  void Layout(const TMBRect& itemRect);
  void Paint(QPainter& painter);
  void PaintCaption(QPainter& painter);
  void PaintBadge(QPainter& painter);
  // "99" up to 99, "99+" from 100.
  static std::string BadgeText(int count);
  // The generated badge of mode other than 1, transparent where the key
  // colour was.
  QImage BadgeBitmap() const;
  TMBRect BadgeRect() const;

  void ShowTitleHint();
  void HideTitleHint();
  TTitleHint* TitleHint() const { return hint_.get(); }

  void Select(bool on);
  void Open(bool on);
  // Opens the item and shows its drop-down (with the panel's modal loop when
  // the panel's modal flag is on).
  void ShowDropDown();
  void HoverEnter();
  void HoverLeave();
  void Click();

  void AddListener(QWidget* listener);
  void RemoveListener(QWidget* listener);
  int ListenerCount() const { return static_cast<int>(listeners_.size()); }

  // Expires when the item is destroyed: a drop-down's modal loop runs the
  // host's code, which may destroy the item before the loop returns.
  std::weak_ptr<void> LifeToken() const { return life_; }

 private:
  void Changed();
  QFont CaptionFont() const;
  int CaptionFlags() const;
  int ArrowSide() const;  // 0 top, 1 bottom, 2 left, 3 right

  TVlMenuItems* parent_;
  std::unique_ptr<TVlMenuItems> subItems_;
  std::unique_ptr<TTitleHint> hint_;
  std::vector<QPointer<QWidget>> listeners_;
  std::shared_ptr<void> life_ = std::make_shared<int>(0);
};

class TVlMenuItems {
 public:
  explicit TVlMenuItems(TVlMenuItem* owner = nullptr);
  ~TVlMenuItems();
  TVlMenuItems(const TVlMenuItems&) = delete;
  TVlMenuItems& operator=(const TVlMenuItems&) = delete;

  TVlMenuItem* Owner() const { return owner_; }
  TMBListStyle Style;
  QWidget* Host = nullptr;  // set for the top level; a drop-down's host is its panel

  TVlMenuItem* Add(const std::string& caption);
  void Remove(TVlMenuItem* item);
  int Count() const { return static_cast<int>(items_.size()); }
  TVlMenuItem* Item(int i) const { return items_[static_cast<size_t>(i)].get(); }

  // Lays the visible items out in `rect` (host coordinates).
  void Layout(const TMBRect& rect);
  TMBRect Rect() const { return rect_; }
  // The size the list needs, within its limits.
  QSize AutoSize() const;
  void Paint(QPainter& painter);
  // The first visible item under a point, searching opened inline lists too.
  TVlMenuItem* ItemAt(QPoint p);

  // With more items than room: the two scroll buttons at the list's ends
  // (top/left and bottom/right); a release on one moves by the scroll step.
  bool Overflow() const { return overflow_; }
  TMBRect ScrollButton(int n) const { return n == 1 ? scrollButton1_ : scrollButton2_; }
  // The scroll button (1 or 2) at a point, or 0.
  int ScrollButtonAt(QPoint p) const;
  void ScrollButtonReleased(int n);
  // The scroll area beside the items: the track between the two buttons
  // along the list's far side, and the thumb in it, whose length is to the
  // track's as the room is to all items, and whose place is the scroll
  // position's share of the maximum.
  enum : int { kScrollNone = 0, kScrollFirst = 1, kScrollSecond = 2, kScrollTrack = 3, kScrollThumb = 4 };
  TMBRect ScrollTrack() const { return track_; }
  TMBRect ScrollThumb() const;
  // The scroll part at a point (kScrollFirst .. kScrollThumb), or kScrollNone;
  // none while the parts are hidden.
  int ScrollPartAt(QPoint p) const;
  // A release on the track at a point: the thumb moves by its distance from
  // the point, so that its near end reaches it.
  void TrackReleased(QPoint p);
  // Dragging the thumb: the position follows the thumb moved by `delta`
  // pixels along the track.
  void DragThumbBy(int delta) { DragThumbFrom(scrollPos_, delta); }
  // The position of a thumb that stood at scroll position `from` and moved
  // by `delta` pixels (a drag counts from where it was pressed, so that no
  // fraction of a pixel is lost on the way).
  void DragThumbFrom(int from, int delta);
  // The coordinate along the list's direction.
  int Along(QPoint p) const;
  // Whether the scroll parts are drawn and hit (always, or while the pointer
  // is in the panel for ScrollOnHover lists).
  bool ScrollPartsShown() const { return overflow_ && (!Style.ScrollOnHover || hoverShown_); }
  void SetScrollPartsHovered(bool on) { hoverShown_ = on; }
  int ScrollPos() const { return scrollPos_; }
  int ScrollMax() const { return scrollMax_; }
  void SetScrollPos(int pos);
  void ScrollBy(int delta) { SetScrollPos(scrollPos_ + delta); }

  // The drop-down panel, created on first use.
  TPopupPanel& Panel();
  bool HasPanel() const { return panel_ != nullptr; }
  bool DropDownShowing() const;
  void ShowPanel();
  void ClosePanel();
  // Clears the selections of this list and its sub-lists.
  void ClearSelections();
  // Closes the opened items of this list and their sub-lists.
  void CloseAll();

 private:
  TVlMenuItem* owner_;
  std::vector<std::unique_ptr<TVlMenuItem>> items_;
  TMBRect rect_;
  int scrollPos_ = 0, scrollMax_ = 0;
  bool overflow_ = false;
  TMBRect scrollButton1_, scrollButton2_, track_;
  bool hoverShown_ = false;
  QPointer<TPopupPanel> panel_;  // a child of the form, which may die first
};

// The bar control a host supplies derives from this: a widget that owns the
// top-level items (their list's Host is the bar). Menu paths are looked up
// only in such a widget.
class TMenuBar : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;
  virtual TVlMenuItems& TopItems() = 0;
};

// Where a drop-down of size (w, h) opens for an item rectangle, by anchor:
// 0 (right - w, top - h), 1 (left + w, top - h), 2 (right - w, bottom),
// 3 (left, bottom), 4 (left - w, bottom - h), 5 (left - w, top),
// 6 (right, bottom - h), 7 (right, top).
QPoint DropDownPos(int anchor, const TMBRect& item, int w, int h);
// Keeps a panel inside the form's client area: negative coordinates become
// 0, a panel passing the right or bottom edge is moved back to end there.
QPoint ClampToClient(QPoint pos, QSize panel, QSize client);

class TPopupPanel : public QWidget {
 public:
  TPopupPanel(TVlMenuItems* list, QWidget* form);
  ~TPopupPanel() override;

  bool Modal = true;
  TVlMenuItems* List() const { return list_; }
  // Places the panel (form client coordinates), shows it in front and, with
  // the modal flag, runs the message loop until it ends.
  void ShowAt(QPoint pos, QSize size);
  bool InModalLoop() const { return loop_ != nullptr; }
  void ForgetItem(const TVlMenuItem* item) {
    if (hot_ == item) hot_ = nullptr;
  }
  int ModalLoops() const { return modalLoops_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void RunModal();
  bool OverOwnerItem(QPoint global) const;

  TVlMenuItems* list_;
  QEventLoop* loop_ = nullptr;
  int modalLoops_ = 0;
  TVlMenuItem* hot_ = nullptr;
  int pressedScroll_ = 0;
  bool dragging_ = false;
  int dragFrom_ = 0;     // the pointer's coordinate along the list when the thumb was pressed
  int dragFromPos_ = 0;  // the scroll position then
};

}  // namespace guidemenu
