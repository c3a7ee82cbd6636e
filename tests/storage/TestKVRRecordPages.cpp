// Record pages and the disk record manager over a real database file: how many records a page holds, a
// page's bytes against a page packed outside the engine (tests/data/recordpages, see its README), pages
// that come and go with their records, the counters, storage-order navigation over gaps and over pages
// freed under a cursor, record numbers, the repair's rebuild of the record map, refused changes, and the
// table-state header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRRecordPages.h"
#include "platform/Files.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace {

using namespace disktest;
using TBytes = std::vector<std::uint8_t>;
// A record ID as a pair (page, slot): printable, and ordered as storage order is (page signed, then slot).
using TID = std::pair<std::int32_t, std::int32_t>;

constexpr std::int32_t S = 0;  // the session every change is made in

TID Id(const TKVRRecordID& R) { return {R.PageNo, R.SlotNo}; }
TKVRRecordID RecordID(const TID& I) { return {I.first, static_cast<std::uint16_t>(I.second)}; }

void OpenFile(TKVRDiskPageManager& PM, const std::string& Name, TKVRPassword Password) {
    bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
    PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
}

// A new database file in a scratch folder, open in PM single-user. With a password the file is encrypted
// and holds no system files (CreateDatabase makes plain files only; the record pages need none).
struct TDatabase {
    TempDir Dir;
    std::string Name = Dir.File("records.kvr");
    TKVRPassword Password;
    TKVRDiskPageManager PM;

    explicit TDatabase(std::uint16_t PageSize = 4096, const TKVRPassword& APassword = {}) : Password(APassword) {
        if (Password.Password.empty()) {
            CreateDatabase(Name, 8, PageSize);
        } else {
            TKVRDiskPageManager Maker;
            Maker.CreateFile(Name, Password, 8, PageSize);
            Maker.CloseFile();
        }
        OpenFile(PM, Name, Password);
    }
    void Reopen() {
        PM.CloseFile();
        OpenFile(PM, Name, Password);
    }
    std::size_t PageOffset(std::int32_t PageNo) const {
        return static_cast<std::size_t>(PM.GetPageOffset(PageNo));
    }
    // Page PageNo as the file holds it (header included).
    std::string StoredPage(std::int32_t PageNo) const { return ReadAll(Name).substr(PageOffset(PageNo), PM.PageSize()); }
    // Overwrites stored bytes of page PageNo from byte At of the page on; the file must be closed or its
    // cache must never hold the page.
    void Patch(std::int32_t PageNo, std::size_t At, const std::string& Bytes) const {
        std::string File = ReadAll(Name);
        File.replace(PageOffset(PageNo) + At, Bytes.size(), Bytes);
        WriteAll(Name, File);
    }
};

// Field lists; field 0 is the i32 key every test record carries.
const std::vector<TKVRDataType> TenBytes = {dtInteger, dtInteger, dtByte};  // disk record 1 + 4 + 4 + 1
const std::vector<TKVRDataType> HundredBytes = {  // disk record 2 + 4 + 11 * 8 + 4 + 2: R 40 in 4056 bytes
    dtInteger, dtLargeInt, dtLargeInt, dtLargeInt, dtLargeInt, dtLargeInt, dtLargeInt,
    dtLargeInt, dtLargeInt, dtLargeInt, dtLargeInt, dtLargeInt, dtInteger, dtSmallInt};
const std::vector<TKVRDataType> WithBlob = {dtInteger, dtBlob, dtByte};  // memory 16, disk 12 (the fixture's)

// One disk table: its field list, laid out, and its record manager, with its record map created and
// committed unless Create is False.
struct TTable {
    TKVRFieldDefs Defs;
    TKVRDiskRecordManager RM;
    TKVRDiskPageManager& PM;

    TTable(TKVRDiskPageManager& APM, std::int32_t TableID, const std::vector<TKVRDataType>& Types, bool Create = true)
        : RM(APM, TableID, Defs), PM(APM) {
        for (std::size_t I = 0; I < Types.size(); ++I)
            recordtabletest::AddField(Defs, "F" + std::to_string(I), Types[I]);
        Defs.RecalculateOffsets();
        RM.SetRecordLayout(Defs.GetMemoryRecordSize(), Defs.GetDiskRecordSize(), Defs.GetCount());
        if (!Create) return;
        RM.CreateStorage();
        PM.ApplyChanges(KVRSystemSessionID);
    }
    TKVRBTreeRecordPageIndex& Map() { return RM.RecordPageIndex(); }
    std::int32_t KeyOffset() const { return Defs.GetFieldDef(0).MemoryOffset; }

    // The memory record of Key: NULL bitmap clear, every other byte a function of Key and its offset.
    TBytes Rec(std::int32_t Key) const {
        TBytes B(static_cast<std::size_t>(Defs.GetMemoryRecordSize()));
        for (std::size_t I = static_cast<std::size_t>(Defs.GetNullBitmapSize()); I < B.size(); ++I)
            B[I] = static_cast<std::uint8_t>(Key * 31 + std::int32_t(I));
        StoreLE32(B.data() + KeyOffset(), static_cast<std::uint32_t>(Key));
        return B;
    }
    std::int32_t KeyOf(const TBytes& B) const { return static_cast<std::int32_t>(LoadLE32(B.data() + KeyOffset())); }

    TID Insert(std::int32_t Key) {
        TKVRRecordID R;
        EXPECT_TRUE(RM.InsertRecord(S, Rec(Key).data(), R)) << RM.LastError;
        return Id(R);
    }

    // Every page of the map with its count, in page order.
    std::map<std::int32_t, std::int32_t> MapCounts() {
        std::map<std::int32_t, std::int32_t> Out;
        std::int32_t PageNo = 0;
        for (bool More = Map().FirstPage(S, PageNo); More && Out.size() < 100000;) {
            TKVRKeyPath Path;
            EXPECT_TRUE(Map().FindExact(S, PageNo, Path));
            Out[PageNo] = Map().GetValue(S, Path);
            std::int32_t Next = 0;
            More = Map().NextPage(S, PageNo, Next);
            PageNo = Next;
        }
        return Out;
    }

    // The table in storage order from BOF forward, or from EOF backward: (ID, key) of every record. A
    // step without a record buffer reports the key -1; a step with one must read the whole record of its key.
    std::vector<std::pair<TID, std::int32_t>> Walk(bool Forward, bool WithBuffer = true) {
        TBytes Buffer(static_cast<std::size_t>(Defs.GetMemoryRecordSize()));
        TKVRNavigationRequest R;
        R.Mode = Forward ? grmNext : grmPrior;
        (Forward ? R.BOF : R.EOF_) = 1;
        R.RecordBuffer = WithBuffer ? Buffer.data() : nullptr;
        std::vector<std::pair<TID, std::int32_t>> Out;
        while (Out.size() <= static_cast<std::size_t>(RM.RecordCount)) {
            RM.GetRecord(S, R);
            if (R.Result != grrOK) {
                EXPECT_EQ(R.Result, Forward ? grrEOF : grrBOF);
                break;
            }
            EXPECT_EQ(R.BOF + R.EOF_, 0);
            if (WithBuffer) { EXPECT_EQ(Buffer, Rec(KeyOf(Buffer))) << "record at " << R.RecordID.PageNo; }
            Out.push_back({Id(R.RecordID), WithBuffer ? KeyOf(Buffer) : -1});
        }
        return Out;
    }
};

