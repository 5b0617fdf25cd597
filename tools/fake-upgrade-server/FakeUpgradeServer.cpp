/*
 * Plays the server side of an upgrade exchange and lets a test choose each fault a client should
 * meet. A POST is turned into a ReceivedRequest, recorded, and answered with a Reply picked by a
 * function or taken from a queue; a GET or HEAD goes first to ServeFile and counts as a probe when
 * no file or redirect has its path. Handlers run on the HTTP library's threads, so they copy what
 * they need under FLock and do their waiting on FStopped, which Stop, Release and a finished
 * exchange notify. Set up replies and files, then call Start; Stop ends the pending waits before
 * it joins the thread. The free functions build the GBK documents for replies and check what a
 * client sent.
 */
#include "FakeUpgradeServer.h"

#include <httplib.h>
#include <iconv.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <cctype>
#include <regex>
#include <stdexcept>

#include "ToolArgs.h"

namespace fakeupgrade {

namespace {

// Converts without ever failing on bad input: iconv moves in, dst and both counters itself, so
// after an error the loop resumes at the byte it stopped on. One '?' is written per skipped byte,
// so one unconvertible character can leave several. Only a missing converter throws.
std::string Convert(const std::string& text, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv");
  // Four output bytes per input byte is ample both ways: a GBK character of two bytes becomes at
  // most three or four in UTF-8, and GBK is not longer than UTF-8. outLeft at the end tells how
  // much to trim.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &dst, &outLeft) == static_cast<size_t>(-1)) {
      if (outLeft == 0) break;
      // An invalid byte: keep a '?' and go on.
      *dst++ = '?';
      --outLeft;
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Works byte by byte, which is right for UTF-8 because bytes of multi-byte characters are all
// above 0x7F and cannot match a markup character. The single quote is left as it is, since the
// attributes written here stand in double quotes.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed: toupper is undefined for negative values, which bytes
  // above 0x7F become where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Compares case-sensitively, so a head line sent in another case counts as absent. The first of
// several equal names wins. An empty value looks the same as a missing line; CheckRequest has its
// own lambda to tell them apart.
std::string ReceivedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

std::string Base64(const std::string& bytes) {
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating zero that needs the extra byte. For 5 bytes: 4 * (7 / 3) + 1 = 9 allocated, 8
  // returned by the call and kept by the resize.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Utf8ToGbk(const std::string& utf8) { return Convert(utf8, "UTF-8", "GBK"); }
std::string GbkToUtf8(const std::string& gbk) { return Convert(gbk, "GBK", "UTF-8"); }

std::string CommunicationFileXml(int port) {
  return "<R><COMMUNICATIONS><COMMUNICATION><NAME>AUTHCOMMUNICATION</NAME><TIMEOUT>5000</TIMEOUT>"
         "<COMMUNTYPE>3</COMMUNTYPE><SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>" +
         std::to_string(port) +
         "</PORT><SERVERACTION>sqsj/service</SERVERACTION></S></SERVERS></COMMUNICATION>"
         "</COMMUNICATIONS></R>";
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half of each byte first, with leading zeros kept: 0x0A becomes "0a". MD5 therefore always
  // gives 32 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// SIZE and MD5 are computed from the same bytes, so they agree with the file only if those bytes
// are also given to AddFile. Attribute values are escaped, but children goes in as raw XML and
// must be well-formed already.
std::string PackageItemXml(const PackageItem& item) {
  return "<P CODE=\"" + Escape(item.code) + "\" HAS_UPDATE=\"" + Escape(item.hasUpdate) + "\" FORCED=\"" +
         Escape(item.forced) + "\" SIZE=\"" + std::to_string(item.bytes.size()) + "\" START_VERSION=\"" +
         Escape(item.startVersion) + "\" END_VERSION=\"" + Escape(item.endVersion) + "\" MD5=\"" +
         Md5Hex(item.bytes) + "\" DOWNLOAD_TYPE=\"" + Escape(item.downloadType) + "\" INSTALL_TYPE=\"" +
         Escape(item.installType) + "\" UPDATEURL=\"" + Escape(item.updateUrl) + "\" OTHERURL=\"" +
         Escape(item.otherUrl) + "\">" + item.children + "</P>";
}

// Assembles everything in UTF-8 and converts once at the end. items, extraItems and mapItems are
// inserted as raw XML; the other texts are escaped. An encoded EXTEND is turned into GBK before
// Base64, because the final conversion sees only its ASCII characters and would not touch the text
// inside.
std::string BuildResponseDocument(const ReplyDocument& d) {
  const bool current = d.version == "V2.0";
  std::string xml = "<?xml version=\"1.0\" encoding=\"GBK\"?><SQSJRESPONSE><VERSION>" + Escape(d.version) +
                    "</VERSION><BODY><RETURN CODE=\"" + Escape(d.code) + "\" ERRMSG=\"" + Escape(d.errMsg) +
                    "\"/><SJXX>" + d.items + "</SJXX>";
  // The version decides the name of the second list: "V2.0" gives FBWJ, any other text MYDDCXX.
  const char* extra = current ? "FBWJ" : "MYDDCXX";
  xml += std::string("<") + extra + ">" + d.extraItems + "</" + extra + ">";
  if (!d.extend.empty())
    xml += std::string("<EXTEND ENCODE=\"") + (d.extendEncoded ? "true" : "false") + "\">" +
           (d.extendEncoded ? Base64(Utf8ToGbk(d.extend)) : Escape(d.extend)) + "</EXTEND>";
  if (!d.mapItems.empty()) xml += "<MAP>" + d.mapItems + "</MAP>";
  xml += "</BODY></SQSJRESPONSE>";
  return Utf8ToGbk(xml);
}

Reply BodyReply(const ReplyDocument& document, const std::string& createDate) {
  Reply reply;
  reply.headLines = {{"HAS_BODY", "1"}, {"CREATE_DATE", createDate}};
  reply.body = BuildResponseDocument(document);
  return reply;
}

Reply HeadOnlyReply(const std::string& returnCode, const std::string& errMsgUtf8, const std::string& createDate) {
  Reply reply;
  // ERRMSG travels in a head line, so its GBK bytes are wrapped in Base64 to stay plain ASCII
  // without line breaks.
  reply.headLines = {{"HAS_BODY", "0"},
                     {"RETURNCODE", returnCode},
                     {"ERRMSG", Base64(Utf8ToGbk(errMsgUtf8))},
                     {"CREATE_DATE", createDate}};
  return reply;
}

// Tests run from head lines to multipart part to document, and the first failure is returned, so
// later problems stay unseen until it is gone. The result is only logged by the POST handler; it
// does not change the reply.
std::string CheckRequest(const ReceivedRequest& r) {
  const auto has = [&r](const std::string& name) {
    for (const auto& header : r.headers)
      if (header.first == name) return true;
    return false;
  };
  const std::pair<const char*, const char*> fixed[] = {
      {"ACTIONCODE", "5002"}, {"HAS_BODY", "1"}, {"IS_CRYPT", "0"}, {"IS_COMPRESS", "0"}, {"RESERVE_HEAD", "tdp"}};
  for (const auto& [name, value] : fixed)
    if (r.Header(name) != value) return std::string("head line ") + name + " is \"" + r.Header(name) + "\"";
  // The HTTP parser drops head lines with an empty value, so ZCBM (usually
  // empty) and an empty SWJG_DM cannot be told from missing ones here.
  for (const char* name : {"SENDER", "JKVERSION", "CREATE_DATE"})
    if (!has(name)) return std::string("head line ") + name + " missing";
  if (r.Header("CREATE_DATE").empty()) return "CREATE_DATE empty";
  // The last part needs at least three digits: "V2.0.001" passes, "V2.0.01" does not. regex_match
  // covers the whole value, so trailing text fails too.
  if (!std::regex_match(r.Header("JKVERSION"), std::regex(R"(V\d+\.\d+\.\d{3,})")))
    return "JKVERSION is \"" + r.Header("JKVERSION") + "\"";
  const std::string sender = r.Header("SENDER");
  if (Upper(sender) != sender) return "SENDER not upper-cased";
  if (!r.multipart || r.fileParts != 1 || r.fieldName != "File0") return "not one multipart file part File0";
  if (r.fileName.empty() || r.fileName.front() != '/') return "file name is not a full path: " + r.fileName;
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"GBK\"?><SQSJREQUEST>";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  if (r.document.rfind(declaration, 0) != 0) return "document does not begin with the GBK declaration";
  if (r.document.find_first_of("\r\n") != std::string::npos) return "document holds line breaks";
  // The parser is handed UTF-8 and told so explicitly, because the document still declares GBK, an
  // encoding pugixml does not decode.
  const std::string utf8 = GbkToUtf8(r.document);
  pugi::xml_document doc;
  if (!doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8))
    return "document is not XML";
  const pugi::xml_node root = doc.child("SQSJREQUEST");
  if (std::string(root.child_value("VERSION")) != "V1.0") return "VERSION is not V1.0";
  const pugi::xml_node body = root.child("BODY");
  std::vector<std::string> names;
  for (const pugi::xml_node child : body.children()) names.emplace_back(child.name());
  static const std::vector<std::string> order = {"NSRSBH", "KHLX", "ACTIONCODE", "MYDGXSJ", "ALERT", "EXTEND", "PRODUCTS"};
  // at only moves forward through order, so elements may be left out but not swapped. NSRSBH,
  // ACTIONCODE, EXTEND passes by stepping over KHLX; with KHLX after ACTIONCODE the search runs to
  // the end and fails. Which elements are mandatory is tested separately below.
  size_t at = 0;
  for (const std::string& name : names) {
    while (at < order.size() && order[at] != name) ++at;
    if (at == order.size()) return "BODY element " + name + " out of order or unknown";
  }
  // The update-URL request carries neither an alert nor a time stamp.
  for (const char* absent : {"MYDGXSJ", "ALERT"})
    if (body.child(absent)) return std::string("BODY holds ") + absent;
  for (const char* required : {"NSRSBH", "KHLX", "ACTIONCODE", "EXTEND"})
    if (!body.child(required)) return std::string("BODY lacks ") + required;
  // SENDER arrives in GBK while body was parsed from UTF-8, so the head line is converted before
  // comparing.
  if (std::string(body.child_value("NSRSBH")) != GbkToUtf8(sender)) return "NSRSBH differs from SENDER";
  if (std::string(body.child_value("ACTIONCODE")) != "5002") return "ACTIONCODE is not 5002";
  if (std::string(body.child_value("EXTEND")).find("serverip=http") == std::string::npos)
    return "EXTEND lacks serverip=";
  // Without PRODUCTS the null node has no children and the loop is skipped, so the element is
  // optional. Each product must have exactly these four attributes in this order, as the vectors
  // are compared whole.
  for (const pugi::xml_node product : body.child("PRODUCTS").children()) {
    std::vector<std::string> attributes;
    for (const pugi::xml_attribute a : product.attributes()) attributes.emplace_back(a.name());
    if (std::string(product.name()) != "PRODUCT" ||
        attributes != std::vector<std::string>{"CODE", "TYPE", "VERSION", "FBWJMD5"} ||
        std::string(product.attribute("TYPE").value()) != "001")
      return "PRODUCT element malformed";
  }
  return {};
}

FakeUpgradeServer::FakeUpgradeServer() : FServer(std::make_unique<httplib::Server>()) { Install(); }

FakeUpgradeServer::FakeUpgradeServer(const std::string& certFile, const std::string& keyFile)
    : FServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), FSecure(true) {
  // A certificate or key that cannot be loaded shows only in is_valid, so it is tested here before
  // any handler is installed.
  if (!FServer->is_valid()) throw std::runtime_error("cannot load " + certFile);
  Install();
}

// Stop must run before the members go: destroying a thread that is still joinable would terminate
// the program, and the handlers use the fields through this.
FakeUpgradeServer::~FakeUpgradeServer() { Stop(); }

// Sleeps on the condition variable instead of the clock so that Stop can cut it short. Other
// notifications just recheck FStopping and wait on. Takes FLock, so the caller must not hold it;
// zero or negative times return true at once without looking at FStopping.
bool FakeUpgradeServer::Delay(long long ms) {
  if (ms <= 0) return true;
  std::unique_lock lock(FLock);
  return !FStopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStopping; });
}

// Takes FLock as well; the file sender calls it for pieces past holdAt, outside any lock.
bool FakeUpgradeServer::Released() {
  const std::lock_guard lock(FLock);
  return FReleased;
}

void FakeUpgradeServer::Install() {
  FServer->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    ReceivedRequest r;
    r.path = request.path;
    // The query is cut from the raw target, which keeps its percent-encoding as sent.
    const size_t q = request.target.find('?');
    if (q != std::string::npos) r.query = request.target.substr(q + 1);
    for (const auto& header : request.headers) r.headers.emplace_back(header.first, header.second);
    r.userAgent = request.get_header_value("User-Agent");
    r.multipart = request.is_multipart_form_data();
    // Parts without a file name are plain form fields and are passed over. All file parts are
    // counted, but only the first is described, which lets CheckRequest report a surplus.
    for (const auto& [name, file] : request.files) {
      if (file.filename.empty()) continue;
      if (++r.fileParts == 1) {
        r.fieldName = name;
        r.fileName = file.filename;
        r.contentType = file.content_type;
        r.document = file.content;
      }
    }
    Reply reply;
    std::function<void(const std::string&)> log;
    {
      // Recording, choosing and counting happen in one locked step, so simultaneous exchanges each
      // take their own queued reply. The reply function runs inside this lock and must not call
      // members that take FLock, or it would deadlock.
      const std::lock_guard lock(FLock);
      FRequests.push_back(r);
      if (FChooseReply) {
        reply = FChooseReply(r);
      } else {
        // FReplies is never empty, so front is valid. The last entry is not erased: with A and B
        // queued, the exchanges get A, B, B and so on.
        reply = FReplies.front();
        if (FReplies.size() > 1) FReplies.erase(FReplies.begin());
      }
      log = FLog;
      ++FExchanges;  // under the lock: a HEAD waiting for the count is woken below
    }
    // Wakes HEAD requests in ServeFile that wait for FExchanges to reach their count.
    FStopped.notify_all();
    if (log) {
      const std::string problem = CheckRequest(r);
      log("POST " + request.target + " SENDER=" + r.Header("SENDER") + " file=" + r.fileName +
          (problem.empty() ? " ok" : " problem: " + problem));
      log("  " + GbkToUtf8(r.document));
    }
    if (!Delay(reply.delayMs)) return;
    // The hold comes after the delay, and a reply whose Release came earlier passes straight
    // through.
    if (reply.held) {
      std::unique_lock lock(FLock);
      FStopped.wait(lock, [this] { return FStopping || FReleased; });
      if (FStopping) return;
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headLines) response.set_header(name, value);
    if (reply.dripMs > 0 && !reply.body.empty()) {
      // The provider runs after this handler has returned, so the body lives in a shared pointer
      // that the lambda owns.
      const auto body = std::make_shared<const std::string>(std::move(reply.body));
      response.set_content_provider(body->size(), "application/octet-stream",
                                    [this, body, drip = reply.dripMs](size_t offset, size_t, httplib::DataSink& sink) {
                                      // Waits before each byte, so a 3-byte body with dripMs 100
                                      // takes about 300 ms. The library calls again with the next
                                      // offset until the announced size is reached; false breaks
                                      // the answer off when the server stops.
                                      if (!Delay(drip)) return false;
                                      return sink.write(body->data() + offset, 1);
                                    });
      return;
    }
    response.set_content(reply.body, "application/octet-stream");
  });
  // The library sends HEAD requests through the GET handlers too, which is why the method is
  // passed on to ServeFile.
  FServer->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    if (ServeFile(request.method, request.path, request.get_header_value("Range"),
                  request.get_header_value("Authorization"), &response))
      return;
    {
      const std::lock_guard lock(FLock);
      FLastProbeAgent = request.get_header_value("User-Agent");
    }
    // Counted before the delay, so a probe that is still waiting, or that the client gives up on,
    // already shows in Probes.
    ++FProbes;
    if (!Delay(FProbeDelayMs.load())) return;
    response.status = FProbeStatus.load();
    response.set_content("probe", "text/plain");
  });
}

