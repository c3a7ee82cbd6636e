// AssignVariantToField, the store of a statement's value into a table field, as a table of cases: one field
// per host kind on a disk table, each case a value of some storage type and the value the field shows
// afterwards, or the native error and the field left as it was. The record is then posted and read back
// after a reopen, so that memo and BLOB lengths are those of the stored bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLCommand.h"
#include "host/HostField.h"
#include "platform/CodePage.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;

using TValuePtr = std::unique_ptr<TKVRVariant>;
using TMake = std::function<TValuePtr()>;

// ---- values of each storage type -------------------------------------------------------------------------------

template <typename F>
TMake Make(TKVRStorageType Type, F Set) {
    return [Type, Set] {
        auto V = std::make_unique<TKVRVariant>(Type);
        Set(*V);
        return V;
    };
}
TMake Int(std::int32_t X) { return Make(stInteger, [X](TKVRVariant& V) { V.SetAsInteger(X); }); }
TMake Large(std::int64_t X) { return Make(stLargeInt, [X](TKVRVariant& V) { V.SetAsLargeInt(X); }); }
TMake Card(std::uint32_t X) { return Make(stCardinal, [X](TKVRVariant& V) { V.SetAsCardinal(X); }); }
TMake Dbl(double X) { return Make(stDouble, [X](TKVRVariant& V) { V.SetAsDouble(X); }); }
TMake Cur(double X) { return Make(stCurrency, [X](TKVRVariant& V) { V.SetAsCurrency(X); }); }
TMake Bool(bool X) { return Make(stLogical, [X](TKVRVariant& V) { V.SetAsBoolean(X); }); }
TMake Date(double X) { return Make(stDate, [X](TKVRVariant& V) { V.SetAsDate(X); }); }
TMake Time(double X) { return Make(stTime, [X](TKVRVariant& V) { V.SetAsTime(X); }); }
TMake Stamp(double X) { return Make(stDateTime, [X](TKVRVariant& V) { V.SetAsDateTime(X); }); }
// An 8-bit text (Windows-1252); a memo value holds its characters alone.
TMake Text(std::string X, TKVRStorageType Type = stString) {
    if (Type == stMemo)
        return Make(Type, [X](TKVRVariant& V) { V.SetData(X.data(), static_cast<std::int32_t>(X.size()), stMemo, true); });
    return Make(Type, [X](TKVRVariant& V) { V.SetAsString(X); });
}
// A UTF-16 text; a wide memo value holds its units alone.
TMake Wide(std::u16string X, TKVRStorageType Type = stWideString) {
    if (Type == stWideMemo)
        return Make(Type, [X](TKVRVariant& V) {
            V.SetData(X.data(), static_cast<std::int32_t>(X.size() * 2), stWideMemo, true);
        });
    return Make(Type, [X](TKVRVariant& V) { V.SetAsWideString(X); });
}
// A BLOB value of exactly these bytes.
TMake Blob(std::string X) {
    return Make(stBlob, [X](TKVRVariant& V) { V.SetData(X.data(), static_cast<std::int32_t>(X.size()), stBlob, true); });
}
TMake Null(TKVRStorageType Type) {
    return [Type] { return std::make_unique<TKVRVariant>(Type); };
}
TMake Nil() {
    return [] { return TValuePtr(); };
}

// ---- what a field shows ----------------------------------------------------------------------------------------

std::string Escaped(const std::string& S) {
    std::string Out;
    for (unsigned char C : S) {
        if (C >= 0x20 && C < 0x7f) {
            Out += static_cast<char>(C);
        } else {
            char Hex[8];
            std::snprintf(Hex, sizeof Hex, "\\x%02x", C);
            Out += Hex;
        }
    }
    return Out;
}

