/*
 * Binds the exports of the QPGrant library found in the program folder and calls them with plain
 * strings and a fixed-size in-out buffer. A missing or unloadable library is no error for the
 * constructor; each method checks its own function pointer and answers with a fixed result when
 * there is none. Where a call is made, the caller's params string is replaced by the text the
 * library left in the buffer. The destructor does not call Finaliza, so a caller who wants that
 * export run must do it while the object lives.
 */
#include "Hostara/core/f_QPEnvAuthorInterface.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>

#include "Hostara/core/ValueText.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace hostara {

namespace {

// A zeroed heap buffer holding `text` (cut to fit, NUL kept) for one call.
class ParamBuffer {
 public:
  // address_ is set from data_ and so relies on data_ being declared first. The zero fill means
  // that whatever the library leaves unwritten after the text reads as NUL.
  explicit ParamBuffer(const std::string& text)
      : data_(static_cast<char*>(std::calloc(TQPAuthorize::kParamBufferSize, 1))), address_(data_.get()) {
    if (!data_) throw std::bad_alloc();
    CopyToBuffer(text, data_.get(), TQPAuthorize::kParamBufferSize);
  }
  // The library gets the address of a separate pointer. If it stores another pointer there, data_
  // still reads and frees the original block.
  char** Ref() { return &address_; }
  // The text the library left; reading stops at the buffer's end even when
  // the library wrote no NUL.
  std::string Text() const { return std::string(data_.get(), strnlen(data_.get(), TQPAuthorize::kParamBufferSize)); }

 private:
  // The block comes from calloc, so it has to go back through free, not delete.
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  char* address_;
};

// Runs one export with a parameter buffer; an exception escaping the
// library counts as the result -1.
template <class Call>
int WithBuffer(std::string& params, Call&& call) {
  // Made outside the try block, so a failed allocation reaches the caller as std::bad_alloc and is
  // not counted as a library result.
  ParamBuffer buffer(params);
  int result;
  try {
    result = call(buffer.Ref());
  } catch (...) {
    result = -1;
  }
  // This also runs after an exception: params then holds whatever the library had written so far,
  // or the input text if it wrote nothing.
  params = buffer.Text();
  return result;
}

}  // namespace

TQPAuthorize::TQPAuthorize(const fs::path& programFolder)
    : FSDKDllFile(programFolder / platform::PlatformModuleName("QPGrant.dll")),
      FDaemonExeFile(programFolder / platform::PlatformModuleName("QpEnvUpdate.exe")) {
  std::error_code error;
  // The error_code form keeps a failing file check from throwing; such a failure counts as no
  // library.
  if (!fs::is_regular_file(FSDKDllFile, error)) return;
  FDLLHandle = platform::Module::Load(FSDKDllFile);
  if (!FDLLHandle) return;
  FInitializeAuthorize = FDLLHandle.Find<TInitializeAuthorize>("InitializeAuthorize");
  FFinalizaAuthorize = FDLLHandle.Find<TFinalizaAuthorize>("FinalizaAuthorize");
  FRegBackgroundUpdate = FDLLHandle.Find<TRegBackgroundUpdate>("RegBackgroundUpdate");
  FUpgradeOnline = FDLLHandle.Find<TUpgradeOnline>("UpgradeOnline");
  FKvtUpgrade = FDLLHandle.Find<TKvtUpgrade>("kvtUpgrade");
  FCheckUpdateInfo = FDLLHandle.Find<TCheckUpdateInfo>("CheckUpdateInfo");
}

// The pointers lead into the library's code and are dead once it is unloaded. No call may still be
// running then, which is why UpgradeRunner keeps its bindings while threads are left behind.
TQPAuthorize::~TQPAuthorize() {
  FInitializeAuthorize = nullptr;
  FFinalizaAuthorize = nullptr;
  FRegBackgroundUpdate = nullptr;
  FUpgradeOnline = nullptr;
  FKvtUpgrade = nullptr;
  FCheckUpdateInfo = nullptr;
  FDLLHandle.Unload();
}

// One of the two files is enough for 0, and whether the library really loaded plays no part.
int TQPAuthorize::Availability() const {
  std::error_code error;
  if (fs::exists(FDaemonExeFile, error) || fs::exists(FSDKDllFile, error)) return 0;
  return 99;
}

int TQPAuthorize::Initialize(std::string& params) {
  if (Availability() == 99) return 99;
  // Reached when, for example, just the daemon program is present: the answer is 0, no call is
  // made and params stays as it was.
  if (FInitializeAuthorize == nullptr) return 0;
  return WithBuffer(params, [&](char** buffer) { return FInitializeAuthorize(buffer); });
}

int TQPAuthorize::RegBackgroundUpdate(const std::string& runningPath, const std::string& entryNames,
                                      std::string& params, const std::string& libPath) {
  if (FRegBackgroundUpdate == nullptr) return -1;
  return WithBuffer(params, [&](char** buffer) {
    // The export takes libPath before the buffer, while this method takes it last. The c_str
    // pointers are good for the duration of the call.
    return FRegBackgroundUpdate(runningPath.c_str(), entryNames.c_str(), libPath.c_str(), buffer);
  });
}

int TQPAuthorize::UpgradeOnline(const std::string& nsrsbh, const std::string& productList, std::string& params,
                                const std::string& entryNames) {
  // Here a missing export gives -1, the same result as an escaping exception; TAsyUpdate::Execute
  // logs every result but 0 as a failure.
  if (FUpgradeOnline == nullptr) return -1;
  return WithBuffer(params, [&](char** buffer) {
    return FUpgradeOnline(nsrsbh.c_str(), productList.c_str(), entryNames.c_str(), buffer);
  });
}

int TQPAuthorize::kvtUpgrade(const std::string& nsrsbh, const std::string& productList, std::string& params) {
  if (FKvtUpgrade == nullptr) return -1;
  return WithBuffer(params,
                    [&](char** buffer) { return FKvtUpgrade(nsrsbh.c_str(), productList.c_str(), buffer); });
}

int TQPAuthorize::CheckUpdateInfo(const std::string& nsrsbh, const std::string& productList, std::string& params,
                                  std::string& updateInfo) {
  // Cleared first, so a missing export leaves no old text behind and the library otherwise starts
  // with a blank info buffer.
  updateInfo.clear();
  if (FCheckUpdateInfo == nullptr) return -1;
  // WithBuffer manages one buffer, so the second lives here and outlasts the call; its text is
  // read back even when the result is -1.
  ParamBuffer info(updateInfo);
  const int result = WithBuffer(params, [&](char** buffer) {
    return FCheckUpdateInfo(nsrsbh.c_str(), productList.c_str(), info.Ref(), buffer);
  });
  updateInfo = info.Text();
  return result;
}

void TQPAuthorize::Finaliza() {
  if (FFinalizaAuthorize != nullptr) FFinalizaAuthorize();
}

}  // namespace hostara
