// Disk BLOBs and record pages given references that cannot be trusted: a large value whose sizes pass the
// file or that was deleted before, a slot naming an entry no shared page holds, a stale record ID naming a
// page of another kind, a record map that names a page the table does not own or lacks one it does. Each is refused with its own code and frees or writes nothing else: the other values and records
// still read, the pages in use and every other page's bytes are as before, and the commit that follows
// leaves the file consistent (State 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/disk/KVRDiskBlobs.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRRecordPages.h"
#include "tests/storage/DiskStoreTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace {

using disktest::CodeOf;
using TBytes = std::vector<std::uint8_t>;

constexpr std::int32_t S = 0;  // the session every change is made in
constexpr std::int32_t TableID = 7;
constexpr std::int32_t KeyField = 0;   // INTEGER
constexpr std::int32_t BlobField = 1;  // BLOB

// "" when A and B hold the same bytes, else where they first differ.
std::string FirstDifference(const std::string& A, const std::string& B) {
    const auto Diff = std::mismatch(A.begin(), A.end(), B.begin(), B.end());
    if (Diff.first == A.end() && Diff.second == B.end()) return "";
    return "byte " + std::to_string(Diff.first - A.begin()) + " of " + std::to_string(A.size()) + "/" + std::to_string(B.size());
}

TBytes Pattern(std::size_t N, std::uint8_t Seed) {
    TBytes V(N);
    for (std::size_t I = 0; I < N; ++I) V[I] = static_cast<std::uint8_t>(I * 7 + (I >> 8) + Seed * 101);
    return V;
}

// The record of Manager at ID, read into Buffer (a memory record) unless the answer is not grrOK.
TKVRGetRecordResult ReadRecord(TKVRDiskRecordManager& Manager, const TKVRRecordID& ID, TBytes& Buffer) {
    TKVRNavigationRequest Q;
    Q.Mode = grmCurrent;
    Q.RecordID = ID;
    Q.RecordBuffer = Buffer.data();
    Manager.GetRecord(S, Q);
    return Q.Result;
}

// A large value's locator and data pages as its first page and list hold them.
struct TLargeValue {
    TKVRDiskBlobSlot Slot;
    TKVRBlobPageListLocator Locator;
    std::vector<std::int32_t> DataPages;
};

// One table (an INTEGER key and a BLOB) in a new database file of 4096-byte pages, its record map and BLOB
// map created and committed.
class TStore {
public:
    TStore() {
        PM.CreateFile(Name, TKVRPassword(), 8, 4096);
        recordtabletest::AddField(Defs, "ID", dtInteger);
        recordtabletest::AddField(Defs, "B", dtBlob);
        Defs.RecalculateOffsets();
        MakeManagers();
        Records->CreateStorage();
        Blobs->CreateStorage();
        PM.ApplyChanges(KVRSystemSessionID);
    }

    void Commit() { PM.ApplyChanges(S); }
    // The header's State as the file holds it.
    std::uint8_t State() {
        PM.ReadHeader();
        return PM.GetHeader().State;
    }

    // Closes the file and opens it again, with new managers over the stored map roots and counters and an
    // empty page cache.
    void Reopen() {
        std::uint8_t Header[TKVRDiskRecordManager::HeaderSize];
        std::int32_t Offset = 0;
        Records->SaveHeader(Header, sizeof Header, Offset);
        TKVRMemoryStream Roots;
        Records->SaveToStream(Roots);
        Blobs->SaveToStream(Roots);
        Blobs.reset();
        Records.reset();
        PM.CloseFile();
        TKVRPassword Password;
        bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
        PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
        MakeManagers();
        Roots.SetPosition(0);
        Records->LoadFromStream(Roots);
        Blobs->LoadFromStream(Roots);
        Offset = 0;
        Records->LoadHeader(Header, sizeof Header, Offset);
    }