std::string Show(const host::TVariant& V) {
    std::ostringstream Out;
    Out << "type " << V.VarType() << ": ";
    std::visit(
        [&Out](const auto& X) {
            using T = std::decay_t<decltype(X)>;
            if constexpr (std::is_same_v<T, std::string>)
                Out << '"' << Escaped(X) << "\" (" << X.size() << " bytes)";
            else if constexpr (std::is_same_v<T, std::u16string>)
                Out << "u\"" << Escaped(platform::WideToAnsi(X)) << '"';
            else if constexpr (std::is_same_v<T, host::TVarCurrency> || std::is_same_v<T, host::TVarDate>)
                Out << X.Value;
            else if constexpr (std::is_arithmetic_v<T>)
                Out << +X;
            else
                Out << "-";
        },
        V.Value());
    return Out.str();
}

host::TVariant I32(std::int32_t X) { return host::TVariant(X); }
host::TVariant I64(std::int64_t X) { return host::TVariant(X); }
host::TVariant Day(double X) { return host::TVariant(host::TVarDate{X}); }
host::TVariant Bytes(std::string X) { return host::TVariant(std::move(X)); }
host::TVariant WideText(std::u16string X) { return host::TVariant(std::move(X)); }
const host::TVariant NullShown = host::TVariant(host::TVarNull{});

struct TAssignCase {
    const char* Field;
    const char* Title;
    TMake Value;
    host::TVariant Shown;   // the field's value afterwards; for memos and BLOBs their exact bytes
    std::int32_t Code = 0;  // the native error raised instead; the field keeps its value then
};

// A string of N bytes given with embedded zeros.
std::string Raw(const char* S, std::size_t N) { return std::string(S, N); }

// The fields of the table VALS: name, engine data type, size.
struct TColumn {
    const char* Name;
    TKVRDataType Type;
    std::int32_t Size;
    host::TFieldType HostKind;
};

const std::vector<TColumn> Columns = {
    {"SI", dtSmallInt, 0, host::ftSmallint},  {"I", dtInteger, 0, host::ftInteger},
    {"W", dtWord, 0, host::ftWord},           {"L", dtLargeInt, 0, host::ftLargeint},
    {"F", dtDouble, 0, host::ftFloat},        {"B", dtLogical, 0, host::ftBoolean},
    {"D", dtDate, 0, host::ftDate},           {"T", dtTime, 0, host::ftTime},
    {"DT", dtDateTime, 0, host::ftDateTime},  {"TS", dtTimeStamp, 0, host::ftTimeStamp},
    {"S", dtString, 5, host::ftString},       {"WS", dtWideString, 5, host::ftWideString},
    {"M", dtMemo, 0, host::ftMemo},           {"WM", dtWideMemo, 0, host::ftBlob},
    {"BL", dtBlob, 0, host::ftBlob},          {"G", dtGraphic, 0, host::ftGraphic},
    {"C", dtCurrency, 0, host::ftCurrency},   {"A", dtAutoInc, 0, host::ftAutoInc},
};

