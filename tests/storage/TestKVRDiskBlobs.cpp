// Disk BLOBs over a real database file: the page layouts against bytes a Python script computed
// (tests/data/diskblobs), shared-page IDs, the ambiguous ID 255 of older files, damaged references, page
// leaks over many values, cached values behind handles, and values taken from a local BLOB stream.

#include <gtest/gtest.h>
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/KVRLocalBLOBStream.h"
#include "engine/storage/disk/KVRDiskBlobs.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRRecordPages.h"
#include "tests/storage/DiskStoreTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace {

using disktest::CodeOf;
using Bytes = std::vector<std::uint8_t>;

// The session under which every test writes, reads and commits; only the constructor commits its
// storage setup under KVRSystemSessionID instead.
constexpr std::int32_t Session = 0;
// The table's fields.
constexpr std::int32_t FieldID = 0;    // INTEGER
// Field numbers in the order the constructor adds the fields. Most helpers default to FieldData,
// and the other BLOB-family fields serve as second and third values of one record.
constexpr std::int32_t FieldData = 1;  // BLOB
constexpr std::int32_t FieldNote = 2;  // MEMO
constexpr std::int32_t FieldWide = 3;  // WIDEMEMO

// Byte I of a value made with Seed; the fixture script makes the same bytes.
Bytes Pattern(std::int64_t N, std::int32_t Seed) {
    Bytes V(static_cast<std::size_t>(N));
    for (std::int64_t I = 0; I < N; ++I)
        V[static_cast<std::size_t>(I)] = static_cast<std::uint8_t>(7 * I + 13 * (I >> 8) + 5 * (I >> 16) + 101 * Seed);
    return V;
}

// Builds the cached form WriteBlob takes. StoredSize is the byte count of B, while BlockCount and
// UncompressedSize are passed through as given. An empty B leaves Data unallocated, which DataOf
// never touches because it stops on a StoredSize of 0.
TKVRCachedBlob Value(const Bytes& B, std::int32_t BlockCount, std::int64_t UncompressedSize) {
    TKVRCachedBlob C;
    C.BlockCount = BlockCount;
    C.UncompressedSize = UncompressedSize;
    C.StoredSize = static_cast<std::int64_t>(B.size());
    if (!B.empty()) {
        C.Data = TKVRMemBlock(C.StoredSize);
        std::memcpy(C.Data.Data(), B.data(), B.size());
    }
    return C;
}

// Copies exactly StoredSize bytes out of the value's block, so a block larger than the value adds
// nothing past the value's end.
Bytes DataOf(const TKVRCachedBlob& C) {
    if (C.StoredSize == 0) return {};
    return Bytes(C.Data.Data(), C.Data.Data() + C.StoredSize);
}

// Turns pairs of hex digits into bytes, e.g. "0aff" into {0x0a, 0xff}; an odd last digit is
// dropped by the I + 1 bound.
Bytes Hex(const std::string& H) {
    Bytes B;
    for (std::size_t I = 0; I + 1 < H.size(); I += 2) B.push_back(static_cast<std::uint8_t>(std::stoi(H.substr(I, 2), nullptr, 16)));
    return B;
}

// One table (an INTEGER and three BLOB-family fields) over a new database file, its record map and BLOB map
// created and committed.
class TBlobFile {
public:
    // Builds the file in the order the managers need. The database is created and opened, the four
    // fields are defined with DATA's settings open to SetUpData, offsets are recalculated, then
    // the managers are made and both maps' storage created. The final ApplyChanges leaves all of
    // this committed, so the page counts tests take as a baseline already include both map roots.
    explicit TBlobFile(std::int32_t PageSize = 4096, const std::function<void(TKVRFieldDef&)>& SetUpData = nullptr) {
        disktest::CreateDatabase(FName, 4, PageSize);
        Open();
        recordtabletest::AddField(Defs, "ID", dtInteger);
        TKVRFieldDef& Data = recordtabletest::AddField(Defs, "DATA", dtBlob);
        // SetUpData sees DATA before RecalculateOffsets and before the managers exist. A
        // compression algorithm, level or block size set here is therefore what the managers and
        // DescriptorOf read later.
        if (SetUpData) SetUpData(Data);
        recordtabletest::AddField(Defs, "NOTE", dtMemo);
        recordtabletest::AddField(Defs, "WIDE", dtWideMemo);
        Defs.RecalculateOffsets();
        MakeManagers();
        Records->CreateStorage();
        Blobs->CreateStorage();
        PM.ApplyChanges(KVRSystemSessionID);
    }

    // Commits the test session's changes. Page counts and raw file bytes are compared only after a
    // call to it, and PM.CancelChanges(Session) drops only what came after the last one.
    void Commit() { PM.ApplyChanges(Session); }
    std::int32_t PageSize() const { return PM.PageSize(); }
    // The size of a page's data area, the part after the header; the layout test takes that area
    // to start 40 bytes into the raw page.
    std::int32_t D() const { return PM.PageDataSize(); }

    // Closes the file and opens it again with new managers over the stored map roots and counters.
    void Reopen() {
        // The record manager's header is kept in a local array across the close and loaded into
        // the new manager last, after both map roots.
        std::uint8_t Header[TKVRDiskRecordManager::HeaderSize];
        std::int32_t Offset = 0;
        Records->SaveHeader(Header, sizeof Header, Offset);
        TKVRMemoryStream Roots;  // the map roots as the table's metadata keeps them: two i32
        // The saves and the loads below must use the same order: record map root first, BLOB map
        // root second, as the check on the second four bytes confirms.
        Records->SaveToStream(Roots);
        Blobs->SaveToStream(Roots);
        EXPECT_EQ(Roots.GetSize(), 8);
        EXPECT_EQ(static_cast<std::int32_t>(LoadLE32(Roots.Memory() + 4)), Blobs->BlobPageIndex().RootPageNo());
        // The BLOB manager goes first because it is built over the record manager (its constructor
        // takes *Records); both go before the file is closed.
        Blobs.reset();
        Records.reset();
        PM.CloseFile();
        Open();
        MakeManagers();
        // Rewinds the roots stream so the loads read from its start.
        Roots.SetPosition(0);
        Records->LoadFromStream(Roots);
        Blobs->LoadFromStream(Roots);
        // SaveHeader moved Offset forward, so it is reset for LoadHeader to read from the header's
        // first byte.
        Offset = 0;
        Records->LoadHeader(Header, sizeof Header, Offset);
    }

    // The pages the file's content takes (the pool's numbers kept for later left out).
    std::int32_t UsedPages() { return static_cast<std::int32_t>(diskstoretest::ContentPages(PM)); }
    // Whether the free-space manager counts PageNo as used. Tests use it to show that a refused
    // delete freed nothing and that an emptied page went.
    bool IsUsed(std::int32_t PageNo) { return PM.FreeSpaceManager()->IsPageUsed(PageNo); }

    // Page PageNo as the file holds it, header included.
    std::string RawPage(std::int32_t PageNo) {
        // Reads the page straight from the file at GetPageOffset rather than through PM.GetPage,
        // so it shows what the file holds; callers commit before calling it.
        std::ifstream In(FName, std::ios::binary);
        In.seekg(PM.GetPageOffset(PageNo));
        // A zero-filled string the size of one page, so a read that falls short leaves the tail
        // zero.
        std::string Page(static_cast<std::size_t>(PageSize()), '\0');
        In.read(Page.data(), PageSize());
        return Page;
    }

    // BlockCount defaults to 1, and an UncompressedSize of -1 stands for the stored size. Write(B)
    // therefore stores B as a one-block value whose plain size equals its stored size. The slot
    // comes back with BlobID -1 for a large value and the entry's ID for a shared one.
    TKVRDiskBlobSlot Write(const Bytes& B, std::int32_t BlockCount = 1, std::int64_t UncompressedSize = -1) {
        TKVRDiskBlobSlot Slot;
        Blobs->WriteBlob(Session, Value(B, BlockCount, UncompressedSize < 0 ? std::int64_t(B.size()) : UncompressedSize), Slot);
        return Slot;
    }
    // ReadBlob raises on a missing or damaged value, which tests catch with CodeOf. On success
    // only the bytes are kept and the counts are dropped.
    Bytes Read(const TKVRDiskBlobSlot& Slot) {
        TKVRCachedBlob C;
        Blobs->ReadBlob(Session, C, Slot);
        return DataOf(C);
    }

    // Overwrites bytes of a page's data area (or its header, with Header) through the page manager.
    void Patch(std::int32_t PageNo, std::int32_t Offset, const Bytes& B, bool Header = false) {
        // The page is marked dirty before the bytes change, so the write goes with the next Commit
        // or is dropped by CancelChanges. With Header set, the offset counts from the page's first
        // byte (GetBuffer), which lets Restore put back whole raw pages and lets tests rewrite the
        // header's next-page number. Otherwise the offset counts from the data area.
        TKVRLentPage Page(PM.GetPage(Session, PageNo, false, ptAny));
        Page->SetDirty(true);
        std::memcpy((Header ? Page->GetBuffer() : Page->GetData()) + Offset, B.data(), B.size());
        Page.Release();
    }
    // Writes V as four little-endian bytes, the order LoadLE32 reads back elsewhere in these
    // tests.
    void PatchI32(std::int32_t PageNo, std::int32_t Offset, std::int32_t V, bool Header = false) {
        Bytes B(4);
        StoreLE32(B.data(), static_cast<std::uint32_t>(V));
        Patch(PageNo, Offset, B, Header);
    }
    // A new BLOB page holding Data at data offset 0.
    std::int32_t AddPage(const Bytes& Data, std::uint16_t Type = ptTableBlob) {
        TKVRLentPage Page(PM.AddPage(Session, Type));
        std::memcpy(Page->GetData(), Data.data(), Data.size());
        const std::int32_t No = Page->PageNo();
        Page.Release();
        return No;
    }

    // A record without values, inserted; and whether a record is still there.
    TKVRRecordID AddEmptyRecord() {
        // Inserts a zeroed record so a test has a real record page to point BLOB references at. A
        // failed insert reports Records->LastError.
        const Bytes Record = NewRecord();
        TKVRRecordID ID;
        EXPECT_TRUE(Records->InsertRecord(Session, Record.data(), ID)) << Records->LastError;
        return ID;
    }
    // Reads the record by ID into a scratch buffer; only the result code matters, with grrOK
    // meaning the record was found.
    bool HasRecord(const TKVRRecordID& ID) {
        Bytes Record = NewRecord();
        TKVRNavigationRequest Request;
        Request.RecordID = ID;
        Request.RecordBuffer = Record.data();
        Records->GetRecord(Session, Request);
        return Request.Result == grrOK;
    }

    // A zeroed memory record (every field present, no stored value).
    Bytes NewRecord() const { return Bytes(static_cast<std::size_t>(Defs.GetMemoryRecordSize()), 0); }
    // GetBlobRef fills the cached-value pointer as well as the slot, but only the slot, the stored
    // reference, is returned.
    TKVRDiskBlobSlot SlotOf(const Bytes& Record, std::int32_t FieldNo = FieldData) const {
        TKVRCachedBlob* Cached = nullptr;
        TKVRDiskBlobSlot Slot;
        Blobs->GetBlobRef(Record.data(), FieldNo, Cached, Slot);
        return Slot;
    }
    // The four bytes right after the slot's DiskSize bytes in the field's memory area hold the
    // cached value's handle, read little-endian; tests take 0 as no cached value.
    std::uint32_t HandleOf(const Bytes& Record, std::int32_t FieldNo = FieldData) const {
        return LoadLE32(Record.data() + Defs.GetFieldDef(FieldNo).MemoryOffset + TKVRDiskBlobSlot::DiskSize);
    }
    // Sets the field to B as an uncompressed value, with stored and plain sizes both equal to B's
    // size. A non-empty B is one block; an empty B has no block and size 0, which leaves the field
    // NULL (its NULL bit set) rather than empty. The value is only cached until SaveFieldBlob or
    // SaveRecordBlobs stores it.
    void SetData(Bytes& Record, const Bytes& B, std::int32_t FieldNo = FieldData) {
        TKVRBlobDataHeader Info;
        Info.BlockCount = B.empty() ? 0 : 1;
        Info.UncompressedSize = static_cast<std::int64_t>(B.size());
        Info.StoredDataSize = static_cast<std::int64_t>(B.size());
        Blobs->SetBlobData(Record.data(), B.data(), Info, FieldNo);
    }
    // Reads the field through its slot or cached value and copies StoredDataSize bytes. It then
    // frees the cached value with true so none outlives the call. A NULL field gives a null Data
    // and an empty vector. If GetBlobData raises, the free below is never reached.
    Bytes GetData(Bytes& Record, std::int32_t FieldNo = FieldData) {
        const std::uint8_t* Data = nullptr;
        TKVRBlobDataHeader Info;
        Blobs->GetBlobData(Session, Record.data(), Data, Info, FieldNo);
        Bytes B = Data == nullptr ? Bytes() : Bytes(Data, Data + Info.StoredDataSize);
        Blobs->FreeCachedBlob(Record.data(), FieldNo, true);
        return B;
    }