int FakeUpgradeServer::Start(int port) {
  FServer->set_read_timeout(30, 0);
  FServer->set_write_timeout(30, 0);
  FPort = toolargs::BindAlone(*FServer, port);
  // listen_after_bind blocks for as long as the server runs, hence the thread. The port is already
  // bound by then, so a port conflict is thrown to the caller of Start and not lost in the thread.
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  // Polls for up to about 5 seconds, so that a caller may connect as soon as Start returns.
  for (int i = 0; i < 5000 && !FServer->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!FServer->is_running()) {
    Stop();
    throw std::runtime_error("the server did not start");
  }
  return FPort;
}

// The order matters: handlers asleep in a delay or hold must be woken first, since the join waits
// for the listener to finish with them. May be called again, as the destructor does. FStopping is
// never reset, so an object serves for one run only.
void FakeUpgradeServer::Stop() {
  {
    const std::lock_guard lock(FLock);
    FStopping = true;
  }
  FStopped.notify_all();
  if (FServer) FServer->stop();
  if (FThread.joinable()) FThread.join();
}

void FakeUpgradeServer::SetReply(Reply reply) {
  const std::lock_guard lock(FLock);
  FReplies = {std::move(reply)};
}

void FakeUpgradeServer::QueueReplies(std::vector<Reply> replies) {
  // An empty list is ignored to keep FReplies filled, which the POST handler relies on.
  if (replies.empty()) return;
  const std::lock_guard lock(FLock);
  FReplies = std::move(replies);
}

