// Stored and received message texts: whatever the text, reading it and
// every accessor must be safe, the written text must be strict JSON that
// reads back as the same object, and the file names derived from it must
// stay single, harmless path parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "push/Core/Protocol/MessageParse.h"
#include "push/Core/VLMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = push::TVLMessage::FromText(text);
  if (!message) return 0;

  (void)message->GetMsgId();
  (void)message->GetBizType();
  (void)message->GetContent();
  (void)message->GetTop();
  for (int i = 0; i < message->GetCancelCount(); ++i) (void)message->GetCancelMsgId(i);
  for (int i = 0; i < message->GetFileCount(); ++i) {
    if (const auto name = push::AttachmentFileName(message->GetFilePath(i))) {
      if (name->empty() || *name == "." || *name == ".." || name->find_first_of("/\\") != std::string::npos)
        std::abort();
    }
    message->SetFileLocalContent(i, "local");
    message->SetFileDownError(i, "error\n");
  }
  const std::string format = message->GetImageFormat();
  if (push::IsSafeImageFormat(format) && format.find_first_of("/\\") != std::string::npos) std::abort();
  message->SetLocalImagePath("Files/1.png");
  message->ClearImage();
  message->SetTop(false);
  message->SetIsDiscard(true);

  const std::string written = message->AsJson();
  const push::Json reread = push::Json::parse(written, nullptr, false);  // strict: no raw control characters
  if (reread.is_discarded() || reread != message->Object()) std::abort();
  return 0;
}
