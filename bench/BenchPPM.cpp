// The PPM codec beside 7-Zip's PPMd (the `7z` command, one thread) at the same model order and memory:
// compression and decompression throughput in MB/s of plain data, the ratio engine / 7-Zip of the times,
// and the compressed sizes, on English-like text and on random bytes at levels 1, 5 and 9.
//
// The engine's time is the buffer interface (PPMCompressBuf / PPMDecompressBuf, model pool included).
// 7-Zip's time is one `7z a` (compression) or `7z t` (decompression, testing the archive) of the input
// file in a scratch folder, less the time the same command takes on an empty file: what remains still
// holds reading and writing the files and the archive format's own work, which is small beside several MB
// of model work. 7-Zip's size is the whole .7z archive (about 100 bytes of container above the stream).
// Every time is the best of Runs runs.
//
//   BenchPPM [file]   with a file: that file as one more input

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zlib.h>

#include "bench/BenchSupport.h"
#include "engine/foundation/KVRPPM.h"

namespace {

namespace fs = std::filesystem;

constexpr int Runs = 3;
constexpr std::size_t TextSize = 4u << 20;
constexpr std::size_t RandomSize = 1u << 20;

struct TLevel {
    int Level, Order, MemoryMB;  // the codec's level and the model it stands for
};
constexpr TLevel Levels[] = {{1, 2, 2}, {5, 7, 22}, {9, 16, 100}};

std::string ReadFile(const fs::path& Path) {
    std::ifstream F(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(F)), std::istreambuf_iterator<char>());
}

std::string Gunzip(const std::string& Gz) {
    z_stream Z{};
    std::string Out;
    if (inflateInit2(&Z, 16 + MAX_WBITS) != Z_OK) return Out;
    Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Gz.data()));
    Z.avail_in = static_cast<uInt>(Gz.size());
    char Buf[1 << 16];
    int Rc = Z_OK;
    while (Rc == Z_OK) {
        Z.next_out = reinterpret_cast<Bytef*>(Buf);
        Z.avail_out = sizeof Buf;
        Rc = inflate(&Z, Z_NO_FLUSH);
        Out.append(Buf, sizeof Buf - Z.avail_out);
    }
    inflateEnd(&Z);
    return Rc == Z_STREAM_END ? Out : std::string();
}

// Size bytes of English-like text that repeats no long stretch: a random walk over the words of the test
// sample tests/data/ppm/text_1m.txt.gz (1 MB), each word followed by one of the words that follow it
// somewhere in the sample (punctuation and line breaks travel with their words).
std::string MarkovText(std::size_t Size) {
    const fs::path Sample = fs::path(__FILE__).parent_path().parent_path() / "tests/data/ppm/text_1m.txt.gz";
    const std::string Text = Gunzip(ReadFile(Sample));
    if (Text.empty()) throw std::runtime_error("cannot read " + Sample.string());
    std::vector<std::string> Words;
    std::unordered_map<std::string, std::uint32_t> Ids;
    std::vector<std::uint32_t> Sequence;
    for (std::size_t Pos = 0; Pos < Text.size();) {
        std::size_t End = Text.find(' ', Pos);
        if (End == std::string::npos) End = Text.size();
        auto [It, New] = Ids.try_emplace(Text.substr(Pos, End - Pos), static_cast<std::uint32_t>(Words.size()));
        if (New) Words.push_back(It->first);
        Sequence.push_back(It->second);
        Pos = End + 1;
    }
    std::vector<std::vector<std::uint32_t>> Followers(Words.size());
    for (std::size_t I = 0; I + 1 < Sequence.size(); I++) Followers[Sequence[I]].push_back(Sequence[I + 1]);
    std::mt19937 Rng(1);
    std::string Out;
    Out.reserve(Size + 64);
    for (std::uint32_t W = Sequence[0]; Out.size() < Size;) {
        Out += Words[W];
        Out += ' ';
        const auto& Next = Followers[W];
        W = Next.empty() ? Sequence[0] : Next[Rng() % Next.size()];
    }
    Out.resize(Size);
    return Out;
}

std::string RandomBytes(std::size_t Size) {
    std::mt19937 Rng(2);
    std::string Out(Size, '\0');
    for (char& C : Out) C = static_cast<char>(Rng() >> 24);
    return Out;
}

