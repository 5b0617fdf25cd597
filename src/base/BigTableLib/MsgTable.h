// The message table: a cursor over the record table "message" of a
// consumer's data.db. The push service inserts and updates messages through
// it; the client library opens it read-only and pages through the messages.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/BigTableLib/SynBigTableRecord.h"

namespace bigtable {

// The values of one search key.
using TKeyWords = std::vector<TVarValue>;
// Field name -> values, in the order the keys were given (the first is the
// main key).
using TSearchKeyWords = std::vector<std::pair<std::string, TKeyWords>>;

// A typical pass calls one of the Find methods and, if it returns true, reads the record and calls
// Next() until Eof(). The list is a snapshot of IDs: records added later show up only after
// another search.
class TBigTableQuery {
 public:
  TBigTableQuery(const std::filesystem::path& aBigTableFile, std::string_view aBigTableName,
                 TFileOpenMode mode = TFileOpenMode::ReadWrite);
  virtual ~TBigTableQuery() = default;
  TBigTableQuery(const TBigTableQuery&) = delete;
  TBigTableQuery& operator=(const TBigTableQuery&) = delete;

  // Counts the live records of the table, not the hits of the last search, which are in IDCount.
  int Count() const { return BigTable->GetCount(); }
  virtual bool FindKey(std::string_view field, const TVarValue& keyWord);
  virtual bool FindKey(const TSearchKeyWords& searchKeyWords);
  bool FindAllAndFirst(bool reverseOrder);
  bool FindOID(uint32_t oid);
  void Next();
  void Prev();
  // True at once for an empty result, where Cursor and IDCount are both 0; Bof() is false there
  // and turns true only when Prev() steps before the first hit.
  bool Eof() const { return Cursor >= IDCount; }
  bool Bof() const { return Cursor < 0; }
  void Insert();
  void Update();
  void Commit();
  virtual void Delete(uint32_t aOID);
  void SaveFile(bool forceFlushOnDisk = false);
  // Comes from the loaded record, not from the list, so it still names the last record after
  // Next() has run past the end.
  uint32_t OID() const { return CurTableData.VID; }

  TSynBigTableRecord& Table() { return *BigTable; }
  const TSynTableData& Current() const { return CurTableData; }

 protected:
  void LoadCurrent();
  TSynTableFieldProperties* Field(std::string_view name) const {
    return BigTable->Table()->GetFieldFromName(name);
  }

  // 0 is nothing begun, 1 insert, 2 update, 3 delete; Commit writes only for 1 and 2.
  int FCommitMode = 0;
  std::unique_ptr<TSynBigTableRecord> BigTable;
  TSynTableData CurTableData;
  // The size of OIDFounds as an int, comparable with a Cursor that may be -1. Code that changes
  // the list must set it again before LoadCurrent, which uses it as the bound for indexing.
  int IDCount = 0;
  std::vector<uint32_t> OIDFounds;
  int Cursor = 0;
  std::filesystem::path TableFile;
};

class TMsgTable : public TBigTableQuery {
 public:
  explicit TMsgTable(const std::filesystem::path& aBigTableFile,
                     TFileOpenMode mode = TFileOpenMode::ReadWrite,
                     std::string_view aBigTableName = "message");

  int64_t MsgID() const { return Int64Of(FMsgID); }
  // Changes only the record in memory; Commit passes it on to the table. Unlike the getters, the
  // setters use the field pointer without a null test, so the field must exist.
  void SetMsgID(int64_t v) { SetSBF(FMsgID, FMsgID->SBF(v)); }
  // Read through the common 64-bit path and narrowed; the setter stores 32 bits, so what it wrote
  // fits.
  int32_t LocalStatus() const { return static_cast<int32_t>(Int64Of(FLocalStatus)); }
  void SetLocalStatus(int32_t v) { SetSBF(FLocalStatus, FLocalStatus->SBF32(v)); }
  int32_t CancelStatus() const { return static_cast<int32_t>(Int64Of(FCancelStatus)); }
  void SetCancelStatus(int32_t v) { SetSBF(FCancelStatus, FCancelStatus->SBF32(v)); }

// Makes one getter and one setter: VL_MSG_TEXT(Top, FTop) gives Top() and SetTop(v). The accessor
// name and the field are separate arguments, which lets MessageText work on FMessage.
#define VL_MSG_TEXT(Prop, Member)                                            \
  std::string Prop() const { return TextOf(Member); }                       \
  void Set##Prop(std::string_view v) { SetSBF(Member, Member->SBF(v)); }
  VL_MSG_TEXT(ImageFile, FImageFile)
  VL_MSG_TEXT(LocalFiles, FLocalFiles)
  VL_MSG_TEXT(BizType, FBizType)
  VL_MSG_TEXT(MessageText, FMessage)
  VL_MSG_TEXT(Ext1, FExt1)
  VL_MSG_TEXT(Top, FTop)
  VL_MSG_TEXT(ContentType, FContentType)
  VL_MSG_TEXT(NotifyStyle, FNotifyStyle)
  VL_MSG_TEXT(IsPublic, FIsPublic)
  VL_MSG_TEXT(SendTime, FSendTime)
  VL_MSG_TEXT(ExpireTime, FExpireTime)
#undef VL_MSG_TEXT

  std::string GetBizType() const { return BizType(); }
  std::string GetMessageText() const { return MessageText(); }

  // The writer had to move a damaged data.db aside and start anew: the
  // consumer must fetch again from offset 0.
  bool FileReplaced() const { return !BigTable->MovedAsideTo().empty(); }

 private:
  int64_t Int64Of(const TSynTableFieldProperties* f) const;
  std::string TextOf(const TSynTableFieldProperties* f) const;
  // The value must already be encoded by the same field, as the setters above do with SBF or
  // SBF32.
  void SetSBF(const TSynTableFieldProperties* f, const TSBFString& v) {
    CurTableData.SetFieldSBFValue(f, v);
  }

  // These point to field descriptions obtained from the table behind BigTable and are not freed
  // here. The constructor fills them once; one that stays null makes its getter return 0 or an
  // empty text.
  TSynTableFieldProperties* FMsgID = nullptr;
  TSynTableFieldProperties* FLocalStatus = nullptr;
  TSynTableFieldProperties* FCancelStatus = nullptr;
  TSynTableFieldProperties* FImageFile = nullptr;
  TSynTableFieldProperties* FLocalFiles = nullptr;
  TSynTableFieldProperties* FBizType = nullptr;
  TSynTableFieldProperties* FMessage = nullptr;
  TSynTableFieldProperties* FExt1 = nullptr;
  TSynTableFieldProperties* FTop = nullptr;
  TSynTableFieldProperties* FContentType = nullptr;
  TSynTableFieldProperties* FNotifyStyle = nullptr;
  TSynTableFieldProperties* FIsPublic = nullptr;
  TSynTableFieldProperties* FSendTime = nullptr;
  TSynTableFieldProperties* FExpireTime = nullptr;
};

}  // namespace bigtable
