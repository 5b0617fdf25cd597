// The settings of one exchange with the upgrade server: the communication
// block "AUTHCOMMUNICATION" of MainCommunication.ncc and the servers the
// library may talk to. Made fresh for every exchange and owned by the
// request that carries it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qpupdate {

struct TCommuniServer {
  std::string ServerIP;
  int32_t Port = 0;
  std::string ServerAction;
  std::string Net;  // line id
};

// A named value of the extra data.
using TCommuniVariant = std::variant<std::monostate, int64_t, double, bool, std::string>;

// The operations, in their fixed order.
class TCommuniConfig {
 public:
  virtual ~TCommuniConfig() = default;
  virtual std::string GetName() const = 0;
  virtual void SetName(std::string value) = 0;
  virtual std::string GetReserved() const = 0;
  virtual void SetReserved(std::string value) = 0;
  virtual int32_t GetServerType() const = 0;
  virtual void SetServerType(int32_t value) = 0;
  virtual int32_t GetTimeout() const = 0;  // ms
  virtual void SetTimeout(int32_t value) = 0;
  virtual int32_t GetCommunType() const = 0;  // 0-2 plain, 3 HTTP
  virtual void SetCommunType(int32_t value) = 0;
  virtual int32_t GetCompressType() const = 0;
  virtual void SetCompressType(int32_t value) = 0;
  virtual std::string GetCompressComponent() const = 0;
  virtual void SetCompressComponent(std::string value) = 0;
  virtual int32_t GetCryptType() const = 0;
  virtual void SetCryptType(int32_t value) = 0;
  virtual std::string GetCryptComponent() const = 0;
  virtual void SetCryptComponent(std::string value) = 0;
  virtual int32_t GetSslEnable() const = 0;
  virtual void SetSslEnable(int32_t value) = 0;
  virtual std::string GetSslMethod() const = 0;
  virtual void SetSslMethod(std::string value) = 0;
  virtual int32_t GetSslVerifyPeer() const = 0;
  virtual void SetSslVerifyPeer(int32_t value) = 0;
  virtual int32_t GetSslFailIfNoPeerCert() const = 0;
  virtual void SetSslFailIfNoPeerCert(int32_t value) = 0;
  virtual int32_t GetSslVerifyClientOnce() const = 0;
  virtual void SetSslVerifyClientOnce(int32_t value) = 0;
  virtual int32_t GetSslCertDepth() const = 0;
  virtual void SetSslCertDepth(int32_t value) = 0;
  virtual int32_t GetServerCount() const = 0;
  // `index` from 0 to GetServerCount() - 1.
  virtual const TCommuniServer& GetServer(int32_t index) const = 0;
  virtual int32_t AddServer(const TCommuniServer& server) = 0;  // the new count
  virtual TCommuniVariant GetData(std::string_view name) const = 0;
  virtual void SetData(std::string_view name, TCommuniVariant value) = 0;
};

class TCommuniConfigImpl final : public TCommuniConfig {
 public:
  std::string GetName() const override { return name_; }
  void SetName(std::string value) override { name_ = std::move(value); }
  std::string GetReserved() const override { return reserved_; }
  void SetReserved(std::string value) override { reserved_ = std::move(value); }
  int32_t GetServerType() const override { return serverType_; }
  void SetServerType(int32_t value) override { serverType_ = value; }
  int32_t GetTimeout() const override { return timeout_; }
  void SetTimeout(int32_t value) override { timeout_ = value; }
  int32_t GetCommunType() const override { return communType_; }
  void SetCommunType(int32_t value) override { communType_ = value; }
  int32_t GetCompressType() const override { return compressType_; }
  void SetCompressType(int32_t value) override { compressType_ = value; }
  std::string GetCompressComponent() const override { return compressComponent_; }
  void SetCompressComponent(std::string value) override { compressComponent_ = std::move(value); }
  int32_t GetCryptType() const override { return cryptType_; }
  void SetCryptType(int32_t value) override { cryptType_ = value; }
  std::string GetCryptComponent() const override { return cryptComponent_; }
  void SetCryptComponent(std::string value) override { cryptComponent_ = std::move(value); }
  int32_t GetSslEnable() const override { return sslEnable_; }
  void SetSslEnable(int32_t value) override { sslEnable_ = value; }
  std::string GetSslMethod() const override { return sslMethod_; }
  void SetSslMethod(std::string value) override { sslMethod_ = std::move(value); }
  int32_t GetSslVerifyPeer() const override { return sslVerifyPeer_; }
  void SetSslVerifyPeer(int32_t value) override { sslVerifyPeer_ = value; }
  int32_t GetSslFailIfNoPeerCert() const override { return sslFailIfNoPeerCert_; }
  void SetSslFailIfNoPeerCert(int32_t value) override { sslFailIfNoPeerCert_ = value; }
  int32_t GetSslVerifyClientOnce() const override { return sslVerifyClientOnce_; }
  void SetSslVerifyClientOnce(int32_t value) override { sslVerifyClientOnce_ = value; }
  int32_t GetSslCertDepth() const override { return sslCertDepth_; }
  void SetSslCertDepth(int32_t value) override { sslCertDepth_ = value; }
  int32_t GetServerCount() const override { return static_cast<int32_t>(servers_.size()); }
  const TCommuniServer& GetServer(int32_t index) const override { return *servers_.at(static_cast<size_t>(index)); }
  int32_t AddServer(const TCommuniServer& server) override;
  TCommuniVariant GetData(std::string_view name) const override;
  void SetData(std::string_view name, TCommuniVariant value) override;

  // Whether the host list is read (set from NAME and INCLUDEHOSTLIST).
  bool ExcludeHostList = false;

 private:
  std::string name_, reserved_;
  int32_t serverType_ = 0, timeout_ = 0, communType_ = 0, compressType_ = 0;
  std::string compressComponent_;
  int32_t cryptType_ = 0;
  std::string cryptComponent_;
  int32_t sslEnable_ = 0;
  std::string sslMethod_;
  int32_t sslVerifyPeer_ = 0, sslFailIfNoPeerCert_ = 0, sslVerifyClientOnce_ = 0, sslCertDepth_ = 0;
  std::vector<std::unique_ptr<TCommuniServer>> servers_;
  std::map<std::string, TCommuniVariant, std::less<>> data_;
};

// The server's line id, or "-1" for an index outside the list.
std::string GetServerNet(const TCommuniConfig& config, int32_t index);
// Removes everything up to and including the first "http://" or "https://"
// (found without case) from `address` and sets `scheme` to the one found;
// leaves both alone when there is none.
void SplitScheme(std::string& address, std::string& scheme);
// "http://" (or "https://" for an address written so) + the lower-cased
// address (after the scheme, without one trailing "/") + ":" + port when
// above 0 + "/" + action when not empty; "" for an index outside the list.
std::string GetServerUrl(const TCommuniConfig& config, int32_t index);
// The first server whose address equals `text` without case, or whose URL
// equals it exactly; -1 when none.
int32_t IndexOfServer(const TCommuniConfig& config, std::string_view text);

}  // namespace qpupdate
