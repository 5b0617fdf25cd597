// The portable tax disk for pages: the synchronous members over the
// plug-in's binding of the environment library (OXBExtIntf).
//
// Each buffered call hands the library a zero-filled 1 MiB buffer holding
// the call's parameter list ("key=value;" items, values escaped as
// "&eq%"/"&lim%") and reads the answer items back from it. An export
// answer other than 0 (no library included) is a failure: the line
// "[TOXBMethods.<member>]" + the item ResultMsgStr goes to the trace log and
// the member gives its empty answer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

inline constexpr size_t kOXBParamsBufferSize = 1048576;

class TOXBMethods {
 public:
  bool Inserted() const;
  std::string ID() const;
  std::string GetVersion() const;
  std::string GetLocalMirrorPath() const;
  std::string GetDriver() const;
  std::string UserDataPath(const std::string& productCode) const;
  std::string LocalAppPath(const std::string& productCode) const;
  std::string AppInstallPath(const std::string& appId) const;
  // A JSON object of the application's items when the library answers 1;
  // empty otherwise.
  std::string ExistApp(const std::string& appId, const std::string& oxbSoftId = "") const;
  bool AddTaxpayer(const std::string& data) const;
  bool DelTaxpayer(const std::string& nsrsbh) const;
  bool ModifyTaxpayer(const std::string& sh, const std::string& data) const;
  // The "taxpayers" member of the file the library names (the file is
  // deleted); "[]" on failure.
  std::string GetTaxpayers(const std::string& nsrsbh = "") const;
  bool ShowPanel() const;
  bool PullOut() const;

  // Store the page's callback for a disk plugged in or pulled out (an empty
  // value clears it) and start the monitor "onpullinout" when it is not in
  // the default worker list. True.
  bool OnPullIn(TWebValue callback);
  bool OnPullOut(TWebValue callback);
};

// The process-wide object.
TOXBMethods& OXBMethods();

// The value of item `key` of a parameter list: the item that starts with
// "key=" (at the start or after a ";"), up to the next ";", unescaped;
// empty when there is none.
std::string ReadParamItem(const std::string& list, const std::string& key);
// "key=value;" items, values escaped, in the order given.
std::string ParamItems(const std::vector<std::pair<std::string, std::string>>& items);

// The name of the monitor's worker, which looks at the removable drives
// once a second: a ready one (A: and B: aside) holding
// Oxbrindle/libSorbanik.so is the disk. Plugged in, the pull-in callback
// gets {driver, areacode, productCode, mainProductCode[, mainfile]} from its
// Oxbrindle/OXBStatic.cfg; pulled out, the pull-out callback gets {driver}.
inline constexpr const char* kPullInOutWorker = "onpullinout";

// Frees the insert and pull-out monitor's state (the unload, after every
// worker has ended; a later OnPullIn or OnPullOut makes it again).
void ReleaseOXBMonitor();

// The device verbs (OXBInserted ... OXBPullOut, OXBOnPullIn, OXBOnPullOut).
void AddOXBVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative
