/*
 * Builds the surroundings the upgrade exchange tests run in: configuration files in a lib folder
 * under the test's temp folder, a port that refuses connections, and a sample request. Set-up
 * wipes what an earlier test left and turns the debug switch off; a test then writes the files it
 * needs. Tear-down releases the process-wide state, so that nothing carries over to the next test.
 */
#include "ExchangeFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "QPUpdate/QPGrant/ServerSpeedTest.h"
#include "QPUpdate/QPGrant/ShowWarning.h"
#include "QPUpdate/common/ProcessObjects.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace qptest {

fs::path LibDir() { return vltest::TempDir() / "lib"; }

// Values go into the XML as given, without escaping, so callers pass text that is already valid
// there. The extra text is placed as markup just before the server list.
void WriteNcc(const std::vector<NccServer>& servers, int timeoutMs, int communType, const std::string& extra) {
  std::string xml = "<R><COMMUNICATIONS><COMMUNICATION><NAME>AUTHCOMMUNICATION</NAME><TIMEOUT>" +
                    std::to_string(timeoutMs) + "</TIMEOUT><COMMUNTYPE>" + std::to_string(communType) +
                    "</COMMUNTYPE>" + extra + "<SERVERS>";
  for (const NccServer& s : servers)
    xml += "<S><SERVERIP>" + s.ip + "</SERVERIP><PORT>" + std::to_string(s.port) + "</PORT><SERVERACTION>" +
           s.action + "</SERVERACTION></S>";
  xml += "</SERVERS></COMMUNICATION></COMMUNICATIONS></R>";
  vltest::WriteFile(LibDir() / "MainCommunication.ncc", xml);
}

void WriteNetAuth(const std::string& body) { vltest::WriteFile(LibDir() / "netauth.ini", "[system]\r\n" + body); }

// Writes the setting to the configuration file and also reconfigures the log of this process, so
// both agree at once.
void SetDebugSwitch(bool on) {
  vltest::WriteFile(qpupdate::QPConfigPath(), std::string("[system]\r\ndebugswitch=") + (on ? "1" : "0") + "\r\n");
  qpupdate::ConfigureUpgradeLog(LibDir(), "QPGrant", on);
}

int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Binding to port 0 lets the system pick a free port; getsockname then reads which one it was.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound, never listened: the port refuses
  return ntohs(address.sin_port);
}

// Searches sub-folders too and compares only the start of the file name. A missing work folder
// gives an empty list, not an error.
std::vector<fs::path> WorkFiles(const std::string& prefix) {
  std::vector<fs::path> files;
  const fs::path root = vltest::DriveDir() / "Vorelta" / "mrtqvdtemp";
  std::error_code ec;
  if (!fs::exists(root, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec))
    if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path());
  return files;
}

// The values hold characters special to XML or URLs, such as <, & and %, so text built from them
// shows whether they are escaped.
qpupdate::TServiceRequest SampleRequest() {
  qpupdate::TServiceRequest request;
  request.InterfaceVersion = qpupdate::GetInterfaceVersion();
  request.Nsrsbh = "91320100ab<c";
  request.SwjgDm = "13201000000";
  request.ExtendText = "a=1;note=x&eq%y;";
  request.Products = {{"1001", "", "V01.2.003"}, {"1002", "md5x", "V03.0.001"}};
  return request;
}

void UpgradeExchange::SetUp() {
  std::error_code ec;
  fs::remove_all(LibDir(), ec);
  fs::remove_all(vltest::DriveDir() / "Vorelta", ec);
  fs::create_directories(LibDir());
  SetDebugSwitch(false);
}

// Threads are let go before the process objects, and the log is reset last; in another order, a
// thread still running could meet objects already released.
void UpgradeExchange::TearDown() {
  qpupdate::ReleaseTestThreads();
  qpupdate::SetMessageBoxHook({});
  qpupdate::ReleaseProcessObjects();
  qpupdate::ResetUpgradeLog();
}

}  // namespace qptest
