// The table component's main road on a disk database, against SQLite on the same rows (tests/data/table, see
// its README): a table created from advanced field definitions and host index definitions, filled through
// Append and Post, its defaults on a new record (a literal, an expression, a memo and a BLOB), a CHECK bound
// refused, the row order under every index chosen by name and by field list, key ranges (open ends, a
// partial key, a descending case-insensitive index), then renaming, index building and dropping, emptying,
// reopening and deleting with rows and definitions checked at each step. Besides: every data type of the
// SQL type table stored and read back, uniqueness that compares whole texts past the indexed prefix, and
// LASTAUTOINC reading the last value through the registered table opener.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/components/KVREngineErrors.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRLexer.h"
#include "platform/CodePage.h"
#include "platform/SystemPolicy.h"
#include "tests/sql/DataSetTestSupport.h"

namespace {

using namespace datasettest;
using TIds = std::vector<std::int64_t>;
using TTablePtr = host::TComponentPtr<TKVRTable>;

// ---- the reference ---------------------------------------------------------------------------------------------

struct TRoadRow {
    std::int64_t ID = 0;
    std::int32_t N = 0;
    double F = 0;
    std::string S;
    std::int32_t G = 0;
};

// An index chosen by name ("name"), by field list ("fields"), or made by AddIndex later ("added").
struct TOrderCase {
    std::string Line;
    std::string Kind;
    std::string Index;
    TIds Ids;
};

// A key range on an index: the key field count (0: all), each bound's values in index-field order ("-" for a
// bound never set).
struct TRangeCase {
    std::string Line;
    std::string Kind;
    std::string Index;
    std::int32_t KeyCount = 0;
    std::string Start, End;
    TIds Ids;
};

struct TReference {
    std::vector<TRoadRow> Rows;
    std::vector<TOrderCase> Orders;
    std::vector<TRangeCase> Ranges;
};

TIds ReadIds(std::istringstream& In) {
    TIds Ids;
    for (std::int64_t Id; In >> Id;) Ids.push_back(Id);
    return Ids;
}

void ExpectColon(std::istringstream& In, const std::string& Line) {
    std::string Colon;
    In >> Colon;
    if (Colon != ":") throw std::logic_error("':' expected in reference.txt: " + Line);
}

const TReference& Reference() {
    static const TReference R = [] {
        TReference Out;
        std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/table/reference.txt");
        if (!In) throw std::runtime_error("cannot read tests/data/table/reference.txt");
        for (std::string Line; std::getline(In, Line);) {
            if (Line.empty() || Line[0] == '#') continue;
            std::istringstream L(Line);
            std::string Kind;
            L >> Kind;
            if (Kind == "row") {
                TRoadRow Row;
                L >> Row.ID >> Row.N >> Row.F >> Row.S >> Row.G;
                Out.Rows.push_back(Row);
            } else if (Kind == "order") {
                TOrderCase C;
                C.Line = Line;
                L >> C.Kind >> C.Index;
                ExpectColon(L, Line);
                C.Ids = ReadIds(L);
                Out.Orders.push_back(C);
            } else if (Kind == "range") {
                TRangeCase C;
                C.Line = Line;
                L >> C.Kind >> C.Index >> C.KeyCount >> C.Start >> C.End;
                ExpectColon(L, Line);
                C.Ids = ReadIds(L);
                Out.Ranges.push_back(C);
            } else if (Kind != "where") {
                throw std::logic_error("unknown line in reference.txt: " + Line);
            }
        }
        return Out;
    }();
    return R;
}

// ---- helpers ---------------------------------------------------------------------------------------------------

// The IDs from the first record to the last.
TIds Ids(TKVRTable& T) {
    TIds Out;
    T.First();
    while (!T.Eof()) {
        Out.push_back(T.FieldByName("ID").GetAsLargeInt());
        T.Next();
    }
    return Out;
}

std::string Bytes(const std::vector<std::uint8_t>& B) { return std::string(B.begin(), B.end()); }

// The field names of the host definitions, joined by ";".
std::string FieldNames(host::TFieldDefs& Defs) {
    std::string Out;
    for (std::int32_t I = 0; I < Defs.Count(); ++I) Out += (I ? ";" : "") + Defs[I].Name;
    return Out;
}

// Every index as "name(fields/options)", sorted, joined by " ".
std::string IndexSummary(TKVRTable& T) {
    T.IndexDefs().Update();
    std::vector<std::string> Items;
    for (std::int32_t I = 0; I < T.IndexDefs().Count(); ++I) {
        const host::TIndexDef& D = T.IndexDefs()[I];
        std::string Options;
        if (D.Has(host::ixPrimary)) Options += 'P';
        if (D.Has(host::ixUnique)) Options += 'U';
        if (D.Has(host::ixDescending)) Options += 'D';
        if (D.Has(host::ixCaseInsensitive)) Options += 'C';
        Items.push_back(D.Name + "(" + D.Fields + "/" + Options + ")");
    }
    std::sort(Items.begin(), Items.end());
    std::string Out;
    for (const std::string& S : Items) Out += (Out.empty() ? "" : " ") + S;
    return Out;
}

std::string ShowBound(const TKVRVariant& V) { return V.IsNull() ? "NULL" : std::to_string(V.GetAsInteger()); }

// The wall clock at 2004-03-10 13:30 (38056 days after 1899-12-30), for the expression default.
constexpr double FixedNow = 38056.5625;
constexpr double FixedDate = 38056;


// ---- the table ROAD --------------------------------------------------------------------------------------------

constexpr const char* RoadNote = "no note yet";
constexpr const char* RoadPicture = "default picture";
constexpr std::int32_t RoadLow = -1000;
constexpr std::int32_t RoadHigh = 1000;

// ROAD: ID autoincrement with the primary index, N with CHECK bounds, F, S (20 characters), G with a literal
// default, MADE with the current date as default, NOTE a memo and PIC a BLOB with defaults. Indexes on N, F,
// S ascending and S descending without regard to case, and on G;N.
void CreateRoad(TKVRTable& T) {
    AddField(T, "ID", dtAutoInc);
    TKVRAdvFieldDef& N = AddField(T, "N", dtInteger);
    N.MinValue.SetAsInteger(RoadLow);
    N.MaxValue.SetAsInteger(RoadHigh);
    AddField(T, "F", dtDouble);
    AddField(T, "S", dtString, 20);
    AddField(T, "G", dtInteger).DefaultValue.SetAsString("1");
    AddField(T, "MADE", dtDate).DefaultValue.SetAsString("CURRENT_DATE");
    AddField(T, "NOTE", dtMemo).DefaultValue.SetAsString(RoadNote);
    AddField(T, "PIC", dtBlob).DefaultValue.SetAsString(RoadPicture);
    T.IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
    T.IndexDefs().Add("BYN", "N", 0);
    T.IndexDefs().Add("BYF", "F", 0);
    T.IndexDefs().Add("BYS", "S", 0);
    T.IndexDefs().Add("BYSD", "S", host::ixDescending | host::ixCaseInsensitive);
    T.IndexDefs().Add("BYGN", "G;N", 0);
    T.CreateTable();
}

constexpr const char* RoadFields = "ID;N;F;S;G;MADE;NOTE;PIC";
constexpr const char* RoadIndexes =
    "BYF(F/) BYGN(G;N/) BYN(N/) BYS(S/) BYSD(S/DC) PK(ID/PU)";

// The reference rows appended to the open table in file order.
void FillRoad(TKVRTable& T) {
    for (const TRoadRow& R : Reference().Rows) {
        T.Append();
        T.FieldByName("N").SetAsInteger(R.N);
        T.FieldByName("F").SetAsFloat(R.F);
        T.FieldByName("S").SetAsString(R.S);
        T.FieldByName("G").SetAsInteger(R.G);
        T.Post();
    }
}

// Every reference row is in the open table with its values.
void ExpectRoadRows(TKVRTable& T, const std::string& TextField = "S") {
    ASSERT_EQ(T.RecordCount(), static_cast<std::int32_t>(Reference().Rows.size()));
    for (const TRoadRow& R : Reference().Rows) {
        SCOPED_TRACE(R.ID);
        ASSERT_TRUE(T.Locate("ID", host::TVariant(R.ID), 0));
        EXPECT_EQ(T.FieldByName("N").GetAsInteger(), R.N);
        EXPECT_EQ(T.FieldByName("F").GetAsFloat(), R.F);
        EXPECT_EQ(T.FieldByName(TextField).GetAsString(), R.S);
        EXPECT_EQ(T.FieldByName("G").GetAsInteger(), R.G);
    }
}

// Chooses the case's index on the open table.
void ChooseIndex(TKVRTable& T, const std::string& Kind, const std::string& Index) {
    if (Kind == "fields") {
        T.SetIndexFieldNames(Index);
        EXPECT_EQ(T.IndexFieldNames(), Index);
        EXPECT_EQ(T.IndexName(), "");
    } else {
        T.SetIndexName(Index);
        EXPECT_EQ(T.IndexName(), Index);
        EXPECT_EQ(T.IndexFieldNames(), "");
    }
}

// A bound's values ("," between index fields) into the index fields of the key being edited.
void SetBound(TKVRTable& T, const std::string& Values) {
    std::istringstream In(Values);
    std::int32_t I = 0;
    for (std::string V; std::getline(In, V, ','); ++I) {
        host::TField& F = T.GetIndexField(I);
        if (F.DataType() == host::ftFloat)
            F.SetAsFloat(std::stod(V));
        else if (F.DataType() == host::ftString)
            F.SetAsString(V);
        else
            F.SetAsInteger(std::stoi(V));
    }
}

// ---- the main road ---------------------------------------------------------------------------------------------

TEST(KVRTableRoad, CreateFillDefaultsOrdersAndRanges) {
    platform::TScopedSystemPolicy Clock(FixedClockPolicy(FixedNow));
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "ROADDB");
    TTablePtr T = NewTable("ROADDB", "ROAD");
    CreateRoad(*T);
    EXPECT_TRUE(T->Exists());
    EXPECT_EQ(FieldNames(T->FieldDefs()), RoadFields);

