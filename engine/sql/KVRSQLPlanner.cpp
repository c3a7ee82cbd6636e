// Planning and running the statements that produce rows. A parsed query becomes a tree of relational
// operators, built by rules in a fixed order (no cost model):
//
//   1. the FROM tree: a base table, a derived table (its own tree) or a join of two references; a FROM list
//      joins its references left-deep, each next one chosen by the WHERE equalities it has with the tables
//      joined so far (written order when none has), those equalities becoming merge keys;
//   2. a projection over a single base table when the select list computes a value, or under a grouping
//      when a GROUP BY item names a computed column by its alias;
//   3. WHERE, each AND part sunk to the lowest operator that has all its columns (never into the inputs
//      of an outer join); a part that holds ROWNUM or RAND stays on the top of the FROM tree, so it counts
//      or draws for the rows of the whole FROM clause;
//   4. the grouping, the select list, HAVING (at the grouping), ORDER BY, what is left of WHERE, TOP;
//   5. without RequestLive, a copy of a single base table, so a query that could be live is read-only.
// A query whose tree stays one base table is live: its result is the table component itself, WHERE its
// filter and ORDER BY its index.
//
// Running a statement locks the base tables for reading while the tree is opened (which materialises
// every operator with inputs) and copies the result into the INTO table when the tree did not make that
// table itself. Sub-queries run through the same code, re-planned for every run (a correlated one for every
// row of its enclosing query).

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRMergeOperators.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/sql/KVRTableOperators.h"
#include "engine/storage/KVRCursor.h"
#include "host/HostDefs.h"
#include "platform/SystemPolicy.h"

