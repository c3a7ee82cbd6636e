// Paradox tables written by Paradox itself (tests/data/paradox-samples) read as host::TParadoxTable: their
// structure, keys, values, memos and BLOBs, navigation and bookmarks, and text of their code pages.
// References: Python (date.toordinal(), zlib.crc32 of the memo-file bytes, see BlobDigests), the .DB bytes
// read here, and pxlib's own record reader on the tables without memo files.
#include "host/bde/ParadoxTable.h"

// pxlib's header declares C functions without saying so.
extern "C" {
#include <paradox.h>
}
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/HostDateTime.h"
#include "host/HostErrors.h"
#include "host/HostNativeErrors.h"
#include "tests/bde/ParadoxTestSupport.h"

namespace {

using namespace host;
using namespace pxtest;
namespace fs = std::filesystem;


// Builds a table with no owner, then sets the folder and the file name before Open, because the
// dataset refuses name changes once it is open. Open throws when the file can't be read or is
// refused, so a failing sample ends the test there. The caller owns the table through the
// unique_ptr.
std::unique_ptr<TParadoxTable> OpenTable(const std::string& Folder, const std::string& File) {
    auto T = std::make_unique<TParadoxTable>(nullptr);
    T->SetDatabaseName(Folder);
    T->SetTableName(File);
    T->Open();
    return T;
}

// Joins the samples folder, the subfolder and the file name with '/' and opens the table found
// there.
std::unique_ptr<TParadoxTable> OpenSample(const std::string& Sub, const std::string& File) {
    return OpenTable(Samples + "/" + Sub, File);
}

// The native value of a field of the record shown; nullopt for NULL.
template <class T>
std::optional<T> Native(TParadoxTable& Table, const std::string& Field) {
    // V is value-initialised, and GetData writes the field's native bytes into it. T must match
    // the field's native width: int32 for Long, AutoInc, Date and Time, int16 for Short and
    // Logical, and double for Number, Currency, Timestamp and BCD, as the tests below use them.
    T V{};
    // GetData returns false for a NULL field, which becomes nullopt. So a blank Long reads as
    // nullopt rather than as whatever bytes it holds.
    if (!Table.FieldByName(Field).GetData(&V)) return std::nullopt;
    return V;
}

std::string BlobOf(TParadoxTable& Table, const std::string& Field) {
    // Only read mode is asked for, since the stream refuses write modes with EDatabaseError (see
    // BlobStreamReadsInPiecesAndRefusesWrites).
    std::unique_ptr<TStream> S = Table.CreateBlobStream(Table.FieldByName(Field), bmRead);
    // The buffer is sized from the stream's full length, so a single Read is expected to return
    // every byte.
    std::string Bytes(static_cast<std::size_t>(S->GetSize()), '\0');
    // A blank BLOB has size 0; Read is skipped then, and an empty string is returned.
    if (!Bytes.empty()) {
        EXPECT_EQ(S->Read(Bytes.data(), static_cast<std::int32_t>(Bytes.size())), S->GetSize());
    }
    return Bytes;
}

std::uint32_t Crc(const std::string& Bytes) {
    // Uses zlib's crc32 with seed 0, which is the same value Python's zlib.crc32 gives by default.
    // This is the function BlobDigests was computed with.
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(Bytes.data()), static_cast<uInt>(Bytes.size())));
}

// ---- structure ---------------------------------------------------------------------------------------------

struct TFieldShape {
    // The field name as FieldDefs reports it.
    const char* Name;
    // The expected data type, e.g. ftAutoInc for an auto-increment key.
    TFieldType Kind;
    // The expected FieldDef Size, compared as is; 0 for the types that report none.
    int Size;
};

// One sample table's expected structure: where it lives, its record count, header code page, key
// and fields in FieldNo order.
struct TTableShape {
    const char* Folder;
    const char* File;
    // 0 for the two empty samples, which also checks that First leaves an empty table at Eof.
    int Records;
    int CodePage;   // the header's
    const char* Key; // the primary index's fields; empty for none
    std::vector<TFieldShape> Fields;
};

const std::vector<TTableShape>& Shapes() {
    // A function-local static, built once on first call, so every test iteration shares the same
    // vector.
    static const std::vector<TTableShape> Cases = {
        {"fields", "memo.db", 2, 850, "Id", {{"Id", ftAutoInc, 0}, {"MEMO", ftMemo, 240}}},
        {"fields", "fmemo.db", 2, 850, "Id", {{"Id", ftAutoInc, 0}, {"FMEMO", ftFmtMemo, 0}}},
        {"fields", "graphic240.db", 1, 850, "Id", {{"Id", ftAutoInc, 0}, {"Graph", ftGraphic, 240}}},
        {"fields", "long.db", 3, 850, "Id", {{"Id", ftAutoInc, 0}, {"LONG", ftInteger, 0}}},
        {"fields", "time.db", 3, 1252, "", {{"Time", ftTime, 0}}},
        {"fields", "date4.db", 3, 850, "", {{"DATE", ftDate, 0}}},
        {"fields", "date5.db", 3, 850, "", {{"DATE", ftDate, 0}, {"TIME", ftTime, 0}}},
        {"fields", "date7.db", 5, 850, "", {{"DATE", ftDate, 0}, {"TIME", ftTime, 0}}},
        {"fields", "timestamp.db", 2, 850, "", {{"Timestamp", ftDateTime, 0}}},
        {"fields", "logical.db", 4, 1252, "", {{"BOOL", ftBoolean, 0}}},
        {"fields", "bcd.db", 3, 850, "", {{"A", ftBCD, 2}, {"B", ftBCD, 0}, {"C", ftBCD, 32}}},
        {"fields", "bytes.db", 1, 850, "", {{"BYTES", ftBytes, 255}}},
        {"encrypt", "encrypted.db", 4, 850, "", {{"Id", ftAutoInc, 0}, {"Text", ftString, 30}}},
        {"db", "AREACODE.DB", 135, 437, "Area Code",
         {{"Area Code", ftString, 3}, {"Country", ftString, 30}, {"Full State", ftString, 21}, {"State", ftString, 2}}},
        {"db", "ORDERS.DB", 224, 437, "Order No",
         {{"Order No", ftFloat, 0}, {"Customer No", ftFloat, 0}, {"Sale Date", ftDate, 0}, {"Ship Date", ftDate, 0},
          {"Ship VIA", ftString, 7}, {"Total Invoice", ftCurrency, 0}, {"Amount Paid", ftCurrency, 0},
          {"Balance Due", ftCurrency, 0}, {"Terms", ftString, 6}, {"Payment Method", ftString, 7},
          {"Month", ftString, 3}}},
        {"db", "GENERAL.DB", 3, 936, "ID", {{"ID", ftInteger, 0}, {"NAME", ftString, 25}, {"MONEYS", ftCurrency, 0}}},
        {"db", "CUSTOMER.DB", 20, 1252, "CustNo",
         {{"CustNo", ftAutoInc, 0}, {"FirstName", ftString, 51}, {"LastName", ftString, 50}, {"EMail", ftString, 100},
          {"Street", ftString, 30}, {"City", ftString, 15}, {"State/Prov", ftString, 20},
          {"Zip/Postal Code", ftString, 10}, {"Comments", ftMemo, 100}, {"DateEntered", ftDate, 0}}},
        {"db", "HERCULES.DB", 20, 1252, "TEMPLATE", {{"TEMPLATE", ftString, 80}, {"HTML", ftMemo, 100}}},
        {"joins", "C.DB", 3, 1252, "C", {{"C", ftInteger, 0}, {"A", ftInteger, 0}, {"B", ftInteger, 0}}},
        {"joins", "joina.db", 3, 1252, "", {{"ID", ftSmallint, 0}}},
        {"joins", "multiple.db", 0, 850, "ID",
         {{"ID", ftAutoInc, 0}, {"FK", ftInteger, 0}, {"A", ftString, 20}, {"FK2", ftInteger, 0}}},
        {"joins", "paradox-ascii.db", 0, 850, "", {{"A", ftString, 20}}},
    };
    return Cases;
}

