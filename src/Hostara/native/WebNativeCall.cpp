/*
 * Turns a browser request into objects a plug-in can read and answer, and holds the text rules
 * behind them. A TWebRequest wraps a shared TEngineRequest and builds its header map, parameter
 * map and body on first use; the methods here reach the engine data through Checked, which throws
 * once Invalidate has run. Bodies are TWebPostData objects over a shared TPostElement, either
 * bytes in memory or an open file, and the typed setters store text that the matching getters
 * parse back. A TWebResponse collects status, headers and body, and learns its MIME type from the
 * body through a callback. String maps keep values as given and run URLDecode when a value is
 * read.
 */
#include "Hostara/native/WebNativeCall.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/TextConv.h"

namespace hostara::native {

namespace fs = std::filesystem;

WebStr W(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }
std::string U8(const WebStr& text) { return platform::Utf16ToUtf8(text); }

namespace {

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The hex value of text[at, at+n), or -1.
long HexAt(const WebStr& text, size_t at, size_t n) {
  // An escape cut off by the end of the text counts as broken, just like one with a wrong digit.
  if (at + n > text.size()) return -1;
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexDigit(text[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsQuote(char16_t c) { return c == u'"' || c == u'\''; }

}  // namespace

bool CrackUrl(const WebStr& url, TURLParts& parts) {
  // The result is built in p and moved to parts only at the end, so every early return leaves
  // parts cleared and never half filled.
  parts = TURLParts{};
  TURLParts p;
  const size_t colon = url.find(u':');
  if (colon == WebStr::npos || colon == 0 || colon >= 32) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char16_t c = url[i];
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (i > 0 && ((c >= u'0' && c <= u'9') ||
                                                                                         c == u'+' || c == u'-' ||
                                                                                         c == u'.'));
    if (!ok) return false;
  }
  p.Scheme = url.substr(0, colon);
  size_t pos = colon + 1;
  // Without "//" there is no authority: host, user and port stay unset and the path starts right
  // after the colon.
  if (url.compare(pos, 2, u"//") == 0) {
    pos += 2;
    size_t end = url.find_first_of(u"/?#", pos);
    if (end == WebStr::npos) end = url.size();
    WebStr authority = url.substr(pos, end - pos);
    pos = end;
    // The last "@" ends the user part, so a password may contain one: "a:b@c@host" gives user "a",
    // password "b@c" and host "host".
    const size_t at = authority.rfind(u'@');
    if (at != WebStr::npos) {
      const WebStr user = authority.substr(0, at);
      authority.erase(0, at + 1);
      const size_t c = user.find(u':');
      p.UserName = user.substr(0, c);
      if (c != WebStr::npos) p.Password = user.substr(c + 1);
    }
    const size_t c = authority.find(u':');
    p.Host = authority.substr(0, c);
    if (c != WebStr::npos) {
      const WebStr port = authority.substr(c + 1);
      unsigned long n = 0;
      for (char16_t d : port) {
        if (d < u'0' || d > u'9') return false;
        n = n * 10 + static_cast<unsigned long>(d - u'0');
        // Testing after each digit keeps n from overflowing on a long digit string. A colon with
        // no digits after it gives port 0.
        if (n > 65535) return false;
      }
      p.Port = static_cast<uint16_t>(n);
    }
  }
  size_t extra = url.find_first_of(u"?#", pos);
  if (extra == WebStr::npos) extra = url.size();
  p.Path = url.substr(pos, extra - pos);
  const WebStr rest = url.substr(extra);
  if (p.Host.size() >= 256 || p.UserName.size() >= 128 || p.Password.size() >= 128 || p.Path.size() > 2083 ||
      rest.size() >= 2048) {
    return false;
  }
  // The first of "?" and "#" decides the split. After a leading "?" all the rest is the query, so
  // "?a=1#top" gives Query "a=1#top".
  if (!rest.empty()) {
    if (rest[0] == u'#') {
      const size_t q = rest.find(u'?');
      if (q != WebStr::npos) {
        p.Fragment = rest.substr(1, q - 1);
        p.Query = rest.substr(q + 1);
      } else {
        p.Fragment = rest;
      }
    } else if (rest[0] == u'?') {
      p.Query = rest.substr(1);
    } else {
      p.Query = rest;
    }
  }
  parts = std::move(p);
  return true;
}

WebStr URLDecode(const WebStr& text) {
  // Escapes are gathered as bytes and converted only at the end, because one character can span
  // several of them: "%C3%A9" is the two bytes of U+00E9.
  std::string bytes;
  bytes.reserve(text.size());
  char16_t pendingHigh = 0;  // a %uXXXX high surrogate waiting for its pair
  auto flushHigh = [&] {
    if (pendingHigh != 0) platform::AppendUtf8(bytes, 0xFFFD);
    pendingHigh = 0;
  };
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c == u'%') {
      // The long form needs six units, "%uXXXX". When fewer are left, the two-digit branch below
      // takes over and drops three units, as "u" is no hex digit.
      if (i + 1 < text.size() && (text[i + 1] == u'u' || text[i + 1] == u'U') && i + 6 <= text.size()) {
        const long v = HexAt(text, i + 2, 4);
        i += 6;
        if (v < 0) continue;
        const auto unit = static_cast<char16_t>(v);
        if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh != 0) {
          // Both halves of the pair make one code point: %uD83D%uDE00 gives 0x10000 + (0x3D << 10)
          // + 0x200 = 0x1F600.
          platform::AppendUtf8(bytes, 0x10000 + ((static_cast<char32_t>(pendingHigh) - 0xD800) << 10) + (unit - 0xDC00));
          pendingHigh = 0;
          continue;
        }
        // A high surrogate still waiting here has no partner, so it becomes U+FFFD before the new
        // unit is handled; this keeps the output in input order.
        flushHigh();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          pendingHigh = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          platform::AppendUtf8(bytes, 0xFFFD);
        } else {
          platform::AppendUtf8(bytes, unit);
        }
        continue;
      }
      flushHigh();
      const long v = HexAt(text, i + 1, 2);
      if (v >= 0) bytes += static_cast<char>(v);
      // The escape is stepped over at full width even when broken, so "a%zzb" gives "ab". The min
      // stops at the end of the text for a cut-off "%4".
      i = std::min(text.size(), i + 3);
      continue;
    }
    flushHigh();
    if (c < 0x80) {
      bytes += static_cast<char>(c);
      ++i;
      continue;
    }
    // A character left unescaped stays itself: its UTF-8 bytes, a pair of
    // surrogates as one character, a lone surrogate as U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      platform::AppendUtf8(bytes, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      i += 2;
      continue;
    }
    platform::AppendUtf8(bytes, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    ++i;
  }
  flushHigh();
  return platform::Utf8ToUtf16(bytes);
}

