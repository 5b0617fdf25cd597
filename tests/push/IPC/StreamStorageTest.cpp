/*
 * Pins the byte format of a stream of named values and the rules for finding them again. Written
 * streams are compared with bytes built by hand, and hand-built bytes are put straight into the
 * buffer to play the part of data from the pipe. An entry is a 32-bit name length in bytes, the
 * name in UTF-16, a 64-bit value length and the value, with numbers in little-endian order. Names
 * in a filled buffer are found by scanning and then remembered in an index, so many tests vary the
 * order of reads and writes to catch the two disagreeing.
 */
#include "push/IPC/StreamStorage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "push/IPC/Bytes.h"

namespace {

using push::ipc::TBytes;
using push::ipc::TStreamStorage;
using namespace pipetest;

std::string Buffer(const TStreamStorage& stream) {
  return std::string(stream.Storage().begin(), stream.Storage().end());
}

// A stream as it arrives from the pipe: the buffer filled from outside.
TStreamStorage Received(const std::string& bytes) {
  TStreamStorage stream;
  // Filling Storage() goes round the Write methods, so no name is indexed and no duplicate or
  // length check has taken place yet.
  stream.Storage().assign(bytes.begin(), bytes.end());
  return stream;
}

// Seven letters make 14 bytes of name (0E), so the entry takes 4 + 14 + 8 + 1 = 27 bytes.
TEST(StreamStorage, SuccessEntryIsTheDocumented27Bytes) {
  TStreamStorage stream;
  stream.WriteBoolean("Success", true);
  EXPECT_EQ(Hex(Buffer(stream)),
            "0E 00 00 00 53 00 75 00 63 00 63 00 65 00 73 00 73 00 01 00 00 00 00 00 00 00 01");
}

// 4 + 14 + 8 + 6 = 32 bytes, with the value stored as single bytes while the name takes two per
// letter.
TEST(StreamStorage, SignalCommandEntryIsTheDocumented32Bytes) {
  TStreamStorage stream;
  stream.WriteUTF8String("Command", "SIGNAL");
  EXPECT_EQ(Hex(Buffer(stream)),
            "0E 00 00 00 43 00 6F 00 6D 00 6D 00 61 00 6E 00 64 00 06 00 00 00 00 00 00 00 53 49 47 4E 41 4C");
}

TEST(StreamStorage, EveryKindHasItsWidthAndReadsBack) {
  TStreamStorage stream;
  stream.WriteBoolean("b", false);
  stream.WriteInteger("i", -123456);
  stream.WriteCardinal("c", 0xFFFFFFF0u);
  stream.WriteReal("r", -2.5);
  stream.WriteDateTime("d", 45000.75);
  stream.WriteUnicodeString("u", "税务 ok");
  stream.WriteUTF8String("a", std::string("\xB2\xE2\xCA\xD4", 4));  // GBK bytes go through untouched
  const std::vector<uint8_t> blob = {0, 1, 2, 0xFF};
  stream.WriteStream("s", blob);

  // The numbers are spelled out as bytes so that the test doesn't rely on the writer's own
  // conversion. For instance -2.5 is the double C004000000000000 in hexadecimal, stored lowest
  // byte first and so ending in 04 C0. The cast for "c" keeps the bit pattern of 0xFFFFFFF0.
  const std::string expected = Entry("b", Bytes({0})) + Entry("i", Int32LE(-123456)) +
                               Entry("c", Int32LE(static_cast<int32_t>(0xFFFFFFF0u))) +
                               Entry("r", Bytes({0, 0, 0, 0, 0, 0, 0x04, 0xC0})) +
                               Entry("d", Bytes({0, 0, 0, 0, 0x18, 0xF9, 0xE5, 0x40})) +
                               Entry("u", Bytes({0x0E, 0x7A, 0xA1, 0x52, 0x20, 0, 'o', 0, 'k', 0})) +
                               Entry("a", "\xB2\xE2\xCA\xD4") + Entry("s", Bytes({0, 1, 2, 0xFF}));
  EXPECT_EQ(Hex(Buffer(stream)), Hex(expected));

  // A reader of the same bytes, in another order.
  TStreamStorage reader = Received(expected);
  // Asking for the last entry first makes the scan pass over all the others, which must then still
  // be found.
  EXPECT_EQ(reader.ReadStream("s"), TBytes(blob.begin(), blob.end()));
  EXPECT_EQ(reader.ReadUnicodeString("u"), "税务 ok");
  EXPECT_EQ(reader.ReadString("u"), "税务 ok");
  EXPECT_EQ(reader.ReadUTF8String("a"), std::string("\xB2\xE2\xCA\xD4", 4));
  EXPECT_EQ(reader.ReadDateTime("d"), 45000.75);
  EXPECT_EQ(reader.ReadReal("r"), -2.5);
  EXPECT_EQ(reader.ReadCardinal("c"), 0xFFFFFFF0u);
  EXPECT_EQ(reader.ReadInteger("i"), -123456);
  EXPECT_FALSE(reader.ReadBoolean("b"));
  EXPECT_TRUE(reader.Exists("b"));
}

TEST(StreamStorage, EmptyValuesAndEmptyNamesAreNotWritten) {
  TStreamStorage stream;
  stream.WriteUTF8String("ErrorMsg", "");
  stream.WriteUnicodeString("Text", "");
  stream.WriteStream("Blob", {});
  // An empty name is skipped silently and does not raise, whatever the value.
  stream.WriteBoolean("", true);
  stream.WriteInteger("", 7);
  stream.WriteUTF8String("", "x");
  EXPECT_TRUE(stream.Storage().empty());
  EXPECT_EQ(stream.ReadUTF8String("ErrorMsg"), "");
  EXPECT_FALSE(stream.Exists("ErrorMsg"));
  // Empty names are no names: writing one later under the same empty name
  // is not a duplicate either.
  stream.WriteBoolean("", false);
  EXPECT_TRUE(stream.Storage().empty());
}

TEST(StreamStorage, MissingNamesReadAsDefaults) {
  TStreamStorage empty;
  EXPECT_FALSE(empty.ReadBoolean("Success"));
  EXPECT_EQ(empty.ReadInteger("n"), 0);
  EXPECT_EQ(empty.ReadCardinal("n"), 0u);
  EXPECT_EQ(empty.ReadReal("n"), 0.0);
  EXPECT_EQ(empty.ReadUTF8String("n"), "");
  EXPECT_EQ(empty.ReadUnicodeString("n"), "");
  TBytes target = {9};
  // For a missing name the target keeps its old content; it is neither cleared nor resized.
  empty.ReadStream("n", target);
  EXPECT_EQ(target, TBytes{9});
}

TEST(StreamStorage, DuplicateNameRaisesAndLeavesTheStreamAsItWas) {
  TStreamStorage stream;
  stream.WriteBoolean("Success", true);
  const std::string before = Buffer(stream);
  try {
    stream.WriteBoolean("Success", false);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Value with name \"Success\" already exists");
  }
  EXPECT_THROW(stream.WriteUTF8String("Success", "x"), std::runtime_error);  // the kind does not matter
  // The check comes before any byte is appended, so a refused write leaves no half entry behind.
  EXPECT_EQ(Buffer(stream), before);
  EXPECT_TRUE(stream.ReadBoolean("Success"));
}

