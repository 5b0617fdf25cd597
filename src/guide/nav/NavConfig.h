// The records of a guide: fonts, element styles, faces (the whole look of the
// overlay), buttons, forms and steps; the default face; and the value rules
// by which guide attributes are read into them.
//
// Texts are UTF-8. Paths use '/' (a guide's backslashes are mapped on
// reading); folders end with '/'.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guide/xml/KqmsXML.h"

namespace guidenav {

class TGdipImage;

// The name every font that is not installed falls back to.
inline constexpr const char* kDefaultFontName = "宋体";

struct TNavFont {
  std::string FontName;
  int FontSize = 0;          // points
  uint32_t FontColor = 0;    // ARGB, alpha in the top byte
  bool operator==(const TNavFont&) const = default;
};

// The style of one overlay element.
struct TParamsCfg {
  uint8_t VerAlign = 0;  // 0 top, 1 middle, 2 bottom
  uint8_t HorAlign = 0;  // 0 left, 1 middle, 2 right
  int X = 0, Y = 0, Width = 0, Height = 0;
  int ColorKey = 0;      // a Windows colour value 0x00BBGGRR
  uint8_t Alpha = 0;
  int MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;
  int ExtendLeft = 0, ExtendTop = 0, ExtendRight = 0, ExtendBottom = 0;
  TNavFont Font;
  uint8_t Visible = 0;
  bool operator==(const TParamsCfg&) const = default;
};

// A face: the whole look of the overlay. The message text uses the message
// box style's alignments, extend values and font; the box uses its width,
// height and margins.
struct TContentCfg {
  std::string MaskImage;
  TParamsCfg MaskStyle;
  std::string HighLightImage;
  TParamsCfg HighLightStyle;
  std::string PointerImage;
  TParamsCfg PointerStyle;
  std::string MessageBoxImage;
  TParamsCfg TitleStyle;
  TParamsCfg MessageBoxStyle;
  TParamsCfg ScrollBarStyle;
  bool operator==(const TContentCfg&) const = default;
};

struct TButtonState;

// A button's own visibility function: (button, its user data).
using TButtonVisibleFunc = std::function<bool(const TButtonState& button, void* userData)>;
// A button's own click method: (action, caption).
using TButtonClickFunc = std::function<void(const std::string& action, const std::string& caption)>;

// A button as read from the guide and as kept at run time.
struct TButtonState {
  uint8_t State = 0;  // run time: 0 normal, 1 hot, 2 pressed
  std::string Action;
  int BlockWidth = 0, BlockHeight = 0;          // run time
  int X = 0, Y = 0, Width = 0, Height = 0;      // run time: placed rectangle
  uint8_t Enabled = 1;
  uint8_t Visible = 1;
  std::string ImagePath;
  std::string Caption;
  std::shared_ptr<TGdipImage> Image;            // run time
  uint8_t ScrollPart = 0;                       // run time
  int Rotation = 0;                             // run time, degrees
  TButtonVisibleFunc OnVisible;
  void* VisibleData = nullptr;
  TParamsCfg Style;  // alignments, x, y, width, height and font are used
  uint8_t Container = 0;  // 0 the target area, 1 the message box, 2 the message area
  TButtonClickFunc OnClick;
};

// A form of the guide.
struct TFaceConfig {
  std::string ID;
  TContentCfg Face;
  std::vector<TButtonState> Buttons;
};

// A step of the guide.
struct TStepsCfg {
  std::string ID, FormID, Title, Content, URL;
  TContentCfg Face;
  std::string MenuPath;
  uint8_t ExecuteTime = 0;  // 0 ENone, 1 EBeforeShow, 2 EWhenNext
  uint8_t ExecuteType = 0;  // 0 ETNone, 1 ETClick, 2 ETMenuSelect, 3 ETDoExecuteFunc
  std::string FindPath, FuncCode, RunParams;
  int ShowFlag = 0;
  std::string FunCaption, DesktopIcoNav;
};

// The default font: "宋体", 12 points, opaque black.
TNavFont DefaultFont();

// The default face, its image paths under `programFolder` (ending with '/').
TContentCfg DefaultFace(const std::string& programFolder);

// ---- Value rules -----------------------------------------------------------

// Every two-character sequence backslash-n becomes CR LF.
std::string ExpandLineBreaks(std::string_view text);

// A signed integer: decimal, or hexadecimal after "$"; surrounding blanks
// are trimmed. Nothing when the text is not a number in the int range.
std::optional<int> ParseGuideInt(std::string_view text);
// A Windows colour value 0x00BBGGRR as the opaque ARGB value 0xFFRRGGBB.
uint32_t WinColorToArgb(int color);
// An ARGB value as the Windows colour value 0x00BBGGRR.
int ArgbToWinColor(uint32_t argb);

// Whether a font family of exactly this name is installed (screen fonts).
// Like every unit that measures or draws text, it needs the process's
// QGuiApplication.
bool FontInstalled(const std::string& name);
// Maps the Windows font names the guides use ("宋体", "微软雅黑") to an
// installed CJK font by font substitution; called once by every user of the
// drawing units before text is drawn or measured.
void RegisterGuideFontSubstitutions();

// Reading the attributes of one element. A value not given (absent, or empty
// after trimming) leaves the field as it was; so does a value that does not
// parse.
class TAttrReader {
 public:
  explicit TAttrReader(guidexml::TXmlNode& node) : node_(node) {}

