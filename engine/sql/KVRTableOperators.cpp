/*
 * Builds the leaf operator and the single-input operators of a SELECT tree. TKVRAOTable opens a
 * table component and hands filter, sort, DISTINCT and projection down to it instead of copying
 * rows. TKVRAOTableExpr sits above one input; on its first Open over a base table, it can take
 * over an ORDER BY that no index serves and carry the sort columns into its own field links. Both
 * the projection and TKVRAOSQLTopRowCount pass the TOP window down to their input. When the input
 * applies it, they reset their own first row to 1 so the window is not applied twice.
 */
#include "engine/sql/KVRTableOperators.h"

#include <exception>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "platform/Collation.h"

// ---- the base table ----------------------------------------------------------------------------------------

TKVRAOTable::TKVRAOTable(std::string ATableName, std::string AAlias, TKVRDatabase* ADatabase,
                         host::TComponentPtr<TKVRTable> Table) {
    Init(nullptr, nullptr, std::move(ATableName), std::move(AAlias));
    ResultTable = std::move(Table);
    BaseDatabase = ADatabase;
    // Temp files are refused only when a database is given and that database disables them; a null
    // database leaves them allowed.
    NoTempFiles = ADatabase && ADatabase->DisableTempFiles();
    IsBaseTable = true;
    try {
        ResultTable->Open();
    } catch (const std::exception& E) {
        // The open failure is rethrown as an EKVRException that carries the table name and the
        // in-memory flag; only the original message text is kept.
        throw EKVRException::Fmt(errAOOpenTable, "Error on opening table \"%s\" (InMemory = %d) in SQL query: %s",
                                 {TableName, ResultTable->InMemory() ? 1 : 0, std::string(E.what())});
    }
    const TKVRAdvFieldDefs& Defs = ResultTable->AdvFieldDefs();
    FieldLinks.reserve(static_cast<std::size_t>(Defs.Count()));
    for (std::int32_t I = 0; I < Defs.Count(); ++I) {
        const TKVRAdvFieldDef& D = Defs[I];
        TKVRFieldLink L;
        L.SourceDataSet = ResultTable.get();
        L.SourceFieldNo = I;
        // Every field starts hidden; select-list binding, a sort or a join unhides the fields it
        // names.
        L.Hidden = true;
        L.Name = D.Name;
        TakeColumnType(L, D);
        FieldLinks.push_back(std::move(L));
    }
}

void TKVRAOTable::Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    // A second Open only applies the sort again; the filter and the base Open are not repeated.
    if (FOpened) {
        // Opened again (a union's input, given its sort in between): only the sort.
        if (!OrderBy.Empty()) SetSortIndex(true);
        return;
    }
    if (!OrderBy.Empty()) SetSortIndex(!Distinct);
    // Under DISTINCT the sort is applied here and OrderBy is then cleared, so a later reopen,
    // which re-sorts only a non-empty OrderBy, does nothing more.
    if (Distinct) {
        ApplySortSpecification();
        OrderBy.Clear();
    }
    // The condition is set before the base Open, so the rows read through the component are
    // already filtered.
    ResultTable->SetFilterExpression(Where.get(), OuterAO, OuterCursor);
    TKVRAO::Open(AOpenResult, OuterAO, OuterCursor);
}

void TKVRAOTable::BindSelectList(TKVRFields& Items, bool ADistinct) {
    // An empty select list goes to the base binding unchanged.
    if (Items.Count() == 0) {
        TKVRAO::BindSelectList(Items, ADistinct);
        return;
    }
    // Qualifiers are checked in a separate first pass, so a wrong qualifier is reported even when
    // an all-fields item comes before it.
    for (std::int32_t K = 0; K < Items.Count(); ++K) {
        const TKVRSelectListItem& Item = Items[K];
        if (!Item.TableName.empty() && !AnswersTo(Item.TableName))
            throw EKVRException::Fmt(errSelectTableReference,
                                     "Invalid table name in reference. Table name = %s, table alias = %s, tname = %s",
                                     {platform::UpperCaseA(TableName), platform::UpperCaseA(Alias),
                                      platform::UpperCaseA(Item.TableName)});
    }
    std::vector<std::string> Names, Aliases;
    for (std::int32_t K = 0; K < Items.Count(); ++K) {
        const TKVRSelectListItem& Item = Items[K];
        // The first all-fields item ends binding with an empty list. Names gathered before it and
        // items after it are dropped, and no projection is set.
        if (Item.AllFields) {
            // "t.*" shows the table as it is: every field, no projection.
            TKVRFields All;
            TKVRAO::BindSelectList(All, ADistinct);
            return;
        }
        Names.push_back(Item.FieldName);
        Aliases.push_back(Item.Alias);
    }
    TKVRAO::BindSelectList(Items, ADistinct);
    // Names and Aliases run in parallel in select-list order. For example, "a AS x, b" gives Names
    // {a, b} and Aliases {x, b's alias as the item holds it}.
    ResultTable->SetProjection(Names, Aliases);
}

