// The savers of the XML text writer.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace guidexml {

// Collects written ANSI text in a buffer of B bytes, converted to the target
// code page, and hands full buffers to Flush.
class TXmlSaver {
 public:
  TXmlSaver(size_t bufferSize, int codePage);
  virtual ~TXmlSaver() = default;
  TXmlSaver(const TXmlSaver&) = delete;
  TXmlSaver& operator=(const TXmlSaver&) = delete;

  virtual void Write(std::string_view text);
  virtual void Flush() = 0;

 protected:
  std::vector<char> buffer_;
  size_t used_ = 0;
  int codePage_;

 private:
  void Convert(std::string_view piece);
};

// A saver that writes to a stream; the rest is flushed when it is released.
class TXmlStmSaver : public TXmlSaver {
 public:
  TXmlStmSaver(std::ostream& stream, size_t bufferSize, int codePage);
  ~TXmlStmSaver() override;
  void Flush() override;

 private:
  std::ostream& stream_;
};

}  // namespace guidexml