// An empty function switches back to the queued replies, which stay untouched meanwhile.
void FakeUpgradeServer::SetReplyFunction(std::function<Reply(const ReceivedRequest&)> choose) {
  const std::lock_guard lock(FLock);
  FChooseReply = std::move(choose);
}

// Lasting: FReleased is never cleared, so later holds do not take effect either. The notification
// wakes held replies; file bodies notice it by asking Released before their next piece.
void FakeUpgradeServer::Release() {
  {
    const std::lock_guard lock(FLock);
    FReleased = true;
  }
  FStopped.notify_all();
}

void FakeUpgradeServer::AddFile(const std::string& path, std::string bytes) {
  const std::lock_guard lock(FLock);
  // Puts in a new shared string instead of changing the old one, so a download under way finishes
  // with the bytes it began with. Options set earlier for the path stay in force.
  FFiles[path] = std::make_shared<const std::string>(std::move(bytes));
}

std::vector<ReceivedRequest> FakeUpgradeServer::Requests() {
  const std::lock_guard lock(FLock);
  return FRequests;
}

std::string FakeUpgradeServer::LastProbeUserAgent() {
  const std::lock_guard lock(FLock);
  return FLastProbeAgent;
}

// The sink is called from handler threads, possibly several at once, and for redirects while FLock
// is held. It must therefore not call members that take FLock.
void FakeUpgradeServer::SetLogSink(std::function<void(const std::string&)> sink) {
  const std::lock_guard lock(FLock);
  FLog = std::move(sink);
}

}  // namespace fakeupgrade

