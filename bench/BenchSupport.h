#pragma once
// What the side-by-side benchmarks share: timing a workload (the best of a few runs), and a table of one
// line per workload: its name, the engine's time, the reference's time (SQLite or plain system calls) and
// the ratio engine / reference, with the time per item of each side when the item count is given.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace bench {

// A new folder under /tmp for one run's database files (named Prefix and six random characters); removed
// with everything in it when it goes.
class TRunFolder {
public:
    explicit TRunFolder(const char* Prefix) {
        std::string Template = std::string("/tmp/") + Prefix + "XXXXXX";
        if (!::mkdtemp(Template.data())) throw std::runtime_error("no folder under /tmp");
        FPath = Template;
    }
    ~TRunFolder() {
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }
    TRunFolder(const TRunFolder&) = delete;
    TRunFolder& operator=(const TRunFolder&) = delete;

    std::string File(std::string_view Name) const { return (FPath / Name).string(); }

private:
    std::filesystem::path FPath;
};

using Clock = std::chrono::steady_clock;

// Seconds one call of Work takes.
template <class Work>
double TimeOnce(Work&& W) {
    const auto T0 = Clock::now();
    W();
    return std::chrono::duration<double>(Clock::now() - T0).count();
}

// The shortest of Runs timed calls of Work, each after an untimed call of Prepare (which may, for
// instance, remove the file the last run wrote).
template <class Prepare, class Work>
double BestOf(int Runs, Prepare&& P, Work&& W) {
    double Best = 0;
    for (int I = 0; I < Runs; ++I) {
        P();
        const double T = TimeOnce(W);
        Best = I == 0 ? T : std::min(Best, T);
    }
    return Best;
}

template <class Work>
double BestOf(int Runs, Work&& W) {
    return BestOf(Runs, [] {}, std::forward<Work>(W));
}

// Nanoseconds one call of Fn(I) takes, over Rounds calls after Rounds / 10 untimed warm-up calls.
template <class Fn>
double NanosPerOp(int Rounds, Fn&& F) {
    for (int I = 0; I < Rounds / 10; ++I) F(I);
    const auto T0 = Clock::now();
    for (int I = 0; I < Rounds; ++I) F(I);
    return std::chrono::duration<double, std::nano>(Clock::now() - T0).count() / Rounds;
}

// A table comparing the engine with one reference. The title line names both sides and the durability each
// uses; the column line follows it.
class TSideBySide {
public:
    TSideBySide(std::string Engine, std::string Reference, std::string Item = "op")
        : FEngine(std::move(Engine)), FReference(std::move(Reference)), FItem(std::move(Item)) {}

    void PrintHeader(const std::string& EngineDurability, const std::string& ReferenceDurability) const {
        std::printf("\n%s: %s\n%s: %s\n", FEngine.c_str(), EngineDurability.c_str(), FReference.c_str(),
                    ReferenceDurability.c_str());
        const std::string PerItem = "\u00b5s/" + FItem;
        std::printf("%s %s %s %s %s %s\n", Pad("workload", NameWidth, false).c_str(),
                    Pad(FEngine + " ms", TimeWidth).c_str(), Pad(PerItem, TimeWidth).c_str(),
                    Pad(FReference + " ms", TimeWidth).c_str(), Pad(PerItem, TimeWidth).c_str(),
                    Pad(FEngine + "/" + FReference, RatioWidth).c_str());
    }

    // One workload; Items > 0 adds the time per item of each side.
    void PrintLine(const std::string& Name, double EngineSeconds, double ReferenceSeconds, std::int64_t Items = 0) const {
        std::printf("%s %s %s %s %s %s\n", Pad(Name, NameWidth, false).c_str(),
                    Pad(Fixed(EngineSeconds * 1e3, 2), TimeWidth).c_str(),
                    Pad(Items > 0 ? Fixed(EngineSeconds * 1e6 / double(Items), 2) : "", TimeWidth).c_str(),
                    Pad(Fixed(ReferenceSeconds * 1e3, 2), TimeWidth).c_str(),
                    Pad(Items > 0 ? Fixed(ReferenceSeconds * 1e6 / double(Items), 2) : "", TimeWidth).c_str(),
                    Pad(ReferenceSeconds > 0 ? Fixed(EngineSeconds / ReferenceSeconds, 2) : "-", RatioWidth).c_str());
        std::fflush(stdout);
    }

private:
    static constexpr std::size_t NameWidth = 30, TimeWidth = 12, RatioWidth = 16;

    static std::string Fixed(double Value, int Decimals) {
        char Buf[64];
        std::snprintf(Buf, sizeof Buf, "%.*f", Decimals, Value);
        return Buf;
    }

    // Pads Text to Width characters (UTF-8 continuation bytes take no column), on the left by default.
    static std::string Pad(const std::string& Text, std::size_t Width, bool Right = true) {
        const std::size_t Columns = std::size_t(std::count_if(Text.begin(), Text.end(), [](char C) {
            return (static_cast<unsigned char>(C) & 0xC0) != 0x80;
        }));
        const std::string Fill(Columns < Width ? Width - Columns : 0, ' ');
        return Right ? Fill + Text : Text + Fill;
    }

    std::string FEngine, FReference, FItem;
};

// A 64-bit finaliser: spreads every input bit over the result (for checksums of what was read).
inline std::uint64_t Mix(std::uint64_t X) {
    X ^= X >> 33;
    X *= 0xff51afd7ed558ccdULL;
    X ^= X >> 33;
    X *= 0xc4ceb9fe1a85ec53ULL;
    return X ^ (X >> 33);
}

// What one side read: the number of rows and the sum of their hashes, so that both sides of a workload can
// be shown to have read the same values.
struct TSum {
    std::uint64_t Hash = 0;
    std::int64_t Rows = 0;

    void Add(std::uint64_t H) {
        Hash += H;
        ++Rows;
    }
    bool operator==(const TSum&) const = default;
};

inline std::string Text(const TSum& S) {
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%lld rows, %016llx", static_cast<long long>(S.Rows),
                  static_cast<unsigned long long>(S.Hash));
    return Buf;
}

// Folds Size bytes of Data into H (FNV-1a steps) and mixes in the size: the hash of a text value.
inline std::uint64_t TextHash(std::uint64_t H, const char* Data, std::size_t Size) {
    for (std::size_t I = 0; I < Size; ++I) H = (H ^ std::uint8_t(Data[I])) * 0x100000001B3ULL;
    return Mix(H ^ Size);
}

// Throws std::runtime_error naming What unless the engine and SQLite both read what was Expected.
inline void Check(const std::string& What, const TSum& Expected, const TSum& Engine, const TSum& Sqlite) {
    if (Engine == Expected && Sqlite == Expected) return;
    throw std::runtime_error(What + ": expected " + Text(Expected) + ", the engine read " + Text(Engine) +
                             ", SQLite read " + Text(Sqlite));
}

}  // namespace bench
