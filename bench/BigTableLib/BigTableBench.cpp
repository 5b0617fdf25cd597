// Append-and-save of batches of 20 messages, open-and-read-newest-20
// with a business-type filter, and deleting every tenth message followed
// by a compaction, on the record-file database and on SQLite (WAL, index
// on the message id) doing the same work.
//
//   bench/bigtable_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "BenchScratch.h"
#include "base/BigTableLib/MsgTable.h"

#ifdef VL_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

namespace fs = std::filesystem;
using namespace bigtable;

namespace {

// Messages added per save, and also the number of newest matches read back. The SQLite query
// spells out its own LIMIT 20, so the two have to change together.
constexpr int kBatch = 20;

// A private folder for the run, removed at exit.
fs::path WorkDir() { return benchsupport::ProgramScratch("vl-bigtable-bench"); }

std::string Message(int64_t id) {
  std::string s = "{\"msgId\":" + std::to_string(id) +
                  ",\"title\":\"Notice of the tax office\",\"content\":\"";
  // The filler is 240 letters and its start moves by 7 with each id: id 1 starts at 'h' (7), id 2
  // at 'o' (14). Neighbouring messages differ while their length stays nearly the same.
  for (int i = 0; i < 240; ++i) s.push_back(static_cast<char>('a' + (id * 7 + i) % 26));
  return s + "\",\"top\":\"false\"}";
}
// One message in four matches the filter of the read benchmarks: ids 4, 8, 12 and so on, 250 of
// the first 1000.
std::string BizType(int64_t id) { return id % 4 == 0 ? "tax" : "notice"; }

// Adds a message unless its id is stored already, as the push service does.
void StoreMessage(TMsgTable& t, int64_t id) {
  // AppendSave passes only ids above those stored, so there the lookup finds nothing and each call
  // pays for both the search and the insert.
  if (t.FindKey("MsgID", id)) return;
  t.Insert();
  t.SetMsgID(id);
  t.SetBizType(BizType(id));
  t.SetContentType("1");
  t.SetNotifyStyle("0");
  t.SetSendTime("2026-12-13 08:00:00");
  t.SetExpireTime("2027-12-13 08:00:00");
  t.SetTop("false");
  t.SetMessageText(Message(id));
  t.Commit();
}

// A table of n messages, made once per size and copied for each run.
fs::path BigTableOf(int n) {
  fs::path base = WorkDir() / ("base-" + std::to_string(n) + ".db");
  if (!fs::exists(base)) {
    TMsgTable t(base);
    for (int64_t id = 1; id <= n; ++id) {
      t.Insert();
      t.SetMsgID(id);
      t.SetBizType(BizType(id));
      t.SetMessageText(Message(id));
      t.Commit();
    }
    // The save has to come before the copy below, which reads the file from the disk.
    t.SaveFile();
  }
  fs::path run = WorkDir() / "run.db";
  // Replaces what an earlier run left in run.db, so each benchmark starts from exactly n messages
  // and the base stays as it was made.
  fs::copy_file(base, run, fs::copy_options::overwrite_existing);
  return run;
}

void BM_BigTable_AppendSave(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool durable = state.range(1) != 0;
  fs::path db = BigTableOf(n);
  TMsgTable t(db);
  // The base holds ids 1 to n, so with n = 1000 the first batch stores 1001 to 1020.
  int64_t next = n + 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) StoreMessage(t, next++);
    t.SaveFile(durable);
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(db)) / 1e6;
}

void BM_BigTable_OpenReadNewest20(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fs::path db = BigTableOf(n);
  size_t bytes = 0;
  for (auto _ : state) {
    // Opened inside the loop, so the cost of opening is part of each pass.
    TMsgTable r(db, TFileOpenMode::ReadOnly);
    // The filter walks the records (as the cursor's FindKey does); the
    // newest 20 matches are read.
    std::vector<uint32_t> ids;
    // The loop below takes the end of ids as the newest, which relies on the matches arriving in
    // the order they were added.
    r.Table().Search(r.Table().Table()->GetFieldFromName("BizType"), TVarValue(std::string("tax")),
                     ids, 0, ioPhysical);
    // With 250 matches i runs from 250 down to 231, which is 20 records; with 5 matches i > 0 ends
    // it after 5. Adding kBatch on the left, rather than subtracting it from the unsigned size,
    // avoids wrapping below zero.
    for (size_t i = ids.size(); i > 0 && i + kBatch > ids.size(); --i) {
      TSynTableData d;
      r.Table().RecordGet(ids[i - 1], d);
      bytes += d.VValue.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// Every tenth message deleted, then the file compacted (flushed to the disk).
void BM_BigTable_DeletePack(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Making the fresh copy is kept out of the measured time.
    state.PauseTiming();
    fs::path db = BigTableOf(n);
    {
      TMsgTable t(db);
      state.ResumeTiming();
      for (uint32_t id = 10; id <= static_cast<uint32_t>(n); id += 10) t.Table().Delete(id);
      t.Table().Pack(true);
      // Paused before the brace so that closing the table is not timed. The table must be gone
      // before the next pass overwrites its file.
      state.PauseTiming();
    }
    // The clock has to run again before the loop turns, since each pass starts by pausing it.
    state.ResumeTiming();
  }
}

#ifdef VL_BENCH_WITH_SQLITE

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The text belongs to SQLite, so it is copied and freed before the throw; it can be null even
    // on failure.
    std::string e = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(e);
  }
}

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const fs::path& path, bool durable = false) {
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log at each commit and NORMAL does not, which parallels the
    // durable flag of SaveFile.
    Exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  }
  ~Sqlite() { sqlite3_close(db); }
};

