#include "engine/sql/KVRExpressionEngine.h"

#include <memory>
#include <utility>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRCursor.h"

namespace {

// Each call builds a new TKVRExpression on the cursor; the caller owns it.
class TCursorExpressionFactory final : public IKVRCursorExpressionFactory {
public:
    std::unique_ptr<IKVRCursorExpression> ParseFilter(TKVRCursor& Cursor, std::string_view FilterText,
                                                      bool CaseInsensitive, bool PartialCompare) override {
        auto E = std::make_unique<TKVRExpression>();
        E->ParseFilter(&Cursor, FilterText, CaseInsensitive, PartialCompare);
        return E;
    }
    std::unique_ptr<IKVRCursorExpression> PrepareLocate(TKVRCursor& Cursor, std::string_view KeyFieldNames,
                                                        const host::TVariant& KeyValues, bool CaseInsensitive,
                                                        bool PartialKey) override {
        auto E = std::make_unique<TKVRExpression>();
        E->PrepareLocate(&Cursor, KeyFieldNames, KeyValues, CaseInsensitive, PartialKey);
        return E;
    }
    std::unique_ptr<IKVRCursorExpression> PrepareFieldCondition(TKVRCursor& Cursor, std::string_view FieldName,
                                                                const TKVRVariant& Value,
                                                                TKVRExprOperator Operator) override {
        auto E = std::make_unique<TKVRExpression>();
        E->PrepareFieldCondition(&Cursor, FieldName, Value, Operator);
        return E;
    }
};

// A field default such as NOW or 1+1: each Evaluate is a new value of the parsed expression.
class TDefaultExpression final : public IKVRDefaultExpression {
public:
    explicit TDefaultExpression(std::unique_ptr<TKVRExpression> Expression) : FExpression(std::move(Expression)) {}
    // A copy of the expression's value; a NULL result stays NULL.
    void Evaluate(TKVRVariant& Result) override {
        const TKVRVariant* V = FExpression->GetValue(true);
        if (V) Result.Assign(*V, true);
        else Result.Clear();
    }

private:
    std::unique_ptr<TKVRExpression> FExpression;
};

std::unique_ptr<IKVRDefaultExpression> MakeDefaultExpression(const TKVRVariant& DefaultValue) {
    std::unique_ptr<TKVRExpression> E = ParseExpressionDefault(DefaultValue);
    if (!E) return nullptr;
    return std::make_unique<TDefaultExpression>(std::move(E));
}

// LASTAUTOINC's table: a read-only table component kept open while the expression lives.
class TTableLastAutoinc final : public IKVRLastAutoincTable {
public:
    TTableLastAutoinc(host::TComponentPtr<TKVRTable> Table, std::string FieldName, TKVRDataType DataType)
        : FTable(std::move(Table)), FFieldName(std::move(FieldName)), FDataType(DataType) {}
    TKVRDataType GetFieldDataType() override { return FDataType; }
    std::int64_t GetLastAutoincValue() override { return FTable->GetLastAutoincValue(FFieldName); }

private:
    host::TComponentPtr<TKVRTable> FTable;
    std::string FFieldName;
    TKVRDataType FDataType;
};

class TTableLastAutoincProvider final : public IKVRLastAutoincProvider {
public:
    std::unique_ptr<IKVRLastAutoincTable> Open(const std::string& DatabaseName, const std::string& SessionName,
                                               const std::string& TableName, bool InMemory,
                                               const std::string& FieldName) override {
        host::TComponentPtr<TKVRTable> Table = host::CreateOwnerless<TKVRTable>(nullptr);
        if (InMemory)
            Table->SetInMemory(true);
        else
            Table->SetDatabaseName(DatabaseName);
        Table->SetSessionName(SessionName);
        Table->SetTableName(TableName);
        Table->SetReadOnly(true);
        Table->Open();
        const TKVRFieldDefs& Defs = Table->Cursor()->FieldDefs;
        const std::int32_t No = Defs.IndexOfName(FieldName);
        if (No < 0) throw EKVRException::Fmt(errLastAutoincField, "Field '%s' not found", {FieldName});
        const TKVRDataType DataType = Defs.GetFieldDef(No).DataType;
        return std::make_unique<TTableLastAutoinc>(std::move(Table), FieldName, DataType);
    }
};

}  // namespace

void RegisterExpressionEngine() {
    // Made once and never freed: storage may ask the registry for it until the process ends.
    static IKVRCursorExpressionFactory* const CursorFactory = new TCursorExpressionFactory;
    RegisterCursorExpressionFactory(CursorFactory);
    RegisterDefaultExpressionFactory(&MakeDefaultExpression);
    static IKVRLastAutoincProvider* const LastAutoincProvider = new TTableLastAutoincProvider;
    RegisterLastAutoincProvider(LastAutoincProvider);
}
