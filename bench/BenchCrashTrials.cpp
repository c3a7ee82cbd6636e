// Random-kill crash trials by the hundred (the tests run a few: tests/storage/TestKVRDiskCrashTrials.cpp).
// Each trial puts a file of table T back as its base rows, forks a writer that commits seeded transactions
// of 1 .. 50 inserts, updates and deletes with notes of every size class (tests/storage/CrashTrialSupport.h),
// kills it with SIGKILL a random time after it connected, and opens the file afresh in the parent: the rows
// must be those after the last commit that returned or after the one that was running, the file unflagged,
// both indexes (PK and BYNAME) agreeing with the record count, and an insert then a commit must succeed.
//
// One line per kind of file (plain and encrypted, with and without flush, and a shared plain file):
//   trials      trials run
//   running     trials whose file holds the commit that was running when the writer died
//   flagged     files that opened with NeedsRepair
//   mismatch    files that did not open, or held neither of the two states
//   lost        rows of the last returned commit that such files lacked or held changed
//   index       files whose index walks, record count or count check disagreed
//   insert      files that refused the insert or its commit afterwards
//   writer      writers that stopped on an error of their own before they were killed
// The first few failures are printed after the table.
//
// Arguments (optional): trials per kind (300), the longest delay before the kill in milliseconds (80).

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "tests/storage/CrashTrialSupport.h"

namespace {

struct TTally {
    std::int64_t Trials = 0, Running = 0, Flagged = 0, Mismatch = 0, Lost = 0, Index = 0, Insert = 0, Writer = 0;
};

constexpr int MaxDetails = 12;

}  // namespace

int main(int Argc, char** Argv) {
    const std::int64_t Trials = Argc > 1 ? std::atoll(Argv[1]) : 300;
    const std::int64_t MaxDelayMs = Argc > 2 ? std::atoll(Argv[2]) : 80;
    const crashtrial::TKind Kinds[] = {{"plain, no flush", false, false, false},
                                       {"plain, flush", false, true, false},
                                       {"encrypted, no flush", true, false, false},
                                       {"encrypted, flush", true, true, false},
                                       {"shared plain, no flush", false, false, true}};
    char Folder[] = "/tmp/kvrcrashXXXXXX";
    if (::mkdtemp(Folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string Name = std::string(Folder) + "/crash.kvr";
    std::vector<std::string> Details;
    std::printf("%lld trials per kind, killed 0 .. %lld ms after the writer connected\n",
                static_cast<long long>(Trials), static_cast<long long>(MaxDelayMs));
    std::printf("%-24s %7s %8s %8s %9s %6s %6s %7s %7s\n", "kind", "trials", "running", "flagged", "mismatch", "lost",
                "index", "insert", "writer");
    int Failed = 0;
    try {
        std::mt19937_64 Random(20261213);
        for (const crashtrial::TKind& Kind : Kinds) {
            ::unlink(Name.c_str());
            ::unlink((Name + "-journal").c_str());
            const crashtrial::TModel Base = crashtrial::MakeBase(Name, Kind);
            std::string BaseBytes;
            if (std::FILE* F = std::fopen(Name.c_str(), "rb")) {
                char Buf[65536];
                for (std::size_t N; (N = std::fread(Buf, 1, sizeof Buf, F)) > 0;) BaseBytes.append(Buf, N);
                std::fclose(F);
            }
            TTally T;
            for (std::int64_t I = 1; I <= Trials; ++I) {
                const std::uint64_t Seed = Random();
                const std::int64_t Delay = std::int64_t(Random() % std::uint64_t(MaxDelayMs * 1000 + 1));
                const crashtrial::TTrialResult R =
                    crashtrial::RunTrial(Name, BaseBytes, Base, Kind, Seed, Delay, 1'000'000'000 + I);
                const crashtrial::TCheck& C = R.Check;
                ++T.Trials;
                T.Running += R.Running;
                T.Flagged += C.Flagged;
                const bool Mismatch = C.OpenCode != 0 || C.Matched < 0;
                T.Mismatch += Mismatch;
                T.Lost += Mismatch ? C.RowsLost : 0;
                T.Index += C.IndexesDisagree;
                T.Insert += C.InsertCode != 0;
                T.Writer += R.WriterCode != 0 || R.NeverReady;
                if ((Mismatch || C.Flagged || C.IndexesDisagree || C.InsertCode != 0 || R.WriterCode != 0 ||
                     R.NeverReady) &&
                    Details.size() < MaxDetails)
                    Details.push_back(std::string(Kind.Name) + ", seed " + std::to_string(Seed) + ", delay " +
                                      std::to_string(Delay) + " us, last commit " + std::to_string(R.Committed) +
                                      ", writer " + std::to_string(R.WriterCode) + ": flagged " +
                                      std::to_string(C.Flagged) + ", " + C.Detail);
            }
            std::printf("%-24s %7lld %8lld %8lld %9lld %6lld %6lld %7lld %7lld\n", Kind.Name,
                        static_cast<long long>(T.Trials), static_cast<long long>(T.Running),
                        static_cast<long long>(T.Flagged), static_cast<long long>(T.Mismatch),
                        static_cast<long long>(T.Lost), static_cast<long long>(T.Index),
                        static_cast<long long>(T.Insert), static_cast<long long>(T.Writer));
            std::fflush(stdout);
            Failed += T.Flagged + T.Mismatch + T.Index + T.Insert + T.Writer > 0;
        }
    } catch (const std::exception& E) {
        std::fprintf(stderr, "error: %s\n", E.what());
        Failed = 1;
    }
    for (const std::string& D : Details) std::printf("  %s\n", D.c_str());
    ::unlink(Name.c_str());
    ::unlink((Name + "-journal").c_str());
    ::rmdir(Folder);
    return Failed == 0 ? 0 : 1;
}