TEST(StreamStorage, NamesAreCaseSensitive) {
  TStreamStorage stream = Received(Entry("Command", "SIGNAL"));
  EXPECT_EQ(stream.ReadUTF8String("command"), "");
  EXPECT_FALSE(stream.Exists("COMMAND"));
  EXPECT_EQ(stream.ReadUTF8String("Command"), "SIGNAL");
}

TEST(StreamStorage, ReceivedStreamReadsInAnyOrderAndRepeatedly) {
  TStreamStorage stream = Received(Entry("Command", "HTTPFETCH") + Entry("Consumer", "abc") + Entry("X", "1"));
  EXPECT_EQ(stream.ReadUTF8String("Consumer"), "abc");
  EXPECT_EQ(stream.ReadUTF8String("Command"), "HTTPFETCH");
  EXPECT_EQ(stream.ReadUTF8String("Command"), "HTTPFETCH");
  // A miss runs the scan to the end of the buffer. The lookups after it show that this neither
  // loses entries nor moves a read position.
  EXPECT_FALSE(stream.Exists("Y"));
  EXPECT_EQ(stream.ReadUTF8String("X"), "1");
  EXPECT_EQ(stream.ReadUTF8String("Consumer"), "abc");
}

TEST(StreamStorage, FixedWidthValueOfAnotherSizeReadsAsMissing) {
  // The widths are wrong on purpose: two bytes for a boolean, eight for an integer, three for a
  // double. N would be 1 if its first four bytes were taken, so the expected 0 shows that the size
  // is checked and the value isn't cut.
  TStreamStorage stream = Received(Entry("Success", Bytes({1, 1})) + Entry("N", Bytes({1, 0, 0, 0, 0, 0, 0, 0})) +
                                   Entry("R", Bytes({1, 2, 3})) + Entry("B", Bytes({2})));
  EXPECT_FALSE(stream.ReadBoolean("Success"));
  EXPECT_EQ(stream.ReadInteger("N"), 0);
  EXPECT_EQ(stream.ReadCardinal("N"), 0u);
  EXPECT_EQ(stream.ReadReal("R"), 0.0);
  EXPECT_TRUE(stream.ReadBoolean("B"));  // any non-zero byte is true
}

