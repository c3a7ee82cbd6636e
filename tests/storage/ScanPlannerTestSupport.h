#pragma once
// A table, its model and a stand-in filter expression for tests of filtered navigation and the scan planner.
//
// TPlannerTable: INTEGER columns ID, A, B, C (field numbers 0 .. 3; A, B and C sometimes NULL) under the
// indexes
//   IA (A)   IBC (B DESC, C)   IAB (A, B)   UID (ID, unique)
// of the record-table engine of RecordTableTestSupport.h, whose record store also logs the records it reads.
// Every write goes through a writer cursor and into the model, which keeps the live rows in storage order.
//
// The model orders rows as an index does: column by column, NULL lowest, a descending column reversed, ties
// by record ID; TRestrictions says what a cursor lets through (key range, filter expression, callback,
// distinct) and Visible lists it in the cursor's order.
//
// TStubExpression: a filter of "column op value" nodes, ANDed, where a NULL compares lowest as in keys (so
// "A < 5" holds for a NULL A, "A > NULL" means A is not NULL), and an optional residual test no index
// answers. As the expression engine does, it derives one index condition per node for every index that
// starts with the node's column, extends an equality on a multi-column index with equalities on the
// following columns, lends its nodes to those conditions and, while the planner holds them, tests only the
// nodes it still has. Its conditions accept exactly what their nodes accept, so a scan that runs over a
// condition and one that tests its nodes must agree.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace scanplannertest {

using recordtabletest::TMemRecordManager;
using recordtabletest::TRecordCursor;
using recordtabletest::TRecordTable;
using recordtabletest::TRecordWorld;

// ---- values and rows ------------------------------------------------------------------------------------------------

using TValue = std::optional<std::int32_t>;  // nullopt = NULL
constexpr std::int32_t ColumnCount = 4;
enum TColumn : std::int32_t { colID = 0, colA = 1, colB = 2, colC = 3 };
inline const char* ColumnName(std::int32_t Column) {
    static const char* const Names[ColumnCount] = {"ID", "A", "B", "C"};
    return Names[Column];
}
// A record's values, or a key's (only its leading index columns count).
using TValues = std::array<TValue, ColumnCount>;

// NULL lowest.
inline int CompareValues(const TValue& X, const TValue& Y) {
    if (!X || !Y) return X ? 1 : Y ? -1 : 0;
    return *X < *Y ? -1 : *X > *Y ? 1 : 0;
}

inline std::string ValueText(const TValue& V) { return V ? std::to_string(*V) : "NULL"; }

struct TRow {
    TKVRRecordID RecordID;
    TValues V;
};

// ---- indexes --------------------------------------------------------------------------------------------------------

struct TIndexShape {
    const char* Name;
    std::vector<std::pair<TColumn, bool>> Columns;  // column, descending
    bool Unique;
};

inline const std::vector<TIndexShape>& IndexShapes() {
    static const std::vector<TIndexShape> Shapes = {
        {"IA", {{colA, false}}, false},
        {"IBC", {{colB, true}, {colC, false}}, false},
        {"IAB", {{colA, false}, {colB, false}}, false},
        {"UID", {{colID, false}}, true},
    };
    return Shapes;
}
constexpr std::int32_t ixA = 0, ixBC = 1, ixAB = 2, ixID = 3;

// The order of two value sets over the first Count columns of the index, in index order.
inline int CompareKeys(const TIndexShape& Index, const TValues& X, const TValues& Y, std::int32_t Count) {
    for (std::int32_t c = 0; c < Count && c < std::int32_t(Index.Columns.size()); ++c) {
        const auto [Column, Descending] = Index.Columns[std::size_t(c)];
        const int Rc = CompareValues(X[Column], Y[Column]);
        if (Rc != 0) return Descending ? -Rc : Rc;
    }
    return 0;
}

// Whether a key that compares Rc with a condition's key (index order) satisfies the condition's operator.
inline bool Satisfies(TKVRScanOperator Op, int Rc) {
    switch (Op) {
        case soEqual: return Rc == 0;
        case soBefore: return Rc < 0;
        case soAfter: return Rc > 0;
        case soBeforeOrEqual: return Rc <= 0;
        case soAfterOrEqual: return Rc >= 0;
        default: return false;
    }
}

inline const char* ScanOperatorText(TKVRScanOperator Op) {
    switch (Op) {
        case soEqual: return "=";
        case soBefore: return "<";
        case soAfter: return ">";
        case soBeforeOrEqual: return "<=";
        case soAfterOrEqual: return ">=";
        default: return "none";
    }
}

