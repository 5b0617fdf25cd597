/*
 * Turns texts and files into digests, AES hex and Base64, and builds two portal answers as JSON
 * text. The text functions share one path: UTF-16 input becomes UTF-8 bytes before the codec runs,
 * and decoded bytes come back through one strict UTF-8 check. The portal record is cut out of a
 * deciphered file tag by tag. The taxpayer list comes from a library loaded for each call, and its
 * failures are logged and answered with an empty JSON array.
 */
#include "VLNative/local/NativeDigests.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include "QPUpdate/common/AES.h"
#include "VLNative/core/NativeHost.h"
#include "VLNative/core/NativeKeys.h"
#include "VLNative/core/NativeMethod.h"
#include "VLNative/json/GJsonIntf.h"
#include "base/codecs/Base64.h"
#include "base/codecs/MD5.h"
#include "base/codecs/SHA1.h"
#include "base/codecs/f_KqmsDESCryptFile.h"
#include "platform/Module.h"
#include "platform/Paths.h"
#include "platform/TextConv.h"

namespace fs = std::filesystem;

namespace vlnative {
namespace {

constexpr size_t kResultBufferSize = 1048576;
constexpr size_t kErrorBufferSize = 1024;

std::string U8(const std::u16string& s) { return platform::Utf16ToUtf8(s); }
std::u16string W(std::string_view s) { return platform::Utf8ToUtf16(s); }

// Bytes count as valid UTF-8 only if sanitizing leaves them unchanged. An empty result therefore
// stands for either invalid bytes or empty input, and callers cannot tell which.
std::u16string DecodeStrict(std::string_view bytes) {
  if (platform::SanitizeUtf8(bytes) != bytes) return {};
  return platform::Utf8ToUtf16(bytes);
}

// The text of a buffer up to its first NUL, or to its end when none comes.
std::string BufferText(const std::vector<char>& buffer) {
  const void* nul = std::memchr(buffer.data(), 0, buffer.size());
  const size_t n = nul == nullptr ? buffer.size() : static_cast<size_t>(static_cast<const char*>(nul) - buffer.data());
  return std::string(buffer.data(), n);
}

using TGetNsrRegList = bool(const char* path, char** result, char** error);

}  // namespace

std::string GetStrMd5Code(const std::u16string& text) {
  return codecs::Md5Hex(codecs::Md5OfText(U8(text)), codecs::HexCase::Lower);
}

std::string GetStrSHA1Code(const std::u16string& text) { return codecs::Sha1Hex(codecs::Sha1OfText(U8(text))); }

std::string GetFileMd5Code(std::string_view name) {
  if (name.empty()) return {};
  std::string digest;
  // The call's own result is not examined: whatever it leaves in `digest` is what gets formatted.
  codecs::Md5OfFile(HostPath(name), digest);
  return codecs::Md5Hex(digest, codecs::HexCase::Lower);
}

std::string GetFileSHA1Code(std::string_view name) {
  if (name.empty()) return {};
  std::string digest;
  codecs::Sha1OfFile(HostPath(name), digest);
  return codecs::Sha1Hex(digest);
}

std::string AESEncrypt(const std::u16string& data, std::string_view key) {
  // AESDecrypt uses the same fallback and the same last two cipher arguments. Change them in both
  // places, or text written by one can no longer be read by the other.
  const std::string k = key.empty() ? AesKey() : std::string(key);
  return qpupdate::EncryptToHexText(U8(data), k, false, 0);
}

std::u16string AESDecrypt(std::string_view hex, std::string_view key) {
  const std::string k = key.empty() ? AesKey() : std::string(key);
  return DecodeStrict(qpupdate::DecryptHexText(hex, k, false, 0));
}

std::string Base64Encode(const std::u16string& text) { return codecs::Base64EncodeText(U8(text)); }

std::u16string Base64Decode(std::string_view text) { return DecodeStrict(codecs::Base64DecodeText(text)); }

std::string CreateAppKey(std::string_view appId, std::string_view appSecret, std::string_view timeStamp) {
  // The three parts are joined in this order with no separator: "a1", "b2" and "3" are digested as
  // "a1b23". Whoever compares the key must join them the same way.
  return codecs::Sha1Hex(codecs::Sha1OfText(std::string(appId) + std::string(appSecret) + std::string(timeStamp)));
}

std::u16string GetQPortalAppInfo(std::string_view file) {
  if (file.empty()) return {};
  std::string plain;
  if (codecs::ReadProtectedFile(LocalPath(file), W(PortalKey()), plain) != codecs::kProtectedFileOk) return {};
  struct TTag {
    const char* tag;
    const char16_t* key;
    bool boolean;
  };
  // Each row pairs a tag of the deciphered text with the JSON key it fills; the flag selects a
  // boolean instead of a string.
  static const TTag kTags[] = {
      {"VERSION", u"version", false},         {"FRAMELOWVERSION", u"frameLowVersion", false},
      {"SUBAPPNAME", u"appName", false},      {"SUBAPPCODE", u"appCode", false},
      {"PRODUCTCODE", u"productCode", false}, {"ROOTPATH", u"rootPath", false},
      {"VIEW", u"mainView", false},           {"VERTYPE", u"verType", false},
      {"MICROPORTAL", u"microPortal", false}, {"BASEORLATHCODE", u"baseOrlathCode", false},
      {"ICON", u"icon", false},               {"HELP", u"help", false},
      {"ENABLE", u"enable", true},            {"VISIBLE", u"visible", true},
  };
  vljson::IJsonObjectPtr rec = vljson::NewJsonObject();
  for (const TTag& t : kTags) {
    const std::string open = std::string("<") + t.tag + ">";
    const std::string close = std::string("</") + t.tag + ">";
    const size_t o = plain.find(open);
    // An absent tag leaves its key out of the record, whereas an empty element still yields an
    // empty string or false.
    if (o == std::string::npos) continue;
    const size_t start = o + open.size();
    const size_t c = plain.find(close);
    // For "<ICON>a.png</ICON>" at the beginning of the text, `start` is 6 and `c` is 11, so five
    // characters, "a.png", are taken. A missing closing tag gives an empty value.
    const std::string value = (c == std::string::npos || c < start) ? std::string() : plain.substr(start, c - start);
    if (t.boolean) {
      rec->PutBoolean(t.key, platform::SameText(value, "TRUE"));
    } else {
      rec->PutString(t.key, W(value));
    }
  }
  return rec->ToStrictJson();
}

std::u16string GetQPortalNsrInfos(std::string_view portalPath) {
  const fs::path library = HostFolder() / platform::PlatformModuleName("Quentaro.dll");
  std::error_code ec;
  // With `ec` passed, a failed check does not throw and is treated as a missing library.
  if (!fs::exists(library, ec)) return u"[]";
  platform::Module module = platform::Module::Load(library);
  if (!module) {
    NativeMethods().Log(u"加载[" + W(library.string()) + u"]失败：" + W(module.error()));
    return u"[]";
  }
  auto* fn = module.Find<TGetNsrRegList>("GetNsrRegList");
  if (fn == nullptr) {
    NativeMethods().Log(u"[Quentaro.dll]没有导出GetNsrRegList接口！");
    return u"[]";
  }
  // Zero filling makes a buffer the library never wrote to read as empty text.
  std::vector<char> result(kResultBufferSize, 0);
  std::vector<char> error(kErrorBufferSize, 0);
  char* resultAddress = result.data();
  char* errorAddress = error.data();
  // A string_view need not end in NUL, so the path is copied to get a valid C string.
  const std::string path(portalPath);
  // This default stands on every path below except a successful call with non-empty text.
  std::u16string answer = u"[]";
  // The texts are read from the plug-in's own buffers, within their sizes,
  // whatever the library does with the addresses.
  if (fn(path.c_str(), &resultAddress, &errorAddress)) {
    const std::string text = BufferText(result);
    if (text.empty()) {
      NativeMethods().Log(u"[TNativeMethod.GetQPortalNsrInfos]调用GetNsrRegList接口接口返回的信息为空！");
    } else {
      answer = W(text);
    }
  } else {
    NativeMethods().Log(u"[TNativeMethod.GetQPortalNsrInfos]" + W(BufferText(error)));
  }
  return answer;
}

}  // namespace vlnative
