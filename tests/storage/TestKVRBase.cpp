// Tests of the schema definitions: the field, index and constraint streams against streams packed outside
// the engine (tests/data/schema, see its README), damaged and out-of-range streams, name limits, the
// record layout and its conversions, record identifiers, index lookup by field names, the collections and
// default expressions.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/KVRBase.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- helpers ----------------------------------------------------------------------------------------------

using disktest::CodeOf;

// Reads one packed stream from the schema data directory. An empty result is reported as a
// non-fatal failure and returned as it is, so the size assertion that each test makes against its
// layout fails instead of later indexing running past the end.
Bytes Fixture(const std::string& Name) {
    const std::string S = disktest::ReadAll(std::string(KVR_TEST_DATA_DIR) + "/schema/" + Name);
    EXPECT_FALSE(S.empty()) << "cannot read fixture " << Name;
    return Bytes(S.begin(), S.end());
}

// Runs the object's own SaveToStream into a fresh memory stream and copies out every byte it
// holds. A write code thrown by the save passes straight up, which is how the writer tests catch
// it through CodeOf.
template <typename T>
Bytes Saved(const T& Obj) {
    TKVRMemoryStream Out;
    Obj.SaveToStream(Out);
    return Bytes(Out.Memory(), Out.Memory() + Out.GetSize());
}

// Loads Obj from Data; returns the stream position afterwards.
template <typename T>
std::int64_t LoadBytes(T& Obj, const Bytes& Data) {
    // The write is skipped for an empty vector, so a cut at byte 0 gives an empty stream. The
    // stream is rewound before the load, so the load always reads from offset 0. The position
    // returned shows where the load stopped, which tells whether it read exactly one definition or
    // list.
    TKVRMemoryStream In;
    if (!Data.empty()) In.Write(Data.data(), static_cast<std::int32_t>(Data.size()));
    In.SetPosition(0);
    Obj.LoadFromStream(In);
    return In.GetPosition();
}

// Stores the value's bit pattern low byte first, so 5 gives 05 00 00 00 and -1 gives FF FF FF FF.
// The out-of-range cases overwrite fixture bytes with this form.
Bytes LE32(std::int32_t V) {
    Bytes B(4);
    StoreLE32(B.data(), static_cast<std::uint32_t>(V));
    return B;
}

// Does no bounds check. Callers must keep Offset + Size within B; the offsets come from OffsetOf
// and the sizes from SizeOf of a layout, both measured on the same fixture.
Bytes Slice(const Bytes& B, std::size_t Offset, std::size_t Size) {
    return Bytes(B.begin() + static_cast<std::ptrdiff_t>(Offset), B.begin() + static_cast<std::ptrdiff_t>(Offset + Size));
}

// Lists the names in list order. Comparing this list before and after a refused call shows that
// nothing was added, dropped or reordered.
std::vector<std::string> NamesOf(const TKVRMetaObjectDefs& L) {
    std::vector<std::string> N;
    for (std::int32_t I = 0; I < L.GetCount(); ++I) N.push_back(L.GetItem(I).GetName());
    return N;
}

// ---- stream layouts ---------------------------------------------------------------------------------------
// A stream as the run of its fields: each field's size and the code its read raises when the stream ends
// inside it. A stream cut at byte P must raise the code of the field that holds byte P, unless a count read
// before P promises more items than the bytes left can hold. A count is measured once read (an index's
// column count after RootPageNo, which follows it) against the smallest stored item: a list item takes at
// least 1 byte, an index column 7 (an empty name), a unique column 9 (ID, n and the length byte).

struct Seg {
    // The field's length in bytes. A zero-size field, such as an empty name, holds no byte, so a
    // cut can never fall inside it and OffsetOf never picks it.
    std::size_t Size;
    // The code the loader raises when the stream ends inside this field.
    std::int32_t Code;
    // After this field: Items items of at least ItemBytes bytes each must fit in what is left, else CountCode.
    std::int64_t Items = 0;
    std::int64_t ItemBytes = 0;
    std::int32_t CountCode = 0;
};
using Layout = std::vector<Seg>;

// A list item is counted at only 1 byte. A field list of 5 cut anywhere from byte 4 to byte 8 (0
// to 4 bytes after the count) is therefore refused with errDefsCountR. From byte 9 on, the first
// field's own codes apply.
constexpr std::int64_t MinListItemBytes = 1;
constexpr std::int64_t MinIndexColumnBytes = 7;
constexpr std::int64_t MinUniqueColumnBytes = 9;

// Concatenates layouts in stream order; the definition and list layouts below are built from
// pieces with it.
void Append(Layout& L, const Layout& More) { L.insert(L.end(), More.begin(), More.end()); }

// The total byte length of a layout. Every test asserts that this equals its fixture's size before
// it relies on any offset.
std::size_t SizeOf(const Layout& L) {
    std::size_t N = 0;
    for (const Seg& S : L) N += S.Size;
    return N;
}

// Walks the fields, adding up offsets. P inside a field gives that field's code. Once a field
// carrying a count is passed, any P short of Items × ItemBytes further bytes gives the count's
// code, even when P lies in a later field. A P at or past the end gives 0, the code of a complete
// stream. P - Offset cannot wrap, because P is at least the new Offset by then.
std::int32_t CodeAt(const Layout& L, std::size_t P) {
    std::size_t Offset = 0;
    for (const Seg& S : L) {
        if (P < Offset + S.Size) return S.Code;
        Offset += S.Size;
        if (S.ItemBytes && static_cast<std::int64_t>(P - Offset) < S.Items * S.ItemBytes) return S.CountCode;
    }
    return 0;
}

// The offset of the Nth (from 0) field read under Code.
std::size_t OffsetOf(const Layout& L, std::int32_t Code, int Nth) {
    std::size_t Offset = 0;
    for (const Seg& S : L) {
        if (S.Code == Code && S.Size > 0 && Nth-- == 0) return Offset;
        Offset += S.Size;
    }
    ADD_FAILURE() << "no field read under " << Code;
    return 0;
}

// Every definition starts the same way: a name-length byte, the name's bytes, then a 4-byte object
// ID. For "ID" that is 02 'I' 'D' followed by the ID, 7 bytes in all.
Layout BaseLayout(const std::string& Name) {
    return {{1, errDefNameLengthR}, {Name.size(), errDefNameR}, {4, errDefObjectIDR}};
}

// A list: its count, then the items, each after its type byte in a constraint list.
Layout ListLayout(const std::vector<Layout>& Items, bool Tagged) {
    // The count field carries its own check: errDefsCountR both while the count is cut and while
    // fewer bytes than the count remain after it. In a tagged list, each item's type byte comes
    // before the item and is read under errConstraintTypeR.
    Layout L{{4, errDefsCountR, static_cast<std::int64_t>(Items.size()), MinListItemBytes, errDefsCountR}};
    for (const Layout& Item : Items) {
        if (Tagged) L.push_back({1, errConstraintTypeR});
        Append(L, Item);
    }
    return L;
}

// ---- expected definitions ---------------------------------------------------------------------------------

struct StoredValue {
    // The storage type the loaded variant must report, null or not.
    TKVRStorageType Type;
    // A null value is stored as its type and null bytes only, with no size or data.
    bool Null;
    Bytes Data;  // the value bytes, a text with its terminator
};

// A null of type T carries no data bytes; ValueLayout then gives it two 1-byte fields.
StoredValue NullOf(TKVRStorageType T) { return {T, true, {}}; }
// Copies the double's bytes in the machine's own order, matching what the variant holds after
// SetData.
StoredValue DoubleOf(double D) {
    Bytes B(8);
    std::memcpy(B.data(), &D, 8);
    return {stDouble, false, B};
}
// An INTEGER value as four bytes, low byte first.
StoredValue IntegerOf(std::int32_t V) { return {stInteger, false, LE32(V)}; }
// The terminator is counted, so a text of length L stores L + 1 data bytes and its size field says
// so.
StoredValue TextOf(const std::string& S) {
    Bytes B(S.begin(), S.end());
    B.push_back(0);
    return {stString, false, B};
}

// A null is made by constructing a variant of the stored type. Otherwise SetData gets the exact
// bytes, the same bytes ExpectValue later compares.
void Fill(TKVRVariant& V, const StoredValue& S) {
    if (S.Null)
        V = TKVRVariant(S.Type);
    else
        V.SetData(S.Data.data(), static_cast<std::int32_t>(S.Data.size()), S.Type, true);
}

// The size is asserted before the bytes are compared, so a size mismatch stops this helper instead
// of comparing two vectors of different lengths. ASSERT returns only from this helper, not from
// the calling test.
void ExpectValue(const TKVRVariant& V, const StoredValue& S, const std::string& What) {
    SCOPED_TRACE(What);
    EXPECT_EQ(V.GetStorageType(), S.Type);
    EXPECT_EQ(V.IsNull(), S.Null);
    if (S.Null) return;
    ASSERT_EQ(V.GetDataSize(), static_cast<std::int32_t>(S.Data.size()));
    EXPECT_EQ(Bytes(V.GetData(), V.GetData() + V.GetDataSize()), S.Data);
}

// The value loader measures a value's size against the bytes left before it reads them, so a value cut
// inside its bytes is refused by its size.
Layout ValueLayout(const StoredValue& S) {
    // A null value is 2 bytes, the type and the null flag. A non-null DoubleOf(1.5) is 1 + 1 + 4 +
    // 8 = 14 bytes.
    if (S.Null) return {{1, errValueStreamReadType}, {1, errValueStreamReadNull}};
    return {{1, errValueStreamReadType}, {1, errValueStreamReadNull}, {4, errValueStreamReadSize},
            {S.Data.size(), errValueStreamReadSize}};
}

// The expected content of one field fixture, with File naming it in the schema data directory.
struct StoredField {
    std::string File;
    std::string Name;
    std::int32_t ObjectID;
    TKVRStorageType StorageType;
    TKVRDataType DataType;
    std::int32_t Size;
    TKVRCompressionAlgorithm Algorithm;
    std::uint8_t Mode;
    std::int32_t BlockSize;
    std::int64_t Increment, Initial, Min, Max;
    std::uint8_t Cycled;
    StoredValue Default;
    std::int32_t MemoryDataSize, DiskDataSize;  // not stored: what a load derives from the type and size
};

const std::vector<StoredField>& StoredFields() {
    static const std::vector<StoredField> Items = {
        {"field_id.bin", "ID", 5, stInteger, dtInteger, 0, cmpNone, 0, 102400, 1, 0, 0, INT64_MAX, 0,
         NullOf(stInteger), 4, 4},
        {"field_name.bin", "NAME", 8, stString, dtString, 30, cmpNone, 0, 102400, 1, 0, 0, INT64_MAX, 0,
         TextOf("Caf\xE9"), 31, 31},
        {"field_price.bin", "PRICE", 7, stDouble, dtDouble, 0, cmpNone, 0, 102400, 1, 0, 0, INT64_MAX, 0,
         DoubleOf(1.5), 8, 8},
        {"field_notes.bin", "NOTES", 6, stMemo, dtMemo, 0, cmpZLIB, 6, 65536, 1, 0, 0, INT64_MAX, 0,
         NullOf(stUnknown), 10, 6},
        {"field_seq.bin", "SEQ", 9, stInteger, dtAutoInc, 0, cmpNone, 0, 102400, 3, 100, -5, 1000000, 1,
         NullOf(stInteger), 4, 4},
    };
    return Items;
}

// Sets members directly instead of calling SetFieldType, so MemoryDataSize, DiskDataSize and the
// offsets keep a fresh definition's values. The tests use these objects for saving and comparing
// stored attributes only.
std::unique_ptr<TKVRFieldDef> MakeField(const StoredField& S) {
    auto F = std::make_unique<TKVRFieldDef>();
    F->SetName(S.Name);
    F->ObjectID = S.ObjectID;
    F->StorageType = S.StorageType;
    F->DataType = S.DataType;
    F->Size = S.Size;
    F->BlobCompressionAlgorithm = S.Algorithm;
    F->BlobCompressionMode = S.Mode;
    F->BlobBlockSize = S.BlockSize;
    F->AutoincIncrement = S.Increment;
    F->AutoincInitialValue = S.Initial;
    F->AutoincMinValue = S.Min;
    F->AutoincMaxValue = S.Max;
    F->AutoincCycled = S.Cycled;
    Fill(F->DefaultValue, S.Default);
    return F;
}

// Covers only what the stream holds. Callers check the derived sizes and offsets themselves,
// because a built field and a loaded one differ in those.
void ExpectField(const TKVRFieldDef& F, const StoredField& S) {
    SCOPED_TRACE("field " + S.Name);
    EXPECT_EQ(F.GetName(), S.Name);
    EXPECT_EQ(F.ObjectID, S.ObjectID);
    EXPECT_EQ(F.StorageType, S.StorageType);
    EXPECT_EQ(F.DataType, S.DataType);
    EXPECT_EQ(F.Size, S.Size);
    EXPECT_EQ(F.BlobCompressionAlgorithm, S.Algorithm);
    EXPECT_EQ(F.BlobCompressionMode, S.Mode);
    EXPECT_EQ(F.BlobBlockSize, S.BlockSize);
    EXPECT_EQ(F.AutoincIncrement, S.Increment);
    EXPECT_EQ(F.AutoincInitialValue, S.Initial);
    EXPECT_EQ(F.AutoincMinValue, S.Min);
    EXPECT_EQ(F.AutoincMaxValue, S.Max);
    EXPECT_EQ(F.AutoincCycled, S.Cycled);
    ExpectValue(F.DefaultValue, S.Default, "default of " + S.Name);
}

Layout FieldLayout(const StoredField& S) {
    // Order as read: the base part, storage type, data type and Size. The three blob attributes
    // come only for a blob storage type. Then the four 8-byte autoinc values, the cycled byte and
    // the default value. For field_id that is 7 + 6 + 32 + 1 + 2 = 48 bytes.
    Layout L = BaseLayout(S.Name);
    Append(L, {{1, errFieldStorageTypeR}, {1, errFieldDataTypeR}, {4, errFieldSizeR}});
    if (IsBlobStorageType(S.StorageType))
        Append(L, {{1, errFieldBlobAlgorithmR}, {1, errFieldBlobModeR}, {4, errFieldBlobBlockSizeR}});
    Append(L, {{8, errFieldAutoincIncrementR}, {8, errFieldAutoincInitialR}, {8, errFieldAutoincMinR},
               {8, errFieldAutoincMaxR}, {1, errFieldAutoincCycledR}});
    Append(L, ValueLayout(S.Default));
    return L;
}