// The records a table should hold, in storage order.
using TModel = std::map<TID, std::int32_t>;

std::vector<std::pair<TID, std::int32_t>> InOrder(const TModel& M, bool Forward = true) {
    std::vector<std::pair<TID, std::int32_t>> Out(M.begin(), M.end());
    if (!Forward) std::reverse(Out.begin(), Out.end());
    return Out;
}

std::map<std::int32_t, std::int32_t> PageCounts(const TModel& M) {
    std::map<std::int32_t, std::int32_t> Out;
    for (const auto& [ID, Key] : M) ++Out[ID.first];
    return Out;
}

std::uint16_t PageTypeOf(const std::string& Page) { return LoadLE16(reinterpret_cast<const std::uint8_t*>(Page.data()) + 8); }
std::int32_t OwnerOf(const std::string& Page) {
    return static_cast<std::int32_t>(LoadLE32(reinterpret_cast<const std::uint8_t*>(Page.data()) + 22));
}

// The record one navigation step gives from Start.
struct TStep {
    TKVRGetRecordResult Result;
    TID At;
};
TStep Step(TTable& T, TKVRGetRecordMode Mode, const TID& Start, std::uint8_t BOF = 0, std::uint8_t EOF_ = 0) {
    TKVRNavigationRequest R;
    R.Mode = Mode;
    R.RecordID = RecordID(Start);
    R.BOF = BOF;
    R.EOF_ = EOF_;
    T.RM.GetRecord(S, R);
    return {R.Result, Id(R.RecordID)};
}

// ---- records per page ---------------------------------------------------------------------------------------

// B + R * S bytes: the bitmap and R slots.
std::int64_t Footprint(std::int64_t R, std::int64_t Size) { return (R + 7) / 8 + R * Size; }

// R = floor(8 (D - 1) / (8 S + 1)) keeps one byte of the data area spare: R always fits, and for a few
// sizes one slot more would have fitted exactly. The layout is the file format (slot i lies at B + i * S),
// so those sizes are listed here as they were found by a separate count in Python, and a change of the
// formula shows up as a change of the list.
const std::map<std::int32_t, std::vector<std::int32_t>> OneSlotLeftOver = {
    {4056, {1, 13, 21, 57, 90, 193, 811, 4055}},
    {16344, {1, 2, 3, 4, 5, 85, 106, 389, 16343}}};

TEST(KVRRecordPages, EveryRecordSizeGetsTheSlotsThatFit) {
    for (const std::uint16_t PageSize : {std::uint16_t{4096}, std::uint16_t{16384}}) {
        TDatabase Db(PageSize);
        const std::int32_t D = Db.PM.PageDataSize();
        ASSERT_EQ(D, PageSize - 40);
        TKVRPage Scratch(&Db.PM);
        Scratch.AllocBuffer();
        TKVRFieldDefs Defs;
        TKVRDiskRecordManager RM(Db.PM, 5, Defs);
        std::int32_t Failures = 0;
        std::vector<std::int32_t> LeftOver;
        for (std::int32_t Size = 1; Size <= D && Failures < 5; ++Size) {
            const std::int32_t R = RecordsPerPageFor(D, Size);
            const bool Fits = Footprint(R, Size) <= D, NextFits = Footprint(R + 1, Size) <= D,
                       SecondFits = Footprint(R + 2, Size) <= D;
            if (NextFits) LeftOver.push_back(Size);
            const std::int32_t Layout = CodeOf([&] { RM.SetRecordLayout(Size + 4, Size, 1); });
            // The view refuses exactly the counts that do not fit.
            const std::int32_t View = CodeOf([&] { (void)TKVRSmallRecordPage(&Scratch, R, Size); });
            const std::int32_t Over = CodeOf([&] { (void)TKVRSmallRecordPage(&Scratch, R + 1, Size); });
            const std::int32_t TwoOver = CodeOf([&] { (void)TKVRSmallRecordPage(&Scratch, R + 2, Size); });
            const bool Right = Fits && !SecondFits && Layout == (R == 0 ? errRecordPageTooSmall : 0) && View == 0 &&
                               Over == (NextFits ? 0 : errRecordPageLayout) && TwoOver == errRecordPageLayout &&
                               (R == 0 || RM.RecordsPerPage() == R);
            if (!Right) ++Failures;
            EXPECT_TRUE(Right) << "D " << D << " S " << Size << ": R " << R << " fits " << Fits << " R+1 fits "
                               << NextFits << " layout " << Layout << " view " << View << " over " << Over
                               << " two over " << TwoOver;
        }
        EXPECT_EQ(LeftOver, OneSlotLeftOver.at(D)) << "D " << D;
    }
}

TEST(KVRRecordPages, NamedRecordsPerPage) {
    struct TCase {
        std::int32_t D, Size, R;
    };
    for (const TCase& C : std::vector<TCase>{{4056, 10, 400},
                                             {4056, 12, 334},
                                             {4056, 100, 40},
                                             {4056, 4054, 1},
                                             {4056, 4055, 0},
                                             {4056, 4056, 0},
                                             {16344, 10, 1614},
                                             {16344, 16342, 1},
                                             {16344, 16343, 0},
                                             {8, 1, 6},     // 1 + 6 = 7 bytes; a seventh slot would take the spare byte
                                             {10, 1, 8},    // 1 + 8 = 9: a ninth slot needs a second bitmap byte
                                             {11, 1, 8},    // 2 + 9 = 11 would fit, but R = 80 / 9 = 8
                                             {0, 10, 0},
                                             {4056, 0, 0},
                                             {4056, -3, 0},
                                             {-1, 1, 0}})
        EXPECT_EQ(RecordsPerPageFor(C.D, C.Size), C.R) << C.D << " " << C.Size;

    TDatabase Db;
    TKVRFieldDefs Defs;
    TKVRDiskRecordManager RM(Db.PM, 5, Defs);
    RM.SetRecordLayout(14, 10, 1);
    RM.RecordCount = 3;
    std::string Message;
    EXPECT_EQ(CodeOf([&] { RM.SetRecordLayout(4059, 4055, 1); }, &Message), errRecordPageTooSmall);
    EXPECT_NE(Message.find("Record is too large"), std::string::npos) << Message;
    EXPECT_EQ(RM.RecordsPerPage(), 400) << "a refused layout changes nothing";
    EXPECT_EQ(RM.DiskRecordSize(), 10);
    EXPECT_EQ(RM.RecordCount, 3);
    TKVRPage Scratch(&Db.PM);
    Scratch.AllocBuffer();
    EXPECT_EQ(CodeOf([&] { (void)TKVRSmallRecordPage(&Scratch, -1, 10); }), errRecordPageLayout);
    EXPECT_EQ(CodeOf([&] { (void)TKVRSmallRecordPage(&Scratch, 1, 4055); }), 0);
    EXPECT_EQ(CodeOf([&] { (void)TKVRSmallRecordPage(&Scratch, 1, 4056); }), errRecordPageLayout);
}

