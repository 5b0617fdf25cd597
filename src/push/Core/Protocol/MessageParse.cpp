/*
 * Prepares fetched messages for storing: server files and pictures get a place under the Files
 * folder with their local path written into the message, and cancel messages change the earlier
 * messages they address. TFileDownloadParse first chooses a local name, remembering in FClaims
 * which message part took which plain name, and then hands the transfer to the protocol. The two
 * cancel parsers share one walk and differ only in the change they pass to it. Failures are caught
 * per attachment and per cancelled id, so one bad entry does not hold up the rest.
 */
#include "push/Core/Protocol/MessageParse.h"

#include <functional>
#include <stdexcept>

#include "base/codecs/Base64.h"
#include "base/codecs/MD5.h"
#include "platform/Paths.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"
#include "push/Core/FileDownloader.h"
#include "push/Core/Protocol.h"

namespace push {

namespace fs = std::filesystem;

// "docs/2024\a.pdf" gives "a.pdf", while "docs/" leaves an empty name and is refused. A NUL is
// refused too, because system calls end a path there and the file made would not be the one named.
std::optional<std::string> AttachmentFileName(std::string_view serverPath) {
  const auto cut = serverPath.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? serverPath : serverPath.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool IsSafeImageFormat(std::string_view imageFormat) {
  if (imageFormat.empty()) return true;
  // The format is put straight after the message id to form a file name, so it may hold one dot
  // and no separator: ".jpeg" passes, "." and ".tar.gz" do not.
  if (imageFormat.front() != '.' || imageFormat.size() < 2 || imageFormat.size() > 11) return false;
  for (const char c : imageFormat.substr(1))
    // ASCII letters and digits, whatever the process's locale.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

namespace {

// Lower-case hex, because ChooseTarget compares it as text with the MD5 from the message.
std::string FileMd5(const fs::path& file) {
  std::string digest;
  codecs::Md5OfFile(file, digest);
  return codecs::Md5Hex(digest, codecs::HexCase::Lower);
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
    // The try stands inside the loop, so one unreadable record is logged and the ids after it are
    // still handled.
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

TFileDownloadParse::Target TFileDownloadParse::ChooseTarget(const std::string& name, const std::string& owner,
                                                             const std::string& md5) {
  // Look-up and claim happen under one lock; otherwise two threads could both find a name free and
  // put different files under it.
  std::lock_guard lock(FClaimLock);
  const fs::path plain = FFilesDir / name;
  const auto claim = FClaims.find(plain);
  const bool present = fs::exists(plain);
  // First use of a name: attachment 0 of message 7, a.pdf, takes Files/a.pdf for owner "7_0". A
  // different a.pdf from message 9 falls through to Files/9_0_a.pdf.
  if (claim == FClaims.end() && !present) {
    FClaims[plain] = {owner, md5};
    return {plain, true};
  }
  // The plain name holds (or will hold) this very file: the same message
  // fetched again, or the same content proved by its MD5.
  if (claim != FClaims.end() && claim->second.owner == owner) return {plain, !present};
  if (!md5.empty()) {
    if (present && FileMd5(plain) == md5) return {plain, false};
    if (!present && claim != FClaims.end() && claim->second.md5 == md5) return {plain, false};  // its download is queued
  }
  const fs::path own = FFilesDir / (owner + "_" + name);
  const bool ownPresent = fs::exists(own);
  // Without an MD5 an existing file is taken as it is, since its name already carries the message
  // id and index.
  if (ownPresent && (md5.empty() || FileMd5(own) == md5)) return {own, false};
  return {own, true};
}

std::string TFileDownloadParse::FetchServerFile(const std::string& serverPath, const std::string& owner,
                                                const std::string& md5) {
  const auto name = AttachmentFileName(serverPath);
  if (!name) throw std::runtime_error("无效的文件名：" + serverPath);
  const Target target = ChooseTarget(*name, owner, md5);
  platform::MakePrivateFolder(target.path.parent_path());
  // The path is returned even when the transfer fails: the protocol queues a failed download, so
  // the file may arrive under this path later.
  if (target.download) FProtocol.DownloadFromFileHost(serverPath, target.path.string(), md5);
  return target.path.string();
}

bool TFileDownloadParse::ParseMessage(IConsumer&, IVLMessage& message, bigtable::TMsgTable&, TVLMessageList&) {
  const std::string id = std::to_string(message.GetMsgId());
  for (int i = 0; i < message.GetFileCount(); ++i) {
    try {
      // The index in the owner keeps two attachments of one message apart when they have the same
      // name.
      const std::string local =
          FetchServerFile(message.GetFilePath(i), id + "_" + std::to_string(i), message.GetFileMD5(i));
      message.SetFileLocalContent(i, local);
    } catch (const std::exception& e) {
      message.SetFileDownError(i, e.what());
      DebugLog(std::string(kDownloadParseError) + e.what(), kLogWarning);
    }
  }

  // Here the content is itself a server path and is fetched like an attachment; a failure is only
  // logged.
  if (message.GetContentType() == "3") {
    try {
      message.SetLocalContent(
          FetchServerFile(message.GetContent(), id + "_content", message.GetContentMD5()));
    } catch (const std::exception& e) {
      DebugLog(std::string(kDownloadParseError) + e.what(), kLogWarning);
    }
  }

  if (message.GetDigestType() == "1") {
    try {
      const std::string format = message.GetImageFormat();
      if (!IsSafeImageFormat(format)) throw std::runtime_error("无效的图片格式：" + format);
      const fs::path local = FFilesDir / (id + format);
      platform::MakePrivateFolder(local.parent_path());
      // The name is the message id plus the format, so no claim is needed: a file already there is
      // kept and not loaded again.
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
      platform::MakePrivateFolder(local.parent_path());
      WriteDownloadedFile(local, codecs::Base64DecodeText(message.GetImage()));
    }
  } catch (const std::exception& e) {
    DebugLog(std::string("TImageDecodeParse.ParseMessage异常：") + e.what(), kLogWarning);
  }
  // The stored message never carries the picture data, written or not.
  message.SetLocalImagePath(local.string());
  // Clearing has to come after the decoding above, which reads the same image text.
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
        // The pinned state is held twice, in the JSON text and in a field of the record. Both
        // change before WalkCancelList commits, so they stay equal.
        stored.SetTop(false);
        records.SetTop("false");
      },
      [](IVLMessage& earlier) { earlier.SetTop(false); });
  return false;
}

}  // namespace push
