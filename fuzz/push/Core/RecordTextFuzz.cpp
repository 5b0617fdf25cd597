// The text of a consumer file as it is read: AES hex text when it holds no
// "{", then lenient JSON, then a consumer record built from the object.
// Checks that nothing crashes and that the written text form reads back to
// the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/aes/AES.h"
#include "push/Common/jsonModel.h"
#include "push/Core/Consumer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('{') == std::string::npos) {
    try {
      text = aes::DecryptHexText(text, "plavingor", true, aes::kKeySize128);
    } catch (const aes::Error&) {
      return 0;
    }
  }
  const auto parsed = push::ParseJsonLenient(text);
  if (!parsed) return 0;
  const std::string written = push::WriteJson(*parsed);
  const auto again = push::ParseJsonLenient(written);
  if (!again || push::WriteJson(*again) != written) __builtin_trap();
  if (parsed->is_object()) {
    auto consumer = push::CreateRecord<push::TLoginConsumer>(*parsed);
    const std::string json = consumer->AsJson();
    if (!push::ParseJsonLenient(json)) __builtin_trap();
    (void)push::MaskSecretMembers(consumer->GetSuperObject());
    (void)consumer->GetDataId();
  }
  return 0;
}
