// The page-number pool of the disk store and the in-place spill of a session's added pages: numbers are
// never handed out twice across processes, a transaction larger than the resident bound commits and rolls
// back whole, an encrypted file never lets plain page content reach the disk, and a spilled page that
// cannot be read back fails the operation instead of handing out damaged content.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRStream.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "platform/SystemPolicy.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using namespace disktest;

constexpr std::int32_t SpillReadFailed = 37104;

// A disk store that counts the spill streams it makes and whose streams can be told to fail reads.
class TProbeManager : public TKVRDiskPageManager {
public:
    std::int32_t StreamsMade = 0;
    bool FailReads = false;

protected:
    std::unique_ptr<TKVRStream> CreateSpillStream() override {
        class TFlakyStream : public TKVRMemoryStream {
        public:
            explicit TFlakyStream(const bool& Fail) : FFail(Fail) {}
            std::int32_t Read(void* Buffer, std::int32_t Count) override {
                return FFail ? 0 : TKVRMemoryStream::Read(Buffer, Count);
            }

        private:
            const bool& FFail;
        };
        ++StreamsMade;
        return std::make_unique<TFlakyStream>(FailReads);
    }
};

// Shared: any handle may open the file beside this one; otherwise the open is exclusive.
void OpenAs(TKVRDiskPageManager& PM, const std::string& Name, const TKVRPassword& Password, bool Shared) {
    TKVRPassword P = Password;
    bool MultiUser = Shared, NeedsRepair = false, ReadOnly = false;
    PM.OpenFile(Name, P, MultiUser, !Shared, NeedsRepair, ReadOnly);
}

// 32 bytes naming a page and a version of its content, distinctive enough to be searched for in the file.
std::string Marker(std::int32_t PageNo, int Version) {
    char B[40];
    std::snprintf(B, sizeof B, "<page %08d version %02d plain>", PageNo, Version);
    return std::string(B, 32);
}

// The data area a page holds at Version: its marker repeated.
std::string Content(std::int32_t PageNo, int Version, std::size_t Size = 4056) {
    const std::string M = Marker(PageNo, Version);
    std::string S(Size, ' ');
    for (std::size_t I = 0; I < Size; ++I) S[I] = M[I % M.size()];
    return S;
}

std::string DataOf(const TKVRPage* P) {
    return std::string(reinterpret_cast<const char*>(P->GetData()), std::size_t(P->GetDataSize()));
}

// Gives a lent page the content of Version and returns it changed.
void Store(TKVRPageManager& PM, TKVRPage* P, int Version) {
    const std::string C = Content(P->PageNo(), Version, std::size_t(P->GetDataSize()));
    std::memcpy(P->GetData(), C.data(), C.size());
    P->SetDirty(true);
    PM.PutPage(P);
}

std::int32_t AddStored(TKVRPageManager& PM, int Version) {
    TKVRPage* P = PM.AddPage(0, ptTableRecord);
    const std::int32_t No = P->PageNo();
    Store(PM, P, Version);
    return No;
}

std::string Stored(TKVRPageManager& PM, std::int32_t PageNo) {
    TKVRLentPage P(PM.GetPage(0, PageNo, false, ptTableRecord));
    return DataOf(P.Get());
}

// A new file holding Count committed pages at version 0; the pages' numbers.
std::vector<std::int32_t> CreateWithPages(TKVRDiskPageManager& PM, const std::string& Name,
                                          const TKVRPassword& Password, int Count) {
    PM.CreateFile(Name, Password, 8, 4096);
    std::vector<std::int32_t> Pages;
    for (int I = 0; I < Count; ++I) Pages.push_back(AddStored(PM, 0));
    PM.ApplyChanges(0);
    return Pages;
}

const TKVRPage* Pending(const TKVRPageManager& PM, std::int32_t PageNo) {
    return PM.FindSession(0)->DirtyPages.Find(PageNo);
}

