// The HTTP and HTTPS client of the framework and the native plug-in, over
// libcurl: proxy choice, time-outs, fixed header lines, authentication
// (Negotiate, NTLM, Digest; never Basic), redirects (at most 10, never from
// https to http), text and stream bodies, and DownloadFile with resume.
//
// Certificates and host names are always verified. Proxy credentials
// (ProxyUser, ProxyPassword) go to the proxy only; credentials in the URL go
// to the target only. The proxy environment (http_proxy, https_proxy,
// no_proxy) stands in for the user's Internet settings; there is no proxy
// script or proxy detection.
//
// A client serves one thread at a time; callers that change settings work
// on a Clone of DefaultHttpClient().
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/intf/HttpClientIntf.h"

namespace vlhttp {

using intf::IHttpClient;
using intf::IHttpHeader;
using intf::IntfPtr;
using intf::THttpDownloadInfo;
using intf::WebStr;

// A stop for the requests of the calling thread while it lives: every
// request and download of any client on this thread asks `stop` about once a
// second, stalled or not, and ends when it answers true (a download ends as
// aborted, result 1, keeping its side files). Nested checks replace the
// outer one until they end.
class ScopedAbortCheck {
 public:
  explicit ScopedAbortCheck(std::function<bool()> stop);
  ~ScopedAbortCheck();
  ScopedAbortCheck(const ScopedAbortCheck&) = delete;
  ScopedAbortCheck& operator=(const ScopedAbortCheck&) = delete;

 private:
  std::function<bool()> stop_;
  const std::function<bool()>* outer_;
};

// Creates a client with the defaults. `agent` is the agent name (by default
// the file name of the module that holds this code).
IntfPtr<IHttpClient> NewHttpClient();
// The process-wide client, made on first use.
IntfPtr<IHttpClient> DefaultHttpClient();
// Frees it (a library's unload; a later call makes a new one).
void ReleaseDefaultHttpClient();

// Initialises libcurl and OpenSSL fully, as every later request would need
// them. Their clean-up at the process's end is registered by this first
// full initialisation: a module whose own end joins threads that may still
// make requests calls this before it registers that end, so the libraries
// are torn down only after the join (exit handlers run newest first).
void InitHttpLibraries();

// The URL form decoding applied before a request: "+" a blank, "%%" a "%",
// "%XX" a byte, the bytes read as UTF-8. Throws std::runtime_error with the
// texts of a broken escape.
WebStr FormDecodeUrl(const WebStr& url);
// Whether requests decode their URL first (FormDecodeUrl; the default) or
// keep its escapes: then "%" must begin a valid escape (the same errors),
// "%%" stands for "%25", and only characters a URL cannot carry (blanks,
// non-ASCII as UTF-8 bytes) are escaped. For all clients of this module.
void SetDecodeUrls(bool decode);
// Certificates (a PEM file) trusted for HTTPS besides the system's bundle,
// for all clients of this module; an empty path drops them. Checks are never
// relaxed. False when the file cannot be read (nothing changes).
bool SetExtraCaFile(const std::filesystem::path& file);
// Frees the certificates' text (a library's unload, once nothing makes
// requests any more; as SetExtraCaFile with an empty path).
void ReleaseExtraCa();
// A request's URL under that setting.
WebStr PrepareUrl(const WebStr& url);
// A byte count as "1.50KB", "1024.00B", "--" for a negative value.
WebStr SizeText(int64_t bytes);
// Milliseconds as "hh:nn:ss", "N天 ", "大于999天...", "--:--:--".
WebStr TimeLeftText(int64_t ms);
// A new GUID in braces, upper-case hexadecimal, 38 characters.
std::string NewGuidString();
// The temporary folder: $TMPDIR or /tmp, with a trailing separator.
std::filesystem::path TempFolder();

// ---- What the HTTP clients over libcurl share -----------------------------

// The agent line every client request carries.
extern const char kUserAgentLine[];

// A new libcurl request for `verb` (any case) on `url`: http and https only,
// redirects followed (at most 10, never from https to http), no signals,
// certificates and host names verified, a stall limit of `timeOutMs` while
// sending and receiving (0: none; never a cap on the whole transfer), the
// receive buffer (1 KiB to 512 KiB), and the body of a POST or another verb.
// The caller adds proxy, authentication and head lines. nullptr with `error`
// set when libcurl cannot make one.
CURL* OpenCurlRequest(const std::string& verb, const std::string& url, bool https, const std::string* body,
                      uint32_t timeOutMs, uint32_t bufferSize, std::string& error);

// The fixed head lines (agent, octet-stream content type, no "Expect", and
// "Range: bytes=<start>-" for a start above 0) followed by `headers` as
// "name: value" (blank names skipped). False, with nothing made, when a
// name or value would break the head (CR, LF, or ":" in a name).
bool MakeRequestHeadLines(int64_t rangeStart, const std::vector<std::pair<std::string, std::string>>& headers,
                          curl_slist*& list);

// Rewrites the side file of a download in place. Side files belong to one
// download, so they skip the locked, synced replace of shared ini files; a
// stale record only makes the next attempt start earlier, never later. The
// file is overwritten from its start, not truncated first: a process killed
// in between would leave it empty (a lost resume), and file systems flush
// a file truncated to 0 and written again at its close.
void WriteSideFile(const std::filesystem::path& file, const std::string& text);

}  // namespace vlhttp
