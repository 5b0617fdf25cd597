// Menu-bar items: rectangle routines, drop-down anchors, badges, captions,
// state changes, listeners and the pop-up panel's modal loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFont>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include <filesystem>
#include <memory>

#include "guide/menubar/f_MenuBar.h"
#include "support/TestSupport.h"

using namespace guidemenu;

#ifdef VORELTA_SANITIZE
// fontconfig keeps its configuration for the life of the process (Qt never
// finalises it); that is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace {

QApplication& App() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "guide_menubar_tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    const QStringList cjk{QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("DejaVu Sans")};
    QFont::insertSubstitutions(QString::fromUtf8("微软雅黑"), cjk);
    return a;
  }();
  return *app;
}

void Screenshot(const QImage& image, const std::string& name) {
  image.save(QString::fromStdString((vltest::TempDir() / (name + ".png")).string()));
  const auto shots = vltest::BinDir().parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  image.save(QString::fromStdString((shots / (name + ".png")).string()));
}

// A listener that counts the item-gone events it gets.
class TListener : public QWidget {
 public:
  std::vector<TVlMenuItem*> gone;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == TItemGoneEvent::EventType()) {
      gone.push_back(static_cast<TItemGoneEvent*>(e)->Item);
      return true;
    }
    return QWidget::event(e);
  }
};

class MenuBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form.resize(400, 300);
    bar = new QWidget(&form);
    bar->setGeometry(0, 0, 400, 30);
    form.show();
    top.Host = bar;
    top.Style.Direction = ldLeftToRight;
    top.Style.Padding = TMBPadding{4, 2, 4, 2};
    top.Style.Color = QColor(245, 245, 245);
  }

  TVlMenuItem* AddItem(TVlMenuItems& list, const std::string& caption) {
    TVlMenuItem* item = list.Add(caption);
    item->Style.Caption.FontName = "DejaVu Sans";
    item->Style.Caption.Padding = TMBPadding{8, 4, 8, 4};
    item->Style.Background.Colors[isHot] = QColor(200, 220, 255);
    item->Style.Background.Colors[isSelected] = QColor(120, 160, 230);
    item->Style.Background.Colors[isOpened] = QColor(90, 130, 210);
    return item;
  }

  bool appReady_ = (App(), true);  // before any widget
  QWidget form;
  QWidget* bar = nullptr;
  TVlMenuItems top;
};

}  // namespace

TEST(MenuBarGraphics, RectangleRoutines) {
  const TMBRect r{10, 20, 110, 70};
  const TMBPadding p{1, 2, 3, 4};
  const TMBBorder b{5, bsLeft | bsBottom};
  EXPECT_EQ(ShrinkRect(r, &p), (TMBRect{11, 22, 107, 66}));
  EXPECT_EQ(GrowRect(ShrinkRect(r, &p), &p), r);
  EXPECT_EQ(ShrinkRect(r, &b), (TMBRect{15, 20, 110, 65}));
  EXPECT_EQ(GrowRect(r, &b), (TMBRect{5, 20, 110, 75}));
  EXPECT_EQ(ShrinkRect(r, static_cast<const TMBPadding*>(nullptr)), r);
  EXPECT_EQ(HorzExtra(&p), 4);
  EXPECT_EQ(VertExtra(&p), 6);
  EXPECT_EQ(HorzExtra(&b), 5);
  EXPECT_EQ(VertExtra(&b), 5);
  const TMBBorder all{2, bsAll};
  EXPECT_EQ(HorzExtra(&all), 4);
  EXPECT_EQ(HorzExtra(static_cast<const TMBBorder*>(nullptr)), 0);
  EXPECT_EQ(MoveRectH(r, -10), (TMBRect{0, 20, 100, 70}));
  EXPECT_EQ(MoveRectV(r, 5), (TMBRect{10, 25, 110, 75}));
  EXPECT_TRUE(PtInRectIncl(r, 110, 70));
  EXPECT_FALSE(PtInRectIncl(r, 111, 70));
  EXPECT_EQ(MinInt(3, -1), -1);
  EXPECT_EQ(MaxInt(3, -1), 3);
}

