// Page scripts written in Pascal: script requests of a trusted page whose
// address ends in ".pas" are kept from the engine, fetched with the HTTP
// client (with the engine's cookies for the address) and kept, in request
// order, in the view's list until the page state is cleared. The view
// compiles and runs them when its page has loaded.
//
// The engine's request goes to the `native` scheme
// (native://vlpas/<view token>/<number>), which answers an empty script once
// the fetch has ended, so the page's load ends only after its page scripts
// are here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostara {

inline constexpr const char* kPageScriptPrefix = "native://vlpas/";

// One captured page script.
struct TPageScriptRecord {
  int32_t id = 0;
  std::string url;
  std::string data;       // the bytes as the server sent them
  bool finished = false;  // fetched with a 2xx answer
  bool done = false;      // the fetch has ended (either way)
};

class TPageScriptList {
 public:
  // A new record for `url`; its number.
  int32_t Add(const std::string& url);
  // Fetches the record's address (on the caller's thread); false for an
  // unknown number or a failed fetch.
  bool Fetch(int32_t id);
  void Clear();
  // The number of the newest record so far (0 for none); DropUpTo forgets
  // that record and every older one.
  int32_t LastId() const;
  void DropUpTo(int32_t lastId);
  // Forgets the records with these numbers.
  void Drop(const std::vector<int32_t>& ids);
  // Copies of the records in capture order.
  std::vector<TPageScriptRecord> Records() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<TPageScriptRecord>> records_;
  int32_t next_ = 0;
};

// True for a script request whose address ends in ".pas" (any case; query
// and fragment not counted).
bool IsPageScriptAddress(const std::string& url);

// The engine's cookies, as its cookie store reports them.
struct TEngineCookie {
  std::string name, value, domain, path;
  bool secure = false;
  int64_t expires = 0;  // seconds since the epoch; 0 a session cookie
};
void NoteEngineCookie(const TEngineCookie& cookie, bool added);
void ForgetEngineCookies();
// The Cookie header value the engine would send to `url`.
std::string CookieHeaderFor(const std::string& url);

// A GET of an http(s) address with the HTTP client rules of the framework
// (certificates verified, at most 10 redirects, never to another scheme
// than http or https). True on a 2xx answer; `error` tells why not.
bool HttpGetText(const std::string& url, const std::string& cookieHeader, std::string& body, std::string& error);

}  // namespace hostara
