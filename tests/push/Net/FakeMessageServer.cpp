/*
 * Runs an HTTP or HTTPS server on the loopback address as the peer of a message client under test.
 * Handle is the single route for POST and GET: it records the request, lets Check compare fetches
 * and receipts with the consumer's settings, then answers from the queues or the file table that
 * the test filled. Server threads and the test share these containers, so they are touched only
 * under FLock; the consumer is const and needs no lock.
 */
#include "FakeMessageServer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <stdexcept>

namespace push_test {

namespace {

// Each byte gives two digits, high half first, so 0x0F becomes "0F" or "0f" and leading zeros are
// kept.
std::string DigestHex(const EVP_MD* kind, const std::string& text, bool upper) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, kind, nullptr);
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string hex;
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
    // Both digits must lie inside the text, so "%4" and "100%" pass through unchanged. "%4A" gives
    // 4 * 16 + 10 = 74, the letter J, and the extra step of 2 skips its digits.
    if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseForm(const std::string& body) {
  std::multimap<std::string, std::string> params;
  size_t start = 0;
  // The bound includes body.size(), so a trailing '&' yields one more pair with an empty name; end
  // + 1 then passes the bound and ends the loop.
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    // Splitting comes before decoding, so an encoded %26 or %3D stays part of its name or value.
    // Only the first '=' divides: "a=b=c" gives the name a and the value b=c.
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
  // The sizes go first because std::equal reads as many characters of b as a has. The casts matter
  // because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string FailureBody(const std::string& why) {
  return R"({"success":false,"messageCode":"400","message":")" + why + "\"}";
}

}  // namespace

std::string OpenSslSha1Upper(const std::string& text) { return DigestHex(EVP_sha1(), text, true); }
std::string OpenSslMd5Lower(const std::string& text) { return DigestHex(EVP_md5(), text, false); }

// The multimap orders names by exact case, so this walks the entries instead of calling find. A
// missing header and an empty one both give an empty string; HasHeader tells them apart.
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

std::string Recorded::Param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Recorded::HasParam(const std::string& name) const { return params.count(name) > 0; }

