#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "tests/storage/DiskTestSupport.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "platform/Files.h"
#include "platform/SystemPolicy.h"

namespace {

using namespace disktest;

// A scratch folder with one database file name.
class TempDb {
public:
    const std::string& Name() const { return FName; }

private:
    TempDir FDir;
    std::string FName = FDir.File("test.kvr");
};

std::uint32_t U32(const std::string& B, std::size_t At) {
    return std::uint32_t(std::uint8_t(B[At])) | (std::uint32_t(std::uint8_t(B[At + 1])) << 8) |
           (std::uint32_t(std::uint8_t(B[At + 2])) << 16) | (std::uint32_t(std::uint8_t(B[At + 3])) << 24);
}

std::size_t PageAt(std::int32_t PageNo, std::int32_t PageSize = 4096) { return 380 + std::size_t(PageNo) * PageSize; }

// Opens an existing file single-user, not exclusive, read-write; answers NeedsRepair.
bool Open(TKVRDiskPageManager& PM, const std::string& Name, TKVRPassword Password = {}) {
    bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
    PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
    return NeedsRepair;
}

// Opens an existing file multi-user, read-write.
void OpenShared(TKVRDiskPageManager& PM, const std::string& Name) {
    bool MultiUser = true, NeedsRepair = false, ReadOnly = false;
    TKVRPassword P;
    PM.OpenFile(Name, P, MultiUser, false, NeedsRepair, ReadOnly);
}

// Adds a page whose data is Fill repeated, and commits it; answers its number.
std::int32_t AddFilledPage(TKVRDiskPageManager& PM, char Fill) {
    TKVRPage* P = PM.AddPage(0, ptTableRecord);
    std::memset(P->GetData(), Fill, static_cast<std::size_t>(P->GetDataSize()));
    const std::int32_t No = P->PageNo();
    PM.PutPage(P);
    PM.ApplyChanges(0);
    return No;
}

TEST(KVRDiskPageManager, TheFirstPageOfANewFile) {
    TempDb T;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        EXPECT_EQ(ReadAll(T.Name()).size(), 380u);
        EXPECT_EQ(AddFilledPage(PM, 'r'), 2);
        PM.CloseFile();
    }
    const std::string B = ReadAll(T.Name());
    ASSERT_EQ(B.size(), 380u + 6 * 4096);
    EXPECT_EQ(U32(B, 30), 6u) << "TotalPageCount";
    EXPECT_EQ(U32(B, 34), 2u) << "LastUsedPage";
    EXPECT_EQ(U32(B, 38), 1u) << "CommitCounter";
    EXPECT_EQ(B[42], 2) << "State";
    EXPECT_EQ(B.substr(PageAt(0), 4), "KVRP");
    EXPECT_EQ(B[PageAt(0) + 8], 3) << "page 0 is a PFS page";
    EXPECT_EQ(B[PageAt(0) + 40], 0x07);
    EXPECT_EQ(B[PageAt(1) + 8], 2) << "page 1 is an EAM page";
    EXPECT_EQ(B[PageAt(1) + 40], 0x01);
    EXPECT_EQ(B[PageAt(2) + 8], 10);
    EXPECT_EQ(B.substr(PageAt(2) + 40, 4056), std::string(4056, 'r'));
}

TEST(KVRDiskPageManager, PagesSurviveReopeningUnderEveryCipher) {
    for (int Id = -1; Id < CipherAlgorithmCount; ++Id) {
        TempDb T;
        const TKVRPassword Password = Id < 0 ? TKVRPassword() : TKVRPassword("page pass", TKVRCipherAlgorithm(Id));
        std::vector<std::int32_t> Pages;
        {
            TKVRDiskPageManager PM;
            PM.CreateFile(T.Name(), Password, 8, 4096);
            for (char C : {'A', 'B', 'C'}) Pages.push_back(AddFilledPage(PM, C));
            // Change a committed page in place and commit again.
            TKVRPage* P = PM.GetPage(0, Pages[1], false, ptTableRecord);
            std::memcpy(P->GetData() + 100, "changed", 7);
            P->SetDirty(true);
            PM.PutPage(P);
            PM.ApplyChanges(0, true);
            EXPECT_EQ(KeptCipherCount() > 0, Id >= 0) << Id;
        }
        EXPECT_EQ(KeptCipherCount(), 0) << Id << ": closing the file wipes the keyed ciphers kept for it";
        if (Id >= 0) {
            const std::string Bytes = ReadAll(T.Name());
            for (char C : {'A', 'B', 'C'})
                EXPECT_EQ(Bytes.find(std::string(64, C)), std::string::npos) << Id << ": no plain data in the file";
        }
        TKVRDiskPageManager PM;
        TKVRPassword Given = Password;
        EXPECT_FALSE(Open(PM, T.Name(), Given)) << Id;
        EXPECT_EQ(PM.IsEncrypted(), Id >= 0);
        EXPECT_EQ(PM.WipeReleasedPages(), Id >= 0) << Id;
        const char Fills[] = {'A', 'B', 'C'};
        for (std::size_t I = 0; I < Pages.size(); ++I) {
            TKVRPage* P = PM.GetPage(0, Pages[I], false, ptTableRecord);
            std::string Expected(4056, Fills[I]);
            if (I == 1) Expected.replace(100, 7, "changed");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(P->GetData()), 4056), Expected) << Id << " page " << I;
            PM.PutPage(P);
        }
    }
}

TEST(KVRDiskPageManager, WrongPasswordAndDamagedPages) {
    TempDb T;
    std::int32_t No = 0;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), TKVRPassword("right", 5), 8, 4096);
        No = AddFilledPage(PM, 'x');
    }
    {
        TKVRDiskPageManager PM;
        EXPECT_EQ(CodeOf([&] { Open(PM, T.Name(), TKVRPassword("wrong", 5)); }), 30445);
        EXPECT_FALSE(PM.IsOpen());
    }
    std::string Bytes = ReadAll(T.Name());
    Bytes[PageAt(No) + 500] ^= 0x10;
    std::ofstream(T.Name(), std::ios::binary | std::ios::trunc) << Bytes;
    TKVRDiskPageManager PM;
    Open(PM, T.Name(), TKVRPassword("right", 0));
    EXPECT_EQ(PM.GetPassword().CipherID, 5) << "the stored cipher wins";
    EXPECT_EQ(CodeOf([&] { PM.GetPage(0, No, false, ptTableRecord); }), 30446);
}

TEST(KVRDiskPageManager, MapPagesAreRefusedToSessions) {
    TempDb T;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    AddFilledPage(PM, 'a');
    EXPECT_EQ(CodeOf([&] { PM.GetPage(0, 0, false, ptAny); }), 30434);
    EXPECT_EQ(CodeOf([&] { PM.RemovePage(0, 1); }), 30434);
    const TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
    for (std::int32_t P : {0, 1, 32448, 129792, 129793}) EXPECT_TRUE(F.IsMapPage(P)) << P;
    for (std::int32_t P : {2, 32449, 129791, 129794}) EXPECT_FALSE(F.IsMapPage(P)) << P;
}

// A commit cut after its State 1 reached the file: its journal brings the file back, unmarked; without the
// journal (a file cut by an engine without one, or a journal lost) the mark is reported, and kept by later
// commits until a repair.
TEST(KVRDiskPageManager, AnInterruptedCommitIsRolledBackOrStaysMarked) {
    for (const bool KeepJournal : {true, false}) {
        SCOPED_TRACE(KeepJournal ? "journal kept" : "journal lost");
        TempDb T;
        FaultPlanGuard G;
        std::int32_t No = 0;
        {
            TKVRDiskPageManager PM;
            PM.CreateFile(T.Name(), {}, 8, 4096);
            No = AddFilledPage(PM, 'a');
            TKVRPage* P = PM.GetPage(0, No, false, ptTableRecord);
            P->GetData()[0] = 'b';
            P->SetDirty(true);
            PM.PutPage(P);
            platform::TFaultPlan Crash;
            Crash.CrashWriteAt = 3;  // the journal and the State 1 header reach the files, nothing after them
            platform::SetFaultPlan(Crash);
            PM.ApplyChanges(0);
            platform::ClearFaultPlan();
        }
        const std::string B = ReadAll(T.Name());
        EXPECT_EQ(B[42], 1);
        EXPECT_EQ(B[PageAt(No) + 40], 'a');
        if (!KeepJournal) std::remove((T.Name() + "-journal").c_str());
        {
            TKVRDiskPageManager PM;
            EXPECT_EQ(Open(PM, T.Name()), !KeepJournal) << "the interrupted commit is reported";
            AddFilledPage(PM, 'c');
        }
        EXPECT_EQ(ReadAll(T.Name())[42], KeepJournal ? 2 : 1) << "a later commit keeps the mark";
        TKVRDiskPageManager PM;
        EXPECT_EQ(Open(PM, T.Name()), !KeepJournal);
        EXPECT_EQ(ReadAll(T.Name())[PageAt(No) + 40], 'a');
    }
}

