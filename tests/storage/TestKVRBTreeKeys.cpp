// Tests of the B-tree key layout, the key order and the B-tree page format: table-index keys against keys
// packed outside the engine (tests/data/btree, see its README), the layout rules and refusals, the page-fit
// limit, CompareKeys over a table of cases with a record source that counts its reads, an order checked
// against sqlite3's, entry values, and B-tree pages written by Python read through the page view, and
// pages built by the engine compared with them byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBTree.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRBase.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/FakePageStore.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using disktest::CodeOf;

// Fixed and Wide copy values into records in host byte order, while the fixtures and the engine's
// keys are little-endian, so a big-endian host refuses to compile this file.
static_assert(std::endian::native == std::endian::little, "records are filled with the host's byte order");

// Every engine call that takes a session gets this one; no test uses a second session.
constexpr std::int32_t Session = 1;
// S20 is exactly as long as the 20 bytes an 8-bit text column keeps under the default
// MaxIndexedSize. Values built as S20 plus more letters therefore tie on the kept prefix, and only
// their records can order them.
const std::string S26 = "abcdefghijklmnopqrstuvwxyz";
const std::string S20 = S26.substr(0, 20);

// A fixture that cannot be read fails the test here and comes back as an empty vector. Size
// asserts and byte comparisons against it then fail too, instead of reading past its end.
Bytes Fixture(const std::string& Name) {
    const std::string S = disktest::ReadAll(std::string(KVR_TEST_DATA_DIR) + "/btree/" + Name);
    EXPECT_FALSE(S.empty()) << "cannot read fixture " << Name;
    return Bytes(S.begin(), S.end());
}

// Copies Size bytes from P so that a part of a key or page can be compared whole with EXPECT_EQ
// and printed on failure.
Bytes Span(const std::uint8_t* P, std::size_t Size) { return Bytes(P, P + Size); }

// ---- a table: field definitions, records and the record source of its index keys ---------------------------

struct TFieldSpec {
    // Fixed-size types are given Size 0; text and byte types give their declared length, which the
    // field definition turns into a memory slot (STRING(40) gets 41 bytes, see the layout table).
    const char* Name;
    TKVRDataType Type;
    std::int32_t Size;
};

// The table an index key reference reads: its field definitions and records by id. Counts every read.
class TFakeKeySource : public IKVRIndexKeySource {
public:
    // Fields are added in the order given, so field numbers and IndexOfName follow the initializer
    // list. RecalculateOffsets must run after the last AddFieldDef, because every MemoryOffset and
    // the record size come from it.
    explicit TFakeKeySource(std::initializer_list<TFieldSpec> Specs) {
        for (const TFieldSpec& S : Specs) {
            TKVRFieldDef& F = Fields.AddFieldDef();
            F.SetName(S.Name);
            F.SetFieldType(S.Type, S.Size);
        }
        Fields.RecalculateOffsets();
    }

    // With HideFields set, the key reference gets no field definitions; SetIndexDefRefusals uses
    // this to reach errIndexKeyNoFieldDefs.
    const TKVRFieldDefs* GetIndexFieldDefs() const override { return HideFields ? nullptr : &Fields; }
    // Reads counts every call, those that fail included. An unknown record id returns false
    // without touching Record, and the tests expect CompareKeys and FetchRecordFullKey to raise
    // errIndexRecordUnreadable on it. The session argument is ignored.
    bool ReadIndexRecord(std::int32_t, const TKVRRecordID& RecordID, std::uint8_t* Record) override {
        ++Reads;
        const auto It = Records.find(RecordID);
        if (It == Records.end()) return false;
        // Copies the whole stored record, so Record must hold at least the memory record size of
        // Fields; the caller provides that buffer.
        std::memcpy(Record, It->second.data(), It->second.size());
        return true;
    }

    TKVRFieldDefs Fields;
    bool HideFields = false;
    // Keyed by the loaded record id. Tests fill it with TKVRRecordID::Load of the same bytes they
    // later pass to CompareKeys, so both sides see one id.
    std::map<TKVRRecordID, Bytes> Records;
    // Tests compare this count with ResolvedTies: each settled tie reads two records, one when
    // record 1 is the remembered record.
    int Reads = 0;
};

// A memory record of a field list, filled field by field at the fields' MemoryOffsets.
class TRecord {
public:
    // The record starts all zero: every field is non-NULL and every slot empty until a setter
    // runs. Fields is held by reference, so the field list must outlive the record.
    explicit TRecord(const TKVRFieldDefs& Fields)
        : FFields(Fields), Data(static_cast<std::size_t>(Fields.GetMemoryRecordSize()), 0) {}

    // A NULL field; its slot holds Filler, which no key may show.
    TRecord& Null(const char* Name, std::uint8_t Filler = 0xAB) {
        // Field clears the NULL bit first, and the bit is set again two lines below; swapping
        // these steps would leave the field non-NULL.
        const TKVRFieldDef& F = Field(Name);
        // The slot keeps Filler rather than zeros, so a key that copied the slot of a NULL field
        // would show it. Row 2 uses 0xAB and 0x5A, and its key must still hold only zeros.
        std::memset(Slot(F), Filler, static_cast<std::size_t>(F.MemoryDataSize));
        // The NULL bits are counted from the first byte of Data by the field's index in the list.
        SetBitInBuffer(true, FFields.IndexOfName(Name), Data.data());
        return *this;
    }
    template <typename T>
    TRecord& Fixed(const char* Name, T Value) {
        const TKVRFieldDef& F = Field(Name);
        // The value must fill the slot exactly. FLAG, a logical field, is written as a 16-bit
        // value because its slot is 2 bytes.
        EXPECT_EQ(F.MemoryDataSize, std::int32_t(sizeof(T))) << Name;
        std::memcpy(Slot(F), &Value, sizeof(T));
        return *this;
    }
    // Windows-1252 bytes, zero after them to the end of the slot.
    TRecord& Text(const char* Name, std::string_view S) {
        const TKVRFieldDef& F = Field(Name);
        // The check is strictly less than, so at least one zero byte follows the text. NAME,
        // STRING(40), has a 41-byte slot, and S26 leaves 15 zero bytes after it.
        EXPECT_LT(std::int32_t(S.size()), F.MemoryDataSize) << Name;
        // Clearing before the copy matters when a setter overwrites a longer value. GoldenRow2
        // starts from row 1's slots, and a shorter text must not leave old bytes behind it.
        std::memset(Slot(F), 0, static_cast<std::size_t>(F.MemoryDataSize));
        std::memcpy(Slot(F), S.data(), S.size());
        return *this;
    }
    TRecord& Wide(const char* Name, std::u16string_view S) {
        const TKVRFieldDef& F = Field(Name);
        // Two bytes per character plus at least one zero character. WLONG, WIDESTRING(30), has a
        // 62-byte slot; its 27-character row value takes 54 bytes.
        EXPECT_LT(std::int32_t(2 * S.size()), F.MemoryDataSize) << Name;
        std::memset(Slot(F), 0, static_cast<std::size_t>(F.MemoryDataSize));
        // Each UTF-16 code unit is stored little-endian, whatever the host, because that is the
        // byte order the keys are built from.
        for (std::size_t I = 0; I < S.size(); ++I) StoreLE16(Slot(F) + 2 * I, S[I]);
        return *this;
    }

private:
    // The field, which now holds a value unless the caller marks it NULL.
    const TKVRFieldDef& Field(const char* Name) {
        // An unknown name fails the test here but still dereferences F; callers pass only names of
        // the table's fields.
        const TKVRFieldDef* F = FFields.FindFieldDef(Name);
        EXPECT_NE(F, nullptr) << Name;
        // Every setter comes through here, so giving a field a value also clears a NULL mark set
        // earlier. GoldenRow2 relies on this when it sets CODE, which row 1 left NULL.
        SetBitInBuffer(false, FFields.IndexOfName(Name), Data.data());
        return *F;
    }
    std::uint8_t* Slot(const TKVRFieldDef& F) { return Data.data() + F.MemoryOffset; }

    // A reference to the source's field list; the record's layout and NULL bits follow it.
    const TKVRFieldDefs& FFields;

public:
    Bytes Data;
};

struct TColumnSpec {
    const char* Field;
    // The defaults make an ascending, case-sensitive column that keeps 20 bytes, so {"ID"} alone
    // is a complete column spec.
    bool Descending = false;
    bool CaseInsensitive = false;
    std::int32_t MaxIndexedSize = 20;
};

void FillIndex(TKVRIndexDef& Index, const std::vector<TColumnSpec>& Columns) {
    Index.SetColumnCount(std::int32_t(Columns.size()));
    for (std::size_t I = 0; I < Columns.size(); ++I) {
        TKVRIndexColumn& C = Index.GetColumn(std::int32_t(I));
        C.SetFieldName(Columns[I].Field);
        // The index stores its flags as bytes, 0xFF for set and 0 for clear.
        C.Descending = Columns[I].Descending ? 0xFF : 0;
        C.CaseInsensitive = Columns[I].CaseInsensitive ? 0xFF : 0;
        // Written for every column, so FillIndex indexes keep the spec's limit. Indexes built with
        // SetColumns keep 20 for every column instead.
        C.MaxIndexedSize = Columns[I].MaxIndexedSize;
    }
}

Bytes MakeKey(TKVRRecordKeyRef& Ref, const Bytes& Record) {
    // The 0xCC fill makes any byte MakeKey leaves unwritten show up against the fixtures.
    Bytes Key(static_cast<std::size_t>(Ref.KeySize), 0xCC);  // MakeKey writes every byte
    // MakeKey also remembers this record pointer (CurrentRecord). CompareKeys with a null
    // RecordID1 reads that memory, so the caller's vector must stay alive and unchanged until
    // then.
    Ref.MakeKey(Record.data(), Key.data());
    return Key;
}

// FullKeySize holds every column whole, so full keys can order values that tie on a prefix without
// reading records.
Bytes MakeFullKey(const TKVRRecordKeyRef& Ref, const Bytes& Record) {
    Bytes Key(static_cast<std::size_t>(Ref.FullKeySize), 0xCC);
    Ref.MakeFullKey(Record.data(), Key.data());
    return Key;
}

// The bytes are both an entry's value and, loaded back, the key of TFakeKeySource::Records, so one
// id always names one record.
Bytes RecordID(std::int32_t PageNo, std::uint16_t SlotNo) {
    Bytes B(TKVRRecordID::StoredSize);
    TKVRRecordID{PageNo, SlotNo}.Store(B.data());
    return B;
}