WebStr URLEncode(const WebStr& text) {
  static const char16_t* const kHex = u"0123456789abcdef";
  WebStr out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] <= 0x80) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] > 0x80) ++j;
    // The whole run is converted at once so that surrogate pairs stay together; U+00E9 comes out
    // as "%c3%a9". A "%" in the input is copied, so text that is already escaped is not escaped
    // twice.
    for (unsigned char b : platform::Utf16ToUtf8(text.substr(i, j - i))) {
      out += u'%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    i = j;
  }
  return out;
}

std::optional<WebStr> CleanPath(const WebStr& path) {
  std::vector<WebStr> elements;
  size_t i = 0;
  const auto isSep = [](char16_t c) { return c == u'\\' || c == u'\r' || c == u'\n'; };
  while (i < path.size()) {
    while (i < path.size() && (path[i] == u' ' || isSep(path[i]))) ++i;  // blanks and separators before an element
    if (i >= path.size()) break;
    const size_t head = i;
    while (i < path.size() && !isSep(path[i])) {
      // Inside quotes a separator does not split, so the scan jumps to the closing quote. The step
      // after this block then passes that quote, or the plain character; an unclosed quote runs to
      // the end of the path.
      if (IsQuote(path[i])) {
        const char16_t q = path[i];
        ++i;
        while (i < path.size() && path[i] != q) ++i;
      }
      if (i < path.size()) ++i;
    }
    WebStr element = path.substr(head, i - head);
    // An element that starts with a quote is taken as the quoted text.
    if (!element.empty() && IsQuote(element[0])) {
      const size_t close = element.find(element[0], 1);
      // Text after the closing quote is dropped, and an empty pair of quotes gives an empty
      // element, which is not stored.
      element = element.substr(1, close == WebStr::npos ? WebStr::npos : close - 1);
    }
    if (!element.empty()) elements.push_back(std::move(element));
  }
  std::vector<bool> keep(elements.size(), true);
  // Walking from the end lets a ".." drop itself and its left neighbour in one step. For a\b\..\c
  // the ".." at index 2 clears 2 and 1, the walk goes on at 0, and the result is a\c.
  for (size_t k = elements.size(); k-- > 0;) {
    if (elements[k] != u"..") continue;
    if (k == 0) return std::nullopt;  // nothing left to remove
    keep[k] = false;
    keep[k - 1] = false;
    --k;  // go on before the removed pair
  }
  WebStr out;
  for (size_t k = 0; k < elements.size(); ++k) {
    if (!keep[k]) continue;
    if (!out.empty()) out += u'\\';
    out += elements[k];
  }
  return out;
}

