// Damaged Paradox files: copies of the sample tables with bytes changed, the header check and the memo-file
// reader over bytes in memory. Each damage fails with its code and names the file; none crashes (the tests
// run under the address and undefined-behaviour sanitizers).
#include "host/bde/ParadoxFormat.h"
#include "host/bde/ParadoxMemo.h"
#include "host/bde/ParadoxTable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/HostErrors.h"
#include "host/HostNativeErrors.h"
#include "tests/bde/ParadoxTestSupport.h"

namespace {

using namespace host;
using namespace pxtest;
namespace fs = std::filesystem;


// A table's files copied into a scratch folder, changed in memory, then written.
struct TDamagedCopy {
    // The scratch folder the damaged files are written into; the table under test is later pointed
    // at its Path(), so it opens these copies and never the shared samples.
    TScratch Dir;
    // Whole-file bytes held in memory so that a case's Damage can change any offset before Write;
    // Mb stays empty when no memo file was named.
    std::string Db, Mb;
    // File names inside the scratch folder, kept as in the samples because the table finds its
    // memo file by that name; an empty MbName means no memo file is written at all.
    std::string DbName, MbName;

    // Reads Samples/Folder/Table and, when a memo name is given, Samples/Folder/Memo, so every
    // copy starts as the sample bytes.
    TDamagedCopy(const std::string& Folder, const std::string& Table, const std::string& Memo = "") {
        DbName = Table;
        Db = ReadBytes(Samples + "/" + Folder + "/" + Table);
        // Leaving the memo out is how the missing-memo cases arise: the .db still calls for a memo
        // file, but none reaches the folder.
        if (!Memo.empty()) {
            MbName = Memo;
            Mb = ReadBytes(Samples + "/" + Folder + "/" + Memo);
        }
    }
    // Must run after Damage and before the table opens; it can run again on the same folder, which
    // the refresh test uses to change the file under an open table.
    void Write() const {
        WriteBytes(Dir / DbName, Db);
        // With no memo named, nothing is written for it, so a memo file is absent rather than
        // empty.
        if (!MbName.empty()) WriteBytes(Dir / MbName, Mb);
    }
};

// memo.db: record 1 lies at 2048 + 6; its MEMO field after the 4-byte Id: 240 leader bytes, then the u32
// offset | index (0x103F: block 0x1000, entry 0x3F), the u32 length (555) and the u16 modification number.
constexpr std::size_t MemoField = 2048 + 6 + 4;
// 240 leader bytes push the reference to 2058 + 240 = 2298, so the field is 240 + 4 + 4 + 2 = 250
// bytes long.
constexpr std::size_t MemoRef = MemoField + 240;
// Entry 0x3F of the block at 0x1000: the entry table starts 12 bytes into the block with 5 bytes
// per entry, so 0x1000 + 12 + 315 = 0x1147; byte 0 there is the data's offset in 16-byte units and
// byte 4 the count of bytes in the last chunk.
constexpr std::size_t MemoEntry = 0x1000 + 12 + 5 * 0x3F;   // in memo.mb

// ---- opening a damaged table ---------------------------------------------------------------------------------

struct TOpenCase {
    // Shown by SCOPED_TRACE, so a failing check names the damage it came from.
    const char* Name;
    // Sample subfolder under Samples that the table and memo files are copied from.
    const char* Folder;
    const char* Table;
    const char* Memo;   // copied too when not empty
    // Changes the copy's in-memory bytes; an empty lambda leaves the sample whole, so only a
    // missing file remains.
    std::function<void(TDamagedCopy&)> Damage;
    // The native error code Open must raise for this damage.
    std::int32_t Code;
};

// Every case must make Open raise an ENativeError with its expected code and the full path of the
// damaged file, leave the table inactive, and make reading the key fail too.
TEST(ParadoxDamage, OpeningFailsWithTheCauseAndTheFile) {
    // Header offsets as the cases and HeaderCheckDirectly use them: 0x00 record size, 0x02 header
    // size, 0x04 file type, 0x05 block size in KB, 0x06 record count, 0x0C data blocks, 0x0E first
    // block, 0x21 field count, 0x23 key fields, 0x39 file version, 0x6A code page, and from 0x78
    // one type byte and one size byte per field, so 0x78 + 2 and 0x78 + 3 are long.db's second
    // field.
    const TOpenCase Cases[] = {
        {"header cut short of its fixed part", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db.resize(0x40); },
         errParadoxDamaged},
        {"header cut inside the field list", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db.resize(0x79); },
         errParadoxDamaged},
        {"header cut before its end", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db.resize(1000); },
         errParadoxDamaged},
        {"empty file", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db.clear(); }, errParadoxDamaged},
        {"record size not the sum of the field sizes", "fields", "long.db", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 0x00, 9); }, errParadoxDamaged},
        {"record size zero", "fields", "long.db", "", [](TDamagedCopy& C) { PutU16(C.Db, 0x00, 0); },
         errParadoxDamaged},
        {"data blocks beyond the end of the file", "fields", "long.db", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 0x0C, 5); }, errParadoxDamaged},
        {"the data block cut", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db.resize(2048 + 100); },
         errParadoxDamaged},
        {"more records than the blocks hold", "fields", "long.db", "",
         [](TDamagedCopy& C) { PutU32(C.Db, 0x06, 1000); }, errParadoxDamaged},
        {"an unknown field type", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db[0x78 + 2] = 0x07; },
         errParadoxDamaged},
        {"field type 0", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db[0x78] = 0x00; }, errParadoxDamaged},
        {"a size its type cannot have", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db[0x78 + 3] = 2; },
         errParadoxDamaged},
        {"a memo without room for its leader", "fields", "memo.db", "memo.mb",
         [](TDamagedCopy& C) { C.Db[0x78 + 3] = 10; }, errParadoxDamaged},
        {"not a data file (file type 1)", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db[0x04] = 1; },
         errParadoxDamaged},
        {"an unknown file version", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db[0x39] = 0x0D; },
         errParadoxDamaged},
        {"file version 2", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db[0x39] = 0x02; }, errParadoxDamaged},
        {"a key longer than the table", "fields", "long.db", "", [](TDamagedCopy& C) { PutU16(C.Db, 0x23, 3); },
         errParadoxDamaged},
        {"no fields", "fields", "long.db", "", [](TDamagedCopy& C) { PutU16(C.Db, 0x21, 0); }, errParadoxDamaged},
        {"a field count beyond the header", "fields", "long.db", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 0x21, 0x7FFF); }, errParadoxDamaged},
        {"block size 0", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db[0x05] = 0; }, errParadoxDamaged},
        {"block size 33 KB", "fields", "long.db", "", [](TDamagedCopy& C) { C.Db[0x05] = 33; }, errParadoxDamaged},
        {"a header size smaller than its field list", "fields", "long.db", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 0x02, 0x78); }, errParadoxDamaged},
        {"a header size beyond the file", "fields", "long.db", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 0x02, 0xF000); }, errParadoxDamaged},
        // The chain of data blocks is checked before pxlib walks it (pxlib frees its block list twice when a
        // block it follows lies outside the file), and a block's count of bytes in use is checked before pxlib
        // hands over bytes past the block's end as records.
        {"a next block outside the file", "db", "ORDERS.DB", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 2048, 0x7FFF); }, errParadoxDamaged},
        {"a chain that meets a block twice", "db", "ORDERS.DB", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 2048 + 2048, 1); }, errParadoxDamaged},
        {"a first block outside the file", "db", "ORDERS.DB", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 0x0E, 9); }, errParadoxDamaged},
        {"a block using more bytes than it holds", "db", "ORDERS.DB", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 2048 + 4, 1917 + 5 * 71); }, errParadoxDamaged},
        {"a block using bytes that are no whole record", "db", "ORDERS.DB", "",
         [](TDamagedCopy& C) { PutU16(C.Db, 2048 + 4, 1917 - 1); }, errParadoxDamaged},
        {"blocks holding more records than the header counts", "fields", "long.db", "",
         [](TDamagedCopy& C) { PutU32(C.Db, 0x06, 2); }, errParadoxDamaged},
        {"code page 0", "fields", "long.db", "", [](TDamagedCopy& C) { PutU16(C.Db, 0x6A, 0); }, errParadoxCodePage},
        {"an unknown code page", "fields", "long.db", "", [](TDamagedCopy& C) { PutU16(C.Db, 0x6A, 4242); },
         errParadoxCodePage},
        {"a missing memo file", "fields", "memo.db", "", [](TDamagedCopy&) {}, errParadoxNoMemoFile},
        {"a memo file that is not one", "fields", "memo.db", "memo.mb", [](TDamagedCopy& C) { C.Mb[0] = 2; },
         errParadoxOpen},
        {"an empty memo file", "fields", "memo.db", "memo.mb", [](TDamagedCopy& C) { C.Mb.clear(); },
         errParadoxOpen},
        {"a graphic without its memo file", "fields", "graphic240.db", "", [](TDamagedCopy&) {},
         errParadoxNoMemoFile},
    };
    // Each case builds its own copy and its own table, so damage from one case never reaches the
    // next.
    for (const TOpenCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // An empty Memo string copies no memo file, which gives the missing-memo cases.
        TDamagedCopy Copy(C.Folder, C.Table, C.Memo);
        C.Damage(Copy);
        Copy.Write();
        TParadoxTable T(nullptr);
        T.SetDatabaseName(Copy.Dir.Path());
        T.SetTableName(C.Table);
        // Open has to throw; getting past it records a failure while the loop goes on to the next
        // case.
        try {
            T.Open();
            ADD_FAILURE() << "opened";
        } catch (const ENativeError& E) {
            EXPECT_EQ(E.NativeError(), C.Code) << E.what();
            // The message must hold the joined folder and table path, not only the table name, so
            // a user can find the damaged file.
            EXPECT_NE(std::string(E.what()).find(Copy.Dir / C.Table), std::string::npos) << E.what();
        }
        // A failed open must not leave the table half active.
        EXPECT_FALSE(T.Active());
        // The key cannot be read either, and the failure says so rather than giving no key.
        TParadoxTable Closed(nullptr);
        Closed.SetDatabaseName(Copy.Dir.Path());
        Closed.SetTableName(C.Table);
        EXPECT_THROW(Closed.IndexDefs().Update(), ENativeError);
    }
}