// Cases run in order on one inserted record; a case that raises leaves what the case before it stored.
std::vector<TAssignCase> Cases() {
    const std::int64_t Big = std::int64_t{1} << 31;
    return {
        // 32-bit integer fields: the whole 32-bit range, nothing beyond it, never the low bytes.
        {"I", "LARGEINT 2^31-1", Large(Big - 1), I32(2147483647)},
        {"I", "LARGEINT -2^31", Large(-Big), I32(-2147483647 - 1)},
        {"I", "LARGEINT 2^31", Large(Big), {}, errCastFailed},
        {"I", "LARGEINT -2^31-1", Large(-Big - 1), {}, errCastFailed},
        {"I", "LARGEINT 2^32+5 (low bytes 5)", Large((Big << 1) + 5), {}, errCastFailed},
        {"I", "CARDINAL 3e9", Card(3000000000u), {}, errCastFailed},
        {"I", "FLOAT 3e9", Dbl(3e9), {}, errCastFailed},
        {"I", "FLOAT -3e9", Dbl(-3e9), {}, errCastFailed},
        {"I", "FLOAT 1e9", Dbl(1e9), I32(1000000000)},
        {"I", "FLOAT 2147483647.7 truncates", Dbl(2147483647.7), I32(2147483647)},
        {"I", "FLOAT -2147483648.7 truncates", Dbl(-2147483648.7), I32(-2147483647 - 1)},
        {"I", "FLOAT 2147483648.0", Dbl(2147483648.0), {}, errCastFailed},
        {"I", "text '12'", Text("12"), I32(12)},
        {"I", "NULL clears", Null(stInteger), NullShown},
        {"I", "INTEGER", Int(-7), I32(-7)},
        {"SI", "INTEGER", Int(-30000), I32(-30000)},
        {"SI", "LARGEINT 2^31", Large(Big), {}, errCastFailed},
        {"SI", "INTEGER 40000, beyond SMALLINT", Int(40000), {}, errCastFailed},
        {"SI", "INTEGER -32769", Int(-32769), {}, errCastFailed},
        {"SI", "FLOAT -32768.9 truncates", Dbl(-32768.9), I32(-32768)},
        {"W", "INTEGER -1, below WORD", Int(-1), {}, errCastFailed},
        {"W", "INTEGER 65536", Int(65536), {}, errCastFailed},
        {"W", "INTEGER 65535", Int(65535), I32(65535)},
        {"W", "LARGEINT 2^32+1 (low bytes 1)", Large((Big << 1) + 1), {}, errCastFailed},
        {"A", "INTEGER", Int(7), I32(7)},
        {"A", "LARGEINT 2^31", Large(Big), {}, errCastFailed},
        // 64-bit integers.
        {"L", "LARGEINT 2^62+1", Large((std::int64_t{1} << 62) + 1), I64((std::int64_t{1} << 62) + 1)},
        {"L", "LARGEINT -2^63", Large(INT64_MIN), I64(INT64_MIN)},
        {"L", "FLOAT 2^53", Dbl(9007199254740992.0), I64(9007199254740992)},
        {"L", "FLOAT 1e19", Dbl(1e19), {}, errCastFailed},
        {"L", "FLOAT -1e19", Dbl(-1e19), {}, errCastFailed},
        {"L", "INTEGER", Int(-5), I64(-5)},
        // Floats, logical, currency.
        {"F", "FLOAT", Dbl(-2.0625), host::TVariant(-2.0625)},
        {"F", "MEMO value as its text", Text("2.5", stMemo), host::TVariant(2.5)},
        {"F", "LARGEINT 2^53", Large(std::int64_t{1} << 53), host::TVariant(9007199254740992.0)},
        {"B", "LOGICAL", Bool(true), host::TVariant(true)},
        {"C", "CURRENCY", Cur(12.34), host::TVariant(12.34)},
        {"C", "INTEGER", Int(3), host::TVariant(3.0)},
        // Dates and times, each from a date, a time and a date-time value (45000 is 2023-03-15).
        {"D", "DATE", Date(45000), Day(45000)},
        {"D", "DATETIME: its date", Stamp(45001.75), Day(45001)},
        {"T", "TIME", Time(0.5625), Day(0.5625)},
        {"T", "DATETIME: its time", Stamp(45000.75), Day(0.75)},
        {"DT", "DATE", Date(45000), Day(45000)},
        {"DT", "DATETIME", Stamp(45000.75), Day(45000.75)},
        {"TS", "DATETIME", Stamp(45002.5), Day(45002.5)},
        {"TS", "NULL clears", Null(stDateTime), NullShown},
        {"TS", "DATE", Date(45003), Day(45003)},
        {"DT", "TIME on the host's day zero", Time(0.25), Day(0.25)},
        {"TS", "TIME on the host's day zero", Time(0.5), Day(0.5)},
        // Texts: the field's length is a limit, never a cut.
        {"S", "5 characters fit", Text("abcde"), Bytes("abcde")},
        {"S", "6 characters", Text("abcdef"), {}, errFieldValueOutOfRange},
        {"S", "INTEGER 123456 as 6 characters", Int(123456), {}, errFieldValueOutOfRange},
        {"S", "UTF-16 through the code page", Wide(u"\u20acuro!"), Bytes("\x80uro!")},
        {"WS", "5 UTF-16 units fit", Wide(u"\u00e9t\u00e9s\u20ac"), WideText(u"\u00e9t\u00e9s\u20ac")},
        {"WS", "6 UTF-16 units", Wide(u"\u00e9t\u00e9s\u20acx"), {}, errFieldValueOutOfRange},
        {"WS", "8-bit text", Text("\xe9t\xe9"), WideText(u"\u00e9t\u00e9")},
        // Memos: the text without its terminator; 8-bit through the code page.
        {"M", "MEMO value", Text("memo text", stMemo), Bytes("memo text")},
        {"M", "STRING", Text("memo"), Bytes("memo")},
        {"M", "WIDESTRING: Euro and e-acute as 0x80 and 0xe9", Wide(u"\u20ac \u00e9"), Bytes("\x80 \xe9")},
        {"M", "WIDEMEMO", Wide(u"\u20ac!", stWideMemo), Bytes("\x80!")},
        {"M", "INTEGER as its text", Int(42), Bytes("42")},
        {"M", "NULL clears", Null(stMemo), NullShown},
        {"M", "BLOB value: its bytes", Blob(Raw("a\0b", 3)), Bytes(Raw("a\0b", 3))},
        {"M", "last text", Text("end", stMemo), Bytes("end")},
        // A wide memo keeps UTF-16, two bytes a unit, without terminator.
        {"WM", "WIDESTRING", Wide(u"\u20acA"), Bytes(Raw("\xac\x20" "A\0", 4))},
        {"WM", "8-bit STRING 0x80 as the Euro", Text("\x80z"), Bytes(Raw("\xac\x20z\0", 4))},
        {"WM", "MEMO", Text("abc", stMemo), Bytes(Raw("a\0b\0c\0", 6))},
        {"WM", "BLOB value: its bytes", Blob(Raw("q\0", 2)), Bytes(Raw("q\0", 2))},
        {"WM", "WIDEMEMO", Wide(u"x\u00e9", stWideMemo), Bytes(Raw("x\0\xe9\0", 4))},
        // BLOBs: a BLOB value's data bytes exactly, zeros included; a text as its 8-bit text.
        {"BL", "BLOB with zero bytes", Blob(Raw("a\0b\0\0", 5)), Bytes(Raw("a\0b\0\0", 5))},
        {"BL", "STRING", Text("text"), Bytes("text")},
        {"BL", "WIDESTRING through the code page", Wide(u"\u20ac"), Bytes("\x80")},
        {"BL", "BLOB of zeros", Blob(Raw("\0\0\0", 3)), Bytes(Raw("\0\0\0", 3))},
        {"G", "BLOB", Blob(Raw("\x89PNG\0\x01", 6)), Bytes(Raw("\x89PNG\0\x01", 6))},
        // No value at all.
        {"B", "nil", Nil(), {}, errAssignValueNil},
        {"BL", "nil", Nil(), {}, errAssignValueNil},
    };
}