// Checks IndexDefs against the expected key: none when Key is empty, else exactly one unnamed
// index marked primary and unique. Its Fields are the key field names joined by ';', as "C;A" in
// KeyOfSeveralFields shows.
void ExpectKey(TParadoxTable& T, const std::string& Key) {
    // Update reads the index definitions from the files, and ExpectKey runs on closed tables too.
    // Without it Count could reflect a stale or never-filled list.
    T.IndexDefs().Update();
    if (Key.empty()) {
        EXPECT_EQ(T.IndexDefs().Count(), 0);
        return;
    }
    // ASSERT rather than EXPECT, so the [0] below is never taken on an empty list.
    ASSERT_EQ(T.IndexDefs().Count(), 1);
    const TIndexDef& I = T.IndexDefs()[0];
    EXPECT_EQ(I.Name, "");
    EXPECT_EQ(I.Fields, Key);
    EXPECT_EQ(I.Options, ixPrimary | ixUnique);
}

// For each sample, asks for the key on a closed table first, then opens it and checks the record
// count, code page, every FieldDef and the key again.
TEST(ParadoxSamples, FieldDefsKeysAndRecordCounts) {
    for (const TTableShape& S : Shapes()) {
        SCOPED_TRACE(S.File);
        // The key can be asked for before the table opens.
        {
            // Scoped so the closed table is destroyed before the same file is opened below.
            TParadoxTable Closed(nullptr);
            Closed.SetDatabaseName(Samples + "/" + S.Folder);
            Closed.SetTableName(S.File);
            ExpectKey(Closed, S.Key);
            // Reading IndexDefs must not have opened the table as a side effect.
            EXPECT_FALSE(Closed.Active());
        }
        auto T = OpenSample(S.Folder, S.File);
        EXPECT_EQ(T->RecordCount(), S.Records);
        EXPECT_EQ(T->Header().CodePage, S.CodePage);
        ASSERT_EQ(T->FieldDefs().Count(), static_cast<int>(S.Fields.size()));
        // FieldDefs and the created fields must agree in count, or the index loop below would
        // check only one of them.
        ASSERT_EQ(T->FieldCount(), static_cast<int>(S.Fields.size()));
        for (std::size_t I = 0; I < S.Fields.size(); ++I) {
            const TFieldDef& D = T->FieldDefs()[static_cast<int>(I)];
            EXPECT_EQ(D.Name, S.Fields[I].Name) << I;
            EXPECT_EQ(D.DataType, S.Fields[I].Kind) << I;
            EXPECT_EQ(D.Size, S.Fields[I].Size) << I;
            EXPECT_FALSE(D.Required) << I;
            // FieldNo is 1-based: the first field is 1.
            EXPECT_EQ(D.FieldNo, static_cast<int>(I) + 1);
        }
        ExpectKey(*T, S.Key);
        // An empty table shows no record.
        T->First();
        // IsEmpty and Eof after First are true exactly for the two samples with no records.
        EXPECT_EQ(T->IsEmpty(), S.Records == 0);
        EXPECT_EQ(T->Eof(), S.Records == 0);
    }
}

TEST(ParadoxSamples, KeyOfSeveralFields) {
    // C.DB with its header's key-field count patched to 2: the key is its first two fields.
    TScratch Dir;
    // A copy of C.DB's bytes, patched in memory and written to a scratch folder, so the sample
    // itself stays unchanged.
    std::string Db = ReadBytes(Samples + "/joins/C.DB");
    // Sets the header byte the test comment calls the key-field count to 2. The key then becomes
    // the first two fields, C and A, reported as "C;A".
    Db[0x23] = 2;
    WriteBytes(Dir / "C.DB", Db);
    auto T = OpenTable(Dir.Path(), "C.DB");
    ExpectKey(*T, "C;A");
}

// ---- values ------------------------------------------------------------------------------------------------

// Python: datetime.date(Y, M, D).toordinal()
constexpr std::int32_t D2018_01_01 = 736695, D2018_02_01 = 736726, D2018_01_02 = 736696;

