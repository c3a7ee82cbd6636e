#include "engine/storage/KVRManagers.h"

// ---- TKVRBaseFieldManager -------------------------------------------------------------------------------------

void TKVRBaseFieldManager::ResetAutoincCounters() {
    std::vector<std::int64_t> Counters(static_cast<std::size_t>(FieldDefs.GetCount()), 0);
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& F = FieldDefs.GetFieldDef(i);
        if (IsAutoincDataType(F.DataType)) Counters[static_cast<std::size_t>(i)] = F.AutoincInitialValue;
    }
    AutoincCounters = std::move(Counters);
}

bool TKVRBaseFieldManager::HasBlobFields() const {
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i)
        if (IsBlobDataType(FieldDefs.GetFieldDef(i).DataType)) return true;
    return false;
}

// ---- TKVRIndex ------------------------------------------------------------------------------------------------

TKVRIndex::TKVRIndex(TKVRBaseIndexManager& Manager, const TKVRIndexDef& IndexDef) : FManager(Manager) {
    FIndexDef.Assign(IndexDef);
}

// ---- TKVRBaseIndexManager -------------------------------------------------------------------------------------

TKVRIndex* TKVRBaseIndexManager::FindIndexByID(std::int32_t IndexID) const {
    for (const auto& Index : Indexes)
        if (Index->GetIndexID() == IndexID) return Index.get();
    return nullptr;
}

void TKVRBaseIndexManager::EmptyAllIndexes(std::int32_t SessionID) {
    for (const auto& Index : Indexes) Index->EmptyIndex(SessionID);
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

void TKVRRecordBitmap::Reset() {
    Active = 0;
    Bits.SetSize(0);
}