TEST(KVRSQLAssignValue, EachFieldKindTakesValuesOfEachStorageType) {
    TDiskDatabase Db("VALDB", "values.kvr");
    host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName("VALDB");
    T->SetTableName("VALS");
    for (const TColumn& C : Columns) {
        TKVRAdvFieldDef& D = T->AdvFieldDefs().Add();
        D.Name = C.Name;
        D.DataType = C.Type;
        D.Size = C.Size;
    }
    T->CreateTable();
    T->Open();
    for (const TColumn& C : Columns) EXPECT_EQ(T->FieldByName(C.Name).DataType(), C.HostKind) << C.Name;

    T->Append();
    std::map<std::string, host::TVariant> Stored;  // each field's value after its last case
    for (const TAssignCase& C : Cases()) {
        const std::string Context = std::string(C.Field) + ": " + C.Title;
        host::TField& F = T->FieldByName(C.Field);
        const host::TVariant Before = F.GetAsVariant();
        const TValuePtr V = C.Value();
        const TRaised R = RaisedBy([&] { AssignVariantToField(V.get(), F); });
        const host::TVariant After = F.GetAsVariant();
        if (C.Code) {
            EXPECT_EQ(R.Code, C.Code) << Context << ": " << Describe(R);
            EXPECT_EQ(After, Before) << Context << ": " << Show(After) << " was " << Show(Before);
            continue;
        }
        EXPECT_EQ(R.Kind, "none") << Context << ": " << Describe(R);
        EXPECT_EQ(After, C.Shown) << Context << ": " << Show(After) << " expected " << Show(C.Shown);
        EXPECT_EQ(F.IsNull(), C.Shown.IsNull()) << Context;
        if (auto* Blob = dynamic_cast<host::TBlobField*>(&F); Blob && C.Shown.Is<std::string>()) {
            EXPECT_EQ(Blob->ReadBlob().size(), C.Shown.Get<std::string>().size()) << Context;
        }
        Stored[C.Field] = C.Shown;
    }
    // The autoincrement field takes its own value on post; it is not read back.
    Stored.erase("A");
    T->FieldByName("A").Clear();
    T->Post();
    T->Close();
    T->Open();
    ASSERT_EQ(T->RecordCount(), 1);
    for (const auto& [Name, Shown] : Stored) {
        host::TField& F = T->FieldByName(Name);
        const host::TVariant Read = F.GetAsVariant();
        EXPECT_EQ(Read, Shown) << Name << " after reopen: " << Show(Read) << " expected " << Show(Shown);
        // Memos and BLOBs: the stream holds exactly the stored bytes, no terminator after them.
        if (F.IsBlob()) {
            std::unique_ptr<host::TStream> S = T->CreateBlobStream(F, host::bmRead);
            EXPECT_EQ(S->GetSize(), static_cast<std::int64_t>(Shown.Get<std::string>().size())) << Name;
        }
    }
    T->Close();
}

