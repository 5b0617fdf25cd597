/*
 * Tests the wrappers that load the repository, keeper and service libraries at run time and pass
 * texts to them in fixed-size buffers. A case copies a peer library into the update folder before
 * it first asks for the wrapper, which is shared by the process and bound to what it finds there.
 * Results are read back through the library or from the files it writes. The limits are tested at
 * the last length that fits and one beyond.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "Installer/common/OutsideLibraries.h"
#include "InstallerFixture.h"
#include "support/TestSupport.h"

namespace {
namespace fs = std::filesystem;
using installertest::CopyPeer;
using installertest::Lines;
using installertest::Logged;
using installertest::Update;

class OutsideLibraries : public installertest::InstallerTest {};

TEST_F(OutsideLibraries, RepositoryCallsThroughThePeer) {
  CopyPeer("libVLAppRepo.so");
  installer::TVLAppRepoAPIHelper& repo = installer::VLAppRepoAPIHelper();
  ASSERT_TRUE(repo.Loaded());
  std::string version, a, b;
  // The query has three answers: 0 for found, 1 for a working repository that lacks the product,
  // and -1 when the call could not be made.
  EXPECT_EQ(repo.QueryAppRepo("10010001", version, a, b), 1) << "not registered";
  EXPECT_EQ(repo.InstallAppToRepo("10010001", "V01.2.003", "/opt/产品", "name=税务;x=1"), 0);
  EXPECT_EQ(repo.QueryAppRepo("10010001", version, a, b), 0);
  EXPECT_EQ(version, "V01.2.003");
  EXPECT_EQ(a, "/opt/产品");
  EXPECT_EQ(b, "name=税务;x=1");

  // The longest text that fits, and one unit more, which is refused.
  const std::string fits(installer::kRepoTextUnits - 1, 'x');
  EXPECT_EQ(repo.InstallAppToRepo("2", "V1", "/f", fits), 0);
  EXPECT_EQ(repo.QueryAppRepo("2", version, a, b), 0);
  EXPECT_EQ(b, fits);
  EXPECT_EQ(repo.InstallAppToRepo("3", "V1", "/f", fits + "x"), -1);
  // The answer 1 shows that the refused text never reached the repository, not even shortened.
  EXPECT_EQ(repo.QueryAppRepo("3", version, a, b), 1);
  EXPECT_TRUE(Logged("InstallAppToRepo [3] refused: the repository text does not fit 1024 characters."));
  // Characters outside the basic plane count as two units.
  std::string emoji;
  for (size_t i = 0; i < 512; ++i) emoji += "😀";  // 1024 units: no room for the NUL
  EXPECT_EQ(repo.InstallAppToRepo("4", "V1", "/f", emoji), -1);
}

TEST_F(OutsideLibraries, MissingLibrariesAndExports) {
  // Nothing in the update folder: every call answers its failure.
  std::string v, a, b;
  // Asking here binds the wrapper while the folder is still empty, which is why the library copied
  // further down needs a release first.
  EXPECT_FALSE(installer::VLAppRepoAPIHelper().Loaded());
  EXPECT_EQ(installer::VLAppRepoAPIHelper().QueryAppRepo("1", v, a, b), -1);
  EXPECT_EQ(installer::VLAppRepoAPIHelper().InstallAppToRepo("1", "V1", "/f", ""), -1);
  EXPECT_FALSE(installer::VLbgupKeeperHelper().Usable());
  EXPECT_FALSE(installer::VLbgupKeeperHelper().RegisterVoreltabgupIntf("/x", "1"));
  EXPECT_FALSE(installer::VLbgupKeeperHelper().UnregisterVoreltabgupIntf("/x"));
  EXPECT_FALSE(installer::VLSvcAPIHelper().Usable());
  EXPECT_FALSE(installer::VLSvcAPIHelper().InstallService("/", "/x", ""));

  // The repository binding is loaded again after a release.
  installer::ReleaseVLAppRepoAPIHelper();
  CopyPeer("libVLAppRepo.so");
  // 1 instead of the earlier -1: the library now answers, and it does not know the product.
  EXPECT_EQ(installer::VLAppRepoAPIHelper().QueryAppRepo("1", v, a, b), 1);

  // A repository without its exports: loaded, but no call is made.
  const fs::path other = vltest::TempDir() / "other";
  // A different library under the repository's file name, so loading succeeds but looking up the
  // functions does not. Loaded() alone therefore does not promise that a call will work.
  CopyPeer("libVLServiceNoDelete.so", other, "libVLAppRepo.so");
  installer::TVLAppRepoAPIHelper partial(other);
  EXPECT_TRUE(partial.Loaded());
  EXPECT_EQ(partial.QueryAppRepo("1", v, a, b), -1);
  EXPECT_EQ(partial.InstallAppToRepo("1", "V1", "/f", ""), -1);
}

TEST_F(OutsideLibraries, KeeperRegistersThroughTheKeeperList) {
  CopyPeer("libVLbgupKeeper.so");
  const fs::path program = CopyPeer("QPService", vltest::TempDir() / "client");
  installer::TVLbgupKeeperHelper& keeper = installer::VLbgupKeeperHelper();
  ASSERT_TRUE(keeper.Usable());
  EXPECT_TRUE(keeper.RegisterVoreltabgupIntf(program.string(), "10010001"));
  // The keeper stores its entries as a JSON array beside the library. Unregistering removes the
  // entry and leaves an empty array, not a missing file.
  const auto list = nlohmann::json::parse(vltest::ReadFile(Update() / "VLbgupKeeper.cfg"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["exe"], program.string());
  EXPECT_EQ(list[0]["productID"], "10010001");
  EXPECT_TRUE(keeper.UnregisterVoreltabgupIntf(program.string()));
  EXPECT_TRUE(nlohmann::json::parse(vltest::ReadFile(Update() / "VLbgupKeeper.cfg")).empty());
}

TEST_F(OutsideLibraries, AddServiceHandsItsTextInABoundedBuffer) {
  CopyPeer("libVLService.so");
  installer::TVLSvcAPIHelper& svc = installer::VLSvcAPIHelper();
  ASSERT_TRUE(svc.Usable());
  EXPECT_EQ(svc.AddService("svc1", "/opt/维护", "daily", "V1"), 0);
  // "SvcBin=" + program + ";EventPlan=" + ";SvcVer=" + ";" is 27 bytes; 1023 fit with the NUL.
  const std::string fits(1023 - 27, 'p');
  EXPECT_EQ(svc.AddService("svc2", fits, "", ""), 0);
  // 27 + 997 = 1024 bytes, which leaves no room for the NUL.
  EXPECT_EQ(svc.AddService("svc3", fits + "p", "", ""), -1);
  // Two lines for three calls: the refused one was stopped before the library saw it.
  EXPECT_EQ(Lines(Update() / "VLService.added"),
            (std::vector<std::string>{"svc1|SvcBin=/opt/维护;EventPlan=daily;SvcVer=V1;",
                                      "svc2|SvcBin=" + fits + ";EventPlan=;SvcVer=;"}));
  EXPECT_TRUE(Logged("AddService [svc3] refused: 1024 bytes do not fit 1024."));
}

TEST(OutsideBuffers, CopiesAreCheckedAndReadsStayInside) {
  char narrow[4];
  EXPECT_TRUE(installer::CopyToBuffer(std::string_view("abc"), narrow, 4));
  EXPECT_EQ(installer::ReadBuffer(narrow, 4), "abc");
  // Four characters need five places. The copy is not cut to fit, and the buffer is left as an
  // empty string, so old content cannot be mistaken for the new text.
  EXPECT_FALSE(installer::CopyToBuffer(std::string_view("abcd"), narrow, 4));
  EXPECT_EQ(narrow[0], '\0');
  char16_t wide[3] = {u'a', u'b', u'c'};  // no NUL: read only within
  // Reading stops at the given size when no NUL comes first, and the UTF-16 text is returned as a
  // narrow string.
  EXPECT_EQ(installer::ReadBuffer(wide, 3), "abc");
  EXPECT_FALSE(installer::CopyToBuffer(std::u16string_view(u"abc"), wide, 3));
  EXPECT_EQ(installer::ReadBuffer(wide, 3), "");
}

}  // namespace