// ---- record buffers -------------------------------------------------------------------------------------------------

inline TValue ReadValue(const TKVRCursor& Cursor, const std::uint8_t* Record, std::int32_t Column) {
    if (IsBitSet(Column, Record)) return std::nullopt;
    std::int32_t V;
    std::memcpy(&V, Record + Cursor.FieldDefs.GetFieldDef(Column).MemoryOffset, sizeof V);
    return V;
}

inline TValues ReadValues(const TKVRCursor& Cursor, const std::uint8_t* Record) {
    TValues V;
    for (std::int32_t c = 0; c < ColumnCount; ++c) V[std::size_t(c)] = ReadValue(Cursor, Record, c);
    return V;
}

inline void WriteValue(TKVRCursor& Cursor, std::uint8_t* Buffer, std::int32_t Column, const TValue& Value) {
    TKVRVariant V;
    if (Value) V.SetAsInteger(*Value);
    Cursor.SetFieldValue(V, Column, true, Buffer);
}

// A key buffer of the cursor's layout (KeyBufferSize bytes) holding Values: the buffer a key range or a
// FindKey takes.
class TKeyBuffer {
public:
    TKeyBuffer(TKVRCursor& Cursor, const TValues& Values) : FBytes(std::size_t(Cursor.KeyBufferSize)) {
        Cursor.InitKeyBuffer(FBytes.data());
        for (std::int32_t c = 0; c < ColumnCount; ++c) WriteValue(Cursor, FBytes.data(), c, Values[std::size_t(c)]);
    }
    std::uint8_t* Data() { return FBytes.data(); }

private:
    std::vector<std::uint8_t> FBytes;
};

// ---- the table ------------------------------------------------------------------------------------------------------

// The in-memory record store, remembering which records it copied out since the log was last cleared.
class TReadLoggingRecords : public TMemRecordManager {
public:
    using TMemRecordManager::TMemRecordManager;
    void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request) override {
        TMemRecordManager::GetRecord(SessionID, Request);
        if (Request.Result == grrOK) Log.push_back(Request.RecordID);
    }
    std::vector<TKVRRecordID> Log;
};

class TPlannerTable {
public:
    // Count rows of seeded random values (ID unique, out of storage order), then about one in ten deleted,
    // so that storage order has gaps.
    TPlannerTable(std::uint32_t Seed, std::int32_t Count) {
        TKVRFieldDefs Fields;
        for (std::int32_t c = 0; c < ColumnCount; ++c) recordtabletest::AddField(Fields, ColumnName(c), dtInteger);
        TKVRIndexDefs Indexes;
        for (const TIndexShape& Shape : IndexShapes()) {
            std::vector<std::string> Columns;
            for (const auto& [Column, Descending] : Shape.Columns)
                Columns.push_back(std::string(ColumnName(Column)) + (Descending ? " DESC" : ""));
            recordtabletest::AddIndex(Indexes, Shape.Name, Columns, Shape.Unique);
        }
        FTable = &World.MakeTable("T", Fields, Indexes);
        FTable->RecordManager = std::make_unique<TReadLoggingRecords>(FTable->GetRecordBufferSize());
        FWriter = &World.Open(*FTable);
        std::mt19937 Rng(Seed);
        std::vector<TKVRRecordID> Inserted;
        for (std::int32_t i = 0; i < Count; ++i) {
            TValues V;
            V[colID] = (i * 37) % 1009 + 1;
            V[colA] = RandomValue(Rng, colA);
            V[colB] = RandomValue(Rng, colB);
            V[colC] = RandomValue(Rng, colC);
            Inserted.push_back(Insert(V));
        }
        for (const TKVRRecordID& ID : Inserted)
            if (Rng() % 10 == 0) Delete(ID);
    }
    TPlannerTable(const TPlannerTable&) = delete;
    TPlannerTable& operator=(const TPlannerTable&) = delete;

    // Values of column Column as the table holds them: NULL about one in twelve.
    static TValue RandomValue(std::mt19937& Rng, std::int32_t Column) {
        if (Rng() % 12 == 0) return std::nullopt;
        switch (Column) {
            case colA: return std::int32_t(Rng() % 10);
            case colB: return std::int32_t(Rng() % 8);
            case colC: return std::int32_t(Rng() % 6);
            default: return std::int32_t(Rng() % 1009 + 1);
        }
    }