// A malformed entry between two good ones: the first stays readable, the
// scan stops there, nothing is read past the buffer (checked by the
// sanitizer build), and the stream can still be written.
TEST(StreamStorage, MalformedEntriesEndTheScan) {
  const std::string good = Entry("A", "first");
  // A valid entry behind the bad one. It must stay hidden, because once a length can't be believed
  // there is no telling where the next entry begins.
  const std::string tail = Entry("Z", "last");
  const std::string name = AsciiUtf16("Bad");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"odd name length", Int32LE(5) + name + "x" + Int64LE(1) + "v"},
      {"zero name length", Int32LE(0) + Int64LE(1) + "v"},
      {"negative name length", Int32LE(-2) + name + Int64LE(1) + "v"},
      {"name longer than the limit", Int32LE(1026) + std::string(1026, 'n') + Int64LE(1) + "v"},
      {"name past the end", Int32LE(0x7FFFFFFE)},
      {"negative value length", Int32LE(6) + name + Int64LE(-1) + "v"},
      {"value length 2^62", Int32LE(6) + name + Int64LE(int64_t{1} << 62)},
      {"value past the end", Int32LE(6) + name + Int64LE(100) + "short"},
      {"minimum int64 value length", Int32LE(6) + name + Int64LE(std::numeric_limits<int64_t>::min())},
      {"header cut short", Int32LE(6) + name + "\x01\x00"},
      {"three stray bytes", "\x06\x00\x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TStreamStorage stream = Received(good + c.bytes + tail);
    EXPECT_EQ(stream.ReadUTF8String("Z"), "");
    EXPECT_EQ(stream.ReadUTF8String("Bad"), "");
    EXPECT_EQ(stream.ReadUTF8String("A"), "first");
    EXPECT_FALSE(stream.Exists("Z"));

    std::vector<std::string> names;
    // The enumerator has to stop at the same place as the lookups, so it lists the one good name.
    for (auto e = stream.GetEnumerator(); e.MoveNext();) names.push_back(e.Current());
    EXPECT_EQ(names, std::vector<std::string>{"A"});

    // The scan has ended before this point, yet a value written now must be readable from the same
    // object.
    stream.WriteUTF8String("New", "v");
    EXPECT_EQ(stream.ReadUTF8String("New"), "v");
  }
}

// Writing into a buffer filled from outside must neither duplicate a name
// that was not looked up yet nor hide the entries behind it.
TEST(StreamStorage, WritingAfterAReceivedBufferSeesEveryEarlierName) {
  TStreamStorage stream = Received(Entry("A", "1") + Entry("B", "2") + Entry("C", "3"));
  EXPECT_EQ(stream.ReadUTF8String("A"), "1");  // B and C not indexed yet
  // The duplicate check can't rely on the names indexed so far, which is just A. The rest of the
  // buffer must be scanned before the write is judged.
  EXPECT_THROW(stream.WriteUTF8String("C", "again"), std::runtime_error);
  // D lands behind B and C. If indexing it also moved the scan position past them, the two reads
  // that follow would come back empty.
  stream.WriteUTF8String("D", "4");
  EXPECT_EQ(stream.ReadUTF8String("B"), "2");
  EXPECT_EQ(stream.ReadUTF8String("C"), "3");
  EXPECT_EQ(stream.ReadUTF8String("D"), "4");
}