namespace fakeupgrade {

// Bytes and options change under one lock, so no request sees the new file with the old options.
void FakeUpgradeServer::AddFile(const std::string& path, std::string bytes, FileOptions options) {
  const std::lock_guard lock(FLock);
  FFiles[path] = std::make_shared<const std::string>(std::move(bytes));
  FFileOptions[path] = std::move(options);
}

// May come before AddFile for the same path. It also restarts the count in cutTimes.
void FakeUpgradeServer::SetFileOptions(const std::string& path, FileOptions options) {
  const std::lock_guard lock(FLock);
  FFileOptions[path] = std::move(options);
}

void FakeUpgradeServer::AddRedirect(const std::string& path, const std::string& location, int status) {
  const std::lock_guard lock(FLock);
  FRedirects[path] = {location, status};
}

std::vector<FileRequest> FakeUpgradeServer::FileRequests() {
  const std::lock_guard lock(FLock);
  return FFileRequests;
}

void FakeUpgradeServer::ClearFileRequests() {
  const std::lock_guard lock(FLock);
  FFileRequests.clear();
}

// Returns false only when the path has neither file nor redirect, which makes the request a probe.
// A redirect wins over a file at the same path. Everything needed later is copied under the lock,
// so long transfers do not block other requests.
bool FakeUpgradeServer::ServeFile(const std::string& method, const std::string& path, const std::string& range,
                                  const std::string& authorization, void* out) {
  auto& response = *static_cast<httplib::Response*>(out);
  std::shared_ptr<const std::string> bytes;
  FileOptions options;
  std::function<void(const std::string&)> log;
  {
    const std::lock_guard lock(FLock);
    const auto redirect = FRedirects.find(path);
    const auto file = FFiles.find(path);
    if (redirect == FRedirects.end() && file == FFiles.end()) return false;
    FFileRequests.push_back({method, path, range, authorization});
    log = FLog;
    if (redirect != FRedirects.end()) {
      response.status = redirect->second.second;
      response.set_header("Location", redirect->second.first);
      if (log) log(method + " " + path + " -> " + redirect->second.first);
      return true;
    }
    bytes = file->second;
    auto& stored = FFileOptions[path];
    // The copy is taken before the count goes down, so this request still sees its own turn. With
    // cutTimes 1 the first GET works with 1 and is cut; the next copies 0 and is sent whole. A
    // negative count is never lowered and cuts every GET.
    options = stored;
    if (method == "GET" && stored.cutAt >= 0 && stored.cutTimes > 0) --stored.cutTimes;
  }
  if (log) log(method + " " + path + (range.empty() ? "" : " Range: " + range));
  if (method == "HEAD" && options.headAfterExchanges > 0) {
    std::unique_lock lock(FLock);
    // Counts all exchanges since the server was created, not those after this HEAD. With
    // headAfterExchanges 2 and one POST so far, it waits for the second. Stopping ends the wait
    // with 503.
    FStopped.wait(lock, [&] { return FStopping || FExchanges.load() >= options.headAfterExchanges; });
    if (FStopping) {
      response.status = 503;
      return true;
    }
  }
  if (options.status != 0) {
    response.status = options.status;
    response.set_content("status " + std::to_string(options.status), "text/plain");
    return true;
  }
  if (!options.lastModified.empty()) response.set_header("Last-Modified", options.lastModified);
  const long long size = static_cast<long long>(bytes->size());
  if (method == "HEAD") {
    const long long announced = options.headLength >= 0 ? options.headLength : size;
    // A provider is used because it lets the announced length differ from the real one. A HEAD
    // answer has no body, so the lambda has nothing to deliver.
    response.set_content_provider(static_cast<size_t>(announced), "application/octet-stream",
                                  [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  }
  // "bytes=a-" or "bytes=a-b" (one range only).
  long long from = 0, to = size - 1;
  bool ranged = false;
  // For a 150-byte file, "bytes=100-" gives 100 to 149 and "bytes=100-199" is cut to the same. A
  // suffix form such as "bytes=-50" has its dash at position 0, stays unranged and gets the whole
  // file.
  if (range.rfind("bytes=", 0) == 0) {
    const std::string spec = range.substr(6);
    const size_t dash = spec.find('-');
    if (dash != std::string::npos && dash > 0) {
      from = std::atoll(spec.substr(0, dash).c_str());
      if (dash + 1 < spec.size()) to = std::min(size - 1, std::atoll(spec.substr(dash + 1).c_str()));
      ranged = true;
    }
  }
  const long long cutAt = options.cutTimes != 0 ? options.cutAt : -1;
  const int delay = options.chunkDelayMs;
  const long long holdAt = options.holdAt;
  // Sends file bytes [begin, end) in 64 KiB pieces, breaking off at cutAt;
  // past holdAt one byte at a time until released.
  auto sender = [this, bytes, cutAt, delay, holdAt](long long begin, long long end, httplib::DataSink& sink) {
    for (long long at = begin; at < end;) {
      if (cutAt >= 0 && at >= cutAt) return false;
      long long n = std::min<long long>(65536, end - at);
      if (cutAt >= 0) n = std::min(n, cutAt - at);
      const bool held = holdAt >= 0 && at >= holdAt && !Released();
      if (held) n = 1;
      // Ends a piece at holdAt when that lies ahead, so the slow stretch begins at that very byte
      // and not up to 64 KiB later.
      if (holdAt > at) n = std::min(n, holdAt - at);
      if (!sink.write(bytes->data() + at, static_cast<size_t>(n))) return false;
      at += n;
      if (held ? !Delay(200) : delay > 0 && !Delay(delay)) return false;
    }
    return true;
  };
  if (ranged && from >= size) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return true;
  }
  if (!ranged) {
    response.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                  [sender](size_t offset, size_t length, httplib::DataSink& sink) {
                                    if (!sender(static_cast<long long>(offset),
                                                static_cast<long long>(offset + length), sink))
                                      return false;
                                    return true;
                                  });
    return true;
  }
  // Ranged answers are chunked: the library leaves their status and
  // Content-Range alone.
  long long begin = 0, end = size;
  if (options.ranges == FileOptions::Ranges::Ignore) {
    response.status = 200;
  } else if (options.ranges == FileOptions::Ranges::Honour) {
    // An end past the file is cut to its last byte.
    begin = from;
    // to is the last byte included, as in the header, while the sender expects an end one past it:
    // 0-99 becomes [0, 100).
    end = to + 1;
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" + std::to_string(to) + "/" +
                                             std::to_string(size));
  } else {
    // Header and body shift together: asked for 100-199, the answer announces and sends 101-199.
    // The limit keeps begin from passing the end of the file.
    begin = std::min(from + 1, size);
    end = to + 1;
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" + std::to_string(to) + "/" +
                                             std::to_string(size));
  }
  // One call sends the whole range, so the offset is ignored. done writes the closing chunk; on a
  // cut it is left out, which lets the client see that the body is incomplete.
  response.set_chunked_content_provider("application/octet-stream",
                                        [sender, begin, end](size_t, httplib::DataSink& sink) {
                                          if (!sender(begin, end, sink)) return false;
                                          sink.done();
                                          return true;
                                        });
  return true;
}

}  // namespace fakeupgrade