    // A memory record of Key with a NULL BLOB that names no stored value.
    TBytes NewRecord(std::int32_t Key) const {
        TBytes R(static_cast<std::size_t>(Defs.GetMemoryRecordSize()), 0);
        SetKey(R, Key);
        SetBitInBuffer(true, BlobField, R.data());
        Blobs->SetBlobSlot(R.data(), BlobField, TKVRDiskBlobSlot());
        return R;
    }
    void SetKey(TBytes& Record, std::int32_t Key) const {
        StoreLE32(Record.data() + Defs.GetFieldDef(KeyField).MemoryOffset, static_cast<std::uint32_t>(Key));
    }
    // Inserts the record of Key, with Value stored as its BLOB (algorithm NONE: stored bytes = plain bytes)
    // unless empty; Record receives the memory record as inserted.
    TKVRRecordID Add(std::int32_t Key, const TBytes& Value, TBytes& Record) {
        Record = NewRecord(Key);
        if (!Value.empty()) {
            TKVRBlobDataHeader Info;
            Info.BlockCount = 1;
            Info.UncompressedSize = Info.StoredDataSize = static_cast<std::int64_t>(Value.size());
            Blobs->SetBlobData(Record.data(), Value.data(), Info, BlobField);
        }
        Blobs->SaveRecordBlobs(S, Record.data());
        TKVRRecordID ID;
        EXPECT_TRUE(Records->InsertRecord(S, Record.data(), ID)) << Records->LastError;
        return ID;
    }

    TKVRDiskBlobSlot SlotOf(const TBytes& Record) const {
        TKVRCachedBlob* Cached = nullptr;
        TKVRDiskBlobSlot Slot;
        Blobs->GetBlobRef(Record.data(), BlobField, Cached, Slot);
        return Slot;
    }
    TBytes Read(const TKVRDiskBlobSlot& Slot) {
        TKVRCachedBlob C;
        Blobs->ReadBlob(S, C, Slot);
        return C.StoredSize == 0 ? TBytes() : TBytes(C.Data.Data(), C.Data.Data() + C.StoredSize);
    }
    // The key of the record at ID, -1 when there is none.
    std::int32_t KeyAt(const TKVRRecordID& ID) {
        TBytes R(static_cast<std::size_t>(Defs.GetMemoryRecordSize()));
        if (ReadRecord(*Records, ID, R) != grrOK) return -1;
        return static_cast<std::int32_t>(LoadLE32(R.data() + Defs.GetFieldDef(KeyField).MemoryOffset));
    }

    TLargeValue LargeValueAt(const TKVRDiskBlobSlot& Slot) {
        TLargeValue V;
        V.Slot = Slot;
        TKVRPage Page(&PM);
        EXPECT_TRUE(PM.ReadPageCopy(S, Slot.PageNo, Page));
        V.Locator = TKVRBlobPageListLocator::Load(Page.GetData() + TKVRDiskBlobManager::LocatorOffset);
        EXPECT_TRUE(PM.ReadPageCopy(S, V.Locator.ListPageNo, Page));
        for (std::int32_t I = 0; I < V.Locator.PageCount; ++I)
            V.DataPages.push_back(static_cast<std::int32_t>(LoadLE32(Page.GetData() + V.Locator.ListOffset + 4 * I)));
        return V;
    }
    // Changes the data bytes of PageNo in the session.
    void Patch(std::int32_t PageNo, const std::function<void(TKVRPage&)>& Change) {
        TKVRLentPage Page(PM.GetPage(S, PageNo, true, ptAny));
        Page->SetDirty(true);
        Change(*Page.Get());
        Page.Release();
    }
    void PatchI32(std::int32_t PageNo, std::int32_t Offset, std::int32_t V) {
        Patch(PageNo, [&](TKVRPage& P) { StoreLE32(P.GetData() + Offset, static_cast<std::uint32_t>(V)); });
    }
    void PatchI64(std::int32_t PageNo, std::int32_t Offset, std::int64_t V) {
        Patch(PageNo, [&](TKVRPage& P) { StoreLE64(P.GetData() + Offset, static_cast<std::uint64_t>(V)); });
    }

