// Base64 of byte strings with result codes, used by the desktop shell and the
// upgrade library. Strict decoding: the text must be whole groups of four with
// padding only at the very end; `filterdecodeinput` first drops every byte
// that is neither an alphabet character nor "=" (line breaks, blanks).
#pragma once

#include <string>
#include <string_view>

namespace codecs {

// Result codes of TBase64 (callers use the output only on kBase64Ok).
inline constexpr int kBase64Ok = 0;
// Encoding met a 6-bit value above 63; cannot happen with byte input.
inline constexpr int kBase64BadValue = 1;
// Decoding met a byte outside the alphabet where a data character belongs.
inline constexpr int kBase64BadChar = 2;
// Decoding: the (filtered) text length is not a multiple of 4.
inline constexpr int kBase64BadLength = 3;
// Decoding: a group with "=" is not the last group.
inline constexpr int kBase64PadNotLast = 4;
// Decoding: the third character of a group is "=" but the fourth is not.
inline constexpr int kBase64BadPad = 5;

class TBase64 {
 public:
  // Filtering is on after creation.
  TBase64() = default;

  bool filterdecodeinput() const { return ffilterdecodeinput; }
  void set_filterdecodeinput(bool value) { ffilterdecodeinput = value; }

  // OutputData := the Base64 text of InputData; always kBase64Ok.
  int EncodeData(std::string_view InputData, std::string& OutputData) const;

  // OutputData := the decoded bytes. On kBase64BadChar, kBase64PadNotLast and
  // kBase64BadPad it holds the bytes decoded before the fault; on
  // kBase64BadLength it is empty. Never throws on bad input.
  int DecodeData(std::string_view InputData, std::string& OutputData) const;

 private:
  bool ffilterdecodeinput = true;
};

}  // namespace codecs
