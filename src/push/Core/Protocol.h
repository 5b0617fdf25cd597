// The service's speaker of the REST message server.
//
//   DoObtain     POST <Host>v1/relative/message            (login consumer:
//                header `token`, form `appId`) or
//                POST <Host>v1/anonymous/relative/message  (guest consumer:
//                headers `timestamp`, `Appkey`, `appId`, form `mac`),
//                then form `offset`, `area` and, unless the receivers are
//                "[]", `receiverType` and `receivers`. The messages of the
//                answer run through the message parsers and are handed back;
//                failures go into the consumer's lastError/lastErrorMsg.
//   DoFeedback   POST a receipt as JSON to
//                <Host>v1/[anonymous/]message/<msgId>/feedback.
//   DoDownloadFile  one immediate download; a failure is queued on the file
//                downloader for later retries.
//
// Answers are read only through `success`, `data`, `messageCode` and
// `message`. None of the three operations raises to its caller.
//
// The protocol's settings are made once after construction, before the
// first request; afterwards the operations may run on several threads at
// once (each request has its own HTTP client).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/BigTableLib/MsgTable.h"
#include "push/Core/Consumer.h"
#include "push/Core/FeedbackClass.h"
#include "push/Core/FileDownloader.h"
#include "push/Core/HttpClient.h"
#include "push/Core/VLMessage.h"

namespace push {

class IMessageParse;

// The result of one fetch.
struct ObtainResult {
  bool Success = false;     // the server's `success`
  std::int64_t Offset = 0;  // the consumer's offset before, or the new one after a successful fetch
};

// Raised for an answer without a `success` member (or one that is not
// JSON); recorded under this class name as the consumer's last error.
class EIdReadTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The consumer's last error when the server's answer was longer than the
// answer bound (EAnswerTooLarge of the HTTP client).
inline constexpr const char* kAnswerTooLargeCode = "EAnswerTooLarge";

// Milliseconds since 1970-01-01 00:00 in local wall-clock time, as decimal
// digits (the server expects local time, not UTC).
std::string MakeTimestamp();
// SHA-1 over appId + appSecret + timestamp, each character one byte (a
// character above 127 counts as "?"), as 40 upper-case hex digits.
std::string MakeAppkey(const std::string& appId, const std::string& appSecret, const std::string& timestamp);

class IProtocol {
 public:
  virtual ~IProtocol() = default;
  // Appends "/" when missing.
  virtual void SetHost(const std::string& value) = 0;
  // Used unchanged: file paths are appended to it.
  virtual void SetFileHost(const std::string& value) = 0;
  virtual void AttachDownloader(IFileDownloader* downloader) = 0;
  // DoDownloadFile(FileHost + path, ...).
  virtual void DownloadFromFileHost(const std::string& path, const std::string& saveFile, const std::string& md5) = 0;
  virtual void DoDownloadFile(const std::string& url, const std::string& saveFile, const std::string& md5) = 0;
  virtual void DoObtain(IConsumer& consumer, TVLMessageList& messages, bigtable::TMsgTable& table,
                        ObtainResult& result) = 0;
  // True when the server accepted the receipt; otherwise errorCode and
  // errorMsg say why (both untouched for an empty answer).
  virtual bool DoFeedback(IConsumer& consumer, IFeedbackInfo& feedbackInfo, std::string& errorMsg,
                          std::string& errorCode) = 0;
};

class TProtocol : public IProtocol {
 public:
  // `serviceDir`: the folder of the service program; downloaded files go to
  // its `Files` folder and the diagnostic copy of an answer to its
  // data.json. Reads the proxy settings.
  explicit TProtocol(std::filesystem::path serviceDir);
  ~TProtocol() override;
  TProtocol(const TProtocol&) = delete;
  TProtocol& operator=(const TProtocol&) = delete;

  void SetHost(const std::string& value) override;
  void SetFileHost(const std::string& value) override { FFileHost = value; }
  const std::string& Host() const { return FHost; }
  const std::string& FileHost() const { return FFileHost; }
  void AttachDownloader(IFileDownloader* downloader) override;
  void DownloadFromFileHost(const std::string& path, const std::string& saveFile, const std::string& md5) override;
  void DoDownloadFile(const std::string& url, const std::string& saveFile, const std::string& md5) override;
  void DoObtain(IConsumer& consumer, TVLMessageList& messages, bigtable::TMsgTable& table,
                ObtainResult& result) override;
  bool DoFeedback(IConsumer& consumer, IFeedbackInfo& feedbackInfo, std::string& errorMsg,
                  std::string& errorCode) override;

  // A PEM file of CA certificates for a private server (empty: the system's
  // CA bundle). Applies to every request made afterwards.
  void SetCAFile(const std::string& path);
  // Time-out of each request in milliseconds (default 20000).
  void SetRequestTimeout(int milliseconds);
  // Largest file the protocol and the file downloader take.
  void SetMaxDownloadSize(std::uint64_t bytes);
  // Largest answer of the message server taken (default 16 MiB). A fetch
  // whose answer is longer records kAnswerTooLargeCode as the consumer's
  // last error, with a text naming the MaxAnswerSize setting.
  void SetMaxAnswerSize(std::uint64_t bytes) { FMaxAnswerBytes = bytes; }

  const std::filesystem::path& FilesDir() const { return FFilesDir; }

 private:
  std::unique_ptr<THttpClient> NewHttpClient() const;
  bool RunParsers(IConsumer& consumer, IVLMessage& message, bigtable::TMsgTable& table, TVLMessageList& messages);

  std::vector<std::unique_ptr<IMessageParse>> FMessageParseList;
  std::string FHost;
  std::string FFileHost;
  std::filesystem::path FServiceDir;
  std::filesystem::path FFilesDir;
  std::string FProxy, FProxyUser, FProxyPassword;  // carried, not applied
  std::string FCAFile;
  int FTimeoutMs = THttpClient::kDefaultTimeoutMs;
  std::uint64_t FMaxDownloadBytes = THttpClient::kDefaultMaxDownloadBytes;
  std::uint64_t FMaxAnswerBytes = THttpClient::kDefaultMaxAnswerBytes;
  IFileDownloader* FFileDownloader = nullptr;  // not owned; outlives the protocol's requests
  std::shared_ptr<THttpClient> FFileDownloadClient;
};

}  // namespace push
