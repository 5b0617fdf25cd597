/*
 * Stores the servers and named values of one exchange and derives server addresses from them.
 * GetServerUrl relies on SplitScheme to part scheme and host, and IndexOfServer compares against
 * the URLs it builds.
 */
#include "QPUpdate/common/CommuniConfig.h"

#include "platform/TextConv.h"

namespace qpupdate {

int32_t TCommuniConfigImpl::AddServer(const TCommuniServer& server) {
  // Each server is a separate heap copy, so a reference from GetServer stays valid when the vector
  // grows.
  servers_.push_back(std::make_unique<TCommuniServer>(server));
  return GetServerCount();
}

TCommuniVariant TCommuniConfigImpl::GetData(std::string_view name) const {
  const auto it = data_.find(name);
  return it == data_.end() ? TCommuniVariant() : it->second;
}

void TCommuniConfigImpl::SetData(std::string_view name, TCommuniVariant value) {
  data_.insert_or_assign(std::string(name), std::move(value));
}

namespace {
bool InRange(const TCommuniConfig& config, int32_t index) { return index >= 0 && index < config.GetServerCount(); }
}  // namespace

void SplitScheme(std::string& address, std::string& scheme) {
  // Positions found in the lower-case copy are applied to `address` itself, so both must have the
  // same length.
  const std::string lower = platform::LowerCase(address);
  const size_t plain = lower.find("http://");
  const size_t secure = lower.find("https://");
  if (secure != std::string::npos && (plain == std::string::npos || secure < plain)) {
    scheme = "https://";
    address.erase(0, secure + 8);
  } else if (plain != std::string::npos) {
    scheme = "http://";
    address.erase(0, plain + 7);
  }
}

std::string GetServerNet(const TCommuniConfig& config, int32_t index) {
  return InRange(config, index) ? config.GetServer(index).Net : "-1";
}

std::string GetServerUrl(const TCommuniConfig& config, int32_t index) {
  if (!InRange(config, index)) return {};
  const TCommuniServer& server = config.GetServer(index);
  std::string host = platform::LowerCase(server.ServerIP);
  // This default stands when SplitScheme finds no scheme. "Host/" with port 81 and action "up"
  // then yields host:81/up behind it.
  std::string scheme = "http://";
  SplitScheme(host, scheme);
  if (!host.empty() && host.back() == '/') host.pop_back();
  std::string url = scheme + host;
  if (server.Port > 0) url += ":" + std::to_string(server.Port);
  if (!server.ServerAction.empty()) url += "/" + server.ServerAction;
  return url;
}

int32_t IndexOfServer(const TCommuniConfig& config, std::string_view text) {
  for (int32_t i = 0; i < config.GetServerCount(); ++i)
    if (platform::SameText(config.GetServer(i).ServerIP, text) || GetServerUrl(config, i) == text) return i;
  return -1;
}

}  // namespace qpupdate