// With the table absent from an empty folder, Open must raise errParadoxTableMissing and name both
// the table and the folder it looked in.
TEST(ParadoxDamage, AMissingTableNamesTableAndFolder) {
    // A new scratch folder with nothing copied into it, so no table file can be found.
    TScratch Dir;
    TParadoxTable T(nullptr);
    T.SetDatabaseName(Dir.Path());
    T.SetTableName("Orders.DB");
    try {
        T.Open();
        ADD_FAILURE() << "opened";
    } catch (const ENativeError& E) {
        EXPECT_EQ(E.NativeError(), errParadoxTableMissing);
        // The table name is checked as given, "Orders.DB".
        EXPECT_NE(std::string(E.what()).find("Orders.DB"), std::string::npos) << E.what();
        EXPECT_NE(std::string(E.what()).find(Dir.Path()), std::string::npos) << E.what();
    }
}

// ---- reading a BLOB that cannot be read whole ----------------------------------------------------------------

struct TBlobCase {
    // Shown by SCOPED_TRACE to name the damage of a failing check.
    const char* Name;
    const char* Table;
    const char* Memo;
    // The BLOB field read from record 1, and expected inside quotes in the error text.
    const char* Field;
    // Changes the .db, the .mb or both; every case leaves the header sound, so the table still
    // opens.
    std::function<void(TDamagedCopy&)> Damage;
};

