/*
 * Builds multipart/form-data bodies and parses colon-separated header text, both on one ordered
 * list of name/value entries. The encoder collects fields and file paths, and reads the files only
 * when SaveToStream writes the body. The decoder takes text from a file, buffer or string through
 * LoadFromStream into SetRawText, which keeps the raw text and rebuilds the entries from it.
 * Saving appends to the caller's buffer, and a form file that cannot be read raises
 * std::runtime_error.
 */
#include "QPUpdate/Voreltabgup/HttpStreamImpl.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "QPUpdate/Voreltabgup/HttpClientImpl.h"
#include "QPUpdate/common/f_PublicFunc.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/TextConv.h"
#include "platform/TextEdit.h"

namespace voreltabgup {

namespace {

// The bytes of a file a form names; an error when it cannot be read.
std::string FileOfForm(const std::string& path) {
  std::string bytes;
  bool exists = false;
  if (!platform::ReadWholeFile(path, bytes, exists) || !exists) {
    throw std::runtime_error("cannot open file \"" + path + "\"");
  }
  return bytes;
}

// The name/value store shared by the encoder and the decoder.
template <class I>
class TBaseFormData : public intf::TInterfacedObject<I> {
 public:
  int32_t Count() override { return static_cast<int32_t>(entries_.size()); }
  std::string ValueFromIndex(int32_t i) override { return InRange(i) ? entries_[i].value : std::string(); }
  std::string NameFromIndex(int32_t i) override { return InRange(i) ? entries_[i].name : std::string(); }
  std::string Values(const std::string& name) override {
    const int32_t i = IndexOfName(name);
    return i < 0 ? std::string() : entries_[i].value;
  }
  // A linear search that returns the first match, so with duplicate names the lookups by name see
  // the earliest entry; later ones are reached by index only.
  int32_t IndexOfName(const std::string& name) override {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (platform::SameText(entries_[i].name, name)) return static_cast<int32_t>(i);
    return -1;
  }
  bool IsFile(const std::string& name) override {
    const int32_t i = IndexOfName(name);
    return i >= 0 && entries_[i].file;
  }
  // Null means the name is unknown or not a file. The returned pointer refers to content_, so the
  // next successful call overwrites the bytes behind it, and it must not outlive this object.
  const std::string* FileContent(const std::string& name) override {
    const int32_t i = IndexOfName(name);
    if (i < 0 || !entries_[i].file) return nullptr;
    content_ = FileOfForm(entries_[i].value);
    return &content_;
  }
  // An empty value deletes the entry, which moves later indexes down by one. An existing entry
  // keeps its file flag, so for a file entry the new value is taken as a path.
  void SetValue(const std::string& name, const std::string& value) override {
    const int32_t i = IndexOfName(name);
    if (value.empty()) {
      if (i >= 0) entries_.erase(entries_.begin() + i);
    } else if (i >= 0) {
      entries_[i].value = value;
    } else {
      entries_.push_back({name, value, false});
    }
  }
  void Clear() override { entries_.clear(); }
  void SaveToFile(const std::string& path) override {
    std::string bytes;
    // The body is built before the target is opened, because opening truncates it: if a form file
    // cannot be read, the exception leaves an existing target untouched.
    this->SaveToStream(bytes);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create file \"" + path + "\"");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string AsString() override {
    std::string bytes;
    this->SaveToStream(bytes);
    return bytes;
  }

