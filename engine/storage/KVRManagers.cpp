#include "engine/storage/KVRManagers.h"

#include <algorithm>
#include <limits>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRConverts.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBTreeRecordIndex.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "platform/SystemPolicy.h"

namespace {

// The range of values an autoincrement field's slot holds: its storage type's integer range.
struct TIntegerRange {
    std::int64_t Min;
    std::int64_t Max;
};

bool IsSignedIntegerStorageType(TKVRStorageType T) {
    return T == stShortInt || T == stSmallInt || T == stInteger || T == stLargeInt;
}

TIntegerRange SlotRange(const TKVRFieldDef& F) {
    const std::int32_t Bytes = std::clamp(F.MemoryDataSize, 1, 8);
    if (IsSignedIntegerStorageType(F.StorageType)) {
        if (Bytes >= 8) return {INT64_MIN, INT64_MAX};
        const std::int64_t Max = (std::int64_t(1) << (8 * Bytes - 1)) - 1;
        return {-Max - 1, Max};
    }
    if (Bytes >= 8) return {0, INT64_MAX};
    return {0, (std::int64_t(1) << (8 * Bytes)) - 1};
}

// The value in an autoincrement field's slot, read by its storage type (signed types sign-extended).
std::int64_t LoadSlotInteger(const TKVRFieldDef& F, const std::uint8_t* Slot) {
    const std::int32_t Bytes = std::clamp(F.MemoryDataSize, 1, 8);
    std::uint64_t V = 0;
    for (std::int32_t i = Bytes - 1; i >= 0; --i) V = (V << 8) | Slot[i];
    if (IsSignedIntegerStorageType(F.StorageType) && Bytes < 8) {
        const std::uint64_t Sign = std::uint64_t(1) << (8 * Bytes - 1);
        if (V & Sign) V |= ~((Sign << 1) - 1);
    }
    return static_cast<std::int64_t>(V);
}

// The low MemoryDataSize bytes of V, little-endian (the value is within the slot's range).
void StoreSlotInteger(const TKVRFieldDef& F, std::int64_t V, std::uint8_t* Slot) {
    const std::int32_t Bytes = std::clamp(F.MemoryDataSize, 1, 8);
    auto U = static_cast<std::uint64_t>(V);
    for (std::int32_t i = 0; i < Bytes; ++i, U >>= 8) Slot[i] = static_cast<std::uint8_t>(U);
}

[[noreturn]] void RaiseStateDamaged(const char* What) {
    throw EKVRException::Fmt(errAutoincStateDamaged, "Autoincrement counters damaged: %s", {What});
}

}  // namespace

// ---- TKVRBaseFieldManager -------------------------------------------------------------------------------------

std::int64_t TKVRBaseFieldManager::GetNextAutoincValue(std::int32_t FieldNo) {
    if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
        throw EKVRException::Fmt(errAutoincFieldNotFound, "Field #%d not found", {FieldNo});
    if (static_cast<std::size_t>(FieldNo) >= AutoincCounters.size())
        throw EKVRException::Fmt(errAutoincCounterNotFound, "Field #%d not found", {FieldNo});
    const TKVRFieldDef& F = FieldDefs.GetFieldDef(FieldNo);
    std::int64_t& Counter = AutoincCounters[static_cast<std::size_t>(FieldNo)];
    const std::int64_t Increment = F.AutoincIncrement == 0 ? 1 : F.AutoincIncrement;
    // Past the slot's range a value would be stored cut, as a duplicate of an earlier one: that limit
    // holds as well as the field's own.
    const TIntegerRange Range = SlotRange(F);
    const std::int64_t Max = F.AutoincMaxValue != 0 ? std::min(F.AutoincMaxValue, Range.Max) : Range.Max;
    std::int64_t Next;
    const bool Overflow = __builtin_add_overflow(Counter, Increment, &Next);
    if (!Overflow && Next >= Range.Min && Next <= Max) return Counter = Next;
    if (F.AutoincCycled) return Counter = F.AutoincMinValue;
    if (!Overflow) Counter = Next;
    throw EKVRException::Fmt(errAutoincMaxExceeded, "Autoinc max value exceeded for field '%s'", {F.GetName()});
}

void TKVRBaseFieldManager::RememberInSession(TKVRBaseSession* Session, std::int32_t FieldNo, std::int64_t Value) {
    if (!Session) return;
    auto Obj = std::make_unique<TKVRSessionNamedObjectSequenceValue>();
    Obj->ObjectID = FieldDefs.GetFieldDef(FieldNo).ObjectID;
    Obj->LastValue = Value;
    Session->AddNamedObject(std::move(Obj));
}

std::int64_t TKVRBaseFieldManager::NextSessionAutoincValue(TKVRBaseSession* Session, std::int32_t FieldNo) {
    const std::int64_t Value = GetNextAutoincValue(FieldNo);
    RememberInSession(Session, FieldNo, Value);
    return Value;
}