// A BLOB value whose bytes cannot be read whole must raise errParadoxFieldRead naming the field,
// record 1 and the file, whichever of three ways reads it, and must not stop the other records
// from reading.
TEST(ParadoxDamage, ABlobThatCannotBeReadWholeRaisesNamingTableRecordAndField) {
    // References are written as in the MemoRef comment: the low byte is the entry index and the
    // rest the block offset, so 0x183F points at 0x1800, which is not a 4 KB block start, and
    // 0x0000003F points into the header block; a type 02 block keeps its type at 0x1000, its chunk
    // count at 0x1001 and its length at 0x1003.
    const TBlobCase Cases[] = {
        {"memo file cut inside the block", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { C.Mb.resize(0x1000 + 400); }},
        {"memo file cut at the block's start", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { C.Mb.resize(0x1000 + 2); }},
        {"memo file cut to its header", "memo.db", "memo.mb", "MEMO", [](TDamagedCopy& C) { C.Mb.resize(0x1000); }},
        {"a pointer into the header block", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { PutU32(C.Db, MemoRef, 0x0000003F); }},
        {"a pointer to the header block's middle", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { PutU32(C.Db, MemoRef, 0x00000800 | 0xFF); }},
        {"a pointer off the block boundaries", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { PutU32(C.Db, MemoRef, 0x0000183F); }},
        {"a pointer beyond the file", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { PutU32(C.Db, MemoRef, 0x7FFFF03F); }},
        {"an entry not in use (last chunk 0)", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { C.Mb[MemoEntry + 4] = 0; }},
        {"an entry not in use (offset 0)", "memo.db", "memo.mb", "MEMO", [](TDamagedCopy& C) { C.Mb[MemoEntry] = 0; }},
        {"an entry pointing into the entry table", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { C.Mb[MemoEntry] = 1; }},
        {"an entry of 65", "memo.db", "memo.mb", "MEMO", [](TDamagedCopy& C) { C.Db[MemoRef] = 0x40; }},
        {"a length other than the block's", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { PutU32(C.Db, MemoRef + 4, 556); }},
        {"a block of another type", "memo.db", "memo.mb", "MEMO", [](TDamagedCopy& C) { C.Mb[0x1000] = 4; }},
        {"a leader that is not the memo's start", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { C.Db[MemoField + 100] = 'X'; }},
        {"a length beyond the leader with no block", "memo.db", "memo.mb", "MEMO",
         [](TDamagedCopy& C) { PutU32(C.Db, MemoRef, 0); }},
        {"a picture cut short", "graphic240.db", "graphic240.mb", "Graph",
         [](TDamagedCopy& C) { C.Mb.resize(0x1000 + 9 + 5000); }},
        {"a picture's block length other than the record's", "graphic240.db", "graphic240.mb", "Graph",
         [](TDamagedCopy& C) { PutU32(C.Mb, 0x1000 + 3, 20085); }},
        {"a picture's block of one chunk", "graphic240.db", "graphic240.mb", "Graph",
         [](TDamagedCopy& C) { PutU16(C.Mb, 0x1001, 1); }},
        {"a picture pointing at a type 03 block", "graphic240.db", "graphic240.mb", "Graph",
         [](TDamagedCopy& C) { C.Mb[0x1000] = 3; }},
    };
    // Each case gets its own copy and table, opened fresh.
    for (const TBlobCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Only memo.db has a second record whose memo can be checked after the damaged first one.
        const bool IsMemo = std::string(C.Table) == "memo.db";
        TDamagedCopy Copy("fields", C.Table, C.Memo);
        C.Damage(Copy);
        Copy.Write();
        TParadoxTable T(nullptr);
        T.SetDatabaseName(Copy.Dir.Path());
        T.SetTableName(C.Table);
        // The damage must pass Open unseen and surface only when the value is read; ASSERT stops
        // the whole test on failure, not only this case.
        ASSERT_NO_THROW(T.Open());
        T.First();
        TField& F = T.FieldByName(C.Field);
        // The null check must not read the BLOB, or it would raise here instead of inside the try
        // below.
        EXPECT_FALSE(F.IsNull());   // the field has a value, which cannot be read
        // Three separate paths to the bytes (a blob stream, ReadBlob and GetAsString); each has to
        // fail in the same way, not only the first one tried.
        for (int Way = 0; Way < 3; ++Way) {
            try {
                if (Way == 0) T.CreateBlobStream(F, bmRead);
                // The fields named in the cases are BLOB fields, which this cast relies on.
                if (Way == 1) static_cast<TBlobField&>(F).ReadBlob();
                if (Way == 2) F.GetAsString();
                ADD_FAILURE() << "read, way " << Way;
            } catch (const ENativeError& E) {
                const std::string Text = E.what();
                EXPECT_EQ(E.NativeError(), errParadoxFieldRead) << Text;
                // The field name must appear in quotes, e.g. 'MEMO'.
                EXPECT_NE(Text.find(std::string("'") + C.Field + "'"), std::string::npos) << Text;
                // Records are numbered from 1 in the message; the damaged value is always the
                // first record's.
                EXPECT_NE(Text.find("record 1"), std::string::npos) << Text;
                EXPECT_NE(Text.find(Copy.Dir / C.Table), std::string::npos) << Text;
            }
        }
        // Moving on with Next must still work after the failed reads.
        if (IsMemo) {
            // The other record, held in its leader, still reads.
            T.Next();
            EXPECT_EQ(T.FieldByName("MEMO").GetAsString(), "01234567890\n");
        }
    }
}