// ---- a page packed outside the engine ------------------------------------------------------------------------

std::string Fixture(const std::string& Name) {
    return ReadAll(std::string(KVR_TEST_DATA_DIR) + "/recordpages/" + Name);
}

TEST(KVRRecordPages, APageMatchesTheBytesPackedOutside) {
    const std::string Records = Fixture("records.bin"), Expected = Fixture("page_data.bin"),
                      Readback = Fixture("readback.bin");
    ASSERT_EQ(Records.size(), 14u * 16);
    ASSERT_EQ(Expected.size(), 4056u);
    ASSERT_EQ(Readback.size(), 11u * 16);
    auto Record = [&](std::size_t I) { return reinterpret_cast<const std::uint8_t*>(Records.data()) + I * 16; };

    TDatabase Db;
    TTable T(Db.PM, 0x0A0B0C0D, WithBlob);
    ASSERT_EQ(T.Defs.GetMemoryRecordSize(), 16);
    ASSERT_EQ(T.Defs.GetDiskRecordSize(), 12);
    ASSERT_EQ(T.RM.RecordsPerPage(), 334);
    // The script's operations: insert records 0..11, delete slots 3 and 9, insert record 12, update slot 5
    // with record 13.
    std::vector<TKVRRecordID> IDs(13);
    for (std::size_t I = 0; I < 12; ++I) ASSERT_TRUE(T.RM.InsertRecord(S, Record(I), IDs[I])) << T.RM.LastError;
    const std::int32_t PageNo = IDs[0].PageNo;
    for (std::size_t I = 0; I < 12; ++I) EXPECT_EQ(Id(IDs[I]), TID(PageNo, std::int32_t(I)));
    ASSERT_TRUE(T.RM.DeleteRecord(S, IDs[3]));
    ASSERT_TRUE(T.RM.DeleteRecord(S, IDs[9]));
    ASSERT_TRUE(T.RM.InsertRecord(S, Record(12), IDs[12]));
    EXPECT_EQ(Id(IDs[12]), TID(PageNo, 3)) << "the lowest free slot";
    ASSERT_TRUE(T.RM.UpdateRecord(S, Record(13), IDs[5]));
    Db.PM.ApplyChanges(S);

    const std::string Page = Db.StoredPage(PageNo);
    EXPECT_EQ(PageTypeOf(Page), ptTableRecord);
    EXPECT_EQ(OwnerOf(Page), 0x0A0B0C0D);
    std::string Data = Page.substr(40);
    // A delete clears the slot's bit; the bytes of the freed slot 9 are left or zeroed.
    const std::size_t Freed = 42 + 9 * 12;
    const std::string FreedNow = Data.substr(Freed, 12);
    EXPECT_TRUE(FreedNow == Expected.substr(Freed, 12) || FreedNow == std::string(12, '\0'));
    Data.replace(Freed, 12, Expected.substr(Freed, 12));
    for (std::size_t At = 0; At < Data.size(); ++At)
        if (Data[At] != Expected[At]) {
            ADD_FAILURE() << "data byte " << At << " is " << int(std::uint8_t(Data[At])) << ", the script packed "
                          << int(std::uint8_t(Expected[At]));
            break;
        }

    // Read back in storage order: the script's live records, with no BLOB handle.
    TKVRNavigationRequest R;
    R.Mode = grmNext;
    R.BOF = 1;
    TBytes Buffer(16, 0xEE);
    R.RecordBuffer = Buffer.data();
    std::string Read;
    std::vector<TID> Slots;
    for (T.RM.GetRecord(S, R); R.Result == grrOK && Slots.size() < 20; T.RM.GetRecord(S, R)) {
        Read.append(reinterpret_cast<const char*>(Buffer.data()), 16);
        Slots.push_back(Id(R.RecordID));
    }
    EXPECT_EQ(R.Result, grrEOF);
    EXPECT_EQ(Read, Readback);
    std::vector<TID> Want;
    for (std::int32_t Slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}) Want.push_back({PageNo, Slot});
    EXPECT_EQ(Slots, Want);
}

// ---- pages and counters -----------------------------------------------------------------------------------------

// Whether the session's uncommitted removals hold PageNo.
bool RemovalPending(TKVRDiskPageManager& PM, std::int32_t PageNo) {
    const TKVRSessionPageSet* Set = PM.FindSession(S);
    if (Set == nullptr) return false;
    for (std::int32_t I = 0; I < Set->RemovedPages.Count(); ++I)
        if (Set->RemovedPages[I] == PageNo) return true;
    return false;
}