void TKVRBaseFieldManager::ApplyAutoincValues(TKVRBaseSession* Session, std::uint8_t* RecordBuffer) {
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& F = FieldDefs.GetFieldDef(i);
        if (!IsAutoincDataType(F.DataType)) continue;
        std::uint8_t* Slot = RecordBuffer + F.MemoryOffset;
        if (IsBitSet(i, RecordBuffer)) {
            StoreSlotInteger(F, NextSessionAutoincValue(Session, i), Slot);
            SetBitInBuffer(false, i, RecordBuffer);
            continue;
        }
        const std::int64_t Explicit = LoadSlotInteger(F, Slot);
        std::int64_t& Counter = AutoincCounters.at(static_cast<std::size_t>(i));
        if (Explicit > Counter) {
            Counter = Explicit;
            RememberInSession(Session, i, Explicit);
        }
    }
}

std::int64_t TKVRBaseFieldManager::GetLastAutoincValue(TKVRBaseSession* Session, std::int32_t FieldNo) {
    if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
        throw EKVRException::Fmt(errAutoincFieldNotFound, "Field #%d not found", {FieldNo});
    const TKVRFieldDef& F = FieldDefs.GetFieldDef(FieldNo);
    if (Session) {
        if (const auto* Seq = dynamic_cast<const TKVRSessionNamedObjectSequenceValue*>(
                Session->FindNamedObjectByID(F.ObjectID)))
            return Seq->LastValue;
        if (Session->MultiUser)
            throw EKVRException::Fmt(errNoSequenceLastValue,
                                     "No SequenceLastValue in session for sequence '%s'. Call GetNextVal first",
                                     {F.GetName()});
    }
    if (!IsAutoincDataType(F.DataType) || static_cast<std::size_t>(FieldNo) >= AutoincCounters.size()) return 0;
    return AutoincCounters[static_cast<std::size_t>(FieldNo)];
}

void TKVRBaseFieldManager::ApplyDefaultValues(TKVRBaseSession* Session, std::uint8_t* RecordBuffer) {
    (void)Session;
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& F = FieldDefs.GetFieldDef(i);
        if (IsBlobStorageType(F.StorageType) || F.DefaultValue.IsNull()) continue;
        if (F.DefaultExpression) {
            TKVRVariant Value;
            F.DefaultExpression->Evaluate(Value);
            StoreFieldValue(F, i, Value, RecordBuffer);
        } else {
            StoreFieldValue(F, i, F.DefaultValue, RecordBuffer);
        }
    }
}

void TKVRBaseFieldManager::LoadFromStream(TKVRStream& Stream) {
    FieldDefs.LoadFromStream(Stream);
    FieldDefs.RecalculateOffsets();
    ResetAutoincCounters();
}

void TKVRBaseFieldManager::SaveToStream(TKVRStream& Stream) const { FieldDefs.SaveToStream(Stream); }

std::int32_t TKVRBaseFieldManager::AutoincValuesSize() const {
    return 4 + 8 * static_cast<std::int32_t>(AutoincCounters.size());
}

void TKVRBaseFieldManager::LoadAutoincValues(const std::uint8_t* Buffer, std::int32_t Size, std::int32_t& Offset) {
    if (Offset < 0 || Size - Offset < 4) RaiseStateDamaged("no count");
    const auto N = static_cast<std::int32_t>(LoadLE32(Buffer + Offset));
    if (N != FieldDefs.GetCount()) RaiseStateDamaged("the count is not the field count");
    if ((Size - Offset - 4) / 8 < N) RaiseStateDamaged("the counters run past the buffer");
    std::vector<std::int64_t> Counters(static_cast<std::size_t>(N));
    for (std::int32_t i = 0; i < N; ++i)
        Counters[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(LoadLE64(Buffer + Offset + 4 + 8 * i));
    AutoincCounters = std::move(Counters);
    Offset += 4 + 8 * N;
}

void TKVRBaseFieldManager::SaveAutoincValues(std::uint8_t* Buffer, std::int32_t Size, std::int32_t& Offset) const {
    const std::int32_t Bytes = AutoincValuesSize();
    if (Offset < 0 || Size - Offset < Bytes) RaiseStateDamaged("no room for the counters");
    StoreLE32(Buffer + Offset, static_cast<std::uint32_t>(AutoincCounters.size()));
    for (std::size_t i = 0; i < AutoincCounters.size(); ++i)
        StoreLE64(Buffer + Offset + 4 + 8 * static_cast<std::int32_t>(i), static_cast<std::uint64_t>(AutoincCounters[i]));
    Offset += Bytes;
}

void TKVRBaseFieldManager::ResetAutoincCounters() {
    std::vector<std::int64_t> Counters(static_cast<std::size_t>(FieldDefs.GetCount()), 0);
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& F = FieldDefs.GetFieldDef(i);
        if (IsAutoincDataType(F.DataType)) Counters[static_cast<std::size_t>(i)] = F.AutoincInitialValue;
    }
    AutoincCounters = std::move(Counters);
}

