/*
 * Runs a local HTTP or HTTPS server that checks each fetch and receipt, records every request and
 * answers from queues or stored data that a test fills in. The routes lead to one handler, which
 * records the request, checks its shape and then its identity, and picks a reply while holding
 * FLock. Holding back and delaying happen after that lock is released, so a slow answer does not
 * block other requests or the test's own calls. Start must come before BaseUrl, since the port is
 * known only then; Stop wakes held fetches before it joins the server thread.
 */
#include "FakeMessageServer.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>
#include <stdexcept>

#include "ToolArgs.h"

namespace fakeserver {

namespace {

std::string DigestHex(const EVP_MD* kind, const std::string& text, bool upper) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, kind, nullptr);
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string hex;
  // Each byte gives two digits, high half first: 0x3F becomes "3f" or "3F". A 20-byte SHA-1 digest
  // thus gives 40 characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xF];
  }
  return hex;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict form decoding: "%XX" only ("+" stays a plus: our client encodes
// spaces as %20, and a raw "+" would mean the value was not encoded).
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" or a malformed "%zz" is copied as it
    // stands rather than rejected.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at "&" and at the first "=" before decoding, so an encoded %26 or %3D stays part of its
// name or value. In "a=b=c" the value is "b=c"; a field without "=" gets an empty value.
std::multimap<std::string, std::string> ParseForm(const std::string& body) {
  std::multimap<std::string, std::string> params;
  size_t start = 0;
  // The bound is inclusive, so "a=1&" also yields a last field with an empty name and value. An
  // empty body yields no fields at all.
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos)
      params.emplace(PercentDecode(pair), "");
    else
      params.emplace(PercentDecode(pair.substr(0, eq)), PercentDecode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return params;
}

bool SameName(const std::string& a, const std::string& b) {
  // The size comparison comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string FailureBody(const std::string& why) {
  return Json{{"success", false}, {"messageCode", "400"}, {"message", why}}.dump();
}

// The whole text must be one number in range: "12x", " 12", "+12", an empty string and an
// overflowing value all give the fallback.
long long NumberOr(const std::string& text, long long otherwise) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : otherwise;
}

}  // namespace

std::string OpenSslSha1Upper(const std::string& text) { return DigestHex(EVP_sha1(), text, true); }
std::string OpenSslMd5Lower(const std::string& text) { return DigestHex(EVP_md5(), text, false); }

Json DemoMessage(long long msgId, const std::string& text) {
  return Json{{"msgId", msgId},          {"bizType", "demo.notice"}, {"content", text},
              {"contentType", "1"},      {"notifyStyle", "1"},       {"sendTime", "2026-12-13 09:00:00"},
              {"expireTime", "2027-12-31 00:00:00"}, {"top", "false"}};
}

// Walks all headers because the map's own lookup is case-sensitive. A missing header and an empty
// one both give an empty string; HasHeader tells them apart.
std::string Recorded::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (SameName(key, name)) return value;
  return {};
}

bool Recorded::HasHeader(const std::string& name) const {
  for (const auto& entry : headers)
    if (SameName(entry.first, name)) return true;
  return false;
}

// Unlike header names, field names must match exactly. When a field is repeated, which of its
// values comes back is not specified.
std::string Recorded::Param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Recorded::HasParam(const std::string& name) const { return params.count(name) > 0; }

FakeMessageServer::FakeMessageServer(std::optional<ServerConsumer> consumer, const std::string& certFile,
                                     const std::string& keyFile) {
  if (consumer) FConsumers.push_back(*consumer);
  if (!certFile.empty()) {
    FServer = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    FSecure = true;
  } else {
    FServer = std::make_unique<httplib::Server>();
  }
  // The handler keeps a pointer to this object, so the object must stay in place while requests
  // are served. One handler takes both methods on every path, which lets Handle report unknown
  // requests too.
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { Handle(request, response); };
  FServer->Post(R"(/.*)", handler);
  FServer->Get(R"(/.*)", handler);
}

FakeMessageServer::~FakeMessageServer() { Stop(); }