// ---- golden keys ------------------------------------------------------------------------------------------------
// The table, index and rows of make_key_fixtures.py.

TFakeKeySource GoldenTable() {
    // FLAG is in the table but in no index column; it only widens the record so that the field
    // offsets differ from the column offsets.
    return TFakeKeySource({{"ID", dtInteger, 0},
                           {"CODE", dtChar, 10},
                           {"NAME", dtString, 40},
                           {"WNAME", dtWideString, 5},
                           {"BIG", dtLargeInt, 0},
                           {"AMOUNT", dtDouble, 0},
                           {"DAY", dtDate, 0},
                           {"TS", dtTimeStamp, 0},
                           {"SYM", dtChar, 3},
                           {"WLONG", dtWideString, 30},
                           {"SMALL", dtSmallInt, 0},
                           {"FLAG", dtLogical, 0}});
}

// Built from column lists, so every column keeps MaxIndexedSize 20 but the last two.
void GoldenIndex(TKVRIndexDef& Index) {
    // The three lists are read by position. Column 1 (ID) and column 4 (BIG) are descending, and
    // columns 2 (CODE) and 3 (WNAME) are case-insensitive; the layout test checks exactly these
    // flags.
    Index.SetColumns({"NAME", "ID", "CODE", "WNAME", "BIG", "AMOUNT", "DAY", "TS", "SYM", "WLONG", "SMALL"},
                     {"ASC", "DESC", "ASC", "ASC", "DESC", "ASC", "ASC", "ASC", "ASC", "ASC", "ASC"},
                     {"CASE", "CASE", "NO_CASE", "NO_CASE", "CASE", "CASE", "CASE", "CASE", "CASE", "CASE", "CASE"});
    // An odd limit on a wide column: the layout table shows 21 keeping 20 bytes, whole characters
    // only.
    Index.GetColumn(9).MaxIndexedSize = 21;
    // A fixed-size column ignores its limit and is always whole; the layout table shows an INTEGER
    // with limit 2 kept in 5 bytes.
    Index.GetColumn(10).MaxIndexedSize = 1;
}

constexpr std::int32_t Day20240229 = 738945;  // day numbers: 0001-01-01 is day 1
constexpr std::int32_t Day19991231 = 730119;

TRecord GoldenRow1(const TKVRFieldDefs& Fields) {
    TRecord R(Fields);
    // Row 1 sets every indexed column but CODE, which is NULL. NAME is the full 26 letters, 6 more
    // than the 20-byte prefix keeps.
    R.Fixed<std::int32_t>("ID", 7)
        .Null("CODE")
        .Text("NAME", S26)
        .Wide("WNAME", u"h\u00e9llo")
        .Fixed<std::int64_t>("BIG", -1234567890123)
        .Fixed<double>("AMOUNT", 1234.5678)
        .Fixed<std::int32_t>("DAY", Day20240229)
        .Fixed<std::int64_t>("TS", std::int64_t(std::uint64_t(86399999) << 32 | std::uint32_t(Day19991231)))
        .Text("SYM", "x\x80y")  // x, euro sign, y in Windows-1252
        .Wide("WLONG", u"Gr\u00fc\u00dfe aus K\u00f6ln, sch\u00f6nen Tag")
        .Fixed<std::int16_t>("SMALL", -2)
        .Fixed<std::int16_t>("FLAG", 1);
    // Returned by value; the copy keeps its own Data but the reference to Fields, which GoldenKeys
    // owns for the whole test.
    return R;
}

TRecord GoldenRow2(const TKVRFieldDefs& Fields) {
    // Starts from row 1 so only the listed fields differ between the two golden rows.
    TRecord R = GoldenRow1(Fields);
    // Makes the first two index columns NULL. WLONG also becomes NULL, but its slot keeps 0x5A
    // bytes that its key part must not show. CODE gets a value through Text, which clears the NULL
    // mark row 1 set.
    R.Null("NAME").Null("ID").Null("WLONG", 0x5A).Text("CODE", "ABC").Fixed<std::int64_t>("BIG", 0);
    // The largest positive SMALLINT, so the packed SMALL part shows the top of its range.
    R.Fixed<std::int16_t>("SMALL", 32767);
    return R;
}

// The key reference of the golden index over the golden table.
class GoldenKeys : public ::testing::Test {
protected:
    void SetUp() override {
        GoldenIndex(Index);
        // The key reference keeps the source pointer for its later record reads. Source is
        // declared before Ref, so it is built first and destroyed after it.
        Ref.SetIndexDef(Index, &Source);
    }
    // Returned by value from GoldenTable, so the fixture owns its own field list and record map.
    TFakeKeySource Source = GoldenTable();
    TKVRIndexDef Index;
    TKVRRecordKeyRef Ref;
};

TEST_F(GoldenKeys, LayoutMatchesTheLayoutComputedOutsideTheEngine) {
    const Bytes L = Fixture("key_record_layout.bin");
    // The layout file is a 4-byte column count, then 20 bytes per column (KeyOffset, PartSize,
    // FullKeyOffset, FullSize, PartKind, each LE32), then KeySize and FullKeySize: 4 + 11 × 20 + 8
    // = 232 bytes.
    ASSERT_EQ(L.size(), 4u + 11 * 20 + 8);
    const std::int32_t N = std::int32_t(LoadLE32(L.data()));
    // ASSERT rather than EXPECT: the loop below indexes Columns up to N, so a shorter layout must
    // stop the test.
    ASSERT_EQ(Ref.GetColumnCount(), N);
    EXPECT_EQ(Ref.ColumnCount, N);
    for (std::int32_t I = 0; I < N; ++I) {
        const std::uint8_t* Row = L.data() + 4 + 20 * I;
        const TKVRKeyColumn& C = Ref.Columns[std::size_t(I)];
        // FieldNo maps the index column to its place in the table: column 0 is NAME, field 2. The
        // field supplies the offset and storage type the column must copy.
        const TKVRFieldDef& F = Source.Fields.GetFieldDef(C.FieldNo);
        EXPECT_EQ(F.GetName(), Index.GetColumn(I).GetFieldName()) << I;
        EXPECT_EQ(C.KeyOffset, std::int32_t(LoadLE32(Row))) << I;
        EXPECT_EQ(C.PartSize, std::int32_t(LoadLE32(Row + 4))) << I;
        EXPECT_EQ(C.FullKeyOffset, std::int32_t(LoadLE32(Row + 8))) << I;
        EXPECT_EQ(C.FullSize, std::int32_t(LoadLE32(Row + 12))) << I;
        EXPECT_EQ(C.PartKind, LoadLE32(Row + 16)) << I;
        // The column reads its value from the field's memory slot, so its offset must be the
        // field's, not the column's place in the key.
        EXPECT_EQ(C.FieldOffset, F.MemoryOffset) << I;
        EXPECT_EQ(C.StorageType, F.StorageType) << I;
        EXPECT_EQ(C.Descending, I == 1 || I == 4) << I;
        EXPECT_EQ(C.CaseInsensitive, I == 2 || I == 3) << I;
    }
    EXPECT_EQ(Ref.KeySize, std::int32_t(LoadLE32(L.data() + 4 + 20 * N)));
    EXPECT_EQ(Ref.FullKeySize, std::int32_t(LoadLE32(L.data() + 8 + 20 * N)));
    // True because NAME, a 41-byte slot cut to 20 kept bytes, is a prefix part.
    EXPECT_TRUE(Ref.HasPrefixColumns());
    // Table-index entries carry a record id as their value.
    EXPECT_EQ(Ref.ValueSize, TKVRRecordID::StoredSize);
}

TEST_F(GoldenKeys, KeysMatchKeysPackedOutsideTheEngine) {
    const TRecord Row1 = GoldenRow1(Source.Fields), Row2 = GoldenRow2(Source.Fields);
    // Record refers to the rows' Data, which lives for the whole test body.
    const struct {
        const char* Row;
        const Bytes& Record;
        const char* KeyFile;
        const char* FullFile;
    } Cases[] = {{"row 1", Row1.Data, "key_row1_key.bin", "key_row1_full.bin"},
                 {"row 2", Row2.Data, "key_row2_key.bin", "key_row2_full.bin"}};
    // Each row is checked twice, as the cut key and as the full key, against files packed outside
    // the engine from the same rows.
    for (const auto& C : Cases) {
        EXPECT_EQ(MakeKey(Ref, C.Record), Fixture(C.KeyFile)) << C.Row;
        EXPECT_EQ(MakeFullKey(Ref, C.Record), Fixture(C.FullFile)) << C.Row;
    }

    // The parts the layout is about, spelled out: the first column keeps 20 bytes of the 26-letter text
    // and two zero bytes, although the record goes on with "uv"; a NULL part is its flag and zeros, whatever
    // the record's slot holds.
    const Bytes K1 = MakeKey(Ref, Row1.Data);
    // The first byte of a part is its NULL flag, 0 for a value.
    EXPECT_EQ(K1[0], 0);
    EXPECT_EQ(std::string(K1.begin() + 1, K1.begin() + 21), S20);
    EXPECT_EQ(Span(K1.data() + 21, 2), Bytes(2, 0));
    const Bytes K2 = MakeKey(Ref, Row2.Data);
    // Row 2's NAME is NULL: flag 1, then 22 zero bytes for the 20 kept and the 2 after them,
    // although the slot was filled with 0xAB.
    EXPECT_EQ(K2[0], 1);
    EXPECT_EQ(Span(K2.data() + 1, 22), Bytes(22, 0));
    // The last MakeKey call was for row 2, so its record is the one the reference now remembers.
    EXPECT_EQ(Ref.CurrentRecord(), Row2.Data.data());
}

// ---- layout decisions and refusals ------------------------------------------------------------------------------

