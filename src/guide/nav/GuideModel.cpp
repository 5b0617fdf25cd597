/*
 * Builds forms and steps from guide XML and keeps the history of shown steps in an ini file.
 * BuildForms has to fill Forms, and GuideID has to be set, before ParseSteps will run, because
 * each step starts from a copy of its form's face. RecordStep and RecordAllSteps write the keys
 * that a later ParseSteps reads to leave steps out. Both sides build names with HistorySection and
 * HistoryKey, so a change to the escaping would stop existing entries from matching.
 */
#include "guide/nav/GuideModel.h"

#include <set>
#include <stdexcept>

#include "platform/IniFile.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace guidenav {

namespace {

// With more keys than this in the guide's section, ParseSteps rewrites the section at its end.
constexpr size_t kHistoryCompactLimit = 2000;

bool IsComment(guidexml::TXmlNode& node) { return node.NodeType() == guidexml::xntComment; }
bool IsElement(guidexml::TXmlNode& node) { return node.NodeType() == guidexml::xntElement; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Escapes `id` with '%XX' where `unsafe` says so (character, position, id).
template <typename Unsafe>
std::string EscapeName(std::string_view id, Unsafe unsafe) {
  // This cannot collide with a real ID, since an ID of a single '%' is written as "%25".
  if (id.empty()) return "%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // Marks the stretch between the outer blanks, so inner blanks stay readable: " a b " becomes
  // "%20a b%20". In an all-blank ID firstSolid reaches the end and every character is escaped.
  size_t firstSolid = 0;
  while (firstSolid < id.size() && IsBlank(id[firstSolid])) ++firstSolid;
  size_t lastSolid = id.size();
  while (lastSolid > firstSolid && IsBlank(id[lastSolid - 1])) --lastSolid;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool atEdge = i < firstSolid || i >= lastSolid;
    if (c == '%' || c == '\n' || c == '\r' || atEdge || unsafe(c, i)) {
      // The unsigned type keeps both table indexes within 0..15 even for a char with its high bit
      // set. '=' is 0x3D and gives "%3D".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string HistoryKey(std::string_view stepID) {
  return EscapeName(stepID, [](char c, size_t at) { return c == '=' || (at == 0 && (c == '[' || c == ';')); });
}

std::string HistorySection(std::string_view guideID) {
  return EscapeName(guideID, [](char c, size_t) { return c == ']'; });
}

std::string HistoryPathOf(const std::string& guidePath) {
  const size_t dot = guidePath.rfind('.');
  return (dot == std::string::npos ? guidePath : guidePath.substr(0, dot)) + ".His";
}

TGuideModel::TGuideModel(std::string programFolder) : programFolder_(std::move(programFolder)) {}

void TGuideModel::SetError(const std::string& text) {
  LastError = text;
  Log(text);
}

void TGuideModel::Log(const std::string& text) const {
  if (LogSink) LogSink(text);
}

TFaceConfig* TGuideModel::FindForm(const std::string& id) {
  for (auto& form : Forms) {
    if (form.ID == id) return &form;
  }
  return nullptr;
}

// Only HistoryPath is consulted here, not GuidePath. The fallback is joined without a separator
// and so relies on the '/' that ends the program folder.
std::string TGuideModel::HistoryFile() const {
  if (!HistoryPath.empty()) return HistoryPath;
  return programFolder_ + "Guide/GuideHis.dat";
}

// Appends to Forms without clearing it. FindForm returns the first match, so a later form with the
// same ID is added but not found by that ID.
void TGuideModel::BuildForms(guidexml::TXmlNode& formsNode, const std::string& baseFolder) {
  auto children = formsNode.ChildNodes();
  for (int i = 0; i < children->Count(); ++i) {
    guidexml::IXmlNode node = children->Item(i);
    if (IsComment(*node) || !IsElement(*node)) continue;
    TAttrReader r(*node);
    const std::string id = platform::Trim(node->AttrText("ID"));
    if (id.empty()) continue;

    TContentCfg face = DefaultFace(programFolder_);
    if (auto inherited = r.Text("Inherited")) {
      // Only forms already in the list can be inherited, so a base has to stand before its heirs
      // in the XML. The face is copied out before the push_back below, which may move the elements
      // and leave `base` dangling.
      if (TFaceConfig* base = FindForm(*inherited)) {
        face = base->Face;
      } else {
        // The form is still added, with the default face; only the last error tells of the
        // failure.
        SetError("Guide中未找到Inherited定义的被继承窗口！");
      }
    }
    Forms.push_back(TFaceConfig{});
    TFaceConfig& form = Forms.back();
    form.Face = std::move(face);
    r.ReadText("ID", form.ID);
    // Runs after the inherited face is in place, so that the form's own elements win over it.
    OverlayFace(*node, form.Face, baseFolder, programFolder_);

    TNavFont buttonFont = DefaultFont();
    if (auto buttons = node->ChildNodes()->NodeByName("Buttons")) {
      // The font on the Buttons element is the starting font of each button in it; a button's own
      // font attributes then override it.
      TAttrReader(*buttons).ReadFont(buttonFont);
      auto list = buttons->ChildNodes();
      for (int b = 0; b < list->Count(); ++b) {
        guidexml::IXmlNode item = list->Item(b);
        if (IsComment(*item) || !IsElement(*item)) continue;
        TAttrReader br(*item);
        TButtonState button;
        button.Style.Font = buttonFont;
        br.ReadText("Action", button.Action);
        br.ReadText("Caption", button.Caption);
        br.ReadImagePath("Image", baseFolder, programFolder_, button.ImagePath);
        br.ReadEnum("Container", ContainerNames(), button.Container);
        br.ReadEnum("VerAlign", VerAlignNames(), button.Style.VerAlign);
        br.ReadEnum("HorAlign", HorAlignNames(), button.Style.HorAlign);
        br.ReadInt("x", button.Style.X);
        br.ReadInt("y", button.Style.Y);
        br.ReadInt("Width", button.Style.Width);
        br.ReadInt("Height", button.Style.Height);
        br.ReadFont(button.Style.Font);
        button.Enabled = 1;
        button.Visible = 1;
        form.Buttons.push_back(std::move(button));
      }
    }
  }
}

// Appends the accepted steps to Steps. The result is true even when every step was filtered out,
// so callers need `count` to know whether there is anything to show.
bool TGuideModel::ParseSteps(std::string_view guideText, int& count) {
  if (GuideID.empty() || Forms.empty()) {
    Log("请先执行parseConfig加载必要的界面配置！");
    return false;
  }
  guidexml::IXmlDocument doc = guidexml::LoadXmlDocumentFromText(guideText);
  guidexml::IXmlElement root = doc->DocumentElement();
  if (!root) {
    Log("未找到ＸＭＬ根结点！");
    return false;
  }

  const std::string historyFile = HistoryFile();
  std::vector<std::string> historyKeys;
  {
    platform::IniFile ini{std::filesystem::path(historyFile)};
    historyKeys = ini.ReadSection(HistorySection(GuideID));
  }
  const std::set<std::string, platform::TextLess> history(historyKeys.begin(), historyKeys.end());
  count = 0;

  guidexml::IXmlNode stepsNode = root->ChildNodes()->NodeByName("GuideSteps");
  if (!stepsNode) {
    SetError("Guide中未找到GuideSteps定义");
    return false;
  }

  // Remembers where this call's steps begin, so that the rollback below leaves steps from earlier
  // calls in place.
  const size_t firstNew = Steps.size();
  std::set<std::string, platform::TextLess> seen;
  auto children = stepsNode->ChildNodes();
  for (int i = 0; i < children->Count(); ++i) {
    guidexml::IXmlNode node = children->Item(i);
    if (!IsElement(*node) || node->NodeName() != "Step") continue;
    TAttrReader r(*node);
    auto id = r.Text("ID");
    if (!id) continue;

    // Noted before any filter can skip the step. Otherwise the compaction below would drop the
    // keys of steps that were left out as already shown, and they would appear again.
    seen.insert(HistoryKey(*id));
    auto step = std::make_unique<TStepsCfg>();
    step->ID = *id;
    r.ReadInt("ShowFlag", step->ShowFlag);
    r.ReadText("FindPath", step->FindPath);
    r.ReadText("MenuPath", step->MenuPath);
    r.ReadText("FunCaption", step->FunCaption);

    if (step->ShowFlag == 2) {
      // The locator runs before the history check, so it is also called for steps already shown.
      // At this point the step holds only its ID, ShowFlag, FindPath, MenuPath and FunCaption.
      if (!Locator || !Locator(*step)) {
        Log("步骤：" + step->ID + "为无效导航点，忽略之");
        continue;
      }
    }
    // A step with ShowFlag 1 ignores the history and is not counted. It therefore cannot keep the
    // list alive by itself: if no other step passes, count stays 0 and it is erased with the rest.
    if (step->ShowFlag != 1) {
      if (history.count(HistoryKey(step->ID))) {
        Log("步骤：" + step->ID + "已提示过，忽略之");
        continue;
      }
      ++count;
    }

    Steps.push_back(std::move(step));
    TStepsCfg& s = *Steps.back();
    r.ReadText("FormID", s.FormID);
    TFaceConfig* form = FindForm(s.FormID);
    if (!form) {
      SetError("当前向导步骤：ID=" + s.ID + " 未找到对应的FormID");
      return false;
    }
    // A copy, so the step's overlay and the reads below change neither the form nor other steps
    // that use it.
    s.Face = form->Face;
    OverlayFace(*node, s.Face, GuideFolder, programFolder_);

    TParamsCfg& light = s.Face.HighLightStyle;
    r.ReadFour("LightArea", light.X, light.Y, light.Width, light.Height);
    if (auto content = node->ChildNodes()->NodeByName("Content")) {
      s.Content = ExpandLineBreaks(platform::Trim(content->Text()));
      TAttrReader c(*content);
      c.ReadText("Title", s.Title);
      c.ReadText("URL", s.URL);
    }
    // Read after the overlay, so alignments on the step itself replace those from the form.
    r.ReadEnum("VerAlign", VerAlignNames(), light.VerAlign);
    r.ReadEnum("HorAlign", HorAlignNames(), light.HorAlign);
    r.ReadEnum("ExecuteTime", ExecuteTimeNames(), s.ExecuteTime);
    r.ReadEnum("ExecuteType", ExecuteTypeNames(), s.ExecuteType);
    r.ReadText("FuncCode", s.FuncCode);
    r.ReadText("RunParams", s.RunParams);
    r.ReadText("DesktopIcoNav", s.DesktopIcoNav);
  }

  if (count > 0) {
    Log("找到有效步数：" + std::to_string(count));
  } else {
    SetError("当前所有向导步骤已经提示过，不需要再提示!");
    Steps.erase(Steps.begin() + static_cast<std::ptrdiff_t>(firstNew), Steps.end());
  }

  // Compaction keeps only the keys whose steps still occur in this guide text; keys of removed
  // steps go. The early returns above skip it.
  if (historyKeys.size() > kHistoryCompactLimit) {
    platform::IniFile ini{std::filesystem::path(historyFile)};
    const std::string section = HistorySection(GuideID);
    ini.EraseSection(section);
    for (const std::string& key : historyKeys) {
      if (!seen.count(key)) continue;
      // A key that the ini file rejects is left out, and the loop goes on with the others.
      try {
        ini.WriteString(section, key, "1");
      } catch (const std::invalid_argument&) {
      }
    }
    ini.Save();
  }
  return true;
}

// Loads the history file, adds one key and saves it again. With a rejected key it returns before
// Save, so the file is not written.
bool TGuideModel::RecordStep(const std::string& stepID) {
  platform::IniFile ini{std::filesystem::path(HistoryFile())};
  try {
    ini.WriteString(HistorySection(GuideID), HistoryKey(stepID), "1");
  } catch (const std::invalid_argument&) {
    return false;
  }
  return ini.Save();
}

bool TGuideModel::RecordAllSteps() {
  platform::IniFile ini{std::filesystem::path(HistoryFile())};
  const std::string section = HistorySection(GuideID);
  bool all = true;
  for (const auto& step : Steps) {
    try {
      ini.WriteString(section, HistoryKey(step->ID), "1");
    } catch (const std::invalid_argument&) {
      all = false;  // this one stays unrecorded; the others are written
    }
  }
  // Save stands first so that it runs even when `all` is false; swapped, one rejected step would
  // keep the others from being written.
  return ini.Save() && all;
}

}  // namespace guidenav