    T->Open();
    // What the table says about itself once open.
    EXPECT_EQ(FieldNames(T->FieldDefs()), RoadFields);
    EXPECT_EQ(T->FieldDefs().Find("ID").DataType, host::ftAutoInc);
    EXPECT_EQ(T->FieldDefs().Find("S").DataType, host::ftString);
    EXPECT_EQ(T->FieldDefs().Find("S").Size, 20);
    EXPECT_EQ(T->FieldDefs().Find("MADE").DataType, host::ftDate);
    EXPECT_EQ(T->FieldDefs().Find("NOTE").DataType, host::ftMemo);
    EXPECT_EQ(T->FieldDefs().Find("PIC").DataType, host::ftBlob);
    EXPECT_EQ(IndexSummary(*T), RoadIndexes);
    const TKVRAdvFieldDef* N = T->AdvFieldDefs().Find("N");
    ASSERT_NE(N, nullptr);
    EXPECT_EQ(ShowBound(N->MinValue), std::to_string(RoadLow));
    EXPECT_EQ(ShowBound(N->MaxValue), std::to_string(RoadHigh));
    const TKVRAdvFieldDef* Restructure = T->RestructureFieldDefs().Find("N");
    ASSERT_NE(Restructure, nullptr);
    EXPECT_EQ(ShowBound(Restructure->MinValue), std::to_string(RoadLow));
    EXPECT_EQ(ShowBound(Restructure->MaxValue), std::to_string(RoadHigh));
    EXPECT_EQ(ShowBound(T->AdvFieldDefs().Find("F")->MinValue), "NULL");

