// Readers and writers of the library's compact binary form.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace guidexml {

inline constexpr std::string_view kBinaryXmlSignature = "< binary-xml >";
inline constexpr uint32_t kBinaryXmlWide = 1;  // options bit 0: names and texts as UTF-16

class TBinXmlReader {
 public:
  virtual ~TBinXmlReader() = default;
  // Reads exactly n bytes or raises "Error reading data".
  virtual void Read(void* data, size_t n) = 0;
  // Bytes left to read; counts are checked against it before allocating.
  virtual uint64_t Remaining() const = 0;
  uint32_t Options() const { return options_; }

 protected:
  void ReadOptions();
  uint32_t options_ = 0;
};

// Reads the form from a text; its first 14 bytes (the signature) are passed
// over without comparing them.
class TStrXmlReader : public TBinXmlReader {
 public:
  explicit TStrXmlReader(std::string_view text);
  void Read(void* data, size_t n) override;
  uint64_t Remaining() const override { return text_.size() - pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Reads from a stream (from where it stands to its end) through a buffer.
class TStmXmlReader : public TBinXmlReader {
 public:
  static constexpr size_t kBufferSize = 65536;
  explicit TStmXmlReader(std::istream& stream);
  void Read(void* data, size_t n) override;
  uint64_t Remaining() const override { return (buffer_.size() - pos_) + streamLeft_; }

 private:
  std::istream& stream_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  uint64_t streamLeft_ = 0;  // bytes of the stream not yet in the buffer
};

class TBinXmlWriter {
 public:
  virtual ~TBinXmlWriter() = default;
  virtual void Write(const void* data, size_t n) = 0;

 protected:
  void WriteHeader(uint32_t options);
};

class TStrXmlWriter : public TBinXmlWriter {
 public:
  explicit TStrXmlWriter(uint32_t options);
  void Write(const void* data, size_t n) override;
  std::string Take();

 private:
  std::string text_;
};

class TStmXmlWriter : public TBinXmlWriter {
 public:
  TStmXmlWriter(std::ostream& stream, uint32_t options, size_t bufferSize = 65536);
  ~TStmXmlWriter() override;
  void Write(const void* data, size_t n) override;
  void Flush();

 private:
  std::ostream& stream_;
  std::vector<char> buffer_;
  size_t used_ = 0;
};

// Compact integers: 0..127 one byte; 128..32511 two bytes (high byte | 0x80,
// low byte); anything else 0xFF and the 32-bit value.
void WriteCompactInt(TBinXmlWriter& writer, int32_t value);
int32_t ReadCompactInt(TBinXmlReader& reader);

}  // namespace guidexml
