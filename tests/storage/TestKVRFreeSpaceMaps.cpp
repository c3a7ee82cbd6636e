#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "platform/Files.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using namespace disktest;

constexpr std::int64_t PagesOffset = 380;
constexpr std::size_t TotalPageCountAt = 30, LastUsedPageAt = 34, StateAt = 42;

std::int32_t I32(const std::string& B, std::size_t At) {
    std::uint32_t V = 0;
    for (int I = 3; I >= 0; --I) V = (V << 8) | std::uint8_t(B[At + std::size_t(I)]);
    return static_cast<std::int32_t>(V);
}

std::string ReadRange(const std::string& Name, std::int64_t At, std::size_t Count) {
    std::string B(Count, '\0');
    const int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return "";
    const ssize_t Got = ::pread(Fd, B.data(), Count, At);
    ::close(Fd);
    B.resize(Got < 0 ? 0 : std::size_t(Got));
    return B;
}

std::int64_t FileSize(const std::string& Name) {
    struct stat St;
    return ::stat(Name.c_str(), &St) == 0 ? St.st_size : -1;
}

// The whole file (read at once: the files here run to a few megabytes).
std::string ReadFile(const std::string& Name) {
    return ReadRange(Name, 0, std::size_t(std::max<std::int64_t>(FileSize(Name), 0)));
}

// Opens an existing file single-user, read-write; answers NeedsRepair.
bool Open(TKVRDiskPageManager& PM, const std::string& Name) {
    bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
    TKVRPassword Password;
    PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
    return NeedsRepair;
}

// The maps of a file as its bytes hold them.
class MapBytes {
public:
    MapBytes(std::string Bytes, std::int64_t PageSize, std::int64_t Extent)
        : FB(std::move(Bytes)), FPageSize(PageSize), FPerPFS(8 * (PageSize - 40)),
          FPerEAM(4 * (PageSize - 40) * Extent) {}

    std::int32_t Total() const { return I32(FB, TotalPageCountAt); }
    std::int32_t LastUsed() const { return I32(FB, LastUsedPageAt); }
    bool IsMap(std::int64_t P) const {
        return P % FPerPFS == 0 || P % FPerEAM == 0 || (P > 0 && (P - 1) % FPerPFS == 0 && (P - 1) % FPerEAM == 0);
    }
    int Type(std::int64_t P) const { return std::uint8_t(FB[std::size_t(PagesOffset + P * FPageSize + 8)]); }
    bool Bit(std::int64_t P) const {
        const std::int64_t PFS = P / FPerPFS * FPerPFS, I = P % FPerPFS;
        return (FB[std::size_t(PagesOffset + PFS * FPageSize + 40 + I / 8)] >> (I % 8)) & 1;
    }
    // The highest counted page the maps hold in use that is not a map page; -1 when none.
    std::int32_t HighestUsed() const {
        for (std::int64_t P = Total() - 1; P >= 0; --P)
            if (!IsMap(P) && Bit(P)) return std::int32_t(P);
        return -1;
    }
    // What is wrong with the maps below the page count; empty when nothing.
    std::string Fault() const {
        if (std::int64_t(FB.size()) < PagesOffset + std::int64_t{Total()} * FPageSize)
            return "pages missing from the file";
        if (LastUsed() < -1 || LastUsed() >= Total()) return "last used page " + std::to_string(LastUsed());
        for (std::int64_t P = 0; P < Total(); ++P) {
            if (!IsMap(P)) continue;
            const int Expected = P % FPerPFS == 0 ? 3 : 2;
            if (Type(P) != Expected) return "map page " + std::to_string(P) + " of type " + std::to_string(Type(P));
            if (!Bit(P)) return "map page " + std::to_string(P) + " marked free";
        }
        return "";
    }

private:
    std::string FB;
    std::int64_t FPageSize, FPerPFS, FPerEAM;
};

struct StartState {
    const char* Name;
    std::uint16_t PageSize, Extent;
    // Brings a new file into the state; Held receives the pages it leaves in use, in the order taken.
    std::function<void(TKVRDatabaseFreeSpaceManager&, std::vector<std::int32_t>&)> Prepare;
};

void TakeWhile(TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held, const std::function<bool()>& More) {
    while (More()) Held.push_back(F.AllocatePage());
}