TEST(KVRDiskPageManager, AFailedWriteLeavesTheCachedPagePlain) {
    TempDb T;
    FaultPlanGuard G;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), TKVRPassword("pw", 1), 8, 4096);
    const std::int32_t No = AddFilledPage(PM, 'p');
    TKVRPage* P = PM.GetPage(0, No, false, ptTableRecord);
    P->GetData()[0] = 'q';
    P->SetDirty(true);
    PM.PutPage(P);
    platform::TFaultPlan Fail;
    Fail.FailWriteAt = 3;  // after the journal and State 1: the page write, and its retry
    Fail.FailCount = 2;
    Fail.Error = ENOSPC;
    platform::SetFaultPlan(Fail);
    EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0); }), 10469);
    platform::ClearFaultPlan();
    EXPECT_EQ(ReadAll(T.Name())[42], 2) << "the failed commit was rolled back";
    PM.ApplyChanges(0);  // the page is still waiting in the session's changes
    PM.CloseFile();
    EXPECT_FALSE(Open(PM, T.Name(), TKVRPassword("pw", 1)));
    P = PM.GetPage(0, No, false, ptTableRecord);
    EXPECT_EQ(P->GetData()[0], 'q');
    PM.PutPage(P);
}

TEST(KVRDiskPageManager, VersionStampsWrap) {
    TempDb T;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    TKVRPage* P = PM.AddPage(0, ptTableRecord);
    const std::int32_t No = P->PageNo();
    P->SetVersionStamp(0x7FFFFFFC);
    PM.PutPage(P);
    PM.ApplyChanges(0);
    EXPECT_EQ(PM.ReadPageStamp(No), 0);
    P = PM.GetPage(0, No, false, ptTableRecord);
    P->SetDirty(true);
    PM.PutPage(P);
    PM.ApplyChanges(0);
    EXPECT_EQ(PM.ReadPageStamp(No), 1);
    EXPECT_EQ(PM.GetPageCount(), 6);
}

TEST(KVRDiskPageManager, GrowStepsAndTruncation) {
    TempDb T;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
    EXPECT_EQ(F.GetGrowStep(), 6);
    std::vector<std::int32_t> Pages;
    while (F.TotalPageCount() < 100) Pages.push_back(F.AllocatePage());
    while (F.LastUsedPage() < F.TotalPageCount() - 1) Pages.push_back(F.AllocatePage());
    const std::int32_t Total = F.TotalPageCount();
    Pages.push_back(F.AllocatePage());
    EXPECT_EQ(F.TotalPageCount(), Total + std::max(Total / 10, 8));
    EXPECT_EQ(CodeOf([&] { F.FreePage(Pages[0]); }), 0);
    EXPECT_EQ(CodeOf([&] { F.FreePage(Pages[0]); }), 30427);
    EXPECT_EQ(F.AllocatePage(), Pages[0]) << "a freed page comes back first";
    // Freeing the tail cuts whole grow steps off the file.
    for (std::size_t I = Pages.size() / 2; I < Pages.size(); ++I) F.FreePage(Pages[I]);
    EXPECT_LT(F.TotalPageCount() - 1 - F.LastUsedPage(), F.GetGrowStep());
    EXPECT_EQ(std::int64_t(ReadAll(T.Name()).size()), 380 + std::int64_t(F.TotalPageCount()) * 4096);
}

// Random allocations and releases against a model: no page is handed out twice, a free page is always
// reused before the file grows, and the free tail stays below one grow step.
TEST(KVRDiskPageManager, RandomAllocationsAndReleases) {
    TempDb T;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 1, 512);  // small pages: several PFS and EAM pages within a few thousand
    TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
    std::mt19937 Rng(20261212);
    std::set<std::int32_t> Live;
    std::vector<std::int32_t> LiveList;
    for (int Step = 0; Step < 10000; ++Step) {
        const bool Allocate = LiveList.empty() || Rng() % 100 < (Step < 7000 ? 80 : 35);
        if (Allocate) {
            const std::int32_t TotalBefore = F.TotalPageCount();
            const std::int32_t P = F.AllocatePage();
            ASSERT_FALSE(F.IsMapPage(P)) << Step;
            ASSERT_TRUE(Live.insert(P).second) << "page " << P << " handed out twice at step " << Step;
            LiveList.push_back(P);
            if (F.TotalPageCount() > TotalBefore) {
                for (std::int32_t Q = 0; Q < TotalBefore; ++Q)
                    ASSERT_TRUE(F.IsMapPage(Q) || Live.count(Q)) << "free page " << Q << " left behind at " << Step;
            }
        } else {
            const std::size_t I = Rng() % LiveList.size();
            const std::int32_t P = LiveList[I];
            LiveList[I] = LiveList.back();
            LiveList.pop_back();
            Live.erase(P);
            F.FreePage(P);
        }
        const std::int32_t Highest = Live.empty() ? -1 : *Live.rbegin();
        ASSERT_EQ(F.LastUsedPage(), Highest) << Step;
        ASSERT_LT(F.TotalPageCount() - 1 - Highest, std::max(F.GetGrowStep(), 6) + 2) << Step;
        ASSERT_EQ(PM.File().GetSize(), 380 + std::int64_t{F.TotalPageCount()} * 512) << Step;
    }
    EXPECT_GT(F.TotalPageCount(), F.PagesPerPFS() + 1) << "the test crossed a second PFS page and a moved EAM page";
    for (std::int32_t P : Live) EXPECT_TRUE(F.IsPageUsed(P));

    // The maps as plain file bytes: below the file's end a page's bit is set exactly when it is live or a
    // map page, and (one page per extent) no extent marked full holds a free page. (A full extent may still
    // be marked partial: a page found in a PFS page above LastUsedPage is recounted as free.)
    const std::string Bytes = ReadAll(T.Name());
    const std::int64_t D = 512 - 40, PerPFS = 8 * D, PerEAM = 4 * D;
    for (std::int32_t P = 0; P < F.TotalPageCount(); ++P) {
        const std::size_t PFS = PageAt(std::int32_t(P / PerPFS * PerPFS), 512);
        const int Bit = (Bytes[PFS + 40 + std::size_t(P % PerPFS / 8)] >> (P % 8)) & 1;
        ASSERT_EQ(Bit, Live.count(P) || F.IsMapPage(P) ? 1 : 0) << "PFS bit of page " << P;
        if (F.IsMapPage(P)) continue;
        const std::int64_t EAMNo = P / PerEAM * PerEAM + (P / PerEAM * PerEAM % PerPFS == 0 ? 1 : 0);
        const int State = (Bytes[PageAt(std::int32_t(EAMNo), 512) + 40 + std::size_t(P % PerEAM / 4)] >> (2 * (P % 4))) & 3;
        ASSERT_TRUE(State != 3 || Live.count(P) == 1) << "free page " << P << " in an extent marked full";
    }
}

}  // namespace

namespace {

TEST(KVRDiskPageManager, OpenModes) {
    TempDb T;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
    }
    struct Opened {
        TKVRDiskPageManager PM;
        bool MultiUser, ReadOnly, NeedsRepair = false;
        std::int32_t Code = 0;
        Opened(const std::string& Name, bool AMultiUser, bool Exclusive, bool AReadOnly = false)
            : MultiUser(AMultiUser), ReadOnly(AReadOnly) {
            TKVRPassword P;
            Code = CodeOf([&] { PM.OpenFile(Name, P, MultiUser, Exclusive, NeedsRepair, ReadOnly); });
        }
    };
    {
        Opened A(T.Name(), true, false), B(T.Name(), true, false);
        EXPECT_EQ(A.Code, 0);
        EXPECT_EQ(B.Code, 0);
        EXPECT_FALSE(B.ReadOnly) << "multi-user opens share the file for writing";
        Opened C(T.Name(), false, false);
        EXPECT_EQ(C.Code, 0);
        EXPECT_TRUE(C.ReadOnly) << "a single user who cannot have the file alone only reads it";
        EXPECT_EQ(C.PM.File().AccessMode(), 0);
        const std::int32_t Id = C.PM.GetNextObjectID();
        EXPECT_GE(Id, 1);
        EXPECT_LE(Id, 10000);
        EXPECT_EQ(A.PM.GetNextObjectID(), 1) << "the read-only open wrote nothing";
        Opened D(T.Name(), true, true);
        EXPECT_EQ(D.Code, 30364) << "an exclusive open needs the file to itself";
    }
    Opened E(T.Name(), true, true);
    EXPECT_EQ(E.Code, 0);
    EXPECT_FALSE(E.MultiUser) << "an exclusive open is single-user";
    EXPECT_TRUE(E.PM.Exclusive());
    Opened F(T.Name(), true, false);
    EXPECT_EQ(F.Code, 30364);
}

