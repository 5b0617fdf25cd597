// Page scripts written in Pascal: script requests of a trusted page whose
// address ends in ".pas" are kept from the engine, fetched with the HTTP
// client (with the engine's cookies for the address) and kept in the view's
// list. The view compiles and runs the scripts of its current document when
// that document has loaded.
//
// The engine's request goes to the `native` scheme
// (native://vlpas/<view token>/<number>), which answers an empty script once
// the fetch has ended, so the script runs in the page, and the page's load
// ends, only after its page script is here. A document names each page
// script it runs as it runs it (before its next script): those are its
// scripts, in that order. The engine may run a script from what it holds
// without asking (a document brought back from the history): the list's
// text of that address serves then, or the view fetches it.
#pragma once

#include <condition_variable>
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
  bool fetching = false;  // a fetch of it runs
  uint64_t document = 0;  // the document of the list's that it was made in
  uint64_t lastDocument = 0;  // the newest document that made or ran it
};

class TPageScriptList {
 public:
  // A new record for `url`, a request of the engine's; its number.
  int32_t Add(const std::string& url);
  // Fetches the record's address (on the caller's thread) unless it has
  // been fetched; waits for a fetch of it that runs. True when its text is
  // here; false for an unknown number or a failed fetch.
  bool Fetch(int32_t id);
  // The current document ran the page script at `url`: a record of that
  // address joins its scripts, once. That is the newest record of the
  // address; without one, or when that one failed for an earlier document,
  // a new record. The number of a record that no fetch has begun for is
  // answered, and the caller fetches it (0 otherwise).
  int32_t Ran(const std::string& url);
  // A new document came: its scripts start empty. The records stay for the
  // texts of a document the engine brings back without asking.
  void NewDocument();
  // Forgets every record but the current document's.
  void Clear();
  // The current document's number (NewDocument calls so far).
  uint64_t CurrentDocument() const;
  // Keeps the texts of the current document and of `documents` (those the
  // view's history can bring back), at most kKeptBytes of the latter,
  // newest first; forgets every other record.
  void Keep(const std::vector<uint64_t>& documents);
  static constexpr size_t kKeptBytes = 32u << 20;
  // The records the list holds (the current document's and kept ones).
  size_t Held() const;
  // Whether a script of the current document is still being fetched.
  bool Pending() const;
  // Copies of the current document's scripts, in the order it ran them.
  std::vector<TPageScriptRecord> Records() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable fetched_;
  std::vector<std::shared_ptr<TPageScriptRecord>> records_;   // every record kept, oldest first
  std::vector<std::shared_ptr<TPageScriptRecord>> document_;  // the current document's scripts
  int32_t next_ = 0;
  uint64_t documents_ = 0;  // NewDocument calls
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