TEST(KVRDiskRecordManager, PagesComeAndGoWithTheirRecords) {
    TDatabase Db;
    TTable T(Db.PM, 31, TenBytes);
    ASSERT_EQ(T.Defs.GetDiskRecordSize(), 10);
    ASSERT_EQ(T.RM.RecordsPerPage(), 400);
    TModel Model;
    // Every change moves the counters by exactly its amounts.
    auto Counted = [&](std::int64_t DCount, std::int32_t DChange, auto&& Op, const char* What) {
        const std::int64_t Count = T.RM.RecordCount;
        const std::int32_t Change = T.RM.ChangeCounter;
        Op();
        EXPECT_EQ(T.RM.RecordCount - Count, DCount) << What;
        EXPECT_EQ(T.RM.ChangeCounter - Change, DChange) << What;
    };
    for (std::int32_t Key = 0; Key < 401; ++Key) Counted(1, 1, [&] { Model[T.Insert(Key)] = Key; }, "insert");
    const std::map<std::int32_t, std::int32_t> Pages = PageCounts(Model);
    ASSERT_EQ(Pages.size(), 2u);
    const std::int32_t First = Pages.begin()->first, Second = Pages.rbegin()->first;
    EXPECT_EQ(Pages.at(First), 400);
    EXPECT_EQ(Model.rbegin()->first, TID(Second, 0)) << "the 401st record opens the second page";
    EXPECT_EQ(T.MapCounts(), Pages);
    EXPECT_EQ(CodeOf([&] { T.RM.CheckRecordCount(S); }), 0);
    Db.PM.ApplyChanges(S);
    for (const std::int32_t PageNo : {First, Second}) {
        const std::string Page = Db.StoredPage(PageNo);
        EXPECT_EQ(PageTypeOf(Page), ptTableRecord) << PageNo;
        EXPECT_EQ(OwnerOf(Page), 31) << PageNo;
    }

    Counted(0, 1, [&] { EXPECT_TRUE(T.RM.UpdateRecord(S, T.Rec(-7).data(), RecordID({First, 17}))); }, "update");
    Model[{First, 17}] = -7;
    // Deleting every record of the first page removes it and its map entry.
    for (std::int32_t Slot = 0; Slot < 400; ++Slot)
        Counted(-1, 1, [&] { EXPECT_TRUE(T.RM.DeleteRecord(S, RecordID({First, Slot}))); }, "delete");
    for (std::int32_t Slot = 0; Slot < 400; ++Slot) Model.erase({First, Slot});
    EXPECT_TRUE(RemovalPending(Db.PM, First));
    EXPECT_FALSE(RemovalPending(Db.PM, Second));
    EXPECT_EQ(T.MapCounts(), PageCounts(Model));
    EXPECT_EQ(CodeOf([&] { T.RM.CheckRecordCount(S); }), 0);
    Db.PM.ApplyChanges(S);
    EXPECT_FALSE(Db.PM.FreeSpaceManager()->IsPageUsed(First)) << "the removed page is free after the commit";
    EXPECT_TRUE(Db.PM.FreeSpaceManager()->IsPageUsed(Second));
    Counted(0, 0, [&] { EXPECT_FALSE(T.RM.DeleteRecord(S, RecordID({Second, 1}))); }, "delete of a free slot");
    Counted(0, 0, [&] { EXPECT_FALSE(T.RM.UpdateRecord(S, T.Rec(1).data(), RecordID({Second, 1}))); }, "update");

    // New records fill the remaining page, lowest free slot first, before another page comes.
    for (std::int32_t Key = 1000; Key < 1005; ++Key) {
        const TID At = T.Insert(Key);
        EXPECT_EQ(At, TID(Second, Key - 999));
        Model[At] = Key;
    }
    EXPECT_EQ(T.Walk(true), InOrder(Model));
    EXPECT_EQ(CodeOf([&] { T.RM.CheckRecordCount(S); }), 0);
    Db.PM.ApplyChanges(S);

    // Emptying removes every page; the change counter counts on.
    Counted(-6, 1, [&] { T.RM.Empty(S); }, "empty");
    EXPECT_EQ(T.RM.RecordCount, 0);
    EXPECT_NE(T.RM.ChangeCounter, 0);
    EXPECT_TRUE(RemovalPending(Db.PM, Second));
    EXPECT_TRUE(T.MapCounts().empty());
    EXPECT_EQ(CodeOf([&] { T.RM.CheckRecordCount(S); }), 0);
    Db.PM.ApplyChanges(S);
    EXPECT_FALSE(Db.PM.FreeSpaceManager()->IsPageUsed(Second));
    EXPECT_TRUE(T.Walk(true).empty());
    Counted(0, 1, [&] { T.RM.Empty(S); }, "empty again");
    Db.PM.ApplyChanges(S);
    EXPECT_EQ(T.Insert(5).second, 0) << "a table emptied takes records again";
}

TEST(KVRDiskRecordManager, EmptyingAFreshTableCountsAChange) {
    TDatabase Db;
    TTable T(Db.PM, 32, TenBytes);
    EXPECT_EQ(T.RM.ChangeCounter, 0);
    T.RM.Empty(S);
    EXPECT_EQ(T.RM.ChangeCounter, 1);
    EXPECT_EQ(T.RM.RecordCount, 0);
    // A table without a map yet (never created) empties too.
    TTable Bare(Db.PM, 33, TenBytes, false);
    Bare.RM.Empty(S);
    EXPECT_EQ(Bare.RM.ChangeCounter, 1);
}

// ---- navigation -------------------------------------------------------------------------------------------------

TEST(KVRDiskRecordManager, AnEmptyTableIsAtItsEndInEveryMode) {
    TDatabase Db;
    TTable T(Db.PM, 40, TenBytes);
    // Before any record, and again after the last one went.
    for (int Round = 0; Round < 2; ++Round) {
        for (const TKVRGetRecordMode Mode : {grmCurrent, grmNext, grmPrior})
            for (const auto& [BOF, EOF_] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}})
                EXPECT_EQ(Step(T, Mode, {3, 0}, std::uint8_t(BOF), std::uint8_t(EOF_)).Result, grrEOF)
                    << Round << " mode " << int(Mode) << " BOF " << BOF << " EOF " << EOF_;
        const TID At = T.Insert(1);
        EXPECT_TRUE(T.RM.DeleteRecord(S, RecordID(At)));
    }
}

TEST(KVRDiskRecordManager, StepsFromTheEnds) {
    TDatabase Db;
    TTable T(Db.PM, 41, HundredBytes);
    std::vector<TID> IDs;
    for (std::int32_t Key = 0; Key < 45; ++Key) IDs.push_back(T.Insert(Key));
    struct TCase {
        TKVRGetRecordMode Mode;
        std::uint8_t BOF, EOF_;
        TKVRGetRecordResult Result;
        TID At;  // when grrOK
    };
    for (const TCase& C : std::vector<TCase>{{grmNext, 1, 0, grrOK, IDs.front()},
                                             {grmPrior, 1, 0, grrBOF, {}},
                                             {grmCurrent, 1, 0, grrFailed, {}},
                                             {grmPrior, 0, 1, grrOK, IDs.back()},
                                             {grmNext, 0, 1, grrEOF, {}},
                                             {grmCurrent, 0, 1, grrFailed, {}},
                                             {grmNext, 0, 0, grrEOF, {}},      // from the last record
                                             {grmPrior, 0, 0, grrBOF, {}},     // from the first
                                             {TKVRGetRecordMode(7), 0, 0, grrFailed, {}},
                                             {TKVRGetRecordMode(7), 1, 0, grrFailed, {}},
                                             {TKVRGetRecordMode(7), 0, 1, grrFailed, {}}}) {
        const TID From = C.Mode == grmNext ? IDs.back() : IDs.front();
        const TStep Got = Step(T, C.Mode, From, C.BOF, C.EOF_);
        EXPECT_EQ(Got.Result, C.Result) << int(C.Mode) << " " << int(C.BOF) << int(C.EOF_);
        if (C.Result == grrOK) { EXPECT_EQ(Got.At, C.At) << int(C.Mode); }
    }
}

// A table of HundredBytes records (40 to a page) over several pages with seeded random gaps and one whole
// page deleted, and its model.
struct TGappedTable {
    TDatabase Db;
    TTable T{Db.PM, 42, HundredBytes};
    TModel Model;
    std::int32_t Removed = -1;  // the page whose records all went

    TGappedTable() {
        for (std::int32_t Key = 0; Key < 230; ++Key) Model[T.Insert(Key)] = Key;
        std::mt19937 Random(26);
        std::vector<TID> IDs;
        for (const auto& [ID, Key] : Model) IDs.push_back(ID);
        const std::map<std::int32_t, std::int32_t> Pages = PageCounts(Model);
        Removed = std::next(Pages.begin(), 2)->first;
        for (const TID& ID : IDs)
            if (ID.first == Removed || Random() % 5 < 2) {
                EXPECT_TRUE(T.RM.DeleteRecord(S, RecordID(ID)));
                Model.erase(ID);
            }
        Db.PM.ApplyChanges(S);
    }
};

