// A web server on 127.0.0.1 with fixed pages, on its own thread. Kept in its
// own file: the HTTP library's zlib header declares a global `intf`.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace browsertest {

class PageServer {
 public:
  // On 127.0.0.1, or on the IPv6 loopback "::1".
  explicit PageServer(const std::string& host = "127.0.0.1");
  ~PageServer();
  void Page(const std::string& path, const std::string& html);
  // A page that sets a cookie ("name=value; Path=/").
  void PageSettingCookie(const std::string& path, const std::string& html, const std::string& setCookie);
  // A page answered with a header of the test's, to GET and to POST (a
  // form's target; its posts count in Posted).
  void PageWithHeader(const std::string& path, const std::string& html, const std::string& name,
                      const std::string& value);
  // Text served only to requests that carry `cookie` ("name=value"); 403
  // otherwise.
  void TextForCookie(const std::string& path, const std::string& text, const std::string& cookie);
  // An answer with the given status and body.
  void Status(const std::string& path, int status, const std::string& body);
  // A file offered as an attachment under `suggested`.
  void Download(const std::string& path, const std::string& bytes, const std::string& suggested);
  // `path`?to=<address> answers 302 with the address as its Location, as
  // does `path`?hex=<the address's bytes in hexadecimal>; to GET and POST,
  // with the status `code`=<status> when it is given.
  void Redirect(const std::string& path);
  // A page never kept in a cache; `path`?arm=<address> arms it: its next
  // plain request answers 302 to that address (once).
  void ArmablePage(const std::string& path, const std::string& html);
  // An answer held back until Release(path) (or Stop): a load that stays
  // unfinished as long as the test wants.
  void Held(const std::string& path, const std::string& body, const std::string& type);
  void Release(const std::string& path);
  // A page answered to GET and to POST (a form that posts to its own
  // address). ArmNext sets the answer to its next request, of either
  // method: `status`, with `html` when not empty, held back until
  // Release(path) when `held`.
  void FormPage(const std::string& path, const std::string& html);
  void ArmNext(const std::string& path, int status, const std::string& html, bool held);
  // The targets of the POST requests the server has taken, in order.
  std::vector<std::string> Posted() const;
  std::string Url(const std::string& path) const;
  // The targets ("/path?query") of the requests the server has taken, in
  // order, and of those it has answered.
  std::vector<std::string> Received() const;
  std::vector<std::string> Answered() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace browsertest
