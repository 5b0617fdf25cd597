// A picture of a whole virtual display taken by the `vlscreengrab` tool, kept
// as <build>/screenshots/<name>.png for a look after the run. Only for test
// programs that link Qt (QImage) and depend on `vlscreengrab`.
#pragma once

#include <QImage>
#include <QString>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace vltest {

// The display's picture in RGB32; a null image when the grab failed.
inline QImage GrabDisplay(const std::string& display, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path kept = BinDir().parent_path() / "screenshots";
  std::error_code ec;
  fs::create_directories(kept, ec);
  const fs::path shot = kept / (name + ".png");
  fs::remove(shot, ec);
  const auto result = platform::RunAndWait({BinDir() / "vlscreengrab", {shot.string()}, {}, {"DISPLAY=" + display}},
                                           kHangBound);
  if (result.exitCode != 0) return {};
  return QImage(QString::fromStdString(shot.string())).convertToFormat(QImage::Format_RGB32);
}

}  // namespace vltest
