#include "QPUpdate/common/f_QPEnvUpdate.h"

#include <memory>
#include <mutex>
#include <vector>

#include "QPUpdate/common/f_PubFunc.h"
#include "QPUpdate/common/f_PublicFunc.h"

namespace qpupdate {

TQPEnvUpdate::TQPEnvUpdate(const std::filesystem::path& library) {
  const std::filesystem::path file = library.empty() ? std::filesystem::path(getCurAppPath()) / kQPEnvUpdateLibrary : library;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  module_ = platform::Module::Load(file);
  if (module_) track_ = module_.Find<void(const char*, const char*, const char*, char**)>("TrackCustomData");
}

void TQPEnvUpdate::TrackCustomData(std::string_view a, std::string_view b, std::string_view c, std::string& data) {
  if (!track_) return;
  std::vector<char> buffer(kTrackDataBufferSize, '\0');
  CopyToFixedBuffer(data, buffer.data(), buffer.size());
  char* pointer = buffer.data();
  try {
    track_(std::string(a).c_str(), std::string(b).c_str(), std::string(c).c_str(), &pointer);
  } catch (...) {
  }
  if (pointer == buffer.data()) data = ReadFixedBuffer(buffer.data(), buffer.size());
}

namespace {
std::mutex gLock;
std::unique_ptr<TQPEnvUpdate> gBinding;
}  // namespace

TQPEnvUpdate& GetQPEnvUpdate() {
  std::lock_guard lock(gLock);
  if (!gBinding) gBinding = std::make_unique<TQPEnvUpdate>();
  return *gBinding;
}

void ResetQPEnvUpdate(const std::filesystem::path& library) {
  std::lock_guard lock(gLock);
  gBinding = std::make_unique<TQPEnvUpdate>(library);
}

void ReleaseQPEnvUpdate() {
  std::lock_guard lock(gLock);
  gBinding.reset();
}

}  // namespace qpupdate
