// The parsers every fetched message passes through before it is stored, in
// this order:
//   TFileDownloadParse  downloads attachments, a content file and a picture
//                       address into Files/ and writes the local paths;
//   TImageDecodeParse   writes a Base64 picture to Files/ and drops its data;
//   TDiscardParse       "xms.cancel": marks the addressed messages discarded;
//   TCancelTopParse     "xms.cancelTop": takes their pinned flag away.
// The cancel parsers change stored records (in the table in memory; the
// caller writes the file) or, for an id not stored, the earlier messages of
// the batch. No parser drops a message and none raises: failures are logged
// (and for an attachment written into the message as `downFileError`).
//
// Server texts never decide a path outside Files/: an attachment keeps only
// the last part of its server path ("", "." and ".." refused), a picture's
// `imageFormat` must be "" or "." plus 1 to 10 letters or digits. Two
// different files of the same name never share a local file: an existing
// file is reused only when it matches the expected MD5, otherwise the file
// gets a name of its own ("<msgId>_<index>_<name>", or "<msgId>_content_<name>"
// for a content file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/BigTableLib/MsgTable.h"
#include "push/Core/Consumer.h"
#include "push/Core/VLMessage.h"

namespace push {

class IProtocol;

class IMessageParse {
 public:
  virtual ~IMessageParse() = default;
  // True when the message is to be dropped. `messages`: the messages of the
  // batch that come before this one.
  virtual bool ParseMessage(IConsumer& consumer, IVLMessage& message, bigtable::TMsgTable& table,
                            TVLMessageList& messages) = 0;
};

class TBaseParse : public IMessageParse {};

class TFileDownloadParse : public TBaseParse {
 public:
  TFileDownloadParse(IProtocol& protocol, std::filesystem::path filesDir)
      : FProtocol(protocol), FFilesDir(std::move(filesDir)) {}
  bool ParseMessage(IConsumer& consumer, IVLMessage& message, bigtable::TMsgTable& table,
                    TVLMessageList& messages) override;

 private:
  IProtocol& FProtocol;
  std::filesystem::path FFilesDir;
};

class TImageDecodeParse : public TBaseParse {
 public:
  explicit TImageDecodeParse(std::filesystem::path filesDir) : FFilesDir(std::move(filesDir)) {}
  bool ParseMessage(IConsumer& consumer, IVLMessage& message, bigtable::TMsgTable& table,
                    TVLMessageList& messages) override;

 private:
  std::filesystem::path FFilesDir;
};

class TDiscardParse : public TBaseParse {
 public:
  bool ParseMessage(IConsumer& consumer, IVLMessage& message, bigtable::TMsgTable& table,
                    TVLMessageList& messages) override;
};

class TCancelTopParse : public TBaseParse {
 public:
  bool ParseMessage(IConsumer& consumer, IVLMessage& message, bigtable::TMsgTable& table,
                    TVLMessageList& messages) override;
};

// The last part of a server path (split at "/" and "\"); nothing for "",
// "." or "..".
std::optional<std::string> AttachmentFileName(std::string_view serverPath);

// True for "" and for "." followed by 1 to 10 ASCII letters or digits.
bool IsSafeImageFormat(std::string_view imageFormat);

}  // namespace push