bool TKVRBaseFieldManager::HasBlobFields() const {
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& F = FieldDefs.GetFieldDef(i);
        if (!IsBlobDataType(F.DataType)) continue;
        if (F.BlobBlockSize <= 0)
            throw EKVRException::Fmt(errBlobBlockSizeZero, "BLOB block size should be > 0 for field %s", {F.GetName()});
        return true;
    }
    return false;
}

// ---- TKVRBaseIndexManager -------------------------------------------------------------------------------------

TKVRBaseIndexManager::TKVRBaseIndexManager(TKVRTableData& Table) : IndexFactory(CreateBTreeRecordIndex), FTable(Table) {}

TKVRBaseIndexManager::~TKVRBaseIndexManager() = default;

void TKVRBaseIndexManager::LoadFromStream(TKVRStream& Stream) {
    IndexDefs.LoadFromStream(Stream);
    Indexes.clear();
}

void TKVRBaseIndexManager::SaveToStream(TKVRStream& Stream) const { IndexDefs.SaveToStream(Stream); }

void TKVRBaseIndexManager::AssignIndexDefs(const TKVRIndexDefs& Defs) {
    IndexDefs.Assign(Defs);
    Indexes.clear();
}

TKVRPageManager& TKVRBaseIndexManager::GetPageManagerForIndex(const TKVRIndexDef& IndexDef) const {
    if (IndexDef.Temporary) {
        if (!TemporaryPageManager)
            throw EKVRException::Fmt(errNoTemporaryPageManager, "No page store for temporary indexes of table '%s'",
                                     {FTable.TableName});
        return *TemporaryPageManager;
    }
    if (!FTable.PageManager) throw EKVRException(errTableNoPageManager, "Nil pointer occured");
    return *FTable.PageManager;
}

std::int32_t TKVRBaseIndexManager::TableChangeCounter() const {
    return FTable.RecordManager ? FTable.RecordManager->ChangeCounter : 0;
}

std::int32_t TKVRBaseIndexManager::IndexOfFields(const std::vector<std::string>& FieldNames,
                                                 const std::vector<std::string>& DescList,
                                                 const std::vector<std::string>& CaseList,
                                                 std::int32_t SessionID) const {
    return IndexDefs.IndexOfFields(FieldNames, DescList, CaseList, SessionID, FTable.GetFieldDefs());
}

std::int32_t TKVRBaseIndexManager::CreateTemporaryIndex(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                                                        const std::vector<std::string>& DescList,
                                                        const std::vector<std::string>& CaseList) {
    TKVRIndexDef Def;
    Def.SetColumns(FieldNames, DescList, CaseList);
    std::string Name;
    do Name = MakeUniqueName(std::string(TemporaryIndexPrefix));
    while (IndexDefs.IndexOfName(Name) != -1);
    Def.SetName(Name);
    Def.Temporary = 255;
    Def.IndexKind = 0;
    Def.OwnerSessionID = TKVRTableData::SessionIDOf(Cursor);
    Def.ChangeCounter = TableChangeCounter();
    return AddIndexDef(Cursor, Def);
}

std::int32_t TKVRBaseIndexManager::FindOrCreateIndex(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                                                     const std::vector<std::string>& DescList,
                                                     const std::vector<std::string>& CaseList, bool& Created) {
    const std::int32_t IndexID = IndexOfFields(FieldNames, DescList, CaseList, TKVRTableData::SessionIDOf(Cursor));
    Created = IndexID == -1;
    return Created ? CreateTemporaryIndex(Cursor, FieldNames, DescList, CaseList) : IndexID;
}

void TKVRBaseIndexManager::CreateIndexStorage(TKVRCursor* Cursor, std::int32_t Position) {
    TKVRIndexDef& Def = IndexDefs.GetIndexDef(Position);
    try {
        const std::unique_ptr<TKVRIndex> Index = IndexFactory(*this);
        Index->CreateIndex(Cursor, Def);
        Def.RootPageNo = Index->GetIndexDef().RootPageNo;
    } catch (...) {
        IndexDefs.Delete(Position);
        throw;
    }
}

void TKVRBaseIndexManager::CreateAllIndexes(TKVRCursor* Cursor) {
    for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) CreateIndexStorage(Cursor, i);
}

std::int32_t TKVRBaseIndexManager::AddIndexDef(TKVRCursor* Cursor, const TKVRIndexDef& IndexDef) {
    auto Def = std::make_unique<TKVRIndexDef>();
    Def->Assign(IndexDef);
    Def->ObjectID = FTable.GetDatabase().GetNextObjectID();
    const std::int32_t IndexID = Def->ObjectID;
    CreateIndexStorage(Cursor, IndexDefs.Add(std::move(Def)));
    return IndexID;
}