namespace {

std::atomic<std::int64_t> GSubqueryRuns{0};

bool InMemoryQuery(IKVRQuery* Query) { return Query && Query->QueryInMemory(); }

bool IsEmptyCondition(const std::unique_ptr<TKVRExpression>& E) { return !E || E->IsEmpty(); }

bool IsOuterKind(TKVRJoinKind Kind) { return Kind == jkLeft || Kind == jkRight || Kind == jkFull; }

// The name a reference answers to in qualified column references: its alias, else its table name.
const std::string& QualifierOf(const TKVRTableReference& R) { return R.Alias.empty() ? R.TableName : R.Alias; }

// The qualifiers of the tables and derived tables inside R, in written order, appended to Out; false when
// one has none or repeats one already there (then "q.*" items cannot stand for "*").
bool CollectQualifiers(const TKVRTableReference& R, std::vector<std::string>& Out) {
    if (R.Kind == rkJoin) return CollectQualifiers(*R.Left, Out) && CollectQualifiers(*R.Right, Out);
    const std::string& Q = QualifierOf(R);
    if (Q.empty()) return false;
    for (const std::string& O : Out)
        if (host::SameName(O, Q)) return false;
    Out.push_back(Q);
    return true;
}

// Joins B to A with AND (either may be nil).
void AndInto(std::unique_ptr<TKVRExpression>& A, std::unique_ptr<TKVRExpression> B) {
    if (IsEmptyCondition(B)) return;
    if (IsEmptyCondition(A)) {
        A = std::move(B);
        return;
    }
    A->AndWith(*B);
}

// Every link of the projection becomes a shown column after those of its select list, so that a grouping
// above it can read and aggregate any column of the input, not only the selected ones.
void ShowEveryColumn(TKVRAO& P) {
    std::vector<std::int32_t> All;
    P.FindField("*", "", true, &All, false, false);
    for (std::int32_t I : All) {
        if (std::find(P.VisibleFields.begin(), P.VisibleFields.end(), I) != P.VisibleFields.end()) continue;
        TKVRFieldLink& L = P.FieldLinks[static_cast<std::size_t>(I)];
        L.Hidden = false;
        if (L.DisplayName.empty()) L.DisplayName = L.Name;
        P.VisibleFields.push_back(I);
    }
}

// Every field E reads through AO becomes a shown column of the input that has it, down to the base
// tables: an input that materialises keeps only its shown columns, and a hidden column that a condition or
// computed column of AO names would be gone when AO reads it. AO's own columns stay as they are: what AO
// stores is its select list's business.
void ShowFieldsOf(TKVRExpression* E, TKVRAO& AO) {
    if (!E || !E->Root) return;
    std::vector<TKVRExprNode*> Pending{E->Root.get()};
    while (!Pending.empty()) {
        TKVRExprNode* N = Pending.back();
        Pending.pop_back();
        if (auto* F = dynamic_cast<TKVRExprNodeField*>(N)) {
            if (F->OuterReference || F->Scope == TKVRExprNodeField::scOuter) continue;
            for (TKVRAO* In : {AO.Left.get(), AO.Right.get()})
                if (In) In->FindField(F->FieldName, F->TableName, true, nullptr, false, false);
            continue;
        }
        // A sub-query's fields are its own statement's.
        if (dynamic_cast<TKVRExprNodeSubquery*>(N)) continue;
        for (auto& C : N->Children) Pending.push_back(C.get());
    }
}

void ShowColumnsRead(TKVRAO& AO) {
    if (AO.IsBaseTable) return;  // a base table's condition is its filter: it reads the table's records
    ShowFieldsOf(AO.Where.get(), AO);
    if (auto* J = dynamic_cast<TKVRAOJoin*>(&AO)) ShowFieldsOf(J->Residue.get(), AO);
    for (TKVRFieldLink& L : AO.FieldLinks)
        if (L.Expression && (!L.IsAggregated || AO.IsGroupBy())) ShowFieldsOf(L.Expression.get(), AO);
    for (TKVRAO* In : {AO.Left.get(), AO.Right.get()})
        if (In) ShowColumnsRead(*In);
}

// Gives the links of Join, the top of a FROM list joined in another order than written, the names the
// written order gives them: a name repeated among the tables keeps its plain form on the first table that
// has it and grows a suffix on the later ones (a, a_1, a_12 ...), so "*" names the same columns whatever
// order the tables were joined in.
void NameInWrittenOrder(TKVRAO& Join, const std::vector<const TKVRAO*>& Written) {
    struct TPlace {
        std::size_t Item;
        std::int32_t Column;
        std::int32_t Link;
    };
    std::vector<TPlace> Places;
    for (std::int32_t I = 0; I < Join.FieldLinkCount(); ++I) {
        // Down the chain of joins to the FROM item the column comes from.
        const TKVRAO* Source = Join.FieldLinks[static_cast<std::size_t>(I)].SourceAO;
        std::int32_t No = Join.FieldLinks[static_cast<std::size_t>(I)].SourceFieldNo;
        auto At = Written.end();
        while (Source && (At = std::find(Written.begin(), Written.end(), Source)) == Written.end()) {
            if (No < 0 || No >= Source->FieldLinkCount()) return;
            const TKVRFieldLink& L = Source->FieldLinks[static_cast<std::size_t>(No)];
            Source = L.SourceAO;
            No = L.SourceFieldNo;
        }
        if (!Source) return;  // a column of no item: leave the names as they are
        Places.push_back({static_cast<std::size_t>(At - Written.begin()), No, I});
    }
    std::sort(Places.begin(), Places.end(), [](const TPlace& A, const TPlace& B) {
        return A.Item != B.Item ? A.Item < B.Item : A.Column < B.Column;
    });
    std::vector<std::string> Taken;
    for (const TPlace& P : Places) {
        std::string Name = Join.GetLinkedFieldName(P.Link, false);
        MakeNameUnique(Name, [&](const std::string& N) {
            for (const std::string& T : Taken)
                if (host::SameName(T, N)) return true;
            return false;
        });
        Taken.push_back(Name);
        Join.FieldLinks[static_cast<std::size_t>(P.Link)].Name = std::move(Name);
    }
}

// Whether AO's result table would hold a column it does not show.
bool StoresUnshownColumns(const TKVRAO& AO) {
    if (AO.VisibleFields.empty()) return false;
    for (std::int32_t I = 0; I < AO.FieldLinkCount(); ++I)
        if (!AO.FieldLinks[static_cast<std::size_t>(I)].Hidden &&
            std::find(AO.VisibleFields.begin(), AO.VisibleFields.end(), I) == AO.VisibleFields.end())
            return true;
    return false;
}

std::unique_ptr<TKVRAO> MakeProjection(std::unique_ptr<TKVRAO> Input) {
    return std::make_unique<TKVRAOTableExpr>(std::move(Input));
}

// ---- a sub-query's rows ----

// The rows of one run, read through the result table's cursor. What a test of the sub-query asks is
// read when it is first asked, and kept: the row count, the first row (whole).
class TSubqueryResult final : public IKVRSubqueryResult {
public:
    explicit TSubqueryResult(TKVRTable& Table) : FTable(Table), FCursor(*Table.Cursor()) {
        if (FCursor.ProjectedFieldDefs.GetCount() == 0) return;
        const TKVRFieldDef& First = FCursor.ProjectedFieldDefs.GetFieldDef(0);
        FKeyFields.push_back(First.GetName());
        FIntegerColumn = IsIntegerType(First.StorageType);
    }
    std::int32_t FieldCount() override { return FCursor.ProjectedFieldDefs.GetCount(); }
    std::int64_t RecordCount() override {
        if (FCount < 0) FCount = FCursor.GetRecordCount();
        return FCount;
    }
    void GetFirstRowValue(std::int32_t I, TKVRVariant& Value) override {
        if (!FFirstRowRead) ReadFirstRow();
        if (I < 0 || static_cast<std::size_t>(I) >= FFirstRow.size()) {
            Value.Clear();
            return;
        }
        Value.Assign(FFirstRow[static_cast<std::size_t>(I)], true);
    }
    bool LocateFirstColumn(const TKVRVariant& Value, bool IgnoreCase) override {
        if (FKeyFields.empty()) return false;
        // Integers against an integer column: from the second probe on (an uncorrelated IN tests every row
        // of its query against one result), a set of the column's values answers without a search.
        if (FIntegerColumn && IsIntegerType(Value.GetStorageType()) && !Value.IsNull()) {
            if (++FIntegerProbes == 2) BuildIntegerSet();
            if (FIntegerSetBuilt) return FIntegers.count(Value.GetAsLargeInt()) > 0;
        }
        FKey.resize(1);
        FKey.front().Assign(Value, false);
        return FCursor.Locate(FKeyFields, FKey, IgnoreCase, false);
    }
    bool LocateByFieldCondition(TKVRExprOperator Operator, const TKVRVariant& Value) override {
        return !FKeyFields.empty() && FCursor.LocateByFieldCondition(FKeyFields.front(), Operator, Value);
    }

private:
    static bool IsIntegerType(TKVRStorageType T) {
        switch (T) {
        case stShortInt: case stSmallInt: case stInteger: case stLargeInt: case stByte: case stWord: case stCardinal:
            return true;
        default:
            return false;
        }
    }
    // No row: every value NULL (nothing kept).
    void ReadFirstRow() {
        FFirstRowRead = true;
        FTable.First();
        if (FTable.Eof()) return;
        FFirstRow.resize(static_cast<std::size_t>(FieldCount()));
        for (std::size_t I = 0; I < FFirstRow.size(); ++I) {
            FTable.GetFieldValue(FFirstRow[I], static_cast<std::int32_t>(I), false);
            FFirstRow[I].Assign(FFirstRow[I], true);  // owned: a later search moves the record buffer
        }
    }
    void BuildIntegerSet() {
        TKVRVariant V;
        for (FTable.First(); !FTable.Eof(); FTable.Next()) {
            FTable.GetFieldValue(V, 0, false);
            if (!V.IsNull()) FIntegers.insert(V.GetAsLargeInt());
        }
        FIntegerSetBuilt = true;
    }

