// The resource handler of the off-line cache, without a browser engine: it
// serves one request of a buffer host from the cache or fetches it (libcurl)
// cache-first or network-first by the pre-load flag and the reachability
// flag, gives the answer's headers and its bytes, and hands a resource to be
// saved to the manager's queue once its bytes have been read.
//
// The engine's side (src/Hostara/browser) turns the engine's request into a
// TCacheRequest and the answer into the engine's reply.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Hostara/cache/u_ResManage.h"

namespace hostara {

using THeaderLines = std::vector<std::pair<std::string, std::string>>;

struct TCacheRequest {
  std::string method = "GET";  // GET or HEAD
  std::string url;
  // Sent with a fetch: cookies, user agent, language.
  THeaderLines headers;
};

struct TCacheAnswer {
  int status = 0;  // 0: no answer (the request failed)
  std::string statusText;
  std::string mimeType;
  THeaderLines headers;
  int64_t length = -1;
};

// A new record for `url` of the buffer folder `bufferDir` / `bufferHost`
// under the manager's root.
TResPtr NewResourceRecord(TResManage& manage, const std::string& url, const std::string& bufferDir,
                          const std::string& bufferHost);

class TsyCefResourceHandle {
 public:
  TsyCefResourceHandle(TResManage& manage, TResPtr res, bool preLoad, TCacheRequest request);

  // Serves the request from the cache or fetches it (blocking); true when
  // handled.
  bool ProcessRequest();
  void GetResponseHeaders(TCacheAnswer& answer);
  // Copies up to `wanted` bytes into `out`; false once the answer has ended
  // (then `read` is 0).
  bool ReadResponse(char* out, size_t wanted, size_t& read);

  const TResPtr& Resource() const { return FRes; }
  bool Fetched() const { return FFetched; }

 private:
  void Fetch();
  void LoadFromFile(const TResPtr& entry);

  TResManage& FManage;
  TResPtr FRes;
  bool FPreLoad = false;
  TCacheRequest FRequest;
  bool FFetched = false;
  bool FFetchOk = false;  // the transfer completed
  long FStatus = 0;
  std::string FStatusText;
  THeaderLines FHeaders;
  size_t FOffset = 0;
  bool FEnded = false;
  int64_t FLastActivity = 0;
};

// The last progress report of any download (steady-clock ms), shared by all.
void ResetResourceActivityClock();

}  // namespace hostara