// A record the header counts but the data blocks do not hold must make the move onto it raise
// errParadoxRecordRead naming the record and file, while records that are held read normally.
TEST(ParadoxDamage, ARecordTheBlocksDoNotHoldRaisesOnTheMoveOntoIt) {
    // long.db's only data block says it holds one record (offset of its last record 0) where the header
    // counts three.
    TDamagedCopy Copy("fields", "long.db");
    // At 2048 + 4 the single data block stores the offset of its last record; 0 leaves room for
    // just one.
    PutU16(Copy.Db, 2048 + 4, 0);
    Copy.Write();
    TParadoxTable T(nullptr);
    T.SetDatabaseName(Copy.Dir.Path());
    T.SetTableName("long.db");
    T.Open();
    // The count comes from the header's 3, not from what the blocks hold, so the table still
    // reports three records.
    EXPECT_EQ(T.RecordCount(), 3);
    T.First();
    // Record 1 lies in the block and reads normally.
    EXPECT_EQ(T.FieldByName("LONG").GetAsInteger(), 1);
    try {
        // Next, going to record 2, must raise instead of showing bytes past the block's records.
        T.Next();
        ADD_FAILURE() << "moved onto record " << T.RecNo();
    } catch (const ENativeError& E) {
        EXPECT_EQ(E.NativeError(), errParadoxRecordRead) << E.what();
        EXPECT_NE(std::string(E.what()).find("record 2"), std::string::npos) << E.what();
        EXPECT_NE(std::string(E.what()).find(Copy.Dir / "long.db"), std::string::npos) << E.what();
    }
    try {
        // Jumping straight to record 3 by number fails the same way as stepping to it.
        T.SetRecNo(3);
        ADD_FAILURE() << "moved onto record 3";
    } catch (const ENativeError& E) {
        EXPECT_EQ(E.NativeError(), errParadoxRecordRead) << E.what();
        EXPECT_NE(std::string(E.what()).find("record 3"), std::string::npos) << E.what();
    }
    // A four-byte bookmark carrying the integer 1 in the machine's byte order must be judged
    // invalid; an exception from BookmarkValid would fail the test.
    TBookmark B(4);
    const std::int32_t Index = 1;
    std::memcpy(B.data(), &Index, 4);
    EXPECT_FALSE(T.BookmarkValid(B));
}

// An unknown BCD sign byte must make reading that field raise errParadoxFieldRead with "'A' of
// record 1", and leave the record's other fields readable.
TEST(ParadoxDamage, ABcdValueOfAnUnknownSignFailsItsRead) {
    // bcd.db's first value (field A of record 1) given the sign byte 0xFF, which no BCD value has: the read
    // raises, naming the field, and takes no memory it keeps (the leak check would see it).
    TDamagedCopy Copy("fields", "bcd.db");
    // The first record's bytes start 6 bytes into the data block at 2048, so this is the first
    // byte of field A.
    Copy.Db[2048 + 6] = '\xFF';
    Copy.Write();
    TParadoxTable T(nullptr);
    T.SetDatabaseName(Copy.Dir.Path());
    T.SetTableName("bcd.db");
    T.Open();
    T.First();
    try {
        // Asking for the value as a float is what decodes the BCD bytes, so the bad sign is found
        // here.
        T.FieldByName("A").GetAsFloat();
        ADD_FAILURE() << "read a value";
    } catch (const ENativeError& E) {
        EXPECT_EQ(E.NativeError(), errParadoxFieldRead);
        EXPECT_NE(std::string(E.what()).find("'A' of record 1"), std::string::npos) << E.what();
    }
    // Field B of the same record still decodes, so the failure stays with field A.
    EXPECT_EQ(T.FieldByName("B").GetAsFloat(), 1.0);
}

// A table whose file turns bad while it is open must fail Refresh with errParadoxDamaged naming
// the file, and keep the three records it had already read.
TEST(ParadoxDamage, RefreshOntoAFileThatNoLongerFailsCleanly) {
    // The file replaced by a damaged one while open: the refresh raises, naming the file, and the records read
    // before stay (an import that passes over a failed refresh still copies them).
    TDamagedCopy Copy("fields", "long.db");
    // The undamaged copy is written first, so Open succeeds.
    Copy.Write();
    TParadoxTable T(nullptr);
    T.SetDatabaseName(Copy.Dir.Path());
    T.SetTableName("long.db");
    T.Open();
    T.First();
    // A record size of 9 where long.db's fields sum to 8, written over the file the open table
    // uses.
    PutU16(Copy.Db, 0x00, 9);
    Copy.Write();
    try {
        // Refresh rereads the file, so the bad record size is caught here.
        T.Refresh();
        ADD_FAILURE() << "refreshed";
    } catch (const ENativeError& E) {
        EXPECT_EQ(E.NativeError(), errParadoxDamaged);
        EXPECT_NE(std::string(E.what()).find(Copy.Dir / "long.db"), std::string::npos) << E.what();
    }
    // After the failed refresh the table is still usable: the first record and the old count of
    // three remain.
    T.First();
    EXPECT_EQ(T.FieldByName("LONG").GetAsInteger(), 1);
    EXPECT_EQ(T.RecordCount(), 3);
    // Closing after a failed refresh must not throw.
    T.Close();
}

// A refresh onto a file replaced by a table of another structure (longer records) is refused before anything
// is read into the buffers made for the old one, and the records read at open stay shown.
TEST(ParadoxDamage, RefreshOntoATableOfAnotherStructure) {
    // The table is copied under a name of its own, t.db, so the file can be overwritten later with
    // a different table of that same name.
    TScratch Dir;
    fs::copy_file(Samples + "/fields/long.db", Dir / "t.db");
    TParadoxTable T(nullptr);
    T.SetDatabaseName(Dir.Path());
    T.SetTableName("t.db");
    T.Open();
    T.First();
    // The file under the open table is replaced in place by a table of another structure.
    fs::copy_file(Samples + "/db/AREACODE.DB", Dir / "t.db", fs::copy_options::overwrite_existing);
    try {
        T.Refresh();
        ADD_FAILURE() << "refreshed onto another structure";
    } catch (const ENativeError& E) {
        // This is errParadoxChanged, not errParadoxDamaged: the new file is sound but does not
        // match what was opened.
        EXPECT_EQ(E.NativeError(), errParadoxChanged);
        EXPECT_NE(std::string(E.what()).find("t.db"), std::string::npos) << E.what();
    }
    std::vector<std::string> Values;
    // Reads every record left after the failed refresh; a blank LONG value reads as an empty
    // string.
    for (T.First(); !T.Eof(); T.Next()) Values.push_back(T.FieldByName("LONG").GetAsString());
    // The three records read at open, the third of them blank.
    EXPECT_EQ(Values, (std::vector<std::string>{"1", "2", ""}));
    T.Close();
}

