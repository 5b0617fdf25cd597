/*
 * Talks to the message server over HTTP: DoObtain posts for the messages after a consumer's
 * offset, and DoFeedback posts the receipt of one message. Both take a fresh client from
 * NewHttpClient, choose the URL and identifying fields by the consumer's kind, and record request
 * failures instead of raising them, the fetch in the consumer's last error, the receipt in
 * errorMsg and errorCode. Fetched messages run through the parser list filled by the constructor
 * before they join the caller's list; the caller stores them and only then the new offset. Host,
 * proxy, timeout and size limits live in the object and are copied into each new client, so a
 * change affects later requests only.
 */
#include "push/Core/Protocol.h"

#include <optional>

#include "base/codecs/SHA1.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/PubUtils.h"
#include "push/Core/Protocol/MessageParse.h"

namespace push {

namespace fs = std::filesystem;

namespace {

// Kept in Windows form; the constructor maps it with FromWindowsPath before reading it.
const char* const kProxyIni = "C:\\Vorelta\\Common\\proxy.ini";

// Every character as one byte: ASCII stays, any other character (one UTF-8
// sequence) becomes a single "?".
std::string AsciiOrQuestionMark(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    out += '?';
    // The lead byte tells how many bytes the sequence should have: 0xE4 means 3, so E4 B8 AD
    // becomes one "?". A stray continuation byte (0x80 to 0xBF) counts as a sequence of 1 and gets
    // its own "?".
    size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    size_t taken = 1;
    // Stops at the first byte that is not a continuation byte, so a cut sequence does not swallow
    // what follows: E4 B8 41 gives "?A".
    while (taken < length && i + taken < text.size() && (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80)
      ++taken;
    i += taken;
  }
  return out;
}

// The header lines for a log line, with the secrets masked.
std::string MaskedHeaderText(const THttpParams& headers) {
  // A copy is masked, so the headers that are sent keep their real values.
  THttpParams masked;
  for (const auto& line : headers.Lines()) {
    // The names must match the spelling used where the headers are added; a new secret header has
    // to be listed here too, or it is logged in full.
    const bool secret = line.name == "token" || line.name == "Appkey";
    masked.Add(line.name, secret ? MaskSecret(line.value) : line.value);
  }
  return masked.Text();
}

// The consumer's kind: a login consumer first, then a guest consumer.
struct ConsumerKind {
  ILoginConsumer* login = nullptr;
  IAnonymousConsumer* guest = nullptr;
};

// An object that implements both interfaces counts as a login consumer. Both pointers stay null
// for any other object, which DoObtain and DoFeedback turn into an "unknown consumer kind" error.
ConsumerKind KindOf(IConsumer& consumer) {
  ConsumerKind kind;
  kind.login = dynamic_cast<ILoginConsumer*>(&consumer);
  if (kind.login == nullptr) kind.guest = dynamic_cast<IAnonymousConsumer*>(&consumer);
  return kind;
}

void SetGuestHeaders(THttpParams& headers, const std::string& appId, IAnonymousConsumer& guest) {
  // Made once and used twice: the Appkey hashes this same text, and a second call could return a
  // later millisecond that no longer matches the header.
  const std::string timestamp = MakeTimestamp();
  headers.Add("timestamp", timestamp);
  headers.Add("Appkey", MakeAppkey(appId, guest.GetAppSecret(), timestamp));
  headers.Add("appId", appId);
}

// The result points into `object` and is valid only while that lives unchanged. Null means absent
// or not an object; a member holding JSON null still gives a non-null pointer.
const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The answer as a JSON object with a `success` member; raises
// EIdReadTimeout (with the answer as message) for anything else. Values
// nested too deeply are cut, not refused with the whole answer: only the
// messages holding them are refused.
Json ParseAnswer(const std::string& answer) {
  auto parsed = ParseJsonCuttingDeepValues(answer);
  if (!parsed || !parsed->is_object() || !parsed->contains("success")) throw EIdReadTimeout(answer);
  return std::move(*parsed);
}

// Strict on the type: the text "true" or the number 1 counts as false.
bool IsTrue(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

}  // namespace

std::string MakeTimestamp() { return std::to_string(platform::NowLocalUnixMilliseconds()); }

// The parts are joined in this order without separators: "app", "key" and "123" hash as
// "appkey123".
std::string MakeAppkey(const std::string& appId, const std::string& appSecret, const std::string& timestamp) {
  return codecs::Sha1Hex(codecs::Sha1OfText(AsciiOrQuestionMark(appId + appSecret + timestamp)));
}

// FFilesDir is built from FServiceDir, so FServiceDir must stay declared before it in the class:
// members are initialised in declaration order.
TProtocol::TProtocol(fs::path serviceDir) : FServiceDir(std::move(serviceDir)), FFilesDir(FServiceDir / "Files") {
  // Proxy values are read as the settings describe them but not applied:
  // requests use the system's proxy configuration.
  const fs::path ini = platform::FromWindowsPath(kProxyIni);
  if (platform::ini::ReadInteger(ini, "PortalNetwork", "ProxyEnable", 0) != 0) {
    const int mode = platform::ini::ReadInteger(ini, "PortalNetwork", "ProxyMode", 0);
    const std::string server = platform::ini::ReadString(ini, "PortalNetwork", "ProxyServer", "");
    // Modes 1 and 2 both give the SOCKS form, every other value the HTTP form, including the
    // default 0: mode 2 with server "host:1080" gives "SOCKS=host:1080".
    FProxy = (mode == 1 || mode == 2 ? "SOCKS=" : "HTTP=") + server;
    FProxyUser = platform::ini::ReadString(ini, "PortalNetwork", "ProxyUser", "");
    FProxyPassword = platform::ini::ReadString(ini, "PortalNetwork", "ProxyAuthor", "");
  }
  // Must follow the proxy values, which NewHttpClient copies. This client is long-lived and serves
  // the attached downloader.
  FFileDownloadClient = NewHttpClient();
  // RunParsers calls the parsers in the order they are added here.
  FMessageParseList.push_back(std::make_unique<TFileDownloadParse>(*this, FFilesDir));
  FMessageParseList.push_back(std::make_unique<TImageDecodeParse>(FFilesDir));
  FMessageParseList.push_back(std::make_unique<TDiscardParse>());
  FMessageParseList.push_back(std::make_unique<TCancelTopParse>());
}

TProtocol::~TProtocol() = default;

void TProtocol::SetHost(const std::string& value) {
  FHost = value;
  // Request paths are appended without a leading slash, so the host must end in one: "host"
  // becomes "host/", while "host/" stays as it is.
  if (FHost.empty() || FHost.back() != '/') FHost += '/';
}

void TProtocol::SetCAFile(const std::string& path) {
  FCAFile = path;
  // The long-lived client was made before this call and holds its own copy of the setting, so it
  // is updated separately; the other setters do the same.
  FFileDownloadClient->SetCAFile(path);
}

void TProtocol::SetRequestTimeout(int milliseconds) {
  FTimeoutMs = milliseconds;
  FFileDownloadClient->SetTimeout(milliseconds);
}

void TProtocol::SetMaxDownloadSize(std::uint64_t bytes) {
  FMaxDownloadBytes = bytes;
  FFileDownloadClient->SetMaxDownloadSize(bytes);
}

void TProtocol::AttachDownloader(IFileDownloader* downloader) {
  // A raw pointer that is not deleted here, so the downloader must outlive its use. Null detaches
  // it, and a failed download is then only logged.
  FFileDownloader = downloader;
  if (FFileDownloader != nullptr) FFileDownloader->SetHttpClient(FFileDownloadClient);
}

std::unique_ptr<THttpClient> TProtocol::NewHttpClient() const {
  // One client per request keeps the headers and parameters of one request out of the next.
  auto client = std::make_unique<THttpClient>();
  client->SetProxy(FProxy);
  client->SetProxyUser(FProxyUser);
  client->SetProxyPassword(FProxyPassword);
  client->SetCAFile(FCAFile);
  client->SetTimeout(FTimeoutMs);
  client->SetMaxDownloadSize(FMaxDownloadBytes);
  client->SetMaxAnswerSize(FMaxAnswerBytes);
  return client;
}

void TProtocol::DownloadFromFileHost(const std::string& path, const std::string& saveFile, const std::string& md5) {
  // No slash is inserted between host and path.
  DoDownloadFile(FFileHost + path, saveFile, md5);
}

// Raises nothing for a failed download: the outcome goes to the log only, and the caller cannot
// tell from the return.
void TProtocol::DoDownloadFile(const std::string& url, const std::string& saveFile, const std::string& md5) {
  DebugLog("TProtocol.DoDownloadFile start " + url, kLogInfo);
  try {
    auto client = NewHttpClient();
    std::string stream;
    const std::string extension = fs::path(saveFile).extension().string();
    // The target is written only after the download reports success, so a failed one leaves an
    // existing file alone.
    if (client->DownloadFile(url, stream, md5, extension) == TDownloadResult::drSuccess) {
      WriteDownloadedFile(saveFile, stream);
      DebugLog("DoDownloadFileFromCustom保存文件：" + saveFile, kLogInfo);
    } else if (FFileDownloader != nullptr) {
      // Second chance after a failed direct download. An exception, such as one from writing the
      // file, skips this and is only logged.
      FFileDownloader->AddTask(std::make_shared<TDownloadInfo>(url, saveFile, md5));
      DebugLog("TProtocol.DoDownloadFile下载，" + saveFile, kLogInfo);
    } else {
      DebugLog("TProtocol.DoDownloadFile下载失败，" + saveFile, kLogWarning);
    }
  } catch (const std::exception& e) {
    DebugLog(std::string("TProtocol.DoDownloadFile异常，") + e.what(), kLogError);
  }
  DebugLog("TProtocol.DoDownloadFile end " + url, kLogInfo);
}

bool TProtocol::RunParsers(IConsumer& consumer, IVLMessage& message, bigtable::TMsgTable& table,
                           TVLMessageList& messages) {
  bool drop = false;
  // The call stands left of || so that every parser runs even after one has asked for the drop;
  // the other way round, the first true would skip the rest.
  for (const auto& parser : FMessageParseList) drop = parser->ParseMessage(consumer, message, table, messages) || drop;
  return drop;
}

void TProtocol::DoObtain(IConsumer& consumer, TVLMessageList& messages, bigtable::TMsgTable& table,
                         ObtainResult& result) {
  auto client = NewHttpClient();
  THttpParams& headers = client->HttpHeader();
  THttpParams& params = client->HttpParams();
  headers.Add("Accept-Charset", "UTF-8");
  headers.Add("Content-Type", "application/x-www-form-urlencoded");
  DebugLog("DoObtain start", kLogInfo);
  try {
    const ConsumerKind kind = KindOf(consumer);
    const std::string appId = consumer.GetAppId();
    std::string url;
    if (kind.login != nullptr) {
      url = FHost + "v1/relative/message";
      const std::string token = kind.login->GetToken();
      DebugLog("当前请求token：" + MaskSecret(token), kLogDebug);
      headers.Add("token", token);
      params.Add("appId", appId);
    } else if (kind.guest != nullptr) {
      url = FHost + "v1/anonymous/relative/message";
      SetGuestHeaders(headers, appId, *kind.guest);
      params.Add("mac", kind.guest->GetMac());
    }
    // Set before the request, so a failure further down leaves the caller with the old offset.
    result.Offset = consumer.GetOffset();
    params.Add("offset", std::to_string(result.Offset));
    params.Add("area", consumer.GetArea());
    // Compared as text: "[]" is the empty receiver list, and both fields are then left out.
    if (consumer.GetReceivers() != "[]") {
      params.Add("receiverType", consumer.GetRceiverType());
      params.Add("receivers", consumer.GetReceivers());
    }
    DebugLog("请求数据：" + url, kLogInfo);
    DebugLog("请求参数：" + params.Text(), kLogDebug);
    DebugLog("请求header：" + MaskedHeaderText(headers), kLogDebug);
    if (url.empty()) throw std::runtime_error("unknown consumer kind");

    std::string answer;
    client->DoPost(url, answer);
    if (!answer.empty()) {
      // Cleared before the answer is read, because OnHttpFetch takes an empty error text as
      // success; an old error would otherwise outlive a good fetch.
      consumer.SetLastError("");
      consumer.SetLastErrorMsg("");
      const Json reply = ParseAnswer(answer);
      result.Success = IsTrue(Member(reply, "success"));
      if (result.Success) {
        const Json* data = Member(reply, "data");
        // A missing or non-array `data` counts as zero messages: the fetch succeeds and the offset
        // stays.
        const size_t count = data != nullptr && data->is_array() ? data->size() : 0;
        DebugLog("收到消息条数：" + std::to_string(count), kLogInfo);
        if (count > 0 && GetDebugSwitchFromQPConfig()) {
          // The raw answer holds the user's messages: its owner's only.
          std::string dumpError;
          if (!platform::ReplaceFileAtomically(FServiceDir / "data.json", answer, dumpError, kPrivateFileMode))
            DebugLog("data.json：" + dumpError, kLogWarning);
        }
        // The offset becomes the id of the last message seen, also when
        // items after it are not messages.
        std::optional<std::int64_t> lastId;
        for (size_t i = 0; i < count; ++i) {
          const Json& item = (*data)[i];
          if (!item.is_object()) {
            DebugLog("DoObtain：第" + std::to_string(i) + "条消息不是JSON对象，已忽略", kLogWarning);
            continue;
          }
          if (HoldsCut(item)) {
            // Refused before anything is built from it; the offset still
            // passes it, so it is not asked for again.
            lastId = JsonToInteger(Member(item, "msgId"));
            DebugLog("DoObtain：第" + std::to_string(i) + "条消息（msgId " + std::to_string(*lastId) +
                         "）嵌套超过" + std::to_string(kMaxJsonDepth) + "层，已拒收",
                     kLogWarning);
            continue;
          }
          auto message = std::make_shared<TVLMessage>(item);
          // Taken before the duplicate check and the parsers, so stored and dropped messages move
          // the offset on as well.
          lastId = message->GetMsgId();
          // A message stored before (fetched again after a restart) is
          // neither parsed nor stored again: its files are there already.
          if (table.FindKey("MsgID", bigtable::TVarValue(*lastId))) continue;
          const bool drop = RunParsers(consumer, *message, table, messages);
          // A dropped message never reaches the caller's list and so is not stored.
          if (!drop) messages.push_back(message);
        }
        // Follows the order of the array: from offset 40, the items 41, a plain text and 43 give
        // 43. Without any id the request's offset stays.
        if (lastId) result.Offset = *lastId;
      } else {
        const std::string text = JsonValueText(Member(reply, "message"));
        consumer.SetLastError(JsonValueText(Member(reply, "messageCode")));
        // Falls back to the whole answer, which is not empty here, so that a refusal always leaves
        // an error text and is not taken for success.
        consumer.SetLastErrorMsg(text.empty() ? answer : text);
        DebugLog("DoObtain失败：" + CapErrorText(answer), kLogError);
      }
    }
  } catch (const EAnswerTooLarge& e) {
    // Every later fetch from the same offset would meet the same answer:
    // the text tells which setting lets it through.
    const std::string text = std::string(e.what()) + "; raise MaxAnswerSize in the [system] section of config.ini";
    DebugLog("DoObtain失败：" + text, kLogError);
    consumer.SetLastError(kAnswerTooLargeCode);
    consumer.SetLastErrorMsg(text);
  } catch (const EIdReadTimeout& e) {
    DebugLog("DoObtain失败：" + CapErrorText(e.what()), kLogError);
    consumer.SetLastError("EIdReadTimeout");
    consumer.SetLastErrorMsg(e.what());
  } catch (const std::exception& e) {
    // After an exception inside the item loop the offset is still the old one, yet messages
    // already gathered stay in the list. ObtainMessage stores them, and FindKey skips them if they
    // come again.
    DebugLog("DoObtain失败：" + CapErrorText(e.what()), kLogError);
    consumer.SetLastError("Exception");
    consumer.SetLastErrorMsg(e.what());
  }
  try {
    // Stores the last error. The consumer still holds its old offset here, so the new one cannot
    // reach the file before the messages do. A failed save is only logged.
    consumer.Save(false);
  } catch (const std::exception& e) {
    DebugLog(std::string("DoObtain失败：") + e.what(), kLogError);
  }
  DebugLog("DoObtain end", kLogInfo);
}

bool TProtocol::DoFeedback(IConsumer& consumer, IFeedbackInfo& feedbackInfo, std::string& errorMsg,
                           std::string& errorCode) {
  try {
    Json body = Json::object();
    if (consumer.GetReceivers() != "[]") {
      body["executorIdType"] = consumer.GetRceiverType();
      // Parsed again so that the body carries a real JSON array instead of a text holding one.
      const auto list = ParseJsonLenient(consumer.GetReceivers());
      if (!list || !list->is_array()) throw std::runtime_error("Receivers is not a JSON array");
      body["executorIdList"] = *list;
    }
    body["status"] = feedbackInfo.GetStatus();
    body["filePath"] = feedbackInfo.GetFilePath();
    body["area"] = consumer.GetArea();

    auto client = NewHttpClient();
    THttpParams& headers = client->HttpHeader();
    headers.Add("Content-Type", "application/json");
    const ConsumerKind kind = KindOf(consumer);
    const std::string appId = consumer.GetAppId();
    // The message id travels in the URL only: 42 gives "v1/message/42/feedback".
    const std::string msgId = std::to_string(feedbackInfo.GetMsgId());
    std::string url;
    if (kind.login != nullptr) {
      url = FHost + "v1/message/" + msgId + "/feedback";
      headers.Add("token", kind.login->GetToken());
      body["appId"] = appId;
    } else if (kind.guest != nullptr) {
      url = FHost + "v1/anonymous/message/" + msgId + "/feedback";
      SetGuestHeaders(headers, appId, *kind.guest);
      // A guest's mac goes into both header and body, and its appId into a header; a login
      // consumer's appId goes into the body.
      headers.Add("mac", kind.guest->GetMac());
      body["mac"] = kind.guest->GetMac();
    } else {
      throw std::runtime_error("unknown consumer kind");
    }
    const std::string bodyText = WriteJson(body);
    DebugLog("请求url：" + url, kLogInfo);
    DebugLog("请求参数：" + bodyText, kLogDebug);
    DebugLog("请求header：" + MaskedHeaderText(headers), kLogDebug);

    SetJsonBody(client->HttpParams(), bodyText);
    std::string answer;
    client->DoPost(url, answer);
    // An empty answer is a failure that leaves both error texts as the caller passed them.
    if (answer.empty()) return false;
    DebugLog("反馈结果：" + CapErrorText(answer), kLogDebug);
    const auto reply = ParseJsonLenient(answer);
    if (!reply || !reply->is_object()) {
      // Not JSON at all (an error page served with 200): a failure.
      errorCode = "EIdReadTimeout";
      errorMsg = CapErrorText(answer);
      return false;
    }
    if (IsTrue(Member(*reply, "success"))) return true;
    errorCode = CapErrorText(JsonValueText(Member(*reply, "messageCode")));
    errorMsg = CapErrorText(JsonValueText(Member(*reply, "message")));
    return false;
  } catch (const std::exception& e) {
    // Errors met before the request, such as a bad receiver list, end here too; errorCode is left
    // untouched.
    errorMsg = CapErrorText(e.what());
    DebugLog("TProtocol.DoFeedback异常，" + errorMsg, kLogError);
    return false;
  }
}

}  // namespace push
