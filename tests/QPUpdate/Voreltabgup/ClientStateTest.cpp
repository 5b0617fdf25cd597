// The service's state of a client environment: notices of its download
// manager and installer reach the scheduler's handlers with the environment
// as sender, a failing handler stays inside, and the end of its
// installation unloads the client library.
#include <gtest/gtest.h>

#include <stdexcept>

#include "QPUpdate/Voreltabgup/f_QPEnvClientState.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/Module.h"
#include "support/TestSupport.h"

namespace {

using namespace voreltabgup;
namespace fs = std::filesystem;

// The tests build their state on `client`, a fixture member that outlives any state local to a
// test body. That order matters because a state keeps a reference to the caller's client rather
// than a copy, as the address comparison in OneStatePerRegistration shows.
class ClientState : public ::testing::Test {
 protected:
  void SetUp() override {
    qpupdate::ConfigureUpgradeLog(vltest::TempDir() / "log", "Voreltabgup", true);
    client.regId = "0123456789abcdef0123456789abcdef";
    client.path = (vltest::TempDir() / "client").string() + "/";
    fs::create_directories(client.path);
  }
  // The log is configured through a free function rather than an object of the fixture, so nothing
  // undoes it by destruction and it has to be reset by hand.
  void TearDown() override { qpupdate::ResetUpgradeLog(); }

  // Joins the contents of all regular files below the log folder, so a test can search for a text
  // without knowing the name or subfolder of the log file. The iterator is built without an error
  // code, so a missing log folder throws and fails the test.
  std::string Log() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(vltest::TempDir() / "log"))
      if (entry.is_regular_file()) all += vltest::ReadFile(entry.path());
    return all;
  }

  qpupdate::TQPEnvClientInfo client;
};

TEST_F(ClientState, DownloadNoticesReachTheHandlerUnchanged) {
  TQPEnvClientState state(client);
  TQPEnvDownloadManager& downloads = state.DownloadManager();
  EXPECT_EQ(&state.DownloadManager(), &downloads);
  TSQInfos list;
  TSQInfo& product = list.Add(client.regId, "P1");

  // No handler yet: nothing happens.
  downloads.DoDownloadNotify(&product, dsBegin, 0, 0, false, 0, 0, "");

  // Holds copies of the handler's arguments, because the checks run after the notifying calls have
  // returned. The two pointers are kept for comparing addresses.
  struct Seen {
    TQPEnvClientState* sender = nullptr;
    TSQInfo* sqInfo = nullptr;
    uint8_t step = 0;
    int32_t position = 0, fileTotal = 0;
    bool downloaded = false;
    int64_t totalSize = 0;
    uint32_t tick = 0;
    std::string message;
  };
  std::vector<Seen> seen;
  state.SetOnDownloadNotify([&](TQPEnvClientState& sender, TSQInfo* sqInfo, uint8_t step, int32_t position,
                                int32_t fileTotal, bool downloaded, int64_t totalSize, uint32_t tick,
                                const std::string& message) {
    // The notice is recorded before the handler can throw, so the failing third notice still
    // counts among the three expected below.
    seen.push_back({&sender, sqInfo, step, position, fileTotal, downloaded, totalSize, tick, message});
    if (message == "throw") throw std::runtime_error("handler broke");
  });
  downloads.DoDownloadNotify(&product, dsWorking, 512, 4096, false, 8192, 77, "");
  downloads.DoDownloadNotify(&product, dsEnd, 4096, 4096, true, 8192, 1500, "");
  // The message "throw" makes the handler fail. The exception has to stop inside DoDownloadNotify
  // and turn up in the log instead.
  EXPECT_NO_THROW(downloads.DoDownloadNotify(&product, dsError, 0, 0, false, 0, 0, "throw"));

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].sender, &state);
  EXPECT_EQ(seen[0].sqInfo, &product);
  EXPECT_EQ(seen[0].step, dsWorking);
  EXPECT_EQ(seen[0].position, 512);
  EXPECT_EQ(seen[0].fileTotal, 4096);
  EXPECT_FALSE(seen[0].downloaded);
  EXPECT_EQ(seen[0].totalSize, 8192);
  EXPECT_EQ(seen[0].tick, 77u);
  EXPECT_TRUE(seen[1].downloaded);
  EXPECT_EQ(seen[1].tick, 1500u);
  EXPECT_EQ(seen[2].step, dsError);
  // The logged prefix names TQPEnvClientInfo although the notice passes through a
  // TQPEnvClientState; the text is matched exactly as it is written.
  EXPECT_NE(Log().find("[TQPEnvClientInfo.DoDownloadNotify]handler broke"), std::string::npos);
}