// Each case lists a field's native int32 per record, in order. Times are milliseconds since
// midnight: 3601000 = 3600000 + 1000 is 01:00:01, and 33925000 = 32400000 + 1500000 + 25000 is
// 09:25:25. Dates are Python ordinals: 736695 + 31 = 736726 is 2018-02-01.
TEST(ParadoxSamples, NumbersDatesAndTimes) {
    using TI = std::optional<std::int32_t>;
    // An empty optional, which stands for an expected NULL in the case lists.
    const TI Null;
    struct TCase {
        const char* File;
        const char* Field;
        std::vector<TI> Values;
    };
    const TCase Cases[] = {
        {"long.db", "Id", {1, 2, 3}},
        {"long.db", "LONG", {1, 2, Null}},   // the blank Long is NULL, not -2147483648
        {"time.db", "Time", {3601000, Null, 10803000}},   // 01:00:01, blank, 03:00:03
        {"date4.db", "DATE", {D2018_01_01, D2018_02_01, D2018_01_02}},
        {"date5.db", "DATE", {D2018_01_01, D2018_02_01, D2018_01_02}},
        {"date5.db", "TIME", {36000000, 37800000, 33925000}},   // 10:00:00, 10:30:00, 09:25:25
        {"date7.db", "DATE", {D2018_01_01, D2018_02_01, D2018_01_02, Null, D2018_01_01}},
        {"date7.db", "TIME", {36000000, 37800000, 33925000, 36000000, Null}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.File) + " " + C.Field);
        auto T = OpenSample("fields", C.File);
        T->First();
        for (const TI& Want : C.Values) {
            // Stops the case if the table holds fewer records than listed, rather than reading
            // past its end.
            ASSERT_FALSE(T->Eof());
            EXPECT_EQ(Native<std::int32_t>(*T, C.Field), Want) << T->RecNo();
            // IsNull must agree with GetData's result for the same field.
            EXPECT_EQ(T->FieldByName(C.Field).IsNull(), !Want.has_value());
            T->Next();
        }
        // After the listed values the table must be at Eof, so it holds exactly that many records.
        EXPECT_TRUE(T->Eof());
    }
    // The host's date and time values of the same.
    auto T = OpenSample("fields", "date5.db");
    T->First();
    // GetAsDateTime turns the day ordinal and the millisecond time into the host's date and time
    // values.
    EXPECT_EQ(T->FieldByName("DATE").GetAsDateTime(), EncodeDate(2018, 1, 1));
    EXPECT_EQ(T->FieldByName("TIME").GetAsDateTime(), EncodeTime(10, 0, 0, 0));
    T->Last();
    EXPECT_EQ(T->FieldByName("DATE").GetAsDateTime(), EncodeDate(2018, 1, 2));
    // NEAR because 33925000 ms as a fraction of a day is not exact in a double.
    EXPECT_NEAR(T->FieldByName("TIME").GetAsDateTime(), EncodeTime(9, 25, 25, 0), 1e-9);
}

TEST(ParadoxSamples, TimestampLogicalBytes) {
    auto Ts = OpenSample("fields", "timestamp.db");
    Ts->First();
    EXPECT_TRUE(Ts->FieldByName("Timestamp").IsNull());   // all bytes zero
    Ts->Next();
    // The Timestamp is milliseconds from day 1: 737456 * 86400000 = 63716198400000, plus 3601000
    // gives 63716202001000.
    EXPECT_EQ(Native<double>(*Ts, "Timestamp"), 63716202001000.0);
    // 63716202001000 ms = day 737456 (Python: date.fromordinal(737456) == 2020-02-01) and 3601000 ms.
    EXPECT_NEAR(Ts->FieldByName("Timestamp").GetAsDateTime(), EncodeDate(2020, 2, 1) + EncodeTime(1, 0, 1, 0), 1e-9);

    auto L = OpenSample("fields", "logical.db");
    std::vector<bool> Got;
    // Reads BOOL through GetAsBoolean across every record from First to Eof.
    for (L->First(); !L->Eof(); L->Next()) Got.push_back(L->FieldByName("BOOL").GetAsBoolean());
    EXPECT_EQ(Got, (std::vector<bool>{true, false, true, true}));

    auto B = OpenSample("fields", "bytes.db");
    B->First();
    // Filled with 0x55 so any byte GetData leaves unwritten would show. The expected value has
    // none, so all 255 bytes are written.
    std::string Bytes(255, '\x55');
    ASSERT_TRUE(B->FieldByName("BYTES").GetData(Bytes.data()));
    // The literal is split after each \0 so "\0" followed by a digit isn't read as a longer octal
    // escape. 5 bytes plus 250 zeros make the field's 255.
    EXPECT_EQ(Bytes, std::string("1\0" "2\0" "3", 5) + std::string(250, '\0'));
}

TEST(ParadoxSamples, TextsAndMoneyOfTheDbTables) {
    auto G = OpenSample("db", "GENERAL.DB");
    struct TRow {
        std::int32_t Id;
        const char* Name;
        double Money;
    };
    G->First();
    // GENERAL.DB's three records in file order; the third ID, 333333333, checks a full 32-bit
    // Long.
    for (const TRow& R : {TRow{1, "Mari", 100}, TRow{2, "Katty", 150}, TRow{333333333, "Elizabet", 75}}) {
        EXPECT_EQ(G->FieldByName("ID").GetAsInteger(), R.Id);
        EXPECT_EQ(G->FieldByName("NAME").GetAsString(), R.Name);
        EXPECT_EQ(G->FieldByName("MONEYS").GetAsFloat(), R.Money);
        G->Next();
    }
    EXPECT_TRUE(G->Eof());

    auto O = OpenSample("db", "ORDERS.DB");
    O->First();
    EXPECT_EQ(O->FieldByName("Order No").GetAsFloat(), 1001.0);
    EXPECT_EQ(O->FieldByName("Customer No").GetAsFloat(), 1221.0);
    EXPECT_EQ(Native<std::int32_t>(*O, "Sale Date"), 725830);   // 1988-04-03
    EXPECT_EQ(O->FieldByName("Ship VIA").GetAsString(), "UPS");
    EXPECT_EQ(O->FieldByName("Total Invoice").GetAsFloat(), 7320.0);
    EXPECT_EQ(O->FieldByName("Balance Due").GetAsFloat(), 0.0);   // a zero that is not blank
    // Balance Due of 0.0 here is a stored zero, so the field must not read as NULL.
    EXPECT_FALSE(O->FieldByName("Balance Due").IsNull());
    EXPECT_EQ(O->FieldByName("Terms").GetAsString(), "FOB");
    O->Last();
    // Last lands on record 224, the table's record count.
    EXPECT_EQ(O->RecNo(), 224);
    EXPECT_EQ(O->FieldByName("Order No").GetAsFloat(), 1669.0);
    EXPECT_EQ(O->FieldByName("Amount Paid").GetAsFloat(), 18.0);
    EXPECT_EQ(O->FieldByName("Balance Due").GetAsFloat(), 307.0);
    EXPECT_EQ(O->FieldByName("Month").GetAsString(), "May");

    auto A = OpenSample("db", "AREACODE.DB");
    A->First();
    EXPECT_EQ(A->FieldByName("Area Code").GetAsString(), "201");
    EXPECT_EQ(A->FieldByName("Full State").GetAsString(), "New Jersey");
    A->Last();
    EXPECT_EQ(A->FieldByName("Area Code").GetAsString(), "919");
    EXPECT_EQ(A->FieldByName("State").GetAsString(), "NC");

    auto C = OpenSample("db", "CUSTOMER.DB");
    C->First();
    EXPECT_EQ(C->FieldByName("CustNo").GetAsInteger(), 1);
    EXPECT_EQ(C->FieldByName("EMail").GetAsString(), "luke@fun.com");
    EXPECT_EQ(C->FieldByName("Zip/Postal Code").GetAsString(), "94766");
    EXPECT_EQ(Native<std::int32_t>(*C, "DateEntered"), 728691);   // 1996-02-02
    C->Last();
    EXPECT_EQ(C->FieldByName("CustNo").GetAsInteger(), 20);
    EXPECT_EQ(C->FieldByName("Street").GetAsString(), "PO Box Q-8874");
}

