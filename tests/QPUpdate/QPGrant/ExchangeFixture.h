// Shared set-up of the exchange tests: a library folder of the case's own
// (log, network configuration, IPD.DAT, tools), the configuration file
// written for fake servers on 127.0.0.1, and a clean slate between cases.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/XmlOperate.h"

namespace qptest {

struct NccServer {
  std::string ip = "127.0.0.1";
  int port = 0;
  std::string action = "sqsj/service";
};

std::filesystem::path LibDir();
// MainCommunication.ncc with one AUTHCOMMUNICATION block.
void WriteNcc(const std::vector<NccServer>& servers, int timeoutMs = 5000, int communType = 3,
              const std::string& extra = "");
void WriteNetAuth(const std::string& body);
// debugswitch of QPConfig.ini (the log switch follows it).
void SetDebugSwitch(bool on);
// A port on 127.0.0.1 that refuses connections.
int RefusedPort();
// Files under <drive>/Vorelta/mrtqvdtemp/ whose name starts with `prefix`.
std::vector<std::filesystem::path> WorkFiles(const std::string& prefix);

qpupdate::TServiceRequest SampleRequest();

class UpgradeExchange : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace qptest