    // A new record shows every default before any field is set.
    T->Append();
    EXPECT_TRUE(T->FieldByName("N").IsNull());
    EXPECT_EQ(T->FieldByName("G").GetAsInteger(), 1);
    EXPECT_EQ(T->FieldByName("MADE").GetAsDateTime(), FixedDate);
    EXPECT_EQ(T->FieldByName("NOTE").GetAsString(), RoadNote);
    EXPECT_EQ(Bytes(dynamic_cast<host::TBlobField&>(T->FieldByName("PIC")).ReadBlob()), RoadPicture);
    T->Cancel();
    EXPECT_EQ(T->RecordCount(), 0);

    FillRoad(*T);
    // The autoincrement gives the IDs SQLite gave.
    T->SetIndexName("PK");
    TIds Expected;
    for (const TRoadRow& R : Reference().Rows) Expected.push_back(R.ID);
    EXPECT_EQ(Ids(*T), Expected);

    // The CHECK bounds refuse a value outside them on Post; the bounds themselves pass.
    const std::pair<std::int32_t, std::string> Refusals[] = {
        {RoadLow - 1, "Value in field 'N' cannot be lower than '-1000'"},
        {RoadHigh + 1, "Value in field 'N' cannot be greater than '1000'"},
    };
    for (const auto& [Value, Text] : Refusals) {
        SCOPED_TRACE(Value);
        T->Append();
        T->FieldByName("N").SetAsInteger(Value);
        try {
            T->Post();
            ADD_FAILURE() << "a value outside the bounds was posted";
        } catch (const EKVREngineError& E) {
            EXPECT_EQ(E.ErrorCode(), -8) << E.what();
            EXPECT_NE(std::string(E.what()).find(Text), std::string::npos) << E.what();
        }
        EXPECT_EQ(T->State(), host::dsInsert);
        T->Cancel();
    }
    EXPECT_EQ(T->RecordCount(), static_cast<std::int32_t>(Expected.size()));