TEST(KVRDiskPageManager, AFileWithoutWritePermissionIsOpenedReadOnly) {
    // A file marked unwritable (no write permission bit for anyone) stays unwritten, whoever opens it,
    // the superuser included, and is opened single-user.
    TempDb T;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
    }
    ASSERT_EQ(::chmod(T.Name().c_str(), 0444), 0);
    const std::string Before = ReadAll(T.Name());
    bool MultiUser = true;
    EXPECT_TRUE(TKVRDiskPageManager::IsFileReadOnly(T.Name(), MultiUser));
    EXPECT_FALSE(MultiUser);
    {
        TKVRDiskPageManager PM;
        TKVRPassword P;
        bool Multi = true, NeedsRepair = false, ReadOnly = false;
        PM.OpenFile(T.Name(), P, Multi, false, NeedsRepair, ReadOnly);
        EXPECT_TRUE(ReadOnly);
        EXPECT_EQ(PM.File().AccessMode(), 0);
        EXPECT_GE(PM.GetNextObjectID(), 1);
    }
    EXPECT_EQ(ReadAll(T.Name()), Before) << "nothing was written";
    ASSERT_EQ(::chmod(T.Name().c_str(), 0644), 0);
    MultiUser = true;
    EXPECT_FALSE(TKVRDiskPageManager::IsFileReadOnly(T.Name(), MultiUser));
    EXPECT_TRUE(MultiUser);
}

}  // namespace

namespace {

// A commit that changes one page and removes another, cut at each of its writes in turn: the next open
// finds the commit whole, or both pages as they were (the removed one in use, its bytes and stamp intact),
// never a mix, and the file unflagged.
TEST(KVRDiskPageManager, ARemovedPageComesBackWithItsCutCommit) {
    for (std::int64_t K = 1;; ++K) {
        SCOPED_TRACE(K);
        TempDb T;
        FaultPlanGuard G;
        std::int32_t Kept = 0, Removed = 0, Stamp = 0;
        bool Crashed = false;
        {
            TKVRDiskPageManager PM;
            PM.CreateFile(T.Name(), {}, 8, 4096);
            Kept = AddFilledPage(PM, 'k');
            Removed = AddFilledPage(PM, 'r');
            AddFilledPage(PM, 't');  // keeps the removed page off the file's end
            Stamp = PM.ReadPageStamp(Removed);
            TKVRPage* P = PM.GetPage(0, Kept, false, ptTableRecord);
            P->GetData()[0] = 'K';
            P->SetDirty(true);
            PM.PutPage(P);
            PM.RemovePage(0, Removed);
            platform::TFaultPlan Crash;
            Crash.CrashWriteAt = K;
            platform::SetFaultPlan(Crash);
            PM.ApplyChanges(0);
            Crashed = platform::FaultCrashed();
            platform::ClearFaultPlan();
            if (Crashed) PM.File().CloseFile();  // a crashed process writes nothing more
        }
        TKVRDiskPageManager PM;
        EXPECT_FALSE(Open(PM, T.Name()));
        const std::string B = ReadAll(T.Name());
        const bool Whole = B[PageAt(Kept) + 40] == 'K';
        EXPECT_EQ(Whole, !Crashed);
        EXPECT_EQ(PM.FreeSpaceManager()->IsPageUsed(Removed), !Whole);
        if (!Whole) {
            EXPECT_EQ(B[PageAt(Removed) + 40], 'r');
            EXPECT_EQ(PM.ReadPageStamp(Removed), Stamp);
        }
        if (!Crashed) break;
        ASSERT_LT(K, 20);
    }
}

// A flushed commit whose sync of the file fails is rolled back: the file is as before, and the session,
// whose pages were filed as written, can only roll back.
TEST(KVRDiskPageManager, AFailedSyncOfAFlushedCommitRollsItBack) {
    TempDb T;
    FaultPlanGuard G;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    const std::int32_t No = AddFilledPage(PM, 'a');
    TKVRPage* P = PM.GetPage(0, No, false, ptTableRecord);
    P->GetData()[0] = 'b';
    P->SetDirty(true);
    PM.PutPage(P);
    platform::TFaultPlan Fail;
    Fail.FailSyncAt = 2;  // the journal's sync passes; the file's fails, with its retry
    Fail.FailCount = 2;
    platform::SetFaultPlan(Fail);
    TKVRPageManager& Store = PM;  // any caller of the page-store interface can ask for a flush
    EXPECT_EQ(CodeOf([&] { Store.ApplyChanges(0, true); }), 30379);
    platform::ClearFaultPlan();
    const std::string B = ReadAll(T.Name());
    EXPECT_EQ(B[42], 2);
    EXPECT_EQ(B[PageAt(No) + 40], 'a');
    P = PM.GetPage(0, No, false, ptTableRecord);
    EXPECT_EQ(P->GetData()[0], 'a') << "the cache holds what the file holds";
    PM.PutPage(P);
    EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0); }), errPageChangeLost);
    PM.CancelChanges(0);
    EXPECT_TRUE(PM.FindSession(0)->Empty());
}

}  // namespace

namespace {

// Map pages cut off with a free tail are created again when the file grows over them. With 512-byte pages
// and one page per extent, EAM page 1 lies alone at page 1888, and EAM page 2 at 3777 beside PFS page 1.
TEST(KVRDiskPageManager, TheFileGrowsAgainOverCutMapPages) {
    TempDb T;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 1, 512);
    TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
    ASSERT_EQ(F.PagesPerEAM(), 1888);
    ASSERT_EQ(F.PagesPerPFS(), 3776);
    std::vector<std::int32_t> Pages;
    while (F.LastUsedPage() < 1900) Pages.push_back(F.AllocatePage());
    while (Pages.size() > 1) {
        F.FreePage(Pages.back());
        Pages.pop_back();
    }
    ASSERT_LT(F.TotalPageCount(), 1888) << "the lone EAM page went with the tail";
    // Every page up to 3775 in use, and a few beyond PFS page 1 and EAM page 2.
    std::size_t Below = 1;
    ASSERT_EQ(CodeOf([&] {
                  while (Below < 3773 || F.LastUsedPage() < 3780) {
                      Pages.push_back(F.AllocatePage());
                      if (Pages.back() <= 3775) ++Below;
                  }
              }),
              0);
    EXPECT_TRUE(F.IsPageUsed(1888));
    EXPECT_TRUE(F.IsPageUsed(3777));
    const std::string B = ReadAll(T.Name());
    EXPECT_EQ(B[380 + 1888 * 512 + 8], 2) << "EAM page 1 made again";
    EXPECT_EQ(B[380 + 3777 * 512 + 8], 2) << "EAM page 2 made";

    // A tail cut between PFS page 1 and its EAM page: the file ends on the PFS page.
    std::sort(Pages.begin(), Pages.end());
    while (Pages.back() > 3775) {
        F.FreePage(Pages.back());
        Pages.pop_back();
    }
    ASSERT_EQ(F.LastUsedPage(), 3775);
    if (F.TotalPageCount() > 3777) PM.TruncatePages(F.TotalPageCount() - 3777);
    F.Reload();
    ASSERT_EQ(F.TotalPageCount(), 3777);
    EXPECT_EQ(CodeOf([&] {
                  while (F.LastUsedPage() < 3780) Pages.push_back(F.AllocatePage());
              }),
              0);
    EXPECT_TRUE(F.IsPageUsed(3777));
    EXPECT_FALSE(std::set<std::int32_t>(Pages.begin(), Pages.end()).count(3777));
}

}  // namespace

