/*
 * Turns guide XML attributes into typed settings and layers them into faces. DefaultFace supplies
 * the starting values, and OverlayFace then writes over them what a form or step node specifies,
 * using TAttrReader. The layering works because a missing attribute leaves its field alone, so the
 * earlier value shows through; the exception is ReadFont, which also replaces a font name that is
 * not installed. ParseGuideInt lies beneath the number and colour readers, and the name tables at
 * the end define the numbers that ReadEnum stores.
 */
#include "guide/nav/NavConfig.h"

#include <QFont>
#include <QFontDatabase>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <system_error>

#include "platform/Paths.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace guidenav {

namespace {

// The error_code overload makes a failed lookup count as "no file" instead of throwing. Folders do
// not count as files either.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

bool IsRelative(const std::string& path) { return path.empty() || path[0] != '/'; }

}  // namespace

TNavFont DefaultFont() { return TNavFont{kDefaultFontName, 12, 0xFF000000u}; }

// Paths are joined without a separator and not checked for existence, so programFolder has to end
// with '/'. Fields not set here keep the defaults of TContentCfg.
TContentCfg DefaultFace(const std::string& programFolder) {
  TContentCfg face;
  face.MaskImage = programFolder + "Guide/Image/maskBackground.png";
  face.HighLightImage = programFolder + "Guide/Image/HighLight.png";
  face.PointerImage = programFolder + "Guide/Image/Pointer.png";
  face.MessageBoxImage = programFolder + "Guide/Image/MessageBox.png";
  face.MaskStyle.Alpha = 100;
  face.HighLightStyle.ColorKey = 0xFFFFFF;
  face.HighLightStyle.VerAlign = 1;
  face.HighLightStyle.HorAlign = 1;
  face.TitleStyle.Font = DefaultFont();
  face.MessageBoxStyle.Font = DefaultFont();
  face.HighLightStyle.Font = DefaultFont();
  face.MaskStyle.Font = DefaultFont();
  return face;
}

std::string ExpandLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has no partner and is copied as it is. There is no way to escape
    // the pair: a backslash before it is copied and the break is still made.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Accepts an optional sign, an optional '$' for hexadecimal, then digits up to the end, with outer
// blanks trimmed. "$FF" gives 255 and "-$10" gives -16, while "12px", "-" and "$" give nothing.
std::optional<int> ParseGuideInt(std::string_view raw) {
  const std::string text = platform::Trim(raw);
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  // Hexadecimal values fill the 32 bits ("$FFFFFFFF" is -1), as colours need.
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checking after each digit keeps value within 32 bits, so the next multiplication by 10 or 16
    // cannot overflow the 64-bit variable.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  int64_t result;
  if (base == 16) {
    result = static_cast<int32_t>(static_cast<uint32_t>(value));
  } else {
    // The negative range reaches one further: "-2147483648" passes, "2147483648" does not.
    if (value > static_cast<uint64_t>(INT_MAX) + (negative ? 1u : 0u)) return std::nullopt;
    result = static_cast<int64_t>(value);
  }
  if (negative) result = -result;
  // Needed for "-$80000000": the digits give INT_MIN, and its negation, 2147483648, fits the
  // 64-bit result but not an int.
  if (result < INT_MIN || result > INT_MAX) return std::nullopt;
  return static_cast<int>(result);
}