// ---- the memo reader over bytes in memory ----------------------------------------------------------------------

// A memo file of three 4 KB blocks: the header block; a type 03 block at 0x1000 whose entry 5 holds 20 bytes
// at +0x200 ("ABCDEFGHIJKLMNOPQRST"); a type 02 block at 0x2000 holding 30 bytes.
std::string MemoFile() {
    // 0x3000 zero bytes give three 4 KB blocks; every byte not set below stays 0, which leaves
    // entries other than 5 unused.
    std::string M(0x3000, '\0');
    M[0x0000] = 0;    // header block
    M[0x0001] = 1;
    M[0x1000] = 3;    // sub-allocated block, one chunk
    M[0x1001] = 1;
    // Entry 5 of the block at 0x1000: 12 bytes of block header, then 5 bytes per entry, so 0x1000
    // + 12 + 25 = 0x1025.
    const std::size_t E = 0x1000 + 12 + 5 * 5;
    M[E + 0] = 0x20;  // data at 0x20 * 16 = 0x200
    M[E + 1] = 2;     // two 16-byte chunks
    M[E + 2] = 1;     // modification number
    M[E + 4] = 4;     // 4 bytes in the last chunk: 20 bytes
    // The entry's offset is counted from its block's start, so 0x1000 + 0x200 = 0x1200.
    M.replace(0x1200, 20, "ABCDEFGHIJKLMNOPQRST");
    M[0x2000] = 2;    // single BLOB block, one chunk
    M[0x2001] = 1;
    // The type 02 block's header is 9 bytes: type, a u16 chunk count at 0x2001, this u32 length at
    // 0x2003 and a modification number at 0x2007, so its data begins at 0x2009.
    PutU32(M, 0x2003, 30);
    M[0x2007] = 1;
    M.replace(0x2009, 30, "0123456789abcdefghijklmnopqrst");
    return M;
}

// A BLOB field of 4 leader bytes: leader, u32 offset | index, u32 length, u16 modification number.
std::string Field(std::string Leader, std::uint32_t Ref, std::uint32_t Length) {
    // The leader is padded with zero bytes or cut to 4 bytes; a leader shorter than 4 bytes ends
    // at its first zero.
    Leader.resize(4, '\0');
    // 4 leader bytes and 10 zeroed bytes: the reference at 4, the length at 8 and the u16
    // modification number at 12, 14 bytes in all.
    std::string F = Leader + std::string(10, '\0');
    // The reference's low byte is the entry index: 0x1005 is entry 5 of the block at 0x1000, 0xFF
    // (as in 0x20FF) names a whole type 02 block, and 0 means the value lies entirely in the
    // leader.
    PutU32(F, 4, Ref);
    PutU32(F, 8, Length);
    F[12] = 1;
    return F;
}