TEST(KVRDiskRecordManager, WalksFollowStorageOrderOverGapsAndPages) {
    TGappedTable G;
    ASSERT_GE(PageCounts(G.Model).size(), 4u);
    EXPECT_EQ(PageCounts(G.Model).count(G.Removed), 0u);
    EXPECT_EQ(G.T.MapCounts(), PageCounts(G.Model));
    EXPECT_EQ(G.T.RM.RecordCount, std::int64_t(G.Model.size()));
    EXPECT_EQ(CodeOf([&] { G.T.RM.CheckRecordCount(S); }), 0);
    EXPECT_EQ(G.T.Walk(true), InOrder(G.Model));
    EXPECT_EQ(G.T.Walk(false), InOrder(G.Model, false));
    // Without a record buffer only the position moves.
    std::vector<std::pair<TID, std::int32_t>> IDsOnly = InOrder(G.Model);
    for (auto& Entry : IDsOnly) Entry.second = -1;
    EXPECT_EQ(G.T.Walk(true, false), IDsOnly);
    std::reverse(IDsOnly.begin(), IDsOnly.end());
    EXPECT_EQ(G.T.Walk(false, false), IDsOnly);
    // A re-read of every record and of every free slot between them.
    TBytes Buffer(100);
    for (std::int32_t PageNo : {G.Model.begin()->first.first, G.Model.rbegin()->first.first})
        for (std::int32_t Slot = 0; Slot < 40; ++Slot) {
            TKVRNavigationRequest R;
            R.RecordID = RecordID({PageNo, Slot});
            R.RecordBuffer = Buffer.data();
            G.T.RM.GetRecord(S, R);
            const auto Found = G.Model.find({PageNo, Slot});
            EXPECT_EQ(R.Result, Found == G.Model.end() ? grrFailed : grrOK) << PageNo << ":" << Slot;
            if (Found != G.Model.end()) { EXPECT_EQ(Buffer, G.T.Rec(Found->second)); }
        }
}

TEST(KVRDiskRecordManager, RecordNumbersFollowStorageOrder) {
    TGappedTable G;
    // The dense numbering PageNo * R + Slot orders records as storage order does.
    auto Dense = [](const TID& ID, std::int64_t R) { return ID.first * R + ID.second; };
    EXPECT_EQ(Dense({7, 3}, 40), 283);
    std::int64_t Last = -1;
    for (const auto& [ID, Key] : G.Model) {
        EXPECT_GT(Dense(ID, G.T.RM.RecordsPerPage()), Last);
        Last = Dense(ID, G.T.RM.RecordsPerPage());
    }
    std::int64_t RecNo = 0;
    for (const auto& [ID, Key] : G.Model) {
        ++RecNo;
        EXPECT_EQ(G.T.RM.RecNoOfRecordID(S, RecordID(ID)), RecNo) << ID.first << ":" << ID.second;
        TKVRRecordID Found;
        G.T.RM.RecordIDByRecNo(S, RecNo, Found);
        EXPECT_EQ(Id(Found), ID) << RecNo;
    }
    TKVRRecordID Found;
    EXPECT_EQ(CodeOf([&] { G.T.RM.RecordIDByRecNo(S, RecNo + 1, Found); }), 20113);
    EXPECT_EQ(CodeOf([&] { G.T.RM.RecordIDByRecNo(S, 0, Found); }), 20113);
}

TEST(KVRDiskRecordManager, ACursorOnAPageThatIsNoLongerTheTablesMovesOn) {
    TGappedTable G;
    TTable Other(G.Db.PM, 43, HundredBytes);
    const TID OtherRecord = Other.Insert(9);
    G.Db.PM.ApplyChanges(S);
    // A page of the table whose records all go now, under a cursor that stood on one of them.
    const std::map<std::int32_t, std::int32_t> Pages = PageCounts(G.Model);
    const std::int32_t Freed = std::next(Pages.begin())->first;
    const TID Cursor = G.Model.lower_bound({Freed, 0})->first;
    for (auto It = G.Model.lower_bound({Freed, 0}); It != G.Model.end() && It->first.first == Freed;) {
        EXPECT_TRUE(G.T.RM.DeleteRecord(S, RecordID(It->first)));
        It = G.Model.erase(It);
    }
    G.Db.PM.ApplyChanges(S);
    ASSERT_FALSE(G.Db.PM.FreeSpaceManager()->IsPageUsed(Freed));
    const TID LastRecord = G.Model.rbegin()->first;
    const std::int32_t End = G.Db.PM.GetHeader().TotalPageCount;
    struct TCase {
        const char* What;
        TID At;
    };
    for (const TCase& C : std::vector<TCase>{{"a freed page", Cursor},
                                             {"a free slot of a freed page", {Freed, 39}},
                                             {"a page past the file's end", {End + 3, 0}},
                                             {"the file's end", {End, 0}},
                                             {"another table's page", OtherRecord},
                                             {"the record map's root", {G.T.Map().RootPageNo(), 0}}}) {
        EXPECT_EQ(Step(G.T, grmNext, C.At).Result, grrEOF) << C.What;
        const TStep Back = Step(G.T, grmPrior, C.At);
        EXPECT_EQ(Back.Result, grrOK) << C.What;
        EXPECT_EQ(Back.At, LastRecord) << C.What;
        EXPECT_EQ(Step(G.T, grmCurrent, C.At).Result, grrFailed) << C.What;
    }
    // The rest of the table walks as before.
    EXPECT_EQ(G.T.Walk(true), InOrder(G.Model));
    EXPECT_EQ(G.T.Walk(false), InOrder(G.Model, false));

    // In repair every page passes as a record page of the table: the other table's record is read.
    struct TRepair {
        TKVRDatabaseFreeSpaceManager* Maps;
        ~TRepair() { Maps->SkipRecordPageCheck = false; }
    } Repair{G.Db.PM.FreeSpaceManager()};
    Repair.Maps->SkipRecordPageCheck = true;
    TBytes Buffer(100);
    TKVRNavigationRequest R;
    R.RecordID = RecordID(OtherRecord);
    R.RecordBuffer = Buffer.data();
    G.T.RM.GetRecord(S, R);
    EXPECT_EQ(R.Result, grrOK);
    EXPECT_EQ(Buffer, Other.Rec(9));
}

// ---- refused changes ------------------------------------------------------------------------------------------

