#include "push/Core/Protocol/MessageParse.h"

#include <cctype>
#include <functional>
#include <stdexcept>

#include "base/codecs/Base64.h"
#include "base/codecs/MD5.h"
#include "push/Common/DebugLogClass.h"
#include "push/Core/FileDownloader.h"
#include "push/Core/Protocol.h"

namespace push {

namespace fs = std::filesystem;

std::optional<std::string> AttachmentFileName(std::string_view serverPath) {
  const auto cut = serverPath.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? serverPath : serverPath.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool IsSafeImageFormat(std::string_view imageFormat) {
  if (imageFormat.empty()) return true;
  if (imageFormat.front() != '.' || imageFormat.size() < 2 || imageFormat.size() > 11) return false;
  for (const char c : imageFormat.substr(1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

namespace {

std::string FileMd5(const fs::path& file) {
  std::string digest;
  codecs::Md5OfFile(file, digest);
  return codecs::Md5Hex(digest, codecs::HexCase::Lower);
}

// Where a file of the server named `name` goes, and whether it must be
// fetched. The plain name is used when it is free or holds the very file
// (same MD5); otherwise the message's own name, reused only when present
// and not contradicting the MD5 (the same message fetched again).
struct Target {
  fs::path path;
  bool download = true;
};

Target ChooseTarget(const fs::path& filesDir, const std::string& name, const std::string& ownName,
                    const std::string& md5) {
  const fs::path plain = filesDir / name;
  if (!fs::exists(plain)) return {plain, true};
  if (!md5.empty() && FileMd5(plain) == md5) return {plain, false};
  const fs::path own = filesDir / ownName;
  if (fs::exists(own) && (md5.empty() || FileMd5(own) == md5)) return {own, false};
  return {own, true};
}

// Fetches one server file (attachment or content) into Files/ and gives the
// local path.
std::string FetchServerFile(IProtocol& protocol, const fs::path& filesDir, const std::string& serverPath,
                            const std::string& ownPrefix, const std::string& md5) {
  const auto name = AttachmentFileName(serverPath);
  if (!name) throw std::runtime_error("无效的文件名：" + serverPath);
  const Target target = ChooseTarget(filesDir, *name, ownPrefix + *name, md5);
  fs::create_directories(target.path.parent_path());
  if (target.download) protocol.DownloadFromFileHost(serverPath, target.path.string(), md5);
  return target.path.string();
}

constexpr const char* kDownloadParseError = "TFileDownloadParse.ParseMessage异常，";
// Both cancel parsers log under this prefix.
constexpr const char* kCancelParseError = "TDiscardParse.ParseMessage 异常:";

// The walk of the cancel parsers: each addressed id changes its stored
// record (`changeStored` on the parsed record, then stored back) or, when it
// is not stored, the batch messages with that id.
void WalkCancelList(IVLMessage& message, bigtable::TMsgTable& table, TVLMessageList& messages,
                    const std::function<void(IVLMessage&, bigtable::TMsgTable&)>& changeStored,
                    const std::function<void(IVLMessage&)>& changeBatch) {
  for (int i = 0; i < message.GetCancelCount(); ++i) {
    const std::int64_t id = message.GetCancelMsgId(i);
    try {
      if (table.FindKey("MsgId", bigtable::TVarValue(id))) {
        table.Update();
        auto stored = TVLMessage::FromText(table.MessageText());
        if (!stored) throw std::runtime_error("stored message " + std::to_string(id) + " is not JSON");
        changeStored(*stored, table);
        table.SetMessageText(stored->AsJson());
        table.Commit();
      } else {
        for (const auto& earlier : messages)
          if (earlier->GetMsgId() == id) changeBatch(*earlier);
      }
    } catch (const std::exception& e) {
      DebugLog(std::string(kCancelParseError) + e.what(), kLogError);
    }
  }
}

}  // namespace

bool TFileDownloadParse::ParseMessage(IConsumer&, IVLMessage& message, bigtable::TMsgTable&, TVLMessageList&) {
  const std::string id = std::to_string(message.GetMsgId());
  for (int i = 0; i < message.GetFileCount(); ++i) {
    try {
      const std::string local =
          FetchServerFile(FProtocol, FFilesDir, message.GetFilePath(i), id + "_" + std::to_string(i) + "_",
                          message.GetFileMD5(i));
      message.SetFileLocalContent(i, local);
    } catch (const std::exception& e) {
      message.SetFileDownError(i, e.what());
      DebugLog(std::string(kDownloadParseError) + e.what(), kLogWarning);
    }
  }

  if (message.GetContentType() == "3") {
    try {
      message.SetLocalContent(
          FetchServerFile(FProtocol, FFilesDir, message.GetContent(), id + "_content_", message.GetContentMD5()));
    } catch (const std::exception& e) {
      DebugLog(std::string(kDownloadParseError) + e.what(), kLogWarning);
    }
  }

  if (message.GetDigestType() == "1") {
    try {
      const std::string format = message.GetImageFormat();
      if (!IsSafeImageFormat(format)) throw std::runtime_error("无效的图片格式：" + format);
      const fs::path local = FFilesDir / (id + format);
      fs::create_directories(local.parent_path());
      if (!fs::exists(local)) FProtocol.DoDownloadFile(message.GetImage(), local.string(), message.GetImageMD5());
      message.SetLocalImagePath(local.string());
    } catch (const std::exception& e) {
      DebugLog(std::string(kDownloadParseError) + e.what(), kLogWarning);
    }
  }
  return false;
}

bool TImageDecodeParse::ParseMessage(IConsumer&, IVLMessage& message, bigtable::TMsgTable&, TVLMessageList&) {
  const std::string format = message.GetImageFormat();
  if (format.empty() || message.GetDigestType() != "2") return false;
  if (!IsSafeImageFormat(format)) {
    DebugLog("TImageDecodeParse.ParseMessage异常：无效的图片格式：" + format, kLogWarning);
    return false;
  }
  const fs::path local = FFilesDir / (std::to_string(message.GetMsgId()) + format);
  try {
    if (!fs::exists(local)) {
      fs::create_directories(local.parent_path());
      WriteDownloadedFile(local, codecs::Base64DecodeText(message.GetImage()));
    }
  } catch (const std::exception& e) {
    DebugLog(std::string("TImageDecodeParse.ParseMessage异常：") + e.what(), kLogWarning);
  }
  // The stored message never carries the picture data, written or not.
  message.SetLocalImagePath(local.string());
  message.ClearImage();
  return false;
}

bool TDiscardParse::ParseMessage(IConsumer&, IVLMessage& message, bigtable::TMsgTable& table,
                                 TVLMessageList& messages) {
  if (message.GetBizType() != "xms.cancel") return false;
  WalkCancelList(
      message, table, messages, [](IVLMessage& stored, bigtable::TMsgTable&) { stored.SetIsDiscard(true); },
      [](IVLMessage& earlier) { earlier.SetIsDiscard(true); });
  return false;
}

bool TCancelTopParse::ParseMessage(IConsumer&, IVLMessage& message, bigtable::TMsgTable& table,
                                   TVLMessageList& messages) {
  if (message.GetBizType() != "xms.cancelTop") return false;
  WalkCancelList(
      message, table, messages,
      [](IVLMessage& stored, bigtable::TMsgTable& records) {
        stored.SetTop(false);
        records.SetTop("false");
      },
      [](IVLMessage& earlier) { earlier.SetTop(false); });
  return false;
}

}  // namespace push