    TRecordTable& Table() const { return *FTable; }
    TReadLoggingRecords& Records() const { return static_cast<TReadLoggingRecords&>(*FTable->RecordManager); }
    const std::vector<TRow>& Rows() const { return FRows; }
    TRecordCursor& Open() { return World.Open(*FTable); }

    const TRow* Find(const TKVRRecordID& RecordID) const {
        for (const TRow& R : FRows)
            if (R.RecordID == RecordID) return &R;
        return nullptr;
    }
    // The ID column of a record, -1 for one the model does not hold.
    std::int32_t IDOf(const TKVRRecordID& RecordID) const {
        const TRow* R = Find(RecordID);
        return R && R->V[colID] ? *R->V[colID] : -1;
    }

    // Writes through the writer cursor, kept in the model.
    TKVRRecordID Insert(const TValues& V) {
        Fill(V);
        const TKVRRecordID RecordID = FWriter->InsertRow();
        FRows.push_back({RecordID, V});
        return RecordID;
    }
    void Update(const TKVRRecordID& RecordID, const TValues& V) {
        FWriter->EditRow(RecordID);
        Fill(V);
        FWriter->PostRow();
        for (TRow& R : FRows)
            if (R.RecordID == RecordID) R.V = V;
    }
    void Delete(const TKVRRecordID& RecordID) {
        FWriter->DeleteRow(RecordID);
        FRows.erase(std::find_if(FRows.begin(), FRows.end(), [&](const TRow& R) { return R.RecordID == RecordID; }));
    }

    TRecordWorld World;

private:
    void Fill(const TValues& V) {
        FWriter->Clear();
        for (std::int32_t c = 0; c < ColumnCount; ++c)
            WriteValue(*FWriter, FWriter->CurrentRecord, c, V[std::size_t(c)]);
    }

    TRecordTable* FTable = nullptr;
    TRecordCursor* FWriter = nullptr;
    std::vector<TRow> FRows;  // live rows, storage order
};

// ---- the stand-in filter expression ---------------------------------------------------------------------------------

enum TCompare : std::uint8_t { cmEqual, cmLess, cmLessOrEqual, cmGreater, cmGreaterOrEqual };

// The index order's operator for a comparison on a column that runs as Descending says.
inline TKVRScanOperator ScanOperatorOf(TCompare Op, bool Descending) {
    switch (Op) {
        case cmEqual: return soEqual;
        case cmLess: return Descending ? soAfter : soBefore;
        case cmLessOrEqual: return Descending ? soAfterOrEqual : soBeforeOrEqual;
        case cmGreater: return Descending ? soBefore : soAfter;
        default: return Descending ? soBeforeOrEqual : soAfterOrEqual;
    }
}

// "Column Op Value", NULL lowest.
struct TStubNode {
    TColumn Column;
    TCompare Op;
    TValue Value;

    bool Accepts(const TValues& Row) const {
        return Satisfies(ScanOperatorOf(Op, false), CompareValues(Row[Column], Value));
    }
    std::string Text() const {
        return std::string(ColumnName(Column)) + " " + ScanOperatorText(ScanOperatorOf(Op, false)) + " " +
               ValueText(Value);
    }
};

class TStubExpression : public IKVRCursorExpression, public IKVRScanExpression {
public:
    using TResidual = std::function<bool(const TValues&)>;

    // Cursor gives the record layout the conditions' keys are written in.
    TStubExpression(TKVRCursor& Cursor, std::vector<TStubNode> Nodes, TResidual Residual = {},
                    std::string ResidualText = {})
        : FCursor(Cursor), FResidual(std::move(Residual)), FResidualText(std::move(ResidualText)) {
        for (const TStubNode& N : Nodes) FNodes.push_back({N, true});
    }

    // The model: every node and the residual, whatever the planner holds.
    bool Accepts(const TValues& Row) const {
        for (const auto& N : FNodes)
            if (!N.Node.Accepts(Row)) return false;
        return !FResidual || FResidual(Row);
    }
    std::string Text() const {
        std::string S;
        for (const auto& N : FNodes) S += (S.empty() ? "" : " AND ") + N.Node.Text();
        if (FResidual) S += (S.empty() ? "" : " AND ") + FResidualText;
        return S.empty() ? "(nothing)" : S;
    }
    // Every node is back in the expression, none came back twice and none that was not its own.
    bool AllNodesHome() const {
        return GivenBackTwice == 0 && ForeignNodes == 0 &&
               std::all_of(FNodes.begin(), FNodes.end(), [](const auto& N) { return N.Held; });
    }
    std::int32_t HeldCount() const {
        return std::int32_t(std::count_if(FNodes.begin(), FNodes.end(), [](const auto& N) { return N.Held; }));
    }