    TKVRTable& FTable;
    TKVRCursor& FCursor;
    std::int64_t FCount = -1;  // -1: not counted yet
    bool FFirstRowRead = false;
    std::vector<TKVRVariant> FFirstRow;  // empty when the result has no row
    std::vector<std::string> FKeyFields;  // the first column, as Locate takes it; empty without columns
    std::vector<TKVRVariant> FKey;
    bool FIntegerColumn = false;
    bool FIntegerSetBuilt = false;
    std::int32_t FIntegerProbes = 0;
    std::unordered_set<std::int64_t> FIntegers;
};

// A parsed sub-select. Planning consumes a statement's conditions, so each request that plans (the
// correlation test, the column type, a run) works on a statement parsed afresh at the sub-select's start.
class TSubselect final : public IKVRSubselect {
public:
    TSubselect(TKVRLexer& Lexer, IKVRQuery* Query)
        : FLexer(Lexer), FQuery(Query), FCommand(Lexer.CurrentCommand()), FToken(Lexer.GetCurrentTokenNo()) {
        FStatement = CreateStatement<TKVRSQLUnion>(Lexer, Query);
    }

    bool AreConditionsApplied(TKVRAO* OuterAO) override {
        TKVRSQLUnion& S = Fresh();
        S.Root = S.BuildOperatorTree(FQuery, true, OuterAO, nullptr, true);
        return S.AreConditionsApplied(OuterAO);
    }
    TKVRDataType GetFirstColumnDataType() override {
        TKVRAO& Root = PlannedAlone();
        return Root.GetFieldDataType(FirstColumn(Root));
    }
    std::int32_t GetFirstColumnSize() override {
        TKVRAO& Root = PlannedAlone();
        return Root.GetFieldSize(FirstColumn(Root));
    }
    IKVRSubqueryResult& Execute(IKVRQuery* Query, TKVRCursor* OuterCursor, TKVRAO* OuterAO) override {
        TKVRSQLUnion& S = Fresh();
        FResult.reset();
        GSubqueryRuns.fetch_add(1, std::memory_order_relaxed);
        bool ReadOnly = true;
        S.Execute(Query, true, true, ReadOnly, OuterAO, OuterCursor);
        TKVRTable* T = S.GetResultTable();
        if (!T || !T->Cursor()) throw EKVRException(errAOSortNoResultTable, "Nil pointer occured");
        FResult = std::make_unique<TSubqueryResult>(*T);
        return *FResult;
    }

private:
    // The statement, parsed again when it has been planned before.
    TKVRSQLUnion& Fresh() {
        if (FUsed) {
            FResult.reset();
            FStatement.reset();
            const TLexerPlace Back(FLexer);
            TLexerPlace::GoTo(FLexer, FCommand, FToken);
            FStatement = CreateStatement<TKVRSQLUnion>(FLexer, FQuery);
        }
        FUsed = true;
        return *FStatement;
    }
    TKVRAO& PlannedAlone() {
        TKVRSQLUnion& S = Fresh();
        S.Root = S.BuildOperatorTree(FQuery, true, nullptr, nullptr, true);
        return *S.Root;
    }
    static std::int32_t FirstColumn(const TKVRAO& Root) {
        const std::int32_t Shown =
            Root.VisibleFields.empty() ? Root.FieldLinkCount() : static_cast<std::int32_t>(Root.VisibleFields.size());
        for (std::int32_t P = 0; P < Shown; ++P) {
            const std::int32_t No = Root.GetVisibleFieldIndex(P);
            if (!Root.FieldLinks[static_cast<std::size_t>(No)].Hidden) return No;
        }
        throw EKVRException::Fmt(errSubqueryFieldCount,
                                 "Subquery must have only one result field, but subquery's FieldCount=%d", {0});
    }