// Frees the highest held pages until the file's tail is cut.
void FreeUntilCut(TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held) {
    std::sort(Held.begin(), Held.end());
    const std::int32_t Total = F.TotalPageCount();
    while (F.TotalPageCount() == Total) {
        F.FreePage(Held.back());
        Held.pop_back();
    }
}

// Takes pages until the next allocation grows the file over page Map (with E = 1, one page a step at first).
void TakeUntilGrowthCovers(TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held, std::int32_t Map) {
    TakeWhile(F, Held, [&] {
        return F.LastUsedPage() < F.TotalPageCount() - 1 || F.TotalPageCount() + F.GetGrowStep() <= Map;
    });
    ASSERT_LE(F.TotalPageCount(), Map);
}

const StartState States[] = {
    {"a new file", 1024, 8, [](auto&, auto&) {}},
    {"the next allocation grows the file", 4096, 8,
     [](TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held) {
         TakeWhile(F, Held, [&] { return Held.size() < 10 || F.LastUsedPage() < F.TotalPageCount() - 1; });
     }},
    {"the next allocation takes the last page", 4096, 8,
     [](TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held) {
         TakeWhile(F, Held, [&] { return Held.size() < 10 || F.LastUsedPage() != F.TotalPageCount() - 2; });
     }},
    // 512-byte pages and one page per extent: a lone EAM page at 1888, a PFS page at 3776 with the EAM
    // page 3777 beside it.
    {"the growth adds a lone EAM page", 512, 1,
     [](TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held) { TakeUntilGrowthCovers(F, Held, 1888); }},
    {"the growth adds a PFS page and its EAM page", 512, 1,
     [](TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held) { TakeUntilGrowthCovers(F, Held, 3776); }},
    {"right after a tail cut", 1024, 8,
     [](TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held) {
         TakeWhile(F, Held, [&] { return Held.size() < 80; });
         FreeUntilCut(F, Held);
     }},
    // The cut leaves the lone EAM page's bit set beyond the file's end.
    {"a growth over a cut map page", 512, 1,
     [](TKVRDatabaseFreeSpaceManager& F, std::vector<std::int32_t>& Held) {
         TakeWhile(F, Held, [&] { return F.LastUsedPage() < 1900; });
         while (F.TotalPageCount() > 1888) FreeUntilCut(F, Held);
         TakeUntilGrowthCovers(F, Held, 1888);
     }},
};

// Reopens a file an allocation left behind and uses it: AllocateFirst takes pages before releasing one
// held before the crash, else that release comes first and the last used page is searched for in the maps.
void UseAfterCrash(const std::string& Name, const StartState& S, std::vector<std::int32_t> Held, bool AllocateFirst) {
    SCOPED_TRACE(AllocateFirst ? "allocations first" : "a release first");
    TKVRDiskPageManager PM;
    ASSERT_FALSE(Open(PM, Name)) << "an allocation never marks the file for repair";
    TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
    std::set<std::int32_t> Live(Held.begin(), Held.end());
    auto Release = [&](std::int32_t P) {
        ASSERT_EQ(CodeOf([&] { F.FreePage(P); }), 0) << "page " << P;
        Live.erase(P);
        ASSERT_LT(F.LastUsedPage(), F.TotalPageCount());
    };
    if (!AllocateFirst && !Held.empty()) {
        Release(Held.back());
        Held.pop_back();
    }
    // Pages up to a growth of the file, and a few more.
    std::vector<std::int32_t> Taken;
    for (int Growths = 0; Growths < 1 || Taken.size() < 12;) {
        const std::int32_t Total = F.TotalPageCount();
        std::int32_t P = -1;
        ASSERT_EQ(CodeOf([&] { P = F.AllocatePage(); }), 0) << "allocation " << Taken.size();
        Growths += F.TotalPageCount() > Total;
        ASSERT_FALSE(F.IsMapPage(P)) << P;
        ASSERT_LT(P, F.TotalPageCount());
        ASSERT_TRUE(Live.insert(P).second) << "page " << P << " handed out twice";
        ASSERT_TRUE(F.IsPageUsed(P)) << P;
        Taken.push_back(P);
    }
    ASSERT_EQ(MapBytes(ReadFile(Name), S.PageSize, S.Extent).Fault(), "");
    for (std::size_t I = 0; I < Taken.size(); I += 2) Release(Taken[I]);
    for (std::size_t I = 1; I < Taken.size(); I += 2) Release(Taken[I]);
    if (AllocateFirst && !Held.empty()) Release(Held.back());

    const MapBytes After(ReadFile(Name), S.PageSize, S.Extent);
    EXPECT_EQ(After.Fault(), "");
    EXPECT_EQ(After.LastUsed(), After.HighestUsed()) << "the header's last used page is the maps' own";
    EXPECT_EQ(After.LastUsed(), F.LastUsedPage());
    for (const std::int32_t P : Live) EXPECT_TRUE(After.Bit(P)) << "held page " << P;
    PM.CloseFile();
    EXPECT_FALSE(Open(PM, Name));
    EXPECT_EQ(CodeOf([&] { PM.FreeSpaceManager()->AllocatePage(); }), 0);
}

