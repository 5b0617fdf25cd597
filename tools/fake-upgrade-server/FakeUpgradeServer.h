// A stand-in for the upgrade server: speaks the SQSJREQUEST / SQSJRESPONSE
// exchange over HTTP (or HTTPS with a given certificate), answers probes and
// serves package files. Every test and demo of the update road uses it.
//
//   POST <any path>   an exchange: the request is recorded (head lines, query,
//                     the multipart part "File0" and its document) and
//                     answered with the configured reply (status, head lines,
//                     body bytes, an optional delay before anything is sent)
//   GET  <file path>  a package file added with AddFile (HEAD as well), with
//   HEAD <file path>  the faults its FileOptions ask for; every such request
//                     is kept in FileRequests()
//   GET  <redirect>   a redirect added with AddRedirect
//   GET  <other path> a probe: counted, answered with the probe status after
//                     the probe delay
//
// Listens on 127.0.0.1 only. Settings and records may be used from any
// thread while the server runs; a delay ends early when the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace fakeupgrade {

// One exchange as the server received it.
struct ReceivedRequest {
  std::string path;
  std::string query;                                          // raw text after "?"
  std::vector<std::pair<std::string, std::string>> headers;   // as received
  std::string userAgent;
  bool multipart = false;
  int fileParts = 0;        // parts that carry a file name
  std::string fieldName;    // name of the first file part
  std::string fileName;     // its file name
  std::string contentType;  // its content type (empty when none was sent)
  std::string document;     // its bytes, as sent (GBK)

  // The value of head line `name` (exact name), "" when absent.
  std::string Header(const std::string& name) const;
};

// The answer to an exchange.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headLines;
  std::string body;       // bytes as sent
  int delayMs = 0;        // wait before answering at all (a stalled server)
  bool held = false;      // answered only once Release() was called (or the server stops)
  int dripMs = 0;         // not 0: the body goes out one byte every dripMs under its whole length
};

// Element texts of a reply document (UTF-8; written in GBK).
struct ReplyDocument {
  std::string version = "V2.0";
  std::string code = "0000";
  std::string errMsg;
  std::string items;      // the inner XML of SJXX (P elements)
  std::string extraItems; // the inner XML of FBWJ / MYDDCXX
  std::string extend;     // EXTEND text; omitted when empty
  bool extendEncoded = false;
  std::string mapItems;   // the inner XML of MAP (I elements); omitted when empty
};

// An update item of SJXX for a package the server serves: SIZE and MD5
// (lower-case hex) are those of `bytes`.
struct PackageItem {
  std::string code = "1001";
  std::string hasUpdate = "1";
  std::string forced = "0";
  std::string startVersion, endVersion;
  std::string downloadType = "0", installType = "1";
  std::string updateUrl, otherUrl;
  std::string bytes;
  std::string children;  // inner XML (GREATERVERSION elements)
};
std::string PackageItemXml(const PackageItem& item);
std::string Md5Hex(const std::string& bytes);
// A client's MainCommunication.ncc that names this server on 127.0.0.1 at
// `port` (action "sqsj/service", time-out 5000 ms, plain HTTP).
std::string CommunicationFileXml(int port);

// The reply document as GBK bytes.
std::string BuildResponseDocument(const ReplyDocument& document);
// 200 with HAS_BODY 1, CREATE_DATE and the document.
Reply BodyReply(const ReplyDocument& document, const std::string& createDate = "2026-12-13 10:20:30");
// 200 with HAS_BODY 0, RETURNCODE, ERRMSG (Base64 of the GBK text) and CREATE_DATE.
Reply HeadOnlyReply(const std::string& returnCode, const std::string& errMsgUtf8,
                    const std::string& createDate = "2026-12-13 10:20:30");
// Base64 of bytes; GBK <-> UTF-8.
std::string Base64(const std::string& bytes);
std::string Utf8ToGbk(const std::string& utf8);
std::string GbkToUtf8(const std::string& gbk);

// What is wrong with a received exchange as the client must send it (head
// lines, multipart part, document); empty when nothing is.
std::string CheckRequest(const ReceivedRequest& request);