    TKVRLexer& FLexer;
    IKVRQuery* FQuery;
    std::int32_t FCommand;
    std::int32_t FToken;
    bool FUsed = false;
    std::unique_ptr<TKVRSQLUnion> FStatement;
    std::unique_ptr<TSubqueryResult> FResult;  // reads the statement's result: freed first
};

}  // namespace

std::unique_ptr<IKVRSubselect> ParseSubselect(TKVRLexer& Lexer, IKVRQuery* Query) {
    return std::make_unique<TSubselect>(Lexer, Query);
}

std::int64_t SubqueryRunCount() noexcept { return GSubqueryRuns.load(std::memory_order_relaxed); }

// ---- a SELECT block ----------------------------------------------------------------------------------------

class TKVRSQLSelect::TPlanner {
public:
    TPlanner(TKVRSQLSelect& S, IKVRQuery* Q, TKVRAO* OuterAO, TKVRCursor* OuterCursor, bool AllowUnapplied)
        : FS(S), FQuery(Q), FOuterAO(OuterAO), FOuterCursor(OuterCursor), FAllowUnapplied(AllowUnapplied) {}

    std::unique_ptr<TKVRAO> Build(bool RequestLive);

private:
    std::unique_ptr<TKVRAO> BuildReference(TKVRTableReference& R, bool WhereKeys);
    std::unique_ptr<TKVRAO> BuildJoin(TKVRTableReference& R, bool WhereKeys);
    // The comma join of the FROM list; Reordered when a reference was joined before one written earlier.
    std::unique_ptr<TKVRAO> BuildFromList(bool& Reordered);
    // What is left of a FROM item's join conditions: 20270, or with AllowUnapplied a part of WHERE (the
    // statement then reports its conditions unapplied).
    void CheckJoinConditionsPlaced(TKVRTableReference& R);
    // ROWNUM and RAND parts counted or drawn for the rows of AO, after every other part of WHERE below it.
    // A part that reads a column the query does not have (the enclosing row's, while the statement is
    // planned alone) stays in WHERE, unapplied.
    void PlaceRowDependent(std::unique_ptr<TKVRExpression> Parts, TKVRAO* AO) {
        if (!Parts->Root->CanBeResolvedIn(AO, FOuterAO, false, FOuterCursor)) {
            AndInto(FS.Where, std::move(Parts));
            return;
        }
        AO->AddCondition(std::move(Parts));
    }
    // Every column HAVING reads outside an aggregate must be a group column (10342): any other has one
    // value per row, not per group.
    static void CheckGroupColumns(TKVRExpression& Having, TKVRAOGroupBy& G);
    void PushDown(std::unique_ptr<TKVRExpression>& E, TKVRAO* AO, bool Flag, bool Recurse) {
        if (!IsEmptyCondition(E)) E->PushDownConditions(AO, FOuterAO, Flag, Recurse, FOuterCursor);
    }

    TKVRSQLSelect& FS;
    IKVRQuery* FQuery;
    TKVRAO* FOuterAO;
    TKVRCursor* FOuterCursor;
    bool FAllowUnapplied;
    TKVRFields FAllColumns;  // "*" as "q.*" items in written order, for a FROM list joined in another order
};

std::unique_ptr<TKVRAO> TKVRSQLSelect::TPlanner::BuildReference(TKVRTableReference& R, bool WhereKeys) {
    switch (R.Kind) {
    case rkTable: {
        TKVRStatementTable T =
            OpenTable(FQuery, R.DatabaseName, R.TableName, R.Password, R.InMemory || InMemoryQuery(FQuery));
        R.Database = std::move(T.Database);
        TKVRDatabase* Db = R.Database ? R.Database.get() : (FQuery ? FQuery->QueryDatabase() : nullptr);
        return std::make_unique<TKVRAOTable>(R.TableName, R.Alias, Db, std::move(T.Table));
    }
    case rkSubquery: {
        std::unique_ptr<TKVRAO> AO =
            R.Subquery->BuildOperatorTree(FQuery, true, FOuterAO, FOuterCursor, FAllowUnapplied);
        if (!R.Subquery->AreConditionsApplied(FOuterAO)) FS.HasUnappliedSubquery = true;
        AO->Alias = R.Alias;
        return AO;
    }
    case rkJoin:
        break;
    }
    return BuildJoin(R, WhereKeys);
}