// ReadPxBlob is run on the MemoFile bytes, each time with one change to the file and a hand-built
// field, and must either give the expected bytes or fail with an empty result and a reason that
// contains the expected words.
TEST(ParadoxDamage, MemoReaderBlockLevel) {
    struct TCase {
        const char* Name;
        std::function<void(std::string&)> Damage;   // of the memo file
        std::string Field;
        bool CheckLeader;
        const char* Data;   // nullptr: fails, Why containing Because
        // A substring the reason must contain; it is not checked when the read succeeds.
        const char* Because;
    };
    // The same entry 5 that MemoFile fills, at 0x1025.
    const std::size_t E5 = 0x1000 + 12 + 25;
    const auto None = [](std::string&) {};
    // Worked failures: entry 6 (0x1006) is all zeros, so it is not in use; a last chunk of 17
    // bytes cannot be, so it fails the same way; setting byte 0 of entry 5 to 1 puts its data 16
    // bytes into the block, inside the entry table; and indexes 64 and 254 are beyond what the
    // reader accepts.
    const TCase Cases[] = {
        {"an entry of a type 03 block", None, Field("ABCD", 0x1005, 20), true, "ABCDEFGHIJKLMNOPQRST", ""},
        {"a type 02 block", None, Field("0123", 0x20FF, 30), true, "0123456789abcdefghijklmnopqrst", ""},
        {"held in the leader", None, Field("ABC", 0, 3), true, "ABC", ""},
        {"a length short of the leader's text", None, Field("ABCD", 0, 3), true, nullptr, "leader holds more"},
        {"a zero length behind a leader's text", None, Field("ABCD", 0, 0), true, nullptr, "leader holds more"},
        {"the whole leader", None, Field("ABCD", 0, 4), true, "ABCD", ""},
        {"an empty value in the leader", None, Field("", 0, 0), true, "", ""},
        {"an entry whose last chunk is full", [E5](std::string& M) { M[E5 + 4] = 16; },
         Field("ABCD", 0x1005, 32), true, nullptr, nullptr},   // set below: 32 bytes from 0x1200
        {"a length beyond the leader", None, Field("ABCD", 0, 5), true, nullptr, "leader"},
        {"an index with offset 0", None, Field("ABCD", 0x05, 20), true, nullptr, "header block"},
        {"the header block", None, Field("ABCD", 0x08FF, 20), true, nullptr, "header block"},
        {"off the block boundaries", None, Field("ABCD", 0x11FF, 30), true, nullptr, "outside"},
        {"beyond the file", None, Field("ABCD", 0x5005, 20), true, nullptr, "outside"},
        {"far beyond the file", None, Field("ABCD", 0xFFFFF0FF, 20), true, nullptr, "outside"},
        {"an entry of a type 02 block", None, Field("0123", 0x2005, 30), true, nullptr, "not 3"},
        {"a type 03 block read as type 02", None, Field("ABCD", 0x10FF, 20), true, nullptr, "not 2"},
        {"a free block", [](std::string& M) { M[0x2000] = 4; }, Field("0123", 0x20FF, 30), true, nullptr, "not 2"},
        {"entry 64", None, Field("ABCD", 0x1040, 20), true, nullptr, "64"},
        {"entry 254", None, Field("ABCD", 0x10FE, 20), true, nullptr, "64"},
        {"an entry not in use", None, Field("ABCD", 0x1006, 20), true, nullptr, "not in use"},
        {"an entry with no chunks", [E5](std::string& M) { M[E5 + 1] = 0; }, Field("ABCD", 0x1005, 4), true,
         nullptr, "not in use"},
        {"an entry whose last chunk has 17 bytes", [E5](std::string& M) { M[E5 + 4] = 17; },
         Field("ABCD", 0x1005, 33), true, nullptr, "not in use"},
        {"an entry in the entry table", [E5](std::string& M) { M[E5] = 1; }, Field("ABCD", 0x1005, 20), true,
         nullptr, "outside its block"},
        {"an entry past its block", [E5](std::string& M) { M[E5] = '\xFF'; }, Field("ABCD", 0x1005, 20), true,
         nullptr, "outside its block"},
        {"a length other than the entry's", None, Field("ABCD", 0x1005, 21), true, nullptr, "holds 20"},
        {"a length other than the block's", None, Field("0123", 0x20FF, 29), true, nullptr, "holds 30"},
        {"a type 02 block of no chunks", [](std::string& M) { M[0x2001] = 0; }, Field("0123", 0x20FF, 30), true,
         nullptr, "shorter"},
        {"a huge type 02 length", [](std::string& M) { PutU32(M, 0x2003, 0xFFFFFFFF); },
         Field("0123", 0x20FF, 0xFFFFFFFF), true, nullptr, "shorter"},
        {"a file ending inside the BLOB", [](std::string& M) { M.resize(0x2009 + 20); }, Field("0123", 0x20FF, 30),
         true, nullptr, "ends"},
        {"a file ending inside a type 02 header", [](std::string& M) { M.resize(0x2005); },
         Field("0123", 0x20FF, 30), true, nullptr, "ends"},
        {"a file ending at the block", [](std::string& M) { M.resize(0x2000); }, Field("0123", 0x20FF, 30), true,
         nullptr, "outside"},
        {"a file ending inside the entry table", [](std::string& M) { M.resize(0x1000 + 12 + 25 + 2); },
         Field("ABCD", 0x1005, 20), true, nullptr, "ends"},
        {"a file ending inside the entry's data", [](std::string& M) { M.resize(0x1200 + 10); },
         Field("ABCD", 0x1005, 20), true, nullptr, "ends"},
        {"a memo whose leader differs", None, Field("ABCX", 0x1005, 20), true, nullptr, "begin"},
        {"a BLOB whose leader differs (not compared)", None, Field("ABCX", 0x1005, 20), false,
         "ABCDEFGHIJKLMNOPQRST", ""},
        {"an empty file", [](std::string& M) { M.clear(); }, Field("ABCD", 0x1005, 20), true, nullptr, "outside"},
    };
    // Each case begins with a fresh MemoFile, so damage from one case never reaches the next.
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string Memo = MemoFile();
        C.Damage(Memo);
        // Data starts as "junk" so that a failed read has to clear it, not merely leave it
        // unchanged.
        std::string Data = "junk", Why;
        const auto* P = reinterpret_cast<const std::uint8_t*>(C.Field.data());
        // The 4 tells the reader how many leader bytes come before the reference, and CheckLeader
        // decides whether the leader must match the start of the value.
        const bool Ok = ReadPxBlob(Memo, P, 4, C.CheckLeader, Data, Why);
        // Full last chunk: two chunks of 16 bytes make 32, so the value is the 20 letters at
        // 0x1200 plus the 12 zero bytes after them, which cannot be written as a C string in the
        // table.
        if (std::string(C.Name) == "an entry whose last chunk is full") {
            ASSERT_TRUE(Ok) << Why;
            EXPECT_EQ(Data, Memo.substr(0x1200, 32));
            continue;
        }
        // Success means Ok and exactly the expected bytes; failure means not Ok, empty Data and a
        // reason containing Because.
        if (C.Data) {
            ASSERT_TRUE(Ok) << Why;
            EXPECT_EQ(Data, C.Data);
        } else {
            EXPECT_FALSE(Ok);
            EXPECT_TRUE(Data.empty());
            EXPECT_NE(Why.find(C.Because), std::string::npos) << Why;
        }
    }
}

// TPxMemoFile, opened on a file holding the MemoFile bytes, must return the same result, data and
// reason as ReadPxBlob on those bytes, and it must refuse reads once closed and refuse to open
// files that are no memo file.
TEST(ParadoxDamage, MemoFileOpenAndReadAgreeWithTheReaderInMemory) {
    TScratch Dir;
    const std::string Memo = MemoFile();
    WriteBytes(Dir / "x.mb", Memo);
    TPxMemoFile F;
    std::string Why;
    // ASSERT because the reads below need the open file.
    ASSERT_TRUE(F.Open(Dir / "x.mb", Why)) << Why;
    // A mix of results: an entry, a type 02 block and a leader-held value that read, and an unused
    // entry and a block beyond the file that fail, so both outcomes and their reasons are
    // compared.
    for (const std::string& Fd : {Field("ABCD", 0x1005, 20), Field("0123", 0x20FF, 30), Field("AB", 0, 2),
                                  Field("ABCD", 0x1006, 20), Field("ABCD", 0x5005, 20)}) {
        std::string A, B, WhyA, WhyB;
        const auto* P = reinterpret_cast<const std::uint8_t*>(Fd.data());
        // Both readers get the same field bytes and arguments; only the source differs, the file
        // on disk or the bytes in memory.
        EXPECT_EQ(F.Read(P, 4, true, A, WhyA), ReadPxBlob(Memo, P, 4, true, B, WhyB));
        EXPECT_EQ(A, B);
        EXPECT_EQ(WhyA, WhyB);
    }
    F.Close();
    std::string Data;
    const std::string Fd = Field("ABCD", 0x1005, 20);
    // Once Close has run, a read that passed before now fails.
    EXPECT_FALSE(F.Read(reinterpret_cast<const std::uint8_t*>(Fd.data()), 4, true, Data, Why));
    EXPECT_FALSE(F.Open(Dir / "missing.mb", Why));
    // 2 bytes, too short to hold any block header.
    WriteBytes(Dir / "short.mb", std::string(2, '\0'));
    EXPECT_FALSE(F.Open(Dir / "short.mb", Why));
    // Long enough, but its first byte, 2, is a block type other than the header block's 0.
    WriteBytes(Dir / "data.mb", std::string(4096, '\x02'));
    EXPECT_FALSE(F.Open(Dir / "data.mb", Why));
    // A failed Open leaves the object closed.
    EXPECT_FALSE(F.IsOpen());
}