    // RemoveConditionNodes raises after lending this many nodes in one call; -1 never.
    std::int32_t FailRemoveAfter = -1;
    static constexpr std::int32_t InjectedRemoveFault = 4344;
    std::int32_t GivenBackTwice = 0;
    std::int32_t ForeignNodes = 0;
    std::int32_t NodesLent = 0;        // taken out by the planner, over the expression's life
    std::int64_t Evaluations = 0;      // GetBooleanValue calls

    // ---- IKVRCursorExpression ---------------------------------------------------------------------------------------
    void BindToCursor(TKVRCursor*, TKVRAO*, TKVRCursor*) override {}
    bool IsEmpty() const override { return !FResidual && HeldCount() == 0; }
    void SetRecordBuffer(const std::uint8_t* Buffer, bool) override { FRecord = Buffer; }
    bool GetBooleanValue() override {
        ++Evaluations;
        const TValues Row = ReadValues(FCursor, FRecord);
        for (const auto& N : FNodes)
            if (N.Held && !N.Node.Accepts(Row)) return false;
        return !FResidual || FResidual(Row);
    }
    IKVRScanExpression& GetScanExpression() override { return *this; }
    bool DependsOnRecordOnly() const override { return true; }

    // ---- IKVRScanExpression -----------------------------------------------------------------------------------------
    void AddScanConditions(const IKVRScanIndexDefs& IndexDefs, TKVRScanSearchConditionArray& Conditions,
                           std::int32_t) override {
        for (auto& N : FNodes)
            for (std::int32_t P = 0; P < IndexDefs.GetIndexCount(); ++P) {
                const std::int32_t IndexID = IndexDefs.GetIndexID(P);
                if (IndexDefs.GetIndexColumnCount(IndexID) < 1) continue;
                const TKVRScanIndexColumn First = IndexDefs.GetIndexColumn(IndexID, 0);
                if (FieldOf(First) != N.Node.Column) continue;
                TKVRScanSearchCondition C;
                C.AllocKeyBuffer(FCursor.RecordBufferSize);
                FCursor.InitKeyBuffer(C.KeyBuffer());
                C.IndexID = IndexID;
                C.IsIndexCondition = true;
                C.Operator = ScanOperatorOf(N.Node.Op, First.Descending);
                AddKeyColumn(C, N);
                Conditions.AddCondition(C);
            }
    }
    bool ExtendScanCondition(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs& IndexDefs) override {
        const std::int32_t Next = Condition.KeyFieldCount;
        if (!Condition.IsIndexCondition || Condition.Operator != soEqual ||
            Next >= IndexDefs.GetIndexColumnCount(Condition.IndexID))
            return false;
        const std::int32_t Column = FieldOf(IndexDefs.GetIndexColumn(Condition.IndexID, Next));
        for (std::int32_t c = 0; c < Next; ++c)
            if (FieldOf(IndexDefs.GetIndexColumn(Condition.IndexID, c)) == Column) return false;
        for (auto& N : FNodes) {
            if (N.Node.Column != Column || N.Node.Op != cmEqual || IsLentTo(Condition, N)) continue;
            AddKeyColumn(Condition, N);
            return true;
        }
        return false;
    }
    void RemoveConditionNodes(TKVRScanSearchConditionArray& Conditions, std::int32_t First, std::int32_t Second,
                              TKVRConditionNodes& Removed) override {
        std::int32_t Taken = 0;
        for (const std::int32_t At : {First, Second == First ? -1 : Second}) {
            if (At < 0 || At >= Conditions.Count()) continue;
            for (const auto& [Owner, Node] : Conditions[At]->SourceNodes) {
                if (Owner != this) continue;
                THeldNode* N = Lookup(Node);
                if (!N || !N->Held) continue;
                if (FailRemoveAfter >= 0 && Taken == FailRemoveAfter)
                    throw EKVRException(InjectedRemoveFault, "injected node removal fault");
                Removed.emplace_back(this, Node);
                N->Held = false;
                ++Taken;
                ++NodesLent;
            }
        }
    }
    void AddConditionNode(TKVRExprNode* Node) override {
        THeldNode* N = Lookup(Node);
        if (!N) ++ForeignNodes;
        else if (N->Held) ++GivenBackTwice;
        else N->Held = true;
    }

private:
    struct THeldNode {
        TStubNode Node;
        bool Held;
    };