// An allocation stopped by a crash at each of its writes in turn, from several states of the maps: the
// file left behind opens without a repair mark, and pages are taken and released in it without an error,
// none twice, the maps agreeing with the pages the header counts.
TEST(KVRFreeSpaceMaps, ACrashInsideAnAllocationLeavesSoundMaps) {
    for (const StartState& S : States) {
        SCOPED_TRACE(S.Name);
        TempDir Dir;
        const std::string Name = Dir.File("maps.kvr"), Copy = Dir.File("crashed.kvr");
        std::vector<std::int32_t> Held;
        {
            TKVRDiskPageManager PM;
            PM.CreateFile(Name, {}, S.Extent, S.PageSize);
            S.Prepare(*PM.FreeSpaceManager(), Held);
        }
        ASSERT_FALSE(HasFatalFailure());
        const std::string Start = ReadFile(Name);
        for (int K = 1;; ++K) {
            SCOPED_TRACE("crash at write " + std::to_string(K));
            ASSERT_LE(K, 12) << "an allocation writes a few pages and the header";
            WriteAll(Name, Start);
            bool Crashed = false;
            {
                FaultPlanGuard G;
                TKVRDiskPageManager PM;
                Open(PM, Name);
                platform::TFaultPlan Crash;
                Crash.CrashWriteAt = K;
                platform::SetFaultPlan(Crash);
                EXPECT_EQ(CodeOf([&] { PM.FreeSpaceManager()->AllocatePage(); }), 0);
                Crashed = platform::FaultCrashed();
                PM.CloseFile();
            }
            const std::string Left = ReadFile(Name);
            EXPECT_EQ(Left[StateAt], 2);
            for (const bool AllocateFirst : {true, false}) {
                WriteAll(Copy, Left);
                UseAfterCrash(Copy, S, Held, AllocateFirst);
                ASSERT_FALSE(HasFatalFailure());
            }
            if (!Crashed) break;
        }
    }
}

// ---- page counts near the largest one ------------------------------------------------------------------