// ---- the header check and the value decoding ------------------------------------------------------------------

TEST(ParadoxDamage, HeaderCheckDirectly) {
    // long.db is a 2048-byte header followed by one 2048-byte data block.
    const std::string Long = ReadBytes(Samples + "/fields/long.db");
    ASSERT_EQ(Long.size(), 4096u);
    TPxHeader H;
    std::string Why;
    // The second argument is the file's size, given apart from the bytes, so the check can judge
    // offsets against the whole file while seeing only its start.
    ASSERT_TRUE(CheckPxHeader(Long, 4096, H, Why)) << Why;
    EXPECT_EQ(H.RecordSize, 8);
    EXPECT_EQ(H.HeaderSize, 2048);
    EXPECT_EQ(H.FileType, 0);
    EXPECT_EQ(H.BlockSize, 2048);
    EXPECT_EQ(H.RecordCount, 3);
    EXPECT_EQ(H.DataBlocks, 1);
    EXPECT_EQ(H.KeyFields, 1);
    EXPECT_EQ(H.FileVersion, 0x0B);
    EXPECT_EQ(H.CodePage, 850);
    EXPECT_FALSE(H.Encrypted());
    EXPECT_EQ(H.NextAutoInc, 3);
    ASSERT_EQ(H.Fields.size(), 2u);
    EXPECT_EQ(H.Fields[0].Type, pxfAutoInc);
    EXPECT_EQ(H.Fields[1].Type, pxfLong);
    EXPECT_EQ(H.Fields[1].Offset, 4);
    EXPECT_EQ(H.Fields[1].Bytes, 4);
    EXPECT_FALSE(H.HasBlobs());
    EXPECT_EQ(PxTextCodePage(H), 850);

    // Only what the header needs is read: its bytes up to the field list's end and the file's size.
    EXPECT_TRUE(CheckPxHeader(std::string_view(Long).substr(0, 0x78 + 4), 4096, H, Why)) << Why;
    // 0x78 + 4 bytes hold both 2-byte field descriptors; one byte fewer cuts the second
    // descriptor.
    EXPECT_FALSE(CheckPxHeader(std::string_view(Long).substr(0, 0x78 + 3), 4096, H, Why));
    // 0x57 bytes stop short of the fixed header part.
    EXPECT_FALSE(CheckPxHeader(std::string_view(Long).substr(0, 0x57), 4096, H, Why));
    // Header 2048 plus one 2048-byte block needs 4096 bytes; a file size one byte short fails.
    EXPECT_FALSE(CheckPxHeader(Long, 4095, H, Why));   // the data block reaches past the end
    EXPECT_FALSE(CheckPxHeader(Long, 2047, H, Why));   // so does the header
    // A failed check gives a reason.
    EXPECT_FALSE(Why.empty());

    // A 3.x header: its field list at 0x58, its encryption at 0x25, no code page (437 for its text).
    std::string Old = Long;
    // File version 3 moves the field list to 0x58, so the two descriptors are written again there.
    Old[0x39] = 0x03;
    Old.replace(0x58, 4, "\x16\x04\x04\x04", 4);
    PutU32(Old, 0x25, 0);   // later versions keep 0xFF00FF00 there
    ASSERT_TRUE(CheckPxHeader(Old, 4096, H, Why)) << Why;
    // A 3.x header stores no code page, yet its text is read as 437.
    EXPECT_EQ(H.CodePage, 0);
    EXPECT_EQ(PxTextCodePage(H), 437);
    EXPECT_EQ(H.Fields[0].Type, pxfAutoInc);
    EXPECT_FALSE(H.Encrypted());
    // A nonzero value in the 3.x place is read back as the encryption value.
    PutU32(Old, 0x25, 0x12345678);
    ASSERT_TRUE(CheckPxHeader(Old, 4096, H, Why)) << Why;
    EXPECT_EQ(H.Encryption, 0x12345678u);
    // The 4.x and later place of the encryption.
    std::string Enc = Long;
    // For the later versions the encryption value is read from 0x5C, and any nonzero value there
    // makes Encrypted() true.
    PutU32(Enc, 0x5C, 0xDEADBEEF);
    ASSERT_TRUE(CheckPxHeader(Enc, 4096, H, Why)) << Why;
    EXPECT_TRUE(H.Encrypted());

    // A failed check leaves no half-filled header behind.
    std::string Bad = Long;
    // A record size of 9 against fields summing to 8 must fail, and the reason must name the
    // record size.
    PutU16(Bad, 0x00, 9);
    EXPECT_FALSE(CheckPxHeader(Bad, 4096, H, Why));
    EXPECT_NE(Why.find("record size"), std::string::npos) << Why;
}

