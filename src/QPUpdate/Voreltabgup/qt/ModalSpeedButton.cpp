/*
 * Keeps the look of a self-painted button in the paint state S and turns mouse, keyboard and
 * accelerator input into clicks. Setters write S and ask for a repaint through Redraw; at paint
 * time Render copies S, adds the live widget state and hands the copy to PaintModalButton. Presses
 * by mouse, key or accelerator all end in Click, which emits clicked itself because the base
 * class's mouse handling is bypassed. Skins and colour styles overwrite many fields of S at once,
 * and disabling the button swaps its skin until it is enabled again.
 */
#include "QPUpdate/Voreltabgup/qt/ModalSpeedButton.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QWindow>

namespace voreltabgup {

namespace {
int gScreenDepthOverride = 0;
}

void TModalSpeedButton::SetScreenDepthOverride(int depth) { gScreenDepthOverride = depth; }

// The first source that answers wins: the override, the widget's own screen, the primary screen,
// and finally 32 when there is no screen at all.
int TModalSpeedButton::ScreenDepth(const QWidget* widget) {
  if (gScreenDepthOverride > 0) return gScreenDepthOverride;
  const QScreen* screen = widget != nullptr ? widget->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->depth() : 32;
}

TModalSpeedButton::TModalSpeedButton(QWidget* parent) : QAbstractButton(parent) {
  resize(67, 22);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Requests made while FSuspended is set are dropped, not queued, so whoever sets the flag must
// call Redraw after clearing it.
void TModalSpeedButton::Redraw() {
  if (!FSuspended) update();
}

void TModalSpeedButton::SetAlignment(TModalAlignment value) {
  S.Alignment = value;
  Redraw();
}

void TModalSpeedButton::SetCaption(const QString& value) {
  if (value == S.Caption) return;
  S.Caption = value;
  setText(value);  // registers the "&" accelerator
  Redraw();
}

void TModalSpeedButton::SetColor(TColor value) {
  if (value == S.Color) return;
  S.Color = value;
  Redraw();
}

// The setters of the colours that make a skin: a change leaves the skin.
#define VL_SKIN_SETTER(Name, Field)                 \
  void TModalSpeedButton::Set##Name(TColor value) { \
    if (value == S.Field) return;                   \
    S.Field = value;                                \
    LeaveSkin();                                    \
    Redraw();                                       \
  }
VL_SKIN_SETTER(ColorWhenDown, ColorWhenDown)
VL_SKIN_SETTER(HotTrackColor, HotTrackColor)
VL_SKIN_SETTER(LightColor, LightColor)
VL_SKIN_SETTER(ShadowColor, ShadowColor)
#undef VL_SKIN_SETTER

void TModalSpeedButton::SetBorderFocusColor(TColor value) {
  if (value == S.BorderFocusColor) return;
  S.BorderFocusColor = value;
  LeaveSkin();
  // The colour is stored at once, but without focus it waits for the next paint.
  if (hasFocus()) Redraw();
}

void TModalSpeedButton::SetFlat(bool value) {
  if (value == S.Flat) return;
  S.Flat = value;
  LeaveSkin();
  Redraw();
}

void TModalSpeedButton::SetTransparent(bool value) {
  if (value == S.Transparent) return;
  S.Transparent = value;
  LeaveSkin();
  Redraw();
}

void TModalSpeedButton::SetHasBorder(bool value) {
  if (value == S.HasBorder) return;
  S.HasBorder = value;
  LeaveSkin();
  Redraw();
}

void TModalSpeedButton::SetDisableFontColor(TColor value) {
  if (value == S.DisableFontColor) return;
  S.DisableFontColor = value;
  Redraw();
}

void TModalSpeedButton::SetFontColor(const QColor& value) {
  S.FontColor = value;
  Redraw();
}

void TModalSpeedButton::SetBoldFocusBorder(bool value) {
  if (value == S.BoldFocusBorder) return;
  S.BoldFocusBorder = value;
  Redraw();
}

void TModalSpeedButton::SetLayout(TModalSpeedButtonLayout value) {
  S.Layout = value;
  Redraw();
}

void TModalSpeedButton::SetNumGlyphs(int value) {
  S.NumGlyphs = value;
  Redraw();
}

void TModalSpeedButton::SetStyle(TModalSpeedButtonStyle value) {
  // The form library's rule: few colours leave no room for gradients.
  if (ScreenDepth(this) <= 8) value = bsNormal;
  S.Style = value;
  // The modern style overrides the alignment chosen before. This tests the value after the depth
  // rule, so on a screen with few colours the alignment stays as it was.
  if (value == bsModern) S.Alignment = taCenter;
  Redraw();
}

// FGlyphNew wins over FGlyph while it holds an image; setting it to a null image brings FGlyph
// back.
void TModalSpeedButton::UpdateGlyphStrip() {
  S.Glyph = !FGlyphNew.isNull() ? FGlyphNew : FGlyph;
  Redraw();
}

void TModalSpeedButton::SetGlyph(const QImage& value) {
  FGlyph = value;
  // The strip is taken as square cells: 64 x 16 pixels give 4 glyphs. The height test also
  // prevents a division by zero. A count set with SetNumGlyphs lasts only until the next SetGlyph.
  S.NumGlyphs = value.isNull() || value.height() == 0 ? 0 : value.width() / value.height();
  UpdateGlyphStrip();
}

void TModalSpeedButton::SetGlyphNew(const QImage& value) {
  FGlyphNew = value;
  UpdateGlyphStrip();
}

void TModalSpeedButton::SetGlyphArrow(const QImage& value) {
  S.Arrow = value;
  Redraw();
}

void TModalSpeedButton::SetPopupMenu(QMenu* menu) {
  FPopupMenu = menu;
  Redraw();
}

void TModalSpeedButton::SetDown(bool value) {
  if (value == S.Down) return;
  // Siblings in the group are released by writing their S.Down directly, so their own SetDown does
  // not walk the group again. Only direct children of the same parent are searched.
  if (FGroupIndex != 0 && parentWidget() != nullptr) {
    for (auto* other : parentWidget()->findChildren<TModalSpeedButton*>(Qt::FindDirectChildrenOnly)) {
      if (other != this && other->FGroupIndex == FGroupIndex && other->S.Down) {
        other->S.Down = false;
        other->Redraw();
      }
    }
  }
  S.Down = value;
  Redraw();
}

void TModalSpeedButton::SetColorStyle(TModalColorStyle value) {
  FColorStyle = value;
  if (value == lcsCustom) return;
  const TColorStyleEntry& e = kColorStyles[static_cast<size_t>(value)];
  S.Color = e.Color;
  S.LightColor = e.LightColor;
  S.ShadowColor = e.ShadowColor;
  S.ColorWhenDown = e.ColorWhenDown;
  S.HotTrackColor = e.HotTrackColor;
  S.Flat = e.Flat;
  SetStyle(e.Style);
  // Forgetting the skin lets SetSkinIndex apply the same skin again later, which it would
  // otherwise skip as unchanged.
  FSkinIndex = -1;
  Redraw();
}

void TModalSpeedButton::SetSkinIndex(int value) {
  // Passing -1 only forgets the skin: ApplySkin returns early and the colours stay as they are.
  if (value < -1 || value >= kSkinCount || value == FSkinIndex) return;
  FSkinIndex = value;
  ApplySkin(value);
}

void TModalSpeedButton::ApplySkin(int skin) {
  if (skin < 0) return;
  // Suspends repainting so that SetStyle and the field changes end in one update. The fields are
  // written directly because setters such as SetHotTrackColor call LeaveSkin and would reset the
  // FSkinIndex that the caller has just set.
  FSuspended = true;
  SetStyle(bsNormal);
  const TSkinEntry& e = kSkins[static_cast<size_t>(skin)];
  S.Color = e.Color;
  S.HotTrackColor = e.HotTrackColor;
  S.ColorWhenDown = e.ColorWhenDown;
  S.HasBorder = e.HasBorder;
  S.BoldFocusBorder = e.BoldFocusBorder;
  S.LightColor = e.Border;
  S.ShadowColor = e.Border;
  S.BorderFocusColor = e.BorderFocusColor;
  S.FontColor = ToQColor(e.FontColor);
  FSuspended = false;
  Redraw();
}

QImage TModalSpeedButton::Render() const {
  // Works on a copy, so enabled state, focus, font and background are read afresh for each image
  // and never stored in S.
  TModalPaintState state = S;
  state.Enabled = isEnabled();
  state.Hot = FHot;
  state.Focused = hasFocus();
  state.Font = font();
  state.ShowArrow = FPopupMenu != nullptr;
  const QWidget* parent = parentWidget();
  state.Background = (parent != nullptr ? parent : this)->palette().color(QPalette::Window);
  return PaintModalButton(state, width(), height());
}

void TModalSpeedButton::paintEvent(QPaintEvent*) {
  if (FSuspended) return;
  QPainter painter(this);
  painter.drawImage(0, 0, Render());
}

void TModalSpeedButton::MouseEnterNotice() {
  if (!isEnabled()) return;
  FHot = true;
  Redraw();
  emit OnMouseEnter();
}

void TModalSpeedButton::MouseLeaveNotice() {
  if (!isEnabled()) return;
  // A focused button stays hot when the pointer leaves. On focus loss Qt has already moved the
  // focus, so hasFocus is false here and the hot look ends.
  FHot = hasFocus();
  Redraw();
  emit OnMouseExit();
}

void TModalSpeedButton::enterEvent(QEnterEvent*) { MouseEnterNotice(); }
void TModalSpeedButton::leaveEvent(QEvent*) { MouseLeaveNotice(); }

void TModalSpeedButton::focusInEvent(QFocusEvent* event) {
  MouseEnterNotice();
  QAbstractButton::focusInEvent(event);
}

void TModalSpeedButton::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  MouseLeaveNotice();
}

void TModalSpeedButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !isEnabled()) return;
  FMousePressed = true;
  // In a group, pressing the button that is down raises it only if FAllowAllUp is set; otherwise
  // it stays down.
  if (FGroupIndex != 0 && S.Down) {
    if (FAllowAllUp) SetDown(false);
  } else {
    SetDown(true);
  }
}

void TModalSpeedButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !FMousePressed) return;
  FMousePressed = false;
  // Ungrouped buttons spring back before Click runs, even if the pointer was dragged outside,
  // where no click follows.
  if (FGroupIndex == 0) SetDown(false);
  if (isEnabled() && rect().contains(event->position().toPoint())) Click();
}

void TModalSpeedButton::mouseMoveEvent(QMouseEvent*) {}

void TModalSpeedButton::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
    // Holding the key repeats the press event; skipping repeats makes one long press one click.
    if (event->isAutoRepeat()) return;
    S.Down = true;
    Click();
    Redraw();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void TModalSpeedButton::keyReleaseEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
    if (event->isAutoRepeat()) return;
    S.Down = false;
    Redraw();
    return;
  }
  QAbstractButton::keyReleaseEvent(event);
}

void TModalSpeedButton::Click() {
  setFocus(Qt::MouseFocusReason);
  // popup returns at once, so clicked is emitted while the menu is still open.
  if (FPopupMenu) FPopupMenu->popup(mapToGlobal(QPoint(0, height())));
  emit clicked(false);
}

bool TModalSpeedButton::event(QEvent* event) {
  if (event->type() == QEvent::Shortcut) {
    if (isEnabled() && isVisible()) {
      const bool saved = S.Down;
      // Uses repaint instead of Redraw so that the pressed look is on screen before Click runs its
      // handlers. The saved value then returns a grouped button to its former state.
      S.Down = true;
      repaint();
      Click();
      S.Down = saved;
      repaint();
    }
    return true;
  }
  return QAbstractButton::event(event);
}

void TModalSpeedButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    if (!isEnabled()) {
      // Cleared here because MouseLeaveNotice ignores a disabled button. A skin is swapped for its
      // disabled look and remembered: skin 12 becomes 16, and enabling brings 12 back.
      FHot = false;
      if (FSkinIndex >= 0) {
        FSavedSkin = FSkinIndex;
        FSkinIndex = DisabledSkin(FSavedSkin);
        ApplySkin(FSkinIndex);
      }
    } else if (FSavedSkin >= 0) {
      FSkinIndex = FSavedSkin;
      FSavedSkin = -1;
      ApplySkin(FSkinIndex);
    }
    Redraw();
  }
  QAbstractButton::changeEvent(event);
}

}  // namespace voreltabgup