WebStr MimeTypeOf(const WebStr& ext, intf::IWebStringMap* headers) {
  struct Row {
    const char16_t* ext;
    const char16_t* type;
    bool gzip;
  };
  static const Row kTable[] = {
      {u".zip", u"application/zip", false},      {u".js", u"application/javascript", false},
      {u".gzjs", u"application/javascript", true}, {u".jsgz", u"application/javascript", true},
      {u".json", u"application/json", false},    {u".gzjson", u"application/json", true},
      {u".jsongz", u"application/json", true},   {u".html", u"text/html", false},
      {u".htm", u"text/html", false},            {u".gzhtml", u"text/html", true},
      {u".htmlgz", u"text/html", true},          {u".gzhtm", u"text/html", true},
      {u".htmgz", u"text/html", true},           {u".css", u"text/css", false},
      {u".gzcss", u"text/css", true},            {u".cssgz", u"text/css", true},
      {u".txt", u"text/plain", false},           {u".xml", u"text/xml", false},
      {u".png", u"image/png", false},            {u".bmp", u"image/bmp", false},
      {u".jpg", u"image/jpeg", false},           {u".jpeg", u"image/jpeg", false},
      {u".gif", u"image/gif", false},            {u".ico", u"image/x-icon", false},
      {u".mp3", u"audio/mpeg", false},           {u".mp4", u"video/mp4", false},
      {u".flv", u"video/x-flv", false},
  };
  for (const Row& row : kTable) {
    if (ext == row.ext) {
      // The type names the unpacked content, so this header has to tell the receiver that the body
      // is gzip data. With null headers the caller gets the type alone and must announce the
      // encoding itself.
      if (row.gzip && headers != nullptr) headers->Append(u"Content-Encoding", u"gzip");
      return row.type;
    }
  }
  return u"application/octet-stream";
}

namespace {

// Gives an argument's text by its own kind, whatever the format letter was. Null string pointers
// give empty text; a kind without a case throws.
WebStr ArgText(const TWebArg& a) {
  switch (a.VType) {
    case TWebArg::vtInteger: return W(std::to_string(a.VInteger));
    case TWebArg::vtInt64: return W(std::to_string(a.VInt64));
    case TWebArg::vtBoolean: return a.VBoolean ? u"True" : u"False";
    case TWebArg::vtChar: return W(std::string(1, a.VChar));
    case TWebArg::vtWideChar: return WebStr(1, a.VWideChar);
    case TWebArg::vtExtended: return W(FloatText(a.VExtended));
    // Currency values are integers scaled by 10000: 12345 stands for 1.2345.
    case TWebArg::vtCurrency: return W(FloatText(static_cast<double>(a.VCurrency) / 10000.0));
    case TWebArg::vtString:
      // The first byte holds the length and the characters follow without a terminator, so at most
      // 255 are read.
      return a.VString == nullptr ? WebStr() : W(std::string(reinterpret_cast<const char*>(a.VString + 1), a.VString[0]));
    case TWebArg::vtPChar: return a.VPChar == nullptr ? WebStr() : W(a.VPChar);
    case TWebArg::vtPWideChar: return a.VPWideChar == nullptr ? WebStr() : WebStr(a.VPWideChar);
    case TWebArg::vtAnsiString: return a.VAnsiString == nullptr ? WebStr() : W(*a.VAnsiString);
    case TWebArg::vtWideString: return a.VWideString == nullptr ? WebStr() : *a.VWideString;
    case TWebArg::vtUnicodeString: return a.VUnicodeString == nullptr ? WebStr() : *a.VUnicodeString;
    default: throw std::runtime_error("Format: argument of kind " + std::to_string(a.VType) + " not supported");
  }
}

}  // namespace