// One stored index column. The flags are bytes where 0xFF marks the option on and 0 off, as the
// fixtures use them.
struct StoredColumn {
    std::string Name;
    std::uint8_t Descending, CaseInsensitive;
    std::int32_t MaxIndexedSize;
};

// The stored attributes of an index. IndexKind and Temporary are left out because every stored
// index is expected to load with both at 0.
struct StoredIndex {
    std::string Name;
    std::int32_t ObjectID;
    std::uint8_t Unique, Primary;
    std::int32_t RootPageNo;
    std::vector<StoredColumn> Columns;
};

// A unique two-column index with RootPageNo 1234; its first column is case-insensitive with
// MaxIndexedSize 20, its second descending.
const StoredIndex& IndexNameID() {
    static const StoredIndex S{"IDX_NAME_ID", 20, 0xFF, 0, 1234, {{"NAME", 0, 0xFF, 20}, {"ID", 0xFF, 0, 0}}};
    return S;
}
// A one-column unique primary index on ID.
const StoredIndex& IndexPK() {
    static const StoredIndex S{"PK_ID", 21, 0xFF, 0xFF, 77, {{"ID", 0, 0, 0}}};
    return S;
}

// SetColumnCount must come first, because GetColumn refuses any position at or past the count (see
// SetColumnsFromLists).
std::unique_ptr<TKVRIndexDef> MakeIndex(const StoredIndex& S) {
    auto X = std::make_unique<TKVRIndexDef>();
    X->SetName(S.Name);
    X->ObjectID = S.ObjectID;
    X->Unique = S.Unique;
    X->Primary = S.Primary;
    X->RootPageNo = S.RootPageNo;
    X->SetColumnCount(static_cast<std::int32_t>(S.Columns.size()));
    for (std::size_t I = 0; I < S.Columns.size(); ++I) {
        TKVRIndexColumn& C = X->GetColumn(static_cast<std::int32_t>(I));
        C.SetFieldName(S.Columns[I].Name);
        C.Descending = S.Columns[I].Descending;
        C.CaseInsensitive = S.Columns[I].CaseInsensitive;
        C.MaxIndexedSize = S.Columns[I].MaxIndexedSize;
    }
    return X;
}

// Besides the stored attributes, this expects IndexKind and Temporary to be 0. A caller comparing
// an index whose Temporary was copied must reset that flag first.
void ExpectIndex(const TKVRIndexDef& X, const StoredIndex& S) {
    SCOPED_TRACE("index " + S.Name);
    EXPECT_EQ(X.GetName(), S.Name);
    EXPECT_EQ(X.ObjectID, S.ObjectID);
    EXPECT_EQ(X.IndexKind, 0);
    EXPECT_EQ(X.Unique, S.Unique);
    EXPECT_EQ(X.Primary, S.Primary);
    EXPECT_EQ(X.RootPageNo, S.RootPageNo);
    EXPECT_EQ(X.Temporary, 0);
    ASSERT_EQ(X.GetColumnCount(), static_cast<std::int32_t>(S.Columns.size()));
    for (std::size_t I = 0; I < S.Columns.size(); ++I) {
        const TKVRIndexColumn& C = X.GetColumn(static_cast<std::int32_t>(I));
        EXPECT_EQ(C.GetFieldName(), S.Columns[I].Name);
        EXPECT_EQ(C.Descending, S.Columns[I].Descending);
        EXPECT_EQ(C.CaseInsensitive, S.Columns[I].CaseInsensitive);
        EXPECT_EQ(C.MaxIndexedSize, S.Columns[I].MaxIndexedSize);
    }
}

Layout IndexLayout(const StoredIndex& S) {
    // The column count is read before RootPageNo, but it is measured against the bytes left only
    // after RootPageNo. For IDX_NAME_ID, 2 × 7 = 14 bytes must remain, so a cut up to 13 bytes
    // into the columns (NAME's 11 bytes and 2 of ID's) raises errIndexColumnCountR. The column's
    // own codes apply from byte 14 on.
    Layout L = BaseLayout(S.Name);
    Append(L, {{1, errIndexKindR}, {1, errIndexUniqueR}, {1, errIndexPrimaryR}, {4, errIndexColumnCountR},
               {4, errIndexRootPageR, static_cast<std::int64_t>(S.Columns.size()), MinIndexColumnBytes,
                errIndexColumnCountR}});
    for (const StoredColumn& C : S.Columns)
        Append(L, {{1, errIndexColumnNameLengthR}, {C.Name.size(), errIndexColumnNameR},
                   {1, errIndexColumnDescendingR}, {1, errIndexColumnCaseR}, {4, errIndexColumnMaxSizeR}});
    return L;
}

// IDs and Names follow TKVRConstraintDef::TPair order: reserved, table, target. The reserved pair
// is empty and 0 in every fixture entry.
struct StoredConstraint {
    TKVRConstraintType Type;
    std::string Name;
    std::int32_t ObjectID;
    std::array<std::int32_t, 3> IDs;
    std::array<std::string, 3> Names;
    std::vector<std::pair<std::int32_t, std::string>> Columns;  // unique and primary key
    StoredValue Min, Max;                                           // check
};

// Listed in the order of constraint_list.bin: primary key, unique, not-null, check. The check's
// limits are of two storage types, a double minimum and an integer maximum, so both value forms
// are read.
const std::vector<StoredConstraint>& StoredConstraints() {
    static const std::vector<StoredConstraint> Items = {
        {ctPrimaryKey, "PK_T", 30, {0, 1, 21}, {"", "T", "PK_ID"}, {{5, "ID"}}, {}, {}},
        {ctUnique, "UQ_NAME", 31, {0, 1, 20}, {"", "T", "IDX_NAME_ID"}, {{8, "NAME"}, {5, "ID"}}, {}, {}},
        {ctNotNull, "NN_NAME", 32, {0, 1, 8}, {"", "T", "NAME"}, {}, {}, {}},
        {ctCheck, "CK_PRICE", 33, {0, 1, 7}, {"", "T", "PRICE"}, {}, DoubleOf(0.5), IntegerOf(1000)},
    };
    return Items;
}

std::unique_ptr<TKVRConstraintDef> MakeConstraint(const StoredConstraint& S) {
    // CreateConstraintDef picks the class from the type. The casts then add what only some classes
    // have: key columns for unique and primary key (a primary key passes the unique cast), and
    // limits for a check. AddColumn takes the name before the ID.
    std::unique_ptr<TKVRConstraintDef> C = CreateConstraintDef(S.Type);
    C->SetName(S.Name);
    C->ObjectID = S.ObjectID;
    for (int P = 0; P < 3; ++P) {
        C->PairIDs[P] = S.IDs[static_cast<std::size_t>(P)];
        C->SetPairName(static_cast<TKVRConstraintDef::TPair>(P), S.Names[static_cast<std::size_t>(P)]);
    }
    if (auto* U = dynamic_cast<TKVRConstraintDefUnique*>(C.get()))
        for (const auto& [ID, Name] : S.Columns) U->AddColumn(Name, ID);
    if (auto* K = dynamic_cast<TKVRConstraintDefCheck*>(C.get())) {
        Fill(K->MinValue, S.Min);
        Fill(K->MaxValue, S.Max);
    }
    return C;
}

// A primary key must pass the unique cast. The comparison at the primary-key line checks both
// directions: the primary class is present exactly when the type is ctPrimaryKey.
void ExpectConstraint(const TKVRConstraintDef& C, const StoredConstraint& S) {
    SCOPED_TRACE("constraint " + S.Name);
    EXPECT_EQ(C.GetConstraintType(), S.Type);
    EXPECT_EQ(C.GetName(), S.Name);
    EXPECT_EQ(C.ObjectID, S.ObjectID);
    for (int P = 0; P < 3; ++P) {
        EXPECT_EQ(C.PairIDs[P], S.IDs[static_cast<std::size_t>(P)]) << "pair " << P;
        EXPECT_EQ(C.GetPairName(static_cast<TKVRConstraintDef::TPair>(P)), S.Names[static_cast<std::size_t>(P)])
            << "pair " << P;
    }
    switch (S.Type) {
    case ctPrimaryKey:
    case ctUnique: {
        const auto* U = dynamic_cast<const TKVRConstraintDefUnique*>(&C);
        ASSERT_NE(U, nullptr);
        EXPECT_EQ(S.Type == ctPrimaryKey, dynamic_cast<const TKVRConstraintDefPrimary*>(&C) != nullptr);
        ASSERT_EQ(U->GetColumns().size(), S.Columns.size());
        for (std::size_t I = 0; I < S.Columns.size(); ++I) {
            EXPECT_EQ(U->GetColumns()[I].FieldID, S.Columns[I].first);
            EXPECT_EQ(U->GetColumns()[I].FieldName, S.Columns[I].second);
        }
        break;
    }
    case ctNotNull:
        EXPECT_NE(dynamic_cast<const TKVRConstraintDefNotNull*>(&C), nullptr);
        break;
    case ctCheck: {
        const auto* K = dynamic_cast<const TKVRConstraintDefCheck*>(&C);
        ASSERT_NE(K, nullptr);
        ExpectValue(K->MinValue, S.Min, "MinValue");
        ExpectValue(K->MaxValue, S.Max, "MaxValue");
        break;
    }
    }
}

// Not-null and check names are a byte n = length + 1 and n bytes; unique and primary-key names an i32 n.
Layout ConstraintLayout(const StoredConstraint& S) {
    // Not-null and check codes are counted from one base per kind. The IDs use base, +1, +2. The
    // pair names alternate n and bytes: n at +0, +2, +4 and bytes at +1, +3, +5. Each name takes
    // length + 1 bytes after its n. For NN_NAME's names "", "T", "NAME" those are 1, 2 and 5
    // bytes. A unique constraint also carries a counted column list, and a check its two values.
    Layout L = BaseLayout(S.Name);
    const bool Wide = S.Type == ctPrimaryKey || S.Type == ctUnique;
    const std::size_t N = Wide ? 4 : 1;
    std::array<std::int32_t, 3> IDCodes{}, LengthCodes{}, NameCodes{};
    if (Wide) {
        IDCodes = {errUniqueReservedIDR, errUniqueTableIDR, errUniqueTargetIDR};
        LengthCodes = {errUniqueReservedNameLengthR, errUniqueTableNameLengthR, errUniqueTargetNameLengthR};
        NameCodes = {errUniqueReservedNameR, errUniqueTableNameR, errUniqueTargetNameR};
    } else {
        const std::int32_t IDs = S.Type == ctNotNull ? errNotNullIDsR : errCheckIDsR;
        const std::int32_t Names = S.Type == ctNotNull ? errNotNullNamesR : errCheckNamesR;
        IDCodes = {IDs, IDs + 1, IDs + 2};
        LengthCodes = {Names, Names + 2, Names + 4};
        NameCodes = {Names + 1, Names + 3, Names + 5};
    }
    for (std::size_t P = 0; P < 3; ++P) L.push_back({4, IDCodes[P]});
    for (std::size_t P = 0; P < 3; ++P)
        Append(L, {{N, LengthCodes[P]}, {S.Names[P].size() + 1, NameCodes[P]}});
    if (Wide) {
        // Each unique column is at least 9 bytes. For UQ_NAME's 2 columns the count demands 18
        // bytes, of the 24 its columns take ((4 + 4 + 5) + (4 + 4 + 3)).
        L.push_back({4, errUniqueColumnCountR, static_cast<std::int64_t>(S.Columns.size()), MinUniqueColumnBytes,
                     errUniqueColumnCountR});
        for (const auto& Column : S.Columns)
            Append(L, {{4, errUniqueColumnIDR}, {4, errUniqueColumnNameLengthR},
                       {Column.second.size() + 1, errUniqueColumnNameR}});
    }
    if (S.Type == ctCheck) {
        Append(L, ValueLayout(S.Min));
        Append(L, ValueLayout(S.Max));
    }
    return L;
}

// The layout of field_list.bin: the count 5, then each StoredFields entry with no tag byte.
Layout FieldListLayout() {
    std::vector<Layout> Items;
    for (const StoredField& S : StoredFields()) Items.push_back(FieldLayout(S));
    return ListLayout(Items, false);
}
// The layout of index_list.bin: the count 2, then the two stored indexes in this order.
Layout IndexListLayout() { return ListLayout({IndexLayout(IndexNameID()), IndexLayout(IndexPK())}, false); }
// The layout of constraint_list.bin: each constraint follows its type byte, which is what
// CreateConstraintDef is handed on load.
Layout ConstraintListLayout() {
    std::vector<Layout> Items;
    for (const StoredConstraint& S : StoredConstraints()) Items.push_back(ConstraintLayout(S));
    return ListLayout(Items, true);
}

// The offset of constraint I's type byte in constraint_list.bin.
std::size_t ConstraintOffset(std::size_t I) {
    // The Ith field read under errConstraintTypeR is constraint I's type byte, since each
    // constraint has exactly one.
    return OffsetOf(ConstraintListLayout(), errConstraintTypeR, static_cast<int>(I));
}

// Constraint I of constraint_list.bin alone: the bytes after its type byte.
Bytes ConstraintAlone(const Bytes& List, std::size_t I) {
    // A constraint's bytes start right after its type byte and run the length of its own layout,
    // which is what that definition's SaveToStream writes alone.
    return Slice(List, ConstraintOffset(I) + 1, SizeOf(ConstraintLayout(StoredConstraints()[I])));
}

// ---- golden streams ---------------------------------------------------------------------------------------

