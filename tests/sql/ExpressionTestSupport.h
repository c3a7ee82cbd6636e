#pragma once
// Fakes and helpers for tests of the SQL engine's expressions:
//   - TVal: a value written as a literal in a test table, put into a TKVRVariant with Put;
//   - TRowCursor: a stub cursor with named columns and record buffers it owns, filled value by value;
//   - TParsed: a lexer and the expression parsed from it, kept together because a tree reads its lexer
//     for as long as it lives;
//   - TFakeAO: a relational operator over (table, column) links and one current row;
//   - TFakeStatementEngine: the statement engine as sub-query nodes reach it; sub-selects are told apart
//     by their text and answer rows that a test defines, fixed or computed from the outer row.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRLexer.h"
#include "engine/sql/KVRRelationalAlgebra.h"
#include "platform/CodePage.h"
#include "tests/storage/CursorTestSupport.h"

namespace exprtest {

// ---- values -----------------------------------------------------------------------------------------------

// A value as a test table writes it: NULL of a storage type, or one value of a type.
struct TVal {
    TKVRStorageType Type = stInteger;
    bool Null = true;
    std::int64_t Int = 0;  // every integer type, a date's day number, a logical 0 / 1
    double Dbl = 0;
    std::string Str;
    std::u16string Wide;
};

inline TVal Null(TKVRStorageType T = stInteger) { return TVal{T, true, 0, 0, {}, {}}; }
inline TVal Int(std::int32_t V) { return TVal{stInteger, false, V, 0, {}, {}}; }
inline TVal Small(std::int16_t V) { return TVal{stSmallInt, false, V, 0, {}, {}}; }
inline TVal Large(std::int64_t V) { return TVal{stLargeInt, false, V, 0, {}, {}}; }
inline TVal Dbl(double V) { return TVal{stDouble, false, 0, V, {}, {}}; }
inline TVal Str(std::string V) { return TVal{stString, false, 0, 0, std::move(V), {}}; }
inline TVal Wide(std::u16string V) { return TVal{stWideString, false, 0, 0, {}, std::move(V)}; }
inline TVal Bool(bool V) { return TVal{stLogical, false, V ? 1 : 0, 0, {}, {}}; }
inline TVal Date(std::int32_t DayNumber) { return TVal{stDate, false, DayNumber, 0, {}, {}}; }

// V becomes X (NULL of X's type for a NULL).
inline void Put(TKVRVariant& V, const TVal& X) {
    V.Clear(X.Type);
    if (X.Null) return;
    switch (X.Type) {
    case stSmallInt: V.SetAsSmallInt(static_cast<std::int16_t>(X.Int)); break;
    case stInteger: V.SetAsInteger(static_cast<std::int32_t>(X.Int)); break;
    case stLargeInt: V.SetAsLargeInt(X.Int); break;
    case stDouble: V.SetAsDouble(X.Dbl); break;
    case stString: V.SetAsString(X.Str); break;
    case stWideString: V.SetAsWideString(X.Wide); break;
    case stLogical: V.SetAsBoolean(X.Int != 0); break;
    case stDate: V.SetAsDateNumber(static_cast<std::int32_t>(X.Int)); break;
    default: throw std::logic_error("TVal: type not supported");
    }
}

// "NULL", or the storage type's name and the value as text ("INTEGER 5"), for comparing results in tables.
inline std::string Show(const TKVRVariant* V) {
    if (!V) return "<none>";
    if (V->IsNull()) return "NULL";
    return std::string(StorageTypeName(V->GetStorageType())) + " " + V->GetAsString();
}

// A truth value read with NULL kept: 'T', 'F' or 'N' ('?' for no value or a value of another type).
inline char TruthOf(const TKVRVariant* V) {
    if (!V) return '?';
    if (V->IsNull()) return 'N';
    if (V->GetStorageType() != stLogical) return '?';
    return V->GetAsBoolean() ? 'T' : 'F';
}

inline bool SameName(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (std::size_t I = 0; I < A.size(); ++I)
        if (platform::AsciiUpper(A[I]) != platform::AsciiUpper(B[I])) return false;
    return true;
}

// ---- a cursor with rows -----------------------------------------------------------------------------------

struct TColumn {
    std::string Name;
    TKVRDataType Type;
    std::int32_t Size = 0;  // characters of a text column
};

// A stub cursor over Columns. Rows are record buffers the cursor owns, every field NULL until set;
// CurrentRecord is the first row.
class TRowCursor : public cursortest::TStubCursor {
public:
    explicit TRowCursor(const std::vector<TColumn>& Columns) {
        for (const TColumn& C : Columns) {
            TKVRFieldDef& F = FieldDefs.AddFieldDef();
            F.SetName(C.Name);
            F.SetFieldType(C.Type, C.Size);
        }
        UseFields();
        CurrentRecord = NewRow();
    }
    ~TRowCursor() override {
        for (std::uint8_t*& R : FRows) FreeRecordBuffer(R);
        CurrentRecord = nullptr;
    }