// %s and %d are treated alike and take the arguments in order. Too few arguments throw, and
// surplus ones are ignored.
WebStr FormatArgs(const WebStr& format, const TWebArg* args, int32_t count) {
  WebStr out;
  int32_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A "%" at the very end has no letter after it and is copied as it is.
    if (format[i] != u'%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    const char16_t spec = format[++i];
    if (spec == u'%') {
      out += u'%';
    } else if (spec == u's' || spec == u'd') {
      if (args == nullptr || next >= count) throw std::runtime_error("Format: too few arguments");
      out += ArgText(args[next++]);
    } else {
      // An unknown letter is copied together with its "%" and uses up no argument.
      out += u'%';
      out += spec;
    }
  }
  return out;
}

std::string FloatText(double value) {
  // These two are handled first to give fixed spellings instead of those of to_chars.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Fifteen digits hide binary rounding noise: 0.1 + 0.2 gives "0.3". The longest result, with
  // sign, point and exponent, fits well within buf, so the error code is not tested.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

// Takes "true" and "false" in either case, or a number that fills the whole text, where non-zero
// means true: "0.5" is true, "0" is false. On a false return the caller's value is left untouched.
bool ParseBoolText(const std::string& text, bool& value) {
  const std::string t = platform::LowerCase(text);
  if (t == "true") return value = true, true;
  if (t == "false") return value = false, true;
  double d = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t.empty()) return false;
  value = d != 0;
  return true;
}

std::string DateTimeText(double value) {
  const platform::DateTimeParts p = platform::DecodeDateTime(value);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

std::optional<double> ParseDateTimeText(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
  // %n stores how many characters were read and does not add to the return value, so three fields
  // still give 3. For "2024/5/6 7:08", n is 8 and the rest is " 7:08".
  const int got = std::sscanf(text.c_str(), "%d/%d/%d%n", &y, &mo, &d, &n);
  if (got != 3) return std::nullopt;
  std::string rest = text.substr(static_cast<size_t>(n));
  // The time is optional and stays 00:00:00 for a bare date; within it the seconds are optional
  // too. Text left over after the last field rejects the whole value.
  if (!rest.empty()) {
    int m = 0;
    const int t = std::sscanf(rest.c_str(), " %d:%d%n", &h, &mi, &m);
    if (t != 2) return std::nullopt;
    rest = rest.substr(static_cast<size_t>(m));
    if (!rest.empty()) {
      int k = 0;
      if (std::sscanf(rest.c_str(), ":%d%n", &s, &k) != 1) return std::nullopt;
      rest = rest.substr(static_cast<size_t>(k));
    }
    if (!rest.empty()) return std::nullopt;
  }
  // The fields are passed on as read; no range check has been made up to here.
  return platform::EncodeDateTime(y, mo, d, h, mi, s);
}

// ---- TWebStringMap -----------------------------------------------------------

WebStr TWebStringMap::GetEnumerate(const WebStr& Key) {
  for (const auto& [k, v] : FMap) {
    if (k == Key) return URLDecode(v);
  }
  return {};
}

WebStr TWebStringMap::GetKey(int32_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= FMap.size()) throw std::out_of_range("index out of range");
  return FMap[static_cast<size_t>(Index)].first;
}

WebStr TWebStringMap::GetValue(int32_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= FMap.size()) throw std::out_of_range("index out of range");
  // Decoding happens on each read, while GetKey returns the key as stored. A literal "%" must
  // therefore be stored as "%25" to come back.
  return URLDecode(FMap[static_cast<size_t>(Index)].second);
}

bool TWebStringMap::Find(const WebStr& Key) {
  for (const auto& kv : FMap) {
    if (kv.first == Key) return true;
  }
  return false;
}