// The input has red in its lowest byte, the result has it above green and blue, so 255 becomes
// 0xFFFF0000. The input's top byte is dropped and alpha is always full.
uint32_t WinColorToArgb(int color) {
  const auto c = static_cast<uint32_t>(color);
  const uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// Drops alpha, so converting there and back restores only fully opaque colours.
int ArgbToWinColor(uint32_t argb) {
  const uint32_t r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
  return static_cast<int>(r | (g << 8) | (b << 16));
}

// The comparison is exact, including case, and goes through the family list anew on each call. Qt
// needs its GUI application object to exist before the font database is used.
bool FontInstalled(const std::string& name) {
  const QString wanted = QString::fromStdString(name);
  const QStringList families = QFontDatabase::families();
  for (const QString& family : families) {
    if (family == wanted) return true;
  }
  return false;
}

void RegisterGuideFontSubstitutions() {
  // The static initialiser runs on the first call only; later calls do nothing.
  static const bool done = [] {
    const QStringList cjk{QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                          QStringLiteral("DejaVu Sans")};
    QFont::insertSubstitutions(QString::fromUtf8("宋体"), cjk);
    QFont::insertSubstitutions(QString::fromUtf8("微软雅黑"), cjk);
    return true;
  }();
  (void)done;
}

// ---- TAttrReader ------------------------------------------------------------

std::optional<std::string> TAttrReader::Text(std::string_view name) const {
  // A blank attribute counts as missing, so a guide cannot set a field to empty text. Trimming
  // comes before the expansion, so a line break written as \n at either end survives.
  std::string value = platform::Trim(node_.AttrText(name));
  if (value.empty()) return std::nullopt;
  return ExpandLineBreaks(value);
}

bool TAttrReader::ReadText(std::string_view name, std::string& field) const {
  auto value = Text(name);
  if (!value) return false;
  field = std::move(*value);
  return true;
}

bool TAttrReader::ReadInt(std::string_view name, int& field) const {
  auto text = Text(name);
  if (!text) return false;
  auto value = ParseGuideInt(*text);
  if (!value) return false;
  field = *value;
  return true;
}

bool TAttrReader::ReadByte(std::string_view name, uint8_t& field) const {
  int value = 0;
  if (!ReadInt(name, value)) return false;
  // Keeps the low 8 bits rather than clamping: 256 becomes 0 and -1 becomes 255.
  field = static_cast<uint8_t>(value & 0xFF);
  return true;
}

bool TAttrReader::ReadColor(std::string_view name, uint32_t& field) const {
  int value = 0;
  if (!ReadInt(name, value)) return false;
  field = WinColorToArgb(value);
  return true;
}

// Reads up to four comma-separated numbers. An empty or invalid part becomes 0, but fields past
// the last part keep their values: "1,,3" sets a to 1, b to 0 and c to 3 and leaves d alone. Parts
// after the fourth are ignored.
bool TAttrReader::ReadFour(std::string_view name, int& a, int& b, int& c, int& d) const {
  auto text = Text(name);
  if (!text) return false;
  int* fields[4] = {&a, &b, &c, &d};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text->find(',', start);
    const std::string part = text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    *fields[i] = std::clamp(ParseGuideInt(part).value_or(0), -kFourLimit, kFourLimit);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

bool TAttrReader::ReadEnum(std::string_view name, const std::vector<std::string>& names, uint8_t& field) const {
  auto text = Text(name);
  if (!text) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (platform::SameText(*text, names[i])) {
      // The position in the table is the stored value. An unknown name leaves the field as it was
      // and returns false.
      field = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

bool TAttrReader::ReadBool(std::string_view name, uint8_t& field) const {
  auto text = Text(name);
  if (!text) return false;
  // Unlike in ReadEnum, an unknown word is not skipped: any text other than "1" or "true" sets 0.
  field = (*text == "1" || platform::SameText(*text, "true")) ? 1 : 0;
  return true;
}

void TAttrReader::ReadFont(TNavFont& font) const {
  ReadText("FontName", font.FontName);
  ReadColor("FontColor", font.FontColor);
  ReadInt("FontSize", font.FontSize);
  // Checked even when no FontName was given, so an inherited name that is not installed is
  // replaced too.
  if (!FontInstalled(font.FontName)) font.FontName = kDefaultFontName;
}

// Tries the base folder, then the path as given, then the program folder, and returns nothing if
// no file is found.
std::optional<std::string> ResolveImagePath(const std::string& rawValue, const std::string& baseFolder,
                                            const std::string& programFolder) {
  const std::string value = platform::ToSlashes(rawValue);
  if (FileExists(baseFolder + value)) return baseFolder + value;
  if (FileExists(value)) {
    // A relative value that exists as given was found through the working directory; a file of
    // that name in the program folder takes precedence over it.
    if (IsRelative(value) && FileExists(programFolder + value)) return programFolder + value;
    return value;
  }
  if (FileExists(programFolder + value)) return programFolder + value;
  return std::nullopt;
}

// Like Text but without expanding line breaks, which would damage a path such as img\new.png,
// where \n is a separator and a letter.
std::optional<std::string> TAttrReader::PathText(std::string_view name) const {
  std::string value = platform::Trim(node_.AttrText(name));
  if (value.empty()) return std::nullopt;
  return value;
}

bool TAttrReader::ReadImagePath(std::string_view name, const std::string& baseFolder,
                                const std::string& programFolder, std::string& field) const {
  auto text = PathText(name);
  if (!text) return false;
  auto resolved = ResolveImagePath(*text, baseFolder, programFolder);
  // With no file found the field keeps its earlier path, so a default or inherited image stays in
  // use.
  if (!resolved) return false;
  field = std::move(*resolved);
  return true;
}

// ---- Faces ------------------------------------------------------------------

namespace {

guidexml::IXmlNode FirstChild(guidexml::TXmlNode& node, std::string_view name) {
  return node.ChildNodes()->NodeByName(name);
}

void ReadAlignments(const TAttrReader& r, TParamsCfg& style) {
  r.ReadEnum("VerAlign", VerAlignNames(), style.VerAlign);
  r.ReadEnum("HorAlign", HorAlignNames(), style.HorAlign);
}

void ReadExtend(const TAttrReader& r, TParamsCfg& style) {
  r.ReadFour("ExtendRect", style.ExtendLeft, style.ExtendTop, style.ExtendRight, style.ExtendBottom);
}

void ReadMargins(const TAttrReader& r, TParamsCfg& style) {
  r.ReadFour("Margins", style.MarginLeft, style.MarginTop, style.MarginRight, style.MarginBottom);
}

}  // namespace

void OverlayFace(guidexml::TXmlNode& node, TContentCfg& face, const std::string& baseFolder,
                 const std::string& programFolder) {
  if (auto mask = FirstChild(node, "MaskLayer")) {
    TAttrReader r(*mask);
    // AlphaBlend counts only together with an Image attribute, though that image need not be
    // found.
    if (r.PathText("Image")) {
      r.ReadImagePath("Image", baseFolder, programFolder, face.MaskImage);
      r.ReadByte("AlphaBlend", face.MaskStyle.Alpha);
    }
  }
  if (auto pointer = FirstChild(node, "Pointer")) {
    TAttrReader r(*pointer);
    r.ReadImagePath("Image", baseFolder, programFolder, face.PointerImage);
    ReadMargins(r, face.PointerStyle);
    ReadExtend(r, face.PointerStyle);
  }
  if (auto box = FirstChild(node, "MessageBox")) {
    TAttrReader r(*box);
    r.ReadImagePath("Image", baseFolder, programFolder, face.MessageBoxImage);
    r.ReadInt("Width", face.MessageBoxStyle.Width);
    r.ReadInt("Height", face.MessageBoxStyle.Height);
    ReadMargins(r, face.MessageBoxStyle);
    if (auto title = FirstChild(*box, "Title")) {
      TAttrReader t(*title);
      ReadExtend(t, face.TitleStyle);
      t.ReadFont(face.TitleStyle.Font);
      ReadAlignments(t, face.TitleStyle);
    }
    if (auto message = FirstChild(*box, "Message")) {
      TAttrReader m(*message);
      // The Message element shares MessageBoxStyle with its parent: the size and margins come from
      // MessageBox, the extents, font and alignments from here.
      ReadExtend(m, face.MessageBoxStyle);
      m.ReadFont(face.MessageBoxStyle.Font);
      ReadAlignments(m, face.MessageBoxStyle);
    }
    if (auto scroll = FirstChild(*box, "ScrollBar")) {
      TAttrReader s(*scroll);
      ReadExtend(s, face.ScrollBarStyle);
      ReadMargins(s, face.ScrollBarStyle);
    }
  }
  if (auto light = FirstChild(node, "HighLight")) {
    TAttrReader r(*light);
    // Unlike the other images, this one is stored without a search for the file, so a missing file
    // also replaces the earlier value.
    if (auto image = r.PathText("Image")) face.HighLightImage = platform::ToSlashes(*image);
    r.ReadByte("AlphaBlend", face.HighLightStyle.Alpha);
    r.ReadFont(face.HighLightStyle.Font);
    ReadExtend(r, face.HighLightStyle);
    ReadMargins(r, face.HighLightStyle);
    // The mere presence of a HighLight element switches the highlight on, even over an inherited
    // 0; only its Visible attribute can turn it off again.
    face.HighLightStyle.Visible = 1;
    r.ReadBool("Visible", face.HighLightStyle.Visible);
  }
}

// The order matters, as ReadEnum stores the index: the 1 that DefaultFace sets for the highlight
// means VAMid here and HAMid in the table below.
const std::vector<std::string>& VerAlignNames() {
  static const std::vector<std::string> names{"VATop", "VAMid", "VABottom"};
  return names;
}
const std::vector<std::string>& HorAlignNames() {
  static const std::vector<std::string> names{"HALeft", "HAMid", "HARight"};
  return names;
}
const std::vector<std::string>& ContainerNames() {
  static const std::vector<std::string> names{"RCForm", "RCMsgBox", "RCMsgArea"};
  return names;
}
const std::vector<std::string>& ExecuteTimeNames() {
  static const std::vector<std::string> names{"ENone", "EBeforeShow", "EWhenNext"};
  return names;
}
// "ETMenuSelect" is stored as 2; inserting a name before it would change the number that existing
// guides produce.
const std::vector<std::string>& ExecuteTypeNames() {
  static const std::vector<std::string> names{"ETNone", "ETClick", "ETMenuSelect", "ETDoExecuteFunc"};
  return names;
}

}  // namespace guidenav