TEST_F(ClientState, InstallerIsMadeOnceAndItsNoticesReachTheHandler) {
  TQPEnvClientState state(client);
  EXPECT_FALSE(state.HasInstaller());
  TInstallManager& installer = state.Installer();
  EXPECT_EQ(&state.Installer(), &installer);
  EXPECT_EQ(installer.Name(), client.regId);

  std::vector<std::pair<TQPEnvClientState*, int>> seen;
  state.SetOnInstallNotify([&](TQPEnvClientState& sender, int code, TInstallProduct*, TInstallFile*) {
    seen.emplace_back(&sender, code);
    // Code 14 is recorded first and then fails, and the notice with code 5 that follows shows that
    // one failing call does not cut off later ones.
    if (code == 14) throw std::runtime_error("install handler broke");
  });
  // The installer's threads report through its notification event.
  const TInstallNotifyEvent& notify = installer.OnInstallNotify();
  ASSERT_TRUE(notify);
  notify(0, nullptr, nullptr);
  EXPECT_NO_THROW(notify(14, nullptr, nullptr));
  notify(5, nullptr, nullptr);

  const std::vector<std::pair<TQPEnvClientState*, int>> expected{{&state, 0}, {&state, 14}, {&state, 5}};
  EXPECT_EQ(seen, expected);
  EXPECT_NE(Log().find("[TQPEnvClientInfo.DoInstallNotify]install handler broke"), std::string::npos);
}

TEST_F(ClientState, InstallEndUnloadsTheClientLibrary) {
  const fs::path library = vltest::BinDir() / "libQPTestClient.so";
  // The test can prove an unload only if nobody else holds the library, since another holder would
  // keep it mapped after NotifyInstallEnd. The temporary module of such a probe must also let go
  // again, or the later probe would itself keep the library mapped.
  ASSERT_FALSE(platform::Module::LoadIfLoaded(library).loaded()) << "another part of the process holds it";
  client.libPath = library.string();
  TQPEnvClientState state(client);

  qpupdate::TUpdateRequestInfo info;
  // The request text uses "=" and ";" for its own fields, so the one inside the product list is
  // written "&eq%": "P1&eq%V01.0.001" comes out as "P1=V01.0.001". After this call the library is
  // mapped.
  ASSERT_TRUE(client.GetUpdateRequestInfo("KVTGUID=" + client.regId + ";products=P1&eq%V01.0.001;", info));
  EXPECT_EQ(info.productInfo, "P1=V01.0.001");
  EXPECT_TRUE(client.LibraryLoaded());
  EXPECT_TRUE(platform::Module::LoadIfLoaded(library).loaded());
  EXPECT_FALSE(state.InstallEnded());

  state.NotifyInstallEnd();
  EXPECT_TRUE(state.InstallEnded());
  EXPECT_FALSE(client.LibraryLoaded());
  // Mapped no more: its file may be replaced.
  EXPECT_FALSE(platform::Module::LoadIfLoaded(library).loaded());

  // Without a library loaded the end is still recorded.
  qpupdate::TQPEnvClientInfo other;
  TQPEnvClientState otherState(other);
  otherState.NotifyInstallEnd();
  EXPECT_TRUE(otherState.InstallEnded());
}

TEST_F(ClientState, OneStatePerRegistration) {
  qpupdate::TQPEnvClientInfo second;
  TQPEnvClientStates states;
  // Find is a pure lookup and gives null until For has made the state; from then on both lead to
  // the same object.
  EXPECT_EQ(states.Find(client), nullptr);
  TQPEnvClientState& first = states.For(client);
  EXPECT_EQ(&states.For(client), &first);
  EXPECT_EQ(states.Find(client), &first);
  EXPECT_NE(&states.For(second), &first);
  EXPECT_EQ(&states.For(second).Client(), &second);
}

}  // namespace