// A new object starts with a reference count of zero, and the Release that brings it back to zero
// deletes it. It therefore goes into an IntfPtr at once and must not be deleted by hand.
IntfPtr<intf::IWebSession> NewSession() { return IntfPtr<intf::IWebSession>(new TWebSession()); }

// ---- TWebPostData ------------------------------------------------------------

TWebPostData::TWebPostData(std::shared_ptr<TPostElement> element, TOnSetMimeType onSetMimeType)
    : FPostData(std::move(element)), FSetMimeType(std::move(onSetMimeType)) {
  // The other methods use FPostData without a null test, so a body made without an element gets
  // one of its own. An element passed in stays shared: what is written through this body shows up
  // for its other holders.
  if (!FPostData) FPostData = std::make_shared<TPostElement>();
  FByteCount = static_cast<uint32_t>(FPostData->bytes.size());
  if (!FPostData->file.empty()) {
    FFile = std::make_unique<std::ifstream>(FPostData->file, std::ios::binary);
    // A set FFile is what marks a body as file-backed. If the file does not open, the methods work
    // on the element's bytes instead.
    if (!*FFile) FFile.reset();
  }
}

uint32_t TWebPostData::GetSize() {
  if (FFile) {
    std::error_code ec;
    const auto size = fs::file_size(FPostData->file, ec);
    // The interface size has 32 bits, so a 5 GiB file reports 1 GiB here; ByteSize gives the full
    // figure.
    return ec ? 0 : static_cast<uint32_t>(size);
  }
  return static_cast<uint32_t>(FPostData->bytes.size());
}

// A file-backed body is read from disk anew on each call, without moving the read position that
// GetBytes uses. A failed read gives an empty string.
std::string TWebPostData::Bytes() {
  if (FFile) {
    std::string bytes;
    bool exists = false;
    return platform::ReadWholeFile(FPostData->file, bytes, exists) ? bytes : std::string();
  }
  return FPostData->bytes;
}

WebStr TWebPostData::GetS() { return W(Bytes()); }

bool TWebPostData::GetB() {
  bool v = false;
  return ParseBoolText(Bytes(), v) && v;
}

double TWebPostData::GetD() {
  const std::string s = Bytes();
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text; a leading blank or trailing unit gives 0, as does a value
  // out of range.
  return (r.ec == std::errc() && r.ptr == s.data() + s.size()) ? v : 0;
}

int32_t TWebPostData::GetI() {
  const std::string s = Bytes();
  int32_t v = 0;
  const char* b = s.data();
  // from_chars does not accept a leading plus sign, so it is skipped. Overflow ends as 0:
  // "3000000000" does not fit in 32 bits.
  if (!s.empty() && s[0] == '+') ++b;
  const auto r = std::from_chars(b, s.data() + s.size(), v);
  return (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) ? v : 0;
}

double TWebPostData::GetDT() { return ParseDateTimeText(Bytes()).value_or(0.0); }

void TWebPostData::SetMime(const char* type) {
  // Request bodies are made without a callback, so writing to them changes no MIME type.
  if (FSetMimeType) FSetMimeType(W(type));
}

// The common end of the setters that store bytes in memory. It drops the file first, both the
// stream and the path in the shared element, so that a body is never bytes and file at once.
void TWebPostData::SetRaw(std::string bytes) {
  FFile.reset();
  FPostData->file.clear();
  // The size has to be taken before the move empties the string.
  FByteCount = static_cast<uint32_t>(bytes.size());
  FPostData->bytes = std::move(bytes);
}

void TWebPostData::SetFile(const fs::path& file) {
  // The new file is opened in a local first, so a throw leaves the current body as it was.
  auto stream = std::make_unique<std::ifstream>(file, std::ios::binary);
  if (!*stream) throw std::runtime_error("cannot open file " + file.string());
  FFile = std::move(stream);
  FPostData->bytes.clear();
  FPostData->file = file;
  // ByteSize looks at FFile and the element's path, so both have to be set by now.
  FByteCount = static_cast<uint32_t>(ByteSize());
}

uint64_t TWebPostData::ByteSize() {
  if (FFile) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(FPostData->file, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
  }
  return FPostData->bytes.size();
}