// An encrypted table without memo files reads like any other, with no password asked for.
TEST(ParadoxSamples, EncryptedTableReadsWithoutAPassword) {
    auto T = OpenSample("encrypt", "encrypted.db");
    // The header reports the encryption even though reading needs nothing more.
    EXPECT_TRUE(T->Header().Encrypted());
    std::vector<std::string> Texts;
    std::vector<std::int32_t> Ids;
    for (T->First(); !T->Eof(); T->Next()) {
        Texts.push_back(T->FieldByName("Text").GetAsString());
        Ids.push_back(T->FieldByName("Id").GetAsInteger());
    }
    EXPECT_EQ(Texts, (std::vector<std::string>{"Value 1", "Value 2", "Value 3", "Last one"}));
    EXPECT_EQ(Ids, (std::vector<std::int32_t>{1, 2, 3, 4}));
}

// A table that is both encrypted and has memos makes Open throw errParadoxEncryptedBlobs, with a
// message naming the file.
TEST(ParadoxSamples, EncryptedTableWithMemosIsRefusedByName) {
    TParadoxTable T(nullptr);
    T.SetDatabaseName(Samples + "/encrypt");
    T.SetTableName("encryptedmemo.db");
    try {
        T.Open();
        ADD_FAILURE() << "opened";
    } catch (const ENativeError& E) {
        EXPECT_EQ(E.NativeError(), errParadoxEncryptedBlobs);
        EXPECT_NE(std::string(E.what()).find("encryptedmemo.db"), std::string::npos) << E.what();
    }
    // A failed Open leaves the dataset inactive.
    EXPECT_FALSE(T.Active());
}

// BCD fields A and B read as doubles through GetData. C holds bytes whose text does not parse as a
// number, so it is not NULL yet never reads.
TEST(ParadoxSamples, BcdReadsOnlyAsADecimalNumber) {
    auto T = OpenSample("fields", "bcd.db");
    using TD = std::optional<double>;
    const TD Null;
    const TD A[] = {1.23, -1.23, 0.0};
    const TD B[] = {1.0, -1.0, Null};
    T->First();
    for (int R = 0; R < 3; ++R) {
        // Traces the 1-based record number, as the error text reports it.
        SCOPED_TRACE(R + 1);
        EXPECT_EQ(Native<double>(*T, "A"), A[R]);
        EXPECT_EQ(Native<double>(*T, "B"), B[R]);
        // C holds bytes whose text is not a number ("0.1229999999999999980;00>00000"): never a value.
        EXPECT_FALSE(T->FieldByName("C").IsNull());
        // GetAsFloat on C must throw errParadoxFieldRead, with text naming the field in quotes,
        // the 1-based record and the file.
        try {
            const double V = T->FieldByName("C").GetAsFloat();
            ADD_FAILURE() << "read " << V;
        } catch (const ENativeError& E) {
            EXPECT_EQ(E.NativeError(), errParadoxFieldRead);
            const std::string Text = E.what();
            EXPECT_NE(Text.find("'C'"), std::string::npos) << Text;
            EXPECT_NE(Text.find("record " + std::to_string(R + 1)), std::string::npos) << Text;
            EXPECT_NE(Text.find("bcd.db"), std::string::npos) << Text;
        }
        T->Next();
    }
}

// ---- memos and BLOBs ---------------------------------------------------------------------------------------

// Length and zlib.crc32 of each BLOB, computed by Python 3 from the memo file's bytes following the layout
// of descriptions/paradox4-file-formats.txt: for the 10 bytes after a field's leader (u32 offset | index,
// u32 length, u16 modification number, little-endian), offset 0: the leader's first `length` bytes; index
// 0xFF: the type 02 block at offset, its length at +3 and data at +9; else entry `index` of the type 03 block
// at offset: e = mb[offset + 12 + 5 * index:][:5], data at offset + 16 * e[0], length 16 * (e[1] - 1) + e[4].
// 0 = NULL (all the field's bytes zero).
struct TBlobDigest {
    // Bytes in the BLOB; 0 marks a NULL field.
    std::uint32_t Length;
    // zlib crc32 of those bytes; 0 with a length of 0.
    std::uint32_t Crc;
};

// One table's BLOB field, with a digest per record in order.
struct TBlobTable {
    const char* Folder;
    const char* File;
    const char* Field;
    // Sum of the record lengths, e.g. for CUSTOMER.DB 32 + 518 + 318 + 56864 + 426 = 58158.
    std::uint32_t Total;
    std::vector<TBlobDigest> Records;
};

