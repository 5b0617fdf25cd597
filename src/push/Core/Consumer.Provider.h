// The registry of the consumers the service knows, keyed by identifier.
//
// Consumers come from their folders under the data folder at start
// (LoadConsumers) and from each new configuration; they stay registered for
// the life of the provider. The registry may be used from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "push/Common/PubUtils.h"
#include "push/Core/Consumer.h"

namespace push {

using ConsumerPtr = std::shared_ptr<IConsumer>;
using TOnTraveConsumer = std::function<void(const ConsumerPtr&)>;

class TConsumerProvider {
 public:
  // `dataPath`: the folder of the consumer folders (data/ beside the module).
  explicit TConsumerProvider(std::filesystem::path dataPath = GetDataDir());

  // The registered consumer, or nullptr.
  ConsumerPtr GetConsumer(const std::string& name);
  const std::filesystem::path& GetDataPath() const { return FDataPath; }

  // Calls `callback` once for every registered consumer (outside the
  // registry's lock, so the callback may use the provider).
  void TraveConsumer(const TOnTraveConsumer& callback);

  // Loads the consumer stored in data/<consumerId>/Consumer.json; nullptr
  // when the identifier is not 32 lower-case hex digits, the file is missing
  // or its RegisterType is neither 1 nor 2. Raises aes::Error for a file of
  // bad hex text.
  ConsumerPtr CreateConsumer(const std::string& consumerId);

  // Registers `consumer` under `consumerId` when the id is new. For a known
  // id, a consumer whose configuration differs updates the registered one in
  // place (its state and identity stay). Returns the registered consumer,
  // or nullptr when the id is unknown and no consumer is given.
  ConsumerPtr UpdateConsumer(const std::string& consumerId, const ConsumerPtr& consumer);

  ConsumerPtr LoadConsumerAndUpdate(const std::string& consumerId);

  // Registers every consumer stored under the data folder. Folders that are
  // not consumer identifiers, symbolic links and hidden entries are passed
  // over; a consumer whose file cannot be read or decrypted is logged at
  // level 1 and skipped, and the others still load.
  void LoadConsumers();

 private:
  const std::filesystem::path FDataPath;
  std::mutex FLock;  // guards FConsumerList
  std::map<std::string, ConsumerPtr> FConsumerList;
};

}  // namespace push