std::string TWebPostData::TakeBytes() {
  // A file-backed body gives nothing away and keeps its file.
  if (FFile) return {};
  std::string bytes = std::move(FPostData->bytes);
  // A moved-from string has unspecified content, so the body is emptied explicitly.
  SetRaw({});
  return bytes;
}

void TWebPostData::MoveFrom(TWebPostData& other) {
  // Without this test a file-backed body moved onto itself would be wiped by the SetRaw on other
  // below.
  if (&other == this) return;
  if (other.FFile) {
    // The open stream moves over with its read position. The path must be copied before SetRaw
    // clears it in the other element.
    FFile = std::move(other.FFile);
    FPostData->bytes.clear();
    FPostData->file = other.FPostData->file;
    FByteCount = static_cast<uint32_t>(ByteSize());
    other.SetRaw({});
  } else {
    SetRaw(other.TakeBytes());
  }
}

void TWebPostData::SetS(const WebStr& Value) {
  SetRaw(U8(Value));
  SetMime("text/plain");
}
void TWebPostData::SetB(bool Value) {
  // SetS announces text/plain, so the specific type has to be set after it. The other typed
  // setters below depend on the same order.
  SetS(Value ? u"true" : u"false");
  SetMime("application/boolean");
}
void TWebPostData::SetD(double Value) {
  SetS(W(FloatText(Value)));
  SetMime("application/float");
}
void TWebPostData::SetI(int32_t Value) {
  SetS(W(std::to_string(Value)));
  SetMime("application/integer");
}
void TWebPostData::SetDT(double Value) {
  SetS(W(DateTimeText(Value)));
  SetMime("application/datetime");
}
void TWebPostData::SetJSON(const WebStr& Value) {
  SetS(Value);
  SetMime("application/json");
}
void TWebPostData::Clear() { SetRaw({}); }

// Copies the bytes, so the caller's buffer need not outlive the call. The MIME type is left alone,
// unlike with the typed setters.
void TWebPostData::SetBytes(uint32_t size, const void* bytes) {
  if (size == 0 || bytes == nullptr) {
    SetRaw({});
  } else {
    SetRaw(std::string(static_cast<const char*>(bytes), size));
  }
  FByteCount = size;
}

// Loads the content into memory, whereas SetFile keeps reading from disk; later changes to the
// file do not show. A failed read throws before the old body is touched.
void TWebPostData::SetBytesFromFile(const WebStr& filename) {
  std::string bytes;
  bool exists = false;
  if (!platform::ReadWholeFile(fs::path(U8(filename)), bytes, exists) || !exists) {
    throw std::runtime_error("cannot open file " + U8(filename));
  }
  SetRaw(std::move(bytes));
}

uint32_t TWebPostData::GetBytes(uint32_t size, void* bytes) {
  if (bytes == nullptr) return 0;
  if (FFile) {
    // Successive calls read on from where the last one stopped and return 0 at the end of the
    // file. Bytes in memory are instead copied from the first byte on each call.
    FFile->read(static_cast<char*>(bytes), size);
    return static_cast<uint32_t>(FFile->gcount());
  }
  const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(FPostData->bytes.size()));
  std::copy_n(FPostData->bytes.data(), n, static_cast<char*>(bytes));
  return n;
}

void TWebPostData::SaveBtyesToFile(const WebStr& filename) {
  const fs::path path(U8(filename));
  std::error_code ec;
  // Errors of the removal and of creating the folders are ignored here; if the file then cannot be
  // opened, the stream is in a failed state and the check at the end throws.
  fs::remove(path, ec);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const std::string data = Bytes();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write file " + path.string());
}

// ---- TWebResponse ------------------------------------------------------------

TWebResponse::TWebResponse() : FMimeType(std::make_shared<WebStr>()) {}

IntfPtr<intf::IWebStringMap> TWebResponse::GetHeaderMap() {
  // Made on first request, so HasHeaderMap stays false until something, even GetHeader, has asked
  // for the map.
  if (!FHeaderMap) FHeaderMap = IntfPtr<intf::IWebStringMap>(new TWebStringMap());
  return FHeaderMap;
}