    // Dir is declared before FName because FName's initializer calls Dir.File, and members are
    // built in declaration order. Destruction runs in reverse: the managers go before PM, and Dir
    // goes last.
    disktest::TempDir Dir;
    std::string FName = Dir.File("blobs.kvr");
    TKVRDiskPageManager PM;
    TKVRFieldDefs Defs;
    std::unique_ptr<TKVRDiskRecordManager> Records;
    std::unique_ptr<TKVRDiskBlobManager> Blobs;

private:
    // Opens FName with a default TKVRPassword; the values the flags hold after the call are not
    // looked at.
    void Open() {
        TKVRPassword Password;
        bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
        PM.OpenFile(FName, Password, MultiUser, false, NeedsRepair, ReadOnly);
    }
    // Builds both managers over PM and Defs in one call. Reopen calls it again, so the new
    // managers start from what LoadFromStream and LoadHeader give them.
    void MakeManagers() { diskstoretest::MakeTableManagers(PM, 7, Defs, Records, Blobs); }
};

// ---- layouts against the reference bytes ----------------------------------------------------------------------

// One case of blob_layouts.txt: the values written and deleted in a new file, then the pages expected.
struct TLayoutCase {
    // One operation of a case. A write stores Stored bytes made by Pattern with Seed and carries
    // the slot the reference expects. A delete has an Index that counts earlier writes only, not
    // deletes.
    struct TOp {
        bool Write = true;
        std::int64_t Stored = 0, Uncompressed = 0;
        std::int32_t BlockCount = 0, Seed = 0;
        TKVRDiskBlobSlot Slot;  // expected, for a write
        std::size_t Index = 0;  // the write a delete removes
    };
    // A page the values take, with its expected next-page number and the CRC of its whole data
    // area.
    struct TPage {
        std::int32_t PageNo, NextPageNo;
        std::uint32_t Crc;
    };
    // Bytes expected from Offset within PageNo's data area, the header not counted.
    struct TBytes {
        std::int32_t PageNo, Offset;
        Bytes Expected;
    };
    std::string Name;
    std::int32_t PageSize = 0;
    std::vector<TOp> Ops;
    std::vector<TPage> Pages;
    std::vector<TBytes> Spans;
};

// Reads blob_layouts.txt line by line, keyed on each line's first word. "case" starts a case with
// its name and page size, and "write", "delete", "page" and "bytes" add to the latest case. A line
// with any other first word is skipped. Filler words (the arrow before a write's slot, the words
// before a page's next number and CRC) are read into strings and dropped.
std::vector<TLayoutCase> LoadLayoutCases() {
    std::istringstream In(disktest::ReadAll(std::string(KVR_TEST_DATA_DIR) + "/diskblobs/blob_layouts.txt"));
    std::vector<TLayoutCase> Cases;
    std::string Line;
    while (std::getline(In, Line)) {
        std::istringstream L(Line);
        std::string Word;
        L >> Word;
        if (Word == "case") {
            Cases.emplace_back();
            L >> Cases.back().Name >> Cases.back().PageSize;
        } else if (Word == "write") {
            TLayoutCase::TOp Op;
            std::string Arrow;
            // A write gives the stored size, block count, plain size and seed, then, after the
            // arrow, the expected page number and BlobID.
            L >> Op.Stored >> Op.BlockCount >> Op.Uncompressed >> Op.Seed >> Arrow >> Op.Slot.PageNo >> Op.Slot.BlobID;
            Cases.back().Ops.push_back(Op);
        } else if (Word == "delete") {
            TLayoutCase::TOp Op;
            Op.Write = false;
            L >> Op.Index;
            Cases.back().Ops.push_back(Op);
        } else if (Word == "page") {
            TLayoutCase::TPage P;
            std::string Next, Crc, CrcHex;
            L >> P.PageNo >> Next >> P.NextPageNo >> Crc >> CrcHex;
            // The last word on a page line is the CRC written in hex.
            P.Crc = static_cast<std::uint32_t>(std::stoul(CrcHex, nullptr, 16));
            Cases.back().Pages.push_back(P);
        } else if (Word == "bytes") {
            TLayoutCase::TBytes B;
            std::string H;
            L >> B.PageNo >> B.Offset >> H;
            B.Expected = Hex(H);
            Cases.back().Spans.push_back(B);
        }
    }
    return Cases;
}

// Replays each case in a new file of its page size and compares against the reference: the page
// count, then each page's type, next-page number and data-area CRC, then exact byte spans, then
// the values read back. The case count is checked first, so a data file with fewer cases fails at
// once instead of passing with none.
TEST(KVRDiskBlobs, PageLayoutsMatchTheReferenceBytes) {
    const std::vector<TLayoutCase> Cases = LoadLayoutCases();
    ASSERT_EQ(Cases.size(), 11u) << "blob_layouts.txt is missing or incomplete";
    for (const TLayoutCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TBlobFile F(C.PageSize);
        const std::int32_t Baseline = F.UsedPages();
        std::vector<TKVRDiskBlobSlot> Slots;
        std::vector<const TLayoutCase::TOp*> Writes;
        for (const TLayoutCase::TOp& Op : C.Ops) {
            if (Op.Write) {
                const TKVRDiskBlobSlot Slot = F.Write(Pattern(Op.Stored, Op.Seed), Op.BlockCount, Op.Uncompressed);
                EXPECT_EQ(Slot.PageNo, Op.Slot.PageNo) << "write " << Writes.size();
                EXPECT_EQ(Slot.BlobID, Op.Slot.BlobID) << "write " << Writes.size();
                // Small or large is decided by the stored size alone; a large value's slot carries
                // BlobID -1, and a shared entry any other ID.
                EXPECT_EQ(F.Blobs->IsSmall(Op.Stored), Op.Slot.BlobID != -1);
                Slots.push_back(Slot);
                Writes.push_back(&Op);
            } else {
                // Op.Index counts writes only, so "delete 0" removes the first value written;
                // DeleteBlob resets the very slot it is given.
                F.Blobs->DeleteBlob(Session, Slots.at(Op.Index));
                EXPECT_EQ(Slots[Op.Index].PageNo, -1);
                EXPECT_EQ(Slots[Op.Index].BlobID, -1);
                // Clearing the entry keeps the indexes of later writes in place and makes the
                // read-back skip the deleted value.
                Writes[Op.Index] = nullptr;
            }
        }
        F.Commit();
        // The listed pages must be all the pages the values take, so any extra page a write or
        // delete left shows up here.
        EXPECT_EQ(F.UsedPages(), Baseline + static_cast<std::int32_t>(C.Pages.size())) << "pages the values take";
        std::map<std::int32_t, std::string> Raw;
        for (const TLayoutCase::TPage& P : C.Pages) {
            // Each listed page is read once from the file and kept by number for the span checks;
            // Raw.at below throws if a span names a page the case did not list.
            const std::string& Page = Raw[P.PageNo] = F.RawPage(P.PageNo);
            const auto* B = reinterpret_cast<const std::uint8_t*>(Page.data());
            EXPECT_EQ(TKVRPageHeader::GetPageType(B), ptTableBlob) << "page " << P.PageNo;
            EXPECT_EQ(TKVRPageHeader::GetNextPageNo(B), P.NextPageNo) << "page " << P.PageNo;
            // zlib's standard CRC-32 over the D bytes that follow the 40-byte header.
            EXPECT_EQ(crc32(0, B + 40, static_cast<uInt>(F.D())), P.Crc) << "data area of page " << P.PageNo;
        }
        for (const TLayoutCase::TBytes& S : C.Spans) {
            const std::string& Page = Raw.at(S.PageNo);
            // S.Offset counts from the data area, hence the 40 added on the raw page.
            const Bytes Got(Page.begin() + 40 + S.Offset, Page.begin() + 40 + S.Offset + static_cast<std::ptrdiff_t>(S.Expected.size()));
            EXPECT_EQ(Got, S.Expected) << "page " << S.PageNo << " from data offset " << S.Offset;
        }
        // The values read back, with their counts.
        for (std::size_t I = 0; I < Writes.size(); ++I) {
            if (Writes[I] == nullptr) continue;
            TKVRCachedBlob Read;
            F.Blobs->ReadBlob(Session, Read, Slots[I]);
            EXPECT_EQ(DataOf(Read), Pattern(Writes[I]->Stored, Writes[I]->Seed)) << "value " << I;
            EXPECT_EQ(Read.BlockCount, Writes[I]->BlockCount);
            EXPECT_EQ(Read.UncompressedSize, Writes[I]->Uncompressed);
        }
    }
}

// Stores a large value in DATA and a small one in NOTE of one record, reopens the file and reads
// both through the record. The stored slots, both map roots and the record manager's header must
// therefore all come back.
TEST(KVRDiskBlobs, ValuesSurviveReopeningTheFile) {
    TBlobFile F;
    Bytes Record = F.NewRecord();
    const Bytes Large = Pattern(10000, 3), Small = Pattern(77, 4);
    F.SetData(Record, Large, FieldData);
    F.SetData(Record, Small, FieldNote);
    // SaveRecordBlobs writes the slots into the buffer, so it comes before InsertRecord, which
    // stores the buffer as the record.
    F.Blobs->SaveRecordBlobs(Session, Record.data());
    TKVRRecordID ID;
    ASSERT_TRUE(F.Records->InsertRecord(Session, Record.data(), ID));
    F.Commit();
    F.Reopen();
    TKVRNavigationRequest Request;
    Bytes Read = F.NewRecord();
    // grmCurrent reads the record that RecordID names.
    Request.Mode = grmCurrent;
    Request.RecordID = ID;
    Request.RecordBuffer = Read.data();
    F.Records->GetRecord(Session, Request);
    ASSERT_EQ(Request.Result, grrOK);
    EXPECT_EQ(F.GetData(Read, FieldData), Large);
    EXPECT_EQ(F.GetData(Read, FieldNote), Small);
}

// ---- shared-page IDs --------------------------------------------------------------------------------------------

TEST(KVRDiskBlobs, NewIDsPass255WithoutHandingItOut) {
    // Sixteen-kilobyte pages hold 300 empty entries: the IDs run 0 .. 254, then 256 on.
    {
        TBlobFile F(16384);
        std::vector<TKVRDiskBlobSlot> Slots;
        for (std::int32_t I = 0; I < 300; ++I) {
            Slots.push_back(F.Write(Pattern(I % 3, I)));
            ASSERT_EQ(Slots.back().PageNo, Slots.front().PageNo) << "one page holds them all";
            ASSERT_EQ(Slots.back().BlobID, I < 255 ? I : I + 1) << "entry " << I;
        }
        F.Commit();
        // Reads entries 250 to 259, across the skipped ID.
        for (std::int32_t I = 250; I < 260; ++I) EXPECT_EQ(F.Read(Slots[I]), Pattern(I % 3, I)) << I;
        // No entry took 255, so a slot naming it on this page is refused.
        TKVRDiskBlobSlot Absent{Slots.front().PageNo, 255};
        EXPECT_EQ(CodeOf([&] { F.Read(Absent); }), errBlobNotFound);
    }
    // Churn on one 4096-byte page: with 150 entries, deleting the lowest and adding one hands out
    // 150, 151, ... (the IDs from the count up are all taken), skipping 255.
    {
        // 150 two-byte values fill one 4096-byte page with IDs 0 .. 149.
        TBlobFile F;
        std::map<std::int16_t, TKVRDiskBlobSlot> Live;  // by ID
        for (std::int32_t I = 0; I < 150; ++I) {
            const TKVRDiskBlobSlot S = F.Write(Pattern(2, I));
            ASSERT_EQ(S.BlobID, I);
            Live[S.BlobID] = S;
        }
        std::int32_t Expected = 150;
        // Each round frees the lowest ID and writes one value, which takes the next ID. 140 rounds
        // hand out 150 .. 254 (105 IDs) and then 256 .. 290 (35 IDs), so Expected ends at 291.
        for (std::int32_t Round = 0; Round < 140; ++Round) {
            TKVRDiskBlobSlot Lowest = Live.begin()->second;
            Live.erase(Live.begin());
            F.Blobs->DeleteBlob(Session, Lowest);
            const TKVRDiskBlobSlot S = F.Write(Pattern(2, Expected));
            // The new value joins the page the remaining values are on.
            ASSERT_EQ(S.PageNo, Live.begin()->second.PageNo);
            ASSERT_EQ(S.BlobID, Expected) << "round " << Round;
            Live[S.BlobID] = S;
            Expected = Expected + 1 == 255 ? 256 : Expected + 1;
        }
        ASSERT_GT(Expected, 256);
        F.Commit();
        for (const auto& [ID, Slot] : Live) ASSERT_EQ(F.Read(Slot), Pattern(2, ID)) << ID;
    }
    // Why 65535 is never handed out either: a slot naming it says -1, which reads as a large value.
    {
        // A hand-built shared page: count 1 and a single 5-byte entry whose BlobID is -1.
        // AddUsedSpace with 27, the 22-byte header plus 5 bytes, enters it in the BLOB map as a
        // write would.
        TBlobFile F;
        Bytes P(static_cast<std::size_t>(F.D()), 0);
        StoreLE16(P.data(), 1);
        TKVRDiskBlobHeader H;
        H.BlobID = -1;
        H.StoredSize = 5;
        H.Store(P.data() + 2);
        const std::int32_t No = F.AddPage(P);
        F.Blobs->BlobPageIndex().AddUsedSpace(Session, 27, No);
        F.Commit();
        // 65535 cast to std::int16_t is -1, the BlobID of a large-value slot. The read therefore
        // takes the page for a large value's first page, finds no sound large layout and raises
        // errBlobLargeLayout instead of returning the entry.
        EXPECT_EQ(CodeOf([&] { F.Read(TKVRDiskBlobSlot{No, static_cast<std::int16_t>(65535)}); }), errBlobLargeLayout);
    }
}

