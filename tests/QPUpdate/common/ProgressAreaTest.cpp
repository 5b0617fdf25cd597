/*
 * Exercises the named memory area through which a writer publishes upgrade progress and readers
 * look records up by id, then the clean-up of old entries in QPService.cfg. The cross-process
 * tests spawn the progress_writer child, which announces its records with a ready file and stays
 * until a release file appears or it is killed. Readers made before, during and after that life
 * show when the area counts as open. The ServiceCfg tests work on a fixed server time, so the age
 * of each entry they write is known.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "QPUpdate/common/f_QPServiceConfig.h"
#include "QPUpdate/common/f_UpdateProgress.h"
#include "platform/FileMapping.h"
#include "platform/IniFile.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace qpupdate;

namespace {

// Leaves the record's own id unset, because WriteProgress takes the id as an argument and stores
// the record under that.
TProgressRecord Record(const std::string& cpid, int pos, int max) {
  TProgressRecord r;
  r.SetFirstField("upgrade");
  r.SetCpid(cpid);
  r.SetStatus(3);
  r.SetIdx(1);
  r.SetClientCount(2);
  r.SetPos(pos);
  r.SetMax(max);
  r.bytes[500] = 0xAB;   // carried unchanged
  r.bytes[1300] = 0xCD;
  return r;
}

// A writer in its own process: publishes two records, tells the parent,
// and keeps the area until the parent lets it go.
VLTEST_CHILD_MAIN(progress_writer) {
  // Failing steps exit with their own codes, so the parent's Wait() tells them apart: 2 and 3 for
  // a record, 4 for the state or the flag, 5 when the release file did not come in time.
  const fs::path ready = args.at(0);
  const fs::path release = args.at(1);
  TProgressReaderWriter writer(false);
  if (writer.WriteProgress("REG-A", Record("cpid-a", 40, 100)) != 0) return 2;
  if (writer.WriteProgress("REG-B", Record("cpid-b", 7, 9)) != 0) return 3;
  if (writer.SetRecordState("REG-B", 5) != 0 || writer.SetAreaFlag(1) != 0) return 4;
  // Must come after both records, the state and the flag are written, since the parent starts
  // reading them as soon as this file exists.
  vltest::WriteFile(ready, "1");
  if (!vltest::WaitUntil([&] { return fs::exists(release); }, vltest::kHangBound)) return 5;
  return 0;
}

TEST(ProgressArea, WrittenByOneProcessReadByAnother) {
  const fs::path ready = vltest::TempDir() / "ready";
  const fs::path release = vltest::TempDir() / "release";
  TProgressReaderWriter early(true);  // opened before there is any writer
  EXPECT_FALSE(early.IsAreaOpen());
  EXPECT_EQ(early.LastMessage(), "打开内存映射文件错误.");

  vltest::Child writer = vltest::SpawnChild("progress_writer", {ready.string(), release.string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(ready); }));

  TProgressReaderWriter reader(true);
  ASSERT_TRUE(reader.IsAreaOpen());
  EXPECT_FALSE(reader.IsAreaEmpty());
  TProgressRecord r;
  ASSERT_EQ(reader.ReadProgress("reg-a", r), 0);  // ids compare without case
  // The lookup ignores case, but the record keeps the spelling it was written with.
  EXPECT_EQ(r.RegId(), "REG-A");
  EXPECT_EQ(r.Cpid(), "cpid-a");
  EXPECT_EQ(r.Pos(), 40);
  EXPECT_EQ(r.Max(), 100);
  EXPECT_EQ(r.Status(), 3);
  EXPECT_EQ(r.ClientCount(), 2);
  EXPECT_EQ(r.bytes[500], 0xAB);
  EXPECT_EQ(r.bytes[1300], 0xCD);
  uint8_t state = 0, flag = 0;
  EXPECT_EQ(reader.GetRecordState("REG-B", state), 0);
  EXPECT_EQ(state, 5);
  EXPECT_EQ(reader.GetAreaFlag(flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(reader.ReadProgress("REG-C", r), -1);
  EXPECT_EQ(reader.LastMessage(), "REG-C的升级进度信息未找到.");
  // The reader that was opened too early opens now that a writer lives.
  EXPECT_TRUE(early.IsAreaOpen());

  // Creating the file ends the child's wait. The writer object is destroyed before the child
  // exits, so once Wait() has returned the area is already cleared and the read below cannot race
  // with it.
  vltest::WriteFile(release, "1");
  EXPECT_EQ(writer.Wait(), 0);
  // The writer zeroed its area when it went.
  EXPECT_EQ(reader.ReadProgress("REG-A", r), -1);

  // A dead writer's area is not opened.
  TProgressReaderWriter late(true);
  EXPECT_FALSE(late.IsAreaOpen());
  // An area that is not open does not report itself as empty, so "not empty" means something only
  // after IsAreaOpen has returned true.
  EXPECT_FALSE(late.IsAreaEmpty());
  EXPECT_EQ(late.GetAreaFlag(flag), -1);
}

TEST(ProgressArea, KilledWritersAreaIsNotOpened) {
  const fs::path ready = vltest::TempDir() / "ready";
  // No one creates the file "never", so the child is still holding the area when it is killed.
  vltest::Child writer = vltest::SpawnChild("progress_writer", {ready.string(), (vltest::TempDir() / "never").string()});
  ASSERT_TRUE(vltest::WaitUntil([&] { return fs::exists(ready); }));
  TProgressReaderWriter before(true);  // keeps the mapping alive
  ASSERT_TRUE(before.IsAreaOpen());
  // Signal 9 cannot be caught: no destructor runs in the child, and its header and records stay
  // behind in the mapping.
  writer.Kill(9);
  // Reaps the child. Until then its pid would still exist as a zombie.
  writer.Wait();
  // The header still names the writer, whose pid no longer runs it.
  TProgressReaderWriter after(true);
  EXPECT_FALSE(after.IsAreaOpen());
  TProgressRecord r;
  EXPECT_EQ(after.ReadProgress("REG-A", r), -1);
}

TEST(ProgressArea, HeaderNamingAnotherProgramIsNotOpened) {
  // A live pid (ours) but another program's name in the header.
  auto area = platform::FileMapping::Create(kProgressAreaName, kProgressAreaSize);
  const auto pid = static_cast<uint32_t>(platform::CurrentProcessId());
  // Stores the pid in the first four bytes, lowest byte first: pid 4660 (0x1234) becomes 34 12 00
  // 00. The program name follows from byte 4.
  for (size_t i = 0; i < 4; ++i) area->data()[i] = static_cast<uint8_t>(pid >> (8 * i));
  std::memcpy(area->data() + 4, "Voreltabgup", 11);
  TProgressReaderWriter reader(true);
  EXPECT_FALSE(reader.IsAreaOpen());
  // With our own program's name it is accepted.
  const std::string self = platform::ProcessExePath(platform::CurrentProcessId()).filename().string();
  // Clears the whole name field first, so no tail of the earlier name is left behind a shorter
  // one.
  std::memset(area->data() + 4, 0, 256);
  std::memcpy(area->data() + 4, self.data(), self.size());
  // This is the reader that was refused above. A refusal is not final: once the header in the
  // mapping has changed, the same object opens the area.
  EXPECT_TRUE(reader.IsAreaOpen());
  EXPECT_TRUE(reader.IsAreaEmpty());
}

TEST(ProgressArea, TwentyTwoRecordsFitTheTwentyThirdFails) {
  EXPECT_EQ(kProgressRecordCount, 22u);
  TProgressReaderWriter writer(false);
  // ID0 to ID21 take all 22 places, which leaves none for ID22.
  for (int i = 0; i < 22; ++i)
    ASSERT_EQ(writer.WriteProgress("ID" + std::to_string(i), Record("c", i, 22)), 0) << i;
  EXPECT_EQ(writer.WriteProgress("ID22", Record("c", 22, 22)), -1);
  // A full area gives the same message as a read of an unknown id, so the text alone does not tell
  // the two apart.
  EXPECT_EQ(writer.LastMessage(), "ID22的升级进度信息未找到.");
  // An existing id is rewritten in place.
  EXPECT_EQ(writer.WriteProgress("ID21", Record("again", 1, 1)), 0);
  TProgressRecord r;
  ASSERT_EQ(writer.ReadProgress("ID21", r), 0);
  EXPECT_EQ(r.Cpid(), "again");
  // A record handed in with another key is stored under the id given.
  TProgressRecord other = Record("x", 1, 1);
  other.SetRegId("");
  EXPECT_EQ(writer.WriteProgress("ID3", other), 0);
  ASSERT_EQ(writer.ReadProgress("ID3", r), 0);
  ASSERT_EQ(writer.ReadProgress("ID4", r), 0);  // later records stay reachable
  // Texts longer than their field are cut inside it.
  TProgressRecord big;
  big.SetCpid(std::string(400, 'c'));
  // Of the 400 characters 313 are kept, and the zero at byte 394 shows that the copy did not run
  // on past them.
  EXPECT_EQ(big.Cpid().size(), 313u);
  EXPECT_EQ(big.bytes[394], 0);
}

class ServiceCfg : public ::testing::Test {
 protected:
  // A folder below the temporary one, not that folder itself, because one test checks that it gets
  // created.
  fs::path root = vltest::TempDir() / "root";
  platform::TDateTime server = *platform::EncodeDateTime(2026, 6, 1, 12, 0, 0);
  // TDateTime counts in days and a fraction is part of a day, so Line(91.3) gives 2026-03-02
  // 04:48:00, which is 91 days, 7 hours and 12 minutes before the server time.
  std::string Line(double daysBefore) {
    return "updateTime=" + platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", server - daysBefore) + ";";
  }
};

TEST_F(ServiceCfg, RemovesLinesOlderThanTwoWholeMonths) {
  vltest::WriteFile(root / "QPService.cfg", "[QPUpdateInfo]\r\n/a/old=" + Line(95) + "\r\n/b/recent=" + Line(80) +
                                                "\r\n/c/edge=" + Line(91.3) + "\r\n/d/future= updateTime =" +
                                                platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", server + 100) +
                                                "\r\n[other]\r\nk=v\r\n");
  TServiceCfg cfg(root, server);
  cfg.RemoveStaleRegistrations();
  const fs::path file = root / "QPService.cfg";
  // With an average month of 30.4375 days, 95 days are three whole months, while 91.3 days come to
  // 2.9996 and so still count as two, like the 80 days of /b/recent. The entry dated 100 days
  // after the server time goes as well: a date in the future does not protect a line.
  EXPECT_EQ(platform::ini::ReadSection(file, "QPUpdateInfo"), (std::vector<std::string>{"/b/recent", "/c/edge"}));
  EXPECT_EQ(platform::ini::ReadString(file, "other", "k", ""), "v");
}

TEST_F(ServiceCfg, UnreadableTimeRaisesAndKeepsEveryLine) {
  const std::string text = "[QPUpdateInfo]\r\n/a/old=" + Line(95) + "\r\n/b/bad=updateTime=yesterday;\r\n";
  vltest::WriteFile(root / "QPService.cfg", text);
  TServiceCfg cfg(root, server);
  EXPECT_THROW(cfg.RemoveStaleRegistrations(), std::invalid_argument);
  // The stale line stands before the unreadable one, so an unchanged file shows that nothing had
  // been removed when the bad time stopped the run.
  EXPECT_EQ(vltest::ReadFile(root / "QPService.cfg"), text);
}

TEST_F(ServiceCfg, WithoutAFileOnlyTheRootIsMadeAndTheFirstServerTimeStays) {
  TServiceCfg cfg(root, server);
  cfg.RemoveStaleRegistrations();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(root / "QPService.cfg"));
  // GetServiceCfg keeps the object from its first call and ignores the time given later. An
  // earlier call in the same process with another time would therefore make the last check fail.
  TServiceCfg& first = GetServiceCfg(server);
  EXPECT_EQ(&GetServiceCfg(server + 30), &first);
  EXPECT_EQ(first.ServerTime(), server);
}

}  // namespace
