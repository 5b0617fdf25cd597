// Helpers shared by the record-file database tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/BigTableLib/SynBigTable.h"

namespace bttest {

// A table file in the test's own temporary folder.
std::filesystem::path DbPath(const std::string& name = "data.db");

// The IDs of a table in the order asked for.
std::vector<uint32_t> IDs(const bigtable::TSynBigTable& t,
                          bigtable::TSynBigTableIterationOrder order = bigtable::ioID);

// "0A 0B ..." -> bytes.
std::string Hex(const std::string& spaced);
std::string ToHex(const std::string& bytes);

// The message text of a record made by the soak and crash writers: a pure
// function of the message id, so a reader can check every record it sees.
std::string MessageFor(int64_t msgId);
std::string BizTypeFor(int64_t msgId);

// Reads a whole table read-only and checks it is a prefix snapshot written
// by those writers: IDs 1..n, MsgID == ID, texts as above. Returns n, or -1
// with `why` filled in.
int CheckSnapshot(const std::filesystem::path& db, std::string& why);

}  // namespace bttest