TEST(KVRRecordKeyRef, ColumnLayoutByTypeAndMaxIndexedSize) {
    const struct {
        const char* What;
        TKVRDataType Type;
        std::int32_t Size;
        std::int32_t MaxIndexedSize;
        std::uint8_t PartKind;
        // PartSize is the part in the key; FullSize, the part in the full key, is always one flag
        // byte plus the whole slot.
        std::int32_t PartSize;  // FullSize is the memory size + 1 in every case
        // The field's memory slot size, checked first so that a wrong slot cannot pass for a wrong
        // layout.
        std::int32_t MemorySize;
    } Cases[] = {
        {"INTEGER, limit below its size", dtInteger, 0, 2, TKVRKeyColumn::WholePart, 5, 4},
        {"LARGEINT, limit 0", dtLargeInt, 0, 0, TKVRKeyColumn::WholePart, 9, 8},
        {"DOUBLE, limit 3", dtDouble, 0, 3, TKVRKeyColumn::WholePart, 9, 8},
        {"TIMESTAMP, limit 1", dtTimeStamp, 0, 1, TKVRKeyColumn::WholePart, 9, 8},
        {"EXTENDED, limit 9", dtExtended, 0, 9, TKVRKeyColumn::WholePart, 11, 10},
        {"SMALLINT, negative limit", dtSmallInt, 0, -5, TKVRKeyColumn::WholePart, 3, 2},
        {"CHAR(10) under the limit", dtChar, 10, 20, TKVRKeyColumn::WholePart, 12, 11},
        {"STRING(19): slot equals the limit", dtString, 19, 20, TKVRKeyColumn::WholePart, 21, 20},
        {"STRING(20): slot one above the limit", dtString, 20, 20, TKVRKeyColumn::PrefixPart, 23, 21},
        {"STRING(30), limit 0", dtString, 30, 0, TKVRKeyColumn::PrefixPart, 3, 31},
        {"STRING(30), negative limit counts as 0", dtString, 30, -7, TKVRKeyColumn::PrefixPart, 3, 31},
        {"STRING(30), limit above the slot", dtString, 30, 1000, TKVRKeyColumn::WholePart, 32, 31},
        {"WIDESTRING(9): slot equals the limit", dtWideString, 9, 20, TKVRKeyColumn::WholePart, 21, 20},
        {"WIDESTRING(10), limit 20", dtWideString, 10, 20, TKVRKeyColumn::PrefixPart, 23, 22},
        {"WIDESTRING(10), odd limit 21 keeps 20", dtWideString, 10, 21, TKVRKeyColumn::PrefixPart, 23, 22},
        {"WIDESTRING(10), limit 22 = slot", dtWideString, 10, 22, TKVRKeyColumn::WholePart, 23, 22},
        {"WIDESTRING(10), odd limit 1 keeps 0", dtWideString, 10, 1, TKVRKeyColumn::PrefixPart, 3, 22},
        {"WIDECHAR(4), odd limit 9 = slot - 1", dtWideChar, 4, 9, TKVRKeyColumn::PrefixPart, 11, 10},
        {"BYTES(30), limit 20", dtBytes, 30, 20, TKVRKeyColumn::PrefixPart, 23, 31},
    };
    // Every case indexes ID first, a 5-byte whole part (flag and 4 bytes), so column A starts at 5
    // in both the key and the full key. STRING(20) has a 21-byte slot above the limit of 20, so it
    // is a prefix part of 1 + 20 + 2 = 23 bytes.
    for (const auto& C : Cases) {
        TFakeKeySource Source({{"ID", dtInteger, 0}, {"A", C.Type, C.Size}});
        TKVRIndexDef Index;
        // The column spec sets the limit under test; ascending and case-sensitive stay at their
        // defaults.
        FillIndex(Index, {{"ID"}, {"A", false, false, C.MaxIndexedSize}});
        TKVRRecordKeyRef Ref;
        Ref.SetIndexDef(Index, &Source);
        const TKVRKeyColumn& Col = Ref.Columns[1];
        EXPECT_EQ(Source.Fields.GetFieldDef(1).MemoryDataSize, C.MemorySize) << C.What;
        EXPECT_EQ(Col.PartKind, C.PartKind) << C.What;
        EXPECT_EQ(Col.PartSize, C.PartSize) << C.What;
        EXPECT_EQ(Col.FullSize, C.MemorySize + 1) << C.What;
        EXPECT_EQ(Col.KeyOffset, 5) << C.What;
        EXPECT_EQ(Col.FullKeyOffset, 5) << C.What;
        // A prefix part keeps PartSize − 3 bytes, the flag and two bytes after the kept ones taken
        // off: 23 − 3 = 20. A whole part keeps the full slot. WIDECHAR(4) with limit 9 keeps 8
        // bytes, and its part of 11 equals the whole part's 11 without being one.
        EXPECT_EQ(Col.KeptSize(), C.PartKind == TKVRKeyColumn::PrefixPart ? C.PartSize - 3 : C.MemorySize) << C.What;
        // The key is ID's 5 bytes plus A's part; the full key is ID's 5 bytes plus A's flag and
        // slot.
        EXPECT_EQ(Ref.KeySize, 5 + C.PartSize) << C.What;
        EXPECT_EQ(Ref.FullKeySize, 5 + C.MemorySize + 1) << C.What;
    }
}

TEST(KVRRecordKeyRef, HasPrefixColumnsWhenThePrefixPartIsAsLongAsTheWholePart) {
    // An 8-bit text column whose slot is L + 2 bytes keeps L of its L + 1 characters in a part of L + 3
    // bytes, as long as the whole part: the sizes alone would take it for a whole column, and
    // CheckIntegrity would then refuse (20028) a sound leaf whose two prefix-equal values the records put
    // in the order opposite to their record ids.
    const struct {
        const char* What;
        TKVRDataType Type;
        std::int32_t Size;
        std::int32_t MaxIndexedSize;
    } Cases[] = {
        {"STRING(30), limit 20: part 23, whole 32", dtString, 30, 20},
        {"STRING(21), limit 20: part 23, whole 23", dtString, 21, 20},
        {"CHAR(21), limit 20: part 23, whole 23", dtChar, 21, 20},
    };
    for (const auto& C : Cases) {
        TFakeKeySource Source({{"A", C.Type, C.Size}});
        TKVRIndexDef Index;
        FillIndex(Index, {{"A", false, false, C.MaxIndexedSize}});
        TKVRRecordKeyRef Ref;
        Ref.SetIndexDef(Index, &Source);
        // STRING(21) and CHAR(21) give parts of 23 bytes whole or cut; only PartKind tells them
        // apart, and the rest of the case rests on it.
        ASSERT_EQ(Ref.Columns[0].PartKind, TKVRKeyColumn::PrefixPart) << C.What;
        EXPECT_TRUE(Ref.HasPrefixColumns()) << C.What;

        // Two values equal over the kept 20 bytes; the records put record (2, 0) first.
        TFakePageStore Store(512);
        // Record (1, 0) holds the z value and (2, 0) the a value. Inserting z first means a tree
        // that trusted the equal prefixes would keep (1, 0) first.
        const Bytes IdZ = RecordID(1, 0), IdA = RecordID(2, 0);
        const Bytes RecZ = TRecord(Source.Fields).Text("A", S20 + "z").Data;
        const Bytes RecA = TRecord(Source.Fields).Text("A", S20 + "a").Data;
        Source.Records[TKVRRecordID::Load(IdZ.data())] = RecZ;
        Source.Records[TKVRRecordID::Load(IdA.data())] = RecA;
        TKVRBTreePage Root = TKVRBTreePage::NewPage(Store, Ref, Session);
        Root.InitRoot();
        // Both inserts go through the root page, which must settle the prefix tie by reading the
        // two records through Ref.
        for (const auto& [Rec, Id] : {std::pair{&RecZ, &IdZ}, std::pair{&RecA, &IdA}}) {
            const Bytes Key = MakeKey(Ref, *Rec);
            TKVRKeyPath Path;
            Root.Insert(Session, Key.data(), Path, Id->data());
        }
        // Entry 0 holds record (2, 0): its "…a" record sorts before "…z", although its record id
        // is larger.
        EXPECT_EQ(Span(Root.GetValuePtr(0), 6), IdA) << C.What;
        TKVRKeyPath Path;
        // CheckIntegrity walks the leaf with the same key reference; the case passes only if it
        // reads the prefix-equal pair as ordered, returning code 0.
        EXPECT_EQ(CodeOf([&] { Root.CheckIntegrity(Session, Path); }), 0) << C.What;
        // The page goes back to the store and the session's changes are dropped, so nothing is
        // left lent or written when the case ends.
        Root.PutPage();
        Store.CancelChanges(Session);
    }
}

TEST(KVRRecordKeyRef, SetIndexDefRefusals) {
    // BLOB, MEMO and WIDEMEMO all give errIndexBlobField; each case names one in the second column
    // after a valid ID.
    TFakeKeySource Source({{"ID", dtInteger, 0}, {"PIC", dtBlob, 0}, {"NOTES", dtMemo, 0}, {"WNOTES", dtWideMemo, 0}});
    TFakeKeySource NoFields({{"ID", dtInteger, 0}});
    // The same table as a valid one, but GetIndexFieldDefs returns null.
    NoFields.HideFields = true;
    const struct {
        const char* What;
        IKVRIndexKeySource* Source;
        const char* Field;
        std::int32_t Code;
        // The message must hold the field's name so a user can see which column the index cannot
        // use.
        const char* Named;  // a text the message must hold
    } Cases[] = {
        {"missing field", &Source, "NOPE", errIndexFieldNotFound, "Cannot find index field 'NOPE'"},
        {"BLOB field", &Source, "PIC", errIndexBlobField, "'PIC'"},
        {"MEMO field", &Source, "NOTES", errIndexBlobField, "'NOTES'"},
        {"WIDEMEMO field", &Source, "WNOTES", errIndexBlobField, "'WNOTES'"},
        {"no source", nullptr, "ID", errIndexKeyNoSource, ""},
        {"source without field definitions", &NoFields, "ID", errIndexKeyNoFieldDefs, ""},
    };
    for (const auto& C : Cases) {
        TKVRIndexDef Index;
        // The first column is always valid, so each refusal comes from the column under test or
        // from the source itself.
        FillIndex(Index, {{"ID"}, {C.Field}});
        TKVRRecordKeyRef Ref;
        std::string Message;
        // CodeOf returns the error code a call raises, 0 when it returns, and hands back the
        // message.
        EXPECT_EQ(CodeOf([&] { Ref.SetIndexDef(Index, C.Source); }, &Message), C.Code) << C.What;
        EXPECT_NE(Message.find(C.Named), std::string::npos) << C.What << ": " << Message;
    }
}

