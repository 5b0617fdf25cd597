#include "QPUpdate/Voreltabgup/f_UpdateForm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/IniFile.h"

namespace voreltabgup {

void TProgressInfo::Clear() {
  const int32_t error = errCode;
  *this = TProgressInfo{};
  errCode = error;
}

void TRecordingUpdateView::ShowWindow() {
  Visible = true;
  Minimised = false;
  Events.emplace_back("show");
}

void TRecordingUpdateView::HideWindow() {
  Visible = false;
  Events.emplace_back("hide");
}

std::string ServiceTel() {
  return platform::ini::ReadString(qpupdate::QPConfigPath(), "system", "serviceTel", "");
}

std::string FailureText(int32_t errCode, const std::string& serviceTel) {
  if (errCode == peDownload) return "下载失败，请检查网络连接后重试。\r\n如果问题仍然存在，请联系软件开发商。";
  if (errCode == peInstall) {
    if (serviceTel.empty()) return "安装失败\r\n请联系软件开发商。";
    return "安装失败\r\n请致电(" + serviceTel + ")联系软件开发商。";
  }
  return "未知原因导致升级失败. \r\n请联系软件开发商。";
}

TfrmUpdate::TfrmUpdate(IUpdateView& view, std::function<bool()> showUI) : FView(view), FShowUI(std::move(showUI)) {}

void TfrmUpdate::FormShow() {
  ResetProgress();
  FView.SetStatusText("");
  FView.SetCurProgText("");
  FView.SetCountText("");
  FView.SetBarWidth(1);
  FView.SetCancelVisible(false);
}

void TfrmUpdate::ResetProgress() {
  FProgInfo.Clear();
  FProgInfo.errCode = peNone;
}

void TfrmUpdate::SetForeground(bool value) {
  if (value == FForeground) return;
  FForeground = value;
  if (value) {
    if (!FView.IsVisible() && FShowUI && FShowUI()) FView.ShowWindow();
  } else if (FView.IsVisible()) {
    FView.HideWindow();
  }
}

void TfrmUpdate::UpdateProgress() {
  if (FProgInfo.errCode != peNone) {
    FView.SetStatusText(FailureText(FProgInfo.errCode, FProgInfo.errCode == peInstall ? ServiceTel() : ""));
    FView.SetCancelVisible(true);
    return;
  }
  if (FProgInfo.Total == 0) return;
  const double x = FProgInfo.Percent / FProgInfo.Total * 100.0;
  // The record's values stay within 0..Total; a stray value must not make
  // the bar leave its track.
  const int p = static_cast<int>(std::clamp(std::nearbyint(x), 0.0, 100.0));
  if (FProgInfo.Step > psDownloadedInstallFollows) {
    FView.SetCountText("正在安装升级包...");
    FView.SetCurProgText(fmt::format("安装进度 {}%", p));
  } else {
    FView.SetCountText("正在下载升级包...");
    FView.SetCurProgText(fmt::format("下载进度 {}% ", p));
  }
  FView.SetBarWidth(p * FView.TrackWidth() / 100);
  FPercent = p;
}

bool TfrmUpdate::BeginDownloadNotice() {
  FProgInfo.Clear();
  return FProgInfo.errCode == peNone;
}

void TfrmUpdate::DownloadProgress(TSQInfos& list, int32_t position, int32_t fileTotal) {
  const int n = list.PackageCount();
  const int done = std::clamp(list.DoneCount(), 0, n);
  FProgInfo.Step = psDownloading;
  FProgInfo.Current = done + 1;
  FProgInfo.Count = n;
  // Without packages there is no share to form: nothing to show.
  if (n <= 0) return;
  FProgInfo.Total = 100;
  // A file of unknown size (0) counts as not begun; a position past the end
  // as the whole file.
  const double part = fileTotal > 0 ? std::clamp(static_cast<double>(position) / fileTotal, 0.0, 1.0) : 0.0;
  const double share = 100.0 / n;
  FProgInfo.Percent = std::min(100.0, done * share + share * part);
}

void TfrmUpdate::DownloadFinished(TSQInfos& list, int32_t fileTotal, bool install) {
  const int n = list.PackageCount();
  FProgInfo.Step = install ? psDownloadedInstallFollows : psDownloadedNoInstall;
  FProgInfo.Percent = fileTotal;
  FProgInfo.Total = fileTotal;
  FProgInfo.Current = std::clamp(list.DoneCount(), 0, n) + 1;
  FProgInfo.Count = n;
}

void TfrmUpdate::InstallProgress(uint8_t state, int productCount, const TInstallProgressProduct* product) {
  FProgInfo.Clear();
  FProgInfo.Step = psInstalling;
  if (productCount >= 0) FProgInfo.Count = productCount;
  if (product != nullptr) {
    FProgInfo.Total = 100;
    FProgInfo.Current = product->OrderNo + 1;
    // A product the list does not count is still one of the run.
    const int count = std::max(FProgInfo.Count, product->OrderNo + 1);
    const double share = static_cast<double>(FProgInfo.Total) / count;
    FProgInfo.Percent = product->OrderNo * share;
    if (product->FileIndex >= 0 && product->FileCount > 0)
      FProgInfo.Percent += std::min(1.0, static_cast<double>(product->FileIndex) / product->FileCount) * share;
  }
  switch (state) {
    case 0:
      if (product != nullptr && product->FileIndex >= 0) FProgInfo.Current = product->FileIndex + 1;
      break;
    case 5:
    case 11:
    case 12:
    case 13:
      FProgInfo.Step = psInstallEnded;
      FProgInfo.Current = FProgInfo.Count;
      FProgInfo.Percent = FProgInfo.Total;
      break;
    case 14:
      FProgInfo.errCode = peInstall;
      qpupdate::WriteUpgradeLog("安装失败.");
      break;
    default:
      break;
  }
}

}  // namespace voreltabgup