TKVRIndex* TKVRBaseIndexManager::FindIndexByID(std::int32_t IndexID) const {
    for (const auto& Index : Indexes)
        if (Index->GetIndexID() == IndexID) return Index.get();
    return nullptr;
}

TKVRIndex& TKVRBaseIndexManager::GetIndexByID(std::int32_t IndexID) {
    if (TKVRIndex* Open = FindIndexByID(IndexID)) return *Open;
    const auto* Def = static_cast<const TKVRIndexDef*>(IndexDefs.FindByID(IndexID));
    if (!Def) throw EKVRException(errIndexNotFound, "Index not found");
    std::unique_ptr<TKVRIndex> Index = IndexFactory(*this);
    Index->OpenIndex(*Def);
    Indexes.push_back(std::move(Index));
    return *Indexes.back();
}

void TKVRBaseIndexManager::CloseIndex(std::int32_t IndexID) {
    std::erase_if(Indexes, [IndexID](const auto& Index) { return Index->GetIndexID() == IndexID; });
}

void TKVRBaseIndexManager::DropIndex(std::int32_t SessionID, std::int32_t IndexID) {
    GetIndexByID(IndexID).DropIndex(SessionID);
    CloseIndex(IndexID);
    IndexDefs.Delete(IndexDefs.IndexOfID(IndexID));
}

void TKVRBaseIndexManager::EmptyIndex(std::int32_t SessionID, std::int32_t IndexID) {
    GetIndexByID(IndexID).EmptyIndex(SessionID);
    CloseIndex(IndexID);
}

void TKVRBaseIndexManager::EmptyAllIndexes(std::int32_t SessionID) {
    for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) EmptyIndex(SessionID, IndexDefs.GetIndexDef(i).ObjectID);
}

template <typename F>
void TKVRBaseIndexManager::ChangeEveryIndex(bool CountsAsChange, F&& Change) {
    for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TKVRIndexDef& Def = IndexDefs.GetIndexDef(i);
        TKVRIndex& Index = GetIndexByID(Def.ObjectID);
        Change(Index);
        if (CountsAsChange) Def.ChangeCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(Def.ChangeCounter) + 1u);
        // A tree that moved its root hands the new one to the definition, which is what gets stored.
        Def.RootPageNo = Index.GetIndexDef().RootPageNo;
    }
}

void TKVRBaseIndexManager::InsertRecordKeys(TKVRCursor& Cursor) {
    if (!Cursor.CurrentRecord) throw EKVRException(errKeyUpkeepNoRecord, "Nil pointer occured");
    try {
        ChangeEveryIndex(true, [&Cursor](TKVRIndex& Index) { Index.InsertRecordKey(Cursor); });
    } catch (...) {
        // The keys added so far go with the write's rollback: no index keeps a place for this record.
        ForgetInsertPoints();
        throw;
    }
}

void TKVRBaseIndexManager::ForgetInsertPoints() noexcept {
    for (const std::unique_ptr<TKVRIndex>& Index : Indexes)
        if (Index) Index->ForgetInsertPoint();
}

void TKVRBaseIndexManager::UpdateRecordKeys(TKVRCursor& Cursor, bool BeforeWrite) {
    // The key to take out is the one the record had when the edit began.
    if (!Cursor.CurrentRecord || !Cursor.OldRecord) throw EKVRException(errKeyUpkeepNoRecord, "Nil pointer occured");
    ChangeEveryIndex(!BeforeWrite, [&Cursor, BeforeWrite](TKVRIndex& Index) { Index.UpdateRecordKey(Cursor, BeforeWrite); });
}

void TKVRBaseIndexManager::DeleteRecordKeys(TKVRCursor& Cursor) {
    if (!Cursor.CurrentRecord) throw EKVRException(errKeyUpkeepNoRecord, "Nil pointer occured");
    if (!FTable.RecordManager) throw EKVRException(errFetchNoRecordManager, "Nil pointer occured");
    // The keys to take out are those of the record as stored.
    TKVRNavigationRequest Current;
    Current.Mode = grmCurrent;
    Current.RecordID = Cursor.RecordID;
    Current.RecordBuffer = Cursor.CurrentRecord;
    FTable.RecordManager->GetRecord(TKVRTableData::SessionIDOf(&Cursor), Current);
    if (Current.Result != grrOK) return;  // already gone
    ChangeEveryIndex(true, [&Cursor](TKVRIndex& Index) { Index.DeleteRecordKey(Cursor); });
}