TEST(KVRDiskBlobs, DeletingTheLastEntryRemovesThePageAndItsMapEntry) {
    TBlobFile F;
    const std::int32_t Baseline = F.UsedPages();
    TKVRDiskBlobSlot A = F.Write(Pattern(10, 1)), B = F.Write(Pattern(20, 2));
    F.Commit();
    const std::int32_t Page = A.PageNo;
    // The map keeps per-page used space as 22 header bytes plus the stored bytes of each entry: 22
    // + 10 + 22 + 20 = 74 here. It drops to 42 once A goes, and to -1 when the emptied page leaves
    // the map.
    EXPECT_EQ(F.Blobs->BlobPageIndex().GetUsedSpace(Session, Page), 22 + 10 + 22 + 20);
    EXPECT_EQ(F.UsedPages(), Baseline + 1);
    F.Blobs->DeleteBlob(Session, A);
    F.Commit();
    EXPECT_EQ(F.Blobs->BlobPageIndex().GetUsedSpace(Session, Page), 22 + 20);
    EXPECT_TRUE(F.IsUsed(Page));
    F.Blobs->DeleteBlob(Session, B);
    F.Commit();
    EXPECT_EQ(F.Blobs->BlobPageIndex().GetUsedSpace(Session, Page), -1);
    // The emptied page is also freed in the file, not only dropped from the map.
    EXPECT_FALSE(F.IsUsed(Page));
    EXPECT_EQ(F.UsedPages(), Baseline);
    // The next small value starts a page of its own again, with ID 0.
    const TKVRDiskBlobSlot C = F.Write(Pattern(5, 3));
    EXPECT_EQ(C.BlobID, 0);
    F.Commit();
    EXPECT_EQ(F.Read(C), Pattern(5, 3));
}

// ---- the ambiguous ID 255 ---------------------------------------------------------------------------------------

// A shared page that also reads as a large value of 10,000 bytes whose list names the page itself, then
// Other1 and Other2: entry 255 (no bytes) at offset 2 lines its counts up with a large value's header and
// locator, and the list sits in the page's free room at offset 1000. With Neighbour a second entry (ID 0, no
// bytes) follows and carries the locator's tail.
Bytes SharedPageThatLooksLarge(std::int32_t PageNo, std::int32_t Other1, std::int32_t Other2, bool Neighbour,
                               std::int32_t D) {
    // Entry 255's fields fall where a large header read from data offset 0 keeps its counts. The
    // high half of its BlockCount (10000) followed by its zero StoredSize reads as a stored size
    // of 10,000. The top two bytes of UncompressedSize become ListPageNo's low half. Without
    // Neighbour, ListOffset and PageCount are stored straight into the bytes after the entry. With
    // it, the second entry's BlobID and BlockCount supply those bytes.
    Bytes P(static_cast<std::size_t>(D), 0);
    StoreLE16(P.data(), Neighbour ? 2 : 1);
    TKVRDiskBlobHeader E;
    E.BlobID = 255;
    E.BlockCount = 10000 << 16;  // the large header's StoredSize takes its high half
    E.StoredSize = 0;
    E.UncompressedSize = 0x4321 | (std::int64_t(PageNo & 0xFFFF) << 48);  // its top bytes: ListPageNo's low half
    E.Store(P.data() + 2);
    if (Neighbour) {
        TKVRDiskBlobHeader N;
        N.BlobID = 0;                      // ListPageNo's high half
        N.BlockCount = (3 << 16) | 1000;   // ListOffset 1000, PageCount's low half 3
        N.Store(P.data() + 24);
    } else {
        StoreLE16(P.data() + 26, 1000);  // ListOffset
        StoreLE32(P.data() + 28, 3);     // PageCount
    }
    // The list in the page's free room names the page itself first, then the two pages given.
    // PageNo must be below 65,536, since only its low half sits in the entry and the high half is
    // zero.
    StoreLE32(P.data() + 1000, static_cast<std::uint32_t>(PageNo));
    StoreLE32(P.data() + 1004, static_cast<std::uint32_t>(Other1));
    StoreLE32(P.data() + 1008, static_cast<std::uint32_t>(Other2));
    return P;
}

TEST(KVRDiskBlobs, Slot255NamesTheSharedEntryBeforeALookalikeLargeValue) {
    for (const bool Neighbour : {false, true}) {
        SCOPED_TRACE(Neighbour ? "with a neighbour entry" : "alone on its page");
        TBlobFile F;
        const Bytes LargeBytes = Pattern(10000, 1), SmallBytes = Pattern(100, 2);
        const TKVRDiskBlobSlot Large = F.Write(LargeBytes), Small = F.Write(SmallBytes);
        ASSERT_EQ(Large.BlobID, -1);
        F.Commit();
        // The page to come is the next number: the lookalike names itself in its list.
        const std::int32_t Page = Small.PageNo + 1;
        // Other1 and Other2 are the real large value's second and third pages, so the lookalike's
        // list names pages in use.
        ASSERT_EQ(F.AddPage(SharedPageThatLooksLarge(Page, Large.PageNo + 1, Large.PageNo + 2, Neighbour, F.D())), Page);
        // 22 bytes of used space per empty entry enter the page in the map as a shared page.
        F.Blobs->BlobPageIndex().AddUsedSpace(Session, Neighbour ? 44 : 22, Page);
        F.Commit();
        const std::int32_t Used = F.UsedPages();

        // Read as a large value, the page is 10,000 plausible bytes spread over the large value's pages.
        TKVRCachedBlob AsLarge;
        // Read as a large value (BlobID -1), the page yields 10,000 bytes; this assert makes sure
        // the page really is ambiguous before slot 255 is tried.
        F.Blobs->ReadBlob(Session, AsLarge, TKVRDiskBlobSlot{Page, -1});
        ASSERT_EQ(AsLarge.StoredSize, 10000) << "the page must pass as a large value for this test to mean anything";

        TKVRCachedBlob Entry;
        // Through slot 255 the shared entry wins, and its own counts come back with no stored
        // bytes.
        F.Blobs->ReadBlob(Session, Entry, TKVRDiskBlobSlot{Page, 255});
        EXPECT_EQ(Entry.StoredSize, 0);
        EXPECT_EQ(Entry.BlockCount, 10000 << 16);
        EXPECT_EQ(Entry.UncompressedSize, 0x4321 | (std::int64_t(Page & 0xFFFF) << 48));

        TKVRDiskBlobSlot Slot{Page, 255};
        // Deleting through 255 removes only the entry; the real large value's pages, which the
        // lookalike's list names, stay in use.
        F.Blobs->DeleteBlob(Session, Slot);
        EXPECT_EQ(Slot.PageNo, -1);
        F.Commit();
        EXPECT_EQ(F.Read(Large), LargeBytes);
        EXPECT_EQ(F.Read(Small), SmallBytes);
        for (std::int32_t P = Large.PageNo; P < Large.PageNo + 3; ++P) EXPECT_TRUE(F.IsUsed(P)) << P;
        if (Neighbour) {
            EXPECT_EQ(F.UsedPages(), Used);
            // One empty entry is left, so 22 bytes are used.
            EXPECT_EQ(F.Blobs->BlobPageIndex().GetUsedSpace(Session, Page), 22);
            TKVRCachedBlob Left;
            F.Blobs->ReadBlob(Session, Left, TKVRDiskBlobSlot{Page, 0});
            EXPECT_EQ(Left.BlockCount, (3 << 16) | 1000) << "the neighbour moved down intact";
            EXPECT_EQ(CodeOf([&] { F.Read(TKVRDiskBlobSlot{Page, 255}); }), errBlobNotFound);
        } else {
            EXPECT_EQ(F.UsedPages(), Used - 1) << "only the emptied page goes";
            EXPECT_FALSE(F.IsUsed(Page));
            EXPECT_EQ(F.Blobs->BlobPageIndex().GetUsedSpace(Session, Page), -1);
        }
    }
}

TEST(KVRDiskBlobs, Slot255NamingASoundLargeValueReadsAndDeletesIt) {
    TBlobFile F;
    const std::int32_t Baseline = F.UsedPages();
    const Bytes Keep = Pattern(50, 9);
    const TKVRDiskBlobSlot Kept = F.Write(Keep);
    const Bytes V = Pattern(12130, 5);  // its list runs over onto a page of its own
    const TKVRDiskBlobSlot Large = F.Write(V, 7, 99999);
    F.Commit();
    // One shared page holds Keep, and four pages hold the large value: three data pages plus the
    // page its list runs onto.
    ASSERT_EQ(F.UsedPages(), Baseline + 1 + 4);
    // A slot 255 on the first page of a large value that has no shared entry 255 reads that large
    // value, counts included.
    TKVRDiskBlobSlot Slot{Large.PageNo, 255};
    TKVRCachedBlob Read;
    F.Blobs->ReadBlob(Session, Read, Slot);
    EXPECT_EQ(DataOf(Read), V);
    EXPECT_EQ(Read.BlockCount, 7);
    EXPECT_EQ(Read.UncompressedSize, 99999);
    F.Blobs->DeleteBlob(Session, Slot);
    F.Commit();
    EXPECT_EQ(F.UsedPages(), Baseline + 1) << "every page of the value is freed, the list's own page too";
    EXPECT_EQ(F.Read(Kept), Keep);
}