TEST(KVRDiskRecordManager, AFailedInsertLeavesTheCountersAndSaysWhy) {
    FaultPlanGuard Guard;
    struct TCase {
        const char* What;
        std::int32_t Code;
        std::function<void(TDatabase&, TTable&)> Break;
    };
    const std::vector<TCase> Cases = {
        {"a map without a tree", 20116, [](TDatabase&, TTable& T) { T.Map().SetRootPageNo(-1); }},
        {"a map that counts a full page as having room", errRecordPageFull,
         [](TDatabase&, TTable& T) {
             std::int32_t PageNo = 0;
             ASSERT_TRUE(T.Map().LastPage(S, PageNo));
             TKVRKeyPath Path;
             ASSERT_TRUE(T.Map().FindExact(S, PageNo, Path));
             T.Map().SetValue(S, Path, 3);
         }},
        {"a write of the free-space maps fails", errWritePage,
         [](TDatabase& Db, TTable&) {
             // A new page needs a new run of page numbers, which is marked in the maps in the file.
             while (Db.PM.ReservedPageCount() > 0) Db.PM.PutPage(Db.PM.AddPage(S, ptTableBlob));
             platform::TFaultPlan Fail;
             Fail.FailWriteAt = 1;
             Fail.FailCount = 100;
             platform::SetFaultPlan(Fail);
         }},
    };
    for (const TCase& C : Cases) {
        TDatabase Db;
        TTable T(Db.PM, 50, TenBytes);
        for (std::int32_t Key = 0; Key < 400; ++Key) T.Insert(Key);  // one full page
        Db.PM.ApplyChanges(S);
        C.Break(Db, T);
        T.RM.RecordCount = 400;
        T.RM.ChangeCounter = -9;
        TKVRRecordID R{-5, 5};
        EXPECT_FALSE(T.RM.InsertRecord(S, T.Rec(400).data(), R)) << C.What;
        platform::ClearFaultPlan();
        EXPECT_EQ(T.RM.RecordCount, 400) << C.What;
        EXPECT_EQ(T.RM.ChangeCounter, -9) << C.What;
        EXPECT_EQ(T.RM.LastErrorCode, C.Code) << C.What << ": " << T.RM.LastError;
        EXPECT_FALSE(T.RM.LastError.empty()) << C.What;
        Db.PM.CancelChanges(S);
    }

    // A manager whose layout was never set refuses with its own code; a later success clears the reason.
    TDatabase Db;
    TKVRFieldDefs Defs;
    recordtabletest::AddField(Defs, "A", dtInteger);
    Defs.RecalculateOffsets();
    TKVRDiskRecordManager RM(Db.PM, 51, Defs);
    TKVRRecordID R;
    const TBytes Rec(5, 0);
    RM.ChangeCounter = 4;
    EXPECT_FALSE(RM.InsertRecord(S, Rec.data(), R));
    EXPECT_EQ(RM.LastErrorCode, errRecordManagerNoLayout);
    EXPECT_EQ(RM.RecordCount, 0);
    EXPECT_EQ(RM.ChangeCounter, 4);
    // Every other operation raises the same code.
    TKVRNavigationRequest Request;
    Request.Mode = grmNext;
    Request.BOF = 1;
    std::int64_t RecNo = 0;
    const std::vector<std::pair<const char*, std::function<void()>>> Others = {
        {"update", [&] { RM.UpdateRecord(S, Rec.data(), R); }},
        {"delete", [&] { RM.DeleteRecord(S, R); }},
        {"navigation", [&] { RM.GetRecord(S, Request); }},
        {"number to ID", [&] { RM.RecordIDByRecNo(S, 1, R); }},
        {"ID to number", [&] { RecNo = RM.RecNoOfRecordID(S, R); }},
        {"rebuild", [&] { RM.RebuildRecordPageIndex(S); }}};
    for (const auto& [What, Op] : Others) EXPECT_EQ(CodeOf(Op), errRecordManagerNoLayout) << What;
    EXPECT_EQ(RM.RecordPageIndex().RootPageNo(), -1) << "the refused rebuild made no map";

    RM.SetRecordLayout(5, 5, 1);
    EXPECT_EQ(RM.ChangeCounter, 0) << "a layout starts the counters";
    RM.CreateStorage();
    Db.PM.ApplyChanges(KVRSystemSessionID);
    EXPECT_TRUE(RM.InsertRecord(S, Rec.data(), R));
    EXPECT_EQ(RM.LastErrorCode, 0);
    EXPECT_TRUE(RM.LastError.empty());
    EXPECT_EQ(RM.RecordCount, 1);
}

TEST(KVRDiskRecordManager, ChangesThroughIDsOfOtherPagesAreRefused) {
    TDatabase Db;
    TTable Mine(Db.PM, 60, TenBytes), Other(Db.PM, 61, TenBytes);
    const TID Own = Mine.Insert(1);
    const TID Theirs = Other.Insert(2);
    // A page of a third kind: a BLOB page the session added.
    TKVRPage* Blob = Db.PM.AddPage(S, ptTableBlob);
    const std::int32_t BlobPage = Blob->PageNo();
    std::memset(Blob->GetData(), 0xFF, 64);  // every "slot" of its bitmap looks used
    Db.PM.PutPage(Blob);
    Db.PM.ApplyChanges(S);
    const std::int32_t End = Db.PM.GetHeader().TotalPageCount;
    for (const TID& At : std::vector<TID>{Theirs,
                                          {BlobPage, 0},
                                          {BlobPage, 3},
                                          {Mine.Map().RootPageNo(), 0},
                                          {Own.first, 1},    // a free slot of its own page
                                          {Own.first, 400},  // past its slots
                                          {End, 0},
                                          {End + 100, 0},
                                          {-3, 0}}) {
        TKVRPage Before(&Db.PM), After(&Db.PM);
        const bool Stored = At.first >= 0 && At.first < End && Db.PM.ReadPageCopy(S, At.first, Before);
        const std::int64_t Count = Mine.RM.RecordCount;
        const std::int32_t Change = Mine.RM.ChangeCounter;
        EXPECT_FALSE(Mine.RM.UpdateRecord(S, Mine.Rec(7).data(), RecordID(At))) << At.first << ":" << At.second;
        EXPECT_FALSE(Mine.RM.DeleteRecord(S, RecordID(At))) << At.first << ":" << At.second;
        EXPECT_EQ(Mine.RM.RecordCount, Count);
        EXPECT_EQ(Mine.RM.ChangeCounter, Change);
        if (Stored) {
            ASSERT_TRUE(Db.PM.ReadPageCopy(S, At.first, After));
            EXPECT_EQ(std::memcmp(Before.GetBuffer(), After.GetBuffer(), Db.PM.PageSize()), 0) << At.first;
        }
    }
    const TKVRSessionPageSet* Set = Db.PM.FindSession(S);
    EXPECT_TRUE(Set == nullptr || Set->Empty()) << "nothing was written";
    EXPECT_EQ(Other.Walk(true), (std::vector<std::pair<TID, std::int32_t>>{{Theirs, 2}}));
}

// ---- the repair's rebuild of the map ---------------------------------------------------------------------------