// The reader fetches the message text as column 7, counted from 0, so a column added or moved
// ahead of it changes that number. The index serves the duplicate lookup in Insert::Store.
constexpr const char* kSchema =
    "CREATE TABLE message(id INTEGER PRIMARY KEY AUTOINCREMENT, msgid INTEGER, localstatus "
    "INTEGER, cancelstatus INTEGER, imagefile TEXT, localfiles TEXT, biztype TEXT, message TEXT, "
    "ext1 TEXT, top TEXT, contenttype TEXT, notifystyle TEXT, ispublic TEXT, sendtime TEXT, "
    "expiretime TEXT); CREATE INDEX message_msgid ON message(msgid);";

// Two statements prepared once and reused for each message. The table must exist before this is
// built, and it must be destroyed before the connection closes; declaring it after the Sqlite
// object gives that order.
struct Insert {
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* add = nullptr;
  explicit Insert(sqlite3* db) {
    sqlite3_prepare_v2(db, "SELECT 1 FROM message WHERE msgid=?", -1, &find, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO message(msgid,localstatus,cancelstatus,imagefile,localfiles,"
                       "biztype,message,ext1,top,contenttype,notifystyle,ispublic,sendtime,"
                       "expiretime) VALUES(?,0,0,'','',?,?,'','false','1','0','',"
                       "'2026-12-13 08:00:00','2027-12-13 08:00:00')",
                       -1, &add, nullptr);
  }
  ~Insert() {
    sqlite3_finalize(find);
    sqlite3_finalize(add);
  }
  void Store(int64_t id) {
    sqlite3_bind_int64(find, 1, id);
    bool exists = sqlite3_step(find) == SQLITE_ROW;
    // Ends the lookup so that the statement can take a new id and holds no read open.
    sqlite3_reset(find);
    if (exists) return;
    std::string biz = BizType(id), msg = Message(id);
    sqlite3_bind_int64(add, 1, id);
    // SQLITE_TRANSIENT makes SQLite take its own copy: the binding outlasts this call, the local
    // strings do not.
    sqlite3_bind_text(add, 2, biz.c_str(), static_cast<int>(biz.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 3, msg.c_str(), static_cast<int>(msg.size()), SQLITE_TRANSIENT);
    sqlite3_step(add);
    sqlite3_reset(add);
  }
};

fs::path SqliteOf(int n) {
  fs::path base = WorkDir() / ("base-" + std::to_string(n) + ".sqlite");
  if (!fs::exists(base)) {
    Sqlite s(base);
    Exec(s.db, kSchema);
    // One transaction around all n inserts, so there is one commit instead of n.
    Exec(s.db, "BEGIN");
    Insert ins(s.db);
    for (int64_t id = 1; id <= n; ++id) ins.Store(id);
    Exec(s.db, "COMMIT");
    // Moves the log into the main file, the only one copied below.
    Exec(s.db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::path run = WorkDir() / "run.sqlite";
  // A log left by the previous run would otherwise be taken as belonging to the new copy.
  fs::remove(run.string() + "-wal");
  fs::remove(run.string() + "-shm");
  fs::copy_file(base, run, fs::copy_options::overwrite_existing);
  return run;
}

void BM_SQLite_AppendSave(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fs::path path = SqliteOf(n);
  Sqlite s(path, state.range(1) != 0);
  Insert ins(s.db);
  int64_t next = n + 1;
  for (auto _ : state) {
    // One transaction per batch, the counterpart of one SaveFile per batch.
    Exec(s.db, "BEGIN");
    for (int i = 0; i < kBatch; ++i) ins.Store(next++);
    Exec(s.db, "COMMIT");
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                benchmark::Counter::kIsRate);
  // Counts the main file only, not the -wal file beside it.
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

void BM_SQLite_OpenReadNewest20(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fs::path path = SqliteOf(n);
  size_t bytes = 0;
  for (auto _ : state) {
    Sqlite s(path);
    sqlite3_stmt* q = nullptr;
    // Walks back from the highest id and stops at 20 matches, so about 80 rows are visited
    // whatever n is.
    sqlite3_prepare_v2(s.db, "SELECT * FROM message WHERE biztype=? ORDER BY id DESC LIMIT 20", -1,
                       &q, nullptr);
    sqlite3_bind_text(q, 1, "tax", 3, SQLITE_STATIC);
    while (sqlite3_step(q) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(q, 7));
    sqlite3_finalize(q);
    benchmark::DoNotOptimize(bytes);
  }
}

// The count is fixed because each pass makes the table larger: 200 passes of 20 add 4000 messages
// here and in the record file alike.
BENCHMARK(BM_SQLite_AppendSave)
    ->Args({1000, 0})->Args({10000, 0})->Args({100000, 0})->Args({10000, 1})
    ->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLite_OpenReadNewest20)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SQLite_DeleteVacuum(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fs::path path = SqliteOf(n);
    {
      Sqlite s(path, true);
      state.ResumeTiming();
      // Rows were inserted in order, so row ids equal message ids, and 10, 20, 30 go as in the
      // record-file run.
      Exec(s.db, "DELETE FROM message WHERE id % 10 = 0");
      Exec(s.db, "VACUUM");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SQLite_DeleteVacuum)->Arg(1000)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

#endif  // VL_BENCH_WITH_SQLITE

}  // namespace

// Second argument: 1 = flushed to the disk at each save (fsync), 0 = not.
BENCHMARK(BM_BigTable_AppendSave)
    ->Args({1000, 0})->Args({10000, 0})->Args({100000, 0})->Args({10000, 1})
    ->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BigTable_OpenReadNewest20)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
// Each pass copies the base outside the clock. Without a fixed count the library would choose the
// number of passes from the timed part alone.
BENCHMARK(BM_BigTable_DeletePack)->Arg(1000)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
