// The progress side of the upgrade window on the recording view: texts, bar,
// failure texts, the gate after a failure, and when the window shows.
#include <gtest/gtest.h>

#include "QPUpdate/Voreltabgup/f_QPEnvDownloadMgr.h"
#include "QPUpdate/Voreltabgup/f_UpdateForm.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "support/TestSupport.h"

namespace {

using namespace voreltabgup;
namespace fs = std::filesystem;

// A package list of products with the given package counts; the download
// stands at package `current` of product `item`.
void FillList(TSQInfos& list, std::initializer_list<int> packages, int item, int current) {
  // Products are named P1, P2 and so on. Within one product each package's target version is the
  // start version of the next, from V01.0.000 to V01.0.001, then on to V01.0.002.
  int n = 0;
  for (int count : packages) {
    TSQInfo& product = list.Add("reg", "P" + std::to_string(++n));
    for (int i = 0; i < count; ++i)
      product.AddPackage("http://127.0.0.1/p" + std::to_string(i), "", "100", "V01.0.00" + std::to_string(i),
                         "V01.0.00" + std::to_string(i + 1));
  }
  list.ItemIndex = item;
  // A negative item means that no product is current, so the list must not be indexed with it.
  if (item >= 0) list[item].CurrentPackage = current;
}

// One form on its own recording view. The order of the members matters: form is built last because
// it takes view and a callback that reads showUI. The callback captures this, so a Flow must stay
// where it was built and must not be copied or moved.
struct Flow {
  TRecordingUpdateView view;
  bool showUI = true;
  TfrmUpdate form{view, [this] { return showUI; }};
};

// The share is (packages done + part of the current file) / packages in the whole list, rounded to
// a whole percent. Half of the second of three gives 1.5 / 3 = 50%; a quarter of the third of four
// gives 2.25 / 4 = 56.25%, shown as 56%.
TEST(UpdateFormProgress, DownloadNoticeGivesTextAndBar) {
  struct Case {
    const char* name;
    std::initializer_list<int> packages;
    int item, current;
    int32_t position, fileTotal;
    const char* text;
    // The full bar is 556 wide, and the width comes from the rounded percent with the fraction cut
    // off: 556 * 56 / 100 = 311.36 gives 311, where the unrounded 56.25% would give 312. At 0% the
    // width is 0, not the 1 of a bar that has not been set yet.
    int width;
  };
  const Case cases[] = {
      {"second of three half received", {3}, 0, 1, 50, 100, "下载进度 50% ", 278},
      {"second product counts the first one's packages", {2, 2}, 1, 0, 25, 100, "下载进度 56% ", 311},
      {"first package begun", {3}, 0, 0, 0, 100, "下载进度 0% ", 0},
      {"last package whole", {3}, 0, 2, 100, 100, "下载进度 100% ", 556},
      {"file of unknown size counts as not begun", {3}, 0, 1, 70, 0, "下载进度 33% ", 183},
      {"position past the end counts as the whole file", {2}, 0, 0, 150, 100, "下载进度 50% ", 278},
      {"negative position counts as nothing", {2}, 0, 1, -5, 100, "下载进度 50% ", 278},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    TSQInfos list;
    FillList(list, c.packages, c.item, c.current);
    // A download notice goes through three steps: BeginDownloadNotice must accept it,
    // DownloadProgress records the numbers, and UpdateProgress puts them on the view. The
    // assertion ends the test if the notice is refused, since the later checks would mean nothing.
    ASSERT_TRUE(f.form.BeginDownloadNotice());
    f.form.DownloadProgress(list, c.position, c.fileTotal);
    f.form.UpdateProgress();
    EXPECT_EQ(f.view.CountText, "正在下载升级包...");
    EXPECT_EQ(f.view.CurProgText, c.text);
    EXPECT_EQ(f.view.BarWidth, c.width);
    // Current counts from one and names the package being worked on, so it stays at DoneCount() +
    // 1 even when that package's file is wholly received.
    EXPECT_EQ(f.form.ProgInfo().Current, list.DoneCount() + 1);
    EXPECT_EQ(f.form.ProgInfo().Count, list.PackageCount());
    EXPECT_FALSE(f.view.CancelVisible);
  }
}

// An empty list has no packages to divide by, so Total stays 0 and UpdateProgress leaves the
// view's starting text and bar width alone.
TEST(UpdateFormProgress, ProgressOfAnEmptyListShowsNothing) {
  Flow f;
  TSQInfos list;
  f.form.DownloadProgress(list, 10, 100);
  f.form.UpdateProgress();
  EXPECT_EQ(f.form.ProgInfo().Total, 0);
  EXPECT_EQ(f.view.CurProgText, "正在下载...");
  EXPECT_EQ(f.view.BarWidth, 1);
  // The next notice of a real list is handled as usual.
  FillList(list, {2}, 0, 1);
  ASSERT_TRUE(f.form.BeginDownloadNotice());
  // Nothing of the second of two packages has arrived, but the finished first one already counts:
  // 1 / 2 = 50%.
  f.form.DownloadProgress(list, 0, 100);
  f.form.UpdateProgress();
  EXPECT_EQ(f.view.CurProgText, "下载进度 50% ");
}

TEST(UpdateFormProgress, FinishedDownloadFillsTheBarInTheStageThatFollows) {
  struct Case {
    bool install;
    int32_t fileTotal;
    const char* count;
    const char* text;
    int width;
  };
  const Case cases[] = {
      {false, 4096, "正在安装升级包...", "安装进度 100%", 556},
      {true, 4096, "正在下载升级包...", "下载进度 100% ", 556},
      // Nothing to measure against: the texts stay.
      {false, 0, "需要安装：", "正在下载...", 1},
  };
  for (const Case& c : cases) {
    // The rows have no name of their own; their progress texts differ, so the text identifies the
    // failing row.
    SCOPED_TRACE(c.text);
    Flow f;
    TSQInfos list;
    FillList(list, {3}, 0, 2);
    ASSERT_TRUE(f.form.BeginDownloadNotice());
    // The finish notice carries a file size but no position. With a size above 0 the bar goes to
    // its full 556; with 0 the percentage is left out and the view keeps what it showed before.
    f.form.DownloadFinished(list, c.fileTotal, c.install);
    f.form.UpdateProgress();
    EXPECT_EQ(f.form.ProgInfo().Step, c.install ? psDownloadedInstallFollows : psDownloadedNoInstall);
    EXPECT_EQ(f.view.CountText, c.count);
    EXPECT_EQ(f.view.CurProgText, c.text);
    EXPECT_EQ(f.view.BarWidth, c.width);
  }
}

// The install share is (products before this one + part of its files) / products. The second of
// four with 5 of 10 files gives 1.5 / 4 = 37.5%, shown as 38%. Exact halves go to the even
// neighbour, so 1 / 8 = 12.5% becomes 12% while 3 / 8 = 37.5% becomes 38%.
TEST(UpdateFormProgress, InstallNoticeGivesProductAndFileShares) {
  struct Case {
    const char* name;
    uint8_t state;
    int products;
    bool named;
    // The values are the product's index from zero, its file step and its file count. A step of -1
    // or a count of 0 adds no file share, so {1, 3, 0} of two products is plainly 1 / 2 = 50%.
    TInstallProgressProduct product;
    const char* text;
    int width;
    // What Current counts depends on the state. In state 1 it is the product index plus one; at
    // the start, state 0, it is the file step plus one, so {0, 2, 4} gives 3; in the end states 5,
    // 11, 12 and 13 it is the product count.
    int current;
  };
  const Case cases[] = {
      {"second of four, half its files", 1, 4, true, {1, 5, 10}, "安装进度 38%", 211, 2},
      {"halves round to the even neighbour down", 1, 8, true, {1, -1, 0}, "安装进度 12%", 66, 2},
      {"halves round to the even neighbour up", 1, 8, true, {3, -1, 0}, "安装进度 38%", 211, 4},
      {"file step of a product without files", 1, 2, true, {1, 3, 0}, "安装进度 50%", 278, 2},
      {"start names its file step", 0, 2, true, {0, 2, 4}, "安装进度 25%", 139, 3},
      {"run ended", 5, 3, true, {0, 1, 4}, "安装进度 100%", 556, 3},
      {"rollback ended", 11, 3, false, {}, "安装进度 100%", 556, 3},
      {"clean-up begins", 12, 3, true, {2, 0, 1}, "安装进度 100%", 556, 3},
      {"clean-up ended", 13, 3, true, {1, 0, 1}, "安装进度 100%", 556, 3},
      {"product the list does not count", 1, 0, true, {1, -1, 0}, "安装进度 50%", 278, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    // A null product stands for a notice that names none. Text and width are then not compared, so
    // those two columns have no effect in the rollback row.
    f.form.InstallProgress(c.state, c.products, c.named ? &c.product : nullptr);
    if (!c.named) {
      // Without a product the record has no total; the end states still
      // fill it from the run's product count.
      EXPECT_EQ(f.form.ProgInfo().Total, 0);
    }
    f.form.UpdateProgress();
    if (c.named) {
      EXPECT_EQ(f.view.CountText, "正在安装升级包...");
      EXPECT_EQ(f.view.CurProgText, c.text);
      EXPECT_EQ(f.view.BarWidth, c.width);
    }
    EXPECT_EQ(f.form.ProgInfo().Current, c.current);
  }
}

// A start notice without a product moves the record on to psInstalling with the new product count,
// but it gives no share to show. The view and Percent() therefore stay at the finished download's
// 100% until a notice with a product arrives.
TEST(UpdateFormProgress, InstallStartWithoutProductKeepsTheDownloadTexts) {
  Flow f;
  TSQInfos list;
  FillList(list, {2}, 0, 1);
  ASSERT_TRUE(f.form.BeginDownloadNotice());
  f.form.DownloadProgress(list, 100, 100);
  f.form.UpdateProgress();
  ASSERT_EQ(f.view.CurProgText, "下载进度 100% ");
  f.form.InstallProgress(0, 2, nullptr);
  f.form.UpdateProgress();
  EXPECT_EQ(f.form.ProgInfo().Step, psInstalling);
  EXPECT_EQ(f.form.ProgInfo().Count, 2);
  EXPECT_EQ(f.view.CountText, "正在下载升级包...");
  EXPECT_EQ(f.view.CurProgText, "下载进度 100% ");
  EXPECT_EQ(f.view.BarWidth, 556);
  EXPECT_EQ(f.form.Percent(), 100);
}

// The telephone number appears only in the text for a failed install, and an empty serviceTel
// gives the same text as a missing file. A failed download gives the network advice whether or not
// a number is set.
TEST(UpdateFormFailure, TextsByErrorAndServiceTelephone) {
  struct Case {
    const char* ini;  // QPConfig.ini; nullptr: none
    bool install;     // else the download fails
    const char* text;
  };
  const Case cases[] = {
      {nullptr, false, "下载失败，请检查网络连接后重试。\r\n如果问题仍然存在，请联系软件开发商。"},
      {nullptr, true, "安装失败\r\n请联系软件开发商。"},
      {"[system]\r\nserviceTel=\r\n", true, "安装失败\r\n请联系软件开发商。"},
      {"[system]\r\nserviceTel=400-800-1234\r\n", true, "安装失败\r\n请致电(400-800-1234)联系软件开发商。"},
      {"[system]\r\nserviceTel=400-800-1234\r\n", false,
       "下载失败，请检查网络连接后重试。\r\n如果问题仍然存在，请联系软件开发商。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::error_code ec;
    // Each row starts without the file, so a number from an earlier row cannot leak in. The
    // error_code overload keeps a file that is already missing from throwing.
    fs::remove(qpupdate::QPConfigPath(), ec);
    if (c.ini != nullptr) {
      fs::create_directories(qpupdate::QPConfigPath().parent_path());
      vltest::WriteFile(qpupdate::QPConfigPath(), c.ini);
    }
    Flow f;
    TSQInfos list;
    FillList(list, {2}, 0, 1);
    ASSERT_TRUE(f.form.BeginDownloadNotice());
    f.form.DownloadProgress(list, 50, 100);
    f.form.UpdateProgress();
    if (c.install) {
      // State 14 reports a failed install. It needs no BeginDownloadNotice, unlike the failed
      // download below, which is a download notice and must pass the gate first.
      f.form.InstallProgress(14, 2, nullptr);
    } else {
      ASSERT_TRUE(f.form.BeginDownloadNotice());
      f.form.DownloadFailed();
    }
    f.form.UpdateProgress();
    EXPECT_EQ(f.view.StatusText, c.text);
    EXPECT_TRUE(f.view.CancelVisible);
    // The percentage keeps its last value.
    EXPECT_EQ(f.view.CurProgText, "下载进度 75% ");
    // The last progress was half of the second of two packages: 1.5 / 2 = 75%, and 556 * 75 / 100
    // = 417.
    EXPECT_EQ(f.view.BarWidth, 417);
  }
  // An error code without a text of its own gives the general text, which leaves out the telephone
  // number even though one is passed.
  EXPECT_EQ(FailureText(9, "400"), "未知原因导致升级失败. \r\n请联系软件开发商。");
}

TEST(UpdateFormFailure, LaterNoticesOfTheRunChangeNothingUntilReset) {
  Flow f;
  TSQInfos list;
  FillList(list, {3}, 0, 0);
  ASSERT_TRUE(f.form.BeginDownloadNotice());
  f.form.DownloadProgress(list, 50, 100);
  f.form.UpdateProgress();
  ASSERT_TRUE(f.form.BeginDownloadNotice());
  f.form.DownloadFailed();
  f.form.UpdateProgress();
  // This is a copy, not a reference, so the comparisons below see the view as it was right after
  // the failure.
  const TRecordingUpdateView before = f.view;

  // A second failure and a progress notice of the same run are refused.
  EXPECT_FALSE(f.form.BeginDownloadNotice());
  EXPECT_FALSE(f.form.BeginDownloadNotice());
  EXPECT_EQ(f.form.ProgInfo().errCode, peDownload);
  EXPECT_EQ(f.view.StatusText, before.StatusText);
  EXPECT_EQ(f.view.CurProgText, before.CurProgText);
  EXPECT_EQ(f.view.BarWidth, before.BarWidth);

  // A new run starts clean.
  f.form.ResetProgress();
  // Clearing errCode is what opens the gate again. The next notice then counts afresh: one whole
  // package of three is 33%.
  EXPECT_EQ(f.form.ProgInfo().errCode, peNone);
  ASSERT_TRUE(f.form.BeginDownloadNotice());
  f.form.DownloadProgress(list, 100, 100);
  f.form.UpdateProgress();
  EXPECT_EQ(f.view.CurProgText, "下载进度 33% ");
}

TEST(UpdateFormWindow, FormShowClearsTextsBarAndFailure) {
  Flow f;
  f.form.InstallProgress(14, 1, nullptr);
  f.form.UpdateProgress();
  // This makes sure that a failure is on show, since otherwise the checks after FormShow could
  // pass with nothing to clear.
  ASSERT_TRUE(f.view.CancelVisible);
  f.form.FormShow();
  EXPECT_EQ(f.form.ProgInfo().errCode, peNone);
  EXPECT_EQ(f.form.ProgInfo().Step, psNone);
  EXPECT_EQ(f.view.StatusText, "");
  EXPECT_EQ(f.view.CountText, "");
  EXPECT_EQ(f.view.CurProgText, "");
  // The cleared bar is 1 wide, the same as before any progress, and the texts become empty rather
  // than going back to the wording of a new view.
  EXPECT_EQ(f.view.BarWidth, 1);
  EXPECT_FALSE(f.view.CancelVisible);
}

// The window reacts to a change of the foreground value, not to each call. In the last row the
// second true finds the value unchanged and leaves the window minimised; only false followed by
// true shows it again.
TEST(UpdateFormWindow, ForegroundShowsTheWindowOnlyWhenAllowed) {
  struct Case {
    const char* name;
    bool showUI;
    std::vector<bool> steps;  // SetForeground values in order
    bool minimiseAfterFirst;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"shown once for a repeated value", true, {true, true}, false, {"show"}},
      {"never shown while the interface is off", false, {true, false, true}, false, {}},
      {"hidden and shown again", true, {true, false, true}, false, {"show", "hide", "show"}},
      {"minimised stays until foreground comes anew", true, {true, true, false, true}, true,
       {"show", "minimise", "hide", "show"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    // The flag is set after the form was built and still takes effect, because the callback reads
    // it when called.
    f.showUI = c.showUI;
    bool first = true;
    for (bool value : c.steps) {
      f.form.SetForeground(value);
      // The value is remembered even while the interface is off and no window event follows.
      EXPECT_EQ(f.form.Foreground(), value);
      if (first && c.minimiseAfterFirst) f.view.MinimiseWindow();
      first = false;
    }
    EXPECT_EQ(f.view.Events, c.events);
  }
}

// A minimised window stays minimised through the download notices of a
// foreground run; it shows again only through a new SetForeground(true)
// after a SetForeground(false).
TEST(UpdateFormWindow, DownloadNoticesLeaveAMinimisedWindowMinimised) {
  Flow f;
  f.form.SetForeground(true);
  f.view.MinimiseWindow();
  TDownloadRec record;
  // The notices go through DoDownloadNotify, the whole path of a notice, and not through the
  // single steps used above. The casts give the list one element type.
  for (uint8_t step : {uint8_t(dsBegin), uint8_t(dsWorking), uint8_t(dsWorking)}) {
    record.Step = step;
    f.form.DoDownloadNotify(record);
  }
  EXPECT_TRUE(f.view.Minimised);
  EXPECT_EQ(f.view.Events, (std::vector<std::string>{"show", "minimise"}));
  f.form.SetForeground(false);
  f.form.SetForeground(true);
  EXPECT_FALSE(f.view.Minimised);
  EXPECT_EQ(f.view.Events, (std::vector<std::string>{"show", "minimise", "hide", "show"}));
}

}  // namespace
