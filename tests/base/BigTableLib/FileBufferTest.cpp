/*
 * Pins the byte format of the buffered writer and reader, and checks that whatever is written
 * comes back. Test values pass through a writer into a string, and that string is compared with
 * exact hex, read back by a reader, or damaged first to see that the reader raises an error. The
 * small helpers below carry this path: one collects the flushed output, and the array and text
 * readers also check that nothing is left unread. Several tests vary the buffer size, because it
 * must not change what is read back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "BigTableTestUtil.h"
#include "base/BigTableLib/FileBuffer.h"

using namespace bigtable;
using bttest::Hex;
using bttest::ToHex;

namespace {

// Runs f on a fresh writer and returns the bytes it produced. A small bufLen forces flushes in the
// middle of the data.
template <typename F>
std::string Written(F&& f, int bufLen = 65536) {
  std::string out;
  TFileBufferWriter wr(&out, bufLen);
  f(wr);
  // Needed before out is returned: the writer's destructor does not flush, so buffered bytes would
  // be missing.
  wr.Flush();
  return out;
}

std::string ArrayBytes(const std::vector<uint32_t>& v, TFileBufferWriterKind kind, int bufLen = 65536) {
  return Written([&](TFileBufferWriter& wr) { wr.WriteVarUInt32Array(v, kind); }, bufLen);
}

// Reads one array that must fill bytes exactly. The raw result goes to count, since it can be
// negative: a fake marker for three values gives -3, and the returned vector is then empty.
std::vector<uint32_t> ReadArray(const std::string& bytes, int* count = nullptr) {
  TFileBufferReader rd(bytes.data(), bytes.size());
  std::vector<uint32_t> v;
  int n = rd.ReadVarUInt32Array(v);
  if (count) *count = n;
  // The result, not the vector's size, says how many values were read, so the vector is cut to it;
  // a negative result counts as zero.
  v.resize(static_cast<size_t>(std::max(n, 0)));
  EXPECT_EQ(rd.Remaining(), 0u) << "array must be read to its end";
  return v;
}

}  // namespace

TEST(FileBuffer, VarIntLengthsAndZigZag) {
  // Each byte carries 7 bits, so the length changes at powers of 128: 127 takes one byte and 128
  // two, 16383 takes two and 16384 three. The largest 32-bit value needs five.
  struct Case {
    uint32_t value;
    size_t bytes;
  } cases[] = {{0, 1},       {127, 1},       {128, 2},       {16383, 2},
               {16384, 3},   {2097151, 3},   {2097152, 4},   {4294967295u, 5}};
  for (auto c : cases) {
    std::string s = Written([&](TFileBufferWriter& wr) { wr.WriteVarUInt32(c.value); });
    EXPECT_EQ(s.size(), c.bytes) << c.value;
    TFileBufferReader rd(s.data(), s.size());
    EXPECT_EQ(rd.ReadVarUInt32(), c.value);
  }
  // Signed values are mapped to unsigned ones first: v above zero becomes 2v-1, the others -2v. So
  // 1 gives 1, -1 gives 2, 2 gives 3 and -2 gives 4, which keeps small negative numbers short.
  EXPECT_EQ(ToHex(Written([](TFileBufferWriter& wr) { wr.WriteVarInt32(-1); })), "02");
  // The lowest value has no form (-2v does not fit): a limit of the format.
  for (int32_t v : {0, 1, -1, 2, -2, 1000000, -1000000, INT32_MAX, INT32_MIN + 1}) {
    EXPECT_EQ(UnZigZag32(ZigZag32(v)), v);
    std::string s = Written([&](TFileBufferWriter& wr) { wr.WriteVarInt32(v); });
    TFileBufferReader rd(s.data(), s.size());
    EXPECT_EQ(rd.ReadVarInt32(), v);
  }
  EXPECT_EQ(ZigZag32(1), 1u);
  EXPECT_EQ(ZigZag32(2), 3u);
  EXPECT_EQ(ZigZag32(-2), 4u);
  // The same mapping in 64 bits, again stopping one above the lowest value.
  for (int64_t v : {int64_t{0}, int64_t{-5}, INT64_MAX, INT64_MIN + 1}) EXPECT_EQ(UnZigZag64(ZigZag64(v)), v);
}

TEST(FileBuffer, ArrayByteForms) {
  // The bytes start with the count and, unless it is 0, the kind. Sorted: chunk length, first
  // value in four bytes, then gaps, where FF 03 is a run of three steps of 1 and 00 introduces a
  // two-byte gap. Offset: first value, then one common step (10, 20, 30 gives 0A 0A), or a step of
  // 00 followed by a chunk of separate steps (0A 0F for 10, 20, 35). The variable-length kinds put
  // a chunk length before their values; wkUInt32 stores four bytes per value without one.
  struct Case {
    std::vector<uint32_t> values;
    TFileBufferWriterKind kind;
    const char* hex;
  } cases[] = {
      {{}, wkSorted, "00"},
      {{5, 6, 7, 8}, wkSorted, "04 03 06 00 00 00 05 00 00 00 FF 03"},
      {{1, 1}, wkSorted, "02 03 07 00 00 00 01 00 00 00 00 00 00"},
      {{1, 2}, wkSorted, "02 03 05 00 00 00 01 00 00 00 01"},
      {{1, 2, 3}, wkSorted, "03 03 06 00 00 00 01 00 00 00 01 01"},
      {{10, 20, 30}, wkOffsetU, "03 04 0A 0A"},
      {{10, 20, 35}, wkOffsetU, "03 04 0A 00 02 00 00 00 0A 0F"},
      {{3, 8}, wkOffsetU, "02 04 03 05"},
      {{7}, wkOffsetU, "01 04 07"},
      {{1, 300}, wkVarUInt32, "02 01 03 00 00 00 01 AC 02"},
      {{0xFFFFFFFFu}, wkVarInt32, "01 02 01 00 00 00 02"},
      {{1, 2}, wkUInt32, "02 00 01 00 00 00 02 00 00 00"},
      {{9, 9, 9}, wkFakeMarker, "03 06"},
  };
  for (auto& c : cases) {
    std::string bytes = ArrayBytes(c.values, c.kind);
    EXPECT_EQ(ToHex(bytes), c.hex);
    int n = 0;
    auto back = ReadArray(bytes, &n);
    if (c.kind == wkFakeMarker) {
      // A fake marker stores the count and kind but no values, and the reader reports this by
      // negating the count.
      EXPECT_EQ(n, -3);
    } else {
      EXPECT_EQ(back, c.values);
    }
  }
  // Reading an empty array leaves the caller's values alone.
  std::vector<uint32_t> v{1, 2};
  TFileBufferReader rd("\0", 1);
  EXPECT_EQ(rd.ReadVarUInt32Array(v), 0);
  EXPECT_EQ(v, (std::vector<uint32_t>{1, 2}));
}

TEST(FileBuffer, SortedArraysOutsideTheCodes) {
  // Gaps above 65535 have no code and runs longer than one code: both must
  // come back as they were.
  std::vector<uint32_t> v{0, 70000, 70001, 200000};
  for (uint32_t i = 0; i < 200000; ++i) v.push_back(300000 + i);
  v.push_back(0xFFFFFFF0u);
  EXPECT_EQ(ReadArray(ArrayBytes(v, wkSorted)), v);
  // Descending values are refused while writing, before there is anything to read.
  EXPECT_THROW(ArrayBytes({3, 2}, wkSorted), ESynException);
}

TEST(FileBuffer, RandomArraysRoundTripAcrossBufferSizes) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    // The sizes start at 32, the smallest buffer the writer accepts, so that values and chunks
    // meet the buffer's end in many places.
    int bufLen = std::vector<int>{32, 33, 64, 100, 1000, 65536}[static_cast<size_t>(round % 6)];
    size_t n = rng() % 3000;
    std::vector<uint32_t> values(n);
    uint32_t acc = rng() % 100;
    for (auto& x : values) {
      uint32_t r = rng() % 10;
      // Half the steps are 1 to form runs, three in ten are below 300, one in ten is 0 for
      // duplicates and one in ten can reach 99999. Steps are never negative, and 3000 of them stay
      // far below 32 bits, so the values remain sorted as wkSorted requires.
      acc += r < 5 ? 1 : (r < 8 ? rng() % 300 : (r < 9 ? 0 : rng() % 100000));
      x = acc;
    }
    for (auto kind : {wkUInt32, wkVarUInt32, wkVarInt32, wkSorted, wkOffsetU, wkOffsetI}) {
      std::string bytes = ArrayBytes(values, kind, bufLen);
      EXPECT_EQ(ReadArray(bytes), values) << "kind " << int(kind) << " buf " << bufLen;
    }
    std::vector<uint64_t> v64(n);
    // Starting at 2^33 puts each value beyond 32 bits, so a reader that dropped the high half
    // would fail.
    uint64_t a64 = uint64_t{1} << 33;
    for (auto& x : v64) x = a64 += rng() % 5000;
    for (bool offset : {false, true}) {
      std::string bytes = Written([&](TFileBufferWriter& wr) {
        wr.WriteVarUInt64DynArray(v64.data(), static_cast<int>(n), offset);
      }, bufLen);
      TFileBufferReader rd(bytes.data(), bytes.size());
      std::vector<uint64_t> back;
      // The read fills back while the argument is evaluated; only then does resize cut it to the
      // returned count.
      back.resize(static_cast<size_t>(std::max(rd.ReadVarUInt64Array(back), 0)));
      EXPECT_EQ(back, v64);
    }
  }
}

TEST(FileBuffer, DamagedArraysRaiseInvalidContent) {
  std::string good = ArrayBytes({10, 20, 35, 1000, 1001}, wkOffsetU);
  // Every truncation is refused with the reader's error (never read past).
  for (size_t len = 1; len < good.size(); ++len) {
    std::string cut = good.substr(0, len);
    TFileBufferReader rd(cut.data(), cut.size());
    std::vector<uint32_t> v;
    EXPECT_THROW(rd.ReadVarUInt32Array(v), ESynException) << len;
  }
  // A chunk whose stored length runs past the end.
  std::string longChunk = Hex("02 01 FF 00 00 00 01 02");
  TFileBufferReader rd(longChunk.data(), longChunk.size());
  std::vector<uint32_t> v;
  try {
    rd.ReadVarUInt32Array(v);
    FAIL();
  } catch (const ESynException& e) {
    EXPECT_STREQ(e.what(), "TFileBufferReader: invalid content");
  }
  // A step form may not declare more values than the caller allows.
  std::string huge = Hex("FF FF FF FF 07 04 01 01");
  TFileBufferReader rd2(huge.data(), huge.size());
  rd2.SetMaxArrayCount(1000);
  EXPECT_THROW(rd2.ReadVarUInt32Array(v), ESynException);
}

TEST(FileBuffer, WriterBuffersAndReaderClampsSingleValues) {
  std::string out;
  {
    TFileBufferWriter wr(&out, 10);  // clamped up to 32
    wr.Write4(0x01020304);
    wr.Write4BigEndian(0x01020304);
    // 40 bytes do not fit in a 32-byte buffer, so a part including the first eight bytes must
    // reach out without a Flush.
    wr.WriteN(0xAA, 40);
    wr.Write(std::string_view("hi"));
    wr.WriteShort("x");
    // The terms follow the calls: a text of two characters takes three bytes with its length, and
    // one of one character takes two.
    EXPECT_EQ(wr.TotalWritten(), 4 + 4 + 40 + 3 + 2);
    // Destroyed without Flush: the bytes still buffered are lost.
  }
  // 53 is the total just checked, so a smaller size shows that the tail never arrived.
  EXPECT_LT(out.size(), 53u);
  EXPECT_EQ(ToHex(out.substr(0, 8)), "04 03 02 01 01 02 03 04");

  std::string again = "keep";
  {
    TFileBufferWriter wr(&again, 32);
    wr.WriteN(1, 100);  // partly flushed already
    // Takes back what was already flushed as well as what is buffered, but keeps the text that was
    // in the string before this writer began.
    wr.CancelAll();
    wr.Write1(7);
    wr.Flush();
  }
  EXPECT_EQ(again, "keep\x07");

  std::string three = Hex("01 02 03");
  TFileBufferReader rd(three.data(), three.size());
  EXPECT_EQ(rd.ReadCardinal(), 0u);  // fewer than 4 bytes: 0, position kept
  EXPECT_EQ(rd.Position(), 0u);
  EXPECT_EQ(rd.ReadByte(), 1);
  EXPECT_EQ(rd.ReadVarUInt32(), 2u);
  EXPECT_EQ(rd.ReadVarUInt32(), 3u);
  EXPECT_EQ(rd.ReadVarUInt32(), 0u);  // past the end
  std::string text = Hex("05 61 62");
  TFileBufferReader rt(text.data(), text.size());
  // Unlike a single number past the end, which reads as 0, a text whose length says 5 with two
  // bytes left raises an error.
  EXPECT_THROW(rt.ReadRawUTF8(), ESynException);
}

namespace {

std::vector<std::string> ReadTexts(const std::string& bytes) {
  TFileBufferReader rd(bytes.data(), bytes.size());
  // The old entry must disappear even when the stored array is empty. This differs from the
  // integer arrays, where a count of 0 leaves the caller's vector alone.
  std::vector<std::string> v{"left over"};
  int n = rd.ReadVarRawUTF8DynArray(v);
  EXPECT_EQ(n, static_cast<int>(v.size()));
  EXPECT_EQ(rd.Remaining(), 0u) << "array must be read to its end";
  return v;
}

}  // namespace

TEST(FileBuffer, TextArraysExactBytes) {
  using T = std::vector<std::string>;
  // Layout: count, common length, four-byte chunk size, then the texts. With a common length the
  // texts follow each other bare; a common length of 0 means that each text carries its own. The
  // bars just separate the parts for the eye.
  struct Case {
    T texts;
    const char* hex;
  } cases[] = {
      {{}, "00"},
      {{"ab", "cd"}, "02 02 | 04 00 00 00 | 61 62 63 64"},  // common length 2
      {{"ab", ""}, "02 00 | 04 00 00 00 | 02 61 62 00"},    // lengths differ: each with its own
      {{"", ""}, "02 00 | 02 00 00 00 | 00 00"},            // empty texts have no common length
      {{"abc"}, "01 03 | 03 00 00 00 | 61 62 63"},
  };
  for (auto& c : cases) {
    std::string bytes = Written([&](TFileBufferWriter& wr) { wr.WriteRawUTF8DynArray(c.texts); });
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.hex)));
    EXPECT_EQ(ReadTexts(bytes), c.texts);
  }
}

TEST(FileBuffer, TextArraysRoundTripAcrossChunksAndBufferSizes) {
  std::mt19937 rng(7);
  std::vector<std::string> mixed, same;
  for (int i = 0; i < 500; ++i) {
    // Lengths from 0 to 39 need the form with separate lengths, and some texts exceed the 32-byte
    // buffer; the list called same takes the common-length form.
    mixed.push_back(std::string(rng() % 40, static_cast<char>('a' + i % 26)));
    same.push_back(std::string(5, static_cast<char>('A' + i % 26)));
  }
  // One text larger than the whole buffer: the writer makes room for it.
  mixed.insert(mixed.begin() + 250, std::string(5000, 'z'));
  for (int bufLen : {32, 40, 64, 1000, 65536}) {
    for (auto* texts : {&mixed, &same}) {
      std::string bytes = Written([&](TFileBufferWriter& wr) { wr.WriteRawUTF8DynArray(*texts); }, bufLen);
      EXPECT_EQ(ReadTexts(bytes), *texts) << bufLen;
    }
  }
}

TEST(FileBuffer, TextArraysRefuseDamage) {
  const std::string good = Written([](TFileBufferWriter& wr) {
    wr.WriteRawUTF8DynArray(std::vector<std::string>{"ab", "", "xyz"});
  });
  // Cut anywhere: the chunk or a text runs past the end.
  for (size_t cut = 2; cut < good.size(); ++cut) {
    std::string bad = good.substr(0, cut);
    TFileBufferReader rd(bad.data(), bad.size());
    std::vector<std::string> v;
    EXPECT_THROW(rd.ReadVarRawUTF8DynArray(v), ESynException) << cut;
  }
  // A count above what the chunks hold, and a huge count in a few bytes.
  for (const char* hex : {"04 00 | 06 00 00 00 | 02 61 62 00 01 78", "FF FF FF FF 07 00"}) {
    std::string bad = Hex(hex);
    TFileBufferReader rd(bad.data(), bad.size());
    std::vector<std::string> v;
    EXPECT_THROW(rd.ReadVarRawUTF8DynArray(v), ESynException) << hex;
  }
}

TEST(FileBuffer, TextListsWithAndWithoutIntegers) {
  TRawUTF8List list{{"one", "two", "three"}, {1, 200, 70000}};
  struct Case {
    const TRawUTF8List* list;
    bool objects;
    const char* hex;  // empty: round trip only
  } cases[] = {
      {nullptr, true, "00"},
      {&list, false, ""},
      {&list, true, ""},
  };
  for (auto& c : cases) {
    std::string bytes = Written([&](TFileBufferWriter& wr) { wr.WriteRawUTF8List(c.list, c.objects); });
    if (*c.hex) {
      EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.hex)));
    }
    TFileBufferReader rd(bytes.data(), bytes.size());
    // Both parts start with old content, which must be replaced, or emptied when the stored list
    // has no texts or no integers.
    TRawUTF8List back{{"stale"}, {9}};
    // Without a target the call returns false and must not move the position, since the next call
    // reads the same list from its start.
    EXPECT_FALSE(rd.ReadRawUTF8List(nullptr));
    ASSERT_TRUE(rd.ReadRawUTF8List(&back));
    EXPECT_EQ(rd.Remaining(), 0u);
    EXPECT_EQ(back.Strings, c.list ? c.list->Strings : std::vector<std::string>{});
    EXPECT_EQ(back.Objects, c.list && c.objects ? c.list->Objects : std::vector<uint32_t>{});
  }
  // The integers follow the texts as VarUInt32 after the flag byte 1.
  std::string bytes = Written([&](TFileBufferWriter& wr) { wr.WriteRawUTF8List(&list, true); });
  // After the flag, 1 is 01, 200 is C8 01 and 70000 is F0 A2 04: seven bytes together.
  EXPECT_EQ(ToHex(bytes.substr(bytes.size() - 7)), "01 01 C8 01 F0 A2 04");
}

TEST(FileBuffer, StreamsWithLength) {
  std::string bytes = Written([](TFileBufferWriter& wr) {
    // The second argument limits the stream to the first five characters.
    wr.WriteStream("hello world", 5);
    wr.WriteStream("");
    wr.WriteStream("abc");
  });
  EXPECT_EQ(ToHex(bytes), ToHex(Hex("05 68 65 6C 6C 6F | 00 | 03 61 62 63")));
  TFileBufferReader rd(bytes.data(), bytes.size());
  EXPECT_EQ(rd.ReadStream().value_or("none"), "hello");
  EXPECT_FALSE(rd.ReadStream().has_value());  // a length of 0 gives none
  // Six bytes for "hello" with its length and one for the empty stream.
  EXPECT_EQ(rd.CurrentPosition(), 7);
  const uint8_t* at = rd.CurrentMemory();
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at[0], 3);
  // Here the length is given by the caller instead of being read. Four bytes remain, one fewer
  // than asked for, and the position stays put so that the next call still finds the length byte
  // 3.
  EXPECT_FALSE(rd.ReadStream(5).has_value());  // not all there: nothing read
  EXPECT_EQ(rd.ReadStream().value_or("none"), "abc");
  // At the end of the data there is no current position: the reader gives -1 and a null pointer.
  EXPECT_EQ(rd.CurrentPosition(), -1);
  EXPECT_EQ(rd.CurrentMemory(), nullptr);
}

TEST(FileBuffer, DirectWritesIntoTheBuffer) {
  std::string out;
  TFileBufferWriter wr(&out, 32);
  wr.Write1(7);
  // Direct writing is a pair of calls: start reserves room and returns where to write, end says
  // how many bytes were really filled. Take the pointer anew from each start, because the buffer
  // may grow there.
  uint8_t* p = wr.WriteDirectStart(3, "small");
  std::memcpy(p, "abc", 3);
  wr.WriteDirectEnd(3);
  // More than the whole buffer: it grows, and what was buffered is kept.
  p = wr.WriteDirectStart(100, "big");
  std::memset(p, 'x', 100);
  wr.WriteDirectEnd(100);
  EXPECT_EQ(wr.TotalWritten(), 104);
  wr.Write1(8);
  EXPECT_EQ(wr.Flush(), 105);
  // The literal is split after \x07 because a, b and c are hex digits and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(out, "\x07" "abc" + std::string(100, 'x') + "\x08");
  try {
    // One byte more than 100 * 1024 * 1024. The second argument names the data in the error text.
    wr.WriteDirectStart(104857601, "the record");
    ADD_FAILURE() << "no error";
  } catch (const ESynException& e) {
    EXPECT_STREQ(e.what(), "TFileBufferWriter.WriteDirectStart: too big the record - we allow up to 100 MB block");
  }
  wr.WriteDirectStart(10, "");
  // Ten bytes were reserved, so claiming 1048576 as written must raise an error.
  EXPECT_THROW(wr.WriteDirectEnd(1 << 20), ESynException);
}