TEST(KVRBTreeKeyRef, FitsPageBoundaries) {
    // A page must hold 4 entries of max(leaf, node) entry size after the 18 header bytes: the largest key
    // is (D - 18) div 4 - max(ValueSize, 4).
    TKVRRecordKeyRef RecordRef;  // value 6 bytes
    // A page key's value is 2 bytes, but node entries carry a 4-byte child page number, so
    // max(ValueSize, 4) gives 4: (88 − 18) / 4 − 4 = 13.
    TKVRPageKeyRef PageRef;      // value 2 bytes, the node's 4 count
    const struct {
        const char* What;
        // A reference, so setting KeySize below changes the two shared key references; each case
        // sets it again before use.
        TKVRBTreeKeyRef& Ref;
        std::int32_t DataSize;
        std::int32_t KeySize;
        // Worked cases: 4056 data gives 4038 / 4 = 1009 − 6 = 1003. 4057 gives 4039 / 4, still
        // 1009 after the division is cut, so the same limit. 4058 gives 1010 − 6 = 1004.
        bool Fits;
    } Cases[] = {
        {"record key, 88-byte data, largest", RecordRef, 88, 11, true},
        {"record key, 88-byte data, one more", RecordRef, 88, 12, false},
        {"page key, 88-byte data, largest", PageRef, 88, 13, true},
        {"page key, 88-byte data, one more", PageRef, 88, 14, false},
        {"record key, 4056-byte data, largest", RecordRef, 4056, 1003, true},
        {"record key, 4056-byte data, one more", RecordRef, 4056, 1004, false},
        {"record key, 4057 bytes: same limit", RecordRef, 4057, 1004, false},
        {"record key, 4058 bytes: one more fits", RecordRef, 4058, 1004, true},
        {"key 65535, data exactly 4 entries", RecordRef, 18 + 4 * (65535 + 6), 65535, true},
        {"key 65535, one byte short", RecordRef, 18 + 4 * (65535 + 6) - 1, 65535, false},
        {"key 65536 never fits", RecordRef, INT32_MAX, 65536, false},
        {"data smaller than the header", PageRef, 10, 1, false},
    };
    for (const auto& C : Cases) {
        C.Ref.KeySize = C.KeySize;
        // FitsPage answers the question and CheckFitsPage raises on the same bound; both are
        // checked against the same expectation.
        EXPECT_EQ(C.Ref.FitsPage(C.DataSize), C.Fits) << C.What;
        std::string Message;
        EXPECT_EQ(CodeOf([&] { C.Ref.CheckFitsPage(C.DataSize); }, &Message), C.Fits ? 0 : errIndexKeyTooLarge)
            << C.What;
        // The message is checked only where data is below 100000, so the INT32_MAX case's limit is
        // never stated.
        if (!C.Fits && C.DataSize < 100000) {
            // std::max(0, …) stops a negative limit. With data 10: (10 − 18) / 4 is −2 in C++,
            // minus 4 is −6, and 0 is kept.
            const std::int32_t Largest =
                std::max(0, (C.DataSize - 18) / 4 - std::max<std::int32_t>(C.Ref.ValueSize, 4));
            EXPECT_NE(Message.find("at most " + std::to_string(Largest) + " bytes"), std::string::npos)
                << C.What << ": " << Message;
        }
    }
}

// ---- CompareKeys ------------------------------------------------------------------------------------------------

// The table the comparison cases index: every column kind a case needs.
TFakeKeySource CompareTable() {
    // NAME, STRING(40), keeps 20 bytes by default; WNAME, WIDESTRING(30), has a 62-byte slot, so
    // every wide limit below that cuts it.
    return TFakeKeySource({{"ID", dtInteger, 0}, {"NAME", dtString, 40}, {"WNAME", dtWideString, 30}, {"AMOUNT", dtDouble, 0}});
}

// A row of CompareTable; an absent value is NULL.
struct TRow {
    // Positional and all empty by default, so a case writes {1, "abc"} for ID and NAME and leaves
    // the rest NULL.
    TRow(std::optional<std::int32_t> AId = {}, std::optional<std::string> AName = {},
         std::optional<std::u16string> AWName = {}, std::optional<double> AAmount = {})
        : Id(AId), Name(std::move(AName)), WName(std::move(AWName)), Amount(AAmount) {}
    std::optional<std::int32_t> Id;
    std::optional<std::string> Name;
    std::optional<std::u16string> WName;
    std::optional<double> Amount;
};

Bytes RecordOf(const TKVRFieldDefs& Fields, const TRow& Row) {
    TRecord R(Fields);
    // Each column is either set or marked NULL, so a record never mixes a value with a NULL bit.
    Row.Id ? R.Fixed<std::int32_t>("ID", *Row.Id) : R.Null("ID");
    Row.Name ? R.Text("NAME", *Row.Name) : R.Null("NAME");
    Row.WName ? R.Wide("WNAME", *Row.WName) : R.Null("WNAME");
    Row.Amount ? R.Fixed<double>("AMOUNT", *Row.Amount) : R.Null("AMOUNT");
    return R.Data;
}

// The first 10 characters of both strings are the same, 20 bytes, exactly what a wide column with
// limit 20 or 21 keeps. K after B then decides once the records are read.
const std::u16string WideKoeln = u"Gr\u00fc\u00dfe aus K\u00f6ln";     // "Grüße aus " is 10 characters
const std::u16string WideBerlin = u"Gr\u00fc\u00dfe aus Berlin";

TEST(KVRRecordKeyRef, CompareKeysTable) {
    using C = TColumnSpec;
    // Named empty optionals make a NULL column plain in the case rows, and let an int or string
    // literal pick the right TRow parameter.
    const std::optional<std::int32_t> NoId;
    const std::optional<std::string> NoName;
    const struct {
        const char* What;
        std::vector<TColumnSpec> Columns;
        TRow A, B;
        // With Resolve false, a tie on a prefix part counts as equal and no record is read; with
        // true, the two records are read and compared whole.
        bool Resolve;
        // Expected for A against B: −1 when A sorts first. The cases show lower case before upper
        // case, NULL before any value, and a descending column negating the order.
        int Expected;
        // For one direction. Prefix cases that differ only by case still read: "ABCDE…Tuvwx"
        // against "abcde…tuvwx" gives 1 only after reading, while a later letter, as in "…uvwa",
        // outweighs the case and gives −1.
        int Reads = 0;            // records the comparison reads (2 per settled tie)
        // Set after SetIndexDef so only the first columns are compared; the key layout keeps every
        // column.
        std::int32_t ColumnCount = -1;  // -1: all columns
    } Cases[] = {
        {"INTEGER ascending", {C{"ID"}}, {1}, {2}, false, -1},
        {"INTEGER descending", {C{"ID", true}}, {1}, {2}, false, 1},
        {"NULL before a value", {C{"ID"}}, {NoId}, {5}, false, -1},
        {"NULL after a value when descending", {C{"ID", true}}, {NoId}, {5}, false, 1},
        {"NULL before a negative value", {C{"ID"}}, {NoId}, {INT32_MIN}, false, -1},
        {"equal NULLs, the next column decides", {C{"ID"}, C{"NAME"}}, {NoId, "b"}, {NoId, "a"}, false, 1},
        {"DOUBLE ascending", {C{"AMOUNT"}}, {1, S20, {}, -0.5}, {1, S20, {}, 0.25}, false, -1},
        {"lower case first", {C{"NAME", false, false, 40}}, {1, "abc"}, {1, "ABC"}, false, -1},
        {"case-insensitive: same upper-case form", {C{"NAME", false, true, 40}}, {1, "abc"}, {1, "ABC"}, false, 0},
        {"case-insensitive still orders letters", {C{"NAME", false, true, 40}}, {1, "abc"}, {1, "ABD"}, false, -1},
        {"descending text", {C{"NAME", true, false, 40}}, {1, "abc"}, {1, "abd"}, false, 1},
        {"a later column decides", {C{"ID"}, C{"NAME", false, false, 40}}, {3, "b"}, {3, "a"}, false, 1},
        {"an earlier column decides first", {C{"ID"}, C{"NAME", false, false, 40}}, {2, "a"}, {3, "b"}, false, -1},
        {"ColumnCount 1 leaves the later column out", {C{"ID"}, C{"NAME", false, false, 40}}, {3, "b"}, {3, "a"},
         false, 0, 0, 1},
        {"ColumnCount 0 compares nothing", {C{"ID"}}, {1}, {2}, false, 0, 0, 0},
        // prefix column: NAME keeps 20 bytes
        {"prefix tie without Resolve", {C{"NAME"}}, {1, S26}, {1, S20 + "zzz"}, false, 0},
        {"prefix tie settled by the records", {C{"NAME"}}, {1, S26}, {1, S20 + "zzz"}, true, -1, 2},
        {"descending prefix tie: the negated order", {C{"NAME", true}}, {1, S26}, {1, S20 + "zzz"}, true, 1, 2},
        {"prefix tie hides later columns without Resolve", {C{"NAME"}, C{"ID"}}, {1, S26}, {2, S26}, false, 0},
        {"prefix tie of equal values: the records' later column", {C{"NAME"}, C{"ID"}}, {1, S26}, {2, S26}, true, -1, 2},
        {"prefix tie of equal values, later column descending", {C{"NAME"}, C{"ID", true}}, {1, S26}, {2, S26}, true,
         1, 2},
        {"20 characters against 21: both fill the prefix", {C{"NAME"}}, {1, S20}, {1, S20 + "a"}, true, -1, 2},
        {"equal values shorter than the prefix: no read", {C{"NAME"}}, {1, "abc"}, {2, "abc"}, true, 0},
        {"short equal values, the next column decides unread", {C{"NAME"}, C{"ID"}}, {1, "abc"}, {2, "abc"}, true, -1},
        {"19 characters: shorter than the prefix", {C{"NAME"}, C{"ID"}}, {5, S20.substr(0, 19)}, {4, S20.substr(0, 19)},
         true, 1},
        {"different prefixes need no read", {C{"NAME"}}, {1, "b" + S26}, {1, S26}, true, 1},
        {"case-insensitive prefix tie, settled case-insensitively", {C{"NAME", false, true}},
         {1, "ABCDEFGHIJKLMNOPQRSTuvwx"}, {1, "abcdefghijklmnopqrstUVWY"}, true, -1, 2},
        {"case-insensitive prefix tie of equal upper-case forms", {C{"NAME", false, true}},
         {1, "ABCDEFGHIJKLMNOPQRSTuvwx"}, {1, "abcdefghijklmnopqrstUVWX"}, true, 0, 2},
        {"case-sensitive prefixes that differ only by case are settled by the records", {C{"NAME"}},
         {1, "ABCDEFGHIJKLMNOPQRSTuvwx"}, {1, "abcdefghijklmnopqrstuvwx"}, true, 1, 2},
        {"a letter after prefixes that differ by case outweighs the case", {C{"NAME"}},
         {1, "ABCDEFGHIJKLMNOPQRSTuvwa"}, {1, "abcdefghijklmnopqrstuvwx"}, true, -1, 2},
        {"prefixes that differ by case tie without Resolve", {C{"NAME"}}, {1, "ABCDEFGHIJKLMNOPQRSTuvwa"},
         {1, "abcdefghijklmnopqrstuvwx"}, false, 0},
        {"NULL prefix columns tie: the next column decides", {C{"NAME"}, C{"ID"}}, {1, NoName}, {2, NoName}, true, -1},
        {"NULL before a prefix value", {C{"NAME"}}, {1, NoName}, {1, S26}, true, -1},
        // wide prefix: WNAME keeps 20 bytes, 10 characters
        {"wide prefix tie without Resolve", {C{"WNAME", false, false, 21}}, {1, {}, WideKoeln}, {1, {}, WideBerlin},
         false, 0},
        {"wide prefix tie settled by the records", {C{"WNAME", false, false, 21}}, {1, {}, WideKoeln},
         {1, {}, WideBerlin}, true, 1, 2},
        {"wide value of exactly 10 characters fills the prefix", {C{"WNAME"}}, {1, {}, WideKoeln.substr(0, 10)},
         {1, {}, WideKoeln}, true, -1, 2},
        {"wide equal values shorter than the prefix", {C{"WNAME"}, C{"ID"}}, {2, {}, u"Gr\u00fc\u00dfe"},
         {1, {}, u"Gr\u00fc\u00dfe"}, true, 1},
    };
    for (const auto& Case : Cases) {
        // A fresh source per case restarts Reads and the record map, so each case's read count
        // stands alone.
        TFakeKeySource Source = CompareTable();
        const Bytes RecA = RecordOf(Source.Fields, Case.A), RecB = RecordOf(Source.Fields, Case.B);
        // Both records are stored under ids on page 100; CompareKeys reads them through these ids
        // when it settles a tie.
        const Bytes IdA = RecordID(100, 1), IdB = RecordID(100, 2);
        Source.Records[TKVRRecordID::Load(IdA.data())] = RecA;
        Source.Records[TKVRRecordID::Load(IdB.data())] = RecB;
        TKVRIndexDef Index;
        FillIndex(Index, Case.Columns);
        TKVRRecordKeyRef Ref;
        Ref.SetIndexDef(Index, &Source);
        // Overriding ColumnCount after SetIndexDef keeps the full layout, so the keys still hold
        // both columns while the comparison stops early.
        if (Case.ColumnCount >= 0) Ref.ColumnCount = Case.ColumnCount;
        const Bytes KeyA = MakeKey(Ref, RecA), KeyB = MakeKey(Ref, RecB);
        // Copies, so the checks after the comparisons can show that CompareKeys leaves both key
        // buffers as MakeKey wrote them.
        Bytes A = KeyA, B = KeyB;

        EXPECT_EQ(Ref.CompareKeys(A.data(), B.data(), Case.Resolve, Session, IdA.data(), IdB.data()), Case.Expected)
            << Case.What;
        EXPECT_EQ(Source.Reads, Case.Reads) << Case.What;
        // Two reads settle one tie, so the tie counter must be exactly half the reads.
        EXPECT_EQ(Ref.ResolvedTies(), Case.Reads / 2) << Case.What;
        // The order must be antisymmetric, and the swapped call reads as many records again,
        // making the total twice the one-way count.
        EXPECT_EQ(Ref.CompareKeys(B.data(), A.data(), Case.Resolve, Session, IdB.data(), IdA.data()), -Case.Expected)
            << Case.What << " (swapped)";
        EXPECT_EQ(Source.Reads, 2 * Case.Reads) << Case.What;
        // A key against itself with the same id is equal even when settling a tie reads the
        // record.
        EXPECT_EQ(Ref.CompareKeys(A.data(), A.data(), Case.Resolve, Session, IdA.data(), IdA.data()), 0) << Case.What;
        EXPECT_EQ(A, KeyA) << Case.What;
        EXPECT_EQ(B, KeyB) << Case.What;
        // Whole values compare as the settled keys do.
        const Bytes FullA = MakeFullKey(Ref, RecA), FullB = MakeFullKey(Ref, RecB);
        // Without Resolve, prefix ties report 0 while their full keys still differ, so the
        // full-key check runs only where the expected result comes from the records.
        if (Case.Resolve) {
            EXPECT_EQ(Ref.CompareFullKeys(FullA.data(), FullB.data()), Case.Expected) << Case.What << " (full keys)";
        }
    }
}