const std::vector<TBlobTable>& BlobDigests() {
    static const std::vector<TBlobTable> Cases = {
        {"fields", "memo.db", "MEMO", 567, {{555, 0xCAD8063A}, {12, 0xE6EA4C4D}}},
        {"fields", "fmemo.db", "FMEMO", 895, {{169, 0x7AEF6CF9}, {726, 0x0DA0BAFB}}},
        {"fields", "graphic240.db", "Graph", 20086, {{20086, 0x888B7C8E}}},
        {"db", "CUSTOMER.DB", "Comments", 58158,
         {{32, 0x4A6124EF}, {518, 0x9ABD6BBC}, {318, 0x5BF65561}, {56864, 0x39A86823}, {426, 0xE5A8952E},
          {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
          {0, 0}, {0, 0}}},
        {"db", "HERCULES.DB", "HTML", 3766,
         {{62, 0x53841093}, {106, 0x67FAF370}, {90, 0x6FDAB195}, {347, 0x8D3EF71E}, {63, 0x81C9D8D7},
          {16, 0xFB85E8EE}, {20, 0xFFF0C96C}, {17, 0xC22F35BA}, {186, 0xBA46B56D}, {472, 0xCC416AE1},
          {98, 0xBA14CADB}, {126, 0x4685E534}, {469, 0x1D7A258C}, {96, 0xD7C6D376}, {71, 0x9B520FD7},
          {149, 0xC0DFD8F7}, {73, 0xD884F2E4}, {359, 0x70762376}, {537, 0xB6C74A0F}, {409, 0x3CCFDF0D}}},
    };
    return Cases;
}

TEST(ParadoxSamples, EveryBlobWholeAgainstPythonsDigests) {
    // For every record, compares the BLOB's NULL state, length and CRC with the Python digest, and
    // checks that the field's own ReadBlob gives the same bytes as the stream.
    for (const TBlobTable& B : BlobDigests()) {
        SCOPED_TRACE(B.File);
        auto T = OpenSample(B.Folder, B.File);
        std::uint32_t Total = 0;
        std::size_t R = 0;
        // R counts records from 0 and indexes B.Records, while the messages print R + 1 to match
        // RecNo.
        for (T->First(); !T->Eof(); T->Next(), ++R) {
            // Guards the Records index if the table holds more records than digests.
            ASSERT_LT(R, B.Records.size());
            TField& F = T->FieldByName(B.Field);
            ASSERT_TRUE(F.IsBlob());
            const TBlobDigest& Want = B.Records[R];
            EXPECT_EQ(F.IsNull(), Want.Length == 0) << R + 1;
            const std::string Data = BlobOf(*T, B.Field);
            EXPECT_EQ(Data.size(), Want.Length) << R + 1;
            EXPECT_EQ(Crc(Data), Want.Crc) << R + 1;
            // The field's own reading gives the same bytes.
            const auto Read = static_cast<TBlobField&>(F).ReadBlob();
            EXPECT_EQ(std::string(Read.begin(), Read.end()), Data) << R + 1;
            Total += static_cast<std::uint32_t>(Data.size());
        }
        // The table must not hold fewer records than digests either.
        EXPECT_EQ(R, B.Records.size());
        EXPECT_EQ(Total, B.Total);
    }
}

TEST(ParadoxSamples, MemoAgainstTheBytesOfItsFiles) {
    // memo.db: header 2048 bytes, record 1 at 2048 + 6; MEMO after the 4-byte Id: 240 leader bytes, then
    // offset 0x103F (block 0x1000, entry 0x3F), length 555.
    const std::string Db = ReadBytes(Samples + "/fields/memo.db");
    const std::string Mb = ReadBytes(Samples + "/fields/memo.mb");
    // Header of 2048 bytes, then 6 bytes before the first record, then the 4-byte Id, which puts
    // MEMO at 2058.
    const std::size_t FieldAt = 2048 + 6 + 4;
    const std::string Leader = Db.substr(FieldAt, 240);
    // The 240 leader bytes are followed by the little-endian offset word: low byte 0x3F is the
    // entry index and the next byte 0x10 gives block 0x1000.
    ASSERT_EQ(static_cast<unsigned char>(Db[FieldAt + 240]), 0x3F);
    ASSERT_EQ(static_cast<unsigned char>(Db[FieldAt + 241]), 0x10);
    // Entries start 12 bytes into the block, 5 bytes each: 0x1000 + 12 + 5 * 63 = 4423.
    const std::size_t Entry = 0x1000 + 12 + 5 * 0x3F;
    // Type 03 marks a block that holds several small memos.
    ASSERT_EQ(Mb[0x1000], 3);
    // The entry's first byte counts 16-byte units from the block start to the data.
    const std::size_t DataAt = 0x1000 + 16 * static_cast<unsigned char>(Mb[Entry]);
    const std::size_t Length =
        16 * (static_cast<unsigned char>(Mb[Entry + 1]) - 1) + static_cast<unsigned char>(Mb[Entry + 4]);
    ASSERT_EQ(Length, 555u);

    auto T = OpenSample("fields", "memo.db");
    T->First();
    const std::string Memo = BlobOf(*T, "MEMO");
    EXPECT_EQ(Memo, Mb.substr(DataAt, Length));
    // The leader repeats the memo's first 240 bytes.
    EXPECT_EQ(Memo.substr(0, 240), Leader);
    // GetAsString returns the same bytes as the stream.
    EXPECT_EQ(T->FieldByName("MEMO").GetAsString(), Memo);
    T->Next();
    // Record 2: 12 bytes held in the leader, no memo block.
    EXPECT_EQ(BlobOf(*T, "MEMO"), Db.substr(2048 + 6 + 254 + 4, 12));
    EXPECT_EQ(BlobOf(*T, "MEMO"), "01234567890\n");

    // graphic240: the picture in a type 02 block (offset 0x1000 | 0xFF): length at +3, data at +9.
    const std::string Gmb = ReadBytes(Samples + "/fields/graphic240.mb");
    // Type 02 marks a block that holds one BLOB; its data starts 9 bytes in.
    ASSERT_EQ(Gmb[0x1000], 2);
    auto G = OpenSample("fields", "graphic240.db");
    G->First();
    EXPECT_EQ(BlobOf(*G, "Graph"), Gmb.substr(0x1000 + 9, 20086));
}

TEST(ParadoxSamples, BlobStreamReadsInPiecesAndRefusesWrites) {
    auto T = OpenSample("db", "CUSTOMER.DB");
    // Record 4, the 56864-byte memo in the digests.
    T->SetRecNo(4);   // the 56,864-byte memo in a type 02 block
    const std::string Whole = BlobOf(*T, "Comments");
    ASSERT_EQ(Whole.size(), 56864u);
    std::unique_ptr<TStream> S = T->CreateBlobStream(T->FieldByName("Comments"), bmRead);
    EXPECT_EQ(S->GetSize(), 56864);
    std::string Pieces;
    char Buffer[1000];
    std::int32_t N;
    while ((N = S->Read(Buffer, sizeof Buffer)) > 0) Pieces.append(Buffer, static_cast<std::size_t>(N));
    EXPECT_EQ(Pieces, Whole);
    EXPECT_EQ(S->Read(Buffer, sizeof Buffer), 0);
    // Seek returns the new position: 56864 - 10 = 56854.
    EXPECT_EQ(S->Seek(-10, soFromEnd), 56854);
    // Only 10 bytes are left, so asking for 100 returns 10.
    ASSERT_EQ(S->Read(Buffer, 100), 10);
    EXPECT_EQ(std::string(Buffer, 10), Whole.substr(56854));
    S->Seek(100, soFromBeginning);
    // Seeking from the current position adds to it: 100 + 5 = 105.
    S->Seek(5, soFromCurrent);
    ASSERT_EQ(S->Read(Buffer, 3), 3);
    EXPECT_EQ(std::string(Buffer, 3), Whole.substr(105, 3));
    // A read stream accepts no bytes: Write returns 0 rather than throwing.
    EXPECT_EQ(S->Write("x", 1), 0);

    // Asking for a write or read-write stream throws, as does a stream on a field that is not a
    // BLOB.
    EXPECT_THROW(T->CreateBlobStream(T->FieldByName("Comments"), bmWrite), EDatabaseError);
    EXPECT_THROW(T->CreateBlobStream(T->FieldByName("Comments"), bmReadWrite), EDatabaseError);
    EXPECT_THROW(T->CreateBlobStream(T->FieldByName("City"), bmRead), EDatabaseError);   // not a BLOB
    // A blank memo gives an empty stream.
    T->SetRecNo(6);
    EXPECT_TRUE(T->FieldByName("Comments").IsNull());
    EXPECT_EQ(T->CreateBlobStream(T->FieldByName("Comments"), bmRead)->GetSize(), 0);
}

// ---- pxlib's record reader as a reference ------------------------------------------------------------------

// pxlib's values of one record; freed with the document's allocator.
class TPxRecord {
public:
    // pxlib numbers records from 0. FValues is null when the record can't be retrieved, which
    // operator bool reports.
    TPxRecord(pxdoc_t* Doc, int RecNo) : FDoc(Doc), FValues(PX_retrieve_record(Doc, RecNo)) {}
    // Frees each value's string buffer (Alpha, BCD and Bytes values carry one), then the value,
    // then the array, all through the document's own free. The document must therefore outlive the
    // record.
    ~TPxRecord() {
        if (!FValues) return;
        for (int I = 0; I < FDoc->px_head->px_numfields; ++I) {
            if (!FValues[I]) continue;
            if (FValues[I]->type == pxfAlpha || FValues[I]->type == pxfBCD || FValues[I]->type == pxfBytes)
                if (FValues[I]->value.str.val) FDoc->free(FDoc, FValues[I]->value.str.val);
            FDoc->free(FDoc, FValues[I]);
        }
        FDoc->free(FDoc, FValues);
    }
    // Not copyable, so the values are never freed twice.
    TPxRecord(const TPxRecord&) = delete;
    TPxRecord& operator=(const TPxRecord&) = delete;
    // Returns null for every index when retrieval failed.
    pxval_t* operator[](int I) const { return FValues ? FValues[I] : nullptr; }
    explicit operator bool() const { return FValues != nullptr; }

private:
    pxdoc_t* FDoc;
    pxval_t** FValues;
};

// Reads every record of tables without memo files both here and through pxlib, and compares each
// numeric and logical field. Alpha fields are compared too but not counted.
TEST(ParadoxSamples, NumbersAgreeWithPxlibsRecordReader) {
    struct TCase {
        const char* Folder;
        const char* File;
    };
    int Compared = 0;
    for (const TCase& C : {TCase{"db", "ORDERS.DB"}, TCase{"db", "AREACODE.DB"}, TCase{"db", "GENERAL.DB"},
                           TCase{"fields", "long.db"}, TCase{"fields", "date4.db"}, TCase{"fields", "date5.db"},
                           TCase{"fields", "date7.db"}, TCase{"fields", "time.db"}, TCase{"fields", "timestamp.db"},
                           TCase{"fields", "logical.db"}, TCase{"joins", "C.DB"}, TCase{"joins", "joina.db"},
                           TCase{"joins", "origin.db"}}) {
        SCOPED_TRACE(C.File);
        const std::string Path = Samples + "/" + C.Folder + "/" + C.File;
        pxdoc_t* Doc = PX_new();
        ASSERT_NE(Doc, nullptr);
        ASSERT_EQ(PX_open_file(Doc, Path.c_str()), 0);
        auto T = OpenSample(C.Folder, C.File);
        ASSERT_EQ(PX_get_num_records(Doc), T->RecordCount());
        const int Fields = Doc->px_head->px_numfields;
        ASSERT_EQ(Fields, T->FieldCount());
        int R = 0;
        for (T->First(); !T->Eof(); T->Next(), ++R) {
            // R is 0-based for pxlib while the table's RecNo is 1-based. Px lives only in this
            // loop body, so it is freed before PX_close below.
            TPxRecord Px(Doc, R);
            ASSERT_TRUE(Px) << R;
            for (int I = 0; I < Fields; ++I) {
                const int Type = Doc->px_head->px_fields[I].px_ftype;
                // FieldByNumber is 1-based, hence I + 1.
                TField& F = *T->Fields().FieldByNumber(I + 1);
                const pxval_t* V = Px[I];
                ASSERT_NE(V, nullptr);
                SCOPED_TRACE("record " + std::to_string(R + 1) + " field " + F.FieldName());
                switch (Type) {
                    case pxfLong:
                    case pxfAutoInc:
                    case pxfDate:
                    case pxfTime: {
                        std::int32_t Mine = 0;
                        // The table reports a blank as NULL.
                        if (!F.GetData(&Mine)) {
                            // pxlib gives a blank Long, Date or Time as -2147483648 (or NULL).
                            EXPECT_TRUE(V->isnull || V->value.lval == INT32_MIN);
                            break;
                        }
                        ASSERT_FALSE(V->isnull);
                        EXPECT_EQ(Mine, V->value.lval);
                        // A real value never equals INT32_MIN, since that is how a blank comes out
                        // of pxlib.
                        EXPECT_NE(Mine, INT32_MIN);
                        ++Compared;
                        break;
                    }
                    case pxfShort: {
                        std::int16_t Mine = 0;
                        if (!F.GetData(&Mine)) {
                            EXPECT_TRUE(V->isnull);
                            break;
                        }
                        ASSERT_FALSE(V->isnull);
                        EXPECT_EQ(Mine, V->value.lval);
                        ++Compared;
                        break;
                    }
                    case pxfNumber:
                    case pxfCurrency:
                    case pxfTimestamp: {
                        double Mine = 0;
                        if (!F.GetData(&Mine)) {
                            // pxlib gives a blank Timestamp as the value 0, not NULL.
                            EXPECT_TRUE(V->isnull || V->value.dval == 0.0);
                            break;
                        }
                        ASSERT_FALSE(V->isnull);
                        EXPECT_EQ(Mine, V->value.dval);
                        ++Compared;
                        break;
                    }
                    case pxfLogical: {
                        std::int16_t Mine = 0;
                        // GetData's result must match pxlib's NULL flag. Only the truth of the
                        // values is compared, since the stored nonzero value may differ.
                        ASSERT_EQ(F.GetData(&Mine), !V->isnull);
                        if (!V->isnull) {
                            EXPECT_EQ(Mine != 0, V->value.lval != 0);
                        }
                        ++Compared;
                        break;
                    }
                    case pxfAlpha: {
                        // pxlib hands the text as stored; these tables' texts are ASCII.
                        const std::string Mine = F.GetAsString();
                        // A NULL Alpha reads as an empty string through GetAsString.
                        if (V->isnull) {
                            EXPECT_EQ(Mine, "");
                        } else {
                            EXPECT_EQ(Mine, std::string(V->value.str.val));
                        }
                        break;
                    }
                    default: break;
                }
            }
        }
        EXPECT_EQ(R, T->RecordCount());
        // Closes and deletes the pxlib document once every TPxRecord of this table is gone.
        PX_close(Doc);
        PX_delete(Doc);
    }
    // ORDERS.DB alone offers at most 224 * 7 = 1568 counted values (seven numeric or date fields).
    // Exceeding that shows the other tables were compared too.
    EXPECT_GT(Compared, 224 * 7);
}

// ---- code pages ---------------------------------------------------------------------------------------------

// Replaces the first occurrence of From in Bytes (after the fixed header) by To, of the same length.
void Patch(std::string& Bytes, const std::string& From, const std::string& To, std::size_t After = 0x78) {
    // Same length, so every offset after the patch stays where it was.
    ASSERT_EQ(From.size(), To.size());
    // Searches from After, by default 0x78, so the fixed header bytes before it are never matched.
    const std::size_t At = Bytes.find(From, After);
    ASSERT_NE(At, std::string::npos) << From;
    Bytes.replace(At, To.size(), To);
}

TEST(ParadoxSamples, TextsAndFieldNamesTurnIntoWindows1252) {
    TScratch Dir;
    // AREACODE.DB, cp 437: 0x82 is 'é', 0x94 'ö', 0xB0 a shade Windows-1252 lacks (Python's cp437 codec).
    std::string Area = ReadBytes(Samples + "/db/AREACODE.DB");
    // A field name, found in the header after 0x78: 0x94 is 'ö' in code page 437.
    Patch(Area, std::string("Country\0", 8), std::string("C\x94untry\0", 8));   // a field name
    // From 2048, so only record data is searched.
    Patch(Area, "New Jersey", "N\x82w J\xB0rsey", 2048);
    WriteBytes(Dir / "AREACODE.DB", Area);
    {
        auto T = OpenTable(Dir.Path(), "AREACODE.DB");
        // The field name comes out in Windows-1252: 'ö' is 0xF6.
        EXPECT_EQ(T->FieldDefs()[1].Name, "C\xF6untry");
        T->First();
        // 0x82 becomes 'é' (0xE9), and the shade 0xB0, which Windows-1252 lacks, becomes '?'.
        EXPECT_EQ(T->FieldByName("Full State").GetAsString(), "N\xE9w J?rsey");
        EXPECT_EQ(T->FieldByName("C\xF6untry").GetAsString(), "United States");
    }
    // GENERAL.DB, cp 936 (GBK): 'é' is A8 A6, '中' D6 D0 (Python's gbk codec).
    std::string General = ReadBytes(Samples + "/db/GENERAL.DB");
    // Eight bytes for eight: "Eliz", 'é' as A8 A6 and '中' as D6 D0.
    Patch(General, "Elizabet", "Eliz\xA8\xA6\xD6\xD0", 2048);
    WriteBytes(Dir / "GENERAL.DB", General);
    {
        auto T = OpenTable(Dir.Path(), "GENERAL.DB");
        T->Last();
        // Each two-byte character becomes one: 'é' as 0xE9 and '中' as '?', so the text shrinks to
        // six bytes.
        EXPECT_EQ(T->FieldByName("NAME").GetAsString(), "Eliz\xE9?");
        // The patch changes only NAME, so MONEYS still reads 75.
        EXPECT_EQ(T->FieldByName("MONEYS").GetAsFloat(), 75.0);
    }
    // CUSTOMER.DB, cp 1252: every byte stays, in texts and in memos.
    std::string Customer = ReadBytes(Samples + "/db/CUSTOMER.DB");
    Patch(Customer, "Justice", "Just\x80\xE9\x9F", 2048);
    WriteBytes(Dir / "CUSTOMER.DB", Customer);
    // The memo file is copied too, so the table's memo field has its file beside the patched .DB.
    fs::copy_file(Samples + "/db/CUSTOMER.MB", Dir / "CUSTOMER.MB");
    {
        auto T = OpenTable(Dir.Path(), "CUSTOMER.DB");
        T->First();
        // In code page 1252 no byte is converted, not even 0x80 or 0x9F.
        EXPECT_EQ(T->FieldByName("LastName").GetAsString(), "Just\x80\xE9\x9F");
    }
    // memo.db, cp 850: a memo's text turns too (its leader and the memo file patched alike).
    std::string MemoDb = ReadBytes(Samples + "/fields/memo.db");
    std::string MemoMb = ReadBytes(Samples + "/fields/memo.mb");
    // The first leader byte of record 1's MEMO, at 2048 + 6 + 4.
    MemoDb[2048 + 6 + 4] = '\x82';
    // The first data byte of the same memo, found through entry 0x3F as in
    // MemoAgainstTheBytesOfItsFiles, so leader and memo file still agree.
    MemoMb[0x1000 + 16 * static_cast<unsigned char>(MemoMb[0x1000 + 12 + 5 * 0x3F])] = '\x82';
    WriteBytes(Dir / "memo.db", MemoDb);
    WriteBytes(Dir / "memo.mb", MemoMb);
    {
        auto T = OpenTable(Dir.Path(), "memo.db");
        T->First();
        const std::string Memo = BlobOf(*T, "MEMO");
        ASSERT_EQ(Memo.size(), 555u);
        // 0x82 in code page 850 is 'é', which comes out as 0xE9.
        EXPECT_EQ(Memo[0], '\xE9');
        // Every other byte matches the unpatched sample's memo.
        EXPECT_EQ(Memo.substr(1), BlobOf(*OpenSample("fields", "memo.db"), "MEMO").substr(1));
    }
}

// ---- navigation, bookmarks, read-only ------------------------------------------------------------------------

TEST(ParadoxSamples, RecNoFirstNextLastEof) {
    auto T = OpenSample("db", "ORDERS.DB");
    T->First();
    // First sets Bof as well as showing record 1.
    EXPECT_TRUE(T->Bof());
    EXPECT_EQ(T->RecNo(), 1);
    int Count = 0;
    double Previous = 0;
    for (T->First(); !T->Eof(); T->Next()) {
        ++Count;
        EXPECT_EQ(T->RecNo(), Count);
        const double Order = T->FieldByName("Order No").GetAsFloat();
        // The table is keyed on Order No, so its records come in rising key order.
        EXPECT_GT(Order, Previous);   // the table is keyed on it
        Previous = Order;
    }
    EXPECT_EQ(Count, 224);
    // The loop ends at Eof while RecNo still reports the last record.
    EXPECT_EQ(T->RecNo(), 224);   // Eof stays on the last record
    T->Next();
    EXPECT_TRUE(T->Eof());

    // RecNo set: the record of that number, both ways; out of range leaves the record shown.
    for (int N : {100, 1, 224, 37, 36}) {
        // Setting RecNo moves to that record, forward or backward, e.g. from 37 to 36.
        T->SetRecNo(N);
        EXPECT_EQ(T->RecNo(), N);
    }
    T->SetRecNo(2);
    EXPECT_EQ(T->FieldByName("Order No").GetAsFloat(), 1002.0);
    for (int N : {0, -1, 225, 100000}) {
        // 0, negatives and numbers past 224 are ignored: the record shown stays 2.
        T->SetRecNo(N);
        EXPECT_EQ(T->RecNo(), 2) << N;
    }
    T->Prior();
    EXPECT_EQ(T->RecNo(), 1);
    T->Prior();
    // Prior on the first record sets Bof and stays at record 1.
    EXPECT_TRUE(T->Bof());
    // MoveBy returns how far it moved: from record 1, ten steps reach record 11.
    EXPECT_EQ(T->MoveBy(10), 10);
    EXPECT_EQ(T->RecNo(), 11);
    T->Last();
    EXPECT_EQ(T->RecNo(), 224);
    EXPECT_EQ(T->FieldByName("Order No").GetAsFloat(), 1669.0);
}

TEST(ParadoxSamples, Bookmarks) {
    auto T = OpenSample("db", "CUSTOMER.DB");
    T->SetRecNo(10);
    const TBookmark B10 = T->GetBookmark();
    T->SetRecNo(20);
    const TBookmark B20 = T->GetBookmark();
    T->First();
    const TBookmark B1 = T->GetBookmark();
    EXPECT_TRUE(T->BookmarkValid(B10));
    EXPECT_TRUE(T->BookmarkValid(B20));
    EXPECT_LT(T->CompareBookmarks(B1, B10), 0);
    EXPECT_LT(T->CompareBookmarks(B10, B20), 0);
    EXPECT_GT(T->CompareBookmarks(B20, B10), 0);
    // A copy of a bookmark compares equal to the original.
    EXPECT_EQ(T->CompareBookmarks(B10, TBookmark(B10)), 0);
    EXPECT_EQ(T->CompareBookmarks(TBookmark(), TBookmark()), 0);
    // Empty bookmarks compare equal to each other and sort before any record's bookmark.
    EXPECT_LT(T->CompareBookmarks(TBookmark(), B1), 0);
    EXPECT_GT(T->CompareBookmarks(B1, TBookmark()), 0);

    T->GotoBookmark(B10);
    EXPECT_EQ(T->RecNo(), 10);
    EXPECT_EQ(T->FieldByName("FirstName").GetAsString(), "Dankmire");
    T->Next();
    EXPECT_EQ(T->RecNo(), 11);
    T->GotoBookmark(B20);
    EXPECT_EQ(T->FieldByName("LastName").GetAsString(), "Romar");

    // Bookmarks of no record.
    const auto Of = [](std::int32_t Index) {
        TBookmark B(4);
        std::memcpy(B.data(), &Index, 4);
        return B;
    };
    EXPECT_TRUE(T->BookmarkValid(Of(0)));
    EXPECT_TRUE(T->BookmarkValid(Of(19)));
    EXPECT_FALSE(T->BookmarkValid(Of(20)));
    EXPECT_FALSE(T->BookmarkValid(Of(-1)));
    EXPECT_FALSE(T->BookmarkValid(TBookmark()));
    // A 3-byte bookmark has the wrong size and is invalid.
    EXPECT_FALSE(T->BookmarkValid(TBookmark(3, 0)));
    T->Close();
    // After Close no bookmark is valid, including one that was valid before.
    EXPECT_FALSE(T->BookmarkValid(B10));
}

TEST(ParadoxSamples, RefreshReadsTheFileAgain) {
    // date5.db replaced by date7.db, the same fields with two records more, while the table is open.
    TScratch Dir;
    fs::copy_file(Samples + "/fields/date5.db", Dir / "dates.db");
    auto T = OpenTable(Dir.Path(), "dates.db");
    EXPECT_EQ(T->RecordCount(), 3);
    T->SetRecNo(2);
    // Overwrites the file while the table is open; the table keeps its old count until Refresh
    // reads the file again.
    fs::copy_file(Samples + "/fields/date7.db", Dir / "dates.db", fs::copy_options::overwrite_existing);
    T->Refresh();
    EXPECT_EQ(T->RecordCount(), 5);
    // Refresh keeps the record number, which then shows record 2 of the new file.
    EXPECT_EQ(T->RecNo(), 2);
    EXPECT_EQ(Native<std::int32_t>(*T, "DATE"), D2018_02_01);
    T->Last();
    EXPECT_EQ(T->RecNo(), 5);
    EXPECT_TRUE(T->FieldByName("TIME").IsNull());
    // With no edit pending, CheckBrowseMode leaves the state and the record unchanged.
    T->CheckBrowseMode();   // nothing to post
    EXPECT_EQ(T->State(), dsBrowse);
    EXPECT_EQ(T->RecNo(), 5);
}

TEST(ParadoxSamples, TheDatasetRefusesEveryChange) {
    auto T = OpenSample("fields", "long.db");
    T->First();
    // The dataset is read-only: every change throws EDatabaseError and leaves it in browse state
    // with its data unchanged.
    EXPECT_FALSE(T->CanModify());
    EXPECT_THROW(T->Edit(), EDatabaseError);
    EXPECT_EQ(T->State(), dsBrowse);
    EXPECT_THROW(T->Insert(), EDatabaseError);
    EXPECT_EQ(T->State(), dsBrowse);
    EXPECT_THROW(T->Append(), EDatabaseError);
    EXPECT_THROW(T->Delete(), EDatabaseError);
    EXPECT_THROW(T->FieldByName("LONG").SetAsInteger(5), EDatabaseError);
    EXPECT_EQ(T->State(), dsBrowse);
    EXPECT_EQ(T->RecordCount(), 3);
    EXPECT_EQ(T->FieldByName("LONG").GetAsInteger(), 1);
    // The names cannot change while open.
    EXPECT_THROW(T->SetTableName("time.db"), EDatabaseError);
    EXPECT_THROW(T->SetDatabaseName(Samples), EDatabaseError);
}

}  // namespace