TEST(KVRDiskBlobs, Slot255NamingNeitherIsRefusedAndFreesNothing) {
    TBlobFile F;
    const TKVRRecordID ID = F.AddEmptyRecord();
    const Bytes LargeBytes = Pattern(10000, 1), SmallBytes = Pattern(100, 2);
    const TKVRDiskBlobSlot Large = F.Write(LargeBytes), Small = F.Write(SmallBytes);
    F.Commit();
    const std::int32_t D = F.D();
    // A large value's first page whose list names a record page, and one whose list names a page twice.
    const auto Lookalike = [&](bool TwiceNotRecord) {
        Bytes P(static_cast<std::size_t>(D), 0);
        TKVRDiskBlobHeader H;
        H.StoredSize = 4032;  // two data pages
        H.Store(P.data());
        const std::int32_t No = F.AddPage(P);
        TKVRBlobPageListLocator L;
        L.ListPageNo = No;
        L.ListOffset = 2000;
        L.PageCount = 2;
        Bytes Loc(10);
        L.Store(Loc.data());
        // The locator sits at LocatorOffset of the data area and points at a list on the same page
        // at offset 2000. The list's two entries are the page itself and then either the page
        // again or the record page. Neither lookalike is entered in the BLOB map.
        F.Patch(No, TKVRDiskBlobManager::LocatorOffset, Loc);
        F.PatchI32(No, 2000, No);
        F.PatchI32(No, 2004, TwiceNotRecord ? No : ID.PageNo);
        return No;
    };
    const std::int32_t NamesRecordPage = Lookalike(false);
    const std::int32_t NamesItselfTwice = Lookalike(true);
    Bytes Runaway(static_cast<std::size_t>(D), 0);
    StoreLE16(Runaway.data(), 400);  // 400 empty entries would take 8800 bytes
    const std::int32_t RunawayPage = F.AddPage(Runaway);
    F.Commit();
    const std::int32_t Used = F.UsedPages();

    // The first page number past the file, taken after the commit.
    const std::int32_t PastTheEnd = F.PM.GetHeader().TotalPageCount;
    const struct {
        const char* What;
        std::int32_t PageNo;
    } Cases[] = {
        {"the first page past the file's end", PastTheEnd},
        {"a page far past the file's end", PastTheEnd + 50},
        {"a free-space map page", 1},
        {"a shared page without entry 255", Small.PageNo},
        {"a record page", ID.PageNo},
        {"the BLOB map's root", F.Blobs->BlobPageIndex().RootPageNo()},
        {"a large value's list that names a record page", NamesRecordPage},
        {"a large value's list that names a page twice", NamesItselfTwice},
        {"a shared page whose entries run past it", RunawayPage},
        {"a large value's second data page", Large.PageNo + 1},
    };
    // Each case reads and deletes through slot 255 and must get errBlobNotFound both times. After
    // the commit the page count is unchanged and every page inside the file is still used, so a
    // refused delete freed nothing.
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        TKVRCachedBlob Read;
        EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, TKVRDiskBlobSlot{C.PageNo, 255}); }), errBlobNotFound);
        TKVRDiskBlobSlot Slot{C.PageNo, 255};
        EXPECT_EQ(CodeOf([&] { F.Blobs->DeleteBlob(Session, Slot); }), errBlobNotFound);
        F.Commit();
        EXPECT_EQ(F.UsedPages(), Used);
        // Pages past the end were never used; every page inside the file stays used.
        EXPECT_EQ(F.IsUsed(C.PageNo), C.PageNo < PastTheEnd);
    }
    // The real values and the record page came through untouched.
    EXPECT_EQ(F.Read(Large), LargeBytes);
    EXPECT_EQ(F.Read(Small), SmallBytes);
    EXPECT_TRUE(F.HasRecord(ID)) << "the record page survived";
}

// ---- damaged references -----------------------------------------------------------------------------------------

TEST(KVRDiskBlobs, AMissingSharedEntryIsRefusedNeverEmpty) {
    TBlobFile F;
    const Bytes A = Pattern(30, 1), B = Pattern(40, 2);
    const TKVRDiskBlobSlot SlotA = F.Write(A), SlotB = F.Write(B);
    F.Commit();
    const std::int32_t Used = F.UsedPages();
    // Stale keeps A's slot because DeleteBlob resets the copy passed to it, Deleted.
    TKVRDiskBlobSlot Stale = SlotA;
    TKVRDiskBlobSlot Deleted = SlotA;
    F.Blobs->DeleteBlob(Session, Deleted);
    F.Commit();
    // Two missing entries on a page that still holds B: A's, now deleted, and ID 7, never written.
    for (const TKVRDiskBlobSlot& Missing : {Stale, TKVRDiskBlobSlot{SlotA.PageNo, 7}}) {
        SCOPED_TRACE(Missing.BlobID);
        TKVRCachedBlob Read;
        Read.StoredSize = 0;
        EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, Missing); }), errBlobNotFound);
        TKVRDiskBlobSlot Slot = Missing;
        EXPECT_EQ(CodeOf([&] { F.Blobs->DeleteBlob(Session, Slot); }), errBlobNotFound);
        EXPECT_EQ(Slot.PageNo, Missing.PageNo) << "a refused delete leaves the slot";
        F.Commit();
    }
    EXPECT_EQ(F.UsedPages(), Used);
    EXPECT_EQ(F.Read(SlotB), B);
    // Slots kept after their value went with its pages: the freed pages name nothing.
    const TKVRDiskBlobSlot Large = F.Write(Pattern(10000, 3));
    const TKVRDiskBlobSlot Alone = F.Write(Pattern(4000, 4));  // fills a shared page of its own
    const Bytes TailBytes = Pattern(9000, 5);
    const TKVRDiskBlobSlot Tail = F.Write(TailBytes);  // keeps the freed pages inside the file
    F.Commit();
    // Alone needs a page to itself, with ID 0 and not on B's page, so that deleting it frees the
    // page.
    ASSERT_EQ(Alone.BlobID, 0);
    ASSERT_NE(Alone.PageNo, SlotB.PageNo);
    TKVRDiskBlobSlot Gone = Large, GoneAlone = Alone;
    F.Blobs->DeleteBlob(Session, Gone);
    F.Blobs->DeleteBlob(Session, GoneAlone);
    F.Commit();
    // The freed page is still inside the file, so the old slot names a real but free page rather
    // than one past the end.
    ASSERT_LT(Alone.PageNo, F.PM.GetHeader().TotalPageCount);
    const std::int32_t UsedNow = F.UsedPages();
    // An old large slot gives errBlobLargeLayout and an old shared slot errBlobNotFound; neither
    // the read nor the delete changes the page count.
    for (const auto& Case : {std::pair{Large, errBlobLargeLayout}, std::pair{Alone, errBlobNotFound}}) {
        const TKVRDiskBlobSlot& Old = Case.first;
        const std::int32_t Code = Case.second;
        SCOPED_TRACE(Old.BlobID);
        TKVRCachedBlob Read;
        EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, Old); }), Code);
        TKVRDiskBlobSlot Slot = Old;
        EXPECT_EQ(CodeOf([&] { F.Blobs->DeleteBlob(Session, Slot); }), Code);
        F.Commit();
        EXPECT_EQ(F.UsedPages(), UsedNow);
    }
    EXPECT_EQ(F.Read(Tail), TailBytes);
    // A field naming the missing entry: the read raises and leaves no cached value behind.
    Bytes Record = F.NewRecord();
    // SetBlobSlot only writes Stale into the field's slot; nothing is loaded.
    F.Blobs->SetBlobSlot(Record.data(), FieldData, Stale);
    EXPECT_EQ(CodeOf([&] { F.GetData(Record); }), errBlobNotFound);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);
    EXPECT_EQ(F.HandleOf(Record), 0u);
    // A slot without a stored value reads as nothing to find, and deletes as nothing to do.
    TKVRCachedBlob Read;
    // {-1, -1} names no value at all, so a read raises errBlobNotFound.
    EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, TKVRDiskBlobSlot{-1, -1}); }), errBlobNotFound);
    TKVRDiskBlobSlot None{0, 3};
    // A slot on page 0 counts as naming no stored value: the delete raises nothing (code 0) and
    // resets the slot.
    EXPECT_EQ(CodeOf([&] { F.Blobs->DeleteBlob(Session, None); }), 0);
    EXPECT_EQ(None.PageNo, -1);
}

TEST(KVRDiskBlobs, DamagedSharedEntriesRaise38311) {
    TBlobFile F;
    const std::int32_t D = F.D();
    // Writes Count at offset 0 and the entries back to back from offset 2. Each header is followed
    // by room for its size clamped to 0 .. 100 bytes, so an oversized or negative size does not
    // push later entries off the page. {0, 10} then {1, 2^40} puts the second header at 2 + 22 +
    // 10 = 34.
    const auto Page = [&](const std::vector<std::pair<std::int16_t, std::int64_t>>& Entries, std::uint16_t Count) {
        Bytes P(static_cast<std::size_t>(D), 0);
        StoreLE16(P.data(), Count);
        std::int32_t At = 2;
        for (const auto& [ID, Size] : Entries) {
            TKVRDiskBlobHeader H;
            H.BlobID = ID;
            H.StoredSize = Size;
            H.Store(P.data() + At);
            At += 22 + static_cast<std::int32_t>(std::clamp<std::int64_t>(Size, 0, 100));
        }
        return P;
    };
    const struct {
        const char* What;
        Bytes Data;
    } Cases[] = {
        {"an entry longer than the page", Page({{0, 5000}}, 1)},
        {"an entry that ends one byte past the page", Page({{0, D - 2 - 22 + 1}}, 1)},
        {"a negative size", Page({{0, -1}}, 1)},
        {"a count past the entries the page can hold", Page({}, 400)},
        {"a sound entry before a damaged one", Page({{0, 10}, {1, 1LL << 40}}, 2)},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        const std::int32_t No = F.AddPage(C.Data);
        // Each damaged page enters the map with 22 used bytes, so the map offers it to writes as a
        // page with room.
        F.Blobs->BlobPageIndex().AddUsedSpace(Session, 22, No);
        F.Commit();
        const std::int32_t Used = F.UsedPages();
        TKVRCachedBlob Read;
        // Entry 0 is asked for even in the last case, where it is sound: the damaged entry behind
        // it still makes the page raise.
        EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, TKVRDiskBlobSlot{No, 0}); }), errBlobSmallPageDamaged);
        TKVRDiskBlobSlot Slot{No, 0};
        EXPECT_EQ(CodeOf([&] { F.Blobs->DeleteBlob(Session, Slot); }), errBlobSmallPageDamaged);
        F.Commit();
        EXPECT_EQ(F.UsedPages(), Used);
        // A new value never lands on a damaged page: the write refuses it rather than overwrite entries.
        if (std::strcmp(C.What, "an entry longer than the page") == 0) {
            EXPECT_EQ(CodeOf([&] { F.Write(Pattern(1, 1)); }), errBlobSmallPageDamaged);
        }
        // Drops whatever the refused write left among the session's changes before the next case
        // adds its page.
        F.PM.CancelChanges(Session);
    }
}

// A large value of 12,130 bytes (three data pages, its list starting on the third and going on to a fourth
// page) whose pages a case damages; every case is undone before the next.
class TDamagedLarge {
public:
    // Writes the value with 7 blocks and plain size 12,345, commits, and keeps the raw file bytes
    // of four pages from its first page on. This takes the value's pages to be four consecutive
    // numbers.
    explicit TDamagedLarge(TBlobFile& F) : FFile(F) {
        Slot = F.Write(Value, 7, 12345);
        F.Commit();
        First = Slot.PageNo;
        for (std::int32_t P = First; P < First + 4; ++P) FSaved.push_back(F.RawPage(P));
    }
    void Restore() {
        for (std::int32_t I = 0; I < 4; ++I) {
            const std::string& Raw = FSaved[static_cast<std::size_t>(I)];
            // With Header true, each saved page goes back whole from offset 0, header included,
            // which undoes a patch to either part.
            FFile.Patch(First + I, 0, Bytes(Raw.begin(), Raw.end()), true);
        }
        FFile.Commit();
    }

    // All members are built before the constructor body, so Value is ready when the body writes
    // it.
    const Bytes Value = Pattern(12130, 5);
    TKVRDiskBlobSlot Slot;
    std::int32_t First = 0;

private:
    TBlobFile& FFile;
    std::vector<std::string> FSaved;
};