std::unique_ptr<TKVRAO> TKVRSQLSelect::TPlanner::BuildJoin(TKVRTableReference& R, bool WhereKeys) {
    const bool Outer = IsOuterKind(R.JoinKind);
    // WHERE removes rows after every join, so its equalities may key only the joins whose rows reach it
    // unpadded: those reached from the top through inner and cross joins.
    const bool InputWhereKeys = WhereKeys && !Outer;
    std::unique_ptr<TKVRAO> L = BuildReference(*R.Left, InputWhereKeys);
    std::unique_ptr<TKVRAO> Rt = BuildReference(*R.Right, InputWhereKeys);

    // The inputs' left-over conditions: parts of inner joins' ON that their own trees could not take (they
    // name a table on this join's other side). An outer join's own ON is its residue, never left over.
    std::unique_ptr<TKVRExpression> InputRest;
    for (TKVRTableReference* In : {R.Left.get(), R.Right.get()})
        if (In->Kind == rkJoin) AndInto(InputRest, std::move(In->On));

    TKVRJoinKind Kind = R.JoinKind;
    TKVRFields LeftKeys, RightKeys;
    std::unique_ptr<TKVRExpression> Own;  // the join's own condition: a residue, or pushed into its tree
    if (R.Natural) {
        Own = std::move(R.On);
    } else if (!R.Using.empty()) {
        for (const std::string& Column : R.Using) {
            LeftKeys.AddField(QualifierOf(*R.Left), Column);
            RightKeys.AddField(QualifierOf(*R.Right), Column);
        }
        Own = std::move(R.On);
    } else if (Kind != jkCross) {
        // Without ON of its own the join takes its keys from its inputs' left-over conditions.
        Own = R.On ? std::move(R.On) : std::move(InputRest);
        if (Own) Own->ExtractJoinFields(L.get(), Rt.get(), LeftKeys, RightKeys);
        if (!Outer && WhereKeys && FS.Where) FS.Where->ExtractJoinFields(L.get(), Rt.get(), LeftKeys, RightKeys);
    } else {
        Own = std::move(R.On);
        // A cross join filtered by an equality of its two sides gives the rows of the inner join on it.
        if (WhereKeys && FS.Where && FS.Where->ExtractJoinFields(L.get(), Rt.get(), LeftKeys, RightKeys) > 0)
            Kind = jkInner;
    }
    std::unique_ptr<TKVRExpression> Residue;
    if (Outer && !IsEmptyCondition(Own)) Residue = std::move(Own);
    const bool HasKeys = LeftKeys.Count() > 0;
    auto J = std::make_unique<TKVRAOJoin>(std::move(L), std::move(Rt), Kind, R.Natural, HasKeys ? &LeftKeys : nullptr,
                                          HasKeys ? &RightKeys : nullptr, std::move(Residue));
    std::unique_ptr<TKVRExpression> Rest = std::move(InputRest);
    if (!Outer) {
        // An inner join's condition filters its rows: each part goes as low into its tree as it can.
        AndInto(Rest, std::move(Own));
        PushDown(Rest, J.get(), false, true);
    }
    R.On = IsEmptyCondition(Rest) ? nullptr : std::move(Rest);
    return J;
}

void TKVRSQLSelect::TPlanner::CheckJoinConditionsPlaced(TKVRTableReference& R) {
    if (R.Kind != rkJoin || IsEmptyCondition(R.On)) return;
    if (!FAllowUnapplied) throw EKVRException(errJoinOnNotApplicable, "ON condition for JOIN is not applicable");
    AndInto(FS.Where, std::move(R.On));
}

void TKVRSQLSelect::TPlanner::CheckGroupColumns(TKVRExpression& Having, TKVRAOGroupBy& G) {
    if (!Having.Root) return;
    std::vector<TKVRExprNode*> Pending{Having.Root.get()};
    while (!Pending.empty()) {
        TKVRExprNode* N = Pending.back();
        Pending.pop_back();
        if (dynamic_cast<TKVRExprNodeAggregated*>(N) || dynamic_cast<TKVRExprNodeSubquery*>(N)) continue;
        auto* F = dynamic_cast<TKVRExprNodeField*>(N);
        if (!F) {
            for (auto& C : N->Children) Pending.push_back(C.get());
            continue;
        }
        if (F->OuterReference) continue;
        std::vector<std::int32_t> Found;
        G.FindField(F->FieldName, F->TableName, false, &Found, true, false);
        if (Found.empty()) continue;  // not a column of the query: what HAVING cannot place raises below
        const TKVRFieldLink& L = G.FieldLinks[static_cast<std::size_t>(Found.front())];
        if (L.IsExpression || L.Expression ||
            std::find(G.GroupKeys.begin(), G.GroupKeys.end(), Found.front()) != G.GroupKeys.end())
            continue;
        throw EKVRException::Fmt(errGroupFieldNotGrouped,
                                 "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', "
                                 "FieldNo = %d, Found field name = '%s'",
                                 {F->TableName, F->FieldName, Found.front(), L.Name});
    }
}