    // The pages the maps hold in use, less the numbers the page pool keeps for later.
    std::int32_t UsedPages() {
        std::int32_t N = 0;
        for (std::int32_t P = 0; P < PM.GetHeader().TotalPageCount; ++P) N += PM.FreeSpaceManager()->IsPageUsed(P);
        return N - static_cast<std::int32_t>(PM.ReservedPageCount());
    }
    std::vector<std::int32_t> MapPages() const {
        std::vector<std::int32_t> Out;
        for (std::int32_t P = 0; P < PM.GetHeader().TotalPageCount; ++P)
            if (PM.FreeSpaceManager()->IsMapPage(P)) Out.push_back(P);
        return Out;
    }
    // Every page as the file holds it, header included.
    std::vector<std::string> StoredPages() const {
        const std::string File = disktest::ReadAll(Name);
        std::vector<std::string> Out;
        for (std::int32_t P = 0; P < PM.GetHeader().TotalPageCount; ++P)
            Out.push_back(File.substr(static_cast<std::size_t>(PM.GetPageOffset(P)), PM.PageSize()));
        return Out;
    }
    // The pages whose stored bytes differ from Before (or that it did not hold).
    std::set<std::int32_t> ChangedSince(const std::vector<std::string>& Before) const {
        const std::vector<std::string> Now = StoredPages();
        std::set<std::int32_t> Out;
        for (std::size_t P = 0; P < std::max(Now.size(), Before.size()); ++P)
            if (P >= Now.size() || P >= Before.size() || Now[P] != Before[P]) Out.insert(static_cast<std::int32_t>(P));
        return Out;
    }
    // Page PageNo as the session sees it.
    std::string SessionPage(std::int32_t PageNo) {
        TKVRPage Page(&PM);
        EXPECT_TRUE(PM.ReadPageCopy(S, PageNo, Page)) << PageNo;
        return std::string(reinterpret_cast<const char*>(Page.GetBuffer()), PM.PageSize());
    }
    bool SessionWroteNothing() const {
        const TKVRSessionPageSet* Set = PM.FindSession(S);
        return Set == nullptr || Set->Empty();
    }

    disktest::TempDir Dir;
    std::string Name = Dir.File("damage.kvr");
    TKVRDiskPageManager PM;
    TKVRFieldDefs Defs;
    std::unique_ptr<TKVRDiskRecordManager> Records;
    std::unique_ptr<TKVRDiskBlobManager> Blobs;

private:
    void MakeManagers() { diskstoretest::MakeTableManagers(PM, TableID, Defs, Records, Blobs); }
};

// Page types are not checked while it lives (as in repair).
struct TUncheckedPageTypes {
    TKVRDiskPageManager& PM;
    explicit TUncheckedPageTypes(TKVRDiskPageManager& APM) : PM(APM) { PM.SetSkipPageTypeCheck(true); }
    ~TUncheckedPageTypes() { PM.SetSkipPageTypeCheck(false); }
};

// Every page passes as a record page of the table while it lives (repair).
struct TRepair {
    TKVRDatabaseFreeSpaceManager& Maps;
    explicit TRepair(TKVRDiskPageManager& PM, bool On) : Maps(*PM.FreeSpaceManager()) { Maps.SkipRecordPageCheck = On; }
    ~TRepair() { Maps.SkipRecordPageCheck = false; }
};

// ---- large values that cannot be ---------------------------------------------------------------------------