namespace {

// Pages a growth added to the file but its header never counted: the next growth or cut sets the file
// to the exact length of the counted pages.
TEST(KVRDiskPageManager, TheFileLengthFollowsThePageCount) {
    TempDb T;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        AddFilledPage(PM, 'g');
    }
    WriteAll(T.Name(), ReadAll(T.Name()) + std::string(3 * 4096 + 100, 'x'));
    TKVRDiskPageManager PM;
    Open(PM, T.Name());
    TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
    ASSERT_EQ(F.TotalPageCount(), 6);
    std::vector<std::int32_t> Pages;
    while (F.TotalPageCount() == 6) Pages.push_back(F.AllocatePage());
    EXPECT_EQ(F.TotalPageCount(), 14);
    EXPECT_EQ(std::int64_t(ReadAll(T.Name()).size()), 380 + 14 * 4096) << "grown from the counted pages";
    WriteAll(T.Name(), ReadAll(T.Name()) + std::string(2 * 4096, 'x'));
    for (const std::int32_t P : Pages) F.FreePage(P);
    EXPECT_LT(F.TotalPageCount(), 14);
    EXPECT_EQ(std::int64_t(ReadAll(T.Name()).size()), 380 + std::int64_t{F.TotalPageCount()} * 4096)
        << "cut to the counted pages";
    while (F.LastUsedPage() < F.TotalPageCount() - 1) F.AllocatePage();
    const std::int32_t Total = F.TotalPageCount();
    WriteAll(T.Name(), ReadAll(T.Name()) + std::string(4096 + 7, 'x'));
    PM.ReadHeader();
    PM.TruncateFreeTail();
    EXPECT_EQ(PM.GetHeader().TotalPageCount, Total);
    EXPECT_EQ(std::int64_t(ReadAll(T.Name()).size()), 380 + std::int64_t{Total} * 4096)
        << "no free page to cut, but the bytes behind the counted pages go";
}

// Reads pages straight from the file, as the cache does.
class PageReader : public TKVRDiskPageManager {
public:
    using TKVRDiskPageManager::InternalReadPage;
};

// A page only partly in the file (cut by another process) fails to read and leaves no mix of its old
// bytes and the file's.
TEST(KVRDiskPageManager, AShortPageReadLeavesNoHalfPage) {
    TempDb T;
    std::int32_t No = 0;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        No = AddFilledPage(PM, 'h');
    }
    PageReader PM;
    Open(PM, T.Name());
    // Cut by someone else while the file is open: an open refuses a file too short for its pages.
    ASSERT_EQ(::truncate(T.Name().c_str(), static_cast<off_t>(PageAt(No) + 100)), 0);
    TKVRPage Page(&PM);
    Page.SetPageNo(No);
    Page.AllocBuffer();
    std::memset(Page.GetBuffer(), 0xAA, 4096);
    EXPECT_FALSE(PM.InternalReadPage(&Page));
    EXPECT_EQ(Page.GetVersionStamp(), 0x7FFFFFFF);
    const std::uint8_t* B = Page.GetBuffer();
    EXPECT_EQ(std::count(B, B + 4, 0) + std::count(B + 8, B + 4096, 0), 4092) << "cleared but for the stamp";
}

// The page count waits for another process's commit instead of failing at its first try.
TEST(KVRDiskPageManager, ThePageCountWaitsForTheDatabaseLock) {
    TempDb T;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        AddFilledPage(PM, 'c');
    }
    TKVRDiskPageManager A, B;
    OpenShared(A, T.Name());
    OpenShared(B, T.Name());
    ASSERT_TRUE(B.LockDatabase());
    std::int32_t Sleeps = 0;
    platform::TSystemPolicy Policy;
    Policy.DatabaseLock = {5, 1};
    Policy.Sleep = [&](std::int32_t) {
        if (++Sleeps == 2) B.UnlockDatabase();
    };
    platform::TScopedSystemPolicy Scope(Policy);
    std::int32_t Count = -1;
    EXPECT_EQ(CodeOf([&] { Count = A.GetPageCount(); }), 0);
    EXPECT_EQ(Count, 6);
    EXPECT_EQ(Sleeps, 2);
    ASSERT_TRUE(B.LockDatabase());
    EXPECT_EQ(CodeOf([&] { A.GetPageCount(); }), 20236) << "a lock held past the budget";
    B.UnlockDatabase();
}

// Map pages for even and odd extent sizes: a PFS page every 8D pages, an EAM page every 4DE pages, one
// higher where that falls on a PFS page.
TEST(KVRDiskPageManager, MapPagePositions) {
    struct Case {
        std::uint16_t PageSize, Extent;
        std::int32_t PageNo;
        bool Map;
    };
    const Case Cases[] = {
        {4096, 8, 0, true},       {4096, 8, 1, true},       {4096, 8, 2, false},      {4096, 8, 32447, false},
        {4096, 8, 32448, true},   {4096, 8, 32449, false},  {4096, 8, 64896, true},   {4096, 8, 129791, false},
        {4096, 8, 129792, true},  {4096, 8, 129793, true},  {4096, 8, 129794, false}, {4096, 3, 1, true},
        {4096, 3, 48672, true},   {4096, 3, 48673, false},  {4096, 3, 97344, true},   {4096, 3, 97345, true},
        {4096, 3, 97346, false},  {1024, 8, 7872, true},    {1024, 8, 7873, false},   {1024, 8, 31488, true},
        {1024, 8, 31489, true},   {1024, 8, 31490, false},
    };
    for (const Case& C : Cases) {
        TempDb T;
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, C.Extent, C.PageSize);
        EXPECT_EQ(PM.FreeSpaceManager()->IsMapPage(C.PageNo), C.Map)
            << C.PageSize << "/" << C.Extent << " page " << C.PageNo;
    }
}

// The first allocation of a new file, whatever the geometry; a second release of a page changes nothing.
TEST(KVRDiskPageManager, FirstAllocationAndDoubleRelease) {
    struct Case {
        std::uint16_t PageSize, Extent;
        std::uint32_t TotalAfterRelease;  // three free pages at the end are one grow step when E = 3
        std::int32_t SecondRelease;       // page 3 free, or cut off the file
    };
    for (const auto& [PageSize, Extent, TotalAfterRelease, SecondRelease] :
         {Case{4096, 8, 6, 30427}, Case{1024, 8, 6, 30427}, Case{4096, 3, 3, 30430}}) {
        TempDb T;
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, Extent, PageSize);
        TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
        EXPECT_EQ(F.AllocatePage(), 2);
        EXPECT_EQ(F.AllocatePage(), 3);
        EXPECT_EQ(F.TotalPageCount(), 6);
        EXPECT_EQ(F.LastUsedPage(), 3);
        F.FreePage(3);
        const std::string B = ReadAll(T.Name());
        ASSERT_EQ(B.size(), 380u + TotalAfterRelease * PageSize);
        EXPECT_EQ(U32(B, 30), TotalAfterRelease);
        EXPECT_EQ(U32(B, 34), 2u);
        EXPECT_EQ(B[PageAt(0, PageSize) + 8], 3);
        EXPECT_EQ(B[PageAt(0, PageSize) + 40], 0x07);
        EXPECT_EQ(B[PageAt(1, PageSize) + 8], 2);
        // Extent 0 (pages 0 .. E-1) partial with E = 8; full with E = 3, and extent 1 partial.
        EXPECT_EQ(B[PageAt(1, PageSize) + 40], Extent == 8 ? 0x01 : 0x07);
        EXPECT_EQ(CodeOf([&] { F.FreePage(3); }), SecondRelease);
        EXPECT_EQ(ReadAll(T.Name()), B) << "a failed release changes nothing";
    }
}

}  // namespace

namespace {

// Creates an empty file of 1024-byte pages and opens it shared through A and B.
void CreateAndOpenTwice(const std::string& Name, TKVRDiskPageManager& A, TKVRDiskPageManager& B) {
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(Name, {}, 8, 1024);
    }
    OpenShared(A, Name);
    OpenShared(B, Name);
}

// Two handles on one file act as two processes: each sees the other's allocations and releases at once.
TEST(KVRDiskPageManager, TwoHandlesShareTheMaps) {
    TempDb T;
    TKVRDiskPageManager A, B;
    CreateAndOpenTwice(T.Name(), A, B);
    TKVRDatabaseFreeSpaceManager* Handles[] = {A.FreeSpaceManager(), B.FreeSpaceManager()};
    std::set<std::int32_t> Live;
    for (int I = 0; I < 60; ++I) {
        const std::int32_t P = Handles[I % 2]->AllocatePage();
        ASSERT_TRUE(Live.insert(P).second) << "page " << P << " handed out twice";
    }
    // Released by one handle, reused by the other; the tail cut by one is seen by the other.
    const std::int32_t Low = *std::next(Live.begin(), 3);
    A.FreeSpaceManager()->FreePage(Low);
    EXPECT_EQ(B.FreeSpaceManager()->AllocatePage(), Low);
    std::vector<std::int32_t> High(std::next(Live.begin(), 10), Live.end());
    for (const std::int32_t P : High) B.FreeSpaceManager()->FreePage(P);
    const std::int32_t Next = A.FreeSpaceManager()->AllocatePage();
    EXPECT_EQ(Next, High.front());
    EXPECT_EQ(A.FreeSpaceManager()->TotalPageCount(), B.GetPageCount());
    EXPECT_EQ(A.File().GetSize(), 380 + std::int64_t{A.GetPageCount()} * 1024);
}