bool TKVRAOTable::TakeOrderByIndex(TKVRSortLists& Lists) {
    if (!ResultTable) throw EKVRException(errAOOrderByNoTable, "Nil pointer occured");
    // Returns false, which leaves the table to sort itself, when there is no ORDER BY, when an
    // index name or index field names are already set, or when an existing index matches the
    // fields, directions and case options.
    if (OrderBy.Empty() || !ResultTable->IndexName().empty() || !ResultTable->IndexFieldNames().empty() ||
        ResultTable->IndexExistsForFields(OrderBy.Fields, OrderBy.Directions, OrderBy.CaseOptions))
        return false;
    // Clear after the move makes the table's OrderBy certainly empty, so its own Open does not
    // sort as well.
    Lists = std::move(OrderBy);
    OrderBy.Clear();
    return true;
}

// ---- projection and TOP ------------------------------------------------------------------------------------

TKVRAOTableExpr::TKVRAOTableExpr(std::unique_ptr<TKVRAO> Input) {
    Init(std::move(Input), nullptr, std::string(), std::string());
    Materialized = false;
    AddInputColumnLinks();
}

void TKVRAOTableExpr::Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    // Only on the first Open and only over a base table; the static_cast relies on IsBaseTable
    // being set only by TKVRAOTable.
    if (!FOpened && Left && Left->IsBaseTable) {
        TKVRSortLists Lists;
        if (static_cast<TKVRAOTable&>(*Left).TakeOrderByIndex(Lists)) {
            TKVRAO& In = *Left;
            std::int32_t No = -1;
            for (std::string& F : Lists.Fields) {
                // A sort name this projection already knows stays as it is. Otherwise, an input
                // link with that name and a display name gives the upper-cased display name, which
                // is looked up again below.
                if (FindFieldLink(F, No)) continue;
                for (const TKVRFieldLink& L : In.FieldLinks)
                    if (host::SameName(L.Name, F) && !L.DisplayName.empty()) {
                        F = platform::UpperCaseA(L.DisplayName);
                        break;
                    }
            }
            // The sort columns are carried into the result table and kept out of what it shows: an unbound
            // projection first names the columns it shows.
            if (VisibleFields.empty())
                for (std::int32_t I = 0; I < FieldLinkCount(); ++I) {
                    TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(I)];
                    if (L.Hidden) continue;
                    if (L.DisplayName.empty()) L.DisplayName = L.Name;
                    VisibleFields.push_back(I);
                }
            // Each sort column must be visible to the sort. An existing link is unhidden;
            // otherwise the column is copied from the input's links. A name found in neither is
            // skipped without error.
            for (const std::string& F : Lists.Fields) {
                if (FindFieldLink(F, No)) {
                    FieldLinks[static_cast<std::size_t>(No)].Hidden = false;
                    continue;
                }
                std::int32_t InNo = -1;
                if (!In.FindFieldLink(F, InNo)) continue;
                AddInputFieldLink(InNo, false);
                FieldLinks.back().Hidden = false;
            }
            // The projection now owns the sort, and the base Open below applies it to the
            // materialised result.
            OrderBy = std::move(Lists);
        }
    }
    TKVRAO::Open(AOpenResult, OuterAO, OuterCursor);
}

bool TKVRAOTableExpr::SetTopRowCount(std::int64_t FirstRow, std::int64_t Count) {
    // The base records the window first, and the input is asked only if the base took it.
    const bool Taken = TKVRAO::SetTopRowCount(FirstRow, Count);
    // The input may apply the window while it produces its rows; then they are the window already. Not
    // under a condition of this operator, which would drop rows of the window afterwards.
    if (Taken && !Where && Left && Left->SetTopRowCount(FirstRow, Count)) TopFirstRow = 1;
    return Taken;
}

TKVRAOSQLTopRowCount::TKVRAOSQLTopRowCount(std::unique_ptr<TKVRAO> Input) {
    Init(std::move(Input), nullptr, std::string(), std::string());
    Materialized = false;
    AddInputColumnLinks();
}

bool TKVRAOSQLTopRowCount::SetTopRowCount(std::int64_t FirstRow, std::int64_t Count) {
    const bool Taken = TKVRAO::SetTopRowCount(FirstRow, Count);
    // No condition sits here, so the input is always asked when it exists; TopFirstRow is reset
    // only when both this operator and the input took the window.
    if (Left && Left->SetTopRowCount(FirstRow, Count) && Taken) TopFirstRow = 1;
    return Taken;
}