// A large value that cannot be is refused: 38310 through its own slot, 20171 through an ambiguous 255
// slot, and its delete frees none of its pages nor any page its list names. Sizes are bounded by the file
// before any allocation or list walk trusts them, so a count beyond the file is refused from the first
// page alone; a value deleted before is no value, so a stale slot never frees its pages a second time
// (the commit would stop part-way and leave the file marked for repair).
TEST(KVRDiskDamage, ALargeValueThatCannotBeIsRefusedAndFreesNothing) {
    struct TCase {
        const char* What;
        std::function<void(TStore&, const TLargeValue&)> Damage;
        bool FromTheFirstPage;  // refused before the list is lent
    };
    const std::vector<TCase> Cases = {
        // Walked entry by entry, such a list would cost 2^24 reads and as many entries held before a page
        // named twice shows; at the largest count an i32 holds, gigabytes.
        {"2^24 pages by size and count, over a list that names the first page again and links to itself",
         [](TStore& T, const TLargeValue& V) {
             const std::int64_t N = std::int64_t{1} << 24, D = T.PM.PageDataSize();
             T.PatchI64(V.Slot.PageNo, 6, (D - TKVRDiskBlobManager::FirstPageDataOffset) + (N - 1) * D);
             T.PatchI32(V.Slot.PageNo, TKVRDiskBlobManager::LocatorOffset + 6, static_cast<std::int32_t>(N));
             T.Patch(V.Locator.ListPageNo, [&](TKVRPage& P) {
                 for (std::int32_t O = 0; O + 4 <= D; O += 4) StoreLE32(P.GetData() + O, std::uint32_t(V.Slot.PageNo));
                 P.SetNextPageNo(V.Locator.ListPageNo);
             });
         },
         true},
        {"a value deleted and committed before",
         [](TStore& T, const TLargeValue& V) {
             TKVRDiskBlobSlot Slot = V.Slot;
             T.Blobs->DeleteBlob(S, Slot);
         },
         false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TStore T;
        TBytes Damaged, Other;
        const TBytes OtherValue = Pattern(9000, 2);
        const TKVRRecordID DamagedID = T.Add(1, Pattern(10000, 1), Damaged);
        const TKVRRecordID OtherID = T.Add(2, OtherValue, Other);
        T.Commit();
        const TLargeValue V = T.LargeValueAt(T.SlotOf(Damaged));
        ASSERT_EQ(V.Slot.BlobID, TKVRDiskBlobSlot::LargeID);
        ASSERT_EQ(V.DataPages.size(), 3u);
        C.Damage(T, V);
        T.Commit();
        T.Reopen();
        const std::vector<std::string> Before = T.StoredPages();
        const std::int32_t Used = T.UsedPages();

        for (const std::int16_t ID : {TKVRDiskBlobSlot::LargeID, std::int16_t{255}}) {
            const std::int32_t Expected = ID == TKVRDiskBlobSlot::LargeID ? errBlobLargeLayout : errBlobNotFound;
            const TKVRDiskBlobSlot Slot{V.Slot.PageNo, ID};
            TKVRCachedBlob Read;
            std::string Message;
            EXPECT_EQ(CodeOf([&] { T.Blobs->ReadBlob(S, Read, Slot); }, &Message), Expected) << ID << ": " << Message;
            TKVRDiskBlobSlot Deleted = Slot;
            EXPECT_EQ(CodeOf([&] { T.Blobs->DeleteBlob(S, Deleted); }, &Message), Expected) << ID << ": " << Message;
            EXPECT_EQ(Deleted.PageNo, Slot.PageNo) << "a refused delete leaves the slot";
            EXPECT_EQ(Deleted.BlobID, Slot.BlobID);
        }
        TBytes Record = Damaged;
        EXPECT_EQ(CodeOf([&] { T.Blobs->DeleteRecordBlobs(S, Record.data()); }), errBlobLargeLayout);
        if (C.FromTheFirstPage) {
            EXPECT_EQ(T.PM.Cache().Find(V.Locator.ListPageNo), nullptr) << "the list was lent";
        }

        // A change committed with the refusals writes its own page and nothing else.
        T.SetKey(Other, 20);
        ASSERT_TRUE(T.Records->UpdateRecord(S, Other.data(), OtherID));
        std::string Message;
        EXPECT_EQ(CodeOf([&] { T.Commit(); }, &Message), 0) << Message;
        EXPECT_EQ(T.State(), KVRStateConsistent);
        EXPECT_EQ(T.ChangedSince(Before), std::set<std::int32_t>{OtherID.PageNo});
        EXPECT_EQ(T.UsedPages(), Used);
        EXPECT_TRUE(T.PM.FreeSpaceManager()->IsPageUsed(DamagedID.PageNo));
        EXPECT_EQ(T.KeyAt(DamagedID), 1);
        EXPECT_EQ(T.KeyAt(OtherID), 20);
        EXPECT_EQ(T.Read(T.SlotOf(Other)), OtherValue);
    }
}

// ---- slots that name no shared entry ----------------------------------------------------------------------

// A slot naming an entry that no sound shared page holds is not found (20171), whatever the page is: a
// record page (committed and read with page types unchecked, or as the session changed it), a large
// value's first page, a free-space map page or a page past the file's end. It never reads as an empty
// value, a field naming it loads no cached value, and its delete frees nothing.
TEST(KVRDiskDamage, ASlotNamingNoSharedEntryIsNotFound) {
    TStore T;
    TBytes SmallRec, LargeRec;
    const TBytes Small = Pattern(100, 3), Large = Pattern(10000, 4);
    const TKVRRecordID SmallID = T.Add(1, Small, SmallRec);
    const TKVRRecordID LargeID = T.Add(2, Large, LargeRec);
    T.Commit();
    ASSERT_EQ(SmallID.PageNo, LargeID.PageNo);
    const std::vector<std::int32_t> MapPages = T.MapPages();
    ASSERT_FALSE(MapPages.empty());
    const std::vector<std::string> Before = T.StoredPages();
    const std::int32_t Used = T.UsedPages();

    std::unique_ptr<TUncheckedPageTypes> Unchecked;
    struct TCase {
        const char* What;
        std::int32_t PageNo;
        std::vector<std::int16_t> IDs;
        std::function<void()> Prepare;  // brings the page into the state the case names
    };
    const std::vector<TCase> Cases = {
        {"a committed record page read with page types unchecked", SmallID.PageNo, {3, 255},
         [&] { Unchecked = std::make_unique<TUncheckedPageTypes>(T.PM); }},
        {"the record page as the session changed it", SmallID.PageNo, {3, 255},
         [&] {
             Unchecked.reset();
             T.SetKey(SmallRec, 10);
             ASSERT_TRUE(T.Records->UpdateRecord(S, SmallRec.data(), SmallID));
         }},
        {"a large value's first page", T.SlotOf(LargeRec).PageNo, {0, 3}, nullptr},
        {"a free-space map page", MapPages.back(), {3}, nullptr},
        {"a page past the file's end", T.PM.GetHeader().TotalPageCount + 5, {3}, nullptr},
    };
    for (const TCase& C : Cases) {
        if (C.Prepare) C.Prepare();
        for (const std::int16_t ID : C.IDs) {
            SCOPED_TRACE(std::string(C.What) + ", entry " + std::to_string(ID));
            const TKVRDiskBlobSlot Slot{C.PageNo, ID};
            TKVRCachedBlob Read;
            Read.UncompressedSize = 77;
            std::string Message;
            EXPECT_EQ(CodeOf([&] { T.Blobs->ReadBlob(S, Read, Slot); }, &Message), errBlobNotFound) << Message;
            EXPECT_EQ(Read.UncompressedSize, 77) << "nothing was read";

            // A non-NULL field naming it.
            TBytes Record = T.NewRecord(5);
            T.Blobs->SetBlobSlot(Record.data(), BlobField, Slot);
            SetBitInBuffer(false, BlobField, Record.data());
            const std::uint8_t* Data = nullptr;
            TKVRBlobDataHeader Info;
            EXPECT_EQ(CodeOf([&] { T.Blobs->GetBlobData(S, Record.data(), Data, Info, BlobField); }), errBlobNotFound);
            TKVRMemoryStream Out;
            std::int64_t Blocks = 0, Size = 0;
            EXPECT_EQ(CodeOf([&] { T.Blobs->ReadBlobToStream(S, Record.data(), Out, Blocks, Size, BlobField); }),
                      errBlobNotFound);
            EXPECT_EQ(Out.GetSize(), 0);
            EXPECT_EQ(T.Blobs->CachedBlobCount(), 0u) << "a failed load keeps no cached value";

            TKVRDiskBlobSlot Deleted = Slot;
            EXPECT_EQ(CodeOf([&] { T.Blobs->DeleteBlob(S, Deleted); }, &Message), errBlobNotFound) << Message;
            EXPECT_EQ(Deleted.PageNo, Slot.PageNo) << "a refused delete leaves the slot";
            EXPECT_EQ(Deleted.BlobID, Slot.BlobID);
            EXPECT_EQ(CodeOf([&] { T.Blobs->DeleteRecordBlobs(S, Record.data()); }), errBlobNotFound);
        }
    }
    std::string Message;
    EXPECT_EQ(CodeOf([&] { T.Commit(); }, &Message), 0) << Message;
    EXPECT_EQ(T.State(), KVRStateConsistent);
    EXPECT_EQ(T.ChangedSince(Before), std::set<std::int32_t>{SmallID.PageNo}) << "only the record changed";
    EXPECT_EQ(T.UsedPages(), Used);
    EXPECT_EQ(T.Read(T.SlotOf(SmallRec)), Small);
    EXPECT_EQ(T.Read(T.SlotOf(LargeRec)), Large);
    EXPECT_EQ(T.KeyAt(SmallID), 10);
    EXPECT_EQ(T.KeyAt(LargeID), 2);
}

// ---- record IDs on pages of another kind -----------------------------------------------------------------

// A record ID naming a page of another kind (a stale ID, or one read from a damaged file) never writes
// into it: an update or a delete answers False with the counters and the page as they were, also in
// repair, where any page passes as the table's record page but a change still wants a record page. A
// free-space map page is no record page in any mode: a step from it goes on as from a page that is no
// longer the table's (EOF forward, the table's last record backward, nothing current).
TEST(KVRDiskDamage, AStaleRecordIDNeverWritesIntoAPageOfAnotherKind) {
    TStore T;
    TBytes SmallRec, LargeRec;
    const TKVRRecordID SmallID = T.Add(1, Pattern(100, 8), SmallRec);
    const TKVRRecordID LargeID = T.Add(2, Pattern(10000, 9), LargeRec);
    T.Commit();
    const TLargeValue Large = T.LargeValueAt(T.SlotOf(LargeRec));
    const std::vector<std::int32_t> MapPages = T.MapPages();
    ASSERT_FALSE(MapPages.empty());
    ASSERT_EQ(MapPages.front(), 0) << "an unset record ID names a map page";
    const std::vector<std::string> Before = T.StoredPages();

    const struct {
        const char* What;
        std::int32_t PageNo;
        bool Repair;
    } Cases[] = {
        {"a shared BLOB page", T.SlotOf(SmallRec).PageNo, true},
        {"a large value's first page", Large.Slot.PageNo, true},
        {"a large value's last data page", Large.DataPages.back(), true},
        {"the BLOB map's root", T.Blobs->BlobPageIndex().RootPageNo(), true},
        {"the record map's root", T.Records->RecordPageIndex().RootPageNo(), true},
        {"page 0", 0, false},
        {"page 0", 0, true},
        {"the last free-space map page", MapPages.back(), false},
        {"the last free-space map page", MapPages.back(), true},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.What) + (C.Repair ? ", in repair" : ""));
        const TRepair Repair(T.PM, C.Repair);
        const std::string Page = T.SessionPage(C.PageNo);
        const std::int64_t Count = T.Records->RecordCount;
        const std::int32_t Change = T.Records->ChangeCounter;
        for (const std::uint16_t Slot : {0, 1}) {
            const TKVRRecordID Stale{C.PageNo, Slot};
            TBytes Record = T.NewRecord(0x41414141);
            bool Done = true;
            EXPECT_EQ(CodeOf([&] { Done = T.Records->UpdateRecord(S, Record.data(), Stale); }), 0);
            EXPECT_FALSE(Done) << "update of slot " << Slot;
            Done = true;
            EXPECT_EQ(CodeOf([&] { Done = T.Records->DeleteRecord(S, Stale); }), 0);
            EXPECT_FALSE(Done) << "delete of slot " << Slot;
        }
        EXPECT_EQ(T.Records->RecordCount, Count);
        EXPECT_EQ(T.Records->ChangeCounter, Change);
        EXPECT_EQ(FirstDifference(T.SessionPage(C.PageNo), Page), "");
        EXPECT_TRUE(T.SessionWroteNothing());
        if (!T.PM.FreeSpaceManager()->IsMapPage(C.PageNo)) continue;
        TBytes Buffer(SmallRec.size());
        const struct {
            TKVRGetRecordMode Mode;
            TKVRGetRecordResult Result;
        } Steps[] = {{grmNext, grrEOF}, {grmPrior, grrOK}, {grmCurrent, grrFailed}};
        for (const auto& Step : Steps) {
            TKVRNavigationRequest Q;
            Q.Mode = Step.Mode;
            Q.RecordID = TKVRRecordID{C.PageNo, 0};
            Q.RecordBuffer = Buffer.data();
            EXPECT_EQ(CodeOf([&] { T.Records->GetRecord(S, Q); }), 0) << "mode " << int(Step.Mode);
            EXPECT_EQ(Q.Result, Step.Result) << "mode " << int(Step.Mode);
            if (Step.Result == grrOK) {
                EXPECT_EQ(Q.RecordID.PageNo, LargeID.PageNo);
                EXPECT_EQ(Q.RecordID.SlotNo, LargeID.SlotNo);
            }
        }
        EXPECT_EQ(Buffer, LargeRec) << "the step backward read the table's last record";
    }
    T.Commit();
    EXPECT_EQ(T.State(), KVRStateConsistent);
    EXPECT_EQ(T.ChangedSince(Before), std::set<std::int32_t>{});
    EXPECT_EQ(T.Read(T.SlotOf(SmallRec)), Pattern(100, 8));
    EXPECT_EQ(T.Read(T.SlotOf(LargeRec)), Pattern(10000, 9));
    EXPECT_EQ(T.KeyAt(SmallID), 1);
    EXPECT_EQ(T.KeyAt(LargeID), 2);
}

