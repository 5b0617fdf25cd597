// A record file as another process may have left it: the first byte picks
// the kind (plain, keyed, record table, metadata), the rest is the file.
// Opened read-only and read in every way a caller can; nothing may crash,
// read out of bounds or throw once the file is open.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/BigTableLib/SynBigTableMetaData.h"
#include "base/BigTableLib/SynBigTableRecord.h"
#include "base/BigTableLib/SynBigTableString.h"

using namespace bigtable;

namespace {

void ReadEverything(TSynBigTable& t) {
  std::vector<uint32_t> ids;
  for (auto order : {ioID, ioPhysical, ioFaster}) t.GetAllIDs(ids, order);
  std::string d;
  for (uint32_t id : ids) {
    t.Get(id, d);
    t.GetPart(id, 1, 3, d);
  }
  std::vector<int32_t> phys;
  t.GetAllPhysicalIndexes(phys);
  for (int i = 0; i < t.GetCount(); ++i) (void)t.GetID(i);
}

void ReadFields(TSynTable& layout, std::string_view record) {
  std::string json;
  for (int f = 0; f < layout.FieldCount(); ++f) {
    auto* field = layout.GetFieldType(f);
    (void)field->GetRawUTF8(record);
    field->GetJSON(layout.GetData(record, *field), json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // One scratch file per process, removed at exit.
  static const struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vl-bigtable-fuzz-" + std::to_string(getpid()) + ".db");
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } scratch;
  const std::filesystem::path& db = scratch.path;
  {
    // A new file each time: truncating one that holds data makes some file
    // systems flush it at close, which costs more than the run.
    std::error_code ec;
    std::filesystem::remove(db, ec);
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const auto ro = TFileOpenMode::ReadOnly;
  try {
    switch (data[0] % 4) {
      case 0: {
        TSynBigTable t(db, ro);
        ReadEverything(t);
        break;
      }
      case 1: {
        TSynBigTableString t(db, ro);
        ReadEverything(t);
        std::vector<uint32_t> ids;
        t.GetAllIDs(ids, ioFaster);
        std::string d;
        for (uint32_t id : ids) t.Get(t.IDToString(id), d);
        break;
      }
      case 2: {
        TSynBigTableRecord t(db, "fuzz", ro);
        ReadEverything(t);
        t.GetIterating([&](uint32_t, int, std::string_view rec) {
          ReadFields(*t.Table(), rec);
          return true;
        }, ioID);
        for (int f = 0; f < t.Table()->FieldCount(); ++f) {
          std::vector<uint32_t> found;
          auto* field = t.Table()->GetFieldType(f);
          t.Search(field, std::string_view(field->SBFDefault.empty() ? std::string("\0", 1) : field->SBFDefault),
                   found);
        }
        break;
      }
      default: {
        TSynBigTableMetaData t(db, "fuzz", ro);
        ReadEverything(t);
        t.IterateMetaData([&](uint32_t, int, std::string_view meta) {
          ReadFields(*t.Table(), meta);
          return true;
        });
        break;
      }
    }
  } catch (const ESynException&) {
    // Damage the trailer checks cannot see before decoding: reported, as
    // the callers expect.
  }
  return 0;
}
