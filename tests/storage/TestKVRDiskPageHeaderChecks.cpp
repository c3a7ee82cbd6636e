// A record page whose header contradicts its table, in a plain and in an encrypted file. The header lies
// outside the enciphered data area (whose CRC covers the data only), so an edit of its owner or type passes
// the decipher check; the record manager's own checks must catch it. Changed in the file's bytes while the
// file is closed, the page is reached through the table by a walk in either direction, by a re-read of one
// of its records and by an insert that wants its free slots: each raises the damage code (20153 for another
// type, 38304 for another owner) and none reads the table short or refuses the row without a reason.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/disk/KVRRecordPages.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;
using disktest::CodeOf;

constexpr std::int32_t Rows = 50;
constexpr std::int32_t OwnerOffset = 22;  // OwnerTableID in the page header
constexpr std::int32_t TypeOffset = 8;    // PageType

struct TLayout {
    const char* What;
    std::int32_t NameSize;  // 8 puts every row on one page; 200 spreads them over three
    bool Middle;            // damage the middle page of three, else the only one
};

struct TDamage {
    const char* What;
    std::int32_t Offset;
    std::uint32_t Value;
    std::int32_t Size;  // bytes written
    bool OtherTable;    // Value is the table's ID + 1
    std::int32_t Code;
};

// ID and a NAME of NameSize characters.
struct TFields {
    TKVRFieldDefs Defs;
    explicit TFields(std::int32_t NameSize) {
        disktabletest::AddField(Defs, "ID", dtInteger);
        disktabletest::AddField(Defs, "NAME", dtString, NameSize);
    }
};

struct TStored {
    std::vector<std::int32_t> Pages;  // the table's record pages in storage order
    std::vector<TKVRRecordID> IDs;    // its records in storage order
    std::int64_t PageOffset = 0;      // of the damaged page in the file
    std::int32_t TableID = 0;
};

// A table of Rows records, in a new file (encrypted with a password when given).
TStored MakeTable(const std::string& File, const TKVRPassword& Password, const TLayout& L) {
    TStored S;
    TDiskWorld W(File, true, false, Password);
    TDiskCursor& C = W.Create("T", TFields(L.NameSize).Defs);
    for (std::int32_t Key = 1; Key <= Rows; ++Key) {
        C.Clear();
        C.SetInt("ID", Key);
        C.SetText("NAME", "row " + std::to_string(Key));
        EXPECT_TRUE(C.InsertRow());
    }
    S.IDs = C.Walk();
    for (const TKVRRecordID& ID : S.IDs)
        if (S.Pages.empty() || S.Pages.back() != ID.PageNo) S.Pages.push_back(ID.PageNo);
    EXPECT_EQ(S.Pages.size(), L.Middle ? 3u : 1u);
    EXPECT_EQ(W.Database->DiskPageManager()->IsEncrypted(), !Password.Password.empty());
    const std::int32_t Damaged = S.Pages[L.Middle ? 1 : 0];
    S.PageOffset = W.Database->DiskPageManager()->GetPageOffset(Damaged);
    S.TableID = C.Table().DiskRecords()->TableID();
    return S;
}

// The records of Stored on the damaged page.
std::vector<TKVRRecordID> OnPage(const TStored& S, std::int32_t PageNo) {
    std::vector<TKVRRecordID> Out;
    for (const TKVRRecordID& ID : S.IDs)
        if (ID.PageNo == PageNo) Out.push_back(ID);
    return Out;
}

