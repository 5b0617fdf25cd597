// A Qt application for tests that show windows: created once per process on
// the off-screen platform (unless QT_QPA_PLATFORM says otherwise), and
// screenshots kept with the test output.
#pragma once

#include <QImage>
#include <QString>
#include <filesystem>

class QWidget;

namespace vltest::qt {

// The process's application, created on first use.
void EnsureApp();
// Saves `image` as <temp>/screenshots/<name>.png and copies it to
// build/<kind>/screenshots/<name>.png; returns the first path.
std::filesystem::path SaveShot(const QImage& image, const std::string& name);

}  // namespace vltest::qt