TEST(KVRDiskBlobs, InconsistentLargeValuesRaise38310AndFreeNothing) {
    TBlobFile F;
    const Bytes Other = Pattern(10000, 8);
    // A second large value, written first, must survive every case untouched.
    const TKVRDiskBlobSlot OtherSlot = F.Write(Other);
    F.Commit();
    TDamagedLarge L(F);
    const std::int32_t First = L.First, D = F.D();
    // Three past the page count, a page number outside the file.
    const std::int32_t Past = F.PM.GetHeader().TotalPageCount + 3;
    const auto I64 = [](std::int64_t V) {
        Bytes B(8);
        StoreLE64(B.data(), static_cast<std::uint64_t>(V));
        return B;
    };
    const auto I32 = [](std::int32_t V) {
        Bytes B(4);
        StoreLE32(B.data(), static_cast<std::uint32_t>(V));
        return B;
    };
    // Offsets on the first page count from its data area: block count at 2, stored size at 6,
    // plain size at 14, then the locator at 22 with list offset at 22 + 4 and page count at 22 +
    // 6. Later cases rewrite list entries on the third and fourth pages, or the third page's
    // next-page number in its header.
    const struct {
        const char* What;
        std::int32_t PageNo, Offset;
        Bytes Patch;
        bool Header;
    } Cases[] = {
        {"a page count one too many", First, 22 + 6, I32(4), false},
        {"a page count one too few", First, 22 + 6, I32(2), false},
        {"the stored size of a small value", First, 6, I64(100), false},
        {"a stored size that needs more pages", First, 6, I64(12130 + D), false},
        {"a negative stored size", First, 6, I64(-12130), false},
        {"a negative uncompressed size", First, 14, I64(-1), false},
        {"a negative block count", First, 2, I32(-1), false},
        {"a list page past the file's end", First, 22, I32(Past), false},
        {"a list on a map page", First, 22, I32(1), false},
        {"a list on page 0", First, 22, I32(0), false},
        {"a list offset past the data area", First, 22 + 4, Bytes{static_cast<std::uint8_t>((D + 1) & 0xFF), static_cast<std::uint8_t>((D + 1) >> 8)}, false},
        {"a list that starts with another page", First + 2, 4050, I32(First + 1), false},
        {"a list that names a page twice", First + 3, 4, I32(First + 1), false},
        {"a data page past the file's end", First + 3, 4, I32(Past), false},
        {"a data page that is a map page", First + 3, 4, I32(1), false},
        {"a negative data page", First + 3, 0, I32(-5), false},
        {"a list that breaks off", First + 2, TKVRPageHeader::NextPageNoOffset, I32(-1), true},
        {"a list that goes on past the file's end", First + 2, TKVRPageHeader::NextPageNoOffset, I32(Past), true},
        {"a list that runs back into its own page", First + 2, TKVRPageHeader::NextPageNoOffset, I32(First + 2), true},
    };
    const std::int32_t Used = F.UsedPages();
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        // Each case patches, commits, then reads and deletes; the message CodeOf fills is printed
        // on a mismatch.
        F.Patch(C.PageNo, C.Offset, C.Patch, C.Header);
        F.Commit();
        TKVRCachedBlob Read;
        std::string Message;
        EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, L.Slot); }, &Message), errBlobLargeLayout) << Message;
        TKVRDiskBlobSlot Slot = L.Slot;
        EXPECT_EQ(CodeOf([&] { F.Blobs->DeleteBlob(Session, Slot); }, &Message), errBlobLargeLayout) << Message;
        F.Commit();
        EXPECT_EQ(F.UsedPages(), Used);
        // Read through an ambiguous slot the damaged value is neither.
        EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, TKVRDiskBlobSlot{First, 255}); }), errBlobNotFound);
        // Restore commits the saved pages back, and the value must read back whole before the next
        // case damages it.
        L.Restore();
        ASSERT_EQ(F.Read(L.Slot), L.Value) << "restored";
    }
    EXPECT_EQ(F.Read(OtherSlot), Other);
}

// A large value reads back byte for byte wherever its pages stand: changed and not yet committed, changed
// again in place by the session, in the page cache, and only in the file; at sizes around the page edges
// (the first page holds less than the others), read into a fresh block and into the kept spare. A data page
// of another kind in the middle of the value, or at its end, is refused with 38310 and the value's bytes
// are never taken for a page's.
TEST(KVRDiskBlobs, LargeValuesReadBackWhereverTheirPagesStand) {
    TBlobFile F;
    const std::int32_t D = F.D();
    // Bytes the first page holds; it has FirstPageDataOffset less room than later pages.
    const std::int64_t First = D - TKVRDiskBlobManager::FirstPageDataOffset;
    // Sizes around page edges: First + 1 spills one byte onto a second page, First + D fills two
    // pages exactly, First + D + 1 needs a third, and 50 * D + 3 spans many pages.
    const std::int64_t Sizes[] = {First + 1, First + D - 1, First + D, First + D + 1, First + 2 * D + 17, 50 * D + 3};
    std::vector<std::pair<TKVRDiskBlobSlot, Bytes>> Values;
    std::int32_t Seed = 20;
    for (const std::int64_t Size : Sizes) {
        Values.emplace_back(TKVRDiskBlobSlot{}, Pattern(Size, Seed++));
        Values.back().first = F.Write(Values.back().second);
    }
    // A released value of 3 MiB leaves its block as the spare the next read fills, with room past the value.
    Bytes Holder = F.NewRecord();
    // Sets a 3 MiB value and frees it at once, so the manager keeps its block as the spare the
    // next read fills.
    const auto MakeSpare = [&] {
        F.SetData(Holder, Bytes(std::size_t{3} << 20, 0x5A));
        F.Blobs->FreeCachedBlob(Holder.data(), FieldData, true);
    };
    // Each value is read twice, once plainly and once right after a spare is made, so both a fresh
    // block and a larger reused one are checked.
    const auto ReadAll = [&](const char* Where) {
        SCOPED_TRACE(Where);
        for (const auto& [Slot, Value] : Values) {
            SCOPED_TRACE(Value.size());
            EXPECT_EQ(F.Read(Slot), Value);
            MakeSpare();
            EXPECT_EQ(F.Read(Slot), Value) << "into the spare";
        }
    };
    ReadAll("changed, not committed");
    // The data page of the largest value that holds its bytes from MiddleAt on (found by its content).
    const Bytes& Largest = Values.back().second;
    const std::int64_t Size = std::int64_t(Largest.size());
    // Bytes from First + k * D start data page k + 2 of the value, counting the first page as 1,
    // so k = 24 names page 26.
    const std::int64_t MiddleAt = First + 24 * std::int64_t{D};
    // The start of the last page's bytes. For Size = 50 * D + 3 and any FirstPageDataOffset below
    // D - 2, (Size - First - 1) / D is 49, so LastAt = First + 49 * D. The last page then holds
    // Size - LastAt bytes.
    const std::int64_t LastAt = First + (Size - First - 1) / D * D;
    std::int32_t Middle = -1, Last = -1;
    // Scans every content page after page 0 for a BLOB page whose data starts with those bytes.
    for (std::int32_t P = 1; P < F.PM.GetHeader().TotalPageCount; ++P) {
        if (!F.PM.IsContentPage(P)) continue;
        TKVRLentPage Page(F.PM.GetPage(Session, P, false, ptAny));
        if (Page->GetPageType() == ptTableBlob) {
            // For Last only the last page's share of the value is compared, since the rest of that
            // page is not the value's.
            if (std::memcmp(Page->GetData(), Largest.data() + MiddleAt, std::size_t(D)) == 0) Middle = P;
            if (std::memcmp(Page->GetData(), Largest.data() + LastAt, std::size_t(Size - LastAt)) == 0) Last = P;
        }
        Page.Release();
    }
    ASSERT_GT(Middle, 0);
    ASSERT_GT(Last, 0);
    // Changed by the session after it was written: the read sees the change.
    F.Patch(Middle, 5, Bytes{1, 2, 3});
    Values.back().second[std::size_t(MiddleAt + 5)] = 1;
    Values.back().second[std::size_t(MiddleAt + 6)] = 2;
    Values.back().second[std::size_t(MiddleAt + 7)] = 3;
    ReadAll("changed again by the session");
    // The commit and then Reopen move the reads from the session's changes to the cache and then
    // to the file alone.
    F.Commit();
    ReadAll("committed, in the cache");
    F.Reopen();
    ReadAll("only in the file");

    const TKVRDiskBlobSlot Damaged = Values.back().first;
    for (const std::int32_t PageNo : {Middle, Last}) {
        SCOPED_TRACE(PageNo == Middle ? "a middle page" : "the last page");
        {
            TKVRLentPage Page(F.PM.GetPage(Session, PageNo, false, ptAny));
            Page->SetDirty(true);
            Page->SetPageType(ptTableRecord);
            Page.Release();
        }
        TKVRCachedBlob Read;
        std::string Message;
        EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, Damaged); }, &Message), errBlobLargeLayout) << Message;
        EXPECT_EQ(Read.StoredSize, 0);
        // CancelChanges puts the page type back before the next page is tried.
        F.PM.CancelChanges(Session);
        EXPECT_EQ(F.Read(Damaged), Values.back().second) << "the page put back";
    }
}

// A large value whose list names a page of another kind (here a table's record page) does not hold: a
// delete must refuse it rather than free that page.
TEST(KVRDiskBlobs, ALargeValueWhoseListNamesARecordPageFreesNothing) {
    TBlobFile F;
    const TKVRRecordID ID = F.AddEmptyRecord();
    F.Commit();
    TDamagedLarge L(F);
    F.PatchI32(L.First + 3, 4, ID.PageNo);  // the third data page
    F.Commit();
    const std::int32_t Used = F.UsedPages();
    TKVRCachedBlob Read;
    EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, L.Slot); }), errBlobLargeLayout);
    TKVRDiskBlobSlot Slot = L.Slot;
    EXPECT_EQ(CodeOf([&] { F.Blobs->DeleteBlob(Session, Slot); }), errBlobLargeLayout);
    F.Commit();
    EXPECT_EQ(F.UsedPages(), Used);
    // Refusing the delete kept the record page in use and the record readable.
    EXPECT_TRUE(F.IsUsed(ID.PageNo));
    EXPECT_TRUE(F.HasRecord(ID)) << "the record is still there";
}

// ---- no leaked pages ------------------------------------------------------------------------------------------------

// Stores and deletes seeded random values (0 .. 20,000 bytes, about a third of them large) in records of
// one table over several commits, then deletes every record; answers the file's largest page count.
std::int32_t ChurnRecords(TBlobFile& F, std::uint32_t Seed) {
    // A fixed seed drives every size, pattern, choice and shuffle, so two runs with the same seed
    // store and delete the same values in the same order.
    std::mt19937 Rng(Seed);
    std::map<TKVRRecordID, Bytes> Live;
    std::int32_t Peak = 0;
    Bytes Buffer = F.NewRecord();
    // ReadBack fills Buffer with the record so DeleteRecordBlobs sees its slots; Delete needs that
    // before DeleteRecord.
    const auto ReadBack = [&](const TKVRRecordID& ID) {
        TKVRNavigationRequest Request;
        Request.RecordID = ID;
        Request.RecordBuffer = Buffer.data();
        F.Records->GetRecord(Session, Request);
        EXPECT_EQ(Request.Result, grrOK);
    };
    const auto Delete = [&](const TKVRRecordID& ID) {
        ReadBack(ID);
        F.Blobs->DeleteRecordBlobs(Session, Buffer.data());
        EXPECT_TRUE(F.Records->DeleteRecord(Session, ID));
        Live.erase(ID);
    };
    for (std::int32_t Commit = 0; Commit < 6; ++Commit) {
        for (std::int32_t I = 0; I < 30; ++I) {
            Bytes Record = F.NewRecord();
            // About one value in three is 4,032 .. 20,000 bytes and the rest 0 .. 4,031. The
            // condition's draw runs first, so the draws keep a fixed order. A size of 0 leaves the
            // field NULL, and such a record reads back as an empty value.
            const std::uint32_t Size = Rng() % 3 == 0 ? 4032 + Rng() % (20001 - 4032) : Rng() % 4032;
            const Bytes V = Pattern(Size, static_cast<std::int32_t>(Rng() % 1000));
            F.SetData(Record, V);
            if (Rng() % 4 == 0) F.SetData(Record, Pattern(Rng() % 300, 1), FieldNote);
            F.Blobs->SaveRecordBlobs(Session, Record.data());
            TKVRRecordID ID;
            EXPECT_TRUE(F.Records->InsertRecord(Session, Record.data(), ID)) << F.Records->LastError;
            Live[ID] = V;
        }
        std::vector<TKVRRecordID> IDs;
        for (const auto& Entry : Live) IDs.push_back(Entry.first);
        std::shuffle(IDs.begin(), IDs.end(), Rng);
        // Half the live records, in shuffled order, lose their values and then the record; after
        // the first round 30 are live and 15 go.
        for (std::size_t I = 0; I < IDs.size() / 2; ++I) Delete(IDs[I]);
        F.Commit();
        // Every saved value was stored and left the cache, so none is cached at a commit.
        EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);
        // The highest TotalPageCount seen at any commit.
        Peak = std::max(Peak, F.PM.GetHeader().TotalPageCount);
    }
    // The survivors' values must still read back before they are deleted.
    for (const auto& [ID, V] : Live) {
        ReadBack(ID);
        EXPECT_EQ(F.GetData(Buffer), V);
    }
    while (!Live.empty()) Delete(Live.begin()->first);
    F.Commit();
    return Peak;
}

TEST(KVRDiskBlobs, DeletedValuesLeaveNoPagesAndTheirPagesAreReused) {
    TBlobFile F;
    const std::int32_t Baseline = F.UsedPages();
    // The same seed twice: the second churn stores the same values again and should fit into the
    // pages the first one freed, so the file grows no further than its first peak.
    const std::int32_t FirstPeak = ChurnRecords(F, 2026);
    EXPECT_EQ(F.Records->RecordCount, 0);
    EXPECT_EQ(F.UsedPages(), Baseline) << "pages left behind by deleted values";
    const std::int32_t SecondPeak = ChurnRecords(F, 2026);
    EXPECT_EQ(F.UsedPages(), Baseline);
    EXPECT_LE(SecondPeak, FirstPeak) << "the same values again fit in the pages freed before";
    // Raises if either churn left a cached value behind.
    F.Blobs->CheckCacheReleased();
}