FakeMessageServer::FakeMessageServer(ServerConsumer consumer, const std::string& certFile, const std::string& keyFile,
                                     int port)
    : FConsumer(std::move(consumer)) {
  if (!certFile.empty())
    FServer = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  else
    FServer = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { Handle(request, response); };
  FServer->Post(R"(/.*)", handler);
  FServer->Get(R"(/.*)", handler);
  if (port == 0)
    FPort = FServer->bind_to_any_port("127.0.0.1");
  else
    FPort = FServer->bind_to_port("127.0.0.1", port) ? port : -1;
  // Both ways of binding report failure as a negative port. Throwing before the thread starts
  // leaves no joinable thread behind.
  if (FPort < 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  // The loop below waits until the server runs, so a test can send its first request as soon as
  // the constructor returns.
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMessageServer::~FakeMessageServer() {
  FServer->stop();
  if (FThread.joinable()) FThread.join();
}

std::string FakeMessageServer::BaseUrl() const {
  return std::string(dynamic_cast<httplib::SSLServer*>(FServer.get()) ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(FPort) + "/";
}

void FakeMessageServer::QueueFetch(Reply reply) {
  std::lock_guard lock(FLock);
  FFetchReplies.push_back(std::move(reply));
}

void FakeMessageServer::QueueBatch(const std::string& dataArrayJson) {
  // The text goes in unquoted, so it must itself be a JSON array, such as [{"id":1}]. Only
  // QueueFetch takes the lock; std::mutex is not recursive, so locking here too would deadlock.
  QueueFetch({200, R"({"success":true,"messageCode":"200","message":"","data":)" + dataArrayJson + "}"});
}

void FakeMessageServer::QueueFeedback(Reply reply) {
  std::lock_guard lock(FLock);
  FFeedbackReplies.push_back(std::move(reply));
}

void FakeMessageServer::ServeFile(const std::string& path, ServedFile file) {
  std::lock_guard lock(FLock);
  FFiles[path] = std::move(file);
}

std::vector<Recorded> FakeMessageServer::Requests() {
  std::lock_guard lock(FLock);
  return FRequests;
}

std::vector<Recorded> FakeMessageServer::RequestsTo(const std::string& pathPrefix) {
  std::vector<Recorded> matching;
  // Requests() locks and returns a copy, so moving entries out of it leaves the server's own
  // record intact.
  for (auto& request : Requests())
    if (request.path.rfind(pathPrefix, 0) == 0) matching.push_back(std::move(request));
  return matching;
}

std::vector<std::string> FakeMessageServer::Violations() {
  std::lock_guard lock(FLock);
  return FViolations;
}

std::optional<std::string> FakeMessageServer::Check(const Recorded& r, bool guest, bool feedback) {
  const std::string contentType = r.Header("Content-Type");
  if (feedback) {
    if (contentType != "application/json") return "feedback Content-Type " + contentType;
    if (r.body.size() < 2 || r.body.substr(r.body.size() - 2) != "\r\n") return "feedback body not ended by CR LF";
  } else {
    if (contentType != "application/x-www-form-urlencoded") return "fetch Content-Type " + contentType;
    if (r.Header("Accept-Charset") != "UTF-8") return "Accept-Charset missing";
    if (!r.HasParam("offset") || !r.HasParam("area")) return "offset or area missing";
    // Both fields or neither: receivers without receiverType is refused here too.
    if (r.HasParam("receiverType") != r.HasParam("receivers")) return "receiverType without receivers";
  }
  if (r.Header("Accept-Language") != "zh-cn") return "Accept-Language";
  if (r.Header("User-Agent").rfind("Mozilla/4.0 (compatible; MSIE 8.0;", 0) != 0) return "User-Agent";
  if (!guest) {
    if (r.Header("token") != FConsumer.token) return "token " + r.Header("token");
    for (const char* name : {"timestamp", "Appkey", "appId", "mac"})
      if (r.HasHeader(name)) return std::string("login request with header ") + name;
    if (!feedback && r.Param("appId") != FConsumer.appId) return "form appId " + r.Param("appId");
    if (!feedback && r.HasParam("mac")) return "login request with form mac";
    return std::nullopt;
  }
  if (r.HasHeader("token")) return "guest request with token";
  const std::string timestamp = r.Header("timestamp");
  if (timestamp.empty() || timestamp.find_first_not_of("0123456789") != std::string::npos)
    return "timestamp " + timestamp;
  if (r.Header("appId") != FConsumer.appId) return "header appId " + r.Header("appId");
  // The hash uses the timestamp the client sent, so the expected value can be recomputed without
  // comparing clocks.
  const std::string expected = OpenSslSha1Upper(FConsumer.appId + FConsumer.appSecret + timestamp);
  if (r.Header("Appkey") != expected) return "Appkey " + r.Header("Appkey") + " expected " + expected;
  // A guest's mac travels in a header for receipts but in the form for fetches.
  if (feedback) {
    if (r.Header("mac") != FConsumer.mac) return "header mac " + r.Header("mac");
  } else {
    if (r.Param("mac") != FConsumer.mac) return "form mac " + r.Param("mac");
    if (r.HasParam("appId")) return "guest request with form appId";
  }
  return std::nullopt;
}

void FakeMessageServer::Handle(const httplib::Request& request, httplib::Response& response) {
  Recorded recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.body = request.body;
  // Taken before the lock and the reply's delay, so it marks the arrival of the request.
  recorded.when = std::chrono::steady_clock::now();
  for (const auto& [key, value] : request.headers) recorded.headers.emplace(key, value);
  if (request.method == "POST" && request.get_header_value("Content-Type") == "application/x-www-form-urlencoded")
    recorded.params = ParseForm(request.body);

  static const std::regex kFeedback(R"(/v1/(anonymous/)?message/(-?\d+)/feedback)");
  std::smatch match;
  const std::string path = request.path;
  std::optional<Reply> reply;
  std::optional<std::string> violation;
  {
    std::lock_guard lock(FLock);
    // Stored before the check, so refused requests appear in Requests() as well.
    FRequests.push_back(recorded);
    if (request.method == "POST" && (path == "/v1/relative/message" || path == "/v1/anonymous/relative/message")) {
      violation = Check(recorded, path == "/v1/anonymous/relative/message", false);
      if (!violation) {
        if (FFetchReplies.empty()) {
          reply = Reply{200, R"({"success":true,"data":[]})"};
        } else {
          // Reached only after the check has passed: a refused fetch uses up no reply, and the
          // next valid one gets it.
          reply = FFetchReplies.front();
          FFetchReplies.pop_front();
        }
      }
    } else if (request.method == "POST" && std::regex_match(path, match, kFeedback)) {
      // The optional group matches only on the anonymous path, so its presence selects the guest
      // rules.
      violation = Check(recorded, match[1].matched, true);
      if (!violation) {
        if (FFeedbackReplies.empty()) {
          reply = Reply{200, R"({"success":true})"};
        } else {
          reply = FFeedbackReplies.front();
          FFeedbackReplies.pop_front();
        }
      }
    } else if (request.method == "GET" && path.rfind("/files/", 0) == 0) {
      const auto it = FFiles.find(path.substr(7));
      if (it == FFiles.end()) {
        reply = Reply{404, "not found", "text/plain"};
      } else if (it->second.failuresLeft > 0) {
        // Tested before the chunked case, so chunked files can fail first too. With a count of 2,
        // two requests get 500 and the third gets the body.
        --it->second.failuresLeft;
        reply = Reply{500, "try again", "text/plain"};
      } else if (it->second.chunked) {
        // The provider runs after Handle has returned and released the lock, so it shares
        // ownership of its own copy of the body.
        const auto body = std::make_shared<std::string>(it->second.body);
        response.status = 200;
        // Sends pieces of at most 7 bytes: a 10-byte body goes out as 7 bytes at offset 0 and 3 at
        // offset 7, where 14 >= 10 ends it. An empty body writes nothing and ends on the first
        // call.
        response.set_chunked_content_provider(it->second.contentType, [body](size_t offset, httplib::DataSink& sink) {
          if (offset < body->size()) sink.write(body->data() + offset, std::min<size_t>(7, body->size() - offset));
          if (offset + 7 >= body->size()) sink.done();
          return true;
        });
        return;
      } else {
        reply = Reply{200, it->second.body, it->second.contentType};
      }
    } else {
      violation = "unknown request " + request.method + " " + path;
    }
    if (violation) FViolations.push_back(*violation);
  }
  if (violation) {
    response.status = 400;
    response.set_content(FailureBody(*violation), "application/json");
    return;
  }
  // Waits outside the lock, so a delayed reply holds up neither other requests nor the test's
  // calls. Here reply is always set, since each branch above sets it, sets a violation or returns.
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
  response.status = reply->status;
  response.set_content(reply->body, reply->contentType.c_str());
}

}  // namespace push_test