// The port is bound on the calling thread, so a bind error reaches the caller and FPort is set
// before the serving thread exists. The call returns only once the accept loop runs, or throws
// after 5000 waits of at least 1 ms.
int FakeMessageServer::Start(int port) {
  FPort = toolargs::BindAlone(*FServer, port);
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  // The socket listens already; connections wait until the loop accepts.
  for (int waited = 0; !FServer->is_running(); ++waited) {
    if (waited == 5000) throw std::runtime_error("fake message server: the accept loop did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return FPort;
}

// May be called more than once, as the destructor calls it again: the thread is joined only while
// joinable. FStopping stays set, so no fetch is held afterwards.
void FakeMessageServer::Stop() {
  {
    const std::lock_guard lock(FLock);
    FStopping = true;  // held fetches are let go: the server's threads end
  }
  // Must come before the join: a fetch still waiting in Handle would keep its server thread, and
  // with it the join, from finishing.
  FFetchLimitChanged.notify_all();
  FServer->stop();
  if (FThread.joinable()) FThread.join();
}

std::string FakeMessageServer::BaseUrl() const {
  return std::string(FSecure ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort) + "/";
}

// The limit changes under the lock so that a fetch about to wait cannot miss it. All waiters are
// woken because each compares its own number with the new limit.
void FakeMessageServer::AnswerFetchesUpTo(std::optional<int> count) {
  {
    const std::lock_guard lock(FLock);
    FAnsweredFetches = count;
  }
  FFetchLimitChanged.notify_all();
}

// Adding the first consumer to a server built without one turns the identity checks on.
void FakeMessageServer::AddConsumer(const ServerConsumer& consumer) {
  const std::lock_guard lock(FLock);
  FConsumers.push_back(consumer);
}

void FakeMessageServer::AddMessage(Json message) {
  const std::lock_guard lock(FLock);
  FMessages.push_back(std::move(message));
}

void FakeMessageServer::QueueFetch(Reply reply) {
  const std::lock_guard lock(FLock);
  FFetchReplies.push_back(std::move(reply));
}

// The text is pasted in unparsed, so it must be a complete JSON array such as [] for the answer to
// be valid JSON.
void FakeMessageServer::QueueBatch(const std::string& dataArrayJson) {
  QueueFetch({200, R"({"success":true,"messageCode":"200","message":"","data":)" + dataArrayJson + "}"});
}

void FakeMessageServer::QueueFeedback(Reply reply) {
  const std::lock_guard lock(FLock);
  FFeedbackReplies.push_back(std::move(reply));
}

void FakeMessageServer::SetFeedbackAnswer(Json answer) {
  const std::lock_guard lock(FLock);
  FFeedbackAnswer = std::move(answer);
}

// The key is the part after "/files/", without a leading slash: "a/b.bin" is served at
// /files/a/b.bin. Giving a path again replaces the entry, its remaining failures included.
void FakeMessageServer::ServeFile(const std::string& path, ServedFile file) {
  const std::lock_guard lock(FLock);
  FFiles[path] = std::move(file);
}

std::vector<Recorded> FakeMessageServer::Requests() {
  const std::lock_guard lock(FLock);
  return FRequests;
}

// Works on the copy from Requests(), which takes FLock itself; the lock is not recursive, so this
// must not be called while holding it. The copy also makes moving the entries out harmless to the
// record.
std::vector<Recorded> FakeMessageServer::RequestsTo(const std::string& pathPrefix) {
  std::vector<Recorded> matching;
  for (auto& request : Requests())
    if (request.path.rfind(pathPrefix, 0) == 0) matching.push_back(std::move(request));
  return matching;
}

std::vector<std::string> FakeMessageServer::Violations() {
  const std::lock_guard lock(FLock);
  return FViolations;
}

// Compares the newest request of the login and guest paths by arrival time; on a tie the guest one
// wins. Rejected requests count too, since they are recorded before the check.
std::string FakeMessageServer::LastFeedbackPath() {
  const auto receipts = RequestsTo("/v1/message/");
  const auto guests = RequestsTo("/v1/anonymous/message/");
  const Recorded* last = nullptr;
  for (const auto* list : {&receipts, &guests})
    if (!list->empty() && (last == nullptr || list->back().when >= last->when)) last = &list->back();
  return last ? last->path : std::string();
}

std::string FakeMessageServer::LastFeedbackBody() {
  const std::string path = LastFeedbackPath();
  const auto requests = Requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (it->path == path) return it->body;
  return {};
}

// Gives the raw body, still percent-encoded, of the newest request to either fetch path, whether
// it was accepted or not.
std::string FakeMessageServer::LastFetchForm() {
  const auto requests = Requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (it->path == "/v1/relative/message" || it->path == "/v1/anonymous/relative/message") return it->body;
  return {};
}

// Returns the first rule broken, or nullopt when the request passes. Identity comes last, so it is
// compared only for well-formed requests. The caller holds FLock, because CheckIdentity reads
// FConsumers.
std::optional<std::string> FakeMessageServer::Check(const Recorded& r, bool guest, bool feedback) {
  const std::string contentType = r.Header("Content-Type");
  if (feedback) {
    // The comparison is exact: a value with a charset parameter added is rejected.
    if (contentType != "application/json") return "feedback Content-Type " + contentType;
    if (r.body.size() < 2 || r.body.substr(r.body.size() - 2) != "\r\n") return "feedback body not ended by CR LF";
  } else {
    if (contentType != "application/x-www-form-urlencoded") return "fetch Content-Type " + contentType;
    if (r.Header("Accept-Charset") != "UTF-8") return "Accept-Charset missing";
    if (!r.HasParam("offset") || !r.HasParam("area")) return "offset or area missing";
    // The two fields must come together or not at all; either one alone is rejected.
    if (r.HasParam("receiverType") != r.HasParam("receivers")) return "receiverType without receivers";
  }
  if (r.Header("Accept-Language") != "zh-cn") return "Accept-Language";
  if (r.Header("User-Agent").rfind("Mozilla/4.0 (compatible; MSIE 8.0;", 0) != 0) return "User-Agent";
  if (!guest) {
    if (!r.HasHeader("token")) return "login request without token";
    for (const char* name : {"timestamp", "Appkey", "appId", "mac"})
      if (r.HasHeader(name)) return std::string("login request with header ") + name;
    if (!feedback && r.HasParam("mac")) return "login request with form mac";
  } else {
    if (r.HasHeader("token")) return "guest request with token";
    const std::string timestamp = r.Header("timestamp");
    // The empty case needs its own test, because a search for a non-digit finds nothing in an
    // empty string.
    if (timestamp.empty() || timestamp.find_first_not_of("0123456789") != std::string::npos)
      return "timestamp " + timestamp;
    if (!r.HasHeader("appId") || !r.HasHeader("Appkey")) return "guest request without appId or Appkey";
    if (!feedback && r.HasParam("appId")) return "guest request with form appId";
  }
  return CheckIdentity(r, guest, feedback);
}

std::optional<std::string> FakeMessageServer::CheckIdentity(const Recorded& r, bool guest, bool feedback) {
  if (FConsumers.empty()) return std::nullopt;
  std::string why;
  // One consumer that matches in full is enough. If none does, the reason describes the mismatch
  // with the last consumer tried, which need not be the closest one.
  for (const ServerConsumer& consumer : FConsumers) {
    if (!guest) {
      if (r.Header("token") != consumer.token) {
        why = "token " + r.Header("token");
      } else if (!feedback && r.Param("appId") != consumer.appId) {
        why = "form appId " + r.Param("appId");
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string timestamp = r.Header("timestamp");
    // The three parts are joined without separators: appId "a", secret "s" and timestamp "12" give
    // the digest of "as12". The timestamp is the text received, not a reformatted number.
    const std::string expected = OpenSslSha1Upper(consumer.appId + consumer.appSecret + timestamp);
    // A receipt's body is JSON, so its MAC travels in a header, while a fetch carries it as a form
    // field.
    const std::string mac = feedback ? r.Header("mac") : r.Param("mac");
    if (r.Header("appId") != consumer.appId) {
      why = "header appId " + r.Header("appId");
    } else if (r.Header("Appkey") != expected) {
      why = "Appkey " + r.Header("Appkey") + " expected " + expected;
    } else if (mac != consumer.mac) {
      why = std::string(feedback ? "header" : "form") + " mac " + mac;
    } else {
      return std::nullopt;
    }
  }
  return why;
}

void FakeMessageServer::Handle(const httplib::Request& request, httplib::Response& response) {
  Recorded recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.body = request.body;
  recorded.when = std::chrono::steady_clock::now();
  for (const auto& [key, value] : request.headers) recorded.headers.emplace(key, value);
  if (request.method == "POST" && request.get_header_value("Content-Type") == "application/x-www-form-urlencoded")
    recorded.params = ParseForm(request.body);

  // Group 1 takes part in the match only on guest paths, which is how guest receipts are told from
  // login ones below. The id may be negative.
  static const std::regex kFeedback(R"(/v1/(anonymous/)?message/(-?\d+)/feedback)");
  std::smatch match;
  const std::string path = request.path;
  const bool fetch =
      request.method == "POST" && (path == "/v1/relative/message" || path == "/v1/anonymous/relative/message");
  const bool feedback = request.method == "POST" && std::regex_match(path, match, kFeedback);
  // The number is taken before the check, so a rejected fetch uses one up as well. With a limit of
  // 1 and a rejected first fetch, the second is number 2 and is held.
  const int fetchNumber = fetch ? ++FFetches : 0;
  if (feedback) ++FFeedbacks;
  std::optional<Reply> reply;
  std::optional<std::string> violation;
  {
    const std::lock_guard lock(FLock);
    // Recorded before any waiting, so a test can already see a fetch that is still held.
    FRequests.push_back(recorded);
    if (fetch) {
      violation = Check(recorded, path == "/v1/anonymous/relative/message", false);
      if (!violation) {
        if (!FFetchReplies.empty()) {
          // The reply is settled here, before the fetch may be held: it has left the queue, and
          // messages added during the hold do not appear in it.
          reply = FFetchReplies.front();
          FFetchReplies.pop_front();
        } else {
          const long long offset = NumberOr(recorded.Param("offset"), 0);
          Json data = Json::array();
          for (const Json& message : FMessages)
            if (message.value("msgId", 0LL) > offset) data.push_back(message);
          reply = Reply{200, Json{{"success", true}, {"data", data}}.dump()};
        }
        // Adds to the reply's own delay: 200 ms queued and a fetch delay of 300 ms make 500 ms.
        reply->delay += std::chrono::milliseconds(FFetchDelayMs.load());
      }
    } else if (feedback) {
      violation = Check(recorded, match[1].matched, true);
      if (!violation) {
        if (!FFeedbackReplies.empty()) {
          reply = FFeedbackReplies.front();
          FFeedbackReplies.pop_front();
        } else {
          reply = Reply{200, FFeedbackAnswer.dump()};
        }
      }
    } else if (request.method == "GET" && path == "/stats") {
      reply = Reply{200, Json{{"fetches", Fetches()}, {"feedbacks", Feedbacks()}}.dump()};
    } else if (request.method == "GET" && path.rfind("/files/", 0) == 0) {
      const auto it = FFiles.find(path.substr(7));
      if (it == FFiles.end()) {
        reply = Reply{404, "not found", "text/plain"};
      } else if (it->second.failuresLeft > 0) {
        // Counts down once per request: with 2 failures left, two requests get 500 and the third
        // gets the file, chunked or not.
        --it->second.failuresLeft;
        reply = Reply{500, "try again", "text/plain", it->second.delay};
      } else if (it->second.chunked) {
        // The provider runs after this method has returned and released the lock, so it owns a
        // copy of the body that a later ServeFile cannot change.
        const auto body = std::make_shared<std::string>(it->second.body);
        response.status = 200;
        response.set_chunked_content_provider(it->second.contentType, [body](size_t offset, httplib::DataSink& sink) {
          // Sends at most 7 bytes a call. A 16-byte body goes out as 7, 7 and 2, and the call at
          // offset 14 ends it, since 14 + 7 reaches 16. An empty body ends on the first call.
          if (offset < body->size()) sink.write(body->data() + offset, std::min<size_t>(7, body->size() - offset));
          if (offset + 7 >= body->size()) sink.done();
          return true;
        });
        // Must leave here, as no reply is set and the code below reads one.
        return;
      } else {
        reply = Reply{200, it->second.body, it->second.contentType, it->second.delay};
      }
    } else {
      violation = "unknown request " + request.method + " " + path;
    }
    if (violation) FViolations.push_back(*violation);
  }
  // Past this point a reply exists: each branch above sets a violation or a reply, or has
  // returned.
  if (violation) {
    response.status = 400;
    response.set_content(FailureBody(*violation), "application/json");
    return;
  }
  if (fetch) {
    std::unique_lock lock(FLock);
    // The wait releases FLock while it sleeps, so other requests go on. With a limit of 2, fetches
    // 1 and 2 pass and fetch 3 waits until the limit rises or is lifted, or the server stops.
    FFetchLimitChanged.wait(
        lock, [&] { return FStopping || !FAnsweredFetches || fetchNumber <= *FAnsweredFetches; });
  }
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
  response.status = reply->status;
  response.set_content(reply->body, reply->contentType.c_str());
}

}  // namespace fakeserver
