#pragma once
// The operators at the ends of a SELECT block's tree: the base table, the projection that computes a
// select list over one input, and the operator that holds a block's TOP window.
//
// A base-table operator's result table is the table component it reads; it never copies rows. Everything
// asked of it is handed to that component: its condition becomes the component's filter, its sort an index
// the component reads in, DISTINCT the component's walk over distinct keys, its select list the component's
// projection. A query whose tree is this one operator therefore edits the table itself.
// The table's fields each get a link, hidden until a select list, a sort or a join names the field.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/sql/KVRRelationalAlgebra.h"

class TKVRDatabase;

class TKVRAOTable : public TKVRAO {
public:
    // Table is the closed table component of the reference; it is opened here (10303 when it cannot be)
    // and lives with the operator. Database is the work database the table was reached through, not owned.
    TKVRAOTable(std::string ATableName, std::string AAlias, TKVRDatabase* ADatabase,
                host::TComponentPtr<TKVRTable> Table);

    void Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) override;
    // Each qualifier must name this table (30327); an all-fields item shows every field; otherwise the
    // table shows the selected fields under their aliases, in select-list order.
    void BindSelectList(TKVRFields& Items, bool ADistinct) override;
    // Hands the ORDER BY lists over (true) when the table has no index set and none serves them, so that
    // the projection above sorts its own copy.
    bool TakeOrderByIndex(TKVRSortLists& Lists);

    TKVRDatabase* BaseDatabase = nullptr;
};

// A projection: computes its select list over one input and materialises it. Over a base table it takes
// an ORDER BY the table cannot serve with an existing index.
class TKVRAOTableExpr : public TKVRAO {
public:
    explicit TKVRAOTableExpr(std::unique_ptr<TKVRAO> Input);

    void InternalFirst() override { Left->First(); }
    void InternalNext() override { Left->Next(); }
    bool InternalEof() override { return Left->Eof(); }
    std::int64_t InternalRecordCount() override { return Left ? Left->RecordCount() : TKVRAO::InternalRecordCount(); }
    void Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) override;
    // The window is handed to the input as well when this operator has no condition; when the input
    // applies it, this operator keeps only the count.
    bool SetTopRowCount(std::int64_t FirstRow, std::int64_t Count) override;
};

// The TOP window of a SELECT block over one input.
class TKVRAOSQLTopRowCount : public TKVRAO {
public:
    explicit TKVRAOSQLTopRowCount(std::unique_ptr<TKVRAO> Input);

    void InternalFirst() override { Left->First(); }
    void InternalNext() override { Left->Next(); }
    bool InternalEof() override { return Left->Eof(); }
    std::int64_t InternalRecordCount() override { return Left ? Left->RecordCount() : TKVRAO::InternalRecordCount(); }
    bool SetTopRowCount(std::int64_t FirstRow, std::int64_t Count) override;
};