TEST(SchemaStreams, FieldFixturesLoadAndSaveByteForByte) {
    // The layout size is asserted first, so a fixture whose bytes do not match its StoredField
    // stops here, before any cut or offset test relies on the layout.
    for (const StoredField& S : StoredFields()) {
        SCOPED_TRACE(S.File);
        const Bytes Golden = Fixture(S.File);
        ASSERT_EQ(SizeOf(FieldLayout(S)), Golden.size());
        // What the stream does not hold (the layout, the projected position) survives a load.
        TKVRFieldDef F;
        // Values the stream does not hold, set to odd numbers so that a load that reset them would
        // show.
        F.MemoryOffset = 9;
        F.DiskOffset = 8;
        F.PhysicalFieldNo = 3;
        Bytes WithTail = Golden;
        WithTail.push_back(0xAB);  // the load stops at the end of the definition
        // The position after the load equals the golden size, not the size with the extra byte, so
        // the load read the definition and nothing more.
        EXPECT_EQ(LoadBytes(F, WithTail), static_cast<std::int64_t>(Golden.size()));
        ExpectField(F, S);
        // The derived sizes come from the loaded type and size, e.g. NAME's STRING 30 gives 31 for
        // both.
        EXPECT_EQ(F.MemoryDataSize, S.MemoryDataSize);
        EXPECT_EQ(F.DiskDataSize, S.DiskDataSize);
        EXPECT_EQ(F.MemoryOffset, 9);
        EXPECT_EQ(F.DiskOffset, 8);
        EXPECT_EQ(F.PhysicalFieldNo, 3);
        // A load followed by a save, and a definition built member by member, must both give the
        // fixture byte for byte.
        EXPECT_EQ(Saved(F), Golden);
        EXPECT_EQ(Saved(*MakeField(S)), Golden);
    }
    const Bytes ID = Fixture("field_id.bin");
    // Spelled out, this is 48 bytes. The name length 2 and "ID", the ID 5 in four bytes, the two
    // type bytes and a zero Size. Then increment 1, initial 0, min 0 and max INT64_MAX (seven FF
    // then 7F), the cycled byte 0, and a 2-byte null default.
    EXPECT_EQ(ID, (Bytes{0x02, 'I', 'D', 5, 0, 0, 0, 7, 7, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
                         0, 0x07, 0xFF}));
}

TEST(SchemaStreams, IndexFixtureLoadsAndSavesByteForByte) {
    const Bytes Golden = Fixture("index_name_id.bin");
    ASSERT_EQ(SizeOf(IndexLayout(IndexNameID())), Golden.size());
    // A loaded index is not temporary, whatever the definition was before.
    TKVRIndexDef X;
    // Memory-only attributes set before the load. Only Temporary is expected to be reset by it.
    X.Temporary = 255;
    X.OwnerSessionID = 4;
    X.ChangeCounter = 6;
    EXPECT_EQ(LoadBytes(X, Golden), static_cast<std::int64_t>(Golden.size()));
    ExpectIndex(X, IndexNameID());
    EXPECT_EQ(X.Temporary, 0);
    EXPECT_EQ(X.OwnerSessionID, 4);
    EXPECT_EQ(X.ChangeCounter, 6);
    EXPECT_EQ(Saved(X), Golden);
    EXPECT_EQ(Saved(*MakeIndex(IndexNameID())), Golden);
    // Column count N comes before RootPageNo.
    const std::size_t Count = OffsetOf(IndexLayout(IndexNameID()), errIndexColumnCountR, 0);
    // The count 2 as four bytes, then RootPageNo 1234 = 0x04D2 low byte first.
    EXPECT_EQ(Slice(Golden, Count, 8), (Bytes{2, 0, 0, 0, 0xD2, 0x04, 0, 0}));
}

TEST(SchemaStreams, ListFixturesLoadAndSaveByteForByte) {
    // The field list is checked item by item in stream order, then saved both as loaded and as
    // built. Equal bytes show that a list save is its count followed by each item's own save.
    const Bytes FieldList = Fixture("field_list.bin");
    ASSERT_EQ(SizeOf(FieldListLayout()), FieldList.size());
    TKVRFieldDefs Fields;
    EXPECT_EQ(LoadBytes(Fields, FieldList), static_cast<std::int64_t>(FieldList.size()));
    ASSERT_EQ(Fields.GetCount(), static_cast<std::int32_t>(StoredFields().size()));
    TKVRFieldDefs BuiltFields;
    for (std::size_t I = 0; I < StoredFields().size(); ++I) {
        const TKVRFieldDef& F = Fields.GetFieldDef(static_cast<std::int32_t>(I));
        ExpectField(F, StoredFields()[I]);
        EXPECT_EQ(F.MemoryDataSize, StoredFields()[I].MemoryDataSize) << I;
        EXPECT_EQ(F.DiskDataSize, StoredFields()[I].DiskDataSize) << I;
        BuiltFields.Add(MakeField(StoredFields()[I]));
    }
    EXPECT_EQ(Saved(Fields), FieldList);
    EXPECT_EQ(Saved(BuiltFields), FieldList);

    const Bytes IndexList = Fixture("index_list.bin");
    ASSERT_EQ(SizeOf(IndexListLayout()), IndexList.size());
    TKVRIndexDefs Indexes;
    EXPECT_EQ(LoadBytes(Indexes, IndexList), static_cast<std::int64_t>(IndexList.size()));
    // Two indexes, loaded in the order the stream holds them.
    ASSERT_EQ(Indexes.GetCount(), 2);
    ExpectIndex(Indexes.GetIndexDef(0), IndexNameID());
    ExpectIndex(Indexes.GetIndexDef(1), IndexPK());
    EXPECT_EQ(Saved(Indexes), IndexList);
}

TEST(SchemaStreams, ConstraintListHoldsOneOfEachKind) {
    // The list must hold one definition of each of the four kinds. Each is checked within the list
    // and as a definition alone.
    const Bytes Golden = Fixture("constraint_list.bin");
    ASSERT_EQ(SizeOf(ConstraintListLayout()), Golden.size());
    TKVRConstraintDefs List;
    EXPECT_EQ(LoadBytes(List, Golden), static_cast<std::int64_t>(Golden.size()));
    ASSERT_EQ(List.GetCount(), 4);
    TKVRConstraintDefs Built;
    for (std::size_t I = 0; I < StoredConstraints().size(); ++I) {
        const StoredConstraint& S = StoredConstraints()[I];
        ExpectConstraint(List.GetConstraintDef(static_cast<std::int32_t>(I)), S);
        // Each definition alone: the list's bytes after the type byte.
        EXPECT_EQ(Golden[ConstraintOffset(I)], static_cast<std::uint8_t>(S.Type));
        const Bytes Alone = ConstraintAlone(Golden, I);
        EXPECT_EQ(Saved(List.GetConstraintDef(static_cast<std::int32_t>(I))), Alone) << S.Name;
        // A definition of the right class, loaded from the bytes alone, must read exactly those
        // bytes and match.
        std::unique_ptr<TKVRConstraintDef> Fresh = CreateConstraintDef(S.Type);
        EXPECT_EQ(LoadBytes(*Fresh, Alone), static_cast<std::int64_t>(Alone.size()));
        ExpectConstraint(*Fresh, S);
        Built.Add(MakeConstraint(S));
    }
    EXPECT_EQ(Saved(List), Golden);
    EXPECT_EQ(Saved(Built), Golden);
}

TEST(SchemaStreams, IndexListStoresOnlyItsStoredIndexes) {
    // A temporary index between the two stored ones is left out of the save. The saved list is
    // then byte for byte index_list.bin, whose count says 2 although the list holds 3.
    TKVRIndexDefs List;
    List.Add(MakeIndex(IndexNameID()));
    auto Temp = MakeIndex({"TMP_SORT", 22, 0, 0, 5, {{"PRICE", 0xFF, 0, 0}}});
    Temp->Temporary = 255;
    Temp->OwnerSessionID = 3;
    List.Add(std::move(Temp));
    List.Add(MakeIndex(IndexPK()));
    ASSERT_EQ(List.GetCount(), 3);
    const Bytes Out = Saved(List);
    EXPECT_EQ(Out, Fixture("index_list.bin"));

    TKVRIndexDefs Loaded;
    // Loading the saved list yields only the two stored indexes, neither temporary.
    LoadBytes(Loaded, Out);
    ASSERT_EQ(Loaded.GetCount(), 2);
    EXPECT_EQ(NamesOf(Loaded), (std::vector<std::string>{"IDX_NAME_ID", "PK_ID"}));
    EXPECT_EQ(Loaded.GetIndexDef(0).Temporary, 0);
    EXPECT_EQ(Loaded.GetIndexDef(1).Temporary, 0);
}

// ---- damaged streams --------------------------------------------------------------------------------------

// What a definition or list holds, stored or not, to see that a failed load left it as it was. A
// definition: its saved form, then what the stream does not hold (a field's sizes, offsets and projected
// position; an index's temporary flag, owner session and change counter). A list: its saved form and
// count, then each item's snapshot (an index list's save leaves out its temporary indexes).
Bytes Snapshot(const TKVRMetaObjectDef& D) {
    // Extends the saved bytes with what the stream leaves out, each value as four bytes. Two
    // snapshots are then equal only if both stored and unstored state agree. The save used here
    // must itself succeed, which holds for every target the tests pass.
    Bytes B = Saved(D);
    std::vector<std::int32_t> Unstored;
    if (const auto* F = dynamic_cast<const TKVRFieldDef*>(&D))
        Unstored = {F->MemoryDataSize, F->DiskDataSize, F->MemoryOffset, F->DiskOffset, F->PhysicalFieldNo};
    if (const auto* X = dynamic_cast<const TKVRIndexDef*>(&D))
        Unstored = {X->Temporary, X->OwnerSessionID, X->ChangeCounter};
    for (const std::int32_t V : Unstored) {
        const Bytes W = LE32(V);
        B.insert(B.end(), W.begin(), W.end());
    }
    return B;
}
Bytes Snapshot(const TKVRMetaObjectDefs& L) {
    // The count goes after the saved bytes because an index list's save leaves its temporary
    // indexes out. The per-item snapshots then include every item, temporary or not.
    Bytes B = Saved(L);
    const Bytes Count = LE32(L.GetCount());
    B.insert(B.end(), Count.begin(), Count.end());
    for (std::int32_t I = 0; I < L.GetCount(); ++I) {
        const Bytes Item = Snapshot(L.GetItem(I));
        B.insert(B.end(), Item.begin(), Item.end());
    }
    return B;
}

// Every proper prefix of Golden is refused with the code of the field it cuts, and Target keeps what it held.
template <typename T>
void ExpectEveryCutRefused(T& Target, const Bytes& Golden, const Layout& L) {
    // Loads every proper prefix, the empty one included, and expects CodeAt's code. The same
    // Target is reused for all cuts and compared with one snapshot taken before the first, so any
    // change left by a refused load would fail this cut and every later one.
    ASSERT_EQ(SizeOf(L), Golden.size());
    const Bytes Before = Snapshot(Target);
    for (std::size_t P = 0; P < Golden.size(); ++P) {
        const Bytes Cut(Golden.begin(), Golden.begin() + static_cast<std::ptrdiff_t>(P));
        std::string Message;
        EXPECT_EQ(CodeOf([&] { LoadBytes(Target, Cut); }, &Message), CodeAt(L, P))
            << "cut at " << P << " of " << Golden.size() << ": " << Message;
        EXPECT_EQ(Snapshot(Target), Before) << "cut at " << P;
    }
}

std::unique_ptr<TKVRFieldDef> OldField() {
    // A field that differs from the fixtures in name, ID, type, size, default, increment and
    // offsets. A load that changed any part before being refused would show in the snapshot.
    auto F = std::make_unique<TKVRFieldDef>();
    F->SetName("OLD");
    F->ObjectID = 99;
    // SetFieldType also derives the memory and disk sizes, which the snapshot records.
    F->SetFieldType(dtWideString, 12);
    F->DefaultValue.SetAsString("x");
    F->AutoincIncrement = 7;
    F->MemoryOffset = 5;
    F->DiskOffset = 4;
    F->PhysicalFieldNo = 2;
    return F;
}

std::unique_ptr<TKVRIndexDef> OldIndex(std::uint8_t Temporary) {
    // The name and the owner session depend on the flag, so both a stored and a temporary index
    // can serve as targets. The change counter is set either way, to see that it is kept.
    auto X = MakeIndex({Temporary ? "OLD_TMP" : "OLD_IDX", 98, 0, 0, 3, {{"OLD", 0, 0xFF, 4}}});
    X->Temporary = Temporary;
    if (Temporary) X->OwnerSessionID = 4;
    X->ChangeCounter = 6;
    return X;
}

TEST(SchemaStreams, EveryCutRaisesTheReadCodeOfTheFieldCut) {
    for (const StoredField& S : StoredFields()) {
        SCOPED_TRACE(S.File);
        auto Target = OldField();
        ExpectEveryCutRefused(*Target, Fixture(S.File), FieldLayout(S));
    }
    // Both a stored and a temporary index are used as targets, to see that a refused load keeps
    // Temporary and OwnerSessionID as they were.
    for (const std::uint8_t Temporary : {0, 255}) {
        SCOPED_TRACE("index_name_id.bin into an index of Temporary " + std::to_string(Temporary));
        auto Target = OldIndex(Temporary);
        ExpectEveryCutRefused(*Target, Fixture("index_name_id.bin"), IndexLayout(IndexNameID()));
    }
    for (std::size_t I = 0; I < StoredConstraints().size(); ++I) {
        const StoredConstraint& S = StoredConstraints()[I];
        SCOPED_TRACE(S.Name);
        // A constraint of the same kind as the one loaded, so the load reads its own format into
        // it. The name, table name and target ID are set so that a partial load would change the
        // snapshot.
        std::unique_ptr<TKVRConstraintDef> Target = CreateConstraintDef(S.Type);
        Target->SetName("OLD_C");
        Target->SetTableName("OLD_T");
        Target->PairIDs[2] = 44;
        ExpectEveryCutRefused(*Target, ConstraintAlone(Fixture("constraint_list.bin"), I), ConstraintLayout(S));
    }
    {
        SCOPED_TRACE("field_list.bin");
        TKVRFieldDefs Target;
        Target.Add(OldField());
        ExpectEveryCutRefused(Target, Fixture("field_list.bin"), FieldListLayout());
    }
    {
        SCOPED_TRACE("index_list.bin");
        TKVRIndexDefs Target;
        Target.Add(OldIndex(0));
        Target.Add(OldIndex(255));
        ExpectEveryCutRefused(Target, Fixture("index_list.bin"), IndexListLayout());
        // The temporary index is still in the list and still temporary after every refused cut.
        EXPECT_EQ(Target.GetIndexDef(1).Temporary, 255);
    }
    {
        SCOPED_TRACE("constraint_list.bin");
        TKVRConstraintDefs Target;
        // A constraint list holding one not-null definition. Its count and item must survive every
        // refused cut.
        Target.AddNotNull().SetName("OLD_NN");
        ExpectEveryCutRefused(Target, Fixture("constraint_list.bin"), ConstraintListLayout());
    }
}