 protected:
  struct Entry {
    std::string name, value;
    // When set, value holds a path and not the content.
    bool file = false;
  };
  bool InRange(int32_t i) const { return i >= 0 && static_cast<size_t>(i) < entries_.size(); }
  // Unlike SetValue, this stores an empty value as an entry and also resets the file flag, so
  // adding a name again can turn a field into a file or back. The entry keeps its place in the
  // order.
  void Put(const std::string& name, const std::string& value, bool file) {
    const int32_t i = IndexOfName(name);
    if (i >= 0) {
      entries_[i].value = value;
      entries_[i].file = file;
    } else {
      entries_.push_back({name, value, file});
    }
  }
  std::vector<Entry> entries_;
  std::string content_;
};

class TMultiPartFormDataEncoder final : public TBaseFormData<IMultiPartFormDataEncoder> {
 public:
  TMultiPartFormDataEncoder() { Clear(); }
  std::string GetBoundary() override { return boundary_; }
  std::string GetContentType() override { return contentType_; }
  void SetBoundary(const std::string& v) override { boundary_ = v; }
  void SetContentType(const std::string& v) override { contentType_ = v; }
  void Clear() override {
    entries_.clear();
    // The boundary is the current time down to the millisecond, 17 digits. The content type
    // repeats it, because the receiver finds the parts by the boundary named there.
    boundary_ = platform::FormatDateTime("yyyymmddhhnnsszzz", platform::Now());
    contentType_ = "multipart/form-data; boundary=" + boundary_;
  }
  void AddField(const std::string& name, const std::string& value) override { Put(name, value, false); }
  void AddFile(const std::string& name, const std::string& path) override { Put(name, path, true); }
  void SaveToStream(std::string& stream) override {
    // Holds separator and header text until the entry can be written whole. With boundary B and
    // the one field a=1 the output is "--B", the disposition line, a blank line, "1", then
    // "--B--"; an empty form gives just "--B--" and a line end.
    std::string pending;
    for (const Entry& e : entries_) {
      if (e.file) {
        pending += "\r\n--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + e.name +
                   "\"; filename=\"" + e.value + "\"\r\nContent-Type: " + ContentTypeOfFile(e.value) + "\r\n\r\n";
        // Read before anything of this entry is appended: if it throws, the stream holds the
        // earlier entries but no header without its content.
        const std::string bytes = FileOfForm(e.value);
        stream += pending;
        stream += bytes;
      } else {
        pending += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + e.name + "\"\r\n\r\n" + e.value;
        stream += pending;
      }
      pending = "\r\n";
    }
    pending += "--" + boundary_ + "--\r\n";
    stream += pending;
  }

 private:
  std::string boundary_, contentType_;
};

template <class I>
class TResponse : public TBaseFormData<I> {
 public:
  std::string RawText() override { return raw_; }
  int32_t RawLength() override { return static_cast<int32_t>(raw_.size()); }
  void SaveToStream(std::string& stream) override { stream += raw_; }
  void LoadFromFile(const std::string& path) override { LoadFromStream(FileOfForm(path)); }
  void LoadFromStream(const std::string& stream) override {
    // Text ends at the first NUL byte; whatever follows it is dropped and does not reach raw_.
    const size_t zero = stream.find('\0');
    this->SetRawText(zero == std::string::npos ? stream : stream.substr(0, zero));
  }
  void LoadFromString(const std::string& text) override { LoadFromStream(text); }

 protected:
  // The text as loaded. Changes to the entries do not alter it, and saving writes this text, not
  // the entries.
  std::string raw_;
};

class TMultiPartFormDataDecoder final : public TResponse<IMultiPartFormDataDecoder> {
 public:
  std::string GetBoundary() override { return boundary_; }
  std::string GetContentType() override { return contentType_; }
  void SetBoundary(const std::string& v) override { boundary_ = v; }
  void SetContentType(const std::string& v) override { contentType_ = v; }
  void SetRawText(const std::string& text) override {
    raw_ = text;
    entries_.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // getline stops at LF, so a line ended by CRLF still carries its CR here.
      line = platform::Trim(line);
      if (line.empty() || line.rfind("HTTP/1.1", 0) == 0) continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = platform::Trim(line.substr(0, colon));
      if (name.empty()) continue;
      // Appended directly and not through Put, so repeated header names each keep their own entry.
      entries_.push_back({name, platform::Trim(line.substr(colon + 1)), false});
    }
  }

 private:
  std::string boundary_, contentType_;
};

}  // namespace

intf::IntfPtr<IMultiPartFormDataEncoder> NewMultiPartFormDataEncoder() {
  return intf::IntfPtr<IMultiPartFormDataEncoder>(new TMultiPartFormDataEncoder());
}

intf::IntfPtr<IMultiPartFormDataDecoder> NewMultiPartFormDataDecoder() {
  return intf::IntfPtr<IMultiPartFormDataDecoder>(new TMultiPartFormDataDecoder());
}

std::string ContentTypeOfFile(const std::string& fileName) {
  // The extension keeps its dot and is the last one only: "a.tar.gz" gives ".gz". A missing or
  // unknown extension falls back to the generic binary type.
  const std::string ext = std::filesystem::path(fileName).extension().string();
  const std::string type = ext.empty() ? std::string() : ContentTypeOfExtension(ext);
  return type.empty() ? "application/octet-stream" : type;
}

}  // namespace voreltabgup
