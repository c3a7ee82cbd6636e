// The expression parser and evaluator on arbitrary text over a small table (a INTEGER, b VARCHAR(10),
// c BOOLEAN, d DATE): a text either raises an engine error or parses into a tree that dumps, copies to the
// same dump, and evaluates to a value or an engine error; sub-selects run through a stand-in statement
// engine with no rows. The first byte chooses the flags and which fields are NULL.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/foundation/KVRExcept.h"
#include "engine/sql/KVRExpressions.h"
#include "tests/storage/CursorTestSupport.h"

namespace {

void Check(bool Holds) {
    if (!Holds) __builtin_trap();
}

// A sub-select is everything up to the parenthesis that closes the level it starts in; it has no rows.
class TNoRows : public IKVRSubqueryResult, public IKVRSubselect, public IKVRStatementEngine {
public:
    std::int32_t FieldCount() override { return 1; }
    std::int64_t RecordCount() override { return 0; }
    void GetFirstRowValue(std::int32_t, TKVRVariant& Value) override { Value.Clear(stInteger); }
    bool LocateFirstColumn(const TKVRVariant&, bool) override { return false; }
    bool LocateByFieldCondition(TKVRExprOperator, const TKVRVariant&) override { return false; }
    bool AreConditionsApplied(TKVRAO*) override { return true; }
    TKVRDataType GetFirstColumnDataType() override { return dtInteger; }
    std::int32_t GetFirstColumnSize() override { return 4; }
    IKVRSubqueryResult& Execute(IKVRQuery*, TKVRCursor*, TKVRAO*) override { return *this; }
    void GetQueryNames(const IKVRQuery&, std::string&, std::string&) override {}
    std::unique_ptr<IKVRSubselect> ParseSubselect(TKVRLexer& Lexer, IKVRQuery*) override {
        TToken T;
        int Depth = 0;
        while (Lexer.GetNextToken(T)) {
            if (T.TokenType == tktLeftParenthesis) ++Depth;
            if (T.TokenType == tktRightParenthesis && --Depth < 0) break;
        }
        return std::make_unique<TNoRows>();
    }
};

struct TTable {
    TTable() {
        const struct {
            const char* Name;
            TKVRDataType Type;
            std::int32_t Size;
        } Columns[] = {{"a", dtInteger, 0}, {"b", dtString, 10}, {"c", dtLogical, 0}, {"d", dtDate, 0}};
        for (const auto& Col : Columns) {
            TKVRFieldDef& F = Cursor.FieldDefs.AddFieldDef();
            F.SetName(Col.Name);
            F.SetFieldType(Col.Type, Col.Size);
        }
        Cursor.UseFields();
        Cursor.CurrentRecord = Cursor.AllocRecordBuffer();
        TKVRVariant V(stString);
        V.SetAsString("42");
        Cursor.SetFieldValue(V, 0, true);
        V.SetAsString("Text");
        Cursor.SetFieldValue(V, 1, true);
        V.SetAsString("True");
        Cursor.SetFieldValue(V, 2, true);
        TKVRVariant D(stDate);
        D.SetAsDateNumber(731640);
        Cursor.SetFieldValue(D, 3, true);
        RegisterStatementEngine(&Engine);
    }
    cursortest::TStubCursor Cursor;
    TNoRows Engine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static TTable Table;
    if (Size == 0) return 0;
    const std::uint8_t Flags = Data[0];
    const std::string Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    std::uint8_t Record[64];
    Check(Table.Cursor.RecordSize <= static_cast<std::int32_t>(sizeof Record));
    std::memcpy(Record, Table.Cursor.CurrentRecord, static_cast<std::size_t>(Table.Cursor.RecordSize));
    for (std::int32_t I = 0; I < 4; ++I) SetBitInBuffer((Flags >> (4 + I)) & 1, I, Record);
    try {
        TKVRLexer L(Text, true, nullptr);
        if (!L.GetNextCommand()) return 0;
        TKVRExpression E;
        E.Cursor = &Table.Cursor;
        E.CaseInsensitive = Flags & 1;
        E.PartialCompare = (Flags >> 1) & 1;
        if (Flags & 4) E.ParseValueExpression(nullptr, L);
        else E.ParseSearchCondition(nullptr, L);
        Check(L.GetCurrentTokenNo() <= L.Command(L.CurrentCommand()).TokenCount());
        if (!E.Root) return 0;
        Check(E.Root->Clone()->Dump() == E.DumpTree());
        E.BindToCursor(&Table.Cursor, nullptr, nullptr);
        E.SetRecordBuffer(Record, false);
        if (E.IsAggregated()) {
            E.ResetAggregates();
            E.Accumulate();
            E.Accumulate();
        }
        TKVRVariant* V = E.GetValue(true);
        Check(V != nullptr);
        if (!(Flags & 4)) (void)E.GetBooleanValue();
    } catch (const host::Exception&) {
    }
    return 0;
}