    // A node's identity in a condition: its place in FNodes, which never moves.
    TKVRExprNode* Identity(THeldNode& N) { return reinterpret_cast<TKVRExprNode*>(&N); }
    THeldNode* Lookup(TKVRExprNode* Node) {
        for (auto& N : FNodes)
            if (Identity(N) == Node) return &N;
        return nullptr;
    }
    bool IsLentTo(const TKVRScanSearchCondition& C, THeldNode& N) {
        return std::any_of(C.SourceNodes.begin(), C.SourceNodes.end(),
                           [&](const auto& P) { return P.first == this && P.second == Identity(N); });
    }
    std::int32_t FieldOf(const TKVRScanIndexColumn& Column) const {
        return FCursor.FieldDefs.IndexOfName(Column.FieldName);
    }
    void AddKeyColumn(TKVRScanSearchCondition& C, THeldNode& N) {
        WriteValue(FCursor, C.KeyBuffer(), N.Node.Column, N.Node.Value);
        ++C.KeyFieldCount;
        C.AddSourceNode(this, Identity(N));
    }

    TKVRCursor& FCursor;
    std::vector<THeldNode> FNodes;  // sized once: conditions name nodes by address
    TResidual FResidual;
    std::string FResidualText;
    const std::uint8_t* FRecord = nullptr;
};

// ---- the filter callback --------------------------------------------------------------------------------------------

// What a cursor's FilterRecordCallback tests, and what it saw: during a scan the candidate is the cursor's
// CurrentRecord with its record ID at BookmarkOffset, which it checks against the model while CheckBookmarks.
struct TCallbackFilter {
    std::function<bool(const TValues&)> Test;
    std::string Text;
    const TPlannerTable* Table = nullptr;
    bool CheckBookmarks = true;
    std::int64_t Calls = 0;
    std::int32_t WrongBookmarks = 0;

    static bool Callback(void* Data, TKVRCursor& Cursor) {
        auto& F = *static_cast<TCallbackFilter*>(Data);
        ++F.Calls;
        const TValues Row = ReadValues(Cursor, Cursor.CurrentRecord);
        if (F.CheckBookmarks && F.Table) {
            const TKVRRecordID Bookmark = TKVRRecordID::Load(Cursor.CurrentRecord + Cursor.BookmarkOffset);
            const TRow* R = F.Table->Find(Bookmark);
            if (!R || R->V != Row) ++F.WrongBookmarks;
        }
        return F.Test(Row);
    }
    void Attach(TKVRCursor& Cursor) {
        Cursor.FilterRecordCallback = &TCallbackFilter::Callback;
        Cursor.FilterRecordData = this;
    }
};

// ---- what a cursor lets through -------------------------------------------------------------------------------------

struct TBound {
    TValues Key;
    std::int32_t Count = 1;  // leading index columns
    bool Exclusive = false;
};

struct TRestrictions {
    std::int32_t Index = -1;  // into IndexShapes(); -1 storage order
    std::optional<TBound> Start, End;
    std::int32_t Distinct = 0;
    const TStubExpression* Filter = nullptr;
    TCallbackFilter* Callback = nullptr;

    bool InRange(const TValues& Row) const {
        if (Index < 0) return true;
        const TIndexShape& I = IndexShapes()[std::size_t(Index)];
        if (Start) {
            const int Rc = CompareKeys(I, Row, Start->Key, Start->Count);
            if (Start->Exclusive ? Rc <= 0 : Rc < 0) return false;
        }
        if (End) {
            const int Rc = CompareKeys(I, Row, End->Key, End->Count);
            if (End->Exclusive ? Rc >= 0 : Rc > 0) return false;
        }
        return true;
    }
    bool Passes(const TValues& Row) const {
        return InRange(Row) && (!Filter || Filter->Accepts(Row)) && (!Callback || Callback->Test(Row));
    }
    std::string Text() const {
        std::ostringstream S;
        S << "order " << (Index < 0 ? "storage" : IndexShapes()[std::size_t(Index)].Name);
        auto Key = [&](const TBound& B) {
            std::string K;
            for (std::int32_t c = 0; c < B.Count; ++c)
                K += (c ? "," : "") + ValueText(B.Key[IndexShapes()[std::size_t(Index)].Columns[std::size_t(c)].first]);
            return "(" + K + ")" + (B.Exclusive ? " exclusive" : " inclusive");
        };
        if (Start) S << "; range start " << Key(*Start);
        if (End) S << "; range end " << Key(*End);
        if (Distinct) S << "; distinct over " << Distinct;
        if (Filter) S << "; filter " << Filter->Text();
        if (Callback) S << "; callback " << Callback->Text;
        return S.str();
    }
};

