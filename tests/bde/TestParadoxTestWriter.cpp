// The test writer of Paradox tables, checked against the published layouts (paradox-samples/descriptions),
// against bytes of tables Paradox wrote itself (paradox-samples), and against pxlib as a second reader where
// pxlib reads correctly (tables without memo files).

#include "apps/sample/ParadoxTestWriter.h"
#include "tests/platform/ProcessTestSupport.h"

// paradox.h declares C functions without saying so to a C++ compiler.
extern "C" {
#include <paradox.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace sample;

namespace sample {
// Values in failure messages: kind and contents (bytes in hex).
void PrintTo(const TPxValue& V, std::ostream* Out) {
    switch (V.Kind) {
        case TPxValue::Null: *Out << "NULL"; break;
        case TPxValue::Int: *Out << "Int " << V.I; break;
        case TPxValue::Float: *Out << "Float " << V.F; break;
        case TPxValue::Bytes: {
            *Out << "Bytes ";
            for (unsigned char C : V.B) *Out << "0123456789abcdef"[C >> 4] << "0123456789abcdef"[C & 15];
            break;
        }
    }
}
}  // namespace sample

namespace {

using proctest::Contents;
using proctest::Exists;
using proctest::TScratch;

TPxValue N() { return TPxValue::MakeNull(); }
TPxValue I(std::int64_t V) { return TPxValue::MakeInt(V); }
TPxValue F(double V) { return TPxValue::MakeFloat(V); }
TPxValue B(std::string V) { return TPxValue::MakeBytes(std::move(V)); }

std::string Hex(const std::string& Bytes) {
    static const char* Digits = "0123456789abcdef";
    std::string S;
    for (unsigned char C : Bytes) {
        S += Digits[C >> 4];
        S += Digits[C & 15];
    }
    return S;
}

std::string Unhex(const std::string& Text) {
    std::string Out;
    std::string Digits;
    for (char C : Text)
        if (std::isxdigit(static_cast<unsigned char>(C))) Digits += C;
    for (std::size_t I = 0; I + 1 < Digits.size(); I += 2)
        Out += static_cast<char>(std::stoi(Digits.substr(I, 2), nullptr, 16));
    return Out;
}

unsigned U8(const std::string& B, std::size_t At) { return static_cast<unsigned char>(B.at(At)); }
unsigned U16(const std::string& B, std::size_t At) { return U8(B, At) | (U8(B, At + 1) << 8); }
std::uint32_t U32(const std::string& B, std::size_t At) {
    return U16(B, At) | (static_cast<std::uint32_t>(U16(B, At + 2)) << 16);
}

// A .DB file read by the layout in PxFORMAT.txt and paradox4-file-formats.txt, nothing of the writer's.
struct TDbFile {
    std::string B;

    explicit TDbFile(const std::string& Path) : B(Contents(Path)) {}
    unsigned RecordSize() const { return U16(B, 0x00); }
    unsigned HeaderSize() const { return U16(B, 0x02); }
    unsigned FileType() const { return U8(B, 0x04); }
    unsigned BlockSize() const { return U8(B, 0x05) * 1024; }
    std::int32_t NumRecords() const { return static_cast<std::int32_t>(U32(B, 0x06)); }
    unsigned NumFields() const { return U16(B, 0x21); }
    unsigned KeyFields() const { return U16(B, 0x23); }
    unsigned Version() const { return U8(B, 0x39); }
    std::int32_t AutoInc() const { return static_cast<std::int32_t>(U32(B, 0x49)); }
    unsigned CodePage() const { return U16(B, 0x6A); }
    unsigned FieldType(unsigned F) const { return U8(B, 0x78 + 2 * F); }
    unsigned FieldSizeByte(unsigned F) const { return U8(B, 0x79 + 2 * F); }
    unsigned FieldBytes(unsigned F) const { return FieldType(F) == 0x17 ? 17 : FieldSizeByte(F); }
    std::size_t TableNameAt() const { return 0x78 + 6 * NumFields() + 4; }
    std::string TableName() const { return B.c_str() + TableNameAt(); }
    // Field names follow the table name area: 261 bytes in 7.x headers, 79 before.
    std::vector<std::string> FieldNames() const {
        std::size_t At = TableNameAt() + (Version() >= 0x0C ? 261 : 79);
        std::vector<std::string> Names;
        for (unsigned F = 0; F < NumFields(); ++F) {
            Names.emplace_back(B.c_str() + At);
            At += Names.back().size() + 1;
        }
        return Names;
    }
    // The data blocks in chain order (block numbers from 1; each block: u16 next, u16 previous, i16 offset of
    // its last record), the records' fields as raw bytes.
    std::vector<std::vector<std::string>> Records() const {
        std::vector<std::vector<std::string>> Out;
        for (unsigned Block = U16(B, 0x0E); Block != 0;) {
            const std::size_t At = HeaderSize() + (Block - 1) * BlockSize();
            const int LastOffset = static_cast<std::int16_t>(U16(B, At + 4));
            for (int R = 0; LastOffset >= 0 && R <= LastOffset / static_cast<int>(RecordSize()); ++R) {
                std::size_t Field = At + 6 + R * RecordSize();
                std::vector<std::string> Rec;
                for (unsigned F = 0; F < NumFields(); ++F) {
                    Rec.push_back(B.substr(Field, FieldBytes(F)));
                    Field += FieldBytes(F);
                }
                Out.push_back(Rec);
            }
            Block = U16(B, At);
        }
        return Out;
    }
    unsigned DataBlocks() const {
        unsigned Count = 0;
        for (unsigned Block = U16(B, 0x0E); Block != 0; Block = U16(B, HeaderSize() + (Block - 1) * BlockSize())) ++Count;
        return Count;
    }
};

// One BLOB read by hand from its record field and the .MB (paradox4-file-formats.txt): after the leader,
// u32 offset | index, u32 length, u16 modification number; offset 0: all in the leader; index 0xFF: a type 02
// block (u8 type, u16 4 KB units, u32 length, u16 modification, data); otherwise a type 03 block whose 5-byte
// entry 12 + 5 * index holds the data's offset / 16, its length / 16 rounded up and, at byte 4, length mod 16
// (1..16).
std::string ReadBlob(const std::string& Field, int Leader, const std::string& Mb, std::string* Kind = nullptr) {
    const std::uint32_t OffsetIndex = U32(Field, static_cast<std::size_t>(Leader));
    const std::uint32_t Length = U32(Field, static_cast<std::size_t>(Leader) + 4);
    if (OffsetIndex == 0) {
        if (Kind) *Kind = "leader";
        return Field.substr(0, Length);
    }
    const std::size_t Block = OffsetIndex & 0xFFFFFF00u;
    const unsigned Index = OffsetIndex & 0xFF;
    if (Index == 0xFF) {
        if (Kind) *Kind = "02";
        EXPECT_EQ(U8(Mb, Block), 2u);
        EXPECT_EQ(U32(Mb, Block + 3), Length);
        EXPECT_EQ(U16(Mb, Block + 1), (Length + 9 + 4095) / 4096) << "units of a single-blob block";
        return Mb.substr(Block + 9, Length);
    }
    if (Kind) *Kind = "03";
    EXPECT_EQ(U8(Mb, Block), 3u);
    EXPECT_EQ(U16(Mb, Block + 1), 1u);
    const std::size_t Entry = Block + 12 + 5 * Index;
    const std::uint32_t EntryLength = (U8(Mb, Entry + 1) - 1) * 16 + U8(Mb, Entry + 4);
    EXPECT_EQ(EntryLength, Length);
    return Mb.substr(Block + U8(Mb, Entry) * 16, Length);
}

// The .MB's blocks from the header on: start, type, end (start + units * 4 KB).
struct TMbBlock {
    std::size_t At;
    unsigned Type;
    std::size_t End;
};
std::vector<TMbBlock> MbBlocks(const std::string& Mb) {
    std::vector<TMbBlock> Out;
    for (std::size_t At = 0; At < Mb.size();) {
        const std::size_t End = At + U16(Mb, At + 1) * 4096u;
        Out.push_back({At, U8(Mb, At), End});
        if (End == At) break;
        At = End;
    }
    return Out;
}

// ---- pxlib as a second reader ------------------------------------------------------------------------------------

struct TPxErrors {
    std::vector<std::string> Messages;
};

void CollectError(pxdoc_t*, int, const char* Message, void* Data) {
    static_cast<TPxErrors*>(Data)->Messages.emplace_back(Message);
}

// The table's rows as pxlib's PX_retrieve_record gives them, in the model's kinds. pxlib gives blank numbers as
// 0 and blank Long, Date and Time values as INT_MIN, so a field whose raw bytes (PX_get_record) are all zero
// is taken as blank, the format's rule; pxlib writes BCD with 0 decimals with a trailing point, dropped here.
std::vector<std::vector<TPxValue>> ReadWithPxlib(const std::string& Path, std::vector<std::string>* Names = nullptr) {
    TPxErrors Errors;
    pxdoc_t* Doc = PX_new3(CollectError, nullptr, nullptr, nullptr, &Errors);
    std::vector<std::vector<TPxValue>> Rows;
    if (PX_open_file(Doc, Path.c_str()) == 0) {
        const int Nf = PX_get_num_fields(Doc);
        for (int Field = 0; Names && Field < Nf; ++Field) Names->push_back(PX_get_field(Doc, Field)->px_fname);
        std::string Raw(static_cast<std::size_t>(PX_get_recordsize(Doc)), '\0');
        for (int R = 0; R < PX_get_num_records(Doc); ++R) {
            pxval_t** Values = PX_retrieve_record(Doc, R);
            if (!Values || !PX_get_record(Doc, R, Raw.data())) break;
            std::vector<TPxValue> Row;
            std::size_t At = 0;
            for (int Field = 0; Field < Nf; ++Field) {
                pxval_t* V = Values[Field];
                const pxfield_t* Def = PX_get_field(Doc, Field);
                const auto Type = static_cast<TPxType>(Def->px_ftype);
                const auto Size = static_cast<std::size_t>(Def->px_flen);
                const bool Blank = Raw.find_first_not_of('\0', At) >= At + Size;
                At += Size;
                const bool Text = Type == TPxType::Alpha || Type == TPxType::BCD || Type == TPxType::Bytes;
                if (V->isnull || Blank) {
                    Row.push_back(N());
                } else if (Text) {
                    std::string S(V->value.str.val, static_cast<std::size_t>(V->value.str.len));
                    if (Type == TPxType::Alpha) S = S.c_str();
                    if (Type == TPxType::BCD && !S.empty() && S.back() == '.') S.pop_back();
                    Row.push_back(B(S));
                } else if (Type == TPxType::Number || Type == TPxType::Currency || Type == TPxType::Timestamp) {
                    Row.push_back(F(V->value.dval));
                } else {
                    Row.push_back(I(V->value.lval));
                }
                if (Text && !V->isnull && V->value.str.val) Doc->free(Doc, V->value.str.val);
                Doc->free(Doc, V);
            }
            Doc->free(Doc, Values);
            Rows.push_back(Row);
        }
        PX_close(Doc);
    }
    PX_delete(Doc);
    EXPECT_EQ(Errors.Messages, std::vector<std::string>()) << Path;
    return Rows;
}

// One entry of a primary index: the data block it points to, that block's record count, the key bytes.
struct TIndexEntry {
    unsigned Block, Records;
    std::string Key;
    friend bool operator==(const TIndexEntry&, const TIndexEntry&) = default;
};

void PrintTo(const TIndexEntry& E, std::ostream* Out) { *Out << "block " << E.Block << " n " << E.Records << " key " << Hex(E.Key); }

// The .PX's entries as pxlib reads them (pxlib keeps each entry's key past PX_delete: freed here).
std::vector<TIndexEntry> ReadIndexWithPxlib(const std::string& Px, std::size_t KeyBytes) {
    TPxErrors Errors;
    pxdoc_t* Index = PX_new3(CollectError, nullptr, nullptr, nullptr, &Errors);
    std::vector<TIndexEntry> Out;
    if (PX_open_file(Index, Px.c_str()) == 0 && PX_read_primary_index(Index) == 0) {
        auto* Entries = static_cast<pxpindex_t*>(Index->px_data);
        for (int E = 0; E < Index->px_datalen; ++E) {
            EXPECT_EQ(Entries[E].level, 1) << "one level for a few blocks";
            Out.push_back({static_cast<unsigned>(Entries[E].blocknumber), static_cast<unsigned>(Entries[E].numrecords),
                           std::string(Entries[E].data, KeyBytes)});
            Index->free(Index, Entries[E].data);
        }
        PX_close(Index);
    }
    PX_delete(Index);
    EXPECT_EQ(Errors.Messages, std::vector<std::string>()) << Px;
    return Out;
}

// The same entries from the .DB by the layout: per data block in chain order, its number, record count and
// the first record's key fields.
std::vector<TIndexEntry> ExpectedIndex(const TDbFile& Db, unsigned KeyFields) {
    std::size_t KeyBytes = 0;
    for (unsigned F = 0; F < KeyFields; ++F) KeyBytes += Db.FieldBytes(F);
    std::vector<TIndexEntry> Out;
    for (unsigned Block = U16(Db.B, 0x0E); Block != 0;) {
        const std::size_t At = Db.HeaderSize() + (Block - 1) * Db.BlockSize();
        const int LastOffset = static_cast<std::int16_t>(U16(Db.B, At + 4));
        Out.push_back({Block, static_cast<unsigned>(LastOffset / static_cast<int>(Db.RecordSize()) + 1), Db.B.substr(At + 6, KeyBytes)});
        Block = U16(Db.B, At);
    }
    return Out;
}

TPxTable Table(const TScratch& S, const std::string& Name, std::vector<TPxColumn> Columns,
               std::vector<std::vector<TPxValue>> Rows = {}) {
    TPxTable T;
    T.Folder = S.Path();
    T.Name = Name;
    T.Columns = std::move(Columns);
    T.Rows = std::move(Rows);
    return T;
}

}  // namespace

// Every scalar kind in the record: bytes checked by hand against the published encoding, with references from
// tables Paradox wrote (timestamp.db: 63716202001000 ms; bcd.db: 1.23 and -1.23 with 2 decimals).
TEST(ParadoxTestWriter, ScalarValuesLandInTheRecordAsLaidOut) {
    struct TCase {
        TPxType Type;
        int Size;
        TPxValue Value;
        const char* Bytes;   // the field in the record
        TPxValue Model;      // as the writer hands it back
    };
    const std::vector<TCase> Cases = {
        {TPxType::Short, 0, I(1), "8001", I(1)},
        {TPxType::Short, 0, I(-1), "7fff", I(-1)},
        {TPxType::Short, 0, I(-32767), "0001", I(-32767)},
        {TPxType::Long, 0, I(2147483647), "ffffffff", I(2147483647)},
        {TPxType::Long, 0, I(-2), "7ffffffe", I(-2)},
        {TPxType::AutoInc, 0, I(5), "80000005", I(5)},
        {TPxType::Date, 0, I(736695), "800b3db7", I(736695)},      // 2018-01-01, Python toordinal
        {TPxType::Date, 0, I(3652059), "8037b9db", I(3652059)},    // 9999-12-31
        {TPxType::Time, 0, I(36000000), "82255100", I(36000000)},  // 10:00:00
        {TPxType::Time, 0, I(0), "80000000", I(0)},                // midnight is not blank
        {TPxType::Number, 0, F(2.5), "c004000000000000", F(2.5)},
        {TPxType::Number, 0, F(-2.5), "3ffbffffffffffff", F(-2.5)},
        {TPxType::Number, 0, F(-0.0), "8000000000000000", F(0.0)},
        {TPxType::Currency, 0, F(1234.56), "c0934a3d70a3d70a", F(1234.56)},
        {TPxType::Timestamp, 0, F(63716202001000.0), "c2ccf98acb193400", F(63716202001000.0)},
        {TPxType::Logical, 0, I(1), "81", I(1)},
        {TPxType::Logical, 0, I(0), "80", I(0)},
        {TPxType::BCD, 2, B("1.23"), "c2 00000000000000000000000000000123", B("1.23")},
        {TPxType::BCD, 2, B("-1.23"), "42 fffffffffffffffffffffffffffffedc", B("-1.23")},
        {TPxType::BCD, 2, B("+007.5"), "c2 00000000000000000000000000000750", B("7.50")},
        {TPxType::BCD, 2, B("-0.00"), "c2 00000000000000000000000000000000", B("0.00")},
        {TPxType::BCD, 0, B("-99999999999999999999999999999999"), "40 66666666666666666666666666666666",
         B("-99999999999999999999999999999999")},
        {TPxType::Alpha, 6, B("abc"), "616263000000", B("abc")},
        {TPxType::Alpha, 3, B("\xe9\xfc\x80"), "e9fc80", B("\xe9\xfc\x80")},   // stored as handed
        {TPxType::Alpha, 3, B(""), "000000", N()},
        {TPxType::Bytes, 4, B(std::string("\x01\x00\x02", 3)), "01000200", B(std::string("\x01\x00\x02\x00", 4))},
    };
    TScratch S;
    TPxTable T = Table(S, "Kinds", {});
    T.Rows = {{}, {}};
    for (std::size_t C = 0; C < Cases.size(); ++C) {
        T.Columns.push_back({"F" + std::to_string(C + 1), Cases[C].Type, Cases[C].Size});
        T.Rows[0].push_back(Cases[C].Value);
        T.Rows[1].push_back(N());
    }
    T.CodePage = 850;
    const auto Model = WriteParadoxTable(T);

    const TDbFile Db(S.File("Kinds.DB"));
    const auto Records = Db.Records();
    ASSERT_EQ(Records.size(), 2u);
    ASSERT_EQ(Model.size(), 2u);
    unsigned RecordSize = 0;
    for (std::size_t C = 0; C < Cases.size(); ++C) {
        SCOPED_TRACE("case " + std::to_string(C + 1));
        EXPECT_EQ(Db.FieldType(static_cast<unsigned>(C)), static_cast<unsigned>(Cases[C].Type));
        EXPECT_EQ(Hex(Records[0][C]), Hex(Unhex(Cases[C].Bytes)));
        EXPECT_EQ(Model[0][C], Cases[C].Model);
        if (Cases[C].Type == TPxType::AutoInc) {
            EXPECT_EQ(Hex(Records[1][C]), "80000006") << "a NULL AUTOINC takes the next value";
            EXPECT_EQ(Model[1][C], I(6));
        } else {
            EXPECT_EQ(Records[1][C], std::string(Records[0][C].size(), '\0')) << "NULL is all zero bytes";
            EXPECT_EQ(Model[1][C], N());
        }
        RecordSize += static_cast<unsigned>(Records[0][C].size());
    }
    EXPECT_EQ(Db.FieldSizeByte(17), 2u) << "BCD's size byte holds its decimals";
    EXPECT_EQ(Db.FieldSizeByte(22), 6u);
    EXPECT_EQ(Db.RecordSize(), RecordSize);
    EXPECT_EQ(Db.NumRecords(), 2);
    EXPECT_EQ(Db.NumFields(), Cases.size());
    EXPECT_EQ(Db.FileType(), 2u) << "a table without key";
    EXPECT_EQ(Db.KeyFields(), 0u);
    EXPECT_EQ(Db.CodePage(), 850u);
    EXPECT_EQ(Db.Version(), 0x0Cu);
    EXPECT_EQ(Db.TableName(), "Kinds.DB");
    EXPECT_EQ(Db.FieldNames().front(), "F1");
    EXPECT_EQ(Db.FieldNames().back(), "F" + std::to_string(Cases.size()));
    EXPECT_FALSE(Exists(S.File("Kinds.MB")) || Exists(S.File("Kinds.PX")) || Exists(S.File("Kinds.VAL")));
}

// The three file versions: the version bytes, the table name area (79 bytes before 7.x), and pxlib, which
// knows each layout, reading names, records and the primary index back.
TEST(ParadoxTestWriter, FileVersionsKeepTheirHeaderLayout) {
    struct TCase {
        int Version, CodePage;
        unsigned ValVersion;
    };
    for (const TCase& Case : {TCase{0x09, 437, 0x09}, TCase{0x0B, 850, 0x0B}, TCase{0x0C, 1252, 0x0B}}) {
        SCOPED_TRACE("version " + std::to_string(Case.Version));
        TScratch S;
        TPxTable T = Table(S, "Area", {{"Code", TPxType::Alpha, 8}, {"Count", TPxType::Short, 0},
                                       {"Rate", TPxType::Number, 0}, {"Since", TPxType::Date, 0}});
        T.FileVersion = Case.Version;
        T.CodePage = Case.CodePage;
        T.KeyFields = 1;
        T.Rows = {{B("A01"), I(3), F(0.5), I(736695)}, {B("B02"), N(), F(-7), N()}, {B("b03"), I(-9), N(), I(1)}};
        T.Checks = {{2, true, {}, {}, {}, "", ""}};
        const auto Model = WriteParadoxTable(T);

        const TDbFile Db(S.File("Area.DB"));
        EXPECT_EQ(Db.Version(), static_cast<unsigned>(Case.Version));
        EXPECT_EQ(U16(Db.B, 0x58), 0x0100u + Case.Version);
        EXPECT_EQ(U16(Db.B, 0x5A), 0x0100u + Case.Version);
        EXPECT_EQ(Db.CodePage(), static_cast<unsigned>(Case.CodePage));
        EXPECT_EQ(Db.HeaderSize(), 0x800u);
        EXPECT_EQ(Db.TableName(), "Area.DB");
        EXPECT_EQ(Db.FieldNames(), (std::vector<std::string>{"Code", "Count", "Rate", "Since"}));
        EXPECT_EQ(Db.FileType(), 0u) << "a keyed table";
        EXPECT_EQ(Db.KeyFields(), 1u);

        std::vector<std::string> Names;
        EXPECT_EQ(ReadWithPxlib(S.File("Area.DB"), &Names), Model);
        EXPECT_EQ(Names, (std::vector<std::string>{"Code", "Count", "Rate", "Since"}));
        EXPECT_EQ(U8(Contents(S.File("Area.PX")), 0x39), static_cast<unsigned>(Case.Version));
        EXPECT_EQ(ReadIndexWithPxlib(S.File("Area.PX"), 8), ExpectedIndex(Db, 1));
        const std::string Val = Contents(S.File("Area.VAL"));
        EXPECT_EQ(U8(Val, 1), Case.ValVersion);
        EXPECT_EQ(U8(Val, 0), U8(Db.B, 0x2E)) << "the .VAL repeats the table's change count";
    }
}

// AUTOINC: a NULL takes the highest value so far plus one; the header's counter holds the highest value
// written, as in Paradox's own tables (fields/long.db: ids 1, 2, 3 beside a counter of 3).
TEST(ParadoxTestWriter, AutoIncFillsNullsAndTheCounter) {
    const auto PxCounter = [](const std::string& Path) { return TDbFile(Path).AutoInc(); };
    EXPECT_EQ(PxCounter(std::string(KVR_TEST_DATA_DIR) + "/paradox-samples/fields/long.db"), 3);

    struct TCase {
        std::vector<TPxValue> Given;
        std::vector<std::int64_t> Written;
        std::int32_t Counter;
    };
    const std::vector<TCase> Cases = {
        {{N(), N(), N()}, {1, 2, 3}, 3},
        {{N(), I(10), N()}, {1, 10, 11}, 11},
        {{I(5), N(), I(2), N()}, {5, 6, 2, 7}, 7},
        {{}, {}, 0},
    };
    for (std::size_t C = 0; C < Cases.size(); ++C) {
        SCOPED_TRACE("case " + std::to_string(C + 1));
        TScratch S;
        TPxTable T = Table(S, "Inc", {{"Name", TPxType::Alpha, 4}, {"Id", TPxType::AutoInc, 0}});
        for (const TPxValue& V : Cases[C].Given) T.Rows.push_back({B("x"), V});
        const auto Model = WriteParadoxTable(T);
        const TDbFile Db(S.File("Inc.DB"));
        const auto Records = Db.Records();
        ASSERT_EQ(Records.size(), Cases[C].Written.size());
        for (std::size_t R = 0; R < Records.size(); ++R) {
            EXPECT_EQ(Model[R][1], I(Cases[C].Written[R]));
            EXPECT_EQ(Hex(Records[R][1]), Hex(std::string{'\x80', '\0', '\0', static_cast<char>(Cases[C].Written[R])}));
        }
        EXPECT_EQ(Db.AutoInc(), Cases[C].Counter);
        EXPECT_EQ(ReadWithPxlib(S.File("Inc.DB")), Model);
    }
}

// A primary key: the header's key count, the .PX pxlib writes (one entry per data block), and rows that must
// come in key order, compared on the record bytes of the key fields.
TEST(ParadoxTestWriter, PrimaryKeyWritesTheIndexAndNeedsKeyOrder) {
    TScratch S;
    TPxTable T = Table(S, "Keyed", {{"Group", TPxType::Long, 0}, {"Code", TPxType::Alpha, 5}, {"Value", TPxType::Number, 0}});
    T.KeyFields = 2;
    for (int R = 0; R < 400; ++R) T.Rows.push_back({I(R / 4 - 50), B(std::string(1, static_cast<char>('a' + R % 4))), F(R * 0.25)});
    const auto Model = WriteParadoxTable(T);
    const TDbFile Db(S.File("Keyed.DB"));
    EXPECT_EQ(Db.FileType(), 0u);
    EXPECT_EQ(Db.KeyFields(), 2u);
    EXPECT_EQ(Db.NumRecords(), 400);
    EXPECT_GT(Db.DataBlocks(), 1u);
    EXPECT_EQ(ReadWithPxlib(S.File("Keyed.DB")), Model);
    const std::string Px = Contents(S.File("Keyed.PX"));
    EXPECT_EQ(U8(Px, 0x04), 1u) << "primary index file";
    EXPECT_EQ(U32(Px, 0x06), Db.DataBlocks()) << "one index entry per data block";
    EXPECT_EQ(U16(Px, 0x21), 2u);
    const auto Index = ReadIndexWithPxlib(S.File("Keyed.PX"), 9);
    EXPECT_EQ(Index, ExpectedIndex(Db, 2));
    EXPECT_EQ(Index.size(), Db.DataBlocks());

    struct TCase {
        std::vector<std::vector<TPxValue>> Rows;
        bool Ok;
    };
    const std::vector<TCase> Cases = {
        {{{I(1), B("b"), N()}, {I(2), B("a"), N()}}, true},    // the first field decides
        {{{I(1), B("a"), N()}, {I(1), B("ab"), N()}}, true},   // a prefix comes first
        {{{I(-1), B("z"), N()}, {I(1), B("a"), N()}}, true},   // negative before positive
        {{{N(), B("z"), N()}, {I(-5), B("a"), N()}}, true},    // blank first
        {{{I(1), B("b"), N()}, {I(1), B("a"), N()}}, false},
        {{{I(1), B("a"), N()}, {I(1), B("a"), N()}}, false},   // a key is unique
        {{{I(2), B("a"), N()}, {I(1), B("z"), N()}}, false},
    };
    for (std::size_t C = 0; C < Cases.size(); ++C) {
        SCOPED_TRACE("case " + std::to_string(C + 1));
        T.Rows = Cases[C].Rows;
        if (Cases[C].Ok) {
            EXPECT_NO_THROW(WriteParadoxTable(T));
        } else {
            EXPECT_THROW(WriteParadoxTable(T), std::runtime_error);
        }
    }
}

// Memo and BLOB values, read by hand from the records and the .MB blocks (pxlib's memo reader cannot open
// 4 KB-multiple memo files): held in the leader up to its size, type 03 blocks up to 2 KB, type 02 blocks
// beyond; the file padded to the end of its last block, or left as pxlib ends it.
TEST(ParadoxTestWriter, MemoValuesAndThePaddedMemoFile) {
    std::string Text;
    for (int I = 0; I < 6000; ++I) Text += static_cast<char>('A' + (I * 7) % 26);
    struct TCase {
        std::vector<int> MemoSizes;
        const char* LastBlockType;
    };
    for (const TCase& Case : {TCase{{0, 5, 10, 11, 300, 2048, 2049, 4087, 5000, 12}, "02"}, TCase{{11, 40, 2048}, "03"}}) {
        SCOPED_TRACE(std::string("last block ") + Case.LastBlockType);
        for (const bool Pad : {true, false}) {
            TScratch S;
            TPxTable T = Table(S, "Notes", {{"Id", TPxType::Long, 0}, {"Memo", TPxType::Memo, 10}, {"Data", TPxType::Blob, 0},
                                            {"Picture", TPxType::Graphic, 4}});
            T.PadMemoFile = Pad;
            for (std::size_t R = 0; R < Case.MemoSizes.size(); ++R) {
                const std::string Memo = Text.substr(R, static_cast<std::size_t>(Case.MemoSizes[R]));
                T.Rows.push_back({I(static_cast<std::int64_t>(R)), B(Memo), R % 3 ? B(std::string("\0\1\2", 3)) : N(), N()});
            }
            const auto Model = WriteParadoxTable(T);
            const TDbFile Db(S.File("Notes.DB"));
            const std::string Mb = Contents(S.File("Notes.MB"));
            EXPECT_EQ(Db.FieldSizeByte(1), 20u) << "leader + 10";
            EXPECT_EQ(Db.FieldSizeByte(2), 10u);
            const auto Records = Db.Records();
            ASSERT_EQ(Records.size(), Case.MemoSizes.size());
            std::set<std::string> Kinds;
            for (std::size_t R = 0; R < Records.size(); ++R) {
                SCOPED_TRACE("row " + std::to_string(R + 1));
                const std::string Memo = Text.substr(R, static_cast<std::size_t>(Case.MemoSizes[R]));
                std::string Kind;
                if (Memo.empty()) {
                    EXPECT_EQ(Records[R][1], std::string(20, '\0'));
                    EXPECT_EQ(Model[R][1], N());
                    continue;
                }
                EXPECT_EQ(ReadBlob(Records[R][1], 10, Mb, &Kind), Memo);
                EXPECT_EQ(Kind, Memo.size() <= 10 ? "leader" : Memo.size() <= 2048 ? "03" : "02");
                EXPECT_EQ(Records[R][1].substr(0, std::min<std::size_t>(10, Memo.size())), Memo.substr(0, 10))
                    << "the leader holds the memo's first bytes";
                Kinds.insert(Kind);
                if (R % 3) {
                    EXPECT_EQ(ReadBlob(Records[R][2], 0, Mb), std::string("\0\1\2", 3));
                }
                EXPECT_EQ(Model[R][1], B(Memo));
            }
            EXPECT_TRUE(Kinds.count(Case.LastBlockType));

            const auto Blocks = MbBlocks(Mb);
            ASSERT_GE(Blocks.size(), 2u);
            EXPECT_EQ(Blocks.front().Type, 0u);
            EXPECT_EQ(Blocks.front().End, 4096u) << "the header block";
            EXPECT_EQ(Blocks.back().Type, Case.LastBlockType == std::string("02") ? 2u : 3u);
            if (Pad) {
                EXPECT_EQ(Mb.size(), Blocks.back().End);
                EXPECT_EQ(Mb.size() % 4096, 0u);
            } else if (Blocks.back().Type == 2) {
                EXPECT_LT(Mb.size(), Blocks.back().End) << "pxlib ends the file after the last blob's bytes";
                EXPECT_GT(Mb.size(), Blocks.back().At);
            } else {
                EXPECT_EQ(Mb.size(), Blocks.back().End) << "pxlib writes a sub-allocated block whole";
            }
        }
    }
}

// The .VAL of one table with a check of every value kind, against bytes annotated by hand from the layout in
// ParadoxTestWriter.h (Validation.md): values in the record encoding, pointers at the parts' positions.
TEST(ParadoxTestWriter, ValidityCheckFileMatchesTheAnnotatedBytes) {
    TScratch S;
    TPxTable T = Table(S, "Checked", {{"Name", TPxType::Alpha, 4},  {"S", TPxType::Short, 0},   {"L", TPxType::Long, 0},
                                      {"N", TPxType::Number, 0},    {"C", TPxType::Currency, 0}, {"D", TPxType::Date, 0},
                                      {"T", TPxType::Time, 0},      {"TS", TPxType::Timestamp, 0}, {"B", TPxType::Logical, 0},
                                      {"X", TPxType::BCD, 2},       {"A", TPxType::AutoInc, 0},  {"Y", TPxType::Bytes, 2},
                                      {"M", TPxType::Memo, 5}});
    T.Checks = {
        // out of field order on purpose: entries follow the field numbers
        {2, false, I(-5), I(300), {}, "", ""},
        {1, true, {}, {}, B("abc"), "&*?", ""},
        {3, false, {}, {}, I(70000), "", "LOOKUP.DB"},
        {4, false, F(-2.5), F(1.0), {}, "", ""},
        {5, false, {}, {}, F(1234.56), "", ""},
        {6, false, I(736695), {}, {}, "", ""},
        {7, false, {}, I(36000000), {}, "", ""},
        {8, false, {}, {}, F(63716202001000.0), "", ""},
        {9, true, {}, {}, I(1), "", ""},
        {10, false, {}, B("-1.23"), {}, "", ""},
        {11, false, I(1), {}, {}, "", ""},
        {12, false, {}, {}, B("\x01\x02"), "", ""},
        {13, true, {}, {}, {}, "", ""},
    };
    WriteParadoxTable(T);
    const std::string Expected = Unhex(
        // header: change count (patched below), version 0x0B, 13 checks, zeros, footer at 0x241, no RI
        "00 0b 0d 00000000 00 00 41020000 00000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000"
        // 0x035 field 1: picture 4 bytes, required; default at 0x51, picture at 0x55
        "00 04 01 00 00000000 00000000 00000000 00000000 51000000 55000000"
        "61626300"   // default "abc" in Alpha(4)
        "262a3f00"   // picture "&*?"
        // 0x059 field 2: minimum at 0x75, maximum at 0x77
        "01 00 00 00 00000000 00000000 75000000 77000000 00000000 00000000"
        "7ffb 812c"  // -5, 300 as Short
        // 0x079 field 3: lookup at 0x99, default at 0x95
        "02 00 00 00 99000000 00000000 00000000 00000000 95000000 00000000"
        "80011170"   // 70000 as Long
        "4c4f4f4b55502e444200000000000000000000000000000000"  // "LOOKUP.DB" in 0x1A bytes
        "00"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        // 0x0e9 field 4: minimum at 0x105, maximum at 0x10d
        "03 00 00 00 00000000 00000000 05010000 0d010000 00000000 00000000"
        "3ffbffffffffffff bff0000000000000"  // -2.5, 1.0
        // 0x115 field 5: default at 0x131
        "04 00 00 00 00000000 00000000 00000000 00000000 31010000 00000000"
        "c0934a3d70a3d70a"  // 1234.56
        // 0x139 field 6: minimum at 0x155
        "05 00 00 00 00000000 00000000 55010000 00000000 00000000 00000000"
        "800b3db7"  // 2018-01-01
        // 0x159 field 7: maximum at 0x175
        "06 00 00 00 00000000 00000000 00000000 75010000 00000000 00000000"
        "82255100"  // 10:00:00
        // 0x179 field 8: default at 0x195
        "07 00 00 00 00000000 00000000 00000000 00000000 95010000 00000000"
        "c2ccf98acb193400"  // 63716202001000 ms
        // 0x19d field 9: required, default at 0x1b9
        "08 00 01 00 00000000 00000000 00000000 00000000 b9010000 00000000"
        "81"  // true
        // 0x1ba field 10: maximum at 0x1d6
        "09 00 00 00 00000000 00000000 00000000 d6010000 00000000 00000000"
        "42fffffffffffffffffffffffffffffedc"  // -1.23
        // 0x1e7 field 11: minimum at 0x203
        "0a 00 00 00 00000000 00000000 03020000 00000000 00000000 00000000"
        "80000001"
        // 0x207 field 12: default at 0x223
        "0b 00 00 00 00000000 00000000 00000000 00000000 23020000 00000000"
        "0102"
        // 0x225 field 13: required only
        "0c 00 01 00 00000000 00000000 00000000 00000000 00000000 00000000"
        // 0x241 footer: 13 fields, zero, numbers 1..13, type and size bytes
        "0d00 00000000 0100 0200 0300 0400 0500 0600 0700 0800 0900 0a00 0b00 0c00 0d00"
        "0104 0302 0404 0608 0508 0204 1404 1508 0901 1702 1604 1802 0c0f");
    std::string Want = Expected;
    // the table name in 0x4F bytes, then the field names
    std::string Name("Checked.DB");
    Name.resize(0x4F, '\0');
    Want += Name;
    for (const char* Field : {"Name", "S", "L", "N", "C", "D", "T", "TS", "B", "X", "A", "Y", "M"}) Want += std::string(Field) + '\0';
    const std::string Val = Contents(S.File("Checked.VAL"));
    ASSERT_GT(Val.size(), 1u);
    Want[0] = Val[0];
    EXPECT_EQ(U8(Val, 0), U8(Contents(S.File("Checked.DB")), 0x2E));
    EXPECT_EQ(Hex(Val), Hex(Want));
}

// What the writer refuses, before any file is touched; each message names the file.
TEST(ParadoxTestWriter, RefusesWhatTheFormatCannotHold) {
    using TChange = std::function<void(TPxTable&)>;
    const std::vector<std::pair<TChange, const char*>> Cases = {
        {[](TPxTable& T) { T.Rows[0][0] = B("toolong"); }, "longer than 4"},
        {[](TPxTable& T) { T.Rows[0][0] = B(std::string("a\0b", 3)); }, "zero byte"},
        {[](TPxTable& T) { T.Rows[0][1] = I(-32768); }, "outside"},
        {[](TPxTable& T) { T.Rows[0][1] = F(1); }, "kind Int"},
        {[](TPxTable& T) { T.Rows[0][2] = I(0); }, "outside 1..3652059"},
        {[](TPxTable& T) { T.Rows[0][3] = B("1.234"); }, "more than 2 decimals"},
        {[](TPxTable& T) { T.Rows[0][3] = B("1e5"); }, "not a decimal number"},
        {[](TPxTable& T) { T.Rows[0].pop_back(); }, "row 1 has 4 values"},
        {[](TPxTable& T) { T.KeyFields = 5; }, "BLOB cannot be a key"},
        {[](TPxTable& T) { T.FileVersion = 0x09; }, "needs file version"},
        {[](TPxTable& T) { T.FileVersion = 0x0A; }, "file version"},
        {[](TPxTable& T) { T.Columns[0].Size = 256; }, "size must be"},
        {[](TPxTable& T) { T.Columns[1].Name = "A"; }, "named twice"},
        {[](TPxTable& T) { T.Checks = {{6, false, {}, {}, {}, "", ""}}; }, "field 6"},
        {[](TPxTable& T) { T.Checks = {{5, false, B("x"), {}, {}, "", ""}}; }, "BLOB field"},
        {[](TPxTable& T) { T.Checks = {{2, false, {}, {}, N(), "", ""}}; }, "NULL"},
        {[](TPxTable& T) { T.Rows[0][4] = I(3); }, "kind Bytes"},
    };
    for (std::size_t C = 0; C < Cases.size(); ++C) {
        SCOPED_TRACE("case " + std::to_string(C + 1));
        TScratch S;
        TPxTable T = Table(S, "Bad", {{"A", TPxType::Alpha, 4}, {"S", TPxType::Short, 0}, {"D", TPxType::Date, 0},
                                      {"X", TPxType::BCD, 2}, {"M", TPxType::Memo, 8}},
                           {{B("abc"), I(1), I(2), B("1.5"), B("memo text here")}});
        EXPECT_NO_THROW(WriteParadoxTable(T));
        std::filesystem::remove_all(S.Path());
        std::filesystem::create_directory(S.Path());
        Cases[C].first(T);
        try {
            WriteParadoxTable(T);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& E) {
            const std::string Message = E.what();
            EXPECT_NE(Message.find(Cases[C].second), std::string::npos) << Message;
            EXPECT_NE(Message.find("Bad."), std::string::npos) << Message;
        }
        EXPECT_TRUE(std::filesystem::is_empty(S.Path()));
    }
}

// A failure inside pxlib (here: a folder the writer may not write into) raises, naming the file and carrying
// pxlib's own message.
TEST(ParadoxTestWriter, PxlibFailureNamesTheFileAndPxlibsMessage) {
    TScratch S;
    using std::filesystem::perms;
    std::filesystem::permissions(S.Path(), perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                               perms::others_read | perms::others_exec);
    const auto Attempt = [&]() -> std::string {
        try {
            WriteParadoxTable(Table(S, "Locked", {{"A", TPxType::Alpha, 3}}, {{B("x")}}));
            return "written";
        } catch (const std::runtime_error& E) {
            return E.what();
        }
    };
    // The superuser writes anywhere: the attempt runs as an unprivileged user then.
    const std::string Answer = ::geteuid() == 0 ? proctest::RunUnprivileged(Attempt) : Attempt();
    std::filesystem::permissions(S.Path(), perms::owner_all);
    if (Answer == proctest::CannotDropPrivileges) GTEST_SKIP() << Answer;
    EXPECT_EQ(Answer.rfind(S.File("Locked.DB") + ": pxlib failed creating the file: ", 0), 0u) << Answer;
    EXPECT_NE(Answer.find("Could not create file"), std::string::npos) << Answer;
}

// Files of the same names go, those a table no longer has included; nothing else in the folder is touched.
TEST(ParadoxTestWriter, ReplacesTheTablesFiles) {
    TScratch S;
    for (const char* Old : {"Old.DB", "Old.MB", "Old.PX", "Old.val", "Other.DB"}) proctest::Write(S.File(Old), "stale");
    TPxTable T = Table(S, "Old", {{"A", TPxType::Alpha, 3}}, {{B("new")}});
    WriteParadoxTable(T);
    EXPECT_EQ(ReadWithPxlib(S.File("Old.DB")), (std::vector<std::vector<TPxValue>>{{B("new")}}));
    EXPECT_FALSE(Exists(S.File("Old.MB")));
    EXPECT_FALSE(Exists(S.File("Old.PX")));
    EXPECT_FALSE(Exists(S.File("Old.val")));
    EXPECT_EQ(Contents(S.File("Other.DB")), "stale");
    std::vector<std::string> Files;
    for (const auto& E : std::filesystem::directory_iterator(S.Path())) Files.push_back(E.path().filename().string());
    std::sort(Files.begin(), Files.end());
    EXPECT_EQ(Files, (std::vector<std::string>{"Old.DB", "Other.DB"}));
}

// Seeded rows: the same rows for a seed, NULLs near one in eight outside the key, ascending keys, the memo
// sizes that matter, ranges kept; written and read back by pxlib where it can.
TEST(ParadoxTestWriter, SeededRowsAreDeterministicAndCoverTheRanges) {
    const std::vector<TPxColumn> Columns = {
        {"Code", TPxType::Alpha, 6},  {"Id", TPxType::AutoInc, 0},   {"Name", TPxType::Alpha, 20},
        {"S", TPxType::Short, 0},     {"L", TPxType::Long, 0},        {"N", TPxType::Number, 0},
        {"C", TPxType::Currency, 0},  {"D", TPxType::Date, 0},        {"T", TPxType::Time, 0},
        {"TS", TPxType::Timestamp, 0}, {"B", TPxType::Logical, 0},    {"X", TPxType::BCD, 2},
        {"Y", TPxType::Bytes, 3}};
    const std::string Letters = "abcXYZ \xe9\xfc";
    const auto Rows = SeededRows(Columns, 1, 300, 42, Letters);
    EXPECT_EQ(Rows, SeededRows(Columns, 1, 300, 42, Letters));
    EXPECT_NE(Rows, SeededRows(Columns, 1, 300, 43, Letters));
    ASSERT_EQ(Rows.size(), 300u);

    int Nulls = 0, Values = 0;
    std::set<std::size_t> NameLengths;
    for (std::size_t R = 0; R < Rows.size(); ++R) {
        ASSERT_EQ(Rows[R].size(), Columns.size());
        ASSERT_FALSE(Rows[R][0].IsNull());
        if (R > 0) {
            EXPECT_LT(Rows[R - 1][0].B, Rows[R][0].B) << "keys ascend";
        }
        for (std::size_t C = 1; C < Columns.size(); ++C) {
            const TPxValue& V = Rows[R][C];
            ++Values;
            if (V.IsNull()) {
                ++Nulls;
                continue;
            }
            if (Columns[C].Type == TPxType::Date) {
                EXPECT_TRUE(V.I >= 1 && V.I <= 3652059);
            }
            if (Columns[C].Type == TPxType::Time) {
                EXPECT_TRUE(V.I >= 0 && V.I < 86400000);
            }
            if (Columns[C].Type == TPxType::Alpha) {
                NameLengths.insert(V.B.size());
                for (char Ch : V.B) EXPECT_NE(Letters.find(Ch), std::string::npos);
            }
        }
    }
    EXPECT_NEAR(static_cast<double>(Nulls) / Values, 0.125, 0.03);
    EXPECT_EQ(NameLengths.size(), 20u) << "every length up to the size";

    TScratch S;
    TPxTable T = Table(S, "Seeded", Columns, Rows);
    T.KeyFields = 1;
    const auto Model = WriteParadoxTable(T);
    EXPECT_EQ(ReadWithPxlib(S.File("Seeded.DB")), Model);
    EXPECT_EQ(TDbFile(S.File("Seeded.DB")).AutoInc(), 300);

    // Memos of each size class, written and read back by hand.
    const std::vector<TPxColumn> MemoColumns = {{"Id", TPxType::Short, 0}, {"Memo", TPxType::Memo, 30}, {"Data", TPxType::Ole, 0}};
    TPxTable M = Table(S, "SeededMemo", MemoColumns, SeededRows(MemoColumns, 1, 80, 7, "abcdef"));
    const auto MemoModel = WriteParadoxTable(M);
    const TDbFile Db(S.File("SeededMemo.DB"));
    const std::string Mb = Contents(S.File("SeededMemo.MB"));
    std::set<std::string> Kinds;
    std::set<int> Sizes;
    const auto Records = Db.Records();
    ASSERT_EQ(Records.size(), 80u);
    for (std::size_t R = 0; R < Records.size(); ++R) {
        for (std::size_t C = 1; C < 3; ++C) {
            if (MemoModel[R][C].IsNull()) continue;
            std::string Kind;
            EXPECT_EQ(ReadBlob(Records[R][C], C == 1 ? 30 : 0, Mb, &Kind), MemoModel[R][C].B);
            if (C == 1) {
                Kinds.insert(Kind);
                const auto Size = static_cast<int>(MemoModel[R][C].B.size());
                Sizes.insert(Size < 30 ? 0 : Size == 30 ? 1 : Size == 31 ? 2 : Size <= 2048 ? 3 : Size <= 4096 ? 4 : 5);
            }
        }
    }
    EXPECT_EQ(Kinds, (std::set<std::string>{"leader", "02", "03"}));
    EXPECT_EQ(Sizes, (std::set<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Mb.size() % 4096, 0u);
}