// One writer process: transactions of varying sizes, every fourth one rolled back, each page stamped with
// Tag and its number at both ends of its data; the committed numbers go to Out. Exit code 0 on success.
int RunWriter(const std::string& Name, std::int32_t Tag, const std::string& Out, int StartFd) {
    char Go = 0;
    if (::read(StartFd, &Go, 1) != 1) return 2;
    try {
        platform::TSystemPolicy Policy;
        Policy.DatabaseLock = {20000, 1};  // the other writer's commits hold the lock for milliseconds
        platform::TScopedSystemPolicy Scope(Policy);
        std::vector<std::int32_t> Committed;
        {
            TKVRDiskPageManager PM;
            OpenAs(PM, Name, {}, true);
            for (int T = 0; T < 12; ++T) {
                std::vector<std::int32_t> Added;
                for (int K = 1 + (T * 13 + Tag * 7) % 37; K > 0; --K) {
                    TKVRPage* P = PM.AddPage(0, ptTableRecord);
                    const std::int32_t Stamp[2] = {Tag, P->PageNo()};
                    std::memcpy(P->GetData(), Stamp, sizeof Stamp);
                    std::memcpy(P->GetData() + P->GetDataSize() - sizeof Stamp, Stamp, sizeof Stamp);
                    Added.push_back(P->PageNo());
                    PM.PutPage(P);
                }
                if (T % 4 == 3) {
                    PM.CancelChanges(0);
                } else {
                    PM.ApplyChanges(0);
                    Committed.insert(Committed.end(), Added.begin(), Added.end());
                }
                // A shared file's pool would keep numbers in use that the other writer cannot take.
                if (PM.ReservedPageCount() != 0) return 3;
            }
            PM.CloseFile();
        }
        std::ofstream F(Out);
        for (const std::int32_t No : Committed) F << No << '\n';
        return F.good() ? 0 : 4;
    } catch (...) {
        return 5;
    }
}

}  // namespace

// Two processes adding pages to one file at once never get the same number, and once both are closed
// the maps hold exactly the committed pages: catches a pool taken without marking the maps under the
// lock, pages of a rollback or a closed pool left marked in use, or a committed page freed by a release.
TEST(KVRPagePool, TwoProcessesNeverGetTheSamePage) {
    TempDir D;
    const std::string Name = D.File("pool.kvr");
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(Name, {}, 8, 4096);
    }
    const std::int32_t Tags[] = {1, 2};
    std::string Outs[2];
    pid_t Pids[2];
    int Start[2];
    ASSERT_EQ(::pipe(Start), 0);
    for (int I = 0; I < 2; ++I) {
        Outs[I] = D.File("committed." + std::to_string(Tags[I]));
        Pids[I] = ::fork();
        ASSERT_GE(Pids[I], 0);
        if (Pids[I] == 0) ::_exit(RunWriter(Name, Tags[I], Outs[I], Start[0]));
    }
    ASSERT_EQ(::write(Start[1], "gg", 2), 2);  // both start together, so that their allocations overlap
    ::close(Start[0]);
    ::close(Start[1]);
    for (const pid_t Pid : Pids) {
        int Status = 0;
        ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
        ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "writer status " << Status;
    }

    std::map<std::int32_t, std::int32_t> Writer;  // committed page -> tag
    for (int I = 0; I < 2; ++I) {
        std::ifstream In(Outs[I]);
        std::int32_t No = 0;
        std::size_t Count = 0;
        while (In >> No) {
            ++Count;
            EXPECT_TRUE(Writer.emplace(No, Tags[I]).second) << "page " << No << " handed out twice";
        }
        EXPECT_GT(Count, 0u) << Tags[I];
    }

    TKVRDiskPageManager PM;
    OpenAs(PM, Name, {}, true);
    for (const auto& [No, Tag] : Writer) {
        TKVRLentPage P(PM.GetPage(0, No, false, ptTableRecord));
        const std::int32_t Want[2] = {Tag, No};
        std::int32_t Head[2], Tail[2];
        std::memcpy(Head, P->GetData(), sizeof Head);
        std::memcpy(Tail, P->GetData() + P->GetDataSize() - sizeof Tail, sizeof Tail);
        EXPECT_TRUE(std::memcmp(Head, Want, sizeof Want) == 0 && std::memcmp(Tail, Want, sizeof Want) == 0)
            << "page " << No << " holds tag " << Head[0] << " page " << Head[1] << ", written by " << Tag;
    }
    TKVRDatabaseFreeSpaceManager& Maps = *PM.FreeSpaceManager();
    for (std::int32_t No = 0; No < Maps.TotalPageCount(); ++No)
        EXPECT_EQ(Maps.IsPageUsed(No), Maps.IsMapPage(No) || Writer.count(No) > 0) << "page " << No;
}

