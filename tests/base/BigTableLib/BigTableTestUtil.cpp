/*
 * Builds predictable table contents and checks them again. The text and type of a record depend on
 * its message id alone, so one process can recompute what another wrote without sharing state with
 * it. The snapshot check opens the table read-only, walks it and compares each record with the
 * results of those functions.
 */
#include "BigTableTestUtil.h"

#include "base/BigTableLib/MsgTable.h"
#include "support/TestSupport.h"

namespace bttest {

std::filesystem::path DbPath(const std::string& name) { return vltest::TempDir() / name; }

std::vector<uint32_t> IDs(const bigtable::TSynBigTable& t, bigtable::TSynBigTableIterationOrder order) {
  std::vector<uint32_t> v;
  t.GetAllIDs(v, order);
  return v;
}

std::string Hex(const std::string& spaced) {
  std::string out;
  for (size_t i = 0; i < spaced.size();) {
    if (spaced[i] == ' ' || spaced[i] == '|') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(spaced.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string MessageFor(int64_t msgId) {
  std::string s = "{\"id\":" + std::to_string(msgId) + ",\"body\":\"";
  // For ids from 0 up the body has 20 to 69 letters, and the first letter shifts with the id: id
  // 51 gives 21 letters starting at 'z' (51 % 26 = 25).
  for (int64_t i = 0; i < 20 + msgId % 50; ++i) s.push_back(static_cast<char>('a' + (msgId + i) % 26));
  return s + "\"}";
}

std::string BizTypeFor(int64_t msgId) { return msgId % 3 == 0 ? "tax" : "notice"; }

int CheckSnapshot(const std::filesystem::path& db, std::string& why) {
  bigtable::TMsgTable t(db, bigtable::TFileOpenMode::ReadOnly);
  if (t.Table().Refused()) {
    why = "refused: " + t.Table().OpenError();
    return -1;
  }
  int n = t.Count();
  int seen = 0;
  // The walk must start at ID n and go down without a gap, so expect reaches 0 only after n
  // matching records.
  uint32_t expect = static_cast<uint32_t>(n);
  for (bool ok = t.FindAllAndFirst(true); ok && !t.Eof(); t.Next()) {
    if (t.OID() != expect || t.MsgID() != static_cast<int64_t>(expect) ||
        t.MessageText() != MessageFor(expect) || t.BizType() != BizTypeFor(expect)) {
      why = "record " + std::to_string(t.OID()) + " (expected " + std::to_string(expect) +
            ") msgid " + std::to_string(t.MsgID());
      return -1;
    }
    --expect;
    ++seen;
  }
  if (seen != n || expect != 0) {
    why = "count " + std::to_string(n) + " but walked " + std::to_string(seen);
    return -1;
  }
  return n;
}

}  // namespace bttest