TEST(MenuBarGraphics, DropDownAnchorsClampedToTheForm) {
  const TMBRect item{100, 40, 160, 60};
  const int w = 80, h = 50;
  struct Case {
    int anchor;
    QPoint pos;
  } cases[] = {
      {0, {80, -10}}, {1, {180, -10}}, {2, {80, 60}}, {3, {100, 60}},
      {4, {20, 10}},  {5, {20, 40}},   {6, {160, 10}}, {7, {160, 40}},
  };
  for (const auto& c : cases) EXPECT_EQ(DropDownPos(c.anchor, item, w, h), c.pos) << c.anchor;
  const QSize panel(w, h), client(200, 100);
  EXPECT_EQ(ClampToClient(QPoint(80, -10), panel, client), QPoint(80, 0));     // above the top
  EXPECT_EQ(ClampToClient(QPoint(180, -10), panel, client), QPoint(120, 0));   // past the right edge
  EXPECT_EQ(ClampToClient(QPoint(100, 60), panel, client), QPoint(100, 50));   // past the bottom
  EXPECT_EQ(ClampToClient(QPoint(-30, 20), panel, client), QPoint(0, 20));
  EXPECT_EQ(ClampToClient(QPoint(10, 10), QSize(300, 200), client), QPoint(0, 0));  // larger than the form
}

TEST_F(MenuBarTest, DropDownNearTheRightEdgeStaysInsideTheForm) {
  TVlMenuItem* file = AddItem(top, "File");
  AddItem(top, "Help");
  TVlMenuItem* last = AddItem(top, "Tools");
  top.Layout(TMBRect{0, 0, 400, 30});
  // Put "Tools" at the right edge of the form.
  last->Layout(TMBRect{360, 0, 400, 30});
  for (const char* c : {"Options and settings", "About"}) AddItem(last->SubItems(), c);
  last->SubItems().Style.Anchor = 3;  // below, from the item's left
  TPopupPanel& panel = last->SubItems().Panel();
  panel.Modal = false;
  last->ShowDropDown();
  ASSERT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.parentWidget(), &form);
  EXPECT_EQ(panel.geometry().right() + 1, 400);
  EXPECT_EQ(panel.geometry().top(), 30);
  EXPECT_EQ(last->State, isOpened);
  EXPECT_TRUE(last->Opened);
  EXPECT_EQ(panel.ModalLoops(), 0);  // no loop without the modal flag
  // Opening a sibling closes this drop-down.
  AddItem(file->SubItems(), "New");
  file->SubItems().Panel().Modal = false;
  file->ShowDropDown();
  EXPECT_FALSE(last->Opened);
  EXPECT_EQ(last->State, isNormal);
  EXPECT_FALSE(panel.isVisible());
  EXPECT_TRUE(file->SubItems().DropDownShowing());
}

TEST_F(MenuBarTest, ModalLoopEndsOnAPressOutsideThePanel) {
  TVlMenuItem* item = AddItem(top, "Edit");
  top.Layout(TMBRect{0, 0, 400, 30});
  AddItem(item->SubItems(), "Copy");
  AddItem(item->SubItems(), "Paste");
  QWidget outside(&form);
  outside.setGeometry(300, 200, 50, 50);
  outside.show();
  TPopupPanel& panel = item->SubItems().Panel();
  bool sawLoop = false;
  int moveInside = 0;
  QTimer::singleShot(0, &form, [&] {
    sawLoop = panel.InModalLoop() && panel.isVisible();
    // A move inside the panel and a press on the opening item keep it.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), panel.mapToGlobal(QPointF(5, 5)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &move);
    moveInside = panel.InModalLoop() ? 1 : 0;
    const QPointF onItem(item->ItemRect.Left + 2, item->ItemRect.Top + 2);
    QMouseEvent pressItem(QEvent::MouseButtonPress, onItem, bar->mapToGlobal(onItem), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(bar, &pressItem);
    moveInside += panel.InModalLoop() ? 1 : 0;
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), outside.mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&outside, &press);
  });
  // Safety net: a loop that does not end fails here instead of hanging.
  QTimer::singleShot(20000, &panel, [&] { panel.hide(); });
  item->ShowDropDown();  // returns when the loop ends
  EXPECT_TRUE(sawLoop);
  EXPECT_EQ(moveInside, 2);
  EXPECT_EQ(panel.ModalLoops(), 1);
  EXPECT_FALSE(panel.InModalLoop());
  EXPECT_FALSE(panel.isVisible());
}