// The code that loading Data into Target raises (0 for none); a refused load must leave Target as it was.
template <typename T>
std::int32_t CodeOfLoad(T& Target, const Bytes& Data, std::string* Message) {
    // An accepted load is expected to replace the contents, so only a refused one is compared with
    // the snapshot. The caller compares the code.
    const Bytes Before = Snapshot(Target);
    const std::int32_t Code = CodeOf([&] { LoadBytes(Target, Data); }, Message);
    if (Code != 0) {
        EXPECT_EQ(Snapshot(Target), Before) << "refused with " << Code;
    }
    return Code;
}

// Loads Data into a definition or list of the fixture's kind that holds something else.
std::int32_t CodeOfLoadAsFixture(const std::string& File, const Bytes& Data, std::string* Message) {
    // The exact list file names are tested before the prefixes, because both list files also start
    // with the prefix of their single-definition files. Anything else is loaded as a constraint
    // list.
    if (File == "field_list.bin") {
        TKVRFieldDefs L;
        L.Add(OldField());
        return CodeOfLoad(L, Data, Message);
    }
    if (File.rfind("field_", 0) == 0) return CodeOfLoad(*OldField(), Data, Message);
    if (File == "index_list.bin") {
        TKVRIndexDefs L;
        L.Add(OldIndex(0));
        L.Add(OldIndex(255));
        return CodeOfLoad(L, Data, Message);
    }
    // The single index target is temporary (255), so a refused load must also keep its memory-only
    // attributes.
    if (File.rfind("index_", 0) == 0) return CodeOfLoad(*OldIndex(255), Data, Message);
    TKVRConstraintDefs L;
    L.AddNotNull().SetName("OLD_NN");
    return CodeOfLoad(L, Data, Message);
}

Layout LayoutOfFixture(const std::string& File) {
    // Any other file that is not a field fixture records a failure and yields an empty layout.
    // OffsetOf then records another failure.
    if (File == "field_list.bin") return FieldListLayout();
    if (File == "index_list.bin") return IndexListLayout();
    if (File == "index_name_id.bin") return IndexLayout(IndexNameID());
    if (File == "constraint_list.bin") return ConstraintListLayout();
    for (const StoredField& S : StoredFields())
        if (S.File == File) return FieldLayout(S);
    ADD_FAILURE() << "no layout for " << File;
    return {};
}

TEST(SchemaStreams, OutOfRangeValuesRaiseTheReadCodeOfTheirField) {
    struct Case {
        const char* What;
        const char* File;
        std::int32_t At;   // the field overwritten: the one read under this code ...
        int Nth;           // ... the Nth such field
        std::size_t Skip;  // bytes into that field
        Bytes With;
        std::int32_t Code;
    };
    // Single bytes, used for a narrow name's n byte or for the first of a name's bytes.
    const Bytes Byte0{0}, Byte2{2};
    // Each case overwrites bytes at an offset found through the fixture's layout and expects a
    // code, 0 meaning the load is accepted. A valid storage type that disagrees with the data type
    // after it is refused under the data-type code, since that pairing is checked only once both
    // are read. A pair name's n bytes begin with a byte of n - 1 (01 00 for an empty name, see the
    // name-limits test). A 2 or 0 there for a name of n 2 is refused under the name-bytes code.
    const Case Cases[] = {
        {"StorageType 25", "field_id.bin", errFieldStorageTypeR, 0, 0, {25}, errFieldStorageTypeR},
        {"StorageType 0", "field_id.bin", errFieldStorageTypeR, 0, 0, {0}, errFieldStorageTypeR},
        {"StorageType 255", "field_id.bin", errFieldStorageTypeR, 0, 0, {255}, errFieldStorageTypeR},
        // A storage type valid on its own: the data type read next does not map to it.
        {"StorageType FLOAT for an INTEGER", "field_id.bin", errFieldStorageTypeR, 0, 0, {stDouble},
         errFieldDataTypeR},
        {"StorageType INTEGER for a MEMO", "field_notes.bin", errFieldStorageTypeR, 0, 0, {stInteger},
         errFieldDataTypeR},
        {"DataType AUTOINC for StorageType STRING", "field_name.bin", errFieldDataTypeR, 0, 0,
         {dtAutoInc}, errFieldDataTypeR},
        {"DataType 0", "field_id.bin", errFieldDataTypeR, 0, 0, {0}, errFieldDataTypeR},
        {"DataType 37", "field_id.bin", errFieldDataTypeR, 0, 0, {37}, errFieldDataTypeR},
        {"DataType 255", "field_id.bin", errFieldDataTypeR, 0, 0, {255}, errFieldDataTypeR},
        {"Size -1", "field_name.bin", errFieldSizeR, 0, 0, LE32(-1), errFieldSizeR},
        {"Size 0x7FFFFFFF", "field_name.bin", errFieldSizeR, 0, 0, LE32(0x7FFFFFFF), errFieldSizeR},
        {"Size MaxFieldSize + 1", "field_name.bin", errFieldSizeR, 0, 0, LE32(TKVRFieldDef::MaxFieldSize + 1),
         errFieldSizeR},
        {"Size MaxFieldSize", "field_name.bin", errFieldSizeR, 0, 0, LE32(TKVRFieldDef::MaxFieldSize), 0},
        {"field list count -1", "field_list.bin", errDefsCountR, 0, 0, LE32(-1), errDefsCountR},
        {"field list count 0x7FFFFFFF", "field_list.bin", errDefsCountR, 0, 0, LE32(0x7FFFFFFF), errDefsCountR},
        {"index column count -1", "index_name_id.bin", errIndexColumnCountR, 0, 0, LE32(-1), errIndexColumnCountR},
        {"index column count 0x7FFFFFFF", "index_name_id.bin", errIndexColumnCountR, 0, 0, LE32(0x7FFFFFFF),
         errIndexColumnCountR},
        {"MaxIndexedSize -1", "index_name_id.bin", errIndexColumnMaxSizeR, 0, 0, LE32(-1), errIndexColumnMaxSizeR},
        {"index list count -1", "index_list.bin", errDefsCountR, 0, 0, LE32(-1), errDefsCountR},
        {"index list count 0x7FFFFFFF", "index_list.bin", errDefsCountR, 0, 0, LE32(0x7FFFFFFF), errDefsCountR},
        {"constraint list count -1", "constraint_list.bin", errDefsCountR, 0, 0, LE32(-1), errDefsCountR},
        {"constraint list count 0x7FFFFFFF", "constraint_list.bin", errDefsCountR, 0, 0, LE32(0x7FFFFFFF),
         errDefsCountR},
        {"primary key column count -1", "constraint_list.bin", errUniqueColumnCountR, 0, 0, LE32(-1),
         errUniqueColumnCountR},
        {"unique column count 0x7FFFFFFF", "constraint_list.bin", errUniqueColumnCountR, 1, 0, LE32(0x7FFFFFFF),
         errUniqueColumnCountR},
        {"unique reserved name n 0", "constraint_list.bin", errUniqueReservedNameLengthR, 1, 0, LE32(0),
         errUniqueReservedNameLengthR},
        {"unique reserved name n 257", "constraint_list.bin", errUniqueReservedNameLengthR, 1, 0, LE32(257),
         errUniqueReservedNameLengthR},
        {"unique reserved name n -1", "constraint_list.bin", errUniqueReservedNameLengthR, 1, 0, LE32(-1),
         errUniqueReservedNameLengthR},
        {"unique table name n 0", "constraint_list.bin", errUniqueTableNameLengthR, 1, 0, LE32(0),
         errUniqueTableNameLengthR},
        {"unique target name n 0", "constraint_list.bin", errUniqueTargetNameLengthR, 1, 0, LE32(0),
         errUniqueTargetNameLengthR},
        {"unique table name length byte 2 for n 2", "constraint_list.bin", errUniqueTableNameR, 1, 0, Byte2,
         errUniqueTableNameR},
        {"unique table name length byte 0 for n 2", "constraint_list.bin", errUniqueTableNameR, 1, 0, Byte0,
         errUniqueTableNameR},
        {"primary key table name length byte 0 for n 2", "constraint_list.bin", errUniqueTableNameR, 0, 0, Byte0,
         errUniqueTableNameR},
        {"unique column name n 0", "constraint_list.bin", errUniqueColumnNameLengthR, 1, 0, LE32(0),
         errUniqueColumnNameLengthR},
        {"unique column name n -1", "constraint_list.bin", errUniqueColumnNameLengthR, 1, 0, LE32(-1),
         errUniqueColumnNameLengthR},
        {"unique column name length byte 0 for n 5", "constraint_list.bin", errUniqueColumnNameR, 1, 0, Byte0,
         errUniqueColumnNameR},
        {"not-null reserved name n 0", "constraint_list.bin", errNotNullNamesR, 0, 0, Byte0, errNotNullNamesR},
        {"not-null table name length byte 2 for n 2", "constraint_list.bin", errNotNullNamesR + 3, 0, 0, Byte2,
         errNotNullNamesR + 3},
        {"not-null target name n 0", "constraint_list.bin", errNotNullNamesR + 4, 0, 0, Byte0,
         errNotNullNamesR + 4},
        {"check reserved name n 0", "constraint_list.bin", errCheckNamesR, 0, 0, Byte0, errCheckNamesR},
        {"check target name length byte 0 for n 6", "constraint_list.bin", errCheckNamesR + 5, 0, 0, Byte0,
         errCheckNamesR + 5},
        {"check MinValue of StorageType 25", "constraint_list.bin", errValueStreamReadType, 0, 0, {25},
         errValueStreamReadType},
        {"default of StorageType 25", "field_price.bin", errValueStreamReadType, 0, 0, {25},
         errValueStreamReadType},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        Bytes Data = Fixture(C.File);
        // The offset is taken from the layout rather than written into each case, so the cases
        // stay right if a fixture's names change.
        const std::size_t At = OffsetOf(LayoutOfFixture(C.File), C.At, C.Nth) + C.Skip;
        // Keeps the overwrite inside the fixture. An offset past the end stops this case with a
        // failure instead of writing out of range.
        ASSERT_LE(At + C.With.size(), Data.size());
        std::copy(C.With.begin(), C.With.end(), Data.begin() + static_cast<std::ptrdiff_t>(At));
        std::string Message;
        // The target always holds something else, and CodeOfLoad checks that a refused load leaves
        // it unchanged.
        EXPECT_EQ(CodeOfLoadAsFixture(C.File, Data, &Message), C.Code) << Message;
    }
}

TEST(SchemaStreams, UnknownConstraintTypesAreRefusedWithTheirNumber) {
    const Bytes Golden = Fixture("constraint_list.bin");
    for (const int Type : {1, 5, 255}) {
        SCOPED_TRACE(Type);
        Bytes Data = Golden;
        // Byte 4 is the first constraint's type byte, right after the list's 4-byte count.
        Data[4] = static_cast<std::uint8_t>(Type);
        TKVRConstraintDefs List;
        List.AddCheck().SetName("OLD");
        std::string Message;
        EXPECT_EQ(CodeOf([&] { LoadBytes(List, Data); }, &Message), errUnknownConstraintType);
        EXPECT_NE(Message.find("Unknown Constraint Type: '" + std::to_string(Type) + "'"), std::string::npos)
            << Message;
        // The refused load leaves the old list and its one check in place.
        EXPECT_EQ(NamesOf(List), std::vector<std::string>{"OLD"});
    }
    // The factory behind the list: a definition of each known type, 30316 for any other.
    EXPECT_NE(dynamic_cast<TKVRConstraintDefPrimary*>(CreateConstraintDef(0).get()), nullptr);
    EXPECT_EQ(CreateConstraintDef(2)->GetConstraintType(), ctUnique);
    EXPECT_EQ(dynamic_cast<TKVRConstraintDefPrimary*>(CreateConstraintDef(2).get()), nullptr);
    EXPECT_NE(dynamic_cast<TKVRConstraintDefNotNull*>(CreateConstraintDef(3).get()), nullptr);
    EXPECT_NE(dynamic_cast<TKVRConstraintDefCheck*>(CreateConstraintDef(4).get()), nullptr);
    // Numbers outside the known types are refused, negative ones and values over a byte included,
    // and the message carries the number as given.
    for (const std::int32_t Type : {1, 5, -1, 256}) {
        std::string Message;
        EXPECT_EQ(CodeOf([&] { CreateConstraintDef(Type); }, &Message), errUnknownConstraintType) << Type;
        EXPECT_NE(Message.find("Unknown Constraint Type: '" + std::to_string(Type) + "'"), std::string::npos)
            << Message;
    }
}

// ---- name limits ------------------------------------------------------------------------------------------