TEST(KVRDiskRecordManager, RebuildFindsEveryPageOfTheTableAndNothingElse) {
    for (const bool Encrypted : {false, true}) {
        SCOPED_TRACE(Encrypted ? "encrypted" : "plain");
        TDatabase Db(4096, Encrypted ? TKVRPassword("rebuild", 3) : TKVRPassword());
        TModel Model;
        std::int32_t Root = -1, Garbage = -1, OtherPage = -1, Damaged = -1;
        std::int64_t Count = 0;
        {
            TTable T(Db.PM, 70, HundredBytes), Other(Db.PM, 71, HundredBytes);
            // The two tables' pages interleave; gaps and one page deleted whole.
            for (std::int32_t Key = 0; Key < 200; ++Key) {
                Model[T.Insert(Key)] = Key;
                if (Key % 50 == 0) OtherPage = Other.Insert(Key).first;
            }
            std::mt19937 Random(7);
            const std::int32_t Gone = std::next(PageCounts(Model).begin())->first;
            for (auto It = Model.begin(); It != Model.end();)
                if (It->first.first == Gone || Random() % 3 == 0) {
                    EXPECT_TRUE(T.RM.DeleteRecord(S, RecordID(It->first)));
                    It = Model.erase(It);
                } else {
                    ++It;
                }
            TKVRPage* P = Db.PM.AddPage(S, ptTableBlob);
            Garbage = P->PageNo();
            Db.PM.PutPage(P);
            Db.PM.ApplyChanges(S);
            Count = T.RM.RecordCount;
            ASSERT_EQ(T.MapCounts(), PageCounts(Model));
            // A map forgotten in the running session is rebuilt as it was.
            T.Map().SetRootPageNo(-1);
            T.RM.RecordCount = 0;
            T.RM.RebuildRecordPageIndex(S);
            EXPECT_EQ(T.MapCounts(), PageCounts(Model));
            EXPECT_EQ(T.RM.RecordCount, Count);
            EXPECT_EQ(CodeOf([&] { T.RM.CheckRecordCount(S); }), 0);
            Db.PM.ApplyChanges(S);
            Root = T.Map().RootPageNo();
        }
        Db.PM.CloseFile();
        // Seeded noise over a whole page, zeroes over the map's root, and a record page of the table that
        // cannot be read: stamped as freed in the plain file, one enciphered byte changed in the encrypted
        // one (its check sum then fails).
        std::mt19937 Random(99);
        std::string Noise(4096, '\0');
        for (char& C : Noise) C = char(Random());
        ASSERT_NE(PageTypeOf(Noise), ptTableRecord) << "the noise must not pass as a record page";
        Db.Patch(Garbage, 0, Noise);
        Db.Patch(Root, 0, std::string(4096, '\0'));
        Damaged = std::prev(PageCounts(Model).end())->first;
        if (Encrypted) {
            const std::string Byte = Db.StoredPage(Damaged).substr(1000, 1);
            Db.Patch(Damaged, 1000, std::string(1, char(Byte[0] ^ 0x40)));
        } else {
            Db.Patch(Damaged, 4, "\xFF\xFF\xFF\x7F");
        }
        const std::int64_t Lost = PageCounts(Model).at(Damaged);
        for (auto It = Model.begin(); It != Model.end();)
            It = It->first.first == Damaged ? Model.erase(It) : std::next(It);
        OpenFile(Db.PM, Db.Name, Db.Password);

        TTable T(Db.PM, 70, HundredBytes, false);
        T.Map().SetRootPageNo(Root);
        T.RM.RebuildRecordPageIndex(S);
        EXPECT_NE(T.Map().RootPageNo(), Root) << "a new map";
        for (const std::int32_t PageNo : {Garbage, OtherPage, Damaged})
            if (PageNo >= 0) { EXPECT_EQ(Db.PM.Cache().Find(PageNo), nullptr) << PageNo << " was filed in the cache"; }
        EXPECT_EQ(T.MapCounts(), PageCounts(Model));
        EXPECT_EQ(T.RM.RecordCount, std::int64_t(Model.size()));
        EXPECT_EQ(T.RM.RecordCount, Count - Lost);
        EXPECT_EQ(CodeOf([&] { T.RM.CheckRecordCount(S); }), 0);
        EXPECT_EQ(T.Walk(true), InOrder(Model));
        // The new map works on: an insert and a commit.
        Model[T.Insert(1000)] = 1000;
        Db.PM.ApplyChanges(S);
        EXPECT_EQ(T.Walk(false), InOrder(Model, false));
    }
}

// ---- the table-state header and the map's root ------------------------------------------------------------------