TEST(KVRRecordKeyRef, SetIndexDefAgainSizesTheBuffersThatSettleTies) {
    // The scratch record and full keys that settle ties must follow the layout: after SetIndexDef gives
    // the key reference a larger one (or a source with larger records) a settled tie writes a larger full
    // key.
    TFakeKeySource Source({{"A", dtString, 30}, {"B", dtString, 3000}});
    const Bytes Low = TRecord(Source.Fields).Text("A", S26).Text("B", "b").Data;
    const Bytes High = TRecord(Source.Fields).Text("A", S26).Text("B", "c").Data;
    const Bytes IdLow = RecordID(1, 0), IdHigh = RecordID(2, 0);
    Source.Records[TKVRRecordID::Load(IdLow.data())] = Low;
    Source.Records[TKVRRecordID::Load(IdHigh.data())] = High;
    TKVRRecordKeyRef Ref;
    TKVRIndexDef Small, Large;
    // SetColumns leaves a limit of 20 for each column, so A (a 31-byte slot) is a prefix column in
    // both indexes.
    Small.SetColumns({"A"}, {"ASC"}, {"CASE"});
    Large.SetColumns({"A", "B"}, {"ASC", "ASC"}, {"CASE", "CASE"});
    Ref.SetIndexDef(Small, &Source);
    const Bytes SmallKey = MakeKey(Ref, Low);
    // One key against itself with two ids: S26 fills the prefix, so both records are read and
    // their A values are equal, giving 0.
    EXPECT_EQ(Ref.CompareKeys(SmallKey.data(), SmallKey.data(), true, Session, IdLow.data(), IdHigh.data()), 0);
    // Setting the index again on the same reference must size the tie buffers to the new layout
    // before the next comparison.
    Ref.SetIndexDef(Large, &Source);
    const Bytes KeyLow = MakeKey(Ref, Low), KeyHigh = MakeKey(Ref, High);
    // A ties over the prefix and over the whole value, so B decides once the records are read: "b"
    // before "c".
    EXPECT_EQ(Ref.CompareKeys(KeyLow.data(), KeyHigh.data(), true, Session, IdLow.data(), IdHigh.data()), -1);
}

// A key reference over NAME alone (a 20-byte prefix) of CompareTable.
class NameKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // NAME alone with the default 20-byte limit, so values longer than S20 tie on the key
        // bytes.
        FillIndex(Index, {{"NAME"}});
        Ref.SetIndexDef(Index, &Source);
    }
    // Row's record, stored under Id when one is given.
    Bytes Record(const TRow& Row, const Bytes& Id = {}) {
        Bytes Rec = RecordOf(Source.Fields, Row);
        // Only records given an id can be read; the others exist only as memory for MakeKey and
        // its remembered record.
        if (!Id.empty()) Source.Records[TKVRRecordID::Load(Id.data())] = Rec;
        return Rec;
    }
    TFakeKeySource Source = CompareTable();
    TKVRIndexDef Index;
    TKVRRecordKeyRef Ref;
};

TEST_F(NameKeys, NilRecordID1UsesTheRecordLastGivenToMakeKey) {
    const Bytes Id = RecordID(7, 0);
    // Stored is the only record with an id, so every tie can read only record 2; record 1 must
    // come from memory.
    const Bytes Stored = Record({1, S20 + "m"}, Id);
    const Bytes Low = Record({1, S20 + "a"});
    const Bytes High = Record({1, S20 + "z"});
    const Bytes KeyStored = MakeKey(Ref, Stored);

    // MakeKey after Stored makes Low the remembered record. The comparison reads only the stored
    // record: "…a" against "…m" gives −1.
    const Bytes KeyLow = MakeKey(Ref, Low);
    EXPECT_EQ(Ref.CompareKeys(KeyLow.data(), KeyStored.data(), true, Session, nullptr, Id.data()), -1);
    EXPECT_EQ(Source.Reads, 1);
    // The key bytes are the same for all three records: only the remembered record tells them apart.
    const Bytes KeyHigh = MakeKey(Ref, High);
    EXPECT_EQ(KeyHigh, KeyLow);
    EXPECT_EQ(Ref.CompareKeys(KeyLow.data(), KeyStored.data(), true, Session, nullptr, Id.data()), 1);
    EXPECT_EQ(Source.Reads, 2);
    EXPECT_EQ(Ref.ResolvedTies(), 2);
    // Without a record to read for key 2, a tie cannot be settled: the prefix counts as equal.
    EXPECT_EQ(Ref.CompareKeys(KeyLow.data(), KeyStored.data(), true, Session, nullptr, nullptr), 0);
    Ref.ClearCurrentRecord();
    EXPECT_EQ(Ref.CurrentRecord(), nullptr);
    // With nothing remembered and no RecordID1, the tie stays unsettled at 0 and the stored record
    // is not read either.
    EXPECT_EQ(Ref.CompareKeys(KeyLow.data(), KeyStored.data(), true, Session, nullptr, Id.data()), 0);
    EXPECT_EQ(Source.Reads, 2);
}

