// One exchange with the upgrade server as the library makes it (network
// configuration, request document and file, multipart POST with the head
// lines, reply parsed) against the fake server on 127.0.0.1, beside the
// same POST of the same document made in the process with libcurl (the
// pair the summary prints), and made by the curl program (which adds the
// start of a process, about a tenth of a second on a loaded machine).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "BenchScratch.h"
#include "FakeUpgradeServer.h"
#include "QPUpdate/QPGrant/MrtqxtService.h"
#include "QPUpdate/common/UpgradeLog.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace qpupdate;

// A private drive and library folder, made once and removed at exit.
fs::path Root() {
  static const fs::path root = [] {
    const fs::path made = benchsupport::ProgramScratch("qpgrant-bench");
    ::setenv("VORELTA_DRIVE", (made / "drive").c_str(), 1);
    fs::create_directories(made / "drive");
    fs::create_directories(made / "lib");
    ConfigureUpgradeLog(made / "lib", "QPGrant", false);
    return made;
  }();
  return root;
}

struct Peer {
  fakeupgrade::FakeUpgradeServer server;
  int port = 0;
  Peer() {
    port = server.Start();
    fakeupgrade::ReplyDocument document;
    document.items = "<P CODE=\"1001\" HAS_UPDATE=\"0\" UPDATEURL=\"已经是新版本\"/>";
    server.SetReply(fakeupgrade::BodyReply(document));
    std::ofstream(Root() / "lib" / "MainCommunication.ncc")
        << "<R><COMMUNICATIONS><COMMUNICATION><NAME>AUTHCOMMUNICATION</NAME><TIMEOUT>5000</TIMEOUT>"
           "<COMMUNTYPE>3</COMMUNTYPE><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>"
        << port << "</PORT><SERVERACTION>sqsj/service</SERVERACTION></S></SERVERS></COMMUNICATION>"
                   "</COMMUNICATIONS></R>";
  }
};

TServiceRequest Request() {
  TServiceRequest request;
  request.InterfaceVersion = "V1.0.055";
  request.Nsrsbh = "91320100AB";
  request.SwjgDm = "13201000000";
  request.ExtendText = "a=1;";
  request.Products = {{"1001", "", "V01.2.003"}};
  return request;
}

void BM_UpgradeExchange(benchmark::State& state) {
  Root();
  Peer peer;
  for (auto _ : state) {
    TServiceRequest request = Request();
    std::unique_ptr<TServiceResult> result;
    if (DoExecuteMrtqxtService(request, result, "a=5002") != 0 || !result) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(result->UpdateItems.size());
  }
}
BENCHMARK(BM_UpgradeExchange)->UseRealTime();

void BM_CurlProgramPost(benchmark::State& state) {
  Root();
  Peer peer;
  const benchsupport::ScratchDir scratch("qpgrant-bench-curl");
  const fs::path file = scratch.path() / "request.xml";
  {
    std::string document;
    const TServiceRequest request = Request();
    TXmlOperate().BuildRequest(&request, "http://127.0.0.1", document);
    std::ofstream(file, std::ios::binary) << document;
  }
  platform::Command command;
  command.program = "curl";
  command.args = {"-s", "-o", "/dev/null", "-F", "File0=@" + file.string()};
  for (const std::string& line : BuildRequestHeadList(Request())) {
    command.args.push_back("-H");
    command.args.push_back(line);
  }
  command.args.push_back("http://127.0.0.1:" + std::to_string(peer.port) + "/sqsj/service?a=5002");
  for (auto _ : state) {
    const platform::RunResult run = platform::RunAndWait(command, std::chrono::seconds(30));
    if (run.error || run.timedOut) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}
BENCHMARK(BM_CurlProgramPost)->UseRealTime();

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The same multipart POST with the same head lines through libcurl in this
// process, a new handle (and connection) per POST as each exchange makes.
void BM_LibcurlPost(benchmark::State& state) {
  Root();
  Peer peer;
  std::string document;
  {
    const TServiceRequest request = Request();
    TXmlOperate().BuildRequest(&request, "http://127.0.0.1", document);
  }
  curl_slist* heads = nullptr;
  for (const std::string& line : BuildRequestHeadList(Request())) heads = curl_slist_append(heads, line.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/sqsj/service?a=5002";
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "File0");
    curl_mime_filename(part, "request.xml");
    curl_mime_data(part, document.data(), document.size());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, heads);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_mime_free(mime);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || status != 200) {
      state.SkipWithError("POST failed");
      break;
    }
  }
  curl_slist_free_all(heads);
}
BENCHMARK(BM_LibcurlPost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
