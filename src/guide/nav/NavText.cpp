/*
 * Turns guide texts into lines, draws them and converts between scroll positions and thumb
 * positions. A message goes through WrapText, which cuts it into paragraphs and wraps each one;
 * captions go through SplitLines, which does not wrap. DrawTextLines then fills the glyph outlines
 * of whatever lines it is given. Measuring and drawing both take their font from GuideQFont, so
 * wrapped widths match what is drawn.
 */
#include "guide/nav/NavText.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <unordered_map>
#include <cmath>
#include <vector>

namespace guidenav {

// Rounds to the nearest pixel: 12 points give 16, 10 points give 13 (13.33).
int FontPixelHeight(int points) { return static_cast<int>(std::lround(points * 96.0 / 72.0)); }

QFont GuideQFont(const std::string& name, int points) {
  QFont f(QString::fromStdString(name));
  // QFont accepts only pixel sizes above zero, while a TNavFont starts with size 0.
  f.setPixelSize(std::max(1, FontPixelHeight(points)));
  f.setBold(false);
  f.setItalic(false);
  return f;
}

QFont GuideQFont(const TNavFont& font) { return GuideQFont(font.FontName, font.FontSize); }

int TextHeight(const QFont& font, const QString& text) {
  const QFontMetrics fm(font);
  // TextSingleLine treats line breaks as blanks, so a text of several paragraphs still gives the
  // height of one line; callers multiply it by their line count.
  return fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::TextSingleLine, text).height();
}

int MessageLineHeight(const QFont& font) { return TextHeight(font, QString::fromUtf8("ABCabc中文")); }

bool IsCjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) ||   // radicals, CJK punctuation, kana, ideographs
         (c >= 0xAC00 && c <= 0xD7AF) ||   // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||   // compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||   // compatibility forms
         (c >= 0xFF00 && c <= 0xFFEF) ||   // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);   // supplementary ideographs
}