// A transaction far past the resident bound: added pages wait at their own place in the file (enciphered
// when the file is), changed committed pages in the spill stream (never for an encrypted file), and the
// commit or rollback sees every last change. Catches a page stored in place written again or lost by the
// commit, stale content read back, plain content on disk, and numbers of a rollback left in use.
TEST(KVRPagePool, ATransactionPastTheResidentBound) {
    struct TCase {
        bool Encrypted, Commit, Shared;
    };
    for (const TCase C : {TCase{false, true, false}, TCase{false, true, true}, TCase{true, true, false},
                          TCase{true, true, true}, TCase{false, false, false}, TCase{false, false, true},
                          TCase{true, false, false}, TCase{true, false, true}}) {
        SCOPED_TRACE(std::string(C.Encrypted ? "encrypted" : "plain") + (C.Commit ? " commit" : " rollback") +
                     (C.Shared ? " shared" : " alone"));
        TempDir D;
        const std::string Name = D.File("big.kvr");
        const TKVRPassword Password = C.Encrypted ? TKVRPassword("pw", 1) : TKVRPassword();
        TProbeManager PM;
        const std::vector<std::int32_t> Old = CreateWithPages(PM, Name, Password, 4);
        if (C.Shared) {
            PM.CloseFile();
            OpenAs(PM, Name, Password, true);
        }
        PM.SetMaxResidentChanges(8);
        std::map<std::int32_t, int> Last;  // page -> version of its last change
        // The committed pages change first, so that they are the least recently used and leave memory.
        for (const std::int32_t No : Old) Store(PM, PM.GetPage(0, No, false, ptTableRecord), Last[No] = 1);
        std::vector<std::int32_t> Added;
        for (int I = 0; I < 200; ++I) Added.push_back(AddStored(PM, 1));
        for (const std::int32_t No : Added) Last[No] = 1;

        ASSERT_TRUE(Pending(PM, Added[0])->SpilledInPlace());
        EXPECT_EQ(Pending(PM, Old[0])->Spilled(), !C.Encrypted) << "an encrypted file's changes stay in memory";
        EXPECT_FALSE(Pending(PM, Old[0])->SpilledInPlace()) << "a committed page is never overwritten early";
        EXPECT_EQ(PM.StreamsMade > 0, !C.Encrypted);
        EXPECT_EQ(ReadAll(Name).find(Marker(Added[1], 1)) != std::string::npos, !C.Encrypted)
            << "a page stored in place is at its own place, enciphered when the file is";

        for (const std::int32_t No : {Added[0], Added[5], Added[17], Old[0], Old[2]}) {
            TKVRPage* P = PM.GetPage(0, No, false, ptTableRecord);
            EXPECT_EQ(DataOf(P), Content(No, 1)) << "page " << No << " comes back as the session left it";
            EXPECT_FALSE(P->JustRead()) << "page " << No << " is the session's change, not the store's copy";
            Store(PM, P, Last[No] = 2);
        }
        if (C.Commit) {
            PM.ApplyChanges(0);
        } else {
            PM.CancelChanges(0);
            if (C.Shared) {
                for (const std::int32_t No : Added) EXPECT_FALSE(PM.FreeSpaceManager()->IsPageUsed(No)) << No;
            } else {
                EXPECT_GE(PM.ReservedPageCount(), Added.size()) << "a file open alone keeps its pool";
            }
        }
        if (C.Shared) {
            EXPECT_EQ(PM.ReservedPageCount(), 0u);
        }
        EXPECT_EQ(PM.StreamsMade > 0, !C.Encrypted);
        PM.CloseFile();

        if (C.Encrypted) {
            const std::string Raw = ReadAll(Name);
            for (const auto& [No, V] : Last)
                for (int Version = 0; Version <= V; ++Version)
                    EXPECT_EQ(Raw.find(Marker(No, Version)), std::string::npos) << No << " v" << Version;
        }
        OpenAs(PM, Name, Password, C.Shared);
        for (const auto& [No, V] : Last) {
            const bool IsOld = std::count(Old.begin(), Old.end(), No) > 0;
            if (!C.Commit && !IsOld) {
                EXPECT_FALSE(PM.FreeSpaceManager()->IsPageUsed(No)) << "page " << No << " of the rollback";
                continue;
            }
            EXPECT_TRUE(PM.FreeSpaceManager()->IsPageUsed(No)) << No;
            EXPECT_EQ(Stored(PM, No), Content(No, C.Commit ? V : 0)) << "page " << No;
        }
    }
}