TEST(KVRDiskRecordManager, TheHeaderIsEightLittleEndianBytes) {
    TDatabase Db;
    TTable T(Db.PM, 80, TenBytes, false);
    struct TCase {
        std::int32_t Change;
        std::int64_t Count;
        std::vector<std::uint8_t> Bytes;
        std::int64_t Loaded;  // the count read back
    };
    for (const TCase& C : std::vector<TCase>{
             {0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
             {0x01020304, 0x05060708, {4, 3, 2, 1, 8, 7, 6, 5}, 0x05060708},
             {-2, 0xFFFFFFFF, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
             {INT32_MIN, 0x123456789A, {0, 0, 0, 0x80, 0x9A, 0x78, 0x56, 0x34}, 0x3456789A}}) {
        T.RM.ChangeCounter = C.Change;
        T.RM.RecordCount = C.Count;
        std::vector<std::uint8_t> Buffer(13, 0xAA);
        std::int32_t Offset = 3;
        T.RM.SaveHeader(Buffer.data(), 11, Offset);
        EXPECT_EQ(Offset, 11);
        EXPECT_EQ(std::vector<std::uint8_t>(Buffer.begin() + 3, Buffer.begin() + 11), C.Bytes) << C.Change;
        for (const std::size_t At : {0u, 1u, 2u, 11u, 12u}) EXPECT_EQ(Buffer[At], 0xAA) << "byte " << At << " untouched";
        T.RM.ChangeCounter = 77;
        T.RM.RecordCount = 0x7700000000;
        Offset = 3;
        T.RM.LoadHeader(Buffer.data(), 11, Offset);
        EXPECT_EQ(Offset, 11);
        EXPECT_EQ(T.RM.ChangeCounter, C.Change);
        EXPECT_EQ(T.RM.RecordCount, C.Loaded) << "the high half is 0";
    }
    // A header that does not fit changes nothing.
    for (const auto& Case : std::vector<std::pair<std::int32_t, std::int32_t>>{{7, 0}, {11, 4}, {8, -1}, {0, 0}, {8, 9}}) {
        const std::int32_t Size = Case.first, Start = Case.second;
        std::vector<std::uint8_t> Buffer(16, 0x55);
        T.RM.ChangeCounter = 1;
        T.RM.RecordCount = 2;
        std::int32_t Offset = Start;
        EXPECT_EQ(CodeOf([&] { T.RM.SaveHeader(Buffer.data(), Size, Offset); }), errRecordHeaderSpace) << Size << " " << Start;
        EXPECT_EQ(Offset, Start);
        EXPECT_EQ(Buffer, std::vector<std::uint8_t>(16, 0x55));
        EXPECT_EQ(CodeOf([&] { T.RM.LoadHeader(Buffer.data(), Size, Offset); }), errRecordHeaderSpace) << Size << " " << Start;
        EXPECT_EQ(Offset, Start);
        EXPECT_EQ(T.RM.ChangeCounter, 1);
        EXPECT_EQ(T.RM.RecordCount, 2);
    }
}

TEST(KVRDiskRecordManager, ATableReopensFromItsRootAndHeader) {
    TDatabase Db;
    TModel Model;
    TKVRMemoryStream Metadata;
    std::uint8_t Header[8] = {};
    std::int32_t Root = -1, Change = 0;
    {
        TTable T(Db.PM, 90, HundredBytes);
        for (std::int32_t Key = 0; Key < 130; ++Key) Model[T.Insert(Key)] = Key;
        for (std::int32_t Key = 0; Key < 130; Key += 4) {
            const auto It = std::find_if(Model.begin(), Model.end(), [Key](const auto& E) { return E.second == Key; });
            EXPECT_TRUE(T.RM.DeleteRecord(S, RecordID(It->first)));
            Model.erase(It);
        }
        Db.PM.ApplyChanges(S);
        T.RM.SaveToStream(Metadata);
        std::int32_t Offset = 0;
        T.RM.SaveHeader(Header, 8, Offset);
        Root = T.Map().RootPageNo();
        Change = T.RM.ChangeCounter;
    }
    ASSERT_EQ(Metadata.GetSize(), 4);
    EXPECT_EQ(static_cast<std::int32_t>(LoadLE32(Metadata.Memory())), Root);
    Db.Reopen();
    TTable T(Db.PM, 90, HundredBytes, false);
    Metadata.SetPosition(0);
    T.RM.LoadFromStream(Metadata);
    std::int32_t Offset = 0;
    T.RM.LoadHeader(Header, 8, Offset);
    EXPECT_EQ(T.Map().RootPageNo(), Root);
    EXPECT_EQ(T.RM.RecordCount, std::int64_t(Model.size()));
    EXPECT_EQ(T.RM.ChangeCounter, Change);
    EXPECT_EQ(CodeOf([&] { T.RM.CheckRecordCount(S); }), 0);
    EXPECT_EQ(T.Walk(true), InOrder(Model));
    EXPECT_EQ(T.Walk(false), InOrder(Model, false));
    // A root cut short in the metadata.
    TKVRMemoryStream Short;
    Short.Write("\x01\x02", 2);
    Short.SetPosition(0);
    EXPECT_EQ(CodeOf([&] { T.RM.LoadFromStream(Short); }), errRecordMapRootRead);
    // The counts disagreeing with the map are reported.
    T.RM.RecordCount += 1;
    EXPECT_EQ(CodeOf([&] { T.RM.CheckRecordCount(S); }), 20292);
}

// ---- approximate numbers and the order of IDs ----------------------------------------------------------------------

TEST(KVRDiskRecordManager, ApproximateNumbersAndIDOrder) {
    TDatabase Db;
    TTable T(Db.PM, 95, TenBytes);
    std::vector<TID> IDs;
    for (std::int32_t Key = 0; Key < 1001; ++Key) IDs.push_back(T.Insert(Key));
    for (const TID& ID : IDs) ASSERT_EQ(T.RM.GetApproxRecNo(S, RecordID(ID)), 500);
    EXPECT_EQ(T.RM.GetApproxRecNo(S, RecordID({-1, 0})), 500) << "whatever the record";

    struct TCase {
        TID A, B;
        int Order;
    };
    for (const TCase& C : std::vector<TCase>{{{3, 5}, {3, 5}, 0},
                                             {{3, 4}, {3, 5}, -1},
                                             {{4, 0}, {3, 65535}, 1},
                                             {{3, 65535}, {3, 0}, 1},      // slots unsigned
                                             {{3, 0x8000}, {3, 0x7FFF}, 1},
                                             {{-1, 0}, {0, 0}, -1},        // pages signed
                                             {{INT32_MIN, 9}, {INT32_MAX, 0}, -1},
                                             {{INT32_MAX, 0}, {-2, 65535}, 1}}) {
        EXPECT_EQ(T.RM.CompareRecordIDs(RecordID(C.A), RecordID(C.B)), C.Order)
            << C.A.first << ":" << C.A.second << " vs " << C.B.first << ":" << C.B.second;
        EXPECT_EQ(T.RM.CompareRecordIDs(RecordID(C.B), RecordID(C.A)), -C.Order);
    }
}

// ---- a page emptied in the session, a delete that fails ------------------------------------------------------

// A cursor stands on the last record of a page; the record is deleted in the cursor's own session, which
// empties the page and takes it out of the map before the removal is committed. The page still reads as the
// table's: a step from there goes on at the map's neighbouring page in storage order.
TEST(KVRDiskRecordManager, AStepFromAPageEmptiedInTheSameSessionMovesOn) {
    TDatabase Db;
    TTable T(Db.PM, 44, HundredBytes);
    std::vector<TID> IDs;
    for (std::int32_t Key = 0; Key < 100; ++Key) IDs.push_back(T.Insert(Key));  // pages of 40, 40, 20
    Db.PM.ApplyChanges(S);
    ASSERT_EQ(IDs[40].first, IDs[79].first);
    ASSERT_NE(IDs[39].first, IDs[40].first);
    ASSERT_NE(IDs[80].first, IDs[79].first);
    for (std::size_t I = 40; I < 80; ++I) ASSERT_TRUE(T.RM.DeleteRecord(S, RecordID(IDs[I])));  // the middle page
    TStep Next{}, Prior{};
    EXPECT_EQ(CodeOf([&] { Next = Step(T, grmNext, IDs[79]); }), 0);
    EXPECT_EQ(Next.Result, grrOK);
    EXPECT_EQ(Next.At, IDs[80]) << Next.At.first << ":" << Next.At.second;
    EXPECT_EQ(CodeOf([&] { Prior = Step(T, grmPrior, IDs[40]); }), 0);
    EXPECT_EQ(Prior.Result, grrOK);
    EXPECT_EQ(Prior.At, IDs[39]) << Prior.At.first << ":" << Prior.At.second;
    EXPECT_EQ(Step(T, grmCurrent, IDs[60]).Result, grrFailed);
}

// A delete whose map update fails (here the map's root page is damaged in the file) raises; the caller's
// page operation puts the record back, and the counters are as they were, so RecordCount still matches the
// pages.
TEST(KVRDiskRecordManager, AFailedDeleteLeavesTheCounters) {
    TDatabase Db;
    std::int32_t Root = -1;
    std::uint8_t Header[8] = {};
    TID Victim;
    {
        TTable T(Db.PM, 45, TenBytes);
        for (std::int32_t Key = 0; Key < 10; ++Key) Victim = T.Insert(Key);
        Db.PM.ApplyChanges(S);
        Root = T.Map().RootPageNo();
        std::int32_t Offset = 0;
        T.RM.SaveHeader(Header, 8, Offset);
    }
    Db.PM.CloseFile();
    Db.Patch(Root, 0, std::string(4096, '\0'));
    OpenFile(Db.PM, Db.Name, Db.Password);
    TTable T(Db.PM, 45, TenBytes, false);
    T.Map().SetRootPageNo(Root);
    std::int32_t Offset = 0;
    T.RM.LoadHeader(Header, 8, Offset);
    const std::int64_t Count = T.RM.RecordCount;
    const std::int32_t Change = T.RM.ChangeCounter;
    {
        TKVRPageOperation Operation(Db.PM, S);
        EXPECT_NE(CodeOf([&] { T.RM.DeleteRecord(S, RecordID(Victim)); }), 0) << "the map cannot be read";
    }
    EXPECT_EQ(Step(T, grmCurrent, Victim).Result, grrOK) << "the operation's undo put the record back";
    EXPECT_EQ(T.RM.RecordCount, Count);
    EXPECT_EQ(T.RM.ChangeCounter, Change);
}

}  // namespace