    // A new record buffer with every field NULL.
    std::uint8_t* NewRow() {
        std::uint8_t* R = AllocRecordBuffer();
        InitRecord(R, false);
        FRows.push_back(R);
        return R;
    }
    std::int32_t No(std::string_view Name) const {
        const std::int32_t I = FieldDefs.IndexOfName(Name);
        if (I < 0) throw std::logic_error("TRowCursor: no column " + std::string(Name));
        return I;
    }
    // Field Name of Row (CurrentRecord when nil) becomes X.
    void Set(std::string_view Name, const TVal& X, std::uint8_t* Row = nullptr) {
        TKVRVariant V;
        Put(V, X);
        SetFieldValue(V, No(Name), true, Row ? Row : CurrentRecord);
    }
    // A new row whose fields are given by name.
    std::uint8_t* Row(const std::vector<std::pair<std::string, TVal>>& Values) {
        std::uint8_t* R = NewRow();
        for (const auto& [Name, X] : Values) Set(Name, X, R);
        return R;
    }

private:
    std::vector<std::uint8_t*> FRows;
};

// ---- parsed expressions -----------------------------------------------------------------------------------

// One text, its lexer and the expression parsed from it. Flags and the cursor are set before parsing.
struct TParsed {
    enum TKind { Condition, Value, Subquery };

    TParsed(const std::string& Text, TKind Kind, TKVRCursor* Cursor = nullptr, const TKVRSQLParams* Params = nullptr,
            bool CaseInsensitive = false)
        : Lexer(Text, Params == nullptr, Params) {
        Lexer.GetNextCommand();
        E.Cursor = Cursor;
        E.CaseInsensitive = CaseInsensitive;
        if (Kind == Condition) E.ParseSearchCondition(nullptr, Lexer);
        else if (Kind == Value) E.ParseValueExpression(nullptr, Lexer);
        else E.ParseSubquery(nullptr, Lexer);
    }
    // True when the parse took every token of the command.
    bool AtEnd() const {
        TToken T;
        return !Lexer.GetCurrentToken(T);
    }