// A spilled change that cannot be read back is refused, never lent half read, and the session still rolls
// back cleanly: a page stored in place whose stored bytes were damaged (the cipher's check finds it), and
// a committed page whose spill stream fails, which fails the commit. Catches garbage handed out as the
// session's change, a page that loses its spilled state on the failed read, and a commit that goes on.
TEST(KVRPagePool, AFailedReadBackIsRefused) {
    for (const bool InPlace : {true, false}) {
        SCOPED_TRACE(InPlace ? "stored in place, encrypted" : "spill stream, plain");
        TempDir D;
        const std::string Name = D.File("damaged.kvr");
        const TKVRPassword Password = InPlace ? TKVRPassword("pw", 1) : TKVRPassword();
        TProbeManager PM;
        const std::vector<std::int32_t> Old = CreateWithPages(PM, Name, Password, 2);
        PM.CloseFile();
        OpenAs(PM, Name, Password, true);
        PM.SetMaxResidentChanges(2);
        Store(PM, PM.GetPage(0, Old[0], false, ptTableRecord), 1);
        std::vector<std::int32_t> Added;
        for (int I = 0; I < 8; ++I) Added.push_back(AddStored(PM, 1));
        const std::int32_t Victim = InPlace ? Added[0] : Old[0];
        ASSERT_TRUE(Pending(PM, Victim)->Spilled());

        if (InPlace) {
            const int Fd = ::open(Name.c_str(), O_RDWR);
            ASSERT_GE(Fd, 0);
            const off_t At = off_t(PM.GetPageOffset(Victim) + TKVRPageHeader::Size + 100);
            char B = 0;
            ASSERT_EQ(::pread(Fd, &B, 1, At), 1);
            B = char(B ^ 0x20);
            ASSERT_EQ(::pwrite(Fd, &B, 1, At), 1);
            ::close(Fd);
        } else {
            PM.FailReads = true;
        }
        EXPECT_EQ(CodeOf([&] { PM.GetPage(0, Victim, false, ptTableRecord); }), SpillReadFailed);
        EXPECT_TRUE(Pending(PM, Victim)->Spilled()) << "the change still waits where it was";
        EXPECT_EQ(PM.LentPageCount(), 0);
        if (!InPlace) {
            EXPECT_EQ(CodeOf([&] { PM.ApplyChanges(0); }), SpillReadFailed) << "the commit fails on the read-back";
        }
        PM.FailReads = false;

        EXPECT_EQ(CodeOf([&] { PM.CancelChanges(0); }), 0);
        EXPECT_EQ(PM.ReservedPageCount(), 0u);
        for (const std::int32_t No : Added) EXPECT_FALSE(PM.FreeSpaceManager()->IsPageUsed(No)) << No;
        for (const std::int32_t No : Old) EXPECT_EQ(Stored(PM, No), Content(No, 0)) << No;
    }
}

namespace {

// Pages in use that are not map pages, as a handle sees them.
std::int32_t UsedPages(TKVRDiskPageManager& PM) {
    std::int32_t Used = 0;
    const std::int32_t Total = PM.GetPageCount();
    for (std::int32_t P = 0; P < Total; ++P)
        if (!PM.FreeSpaceManager()->IsMapPage(P) && PM.FreeSpaceManager()->IsPageUsed(P)) ++Used;
    return Used;
}

// On a shared file the numbers a rollback gives back are free again for the other handles: after a rollback
// that could not have the database lock at once (another handle held it), at the next end of a commit or
// rollback; after an operation undone to its undo point, at once.
TEST(KVRPagePool, NumbersGivenBackReachTheOtherHandles) {
    TempDir D;
    const std::string Name = D.File("pool.kvr");
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(Name, {}, 8, 1024);
    }
    TKVRDiskPageManager A, B;
    OpenAs(A, Name, {}, true);
    OpenAs(B, Name, {}, true);
    const std::int32_t Before = UsedPages(B);

    for (int I = 0; I < 3; ++I) A.PutPage(A.AddPage(0, ptTableRecord));
    ASSERT_TRUE(B.LockDatabase());  // another handle's commit is running
    platform::TSystemPolicy Policy;
    Policy.DatabaseLock = {2, 0};
    Policy.Sleep = [](std::int32_t) {};
    {
        platform::TScopedSystemPolicy Scope(Policy);
        EXPECT_EQ(CodeOf([&] { A.CancelChanges(0); }), 0) << "the rollback itself succeeded";
    }
    B.UnlockDatabase();
    EXPECT_EQ(A.ReservedPageCount(), 3u) << "kept for the next try, not dropped";
    A.CancelChanges(0);
    EXPECT_EQ(A.ReservedPageCount(), 0u);
    EXPECT_EQ(UsedPages(B), Before);

    {
        TKVRPageOperation Op(A, 0);
        TKVRLentPage P(A.AddPage(0, ptTableRecord));
    }  // the operation fails and is undone
    EXPECT_EQ(A.ReservedPageCount(), 0u);
    EXPECT_EQ(UsedPages(B), Before);
    A.ApplyChanges(0);
    EXPECT_EQ(UsedPages(B), Before);
}

}  // namespace
