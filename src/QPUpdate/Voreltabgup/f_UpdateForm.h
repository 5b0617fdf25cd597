// The progress side of the upgrade window TfrmUpdate, free of any widget
// toolkit: the progress record of the current stage, the texts and the bar
// it gives, the failure texts, and whether the window shows. The window
// draws through IUpdateView; TRecordingUpdateView keeps what it was told so
// the flow can run (and be checked) without a display.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace voreltabgup {

class TSQInfos;

// The width of the progress track; the bar is a share of it.
inline constexpr int kProgressTrackWidth = 556;

enum TProgressStep : int32_t {
  psNone = 0,
  psDownloading = 1,
  psDownloadedInstallFollows = 2,
  psInstalling = 3,
  psInstallEnded = 4,
  psDownloadedNoInstall = 5,
};

enum TProgressError : int32_t { peNone = 0, peDownload = 1, peInstall = 2 };

struct TProgressInfo {
  int32_t Step = 0;
  double Percent = 0;  // measured against Total
  int32_t Total = 0;   // what counts as 100 %; 0: nothing to show
  int32_t Current = 0; // package or product in work, from 1
  int32_t Count = 0;
  int32_t errCode = 0;

  // Every field to zero except errCode.
  void Clear();
};

class IUpdateView {
 public:
  virtual ~IUpdateView() = default;
  virtual void SetCountText(const std::string& text) = 0;    // lblCount
  virtual void SetCurProgText(const std::string& text) = 0;  // lblCurProg
  virtual void SetStatusText(const std::string& text) = 0;   // lblStatus
  virtual void SetBarWidth(int width) = 0;                   // imgProgFore
  virtual int TrackWidth() const = 0;                        // imgProgBack
  virtual void SetCancelVisible(bool visible) = 0;           // btnCancel
  virtual bool IsVisible() const = 0;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void MinimiseWindow() = 0;
};

class TRecordingUpdateView : public IUpdateView {
 public:
  void SetCountText(const std::string& text) override { CountText = text; }
  void SetCurProgText(const std::string& text) override { CurProgText = text; }
  void SetStatusText(const std::string& text) override { StatusText = text; }
  void SetBarWidth(int width) override { BarWidth = width; }
  int TrackWidth() const override { return kProgressTrackWidth; }
  void SetCancelVisible(bool visible) override { CancelVisible = visible; }
  bool IsVisible() const override { return Visible && !Minimised; }
  void ShowWindow() override;
  void HideWindow() override;
  void MinimiseWindow() override { Minimised = true; }

  std::string CountText = "需要安装：";
  std::string CurProgText = "正在下载...";
  std::string StatusText;
  int BarWidth = 1;
  bool CancelVisible = false;
  bool Visible = false;
  bool Minimised = false;
  // "show" / "hide" in the order asked.
  std::vector<std::string> Events;
};

// A product of the install run as its notices name it.
struct TInstallProgressProduct {
  int OrderNo = 0;        // position in the sorted run, from 0
  int FileIndex = -1;     // the file step in work; -1: none named
  int FileCount = 0;      // file steps of the product
};

// The customer-service telephone number of the installation-failure text:
// `serviceTel` in QPConfig.ini [system], empty by default.
std::string ServiceTel();
// The failure text of lblStatus for an error code (not 0).
std::string FailureText(int32_t errCode, const std::string& serviceTel);

class TfrmUpdate {
 public:
  // `showUI`: whether the message manager lets windows show.
  TfrmUpdate(IUpdateView& view, std::function<bool()> showUI);

  // The window comes up: progress cleared, texts emptied, bar at 1 pixel,
  // cancel button hidden.
  void FormShow();
  // Progress cleared, errCode back to 0.
  void ResetProgress();
  void SetForeground(bool value);
  void SetAutoInstall(bool value) { FAutoInstall = value; }
  bool Foreground() const { return FForeground; }
  bool AutoInstall() const { return FAutoInstall; }
  const TProgressInfo& ProgInfo() const { return FProgInfo; }
  int Percent() const { return FPercent; }

  // Texts and bar from the record; after a failure the failure text and the
  // cancel button.
  void UpdateProgress();

  // Progress parts of a download notice. Each clears the record first and
  // does nothing more (false) after a failure of this run; the caller runs
  // UpdateProgress at the end of its handling.
  bool BeginDownloadNotice();
  // Step 1: `position` of `fileTotal` bytes of the package in work.
  void DownloadProgress(TSQInfos& list, int32_t position, int32_t fileTotal);
  // Step 2 of the final notice: the bar full; `install` when the install
  // follows in this run.
  void DownloadFinished(TSQInfos& list, int32_t fileTotal, bool install);
  // Step 3.
  void DownloadFailed() { FProgInfo.errCode = peDownload; }

  // Progress part of an install notice with the installer's code `state`;
  // `productCount` < 0 when the notice names no environment, `product`
  // null when it names no product.
  void InstallProgress(uint8_t state, int productCount, const TInstallProgressProduct* product);

 private:
  IUpdateView& FView;
  std::function<bool()> FShowUI;
  TProgressInfo FProgInfo;
  bool FForeground = false;
  bool FAutoInstall = false;
  int FPercent = 0;
};

}  // namespace voreltabgup
