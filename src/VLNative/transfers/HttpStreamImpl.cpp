/*
 * Collects named form entries and writes them out as one multipart/form-data body. Names are
 * matched without letter case, and adding a name again with a non-empty value changes its entry in
 * place, so the order of the parts holds. A file entry stores only the file's name: SaveToStream
 * takes the content from text given through AddFileData or else reads the disk. SaveToFile and
 * GetText both build on SaveToStream.
 */
#include "VLNative/transfers/HttpStreamImpl.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "VLNative/json/GJsonText.h"
#include "base/Http/MimeTypes.h"
#include "platform/AtomicFile.h"
#include "platform/DateTime.h"
#include "platform/TextConv.h"

namespace vlnative {

namespace {

std::string U8(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

// The bytes of a file a form names; an error the page sees when it cannot
// be read.
std::string FileOfForm(const std::u16string& name) {
  std::string bytes;
  bool exists = false;
  if (!platform::ReadWholeFile(std::filesystem::path(U8(name)), bytes, exists) || !exists) {
    throw std::runtime_error("Cannot open file \"" + U8(name) + "\"");
  }
  return bytes;
}

}  // namespace

std::string ContentTypeOfFilePart(const std::u16string& fileName) {
  const std::string type = vlhttp::ContentTypeOfExtension(U8(fileName));
  return type.empty() ? "application/octet-stream" : type;
}

TMultiPartFormDataEncoder::TMultiPartFormDataEncoder() { Clear(); }

std::u16string TMultiPartFormDataEncoder::GetName(int32_t i) const {
  return i >= 0 && i < GetCount() ? entries_[i].name : std::u16string();
}

std::u16string TMultiPartFormDataEncoder::GetValueFromIndex(int32_t i) const {
  return i >= 0 && i < GetCount() ? entries_[i].value : std::u16string();
}

// An absent name gives index -1, which GetValueFromIndex turns into an empty text.
std::u16string TMultiPartFormDataEncoder::GetValue(const std::u16string& name) const {
  return GetValueFromIndex(IndexOfName(name));
}

int32_t TMultiPartFormDataEncoder::IndexOfName(const std::u16string& name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (vljson::text::EqualsNoCase(entries_[i].name, name)) return static_cast<int32_t>(i);
  return -1;
}

bool TMultiPartFormDataEncoder::IsFile(const std::u16string& name) const {
  const int32_t i = IndexOfName(name);
  return i >= 0 && entries_[i].file;
}

// The reference is to content_, which the next successful call overwrites; copy the bytes to keep
// them.
const std::string& TMultiPartFormDataEncoder::GetFileContent(const std::u16string& name) {
  const int32_t i = IndexOfName(name);
  if (i < 0) throw std::runtime_error("List index out of bounds (-1)");
  content_ = entries_[i].file ? FileOfForm(entries_[i].value) : std::string();
  return content_;
}

// Unlike Put, an unknown name with an empty value adds nothing here.
void TMultiPartFormDataEncoder::SetValue(const std::u16string& name, const std::u16string& value) {
  const int32_t i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) entries_.erase(entries_.begin() + i);
  } else if (i >= 0) {
    entries_[i].value = value;
  } else {
    entries_.push_back({name, value, false});
  }
}

void TMultiPartFormDataEncoder::Clear() {
  entries_.clear();
  files_.clear();
  // The content type embeds the boundary made here. SetBoundary changes only boundary_, so a
  // caller who uses it has to set the content type to match.
  boundary_ = platform::Utf8ToUtf16(platform::FormatDateTime("yyyymmddhhnnsszzz", platform::Now()));
  contentType_ = u"multipart/form-data; boundary=" + boundary_ + u"; ";
}

void TMultiPartFormDataEncoder::Put(const std::u16string& name, const std::u16string& value, bool file) {
  const int32_t i = IndexOfName(name);
  if (i < 0) {
    // A new name is appended even when its value is empty, so AddField can send an empty field;
    // repeating the name with an empty value removes the entry.
    entries_.push_back({name, value, file});
  } else if (value.empty()) {
    entries_.erase(entries_.begin() + i);
  } else {
    entries_[i].value = value;
    entries_[i].file = file;
  }
}

void TMultiPartFormDataEncoder::AddField(const std::u16string& name, const std::u16string& value) {
  Put(name, value, false);
}

void TMultiPartFormDataEncoder::AddFile(const std::u16string& name, const std::u16string& fileName) {
  Put(name, fileName, true);
}

void TMultiPartFormDataEncoder::AddFileData(const std::u16string& name, const std::u16string& fileName,
                                            const std::u16string& content) {
  AddFile(name, fileName);
  // Content is kept per file name, not per entry, so two entries naming the same file share the
  // text given last.
  for (FileData& f : files_) {
    if (vljson::text::EqualsNoCase(f.fileName, fileName)) {
      f.content = content;
      return;
    }
  }
  files_.push_back({fileName, content});
}

void TMultiPartFormDataEncoder::SaveToStream(std::string& stream) {
  const std::string b = U8(boundary_);
  // Empty before the first part and CRLF after it. A single field with value 1 ends as "1", CRLF,
  // "--B--", CRLF; without entries the body is just "--B--" and CRLF.
  std::string pending;
  for (const Entry& e : entries_) {
    if (e.file) {
      stream += pending + "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" + U8(e.name) +
                "\"; filename=\"" + U8(e.value) + "\"\r\nContent-Type: " + ContentTypeOfFilePart(e.value) +
                "\r\n\r\n";
      bool given = false;
      for (const FileData& f : files_) {
        if (vljson::text::EqualsNoCase(f.fileName, e.value)) {
          stream += U8(f.content);
          given = true;
        }
      }
      // A read failure throws when the earlier parts and this part's headers are already in
      // `stream`, so the caller must not use what it holds then.
      if (!given) stream += FileOfForm(e.value);
    } else {
      stream += pending + "--" + b + "\r\nContent-Disposition: form-data; name=\"" + U8(e.name) + "\"\r\n\r\n" +
                U8(e.value);
    }
    pending = "\r\n";
  }
  stream += pending + "--" + b + "--\r\n";
}

void TMultiPartFormDataEncoder::SaveToFile(const std::string& path) {
  std::string bytes;
  // Encoding comes before the file is opened, so an unreadable part leaves an existing file at
  // `path` unchanged.
  SaveToStream(bytes);
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file \"" + path + "\"");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::u16string TMultiPartFormDataEncoder::GetText() {
  std::string bytes;
  SaveToStream(bytes);
  return platform::Utf8ToUtf16(bytes);
}

}  // namespace vlnative