TEST(SchemaNames, LimitsOfEachNameForm) {
    const std::string N254(254, 'n'), N255(255, 'n'), N256(256, 'n');

    // A field name is also a constraint's target name: at most 254 characters.
    TKVRFieldDef F;
    F.SetName("F");
    // A refused name leaves the old name in place.
    EXPECT_EQ(CodeOf([&] { F.SetName(N255); }), errNameTooLong);
    EXPECT_EQ(F.GetName(), "F");
    F.SetName(N254);
    EXPECT_EQ(F.GetName(), N254);

    // A stored name is kept as it was stored, even past the limit of the setter.
    const Bytes ID = Fixture("field_id.bin");
    // Builds a stream with a 255-character name: a length byte of 255 and 255 'L' bytes, then
    // field_id's bytes from offset 3. Offset 3 skips field_id's length byte and the two bytes of
    // "ID".
    Bytes LongID{255};
    LongID.insert(LongID.end(), 255, 'L');
    LongID.insert(LongID.end(), ID.begin() + 3, ID.end());
    TKVRFieldDef Long;
    LoadBytes(Long, LongID);
    EXPECT_EQ(Long.GetName(), std::string(255, 'L'));
    // Saving the loaded field gives back the same bytes, so the stored name is written whatever
    // its length.
    EXPECT_EQ(Saved(Long), LongID);

    // Index names, index column names and unique constraint names: 255 characters in a length byte.
    TKVRIndexDef X;
    X.SetName(N255);
    EXPECT_EQ(CodeOf([&] { X.SetName(N256); }), errNameTooLong);
    EXPECT_EQ(X.GetName(), N255);
    // GetColumn(0) needs a column count of at least 1.
    X.SetColumnCount(1);
    X.GetColumn(0).SetFieldName(N255);
    EXPECT_EQ(CodeOf([&] { X.GetColumn(0).SetFieldName(N256); }), errNameTooLong);
    EXPECT_EQ(X.GetColumn(0).GetFieldName(), N255);
    TKVRIndexDef XLoaded;
    // Saving an index and loading it back keeps 255-character index and column names.
    LoadBytes(XLoaded, Saved(X));
    EXPECT_EQ(XLoaded.GetName(), N255);
    EXPECT_EQ(XLoaded.GetColumn(0).GetFieldName(), N255);

    TKVRConstraintDefUnique U;
    U.SetTableName(N255);
    std::string Message;
    // The target name stays empty after the refusal. The message gives both the length and the
    // limit.
    EXPECT_EQ(CodeOf([&] { U.SetTargetName(N256); }, &Message), errNameTooLong);
    EXPECT_NE(Message.find("is too long: 256 characters, at most 255"), std::string::npos) << Message;
    EXPECT_EQ(U.GetTargetName(), "");
    U.AddColumn(N255, 3);
    // The column with the long name is not added, and the list keeps its one column.
    EXPECT_EQ(CodeOf([&] { U.AddColumn(N256, 4); }), errNameTooLong);
    ASSERT_EQ(U.GetColumns().size(), 1u);
    TKVRConstraintDefUnique ULoaded;
    LoadBytes(ULoaded, Saved(U));
    EXPECT_EQ(ULoaded.GetTableName(), N255);
    EXPECT_EQ(ULoaded.GetColumns()[0].FieldName, N255);

    // Not-null and check names: n = length + 1 in one byte, so 254 characters.
    TKVRConstraintDefNotNull NN;
    TKVRConstraintDefCheck CK;
    // Both narrow-name kinds take the same checks, through one loop over their common base.
    for (TKVRConstraintDef* C : {static_cast<TKVRConstraintDef*>(&NN), static_cast<TKVRConstraintDef*>(&CK)}) {
        SCOPED_TRACE(C->GetConstraintType());
        C->SetName("C");
        C->SetTableName(N254);
        C->SetTargetName("FIELD");
        EXPECT_EQ(CodeOf([&] { C->SetTableName(N255); }), errNameTooLong);
        // The reserved pair is limited like the others when set through SetPairName.
        EXPECT_EQ(CodeOf([&] { C->SetPairName(TKVRConstraintDef::cpReserved, N255); }), errNameTooLong);
        EXPECT_EQ(C->GetTableName(), N254);
        EXPECT_EQ(C->GetReservedName(), "");
        const Bytes Out = Saved(*C);
        // After the base part (1 + 1 + 4 bytes) and the IDs: reserved 01 00, then table FF FE and the name.
        EXPECT_EQ(Slice(Out, 18, 4), (Bytes{1, 0, 0xFF, 0xFE}));
        std::unique_ptr<TKVRConstraintDef> Loaded = CreateConstraintDef(C->GetConstraintType());
        // A definition of the same class loads the saved bytes back unchanged.
        LoadBytes(*Loaded, Out);
        EXPECT_EQ(Loaded->GetTableName(), N254);
        EXPECT_EQ(Loaded->GetTargetName(), "FIELD");
        EXPECT_EQ(Saved(*Loaded), Out);
    }
}

// ---- what the writers refuse ------------------------------------------------------------------------------
// A writer refuses what its reader would, so that a stream written without error always loads.

