// Usage tracking for pages: events are handed to the outside tracking
// library (f_QPEnvUpdate), which sends them on; the plug-in sends nothing
// itself.
#pragma once

#include <functional>
#include <string>

#include "VLNative/core/WebNativeMeths.h"

namespace vlnative {

class THotGatherMethods {
 public:
  // The tracking library is loaded (the first access loads it).
  bool Enable() const;
  // Stores the ids the two-argument Track uses.
  bool Init(const std::u16string& userID, const std::u16string& productID);
  // Hands "gatherData=<data with "=" as "&eq%" and ";" as "&lim%">;" with
  // the theme and ids to the library. False when the library is not loaded
  // or an id is empty; true otherwise, also when the library lacks the
  // export.
  bool Track(const std::u16string& theme, const std::u16string& data, const std::u16string& uid,
             const std::u16string& pid) const;
  bool Track(const std::u16string& theme, const std::u16string& data) const;

 private:
  std::u16string userID_;
  std::u16string productID_;
};

// The record text Track hands to the library for `data` (UTF-8).
std::string HotGatherRecord(const std::string& data);

// The process-wide front the verbs use.
THotGatherMethods& HotGatherMethods();

// The verbs HotGatherEnable and HotGatherTrack (headers uid, pid, theme,
// data).
void AddHotGatherVerbs(const std::function<void(const char*, TWebVerb)>& add);

}  // namespace vlnative