std::unique_ptr<TKVRAO> TKVRSQLSelect::TPlanner::BuildFromList(bool& Reordered) {
    Reordered = false;
    std::vector<std::unique_ptr<TKVRAO>> Items;
    Items.reserve(FS.FromList.size());
    for (auto& R : FS.FromList) {
        Items.push_back(BuildReference(*R, true));
        CheckJoinConditionsPlaced(*R);
    }
    // Joining in another order than written must not change what "*" shows: it becomes "q.*" for each
    // table in written order, which needs a distinct name for every one.
    bool MayReorder = FS.Where != nullptr;
    std::vector<std::string> Qualifiers;
    if (MayReorder && FS.SelectAll)
        for (auto& R : FS.FromList)
            if (!CollectQualifiers(*R, Qualifiers)) MayReorder = false;
    std::vector<const TKVRAO*> Written;  // the items' operators in written order
    for (const auto& It : Items) Written.push_back(It.get());
    std::unique_ptr<TKVRAO> Tree = std::move(Items.front());
    Items.erase(Items.begin());
    while (!Items.empty()) {
        std::size_t Next = 0;
        if (MayReorder)
            for (std::size_t I = 0; I < Items.size(); ++I)
                if (FS.Where->HasJoinEquality(Tree.get(), Items[I].get())) {
                    Next = I;
                    break;
                }
        if (Next != 0) Reordered = true;
        std::unique_ptr<TKVRAO> Right = std::move(Items[Next]);
        Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(Next));
        TKVRFields LeftKeys, RightKeys;
        const bool Keys = FS.Where && FS.Where->ExtractJoinFields(Tree.get(), Right.get(), LeftKeys, RightKeys) > 0;
        Tree = std::make_unique<TKVRAOJoin>(std::move(Tree), std::move(Right), Keys ? jkInner : jkCross, false,
                                            Keys ? &LeftKeys : nullptr, Keys ? &RightKeys : nullptr, nullptr);
    }
    if (Reordered) NameInWrittenOrder(*Tree, Written);
    if (Reordered && FS.SelectAll)
        for (const std::string& Q : Qualifiers) {
            TKVRSelectListItem Item;
            Item.TableName = Q;
            Item.AllFields = true;
            FAllColumns.Add(std::move(Item));
        }
    return Tree;
}

std::unique_ptr<TKVRAO> TKVRSQLSelect::TPlanner::Build(bool RequestLive) {
    FS.ExecQuery = FQuery;
    FS.HasUnappliedSubquery = false;
    FS.Planned = true;

    // The FROM tree.
    bool Reordered = false;
    std::unique_ptr<TKVRAO> Tree;
    if (FS.FromList.size() == 1 && FS.FromList.front()->Kind == rkTable) {
        Tree = BuildReference(*FS.FromList.front(), true);
    } else {
        Tree = BuildFromList(Reordered);
    }
    TKVRAO* const FromTop = Tree.get();
    TKVRFields& Items = FAllColumns.Count() ? FAllColumns : FS.SelectList;

    // Grouping: GROUP BY, or an aggregate in the select list.
    bool Grouping = FS.GroupBy.Count() > 0;
    bool Computed = false;
    for (std::int32_t I = 0; I < Items.Count(); ++I) {
        const TKVRSelectListItem& It = Items[I];
        if (!It.Expression) continue;
        if (It.Expression->IsAggregated()) Grouping = true;
        else Computed = true;
    }
    if (Computed && (Grouping || Tree->IsBaseTable)) {
        if (!Grouping) {
            Tree = MakeProjection(std::move(Tree));
        } else {
            // GROUP BY may name a computed column by its alias: the column is computed below the grouping.
            bool AliasGrouped = false;
            for (std::int32_t I = 0; I < Items.Count() && !AliasGrouped; ++I) {
                const TKVRSelectListItem& It = Items[I];
                if (!It.Expression || It.Duplicate || It.Alias.empty() || It.Expression->IsAggregated()) continue;
                for (std::int32_t G = 0; G < FS.GroupBy.Count() && !AliasGrouped; ++G)
                    AliasGrouped = FS.GroupBy[G].TableName.empty() && host::SameName(FS.GroupBy[G].FieldName, It.Alias);
            }
            if (AliasGrouped) {
                Tree = MakeProjection(std::move(Tree));
                Tree->BindSelectList(Items, false);
                ShowEveryColumn(*Tree);
            }
        }
    }

    // WHERE, as far down as each part goes; ROWNUM and RAND stay on the FROM tree's top (placed below).
    std::unique_ptr<TKVRExpression> RowDependent = FS.Where ? FS.Where->TakeRowDependentParts() : nullptr;
    PushDown(FS.Where, Tree.get(), false, true);
    // Parts that name a computed column of the select list wait for it, above the FROM tree.
    const bool WhereAboveFrom = !IsEmptyCondition(FS.Where);

    TKVRAO* GroupOp = nullptr;
    if (Grouping) {
        auto G = std::make_unique<TKVRAOGroupBy>(std::move(Tree), FS.GroupBy.Count() ? &FS.GroupBy : nullptr, Items);
        GroupOp = G.get();
        Tree = std::move(G);
    }
    if (Tree->SelectListBound) Tree = MakeProjection(std::move(Tree));

    // A live table tests its filter again whenever it is read; ROWNUM and RAND would answer otherwise each
    // time, so such a query is a copy, made once.
    const bool CopyNeeded = (!RequestLive || RowDependent) && Tree->IsBaseTable && FS.TopRowCount < 0;
    Tree->BindSelectList(Items, FS.Distinct && !CopyNeeded);

    // HAVING, with grouping: the top operator, then the grouping and below; aggregates only at the
    // grouping. Without grouping nothing takes it.
    if (!IsEmptyCondition(FS.Having) && GroupOp) {
        CheckGroupColumns(*FS.Having, static_cast<TKVRAOGroupBy&>(*GroupOp));
        PushDown(FS.Having, Tree.get(), true, false);
        PushDown(FS.Having, GroupOp, true, true);
    }
    if (!FAllowUnapplied && !IsEmptyCondition(FS.Having))
        throw EKVRException(errHavingNotApplicable, "'Having' condition is not applicable");
    if (!FS.OrderBy.empty()) ApplyOrderBy(*Tree, FS.OrderBy);
    // What WHERE names among the columns made since (a computed column of the select list).
    if (!IsEmptyCondition(FS.Where)) PushDown(FS.Where, Tree.get(), false, true);
    if (RowDependent) PlaceRowDependent(std::move(RowDependent), WhereAboveFrom && !GroupOp ? Tree.get() : FromTop);
    if (!FAllowUnapplied && !IsEmptyCondition(FS.Where))
        throw EKVRException(errWhereNotApplicable, "Search condition is not applicable");
    if (FS.TopRowCount >= 0) {
        auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(Tree));
        Top->SetTopRowCount(FS.TopFirstRow, FS.TopRowCount);
        Tree = std::move(Top);
    }
    if (CopyNeeded) {
        Tree = MakeProjection(std::move(Tree));
        TKVRFields Shown;
        Tree->BindSelectList(Shown, FS.Distinct);
    }
    ShowColumnsRead(*Tree);
    return Tree;
}

std::unique_ptr<TKVRAO> TKVRSQLSelect::BuildOperatorTree(IKVRQuery* AQuery, bool RequestLive, TKVRAO* OuterAO,
                                                         TKVRCursor* OuterCursor, bool AllowUnapplied) {
    return TPlanner(*this, AQuery, OuterAO, OuterCursor, AllowUnapplied).Build(RequestLive);
}

bool TKVRSQLSelect::AreConditionsApplied(TKVRAO*) {
    return Planned && !HasUnappliedSubquery && IsEmptyCondition(Where) && IsEmptyCondition(Having);
}

// ---- a query expression ------------------------------------------------------------------------------------

namespace {

std::unique_ptr<TKVRAO> BuildNode(TKVRQueryExprNode& N, IKVRQuery* Query, bool RequestLive, TKVRAO* OuterAO,
                                  TKVRCursor* OuterCursor, bool AllowUnapplied) {
    if (N.Kind == qkSelect)
        return N.Select->BuildOperatorTree(Query, RequestLive, OuterAO, OuterCursor, AllowUnapplied);
    std::unique_ptr<TKVRAO> L = BuildNode(*N.Left, Query, true, OuterAO, OuterCursor, AllowUnapplied);
    std::unique_ptr<TKVRAO> R = BuildNode(*N.Right, Query, true, OuterAO, OuterCursor, AllowUnapplied);
    const TKVRSetOperation Operation = N.Kind == qkIntersect ? sopIntersect : N.Kind == qkExcept ? sopExcept : sopUnion;
    return std::make_unique<TKVRAOUnion>(std::move(L), std::move(R), Operation, OuterAO, OuterCursor, N.Corresponding,
                                         !N.All, N.ByColumns.empty() ? nullptr : &N.ByColumns);
}

}  // namespace

std::unique_ptr<TKVRAO> TKVRSQLUnion::BuildOperatorTree(IKVRQuery* AQuery, bool RequestLive, TKVRAO* OuterAO,
                                                        TKVRCursor* OuterCursor, bool AllowUnapplied) {
    ExecQuery = AQuery;
    std::unique_ptr<TKVRAO> Tree = BuildNode(*RootNode, AQuery, RootNode->Kind == qkSelect ? RequestLive : true, OuterAO,
                                             OuterCursor, AllowUnapplied);
    if (!OrderBy.empty()) ApplyOrderBy(*Tree, OrderBy);
    return Tree;
}

// ---- ORDER BY ----------------------------------------------------------------------------------------------

void TKVRSQLCursorCommand::ApplyOrderBy(TKVRAO& AO, const std::vector<TKVRSortSpecification>& Specs) {
    std::vector<std::string> Fields, Descending;
    const bool Grouping = AO.IsGroupBy();
    for (const TKVRSortSpecification& Spec : Specs) {
        std::string Column = Spec.ColumnName;
        std::int64_t Position = 0;
        const char* const End = Column.data() + Column.size();
        const auto [Stop, Error] = std::from_chars(Column.data(), End, Position);
        if (Spec.TableName.empty() && !Column.empty() && Stop == End) {
            // A position beyond 32 bits is out of range like any other, and named as written.
            if (Error != std::errc() || Position < 1 || Position > INT32_MAX)
                throw EKVRException(errOrderByPosition, "Invalid field number in ORDER BY clause: " + Column);
            Column = AO.GetOrderByColumnName(static_cast<std::int32_t>(Position) - 1);
        }
        std::vector<std::int32_t> Found;
        AO.FindField(Column, Spec.TableName, true, &Found, Grouping, false);
        // A grouping's result holds its group and computed columns only: a column it does not show cannot
        // sort it.
        if (Grouping && !Found.empty() && AO.FieldLinks[static_cast<std::size_t>(Found.front())].Hidden) Found.clear();
        if (Found.empty())
            throw EKVRException::Fmt(errOrderByColumnNotFound, "Column '%s' from ORDER BY clause not found",
                                     {Spec.TableName.empty() ? Column : Spec.TableName + "." + Column});
        std::string Name = AO.GetLinkedFieldName(Found.front(), true);
        if (Spec.Descending) Descending.push_back(Name);
        Fields.push_back(std::move(Name));
    }
    AO.SetOrderBy(JoinNameList(Fields), JoinNameList(Descending), std::string());
}