// How a package file is served.
struct FileOptions {
  enum class Ranges { Honour, Ignore, WrongStart };
  // Honour: 206 with the asked bytes; Ignore: 200 with the whole file;
  // WrongStart: 206 whose Content-Range starts one byte after the asked one.
  Ranges ranges = Ranges::Honour;
  int status = 0;              // not 0: every request gets this status
  std::string lastModified;    // Last-Modified text; none when empty
  long long headLength = -1;   // Content-Length of HEAD answers (-1: the file's)
  long long cutAt = -1;        // GET bodies end (connection closed) at this file offset
  int cutTimes = -1;           // how many GETs are cut (-1: all)
  int chunkDelayMs = 0;        // pause after every 64 KiB sent
  // Not -1: GET bodies go on past this file offset one byte every 200 ms
  // (a link that never stalls) until Release() is called, then as before.
  long long holdAt = -1;
  // Not 0: a HEAD (what a downloader asks before the bytes; a probe of the
  // address asks with GET) is answered once the server has taken this many
  // exchanges in all.
  int headAfterExchanges = 0;
};

// A package file request as the server received it.
struct FileRequest {
  std::string method, path, range, authorization;
};

class FakeUpgradeServer {
 public:
  FakeUpgradeServer();
  // HTTPS with this certificate and key (PEM files).
  FakeUpgradeServer(const std::string& certFile, const std::string& keyFile);
  ~FakeUpgradeServer();  // Stop
  FakeUpgradeServer(const FakeUpgradeServer&) = delete;
  FakeUpgradeServer& operator=(const FakeUpgradeServer&) = delete;

  // Serves on `port` (0: any free port) on a thread of its own; the port.
  // Throws a toolargs::StartError naming the port when another socket
  // listens there (the port is never shared).
  int Start(int port = 0);
  void Stop();
  int Port() const { return FPort; }
  bool Secure() const { return FSecure; }

  // The answer to every exchange, or to the next ones in turn (the last
  // queued reply then stays).
  void SetReply(Reply reply);
  void QueueReplies(std::vector<Reply> replies);
  // Answers each exchange by what it asks (a server that offers by the
  // versions it is told); while set, the replies above are not used.
  void SetReplyFunction(std::function<Reply(const ReceivedRequest&)> choose);
  // Lets every held reply (waiting now or later) go, and file bodies on
  // past their holdAt at their pace.
  void Release();
  void SetProbeDelay(std::chrono::milliseconds delay) { FProbeDelayMs = delay.count(); }
  void SetProbeStatus(int status) { FProbeStatus = status; }
  // A file served at `path` ("/p/a.dat").
  void AddFile(const std::string& path, std::string bytes);
  void AddFile(const std::string& path, std::string bytes, FileOptions options);
  void SetFileOptions(const std::string& path, FileOptions options);
  // `path` answers `status` with Location `location`.
  void AddRedirect(const std::string& path, const std::string& location, int status = 302);
  std::vector<FileRequest> FileRequests();
  void ClearFileRequests();

  std::vector<ReceivedRequest> Requests();
  int Exchanges() const { return FExchanges.load(); }
  int Probes() const { return FProbes.load(); }
  std::string LastProbeUserAgent();
  // Lines of what was received, for the program's log.
  void SetLogSink(std::function<void(const std::string&)> sink);

 private:
  void Install();
  bool Delay(long long ms);  // false when stopped meanwhile
  bool Released();           // Release() was called

  std::unique_ptr<httplib::Server> FServer;
  bool FSecure = false;
  std::thread FThread;
  int FPort = 0;
  std::atomic<long long> FProbeDelayMs{0};
  std::atomic<int> FProbeStatus{200};
  std::atomic<int> FExchanges{0}, FProbes{0};
  std::mutex FLock;  // the fields below
  std::condition_variable FStopped;
  bool FStopping = false;
  bool FReleased = false;
  std::vector<Reply> FReplies{Reply{}};
  std::function<Reply(const ReceivedRequest&)> FChooseReply;
  std::map<std::string, std::shared_ptr<const std::string>> FFiles;  // shared with running answers
  std::map<std::string, FileOptions> FFileOptions;
  std::map<std::string, std::pair<std::string, int>> FRedirects;
  std::vector<FileRequest> FFileRequests;
  bool ServeFile(const std::string& method, const std::string& path, const std::string& range,
                 const std::string& authorization, void* response);
  std::vector<ReceivedRequest> FRequests;
  std::string FLastProbeAgent;
  std::function<void(const std::string&)> FLog;
};

}  // namespace fakeupgrade