void TKVRBaseIndexManager::RefreshTemporaryIndexes(TKVRCursor* Cursor, bool& Rebuilt) {
    Rebuilt = false;
    if (Rebuilding) return;
    const std::int32_t Counter = TableChangeCounter();
    for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
        TKVRIndexDef& Def = IndexDefs.GetIndexDef(i);
        if (!Def.Temporary || Def.ChangeCounter == Counter) continue;
        struct TRebuildingFlag {
            bool& Flag;
            explicit TRebuildingFlag(bool& F) : Flag(F) { Flag = true; }
            ~TRebuildingFlag() { Flag = false; }
        } Guard(Rebuilding);
        TKVRIndex& Index = GetIndexByID(Def.ObjectID);
        try {
            Index.RebuildIndex(Cursor);
        } catch (...) {
            // The definition names whichever tree the index is left on.
            Def.RootPageNo = Index.GetIndexDef().RootPageNo;
            throw;
        }
        Def.RootPageNo = Index.GetIndexDef().RootPageNo;
        Def.ChangeCounter = Counter;
        Rebuilt = true;
    }
}

namespace {

void RenameColumns(const TKVRIndexDef& Def, std::string_view OldName, std::string_view NewName) {
    for (std::int32_t c = 0; c < Def.GetColumnCount(); ++c) {
        TKVRIndexColumn& Column = Def.GetColumn(c);
        if (SameObjectNameLowerCased(Column.GetFieldName(), OldName)) Column.SetFieldName(NewName);
    }
}

}  // namespace

void TKVRBaseIndexManager::RenameIndexColumns(std::string_view OldName, std::string_view NewName) {
    for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) RenameColumns(IndexDefs.GetIndexDef(i), OldName, NewName);
    for (const auto& Index : Indexes) RenameColumns(Index->GetIndexDef(), OldName, NewName);
}

// ---- TKVRBaseConstraintManager --------------------------------------------------------------------------------

std::unique_ptr<TKVRConstraintDef> MakeConstraintFromIndex(const TKVRIndexDef& IndexDef) {
    std::unique_ptr<TKVRConstraintDefUnique> C;
    std::string Name;
    if (IndexDef.Primary) {
        C = std::make_unique<TKVRConstraintDefPrimary>();
        Name = "C_PK";
    } else if (IndexDef.Unique) {
        C = std::make_unique<TKVRConstraintDefUnique>();
        Name = "C_Unique";
    } else {
        return nullptr;
    }
    for (std::int32_t i = 0; i < IndexDef.GetColumnCount(); ++i) {
        const std::string& Field = IndexDef.GetColumn(i).GetFieldName();
        Name += "$" + Field;
        C->AddColumn(Field, 0);
    }
    if (Name.size() > std::size_t(KVRMaxNameLength)) Name.resize(std::size_t(KVRMaxNameLength));
    C->SetName(Name);
    C->SetTargetName(IndexDef.GetName());
    return C;
}

void TKVRBaseConstraintManager::LoadFromStream(TKVRStream& Stream) { ConstraintDefs.LoadFromStream(Stream); }

void TKVRBaseConstraintManager::SaveToStream(TKVRStream& Stream) const { ConstraintDefs.SaveToStream(Stream); }

void TKVRBaseConstraintManager::ResolveConstraint(TKVRConstraintDef& Def) {
    const TKVRFieldDefs& Fields = FTable.GetFieldDefs();
    const TKVRConstraintType Type = Def.GetConstraintType();
    if (Type == ctPrimaryKey || Type == ctUnique) {
        const bool Primary = Type == ctPrimaryKey;
        const TKVRIndexDef* Index = FTable.IndexManager ? FTable.IndexManager->IndexDefs.FindIndexDef(Def.GetTargetName())
                                                        : nullptr;
        if (!Index)
            throw EKVRException::Fmt(Primary ? errResolvePrimaryIndexNotFound : errResolveUniqueIndexNotFound,
                                     "Index '%s' not found", {Def.GetTargetName()});
        auto& U = static_cast<TKVRConstraintDefUnique&>(Def);
        // Every column is looked up before any is changed: a failed resolution leaves the constraint as it was.
        std::vector<TKVRConstraintColumn> Columns = U.GetColumns();
        for (TKVRConstraintColumn& Column : Columns) {
            const TKVRFieldDef* Field = Fields.FindFieldDef(Column.FieldName);
            if (!Field)
                throw EKVRException::Fmt(Primary ? errResolvePrimaryFieldNotFound : errResolveUniqueFieldNotFound,
                                         "Field '%s' not found", {Column.FieldName});
            Column.FieldID = Field->ObjectID;
        }
        Def.TargetID() = Index->ObjectID;
        U.ClearColumns();
        for (const TKVRConstraintColumn& Column : Columns) U.AddColumn(Column.FieldName, Column.FieldID);
        return;
    }
    if (Type == ctNotNull || Type == ctCheck) {
        const TKVRFieldDef* Field = Fields.FindFieldDef(Def.GetTargetName());
        if (!Field) throw EKVRException::Fmt(errResolveFieldNotFound, "Field '%s' not found", {Def.GetTargetName()});
        Def.TargetID() = Field->ObjectID;
        return;
    }
    throw EKVRException(errResolveTypeNotImplemented, "Not implemented yet");
}

void TKVRBaseConstraintManager::ResolveAllConstraints() {
    for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) ResolveConstraint(ConstraintDefs.GetConstraintDef(i));
}

