// Disk page store throughput: 100,000 new 4096-byte pages written and committed in batches of 1,000, the
// file flushed, then every page read back through the page manager after the system's cache of the file was
// dropped (cold). Beside it, the same bytes written and read cold with plain 4096-byte pwrite/pread calls,
// as dd would move them. Prints pages/s for each. Optional argument: a cipher id to run encrypted.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/disk/KVRDiskPageManager.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t PageCount = 100000;
constexpr std::int32_t Batch = 1000;
constexpr std::uint16_t PageSize = 4096;

double PerSecond(std::int64_t N, Clock::duration D) { return double(N) / std::chrono::duration<double>(D).count(); }

void DropCache(const std::string& Name) {
    const int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return;
    ::fdatasync(Fd);
    ::posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(Fd);
}

}  // namespace

int main(int Argc, char** Argv) {
    char Dir[] = "/tmp/kvrbenchXXXXXX";
    if (!::mkdtemp(Dir)) return 1;
    const std::string Name = std::string(Dir) + "/bench.kvr";
    const std::string Raw = std::string(Dir) + "/raw.bin";
    TKVRPassword Password;
    if (Argc > 1) Password = TKVRPassword("bench password", TKVRCipherAlgorithm(std::atoi(Argv[1])));

    std::vector<std::int32_t> Pages;
    Pages.reserve(PageCount);
    const auto W0 = Clock::now();
    {
        TKVRDiskPageManager PM;
        PM.SetMaxCachedPages(1000);
        PM.CreateFile(Name, Password, 8, PageSize);
        for (std::int32_t I = 0; I < PageCount; I += Batch) {
            for (std::int32_t J = 0; J < Batch; ++J) {
                TKVRPage* P = PM.AddPage(0, ptTableRecord);
                std::memset(P->GetData(), (I + J) & 0xFF, std::size_t(P->GetDataSize()));
                Pages.push_back(P->PageNo());
                PM.PutPage(P);
            }
            PM.ApplyChanges(0);
        }
        PM.File().FlushFileBuffers();
    }
    const auto W1 = Clock::now();
    DropCache(Name);
    std::uint64_t Check = 0;
    const auto R0 = Clock::now();
    {
        TKVRDiskPageManager PM;
        PM.SetMaxCachedPages(1000);
        bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
        PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
        for (const std::int32_t No : Pages) {
            TKVRPage* P = PM.GetPage(0, No, false, ptTableRecord);
            Check += P->GetData()[7];
            PM.PutPage(P);
        }
    }
    const auto R1 = Clock::now();

    // The same bytes with plain calls.
    std::vector<std::uint8_t> Buf(PageSize, 0x5A);
    const auto D0 = Clock::now();
    int Fd = ::open(Raw.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
    for (std::int32_t I = 0; I < PageCount; ++I)
        if (::pwrite(Fd, Buf.data(), PageSize, off_t(I) * PageSize) != PageSize) return 1;
    ::fdatasync(Fd);
    ::close(Fd);
    const auto D1 = Clock::now();
    DropCache(Raw);
    const auto D2 = Clock::now();
    Fd = ::open(Raw.c_str(), O_RDONLY | O_CLOEXEC);
    for (std::int32_t I = 0; I < PageCount; ++I) {
        if (::pread(Fd, Buf.data(), PageSize, off_t(I) * PageSize) != PageSize) return 1;
        Check += Buf[7];
    }
    ::close(Fd);
    const auto D3 = Clock::now();

    std::printf("%-34s %14s %14s\n", "", "write pages/s", "cold read pages/s");
    std::printf("%-34s %14.0f %14.0f\n", Argc > 1 ? "page manager (encrypted)" : "page manager",
                PerSecond(PageCount, W1 - W0), PerSecond(PageCount, R1 - R0));
    std::printf("%-34s %14.0f %14.0f\n", "plain pwrite/pread (dd)", PerSecond(PageCount, D1 - D0),
                PerSecond(PageCount, D3 - D2));
    std::printf("(check %llu)\n", static_cast<unsigned long long>(Check));
    ::unlink(Name.c_str());
    ::unlink(Raw.c_str());
    ::rmdir(Dir);
    return 0;
}