// A handle keeps the maps it read while it holds the database lock without a break; once it let go, the
// other handle's changes are read again, and a cut made beside the maps' manager is seen too.
TEST(KVRDiskPageManager, KeptMapsNeverHideAnotherHandlesChanges) {
    TempDb T;
    TKVRDiskPageManager A, B;
    CreateAndOpenTwice(T.Name(), A, B);
    std::set<std::int32_t> Live;
    auto Take = [&](TKVRDiskPageManager& PM, int N) {
        for (int I = 0; I < N; ++I) {
            const std::int32_t P = PM.FreeSpaceManager()->AllocatePage();
            ASSERT_TRUE(Live.insert(P).second) << "page " << P << " handed out twice";
        }
    };
    for (int Round = 0; Round < 4; ++Round) {
        ASSERT_TRUE(A.LockDatabase());
        Take(A, 7);  // one lock held throughout: the maps are read once
        ASSERT_TRUE(A.UnlockDatabase());
        Take(B, 5);
    }
    // B frees the tail while A is not holding the lock; A then hands out the lowest of them again.
    std::vector<std::int32_t> High(std::next(Live.begin(), 12), Live.end());
    for (const std::int32_t P : High) B.FreeSpaceManager()->FreePage(P);
    ASSERT_TRUE(A.LockDatabase());
    EXPECT_EQ(A.FreeSpaceManager()->AllocatePage(), High.front());
    ASSERT_TRUE(A.UnlockDatabase());
    EXPECT_EQ(A.FreeSpaceManager()->TotalPageCount(), B.GetPageCount());

    // An unshared file keeps its maps across calls; a cut made around them is noticed.
    TempDb U;
    TKVRDiskPageManager C;
    C.CreateFile(U.Name(), {}, 8, 1024);
    std::vector<std::int32_t> Pages;
    for (int I = 0; I < 40; ++I) Pages.push_back(C.FreeSpaceManager()->AllocatePage());
    for (int I = 39; I >= 10; --I) C.FreeSpaceManager()->FreePage(Pages[std::size_t(I)]);
    C.TruncateFreeTail();
    EXPECT_EQ(C.FreeSpaceManager()->AllocatePage(), Pages[10]);
    EXPECT_EQ(C.FreeSpaceManager()->TotalPageCount(), C.GetHeader().TotalPageCount);
    EXPECT_EQ(C.File().GetSize(), 380 + std::int64_t{C.GetHeader().TotalPageCount} * 1024);
}

}  // namespace

namespace {

// Changes the first data byte of committed page No in session 0 and returns the page.
void ChangeFirstByte(TKVRDiskPageManager& PM, std::int32_t No, char C) {
    TKVRPage* P = PM.GetPage(0, No, false, ptTableRecord);
    P->GetData()[0] = static_cast<std::uint8_t>(C);
    P->SetDirty(true);
    PM.PutPage(P);
}

// A file created over one whose commit was cut short starts without that file's journal: nothing of the
// old file is rolled back into it, and no page of the old file's owners is freed in it.
TEST(KVRDiskPageManager, ANewFileIgnoresTheJournalOfTheFileItReplaces) {
    TempDb T;
    FaultPlanGuard G;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        std::int32_t Old = 0;
        for (int I = 0; I < 6; ++I) Old = AddFilledPage(PM, 'o');
        ChangeFirstByte(PM, Old, 'x');
        PM.PutPage(PM.AddPage(0, ptTableRecord));  // a page of the pool, named in the owner record
        platform::TFaultPlan Crash;
        Crash.CrashWriteAt = 4;
        platform::SetFaultPlan(Crash);
        PM.ApplyChanges(0);
        platform::ClearFaultPlan();
        PM.File().CloseFile();
    }
    TKVRJournalHeader Header;
    std::vector<std::int32_t> Pages;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        for (int I = 0; I < 8; ++I) Pages.push_back(AddFilledPage(PM, 'n'));
        EXPECT_FALSE(PM.Journal().ReadHeader(Header));
    }
    TKVRDiskPageManager PM;
    EXPECT_FALSE(Open(PM, T.Name()));
    const std::string B = ReadAll(T.Name());
    for (const std::int32_t P : Pages) {
        EXPECT_EQ(B[PageAt(P) + 40], 'n') << P;
        EXPECT_TRUE(PM.FreeSpaceManager()->IsPageUsed(P)) << P;
    }
}

// A commit of more pages than the journal gathers in memory (1 MiB of images) is written out in parts; a
// failure at its last page writes back every image, those of the first parts included.
TEST(KVRDiskPageManager, ACommitLargerThanTheJournalBufferRollsBackWhole) {
    TempDb T;
    FaultPlanGuard G;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    constexpr int N = 700;  // about 2.7 MiB of images
    std::vector<std::int32_t> Pages;
    for (int I = 0; I < N; ++I) {
        TKVRPage* P = PM.AddPage(0, ptTableRecord);
        std::memset(P->GetData(), 'a', std::size_t(P->GetDataSize()));
        Pages.push_back(P->PageNo());
        PM.PutPage(P);
    }
    PM.ApplyChanges(0);
    const std::string Before = ReadAll(T.Name());
    for (const std::int32_t No : Pages) ChangeFirstByte(PM, No, 'b');
    platform::TFaultPlan Fail;
    Fail.FailWriteAt = 3 + 1 + N;  // the journal in three parts, State 1, every page but the last
    Fail.FailCount = 2;
    platform::SetFaultPlan(Fail);
    EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0); }), errWritePage);
    platform::ClearFaultPlan();
    EXPECT_TRUE(ReadAll(T.Name()) == Before) << "every page as before the commit";
    PM.ApplyChanges(0);  // the set was kept whole
    const std::string After = ReadAll(T.Name());
    for (const std::int32_t No : Pages) EXPECT_EQ(After[PageAt(No) + 40], 'b') << No;
}

// A commit the page cache refuses (pages still lent) changes nothing in the file, the header's State
// included, so it never leaves the mark of an interrupted commit behind.
TEST(KVRDiskPageManager, ARefusedCommitLeavesTheFileAsItWas) {
    struct Case {
        const char* Name;
        bool LendChanged;  // the changed page itself is lent, else another cached page
        std::int32_t Code;
    };
    for (const Case& C : {Case{"a cached page lent", false, 20152}, Case{"a changed page lent", true, 20086}}) {
        SCOPED_TRACE(C.Name);
        TempDb T;
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        const std::int32_t A = AddFilledPage(PM, 'a'), B = AddFilledPage(PM, 'b');
        ChangeFirstByte(PM, A, 'A');
        const std::string Before = ReadAll(T.Name());
        TKVRPage* Lent = PM.GetPage(0, C.LendChanged ? A : B, false, ptTableRecord);
        EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0, true); }), C.Code);
        EXPECT_EQ(ReadAll(T.Name()), Before) << "State stays 2, no page written";
        PM.PutPage(Lent);
        PM.ApplyChanges(0);
        PM.CloseFile();
        EXPECT_FALSE(Open(PM, T.Name())) << "no repair asked for";
        EXPECT_EQ(ReadAll(T.Name())[PageAt(A) + 40], 'A');
    }
}

// A commit that fails part-way keeps its removals for the next attempt: the removed page is freed once,
// by the commit that writes the pages that stopped referring to it, and is never lost to the maps.
TEST(KVRDiskPageManager, AFailedCommitKeepsItsRemovalsForTheRetry) {
    struct Case {
        const char* Name;
        std::int64_t FailWriteAt;  // 1 the journal, 2 State 1, 3 the removed page's stamp, 4 its map page,
                                   // 5 the changed page
    };
    for (const Case& C : {Case{"the page write fails", 5}, Case{"the release fails", 3}, Case{"the map fails", 4}}) {
        SCOPED_TRACE(C.Name);
        TempDb T;
        FaultPlanGuard G;
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        const std::int32_t Kept = AddFilledPage(PM, 'k'), Removed = AddFilledPage(PM, 'r');
        AddFilledPage(PM, 't');  // keeps the released page off the file's end
        TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
        ChangeFirstByte(PM, Kept, 'K');
        PM.RemovePage(0, Removed);
        platform::TFaultPlan Fail;
        Fail.FailWriteAt = C.FailWriteAt;
        Fail.FailCount = 2;  // the write and its retry
        platform::SetFaultPlan(Fail);
        EXPECT_NE(CodeOf([&] { PM.ApplyChanges(0); }), 0);
        platform::ClearFaultPlan();
        EXPECT_TRUE(F.IsPageUsed(Removed)) << "not freed by the failed commit";
        ASSERT_EQ(PM.FindSession(0)->RemovedPages.Count(), 1) << "the removal waits for the retry";
        PM.ApplyChanges(0);
        EXPECT_FALSE(F.IsPageUsed(Removed)) << "freed by the retry";
        EXPECT_EQ(PM.ReadPageStamp(Removed), 0x7FFFFFFF);
        EXPECT_TRUE(PM.FindSession(0)->Empty());
        EXPECT_EQ(F.AllocatePage(), Removed) << "and handed out again";
        EXPECT_EQ(ReadAll(T.Name())[PageAt(Kept) + 40], 'K');
    }
}