// Runs a shell command with its output thrown away; throws when it fails.
void Shell(const std::string& Command) {
    const int Status = std::system((Command + " >/dev/null 2>&1").c_str());
    if (Status == -1 || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        throw std::runtime_error("command failed: " + Command);
}

struct TSide {
    double CompressSeconds = 0, DecompressSeconds = 0;
    std::uint64_t Size = 0;
};

// A buffer of the general heap as the codec's buffer routines hand it out, with its size.
struct THeapBuffer {
    void* Data = nullptr;
    std::int32_t Size = 0;

    THeapBuffer() = default;
    THeapBuffer(const THeapBuffer&) = delete;
    THeapBuffer& operator=(const THeapBuffer&) = delete;
    ~THeapBuffer() { std::free(Data); }
    void Reset(std::int32_t NewSize) {
        std::free(Data);
        Data = nullptr;
        Size = NewSize;
    }
};

TSide RunEngine(const std::string& In, int Level) {
    const auto InSize = static_cast<std::int32_t>(In.size());
    THeapBuffer Packed, Plain;
    TSide R;
    R.CompressSeconds = bench::BestOf(
        Runs, [&] { Packed.Reset(0); },
        [&] { PPMCompressBuf(In.data(), InSize, Packed.Data, Level, Packed.Size); });
    R.DecompressSeconds = bench::BestOf(
        Runs, [&] { Plain.Reset(InSize); },
        [&] { PPMDecompressBuf(Packed.Data, Packed.Size, Plain.Data, Plain.Size); });
    R.Size = static_cast<std::uint64_t>(Packed.Size);
    if (Plain.Size != InSize || std::memcmp(Plain.Data, In.data(), In.size()) != 0)
        throw std::runtime_error("the engine's round trip differs");
    return R;
}

// 7-Zip's figures in the scratch folder Dir, for the input file Name there.
class TSevenZip {
public:
    explicit TSevenZip(fs::path Dir) : FDir(std::move(Dir)) {}

    TSide Run(const std::string& Name, const TLevel& L) const {
        const std::string Archive = (FDir / "out.7z").string();
        const std::string Add = "7z a -t7z -m0=PPMd:o=" + std::to_string(L.Order) + ":mem=" +
                                std::to_string(L.MemoryMB) + "m -mmt=1 " + Archive + " " + (FDir / Name).string();
        const std::string Test = "7z t " + Archive;
        TSide R;
        R.CompressSeconds = bench::BestOf(Runs, [&] { fs::remove(Archive); }, [&] { Shell(Add); });
        R.Size = fs::file_size(Archive);
        R.DecompressSeconds = bench::BestOf(Runs, [&] { Shell(Test); });
        return R;
    }
    // The same commands on an empty file: process start and container.
    TSide Overhead(const TLevel& L) const {
        std::ofstream(FDir / "empty").flush();
        return Run("empty", L);
    }

private:
    fs::path FDir;
};

void PrintRow(const char* Name, const TLevel& L, std::size_t InSize, const TSide& E, const TSide& Z,
              const TSide& Zero) {
    const double MB = static_cast<double>(InSize) / 1048576.0;
    const double ZC = std::max(Z.CompressSeconds - Zero.CompressSeconds, 1e-6);
    const double ZD = std::max(Z.DecompressSeconds - Zero.DecompressSeconds, 1e-6);
    std::printf("%-8s %5d %3d/%-4d %9zu | %8.2f %8.2f %6.2f | %8.2f %8.2f %6.2f | %10llu %10llu\n", Name, L.Level,
                L.Order, L.MemoryMB, InSize, MB / E.CompressSeconds, MB / ZC, E.CompressSeconds / ZC,
                MB / E.DecompressSeconds, MB / ZD, E.DecompressSeconds / ZD, static_cast<unsigned long long>(E.Size),
                static_cast<unsigned long long>(Z.Size));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
    std::vector<std::pair<std::string, std::string>> Inputs = {{"text", MarkovText(TextSize)},
                                                               {"random", RandomBytes(RandomSize)}};
    if (argc > 1) Inputs.emplace_back(fs::path(argv[1]).filename().string(), ReadFile(argv[1]));

    char Template[] = "/tmp/kvrbenchppmXXXXXX";
    if (!::mkdtemp(Template)) throw std::runtime_error("mkdtemp failed");
    const fs::path Dir = Template;
    const TSevenZip SevenZip(Dir);

    std::printf("PPM codec (variant G) beside 7-Zip's PPMd (variant H, `7z -mmt=1`) at the same order and memory.\n"
                "MB/s of plain data, best of %d runs; ratio = engine time / 7-Zip time (below 1: the engine is "
                "faster).\n7-Zip's times are those of its `7z a` / `7z t` process less the same command on an "
                "empty file\n(process start); they still hold its file reading and writing and its container. "
                "Sizes in bytes;\n7-Zip's is the whole .7z archive.\n\n",
                Runs);
    std::printf("%-8s %5s %8s %9s | %8s %8s %6s | %8s %8s %6s | %10s %10s\n", "input", "level", "ord/MB", "bytes",
                "comp", "7z comp", "ratio", "decomp", "7z dec", "ratio", "size", "7z size");
    for (const auto& [Name, In] : Inputs) {
        if (In.empty()) continue;
        std::ofstream(Dir / "in", std::ios::binary).write(In.data(), static_cast<std::streamsize>(In.size()));
        for (const TLevel& L : Levels) {
            const TSide Engine = RunEngine(In, L.Level);
            const TSide Reference = SevenZip.Run("in", L);
            PrintRow(Name.c_str(), L, In.size(), Engine, Reference, SevenZip.Overhead(L));
        }
    }
    fs::remove_all(Dir);
    return 0;
} catch (const std::exception& E) {
    std::fprintf(stderr, "BenchPPM: %s\n", E.what());
    return 1;
}
