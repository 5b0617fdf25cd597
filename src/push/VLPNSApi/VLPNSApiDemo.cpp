// A small host of the client library, as the desktop shell uses it: loads
// libVLPNSApi.so by path, registers a consumer (which starts VLPNS beside
// the library when it is not running), makes the service fetch, pages
// through the stored messages newest first and sends a receipt for the
// newest, printing each step. Exit code 0 when every step succeeded.
//
//   vlpnsapi_demo <path of libVLPNSApi.so> [AppID] [AreaCode] [AccountName] [Token]
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/TextConv.h"
#include "push/VLPNSApi/VLPNSApi.h"

namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// A caller's buffer of the documented size.
struct TText {
  std::vector<char16_t> data = std::vector<char16_t>(kTextBufferChars, u'\0');
  char16_t* ptr = data.data();
  std::string Get() const { return Utf16ToUtf8(data.data()); }
};

void CollectArray(const char16_t* json, void* user) { *static_cast<std::string*>(user) = Utf16ToUtf8(json); }

template <class F>
F* Bind(platform::Module& module, const char* name) {
  F* f = module.Find<F>(name);
  if (f == nullptr) std::fprintf(stderr, "export %s missing: %s\n", name, module.error().c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <libVLPNSApi.so> [AppID] [AreaCode] [AccountName] [Token]\n", argv[0]);
    return 2;
  }
  const std::u16string appId = Utf8ToUtf16(argc > 2 ? argv[2] : "demo-app");
  const std::u16string area = Utf8ToUtf16(argc > 3 ? argv[3] : "110000");
  const std::u16string account = Utf8ToUtf16(argc > 4 ? argv[4] : "demo-user");
  const std::u16string token = Utf8ToUtf16(argc > 5 ? argv[5] : "demo-token");

  platform::Module library = platform::Module::Load(argv[1]);
  if (!library) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], library.error().c_str());
    return 1;
  }
  auto* setConfig = Bind<decltype(::SetConfig)>(library, "SetConfig");
  auto* httpRequestFetch = Bind<decltype(::HttpRequestFetch)>(library, "HttpRequestFetch");
  auto* fetchEx = Bind<decltype(::FetchEx)>(library, "FetchEx");
  auto* fetchOffsetEx = Bind<decltype(::FetchOffsetEx)>(library, "FetchOffsetEx");
  auto* sendMsgReceipt = Bind<decltype(::SendMsgReceipt)>(library, "SendMsgReceipt");
  if (!setConfig || !httpRequestFetch || !fetchEx || !fetchOffsetEx || !sendMsgReceipt) return 1;

  TText id, params;
  int result = setConfig(u"demo", appId.c_str(), u"", u"1", account.c_str(), token.c_str(), u"", u"", area.c_str(),
                         30, 60, &id.ptr, &params.ptr);
  std::printf("SetConfig: %d UniRegID=%s %s\n", result, id.Get().c_str(), params.Get().c_str());
  if (result != 0) return 1;
  const std::u16string uniRegID = Utf8ToUtf16(id.Get());

  result = httpRequestFetch(uniRegID.c_str(), &params.ptr);
  std::printf("HttpRequestFetch: %d %s\n", result, result == 0 ? "" : params.Get().c_str());
  if (result != 0) return 1;

  // Small pages, so that a handful of demo messages already shows paging.
  constexpr int kPage = 2;
  std::string array;
  int64_t begin = 0, end = 0;
  result = fetchEx(uniRegID.c_str(), u"", kPage, &CollectArray, &array, &begin, &end, &params.ptr, nullptr);
  std::printf("FetchEx: %d offsets %lld..%lld %s\n", result, static_cast<long long>(begin),
              static_cast<long long>(end), array.c_str());
  if (result != 0) return 1;
  const int64_t newest = begin;
  for (int page = 2; end > 1; ++page) {
    array.clear();
    const int64_t offset = end;
    result = fetchOffsetEx(uniRegID.c_str(), u"", kPage, offset, &CollectArray, &array, &end, &params.ptr, nullptr);
    std::printf("FetchOffsetEx page %d from %lld: %d to %lld %s\n", page, static_cast<long long>(offset), result,
                static_cast<long long>(end), array.c_str());
    if (result != 0) return 1;
    if (end == offset) break;  // nothing older passed
  }

  if (newest > 0) {
    // The receipt names the newest message by its msgId.
    array.clear();
    fetchEx(uniRegID.c_str(), u"", 1, &CollectArray, &array, &begin, &end, &params.ptr, nullptr);
    const auto messages = nlohmann::json::parse(array, nullptr, false);
    if (!messages.is_discarded() && !messages.empty() && messages[0].contains("msgId") &&
        messages[0]["msgId"].is_number_integer()) {
      const auto msgId = messages[0]["msgId"].get<int64_t>();
      result = sendMsgReceipt(uniRegID.c_str(), msgId, 1, &params.ptr);
      std::printf("SendMsgReceipt %lld: %d %s\n", static_cast<long long>(msgId), result,
                  result == 0 ? "" : params.Get().c_str());
      if (result != 0) return 1;
    }
  }
  std::printf("done\n");
  return 0;
}