    // The stored defaults, read again from the file; the bounds read also without an open cursor.
    T->Close();
    T->AdvFieldDefs().Clear();
    T->FieldDefs().SetUpdated(false);
    T->FieldDefs().Update();
    EXPECT_EQ(FieldNames(T->FieldDefs()), RoadFields);
    ASSERT_NE(T->AdvFieldDefs().Find("N"), nullptr);
    EXPECT_EQ(ShowBound(T->AdvFieldDefs().Find("N")->MinValue), std::to_string(RoadLow));
    EXPECT_EQ(ShowBound(T->AdvFieldDefs().Find("N")->MaxValue), std::to_string(RoadHigh));
    T->Open();
    ExpectRoadRows(*T);
    ASSERT_TRUE(T->Locate("ID", host::TVariant(std::int64_t{1}), 0));
    EXPECT_EQ(T->FieldByName("MADE").GetAsDateTime(), FixedDate);
    EXPECT_EQ(T->FieldByName("NOTE").GetAsString(), RoadNote);
    EXPECT_EQ(Bytes(dynamic_cast<host::TBlobField&>(T->FieldByName("PIC")).ReadBlob()), RoadPicture);

    // Every index order, by name and by field list.
    for (const TOrderCase& C : Reference().Orders) {
        if (C.Kind == "added") continue;
        SCOPED_TRACE(C.Line);
        ChooseIndex(*T, C.Kind, C.Index);
        EXPECT_EQ(Ids(*T), C.Ids);
        // Backwards too.
        TIds Back;
        T->Last();
        while (!T->Bof()) {
            Back.push_back(T->FieldByName("ID").GetAsLargeInt());
            T->Prior();
        }
        std::reverse(Back.begin(), Back.end());
        EXPECT_EQ(Back, C.Ids);
    }

    // Key ranges: both ends inclusive, a bound never set leaves its end open, a key field count of 1 on the
    // two-field index matches the first field only.
    for (const TRangeCase& C : Reference().Ranges) {
        SCOPED_TRACE(C.Line);
        ChooseIndex(*T, C.Kind, C.Index);
        if (C.Start != "-") {
            T->SetKeyRangeStart();
            SetBound(*T, C.Start);
            if (C.KeyCount) T->SetKeyFieldCount(kbRangeStart, C.KeyCount);
            T->Post();
        }
        if (C.End != "-") {
            T->SetKeyRangeEnd();
            SetBound(*T, C.End);
            if (C.KeyCount) T->SetKeyFieldCount(kbRangeEnd, C.KeyCount);
            T->Post();
        }
        T->ApplyKeyRange();
        EXPECT_EQ(T->State(), host::dsBrowse);
        EXPECT_EQ(Ids(*T), C.Ids);
        EXPECT_EQ(T->RecordCount(), static_cast<std::int32_t>(C.Ids.size()));
        T->CancelKeyRange();
        EXPECT_EQ(T->RecordCount(), static_cast<std::int32_t>(Reference().Rows.size()));
        // The next case starts from bounds never set.
        T->SetKeySet(kbRangeStart, false);
        T->SetKeySet(kbRangeEnd, false);
    }
    T->Close();
    T->DeleteTable();
}

