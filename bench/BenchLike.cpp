// Throughput of the LIKE matcher on row-sized texts, the test a filtered scan makes once per row, beside
// the plain library call that does the same job for the pattern's shape: memcmp of the start for abc%,
// memmem for %abc%, memcmp of the end for %abc, one memchr after the other for %a%b%c%. Each pattern runs
// 8-bit and UTF-16 (the references then work on the UTF-16 bytes), with and without case (ignoring case,
// the pattern is upper case against lower-case texts, so the hits stay the reference's). Prints
// nanoseconds per match of both sides and their ratio; the hit counts show both sides agree.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/foundation/KVRTypes.h"
#include "platform/CodePage.h"

namespace {

// A reference test on one row's bytes and the pattern's literal bytes.
using TReference = bool (*)(const char* Row, std::size_t RowBytes, const char* Lit, std::size_t LitBytes);

bool Prefix(const char* Row, std::size_t RowBytes, const char* Lit, std::size_t LitBytes) {
    return RowBytes >= LitBytes && std::memcmp(Row, Lit, LitBytes) == 0;
}

bool Contains(const char* Row, std::size_t RowBytes, const char* Lit, std::size_t LitBytes) {
    return ::memmem(Row, RowBytes, Lit, LitBytes) != nullptr;
}

bool Suffix(const char* Row, std::size_t RowBytes, const char* Lit, std::size_t LitBytes) {
    return RowBytes >= LitBytes && std::memcmp(Row + RowBytes - LitBytes, Lit, LitBytes) == 0;
}

// The literal's characters in order, each found by memchr after the one before; Unit is the character
// width, so that a UTF-16 character is found at an even offset.
bool InOrder(const char* Row, std::size_t RowBytes, const char* Lit, std::size_t LitBytes, std::size_t Unit) {
    const char* At = Row;
    const char* const End = Row + RowBytes;
    for (std::size_t I = 0; I < LitBytes; I += Unit) {
        for (;;) {
            At = static_cast<const char*>(std::memchr(At, Lit[I], static_cast<std::size_t>(End - At)));
            if (At == nullptr || At + Unit > End) return false;
            if ((At - Row) % Unit == 0 && std::memcmp(At, Lit + I, Unit) == 0) break;
            ++At;
        }
        At += Unit;
    }
    return true;
}

bool InOrder8(const char* Row, std::size_t RowBytes, const char* Lit, std::size_t LitBytes) {
    return InOrder(Row, RowBytes, Lit, LitBytes, 1);
}

bool InOrder16(const char* Row, std::size_t RowBytes, const char* Lit, std::size_t LitBytes) {
    return InOrder(Row, RowBytes, Lit, LitBytes, 2);
}

// Seconds of Rounds passes of Test over the rows' bytes (the best of Runs), the hits of the last pass in Hits;
// Test is a template argument so that its call is as direct as the engine's.
template <TReference Test, typename RowT>
double TimeReference(int Runs, int Rounds, const std::vector<RowT>& Rows, const RowT& Literal, long& Hits) {
    constexpr std::size_t Unit = sizeof(typename RowT::value_type);
    const char* const Lit = reinterpret_cast<const char*>(Literal.data());
    return bench::BestOf(Runs, [&] {
        Hits = 0;
        for (int R = 0; R < Rounds; ++R)
            for (const RowT& Row : Rows)
                Hits += Test(reinterpret_cast<const char*>(Row.data()), Row.size() * Unit, Lit, Literal.size() * Unit);
    });
}

enum class TReferenceKind { None, Prefix, Contains, Suffix, InOrder };

template <typename RowT>
double TimeReference(TReferenceKind Kind, int Runs, int Rounds, const std::vector<RowT>& Rows, const RowT& Literal,
                     long& Hits) {
    constexpr bool Wide = sizeof(typename RowT::value_type) == 2;
    switch (Kind) {
    case TReferenceKind::Prefix: return TimeReference<Prefix>(Runs, Rounds, Rows, Literal, Hits);
    case TReferenceKind::Contains: return TimeReference<Contains>(Runs, Rounds, Rows, Literal, Hits);
    case TReferenceKind::Suffix: return TimeReference<Suffix>(Runs, Rounds, Rows, Literal, Hits);
    case TReferenceKind::InOrder:
        return TimeReference<Wide ? InOrder16 : InOrder8>(Runs, Rounds, Rows, Literal, Hits);
    case TReferenceKind::None: break;
    }
    return 0;
}

struct TWorkload {
    const char* Pattern;
    const char* Literal;  // what the reference looks for
    const char* ReferenceName;
    TReferenceKind Reference;
};

}  // namespace