// PxFieldBytes gives a field's size in record bytes, or 0 for a size its type cannot have or an
// unknown type; IsPxBlobType accepts only the BLOB types.
TEST(ParadoxDamage, FieldSizesOfEachType) {
    struct TCase {
        std::uint8_t Type, Size;
        int Bytes;
    };
    // Worked rules: Alpha and Bytes take their size as given, including 0; BCD always takes 17
    // bytes for a size 0 to 32 and 0 above that; a memo needs more than 10 bytes while BLOB and
    // formatted memo accept 10; OLE rejects 9.
    const TCase Cases[] = {
        {pxfAlpha, 1, 1},        {pxfAlpha, 255, 255},   {pxfAlpha, 0, 0},      {pxfBytes, 255, 255},
        {pxfBytes, 0, 0},        {pxfShort, 2, 2},       {pxfShort, 4, 0},      {pxfLogical, 1, 1},
        {pxfLogical, 2, 0},      {pxfDate, 4, 4},        {pxfLong, 4, 4},       {pxfTime, 4, 4},
        {pxfAutoInc, 4, 4},      {pxfLong, 8, 0},        {pxfCurrency, 8, 8},   {pxfNumber, 8, 8},
        {pxfTimestamp, 8, 8},    {pxfNumber, 4, 0},      {pxfBCD, 0, 17},       {pxfBCD, 32, 17},
        {pxfBCD, 33, 0},         {pxfMemo, 11, 11},      {pxfMemo, 10, 0},      {pxfMemo, 250, 250},
        {pxfBlob, 10, 10},       {pxfFmtMemo, 10, 10},   {pxfOle, 9, 0},        {pxfGraphic, 250, 250},
        {0x00, 4, 0},            {0x07, 4, 0},           {0x08, 4, 0},          {0x0A, 4, 0},
        {0x11, 4, 0},            {0x19, 4, 0},           {0xFF, 4, 0},
    };
    for (const TCase& C : Cases) EXPECT_EQ(PxFieldBytes(C.Type, C.Size), C.Bytes) << int(C.Type) << "/" << int(C.Size);
    // All 256 type codes are tried, and only 0x0C to 0x10 count as BLOB types.
    for (int T = 0; T < 256; ++T) {
        const bool Blob = T == 0x0C || T == 0x0D || T == 0x0E || T == 0x0F || T == 0x10;
        EXPECT_EQ(IsPxBlobType(static_cast<std::uint8_t>(T)), Blob) << T;
    }
}

TEST(ParadoxDamage, ValueDecodingAgreesWithPythonsEncoding) {
    // The bytes from Python: (v % 2**32 ^ 2**31).to_bytes(4, 'big'), and for doubles the big-endian bits of
    // struct.pack('>d', v) with the sign bit flipped (v >= 0) or every bit inverted (v < 0).
    const auto U = [](std::initializer_list<int> B) {
        static std::vector<std::uint8_t> Keep[64];
        static int Next = 0;
        auto& V = Keep[Next++ % 64];
        V.assign(B.begin(), B.end());
        return V.data();
    };
    // 0x80000001 with its top bit flipped is 0x00000001, or 1.
    EXPECT_EQ(DecodePxLong(U({0x80, 0, 0, 1})), 1);
    // 0x7FFFFFFF flipped gives 0xFFFFFFFF, which as a signed value is -1.
    EXPECT_EQ(DecodePxLong(U({0x7F, 0xFF, 0xFF, 0xFF})), -1);
    EXPECT_EQ(DecodePxLong(U({0x80, 0x0B, 0x3E, 0x77})), 736887);
    EXPECT_EQ(DecodePxLong(U({0xFF, 0xFF, 0xFF, 0xFF})), 2147483647);
    // 0x00000001 flipped gives 0x80000001, which is -2147483647.
    EXPECT_EQ(DecodePxLong(U({0x00, 0x00, 0x00, 0x01})), -2147483647);
    EXPECT_EQ(DecodePxShort(U({0x80, 0x07})), 7);
    EXPECT_EQ(DecodePxShort(U({0x7F, 0x9C})), -100);
    // A sign-flipped positive: 0xC00A... becomes 0x400A000000000000, which is 1.625 × 2 = 3.25.
    EXPECT_EQ(DecodePxDouble(U({0xC0, 0x0A, 0, 0, 0, 0, 0, 0})), 3.25);
    // A negative with every bit inverted: 0x3FF7FF...FF becomes 0xC008000000000000, which is -3.0.
    EXPECT_EQ(DecodePxDouble(U({0x3F, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), -3.0);
    EXPECT_EQ(DecodePxDouble(U({0x80, 0, 0, 0, 0, 0, 0, 0})), 0.0);
    EXPECT_EQ(DecodePxDouble(U({0xC2, 0xCC, 0xF9, 0x8A, 0xCB, 0x19, 0x34, 0x00})), 63716202001000.0);
    // Alpha text ends at its first zero byte or, failing that, at the field's size.
    EXPECT_EQ(DecodePxAlpha(U({'a', 'b', 0, 'c'}), 4), "ab");
    EXPECT_EQ(DecodePxAlpha(U({'a', 'b', 'c'}), 3), "abc");
    // A value is blank only when every one of its bytes is 0.
    EXPECT_TRUE(IsPxBlank(U({0, 0, 0, 0}), 4));
    EXPECT_FALSE(IsPxBlank(U({0, 0, 0, 1}), 4));
    // One leader byte 'x', then little-endian 0x0000103F (block offset 0x1000, entry 0x3F), length
    // 0x0000022B = 555 and modification number 0x0105.
    const TPxBlobRef R = DecodePxBlobRef(U({'x', 0x3F, 0x10, 0, 0, 0x2B, 0x02, 0, 0, 0x05, 0x01}), 1);
    EXPECT_EQ(R.Offset, 0x1000u);
    EXPECT_EQ(R.Index, 0x3F);
    EXPECT_EQ(R.Length, 555u);
    EXPECT_EQ(R.Modification, 0x0105);
}

}  // namespace