    TKVRLexer Lexer;
    TKVRExpression E;
};

// ---- relational operators ---------------------------------------------------------------------------------

// An operator whose links are (table, column) pairs and whose current row is Row (one value a link).
class TFakeAO : public TKVRAO {
public:
    TFakeAO(std::string Table, const std::vector<std::string>& Columns, TKVRDataType Type = dtInteger) {
        TableName = Table;
        for (const std::string& C : Columns) AddLink(Table, C, Type);
    }
    // An operator over the inputs L and R, with the links of both.
    static std::unique_ptr<TFakeAO> Join(std::unique_ptr<TFakeAO> L, std::unique_ptr<TFakeAO> R, bool Outer) {
        auto J = std::make_unique<TFakeAO>("", std::vector<std::string>{});
        for (const TFakeAO* In : {L.get(), R.get()})
            for (std::size_t I = 0; I < In->FieldLinks.size(); ++I)
                J->AddLink(In->LinkTables[I], In->FieldLinks[I].Name, In->FieldLinks[I].DataType);
        J->OuterJoin = Outer;
        J->Left = std::move(L);
        J->Right = std::move(R);
        return J;
    }
    void AddLink(const std::string& Table, const std::string& Name, TKVRDataType Type) {
        TKVRFieldLink L;
        L.Name = Name;
        L.DataType = Type;
        FieldLinks.push_back(L);
        LinkTables.push_back(Table);
        Row.push_back(Null(DataTypeToStorageType(Type)));
    }
    TFakeAO& In(int Side) { return static_cast<TFakeAO&>(Side == 0 ? *Left : *Right); }
    std::string WhereDump() const { return Where ? Where->DumpTree() : std::string(); }

    std::int32_t FindField(std::string_view Name, std::string_view Table, bool, std::vector<std::int32_t>* Result, bool,
                           bool) override {
        std::int32_t N = 0;
        for (std::size_t I = 0; I < FieldLinks.size(); ++I) {
            if (!SameName(FieldLinks[I].Name, Name) || (!Table.empty() && !SameName(LinkTables[I], Table))) continue;
            ++N;
            if (Result) Result->push_back(static_cast<std::int32_t>(I));
        }
        return N;
    }
    void GetFieldValue(TKVRVariant& Value, std::int32_t LinkNo, bool) override {
        Put(Value, Row.at(static_cast<std::size_t>(LinkNo)));
    }
    bool IsOuterJoin() const override { return OuterJoin; }
    bool IsGroupBy() const override { return GroupBy; }