// A crash at any write of a commit of N pages by one of two handles on a shared file: until the commit's
// journal is made invalid the journal is hot, a read-only open refuses the file, and the other handle rolls
// the commit back the next time it takes the database lock; a new open then finds the file unflagged.
TEST(KVRDiskPageManager, ACrashAtAnyWriteOfACommitIsRolledBackByTheOtherHandle) {
    constexpr int N = 3;  // the commit writes its journal, State 1, N pages, State 2, the journal's end
    for (int K = 1; K <= N + 5; ++K) {
        SCOPED_TRACE(K);
        TempDb T;
        FaultPlanGuard G;
        std::vector<std::int32_t> Pages;
        {
            TKVRDiskPageManager PM;
            PM.CreateFile(T.Name(), {}, 8, 4096);
            for (int I = 0; I < N; ++I) Pages.push_back(AddFilledPage(PM, 'a'));
        }
        TKVRDiskPageManager A, B;
        OpenShared(A, T.Name());
        OpenShared(B, T.Name());
        for (auto It = Pages.rbegin(); It != Pages.rend(); ++It) ChangeFirstByte(A, *It, 'b');
        platform::TFaultPlan Crash;
        Crash.CrashWriteAt = K;
        platform::SetFaultPlan(Crash);
        A.ApplyChanges(0);
        platform::ClearFaultPlan();

        const bool Hot = K >= 2 && K <= N + 4;
        std::string Bytes = ReadAll(T.Name());
        for (int I = 0; I < N; ++I)
            EXPECT_EQ(Bytes[PageAt(Pages[std::size_t(I)]) + 40], I < K - 3 ? 'b' : 'a') << "page " << I;
        {
            TKVRDiskPageManager C;
            EXPECT_EQ(CodeOf([&] { Open(C, T.Name()); }), Hot ? errJournalHotReadOnly : 0);
        }
        AddFilledPage(B, 'c');
        Bytes = ReadAll(T.Name());
        EXPECT_EQ(Bytes[42], 2) << "the other handle's commit";
        for (int I = 0; I < N; ++I)
            EXPECT_EQ(Bytes[PageAt(Pages[std::size_t(I)]) + 40], K > N + 4 ? 'b' : 'a') << "page " << I;
        A.File().CloseFile();  // the crashed handle writes nothing more
        B.CloseFile();
        TKVRDiskPageManager D;
        EXPECT_FALSE(Open(D, T.Name()));
    }
}

// A commit whose first header write fails leaves State 1 in the header copy only; the allocations and
// releases that follow write the header as the file has it, so no commit that never began marks the file.
TEST(KVRDiskPageManager, AFailedStateWriteIsNotCarriedIntoTheFileLater) {
    TempDb T;
    FaultPlanGuard G;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    AddFilledPage(PM, 'a');
    PM.PutPage(PM.AddPage(0, ptTableRecord));
    platform::TFaultPlan Fail;
    Fail.FailWriteAt = 1;  // State 1, written and tried once more
    Fail.FailCount = 2;
    platform::SetFaultPlan(Fail);
    EXPECT_NE(CodeOf([&] { PM.ApplyChanges(0); }), 0);
    platform::ClearFaultPlan();
    PM.CancelChanges(0);  // gives its new page back to the maps
    PM.PutPage(PM.AddPage(1, ptTableRecord));
    PM.CancelChanges(1);
    EXPECT_EQ(ReadAll(T.Name())[42], 2) << "State";
    // The handle holds the file alone, and its copy differs from what it last wrote: the next commit reads
    // the header rather than take the copy's State 1 for an interrupted commit.
    AddFilledPage(PM, 'b');
    EXPECT_EQ(ReadAll(T.Name())[42], 2) << "State after a commit";
    PM.CloseFile();
    TKVRDiskPageManager Again;
    EXPECT_FALSE(Open(Again, T.Name())) << "not marked for repair";
}

// A commit whose release of a removed page fails after the page's bit map page was written, its extent
// map page not, has freed the page already: a retry must not free it a second time (which once failed
// every retry with 30427, and could free a page another handle had taken since), and succeeds. Failing
// the stamp or the bit map page instead leaves the page in use, for the retry to free.
TEST(KVRDiskPageManager, ARetriedCommitFreesNoPageTwice) {
    // Writes of the commit: 1 State 1, 2 the removed page's stamp, 3 the bit map page, 4 the extent map
    // page (the full first extent becomes partial), 5 State 2.
    for (const std::int64_t FailAt : {2, 3, 4}) {
        SCOPED_TRACE(FailAt);
        TempDb T;
        FaultPlanGuard G;
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        std::vector<std::int32_t> Pages;
        for (int I = 0; I < 6; ++I) Pages.push_back(AddFilledPage(PM, char('a' + I)));
        ASSERT_EQ(Pages.back(), 7) << "the first extent is full";
        const std::int32_t Removed = Pages[3];
        PM.RemovePage(0, Removed);
        platform::TFaultPlan Fail;
        Fail.FailWriteAt = FailAt;
        Fail.FailCount = 4;  // the write, its retry, and the maps' second flush with its retry
        platform::SetFaultPlan(Fail);
        EXPECT_NE(CodeOf([&] { PM.ApplyChanges(0); }), 0);
        platform::ClearFaultPlan();
        EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0); }), 0) << "the retry";
        EXPECT_FALSE(PM.FreeSpaceManager()->IsPageUsed(Removed));
        std::vector<std::int32_t> Taken;
        for (int I = 0; I < 3; ++I) Taken.push_back(AddFilledPage(PM, 'n'));
        EXPECT_NE(std::find(Taken.begin(), Taken.end(), Removed), Taken.end()) << "the freed page is taken again";
        EXPECT_TRUE(PM.FreeSpaceManager()->IsPageUsed(Removed));
        for (const std::int32_t P : Pages) {
            if (P == Removed) continue;
            EXPECT_TRUE(PM.FreeSpaceManager()->IsPageUsed(P)) << P;
        }
    }
}

// A commit whose removal cuts the free tail off the file, stopped by a crash at each of its writes in
// turn: the file left behind always opens (marked for repair where the commit was cut short), never
// refused for a last used page beyond its counted pages.
TEST(KVRDiskPageManager, ACrashWhileTheTailIsCutLeavesAFileThatOpens) {
    for (int K = 1; K <= 8; ++K) {
        SCOPED_TRACE(K);
        TempDb T;
        FaultPlanGuard G;
        {
            TKVRDiskPageManager PM;
            PM.CreateFile(T.Name(), {}, 8, 1024);
            std::vector<std::int32_t> Nos;
            for (int I = 0; I < 60; ++I) {
                TKVRPage* P = PM.AddPage(0, ptTableRecord);
                Nos.push_back(P->PageNo());
                PM.PutPage(P);
            }
            PM.ApplyChanges(0);
            for (int I = 5; I < 59; ++I) PM.RemovePage(0, Nos[std::size_t(I)]);
            PM.ApplyChanges(0);
            PM.RemovePage(0, Nos[59]);  // frees the last used page: the tail goes
            platform::TFaultPlan Crash;
            Crash.CrashWriteAt = K;
            platform::SetFaultPlan(Crash);
            try {
                PM.ApplyChanges(0);
            } catch (const EKVRException&) {
            }
            platform::ClearFaultPlan();
        }
        TKVRDiskPageManager PM;
        EXPECT_EQ(CodeOf([&] { Open(PM, T.Name()); }), 0);
    }
}