// ---- running ------------------------------------------------------------------------------------------------

bool TKVRSQLCursorCommand::LockTables() {
    // A table that cannot be opened for another reason than a lock keeps its own error.
    std::exception_ptr Failure;
    if (!OpenBaseTables(Root.get(), &Failure)) {
        if (Failure && !IsLockConflict(Failure)) std::rethrow_exception(Failure);
        return false;
    }
    const platform::TRetryBudget& Budget = platform::SystemPolicy().QueryTablesLock;
    for (std::int32_t Attempt = 0; Attempt < std::max(Budget.Tries, 1); ++Attempt) {
        // No lock of the tree is held while sleeping: a refused attempt gave back what it took.
        if (Attempt > 0) platform::Sleep(Budget.DelayMs);
        if (LockBaseTables(Root.get())) return true;
    }
    return false;
}

void TKVRSQLCursorCommand::UnlockTables() {
    if (!UnlockBaseTables(Root.get())) throw EKVRException(errQueryUnlock, "Cannot unlock table");
}

TKVRTable* TKVRSQLCursorCommand::GetResultTable() { return Root ? Root->ResultTable.get() : nullptr; }

TKVRCursor* TKVRSQLCursorCommand::GetResultCursor() {
    TKVRTable* T = GetResultTable();
    return T ? T->Cursor() : nullptr;
}

void TKVRSQLCursorCommand::Execute(IKVRQuery* AQuery, bool OpenResult, bool RequestLive, bool& ReadOnly,
                                   TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    FRowsAffected = 0;
    FreeOperatorTree();
    IntoTarget.Free();
    Root = BuildOperatorTree(AQuery, RequestLive, OuterAO, OuterCursor, false);

    const bool Into = !IntoTableName.empty();
    if (Into) {
        // The INTO table is made new, in the database it names: a table that exists is never replaced
        // (it may be the very table the query reads).
        IntoTarget = OpenTable(AQuery, IntoDatabaseName, IntoTableName, std::string(), FInMemoryTarget);
        CheckChangeAllowed(AQuery, IntoTarget);
        if (IntoTarget.Table->Exists())
            throw EKVRException::Fmt(errIntoTableExists,
                                     "Cannot create table '%s' for SELECT ... INTO: the table already exists",
                                     {IntoTableName});
        if (!Root->IsBaseTable) {
            // The table the root makes holds every column it stores, also the ones it keeps only to sort or
            // compute by: an IMMEDIATE INTO table gets exactly the shown columns through a projection.
            if (IntoImmediate && StoresUnshownColumns(*Root)) {
                Root = std::make_unique<TKVRAOTableExpr>(std::move(Root));
                TKVRFields Shown;
                Root->BindSelectList(Shown, false);
            }
            Root->SetIntoTable(IntoTarget.Table->InMemory(), IntoImmediate, IntoTableName,
                               IntoTarget.Table->DatabaseName());
        }
    }

    if (!LockTables()) throw EKVRException(errQueryTablesLocked, "Table is locked");
    try {
        Root->Open(OpenResult, OuterAO, OuterCursor);
    } catch (...) {
        try {
            UnlockTables();
        } catch (...) {
        }
        throw;
    }
    UnlockTables();

    if (OpenResult) {
        ReadOnly = !RequestLive || (!Root->IsBaseTable && !Into);
        Root->ResultTable->SetReadOnly(ReadOnly);
        if (TKVRCursor* C = Root->ResultTable->Cursor()) C->ReadOnly = ReadOnly;
    }
    if (!Into || (!Root->IsBaseTable && !Root->IntoTableName.empty())) return;

    // The result is copied into the INTO table, without the result's indexes, and without a wait window.
    TKVRTable& Source = *Root->ResultTable;
    Source.AdvIndexDefs().Clear();
    const TKVRSilentDatabase Silent(AQuery ? AQuery->QueryDatabase() : nullptr);
    std::string Log;
    // Made by another connection while the query ran: it is never replaced, nor deleted below.
    if (IntoTarget.Table->Exists())
        throw EKVRException::Fmt(errIntoTableExists,
                                 "Cannot create table '%s' for SELECT ... INTO: the table already exists",
                                 {IntoTableName});
    if (IntoTarget.Table->ImportTable(Source, Log)) return;
    // A copy that failed leaves no table behind.
    try {
        IntoTarget.Table->Close();
        if (IntoTarget.Table->Exists()) IntoTarget.Table->DeleteTable();
    } catch (...) {
    }
    throw EKVRException::Fmt(errIntoImport, "Error importing table. Cannot copy data due to error: %s\r\n", {Log});
}