int main() {
    std::mt19937 Rng(7);
    const std::string Alphabet = "abcdefghij klmnopqrstuvwxyz";
    std::vector<std::string> Rows(20000);
    std::vector<std::u16string> WideRows(Rows.size());
    for (std::size_t I = 0; I < Rows.size(); ++I) {
        const std::size_t Length = 10 + Rng() % 60;
        for (std::size_t J = 0; J < Length; ++J) Rows[I] += Alphabet[Rng() % Alphabet.size()];
        WideRows[I] = platform::AnsiToWide(Rows[I]);
    }
    const int Rounds = 20, Runs = 9;
    const double Matches = double(Rows.size()) * Rounds;

    const std::vector<TWorkload> Workloads = {
        {"abc%", "abc", "memcmp start", TReferenceKind::Prefix},
        {"%abc%", "abc", "memmem", TReferenceKind::Contains},
        {"%abc", "abc", "memcmp end", TReferenceKind::Suffix},
        {"%a%b%c%", "abc", "memchr each", TReferenceKind::InOrder},
        {"%xyz", "xyz", "memcmp end", TReferenceKind::Suffix},
        {"a_c%x", "", "", TReferenceKind::None},
    };

    std::printf("%-30s %14s %14s %-13s %8s %9s %9s\n", "workload", "engine ns", "reference ns", "reference",
                "ratio", "hits", "ref hits");
    for (const TWorkload& W : Workloads) {
        for (const bool Wide : {false, true}) {
            for (const bool IgnoreCase : {false, true}) {
                std::string Pattern = W.Pattern;
                if (IgnoreCase)
                    for (char& C : Pattern) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
                const std::u16string WidePattern = platform::AnsiToWide(Pattern);
                const std::string_view Pattern8 = Pattern;
                const std::u16string_view Pattern16 = WidePattern;
                long Hits = 0, ReferenceHits = 0;
                const double Engine = bench::BestOf(Runs, [&] {
                    Hits = 0;
                    for (int R = 0; R < Rounds; ++R) {
                        if (Wide)
                            for (const std::u16string& Row : WideRows)
                                Hits += MatchLikePatternWide(Row, Pattern16, false, 0, IgnoreCase);
                        else
                            for (const std::string& Row : Rows)
                                Hits += MatchLikePattern(Row, Pattern8, false, 0, IgnoreCase);
                    }
                });
                const std::string Literal8 = W.Literal;
                const double Reference =
                    Wide ? TimeReference(W.Reference, Runs, Rounds, WideRows, platform::AnsiToWide(Literal8), ReferenceHits)
                         : TimeReference(W.Reference, Runs, Rounds, Rows, Literal8, ReferenceHits);
                const std::string Name =
                    Pattern + (Wide ? " UTF-16" : " 8-bit") + (IgnoreCase ? " ignoring case" : "");
                char RefNs[32] = "-", Ratio[32] = "-", RefHits[32] = "-";
                if (Reference > 0) {
                    std::snprintf(RefNs, sizeof RefNs, "%.2f", Reference * 1e9 / Matches);
                    std::snprintf(Ratio, sizeof Ratio, "%.2f", Engine / Reference);
                    std::snprintf(RefHits, sizeof RefHits, "%ld", ReferenceHits);
                }
                std::printf("%-30s %14.2f %14s %-13s %8s %9ld %9s\n", Name.c_str(), Engine * 1e9 / Matches, RefNs,
                            W.ReferenceName, Ratio, Hits, RefHits);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