void WriteAt(const std::string& Name, std::int64_t At, const std::string& Bytes) {
    const int Fd = ::open(Name.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(Fd, 0);
    EXPECT_EQ(::pwrite(Fd, Bytes.data(), Bytes.size(), At), ssize_t(Bytes.size()));
    ::close(Fd);
}

std::string LE32(std::int32_t V) {
    std::string B(4, '\0');
    for (int I = 0; I < 4; ++I) B[std::size_t(I)] = char(std::uint32_t(V) >> (8 * I));
    return B;
}

constexpr std::int32_t Largest = 2147483647;

// A new file of 512-byte pages (E = 8) whose header counts Total pages, LastUsed the last in use, held
// in a sparse file.
void MakeHugeFile(const std::string& Name, std::int32_t Total, std::int32_t LastUsed) {
    {
        TKVRDiskPageManager PM;
        PM.CreateFile(Name, {}, 8, 512);
    }
    WriteAt(Name, TotalPageCountAt, LE32(Total));
    WriteAt(Name, LastUsedPageAt, LE32(LastUsed));
    ASSERT_EQ(::truncate(Name.c_str(), PagesOffset + std::int64_t{Total} * 512), 0);
}

// A file whose header counts nearly the largest number of pages a page number can address: a growth
// that would pass it is refused with nothing written, however the sums fall.
TEST(KVRFreeSpaceMaps, NoGrowthPastTheLargestPageCount) {
    // A file of the largest count has no room left to grow into. (Below it, the step shrinks to the room
    // left; a file that must grow from no page in use would then write every map page of a 2^31-page file,
    // too much for a test.)
    for (const std::int32_t Total : {Largest}) {
        SCOPED_TRACE(Total);
        TempDir Dir;
        const std::string Name = Dir.File("huge.kvr");
        MakeHugeFile(Name, Total, -1);  // no page in use: the next allocation grows the file
        ASSERT_FALSE(HasFatalFailure());
        const std::int64_t Size = FileSize(Name);
        const std::string Head = ReadRange(Name, 0, std::size_t(PagesOffset) + 4 * 512);

        TKVRDiskPageManager PM;
        ASSERT_FALSE(Open(PM, Name));
        TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
        for (int Try = 0; Try < 2; ++Try) {
            std::string Message;
            EXPECT_EQ(CodeOf([&] { F.AllocatePage(); }, &Message), 37300);
            EXPECT_NE(Message.find("Database file cannot grow past 2147483647 pages"), std::string::npos) << Message;
            EXPECT_EQ(F.TotalPageCount(), Total);
            EXPECT_EQ(F.LastUsedPage(), -1);
        }
        EXPECT_EQ(FileSize(Name), Size);
        EXPECT_EQ(ReadRange(Name, 0, Head.size()), Head) << "nothing written";
        EXPECT_FALSE(F.IsPageUsed(Total - 1));
        EXPECT_FALSE(F.IsPageUsed(Largest));
    }
}

// The last map pages of a file of 2^31 - 1 pages (512-byte pages, E = 8: the last EAM page 2147471617
// beside PFS page 2147471616, the last PFS page 2147482944 counting 703 pages). A page near the end is
// taken and released; the bits the last PFS page holds past the page count never count as pages.
TEST(KVRFreeSpaceMaps, MapPagesNearTheLargestPageCount) {
    constexpr std::int32_t LowPFS = 2147471616, LastPFS = 2147482944;
    TempDir Dir;
    const std::string Name = Dir.File("huge.kvr");
    MakeHugeFile(Name, Largest, Largest - 2);
    ASSERT_FALSE(HasFatalFailure());
    auto WritePage = [&](std::int32_t PageNo, std::uint16_t Type, const std::string& Data) {
        WriteAt(Name, PagesOffset + std::int64_t{PageNo} * 512 + 8, std::string{char(Type), '\0'});
        WriteAt(Name, PagesOffset + std::int64_t{PageNo} * 512 + 40, Data);
    };
    WritePage(LowPFS, ptPFS, "\x03");  // the PFS page and its EAM page in use
    WritePage(LowPFS + 1, ptEAM, "");   // every extent empty
    // Its own bit, the last used page (bit 701), and every bit from page 2^31 - 1 on.
    std::string Last(472, '\0');
    Last[0] = 1;
    Last[701 / 8] = char(1 << (701 % 8));
    for (int Bit = 703; Bit < 472 * 8; ++Bit) Last[std::size_t(Bit / 8)] |= char(1 << (Bit % 8));
    WritePage(LastPFS, ptPFS, Last);

    TKVRDiskPageManager PM;
    ASSERT_FALSE(Open(PM, Name));
    TKVRDatabaseFreeSpaceManager& F = *PM.FreeSpaceManager();
    EXPECT_TRUE(F.IsMapPage(LastPFS));
    EXPECT_TRUE(F.IsMapPage(LowPFS + 1));
    EXPECT_FALSE(F.IsMapPage(Largest));
    std::int32_t Got = -1;
    ASSERT_EQ(CodeOf([&] { Got = F.AllocatePage(); }), 0);
    EXPECT_EQ(Got, LowPFS + 2);
    EXPECT_TRUE(F.IsPageUsed(Got));
    EXPECT_EQ(ReadRange(Name, PagesOffset + std::int64_t{LowPFS} * 512 + 40, 1), "\x07");
    EXPECT_EQ(ReadRange(Name, PagesOffset + std::int64_t{LowPFS + 1} * 512 + 40, 1), "\x01") << "extent partial";
    ASSERT_EQ(CodeOf([&] { F.FreePage(Got); }), 0);
    EXPECT_EQ(F.LastUsedPage(), Largest - 2);
    EXPECT_EQ(F.TotalPageCount(), Largest);
    EXPECT_FALSE(F.IsPageUsed(Got));
    EXPECT_TRUE(F.IsPageUsed(Largest - 2));
    EXPECT_FALSE(F.IsPageUsed(Largest - 1));
    PM.CloseFile();
    EXPECT_FALSE(Open(PM, Name)) << "the header still counts its pages";
    EXPECT_EQ(PM.GetHeader().LastUsedPage, Largest - 2);
}

}  // namespace
