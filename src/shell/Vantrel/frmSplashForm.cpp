/*
 * Builds the start-up splash entirely in its constructor: it picks the picture, sizes the window
 * to it, adds an animation if one is configured and centres the result on the primary screen. The
 * animation is considered just when Flash.png loaded, so config.ini has no effect on the built-in
 * picture. Number settings that are missing or malformed fall back to defaults.
 */
#include "shell/Vantrel/frmSplashForm.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

#include "platform/IniFile.h"

namespace fs = std::filesystem;

namespace shell {

namespace {

// The built-in picture: the product's colours with its name.
QPixmap DefaultPicture() {
  QPixmap picture(TfrmSplashFrm::kWidth, TfrmSplashFrm::kHeight);
  QPainter painter(&picture);
  QLinearGradient gradient(0, 0, 0, TfrmSplashFrm::kHeight);
  gradient.setColorAt(0, QColor(0x1f, 0x5f, 0xa8));
  gradient.setColorAt(1, QColor(0x0e, 0x33, 0x66));
  painter.fillRect(picture.rect(), gradient);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setPixelSize(28);
  painter.setFont(font);
  painter.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("Vantrel"));
  return picture;
}

// The whole text must be a number: "250" gives 250, while "250%" stops after three of four
// characters and gives `def`. An empty or out-of-range text makes stoi throw, which also gives
// `def`.
int IniInt(const platform::IniFile& ini, const char* key, int def) {
  const std::string text = ini.ReadString("flash", key, "");
  try {
    size_t used = 0;
    const int v = std::stoi(text, &used);
    return used == text.size() ? v : def;
  } catch (const std::exception&) {
    return def;
  }
}

}  // namespace

TfrmSplashFrm::TfrmSplashFrm(const fs::path& programDir, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::SplashScreen),
      img1_(new QLabel(this)),
      gifImage_(new QLabel(this)) {
  setObjectName(QStringLiteral("frmSplashFrm"));
  img1_->move(0, 0);
  gifImage_->setGeometry(128, 96, 241, 161);
  gifImage_->hide();
  QPixmap picture;
  const fs::path image = programDir / "Image";
  const bool hasFlash = picture.load(QString::fromStdString((image / "Flash.png").string()));
  if (!hasFlash) picture = DefaultPicture();
  img1_->setPixmap(picture);
  img1_->resize(picture.size());
  resize(hasFlash ? picture.size() : QSize(kWidth, kHeight));

  const fs::path iniPath = image / "config.ini";
  if (hasFlash && fs::exists(iniPath)) {
    platform::IniFile ini(iniPath);
    const std::string gif = ini.ReadString("flash", "gifImage", "");
    const fs::path gifPath = image / gif;
    if (!gif.empty() && fs::is_regular_file(gifPath)) {
      movie_ = new QMovie(QString::fromStdString(gifPath.string()), QByteArray(), this);
      movie_->setSpeed(IniInt(ini, "AnimationSpeed", 250));
      // Decodes the first frame now, because the label's size is taken from currentImage() before
      // the movie starts.
      movie_->jumpToFrame(0);
      const QSize size = movie_->currentImage().size();
      gifImage_->setMovie(movie_);
      gifImage_->resize(size);
      // Centres on the form, already sized to the picture: a 200 pixel wide animation in a 600
      // pixel form gets left = 200.
      const int left = (width() - size.width()) / 2;
      const int top = (height() - size.height()) / 2;
      gifImage_->move(IniInt(ini, "gifLeft", left), IniInt(ini, "gifTop", top));
      gifImage_->show();
      gifImage_->raise();
      movie_->start();
    }
  }
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

}  // namespace shell