TEST_F(NameKeys, UnreadableRecordRaises20170) {
    const Bytes Known = RecordID(1, 1), Missing = RecordID(1, 2);
    // S26 fills the 20-byte prefix, so a key compared with itself always ties and needs both
    // records.
    const Bytes Rec = Record({1, S26}, Known);
    const Bytes Key = MakeKey(Ref, Rec);
    const struct {
        const char* What;
        const std::uint8_t* RecordID1;
        const std::uint8_t* RecordID2;
    } Cases[] = {{"record 2 missing", Known.data(), Missing.data()},
                 {"record 1 missing", Missing.data(), Known.data()},
                 {"record 2 missing, record 1 remembered", nullptr, Missing.data()}};
    for (const auto& C : Cases) {
        std::string Message;
        EXPECT_EQ(CodeOf([&] { Ref.CompareKeys(Key.data(), Key.data(), true, Session, C.RecordID1, C.RecordID2); },
                         &Message),
                  errIndexRecordUnreadable)
            << C.What;
        // The message must start with this text; find returning 0 checks the start, not just
        // presence.
        EXPECT_EQ(Message.find("Cannot retrieve record for index"), 0u) << Message;
    }
    Bytes Full(static_cast<std::size_t>(Ref.FullKeySize));
    // FetchRecordFullKey reads the record through the source and packs its full key, so a missing
    // id fails the same way.
    EXPECT_EQ(CodeOf([&] { Ref.FetchRecordFullKey(Missing.data(), Full.data(), Session); }), errIndexRecordUnreadable);
    Ref.FetchRecordFullKey(Known.data(), Full.data(), Session);
    // A readable record gives the full key MakeFullKey builds from the same memory.
    EXPECT_EQ(Full, MakeFullKey(Ref, Rec));
}


TEST(KVRRecordKeyRef, PartialLengthsAreTheSearchTextsLengths) {
    TFakeKeySource Source = CompareTable();
    TKVRIndexDef Index;
    FillIndex(Index, {{"NAME"}, {"ID"}, {"WNAME", false, false, 40}});
    TKVRRecordKeyRef Ref;
    Ref.SetIndexDef(Index, &Source);
    // −1 means the column compares whole; that is the state before any search text is set.
    EXPECT_EQ(Ref.PartialLengths(), (std::vector<std::int32_t>{-1, -1, -1}));
    // In characters, for non-NULL texts only; every other column compares whole (-1).
    const Bytes Search = RecordOf(Source.Fields, {5, "abc", u"K\u00f6"});
    Ref.SetPartialLengths(Search.data(), true);
    // Counts are in characters: "Kö" is 2 characters but 4 bytes in the wide column. ID is a
    // number and stays −1.
    EXPECT_EQ(Ref.PartialLengths(), (std::vector<std::int32_t>{3, -1, 2}));
    const Bytes NullAndEmpty = RecordOf(Source.Fields, {5, std::nullopt, u""});
    Ref.SetPartialLengths(NullAndEmpty.data(), true);
    // A NULL text stays whole (−1), while an empty text gives length 0, which the next test shows
    // matching any stored value.
    EXPECT_EQ(Ref.PartialLengths(), (std::vector<std::int32_t>{-1, -1, 0}));
    // false resets every column to whole, whatever record is passed.
    Ref.SetPartialLengths(Search.data(), false);
    EXPECT_EQ(Ref.PartialLengths(), (std::vector<std::int32_t>{-1, -1, -1}));
}

TEST_F(NameKeys, PartialLengthsCompareOverTheSearchText) {
    const std::string S23 = S26.substr(0, 23);
    const struct {
        std::string Search, Stored;
        // Compared over only as many characters as the search text: "abc" against "abcdef" is 0
        // here but −1 once the lengths are reset.
        int Partial;  // with the search text's length
        // The remembered search record is used as record 1, so a tie reads at most the stored
        // record.
        int Reads;    // records read by the partial comparison (the search record is remembered, not read)
        int Whole;    // after the lengths are reset
    } Cases[] = {
        {"abc", "abcdef", 0, 0, -1},
        {"abc", "abc", 0, 0, 0},
        {"abc", "ab", 1, 0, 1},
        {"abc", "abd", -1, 0, -1},
        {"abc", "ABC", -1, 0, -1},
        {"abc", S26, 0, 0, -1},
        {"", "abc", 0, 0, -1},
        // longer than the 20-byte prefix: the tie goes to the records, compared over 23 characters
        {S23, S26, 0, 1, -1},
        {S23, S20 + "uvx", -1, 1, -1},
        {S23, S20, 1, 1, 1},
    };
    for (const auto& C : Cases) {
        // Reads are reset per case; the whole comparison after it may read again and is not
        // counted.
        Source.Reads = 0;
        const Bytes Id = RecordID(3, 3);
        // The stored record is packed first so that the search record, packed next, is the one
        // MakeKey remembers.
        const Bytes StoredKey = MakeKey(Ref, Record({1, C.Stored}, Id));
        const Bytes Search = Record({1, C.Search});
        const Bytes SearchKey = MakeKey(Ref, Search);  // remembered as record 1
        // Lengths come from the search record: "abc" gives 3 for NAME.
        Ref.SetPartialLengths(Search.data(), true);
        const std::string What = "'" + C.Search + "' against '" + C.Stored + "'";
        EXPECT_EQ(Ref.CompareKeys(SearchKey.data(), StoredKey.data(), true, Session, nullptr, Id.data()), C.Partial)
            << What;
        EXPECT_EQ(Source.Reads, C.Reads) << What;
        // Resetting before the whole comparison shows the same two keys ordered by their full
        // values.
        Ref.SetPartialLengths(Search.data(), false);
        EXPECT_EQ(Ref.CompareKeys(SearchKey.data(), StoredKey.data(), true, Session, nullptr, Id.data()), C.Whole)
            << What << " (whole)";
    }
}

// A line is kept only when its '\n' is read, so text after the last newline is dropped and each
// fixture line must end with one.
std::vector<std::string> Lines(const Bytes& B) {
    std::vector<std::string> L;
    std::string Line;
    for (const std::uint8_t C : B) {
        if (C == '\n') {
            L.push_back(Line);
            Line.clear();
        } else {
            Line.push_back(char(C));
        }
    }
    return L;
}

TEST(KVRRecordKeyRef, ResolvedOrderMatchesSqlite) {
    // 40 strings of digits and lower-case letters, many sharing the 20 characters an index built from
    // column lists keeps, so their order needs the records. Over these characters the collation orders as
    // bytes do (platform/Collation.h: digits before letters, one letter case, no punctuation, a text before
    // its extensions), so sqlite3's ORDER BY s COLLATE BINARY is an independent reference.
    const std::vector<std::string> Input = Lines(Fixture("key_order_input.bin"));
    const std::vector<std::string> Sorted = Lines(Fixture("key_order_sqlite.bin"));
    // ASSERT, because the sort and the comparison below take the two lists as the same 40 strings.
    ASSERT_EQ(Input.size(), 40u);
    ASSERT_EQ(Sorted.size(), 40u);
    for (const bool Descending : {false, true}) {
        TFakeKeySource Source = CompareTable();
        TKVRIndexDef Index;
        // SetColumns keeps 20 bytes for NAME; only case is set, to case-sensitive.
        Index.SetColumns({"NAME"}, {Descending ? "DESC" : "ASC"}, {"CASE"});
        TKVRRecordKeyRef Ref;
        Ref.SetIndexDef(Index, &Source);
        std::vector<Bytes> Keys, Ids;
        for (std::size_t I = 0; I < Input.size(); ++I) {
            const Bytes Rec = RecordOf(Source.Fields, {std::int32_t(I), Input[I]});
            // A distinct page per string, so each record id names one record in the source.
            Ids.push_back(RecordID(200 + std::int32_t(I), std::uint16_t(I)));
            Source.Records[TKVRRecordID::Load(Ids.back().data())] = Rec;
            Keys.push_back(MakeKey(Ref, Rec));
        }
        std::vector<std::size_t> Order(Input.size());
        std::iota(Order.begin(), Order.end(), 0);
        // stable_sort calls the comparator many times; every call that meets a prefix tie reads
        // both records, and the count check below depends on that.
        std::stable_sort(Order.begin(), Order.end(), [&](std::size_t A, std::size_t B) {
            return Ref.CompareKeys(Keys[A].data(), Keys[B].data(), true, Session, Ids[A].data(), Ids[B].data()) < 0;
        });
        std::vector<std::string> Got;
        for (const std::size_t I : Order) Got.push_back(Input[I]);
        std::vector<std::string> Want = Sorted;
        // Descending must give the ascending order reversed, tie settling included.
        if (Descending) std::reverse(Want.begin(), Want.end());
        EXPECT_EQ(Got, Want) << (Descending ? "descending" : "ascending");
        // The input shares prefixes, so at least one comparison must have gone to the records.
        EXPECT_GT(Ref.ResolvedTies(), 0);
        // Every read came from a settled tie, two per tie.
        EXPECT_EQ(Source.Reads, 2 * Ref.ResolvedTies());
    }
}

// ---- entry values and page-number keys ------------------------------------------------------------------------

TEST(KVRBTreeKeys, CompareKeyReferences) {
    const struct {
        const char* What;
        Bytes A, B;
        int Expected;
    } Cases[] = {
        {"record id: page part decides, signed", RecordID(5, 1), RecordID(-1, 7), 1},
        {"record id: slot part unsigned", RecordID(5, 1), RecordID(5, 65535), -1},
        {"record id: INT32_MIN lowest", RecordID(INT32_MIN, 0), RecordID(INT32_MAX, 0), -1},
        {"record id: equal", RecordID(5, 1), RecordID(5, 1), 0},
        {"2 bytes: 0x0100 (00 01) before 0x0001 (01 00)", {0x00, 0x01}, {0x01, 0x00}, -1},
        {"2 bytes: equal", {0x34, 0x12}, {0x34, 0x12}, 0},
        {"4 bytes: bytes unsigned, not a signed number", {0x00, 0x00, 0x00, 0x80}, {0x01, 0x00, 0x00, 0x00}, -1},
        {"4 bytes: high byte 0xFF last", {0x00, 0x00, 0x00, 0xFF}, {0x00, 0x00, 0x00, 0x7F}, 1},
        {"nothing to compare", {}, {}, 0},
    };
    for (const auto& C : Cases) {
        const std::int32_t Size = std::int32_t(C.A.size());
        // Size 0 compares nothing and gives equal.
        EXPECT_EQ(CompareKeyReferences(C.A.data(), C.B.data(), Size), C.Expected) << C.What;
        // Swapping the arguments must negate every result, equal included.
        EXPECT_EQ(CompareKeyReferences(C.B.data(), C.A.data(), Size), -C.Expected) << C.What << " (swapped)";
    }
}