// A flushed commit syncs its journal, then the file, then the journal's end; a failed sync at any of them
// fails the commit and leaves the file as before it.
TEST(KVRDiskPageManager, TheSyncsOfAFlushedCommitAreOrdered) {
    struct Case {
        std::int64_t FailSyncAt;
        char Page;  // left in the file
        bool Raises;
    };
    for (const Case& C : {Case{1, 'a', true}, Case{2, 'a', true}, Case{3, 'a', true}, Case{4, 'b', false}}) {
        SCOPED_TRACE(C.FailSyncAt);
        TempDb T;
        FaultPlanGuard G;
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), {}, 8, 4096);
        const std::int32_t No = AddFilledPage(PM, 'a');
        ChangeFirstByte(PM, No, 'b');
        platform::TFaultPlan Fail;
        Fail.FailSyncAt = C.FailSyncAt;
        Fail.FailCount = 2;  // the sync and its retry
        platform::SetFaultPlan(Fail);
        EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0, true); }) != 0, C.Raises);
        platform::ClearFaultPlan();
        const std::string B = ReadAll(T.Name());
        EXPECT_EQ(B[42], 2);
        EXPECT_EQ(B[PageAt(No) + 40], C.Page);
        TKVRJournalHeader Header;
        EXPECT_FALSE(PM.Journal().ReadHeader(Header)) << "no commit left in the journal";
    }
}

// CRC-32 of the engine (no pre- or post-inversion, start 0) through zlib's.
std::uint32_t ReferenceCrc(const std::string& Bytes) {
    return std::uint32_t(crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(Bytes.data()), uInt(Bytes.size()))) ^
           0xFFFFFFFFu;
}

// In an encrypted file a page's header stays plain and carries the cipher id and the CRC of the plain data;
// map pages and pages that are not to be enciphered are stored plain.
TEST(KVRDiskPageManager, AnEncryptedPageOnDisk) {
    TempDb T;
    std::string Plain(4056, '\0');
    for (std::size_t I = 0; I < Plain.size(); ++I) Plain[I] = char(I * 7 + 1);
    std::int32_t Ciphered = 0, PlainPage = 0;
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), TKVRPassword("secret", 3), 8, 4096);
        EXPECT_TRUE(PM.WipeReleasedPages()) << "plain pages of an encrypted file are wiped when released";
        TKVRPage* P = PM.AddPage(0, ptTableRecord);
        std::memcpy(P->GetData(), Plain.data(), Plain.size());
        Ciphered = P->PageNo();
        PM.PutPage(P);
        P = PM.AddPage(0, ptTableLocks);
        P->SetEncryptable(false);
        std::memset(P->GetData(), 'd', 4056);
        PlainPage = P->PageNo();
        PM.PutPage(P);
        PM.ApplyChanges(0);
        P = PM.GetPage(0, Ciphered, false, ptTableRecord);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(P->GetData()), 4056), Plain) << "the cache stays plain";
        PM.PutPage(P);
    }
    const std::string B = ReadAll(T.Name());
    const std::size_t C = PageAt(Ciphered);
    EXPECT_EQ(B.substr(C, 4), "KVRP");
    EXPECT_EQ(int(B[C + 8]), int(ptTableRecord));
    EXPECT_EQ(int(B[C + 20]), 3) << "cipher id";
    EXPECT_EQ(U32(B, C + 14), ReferenceCrc(Plain));
    EXPECT_NE(B.substr(C + 40, 4056), Plain);
    EXPECT_EQ(B.substr(PageAt(PlainPage) + 40, 4056), std::string(4056, 'd'));
    for (std::int32_t Map : {0, 1}) {
        const std::string Data = B.substr(PageAt(Map) + 40, 4056);
        EXPECT_EQ(std::count(Data.begin() + 1, Data.end(), '\0'), 4055) << "map page " << Map << " is plain";
        EXPECT_EQ(U32(B, PageAt(Map) + 14), 0u);
    }
}

// Every commit raises CommitCounter by one; a removed page is stamped freed on disk; a commit with nothing
// to do writes nothing.
TEST(KVRDiskPageManager, CommitCountersStampsAndEmptyCommits) {
    TempDb T;
    FaultPlanGuard G;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    const std::int32_t First = AddFilledPage(PM, 'a');
    AddFilledPage(PM, 'b');
    AddFilledPage(PM, 'c');
    EXPECT_EQ(U32(ReadAll(T.Name()), 38), 3u);
    PM.RemovePage(0, First);
    PM.ApplyChanges(0);
    const std::string B = ReadAll(T.Name());
    EXPECT_EQ(U32(B, 38), 4u);
    EXPECT_EQ(U32(B, PageAt(First) + 4), 0x7FFFFFFFu);
    EXPECT_EQ(PM.ReadPageStamp(First), 0x7FFFFFFF);
    platform::TFaultPlan AnyWrite;
    AnyWrite.FailWriteAt = 1;
    AnyWrite.FailCount = 100;
    platform::SetFaultPlan(AnyWrite);
    TKVRPage* P = PM.GetPage(0, First + 1, false, ptTableRecord);
    PM.PutPage(P);  // lent and returned unchanged
    EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0, true); }), 0);
    EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(5); }), 0) << "a session never seen";
    platform::ClearFaultPlan();
    EXPECT_EQ(ReadAll(T.Name()), B);
}

}  // namespace

namespace {

// Pages left changed or lent when a file is closed never reach the next file the manager opens: it refuses
// to open one until they are rolled back or returned.
TEST(KVRDiskPageManager, AFileIsNeverOpenedOverPagesOfTheLastOne) {
    TempDb First, Second;
    std::int32_t No = 0;
    for (const std::string* Name : {&First.Name(), &Second.Name()}) {
        TKVRDiskPageManager PM;
        PM.CreateFile(*Name, {}, 8, 4096);
        No = AddFilledPage(PM, Name == &First.Name() ? '1' : '2');
    }
    TKVRDiskPageManager PM;
    Open(PM, First.Name());
    ChangeFirstByte(PM, No, 'x');
    TKVRPage* Lent = PM.GetPage(1, No, false, ptTableRecord);  // a clean copy, lent to another session
    PM.CloseFile();
    EXPECT_EQ(CodeOf([&] { Open(PM, Second.Name()); }), 20097);
    EXPECT_FALSE(PM.IsOpen());
    EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0); }), 10460) << "nothing is written once the file is closed";
    PM.CancelChanges(0);
    EXPECT_EQ(CodeOf([&] { Open(PM, Second.Name()); }), 20152);
    PM.PutPage(Lent);
    EXPECT_EQ(CodeOf([&] { Open(PM, Second.Name()); }), 0);
    TKVRPage* P = PM.GetPage(0, No, false, ptTableRecord);
    EXPECT_EQ(P->GetData()[0], '2') << "the second file's page, not a cached one of the first";
    PM.PutPage(P);
    EXPECT_EQ(ReadAll(First.Name())[PageAt(No) + 40], '1');
}

}  // namespace

namespace {

// The file grows by 6 pages when empty, then by a tenth of its pages but at least one extent (8).
TEST(KVRDiskPageManager, TheGrowthSteps) {
    TempDb T;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
    const std::vector<std::pair<std::int32_t, std::int32_t>> Expected = {
        {0, 6},   {6, 14},  {14, 22}, {22, 30}, {30, 38},  {38, 46},   {46, 54},  {54, 62},
        {62, 70}, {70, 78}, {78, 86}, {86, 94}, {94, 103}, {103, 113}, {113, 124}};
    std::vector<std::pair<std::int32_t, std::int32_t>> Seen;
    while (Seen.size() < Expected.size()) {
        const std::int32_t Before = F.TotalPageCount();
        const std::int32_t P = F.AllocatePage();
        if (F.TotalPageCount() != Before) {
            Seen.emplace_back(Before, F.TotalPageCount());
            EXPECT_EQ(P, Before == 0 ? 2 : Before) << "the first page of the growth is handed out";
        }
    }
    EXPECT_EQ(Seen, Expected);
    EXPECT_EQ(std::int64_t(ReadAll(T.Name()).size()), 380 + 124 * 4096);
}

}  // namespace