TEST(KVRTableRoad, RenameIndexEmptyReopenDelete) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "ROADOPS");
    TTablePtr T = NewTable("ROADOPS", "ROAD");
    CreateRoad(*T);
    T->Open();
    FillRoad(*T);
    T->Close();

    // Renamed: the old name is gone, the rows and definitions came along.
    T->RenameTable("ROUTE");
    EXPECT_EQ(T->TableName(), "ROUTE");
    EXPECT_TRUE(T->Exists());
    EXPECT_FALSE(NewTable("ROADOPS", "ROAD")->Exists());
    T->Open();
    ExpectRoadRows(*T);
    EXPECT_EQ(FieldNames(T->FieldDefs()), RoadFields);
    EXPECT_EQ(IndexSummary(*T), RoadIndexes);
    T->Close();

    // A renamed field keeps its values and its indexes.
    T->RenameField("S", "WORD");
    T->FieldDefs().Update();
    T->Open();
    EXPECT_EQ(FieldNames(T->FieldDefs()), "ID;N;F;WORD;G;MADE;NOTE;PIC");
    EXPECT_EQ(IndexSummary(*T), "BYF(F/) BYGN(G;N/) BYN(N/) BYS(WORD/) BYSD(WORD/DC) PK(ID/PU)");
    EXPECT_EQ(T->FindField("S"), nullptr);
    ExpectRoadRows(*T, "WORD");
    const TReference& Ref = Reference();
    const auto OrderOf = [&Ref](const std::string& Kind, const std::string& Index) {
        for (const TOrderCase& C : Ref.Orders)
            if (C.Kind == Kind && C.Index == Index) return C.Ids;
        throw std::logic_error("no order " + Index + " in reference.txt");
    };
    T->SetIndexName("BYSD");
    EXPECT_EQ(Ids(*T), OrderOf("name", "BYSD"));

    // An index built on the open table (G ascending, F descending) orders as SQLite does.
    T->AddIndex("BYGF", "G;F", 0, "F");
    EXPECT_EQ(IndexSummary(*T),
              "BYF(F/) BYGF(G;F/) BYGN(G;N/) BYN(N/) BYS(WORD/) BYSD(WORD/DC) PK(ID/PU)");
    EXPECT_EQ(T->IndexDefs().Find("BYGF").DescFields, "F");
    T->SetIndexName("BYGF");
    EXPECT_EQ(Ids(*T), OrderOf("added", "BYGF"));
    T->SetIndexName("PK");
    T->Close();

    // An index dropped on the closed table; a reopened table cannot choose it.
    T->DeleteIndex("BYF");
    EXPECT_EQ(IndexSummary(*T), "BYGF(G;F/) BYGN(G;N/) BYN(N/) BYS(WORD/) BYSD(WORD/DC) PK(ID/PU)");
    T->Open();
    EXPECT_EQ(IndexSummary(*T), "BYGF(G;F/) BYGN(G;N/) BYN(N/) BYS(WORD/) BYSD(WORD/DC) PK(ID/PU)");
    T->SetIndexName("BYGF");
    EXPECT_EQ(Ids(*T), OrderOf("added", "BYGF"));
    EXPECT_ANY_THROW(T->SetIndexName("BYF"));
    T->SetIndexName("PK");
    T->Close();

    // Emptied: no rows, the definitions stay; the table takes rows again.
    T->EmptyTable();
    T->Open();
    EXPECT_EQ(T->RecordCount(), 0);
    EXPECT_EQ(FieldNames(T->FieldDefs()), "ID;N;F;WORD;G;MADE;NOTE;PIC");
    EXPECT_EQ(IndexSummary(*T), "BYGF(G;F/) BYGN(G;N/) BYN(N/) BYS(WORD/) BYSD(WORD/DC) PK(ID/PU)");
    T->Append();
    T->FieldByName("N").SetAsInteger(5);
    T->FieldByName("WORD").SetAsString("again");
    T->Post();
    T->Close();
    T->Open();
    EXPECT_EQ(T->RecordCount(), 1);
    EXPECT_EQ(T->FieldByName("WORD").GetAsString(), "again");
    EXPECT_EQ(T->FieldByName("G").GetAsInteger(), 1);

    // Deleted, also from an open table.
    T->DeleteTable();
    EXPECT_FALSE(T->Active());
    EXPECT_FALSE(T->Exists());
    EXPECT_ANY_THROW(T->Open());
}

// ---- every data type -------------------------------------------------------------------------------------------

struct TTypeCase {
    const char* Name;
    TKVRDataType Type;
    std::int32_t Size;
    host::TVariant In;        // written through the host field; empty for an autoincrement
    host::TVariant Out;       // read back after reopening
    host::TFieldType HostKind;
};

std::vector<std::uint8_t> ByteVector(const char* Text) { return {Text, Text + std::char_traits<char>::length(Text)}; }

std::string ShowVariant(const host::TVariant& V) {
    std::ostringstream Out;
    Out << "type " << V.VarType() << ": ";
    std::visit(
        [&Out](const auto& X) {
            using T = std::decay_t<decltype(X)>;
            if constexpr (std::is_same_v<T, std::string>)
                Out << '"' << X << '"';
            else if constexpr (std::is_same_v<T, std::u16string>)
                Out << "u\"" << platform::WideToAnsi(X) << '"';
            else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
                Out << "bytes \"" << std::string(X.begin(), X.end()) << '"';
            else if constexpr (std::is_same_v<T, host::TVarCurrency> || std::is_same_v<T, host::TVarDate>)
                Out << X.Value;
            else if constexpr (std::is_arithmetic_v<T>)
                Out << +X;
            else
                Out << "?";
        },
        V.Value());
    return Out.str();
}