TEST_F(MenuBarTest, ModalLoopEndsWhenThePanelIsHidden) {
  TVlMenuItem* item = AddItem(top, "View");
  top.Layout(TMBRect{0, 0, 400, 30});
  AddItem(item->SubItems(), "Zoom");
  TPopupPanel& panel = item->SubItems().Panel();
  QTimer::singleShot(0, &form, [&] { item->Open(false); });
  item->ShowDropDown();
  EXPECT_FALSE(panel.InModalLoop());
  EXPECT_FALSE(item->Opened);
}

// A host that rebuilds its menu while a drop-down's modal loop runs: the
// item with its list and panel, or the form with the panel, is destroyed
// inside the loop. Whatever opened the loop returns without touching them
// (under the address sanitizer, any touch is a heap-use-after-free).
TEST(MenuBarModalLoop, WhatGoesAwayDuringTheLoopIsNotTouchedAfterIt) {
  App();
  enum class Gone { kItem, kForm };
  enum class Opens { kShowDropDown, kClick, kHoverEnter };
  struct Case {
    const char* name;
    Gone gone;
    Opens opens;
  };
  const Case cases[] = {
      {"item removed, ShowDropDown", Gone::kItem, Opens::kShowDropDown},
      {"item removed, Click", Gone::kItem, Opens::kClick},
      {"item removed, hover", Gone::kItem, Opens::kHoverEnter},
      {"form destroyed, ShowDropDown", Gone::kForm, Opens::kShowDropDown},
      {"form destroyed, hover", Gone::kForm, Opens::kHoverEnter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* form = new QWidget;
    form->resize(400, 300);
    auto* bar = new QWidget(form);
    bar->setGeometry(0, 0, 400, 30);
    form->show();
    TVlMenuItems top;
    top.Host = bar;
    top.Style.Direction = ldLeftToRight;
    TVlMenuItem* item = top.Add("File");
    item->SubItems().Add("Open");
    item->SubItems().Add("Close");
    item->SubItems().Style.OpenOnHover = c.opens == Opens::kHoverEnter;
    top.Layout(TMBRect{0, 0, 400, 30});
    bool hovered = false;
    item->OnHoverEnter = [&](TVlMenuItem&) { hovered = true; };
    QPointer<TPopupPanel> panel(&item->SubItems().Panel());
    bool inLoop = false;
    QTimer::singleShot(0, [&] {
      if (TPopupPanel* p = panel.data()) inLoop = p->InModalLoop();
      if (c.gone == Gone::kItem) {
        top.Remove(item);
      } else {
        delete form;
        form = nullptr;
      }
    });
    // Safety net: a loop that does not end fails here instead of hanging.
    QTimer::singleShot(20000, [&] {
      if (TPopupPanel* p = panel.data()) p->hide();
    });
    const std::weak_ptr<void> alive = item->LifeToken();
    switch (c.opens) {
      case Opens::kShowDropDown: item->ShowDropDown(); break;
      case Opens::kClick: item->Click(); break;
      case Opens::kHoverEnter: item->HoverEnter(); break;
    }
    EXPECT_TRUE(inLoop);
    EXPECT_TRUE(panel.isNull());
    if (c.gone == Gone::kItem) {
      EXPECT_TRUE(alive.expired());
      EXPECT_EQ(top.Count(), 0);
      EXPECT_FALSE(hovered);  // the gone item's hover handler is not run
    } else {
      ASSERT_FALSE(alive.expired());
      EXPECT_FALSE(item->SubItems().DropDownShowing());
      EXPECT_EQ(hovered, c.opens == Opens::kHoverEnter);
    }
    delete form;
  }
}

// The drop-down's scroll area: a thumb that drags, a track whose release
// moves the thumb to the point, and scroll parts that show only while the
// pointer is in the panel when the list asks for that.
TEST_F(MenuBarTest, DropDownThumbTrackAndScrollPartsOnHover) {
  TVlMenuItem* item = AddItem(top, "History");
  top.Layout(TMBRect{0, 0, 400, 30});
  TVlMenuItems& list = item->SubItems();
  for (int i = 0; i < 12; ++i) AddItem(list, "Entry " + std::to_string(i + 1));
  list.Style.MaxHeight = 120;
  list.Panel().Modal = false;
  item->ShowDropDown();
  TPopupPanel& panel = list.Panel();
  ASSERT_TRUE(panel.isVisible());
  ASSERT_TRUE(list.Overflow());
  const int max = list.ScrollMax();
  ASSERT_GT(max, 0);
  const TMBRect track = list.ScrollTrack();
  TMBRect thumb = list.ScrollThumb();
  ASSERT_GT(RectHeight(track), 0);
  EXPECT_EQ(thumb.Top, track.Top);  // position 0
  EXPECT_LT(RectHeight(thumb), RectHeight(track));
  EXPECT_GE(RectHeight(thumb), list.Style.ScrollButtonSize);
  const int free = RectHeight(track) - RectHeight(thumb);
  // The items leave room for the track.
  EXPECT_LE(list.Item(0)->ItemRect.Right, track.Left);

  auto mouse = [&](QEvent::Type type, QPoint at) {
    QMouseEvent e(type, QPointF(at), panel.mapToGlobal(QPointF(at)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &e);
  };
  const int x = (track.Left + track.Right) / 2;

  // Dragging the thumb: the position follows it; past the end, the maximum.
  const QPoint grab(x, (thumb.Top + thumb.Bottom) / 2);
  mouse(QEvent::MouseButtonPress, grab);
  mouse(QEvent::MouseMove, grab + QPoint(0, free / 2));
  EXPECT_EQ(list.ScrollPos(), static_cast<int>(static_cast<long long>(free / 2) * max / free));
  EXPECT_EQ(list.ScrollThumb().Top, track.Top + free * list.ScrollPos() / max);
  mouse(QEvent::MouseMove, grab + QPoint(0, free * 3));
  EXPECT_EQ(list.ScrollPos(), max);
  mouse(QEvent::MouseButtonRelease, grab + QPoint(0, free * 3));
  EXPECT_EQ(list.ScrollThumb().Bottom, track.Bottom);
  const int afterDrag = list.ScrollPos();
  mouse(QEvent::MouseMove, grab);  // no drag after the release
  EXPECT_EQ(list.ScrollPos(), afterDrag);

  // A slow drag, one pixel a move, ends where one long move ends: the
  // position counts from the press, no fraction of a move is dropped.
  const QPoint bottomGrab(x, (list.ScrollThumb().Top + list.ScrollThumb().Bottom) / 2);
  mouse(QEvent::MouseButtonPress, bottomGrab);
  for (int d = 1; d <= free / 2; ++d) mouse(QEvent::MouseMove, bottomGrab - QPoint(0, d));
  EXPECT_EQ(list.ScrollPos(), max - static_cast<int>(static_cast<long long>(free / 2) * max / free));
  for (int d = free / 2 - 1; d >= 0; --d) mouse(QEvent::MouseMove, bottomGrab - QPoint(0, d));
  EXPECT_EQ(list.ScrollPos(), max);  // back at the press point, back at the press position
  mouse(QEvent::MouseButtonRelease, bottomGrab);

  // A release on the track above the thumb moves the thumb's top to the point.
  const QPoint onTrack(x, track.Top + free / 4);
  mouse(QEvent::MouseButtonPress, onTrack);
  mouse(QEvent::MouseButtonRelease, onTrack);
  thumb = list.ScrollThumb();
  EXPECT_NEAR(thumb.Top, onTrack.y(), 1);
  EXPECT_LT(list.ScrollPos(), max);
  // Pressed on the track and released on an item: nothing moves, nothing is clicked.
  const int before = list.ScrollPos();
  mouse(QEvent::MouseButtonPress, QPoint(x, track.Bottom - 2));
  const TMBRect entry = list.Item(5)->ItemRect;
  mouse(QEvent::MouseButtonRelease, QPoint(entry.Left + 3, (entry.Top + entry.Bottom) / 2));
  EXPECT_EQ(list.ScrollPos(), before);
  // Below the thumb, the thumb's bottom comes to the point.
  const QPoint below(x, track.Bottom - 2);
  mouse(QEvent::MouseButtonPress, below);
  mouse(QEvent::MouseButtonRelease, below);
  EXPECT_NEAR(list.ScrollThumb().Bottom, below.y() + 1, 1);

  QImage img(panel.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  panel.render(&img);
  Screenshot(img, "menubar_dropdown_thumb");
  EXPECT_EQ(QColor(img.pixel(x, (list.ScrollThumb().Top + list.ScrollThumb().Bottom) / 2)), QColor(160, 160, 160));

  // Scroll parts on hover: hidden until the pointer enters the panel.
  list.Style.ScrollOnHover = true;
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&panel, &leave);
  EXPECT_FALSE(list.ScrollPartsShown());
  EXPECT_EQ(list.ScrollPartAt(QPoint(x, track.Top + 2)), TVlMenuItems::kScrollNone);
  img.fill(Qt::white);
  panel.render(&img);
  EXPECT_NE(QColor(img.pixel(x, (list.ScrollThumb().Top + list.ScrollThumb().Bottom) / 2)), QColor(160, 160, 160));
  QEnterEvent enter(QPointF(x, 5), panel.mapToGlobal(QPointF(x, 5)), panel.mapToGlobal(QPointF(x, 5)));
  QCoreApplication::sendEvent(&panel, &enter);
  EXPECT_TRUE(list.ScrollPartsShown());
  EXPECT_NE(list.ScrollPartAt(QPoint(x, (list.ScrollThumb().Top + list.ScrollThumb().Bottom) / 2)),
            TVlMenuItems::kScrollNone);
  QCoreApplication::sendEvent(&panel, &leave);
  EXPECT_FALSE(list.ScrollPartsShown());
}

TEST(MenuBarItems, BadgeTexts) {
  struct Case {
    int count;
    const char* text;
  } cases[] = {{1, "1"}, {99, "99"}, {100, "99+"}, {12345, "99+"}};
  for (const auto& c : cases) EXPECT_EQ(TVlMenuItem::BadgeText(c.count), c.text);
}

TEST_F(MenuBarTest, BadgesAreDrawn) {
  TVlMenuItem* a = AddItem(top, "Messages");
  TVlMenuItem* b = AddItem(top, "Tasks");
  a->BadgeCount = 99;
  b->BadgeCount = 100;
  b->Badge.Mode = 0;  // generated bitmap
  b->Badge.Color = QColor(0, 150, 0);
  top.Layout(TMBRect{0, 0, 400, 30});
  QImage img(400, 30, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    top.Paint(p);
  }
  Screenshot(img, "menubar_badges");
  // Mode 1 without an image: a red ellipse at the item's top right.
  const TMBRect r = a->BadgeRect();
  EXPECT_EQ(r.Right, a->ItemRect.Right);
  EXPECT_EQ(r.Top, a->ItemRect.Top);
  EXPECT_EQ(QColor(img.pixel(r.Left + 3, r.Top + 8)), QColor(255, 0, 0));
  // The generated badge: wide enough for "99+", round, key colour cut out.
  const QImage badge = b->BadgeBitmap();
  EXPECT_GE(badge.width(), badge.height());
  EXPECT_EQ(qAlpha(badge.pixel(0, 0)), 0);
  EXPECT_EQ(QColor(badge.pixel(badge.width() / 2, 1)), QColor(0, 150, 0));
  EXPECT_EQ(QColor(img.pixel(b->ItemRect.Right - badge.width() / 2, b->ItemRect.Top + 1)), QColor(0, 150, 0));
  // The colour can come from the badge image's centre pixel.
  QImage source(9, 9, QImage::Format_ARGB32);
  source.fill(QColor(10, 20, 200));
  b->Badge.Image = source;
  b->Badge.ColorSetting = 1;
  EXPECT_EQ(QColor(b->BadgeBitmap().pixel(b->BadgeBitmap().width() / 2, 1)), QColor(10, 20, 200));
}

TEST_F(MenuBarTest, CaptionMeasuring) {
  TVlMenuItem* item = AddItem(top, "&");
  TVlMenuItem* blank = AddItem(top, " ");
  item->Style.Caption.Prefix = true;
  EXPECT_EQ(item->MeasureCaption(), blank->MeasureCaption());
  item->Style.Caption.Prefix = false;
  EXPECT_NE(item->MeasureCaption().width(), blank->MeasureCaption().width());
  // Prefix processing hides the mnemonic mark.
  TVlMenuItem* file = AddItem(top, "&File");
  TVlMenuItem* plain = AddItem(top, "File");
  file->Style.Caption.Prefix = true;
  EXPECT_EQ(file->MeasureCaption(), plain->MeasureCaption());
  // Sizes along the list: the text plus paddings, a mark and an arrow.
  const QSize s = plain->MeasureSize(ldLeftToRight);
  EXPECT_EQ(s.width(), plain->MeasureCaption().width() + 16);
  plain->Style.Mark.Size = 10;
  EXPECT_EQ(plain->MeasureSize(ldLeftToRight).width(), s.width() + 10);
  AddItem(plain->SubItems(), "Open");
  plain->Style.Arrow.Size = 12;
  plain->SubItems().Style.Anchor = 7;  // opens to the right: arrow at the right
  EXPECT_EQ(plain->MeasureSize(ldLeftToRight).width(), s.width() + 22);
  top.Layout(TMBRect{0, 0, 400, 30});
  EXPECT_EQ(plain->ArrowRect.Right, plain->ItemRect.Right);
  EXPECT_EQ(plain->MarkRect.Left, plain->ItemRect.Left);
}

TEST_F(MenuBarTest, SelectOpenHoverAndClickStates) {
  TVlMenuItem* file = AddItem(top, "File");
  TVlMenuItem* edit = AddItem(top, "Edit");
  TVlMenuItem* open = AddItem(file->SubItems(), "Open");
  TVlMenuItem* save = AddItem(file->SubItems(), "Save");
  top.Layout(TMBRect{0, 0, 400, 30});
  file->SubItems().Panel().Modal = false;
  int changes = 0;
  for (TVlMenuItem* i : {file, edit, open, save}) i->OnChange = [&](TVlMenuItem&) { ++changes; };

  // Select: one selection along the chain of single-selection lists.
  edit->Select(true);
  EXPECT_EQ(edit->State, isSelected);
  open->Select(true);
  EXPECT_TRUE(open->Selected);
  EXPECT_FALSE(edit->Selected);
  EXPECT_EQ(edit->State, isNormal);
  open->Select(false);
  EXPECT_FALSE(open->Selected);
  // A refusing before-select keeps everything.
  save->OnBeforeSelect = [](TVlMenuItem&, bool& allow) { allow = false; };
  edit->Select(true);
  save->Select(true);
  EXPECT_FALSE(save->Selected);
  EXPECT_TRUE(edit->Selected);
  // Several selections where the list keeps them.
  file->SubItems().Style.MultiSelect = true;
  save->OnBeforeSelect = nullptr;
  open->Select(true);
  save->Select(true);
  EXPECT_TRUE(open->Selected && save->Selected && edit->Selected);

  // Open: only with visible sub-items; before-open may refuse.
  edit->Open(true);
  EXPECT_FALSE(edit->Opened);
  file->OnBeforeOpen = [](TVlMenuItem&, bool& allow) { allow = false; };
  file->Open(true);
  EXPECT_FALSE(file->Opened);
  file->OnBeforeOpen = nullptr;
  file->Open(true);
  EXPECT_EQ(file->State, isOpened);
  file->Open(false);
  EXPECT_EQ(file->State, isNormal);

  // Hover: enter makes a normal item hot, leave returns it.
  int enters = 0, leaves = 0;
  edit->Selected = false;
  edit->State = isNormal;
  edit->OnHoverEnter = [&](TVlMenuItem&) { ++enters; };
  edit->OnHoverLeave = [&](TVlMenuItem&) { ++leaves; };
  edit->HoverEnter();
  EXPECT_EQ(edit->State, isHot);
  edit->HoverLeave();
  EXPECT_EQ(edit->State, isNormal);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(leaves, 1);
  edit->Enabled = false;
  edit->HoverEnter();
  EXPECT_EQ(edit->State, isNormal);
  EXPECT_EQ(enters, 1);
  // A list that opens on hover opens the drop-down.
  file->SubItems().Style.OpenOnHover = true;
  file->HoverEnter();
  EXPECT_TRUE(file->Opened);
  EXPECT_TRUE(file->SubItems().DropDownShowing());

  // Click: disabled does nothing; a leaf is selected and the drop-downs up
  // to the top close.
  int clicks = 0;
  edit->OnClick = [&](TVlMenuItem&) { ++clicks; };
  edit->Click();
  EXPECT_EQ(clicks, 0);
  file->SubItems().Style.MultiSelect = false;
  file->SubItems().ClearSelections();
  open->Click();
  EXPECT_TRUE(open->Selected);
  EXPECT_FALSE(file->Opened);
  EXPECT_FALSE(file->SubItems().DropDownShowing());
  // An inline list toggles its opened flag.
  file->SubItems().Style.Inline = true;
  file->SubItems().Style.OpenOnHover = false;
  file->Click();
  EXPECT_TRUE(file->Opened);
  file->Click();
  EXPECT_FALSE(file->Opened);
  EXPECT_GT(changes, 5);
}

TEST_F(MenuBarTest, ListenersAreToldWhenAnItemGoesAway) {
  TListener a, b;
  TVlMenuItem* item = AddItem(top, "Gone");
  item->AddListener(&a);
  item->AddListener(&a);  // no duplicates
  {
    TListener temporary;
    item->AddListener(&temporary);
  }  // a listener that died first is skipped
  item->AddListener(&b);
  EXPECT_EQ(item->ListenerCount(), 3);
  top.Remove(item);
  EXPECT_EQ(a.gone, std::vector<TVlMenuItem*>{item});
  EXPECT_EQ(b.gone, std::vector<TVlMenuItem*>{item});
  // A listener that leaves the list while it is told (as the guide overlay
  // does) costs none of the others its event.
  struct TLeaving : TListener {
    TVlMenuItem* item = nullptr;
    bool event(QEvent* e) override {
      if (e->type() == TItemGoneEvent::EventType()) item->RemoveListener(this);
      return TListener::event(e);
    }
  };
  TLeaving first;
  TListener second, third;
  TVlMenuItem* leaving = AddItem(top, "Leaving");
  first.item = leaving;
  leaving->AddListener(&first);
  leaving->AddListener(&second);
  leaving->AddListener(&third);
  top.Remove(leaving);
  EXPECT_EQ(first.gone, std::vector<TVlMenuItem*>{leaving});
  EXPECT_EQ(second.gone, std::vector<TVlMenuItem*>{leaving});
  EXPECT_EQ(third.gone, std::vector<TVlMenuItem*>{leaving});
  // Items of a list go when the list goes.
  TListener c;
  {
    TVlMenuItems list;
    list.Add("x")->AddListener(&c);
  }
  EXPECT_EQ(c.gone.size(), 1u);
}

TEST_F(MenuBarTest, TitleHintForCaptionsThatDoNotFit) {
  top.Style.Direction = ldTopToBottom;
  TVlMenuItem* item = AddItem(top, "A caption far too long for its item");
  TVlMenuItem* fits = AddItem(top, "Ok");
  top.Layout(TMBRect{0, 0, 80, 60});
  EXPECT_FALSE(item->CaptionFits());
  EXPECT_TRUE(fits->CaptionFits());
  fits->HoverEnter();
  EXPECT_EQ(fits->TitleHint(), nullptr);
  item->HoverEnter();
  ASSERT_NE(item->TitleHint(), nullptr);
  EXPECT_EQ(item->TitleHint()->Activations(), 0);  // posted, not yet handled
  QCoreApplication::processEvents();
  EXPECT_EQ(item->TitleHint()->Activations(), 1);
  EXPECT_TRUE(item->TitleHint()->isVisible());
  EXPECT_EQ(item->TitleHint()->HintText(), QString::fromStdString(item->Caption));
  const QPoint corner = bar->mapToGlobal(QPoint(item->ItemRect.Left + 1, item->ItemRect.Bottom - 1));
  EXPECT_EQ(item->TitleHint()->geometry().topLeft(), corner + QPoint(10, 0));
  EXPECT_EQ(item->TitleHint()->width(), RectWidth(item->ItemRect));  // a vertical list: the item's width
  EXPECT_EQ(RectWidth(item->ItemRect), 72);
  item->HoverLeave();
  EXPECT_EQ(item->TitleHint(), nullptr);
}

TEST_F(MenuBarTest, PaintedBarAndDropDown) {
  for (const char* c : {"File", "Edit", "View"}) AddItem(top, c);
  TVlMenuItem* view = top.Item(2);
  view->Style.Arrow.Size = 10;
  view->Style.Separator.Size = 1;
  view->Style.Separator.Colors[0] = Qt::gray;
  for (const char* c : {"Zoom in", "Zoom out", "Full screen"}) AddItem(view->SubItems(), c);
  view->SubItems().Style.Padding = TMBPadding{2, 2, 2, 2};
  view->SubItems().Style.Border = TMBBorder{1, bsAll};
  view->SubItems().Panel().Modal = false;
  top.Layout(TMBRect{0, 0, 400, 30});
  top.Item(0)->Select(true);
  view->ShowDropDown();
  top.Item(1)->State = isHot;
  QImage img(400, 300, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  bar->render(&img);
  {
    QPainter p(&img);
    top.Paint(p);
  }
  view->SubItems().Panel().render(&img, view->SubItems().Panel().pos());
  Screenshot(img, "menubar_dropdown");
  const QRect panel = view->SubItems().Panel().geometry();
  EXPECT_EQ(panel.left(), view->ItemRect.Left);
  EXPECT_EQ(panel.top(), view->ItemRect.Bottom);
  EXPECT_EQ(QColor(img.pixel(top.Item(0)->ItemRect.Left + 1, 15)), QColor(120, 160, 230));  // selected
  EXPECT_EQ(QColor(img.pixel(top.Item(1)->ItemRect.Left + 1, 15)), QColor(200, 220, 255));  // hot
  EXPECT_EQ(QColor(img.pixel(view->ItemRect.Left + 1, 15)), QColor(90, 130, 210));          // opened
  EXPECT_EQ(QColor(img.pixel(panel.left(), panel.top() + 5)), QColor(Qt::gray));            // panel border
}

TEST_F(MenuBarTest, OverflowingDropDownScrollsByItsButtons) {
  TVlMenuItem* item = AddItem(top, "Recent");
  top.Layout(TMBRect{0, 0, 400, 30});
  TVlMenuItems& list = item->SubItems();
  for (int i = 0; i < 12; ++i) AddItem(list, "File " + std::to_string(i + 1));
  list.Style.MaxHeight = 120;
  list.Style.ScrollStep = 25;
  list.Panel().Modal = false;
  item->ShowDropDown();
  TPopupPanel& panel = list.Panel();
  ASSERT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.height(), 120);
  ASSERT_TRUE(list.Overflow());
  ASSERT_GT(list.ScrollMax(), 0);
  const int firstTop = list.Item(0)->ItemRect.Top;
  auto click = [&](const TMBRect& r) {
    const QPointF at((r.Left + r.Right) / 2.0, (r.Top + r.Bottom) / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, panel.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, panel.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &press);
    QCoreApplication::sendEvent(&panel, &release);
  };
  click(list.ScrollButton(2));
  EXPECT_EQ(list.ScrollPos(), 25);
  EXPECT_EQ(list.Item(0)->ItemRect.Top, firstTop - 25);
  for (int i = 0; i < 20; ++i) click(list.ScrollButton(2));
  EXPECT_EQ(list.ScrollPos(), list.ScrollMax());
  QImage img(panel.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  panel.render(&img);
  Screenshot(img, "menubar_dropdown_scrolled");
  for (int i = 0; i < 20; ++i) click(list.ScrollButton(1));
  EXPECT_EQ(list.ScrollPos(), 0);
  // A click on the scroll buttons selects nothing; one on an item does.
  EXPECT_FALSE(list.Item(0)->Selected);
  click(list.Item(1)->ItemRect);
  EXPECT_TRUE(list.Item(1)->Selected);
}