void TKVRBaseConstraintManager::GenerateConstraintNames() {
    // A clash appends up to five digits (0 .. 65534) to a base cut short enough for them.
    constexpr std::size_t MaxName = KVRMaxGeneratedConstraintName;
    constexpr std::size_t MaxBaseWithSuffix = MaxName - 5;
    constexpr int RandomTries = 64;
    for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        TKVRConstraintDef& C = ConstraintDefs.GetConstraintDef(i);
        if (!C.GetName().empty()) continue;
        std::string Base;
        switch (C.GetConstraintType()) {
            case ctNotNull: Base = "$C_NotNull$"; break;
            case ctCheck: Base = "$C_Check$"; break;
            default: throw EKVRException(errNameTypeNotImplemented, "Not implemented yet");
        }
        Base += C.GetTableName() + "$" + C.GetTargetName();
        const auto Taken = [this](const std::string& Name) { return ConstraintDefs.IndexOfName(Name) != -1; };
        std::string Name = Base.substr(0, MaxName);
        if (Taken(Name)) {
            const std::string Cut = Base.substr(0, MaxBaseWithSuffix);
            bool Found = false;
            for (int Try = 0; Try < RandomTries && !Found; ++Try) {
                Name = Cut + std::to_string(platform::Random(65535));
                Found = !Taken(Name);
            }
            // So many clashes mean most suffixes are taken: a walk through them all still ends.
            for (std::int32_t N = 0; N < 65535 && !Found; ++N) {
                Name = Cut + std::to_string(N);
                Found = !Taken(Name);
            }
            if (!Found)
                throw EKVRException::Fmt(errConstraintNameExhausted, "Cannot generate a free constraint name from '%s'",
                                         {Cut});
        }
        C.SetName(Name);
    }
}

void TKVRBaseConstraintManager::AddConstraintFromIndex(const TKVRIndexDef& IndexDef) {
    std::unique_ptr<TKVRConstraintDef> C = MakeConstraintFromIndex(IndexDef);
    if (!C) return;
    C->SetTableName(FTable.TableName);
    ResolveConstraint(*C);
    // By its ID: another index of the same name must not take this one's constraint.
    C->TargetID() = IndexDef.ObjectID;
    C->ObjectID = FTable.GetDatabase().GetNextObjectID();
    ConstraintDefs.Add(std::move(C));
}

void TKVRBaseConstraintManager::RemoveIndexConstraint(std::int32_t IndexID) {
    for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        TKVRConstraintDef& C = ConstraintDefs.GetConstraintDef(i);
        const TKVRConstraintType Type = C.GetConstraintType();
        if ((Type == ctPrimaryKey || Type == ctUnique) && C.TargetID() == IndexID) {
            ConstraintDefs.Delete(i);
            return;
        }
    }
}

namespace {

// The violation a validation found, raised or reported.
struct TViolation {
    bool Raise;
    bool operator()(const EKVRException& E) const {
        if (Raise) throw E;
        return false;
    }
};

}  // namespace

