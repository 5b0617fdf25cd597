// IFunNavigation: the navigator as a host program embeds it over one of its
// own forms. The operations keep their order (the interface's slots); the
// navigator is a window owned by its host, so the interface does no
// reference counting. Texts are UTF-8.
#pragma once

#include <QFont>
#include <QWidget>

#include <functional>
#include <string>

#include "base/intf/Interface.h"

namespace lumivar {

// Declared ahead because the callback types take a pointer to it, while the class itself uses
// those types.
class IFunNavigation;

// (navigator, action, in/out result text, caption); the result is ignored.
using TOnNavButtonClick =
    std::function<void(IFunNavigation* sender, const std::string& action, std::string& result, const std::string& caption)>;
// (user data, action, in/out caption) -> the button is drawn.
using TOnNavButtonVisible = std::function<bool(void* userData, std::string& action, std::string& caption)>;
// (navigator, URL, in/out text); the text is ignored.
using TOnNavOpenURL = std::function<void(IFunNavigation* sender, const std::string& url, std::string& text)>;

// The style record of SetMaskLayer .. SetTitleStyle.
struct TNavStyle {
  uint8_t VerAlign = 0;
  uint8_t HorAlign = 0;
  // X and Y are taken as given, but a Width or Height of 0 or less keeps the element's present
  // size.
  int X = 0, Y = 0, Width = 0, Height = 0;
  int ColorKey = 0;
  // Cut to its low 8 bits when applied: 255 stays 255, 256 becomes 0.
  int Alpha = 0;
  int MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;
  int ExtendLeft = 0, ExtendTop = 0, ExtendRight = 0, ExtendBottom = 0;
  // Null keeps the element's font name and size. Otherwise the family and point size are copied
  // during the call, so the font need not live longer.
  const QFont* Font = nullptr;
  // Applied even without a Font, and made opaque: 0x00FF0000 becomes 0xFFFF0000.
  uint32_t FontColor = 0xFF000000;  // ARGB
};

// The button description of AddButton.
struct TNavButtonDesc {
  // Built-in actions such as "ACNext" or "ACClose" are recognised before OnClick is considered, so
  // a button with such an Action never reaches its own handler.
  std::string Action, Caption;
  uint8_t Container = 0;
  uint8_t VerAlign = 0, HorAlign = 0;
  // Unlike in TNavStyle, a Width or Height of 0 is passed on as it is.
  int X = 0, Y = 0, Width = 0, Height = 0;
  const QFont* Font = nullptr;
  uint32_t FontColor = 0xFF000000;
  bool Enabled = true, Visible = true;  // no effect: a new button is enabled and visible
  std::string ImagePath;
  std::function<bool(void* userData)> OnVisible;  // no effect
  void* VisibleData = nullptr;
  // When this is empty, a click on an action that is not built in goes to the handler of
  // SetOnButtonClick.
  std::function<void(const std::string& action, const std::string& caption)> OnClick;
};

class IFunNavigation : public intf::IInterface {
 public:
  static constexpr intf::GUID IID = {0x0E900BF8, 0x1F69, 0x4AAD, {0xA2, 0xD6, 0x92, 0x66, 0x96, 0x0D, 0xAC, 0x42}};

  virtual void GetLastErrorText(std::string& text) = 0;                                             // 1
  virtual void GetGuideID(std::string& id) = 0;                                                     // 2
  virtual void GetOnButtonClick(TOnNavButtonClick& event) = 0;                                      // 3
  virtual void SetOnButtonClick(const TOnNavButtonClick& event) = 0;                                // 4
  virtual void GetTitle(std::string& title) = 0;                                                    // 5
  virtual void SetTitle(const std::string& title) = 0;                                              // 6
  virtual void GetMessage(std::string& message) = 0;                                                // 7
  virtual void SetMessage(const std::string& message) = 0;                                          // 8
  // Start and Stop both drop this handler, so a host has to set it after Start.
  virtual void SetOnButtonVisible(const TOnNavButtonVisible& event, void* userData) = 0;            // 9
  virtual void GetOnButtonVisible(TOnNavButtonVisible& event, void*& userData) = 0;                 // 10
  virtual TOnNavOpenURL GetOnOpenURL() = 0;                                                         // 11
  virtual void SetOnOpenURL(const TOnNavOpenURL& event) = 0;                                        // 12
  virtual bool IsActive() = 0;                                                                      // 13
  // Takes the form's frame as the target area and follows its moves through an event filter. Null
  // detaches the present form; destroying the form stops the guide.
  virtual void SetTargetForm(QWidget* form) = 0;                                                    // 14
  virtual void ClickTarget() = 0;                                                                   // 15
  // A blank folder means the program's folder, and an absolute file path is used unchanged. False
  // without an error text means that today lies outside the guide's start and end dates.
  virtual bool LoadGuide(const std::string& folder, const std::string& file) = 0;                   // 16
  // A guide with a desktop icon step drops the target form and starts at the first such step that
  // can be shown. A guide without one throws std::runtime_error if no target form is set.
  virtual void Start() = 0;                                                                         // 17
  // Also empties the loaded steps and forms, so LoadGuide is needed before the next Start.
  virtual void Stop() = 0;                                                                          // 18
  virtual void StartOnForm(QWidget* form) = 0;                                                      // 19
  // Records the current step in the history and, if the step asks for it, clicks its target before
  // moving on. Going past the last step calls Stop.
  virtual void Next() = 0;                                                                          // 20
  virtual void Previous() = 0;                                                                      // 21
  // This and the next four setters return true in any case; an image path that is no regular file
  // leaves the earlier one in place.
  virtual bool SetMaskLayer(const std::string& image, const TNavStyle& style) = 0;                  // 22
  virtual bool SetPointer(const std::string& image, const TNavStyle& style) = 0;                    // 23
  virtual bool SetMessageBox(const std::string& image, const TNavStyle& style) = 0;                 // 24
  virtual bool SetHighLight(const std::string& image, const TNavStyle& style) = 0;                  // 25
  virtual bool SetTitleStyle(const TNavStyle& style) = 0;                                           // 26
  virtual bool AddButton(const TNavButtonDesc& button) = 0;                                         // 27
  virtual void ClearButtons() = 0;                                                                  // 28
  virtual void HighlightControl(QWidget* control) = 0;                                              // 29
  // Relative to the target area and stored one pixel further in: (10, 20) becomes (11, 21).
  virtual void SetHighlightRect(int x, int y, int width, int height) = 0;                           // 30
  // The first name is a top-level window, and the rest are tried from the last backwards: with
  // "Form,Panel,Edit", a missing Edit highlights Panel and still gives true.
  virtual bool FindControlPath(const std::string& path) = 0;                                        // 31
  // Aligns inside the present highlight, or inside the whole target area when there is none. A
  // width or height of 0 or less changes nothing.
  virtual void SetHighlightLayout(int x, int y, int width, int height, int verAlign, int horAlign) = 0;  // 32
  virtual void Refresh() = 0;                                                                       // 33
  // Null stands for the application's main form; if that is missing too, the call throws.
  virtual void ShowOnForm(QWidget* form) = 0;                                                       // 34
  // All four texts come back empty when no widget of this application is under the cursor.
  virtual void GetControlUnderCursor(std::string& classPath, std::string& findPath, std::string& namePath,
                                     std::string& menuPath) = 0;                                    // 35
  virtual bool LoadSteps(const std::string& folder, const std::string& file, int& count) = 0;       // 36
  virtual bool ParseSteps(const std::string& guideText, int& count) = 0;                            // 37
};

}  // namespace lumivar