// The rows of Table in the order of index Index (storage order for -1), ties by record ID.
inline std::vector<const TRow*> InOrder(const TPlannerTable& Table, std::int32_t Index) {
    std::vector<const TRow*> Out;
    for (const TRow& R : Table.Rows()) Out.push_back(&R);
    if (Index >= 0) {
        const TIndexShape& I = IndexShapes()[std::size_t(Index)];
        std::stable_sort(Out.begin(), Out.end(), [&](const TRow* X, const TRow* Y) {
            const int Rc = CompareKeys(I, X->V, Y->V, std::int32_t(I.Columns.size()));
            return Rc != 0 ? Rc < 0 : X->RecordID < Y->RecordID;
        });
    }
    return Out;
}

// What a cursor with restrictions R shows, in its order: of each run of passing rows with equal keys over
// the distinct columns, the first.
inline std::vector<const TRow*> Visible(const TPlannerTable& Table, const TRestrictions& R) {
    std::vector<const TRow*> Out;
    for (const TRow* Row : InOrder(Table, R.Index)) {
        if (!R.Passes(Row->V)) continue;
        if (R.Distinct > 0 && !Out.empty() &&
            CompareKeys(IndexShapes()[std::size_t(R.Index)], Out.back()->V, Row->V, R.Distinct) == 0)
            continue;
        Out.push_back(Row);
    }
    return Out;
}

inline std::vector<std::int32_t> IDsOf(const std::vector<const TRow*>& Rows) {
    std::vector<std::int32_t> Out;
    for (const TRow* R : Rows) Out.push_back(*R->V[colID]);
    return Out;
}

// Gives the cursor the restrictions R describes for the object's life: its index, the key range (whose key
// buffers the object holds), distinct navigation, Filter (as the cursor's prepared filter when AsPrepared,
// else as its own Filter, taken back unfreed at the end) and R's callback. Filter and callback stay the
// caller's. The cursor's bitmap is dropped on the way in and out.
class TCursorRestrictions {
public:
    TCursorRestrictions(TRecordCursor& Cursor, const TRestrictions& R, TStubExpression* Filter, bool AsPrepared)
        : FCursor(Cursor) {
        Cursor.SetIndexName(R.Index < 0 ? "" : IndexShapes()[std::size_t(R.Index)].Name);
        if (R.Start) FStart = std::make_unique<TKeyBuffer>(Cursor, R.Start->Key);
        if (R.End) FEnd = std::make_unique<TKeyBuffer>(Cursor, R.End->Key);
        Cursor.SetRange(FStart ? FStart->Data() : nullptr, FEnd ? FEnd->Data() : nullptr, R.Start ? R.Start->Count : 0,
                        R.End ? R.End->Count : 0, R.Start && R.Start->Exclusive, R.End && R.End->Exclusive);
        Cursor.DistinctKeyFieldCount = R.Distinct;
        if (Filter && AsPrepared) Cursor.SetPreparedFilter(Filter, nullptr, nullptr);
        if (Filter && !AsPrepared) Cursor.Filter.reset(Filter);
        if (R.Callback) R.Callback->Attach(Cursor);
        Cursor.RecordBitmap.reset();
    }
    // The cursor as it was opened; an owned filter is handed back to the caller, not freed.
    ~TCursorRestrictions() {
        (void)FCursor.Filter.release();
        FCursor.PreparedFilter = nullptr;
        FCursor.FilterRecordCallback = nullptr;
        FCursor.FilterRecordData = nullptr;
        FCursor.ClearRange();
        FCursor.DistinctKeyFieldCount = 0;
        FCursor.RecordBitmap.reset();
        FCursor.SetIndexName("");
    }
    TCursorRestrictions(const TCursorRestrictions&) = delete;
    TCursorRestrictions& operator=(const TCursorRestrictions&) = delete;

private:
    TRecordCursor& FCursor;
    std::unique_ptr<TKeyBuffer> FStart, FEnd;
};

}  // namespace scanplannertest