bool TKVRBaseConstraintManager::ValidateRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer,
                                               const std::uint8_t* OldRecordBuffer, bool IsInsert,
                                               const TKVRRecordID& RecordID, bool RaiseOnError, bool CheckUnique) {
    const TViolation Violation{RaiseOnError};
    const TKVRFieldDefs& Fields = FTable.GetFieldDefs();
    for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        TKVRConstraintDef& C = ConstraintDefs.GetConstraintDef(i);
        switch (C.GetConstraintType()) {
            case ctNotNull: {
                const std::int32_t FieldNo = Fields.IndexOfID(C.TargetID());
                if (FieldNo < 0)
                    return Violation(EKVRException::Fmt(errNotNullFieldNotFound, "Field #%d not found", {C.TargetID()}));
                if (IsBitSet(FieldNo, RecordBuffer))
                    return Violation(EKVRException::Fmt(
                        errNotNullViolated, "Constraint '%s' violated. Value in field '%s' cannot be null",
                        {C.GetName(), Fields.GetFieldDef(FieldNo).GetName()}));
                break;
            }
            case ctCheck: {
                const std::int32_t FieldNo = Fields.IndexOfID(C.TargetID());
                if (FieldNo < 0)
                    return Violation(EKVRException::Fmt(errCheckFieldNotFound, "Field #%d not found", {C.TargetID()}));
                if (IsBitSet(FieldNo, RecordBuffer)) break;
                const TKVRFieldDef& F = Fields.GetFieldDef(FieldNo);
                const auto& K = static_cast<const TKVRConstraintDefCheck&>(C);
                const std::uint8_t* Slot = RecordBuffer + F.MemoryOffset;
                const auto Compare = [&](const TKVRVariant& Bound) {
                    return CompareValueBuffers(Bound.GetData(), Bound.GetDataSize(), Slot, F.MemoryDataSize,
                                               Bound.GetStorageType(), F.StorageType, false, false, -1, false);
                };
                if (!K.MinValue.IsNull() && Compare(K.MinValue) == crGreater)
                    return Violation(EKVRException::Fmt(
                        errCheckBelowMin, "Constraint '%s' violated. Value in field '%s' cannot be lower than '%s'",
                        {C.GetName(), F.GetName(), K.MinValue.GetAsString()}));
                if (!K.MaxValue.IsNull() && Compare(K.MaxValue) == crLess)
                    return Violation(EKVRException::Fmt(
                        errCheckAboveMax, "Constraint '%s' violated. Value in field '%s' cannot be greater than '%s'",
                        {C.GetName(), F.GetName(), K.MaxValue.GetAsString()}));
                break;
            }
            case ctUnique:
                if (CheckUnique &&
                    FTable.IsDuplicateKey(SessionID, C.TargetID(), RecordBuffer, OldRecordBuffer, IsInsert, RecordID))
                    return Violation(EKVRException::Fmt(errUniqueDuplicate,
                                                        "Constraint unique '%s' violated. Duplicate found.", {C.GetName()}));
                break;
            case ctPrimaryKey: {
                if (!CheckUnique) break;
                const auto& U = static_cast<const TKVRConstraintDefUnique&>(C);
                std::string Names;
                bool AllNull = true;
                for (const TKVRConstraintColumn& Column : U.GetColumns()) {
                    const std::int32_t FieldNo = Fields.IndexOfID(Column.FieldID);
                    if (FieldNo < 0)
                        return Violation(
                            EKVRException::Fmt(errPrimaryKeyFieldNotFound, "Field #%d not found", {Column.FieldID}));
                    if (!Names.empty()) Names += ",";
                    Names += Fields.GetFieldDef(FieldNo).GetName();
                    AllNull = AllNull && IsBitSet(FieldNo, RecordBuffer);
                }
                if (AllNull)
                    return Violation(EKVRException::Fmt(
                        errPrimaryKeyNull, "Constraint '%s' violated. Value in field '%s' cannot be null",
                        {C.GetName(), Names}));
                if (FTable.IsDuplicateKey(SessionID, C.TargetID(), RecordBuffer, OldRecordBuffer, IsInsert, RecordID))
                    return Violation(EKVRException::Fmt(
                        errPrimaryKeyDuplicate, "Primary Key constraint '%s' violated. Duplicate found.", {C.GetName()}));
                break;
            }
            default: return Violation(EKVRException(errValidateTypeNotImplemented, "Not implemented yet"));
        }
    }
    return true;
}

void TKVRBaseConstraintManager::RenameFieldReferences(std::string_view OldName, std::string_view NewName) {
    for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        TKVRConstraintDef& C = ConstraintDefs.GetConstraintDef(i);
        const TKVRConstraintType Type = C.GetConstraintType();
        if (Type == ctNotNull || Type == ctCheck) {
            if (SameObjectNameLowerCased(C.GetTargetName(), OldName)) C.SetTargetName(NewName);
            continue;
        }
        auto& U = static_cast<TKVRConstraintDefUnique&>(C);
        bool Touches = false;
        for (const TKVRConstraintColumn& Column : U.GetColumns())
            Touches = Touches || SameObjectNameLowerCased(Column.FieldName, OldName);
        if (!Touches) continue;
        // NewName is a field's name, which the caller checked against the shorter field-name limit, so
        // no AddColumn below can refuse it.
        std::vector<TKVRConstraintColumn> Columns = U.GetColumns();
        for (TKVRConstraintColumn& Column : Columns)
            if (SameObjectNameLowerCased(Column.FieldName, OldName)) Column.FieldName = std::string(NewName);
        U.ClearColumns();
        for (const TKVRConstraintColumn& Column : Columns) U.AddColumn(Column.FieldName, Column.FieldID);
    }
}

// ---- TKVRRecordBitmap ------------------------------------------------------------------------------------------

namespace {

std::int32_t CheckedBit(std::int64_t N) {
    if (N < 0 || N >= INT32_MAX)
        throw EKVRException::Fmt(errBitmapNumberRange, "Record number %d is out of range of a record bitmap", {N});
    return static_cast<std::int32_t>(N);
}

}  // namespace

void TKVRRecordBitmap::SetBitCount(std::int64_t N) {
    if (N < 0 || N > INT32_MAX)
        throw EKVRException::Fmt(errBitmapNumberRange, "Record number %d is out of range of a record bitmap", {N});
    Bits.SetSize(static_cast<std::int32_t>(N));
}

void TKVRRecordBitmap::Reset() {
    Active = 0;
    // Stale until made anew for the table's present state.
    ChangeCounter = -1;
    Bits.SetSize(0);
}

bool TKVRRecordBitmap::IsStale() const {
    return FTable && FTable->RecordManager && FTable->RecordManager->ChangeCounter != ChangeCounter;
}