namespace {

// Page parts go straight to the file at the page's offset; a part that would leave its page is refused
// before anything moves, and a failed write reports the page-part code.
TEST(KVRDiskPageManager, PagePartsStayInsideTheirPage) {
    TempDb T;
    FaultPlanGuard G;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    const std::int32_t No = AddFilledPage(PM, 'p');
    struct Case {
        std::uint16_t Count, Offset;
        std::int32_t ReadCode, WriteCode;
    };
    const Case Cases[] = {
        {1, 0, 0, 0},              // the first byte of the header
        {96, 4000, 0, 0},          // up to the last byte of the page
        {97, 4000, 10476, 10477},  // one byte beyond it
        {1, 4096, 10476, 10477},
        {0, 4096, 0, 0},           // nothing at the very end
    };
    const std::string Before = ReadAll(T.Name());
    for (const Case& C : Cases) {
        std::vector<std::uint8_t> Buffer(C.Count + 1u, 0);
        std::string Message;
        EXPECT_EQ(CodeOf([&] { PM.ReadPagePart(Buffer.data(), No, C.Count, C.Offset); }, &Message), C.ReadCode)
            << C.Count << "@" << C.Offset;
        if (C.ReadCode == 0) {
            EXPECT_EQ(std::string(Buffer.begin(), Buffer.begin() + C.Count),
                      Before.substr(PageAt(No) + C.Offset, C.Count));
        } else {
            EXPECT_NE(Message.find("Error - invalid page offset = " + std::to_string(C.Count + C.Offset) +
                                   ", page size = 4096"),
                      std::string::npos)
                << Message;
        }
        if (C.WriteCode != 0) {
            EXPECT_EQ(CodeOf([&] { PM.WritePagePart(Buffer.data(), No, C.Count, C.Offset); }), C.WriteCode);
        }
    }
    EXPECT_EQ(ReadAll(T.Name()), Before) << "a refused part writes nothing";

    PM.WritePagePart("tail", No, 4, 4092);
    const std::string After = ReadAll(T.Name());
    EXPECT_EQ(After.substr(PageAt(No) + 4092, 4), "tail");
    EXPECT_EQ(After.substr(0, PageAt(No) + 4092), Before.substr(0, PageAt(No) + 4092));
    EXPECT_EQ(After.substr(PageAt(No + 1)), Before.substr(PageAt(No + 1))) << "the next page untouched";
    platform::TFaultPlan Fail;
    Fail.FailWriteAt = 1;
    Fail.FailCount = 2;  // the write and its retry
    platform::SetFaultPlan(Fail);
    EXPECT_EQ(CodeOf([&] { PM.WritePagePart("x", No, 1, 100); }), 10475);
    platform::ClearFaultPlan();
}

// ---- the header read again while the file is open --------------------------------------------------

// Another writer damages one header field while the file is open; the next commit must neither trust it
// nor write anything. (The file is opened to be shared: a handle that holds its file alone reads the
// header only when it has not kept it, since no other handle can write it.)
TEST(KVRDiskPageManager, AHeaderChangedBehindTheOpenFileIsRefused) {
    struct Case {
        const char* Name;
        std::size_t Offset;
        std::string Bytes;
    };
    const Case Cases[] = {
        {"encryption cleared", 43, std::string("\0", 1)},
        {"page size halved", 26, std::string("\x00\x08", 2)},
        {"pages per extent changed", 28, std::string("\x10\x00", 2)},
        {"header size changed", 16, std::string("\x4D\x00", 2)},
        {"signature lost", 0, "X"},
        {"last used page beyond the page count", 34, std::string("\x00\x00\x01\x00", 4)},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TempDb T;
        TKVRDiskPageManager PM;
        PM.CreateFile(T.Name(), TKVRPassword("secret", 3), 8, 4096);
        const std::int32_t No = AddFilledPage(PM, 'e');
        PM.CloseFile();
        Open(PM, T.Name(), TKVRPassword("secret", 3));
        TKVRPage* P = PM.GetPage(0, No, false, ptTableRecord);
        std::memset(P->GetData(), 'f', 100);
        P->SetDirty(true);
        PM.PutPage(P);
        std::string Bytes = ReadAll(T.Name());
        Bytes.replace(C.Offset, C.Bytes.size(), C.Bytes);
        {
            std::fstream F(T.Name(), std::ios::binary | std::ios::in | std::ios::out);
            F.seekp(std::streamoff(C.Offset));
            F.write(C.Bytes.data(), std::streamsize(C.Bytes.size()));
        }
        EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0); }), 20237);
        EXPECT_EQ(ReadAll(T.Name()), Bytes) << "nothing written";
        EXPECT_TRUE(PM.IsEncrypted());
        EXPECT_EQ(PM.GetPageOffset(3), 380 + 3 * 4096);
        EXPECT_EQ(CodeOf([&] { PM.AddPage(0, ptTableRecord); }), 20237) << "nor does an allocation";
        EXPECT_EQ(ReadAll(T.Name()), Bytes);
        PM.CancelChanges(0);
    }
}

TEST(KVRDiskPageManager, NoGrowthPastTheLargestPageCount) {
    TempDb T;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), {}, 8, 4096);
    AddFilledPage(PM, 'g');
    const std::string Before = ReadAll(T.Name());
    const std::int32_t Pages = PM.GetHeader().TotalPageCount;
    PM.Prefix().Header.TotalPageCount = 0x7FFFFFFF - 3;
    EXPECT_EQ(MessageOf([&] { PM.GrowFile(4); }), "Database file cannot grow past 2147483647 pages - Native error: 37200");
    EXPECT_EQ(PM.GetHeader().TotalPageCount, 0x7FFFFFFF - 3);
    EXPECT_EQ(ReadAll(T.Name()), Before) << "the file's length is left alone";
    PM.Prefix().Header.TotalPageCount = Pages;
}

// A commit that fails before it writes a page lets the rollback free the pages it added; the maps then
// count none of them.
// A file other handles may open (any open but an exclusive one) gets the numbers back at the rollback; a
// file open to one handle alone keeps them for its next pages and gives them back when it is closed.
TEST(KVRDiskPageManager, ARollbackAfterACommitFailedBeforeItsPagesFreesTheAddedPages) {
    for (const bool Shared : {true, false}) {
        SCOPED_TRACE(Shared ? "shared" : "alone");
        TempDb T;
        FaultPlanGuard G;
        {
            TKVRDiskPageManager PM;
            PM.CreateFile(T.Name(), {}, 8, 4096);
            AddFilledPage(PM, 'a');
        }
        TKVRDiskPageManager PM;
        const auto OpenAlone = [&] {
            TKVRPassword P;
            bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
            PM.OpenFile(T.Name(), P, MultiUser, true, NeedsRepair, ReadOnly);
        };
        if (Shared)
            Open(PM, T.Name());
        else
            OpenAlone();
        const std::int32_t LastUsed = PM.GetHeader().LastUsedPage;
        std::vector<std::int32_t> Added;
        for (int I = 0; I < 3; ++I) {
            TKVRPage* P = PM.AddPage(0, ptTableRecord);
            Added.push_back(P->PageNo());
            PM.PutPage(P);
            ASSERT_TRUE(PM.FreeSpaceManager()->IsPageUsed(Added.back()));
        }
        platform::TFaultPlan Fail;
        Fail.FailWriteAt = 2;  // the State 1 header passes, the page write and its retry fail
        Fail.FailCount = 2;
        platform::SetFaultPlan(Fail);
        EXPECT_NE(CodeOf([&] { PM.ApplyChanges(0); }), 0);
        platform::ClearFaultPlan();
        PM.CancelChanges(0);
        if (Shared) {
            EXPECT_EQ(PM.ReservedPageCount(), 0u);
        } else {
            EXPECT_GE(PM.ReservedPageCount(), Added.size());
            EXPECT_EQ(AddFilledPage(PM, 'b'), Added[0]) << "the pool hands the lowest number out first";
            PM.CloseFile();
            OpenAlone();
            EXPECT_TRUE(PM.FreeSpaceManager()->IsPageUsed(Added[0]));
            Added.erase(Added.begin());
            PM.CloseFile();
            Open(PM, T.Name());
        }
        for (const std::int32_t Page : Added) EXPECT_FALSE(PM.FreeSpaceManager()->IsPageUsed(Page)) << Page;
        EXPECT_EQ(PM.GetHeader().LastUsedPage, Shared ? LastUsed : LastUsed + 1);
    }
}

// The sessions file and the table locks files write parts of their pages in place and never encipher
// them; reading such a page through the cache of an encrypted file must not try to decipher it.
TEST(KVRDiskPageManager, DirectAccessPagesOfAnEncryptedFileAreReadPlain) {
    TempDb T;
    TKVRDiskPageManager PM;
    PM.CreateFile(T.Name(), TKVRPassword("secret", 3), 8, 4096);
    std::int32_t Nos[2];
    const std::uint16_t Types[2] = {ptActiveSessionList, ptTableLocks};
    for (int I = 0; I < 2; ++I) {
        TKVRPage* P = PM.AddPage(0, Types[I]);
        P->SetEncryptable(false);
        std::memset(P->GetData(), 's' + I, 4056);
        Nos[I] = P->PageNo();
        PM.PutPage(P);
    }
    PM.ApplyChanges(0);
    PM.CloseFile();
    Open(PM, T.Name(), TKVRPassword("secret", 3));
    for (int I = 0; I < 2; ++I) {
        TKVRLentPage P(PM.GetPage(0, Nos[I], false, Types[I]));
        EXPECT_EQ(std::count(P->GetData(), P->GetData() + 4056, 's' + I), 4056);
    }
}

}  // namespace
