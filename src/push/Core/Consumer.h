// Message consumers: one subscription to the message server each, with its
// configuration file Consumer.json and the service's own state for it in
// ConsumerInternal.json, both in data/<UniRegID>/.
//
//   TConsumer           the common part (application, area, plan, receivers)
//   TLoginConsumer      a signed-in user: Token, AccountName (RegisterType 1)
//   TAnonymousConsumer  an anonymous device: Mac, AppSecret (RegisterType 2)
//
// Callers hold consumers as IConsumer and ask for the kind-specific
// interfaces with dynamic_cast / std::dynamic_pointer_cast.
//
// A consumer is shared by the pipe workers, the core thread and the
// schedule threads; every operation takes the consumer's own lock, so a
// consumer updated in place by a new configuration is never read half
// changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/DateTime.h"
#include "push/Common/jsonModel.h"

namespace push {

inline constexpr std::int32_t kRegisterLogin = 1;
inline constexpr std::int32_t kRegisterGuest = 2;

inline constexpr const char* kConsumerFileName = "Consumer.json";
inline constexpr const char* kConsumerInternalFileName = "ConsumerInternal.json";

class IConsumer {
 public:
  virtual ~IConsumer() = default;

  virtual std::string GetAppId() = 0;
  // `offset` of the state file (the last message id fetched, all 64 bits);
  // 0 when missing.
  virtual std::int64_t GetOffset() = 0;
  virtual std::string GetRceiverType() = 0;
  virtual std::string GetReceivers() = 0;
  virtual std::string GetArea() = 0;
  virtual std::uint32_t GetEventPlan() = 0;
  virtual std::uint32_t GetTimeout() = 0;
  virtual platform::TDateTime GetLastFetchTime() = 0;
  virtual void SetOffset(std::int64_t offset) = 0;
  // Sets the properties from a JSON object (nothing for a missing or "{}").
  virtual void FromJson(const Json* object) = 0;
  // The identifier: `UniRegID` of the record, else derived by the kind.
  virtual std::string GetDataId() = 0;
  virtual void SetUniRegID(const std::string& id) = 0;
  virtual void SetLastFetchTime(platform::TDateTime time) = 0;
  // Md5Hex of AsJson: a fingerprint of the configuration.
  virtual std::string getUserMd5Dig() = 0;
  // isUser: write Consumer.json (errors logged, not raised); otherwise write
  // ConsumerInternal.json (errors raised).
  virtual void Save(bool isUser) = 0;
  virtual void SetLastError(const std::string& code) = 0;
  virtual void SetLastErrorMsg(const std::string& message) = 0;
  virtual std::string GetLastError() = 0;
  virtual std::string GetLastErrorMsg() = 0;
  // The properties as JSON text (secrets included: not for log lines, see
  // MaskSecretMembers).
  virtual std::string AsJson() = 0;
};

class ILoginConsumer {
 public:
  virtual ~ILoginConsumer() = default;
  virtual std::string GetToken() = 0;
};

class IAnonymousConsumer {
 public:
  virtual ~IAnonymousConsumer() = default;
  virtual std::string GetMac() = 0;
  virtual std::string GetAppSecret() = 0;
};

class TConsumer : public TBaseFileObject, public IConsumer {
 public:
  // Loads the state file beside `fileName` (when it exists), then the
  // record itself. Raises aes::Error for a file of bad hex text.
  void Open(const std::filesystem::path& fileName, bool isEncrypt) override;
  // Also points the state file at the same folder (without reloading it).
  void SetFileName(const std::filesystem::path& fileName) override;

  std::string GetAppId() override;
  std::int64_t GetOffset() override;
  std::string GetRceiverType() override;
  std::string GetReceivers() override;
  std::string GetArea() override;
  std::uint32_t GetEventPlan() override;
  std::uint32_t GetTimeout() override;
  platform::TDateTime GetLastFetchTime() override;
  void SetOffset(std::int64_t offset) override;
  void FromJson(const Json* object) override;
  std::string GetDataId() override;
  void SetUniRegID(const std::string& id) override;
  void SetLastFetchTime(platform::TDateTime time) override;
  std::string getUserMd5Dig() override;
  void Save(bool isUser) override;
  void SetLastError(const std::string& code) override;
  void SetLastErrorMsg(const std::string& message) override;
  std::string GetLastError() override;
  std::string GetLastErrorMsg() override;
  std::string AsJson() override;

  std::int32_t GetRegisterType();
  void SetSuperObject(const Json& value) override;
  const Json& GetSuperObject() override;

 protected:
  void PublishProperties(Properties& properties) override;
  // `UniRegID` of the record, or empty.
  std::string StoredUniRegID();
  std::string StateText(const char* member);

  // Guards every field below and the record's JSON object. Recursive, as
  // saving reads the properties through the same public operations.
  std::recursive_mutex FCriticalSection;
  std::string FAppId;
  std::string FArea;
  std::uint32_t FEventPlan = 0;
  platform::TDateTime FLastFetchTime = 0;
  std::string FRceiverType;
  std::string FReceivers;
  std::uint32_t FTimeout = 0;
  std::int32_t FRegisterType = 0;
  Json FInternalSu = Json::object();  // the state file's object
  std::filesystem::path FInternalFile;

 private:
  using TBaseFileObject::Save;
};

class TLoginConsumer : public TConsumer, public ILoginConsumer {
 public:
  std::string GetDataId() override;
  std::string GetToken() override;

 protected:
  void PublishProperties(Properties& properties) override;

  std::string FToken;
  std::string FAccountName;
};

class TAnonymousConsumer : public TConsumer, public IAnonymousConsumer {
 public:
  std::string GetDataId() override;
  std::string GetMac() override;
  std::string GetAppSecret() override;

 protected:
  void PublishProperties(Properties& properties) override;

  std::string FMac;
  std::string FAppSecret;
};

}  // namespace push