IntfPtr<intf::IWebPostData> TWebResponse::GetBody() {
  if (!FBody) {
    // A plug-in may hold the body longer than the response. The weak pointer lets a late setter do
    // nothing instead of writing to a string that is gone.
    std::weak_ptr<WebStr> mime = FMimeType;
    FBody = IntfPtr<intf::IWebPostData>(new TWebPostData(nullptr, [mime](const WebStr& type) {
      if (auto m = mime.lock()) *m = type;
    }));
  }
  return FBody;
}

std::string TWebResponse::BodyBytes() {
  TWebPostData* body = BodyObject();
  return body == nullptr ? std::string() : body->Bytes();
}

TWebPostData* TWebResponse::BodyObject() {
  if (!FBody) return nullptr;
  // Implementor returns an untyped pointer, so this cast holds only for a TWebPostData. A body
  // taken over by Assign must be one too.
  return static_cast<TWebPostData*>(static_cast<intf::IWebBase*>(FBody.get())->Implementor());
}

void TWebResponse::Assign(intf::IWebResponse* AResponse) {
  if (AResponse == nullptr) return;
  FStatus = AResponse->GetStatus();
  FStatusText = AResponse->GetStatusText();
  *FMimeType = AResponse->GetMimeType();
  // Map and body are taken over as pointers, not copied: with a TWebResponse as source, both
  // responses then share them and see each other's changes.
  FHeaderMap = AResponse->GetHeaderMap();
  FBody = AResponse->GetBody();
}

void TWebResponse::OK(const WebStr& StatusText) { Update(200, StatusText.empty() ? u"OK" : StatusText); }
void TWebResponse::Error(const WebStr& StatusText) {
  // The caller's text gets a prefix: "disk full" becomes "server error: disk full".
  Update(500, StatusText.empty() ? WebStr(u"server error!") : u"server error: " + StatusText);
}
void TWebResponse::BadRequest(const WebStr& StatusText) {
  Update(400, StatusText.empty() ? WebStr(u"bad request!") : u"bad request: " + StatusText);
}
void TWebResponse::RedirectTo(const WebStr& Url, int32_t Status) {
  Update(Status, u"redirect");
  FRedirectUrl = Url;
}
// Replaces the status and its text only; headers, body, MIME type and redirect URL keep their
// values.
void TWebResponse::Update(int32_t Status, const WebStr& StatusText) {
  FStatus = Status;
  FStatusText = StatusText;
}
void TWebResponse::UpdateFmt(int32_t Status, const WebStr& StatusText, const TWebArg* Args, int32_t count) {
  Update(Status, FormatArgs(StatusText, Args, count));
}

// ---- TWebRequest -------------------------------------------------------------

TWebRequest::TWebRequest(EngineRequestPtr request, ViewPtr view, int64_t frameId, WebStr paramStr)
    : FRequest(std::move(request)), FView(std::move(view)), FFrameId(frameId), FParamStr(std::move(paramStr)) {}

const EngineRequestPtr& TWebRequest::Checked() {
  if (!FValid || !FRequest) throw std::runtime_error("request is invalid!");
  return FRequest;
}

// Letting go of the engine request here means that a plug-in still holding this object gets an
// exception from Checked, not stale data.
void TWebRequest::Invalidate() {
  FValid = false;
  FRequest.reset();
}

WebStr TWebRequest::GetUrl() { return Checked()->url; }
void TWebRequest::SetUrl(const WebStr& Value) { Checked()->url = Value; }
WebStr TWebRequest::GetMethod() { return Checked()->method; }
void TWebRequest::SetMethod(const WebStr& Value) { Checked()->method = Value; }

IntfPtr<intf::IWebStringMap> TWebRequest::GetHeaderMap() {
  // Checked runs before the cached map is returned, so an invalidated request throws even when the
  // map already exists.
  const EngineRequestPtr& r = Checked();
  // The map gets a copy of the headers at the first call. Later changes on either side do not
  // reach the other.
  if (!FHeaderMap) FHeaderMap = IntfPtr<intf::IWebStringMap>(new TWebStringMap(r->headers));
  return FHeaderMap;
}

