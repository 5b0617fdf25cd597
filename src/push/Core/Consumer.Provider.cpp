/*
 * Keeps one shared consumer object per identifier in a map guarded by FLock and fills it from
 * record files. Loading builds a fresh object from its file; updating either registers that object
 * or copies its properties into the one already registered, so pointers held elsewhere see the new
 * configuration. Record files are read outside the registry lock, while comparing and merging
 * happen inside it.
 */
#include "push/Core/Consumer.Provider.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "push/Common/DebugLogClass.h"

namespace push {

namespace fs = std::filesystem;

namespace {

// Whether `file` is a regular file that can be opened and read.
bool CanRead(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  char first = 0;
  // An empty file passes, because eof() accepts a first read that finds nothing; a file that
  // cannot be opened does not.
  return in && (in.read(&first, 1) || in.eof()) && !in.bad();
}

}  // namespace

TConsumerProvider::TConsumerProvider(fs::path dataPath) : FDataPath(std::move(dataPath)) {}

ConsumerPtr TConsumerProvider::GetConsumer(const std::string& name) {
  std::lock_guard lock(FLock);
  const auto it = FConsumerList.find(name);
  return it == FConsumerList.end() ? nullptr : it->second;
}

void TConsumerProvider::TraveConsumer(const TOnTraveConsumer& callback) {
  std::vector<ConsumerPtr> consumers;
  {
    // The copied pointers keep each consumer alive during the loop; one registered after the copy
    // is not visited.
    std::lock_guard lock(FLock);
    for (const auto& [id, consumer] : FConsumerList) consumers.push_back(consumer);
  }
  for (const auto& consumer : consumers) callback(consumer);
}

ConsumerPtr TConsumerProvider::CreateConsumer(const std::string& consumerId) {
  // Checked before the identifier becomes part of a path.
  if (!IsValidUniRegID(consumerId)) return nullptr;
  const fs::path file = FDataPath / consumerId / kConsumerFileName;
  if (!fs::exists(file)) return nullptr;
  // A first look at the record tells its kind.
  const std::int32_t registerType = OpenRecord<TConsumer>(file, true)->GetRegisterType();
  switch (registerType) {
    case kRegisterLogin: return OpenRecord<TLoginConsumer>(file, true);
    case kRegisterGuest: return OpenRecord<TAnonymousConsumer>(file, true);
    default: return nullptr;
  }
}

ConsumerPtr TConsumerProvider::UpdateConsumer(const std::string& consumerId, const ConsumerPtr& consumer) {
  try {
    std::lock_guard lock(FLock);
    const auto it = FConsumerList.find(consumerId);
    if (it == FConsumerList.end()) {
      if (consumer) FConsumerList.emplace(consumerId, consumer);
      return consumer;
    }
    const ConsumerPtr& registered = it->second;
    // Taking the digests locks each consumer while FLock is held. The order is therefore registry
    // first, consumer second, and code inside a consumer's own lock must not call the provider.
    if (consumer && consumer != registered && consumer->getUserMd5Dig() != registered->getUserMd5Dig()) {
      const std::string newJson = consumer->AsJson();
      const auto newObject = ParseJsonLenient(newJson).value_or(Json::object());
      const auto oldObject = ParseJsonLenient(registered->AsJson()).value_or(Json::object());
      DebugLog("Consumer已修改\r\n原Consumer" + MaskSecretMembers(oldObject) + "\r\n新Consumer" +
                   MaskSecretMembers(newObject) + "\r\n",
               kLogInfo);
      registered->FromJson(&newObject);
    }
    return registered;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what() + std::string(" TConsumerProvider.UpdateConsumer异常，") + consumerId);
  }
}

ConsumerPtr TConsumerProvider::LoadConsumerAndUpdate(const std::string& consumerId) {
  // CreateConsumer runs outside UpdateConsumer's try block, so its errors keep their own type.
  // When it gives nullptr, an already registered consumer is returned unchanged.
  return UpdateConsumer(consumerId, CreateConsumer(consumerId));
}

void TConsumerProvider::LoadConsumers() {
  std::error_code ec;
  // With the error_code overloads, a missing data folder or a failing step ends the loop without
  // raising.
  for (fs::directory_iterator it(FDataPath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_directory follows links, so links need a test of their own.
    if (name.starts_with(".") || it->is_symlink() || !it->is_directory()) continue;
    const fs::path file = it->path() / kConsumerFileName;
    if (!fs::exists(file)) continue;
    if (!IsValidUniRegID(name)) {
      DebugLog("LoadConsumers: folder " + name + " is not a consumer identifier, skipped", kLogWarning);
      continue;
    }
    if (!CanRead(file)) {
      DebugLog("LoadConsumers: consumer " + name + " skipped: cannot read " + file.string(), kLogError);
      continue;
    }
    try {
      if (!LoadConsumerAndUpdate(name)) DebugLog("LoadConsumers: " + name + " is no known kind of consumer", kLogInfo);
    } catch (const std::exception& e) {
      DebugLog("LoadConsumers: consumer " + name + " skipped: " + e.what(), kLogError);
    }
  }
}

}  // namespace push