namespace {

bool IsBlank(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

QString FromUcs4(const std::vector<char32_t>& s, size_t b, size_t e) {
  return QString::fromUcs4(s.data() + b, static_cast<qsizetype>(e - b));
}

void WrapParagraph(const std::vector<char32_t>& s, int width, const std::function<int(char32_t)>& advance,
                   QStringList& out) {
  const size_t n = s.size();
  if (n == 0) {
    out << QString();
    return;
  }
  size_t i = 0;
  while (i < n) {
    int w = 0;
    size_t j = i;
    // Afterwards s[i..j) is the longest run that fits. It is empty when even the first character
    // is too wide.
    while (j < n) {
      const int a = advance(s[j]);
      if (w + a > width) break;
      w += a;
      ++j;
    }
    if (j == n) {
      out << FromUcs4(s, i, n);
      break;
    }
    size_t brk = 0;
    if (IsBlank(s[j])) {
      brk = j;
    } else {
      // Searches backwards for the latest break. With "ab cd", width 4 and advances of 1, j is 4
      // and the blank gives brk 3, so the lines are "ab" and "cd".
      for (size_t k = j; k > i; --k) {
        if (IsBlank(s[k - 1]) || (IsCjk(s[k - 1]) && IsCjk(s[k]))) {
          brk = k;
          break;
        }
      }
      // k never reaches 0, so 0 means no break was found. Taking at least one character keeps the
      // loop moving when nothing fits.
      if (brk == 0) brk = std::max(j, i + 1);
    }
    size_t end = brk;
    while (end > i && IsBlank(s[end - 1])) --end;
    out << FromUcs4(s, i, end);
    i = brk;
    while (i < n && IsBlank(s[i])) ++i;
  }
}

}  // namespace

QStringList WrapText(const QString& text, int width, const std::function<int(char32_t)>& advance) {
  QStringList out;
  const QList<uint> all = text.toUcs4();
  std::vector<char32_t> para;
  // Runs one step past the end to flush the last paragraph, so an empty text gives one empty line,
  // and so does the end of a text after a final line break.
  for (qsizetype i = 0; i <= all.size(); ++i) {
    if (i == all.size()) {
      WrapParagraph(para, width, advance, out);
      break;
    }
    const char32_t c = all[i];
    if (c == '\r' || c == '\n') {
      WrapParagraph(para, width, advance, out);
      para.clear();
      if (c == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
      continue;
    }
    para.push_back(c);
  }
  return out;
}

QStringList WrapText(const QString& text, int width, const QFont& font) {
  const QFontMetrics fm(font);
  // Advances are asked per character; a message repeats few characters.
  std::unordered_map<char32_t, int> cache;
  return WrapText(text, width, [&fm, &cache](char32_t c) {
    auto it = cache.find(c);
    if (it == cache.end()) it = cache.emplace(c, fm.horizontalAdvance(QString::fromUcs4(&c, 1))).first;
    return it->second;
  });
}

int VisibleLineCount(int total, int lh, int a) {
  if (total <= 0) return 0;
  if (lh <= 0 || total * lh <= a) return total;
  // With 10 lines of height 20 in an area of 95, 4 fit whole and the fifth lacks 5 pixels, so 5
  // count; in an area of 90 it lacks 10 and 4 count.
  int visible = std::max(0, a / lh);
  if (lh - (a - lh * visible) <= 6) ++visible;
  return std::min(visible, total);
}

QStringList SplitLines(const QString& text) {
  // Without this, split would return one empty line for an empty text.
  if (text.isEmpty()) return {};
  QString t = text;
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return t.split(QLatin1Char('\n'));
}

void DrawTextLines(QPainter& painter, const QStringList& lines, const TRectI& r, int x0, int y0,
                   const TNavFont& navFont, int horAlign, int verAlign) {
  if (lines.isEmpty()) return;
  const TRectI rect{r.Left + x0, r.Top + y0, r.Right + x0, r.Bottom + y0};
  const QFont font = GuideQFont(navFont);
  const QFontMetrics fm(font);
  const int lh = TextHeight(font, lines.first());
  // Negative when the lines are taller than the rectangle; middle alignment then lets them stick
  // out at both ends, as nothing here clips.
  const int free = rect.Height() - lh * static_cast<int>(lines.size());
  int top = rect.Top;
  if (verAlign == 1) top += free / 2;
  else if (verAlign == 2) top += free;
  if (rect.Width() <= 0 || rect.Height() <= 0) return;

  // Glyph outlines at an em size of the pixel height minus half a pixel,
  // each line's top-left at (x, top).
  const double px = font.pixelSize();
  const double scale = px > 0.5 ? (px - 0.5) / px : 1.0;
  QPainterPath path;
  for (const QString& line : lines) {
    int x = rect.Left;
    const int lw = fm.horizontalAdvance(line);
    if (horAlign == 1) x += (rect.Width() - lw) / 2;
    else if (horAlign == 2) x += rect.Width() - lw;
    QPainterPath linePath;
    // addText places the baseline, so the ascent puts the top of the line at y = 0 before it is
    // scaled and moved.
    linePath.addText(0, fm.ascent(), font, line);
    QTransform t;
    t.translate(x, top);
    t.scale(scale, scale);
    path.addPath(t.map(linePath));
    // An empty line is measured as a blank so that it still takes up a line's height.
    top += static_cast<int>(std::lround(TextHeight(font, line.isEmpty() ? QStringLiteral(" ") : line)));
  }
  const uint32_t c = navFont.FontColor;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillPath(path, QColor(static_cast<int>((c >> 16) & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                                static_cast<int>(c & 0xFF), static_cast<int>(c >> 24)));
  painter.restore();
}

int ThumbY(int f, int total, int trackTop, int trackBottom) {
  const double ratio = total < 2 ? 0.0 : double(f) / double(total - 1);
  if (ratio == 1.0) return trackBottom;
  return trackTop + static_cast<int>(std::lround(ratio * (trackBottom - trackTop)));
}

int DragFirstLine(int y, int total, int trackTop, int trackBottom) {
  if (total <= 0) return 0;
  // These two returns also guarantee a track longer than zero for the division below.
  if (y <= trackTop) return 0;
  if (y >= trackBottom) return total - 1;
  const int f = static_cast<int>(std::lround(double(total) * (y - trackTop) / double(trackBottom - trackTop)));
  // The proportion uses total, not total - 1, so it can reach total near the end: 10 lines, track
  // 100 to 200 and y 196 give 10, held to 9.
  return std::clamp(f, 0, total - 1);
}

}  // namespace guidenav