std::int32_t TKVRRecordBitmap::RecordBit(const TKVRRecordID& RecordID) const {
    return CheckedBit(FTable->RecordIDToNumber(RecordID));
}

std::int32_t TKVRRecordBitmap::KeyPathBit(std::int32_t IndexID, const TKVRKeyPath& KeyPath) const {
    const std::int32_t Base = FTable->IndexManager->GetIndexByID(IndexID).GetMaxEntriesPerPage();
    return CheckedBit(KeyPath.GetPositionNumber(Base));
}

void TKVRRecordBitmap::Cover(std::int32_t N) {
    if (N >= Bits.BitCount()) Bits.SetSize(N + 1);
}

void TKVRRecordBitmap::IncludeRecord(const TKVRRecordID& RecordID) {
    if (IndexOrdered) return Reset();
    const std::int32_t N = RecordBit(RecordID);
    Cover(N);
    Bits.SetBit(N, true);
}

void TKVRRecordBitmap::ExcludeRecord(const TKVRRecordID& RecordID) {
    if (IndexOrdered) return Reset();
    const std::int32_t N = RecordBit(RecordID);
    Cover(N);
    Bits.SetBit(N, false);
}

void TKVRRecordBitmap::IncludeKeyPath(std::int32_t IndexID, const TKVRKeyPath& KeyPath) {
    const std::int32_t N = KeyPathBit(IndexID, KeyPath);
    Cover(N);
    Bits.SetBit(N, true);
}

void TKVRRecordBitmap::ExcludeKeyPath(std::int32_t IndexID, const TKVRKeyPath& KeyPath) {
    const std::int32_t N = KeyPathBit(IndexID, KeyPath);
    Cover(N);
    Bits.SetBit(N, false);
}

bool TKVRRecordBitmap::ContainsKeyPath(std::int32_t IndexID, const TKVRKeyPath& KeyPath) {
    const std::int32_t N = KeyPathBit(IndexID, KeyPath);
    return N < Bits.BitCount() && Bits.GetBit(N);
}

std::int64_t TKVRRecordBitmap::GetRecNoOfRecord(const TKVRRecordID& RecordID) {
    const std::int64_t N = FTable->RecordIDToNumber(RecordID);
    if (N < 0 || N >= Bits.BitCount()) return -1;
    return std::int64_t(Bits.GetSetBitRank(static_cast<std::int32_t>(N))) + 1;
}

std::int64_t TKVRRecordBitmap::GetRecNoOfKeyPath(std::int32_t IndexID, const TKVRKeyPath& KeyPath) {
    const std::int32_t N = KeyPathBit(IndexID, KeyPath);
    if (N >= Bits.BitCount()) return -1;
    return std::int64_t(Bits.GetSetBitRank(N)) + 1;
}

namespace {

// The bit of the RecNo-th set bit; 10428 (from the bit array) when there is none.
std::int32_t NthSetBit(const TKVRBitsArray& Bits, std::int64_t RecNo) {
    const std::int64_t N = RecNo - 1;
    return Bits.GetNthSetBit(N >= 0 && N < Bits.SetBitCount() ? static_cast<std::int32_t>(N) : -1);
}

}  // namespace

void TKVRRecordBitmap::GetRecordIDOfRecNo(TKVRRecordID& RecordID, std::int64_t RecNo) {
    FTable->NumberToRecordID(RecordID, NthSetBit(Bits, RecNo));
}

void TKVRRecordBitmap::GetKeyPathOfRecNo(std::int32_t IndexID, TKVRKeyPath& KeyPath, std::int64_t RecNo) {
    const std::int32_t Base = FTable->IndexManager->GetIndexByID(IndexID).GetMaxEntriesPerPage();
    KeyPath.SetPositionNumber(NthSetBit(Bits, RecNo), Base);
}

bool TKVRRecordBitmap::FindNextRecord(bool Restart, bool Forward, const TKVRRecordID& From, TKVRRecordID& RecordID) {
    const std::int32_t FromBit = Restart ? 0 : RecordBit(From);
    std::int32_t BitNo;
    if (!Bits.FindNextSetBit(Restart, Forward, FromBit, BitNo)) return false;
    FTable->NumberToRecordID(RecordID, BitNo);
    return true;
}

bool TKVRRecordBitmap::FindNextKeyPath(bool Restart, bool Forward, const TKVRKeyPath* FromKeyPath,
                                       TKVRKeyPath& KeyPath, std::int32_t IndexID) {
    const std::int32_t FromBit = !Restart && FromKeyPath ? KeyPathBit(IndexID, *FromKeyPath) : 0;
    std::int32_t BitNo;
    if (!Bits.FindNextSetBit(Restart, Forward, FromBit, BitNo)) return false;
    const std::int32_t Base = FTable->IndexManager->GetIndexByID(IndexID).GetMaxEntriesPerPage();
    KeyPath.SetPositionNumber(BitNo, Base);
    return true;
}
