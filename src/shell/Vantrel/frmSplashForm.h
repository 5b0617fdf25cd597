// The splash window shown while the framework starts: a borderless form in
// the screen's centre with the program's picture and an optional animation.
//
//   Image/Flash.png       replaces the built-in picture and sizes the form
//   Image/config.ini      [flash] gifImage (a file under Image/),
//                         AnimationSpeed (percent, default 250),
//                         gifLeft / gifTop (default: centred)
#pragma once

#include <QLabel>
#include <QMovie>
#include <QWidget>
#include <filesystem>

namespace shell {

class TfrmSplashFrm : public QWidget {
 public:
  static constexpr int kWidth = 505;
  static constexpr int kHeight = 395;

  explicit TfrmSplashFrm(const std::filesystem::path& programDir, QWidget* parent = nullptr);

  QLabel* img1() const { return img1_; }
  QLabel* gifImage() const { return gifImage_; }
  QMovie* movie() const { return movie_; }

 private:
  QLabel* img1_;
  QLabel* gifImage_;
  QMovie* movie_ = nullptr;
};

}  // namespace shell