// ---- a damaged record map ------------------------------------------------------------------------------------

// A record map that names a page the table does not own, or lacks the page of a record, fails the change:
// an insert answers False with the reason in LastErrorCode and never writes into the page the map names,
// a delete raises the map's code. Either way the counters stay as they were, so once the session's
// changes are cancelled the counts agree with the pages again.
TEST(KVRDiskDamage, ADamagedRecordMapFailsTheChangeAndKeepsTheCounters) {
    struct TCase {
        const char* What;
        std::function<void(TStore&, std::int32_t OtherPage, std::int32_t BlobPage)> Damage;  // in the session
        bool Insert;  // else the delete of the table's record
        std::int32_t Code;
    };
    const std::vector<TCase> Cases = {
        {"an insert through a map that names another table's record page",
         [](TStore& T, std::int32_t OtherPage, std::int32_t) { T.Records->RecordPageIndex().IncRecordCount(S, OtherPage, 1); },
         true, errRecordMapForeignPage},
        {"an insert through a map that names a shared BLOB page",
         [](TStore& T, std::int32_t, std::int32_t BlobPage) { T.Records->RecordPageIndex().IncRecordCount(S, BlobPage, 1); },
         true, errPageInvalidType},
        {"a delete through a map without the record's page", [](TStore&, std::int32_t, std::int32_t) {}, false,
         errPageMapSubtractMissing},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TStore T;
        TKVRDiskRecordManager Other(T.PM, TableID + 1, T.Defs);
        Other.SetRecordLayout(T.Defs.GetMemoryRecordSize(), T.Defs.GetDiskRecordSize(), T.Defs.GetCount());
        Other.CreateStorage();
        T.PM.ApplyChanges(KVRSystemSessionID);
        TKVRRecordID OtherID;
        ASSERT_TRUE(Other.InsertRecord(S, T.NewRecord(100).data(), OtherID));
        TBytes Record;
        const TKVRRecordID ID = T.Add(1, Pattern(50, 10), Record);
        T.Commit();
        const std::int32_t BlobPage = T.SlotOf(Record).PageNo;
        const std::vector<std::string> Before = T.StoredPages();
        const std::int32_t Root = T.Records->RecordPageIndex().RootPageNo();
        const std::int64_t Count = T.Records->RecordCount;
        const std::int32_t Change = T.Records->ChangeCounter;

        // A map of its own in the session, naming only what the case damages.
        T.Records->RecordPageIndex().SetRootPageNo(-1);
        T.Records->RecordPageIndex().CreateRoot(S);
        C.Damage(T, OtherID.PageNo, BlobPage);
        const std::string OtherPage = T.SessionPage(OtherID.PageNo), Blob = T.SessionPage(BlobPage);
        std::int32_t Code = 0;
        if (C.Insert) {
            TKVRRecordID Added;
            bool Inserted = true;
            EXPECT_EQ(CodeOf([&] { Inserted = T.Records->InsertRecord(S, T.NewRecord(2).data(), Added); }), 0);
            EXPECT_FALSE(Inserted) << "the record went into page " << Added.PageNo;
            EXPECT_FALSE(T.Records->LastError.empty());
            Code = T.Records->LastErrorCode;
        } else {
            Code = CodeOf([&] { T.Records->DeleteRecord(S, ID); });
        }
        EXPECT_EQ(Code, C.Code);
        EXPECT_EQ(T.Records->RecordCount, Count);
        EXPECT_EQ(T.Records->ChangeCounter, Change);
        EXPECT_EQ(FirstDifference(T.SessionPage(OtherID.PageNo), OtherPage), "");
        EXPECT_EQ(FirstDifference(T.SessionPage(BlobPage), Blob), "");

        T.PM.CancelChanges(S);
        T.Records->RecordPageIndex().SetRootPageNo(Root);
        EXPECT_EQ(CodeOf([&] { T.Records->CheckRecordCount(S); }), 0);
        EXPECT_EQ(T.KeyAt(ID), 1);
        EXPECT_EQ(T.Read(T.SlotOf(Record)), Pattern(50, 10));
        TBytes Buffer(Record.size());
        EXPECT_EQ(ReadRecord(Other, OtherID, Buffer), grrOK);
        EXPECT_EQ(Other.RecordCount, 1);
        T.Commit();
        EXPECT_EQ(T.State(), KVRStateConsistent);
        EXPECT_EQ(T.ChangedSince(Before), std::set<std::int32_t>{});
    }
}