    std::vector<std::string> LinkTables;  // the table each link belongs to
    std::vector<TVal> Row;                // the current value of each link
    bool OuterJoin = false;
    bool GroupBy = false;
};

// ---- the statement engine ---------------------------------------------------------------------------------

using TRows = std::vector<std::vector<TVal>>;

// What one sub-select text answers.
struct TFakeTable {
    std::int32_t Columns = 1;
    TRows Rows;
    // When set, the rows of each run, computed from the outer row; the sub-select is then correlated.
    std::function<TRows(TKVRCursor* OuterCursor, TKVRAO* OuterAO)> RowsFor;
    TKVRDataType FirstType = dtInteger;
    std::int32_t FirstSize = 4;
    // Counters the tests read.
    int Parses = 0;
    int Executes = 0;
    int Locates = 0;          // LocateFirstColumn calls
    int LastIgnoreCase = -1;  // the IgnoreCase argument of the last LocateFirstColumn, -1 before one
};

class TFakeResult : public IKVRSubqueryResult {
public:
    TFakeResult(TFakeTable& Table, const TRows& Rows) : FTable(Table) {
        for (const auto& R : Rows) {
            FRows.emplace_back();
            for (const TVal& X : R) {
                FRows.back().emplace_back();
                Put(FRows.back().back(), X);
            }
        }
    }
    std::int32_t FieldCount() override { return FTable.Columns; }
    std::int64_t RecordCount() override { return static_cast<std::int64_t>(FRows.size()); }
    void GetFirstRowValue(std::int32_t I, TKVRVariant& Value) override {
        if (FRows.empty()) Value.SetNull();
        else Value.Assign(FRows[0].at(static_cast<std::size_t>(I)), true);
    }
    bool LocateFirstColumn(const TKVRVariant& Value, bool IgnoreCase) override {
        ++FTable.Locates;
        FTable.LastIgnoreCase = IgnoreCase;
        for (const auto& R : FRows)
            if (R[0].Compare(Value, true, IgnoreCase, false) == crEqual) return true;
        return false;
    }
    // A NULL first column meets no condition.
    bool LocateByFieldCondition(TKVRExprOperator Op, const TKVRVariant& Value) override {
        for (const auto& R : FRows) {
            const TKVRCompareResult C = R[0].Compare(Value, true, false, false);
            if (C != crEqual && C != crLess && C != crGreater) continue;
            const bool Holds = Op == eoEqual            ? C == crEqual
                               : Op == eoNotEqual       ? C != crEqual
                               : Op == eoGreater        ? C == crGreater
                               : Op == eoLess           ? C == crLess
                               : Op == eoGreaterOrEqual ? C != crLess
                               : Op == eoLessOrEqual    ? C != crGreater
                                                        : throw std::logic_error("not a comparison");
            if (Holds) return true;
        }
        return false;
    }

private:
    TFakeTable& FTable;
    std::vector<std::vector<TKVRVariant>> FRows;
};

class TFakeSubselect : public IKVRSubselect {
public:
    TFakeSubselect(TFakeTable& Table, int& Live) : FTable(Table), FLive(Live) { ++FLive; }
    ~TFakeSubselect() override { --FLive; }
    bool AreConditionsApplied(TKVRAO*) override { return !FTable.RowsFor; }
    TKVRDataType GetFirstColumnDataType() override { return FTable.FirstType; }
    std::int32_t GetFirstColumnSize() override { return FTable.FirstSize; }
    IKVRSubqueryResult& Execute(IKVRQuery*, TKVRCursor* OuterCursor, TKVRAO* OuterAO) override {
        ++FTable.Executes;
        FResult = std::make_unique<TFakeResult>(FTable, FTable.RowsFor ? FTable.RowsFor(OuterCursor, OuterAO)
                                                                        : FTable.Rows);
        return *FResult;
    }

private:
    TFakeTable& FTable;
    int& FLive;
    std::unique_ptr<TFakeResult> FResult;
};

// Registers a statement engine for its life and puts back the one registered before (the test program
// registers the real one at start-up).
class TStatementEngineScope {
public:
    explicit TStatementEngineScope(IKVRStatementEngine* Engine) : FPrevious(GetStatementEngine()) {
        RegisterStatementEngine(Engine);
    }
    ~TStatementEngineScope() { RegisterStatementEngine(FPrevious); }
    TStatementEngineScope(const TStatementEngineScope&) = delete;
    TStatementEngineScope& operator=(const TStatementEngineScope&) = delete;

private:
    IKVRStatementEngine* FPrevious;
};

// Sub-selects are named by their tokens' texts joined with single blanks ("SELECT a FROM two").
class TFakeStatementEngine : public IKVRStatementEngine {
public:
    TFakeTable& Define(const std::string& Text) { return Tables[Text]; }

    void GetQueryNames(const IKVRQuery&, std::string& DatabaseName, std::string& SessionName) override {
        DatabaseName = "DB";
        SessionName = "SESSION";
    }
    // Takes the tokens up to the ")" that closes the parenthesis the SELECT stands in (or to the end of
    // the command), leaving the lexer on that ")".
    std::unique_ptr<IKVRSubselect> ParseSubselect(TKVRLexer& Lexer, IKVRQuery*) override {
        std::string Text;
        int Depth = 0;
        for (TToken T; Lexer.GetCurrentToken(T); Lexer.SetCurrentTokenNo(Lexer.GetCurrentTokenNo() + 1)) {
            if (T.TokenType == tktRightParenthesis && Depth-- == 0) break;
            if (T.TokenType == tktLeftParenthesis) ++Depth;
            Text += (Text.empty() ? "" : " ") + T.Text;
        }
        auto It = Tables.find(Text);
        if (It == Tables.end()) throw std::logic_error("no fake sub-select \"" + Text + "\"");
        ++It->second.Parses;
        return std::make_unique<TFakeSubselect>(It->second, LiveStatements);
    }

    std::map<std::string, TFakeTable> Tables;
    int LiveStatements = 0;  // sub-selects parsed and not yet freed
};

}  // namespace exprtest