// ---- field values, cached values and handles ----------------------------------------------------------------------

TEST(KVRDiskBlobs, SavingAFieldStoresItsValueAndReplacesTheOldOne) {
    TBlobFile F;
    const std::int32_t Baseline = F.UsedPages();
    Bytes Record = F.NewRecord();
    // A 10,000-byte value is only cached: it has a handle, no slot, and the field is not NULL.
    F.SetData(Record, Pattern(10000, 1));
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 1u);
    EXPECT_NE(F.HandleOf(Record), 0u);
    EXPECT_FALSE(F.SlotOf(Record).HasValue());
    EXPECT_FALSE(IsBitSet(FieldData, Record.data()));
    // Storing the large value writes its pages, sets BlobID -1 in the slot, and drops the cached
    // value with its handle; three pages remain after the commit.
    F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u) << "the stored value leaves the cache";
    EXPECT_EQ(F.HandleOf(Record), 0u);
    EXPECT_EQ(F.SlotOf(Record).BlobID, -1);
    F.Commit();
    EXPECT_EQ(F.UsedPages(), Baseline + 3);

    // A loaded value that nobody changed is not stored again, and a plain free lets it go.
    F.Blobs->LoadCachedBlob(Session, Record.data(), FieldData);
    ASSERT_EQ(F.Blobs->CachedBlobCount(), 1u);
    const TKVRDiskBlobSlot Before = F.SlotOf(Record);
    F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
    EXPECT_EQ(F.SlotOf(Record).PageNo, Before.PageNo);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 1u);
    F.Blobs->FreeCachedBlob(Record.data(), FieldData, false);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);

    // A changed value survives a free that spares changes.
    F.SetData(Record, Pattern(10, 2));
    F.Blobs->FreeCachedBlob(Record.data(), FieldData, false);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 1u);
    F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
    F.Commit();
    EXPECT_EQ(F.UsedPages(), Baseline + 1) << "the large value's three pages went with the replacement";
    EXPECT_EQ(F.SlotOf(Record).BlobID, 0);
    EXPECT_EQ(F.GetData(Record), Pattern(10, 2));

    // An empty value: the old one goes, the slot names nothing and the field is NULL.
    F.SetData(Record, {});
    EXPECT_TRUE(IsBitSet(FieldData, Record.data()));
    F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
    EXPECT_EQ(F.SlotOf(Record).PageNo, -1);
    EXPECT_EQ(F.SlotOf(Record).BlobID, -1);
    EXPECT_TRUE(IsBitSet(FieldData, Record.data()));
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);
    F.Commit();
    EXPECT_EQ(F.UsedPages(), Baseline);
    // Data and Info start as non-null values so the checks show the call overwrote them; the
    // pointer is never read.
    const std::uint8_t* Data = reinterpret_cast<const std::uint8_t*>(1);
    TKVRBlobDataHeader Info{5, 5, 5};
    F.Blobs->GetBlobData(Session, Record.data(), Data, Info, FieldData);
    EXPECT_EQ(Data, nullptr);
    EXPECT_TRUE(Info.IsNull());
    // Blocks and Size start at 9 for the same reason; a NULL field writes nothing and gives zero
    // counts.
    std::int64_t Blocks = 9, Size = 9;
    TKVRMemoryStream Out;
    F.Blobs->ReadBlobToStream(Session, Record.data(), Out, Blocks, Size, FieldData);
    EXPECT_EQ(Blocks, 0);
    EXPECT_EQ(Size, 0);
    EXPECT_EQ(Out.GetSize(), 0);
}

TEST(KVRDiskBlobs, HandlesNameOnlyLiveCachedValues) {
    TBlobFile F;
    // A copy of a record buffer keeps the handle number, which names nothing once the value is freed.
    Bytes Record = F.NewRecord();
    F.SetData(Record, Pattern(20, 1));
    // Copy keeps the handle number the value had before the free.
    const Bytes Copy = Record;
    F.Blobs->FreeCachedBlob(Record.data(), FieldData, true);
    // Starts non-null so the check shows GetBlobRef set it to nullptr for a handle that names
    // nothing.
    TKVRCachedBlob* Cached = reinterpret_cast<TKVRCachedBlob*>(1);
    TKVRDiskBlobSlot Slot;
    F.Blobs->GetBlobRef(Copy.data(), FieldData, Cached, Slot);
    EXPECT_EQ(Cached, nullptr);
    Bytes Stale = Copy;
    // Freeing through a record whose handle names nothing clears the handle and raises nothing.
    F.Blobs->FreeCachedBlob(Stale.data(), FieldData, true);
    EXPECT_EQ(F.HandleOf(Stale), 0u) << "a stale handle is cleared";
    const TKVRDiskBlobSlot Shared = F.Write(Pattern(9, 9));
    // The shared page was started by the one value just written, so ID 4 names no entry. The read
    // has to go to the slot and fail there, since the handle is already cleared.
    F.Blobs->SetBlobSlot(Stale.data(), FieldData, TKVRDiskBlobSlot{Shared.PageNo, 4});
    EXPECT_EQ(CodeOf([&] { F.GetData(Stale); }), errBlobNotFound) << "read from the slot, never the stale handle";

    // Handles of live values are never 0 and never shared, also after others were freed.
    std::vector<Bytes> Records(120, F.NewRecord());
    std::set<std::uint32_t> Live;
    const auto Cache = [&](Bytes& R, std::int32_t FieldNo) {
        F.SetData(R, Pattern(3, 1), FieldNo);
        const std::uint32_t H = F.HandleOf(R, FieldNo);
        EXPECT_NE(H, 0u);
        EXPECT_TRUE(Live.insert(H).second) << "handle " << H << " is already live";
    };
    for (Bytes& R : Records) {
        Cache(R, FieldData);
        Cache(R, FieldNote);
    }
    // Each handle is taken out of Live before the free clears it. 60 NOTE handles go, then 60 WIDE
    // handles come, so 240 stay live.
    for (std::size_t I = 0; I < Records.size(); I += 2) {
        Live.erase(F.HandleOf(Records[I], FieldNote));
        F.Blobs->FreeCachedBlob(Records[I].data(), FieldNote, true);
    }
    for (std::size_t I = 0; I < Records.size(); I += 2) Cache(Records[I], FieldWide);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), Live.size());
    // Setting a field that holds a value replaces it: the old handle is freed.
    Live.erase(F.HandleOf(Records[1]));
    Cache(Records[1], FieldData);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), Live.size());
    // Frees every field, including those with nothing cached, which raise nothing.
    for (Bytes& R : Records)
        for (const std::int32_t FieldNo : {FieldData, FieldNote, FieldWide}) F.Blobs->FreeCachedBlob(R.data(), FieldNo, true);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);
}

TEST(KVRDiskBlobs, CachedValuesAreReportedAtCloseAndFreedQuietly) {
    TBlobFile F;
    Bytes Record = F.NewRecord();
    F.SetData(Record, Pattern(100, 1));
    // With one value cached the check raises errBlobCacheNotReleased; after the free it raises
    // nothing.
    EXPECT_EQ(CodeOf([&] { F.Blobs->CheckCacheReleased(); }), errBlobCacheNotReleased);
    F.Blobs->FreeCachedBlob(Record.data(), FieldData, true);
    EXPECT_EQ(CodeOf([&] { F.Blobs->CheckCacheReleased(); }), 0);
    // A manager that goes with values still cached frees them without raising (ASan reports a leak).
    const auto CloseWithValuesCached = [&] {
        // A second manager over the same page manager, records and fields keeps a cache of its
        // own, apart from F.Blobs.
        TKVRDiskBlobManager Other(F.PM, *F.Records, F.Defs);
        Bytes R = F.NewRecord();
        const Bytes V = Pattern(5000, 2);
        Other.SetBlobData(R.data(), V.data(), TKVRBlobDataHeader{1, 5000, 5000}, FieldData);
        Other.SetBlobData(R.data(), V.data(), TKVRBlobDataHeader{1, 5000, 5000}, FieldNote);
        EXPECT_EQ(CodeOf([&] { Other.CheckCacheReleased(); }), errBlobCacheNotReleased);
    };
    // Other is destroyed at the lambda's end with two values cached, and that must not throw.
    EXPECT_NO_THROW(CloseWithValuesCached());
}

TEST(KVRDiskBlobs, AFieldWithoutItsValueAndFieldsOfOtherTypesRaise) {
    TBlobFile F;
    Bytes Record = F.NewRecord();  // present, but without a stored or cached value
    TKVRMemoryStream Out;
    std::int64_t Blocks = 0, Size = 0;
    // A field that is neither NULL nor backed by a slot or cached value has nothing to read, and
    // each read path raises its own code.
    EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlobToStream(Session, Record.data(), Out, Blocks, Size, FieldData); }),
              errBlobReadToStream);
    const std::uint8_t* Data = nullptr;
    TKVRBlobDataHeader Info;
    EXPECT_EQ(CodeOf([&] { F.Blobs->GetBlobData(Session, Record.data(), Data, Info, FieldData); }), errBlobReadData);

    // A written stream for the SetBlobFromStream case. Compressed keeps a reference to *Base,
    // which stays valid after the unique_ptr moves into the local stream because the stream object
    // itself does not move.
    auto Base = std::make_unique<TKVRMemoryStream>();
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, true, TKVRCompressedBLOBDescriptor());
    TKVRLocalBLOBStream Stream(std::move(Base), std::move(Compressed), nullptr, bomWrite, FieldID);
    Stream.Write("x", 1);
    const std::vector<std::pair<const char*, std::function<void(std::int32_t)>>> Ops = {
        {"GetBlobRef", [&](std::int32_t N) { TKVRCachedBlob* C; TKVRDiskBlobSlot S; F.Blobs->GetBlobRef(Record.data(), N, C, S); }},
        {"SetBlobSlot", [&](std::int32_t N) { F.Blobs->SetBlobSlot(Record.data(), N, TKVRDiskBlobSlot{}); }},
        {"NewCachedBlob", [&](std::int32_t N) { F.Blobs->NewCachedBlob(Record.data(), N); }},
        {"FreeCachedBlob", [&](std::int32_t N) { F.Blobs->FreeCachedBlob(Record.data(), N, true); }},
        {"LoadCachedBlob", [&](std::int32_t N) { F.Blobs->LoadCachedBlob(Session, Record.data(), N); }},
        {"SaveFieldBlob", [&](std::int32_t N) { F.Blobs->SaveFieldBlob(Session, Record.data(), N); }},
        {"DeleteFieldBlob", [&](std::int32_t N) { F.Blobs->DeleteFieldBlob(Session, Record.data(), N); }},
        {"ReadBlobToStream", [&](std::int32_t N) { F.Blobs->ReadBlobToStream(Session, Record.data(), Out, Blocks, Size, N); }},
        {"SetBlobFromStream", [&](std::int32_t N) { F.Blobs->SetBlobFromStream(Record.data(), N, Stream); }},
        {"GetBlobData", [&](std::int32_t N) { F.Blobs->GetBlobData(Session, Record.data(), Data, Info, N); }},
        {"SetBlobData", [&](std::int32_t N) { F.Blobs->SetBlobData(Record.data(), nullptr, TKVRBlobDataHeader{}, N); }},
    };
    const Bytes Before = Record;
    for (const auto& [Name, Op] : Ops)
        for (const std::int32_t FieldNo : {FieldID, -1, 4, 1 << 20}) {
            // A plain reference for the lambda to capture in place of the structured binding Op.
            const auto& Call = Op;
            EXPECT_EQ(CodeOf([&] { Call(FieldNo); }), errBlobFieldNotBlob) << Name << " of field " << FieldNo;
        }
    // The refused calls left the record's bytes and the cache unchanged.
    EXPECT_EQ(Record, Before);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);
}