TEST(KVRDiskPageHeaderChecks, ARecordPageWhoseHeaderContradictsItsTableRaisesTheDamageCode) {
    const TLayout Layouts[] = {
        {"the only record page", 8, false},
        {"the middle one of three record pages", 200, true},
    };
    const TDamage Damages[] = {
        {"its owner made 0", OwnerOffset, 0, 4, false, errRecordMapForeignPage},
        {"its owner made another table's", OwnerOffset, 0, 4, true, errRecordMapForeignPage},
        {"its type made a BLOB page's", TypeOffset, ptTableBlob, 2, false, errPageInvalidType},
        {"its type made an index page's", TypeOffset, ptTableIndex, 2, false, errPageInvalidType},
    };
    for (const bool Encrypted : {false, true}) {
        for (const TLayout& L : Layouts) {
            for (const TDamage& D : Damages) {
                SCOPED_TRACE(std::string(Encrypted ? "encrypted: " : "plain: ") + L.What + ", " + D.What);
                disktest::TempDir Dir;
                const std::string File = Dir.File("damaged.kvr");
                const TKVRPassword Password = Encrypted ? TKVRPassword("a secret", 1) : TKVRPassword();
                const TStored S = MakeTable(File, Password, L);
                const std::int32_t PageNo = S.Pages[L.Middle ? 1 : 0];

                std::string Bytes = disktest::ReadAll(File);
                auto* Header = reinterpret_cast<std::uint8_t*>(Bytes.data() + S.PageOffset);
                ASSERT_EQ(LoadLE16(Header + TypeOffset), ptTableRecord);
                ASSERT_EQ(static_cast<std::int32_t>(LoadLE32(Header + OwnerOffset)), S.TableID);
                const std::uint32_t Value = D.OtherTable ? std::uint32_t(S.TableID + 1) : D.Value;
                if (D.Size == 4)
                    StoreLE32(Header + D.Offset, Value);
                else
                    StoreLE16(Header + D.Offset, static_cast<std::uint16_t>(Value));
                disktest::WriteAll(File, Bytes);

                TDiskWorld W(File, false, false, Password);
                TDiskCursor& C = W.Open("T");
                EXPECT_EQ(C.Table().GetRecordCount(C), Rows);
                std::size_t Read = 0;
                EXPECT_EQ(CodeOf([&] { Read = C.Walk(true).size(); }), D.Code) << "forward: " << Read << " rows";
                EXPECT_EQ(CodeOf([&] { Read = C.Walk(false).size(); }), D.Code) << "backward: " << Read << " rows";
                for (const TKVRRecordID& ID : OnPage(S, PageNo)) {
                    bool Found = false;
                    EXPECT_EQ(CodeOf([&] { Found = C.ReadRow(ID); }), D.Code) << "re-read of slot " << ID.SlotNo;
                }
                // The other pages' records still read.
                for (const TKVRRecordID& ID : S.IDs) {
                    if (ID.PageNo != PageNo) {
                        EXPECT_TRUE(C.ReadRow(ID));
                    }
                }
                if (!L.Middle) {
                    // The only page has free slots: the insert goes there and meets the damage.
                    C.Clear();
                    C.SetInt("ID", Rows + 1);
                    C.SetText("NAME", "more");
                    bool Inserted = true;
                    EXPECT_EQ(CodeOf([&] { Inserted = C.InsertRow(); }), D.Code);
                    EXPECT_EQ(C.Table().GetRecordCount(C), Rows);
                }
            }
        }
    }
}

// The record map's pages are B-tree pages of the table: one whose type is changed is refused by its type
// (20153) in either kind of file, so the walk never reads the table short.
TEST(KVRDiskPageHeaderChecks, ARecordMapPageOfAnotherTypeRaisesTheDamageCode) {
    for (const bool Encrypted : {false, true}) {
        SCOPED_TRACE(Encrypted ? "encrypted" : "plain");
        disktest::TempDir Dir;
        const std::string File = Dir.File("map.kvr");
        const TKVRPassword Password = Encrypted ? TKVRPassword("a secret", 1) : TKVRPassword();
        std::int64_t RootOffset = 0;
        {
            TDiskWorld W(File, true, false, Password);
            TDiskCursor& C = W.Create("T", TFields(8).Defs);
            for (std::int32_t Key = 1; Key <= Rows; ++Key) {
                C.Clear();
                C.SetInt("ID", Key);
                EXPECT_TRUE(C.InsertRow());
            }
            RootOffset = W.Database->DiskPageManager()->GetPageOffset(
                C.Table().DiskRecords()->RecordPageIndex().RootPageNo());
        }
        std::string Bytes = disktest::ReadAll(File);
        auto* Header = reinterpret_cast<std::uint8_t*>(Bytes.data() + RootOffset);
        ASSERT_EQ(LoadLE16(Header + TypeOffset), ptTableIndex);
        StoreLE16(Header + TypeOffset, ptTableRecord);
        disktest::WriteAll(File, Bytes);
        TDiskWorld W(File, false, false, Password);
        TDiskCursor& C = W.Open("T");
        EXPECT_EQ(CodeOf([&] { C.Walk(true); }), errPageInvalidType);
        EXPECT_EQ(CodeOf([&] { C.Walk(false); }), errPageInvalidType);
    }
}

// The same file without an edit reads every row in both directions and takes one more: the checks cost
// nothing to a sound table.
TEST(KVRDiskPageHeaderChecks, ASoundTableReadsWhole) {
    for (const bool Encrypted : {false, true}) {
        SCOPED_TRACE(Encrypted ? "encrypted" : "plain");
        disktest::TempDir Dir;
        const std::string File = Dir.File("sound.kvr");
        const TKVRPassword Password = Encrypted ? TKVRPassword("a secret", 1) : TKVRPassword();
        const TStored S = MakeTable(File, Password, {"three pages", 200, true});
        TDiskWorld W(File, false, false, Password);
        TDiskCursor& C = W.Open("T");
        EXPECT_EQ(C.Walk(true), S.IDs);
        EXPECT_EQ(C.Walk(false), S.IDs);
        C.Clear();
        C.SetInt("ID", Rows + 1);
        C.SetText("NAME", "more");
        EXPECT_TRUE(C.InsertRow());
        EXPECT_EQ(C.Walk(true).size(), std::size_t(Rows + 1));
    }
}

}  // namespace