// A BLOB map that names a shared page no longer in use (freed with its last value) refuses a new small value
// (38317): an entry written there would be lost with the page. The freed page's bytes stay as they were.
TEST(KVRDiskDamage, ABlobMapNamingAFreedPageRefusesTheValue) {
    TStore T;
    TBytes Record;
    const TKVRRecordID ID = T.Add(1, Pattern(50, 10), Record);
    T.Commit();
    const std::int32_t Freed = T.SlotOf(Record).PageNo;
    T.Blobs->DeleteRecordBlobs(S, Record.data());
    ASSERT_TRUE(T.Records->DeleteRecord(S, ID));
    T.Commit();
    ASSERT_FALSE(T.PM.FreeSpaceManager()->IsPageUsed(Freed));
    const std::vector<std::string> Before = T.StoredPages();

    T.Blobs->BlobPageIndex().AddUsedSpace(S, 10, Freed);
    TBytes Next = T.NewRecord(2);
    TKVRBlobDataHeader Info;
    Info.BlockCount = 1;
    Info.UncompressedSize = Info.StoredDataSize = 20;
    const TBytes Value = Pattern(20, 3);
    T.Blobs->SetBlobData(Next.data(), Value.data(), Info, BlobField);
    EXPECT_EQ(CodeOf([&] { T.Blobs->SaveRecordBlobs(S, Next.data()); }), errBlobMapForeignPage);
    T.Blobs->FreeCachedBlob(Next.data(), BlobField, true);
    T.PM.CancelChanges(S);
    EXPECT_EQ(T.ChangedSince(Before), std::set<std::int32_t>{});
}

}  // namespace
