// The multipart/form-data encoder of the plug-in's request jobs: fields and
// file parts (read from disk when encoding, or given as text) in the order
// they were added, each name once.
//
// Body layout, with B the boundary: a field is "--B" CRLF, its disposition
// line, an empty line and the value; a file part is preceded by an empty
// line and carries its content type; parts are joined by CRLF and the body
// ends with "--B--" CRLF. The boundary is the local time as 17 digits
// (yyyymmddhhnnsszzz) and the content type "multipart/form-data; boundary=B; ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlnative {

class TMultiPartFormDataEncoder {
 public:
  TMultiPartFormDataEncoder();

  int32_t GetCount() const { return static_cast<int32_t>(entries_.size()); }
  std::u16string GetName(int32_t index) const;
  std::u16string GetValueFromIndex(int32_t index) const;
  std::u16string GetValue(const std::u16string& name) const;
  // Index of a name (without letter case), -1 when absent.
  int32_t IndexOfName(const std::u16string& name) const;
  bool IsFile(const std::u16string& name) const;
  // The bytes of a file entry's file (empty for a field). Throws
  // std::runtime_error for an absent name or an unreadable file.
  const std::string& GetFileContent(const std::u16string& name);
  // Sets an existing entry's value (keeping its kind) or appends a field;
  // an empty value removes the entry.
  void SetValue(const std::u16string& name, const std::u16string& value);

  std::u16string GetBoundary() const { return boundary_; }
  std::u16string GetContentType() const { return contentType_; }
  void SetBoundary(const std::u16string& value) { boundary_ = value; }
  void SetContentType(const std::u16string& value) { contentType_ = value; }
  // Empties the entries and makes a new boundary and content type.
  void Clear();
  void AddField(const std::u16string& name, const std::u16string& value);
  void AddFile(const std::u16string& name, const std::u16string& fileName);
  // A file part whose content is `content` (sent as UTF-8); the disk is not
  // touched.
  void AddFileData(const std::u16string& name, const std::u16string& fileName, const std::u16string& content);

  // Appends the body's bytes. Throws std::runtime_error when a file part's
  // file cannot be read.
  void SaveToStream(std::string& stream);
  void SaveToFile(const std::string& path);
  // The body decoded from UTF-8.
  std::u16string GetText();

 private:
  struct Entry {
    std::u16string name, value;
    bool file = false;
  };
  struct FileData {
    std::u16string fileName, content;
  };
  void Put(const std::u16string& name, const std::u16string& value, bool file);
  std::vector<Entry> entries_;
  std::vector<FileData> files_;
  std::u16string boundary_, contentType_;
  std::string content_;
};

// The content type of a file part's name: the name trimmed and lower-cased,
// "." put in front when missing, looked up in the machine's file-type table;
// "application/octet-stream" when absent.
std::string ContentTypeOfFilePart(const std::u16string& fileName);

}  // namespace vlnative
