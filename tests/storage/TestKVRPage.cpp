/*
 * Tests the page layer from the bottom up: the page header's byte layout, the page buffer's growth
 * and borrowing, the sorted page list with its least-recently-used clock, and then the page
 * manager, driven through TFakePageStore, which counts and logs every add, remove, read and write
 * it is asked for. The helpers below commit a set of pages through session 0, lend one page per
 * call, and turn a raised EKVRException into its native code or message, so each case can state
 * only what a session sees, what the store receives and what stays cached. The manager cases cover
 * per-session visibility, commit and rollback, lending errors, eviction under a cache bound,
 * orphaned copies, undo points and operations, and changed pages spilled past a resident bound.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/foundation/KVRTypes.h"
#include "engine/storage/KVRPage.h"
#include "tests/storage/FakePageStore.h"

namespace {

// The native code the call raised, 0 when it raised nothing.
std::int32_t CodeOf(const std::function<void()>& Call) {
    // Only EKVRException is caught; any other exception leaves the test. A case expecting 0
    // therefore asserts that the call ran to its end.
    try {
        Call();
    } catch (const EKVRException& E) {
        return E.NativeError();
    }
    return 0;
}

// The text includes the trailing " - Native error: N" seen in the expectations below; an empty
// result means the call raised nothing.
std::string MessageOf(const std::function<void()>& Call) {
    try {
        Call();
    } catch (const EKVRException& E) {
        return E.what();
    }
    return "";
}

// Adds Count committed pages holding 1000, 1001, ... and forgets the calls it took.
std::vector<std::int32_t> Populate(TFakePageStore& Store, int Count, std::uint16_t Type = ptTableRecord) {
    std::vector<std::int32_t> Numbers;
    for (int I = 0; I < Count; ++I) {
        // Session 0 adds every page, so the single ApplyChanges(0) below commits them all. Page
        // numbers come from the store, and tests reach them only through the returned vector.
        TKVRPage* Page = Store.AddPage(0, Type);
        SetPageValue(Page, 1000u + std::uint32_t(I));
        Numbers.push_back(Page->PageNo());
        // Each page is returned before the commit, since a commit with a page of the session still
        // lent is refused (see LendingErrors).
        Store.PutPage(Page);
    }
    Store.ApplyChanges(0);
    // Zeroing the counters and logs here lets each test count only the store calls its own steps
    // cause.
    Store.Adds = Store.Removes = Store.Reads = Store.Writes = 0;
    Store.WriteLog.clear();
    Store.RemoveLog.clear();
    return Numbers;
}

std::uint32_t Read(TFakePageStore& Store, std::int32_t SessionID, std::int32_t PageNo) {
    // The guard returns the page when it goes out of scope, so each Read is one lend and one
    // return, and it sees SessionID's own changed copy if that session has one.
    TKVRLentPage Page(Store.GetPage(SessionID, PageNo, true, ptAny));
    return PageValue(Page.Get());
}

void Change(TFakePageStore& Store, std::int32_t SessionID, std::int32_t PageNo, std::uint32_t Value) {
    // Changing the page while lent is what makes it one of the session's changed pages once the
    // guard returns it, as the DirtyPages counts in later tests show.
    TKVRLentPage Page(Store.GetPage(SessionID, PageNo, true, ptAny));
    SetPageValue(Page.Get(), Value);
}

std::int32_t IdleCached(const TKVRPageManager& Manager) {
    std::int32_t N = 0;
    // A page with UseCount 0 is not lent; eviction only ever drops such pages, so this counts what
    // the cache could still give up.
    for (std::int32_t I = 0; I < Manager.Cache().Count(); ++I) N += Manager.Cache().Items(I)->UseCount() == 0;
    return N;
}

// ---- page header ----------------------------------------------------------------------------------------

// Written field by field from the header table with Python's struct.pack('<4siHiIBBBBiiH8s', ...):
// stamp 0x11223344, type 12, next 0x55667788, CRC 0xDEADBEEF, cipher 5, owner 0x01020304.
constexpr std::array<std::uint8_t, 40> SetHeader = {
    0x4B, 0x56, 0x52, 0x50, 0x44, 0x33, 0x22, 0x11, 0x0C, 0x00, 0x88, 0x77, 0x66, 0x55,
    0xEF, 0xBE, 0xAD, 0xDE, 0x00, 0x00, 0x05, 0x00, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF,
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// A fresh header's first 32 bytes: "KVRP", 0, 0, -1, 0, four zero bytes, -1, -1, 0.
constexpr std::array<std::uint8_t, 32> FreshHeader = {
    0x4B, 0x56, 0x52, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};

TEST(KVRPageHeader, InitWritesTheFirst32BytesOnly) {
    std::array<std::uint8_t, 40> B;
    B.fill(0xAA);
    // The 0xAA fill shows which bytes Init leaves alone: bytes 32 to 39 must keep it.
    TKVRPageHeader::Init(B.data());
    EXPECT_TRUE(std::equal(FreshHeader.begin(), FreshHeader.end(), B.begin()));
    for (int I = 32; I < 40; ++I) EXPECT_EQ(B[std::size_t(I)], 0xAA) << I;
}

TEST(KVRPageHeader, FieldsRoundTripThroughTheByteLayout) {
    std::array<std::uint8_t, 40> B{};
    TKVRPageHeader::Init(B.data());
    TKVRPageHeader::SetVersionStamp(B.data(), 0x11223344);
    TKVRPageHeader::SetPageType(B.data(), ptTableIndex);
    TKVRPageHeader::SetNextPageNo(B.data(), 0x55667788);
    TKVRPageHeader::SetDataCrc(B.data(), 0xDEADBEEF);
    TKVRPageHeader::SetCryptoAlgorithm(B.data(), 5);
    TKVRPageHeader::SetOwnerTableID(B.data(), 0x01020304);
    // Every field is written through its setter and the whole buffer compared with the table, then
    // each getter reads the table back, so the layout is checked in both directions.
    EXPECT_EQ(B, SetHeader);

    EXPECT_EQ(TKVRPageHeader::GetVersionStamp(SetHeader.data()), 0x11223344);
    EXPECT_EQ(TKVRPageHeader::GetPageType(SetHeader.data()), ptTableIndex);
    EXPECT_EQ(TKVRPageHeader::GetNextPageNo(SetHeader.data()), 0x55667788);
    EXPECT_EQ(TKVRPageHeader::GetDataCrc(SetHeader.data()), 0xDEADBEEFu);
    EXPECT_EQ(TKVRPageHeader::GetCryptoAlgorithm(SetHeader.data()), 5);
    EXPECT_EQ(TKVRPageHeader::GetOwnerTableID(SetHeader.data()), 0x01020304);
    // A fresh header reads -1 both as the next page and as the owner table.
    EXPECT_EQ(TKVRPageHeader::GetNextPageNo(FreshHeader.data()), -1);
    EXPECT_EQ(TKVRPageHeader::GetOwnerTableID(FreshHeader.data()), -1);
}

TEST(KVRPageHeader, AddedPageCarriesTypeAndARandomStamp) {
    TFakePageStore Store;
    TFakePageStore Twin;  // same seed: same stamps
    for (int I = 0; I < 50; ++I) {
        // Both stores are built alike, so the Nth page added to each must carry the same stamp.
        TKVRLentPage Page(Store.AddPage(1, ptTableIndex));
        TKVRLentPage Other(Twin.AddPage(1, ptTableIndex));
        const std::uint8_t* B = Page->GetBuffer();
        std::array<std::uint8_t, 40> Expected = {};
        std::copy(FreshHeader.begin(), FreshHeader.end(), Expected.begin());
        Expected[8] = ptTableIndex;
        std::memcpy(Expected.data() + 4, B + 4, 4);  // the stamp is checked by range
        EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), B));
        const std::int32_t Stamp = Page->GetVersionStamp();
        // The stamp must lie in 0 to 0x3FFFFFFE; only its range and its agreement with the twin
        // store are checked.
        EXPECT_GE(Stamp, 0);
        EXPECT_LE(Stamp, 0x3FFFFFFE);
        EXPECT_EQ(Stamp, Other->GetVersionStamp());
        // Everything past the 40-byte header, up to the page size, must be zero on a new page.
        for (int J = 40; J < Store.PageSize(); ++J) ASSERT_EQ(B[J], 0);
    }
    // Rolling back session 1 gives the 50 added numbers back in both stores.
    Store.CancelChanges(1);
    Twin.CancelChanges(1);
}

TEST(KVRPageHeader, HeaderlessPageStartsWithTheFreshHeaderInItsData) {
    // A header size of 0: the data starts at the buffer and spans the whole page, yet AddPage
    // still writes the fresh header's bytes into it.
    TFakePageStore Store(4096, 0);
    TKVRLentPage Page(Store.AddPage(1, ptTableIndex));
    EXPECT_EQ(Page->GetData(), Page->GetBuffer());
    EXPECT_EQ(Page->GetDataSize(), 4096);
    EXPECT_TRUE(std::equal(FreshHeader.begin(), FreshHeader.end(), Page->GetBuffer()));  // type not set
    // The page is returned first, since a rollback with a page of the session still lent is
    // refused.
    Page.Release();
    Store.CancelChanges(1);
}

TEST(KVRPageType, CodesAndNames) {
    const std::pair<TKVRPageType, const char*> Table[] = {
        {ptUnknown, "Unknown Page"},         {ptEmpty, "Empty Page"},
        {ptEAM, "EAM Page"},                 {ptPFS, "PFS Page"},
        {ptFileSystemDirectory, "FileSystemDirectory Page"},
        {ptActiveSessionList, "ActiveSessionList Page"},
        {ptTableList, "TableList Page"},     {ptTableLocks, "TableLocks Page"},
        {ptTableMetaData, "TableMetaData Page"},
        {ptTableMostUpdated, "TableMostUpdated Page"},
        {ptTableRecord, "TableRecord Page"}, {ptTableBlob, "TableBlob Page"},
        {ptTableIndex, "TableIndex Page"}};
    std::uint16_t Code = 0;
    // The codes run from 0 upward in the order of the table, and PageTypeNames is indexed by code;
    // ptAny sits apart at 255.
    for (const auto& [Type, Name] : Table) {
        EXPECT_EQ(Type, Code++);
        EXPECT_EQ(PageTypeNames[Type], Name);
    }
    EXPECT_EQ(ptAny, 255);
}

// ---- the page ---------------------------------------------------------------------------------------------

// Alike whether released buffers are wiped (an encrypted store) or not: the wiping path moves the buffer
// by hand, and must keep what an earlier growth added past the page size.
class KVRPageRealloc : public ::testing::TestWithParam<bool> {};
// Runs every case once with wiping off and once with it on.
INSTANTIATE_TEST_SUITE_P(WipeReleased, KVRPageRealloc, ::testing::Bool());

TEST_P(KVRPageRealloc, KeepsOrCopiesTheContent) {
    // Pages of 128 bytes with a 40-byte header.
    TFakePageStore Store(128, 40);
    Store.SetWipeReleasedPages(GetParam());
    TKVRPage Page(&Store);
    // A page with no buffer yet cannot be grown.
    EXPECT_EQ(CodeOf([&] { Page.Realloc(200); }), errPageBufferNil);

    Page.AllocBuffer();
    Page.GetBuffer()[127] = 0x5A;
    // 127 is smaller than the 128-byte page, and shrinking below the page size is refused.
    EXPECT_EQ(CodeOf([&] { Page.Realloc(127); }), errPageInvalidModification);
    Page.Realloc(300);  // owned: reallocated, content kept
    EXPECT_EQ(Page.GetBuffer()[127], 0x5A);
    // GetMemSize must report exactly the size asked for, 300 bytes.
    EXPECT_EQ(MemoryManager.GetMemSize(Page.GetBuffer()), 300);
    Page.GetBuffer()[299] = 0x6B;
    Page.Realloc(400);  // grown again: the bytes past the page size stay too
    EXPECT_EQ(Page.GetBuffer()[127], 0x5A);
    EXPECT_EQ(Page.GetBuffer()[299], 0x6B);
    EXPECT_EQ(MemoryManager.GetMemSize(Page.GetBuffer()), 400);
    // In a guarded build a write at index 128 of a 128-byte buffer hits the tail guard; Realloc
    // then raises errReallocFailed and leaves the page with no buffer rather than with the
    // released block.
    if (KVRMemoryLayout::Guarded) {  // an overrun is reported whether or not the old block is wiped
        TKVRPage Overrun(&Store);
        Overrun.AllocBuffer();
        Overrun.GetBuffer()[128] = 0;  // lands on the tail guard
        EXPECT_EQ(CodeOf([&] { Overrun.Realloc(256); }), errReallocFailed);
        EXPECT_EQ(Overrun.GetBuffer(), nullptr);
    }

    std::array<std::uint8_t, 128> Foreign;
    Foreign.fill(0x33);
    // A borrowed buffer is not owned by the page, so growing it cannot reallocate in place.
    Page.SetBorrowedBuffer(Foreign.data());
    EXPECT_FALSE(Page.OwnsBuffer());
    Page.Realloc(256);  // borrowed: a zero-filled owned copy
    EXPECT_TRUE(Page.OwnsBuffer());
    EXPECT_NE(Page.GetBuffer(), Foreign.data());
    EXPECT_EQ(Page.GetBuffer()[127], 0x33);
    EXPECT_EQ(Page.GetBuffer()[128], 0);
    EXPECT_EQ(Page.GetBuffer()[255], 0);
    Page.GetBuffer()[0] = 1;
    EXPECT_EQ(Foreign[0], 0x33);
}

TEST(KVRPage, SessionStampsFromSessionMinusTwo) {
    TFakePageStore Store;
    TKVRPage Page(&Store);
    // Table and Stamp start with marker values so a get that reports false is not required to fill
    // them; only true results are checked.
    std::int32_t Table = 5;
    std::int32_t Stamp = 7;
    EXPECT_FALSE(Page.GetSessionStamp(-2, Table, Stamp));
    Page.SetSessionStamp(3, 12, 44);
    EXPECT_TRUE(Page.GetSessionStamp(3, Table, Stamp));
    EXPECT_EQ(Table, 12);
    EXPECT_EQ(Stamp, 44);
    EXPECT_FALSE(Page.GetSessionStamp(-2, Table, Stamp));  // grown entries are not valid
    EXPECT_FALSE(Page.GetSessionStamp(4, Table, Stamp));
    // The lowest session, -2, and a negative stamp are both stored as given.
    Page.SetSessionStamp(-2, 8, -9);
    EXPECT_TRUE(Page.GetSessionStamp(-2, Table, Stamp));
    EXPECT_EQ(Table, 8);
    EXPECT_EQ(Stamp, -9);
}

// ---- the sorted page list ---------------------------------------------------------------------------------

TEST(KVRSortedPageList, SortedByNumberWithLeastRecentlyUsedOrder) {
    TFakePageStore Store;
    // The vector owns the pages; the list only holds pointers to them, and is cleared at the end
    // before the pages go.
    std::vector<std::unique_ptr<TKVRPage>> Pages;
    TKVRSortedPageList List;
    // Added out of order, 40, 10, 30, 20; the list keeps them sorted by number.
    for (std::int32_t No : {40, 10, 30, 20}) {
        Pages.push_back(std::make_unique<TKVRPage>(&Store));
        Pages.back()->SetPageNo(No);
        List.Add(Pages.back().get());
    }
    ASSERT_EQ(List.Count(), 4);
    for (std::int32_t I = 0; I < 4; ++I) EXPECT_EQ(List.Items(I)->PageNo(), 10 * (I + 1));
    EXPECT_EQ(List.IndexOf(30), 2);
    EXPECT_EQ(List.IndexOf(35), -1);
    // The insert position of a missing number: 35 falls after 30 at index 2, so 3; a number past
    // the last gives Count, 4.
    EXPECT_EQ(List.FindInsertPosition(35), 3);
    EXPECT_EQ(List.FindInsertPosition(99), 4);
    // Pages[3] is the fourth page added, number 20.
    EXPECT_EQ(List.Find(20), Pages[3].get());
    EXPECT_EQ(List.Find(21), nullptr);

    List.Touch(Pages[0].get());  // 40 becomes the most recent
    std::vector<std::int32_t> Order;
    for (TKVRPage* P = List.FindLeastRecentlyUsed(); P != nullptr; P = TKVRSortedPageList::FindNextLeastRecentlyUsed(P))
        Order.push_back(P->PageNo());
    // Adding counts as a use: without the touch the order would be the add order 40, 10, 30, 20;
    // touching 40 moves it to the end.
    EXPECT_EQ(Order, (std::vector<std::int32_t>{10, 30, 20, 40}));

    // Twin carries number 30 but is a different object: Add refuses the number already listed, and
    // Touch refuses an object the list does not hold.
    TKVRPage Twin(&Store);
    Twin.SetPageNo(30);
    EXPECT_EQ(CodeOf([&] { List.Add(&Twin); }), errPageListDuplicate);
    EXPECT_EQ(CodeOf([&] { List.Touch(&Twin); }), errPageListPageNotFound);
    EXPECT_EQ(MessageOf([&] { List.Delete(31); }),
              "TSortedPageList.Delete - element not found, key = 31, itemCount = 4 - Native error: 20166");
    List.Delete(30);
    EXPECT_EQ(List.Count(), 3);
    EXPECT_EQ(List.Find(30), nullptr);

    // Clear empties the list but keeps the clock; the next Add moves it on by exactly one.
    const std::uint64_t Clock = List.Clock();
    List.Clear();
    EXPECT_EQ(List.FindLeastRecentlyUsed(), nullptr);
    EXPECT_EQ(CodeOf([&] { List.Delete(10); }), errPageListDeleteEmpty);
    List.Add(Pages[1].get());
    EXPECT_EQ(List.Clock(), Clock + 1);  // the clock never goes back
    List.Clear();
}

TEST(KVRSortedPageList, FindAgreesWithASetUnderRandomAddsAndDeletes) {
    TFakePageStore Store;
    std::vector<std::unique_ptr<TKVRPage>> Pages;
    for (std::int32_t No = 0; No < 600; ++No) {
        Pages.push_back(std::make_unique<TKVRPage>(&Store));
        // 1201 is prime and 37 is not a multiple of it, so the 600 numbers are distinct, from -300
        // upward; for example No 1 gives 37 - 300 = -263. Distinct numbers keep Add from ever
        // meeting a duplicate.
        Pages.back()->SetPageNo(No * 37 % 1201 - 300);  // negative numbers too, and clustered hashes
    }
    TKVRSortedPageList List;
    std::set<std::int32_t> Model;
    std::mt19937 Random(7);
    for (int Step = 0; Step < 20000; ++Step) {
        TKVRPage* Page = Pages[Random() % Pages.size()].get();
        // Each pick toggles the page's membership, deleting it if listed and adding it otherwise,
        // mirrored in the set.
        if (List.Contains(Page)) {
            List.Delete(Page->PageNo());
            Model.erase(Page->PageNo());
        } else {
            List.Add(Page);
            Model.insert(Page->PageNo());
        }
        // Every 97th step the whole list is compared with the set, both in order and by lookup of
        // every page number.
        if (Step % 97 == 0) {
            ASSERT_EQ(List.Count(), std::int32_t(Model.size()));
            std::int32_t I = 0;
            for (std::int32_t No : Model) ASSERT_EQ(List.Items(I++)->PageNo(), No);
            for (const auto& P : Pages) ASSERT_EQ(List.Find(P->PageNo()), Model.count(P->PageNo()) ? P.get() : nullptr);
        }
    }
    List.Clear();
    for (const auto& P : Pages) ASSERT_EQ(List.Find(P->PageNo()), nullptr);
}

// ---- the page manager: visibility, commit and rollback ----------------------------------------------------

TEST(KVRPageManager, SessionsSeeTheirOwnChangesAndTheCommittedState) {
    struct Case {
        const char* Name;
        bool Commit;
        std::uint32_t SeenByB;  // after A's commit or rollback
        int Writes;
    };
    // A commit by A leaves B seeing 77 and costs one write; a rollback leaves B seeing the
    // committed 1000 and writes nothing.
    const Case Cases[] = {{"commit", true, 77, 1}, {"rollback", false, 1000, 0}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFakePageStore Store;
        const std::int32_t P = Populate(Store, 1)[0];
        // Session 2 reads first, so the committed copy is in the cache before session 1 changes
        // its own copy.
        EXPECT_EQ(Read(Store, 2, P), 1000u);  // B caches the committed content
        Change(Store, 1, P, 77);
        EXPECT_EQ(Read(Store, 1, P), 77u);
        // While A's change is pending, B still gets the committed content.
        EXPECT_EQ(Read(Store, 2, P), 1000u);
        if (C.Commit)
            Store.ApplyChanges(1);
        else
            Store.CancelChanges(1);
        EXPECT_EQ(Read(Store, 2, P), C.SeenByB);
        EXPECT_EQ(Read(Store, 1, P), C.SeenByB);
        EXPECT_EQ(Store.Writes, C.Writes);
        EXPECT_EQ(Store.Cache().Count(), 1);  // the older copy was replaced, not kept beside
    }
}

TEST(KVRPageManager, AddAndRemoveWithCommitAndRollback) {
    {  // AddPage + rollback gives the number back
        TFakePageStore Store;
        Populate(Store, 2);
        // The number is taken at once and recorded among session 1's added pages.
        TKVRLentPage Page(Store.AddPage(1, ptTableRecord));
        const std::int32_t No = Page->PageNo();
        Page.Release();
        ASSERT_NE(Store.FindSession(1), nullptr);
        EXPECT_EQ(Store.FindSession(1)->AddedPages.Count(), 1);
        Store.CancelChanges(1);
        // Rolling back gives the added number back to the store through a removal, without any
        // write.
        EXPECT_EQ(Store.RemoveLog, (std::vector<std::int32_t>{No}));
        EXPECT_EQ(Store.Writes, 0);
        EXPECT_TRUE(Store.FindSession(1)->Empty());
    }
    {  // RemovePage + rollback keeps the page
        TFakePageStore Store;
        const auto Nos = Populate(Store, 2);
        // A pending removal is only recorded; rolling it back removes nothing and the page still
        // reads 1000.
        Store.RemovePage(1, Nos[0]);
        Store.CancelChanges(1);
        EXPECT_EQ(Store.Removes, 0);
        EXPECT_EQ(Read(Store, 1, Nos[0]), 1000u);
    }
    {  // RemovePage + commit removes first, then writes in ascending order
        TFakePageStore Store;
        const auto Nos = Populate(Store, 5);
        // Changed in the order 4, 1, 3, yet written below in ascending number order.
        for (std::int32_t No : {Nos[4], Nos[1], Nos[3]}) Change(Store, 1, No, 5);
        Change(Store, 1, Nos[2], 6);
        Store.RemovePage(1, Nos[2]);  // changed, then removed: not written
        Store.RemovePage(1, Nos[0]);
        Store.ApplyChanges(1);
        // Removals go first, in the order they were asked for; the removed pages 2 and 0 are never
        // written, and both leave the cache.
        EXPECT_EQ(Store.RemoveLog, (std::vector<std::int32_t>{Nos[2], Nos[0]}));
        EXPECT_EQ(Store.WriteLog, (std::vector<std::int32_t>{Nos[1], Nos[3], Nos[4]}));
        EXPECT_EQ(Store.Cache().Find(Nos[0]), nullptr);
        EXPECT_EQ(Store.Cache().Find(Nos[2]), nullptr);
        // Lending a removed page now fails as an unreadable page.
        EXPECT_EQ(CodeOf([&] { Store.GetPage(1, Nos[0], true, ptAny); }), errPageReadFailed);
        EXPECT_TRUE(Store.FindSession(1)->Empty());
    }
}

TEST(KVRPageManager, LendingErrors) {
    struct Case {
        const char* Name;
        std::function<void(TFakePageStore&, const std::vector<std::int32_t>&)> Call;
        std::int32_t Code;
    };
    // Each case runs on a fresh store with two committed pages, and must raise exactly its code
    // or, for 0, nothing.
    const Case Cases[] = {
        {"session -1", [](auto& S, auto& N) { S.GetPage(-1, N[0], true, ptAny); }, errPageInvalidSession},
        {"lent to another session",
         [](auto& S, auto& N) {
             TKVRLentPage A(S.GetPage(1, N[0], true, ptAny));
             // The page is still lent to session 1, so session 2 may not have it.
             S.GetPage(2, N[0], true, ptAny);
         },
         errPageUsedByOtherSession},
        {"commit with a cached page still lent",
         [](auto& S, auto& N) {
             TKVRLentPage A(S.GetPage(1, N[0], true, ptAny));
             // Even an unchanged page lent to the session stops its commit.
             S.ApplyChanges(1);
         },
         errPageSessionPagesLent},
        {"commit with a changed page still lent",
         [](auto& S, auto& N) {
             Change(S, 1, N[0], 1);
             TKVRLentPage A(S.GetPage(1, N[0], true, ptAny));
             // The lent page here is the session's changed copy, which gives a different code from
             // a lent clean page.
             S.ApplyChanges(1);
         },
         errPageWriteUsed},
        {"rollback with a changed page still lent",
         [](auto& S, auto& N) {
             Change(S, 1, N[0], 1);
             TKVRLentPage A(S.GetPage(1, N[0], true, ptAny));
             // A rollback with the changed page still lent cannot discard it.
             S.CancelChanges(1);
         },
         errPageRemoveUsed},
        {"rollback with a cached page still lent",
         [](auto& S, auto& N) {
             Change(S, 1, N[1], 1);
             // Page 0 is clean but lent while page 1 holds the change; the rollback is refused as
             // the commit is.
             TKVRLentPage A(S.GetPage(1, N[0], true, ptAny));
             S.CancelChanges(1);
         },
         errPageSessionPagesLent},
        {"type mismatch", [](auto& S, auto& N) { TKVRLentPage A(S.GetPage(1, N[0], true, ptTableIndex)); },
         errPageInvalidType},
        {"type mismatch on a cached page",
         [](auto& S, auto& N) {
             Read(S, 1, N[0]);
             // The type is checked on a cache hit as well as on a fresh read.
             TKVRLentPage A(S.GetPage(1, N[0], true, ptTableBlob));
         },
         errPageInvalidType},
        {"any type", [](auto& S, auto& N) { TKVRLentPage A(S.GetPage(1, N[0], true, ptAny)); }, 0},
        {"type check skipped",
         [](auto& S, auto& N) {
             S.SetSkipPageTypeCheck(true);
             TKVRLentPage A(S.GetPage(1, N[0], true, ptTableIndex));
         },
         0},
        {"unreadable page", [](auto& S, auto&) { S.GetPage(1, 999, true, ptAny); }, errPageReadFailed},
        {"return a page twice",
         [](auto& S, auto& N) {
             TKVRPage* P = S.GetPage(1, N[0], true, ptAny);
             S.PutPage(P);
             // The second return of the same page is refused: it is no longer lent.
             S.PutPage(P);
         },
         errPageNotLent},
        {"changes pending at close",
         [](auto& S, auto& N) {
             Change(S, 1, N[0], 1);
             S.Close();
         },
         errPageNonCommitted},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TFakePageStore Store;
        const auto Nos = Populate(Store, 2, ptTableRecord);
        EXPECT_EQ(CodeOf([&] { C.Call(Store, Nos); }), C.Code);
        // Whatever each case raised, its guards have returned every page by now.
        EXPECT_EQ(Store.LentPageCount(), 0);
    }
    // Without a header there is no type to check.
    TFakePageStore Headerless(4096, 0);
    const auto Nos = Populate(Headerless, 1);
    // With a header size of 0 a request for the wrong type succeeds.
    EXPECT_EQ(CodeOf([&] { TKVRLentPage A(Headerless.GetPage(1, Nos[0], true, ptTableIndex)); }), 0);
}

TEST(KVRPageManager, ReadErrorsAreReportedWithTheirNumbers) {
    // A cache bound of 0 keeps every page out of the cache.
    TFakePageStore Store(128, 40, 0);  // nothing stays cached
    // Page 17 was never added, so the read fails; the message carries the page number and the
    // requested type.
    EXPECT_EQ(MessageOf([&] { Store.GetPage(3, 17, false, ptTableBlob); }),
              "Error reading database file page. Page No: 17, type 11 - Native error: 20299");
    const auto Nos = Populate(Store, 1);
    // The bound is raised so a page read successfully could be cached; the type mismatch still
    // keeps it out.
    Store.SetMaxCachedPages(10);
    EXPECT_EQ(MessageOf([&] { Store.GetPage(3, Nos[0], false, ptTableBlob); }),
              "Invalid page type. Possible data corruption. Expecting type 11, but found 10 - Native error: 20153");
    EXPECT_EQ(Store.Cache().Count(), 0);  // neither entered the cache
}

TEST(KVRPageManager, SecondSessionGetsThePageOnceReturned) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 1);
    TKVRLentPage A(Store.GetPage(1, Nos[0], true, ptAny));
    // A second lend to the same session returns the same object and raises its use count to 2.
    TKVRLentPage Nested(Store.GetPage(1, Nos[0], true, ptAny));  // the same object, lent twice
    EXPECT_EQ(A.Get(), Nested.Get());
    EXPECT_EQ(A->UseCount(), 2);
    Nested.Release();
    // One return leaves the count at 1, so session 2 is still refused.
    EXPECT_EQ(CodeOf([&] { Store.GetPage(2, Nos[0], true, ptAny); }), errPageUsedByOtherSession);
    A.Release();
    TKVRLentPage B(Store.GetPage(2, Nos[0], true, ptAny));
    // Once idle, the page may be lent to another session and records that session.
    EXPECT_EQ(B->SessionID(), 2);
}

// ---- eviction -------------------------------------------------------------------------------------------

TEST(KVRPageManager, EvictsLeastRecentlyReturnedIdlePages) {
    // A bound of 0 during Populate leaves the cache empty, so the reads below start from nothing
    // before the bound is set to 3.
    TFakePageStore Store(128, 40, 0);
    const auto Nos = Populate(Store, 8);
    Store.SetMaxCachedPages(3);
    for (int I = 0; I < 3; ++I) Read(Store, 1, Nos[std::size_t(I)]);
    ASSERT_EQ(Store.Cache().Count(), 3);
    // A hit: Reads stays at 3, and page 0 moves behind 1 and 2 in the order.
    Read(Store, 1, Nos[0]);  // hit; 0 is now the most recently returned
    EXPECT_EQ(Store.Reads, 3);
    // With 1, 2, 0 as the order, the fourth page pushes out page 1.
    Read(Store, 1, Nos[3]);  // evicts 1, the least recently returned
    EXPECT_EQ(Store.Cache().Count(), 3);
    EXPECT_EQ(Store.Cache().Find(Nos[1]), nullptr);
    EXPECT_NE(Store.Cache().Find(Nos[0]), nullptr);

    // Lent pages stay, above the bound, until they come back.
    TKVRLentPage L1(Store.GetPage(1, Nos[4], true, ptAny));
    TKVRLentPage L2(Store.GetPage(2, Nos[5], true, ptAny));
    TKVRLentPage L3(Store.GetPage(1, Nos[6], true, ptAny));
    TKVRLentPage L4(Store.GetPage(2, Nos[7], true, ptAny));
    // Four pages are lent, above the bound of 3; the read of page 1 makes room by dropping every
    // idle page, the one just read included once returned.
    Read(Store, 1, Nos[1]);
    EXPECT_EQ(Store.Cache().Count(), 4);  // every idle page went; four lent remain
    EXPECT_EQ(IdleCached(Store), 0);
    SetPageValue(L1.Get(), 41);  // changed while lent: leaves the cache on return
    L1.Release();
    L2.Release();
    L3.Release();
    L4.Release();
    // Once all four come back the cache is within its bound again, and the changed page 4 lives in
    // session 1's changes, not in the cache.
    EXPECT_EQ(Store.Cache().Count(), 3);
    EXPECT_EQ(Store.Cache().Find(Nos[4]), nullptr);
    EXPECT_EQ(Store.FindSession(1)->DirtyPages.Count(), 1);

    // Changed pages are never evicted, however many clean pages pass through the cache.
    for (int Round = 0; Round < 3; ++Round)
        for (std::size_t I = 0; I < Nos.size(); ++I)
            if (I != 4) Read(Store, 2, Nos[I]);
    EXPECT_LE(IdleCached(Store), 3);
    EXPECT_EQ(Read(Store, 1, Nos[4]), 41u);
    // Session 1 sees its change; session 2 still sees the committed 1004 until the commit below.
    EXPECT_EQ(Read(Store, 2, Nos[4]), 1004u);
    Store.ApplyChanges(1);
    EXPECT_EQ(Read(Store, 2, Nos[4]), 41u);
}

TEST(KVRPageManager, CommittedPagesStayCachedAsTheMostRecent) {
    TFakePageStore Store(128, 40, 0);
    const auto Nos = Populate(Store, 6);
    Store.SetMaxCachedPages(3);
    // Session 2 fills the cache with pages 0, 1 and 2, in that order.
    for (int I = 0; I < 3; ++I) Read(Store, 2, Nos[std::size_t(I)]);  // a full cache: 0, 1, 2
    Change(Store, 1, Nos[4], 44);
    Change(Store, 1, Nos[5], 55);
    Store.ApplyChanges(1);
    EXPECT_EQ(Store.Cache().Count(), 3);
    EXPECT_NE(Store.Cache().Find(Nos[4]), nullptr);
    EXPECT_NE(Store.Cache().Find(Nos[5]), nullptr);
    // The two written pages enter as the most recent, pushing out the two oldest, 0 and 1.
    EXPECT_NE(Store.Cache().Find(Nos[2]), nullptr);  // 0 and 1 were the least recently returned
    Store.Reads = 0;
    EXPECT_EQ(Read(Store, 2, Nos[5]), 55u);
    // The written content is served from the cache: no read of the store.
    EXPECT_EQ(Store.Reads, 0);
}

// More pages written than the Cache holds: it keeps a page lent meanwhile and the last ones written.
TEST(KVRPageManager, ACommitLargerThanTheCacheKeepsTheLastPagesWritten) {
    TFakePageStore Store(128, 40, 0);
    const auto Nos = Populate(Store, 10);
    Store.SetMaxCachedPages(3);
    // Session 2 holds page 9, which counts toward the bound of 3 while lent.
    TKVRLentPage Held(Store.GetPage(2, Nos[9], true, ptAny));
    for (std::size_t I = 0; I < 8; ++I) Change(Store, 1, Nos[I], 70u + std::uint32_t(I));
    Store.ApplyChanges(1);
    // Of the eight written pages only the last two fit beside the lent one.
    ASSERT_EQ(Store.Cache().Count(), 3) << "the one lent and the last two written";
    for (std::size_t I : {6, 7, 9}) EXPECT_NE(Store.Cache().Find(Nos[I]), nullptr) << I;
    // The cache stays sorted by page number whatever order pages entered it.
    for (std::int32_t I = 1; I < Store.Cache().Count(); ++I)
        EXPECT_LT(Store.Cache().Items(I - 1)->PageNo(), Store.Cache().Items(I)->PageNo());
    Held.Release();
    EXPECT_EQ(Store.Cache().Count(), 3);
    // Every written value is still correct, read back from the store where it was dropped.
    for (std::size_t I = 0; I < 8; ++I) EXPECT_EQ(Read(Store, 2, Nos[I]), 70u + I);
}

TEST(KVRPageManager, EvictionUnderASmallBoundNeverLosesAChange) {
    // A cache bound of 2 for 40 changed pages.
    TFakePageStore Store(128, 40, 2);
    const auto Nos = Populate(Store, 40);
    // Pages go round-robin to sessions 1, 2 and 3.
    for (std::size_t I = 0; I < Nos.size(); ++I) Change(Store, 1 + std::int32_t(I % 3), Nos[I], 5000u + std::uint32_t(I));
    for (std::size_t I = 0; I < Nos.size(); ++I) Read(Store, 4, Nos[I]);  // churn the cache
    EXPECT_LE(Store.Cache().Count(), 2);
    // Each session's commit writes its own pages; the three together write all 40.
    for (std::int32_t S = 1; S <= 3; ++S) Store.ApplyChanges(S);
    EXPECT_EQ(Store.Writes, 40);
    for (std::size_t I = 0; I < Nos.size(); ++I) {
        std::uint32_t Stored;
        // The stored image is read directly at byte 40, the first byte after the 40-byte header
        // this store was given, so the value is checked in the store and not only through the
        // cache.
        std::memcpy(&Stored, Store.Images[Nos[I]].data() + 40, 4);
        EXPECT_EQ(Stored, 5000u + I);
        EXPECT_EQ(Read(Store, 4, Nos[I]), 5000u + I);
    }
}

// ---- faults that must not come back ------------------------------------------------------------------------------------

TEST(KVRPageManager, LentOrChangedPagesAreNeverReloaded) {
    TFakePageStore Store;
    // In multi-user mode a cached page can be found out of date and reloaded when another process
    // writes it.
    Store.SetMultiUser(true);
    const auto Nos = Populate(Store, 2);
    TKVRLentPage A(Store.GetPage(1, Nos[0], true, ptAny));
    SetPageValue(A.Get(), 11);           // changed in place, still lent and cached
    // Another writer stores 99 and moves the page's stamp while the changed page is still lent.
    Store.WriteBehind(Nos[0], 99);       // another process writes the page
    TKVRLentPage Nested(Store.GetPage(1, Nos[0], true, ptAny));
    // The nested lend returns the held object as it is; a lent page is not reloaded.
    EXPECT_EQ(PageValue(Nested.Get()), 11u);
    Nested.Release();
    A.Release();                         // joins session 1's changes
    EXPECT_EQ(Read(Store, 1, Nos[0]), 11u);
    EXPECT_EQ(Read(Store, 2, Nos[0]), 99u);  // others see what is stored

    // Session 2 caches page 1 as an idle clean page before the outside write.
    Read(Store, 2, Nos[1]);
    Store.WriteBehind(Nos[1], 123);
    EXPECT_EQ(Read(Store, 2, Nos[1]), 123u);  // an idle clean page is reloaded when its stamp moved
    Store.CancelChanges(1);
}

TEST(KVRPageManager, FailedReloadRaisesAndDropsThePage) {
    TFakePageStore Store;
    Store.SetMultiUser(true);
    const auto Nos = Populate(Store, 1);
    Read(Store, 1, Nos[0]);
    // The outside write makes the cached copy out of date, and the reload it forces is made to
    // fail.
    Store.WriteBehind(Nos[0], 7);
    Store.FailReads.insert(Nos[0]);
    EXPECT_EQ(CodeOf([&] { Read(Store, 1, Nos[0]); }), errPageReadFailed);
    // The failed reload does not leave a half-read page in the cache.
    EXPECT_EQ(Store.Cache().Find(Nos[0]), nullptr);
    EXPECT_EQ(Read(Store, 1, Nos[0]), 7u);  // read again, whole
}

TEST(KVRPageManager, FailedFreshReadIsReadAgainNextTime) {
    TFakePageStore Store(128, 40, 0);
    const auto Nos = Populate(Store, 1);
    Store.FailReads.insert(Nos[0]);
    // With a cache bound of 0 nothing is kept, so after the failure the next lend reads the store
    // again: two reads in all.
    EXPECT_EQ(CodeOf([&] { Read(Store, 1, Nos[0]); }), errPageReadFailed);
    EXPECT_EQ(Read(Store, 1, Nos[0]), 1000u);
    EXPECT_EQ(Store.Reads, 2);
}

TEST(KVRPageManager, RemovingAPageSomeoneHoldsFreesItOnItsReturn) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 2);
    TKVRLentPage Held(Store.GetPage(2, Nos[0], true, ptAny));
    // Session 1 commits a removal of the page session 2 still holds.
    Store.RemovePage(1, Nos[0]);
    Store.ApplyChanges(1);
    // The held copy becomes an orphan: out of the cache, counted apart, and still readable by its
    // holder.
    EXPECT_EQ(Store.OrphanCount(), 1);
    EXPECT_EQ(PageValue(Held.Get()), 1000u);  // still readable by its holder
    Held.Release();
    // Returning it frees the orphan and files it nowhere.
    EXPECT_EQ(Store.OrphanCount(), 0);
    EXPECT_EQ(Store.Cache().Find(Nos[0]), nullptr);
}

TEST(KVRPageManager, ReusedNumberDropsTheStaleCachedCopy) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 2);
    // Another process frees both pages behind the cache's back; the store then hands their numbers out
    // again while the cache still holds the old content, once idle and once lent.
    auto FreeBehind = [&](std::int32_t No) {
        Store.Images.erase(No);
        Store.FreeNumbers.insert(No);
    };
    // Page 0 is cached idle by session 3, page 1 is held by session 2.
    Read(Store, 3, Nos[0]);
    TKVRLentPage Held(Store.GetPage(2, Nos[1], true, ptAny));
    FreeBehind(Nos[0]);
    FreeBehind(Nos[1]);

    TKVRLentPage Fresh0(Store.AddPage(1, ptTableBlob));
    ASSERT_EQ(Fresh0->PageNo(), Nos[0]);
    // The reused number finds an idle stale copy in the cache and frees it on the spot.
    EXPECT_EQ(Store.OrphanCount(), 0);  // the idle stale copy is freed at once
    TKVRLentPage Fresh1(Store.AddPage(1, ptTableBlob));
    ASSERT_EQ(Fresh1->PageNo(), Nos[1]);
    // Here the stale copy is lent, so it becomes an orphan until Held comes back, still showing
    // its old 1001.
    EXPECT_EQ(Store.OrphanCount(), 1);  // the lent one waits for its holder
    EXPECT_EQ(PageValue(Held.Get()), 1001u);
    SetPageValue(Fresh0.Get(), 8);
    SetPageValue(Fresh1.Get(), 9);
    Held.Release();  // freed, filed nowhere
    EXPECT_EQ(Store.OrphanCount(), 0);
    Fresh0.Release();
    Fresh1.Release();
    // The fresh pages are session 1's uncommitted changes, so they return to its changes, not to
    // the cache.
    EXPECT_EQ(Store.Cache().Count(), 0);
    EXPECT_EQ(Read(Store, 1, Nos[1]), 9u);
    Store.ApplyChanges(1);
    EXPECT_EQ(Read(Store, 2, Nos[0]), 8u);
    EXPECT_EQ(Read(Store, 2, Nos[1]), 9u);
}

TEST(KVRPageManager, CommitReplacesAnOlderCopyAnotherSessionHolds) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 1);
    Change(Store, 1, Nos[0], 21);
    // Session 2 holds the committed copy while session 1's change is committed.
    TKVRLentPage Old(Store.GetPage(2, Nos[0], true, ptAny));
    Store.ApplyChanges(1);
    EXPECT_EQ(PageValue(Old.Get()), 1000u);
    // The committed change replaces the cache entry; the held older copy becomes an orphan, still
    // reading 1000.
    EXPECT_EQ(Store.OrphanCount(), 1);
    Old.Release();
    // After the return, a fresh lend gets the committed 21 from a single cache entry.
    EXPECT_EQ(Read(Store, 2, Nos[0]), 21u);
    EXPECT_EQ(Store.Cache().Count(), 1);
}

TEST(KVRPageManager, FailedWriteLeavesExactlyTheUnwrittenPages) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 4);
    for (std::size_t I = 0; I < 4; ++I) Change(Store, 1, Nos[I], 60u + std::uint32_t(I));
    // The store accepts two writes and then raises; the code it raises is 2.
    Store.FailWriteAfter = 2;
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(1); }), 2);
    const TKVRSortedPageList& Left = Store.FindSession(1)->DirtyPages;
    // Exactly the two pages not yet written stay in the session's changes, in number order.
    ASSERT_EQ(Left.Count(), 2);
    EXPECT_EQ(Left.Items(0)->PageNo(), Nos[2]);
    EXPECT_EQ(Left.Items(1)->PageNo(), Nos[3]);
    // Page 0 was written and is visible to others; page 2 was not and still reads the committed
    // 1002.
    EXPECT_EQ(Read(Store, 2, Nos[0]), 60u);
    EXPECT_EQ(Read(Store, 2, Nos[2]), 1002u);
    Store.FailWriteAfter = -1;
    Store.ApplyChanges(1);
    // The log holds each page once: the failed write is not logged, and the retry writes only 2
    // and 3.
    EXPECT_EQ(Store.WriteLog, (std::vector<std::int32_t>{Nos[0], Nos[1], Nos[2], Nos[3]}));
    EXPECT_EQ(Read(Store, 2, Nos[3]), 63u);
}

TEST(KVRPageManager, FailedRemovalLeavesTheRemovalsNotYetDone) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 3);
    Store.RemovePage(1, Nos[0]);
    // 555 is no page of the store, so its removal fails during the commit.
    Store.RemovePage(1, 555);  // the store refuses this one
    Store.RemovePage(1, Nos[1]);
    EXPECT_NE(CodeOf([&] { Store.ApplyChanges(1); }), 0);
    const TKVRIntegerArray& Left = Store.FindSession(1)->RemovedPages;
    ASSERT_EQ(Left.Count(), 2);
    // The removals left are the refused one and the one after it, in their order.
    EXPECT_EQ(Left[0], 555);
    Store.CancelChanges(1);
    // The log records the refused attempt at 555 too; the rollback removes nothing, and page 1
    // still reads 1001.
    EXPECT_EQ(Store.RemoveLog, (std::vector<std::int32_t>{Nos[0], 555}));  // Nos[0] removed once only
    EXPECT_EQ(Read(Store, 1, Nos[1]), 1001u);
}

TEST(KVRPageManager, FailedOperationCancelsItsPartialChanges) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 3);
    std::int32_t Added = -1;
    try {
        // Declared before the page guards, so it is destroyed after them: the pages are already
        // returned when the failed operation undoes its changes.
        TKVRPageOperation Operation(Store, 1);
        Change(Store, 1, Nos[0], 31);
        TKVRLentPage Page(Store.AddPage(1, ptTableRecord));
        Added = Page->PageNo();
        SetPageValue(Page.Get(), 32);
        TKVRLentPage Missing(Store.GetPage(1, 777, true, ptAny));  // fails part-way
        Operation.Commit();
    } catch (const EKVRException& E) {
        EXPECT_EQ(E.NativeError(), errPageReadFailed);
    }
    // The uncommitted operation's undo leaves the session with nothing: the change is discarded
    // and the added number given back.
    EXPECT_TRUE(Store.FindSession(1)->Empty());
    EXPECT_EQ(Store.RemoveLog, (std::vector<std::int32_t>{Added}));
    Store.ApplyChanges(1);  // a later commit writes nothing of it
    EXPECT_EQ(Store.Writes, 0);
    EXPECT_EQ(Read(Store, 1, Nos[0]), 1000u);

    {
        TKVRPageOperation Operation(Store, 1);
        Change(Store, 1, Nos[1], 33);
        // Outside a transaction an operation's commit writes to the store at once.
        Operation.Commit();
    }
    EXPECT_EQ(Store.WriteLog, (std::vector<std::int32_t>{Nos[1]}));
}

TEST(KVRPageManager, CloseRaisesButTheDestructorReleasesQuietly) {
    auto Store = std::make_unique<TFakePageStore>();
    const auto Nos = Populate(*Store, 3);
    // Sessions 1 and 2 leave a change and an addition pending, and session 3 caches a clean page.
    Change(*Store, 1, Nos[0], 1);
    TKVRPage* Added = Store->AddPage(2, ptTableRecord);
    Store->PutPage(Added);
    Read(*Store, 3, Nos[1]);
    EXPECT_EQ(CodeOf([&] { Store->Close(); }), errPageNonCommitted);
    // A refused close releases nothing.
    EXPECT_EQ(Store->Cache().Count(), 2);  // nothing released by the refused close
    // Destroying the store releases everything without raising, pending changes included.
    Store.reset();                         // quiet; the sanitizer sees no leak

    TFakePageStore Clean;
    Populate(Clean, 2);
    Clean.Close();
    // A close with nothing pending empties the cache.
    EXPECT_EQ(Clean.Cache().Count(), 0);
}

TEST(KVRPageManager, FailedReallocLeavesNoDanglingBuffer) {
    if (!KVRMemoryLayout::Guarded) GTEST_SKIP() << "no tail guard in the pass-through build";
    // An overrun past the page size that the allocator finds when Realloc releases the old block.
    auto OverrunAndGrow = [](TKVRPage* Page) {
        // Index page size is one past the buffer's last byte, on the tail guard.
        Page->GetBuffer()[Page->GetPageSize()] = 0;  // lands on the tail guard
        EXPECT_EQ(CodeOf([&] { Page->Realloc(Page->GetPageSize() + 64); }), errReallocFailed);
        EXPECT_EQ(Page->GetBuffer(), nullptr);  // never the released block
    };
    TFakePageStore Store;
    const auto Nos = Populate(Store, 2);
    {  // a changed page: commit refuses it before writing anything, rollback discards it
        TKVRLentPage Page(Store.GetPage(1, Nos[0], true, ptAny));
        SetPageValue(Page.Get(), 5);
        OverrunAndGrow(Page.Get());
        // The changed page has no buffer after the failed growth, so a further lend is refused.
        EXPECT_EQ(CodeOf([&] { TKVRLentPage Again(Store.GetPage(1, Nos[0], true, ptAny)); }), errPageBufferNil);
    }
    // The commit finds the page without a buffer and refuses before any write.
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(1); }), errPageInvalid);
    EXPECT_EQ(Store.Writes, 0);
    EXPECT_EQ(CodeOf([&] { TKVRLentPage Again(Store.GetPage(1, Nos[0], true, ptAny)); }), errPageBufferNil);
    // Only the rollback discards the broken change; the page then reads its committed 1000 again.
    Store.CancelChanges(1);
    EXPECT_EQ(Read(Store, 1, Nos[0]), 1000u);
    {  // a clean cached page: dropped on its return, read again by the next lend
        TKVRLentPage Page(Store.GetPage(2, Nos[1], true, ptAny));
        // A clean page that lost its buffer is dropped when returned and read whole by the next
        // lend.
        OverrunAndGrow(Page.Get());
    }
    EXPECT_EQ(Store.Cache().Find(Nos[1]), nullptr);
    EXPECT_EQ(Read(Store, 2, Nos[1]), 1001u);
    EXPECT_EQ(Store.LentPageCount(), 0);
    Store.Close();
}

TEST(KVRPageManager, ReloadLeavesALentOrChangedPageAsItIs) {
    TFakePageStore Store;
    Store.SetMultiUser(true);
    const auto Nos = Populate(Store, 2);
    {
        TKVRLentPage Page(Store.GetPage(1, Nos[0], true, ptAny));
        // The store moves on while the page is lent; ReloadIfChanged leaves the lender's copy
        // alone.
        Store.WriteBehind(Nos[0], 99);
        Page->ReloadIfChanged();
        EXPECT_EQ(PageValue(Page.Get()), 1000u);  // the lender's view stays
    }
    Change(Store, 1, Nos[1], 11);
    // The session's changed copy of page 1, looked up in its changes.
    TKVRPage* Changed = Store.FindSession(1)->DirtyPages.Find(Nos[1]);
    ASSERT_NE(Changed, nullptr);
    Store.WriteBehind(Nos[1], 77);
    Changed->ReloadIfChanged();
    EXPECT_EQ(PageValue(Changed), 11u);  // the uncommitted change stays
    EXPECT_EQ(Read(Store, 2, Nos[0]), 99u);  // an idle clean page is still brought up to date
    Store.CancelChanges(1);
}

TEST(KVRPageManager, APageIsReturnedOnlyToTheManagerThatLentIt) {
    // Two stores, each with one committed page of its own.
    TFakePageStore Store, Other;
    const auto Nos = Populate(Store, 1);
    Populate(Other, 1);
    TKVRPage* Page = Store.GetPage(1, Nos[0], true, ptAny);
    // Other never lent this page, so it refuses it and counts nothing, while the page stays lent
    // to Store.
    EXPECT_EQ(CodeOf([&] { Other.PutPage(Page); }), errPageNotLent);
    EXPECT_EQ(Other.LentPageCount(), 0);
    EXPECT_EQ(Page->UseCount(), 1);
    Store.PutPage(Page);
    Other.Close();
    Store.Close();
}

TEST(KVRPageManager, AListedPageKeepsItsNumber) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 2);
    TKVRLentPage Page(Store.GetPage(1, Nos[0], true, ptAny));
    // A view through the controller cannot renumber a page that sits in a list.
    TKVRPageController View(Page.Get());
    ASSERT_EQ(MessageOf([&] { View.SetPageNo(Nos[1] + 100); }),
              "Page " + std::to_string(Nos[0]) + " sits in a page list and cannot be renumbered - Native error: 39604");
    EXPECT_EQ(Page->PageNo(), Nos[0]);
    SetPageValue(Page.Get(), 3);
    Page.Release();  // files it in the session's changes under its number
    // Once filed in the session's changes under its number, the page refuses renumbering directly
    // as well.
    EXPECT_EQ(CodeOf([&] { Store.FindSession(1)->DirtyPages.Items(0)->SetPageNo(7); }), errPageRenumberListed);
    Store.ApplyChanges(1);
    EXPECT_EQ(Read(Store, 2, Nos[0]), 3u);
    Store.Close();
}

TEST(KVRPageManager, AnyCacheBoundIsAccepted) {
    // The largest 32-bit bound and 2^30 must both be stored as given and must not stop pages from
    // being cached.
    for (const std::int32_t Bound : {std::numeric_limits<std::int32_t>::max(), std::int32_t(1) << 30}) {
        TFakePageStore Store;
        const auto Nos = Populate(Store, 3);
        Store.SetMaxCachedPages(Bound);
        EXPECT_EQ(Store.MaxCachedPages(), Bound);
        for (std::int32_t No : Nos) EXPECT_EQ(Read(Store, 1, No), 1000u + std::uint32_t(No - Nos[0]));
        EXPECT_EQ(Store.Cache().Count(), 3);
    }
}

TEST(KVRPageManager, ALoweredBoundEvictsAtOnce) {
    TFakePageStore Store;
    // With the default bound all eight pages stay cached.
    const auto Nos = Populate(Store, 8);  // all eight stay cached
    TKVRLentPage Held(Store.GetPage(1, Nos[0], true, ptAny));
    ASSERT_EQ(Store.Cache().Count(), 8);
    Store.SetMaxCachedPages(3);
    // Lowering the bound evicts at once: the lent page counts toward the 3 and stays, leaving room
    // for two idle pages.
    EXPECT_EQ(Store.Cache().Count(), 3);  // the lent page counts and stays
    EXPECT_EQ(IdleCached(Store), 2);
    // The idle pages kept are the two most recent, 6 and 7.
    for (std::size_t I = 6; I < 8; ++I) EXPECT_NE(Store.Cache().Find(Nos[I]), nullptr);  // the most recent
    // A negative bound is refused.
    EXPECT_EQ(CodeOf([&] { Store.SetMaxCachedPages(-1); }), errPageInvalidMaxCached);
}

TEST(KVRPageManager, TheLruClockOnlyGrows) {
    // A bound of 2 for four pages, so reads keep evicting.
    TFakePageStore Store(128, 40, 2);
    const auto Nos = Populate(Store, 4);
    std::uint64_t Last = Store.Cache().Clock();
    for (int Round = 0; Round < 5; ++Round)
        for (std::int32_t No : Nos) {
            Read(Store, 1, No);
            // Each read advances the clock, evictions included.
            EXPECT_GT(Store.Cache().Clock(), Last);
            Last = Store.Cache().Clock();
        }
    Store.Close();
    // Closing the store never moves the clock back.
    EXPECT_GE(Store.Cache().Clock(), Last);
}

}  // namespace

namespace {

// A store with nothing in it, keeping the cache bound its construction chose.
class TBareStore : public TKVRPageManager {
protected:
    void InternalAddPage(TKVRPage*) override {}
    void InternalRemovePage(std::int32_t) override {}
    // Every read fails; these tests only look at the bound chosen at construction.
    bool InternalReadPage(TKVRPage*) override { return false; }
    void InternalWritePage(TKVRPage*) override {}
};

// The cache's bound is fixed at construction from the free memory: one page per 64 KiB, at most 1000.
TEST(KVRPageManager, TheDefaultBoundFollowsFreeMemory) {
    struct RestoreSource {
        // Runs when the test ends however it ends, putting back an empty source so later tests are
        // not left with a fixed figure.
        ~RestoreSource() { TKVRMemoryManager::SetFreeMemorySource({}); }
    } Restore;
    const std::pair<std::int64_t, std::int32_t> Cases[] = {
        {0, 0}, {65535, 0}, {65536, 1}, {7 * 65536 + 100, 7}, {1000 * 65536, 1000}, {std::int64_t{1} << 40, 1000}};
    for (const auto& [Free, Bound] : Cases) {
        TKVRMemoryManager::SetFreeMemorySource([Free = Free] { return Free; });
        TBareStore Store;
        // The source is set to 0 right after construction; the expected bound still follows the
        // earlier figure, so it was read only then.
        TKVRMemoryManager::SetFreeMemorySource([] { return std::int64_t{0}; });  // read once, at construction
        EXPECT_EQ(Store.MaxCachedPages(), Bound) << Free;
    }
}

}  // namespace

// ---- changes are never lost silently -----------------------------------------------------------------

namespace {

// Session 1 commits page PageNo while session 2 holds it lent and changed to 22.
void CommitUnderAnotherSessionsChange(TFakePageStore& Store, std::int32_t PageNo, TKVRLentPage& Held) {
    // Session 1 gets its own changed copy holding 21.
    Change(Store, 1, PageNo, 21);
    // Session 2 lends the committed copy into the caller's guard, so it stays lent after this
    // returns.
    Held = TKVRLentPage(Store.GetPage(2, PageNo, true, ptAny));
    SetPageValue(Held.Get(), 22);
    // The commit makes session 2's copy, changed in place to 22, an orphan.
    Store.ApplyChanges(1);
}

}  // namespace

TEST(KVRPageManager, AChangeLostToAnotherSessionsCommitRefusesTheNextCommit) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 2);
    TKVRLentPage Held;
    CommitUnderAnotherSessionsChange(Store, Nos[0], Held);
    // While the orphan is lent, the commit is refused as any commit with a lent page.
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(2); }), errPageSessionPagesLent) << "the orphan is still lent";
    Held.Release();
    // Returned, the orphan's change is gone, and the set holds nothing, yet the commit is refused
    // because the change was lost.
    EXPECT_EQ(MessageOf([&] { Store.ApplyChanges(2); }),
              "Session 2 lost its change of page " + std::to_string(Nos[0]) +
                  ": its changes must be rolled back - Native error: 37100")
        << "refused although the set holds nothing";
    Change(Store, 2, Nos[1], 23);
    Store.Writes = 0;
    // A new change does not clear the mark, and nothing is written.
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(2); }), errPageChangeLost) << "refused until rolled back";
    EXPECT_EQ(Store.Writes, 0);
    // Only a rollback clears the mark; the committed 21 is the content kept.
    Store.CancelChanges(2);
    EXPECT_EQ(Read(Store, 2, Nos[0]), 21u) << "the committed change is the one kept";
    Change(Store, 2, Nos[1], 24);
    Store.ApplyChanges(2);
    EXPECT_EQ(Read(Store, 3, Nos[1]), 24u);
}

TEST(KVRPageManager, AnUnchangedOrphanIsDroppedQuietly) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 1);
    Change(Store, 1, Nos[0], 21);
    // Session 2 holds the committed copy without changing it.
    TKVRLentPage Held(Store.GetPage(2, Nos[0], true, ptAny));
    Store.ApplyChanges(1);
    Held.Release();
    // An orphan with no change of its own costs nothing: the next commit succeeds.
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(2); }), 0);
}

// An operation guard declared after a page guard undoes while the page is still lent: the undo fails,
// and the half-done change must never reach the store.
TEST(KVRPageManager, AFailedUndoRefusesTheNextCommitUntilARollback) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 1);
    try {
        TKVRLentPage Page(Store.GetPage(1, Nos[0], true, ptAny));
        // Declared after the page guard, so it is destroyed first while the page is still lent.
        TKVRPageOperation Operation(Store, 1);
        SetPageValue(Page.Get(), 41);
        throw std::runtime_error("the operation fails");
    } catch (const std::runtime_error&) {
    }
    // The failed undo marks the session; its next commit is refused and writes nothing.
    EXPECT_EQ(MessageOf([&] { Store.ApplyChanges(1); }),
              "Session 1 could not roll back an operation: its changes must be rolled back - Native error: 37101");
    EXPECT_EQ(Store.Writes, 0);
    // The rollback clears the mark and discards the change, so the next commit has nothing to
    // write and the page still reads 1000.
    Store.CancelChanges(1);
    Store.ApplyChanges(1);
    EXPECT_EQ(Store.Writes, 0);
    EXPECT_EQ(Read(Store, 2, Nos[0]), 1000u);
}

// A commit that fails before it writes a page leaves the numbers it added for the rollback to give back;
// once a page is written they stay in use, since written pages may point at them.
TEST(KVRPageManager, AFailedCommitGivesItsAddedNumbersBackOnlyBeforeItsFirstWrite) {
    for (const int WritesBeforeFailure : {0, 1}) {
        SCOPED_TRACE(WritesBeforeFailure);
        TFakePageStore Store;
        const auto Nos = Populate(Store, 1);
        // The commit writes page 0 and the added page, two writes in all.
        Change(Store, 1, Nos[0], 31);
        TKVRLentPage Added(Store.AddPage(1, ptTableRecord));
        const std::int32_t AddedNo = Added->PageNo();
        SetPageValue(Added.Get(), 32);
        Added.Release();
        // 0: the commit fails before its first write; 1: after writing one page.
        Store.FailWriteAfter = WritesBeforeFailure;
        EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(1); }), 2);
        Store.FailWriteAfter = -1;
        Store.CancelChanges(1);
        const std::vector<std::int32_t> GivenBack =
            WritesBeforeFailure == 0 ? std::vector<std::int32_t>{AddedNo} : std::vector<std::int32_t>{};
        EXPECT_EQ(Store.RemoveLog, GivenBack);
    }
}

// ---- undo points ---------------------------------------------------------------------------------------

TEST(KVRPageManager, AFailedOperationInATransactionUndoesOnlyItsOwnChanges) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 3);
    std::int32_t First = -1, Second = -1;
    {
        // The third argument runs the operation inside a transaction: its commit keeps the changes
        // in the session instead of writing them.
        TKVRPageOperation Operation(Store, 1, true);
        Change(Store, 1, Nos[0], 51);
        TKVRLentPage Page(Store.AddPage(1, ptTableRecord));
        First = Page->PageNo();
        SetPageValue(Page.Get(), 52);
        Page.Release();
        Operation.Commit();
    }
    EXPECT_EQ(Store.Writes, 0) << "inside a transaction the operation commits nothing";
    try {
        TKVRPageOperation Operation(Store, 1, true);
        // Page 0 was changed by the first operation too, and must roll back to that operation's
        // 51, not to the committed 1000.
        Change(Store, 1, Nos[0], 53);  // changed by the first operation too
        Change(Store, 1, First, 54);
        Change(Store, 1, Nos[1], 55);  // first changed here
        TKVRLentPage Page(Store.AddPage(1, ptTableRecord));
        Second = Page->PageNo();
        SetPageValue(Page.Get(), 56);
        Store.RemovePage(1, Nos[2]);
        // Page 777 does not exist, so this lend raises and the second operation is undone.
        TKVRLentPage Missing(Store.GetPage(1, 777, true, ptAny));  // fails part-way
        Operation.Commit();
    } catch (const EKVRException& E) {
        EXPECT_EQ(E.NativeError(), errPageReadFailed);
    }
    EXPECT_EQ(Read(Store, 1, Nos[0]), 51u) << "the session sees the first operation's changes";
    EXPECT_EQ(Read(Store, 1, First), 52u);
    EXPECT_EQ(Read(Store, 1, Nos[1]), 1001u);
    // The second operation's added number is given back; the first operation's is kept.
    EXPECT_EQ(Store.RemoveLog, (std::vector<std::int32_t>{Second})) << "the second added number went back";
    Store.ApplyChanges(1);
    // The commit removes nothing more, so the removal of page 2 was undone too.
    EXPECT_EQ(Store.RemoveLog, (std::vector<std::int32_t>{Second})) << "the removal was undone";
    EXPECT_EQ(Read(Store, 2, Nos[0]), 51u);
    EXPECT_EQ(Read(Store, 2, First), 52u);
    EXPECT_EQ(Read(Store, 2, Nos[1]), 1001u);
    EXPECT_EQ(Read(Store, 2, Nos[2]), 1002u);
    // The second added page was never written.
    EXPECT_EQ(Store.Images.count(Second), 0u);
}

TEST(KVRPageManager, AnOperationOutsideATransactionCommitsOrLeavesNothing) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 2);
    {
        TKVRPageOperation Operation(Store, 1);
        Change(Store, 1, Nos[0], 61);
        Operation.Commit();
    }
    EXPECT_EQ(Store.WriteLog, (std::vector<std::int32_t>{Nos[0]}));
    try {
        TKVRPageOperation Operation(Store, 1);
        Change(Store, 1, Nos[1], 62);
        // A nested operation joins the outer one: its commit does not write to the store.
        TKVRPageOperation Inner(Store, 1);  // nested: joins the outer operation
        Change(Store, 1, Nos[0], 63);
        Inner.Commit();
        throw std::runtime_error("the outer operation fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(Store.FindSession(1)->Empty());
    // The undo leaves no undo point behind.
    EXPECT_FALSE(Store.HasUndoPoint(1));
    Store.ApplyChanges(1);
    // Page 0 keeps the 61 the first operation committed; the nested change of 63 was undone with
    // the outer operation.
    EXPECT_EQ(Read(Store, 2, Nos[0]), 61u);
    EXPECT_EQ(Read(Store, 2, Nos[1]), 1001u);
}

TEST(KVRPageManager, UndoImagesGoWithTheirPoint) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 1);
    // The change before the point is part of the state the point marks.
    Change(Store, 1, Nos[0], 71);
    ASSERT_TRUE(Store.SetUndoPoint(1));
    EXPECT_FALSE(Store.SetUndoPoint(1)) << "one point at a time";
    Change(Store, 1, Nos[0], 72);
    Change(Store, 1, Nos[0], 73);  // the image is the content at the mark, not at the last lend
    // Both later changes go: the page returns to 71.
    Store.RollbackToUndoPoint(1);
    EXPECT_EQ(Read(Store, 1, Nos[0]), 71u);
    ASSERT_TRUE(Store.SetUndoPoint(1));
    Change(Store, 1, Nos[0], 74);
    // Releasing the point keeps the 74 and drops the image; the rollback that follows finds no
    // point and changes nothing.
    Store.ReleaseUndoPoint(1);
    Store.RollbackToUndoPoint(1);  // nothing to roll back to
    EXPECT_EQ(Read(Store, 1, Nos[0]), 74u);
    Store.ApplyChanges(1);
    EXPECT_EQ(Read(Store, 2, Nos[0]), 74u);
}

// A tree page's image is taken when an operation first marks it changed, not when it lends it: a page the
// operation only reads costs no copy, and one it changes still rolls back to its content at the mark.
TEST(KVRPageManager, ATreePageIsCopiedForItsPointOnlyWhenChanged) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 2, ptTableIndex);
    const auto Lend = [&Store](std::int32_t PageNo) { return TKVRLentPage(Store.GetPage(1, PageNo, true, ptTableIndex)); };
    // The page is marked changed before its bytes change, the order the image taken at the first
    // mark relies on.
    const auto Set = [](TKVRPage* Page, std::uint32_t V) {  // marked first, as the tree's mutators do
        Page->SetDirty(true);
        SetPageValue(Page, V);
    };
    // Both tree pages hold 60 before the point is set.
    for (const std::int32_t No : Nos) Set(Lend(No).Get(), 60u);
    ASSERT_TRUE(Store.SetUndoPoint(1));
    // Lent and read only, once and then twice nested: no image is taken.
    EXPECT_EQ(PageValue(Lend(Nos[0]).Get()), 60u);
    {
        TKVRLentPage Twice = Lend(Nos[1]);
        TKVRLentPage Again = Lend(Nos[1]);
        EXPECT_EQ(PageValue(Twice.Get()), 60u);
    }
    EXPECT_TRUE(Store.FindSession(1)->UndoImages.empty()) << "pages only read are not copied";
    {
        TKVRLentPage Page = Lend(Nos[1]);
        Set(Page.Get(), 61u);
        // Two changes in one lend and a third in another still make one image, the content at the
        // mark.
        Set(Page.Get(), 62u);
    }
    Set(Lend(Nos[1]).Get(), 63u);
    EXPECT_EQ(Store.FindSession(1)->UndoImages.size(), 1u);
    Store.RollbackToUndoPoint(1);
    EXPECT_EQ(Read(Store, 1, Nos[1]), 60u);
    // A page lent before a point and changed after it: the point copies it at once.
    TKVRLentPage Held = Lend(Nos[0]);
    // Held is already lent when the point is set, so its image cannot wait for its first mark.
    ASSERT_TRUE(Store.SetUndoPoint(1));
    Set(Held.Get(), 64u);
    Held.Release();
    // The rollback restores the 60 held at the mark, and the commit writes that content.
    Store.RollbackToUndoPoint(1);
    EXPECT_EQ(Read(Store, 1, Nos[0]), 60u);
    Store.ApplyChanges(1);
    EXPECT_EQ(Read(Store, 2, Nos[0]), 60u);
}

#if KVR_CHECK_PAGE_WRITES
// A change to a lent clean page without SetDirty would stay in the shared cache as committed content.
TEST(KVRPageManagerDeathTest, AChangeWithoutTheMarkStopsTheProcess) {
    // The threadsafe style re-runs the test binary to execute the dying statement alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TFakePageStore Store;
            const auto Nos = Populate(Store, 1);
            TKVRPage* Page = Store.GetPage(1, Nos[0], true, ptAny);
            Page->GetData()[0] ^= 1;
            Store.PutPage(Page);
        },
        "changed by session 1 without being marked changed");
}

// A tree page whose image waits for its first mark must be marked before it is changed, or its image
// would hold the change.
TEST(KVRPageManagerDeathTest, ATreePageChangedBeforeItsMarkStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both orders must stop the process: true marks the page only after changing it, false never
    // marks it; each gives its own message.
    for (const bool MarkAfter : {true, false}) {
        EXPECT_DEATH(
            {
                TFakePageStore Store;
                const auto Nos = Populate(Store, 1, ptTableIndex);
                Change(Store, 1, Nos[0], 5);
                Store.SetUndoPoint(1);
                TKVRPage* Page = Store.GetPage(1, Nos[0], true, ptTableIndex);
                Page->GetData()[0] ^= 1;
                if (MarkAfter) Page->SetDirty(true);
                Store.PutPage(Page);
            },
            MarkAfter ? "changed by session 1 before it was marked changed"
                      : "changed by session 1 without being marked changed");
    }
}
#endif

// ---- changed pages past the resident bound -------------------------------------------------------------

namespace {

// A store whose spill streams live in memory and can be made to fail their writes or reads.
class TSpillingStore : public TFakePageStore {
public:
    // The stream reads these flags on every call, so a test can make spills or read-backs fail at
    // any point.
    bool FailWrites = false, FailReads = false;
    int StreamsMade = 0;

protected:
    class TFlakyStream : public TKVRMemoryStream {
    public:
        explicit TFlakyStream(TSpillingStore& Store) : FStore(Store) {}
        std::int32_t Write(const void* Buffer, std::int32_t Count) override {
            // A failing write reports 0 bytes written instead of Count; a failing read likewise
            // reports 0 bytes read.
            return FStore.FailWrites ? 0 : TKVRMemoryStream::Write(Buffer, Count);
        }
        std::int32_t Read(void* Buffer, std::int32_t Count) override {
            return FStore.FailReads ? 0 : TKVRMemoryStream::Read(Buffer, Count);
        }

    private:
        TSpillingStore& FStore;
    };
    std::unique_ptr<TKVRStream> CreateSpillStream() override {
        // Counts the streams asked for, so a test can tell whether spilling began at all and
        // whether one stream served every spill.
        ++StreamsMade;
        return std::make_unique<TFlakyStream>(*this);
    }
};

std::int32_t SpilledCount(const TKVRPageManager& Store, std::int32_t SessionID) {
    const TKVRSessionPageSet* Set = Store.FindSession(SessionID);
    // A session with no page set has spilled nothing.
    return Set == nullptr ? 0 : Set->SpilledPages;
}

}  // namespace

TEST(KVRPageManager, ChangesPastTheResidentBoundSpillAndComeBack) {
    TSpillingStore Store;
    const auto Nos = Populate(Store, 6);
    // At most two of a session's changed pages stay in memory.
    Store.SetMaxResidentChanges(2);
    for (std::size_t I = 0; I < 5; ++I) Change(Store, 1, Nos[I], 80u + std::uint32_t(I));
    // Five changes with two kept in memory: pages 0, 1 and 2 spill.
    EXPECT_EQ(SpilledCount(Store, 1), 3) << "the three least recently changed";
    for (std::size_t I = 0; I < 3; ++I) {
        const TKVRPage* Page = Store.FindSession(1)->DirtyPages.Items(std::int32_t(I));
        // A spilled page keeps its place among the changes, still marked changed, but without a
        // buffer.
        EXPECT_TRUE(Page->Spilled() && Page->GetBuffer() == nullptr && Page->Dirty()) << I;
    }
    EXPECT_EQ(Read(Store, 1, Nos[0]), 80u) << "the session gets its own spilled copy back";
    // Session 2 does not see session 1's spilled copy.
    EXPECT_EQ(Read(Store, 2, Nos[0]), 1000u) << "another session sees the committed content";
    {
        TKVRLentPage Page(Store.GetPage(1, Nos[1], true, ptAny));
        EXPECT_FALSE(Page->JustRead()) << "a page read back is not fresh from the store";
    }
    Store.ApplyChanges(1);
    // The commit writes spilled and resident pages alike, in ascending order.
    EXPECT_EQ(Store.WriteLog, (std::vector<std::int32_t>{Nos[0], Nos[1], Nos[2], Nos[3], Nos[4]}));
    EXPECT_EQ(SpilledCount(Store, 1), 0);
    for (std::size_t I = 0; I < 5; ++I) EXPECT_EQ(Read(Store, 2, Nos[I]), 80u + I);
    // One stream served every spill.
    EXPECT_EQ(Store.StreamsMade, 1);
}

// Spills take the changed pages coldest in use, not in first change: a page the session keeps using
// stays resident however many others it changes, and one read back is not spilled before colder ones.
TEST(KVRPageManager, SpillsFollowUseNotFirstChange) {
    TSpillingStore Store;
    const auto Nos = Populate(Store, 40);
    // Four changed pages may stay in memory.
    Store.SetMaxResidentChanges(4);
    Change(Store, 1, Nos[0], 500u);  // the hot page: changed first, then used with every other change
    for (std::size_t I = 1; I < Nos.size(); ++I) {
        Change(Store, 1, Nos[I], 500u + std::uint32_t(I));
        // Reading the hot page after each change keeps it among the most recently used.
        EXPECT_EQ(Read(Store, 1, Nos[0]), 500u);
    }
    EXPECT_EQ(Store.ReadBackCount(), 0) << "the hot page never left memory";
    // 40 changed pages with four in memory leave 36 spilled.
    EXPECT_EQ(SpilledCount(Store, 1), 36);
    EXPECT_EQ(Read(Store, 1, Nos[1]), 501u);  // read back: now the most recently used
    EXPECT_EQ(Store.ReadBackCount(), 1);
    const TKVRSortedPageList& Dirty = Store.FindSession(1)->DirtyPages;
    EXPECT_FALSE(Dirty.Find(Nos[1])->Spilled()) << "not spilled before colder pages";
    // Before the read-back the residents were the hot page 0 and the last three changed, 37, 38
    // and 39; bringing page 1 back in makes room by spilling 37, the coldest of them.
    EXPECT_TRUE(Dirty.Find(Nos[37])->Spilled()) << "the coldest resident page made room";
    Store.ApplyChanges(1);
    for (std::size_t I = 0; I < Nos.size(); ++I) EXPECT_EQ(Read(Store, 2, Nos[I]), 500u + I);
}

// Pages above a tree's leaves outlive one round of the least-recently-used order, in the Cache and among a
// session's changes, while the bounds still hold.
TEST(KVRPageManager, UpperLevelPagesOutliveOneRoundOfTheOrder) {
    TSpillingStore Store;
    const auto Nos = Populate(Store, 20);
    // A cache bound of 4.
    Store.SetMaxCachedPages(4);
    const auto Lend = [&Store](std::int32_t PageNo, bool Upper) {
        // Flags the page as above the leaves while it is lent.
        TKVRLentPage Page(Store.GetPage(1, PageNo, true, ptAny));
        Page->SetUpperLevel(Upper);
    };
    Lend(Nos[0], true);
    for (std::size_t I = 1; I <= 4; ++I) Lend(Nos[I], false);
    // Five pages for a bound of 4: page 0 is the oldest, but as an upper-level page it is passed
    // over once, and page 1 goes instead.
    EXPECT_NE(Store.Cache().Find(Nos[0]), nullptr) << "passed over once";
    EXPECT_EQ(Store.Cache().Find(Nos[1]), nullptr) << "a leaf as old went";
    EXPECT_EQ(Store.Cache().Count(), 4);
    for (std::size_t I = 5; I <= 8; ++I) Lend(Nos[I], false);
    // Four more leaves make a second round with no use of page 0 in between, and it goes.
    EXPECT_EQ(Store.Cache().Find(Nos[0]), nullptr) << "a second round without a use evicts it";
    // Used within every round, it stays for good.
    Lend(Nos[0], true);
    for (std::size_t I = 9; I < Nos.size(); ++I) {
        Lend(Nos[I], false);
        // A use every third lend is enough to keep it.
        if (I % 3 == 0) Lend(Nos[0], true);
        EXPECT_NE(Store.Cache().Find(Nos[0]), nullptr) << I;
        EXPECT_LE(Store.Cache().Count(), 4);
    }
    const std::int32_t Reads = Store.Reads;
    Lend(Nos[0], true);
    // The lend is a cache hit: no read of the store.
    EXPECT_EQ(Store.Reads, Reads);

    // Among changed pages: an upper-level page not used again since its change still spills last but one
    // round.
    Store.SetMaxResidentChanges(3);
    {
        TKVRLentPage Page(Store.GetPage(3, Nos[0], true, ptAny));
        Page->SetUpperLevel(true);
        SetPageValue(Page.Get(), 700u);
    }
    // Session 3 has four changes for a resident bound of 3: the upper-level page 0 is passed over
    // once and page 1 spills instead.
    for (std::size_t I = 1; I <= 3; ++I) Change(Store, 3, Nos[I], 700u + std::uint32_t(I));
    EXPECT_FALSE(Store.FindSession(3)->DirtyPages.Find(Nos[0])->Spilled());
    EXPECT_TRUE(Store.FindSession(3)->DirtyPages.Find(Nos[1])->Spilled());
    for (std::size_t I = 4; I <= 6; ++I) Change(Store, 3, Nos[I], 700u + std::uint32_t(I));
    // A second round without a use spills page 0 as well: four spilled, three resident.
    EXPECT_TRUE(Store.FindSession(3)->DirtyPages.Find(Nos[0])->Spilled());
    EXPECT_EQ(SpilledCount(Store, 3), 4);
    Store.ApplyChanges(3);
    for (std::size_t I = 0; I <= 6; ++I) EXPECT_EQ(Read(Store, 2, Nos[I]), 700u + I);
}

TEST(KVRPageManager, AFailedSpillKeepsThePageAndAFailedReadBackFailsTheCommit) {
    TSpillingStore Store;
    const auto Nos = Populate(Store, 4);
    // Only one changed page may stay in memory.
    Store.SetMaxResidentChanges(1);
    Change(Store, 1, Nos[0], 90);
    Change(Store, 1, Nos[1], 91);
    ASSERT_EQ(SpilledCount(Store, 1), 1);
    Store.FailWrites = true;
    Change(Store, 1, Nos[2], 92);
    // The failed spill leaves the page in memory, two resident above the bound of 1, with no
    // change lost.
    EXPECT_EQ(SpilledCount(Store, 1), 1) << "the page that could not spill stays in memory";
    Store.FailWrites = false;

    Store.FailReads = true;
    // The spilled page cannot be read back, so the lend fails and leaves nothing lent.
    EXPECT_EQ(CodeOf([&] { Read(Store, 1, Nos[0]); }), errPageSpillRead);
    EXPECT_EQ(Store.LentPageCount(), 0);
    // The commit needs the spilled page back too, and fails before writing anything.
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(1); }), errPageSpillRead);
    EXPECT_EQ(Store.Writes, 0);
    EXPECT_EQ(Store.FindSession(1)->DirtyPages.Count(), 3) << "every change is still there";
    Store.FailReads = false;
    Store.ApplyChanges(1);
    EXPECT_EQ(Read(Store, 2, Nos[0]), 90u);
    EXPECT_EQ(Read(Store, 2, Nos[1]), 91u);
    EXPECT_EQ(Read(Store, 2, Nos[2]), 92u);
}

TEST(KVRPageManager, SpilledChangesRollBackAndUndo) {
    TSpillingStore Store;
    const auto Nos = Populate(Store, 4);
    // A bound of 0: every changed page spills.
    Store.SetMaxResidentChanges(0);
    Change(Store, 1, Nos[0], 100);
    ASSERT_TRUE(Store.SetUndoPoint(1));
    Change(Store, 1, Nos[0], 101);
    Change(Store, 1, Nos[1], 102);
    TKVRLentPage Added(Store.AddPage(1, ptTableRecord));
    const std::int32_t AddedNo = Added->PageNo();
    SetPageValue(Added.Get(), 103);
    Added.Release();
    EXPECT_EQ(SpilledCount(Store, 1), 3);
    Store.RollbackToUndoPoint(1);
    // Page 0 is restored from its image into memory; page 1's change and the added page are
    // discarded.
    EXPECT_EQ(SpilledCount(Store, 1), 0) << "the restored page is in memory, the others are gone";
    EXPECT_EQ(Read(Store, 1, Nos[0]), 100u);
    EXPECT_EQ(Read(Store, 1, Nos[1]), 1001u);
    EXPECT_EQ(Store.RemoveLog, (std::vector<std::int32_t>{AddedNo}));
    Change(Store, 1, Nos[2], 104);
    // The rollback drops everything the session still had, the new change to page 2 included.
    Store.CancelChanges(1);
    EXPECT_TRUE(Store.FindSession(1)->Empty());
    EXPECT_EQ(SpilledCount(Store, 1), 0);
    EXPECT_EQ(Read(Store, 1, Nos[2]), 1002u);
}

TEST(KVRPageManager, PagesOfAStoreThatWipesReleasedPagesNeverSpill) {
    TSpillingStore Store;
    // Pages of a store that wipes released pages are never written to a spill stream.
    Store.SetWipeReleasedPages(true);
    const auto Nos = Populate(Store, 3);
    Store.SetMaxResidentChanges(0);
    // A bound of 0 would spill every change, yet none spill and no stream is made.
    for (std::size_t I = 0; I < 3; ++I) Change(Store, 1, Nos[I], 110u + std::uint32_t(I));
    EXPECT_EQ(SpilledCount(Store, 1), 0);
    EXPECT_EQ(Store.StreamsMade, 0);
    // A negative resident bound is refused.
    EXPECT_EQ(CodeOf([&] { Store.SetMaxResidentChanges(-1); }), errPageInvalidMaxResident);
}

// ---- failure paths around undo points and spills ------------------------------------------------------

TEST(KVRPageManager, AFailedCancelMarksTheSessionToo) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 1);
    TKVRLentPage Page(Store.GetPage(1, Nos[0], true, ptAny));
    {
        TKVRPageOperation Operation(Store, 1);
        SetPageValue(Page.Get(), 7);
        // The cancel fails because the page is still lent.
        EXPECT_EQ(CodeOf([&] { Operation.Cancel(); }), errPageSessionPagesLent);
    }
    Page.Release();
    // The failed cancel marks the session as the failed undo does: its next commit is refused and
    // writes nothing.
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(1); }), errPageRollbackFailed);
    EXPECT_EQ(Store.Writes, 0);
}

// Pages the session holds lent when the point is set: a change made before the mark survives the
// rollback, a change made after it does not.
TEST(KVRPageManager, PagesLentAcrossTheUndoPointRollBackToTheMark) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 3);
    TKVRLentPage Shared(Store.GetPage(1, Nos[0], true, ptAny));
    // Changed in place on the committed copy while lent, before the point is set.
    SetPageValue(Shared.Get(), 5);  // changed in place before the point
    Change(Store, 1, Nos[1], 6);
    // Lent again after the change, this is the session's own changed copy.
    TKVRLentPage Own(Store.GetPage(1, Nos[1], true, ptAny));  // its own changed copy
    TKVRLentPage Clean(Store.GetPage(1, Nos[2], true, ptAny));
    ASSERT_TRUE(Store.SetUndoPoint(1));
    SetPageValue(Own.Get(), 7);
    SetPageValue(Clean.Get(), 8);
    Shared.Release();
    Own.Release();
    Clean.Release();
    // The rollback keeps the 5 and the 6 made before the mark and undoes the 7 and the 8 made
    // after it.
    Store.RollbackToUndoPoint(1);
    EXPECT_EQ(Read(Store, 1, Nos[0]), 5u);
    EXPECT_EQ(Read(Store, 1, Nos[1]), 6u);
    EXPECT_EQ(Read(Store, 1, Nos[2]), 1002u);
    Store.ApplyChanges(1);
    // The clean page, back to its committed content, is not written.
    EXPECT_EQ(Store.WriteLog, (std::vector<std::int32_t>{Nos[0], Nos[1]}));
}

// A number added and removed in one commit is freed by the removal; a commit failing before its first
// write must not let the rollback free it again.
TEST(KVRPageManager, ANumberAddedAndRemovedIsFreedOnce) {
    TFakePageStore Store;
    const auto Nos = Populate(Store, 1);
    TKVRLentPage Added(Store.AddPage(1, ptTableRecord));
    const std::int32_t No = Added->PageNo();
    Added.Release();
    Change(Store, 1, Nos[0], 9);
    // The added page is removed in the same commit, before any write.
    Store.RemovePage(1, No);
    Store.FailWriteAfter = 0;
    // The commit fails at its first write; by then the removal has already freed the added number.
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(1); }), 2);
    Store.FailWriteAfter = -1;
    EXPECT_EQ(CodeOf([&] { Store.CancelChanges(1); }), 0);
    // The rollback succeeds and frees nothing more: the number appears once in the log.
    EXPECT_EQ(Store.RemoveLog, (std::vector<std::int32_t>{No}));
    EXPECT_EQ(Read(Store, 1, Nos[0]), 1000u);
}

// A page that can never spill (its buffer grew in a split) does not stop the others from spilling.
TEST(KVRPageManager, APageThatCannotSpillIsPassedOver) {
    TSpillingStore Store;
    const auto Nos = Populate(Store, 5);
    // One changed page may stay in memory.
    Store.SetMaxResidentChanges(1);
    {
        TKVRLentPage Page(Store.GetPage(1, Nos[0], true, ptAny));
        // A buffer twice the page size: this page cannot spill.
        Page->Realloc(2 * Store.PageSize());
        SetPageValue(Page.Get(), 120);
    }
    for (std::size_t I = 1; I < 5; ++I) Change(Store, 1, Nos[I], 120u + std::uint32_t(I));
    // All four other pages spill and page 0 stays in memory; the commit still writes all five
    // values.
    EXPECT_EQ(SpilledCount(Store, 1), 4);
    Store.ApplyChanges(1);
    for (std::size_t I = 0; I < 5; ++I) EXPECT_EQ(Read(Store, 2, Nos[I]), 120u + I);
}
