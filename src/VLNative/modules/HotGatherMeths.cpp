/*
 * Passes custom usage data to the library behind QPEnvUpdate(). The two web verbs call one shared
 * THotGatherMethods object, whose Track converts the texts to UTF-8 and hands them on. Init stores
 * a user and a product ID for the short form of Track; the web verb takes both from its request
 * and needs no Init.
 */
#include "VLNative/modules/HotGatherMeths.h"

#include <exception>

#include "QPUpdate/common/f_PubFunc.h"
#include "VLNative/core/NativeTrace.h"
#include "VLNative/modules/f_QPEnvUpdate.h"
#include "platform/TextConv.h"

namespace vlnative {

bool THotGatherMethods::Enable() const { return QPEnvUpdate().Loaded(); }

bool THotGatherMethods::Init(const std::u16string& userID, const std::u16string& productID) {
  userID_ = userID;
  productID_ = productID;
  return true;
}

std::string HotGatherRecord(const std::string& data) { return "gatherData=" + qpupdate::EscapeParamValue(data) + ";"; }

bool THotGatherMethods::Track(const std::u16string& theme, const std::u16string& data, const std::u16string& uid,
                              const std::u16string& pid) const {
  try {
    // Fetched inside the try, so an exception from QPEnvUpdate() also ends as false and a trace
    // line.
    TQPEnvUpdate& library = QPEnvUpdate();
    if (!library.Loaded() || uid.empty() || pid.empty()) return false;
    library.TrackCustomData(platform::Utf16ToUtf8(uid), platform::Utf16ToUtf8(pid), platform::Utf16ToUtf8(theme),
                            HotGatherRecord(platform::Utf16ToUtf8(data)));
    // True means the record was handed over; nothing is read back from TrackCustomData.
    return true;
  } catch (const std::exception& e) {
    DebugOutput(std::string("[THotGatherMethods.Track]") + e.what());
    return false;
  }
}

bool THotGatherMethods::Track(const std::u16string& theme, const std::u16string& data) const {
  // Gives false if Init stored an empty ID, as the full form refuses one.
  return Track(theme, data, userID_, productID_);
}

THotGatherMethods& HotGatherMethods() {
  static THotGatherMethods methods;
  return methods;
}

namespace {

void HotGatherEnable(TWebMethods&, intf::IWebContext*, intf::IWebRequest*, intf::IWebResponse* response) {
  AnswerBool(response, HotGatherMethods().Enable());
}

void HotGatherTrack(TWebMethods&, intf::IWebContext*, intf::IWebRequest* request, intf::IWebResponse* response) {
  AnswerBool(response, HotGatherMethods().Track(ReadText(request, u"theme"), ReadText(request, u"data"),
                                                ReadText(request, u"uid"), ReadText(request, u"pid")));
}

}  // namespace

void AddHotGatherVerbs(const std::function<void(const char*, TWebVerb)>& add) {
  add("HotGatherEnable", &HotGatherEnable);
  add("HotGatherTrack", &HotGatherTrack);
}

}  // namespace vlnative