TEST(KVRTableRoad, EveryDataTypeStoredAndReadBack) {
    const std::u16string Wide = u"wide \u00e9t\u00e9";
    const std::vector<TTypeCase> Cases = {
        {"C_CHAR", dtChar, 10, std::string("fixed"), std::string("fixed"), host::ftFixedChar},
        {"C_STRING", dtString, 10, std::string("text"), std::string("text"), host::ftString},
        {"C_WIDECHAR", dtWideChar, 10, Wide, Wide, host::ftWideString},
        {"C_WIDESTRING", dtWideString, 10, Wide, Wide, host::ftWideString},
        {"C_SHORTINT", dtShortInt, 0, std::int32_t{-100}, std::int32_t{-100}, host::ftSmallint},
        {"C_SMALLINT", dtSmallInt, 0, std::int32_t{-30000}, std::int32_t{-30000}, host::ftSmallint},
        {"C_INTEGER", dtInteger, 0, std::int32_t{-2000000000}, std::int32_t{-2000000000}, host::ftInteger},
        {"C_LARGEINT", dtLargeInt, 0, std::int64_t{-9000000000000}, std::int64_t{-9000000000000}, host::ftLargeint},
        {"C_BYTE", dtByte, 0, std::int32_t{200}, std::int32_t{200}, host::ftWord},
        {"C_WORD", dtWord, 0, std::int32_t{60000}, std::int32_t{60000}, host::ftWord},
        {"C_CARDINAL", dtCardinal, 0, std::int64_t{4000000000}, std::int64_t{4000000000}, host::ftLargeint},
        {"C_AUTOINC", dtAutoInc, 0, {}, std::int32_t{1}, host::ftAutoInc},
        {"C_AUTOSHORT", dtAutoIncShortInt, 0, {}, std::int32_t{1}, host::ftAutoInc},
        {"C_AUTOSMALL", dtAutoIncSmallInt, 0, {}, std::int32_t{1}, host::ftAutoInc},
        {"C_AUTOINTEGER", dtAutoIncInteger, 0, {}, std::int32_t{1}, host::ftAutoInc},
        {"C_AUTOLARGE", dtAutoIncLargeInt, 0, {}, std::int64_t{1}, host::ftLargeint},
        {"C_AUTOBYTE", dtAutoIncByte, 0, {}, std::int32_t{1}, host::ftAutoInc},
        {"C_AUTOWORD", dtAutoIncWord, 0, {}, std::int32_t{1}, host::ftAutoInc},
        {"C_AUTOCARDINAL", dtAutoIncCardinal, 0, {}, std::int32_t{1}, host::ftAutoInc},
        {"C_SINGLE", dtSingle, 0, 1.5, 1.5, host::ftFloat},
        {"C_DOUBLE", dtDouble, 0, -2.0625, -2.0625, host::ftFloat},
        {"C_EXTENDED", dtExtended, 0, 1e300, 1e300, host::ftFloat},
        {"C_LOGICAL", dtLogical, 0, true, true, host::ftBoolean},
        {"C_CURRENCY", dtCurrency, 0, host::TVarCurrency{12.34}, 12.34, host::ftCurrency},
        {"C_DATE", dtDate, 0, host::TVarDate{FixedDate}, host::TVarDate{FixedDate}, host::ftDate},
        {"C_TIME", dtTime, 0, host::TVarDate{0.5625}, host::TVarDate{0.5625}, host::ftTime},
        {"C_DATETIME", dtDateTime, 0, host::TVarDate{FixedNow}, host::TVarDate{FixedNow}, host::ftDateTime},
        {"C_TIMESTAMP", dtTimeStamp, 0, host::TVarDate{FixedNow}, host::TVarDate{FixedNow}, host::ftTimeStamp},
        {"C_BYTES", dtBytes, 4, ByteVector("abcd"), ByteVector("abcd"), host::ftBytes},
        {"C_VARBYTES", dtVarBytes, 8, ByteVector("xyz"), ByteVector("xyz"), host::ftVarBytes},
        {"C_BLOB", dtBlob, 0, std::string("blob\x01\x02"), std::string("blob\x01\x02"), host::ftBlob},
        {"C_GRAPHIC", dtGraphic, 0, std::string("picture"), std::string("picture"), host::ftGraphic},
        {"C_MEMO", dtMemo, 0, std::string("memo text"), std::string("memo text"), host::ftMemo},
        {"C_FMTMEMO", dtFormattedMemo, 0, std::string("{rich}"), std::string("{rich}"), host::ftFmtMemo},
        {"C_WIDEMEMO", dtWideMemo, 0, std::string("w\0i\0", 4), std::string("w\0i\0", 4), host::ftBlob},
        {"C_GUID", dtGuid, 0, std::string("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
         std::string("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), host::ftGuid},
    };
    // Every data type of the SQL type table has a case.
    for (const TSQLFieldType& Row : SQLFieldTypes)
        EXPECT_TRUE(std::any_of(Cases.begin(), Cases.end(), [&Row](const TTypeCase& C) { return C.Type == Row.DataType; }))
            << Row.Name;

    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "TYPESDB");
    TTablePtr T = NewTable("TYPESDB", "TYPES");
    for (const TTypeCase& C : Cases) AddField(*T, C.Name, C.Type, C.Size);
    T->CreateTable();
    T->Open();
    T->Append();
    for (const TTypeCase& C : Cases)
        if (!C.In.IsEmpty()) T->FieldByName(C.Name).SetAsVariant(C.In);
    T->Post();
    T->Close();
    T->Open();
    ASSERT_EQ(T->RecordCount(), 1);
    for (const TTypeCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(T->FieldDefs().Find(C.Name).DataType, C.HostKind);
        const std::int32_t No = T->Cursor()->FieldDefs.IndexOfName(C.Name);
        ASSERT_GE(No, 0);
        EXPECT_EQ(T->Cursor()->FieldDefs.GetFieldDef(No).DataType, C.Type);
        const host::TVariant Read = T->FieldByName(C.Name).GetAsVariant();
        EXPECT_EQ(Read, C.Out) << ShowVariant(Read) << " expected " << ShowVariant(C.Out);
    }
    T->Close();
}

// ---- defaults of BLOB and memo fields ------------------------------------------------------------------------

struct TBlobDefaultCase {
    const char* Name;
    TKVRDataType Type;
    std::string Shown;  // the field's bytes on a new record
};

// A text default of every BLOB and memo type: the table is made, and each new record shows the text (UTF-16
// for a wide memo) before any field is set, and keeps it when posted.
TEST(KVRTableRoad, TextDefaultsOfBlobAndMemoFields) {
    const std::string Wide("d\0e\0f\0a\0u\0l\0t\0", 14);
    const std::vector<TBlobDefaultCase> Cases = {
        {"B_BLOB", dtBlob, "default"},       {"B_GRAPHIC", dtGraphic, "default"},
        {"B_MEMO", dtMemo, "default"},       {"B_FMTMEMO", dtFormattedMemo, "default"},
        {"B_WIDEMEMO", dtWideMemo, Wide},
    };
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "BLOBDEF");
    TTablePtr T = NewTable("BLOBDEF", "NOTES");
    AddField(*T, "ID", dtAutoInc);
    for (const TBlobDefaultCase& C : Cases) AddField(*T, C.Name, C.Type).DefaultValue.SetAsString("default");
    ASSERT_NO_THROW(T->CreateTable());
    T->Open();
    for (int Round = 0; Round < 2; ++Round) {
        T->Append();
        for (const TBlobDefaultCase& C : Cases)
            EXPECT_EQ(Bytes(dynamic_cast<host::TBlobField&>(T->FieldByName(C.Name)).ReadBlob()), C.Shown) << C.Name;
        T->Post();
    }
    T->Close();
    T->Open();
    ASSERT_EQ(T->RecordCount(), 2);
    for (T->First(); !T->Eof(); T->Next())
        for (const TBlobDefaultCase& C : Cases)
            EXPECT_EQ(Bytes(dynamic_cast<host::TBlobField&>(T->FieldByName(C.Name)).ReadBlob()), C.Shown) << C.Name;
    T->Close();
}

// ---- uniqueness past the indexed prefix ----------------------------------------------------------------------

struct TUniqueCase {
    const char* Title;
    const char* Index;       // fields of the unique index
    host::TIndexOptions Options;
    std::vector<std::vector<std::string>> Accepted;  // values of A (and B) per row
    std::vector<std::string> Refused;
};

TEST(KVRTableRoad, UniqueKeysCompareWholeTextsPastTheIndexedPrefix) {
    const std::string P(20, 'p');  // the indexed prefix every value shares
    const std::vector<TUniqueCase> Cases = {
        {"unique index", "A", host::ixUnique, {{P + "alpha", ""}, {P + "beta", ""}}, {P + "alpha", ""}},
        {"two-column primary key", "A;B", host::ixPrimary | host::ixUnique,
         {{P + "1", P + "x"}, {P + "1", P + "y"}, {P + "2", P + "x"}},
         {P + "1", P + "y"}},
    };
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "UNIQDB");
    for (const TUniqueCase& C : Cases) {
        SCOPED_TRACE(C.Title);
        TTablePtr T = NewTable("UNIQDB", "U");
        AddField(*T, "A", dtString, 60);
        AddField(*T, "B", dtString, 60);
        TKVRAdvIndexDef& X = T->AdvIndexDefs().Add();
        X.Name = "UX";
        X.Fields = C.Index;
        X.Options = C.Options;
        T->CreateTable();
        T->Open();
        // The indexed size of every column is the default 20.
        const std::string Sizes = C.Index == std::string("A") ? "20" : "20;20";
        for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I) {
            if (T->AdvIndexDefs()[I].Name == "UX") {
                EXPECT_EQ(T->AdvIndexDefs()[I].MaxIndexedSizes, Sizes);
            }
        }
        const auto Insert = [&T](const std::vector<std::string>& Row) {
            T->Append();
            T->FieldByName("A").SetAsString(Row[0]);
            if (!Row[1].empty()) T->FieldByName("B").SetAsString(Row[1]);
            T->Post();
        };
        for (const auto& Row : C.Accepted) EXPECT_NO_THROW(Insert(Row)) << Row[0] << " " << Row[1];
        try {
            Insert(C.Refused);
            ADD_FAILURE() << "a duplicate key was accepted";
        } catch (const EKVREngineError& E) {
            EXPECT_EQ(E.ErrorCode(), -8) << E.what();
            EXPECT_NE(std::string(E.what()).find("violated. Duplicate found."), std::string::npos) << E.what();
        }
        T->Cancel();
        EXPECT_EQ(T->RecordCount(), static_cast<std::int32_t>(C.Accepted.size()));
        // Each stored value whole, in key order.
        T->SetIndexName("UX");
        T->First();
        for (const auto& Row : C.Accepted) {
            ASSERT_FALSE(T->Eof());
            EXPECT_EQ(T->FieldByName("A").GetAsString(), Row[0]);
            EXPECT_EQ(T->FieldByName("B").GetAsString(), Row[1]);
            T->Next();
        }
        T->Close();
        T->DeleteTable();
    }
}