  // Trimmed text with backslash-n expanded; nothing when not given.
  std::optional<std::string> Text(std::string_view name) const;
  bool ReadText(std::string_view name, std::string& field) const;
  // A path: trimmed only (a backslash before an 'n' is a folder separator).
  std::optional<std::string> PathText(std::string_view name) const;
  bool ReadInt(std::string_view name, int& field) const;
  bool ReadByte(std::string_view name, uint8_t& field) const;
  bool ReadColor(std::string_view name, uint32_t& field) const;
  // Up to four comma-separated integers into the four fields; a part that is
  // not a number gives 0, missing trailing parts leave their fields alone.
  // Each value is held to +-kFourLimit: margins, extends and the highlight's
  // place are added to screen coordinates and to each other, and those sums
  // must stay integers.
  static constexpr int kFourLimit = 1000000;
  bool ReadFour(std::string_view name, int& a, int& b, int& c, int& d) const;
  // An enumeration compared without case; the value is the name's index.
  bool ReadEnum(std::string_view name, const std::vector<std::string>& names, uint8_t& field) const;
  // "1" or "true" (any case) is true, anything else given is false.
  bool ReadBool(std::string_view name, uint8_t& field) const;
  // FontName, FontSize, FontColor; then the font rule on the stored name.
  void ReadFont(TNavFont& font) const;
  // An image path resolved with the base folder and the program folder.
  bool ReadImagePath(std::string_view name, const std::string& baseFolder, const std::string& programFolder,
                     std::string& field) const;

 private:
  guidexml::TXmlNode& node_;
};

// The image path rule: base folder + value when that file exists; else the
// value itself when it exists (a relative value is replaced by program
// folder + value when that exists too); else program folder + value when it
// exists; else nothing. Backslashes in the value are taken as '/'.
std::optional<std::string> ResolveImagePath(const std::string& value, const std::string& baseFolder,
                                            const std::string& programFolder);

// Overlays a face with the appearance elements that are children of `node`
// (MaskLayer, Pointer, MessageBox with Title/Message/ScrollBar, HighLight).
void OverlayFace(guidexml::TXmlNode& node, TContentCfg& face, const std::string& baseFolder,
                 const std::string& programFolder);

// Enumeration names of the guide.
const std::vector<std::string>& VerAlignNames();
const std::vector<std::string>& HorAlignNames();
const std::vector<std::string>& ContainerNames();
const std::vector<std::string>& ExecuteTimeNames();
const std::vector<std::string>& ExecuteTypeNames();

}  // namespace guidenav