TEST(StreamStorage, IgnoreDuplicatesAppendsAgainWriterFindsNewestReaderFindsFirst) {
  TStreamStorage writer;
  // With this set, a repeated name is appended as a second entry instead of raising; the older one
  // stays in the buffer.
  writer.SetIgnoreDuplicates(true);
  writer.WriteUTF8String("K", "old");
  writer.WriteUTF8String("K", "new");
  EXPECT_EQ(Hex(Buffer(writer)), Hex(Entry("K", "old") + Entry("K", "new")));
  EXPECT_EQ(writer.ReadUTF8String("K"), "new");

  TStreamStorage reader;
  // Assign takes over the bytes but not the writer's index. The reader scans from the start and
  // meets "old" first, so the two objects give different values for the same bytes.
  reader.Assign(writer);
  EXPECT_EQ(reader.ReadUTF8String("K"), "old");
}

TEST(StreamStorage, EnumeratorListsNamesInStreamOrderWithoutTouchingTheIndex) {
  TStreamStorage stream = Received(Entry("Command", "x") + Entry("Consumer", "") + Entry("Zed", "y"));
  std::vector<std::string> names;
  for (auto e = stream.GetEnumerator(); e.MoveNext();) names.push_back(e.Current());
  EXPECT_EQ(names, (std::vector<std::string>{"Command", "Consumer", "Zed"}));
  // The enumerator has walked the whole buffer by now, and a normal lookup must still work from
  // its own position.
  EXPECT_EQ(stream.ReadUTF8String("Zed"), "y");
  EXPECT_TRUE(stream.Exists("Consumer"));  // received with an empty value: present, reads empty
  EXPECT_EQ(stream.ReadUTF8String("Consumer"), "");
}

TEST(StreamStorage, ClearAndAssign) {
  TStreamStorage a;
  a.WriteInteger("n", 5);
  TStreamStorage b;
  b.WriteInteger("m", 6);
  // Replaces the content of b and does not merge: "m" is gone afterwards, from the index as well
  // as from the buffer.
  b.Assign(a);
  EXPECT_EQ(b.ReadInteger("n"), 5);
  EXPECT_FALSE(b.Exists("m"));
  b.Clear();
  EXPECT_TRUE(b.Storage().empty());
  EXPECT_FALSE(b.Exists("n"));
  b.WriteInteger("n", 7);  // no stale index entry makes this a duplicate
  EXPECT_EQ(b.ReadInteger("n"), 7);
}

TEST(StreamStorage, ReadStreamAppendsToTheTarget) {
  TStreamStorage stream;
  const std::vector<uint8_t> blob = {5, 6};
  stream.WriteStream("s", blob);
  TBytes target = {1};
  stream.ReadStream("s", target);
  EXPECT_EQ(target, (TBytes{1, 5, 6}));
}

TEST(StreamStorage, OverlongNameIsRefusedByTheWriter) {
  TStreamStorage stream;
  // The limit is counted in UTF-16 bytes: 512 letters make 1024 and are accepted, 513 make 1026,
  // the same length the malformed entries above use as too long.
  EXPECT_THROW(stream.WriteBoolean(std::string(513, 'n'), true), std::invalid_argument);
  stream.WriteBoolean(std::string(512, 'n'), true);
  EXPECT_TRUE(stream.ReadBoolean(std::string(512, 'n')));
}

TEST(StreamStorage, NamesOutsideTheBasicPlaneTravelAsSurrogatePairs) {
  TStreamStorage stream;
  stream.WriteBoolean("名\xF0\x9D\x84\x9E", true);  // U+540D U+1D11E
  // The name length is 6: one 16-bit unit for the first character and two for the second, D834 and
  // DD1E. It counts UTF-16 bytes, neither characters (2) nor the 7 bytes of the UTF-8 text.
  EXPECT_EQ(Hex(Buffer(stream)), Hex(Int32LE(6) + Bytes({0x0D, 0x54, 0x34, 0xD8, 0x1E, 0xDD}) + Int64LE(1) + Bytes({1})));
  auto names = stream.GetEnumerator();
  ASSERT_TRUE(names.MoveNext());
  // Reading back must join the two halves into one four-byte UTF-8 sequence.
  EXPECT_EQ(names.Current(), "名\xF0\x9D\x84\x9E");
  EXPECT_FALSE(names.MoveNext());
}

}  // namespace