TEST(KVRDiskBlobs, DeletingAFieldSetNullWithoutStoringDeletesItsValue) {
    TBlobFile F;
    const std::int32_t Baseline = F.UsedPages();
    Bytes Record = F.NewRecord();
    F.SetData(Record, Pattern(10000, 1));
    F.SetData(Record, Pattern(40, 2), FieldNote);
    F.Blobs->SaveRecordBlobs(Session, Record.data());
    F.Commit();
    // The 10,000-byte value takes three pages and the 40-byte NOTE a shared page, four in all.
    ASSERT_EQ(F.UsedPages(), Baseline + 4);
    // NULL set on the buffer only: the slot still names the stored value.
    SetBitInBuffer(true, FieldData, Record.data());
    // A changed value not yet stored: the stored one still goes, and the change is no longer to store.
    F.SetData(Record, Pattern(500, 3), FieldNote);
    // DeleteRecordBlobs deletes by slot. DATA's stored value goes although its NULL bit is set,
    // and NOTE's goes although a new value is cached.
    F.Blobs->DeleteRecordBlobs(Session, Record.data());
    for (const std::int32_t FieldNo : {FieldData, FieldNote}) {
        EXPECT_EQ(F.SlotOf(Record, FieldNo).PageNo, -1) << FieldNo;
        EXPECT_EQ(F.SlotOf(Record, FieldNo).BlobID, -1) << FieldNo;
    }
    TKVRCachedBlob* Cached = nullptr;
    TKVRDiskBlobSlot Slot;
    F.Blobs->GetBlobRef(Record.data(), FieldNote, Cached, Slot);
    // NOTE's cached value is kept but no longer marked changed, so the save below stores nothing.
    ASSERT_NE(Cached, nullptr);
    EXPECT_FALSE(Cached->Modified);
    F.Blobs->SaveRecordBlobs(Session, Record.data());
    F.Blobs->FreeCachedBlob(Record.data(), FieldNote, true);
    F.Commit();
    // Nothing of either value remains.
    EXPECT_EQ(F.UsedPages(), Baseline);
}

// A value is empty when it has no stored bytes or no plain bytes: the field becomes NULL and nothing is
// stored, so the NULL bit stays set exactly when the field has no value.
TEST(KVRDiskBlobs, AValueWithoutStoredOrPlainBytesIsEmpty) {
    TBlobFile F;
    const Bytes V = Pattern(50, 1);
    const struct {
        const char* What;
        const std::uint8_t* Data;
        TKVRBlobDataHeader Info;
    } Cases[] = {
        {"no stored bytes", V.data(), {1, 50, 0}},
        {"no plain bytes", V.data(), {1, 0, 50}},
        {"no data given", nullptr, {1, 50, 50}},
        {"a negative stored size", V.data(), {1, 50, -1}},
    };
    const std::int32_t Baseline = F.UsedPages();
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.What);
        Bytes Record = F.NewRecord();
        // Each case starts from a stored 10,000-byte value, so setting the empty one must also
        // delete it.
        F.SetData(Record, Pattern(10000, 2));  // an old value to replace
        F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
        // Any of these sets the field NULL at once, before a save.
        F.Blobs->SetBlobData(Record.data(), C.Data, C.Info, FieldData);
        EXPECT_TRUE(IsBitSet(FieldData, Record.data()));
        F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
        EXPECT_FALSE(F.SlotOf(Record).HasValue());
        EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);
        const std::uint8_t* Data = V.data();
        TKVRBlobDataHeader Info{1, 1, 1};
        F.Blobs->GetBlobData(Session, Record.data(), Data, Info, FieldData);
        EXPECT_EQ(Data, nullptr);
        EXPECT_TRUE(Info.IsNull());
        F.Commit();
        // The old value's pages are gone and no new page was taken.
        EXPECT_EQ(F.UsedPages(), Baseline);
    }
}

// ---- values from a local BLOB stream ------------------------------------------------------------------------------

// Plain bytes that compress to about half: runs of text between runs of noise.
Bytes Mixed(std::size_t N, std::uint32_t Seed) {
    // Runs of 1 .. 700 bytes, each by a coin toss either random bytes or the text repeated from
    // its start; the last run is cut so the result has exactly N bytes. The same N and Seed always
    // give the same bytes.
    std::mt19937 Rng(Seed);
    static const std::string Text = "a disk BLOB keeps its compressed blocks as they are. ";
    Bytes V;
    while (V.size() < N) {
        const std::size_t Run = 1 + Rng() % 700;
        const bool Noise = Rng() % 2 == 0;
        for (std::size_t I = 0; I < Run; ++I)
            V.push_back(Noise ? static_cast<std::uint8_t>(Rng()) : static_cast<std::uint8_t>(Text[I % Text.size()]));
    }
    V.resize(N);
    return V;
}

// Reads from From to the end in a loop, since a Read may return fewer bytes than asked. A read of
// 0 or less stops the loop, and the check reports any shortfall.
Bytes StreamBytes(TKVRStream& S, std::int64_t From = 0) {
    Bytes V(static_cast<std::size_t>(S.GetSize() - From));
    S.SetPosition(From);
    std::size_t Done = 0;
    while (Done < V.size()) {
        const std::int32_t N = S.Read(V.data() + Done, static_cast<std::int32_t>(V.size() - Done));
        if (N <= 0) break;
        Done += static_cast<std::size_t>(N);
    }
    EXPECT_EQ(Done, V.size());
    return V;
}

// The plain bytes of a stored block chain, decompressed block by block by zlib or libbz2 themselves; the
// headers checked against the format in KVRCompression.h.
Bytes InflateChain(const Bytes& Stored, std::uint8_t Algorithm, std::int64_t BlockCount, std::int32_t BlockSize) {
    // Walks the chain block by block. Each block is a 20-byte header (compressed size, plain size,
    // CRC and the i64 distance to the next block, which must be compressed size + 20) followed by
    // the compressed bytes. Every block but the last holds BlockSize plain bytes, and the last 1
    // .. BlockSize: 30,000 bytes in 4,096-byte blocks make seven full blocks and one of 1,328.
    Bytes Plain;
    std::size_t At = 0;
    for (std::int64_t I = 0; I < BlockCount; ++I) {
        SCOPED_TRACE(I);
        // A header that would run past the stored bytes ends the walk with a failure instead of
        // reading outside the vector.
        if (At + 20 > Stored.size()) {
            ADD_FAILURE() << "block header past the stored bytes";
            return Plain;
        }
        const std::int32_t CompressedSize = static_cast<std::int32_t>(LoadLE32(Stored.data() + At));
        const std::int32_t UncompressedSize = static_cast<std::int32_t>(LoadLE32(Stored.data() + At + 4));
        const std::uint32_t Crc = LoadLE32(Stored.data() + At + 8);
        const std::int64_t Next = static_cast<std::int64_t>(LoadLE64(Stored.data() + At + 12));
        EXPECT_EQ(Next, CompressedSize + 20);
        if (I + 1 < BlockCount) {
            EXPECT_EQ(UncompressedSize, BlockSize);
        } else {
            EXPECT_GE(UncompressedSize, 1);
            EXPECT_LE(UncompressedSize, BlockSize);
        }
        Bytes Block(static_cast<std::size_t>(UncompressedSize));
        if (Algorithm == cmpZLIB) {
            // uncompress gets the expected plain size as its room and must fill exactly that.
            uLongf Len = static_cast<uLongf>(UncompressedSize);
            EXPECT_EQ(uncompress(Block.data(), &Len, Stored.data() + At + 20, static_cast<uLong>(CompressedSize)), Z_OK);
            EXPECT_EQ(Len, static_cast<uLongf>(UncompressedSize));
        } else {
            // The two zeros passed below are libbz2's small and verbosity arguments.
            unsigned int Len = static_cast<unsigned int>(UncompressedSize);
            EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(Block.data()), &Len,
                                                 const_cast<char*>(reinterpret_cast<const char*>(Stored.data() + At + 20)),
                                                 static_cast<unsigned int>(CompressedSize), 0, 0),
                      BZ_OK);
            EXPECT_EQ(Len, static_cast<unsigned int>(UncompressedSize));
        }
        // The engine's CRC-32 is zlib's without the inversions.
        EXPECT_EQ(Crc, static_cast<std::uint32_t>(~crc32(0xFFFFFFFFu, Block.data(), static_cast<uInt>(Block.size()))));
        Plain.insert(Plain.end(), Block.begin(), Block.end());
        // Steps past this block's header and compressed bytes to the next block.
        At += static_cast<std::size_t>(CompressedSize) + 20;
    }
    EXPECT_EQ(At, Stored.size()) << "the chain ends with the stored bytes";
    return Plain;
}

// Where a stream keeps its stored bytes: a temporary stream, one with its SpillLimit lowered to
// 64, or a memory stream.
enum class TBaseKind { Temporary, SpilledTemporary, Memory };

// A local stream over a new BLOB of Field, its descriptor made from the field's settings, the chain starting
// at Start behind Start bytes of something else in the base stream.
std::unique_ptr<TKVRLocalBLOBStream> NewFieldStream(const TKVRFieldDef& Field, std::int32_t FieldNo, TBaseKind Kind,
                                                    std::int64_t Start = 0, std::uint16_t Mode = bomWrite) {
    std::unique_ptr<TKVRStream> Base;
    if (Kind == TBaseKind::Memory) {
        Base = std::make_unique<TKVRMemoryStream>();
    } else {
        auto Temporary = std::make_unique<TKVRTemporaryStream>();
        if (Kind == TBaseKind::SpilledTemporary) Temporary->SpillLimit = 64;
        Base = std::move(Temporary);
    }
    // Start bytes of 0xEE go first, and StartPosition tells the descriptor that the chain begins
    // after them; StreamBytes(BaseStream(), Start) later skips them.
    const Bytes Before(static_cast<std::size_t>(Start), 0xEE);
    if (Start > 0) Base->Write(Before.data(), static_cast<std::int32_t>(Start));
    TKVRCompressedBLOBDescriptor D = diskstoretest::DescriptorOf(Field);
    D.StartPosition = Start;
    // *Base is referenced here and Base is moved afterwards; moving the unique_ptr leaves the
    // stream where it is, so the reference holds.
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, true, D);
    return std::make_unique<TKVRLocalBLOBStream>(std::move(Base), std::move(Compressed), nullptr, Mode, FieldNo);
}

TEST(KVRDiskBlobs, AWrittenStreamBecomesTheFieldsStoredBytesAndCounts) {
    const struct {
        const char* Name;
        TKVRCompressionAlgorithm Algorithm;
        std::uint8_t Level;
        std::int32_t BlockSize;
        TBaseKind Base;
        std::size_t Size;
        std::int64_t Start;
    } Cases[] = {
        {"NONE, small", cmpNone, 0, 102400, TBaseKind::Temporary, 3000, 0},
        {"NONE, large", cmpNone, 0, 102400, TBaseKind::Memory, 9000, 0},
        {"ZLIB 1, several blocks", cmpZLIB, 1, 4096, TBaseKind::Temporary, 30000, 0},
        {"ZLIB 9, one block", cmpZLIB, 9, 4096, TBaseKind::Memory, 100, 0},
        {"ZLIB 6, behind other bytes", cmpZLIB, 6, 8192, TBaseKind::Memory, 25000, 5},
        {"ZLIB 6, from a temporary file", cmpZLIB, 6, 5000, TBaseKind::SpilledTemporary, 22000, 0},
        {"BZIP 9", cmpBZIP, 9, 10000, TBaseKind::Temporary, 30000, 0},
        {"PPM 4", cmpPPM, 4, 4096, TBaseKind::Memory, 12000, 0},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The case's algorithm, level and block size become DATA's settings before the managers
        // are made.
        TBlobFile F(4096, [&](TKVRFieldDef& Field) {
            Field.BlobCompressionAlgorithm = C.Algorithm;
            Field.BlobCompressionMode = C.Level;
            Field.BlobBlockSize = C.BlockSize;
        });
        const Bytes Plain = Mixed(C.Size, static_cast<std::uint32_t>(C.Size));
        auto Stream = NewFieldStream(F.Defs.GetFieldDef(FieldData), FieldData, C.Base, C.Start);
        // Written in uneven pieces, as a caller copies.
        for (std::size_t At = 0; At < Plain.size();) {
            const std::size_t N = std::min<std::size_t>(Plain.size() - At, 1000 + At % 3000);
            ASSERT_EQ(Stream->Write(Plain.data() + At, static_cast<std::int32_t>(N)), static_cast<std::int32_t>(N));
            At += N;
        }
        ASSERT_TRUE(Stream->Modified);
        const TKVRCompressedBLOBDescriptor D = Stream->CompressedStream().Descriptor();
        // The stored bytes are whatever the base stream holds after the Start bytes.
        const Bytes Stored = StreamBytes(Stream->BaseStream(), C.Start);
        ASSERT_FALSE(Stored.empty());

        Bytes Record = F.NewRecord();
        // The NULL bit is set first so the check below shows that SetBlobFromStream clears it.
        SetBitInBuffer(true, FieldData, Record.data());
        F.Blobs->SetBlobFromStream(Record.data(), FieldData, *Stream);
        EXPECT_FALSE(IsBitSet(FieldData, Record.data()));
        TKVRCachedBlob* Cached = nullptr;
        TKVRDiskBlobSlot Slot;
        F.Blobs->GetBlobRef(Record.data(), FieldData, Cached, Slot);
        ASSERT_NE(Cached, nullptr);
        EXPECT_TRUE(Cached->Modified);
        EXPECT_EQ(DataOf(*Cached), Stored);
        EXPECT_EQ(Cached->BlockCount, D.BlockCount);
        EXPECT_EQ(Cached->UncompressedSize, static_cast<std::int64_t>(Plain.size()));
        // With no compression the stored bytes are the plain ones and there are no blocks. ZLIB
        // and BZIP chains are checked by decompressing them with the libraries themselves; PPM
        // chains are checked only through the engine's own reader below.
        if (C.Algorithm == cmpNone) {
            EXPECT_EQ(Stored, Plain);
            EXPECT_EQ(Cached->BlockCount, 0);
        } else if (C.Algorithm != cmpPPM) {
            EXPECT_EQ(InflateChain(Stored, C.Algorithm, D.BlockCount, C.BlockSize), Plain);
        }
        Stream.reset();  // the value is a copy: the stream may go

        F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
        F.Commit();
        // The slot has BlobID -1 exactly when IsSmall says the stored size is large.
        EXPECT_EQ(F.SlotOf(Record).BlobID == -1, !F.Blobs->IsSmall(static_cast<std::int64_t>(Stored.size())));
        TKVRMemoryStream Out;
        std::int64_t Blocks = 0, Size = 0;
        F.Blobs->ReadBlobToStream(Session, Record.data(), Out, Blocks, Size, FieldData);
        // Freed with true so each case leaves nothing cached.
        F.Blobs->FreeCachedBlob(Record.data(), FieldData, true);
        EXPECT_EQ(StreamBytes(Out), Stored);
        EXPECT_EQ(Blocks, D.BlockCount);
        EXPECT_EQ(Size, static_cast<std::int64_t>(Plain.size()));
        // And the plain value through a stream over what came back.
        TKVRCompressedBLOBStream Reader(Out, false, false, diskstoretest::DescriptorOf(F.Defs.GetFieldDef(FieldData), Blocks, Size));
        EXPECT_EQ(StreamBytes(Reader), Plain);
    }
}