TEST(SchemaWriters, FieldTypeAndSizeOnlyAsTheReaderTakesThem) {
    // The type and size are checked together, before any of them is written, each under its own write code.
    struct Case {
        const char* What;
        TKVRStorageType Storage;
        TKVRDataType Data;
        std::int32_t Size;
        std::int32_t Code;
    };
    const Case Cases[] = {
        {"a field never typed (StorageType and DataType 0)", stUnknown, dtUnknown, 0, errFieldStorageTypeW},
        {"StorageType 25", static_cast<TKVRStorageType>(25), dtString, 30, errFieldStorageTypeW},
        {"StorageType FLOAT for a STRING", stDouble, dtString, 30, errFieldDataTypeW},
        {"DataType AUTOINC for StorageType STRING", stString, dtAutoInc, 30, errFieldDataTypeW},
        {"DataType 0 for StorageType STRING", stString, dtUnknown, 30, errFieldDataTypeW},
        {"DataType 37", stString, static_cast<TKVRDataType>(37), 30, errFieldDataTypeW},
        {"Size -1", stString, dtString, -1, errFieldSizeW},
        {"Size MaxFieldSize + 1", stString, dtString, TKVRFieldDef::MaxFieldSize + 1, errFieldSizeW},
        {"Size INT32_MAX", stString, dtString, INT32_MAX, errFieldSizeW},
        {"Size 0", stString, dtString, 0, 0},
        {"Size MaxFieldSize", stString, dtString, TKVRFieldDef::MaxFieldSize, 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        // Starts from a valid STRING 30 field, then writes the type and size members directly.
        // SetFieldType would refuse some of these, so this is the only way the writer meets them.
        auto F = MakeField(StoredFields()[1]);  // NAME, STRING 30
        F->StorageType = C.Storage;
        F->DataType = C.Data;
        F->Size = C.Size;
        Bytes Out;
        // Out is assigned only when the save does not throw.
        EXPECT_EQ(CodeOf([&] { Out = Saved(*F); }), C.Code);
        if (C.Code == 0) {
            // A field the writer accepts must load back with the same type and size.
            TKVRFieldDef Loaded;
            EXPECT_EQ(LoadBytes(Loaded, Out), static_cast<std::int64_t>(Out.size()));
            EXPECT_EQ(Loaded.StorageType, C.Storage);
            EXPECT_EQ(Loaded.DataType, C.Data);
            EXPECT_EQ(Loaded.Size, C.Size);
        }
        // The bad field is saved second, after a valid one. The list's save must still raise the
        // item's code.
        TKVRFieldDefs L;
        L.Add(MakeField(StoredFields()[0]));
        L.Add(std::move(F));
        EXPECT_EQ(CodeOf([&] { Saved(L); }), C.Code) << "in a list";
    }
}

TEST(SchemaWriters, NegativeMaxIndexedSize) {
    // Both a small and the most negative size are refused under the column's write code, whether
    // saved alone, in its index, or in an index list.
    for (const std::int32_t Size : {-1, INT32_MIN}) {
        SCOPED_TRACE(Size);
        auto X = MakeIndex(IndexNameID());
        X->GetColumn(1).MaxIndexedSize = Size;
        EXPECT_EQ(CodeOf([&] { Saved(X->GetColumn(1)); }), errIndexColumnMaxSizeW);
        EXPECT_EQ(CodeOf([&] { Saved(*X); }), errIndexColumnMaxSizeW);
        TKVRIndexDefs L;
        L.Add(MakeIndex(IndexPK()));
        L.Add(std::move(X));
        EXPECT_EQ(CodeOf([&] { Saved(L); }), errIndexColumnMaxSizeW) << "in a list";
    }
}

// The engine's setters keep every name within its stored form; these definitions take one character more,
// so that their writers meet a name too long for the form.
struct TLongNameField : TKVRFieldDef {
    // One more than the engine's limit, so SetName accepts a name that the writer's length byte
    // cannot hold.
    std::int32_t NameLimit() const override { return KVRMaxNameLength + 1; }
};
struct TLongPairsNotNull : TKVRConstraintDefNotNull {
    // Lets a narrow pair name exceed what its one n byte can express.
    std::int32_t PairNameLimit() const override { return KVRMaxPairNameLength + 1; }
};
struct TLongPairsCheck : TKVRConstraintDefCheck {
    std::int32_t PairNameLimit() const override { return KVRMaxPairNameLength + 1; }
};
struct TLongPairsUnique : TKVRConstraintDefUnique {
    // Lets a unique pair name exceed what its length form allows.
    std::int32_t PairNameLimit() const override { return KVRMaxNameLength + 1; }
};

TEST(SchemaWriters, NamesTooLongForTheirForm) {
    const std::string N255(255, 'n'), N256(256, 'n');

    // A name in the length-byte form: 255 characters at most, refused with the length's code.
    auto F = std::make_unique<TLongNameField>();
    F->SetName(N256);
    // A valid type, so only the name is at fault.
    F->SetFieldType(dtInteger, 0);
    std::string Message;
    EXPECT_EQ(CodeOf([&] { Saved(*F); }, &Message), errDefNameLengthW);
    EXPECT_NE(Message.find("is too long: 256 characters, at most 255"), std::string::npos) << Message;
    TKVRFieldDefs Fields;
    Fields.Add(std::move(F));
    EXPECT_EQ(CodeOf([&] { Saved(Fields); }), errDefNameLengthW) << "in a list";

    // Pair names, refused with their n's code: (n, bytes) codes follow each other in pair order.
    auto NN = std::make_unique<TLongPairsNotNull>();
    NN->SetTableName(N255);
    // The table name is pair 1, so its n code is base + 2.
    EXPECT_EQ(CodeOf([&] { Saved(*NN); }), errNotNullNamesW + 2);
    TLongPairsCheck CK;
    CK.SetTargetName(N255);
    // The target name is pair 2, so its n code is base + 4.
    EXPECT_EQ(CodeOf([&] { Saved(CK); }), errCheckNamesW + 4);
    TLongPairsUnique U;
    U.SetTargetName(N256);
    // Unique constraints have named codes for each pair's length.
    EXPECT_EQ(CodeOf([&] { Saved(U); }), errUniqueTargetNameLengthW);
    TKVRConstraintDefs Constraints;
    Constraints.Add(std::move(NN));
    // A list save raises the code of its first faulty item.
    EXPECT_EQ(CodeOf([&] { Saved(Constraints); }), errNotNullNamesW + 2) << "in a list";
}

// ---- record layout ----------------------------------------------------------------------------------------

void AddField(TKVRFieldDefs& L, const std::string& Name, TKVRDataType T, std::int32_t Size) {
    // SetFieldType derives the slot sizes. The offsets are set only by a later RecalculateOffsets
    // on the list.
    TKVRFieldDef& F = L.AddFieldDef();
    F.SetName(Name);
    F.SetFieldType(T, Size);
}

TEST(SchemaRecords, NullBitmapTakesOneByteForEachEightFields) {
    // The bitmap has (Fields + 7) / 8 bytes and comes first, so the first field starts right after
    // it. Each SMALLINT takes 2 bytes. With 9 fields that is 2 + 18 = 20 bytes. No fields means no
    // bitmap and an empty record.
    for (const auto& [Fields, Bitmap] :
         std::initializer_list<std::pair<int, int>>{{0, 0}, {1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}}) {
        TKVRFieldDefs L;
        for (int I = 0; I < Fields; ++I) AddField(L, "F" + std::to_string(I), dtSmallInt, 0);
        L.RecalculateOffsets();
        EXPECT_EQ(L.GetNullBitmapSize(), Bitmap) << Fields;
        EXPECT_EQ(L.GetMemoryRecordSize(), Bitmap + 2 * Fields) << Fields;
        EXPECT_EQ(L.GetDiskRecordSize(), Bitmap + 2 * Fields) << Fields;
        if (Fields > 0) {
            EXPECT_EQ(L.GetFieldDef(0).MemoryOffset, Bitmap);
            EXPECT_EQ(L.GetFieldDef(0).DiskOffset, Bitmap);
        }
    }
}

TEST(SchemaRecords, EveryDataTypeLaidOutBackToBack) {
    TKVRFieldDefs L;
    // Covers each data type from 1 up to DataTypeCount - 1 that maps to a storage type. String and
    // bytes types get Size 10, the others 0.
    for (int T = 1; T < DataTypeCount; ++T) {
        const auto DT = static_cast<TKVRDataType>(T);
        if (DataTypeToStorageType(DT) == stUnknown) continue;
        AddField(L, "F" + std::to_string(T), DT, IsStringDataType(DT) || IsBytesDataType(DT) ? 10 : 0);
    }
    L.RecalculateOffsets();
    // The bitmap size as the previous test found it, one byte per eight fields rounded up.
    const std::int32_t Bitmap = (L.GetCount() + 7) / 8;
    std::int32_t Memory = Bitmap, Disk = Bitmap;
    for (std::int32_t I = 0; I < L.GetCount(); ++I) {
        const TKVRFieldDef& F = L.GetFieldDef(I);
        SCOPED_TRACE(F.GetName());
        EXPECT_EQ(F.StorageType, DataTypeToStorageType(F.DataType));
        // The memory slot is the storage type's size for the field's Size. Disk takes the same
        // slot except for blob types.
        const std::int32_t Slot = GetStorageTypeSize(F.StorageType, F.Size);
        EXPECT_EQ(F.MemoryOffset, Memory);
        EXPECT_EQ(F.DiskOffset, Disk);
        EXPECT_EQ(F.MemoryDataSize, Slot);
        // A blob's disk slot is 6 bytes whatever its memory slot is.
        EXPECT_EQ(F.DiskDataSize, IsBlobStorageType(F.StorageType) ? 6 : Slot);
        Memory += F.MemoryDataSize;
        Disk += F.DiskDataSize;
    }
    EXPECT_EQ(L.GetMemoryRecordSize(), Memory);
    EXPECT_EQ(L.GetDiskRecordSize(), Disk);
    // A few slots spelled out.
    const auto Slot = [&](TKVRDataType T) {
        // The fields are named after their data type numbers, so the name finds the slot of one
        // type.
        const TKVRFieldDef& F = L.GetFieldDef(L.IndexOfName("F" + std::to_string(static_cast<int>(T))));
        return std::pair{F.MemoryDataSize, F.DiskDataSize};
    };
    // With Size 10, a wide string takes 22 = 2 × (10 + 1) bytes, a string or bytes field 11. The
    // three blob types take 10 bytes in memory and 6 on disk.
    EXPECT_EQ(Slot(dtWideString), std::pair(22, 22));
    EXPECT_EQ(Slot(dtString), std::pair(11, 11));
    EXPECT_EQ(Slot(dtBytes), std::pair(11, 11));
    EXPECT_EQ(Slot(dtInteger), std::pair(4, 4));
    EXPECT_EQ(Slot(dtExtended), std::pair(10, 10));
    EXPECT_EQ(Slot(dtBlob), std::pair(10, 6));
    EXPECT_EQ(Slot(dtMemo), std::pair(10, 6));
    EXPECT_EQ(Slot(dtWideMemo), std::pair(10, 6));
}

TEST(SchemaRecords, SetFieldTypeRefusesATypeWithoutStorage) {
    TKVRFieldDef F;
    F.SetFieldType(dtString, 30);
    EXPECT_EQ(F.StorageType, stString);
    EXPECT_EQ(F.MemoryDataSize, 31);
    std::string Message;
    // A data type without a storage type is refused, and every attribute keeps its value from the
    // earlier call.
    EXPECT_EQ(CodeOf([&] { F.SetFieldType(dtUnknown, 4); }, &Message), errUnsupportedDataType);
    EXPECT_NE(Message.find("Unsupported data type"), std::string::npos) << Message;
    EXPECT_EQ(F.DataType, dtString);
    EXPECT_EQ(F.StorageType, stString);
    EXPECT_EQ(F.Size, 30);
    EXPECT_EQ(F.MemoryDataSize, 31);
    EXPECT_EQ(F.DiskDataSize, 31);

    // Sizes within 0 .. MaxFieldSize, whose widest slot still fits an i32.
    ASSERT_EQ(TKVRFieldDef::MaxFieldSize, 0x3FFFFFFE);
    // Negative sizes and sizes past MaxFieldSize are refused without changing the type or size.
    for (const std::int32_t Size : {-1, TKVRFieldDef::MaxFieldSize + 1, INT32_MAX}) {
        EXPECT_EQ(CodeOf([&] { F.SetFieldType(dtWideString, Size); }), errFieldSizeInvalid) << Size;
        EXPECT_EQ(F.DataType, dtString);
        EXPECT_EQ(F.Size, 30);
    }
    F.SetFieldType(dtWideString, TKVRFieldDef::MaxFieldSize);
    // A wide string of MaxFieldSize takes 2 × (0x3FFFFFFE + 1) = 0x7FFFFFFE bytes, which is
    // INT32_MAX - 1.
    EXPECT_EQ(F.MemoryDataSize, INT32_MAX - 1);
}

TEST(SchemaRecords, RecordsStayWithinTheLargestSize) {
    constexpr std::int32_t Max = INT32_MAX - 6 - 1;  // with its record ID and flag byte within an i32
    ASSERT_EQ(TKVRFieldDefs::MaxRecordSize, Max);
    // One byte of bitmap and two STRING slots of Size + 1 bytes fill it exactly.
    TKVRFieldDefs L;
    // 1 bitmap byte + (0x3FFFFFFA + 1) + (0x3FFFFFFB + 1) = 0x7FFFFFF8 = INT32_MAX - 7, exactly
    // Max.
    AddField(L, "BIG1", dtString, 0x3FFFFFFA);
    AddField(L, "BIG2", dtString, 0x3FFFFFFB);
    L.RecalculateOffsets();
    EXPECT_EQ(L.GetMemoryRecordSize(), Max);
    EXPECT_EQ(L.GetDiskRecordSize(), Max);
    // A third field, with odd offsets, to see that a refused recalculation leaves them untouched.
    TKVRFieldDef& Small = L.AddFieldDef();
    Small.SetName("SMALL");
    Small.SetFieldType(dtSmallInt, 0);
    Small.MemoryOffset = 77;
    Small.DiskOffset = 66;
    std::string Message;
    // 1 bitmap byte still covers three fields, so the SMALLINT's 2 bytes take the record 2 past
    // Max.
    EXPECT_EQ(CodeOf([&] { L.RecalculateOffsets(); }, &Message), errRecordTooLarge);
    EXPECT_NE(Message.find("too large"), std::string::npos) << Message;
    // BIG2 keeps the offset the earlier recalculation gave it, 1 + 0x3FFFFFFB = 0x3FFFFFFC.
    EXPECT_EQ(L.GetFieldDef(1).MemoryOffset, 0x3FFFFFFC);
    EXPECT_EQ(Small.MemoryOffset, 77);
    EXPECT_EQ(Small.DiskOffset, 66);
    // Once a recalculation is refused, both size getters refuse too instead of returning the stale
    // sizes.
    EXPECT_EQ(CodeOf([&] { L.GetMemoryRecordSize(); }), errRecordTooLarge);
    EXPECT_EQ(CodeOf([&] { L.GetDiskRecordSize(); }), errRecordTooLarge);

    // A field list is refused by its Size when its memory record would not fit: on save, and on load of a
    // stream put together from two fields saved alone.
    const auto ListOf = [](std::int32_t Size1, std::int32_t Size2) {
        // Each field is saved alone, which succeeds at any valid Size, and the list stream is put
        // together by hand. The list's own save is refused once the sizes exceed the pair that
        // fits exactly.
        TKVRFieldDefs Two;
        AddField(Two, "S1", dtString, Size1);
        AddField(Two, "S2", dtString, Size2);
        Bytes Out = LE32(2);
        for (std::int32_t I = 0; I < 2; ++I) {
            const Bytes Item = Saved(Two.GetFieldDef(I));
            Out.insert(Out.end(), Item.begin(), Item.end());
        }
        EXPECT_EQ(CodeOf([&] { Saved(Two); }), Size1 + Size2 > 0x3FFFFFFA + 0x3FFFFFFB ? errFieldSizeW : 0);
        return Out;
    };
    TKVRFieldDefs Fits;
    // The pair that fits exactly loads and gives a memory record of Max.
    LoadBytes(Fits, ListOf(0x3FFFFFFA, 0x3FFFFFFB));  // 1 + 0x3FFFFFFB + 0x3FFFFFFC = Max
    EXPECT_EQ(Fits.GetMemoryRecordSize(), Max);
    TKVRFieldDefs Target;
    Target.Add(OldField());
    const Bytes Before = Snapshot(Target);
    // Two slots of 0x3FFFFFFC come to 0x7FFFFFF9, one past Max. Two of MaxFieldSize come to
    // 0x7FFFFFFF. Both are refused under the Size's read code, and the old list stays as it was.
    EXPECT_EQ(CodeOf([&] { LoadBytes(Target, ListOf(0x3FFFFFFB, 0x3FFFFFFB)); }), errFieldSizeR);
    EXPECT_EQ(CodeOf([&] { LoadBytes(Target, ListOf(0x3FFFFFFE, 0x3FFFFFFE)); }), errFieldSizeR);
    EXPECT_EQ(Snapshot(Target), Before);
}

// INTEGER A, BLOB B, INTEGER C: memory 1 + 4 + 10 + 4 bytes, disk 1 + 4 + 6 + 4.
struct SchemaBlobRecord : ::testing::Test {
    void SetUp() override {
        AddField(Fields, "A", dtInteger, 0);
        AddField(Fields, "B", dtBlob, 0);
        AddField(Fields, "C", dtInteger, 0);
        Fields.RecalculateOffsets();
    }
    // Bitmap 0x04 has the third field's bit set. B's 6 reference bytes are followed by the 4 bytes
    // held only in memory, A1 to A4.
    static Bytes Memory() {
        return {0x04, 0x00, 0x01, 0x00, 0x00,                               // bitmap (C NULL), A = 256
                0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xA1, 0xA2, 0xA3, 0xA4,  // B: reference, in-memory part
                0x04, 0x03, 0x02, 0x01};                                    // C
    }
    TKVRFieldDefs Fields;
};

TEST_F(SchemaBlobRecord, OffsetsSkipTheInMemoryPartOnDisk) {
    // B follows A's 4 bytes at 5 in both forms. C follows at 5 + 10 = 15 in memory but at 5 + 6 =
    // 11 on disk.
    EXPECT_EQ(Fields.GetFieldDef(1).MemoryOffset, 5);
    EXPECT_EQ(Fields.GetFieldDef(2).MemoryOffset, 15);
    EXPECT_EQ(Fields.GetFieldDef(1).DiskOffset, 5);
    EXPECT_EQ(Fields.GetFieldDef(2).DiskOffset, 11);
    EXPECT_EQ(Fields.GetMemoryRecordSize(), 19);
    EXPECT_EQ(Fields.GetDiskRecordSize(), 15);
}

TEST_F(SchemaBlobRecord, MemoryToDiskAndBack) {
    const Bytes M = Memory();
    // Both buffers are filled with 0xEE first, so any byte the conversion did not write would
    // show.
    Bytes D(15, 0xEE);
    // The disk record is the memory record without B's in-memory bytes (offsets 11 to 14). C moves
    // up from 15 to 11.
    Fields.MemoryRecordToDiskRecord(M.data(), D.data());
    EXPECT_EQ(D, (Bytes{0x04, 0x00, 0x01, 0x00, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x04, 0x03, 0x02, 0x01}));
    Bytes Back(19, 0xEE);
    Fields.DiskRecordToMemoryRecord(D.data(), Back.data());
    Bytes Expected = M;
    // Converting back fills B's in-memory part with zeros and copies everything else.
    std::fill(Expected.begin() + 11, Expected.begin() + 15, 0);
    EXPECT_EQ(Back, Expected);
}

TEST_F(SchemaBlobRecord, RecordsEqualComparesWhatIsStored) {
    const Bytes M = Memory();
    EXPECT_TRUE(Fields.RecordsEqual(M.data(), M.data()));
    struct Change {
        const char* What;
        std::size_t At;
        std::uint8_t To;
        bool Equal;
    };
    // Each change is compared in both argument orders. B's in-memory bytes are ignored. The
    // bitmap, the integers and B's reference are compared, including C's bytes although the bitmap
    // marks C null.
    for (const Change& C : {Change{"INTEGER 256 against 512", 2, 0x02, false},
                            Change{"INTEGER low byte", 1, 0x01, false},
                            Change{"last INTEGER's last byte", 18, 0x00, false},
                            Change{"BLOB reference's last byte", 10, 0x00, false},
                            Change{"BLOB in-memory part", 11, 0x00, true},
                            Change{"BLOB in-memory part's last byte", 14, 0x55, true},
                            Change{"NULL bitmap", 0, 0x05, false}}) {
        Bytes Other = M;
        Other[C.At] = C.To;
        EXPECT_EQ(Fields.RecordsEqual(M.data(), Other.data()), C.Equal) << C.What;
        EXPECT_EQ(Fields.RecordsEqual(Other.data(), M.data()), C.Equal) << C.What;
    }
}

// ---- record identifiers -----------------------------------------------------------------------------------

TEST(SchemaRecordID, OrderAndStoredForm) {
    // IDs order by PageNo as a signed number first, then by SlotNo. SlotNo 65535 is the largest,
    // so it sorts after 1.
    EXPECT_LT((TKVRRecordID{-1, 0}), (TKVRRecordID{0, 0}));
    EXPECT_LT((TKVRRecordID{INT32_MIN, 65535}), (TKVRRecordID{-1, 0}));
    EXPECT_LT((TKVRRecordID{5, 1}), (TKVRRecordID{5, 65535}));
    EXPECT_LT((TKVRRecordID{4, 65535}), (TKVRRecordID{5, 0}));
    EXPECT_EQ((TKVRRecordID{5, 7}), (TKVRRecordID{5, 7}));

    std::uint8_t Out[8];
    std::memset(Out, 0xCC, sizeof Out);
    // Store writes 6 bytes: PageNo low byte first, then SlotNo low byte first. The last two bytes
    // keep their 0xCC fill.
    TKVRRecordID{0x01020304, 0xA0B0}.Store(Out);
    EXPECT_EQ(Bytes(Out, Out + 8), (Bytes{0x04, 0x03, 0x02, 0x01, 0xB0, 0xA0, 0xCC, 0xCC}));
    const std::uint8_t In[6] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // FE FF FF FF loads as PageNo -2, and FF FF as SlotNo 65535.
    const TKVRRecordID R = TKVRRecordID::Load(In);
    EXPECT_EQ(R.PageNo, -2);
    EXPECT_EQ(R.SlotNo, 65535);
}

// ---- index lookup by field names --------------------------------------------------------------------------

TKVRIndexDef& AddIndex(TKVRIndexDefs& L, const std::string& Name, std::int32_t ID,
                       const std::vector<StoredColumn>& Columns, std::int32_t TemporaryOwner = -1) {
    // Not unique or primary, with RootPageNo -1. A negative TemporaryOwner leaves the index
    // stored. Ref is taken before the unique_ptr is moved into the list, and it refers to the
    // object the list now owns.
    std::unique_ptr<TKVRIndexDef> X = MakeIndex({Name, ID, 0, 0, -1, Columns});
    if (TemporaryOwner >= 0) {
        X->Temporary = 255;
        X->OwnerSessionID = TemporaryOwner;
    }
    TKVRIndexDef& Ref = *X;
    L.Add(std::move(X));
    return Ref;
}

TEST(SchemaIndexLookup, IndexOfFieldsTakesTheFirstUsableIndex) {
    TKVRFieldDefs Fields;
    // The field list tells IndexOfFields which names are string fields. X has no field, so it
    // counts as not a string.
    AddField(Fields, "A", dtInteger, 0);
    AddField(Fields, "B", dtString, 10);
    AddField(Fields, "Name", dtString, 20);
    TKVRIndexDefs L;
    // Declaration order matters, because the lookup returns the first usable index.
    AddIndex(L, "I_A_CI", 100, {{"A", 0, 0xFF, 0}});                // an INTEGER column marked case-insensitive
    AddIndex(L, "I_AB", 101, {{"A", 0, 0, 0}, {"B", 0, 0, 0}});
    AddIndex(L, "I_B", 102, {{"B", 0xFF, 0xFF, 0}});
    AddIndex(L, "I_NAME_T7", 103, {{"Name", 0, 0, 0}}, 7);          // temporary, session 7
    AddIndex(L, "I_NAME_T9", 104, {{"Name", 0, 0, 0}}, 9);          // temporary, session 9
    AddIndex(L, "I_X", 105, {{"X", 0, 0xFF, 0}});                   // X is no field (an alias)
    AddIndex(L, "I_NAME", 106, {{"Name", 0xFF, 0, 0}});
    AddIndex(L, "I_E_ACUTE", 107, {{"\xC9", 0, 0, 0}});

    using V = std::vector<std::string>;
    struct Lookup {
        V Names, Desc, CaseList;
        std::int32_t Session;
        std::int32_t Found;
    };
    // Names match ignoring ASCII case, and an index needs at least as many columns as names.
    // Direction "" matches either way, while ASC or DESC must agree. CASE refuses only a
    // case-insensitive column on a string field, and NO_CASE needs the column marked. A temporary
    // index counts only for its own session. Empty lists match the first index.
    const Lookup Cases[] = {
        {{"a"}, {""}, {""}, 0, 100},
        {{"a"}, {""}, {"CASE"}, 0, 100},               // CASE rejects case-insensitive string columns only
        {{"a"}, {""}, {"NO_CASE"}, 0, 100},
        {{"a"}, {"DESC"}, {""}, 0, -1},
        {{"a", "b"}, {"", ""}, {"", ""}, 0, 101},      // I_A_CI has too few columns
        {{"A", "B"}, {"ASC", "ASC"}, {"CASE", "CASE"}, 0, 101},
        {{"a", "b"}, {"ASC", "DESC"}, {"", ""}, 0, -1},
        {{"a", "b"}, {"", ""}, {"NO_CASE", ""}, 0, -1},  // I_AB's A is not marked case-insensitive
        {{"a", "b", "c"}, {"", "", ""}, {"", "", ""}, 0, -1},
        {{"b"}, {""}, {""}, 0, 102},
        {{"b"}, {"ASC"}, {""}, 0, -1},
        {{"b"}, {"DESC"}, {"NO_CASE"}, 0, 102},
        {{"b"}, {""}, {"CASE"}, 0, -1},                // B is a string, its column case-insensitive
        {{"NAME"}, {""}, {""}, 9, 104},                // skips session 7's temporary index
        {{"name"}, {""}, {""}, 7, 103},
        {{"Name"}, {""}, {""}, 3, 106},
        {{"NAME"}, {"ASC"}, {""}, 3, -1},
        {{"x"}, {""}, {"CASE"}, 0, 105},               // an alias counts as not a string
        {{"X"}, {""}, {"NO_CASE"}, 0, 105},
        {{"\xC9"}, {""}, {""}, 0, 107},
        {{"\xE9"}, {""}, {""}, 0, -1},                 // ASCII case only
        {{}, {}, {}, 0, 100},
    };
    for (const Lookup& C : Cases) {
        std::string What;
        for (std::size_t I = 0; I < C.Names.size(); ++I)
            What += C.Names[I] + "/" + C.Desc[I] + "/" + C.CaseList[I] + " ";
        EXPECT_EQ(L.IndexOfFields(C.Names, C.Desc, C.CaseList, C.Session, Fields), C.Found)
            << What << "session " << C.Session;
        // HasIndexForFields must agree with whether IndexOfFields finds one.
        EXPECT_EQ(L.HasIndexForFields(C.Names, C.Desc, C.CaseList, C.Session, Fields), C.Found != -1) << What;
    }
    std::string Message;
    // A direction list of a different length is refused. The last call shows that its length is
    // checked before the case list's.
    EXPECT_EQ(CodeOf([&] { L.IndexOfFields({"a", "b"}, {""}, {"", ""}, 0, Fields); }, &Message),
              errIndexOfFieldsDescLength);
    EXPECT_NE(Message.find("different list lengths"), std::string::npos) << Message;
    EXPECT_EQ(CodeOf([&] { L.IndexOfFields({"a", "b"}, {"", ""}, {""}, 0, Fields); }), errIndexOfFieldsCaseLength);
    EXPECT_EQ(CodeOf([&] { L.IndexOfFields({"a"}, {"", ""}, {""}, 0, Fields); }), errIndexOfFieldsDescLength);
}

TEST(SchemaIndexLookup, SetColumnsFromLists) {
    TKVRIndexDef X;
    // DESC and NO_CASE set the flag in any letter case, and every other word leaves it 0. Each
    // column gets ListMaxIndexedSize.
    X.SetColumns({"A", "B", "C", "D"}, {"DESC", "desc", "ASC", ""}, {"NO_CASE", "no_case", "CASE", ""});
    ASSERT_EQ(X.GetColumnCount(), 4);
    const std::uint8_t Desc[] = {0xFF, 0, 0, 0}, Case[] = {0xFF, 0, 0, 0};
    const char* Names[] = {"A", "B", "C", "D"};
    for (std::int32_t I = 0; I < 4; ++I) {
        EXPECT_EQ(X.GetColumn(I).GetFieldName(), Names[I]);
        EXPECT_EQ(X.GetColumn(I).Descending, Desc[I]) << I;
        EXPECT_EQ(X.GetColumn(I).CaseInsensitive, Case[I]) << I;
        EXPECT_EQ(X.GetColumn(I).MaxIndexedSize, TKVRIndexColumn::ListMaxIndexedSize) << I;
    }
    const Bytes Before = Saved(X);
    // Lists of unequal length are refused, and the saved bytes show the index unchanged.
    EXPECT_EQ(CodeOf([&] { X.SetColumns({"P", "Q"}, {"DESC"}, {"", ""}); }), errSetColumnsDescLength);
    EXPECT_EQ(CodeOf([&] { X.SetColumns({"P", "Q"}, {"DESC", ""}, {""}); }), errSetColumnsCaseLength);
    EXPECT_EQ(Saved(X), Before);

    // Fewer names drop the surplus columns.
    X.SetColumns({"E"}, {"DESC"}, {""});
    ASSERT_EQ(X.GetColumnCount(), 1);
    EXPECT_EQ(X.GetColumn(0).GetFieldName(), "E");
    EXPECT_EQ(X.GetColumn(0).Descending, 0xFF);

    // SetColumnCount keeps the columns it does not drop and adds bare ones.
    X.SetColumnCount(3);
    ASSERT_EQ(X.GetColumnCount(), 3);
    EXPECT_EQ(X.GetColumn(0).GetFieldName(), "E");
    EXPECT_EQ(X.GetColumn(2).GetFieldName(), "");
    EXPECT_EQ(X.GetColumn(2).Descending, 0);
    // A column added by SetColumnCount gets MaxIndexedSize 0, not the value SetColumns gives.
    EXPECT_EQ(X.GetColumn(2).MaxIndexedSize, 0);
    // A negative count is refused and the columns stay.
    EXPECT_EQ(CodeOf([&] { X.SetColumnCount(-1); }), errColumnCountInvalid);
    EXPECT_EQ(X.GetColumnCount(), 3);
    // GetColumn accepts only 0 to count - 1.
    EXPECT_EQ(CodeOf([&] { X.GetColumn(3); }), errDefsIndexInvalid);
    EXPECT_EQ(CodeOf([&] { X.GetColumn(-1); }), errDefsIndexInvalid);
    X.SetColumnCount(0);
    EXPECT_EQ(X.GetColumnCount(), 0);
    EXPECT_EQ(CodeOf([&] { X.GetColumn(0); }), errDefsIndexInvalid);
}

// ---- collections ------------------------------------------------------------------------------------------

std::unique_ptr<TKVRFieldDef> IntField(const std::string& Name, std::int32_t ID) {
    // An INTEGER field through SetFieldType, so its sizes are derived.
    auto F = std::make_unique<TKVRFieldDef>();
    F->SetName(Name);
    F->ObjectID = ID;
    F->SetFieldType(dtInteger, 0);
    return F;
}

TEST(SchemaCollections, LookupsIgnoreCaseOfWindows1252Letters) {
    TKVRFieldDefs L;
    // Add returns the new item's position.
    EXPECT_EQ(L.Add(IntField("ID", 5)), 0);
    EXPECT_EQ(L.Add(IntField("\xC9T\xC9", 6)), 1);  // ÉTÉ
    EXPECT_EQ(L.Add(IntField("Name", 7)), 2);
    EXPECT_EQ(L.Add(IntField("\x9F", 8)), 3);       // Ÿ
    // Name lookups ignore the case of the letters shown, bytes outside ASCII included. A prefix or
    // an empty name finds nothing.
    EXPECT_EQ(L.IndexOfName("id"), 0);
    EXPECT_EQ(L.IndexOfName("\xE9t\xE9"), 1);
    EXPECT_EQ(L.IndexOfName("NAME"), 2);
    EXPECT_EQ(L.IndexOfName("\xFF"), 3);            // ÿ
    EXPECT_EQ(L.IndexOfName("Nam"), -1);
    EXPECT_EQ(L.IndexOfName(""), -1);
    EXPECT_EQ(L.FindByName("name"), &L.GetItem(2));
    // Plain ASCII letters do not match the accented ones of the stored name.
    EXPECT_EQ(L.FindFieldDef("eTe"), nullptr);
    EXPECT_EQ(L.IndexOfID(6), 1);
    // ID lookups compare the ID exactly. A missing ID gives -1 from IndexOfID and null from
    // FindByID.
    EXPECT_EQ(L.IndexOfID(-1), -1);
    EXPECT_EQ(L.FindByID(7), &L.GetItem(2));
    EXPECT_EQ(L.FindByID(99), nullptr);
}

TEST(SchemaCollections, ReorderingAndPositionsOutOfRange) {
    using V = std::vector<std::string>;
    TKVRFieldDefs L;
    for (const char* N : {"A", "B", "C"}) L.Add(IntField(N, 0));
    // Move takes the item out and puts it at the new position: A B C becomes B C A, and Move(2, 0)
    // restores it.
    L.Move(0, 2);
    EXPECT_EQ(NamesOf(L), (V{"B", "C", "A"}));
    L.Move(2, 0);
    EXPECT_EQ(NamesOf(L), (V{"A", "B", "C"}));
    L.Insert(1, IntField("N", 0));
    EXPECT_EQ(NamesOf(L), (V{"A", "N", "B", "C"}));
    // Insert at Count appends. Insert at Count + 1 is refused below.
    L.Insert(4, IntField("END", 0));
    EXPECT_EQ(NamesOf(L), (V{"A", "N", "B", "C", "END"}));
    L.Delete(0);
    EXPECT_EQ(NamesOf(L), (V{"N", "B", "C", "END"}));
    // SetItem replaces the item at a position without changing the count.
    L.SetItem(2, IntField("S", 0));
    EXPECT_EQ(NamesOf(L), (V{"N", "B", "S", "END"}));

    const V Before = NamesOf(L);
    const std::int32_t Count = L.GetCount();
    // Each operation gets one position just outside its range. A refused operation must leave the
    // names and order as they were.
    const std::vector<std::pair<const char*, std::function<void()>>> Cases = {
        {"GetItem(-1)", [&] { L.GetItem(-1); }},
        {"GetItem(Count)", [&] { L.GetItem(Count); }},
        {"Delete(Count)", [&] { L.Delete(Count); }},
        {"Delete(-1)", [&] { L.Delete(-1); }},
        {"SetItem(Count)", [&] { L.SetItem(Count, IntField("X", 0)); }},
        {"Insert(Count + 1)", [&] { L.Insert(Count + 1, IntField("X", 0)); }},
        {"Insert(-1)", [&] { L.Insert(-1, IntField("X", 0)); }},
        {"Move(0, Count)", [&] { L.Move(0, Count); }},
        {"Move(Count, 0)", [&] { L.Move(Count, 0); }},
    };
    for (const auto& [What, Op] : Cases) {
        EXPECT_EQ(CodeOf(Op), errDefsIndexInvalid) << What;
        EXPECT_EQ(NamesOf(L), Before) << What;
    }
    L.Clear();
    EXPECT_EQ(L.GetCount(), 0);
}

TEST(SchemaCollections, ListsTakeOnlyDefinitionsOfTheirClass) {
    TKVRFieldDefs Fields;
    Fields.Add(IntField("A", 1));
    TKVRIndexDefs Indexes;
    Indexes.Add(MakeIndex(IndexPK()));
    TKVRConstraintDefs Constraints;
    Constraints.AddCheck().SetName("C");
    TKVRMetaObjectDefs Any;
    // Each list refuses definitions of another class and null ones under errDefAssignClass,
    // through Add, Insert and SetItem alike.
    const std::vector<std::pair<const char*, std::function<void()>>> Refused = {
        {"an index in a field list", [&] { Fields.Add(std::make_unique<TKVRIndexDef>()); }},
        {"a constraint in a field list", [&] { Fields.Insert(0, std::make_unique<TKVRConstraintDefCheck>()); }},
        {"no definition in a field list", [&] { Fields.SetItem(0, nullptr); }},
        {"a field in an index list", [&] { Indexes.SetItem(0, IntField("B", 2)); }},
        {"no definition in an index list", [&] { Indexes.Add(nullptr); }},
        {"a field in a constraint list", [&] { Constraints.Add(IntField("B", 2)); }},
        {"an index in a constraint list", [&] { Constraints.Insert(1, std::make_unique<TKVRIndexDef>()); }},
        {"no definition in the base list", [&] { Any.Add(nullptr); }},
    };
    for (const auto& [What, Op] : Refused) EXPECT_EQ(CodeOf(Op), errDefAssignClass) << What;
    EXPECT_EQ(NamesOf(Fields), std::vector<std::string>{"A"});
    EXPECT_EQ(NamesOf(Indexes), std::vector<std::string>{"PK_ID"});
    EXPECT_EQ(NamesOf(Constraints), std::vector<std::string>{"C"});
    EXPECT_EQ(Any.GetCount(), 0);
    // Any constraint kind goes into a constraint list; the base list takes any definition.
    Constraints.Add(CreateConstraintDef(ctPrimaryKey));
    Constraints.Insert(0, std::make_unique<TKVRConstraintDefNotNull>());
    EXPECT_EQ(Constraints.GetConstraintDef(0).GetConstraintType(), ctNotNull);
    EXPECT_EQ(Constraints.GetConstraintDef(2).GetConstraintType(), ctPrimaryKey);
    Any.Add(IntField("F", 1));
    Any.Add(std::make_unique<TKVRIndexDef>());
    EXPECT_EQ(Any.GetCount(), 2);
}

TEST(SchemaCollections, FieldAssignCopiesEveryAttributeButThePhysicalNumber) {
    // A STRING 30 field, given non-default blob and autoinc attributes so the copy of each one can
    // be seen.
    auto Source = MakeField(StoredFields()[1]);  // NAME, STRING 30, text default
    Source->BlobCompressionAlgorithm = cmpBZIP;
    Source->BlobCompressionMode = 9;
    Source->BlobBlockSize = 4096;
    Source->AutoincIncrement = -2;
    Source->AutoincInitialValue = 50;
    Source->AutoincMinValue = 10;
    Source->AutoincMaxValue = 60;
    Source->AutoincCycled = 1;
    Source->MemoryOffset = 17;
    Source->DiskOffset = 13;
    Source->MemoryDataSize = 31;
    Source->DiskDataSize = 29;
    Source->PhysicalFieldNo = 3;

    TKVRFieldDef Target;
    // The target's own physical number, to see that Assign keeps it.
    Target.PhysicalFieldNo = 4;
    Target.Assign(*Source);
    StoredField Expected = StoredFields()[1];
    Expected.Algorithm = cmpBZIP;
    Expected.Mode = 9;
    Expected.BlockSize = 4096;
    Expected.Increment = -2;
    Expected.Initial = 50;
    Expected.Min = 10;
    Expected.Max = 60;
    Expected.Cycled = 1;
    // The source is destroyed before the checks, so the copy's default cannot depend on the
    // source's storage.
    Source.reset();  // the copy owns its default
    ExpectField(Target, Expected);
    // Offsets and derived sizes are copied as they were, even the disk size 29 that no type would
    // give.
    EXPECT_EQ(Target.MemoryOffset, 17);
    EXPECT_EQ(Target.DiskOffset, 13);
    EXPECT_EQ(Target.MemoryDataSize, 31);
    EXPECT_EQ(Target.DiskDataSize, 29);
    EXPECT_EQ(Target.PhysicalFieldNo, 4);

    // Another class is refused.
    TKVRIndexDef X;
    EXPECT_EQ(CodeOf([&] { Target.Assign(X); }), errDefAssignClass);
    TKVRConstraintDefCheck Check;
    TKVRConstraintDefNotNull NotNull;
    std::string Message;
    EXPECT_EQ(CodeOf([&] { Check.Assign(NotNull); }, &Message), errDefAssignClass);
    // The message names the class the target expected. The refused assign left Target's name
    // unchanged.
    EXPECT_NE(Message.find("TKVRConstraintDefCheck expected"), std::string::npos) << Message;
    EXPECT_EQ(Target.GetName(), "NAME");
}

TEST(SchemaCollections, IndexAssignCopiesTheMemoryOnlyAttributesToo) {
    auto Source = MakeIndex(IndexNameID());
    Source->Temporary = 255;
    Source->OwnerSessionID = 12;
    Source->ChangeCounter = 40;
    TKVRIndexDef Target;
    // Three columns that Assign must replace with the source's two.
    Target.SetColumns({"P", "Q", "R"}, {"", "", ""}, {"", "", ""});
    Target.Assign(*Source);
    EXPECT_EQ(Target.Temporary, 255);
    EXPECT_EQ(Target.OwnerSessionID, 12);
    EXPECT_EQ(Target.ChangeCounter, 40);
    // Cleared because ExpectIndex expects a Temporary of 0. The other attributes are then compared
    // with the stored index.
    Target.Temporary = 0;
    Source.reset();
    ExpectIndex(Target, IndexNameID());
}

TEST(SchemaCollections, ListAssignCopiesOrLeavesTheListAsItWas) {
    TKVRFieldDefs Source;
    for (const StoredField& S : StoredFields()) Source.Add(MakeField(S));
    Source.GetFieldDef(0).MemoryOffset = 3;
    TKVRFieldDefs Target;
    Target.Add(OldField());
    Target.Assign(Source);
    ASSERT_EQ(Target.GetCount(), Source.GetCount());
    for (std::int32_t I = 0; I < Target.GetCount(); ++I) {
        // Every item is a new object, not the source's.
        EXPECT_NE(&Target.GetItem(I), &Source.GetItem(I));
        ExpectField(Target.GetFieldDef(I), StoredFields()[static_cast<std::size_t>(I)]);
    }
    // The source's changed offset is copied too, and saving the copy gives field_list.bin.
    EXPECT_EQ(Target.GetFieldDef(0).MemoryOffset, 3);
    EXPECT_EQ(Saved(Target), Fixture("field_list.bin"));

    TKVRIndexDefs Indexes, IndexCopy;
    AddIndex(Indexes, "I", 1, {{"A", 0xFF, 0, 0}});
    // The temporary index's owner, change counter and column flag must all reach the copy.
    AddIndex(Indexes, "T", 2, {{"B", 0, 0xFF, 0}}, 6).ChangeCounter = 9;
    IndexCopy.Assign(Indexes);
    ASSERT_EQ(IndexCopy.GetCount(), 2);
    EXPECT_EQ(IndexCopy.GetIndexDef(1).Temporary, 255);
    EXPECT_EQ(IndexCopy.GetIndexDef(1).OwnerSessionID, 6);
    EXPECT_EQ(IndexCopy.GetIndexDef(1).ChangeCounter, 9);
    EXPECT_EQ(IndexCopy.GetIndexDef(1).GetColumn(0).CaseInsensitive, 0xFF);

    // A name met twice: refused, nothing changed.
    TKVRFieldDefs Twice;
    Twice.Add(IntField("A", 1));
    Twice.Add(IntField("B", 2));
    Twice.Add(IntField("A", 3));
    const Bytes Before = Snapshot(Target);
    std::string Message;
    EXPECT_EQ(CodeOf([&] { Target.Assign(Twice); }, &Message), errDuplicateFieldName);
    EXPECT_NE(Message.find("Duplicate field name A"), std::string::npos) << Message;
    // The refused assign leaves the target's five fields untouched.
    EXPECT_EQ(Snapshot(Target), Before);
}

TEST(SchemaCollections, ConstraintListAssignCopiesAllFourKinds) {
    TKVRConstraintDefs Source;
    LoadBytes(Source, Fixture("constraint_list.bin"));
    TKVRConstraintDefs Target;
    Target.AddNotNull().SetName("OLD");
    Target.Assign(Source);
    ASSERT_EQ(Target.GetCount(), 4);
    // Every copied constraint is a new object. The source is then cleared, so the checks that
    // follow read only the copies.
    for (std::int32_t I = 0; I < 4; ++I) EXPECT_NE(&Target.GetItem(I), &Source.GetItem(I));
    Source.Clear();
    for (std::size_t I = 0; I < 4; ++I)
        ExpectConstraint(Target.GetConstraintDef(static_cast<std::int32_t>(I)), StoredConstraints()[I]);
    EXPECT_EQ(Saved(Target), Fixture("constraint_list.bin"));

    // Constraints are copied without a duplicate test.
    TKVRConstraintDefs Same, SameCopy;
    Same.AddCheck().SetName("C");
    Same.AddUnique().SetName("C");
    SameCopy.Assign(Same);
    EXPECT_EQ(NamesOf(SameCopy), (std::vector<std::string>{"C", "C"}));
    EXPECT_EQ(SameCopy.GetConstraintDef(1).GetConstraintType(), ctUnique);
}

TEST(SchemaCollections, TheBaseListHasNoItemClass) {
    TKVRMetaObjectDefs Base;
    std::string Message;
    // The base list has no item class to create. The call is refused and adds nothing.
    EXPECT_EQ(CodeOf([&] { Base.InternalAddCreated(); }, &Message), errMethodNotOverridden);
    EXPECT_NE(Message.find("The method 'InternalAddCreated' not overrided in class 'TKVRMetaObjectDefs'"),
              std::string::npos)
        << Message;
    EXPECT_EQ(Base.GetCount(), 0);
    // The lists with an item class create theirs.
    TKVRFieldDefs Fields;
    TKVRIndexDefs Indexes;
    // InternalAddCreated creates an item of the list's own class and adds it.
    EXPECT_NE(dynamic_cast<TKVRFieldDef*>(&Fields.InternalAddCreated()), nullptr);
    EXPECT_NE(dynamic_cast<TKVRIndexDef*>(&Indexes.InternalAddCreated()), nullptr);
    EXPECT_EQ(Fields.GetCount(), 1);
    TKVRConstraintDefs Constraints;
    // Each Add method returns a new constraint of its kind, and each adds one item.
    EXPECT_EQ(Constraints.AddPrimary().GetConstraintType(), ctPrimaryKey);
    EXPECT_EQ(Constraints.AddUnique().GetConstraintType(), ctUnique);
    EXPECT_EQ(Constraints.AddNotNull().GetConstraintType(), ctNotNull);
    EXPECT_EQ(Constraints.AddCheck().GetConstraintType(), ctCheck);
    EXPECT_EQ(Constraints.GetCount(), 4);
}

// ---- default expressions ----------------------------------------------------------------------------------

class TFakeDefault : public IKVRDefaultExpression {
public:
    // A fixed result, so the test can tell that this expression was the one evaluated.
    void Evaluate(TKVRVariant& Result) override { Result.SetAsInteger(42); }
};

// Takes a text default beginning with CURRENT_ for an expression.
std::unique_ptr<IKVRDefaultExpression> FakeFactory(const TKVRVariant& Default) {
    // Returns null for a null default, a default that is not text, or text not starting with
    // CURRENT_, meaning no expression.
    if (Default.IsNull() || !Default.IsStringType() || Default.GetAsString().rfind("CURRENT_", 0) != 0)
        return nullptr;
    return std::make_unique<TFakeDefault>();
}

struct FactoryGuard {
    // Registers the factory for the guard's scope. The destructor registers null, so tests run
    // later meet no factory, even after a failed ASSERT returns early.
    FactoryGuard() { RegisterDefaultExpressionFactory(FakeFactory); }
    ~FactoryGuard() { RegisterDefaultExpressionFactory(nullptr); }
};

Bytes FieldWithDefault(const std::string& Text) {
    // A STRING 20 field with a text default, saved as one definition.
    TKVRFieldDef F;
    F.SetName("D");
    F.SetFieldType(dtString, 20);
    F.DefaultValue.SetAsString(Text);
    return Saved(F);
}

TEST(SchemaDefaults, ExpressionsOnlyThroughTheRegisteredFactory) {
    const Bytes Current = FieldWithDefault("CURRENT_DATE");
    {
        // With no factory registered, the load keeps the text default and builds no expression.
        TKVRFieldDef F;
        LoadBytes(F, Current);
        EXPECT_EQ(F.DefaultExpression.get(), nullptr);
        EXPECT_EQ(F.DefaultValue.GetAsString(), "CURRENT_DATE");
    }
    FactoryGuard Guard;
    TKVRFieldDef F;
    LoadBytes(F, Current);
    ASSERT_NE(F.DefaultExpression.get(), nullptr);
    TKVRVariant Now;
    F.DefaultExpression->Evaluate(Now);
    EXPECT_EQ(Now.GetAsInteger(), 42);

    // A literal default replaces the expression.
    LoadBytes(F, Fixture("field_price.bin"));
    EXPECT_EQ(F.DefaultExpression.get(), nullptr);
    TKVRFieldDef Plain;
    LoadBytes(Plain, FieldWithDefault("12"));
    EXPECT_EQ(Plain.DefaultExpression.get(), nullptr);

    // Assign builds its own.
    TKVRFieldDef Source;
    LoadBytes(Source, Current);
    TKVRFieldDef Copy;
    // The copy builds its own expression rather than sharing the source's object.
    Copy.Assign(Source);
    ASSERT_NE(Copy.DefaultExpression.get(), nullptr);
    EXPECT_NE(Copy.DefaultExpression.get(), Source.DefaultExpression.get());
    // Assigning a field whose default gives no expression clears the copy's.
    Copy.Assign(Plain);
    EXPECT_EQ(Copy.DefaultExpression.get(), nullptr);

    // Lists: load and Assign.
    TKVRFieldDefs List, ListCopy;
    List.Add(IntField("N", 1));
    // Adds a bare field as item 1, then loads the CURRENT_ field into it in place.
    List.InternalAddCreated();
    LoadBytes(List.GetItem(1), Current);
    TKVRMemoryStream Out;
    List.SaveToStream(Out);
    Out.SetPosition(0);
    TKVRFieldDefs Loaded;
    // Loading the saved list builds an expression only for the item whose default asks for one.
    Loaded.LoadFromStream(Out);
    EXPECT_EQ(Loaded.GetFieldDef(0).DefaultExpression.get(), nullptr);
    EXPECT_NE(Loaded.GetFieldDef(1).DefaultExpression.get(), nullptr);
    ListCopy.Assign(List);
    EXPECT_EQ(ListCopy.GetFieldDef(0).DefaultExpression.get(), nullptr);
    EXPECT_NE(ListCopy.GetFieldDef(1).DefaultExpression.get(), nullptr);

    // A default set in place takes effect through UpdateDefaultExpression.
    Plain.DefaultValue.SetAsString("CURRENT_TIME");
    Plain.UpdateDefaultExpression();
    EXPECT_NE(Plain.DefaultExpression.get(), nullptr);
    Plain.DefaultValue.SetNull();
    // A null default clears the expression once it is updated.
    Plain.UpdateDefaultExpression();
    EXPECT_EQ(Plain.DefaultExpression.get(), nullptr);
}

}  // namespace