TEST(KVRPageKeyRef, LayoutAndSignedOrder) {
    TKVRPageKeyRef Ref;
    // A page key is one 4-byte column: key and full key are the same bytes, with no prefix to
    // settle.
    EXPECT_EQ(Ref.KeySize, 4);
    EXPECT_EQ(Ref.FullKeySize, 4);
    EXPECT_EQ(Ref.ValueSize, 2);
    EXPECT_EQ(Ref.ColumnCount, 1);
    EXPECT_FALSE(Ref.HasPrefixColumns());
    std::uint8_t Key[4];
    TKVRPageKeyRef::MakeKey(-2, Key);
    // Little-endian two's complement: −2 is FE FF FF FF.
    EXPECT_EQ(Span(Key, 4), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(TKVRPageKeyRef::PageNoOf(Key), -2);
    // Ordered from INT32_MIN to INT32_MAX, across byte boundaries (255, 256, 65536) where
    // byte-wise order would differ from signed order.
    const std::int32_t Ordered[] = {INT32_MIN, -2, -1, 0, 1, 255, 256, 65536, INT32_MAX};
    for (const std::int32_t A : Ordered)
        for (const std::int32_t B : Ordered) {
            std::uint8_t KA[4], KB[4];
            TKVRPageKeyRef::MakeKey(A, KA);
            TKVRPageKeyRef::MakeKey(B, KB);
            const int Want = A < B ? -1 : (A > B ? 1 : 0);
            // Each of the 81 pairs must give the signed order, through CompareKeys with no record
            // ids and through CompareFullKeys alike.
            EXPECT_EQ(Ref.CompareKeys(KA, KB, true, Session, nullptr, nullptr), Want) << A << " " << B;
            EXPECT_EQ(Ref.CompareFullKeys(KA, KB), Want) << A << " " << B;
        }
}

// ---- B-tree pages ------------------------------------------------------------------------------------------------
// The fake store's pages are 128 bytes with the 40-byte page header: an 88-byte data area. The fixtures are
// whole pages of a page-number map (i32 keys, u16 values).

constexpr std::size_t PageHeaderBytes = 40;

using TEntry = std::pair<std::int32_t, std::uint16_t>;

// LEAF_ENTRIES, SPLIT_ENTRIES and EXTENDED_ENTRIES of make_key_fixtures.py, in insertion order, and the
// order a page keeps them in: by signed key, then by the value's bytes.
const std::vector<TEntry> LeafInserts = {{256, 0x0001}, {-7, 0x1234}, {70000, 0xFFFF},
                                         {3, 0x0203},   {255, 0x0100}, {256, 0x0100}};
// Both key-256 entries keep insertion-independent order by value bytes: 0x0100 is stored 00 01 and
// 0x0001 is 01 00, so 0x0100 comes first.
const std::vector<TEntry> LeafOrder = {{-7, 0x1234},  {3, 0x0203},   {255, 0x0100},
                                       {256, 0x0100}, {256, 0x0001}, {70000, 0xFFFF}};
// Twelve entries: a leaf holds 11 six-byte entries (18 + 66 = 84 of 88 bytes), so the last insert
// splits the root into two leaves of 6.
const std::vector<TEntry> SplitInserts = {{1000, 10}, {-50, 11}, {65536, 12}, {0, 13},     {255, 14}, {2, 15},
                                          {-1, 16},   {128, 17}, {65535, 18}, {1, 19},     {100, 20}, {256, 21}};
const std::vector<TEntry> SplitLeftOrder = {{-50, 11}, {-1, 16}, {0, 13}, {1, 19}, {2, 15}, {100, 20}};
const std::vector<TEntry> SplitRightOrder = {{128, 17}, {255, 14}, {256, 21}, {1000, 10}, {65535, 18}, {65536, 12}};
// Values of the extended-entry leaf; its entries carry 6 more bytes after each value.
const std::vector<TEntry> ExtendedOrder = {{-3, 0x0300}, {9, 0x0900}, {12, 0x1200}, {40, 0x4000}};

// Reads each entry's key as a page number and its first two value bytes as a little-endian 16-bit
// value, in the page's order.
std::vector<TEntry> EntriesOf(const TKVRBTreePage& Page) {
    std::vector<TEntry> E;
    for (std::int32_t I = 0; I < Page.GetEntryCount(); ++I)
        E.emplace_back(TKVRPageKeyRef::PageNoOf(Page.GetEntryPtr(I)), LoadLE16(Page.GetValuePtr(I)));
    return E;
}

// Stores the fixtures as pages 0, 1, ...
void PlacePages(TFakePageStore& Store, std::initializer_list<const char*> Names) {
    // Pages are numbered from the store's NextNumber, so on a fresh store the first name becomes
    // page 0, as the tests expect.
    for (const char* Name : Names) Store.Images[Store.NextNumber++] = Fixture(Name);
}

// Builds a page key and a 2-byte value the way the fixtures store them and inserts through the
// root, which splits when needed.
void InsertEntry(TKVRBTreePage& Root, const TEntry& E) {
    std::uint8_t Key[4], Value[2];
    TKVRPageKeyRef::MakeKey(E.first, Key);
    StoreLE16(Value, E.second);
    // A fresh path per insert, so no level is left over from an earlier call.
    TKVRKeyPath Path;
    Root.Insert(Session, Key, Path, Value);
}

// A path's levels in use as "page:entry/count", separated by spaces.
std::string Where(const TKVRKeyPath& Path) {
    std::string S;
    // Only the levels up to Count are in use; a two-level tree gives "0:1/2 2:5/6".
    for (std::int32_t I = 0; I < Path.Count; ++I) {
        const TKVRKeyPathLevel& L = Path.Levels[I];
        S += (I > 0 ? " " : "") + std::to_string(L.PageNo) + ":" + std::to_string(L.EntryNo) + "/" +
             std::to_string(L.EntryCount);
    }
    return S;
}

// Where FindExact leaves a path for the entry; "none" when it finds none.
std::string FindPath(TKVRBTreePage& Root, const TEntry& E) {
    std::uint8_t Key[4], Value[2];
    TKVRPageKeyRef::MakeKey(E.first, Key);
    StoreLE16(Value, E.second);
    TKVRKeyPath Path;
    // FindExact matches key and value, so a known key with another value finds nothing.
    return Root.FindExact(Session, Key, Path, Value) ? Where(Path) : "none";
}

// Skips the 40-byte page header, which the tests check separately, and takes the data area, 88
// bytes by default.
Bytes DataArea(const Bytes& Page, std::size_t Size = 88) {
    return Bytes(Page.begin() + PageHeaderBytes, Page.begin() + std::ptrdiff_t(PageHeaderBytes + Size));
}

TEST(KVRBTreePage, ReadsALeafWrittenOutsideTheEngine) {
    TFakePageStore Store;
    PlacePages(Store, {"page_leaf.bin"});
    TKVRPageKeyRef Ref;
    // GetPage reads page 0 as the fake store holds it, so the whole page came from the fixture.
    TKVRBTreePage Page = TKVRBTreePage::GetPage(Store, Ref, Session, 0);
    EXPECT_TRUE(Page.IsRoot());
    EXPECT_TRUE(Page.IsLeaf());
    EXPECT_EQ(Page.GetPrevPageNo(), -1);
    EXPECT_EQ(Page.GetNextPageNo(), -1);
    EXPECT_EQ(Page.GetRootFlag(), 1);
    EXPECT_EQ(Page.GetKeySize(), 4);
    EXPECT_EQ(Page.GetEntryCount(), 6);
    // 18 header bytes and no extra header: entries start right after the header.
    EXPECT_EQ(Page.GetHeaderSize(), 18);
    EXPECT_EQ(Page.GetValueSize(), 2);
    EXPECT_EQ(Page.GetEntrySize(), 6);
    EXPECT_EQ(Page.GetDataSize(), 88);
    EXPECT_EQ(EntriesOf(Page), LeafOrder);
    for (std::int32_t I = 0; I < 6; ++I) {
        // Six-byte entries after the 18-byte header: entry 5 starts at 48, and each value follows
        // its 4-byte key.
        EXPECT_EQ(Page.GetEntryPtr(I) - Page.GetData(), 18 + 6 * I);
        EXPECT_EQ(Page.GetValuePtr(I) - Page.GetEntryPtr(I), 4);
    }
    // The tree operations read it as the engine's own.
    for (std::size_t I = 0; I < LeafOrder.size(); ++I)
        EXPECT_EQ(FindPath(Page, LeafOrder[I]), "0:" + std::to_string(I) + "/6");
    // Key 256 exists twice, but not with value 0x0002.
    EXPECT_EQ(FindPath(Page, {256, 0x0002}), "none");
    TKVRKeyPath Path;
    // CheckIntegrity walks the fixture's order with the page key's comparison and returns code 0.
    EXPECT_EQ(CodeOf([&] { Page.CheckIntegrity(Session, Path); }), 0);
}

TEST(KVRBTreePage, ReadsATwoLevelTreeWrittenOutsideTheEngine) {
    TFakePageStore Store;
    PlacePages(Store, {"page_split_root.bin", "page_split_left.bin", "page_split_right.bin"});
    TKVRPageKeyRef Ref;
    TKVRBTreePage Root = TKVRBTreePage::GetPage(Store, Ref, Session, 0);
    EXPECT_TRUE(Root.IsRoot());
    EXPECT_FALSE(Root.IsLeaf());
    EXPECT_EQ(Root.GetEntryCount(), 2);
    // A node's value is the 4-byte child page number, so its entries are 4 + 4 = 8 bytes.
    EXPECT_EQ(Root.GetValueSize(), 4);
    EXPECT_EQ(Root.GetEntrySize(), 8);
    // The first node entry holds a zero key; the second holds 128, the first key of the right
    // leaf.
    EXPECT_EQ(Span(Root.GetEntryPtr(0), 4), Bytes(4, 0));
    EXPECT_EQ(TKVRPageKeyRef::PageNoOf(Root.GetEntryPtr(1)), 128);
    EXPECT_EQ(Root.GetChildPageNo(0), 1);
    EXPECT_EQ(Root.GetChildPageNo(1), 2);
    const struct {
        std::int32_t PageNo, Prev, Next;
        const std::vector<TEntry>& Entries;
    } Leaves[] = {{1, -1, 2, SplitLeftOrder}, {2, 1, -1, SplitRightOrder}};
    for (const auto& L : Leaves) {
        TKVRBTreePage Leaf = TKVRBTreePage::GetPage(Store, Ref, Session, L.PageNo);
        EXPECT_FALSE(Leaf.IsRoot());
        EXPECT_TRUE(Leaf.IsLeaf());
        EXPECT_EQ(Leaf.GetPrevPageNo(), L.Prev);
        EXPECT_EQ(Leaf.GetNextPageNo(), L.Next);
        // GetRootFlag reads 1 on both leaves, although IsRoot is false for them.
        EXPECT_EQ(Leaf.GetRootFlag(), 1);  // copied from the root that split
        EXPECT_EQ(EntriesOf(Leaf), L.Entries);
        for (std::size_t I = 0; I < L.Entries.size(); ++I)
            EXPECT_EQ(FindPath(Root, L.Entries[I]),
                      "0:" + std::to_string(L.PageNo - 1) + "/2 " + std::to_string(L.PageNo) + ":" + std::to_string(I) + "/6")
                << L.Entries[I].first;
    }
    TKVRKeyPath Path;
    EXPECT_EQ(CodeOf([&] { Root.CheckIntegrity(Session, Path); }), 0);
    // Last goes to the final entry of the tree: the right child's sixth entry.
    ASSERT_TRUE(Root.Last(Session, Path));
    EXPECT_EQ(Where(Path), "0:1/2 2:5/6");
}

TEST(KVRBTreePage, ReadsExtendedEntriesAfterAnExtraHeader) {
    TFakePageStore Store;
    PlacePages(Store, {"page_leaf_extended.bin"});
    TKVRPageKeyRef Ref;
    TKVRBTreePage Page = TKVRBTreePage::GetPage(Store, Ref, Session, 0);
    // 18 + 4 extra header bytes: entries start at 22.
    EXPECT_EQ(Page.GetHeaderSize(), 22);
    // 4 key bytes, 2 value bytes and 6 extended bytes per entry.
    EXPECT_EQ(Page.GetEntrySize(), 12);
    EXPECT_EQ(EntriesOf(Page), ExtendedOrder);
    for (std::int32_t I = 0; I < 4; ++I) {
        EXPECT_EQ(Page.GetEntryPtr(I) - Page.GetData(), 22 + 12 * I);
        EXPECT_EQ(Span(Page.GetValuePtr(I) + 2, 6), Bytes(6, std::uint8_t(0xE0 + I))) << I;
        EXPECT_EQ(FindPath(Page, ExtendedOrder[std::size_t(I)]), "0:" + std::to_string(I) + "/4");
    }
}

TEST(KVRBTreePage, GetPageRefusesHeadersThatDoNotFit) {
    // Offsets in the data area: 1 IsLeaf, 11 ExtendedEntries, 12 KeySize, 14 EntryCount, 16 ExtraHeaderSize.
    // The data area holds 88 bytes; entries start at 18 + ExtraHeaderSize.
    const struct {
        const char* What;
        const char* File;
        std::vector<std::pair<int, std::uint16_t>> Set16;  // (offset, value)
        std::uint8_t Extended;
        std::int32_t Code;
        const char* Fault;
    } Cases[] = {
        {"as written", "page_leaf.bin", {}, 0, 0, ""},
        {"KeySize 8", "page_leaf.bin", {{12, 8}}, 0, errIndexPageMalformed, "key size differs"},
        {"KeySize 0", "page_leaf.bin", {{12, 0}}, 0, errIndexPageMalformed, "key size differs"},
        {"11 leaf entries end at 84", "page_leaf.bin", {{14, 11}}, 0, 0, ""},
        {"12 leaf entries end at 90", "page_leaf.bin", {{14, 12}}, 0, errIndexPageMalformed, "entries run past"},
        {"65535 entries", "page_leaf.bin", {{14, 65535}}, 0, errIndexPageMalformed, "entries run past"},
        {"extra header 4, 11 entries end at 88", "page_leaf.bin", {{14, 11}, {16, 4}}, 0, 0, ""},
        {"extra header 5, 11 entries end at 89", "page_leaf.bin", {{14, 11}, {16, 5}}, 0, errIndexPageMalformed,
         "entries run past"},
        {"extended, 5 entries end at 78", "page_leaf.bin", {{14, 5}}, 1, 0, ""},
        {"extended, 6 entries end at 90", "page_leaf.bin", {{14, 6}}, 1, errIndexPageMalformed, "entries run past"},
        {"node, 8 entries end at 82", "page_split_root.bin", {{14, 8}}, 0, 0, ""},
        {"node, 9 entries end at 90", "page_split_root.bin", {{14, 9}}, 0, errIndexPageMalformed, "entries run past"},
    };
    for (const auto& C : Cases) {
        TFakePageStore Store;
        PlacePages(Store, {C.File});
        // Changes go to the copy in the store before GetPage reads it.
        std::uint8_t* Data = Store.Images[0].data() + PageHeaderBytes;
        for (const auto& [Offset, Value] : C.Set16) StoreLE16(Data + Offset, Value);
        // Written in every case, so cases with 0 clear whatever the fixture holds at that offset.
        Data[11] = C.Extended;
        TKVRPageKeyRef Ref;
        std::string Message;
        // Worked bounds: 11 leaf entries end at 18 + 66 = 84 and fit; 12 end at 90 and are
        // refused. With extra header 4, 11 entries end exactly at 88; with 5, at 89. Extended
        // entries of 12 bytes: 5 end at 78, 6 at 90. Node entries of 8: 8 end at 82, 9 at 90.
        EXPECT_EQ(CodeOf([&] { TKVRBTreePage::GetPage(Store, Ref, Session, 0); }, &Message), C.Code) << C.What;
        if (C.Code != 0) {
            EXPECT_NE(Message.find(std::string("Index page 0 is damaged: ") + C.Fault), std::string::npos)
                << C.What << ": " << Message;
        }
        // No page stays lent, whether GetPage returns a page that the lambda then drops or refuses
        // the header.
        EXPECT_EQ(Store.LentPageCount(), 0) << C.What;
    }
}

TEST(KVRBTreePage, EngineBuiltLeafEqualsTheLeafWrittenOutsideTheEngine) {
    TFakePageStore Store;
    TKVRPageKeyRef Ref;
    {
        TKVRBTreePage Root = TKVRBTreePage::NewPage(Store, Ref, Session);
        // A fresh store gives page 0, the number the fixture was written as.
        ASSERT_EQ(Root.GetPageNo(), 0);
        Root.InitRoot();
        for (const TEntry& E : LeafInserts) InsertEntry(Root, E);
        Root.PutPage();
    }
    // Writes the session's pages into Images, where the built page is read back.
    Store.ApplyChanges(Session);
    const Bytes Want = Fixture("page_leaf.bin");
    const Bytes& Got = Store.Images.at(0);
    // Only the data area is compared; the header is checked for its page type instead.
    EXPECT_EQ(DataArea(Got), DataArea(Want));
    EXPECT_EQ(TKVRPageHeader::GetPageType(Got.data()), ptTableIndex);
}

TEST(KVRBTreePage, EngineBuiltRootSplitEqualsThePagesWrittenOutsideTheEngine) {
    TFakePageStore Store;
    TKVRPageKeyRef Ref;
    {
        TKVRBTreePage Root = TKVRBTreePage::NewPage(Store, Ref, Session);
        Root.InitRoot();
        // The twelfth insert splits the root; page 0 stays the root and the two leaves become
        // pages 1 and 2.
        for (const TEntry& E : SplitInserts) InsertEntry(Root, E);
        TKVRKeyPath Path;
        // Checked before PutPage, while the root is still held and the leaves are reachable
        // through it.
        EXPECT_EQ(CodeOf([&] { Root.CheckIntegrity(Session, Path); }), 0);
        Root.PutPage();
    }
    Store.ApplyChanges(Session);
    // Exactly three pages: the root and its two leaves, with no extra page from the split.
    ASSERT_EQ(Store.Images.size(), 3u);
    EXPECT_EQ(DataArea(Store.Images.at(1)), DataArea(Fixture("page_split_left.bin")));
    EXPECT_EQ(DataArea(Store.Images.at(2)), DataArea(Fixture("page_split_right.bin")));
    // The root's header and its two entries; past them its buffer keeps bytes of the leaf it was, which
    // no reader looks at.
    EXPECT_EQ(DataArea(Store.Images.at(0), 18 + 2 * 8), DataArea(Fixture("page_split_root.bin"), 18 + 2 * 8));
}

TEST(KVRBTreePage, InsertOnARootRefusesAKeyTooLargeForThePage) {
    // An 88-byte data area holds 4 node entries of a 13-byte key (4 x 17 = 68 <= 70), not of a 14-byte one.
    const struct {
        std::int32_t KeySize;
        std::int32_t Code;
    } Cases[] = {{13, 0}, {14, errIndexKeyTooLarge}};
    for (const auto& C : Cases) {
        TFakePageStore Store;
        TKVRPageKeyRef Ref;
        // The page key's size is raised directly, so the entry sizes grow with it: a node entry is
        // KeySize + 4.
        Ref.KeySize = C.KeySize;
        TKVRBTreePage Root = TKVRBTreePage::NewPage(Store, Ref, Session);
        Root.InitRoot();
        // A copy of the empty root's data area, to show that a refused insert leaves it unchanged.
        const Bytes Before = Span(Root.GetData(), 88);
        const Bytes Key(static_cast<std::size_t>(C.KeySize), 0), Value(2, 0);
        TKVRKeyPath Path;
        EXPECT_EQ(CodeOf([&] { Root.Insert(Session, Key.data(), Path, Value.data()); }), C.Code) << C.KeySize;
        // A refused key adds no entry; a fitting one adds exactly one.
        EXPECT_EQ(Root.GetEntryCount(), C.Code == 0 ? 1 : 0) << C.KeySize;
        if (C.Code != 0) {
            EXPECT_EQ(Span(Root.GetData(), 88), Before) << C.KeySize;
            // The path is left empty, so a caller sees no level of an insert that never happened.
            EXPECT_EQ(Path.Count, 0);
        }
        Root.PutPage();
        // Each case drops its changes, so the store ends the case with nothing written.
        Store.CancelChanges(Session);
    }
}

}  // namespace
