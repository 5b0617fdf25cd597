// The guide a navigator shows: its forms (looks and buttons) and steps, read
// from a guide XML file, and the guide history that remembers which steps
// were shown.
//
// Failures leave a last-error text (the only observable outcome; the log sink
// discards its input unless a caller sets one). Errors of the XML reader
// (guidexml::XmlError) reach the caller of BuildForms and ParseSteps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guide/nav/NavConfig.h"

namespace guidenav {

class TGuideModel {
 public:
  // Locates the target of a ShowFlag 2 step while parsing; false drops the
  // step (the locator leaves its failure text as the last error).
  using TLocator = std::function<bool(TStepsCfg& step)>;
  using TLogSink = std::function<void(const std::string& text)>;

  // `programFolder` ends with '/'.
  explicit TGuideModel(std::string programFolder);

  const std::string& ProgramFolder() const { return programFolder_; }

  // The folder as the caller passed it to the loader (may be empty); the base
  // folder of step image paths.
  std::string GuideFolder;
  // The guide file; the history file lies beside it.
  std::string GuidePath;
  std::string HistoryPath;
  std::string GuideID, StartDate, EndDate;

  std::vector<TFaceConfig> Forms;
  std::vector<std::unique_ptr<TStepsCfg>> Steps;

  std::string LastError;
  TLocator Locator;
  TLogSink LogSink;

  // A failure text: the last error, then the log.
  void SetError(const std::string& text);
  void Log(const std::string& text) const;

  // The form with this ID (exact), or null.
  TFaceConfig* FindForm(const std::string& id);

  // Builds the forms list from the children of a "Forms" element; image
  // paths are resolved with `baseFolder` (the guide folder) and the program
  // folder.
  void BuildForms(guidexml::TXmlNode& formsNode, const std::string& baseFolder);

  // Parses the steps of a guide text, filtered by ShowFlag and history.
  // `count` receives the number of steps to show.
  bool ParseSteps(std::string_view guideText, int& count);

  // The history file: the guide path up to its last '.' + ".His", or
  // "Guide/GuideHis.dat" in the program folder when no guide path is set.
  std::string HistoryFile() const;
  // Records a shown step; RecordAllSteps records every step of the list
  // that can be recorded (see HistoryKey), whatever the others are.
  // False when a step could not be recorded or the file not be written.
  bool RecordStep(const std::string& stepID);
  bool RecordAllSteps();

 private:
  std::string programFolder_;
};

// The history file of a guide file path ("<path up to its last '.'>.His").
// The history's section name for a guide ID and key name for a step ID.
// Characters the ini file cannot hold in that place ('=' in a key, ']' in a
// section, line breaks anywhere, '[' or ';' opening a key, blanks at either
// end) and '%' itself are written as '%' and two hex digits; an empty ID is
// "%". Other IDs stay as they are, so older histories still match.
std::string HistoryKey(std::string_view stepID);
std::string HistorySection(std::string_view guideID);

std::string HistoryPathOf(const std::string& guidePath);

}  // namespace guidenav
