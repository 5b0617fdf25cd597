// The character source of the XML text reader.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "guide/xml/CodePage.h"

namespace guidexml {

// Reads the bytes of a stream in chunks and hands them out as bytes of ANSI
// (UTF-8) text, converted from the current code page. The code page is
// "none" (bytes taken unchanged) until an XML declaration names one.
class TXmlSource {
 public:
  static constexpr size_t kChunk = 16384;

  // `prefix` holds bytes already taken from the stream that come first.
  TXmlSource(std::istream& stream, std::string_view prefix = {});
  // Reads `text` where it lies (it must outlive the source): characters
  // that need no conversion are handed out in place.
  explicit TXmlSource(std::string_view text);

  // Reads the next character; false (and current 0) at the end of input.
  bool Next() {
    if (charPos_ < chars_.size()) {
      current_ = chars_[charPos_++];
      return true;
    }
    return NextChunk();
  }
  char Current() const { return current_; }
  bool AtEnd() const { return atEnd_; }
  // The characters from the current one to the end of the decoded chunk
  // (empty at the end of input), for reading a run of them at once. Right
  // after a code page switch the current character stands alone.
  std::string_view Run() const {
    if (atEnd_) return {};
    if (charPos_ == 0) return std::string_view(&current_, 1);
    return chars_.substr(charPos_ - 1);
  }
  // Moves past the first `n` characters of Run() (1 <= n <= its size), as
  // `n` calls of Next() would.
  bool Skip(size_t n) {
    charPos_ += n - 1;
    return Next();
  }

  // Decodes the characters not yet read with `codePage` from now on.
  void SetCodePage(int codePage);

 private:
  bool NextChunk();
  bool Fill();
  // Up to `max` raw bytes (fewer only at the end of the input).
  std::string_view ReadRaw(size_t max);
  bool RawExhausted();

  std::istream* stream_ = nullptr;  // none for text in memory
  std::string raw_;                 // bytes read from the stream
  std::string_view rawView_;        // raw_, or the text in memory
  size_t rawPos_ = 0;               // the first byte of rawView_ not yet taken
  bool streamEnd_ = false;

  std::string chunk_;       // raw bytes of the chunk being decoded (from a stream)
  std::string decoded_;     // decoded characters that differ from their bytes
  std::string_view chars_;  // characters of the current chunk (in place or decoded_)
  size_t charPos_ = 0;
  bool charsAreBytes_ = true;  // chars_ are the raw bytes unchanged

  int codePage_ = kCodePageNone;
  std::unique_ptr<CodePageDecoder> decoder_;

  char current_ = 0;
  bool atEnd_ = false;
};

}  // namespace guidexml