// Byte fields take a BYTES, VARBYTES or BLOB value's bytes; a GUID field refuses a text longer than a GUID
// with the engine's code, as the other text fields do.
TEST(KVRSQLAssignValue, ByteFieldsAndGuids) {
    TDiskDatabase Db("BYTEDB", "bytes.kvr");
    host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName("BYTEDB");
    T->SetTableName("BYTES");
    for (const auto& [Name, Type, Size] : {std::tuple{"VB", dtVarBytes, 6}, std::tuple{"G", dtGuid, 0}}) {
        TKVRAdvFieldDef& D = T->AdvFieldDefs().Add();
        D.Name = Name;
        D.DataType = Type;
        D.Size = Size;
    }
    T->CreateTable();
    T->Open();
    T->Append();
    const std::string Raw3("a\0b", 3);
    for (TKVRStorageType Type : {stVarBytes, stBytes, stBlob}) {
        TKVRVariant V;
        V.SetData(Raw3.data(), 3, Type, true);
        AssignVariantToField(&V, T->FieldByName("VB"));
        EXPECT_EQ(T->FieldByName("VB").GetAsVariant(), host::TVariant(std::vector<std::uint8_t>{'a', 0, 'b'}))
            << StorageTypeName(Type);
    }
    TKVRVariant Guid;
    Guid.SetAsString("{01234567-89AB-CDEF-0123-456789ABCDEF}");
    AssignVariantToField(&Guid, T->FieldByName("G"));
    TKVRVariant TooLong;
    TooLong.SetAsString("{01234567-89AB-CDEF-0123-456789ABCDEF}x");
    EXPECT_EQ(RaisedBy([&] { AssignVariantToField(&TooLong, T->FieldByName("G")); }).Code, errFieldValueOutOfRange);
    EXPECT_EQ(T->FieldByName("G").GetAsString(), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
    T->Cancel();
    T->Close();
}

}  // namespace
