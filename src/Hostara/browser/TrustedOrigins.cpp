/*
 * Keeps a set of web origins and a list of folders, and decides whether a page address or the
 * initiator of a request matches one of them. Both sides of a web comparison go through OriginOf,
 * so letter case and a spelled-out default port make no difference. File pages are matched by
 * folder instead, and IsTrustedInitiator passes them on to IsTrustedUrl. One mutex guards both
 * collections, and the two listing methods return copies.
 */
#include "Hostara/browser/TrustedOrigins.h"

#include <QUrl>
#include <algorithm>

namespace fs = std::filesystem;

namespace hostara {

std::string OriginOf(const std::string& url) {
  const QUrl u(QString::fromStdString(url));
  const QString scheme = u.scheme().toLower();
  if (!u.isValid() || (scheme != "http" && scheme != "https") || u.host().isEmpty()) return {};
  // An IPv6 literal keeps its brackets, as the page's location.origin has them.
  std::string host = u.host().toLower().toStdString();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = scheme.toStdString() + "://" + host;
  const int port = u.port(-1);
  const int defaultPort = scheme == "https" ? 443 : 80;
  // An https address with port 443 loses the port, while one with 8443 ends in ":8443".
  if (port != -1 && port != defaultPort) origin += ":" + std::to_string(port);
  return origin;
}

void TTrustedOrigins::AddAddress(const std::string& url) {
  const std::string origin = OriginOf(url);
  if (origin.empty()) return;
  std::lock_guard guard(lock_);
  origins_.insert(origin);
}

void TTrustedOrigins::AddFolder(const fs::path& folder) {
  if (folder.empty()) return;
  std::lock_guard guard(lock_);
  // Normalised once here, because IsBelow normalises only the file it is given.
  folders_.push_back(folder.lexically_normal());
}

void TTrustedOrigins::Clear() {
  std::lock_guard guard(lock_);
  origins_.clear();
  folders_.clear();
}

static bool IsBelow(const fs::path& file, const fs::path& folder) {
  // Below /opt/app, the file /opt/app/web/a gives "web/a" and passes. /opt/app/../x gives "../x",
  // /opt/application/a gives "../application/a" and the folder itself gives ".": all three are
  // refused.
  const fs::path rel = file.lexically_normal().lexically_relative(folder);
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != ".." && first != ".";
}

bool TTrustedOrigins::IsTrustedUrl(const std::string& url) const {
  const QUrl u(QString::fromStdString(url));
  if (!u.isValid()) return false;
  const QString scheme = u.scheme().toLower();
  if (scheme == "native") return true;
  std::lock_guard guard(lock_);
  if (scheme == "file") {
    const fs::path file(u.toLocalFile().toStdString());
    return std::any_of(folders_.begin(), folders_.end(), [&](const fs::path& f) { return IsBelow(file, f); });
  }
  const std::string origin = OriginOf(url);
  return !origin.empty() && origins_.count(origin) != 0;
}

bool TTrustedOrigins::IsTrustedInitiator(const std::string& origin, const std::string& requesterPage) const {
  if (origin.rfind("native:", 0) == 0) return true;
  // A file page's origin names no folder: the page of the view that asks
  // must lie below a trusted folder.
  if (origin.rfind("file:", 0) == 0) {
    // This has to return before the lock below is taken: IsTrustedUrl locks the same mutex, which
    // is not recursive.
    return QUrl(QString::fromStdString(requesterPage)).scheme().toLower() == "file" && IsTrustedUrl(requesterPage);
  }
  std::lock_guard guard(lock_);
  std::string o = origin;
  while (!o.empty() && o.back() == '/') o.pop_back();
  return origins_.count(OriginOf(o)) != 0 && !OriginOf(o).empty();
}

std::vector<std::string> TTrustedOrigins::Origins() const {
  std::lock_guard guard(lock_);
  return {origins_.begin(), origins_.end()};
}

std::vector<std::string> TTrustedOrigins::FileUrlPrefixes() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& f : folders_) {
    std::string s = QUrl::fromLocalFile(QString::fromStdString(f.string())).toString(QUrl::FullyEncoded).toStdString();
    // The closing slash keeps a prefix for /opt/app from also matching /opt/application.
    if (s.empty() || s.back() != '/') s += '/';
    out.push_back(s);
  }
  return out;
}

}  // namespace hostara