// ---- LASTAUTOINC ------------------------------------------------------------------------------------------------

// A parsed value expression with the lexer its tree reads.
struct TEvaluated {
    TKVRLexer Lexer;
    TKVRExpression E;
    TEvaluated(const std::string& Text, const std::string& DatabaseName) : Lexer(Text, true, nullptr) {
        Lexer.GetNextCommand();
        E.DatabaseName = DatabaseName;
        E.ParseValueExpression(nullptr, Lexer);
    }
    std::int64_t Value() { return E.GetValue(true)->GetAsLargeInt(); }
};

TEST(KVRTableRoad, LastAutoincReadsTheTablesLastValue) {
    RegisterExpressionEngine();  // the table opener, whatever an earlier test registered
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "AUTODB");
    TTablePtr T = NewTable("AUTODB", "ORDERS");
    T->FieldDefs().Add("ID", host::ftAutoInc);
    T->FieldDefs().Add("ITEM", host::ftString, 10);
    T->CreateTable();
    T->Open();
    const auto Add = [&T](int Count) {
        for (int I = 0; I < Count; ++I) {
            T->Append();
            T->FieldByName("ITEM").SetAsString("item");
            T->Post();
        }
    };
    Add(5);
    EXPECT_EQ(T->GetLastAutoincValue("ID"), 5);
    TEvaluated Last("LASTAUTOINC(ORDERS, ID)", "AUTODB");
    EXPECT_EQ(Last.Value(), 5);
    TEvaluated Next("LASTAUTOINC(ORDERS, ID) + 1", "AUTODB");
    EXPECT_EQ(Next.Value(), 6);

    // Read at every evaluation; deleting the last row does not give its value back.
    Add(2);
    EXPECT_EQ(Last.Value(), 7);
    T->Last();
    EXPECT_EQ(T->FieldByName("ID").GetAsInteger(), 7);
    T->Delete();
    EXPECT_EQ(Last.Value(), 7);
    EXPECT_EQ(T->GetLastAutoincValue("ID"), 7);
    Add(1);
    EXPECT_EQ(T->FieldByName("ID").GetAsInteger(), 8);
    EXPECT_EQ(Last.Value(), 8);

    // A field the table lacks.
    try {
        TEvaluated Missing("LASTAUTOINC(ORDERS, NOSUCH)", "AUTODB");
        ADD_FAILURE() << "no error";
    } catch (const EKVRException& E) {
        EXPECT_EQ(E.NativeError(), errLastAutoincField) << E.what();
        EXPECT_NE(std::string(E.what()).find("'NOSUCH'"), std::string::npos) << E.what();
    }
    T->Close();
}

}  // namespace