// A stream held in memory from its start hands its block to the value instead of a copy; a value let go
// leaves its block as the spare for the next one.
TEST(KVRDiskBlobs, AStreamHeldInMemoryGivesItsBlockToTheValueAndTheBlockServesTheNext) {
    TBlobFile F;
    const Bytes Plain = Mixed(9000, 9000);
    auto Stream = NewFieldStream(F.Defs.GetFieldDef(FieldData), FieldData, TBaseKind::Temporary);
    ASSERT_EQ(Stream->Write(Plain.data(), static_cast<std::int32_t>(Plain.size())), 9000);
    // The base is a temporary stream whose bytes, as the assert shows, are still in memory; its
    // block address is kept for the checks below.
    auto& Base = dynamic_cast<TKVRTemporaryStream&>(Stream->BaseStream());
    ASSERT_NE(Base.MemoryStream(), nullptr);
    const std::uint8_t* Block = Base.MemoryStream()->Memory();

    Bytes Record = F.NewRecord();
    F.Blobs->SetBlobFromStream(Record.data(), FieldData, *Stream);
    TKVRCachedBlob* Cached = nullptr;
    TKVRDiskBlobSlot Slot;
    F.Blobs->GetBlobRef(Record.data(), FieldData, Cached, Slot);
    ASSERT_NE(Cached, nullptr);
    // The same address means the value took the block, and the stream is left empty.
    EXPECT_EQ(Cached->Data.Data(), Block) << "the stream's bytes were copied";
    // With this field's default settings the stored bytes equal the plain ones.
    EXPECT_EQ(DataOf(*Cached), Plain);
    EXPECT_EQ(Stream->BaseStream().GetSize(), 0);
    Stream.reset();

    // No spare exists while the value is still cached.
    EXPECT_FALSE(F.Blobs->TakeSpareBuffer());
    F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
    F.Commit();
    // After the save and commit, the value's block has become the spare at the address it had in
    // the stream.
    TKVRMemBlock Spare = F.Blobs->TakeSpareBuffer();
    EXPECT_EQ(Spare.Data(), Block);
    EXPECT_FALSE(F.Blobs->TakeSpareBuffer()) << "one block serves one value";
    TKVRCachedBlob Read;
    F.Blobs->ReadBlob(Session, Read, F.SlotOf(Record));
    EXPECT_EQ(DataOf(Read), Plain);
}

TEST(KVRDiskBlobs, OnlyAChangedStreamChangesTheField) {
    TBlobFile F(4096, [](TKVRFieldDef& Field) {
        Field.BlobCompressionAlgorithm = cmpZLIB;
        Field.BlobCompressionMode = 6;
        Field.BlobBlockSize = 4096;
    });
    const std::int32_t Baseline = F.UsedPages();
    const TKVRFieldDef& Field = F.Defs.GetFieldDef(FieldData);
    Bytes Record = F.NewRecord();
    {
        auto Stream = NewFieldStream(Field, FieldData, TBaseKind::Memory);
        const Bytes Plain = Mixed(20000, 1);
        Stream->Write(Plain.data(), static_cast<std::int32_t>(Plain.size()));
        F.Blobs->SetBlobFromStream(Record.data(), FieldData, *Stream);
        F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
        F.Commit();
    }
    const TKVRDiskBlobSlot Stored = F.SlotOf(Record);
    ASSERT_TRUE(Stored.HasValue());
    const std::int32_t Used = F.UsedPages();
    // Before is the record holding its stored slot; each unchanged case must leave it byte for
    // byte.
    const Bytes Before = Record;

    const struct {
        const char* What;
        std::function<void(TKVRLocalBLOBStream&)> Use;
    } Unchanged[] = {
        {"opened and closed", [](TKVRLocalBLOBStream&) {}},
        {"a write of no bytes", [](TKVRLocalBLOBStream& S) { EXPECT_EQ(S.Write("x", 0), 0); }},
        {"read only, a refused write", [](TKVRLocalBLOBStream& S) { CodeOf([&] { S.Write("x", 1); }); }},
    };
    for (const auto& C : Unchanged) {
        SCOPED_TRACE(C.What);
        // Only the read-only case opens with bomRead, so its write is refused and CodeOf swallows
        // the raise; the others use bomReadWrite.
        auto Stream = NewFieldStream(Field, FieldData, TBaseKind::Memory, 0,
                                     std::strncmp(C.What, "read only", 9) == 0 ? bomRead : bomReadWrite);
        C.Use(*Stream);
        F.Blobs->SetBlobFromStream(Record.data(), FieldData, *Stream);
        EXPECT_EQ(Record, Before);
        EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);
    }
    // A stream written empty makes the field NULL; storing it deletes the old value.
    auto Stream = NewFieldStream(Field, FieldData, TBaseKind::Temporary);
    // Writing and then truncating to 0 leaves a changed stream with no bytes, which makes the
    // field NULL.
    Stream->Write("abc", 3);
    Stream->SetSize(0);
    F.Blobs->SetBlobFromStream(Record.data(), FieldData, *Stream);
    EXPECT_TRUE(IsBitSet(FieldData, Record.data()));
    F.Blobs->SaveFieldBlob(Session, Record.data(), FieldData);
    EXPECT_EQ(F.SlotOf(Record).PageNo, -1);
    EXPECT_EQ(F.Blobs->CachedBlobCount(), 0u);
    F.Commit();
    // Storing the NULL deleted the old value's pages.
    EXPECT_LT(F.UsedPages(), Used);
    EXPECT_EQ(F.UsedPages(), Baseline);
}

// ---- all of a table's values ----------------------------------------------------------------------------------------

TEST(KVRDiskBlobs, FreeingAllValuesLeavesTheRecordsAndTheMapsRoots) {
    TBlobFile F;
    const std::int32_t Baseline = F.UsedPages();
    std::set<std::int32_t> RecordPages;
    for (std::int32_t I = 0; I < 40; ++I) {
        Bytes Record = F.NewRecord();
        F.SetData(Record, Pattern(I % 4 == 0 ? 6000 + I : 37 * I, I));
        // Every third record also gets a 200-byte WIDE value.
        if (I % 3 == 0) F.SetData(Record, Pattern(200, I), FieldWide);
        F.Blobs->SaveRecordBlobs(Session, Record.data());
        TKVRRecordID ID;
        ASSERT_TRUE(F.Records->InsertRecord(Session, Record.data(), ID));
        RecordPages.insert(ID.PageNo);
    }
    F.Commit();
    const std::int32_t BlobRoot = F.Blobs->BlobPageIndex().RootPageNo();
    // At least eleven value pages beyond the records' pages, so the free below has something to
    // remove.
    ASSERT_GT(F.UsedPages(), Baseline + static_cast<std::int32_t>(RecordPages.size()) + 10);
    // FreeAllBlobs frees every value page of the table but leaves the records, their count and the
    // BLOB map's root page.
    F.Blobs->FreeAllBlobs(Session);
    F.Commit();
    EXPECT_EQ(F.UsedPages(), Baseline + static_cast<std::int32_t>(RecordPages.size()));
    EXPECT_EQ(F.Blobs->BlobPageIndex().RootPageNo(), BlobRoot);
    EXPECT_EQ(F.Records->RecordCount, 40);
    // The emptied map takes new values again.
    TKVRDiskBlobSlot Again = F.Write(Pattern(10, 1));
    EXPECT_EQ(Again.BlobID, 0);
    F.Blobs->DeleteBlob(Session, Again);
    // Empty removes the records; with the new value deleted too, the page count is back to
    // Baseline.
    F.Records->Empty(Session);
    F.Commit();
    EXPECT_EQ(F.UsedPages(), Baseline);
    // DropStorage then frees the two maps' root pages that the constructor made, and the BLOB
    // map's root becomes -1.
    F.Blobs->DropStorage(Session);
    F.Records->DropStorage(Session);
    F.Commit();
    EXPECT_EQ(F.Blobs->BlobPageIndex().RootPageNo(), -1);
    EXPECT_EQ(F.UsedPages(), Baseline - 2) << "the two maps' roots went last";

    // A table without BLOB fields has no map to free or drop.
    TKVRFieldDefs Plain;
    recordtabletest::AddField(Plain, "ID", dtInteger);
    Plain.RecalculateOffsets();
    // A record manager over a table with only an INTEGER field, its layout set by hand, and a BLOB
    // manager over it.
    TKVRDiskRecordManager Records(F.PM, 8, Plain);
    Records.SetRecordLayout(Plain.GetMemoryRecordSize(), Plain.GetDiskRecordSize(), Plain.GetCount());
    TKVRDiskBlobManager Blobs(F.PM, Records, Plain);
    // With no BLOB field, both calls raise nothing.
    EXPECT_EQ(CodeOf([&] { Blobs.FreeAllBlobs(Session); }), 0);
    EXPECT_EQ(CodeOf([&] { Blobs.DropStorage(Session); }), 0);
}

// A header whose stored size is near 2^63 does not hold; the size checks must not overflow on it.
TEST(KVRDiskBlobs, AStoredSizeNear2To63IsRefusedWithoutOverflow) {
    TBlobFile F;
    // IsSmall answers false at the very top of the int64 range.
    EXPECT_FALSE(F.Blobs->IsSmall(INT64_MAX));
    EXPECT_FALSE(F.Blobs->IsSmall(INT64_MAX - 10));
    TDamagedLarge L(F);
    Bytes Size(8);
    // A stored size of INT64_MAX - 5 goes into the value's first page header.
    StoreLE64(Size.data(), static_cast<std::uint64_t>(INT64_MAX - 5));
    F.Patch(L.First, 6, Size);
    F.Commit();
    TKVRCachedBlob Read;
    EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, L.Slot); }), errBlobLargeLayout);
    TKVRDiskBlobSlot Slot = L.Slot;
    EXPECT_EQ(CodeOf([&] { F.Blobs->DeleteBlob(Session, Slot); }), errBlobLargeLayout);
    // Through slot 255 the page is neither a sound large value nor a shared page; the damage is
    // left in place because the test ends here.
    EXPECT_EQ(CodeOf([&] { F.Blobs->ReadBlob(Session, Read, TKVRDiskBlobSlot{L.First, 255}); }), errBlobNotFound);
}

}  // namespace