IntfPtr<intf::IWebStringMap> TWebRequest::GetParamMap() {
  Checked();
  // The parameter string is split only once, so SetParamStr has to come before the first call.
  if (!FParamMap) {
    auto* map = new TWebStringMap();
    FParamMap = IntfPtr<intf::IWebStringMap>(map);
    // Pieces between "&"; quote characters group text.
    size_t i = 0;
    while (i < FParamStr.size()) {
      const size_t head = i;
      while (i < FParamStr.size() && FParamStr[i] != u'&') {
        if (IsQuote(FParamStr[i])) {
          const char16_t q = FParamStr[i];
          ++i;
          while (i < FParamStr.size() && FParamStr[i] != q) ++i;
        }
        if (i < FParamStr.size()) ++i;
      }
      WebStr piece = FParamStr.substr(head, i - head);
      if (i < FParamStr.size()) ++i;  // the "&"
      if (piece.empty()) continue;
      // Only a piece that starts with a quote loses its quotes: "a=1&2" in quotes gives a = 1&2,
      // while b="x&y" keeps them in the value.
      if (IsQuote(piece[0])) {
        const size_t close = piece.find(piece[0], 1);
        piece = piece.substr(1, close == WebStr::npos ? WebStr::npos : close - 1);
      }
      const size_t eq = piece.find(u'=');
      // A piece without "=" becomes a name with an empty value. Names are stored as written,
      // without decoding.
      const WebStr name = piece.substr(0, eq);
      const WebStr value = eq == WebStr::npos ? WebStr() : piece.substr(eq + 1);
      map->Append(name, URLDecode(value));
    }
  }
  return FParamMap;
}

IntfPtr<intf::IWebPostData> TWebRequest::GetBody() {
  const EngineRequestPtr& r = Checked();
  if (!FBody) {
    // The element is stored in the engine request as well, so what a plug-in writes to this body
    // is also seen through the engine request.
    if (!r->postData) r->postData = std::make_shared<TPostElement>();
    FBody = IntfPtr<intf::IWebPostData>(new TWebPostData(r->postData, nullptr));
  }
  return FBody;
}

WebStr TWebRequest::RelativeUrl(const WebStr& AUrl) {
  TURLParts parts;
  if (!CrackUrl(GetUrl(), parts)) throw std::runtime_error("Self.Url not correct!");
  // The "/../" removes the last path segment when the URL is resolved: path /a/b with AUrl c gives
  // /a/b/../c, which means /a/c.
  return parts.Scheme + u"://" + parts.Host + parts.Path + u"/../" + URLEncode(AUrl);
}

IntfPtr<intf::IWebRequest> TWebRequest::New(const WebStr& AMethod, const WebStr& AUrl, const WebStr* AHeaders,
                                           int32_t count, bool ARelativeUrl) {
  const EngineRequestPtr& self = Checked();
  auto engine = std::make_shared<TEngineRequest>();
  auto* request = new TWebRequest(engine, FView, FFrameId, WebStr());
  // The pointer owns the object from here on, so the throws below do not leak it.
  IntfPtr<intf::IWebRequest> result(request);
  engine->method = AMethod;
  engine->url = ARelativeUrl ? RelativeUrl(AUrl) : URLEncode(AUrl);
  // AHeaders alternates names and values, so a count of 4 means two headers and an odd count is
  // refused.
  if (count < 0 || count % 2 != 0 || (count > 0 && AHeaders == nullptr)) {
    throw std::runtime_error("the count of AHeaders is not correct!");
  }
  // The pairs go to the new request itself, so the handler of the nested
  // request (which reads the request's headers) sees them.
  for (int32_t i = 0; i + 1 < count; i += 2) engine->headers.emplace_back(AHeaders[i], AHeaders[i + 1]);
  // The nested request keeps the sender's flags and origin, so it counts as coming from the same
  // page.
  engine->flags = self->flags;
  engine->firstPartyForCookies = self->firstPartyForCookies;
  engine->initiator = self->initiator;
  return result;
}

IntfPtr<intf::IWebResponse> TWebRequest::Request(const WebStr& AMethod, const WebStr& AUrl, const WebStr* AHeaders,
                                                int32_t count, bool ARelativeUrl) {
  // r keeps the new request alive until the nested call has returned.
  IntfPtr<intf::IWebRequest> r = New(AMethod, AUrl, AHeaders, count, ARelativeUrl);
  return Request(r.get());
}

}  // namespace hostara::native
