/*
 * Holds a consumer as two JSON documents: the configuration record, mapped to fields through
 * PublishProperties, and a state object with the offset and last error. Opening reads the state
 * first, then the record; setters change memory only, and Save writes one of the two, chosen by
 * its flag. The login and guest kinds add properties and derive an identifier when the record
 * stores none. The recursive lock lets these operations call each other.
 */
#include "push/Core/Consumer.h"

#include <stdexcept>

#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"

namespace push {

namespace fs = std::filesystem;

using Lock = std::lock_guard<std::recursive_mutex>;

void TConsumer::Open(const fs::path& fileName, bool isEncrypt) {
  Lock lock(FCriticalSection);
  // Must come first: it sets FInternalFile, which the next lines test and read.
  SetFileName(fileName);
  std::optional<Json> state;
  if (!FInternalFile.empty() && fs::exists(FInternalFile)) state = LoadJsonFile(FInternalFile);
  // Without a state file the object starts empty, so GetOffset yields 0 and the error texts are
  // empty. Opening again discards state not yet saved.
  FInternalSu = state ? *state : Json::object();
  TBaseFileObject::Open(fileName, isEncrypt);
}

void TConsumer::SetFileName(const fs::path& fileName) {
  Lock lock(FCriticalSection);
  TBaseFileObject::SetFileName(fileName);
  // A consumer without a file has no state file either (never one in the
  // working folder).
  FInternalFile = fileName.empty() ? fs::path() : fileName.parent_path() / kConsumerInternalFileName;
}

void TConsumer::PublishProperties(Properties& properties) {
  properties.Text("AppId", FAppId);
  properties.Text("Area", FArea);
  properties.Float("LastFetchTime", FLastFetchTime);
  properties.UInt32("EventPlan", FEventPlan);
  properties.Text("RceiverType", FRceiverType);
  properties.Text("Receivers", FReceivers);
  properties.UInt32("Timeout", FTimeout);
  properties.Int32("RegisterType", FRegisterType);
  // UniRegID has no field of its own. Reading goes through the virtual GetDataId, so a derived
  // identifier appears in the JSON too; writing a non-empty value into the record ends the
  // derivation.
  properties.Text(
      "UniRegID", [this] { return GetDataId(); }, [this](const std::string& id) { SetUniRegID(id); });
}

std::string TConsumer::GetAppId() {
  Lock lock(FCriticalSection);
  return FAppId;
}

std::int64_t TConsumer::GetOffset() {
  Lock lock(FCriticalSection);
  const auto it = FInternalSu.find("offset");
  return JsonToInteger(it == FInternalSu.end() ? nullptr : &*it);
}

std::string TConsumer::GetRceiverType() {
  Lock lock(FCriticalSection);
  return FRceiverType;
}

std::string TConsumer::GetReceivers() {
  Lock lock(FCriticalSection);
  return FReceivers;
}

std::string TConsumer::GetArea() {
  Lock lock(FCriticalSection);
  return FArea;
}

std::uint32_t TConsumer::GetEventPlan() {
  Lock lock(FCriticalSection);
  return FEventPlan;
}

std::uint32_t TConsumer::GetTimeout() {
  Lock lock(FCriticalSection);
  return FTimeout;
}

platform::TDateTime TConsumer::GetLastFetchTime() {
  Lock lock(FCriticalSection);
  return FLastFetchTime;
}

std::int32_t TConsumer::GetRegisterType() {
  Lock lock(FCriticalSection);
  return FRegisterType;
}

void TConsumer::SetOffset(std::int64_t offset) {
  Lock lock(FCriticalSection);
  // Save(false) must follow for the new offset to outlast a restart.
  FInternalSu["offset"] = offset;
}

void TConsumer::FromJson(const Json* object) {
  Lock lock(FCriticalSection);
  TSerializeObject::FromJson(object);
}

std::string TConsumer::StoredUniRegID() {
  Lock lock(FCriticalSection);
  const auto it = FSuperObject.find("UniRegID");
  // A member that is not a string counts as missing, so the login and guest kinds then derive the
  // identifier.
  return it != FSuperObject.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string TConsumer::GetDataId() { return StoredUniRegID(); }

void TConsumer::SetUniRegID(const std::string& id) {
  Lock lock(FCriticalSection);
  FSuperObject["UniRegID"] = id;
}

void TConsumer::SetLastFetchTime(platform::TDateTime time) {
  Lock lock(FCriticalSection);
  FLastFetchTime = time;
}

// Covers the published properties, LastFetchTime among them, but not the state object: a new
// heartbeat time changes the digest, a new offset does not.
std::string TConsumer::getUserMd5Dig() { return Md5Hex(AsJson()); }

void TConsumer::Save(bool isUser) {
  Lock lock(FCriticalSection);
  if (!isUser) {
    if (FInternalFile.empty()) throw std::runtime_error("TConsumer.Save: the consumer has no file");
    SaveJsonFile(FInternalSu, FInternalFile, FisEncrypt);
    return;
  }
  try {
    TBaseFileObject::Save();
  } catch (const std::exception& e) {
    DebugLog(std::string("TConsumer.Save") + e.what(), kLogError);
  }
}

std::string TConsumer::StateText(const char* member) {
  Lock lock(FCriticalSection);
  const auto it = FInternalSu.find(member);
  if (it == FInternalSu.end() || it->is_null()) return {};
  // A string is returned as it is, another value as JSON text: a stored number 404 comes back as
  // the text 404.
  return it->is_string() ? it->get<std::string>() : WriteJson(*it);
}

void TConsumer::SetLastError(const std::string& code) {
  Lock lock(FCriticalSection);
  FInternalSu["lastError"] = CapErrorText(code);
}

void TConsumer::SetLastErrorMsg(const std::string& message) {
  Lock lock(FCriticalSection);
  // Kept and rewritten at every fetch: a whole answer of the server is cut.
  FInternalSu["lastErrorMsg"] = CapErrorText(message);
}

std::string TConsumer::GetLastError() { return StateText("lastError"); }

std::string TConsumer::GetLastErrorMsg() { return StateText("lastErrorMsg"); }

std::string TConsumer::AsJson() {
  Lock lock(FCriticalSection);
  return TSerializeObject::AsJson();
}

void TConsumer::SetSuperObject(const Json& value) {
  Lock lock(FCriticalSection);
  TSerializeObject::SetSuperObject(value);
}

const Json& TConsumer::GetSuperObject() {
  Lock lock(FCriticalSection);
  return TSerializeObject::GetSuperObject();
}

// ---- Login consumer -------------------------------------------------------

void TLoginConsumer::PublishProperties(Properties& properties) {
  TConsumer::PublishProperties(properties);
  // Published properties enter AsJson and so the digest: a new token alone makes UpdateConsumer
  // see a changed configuration.
  properties.Text("Token", FToken);
  properties.Text("AccountName", FAccountName);
}

std::string TLoginConsumer::GetDataId() {
  Lock lock(FCriticalSection);
  std::string id = StoredUniRegID();
  // A stored identifier wins. Otherwise the parts are joined without separators: AppId 7, Area cn
  // and AccountName bob give the MD5 of 7cnbob. Another order would give the same user a different
  // identifier.
  return id.empty() ? Md5Hex(FAppId + FArea + FAccountName) : id;
}

std::string TLoginConsumer::GetToken() {
  Lock lock(FCriticalSection);
  return FToken;
}

// ---- Guest consumer -------------------------------------------------------

void TAnonymousConsumer::PublishProperties(Properties& properties) {
  TConsumer::PublishProperties(properties);
  properties.Text("Mac", FMac);
  properties.Text("AppSecret", FAppSecret);
}

// With no stored identifier, AppId 7 and Mac AB give the MD5 of 7AB, so a guest keeps its derived
// identifier when the area changes, while a login consumer does not.
std::string TAnonymousConsumer::GetDataId() {
  Lock lock(FCriticalSection);
  std::string id = StoredUniRegID();
  // The service's own derivation leaves the area out, unlike the client's.
  return id.empty() ? Md5Hex(FAppId + FMac) : id;
}

std::string TAnonymousConsumer::GetMac() {
  Lock lock(FCriticalSection);
  return FMac;
}

std::string TAnonymousConsumer::GetAppSecret() {
  Lock lock(FCriticalSection);
  return FAppSecret;
}

}  // namespace push
