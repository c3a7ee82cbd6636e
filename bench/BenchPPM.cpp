// The PPM codec beside 7-Zip's PPMd (the `7z` command, one thread) at the same model order and memory:
// compression and decompression throughput in MB/s of plain data, the ratio engine / 7-Zip of the times,
// and the compressed sizes, on English-like text and on random bytes at levels 1, 5 and 9.
//
// The engine's time is the buffer interface (PPMCompressBuf / PPMDecompressBuf, model pool included).
// 7-Zip's time is one `7z a` (compression) or `7z t` (decompression, testing the archive) of the input
// file in a scratch folder, less the time the same command takes on an empty file: what remains still
// holds reading and writing the files and the archive format's own work, which is small beside several MB
// of model work. 7-Zip's size is the whole .7z archive (about 100 bytes of container above the stream).
// Every time is the best of Runs runs, the runs of both sides taken in turn.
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
#include <functional>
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

constexpr int Runs = 5;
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

enum { Compress, Decompress };

// The best times in seconds (compression, decompression) of the engine, of 7-Zip on the input and of 7-Zip
// on an empty file, and the compressed sizes.
struct TResult {
    double Engine[2] = {}, SevenZip[2] = {}, Empty[2] = {};
    std::uint64_t EngineSize = 0, SevenZipSize = 0;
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

// Every run takes each of the six measurements once, in turn, so that a busy spell of the machine weighs
// on both sides alike. Dir holds the input as the file "in" and an empty file "empty".
TResult Measure(const std::string& In, const TLevel& L, const fs::path& Dir) {
    const auto InSize = static_cast<std::int32_t>(In.size());
    const std::string Archive = (Dir / "in.7z").string(), EmptyArchive = (Dir / "empty.7z").string();
    const std::string Add = "7z a -t7z -m0=PPMd:o=" + std::to_string(L.Order) + ":mem=" +
                            std::to_string(L.MemoryMB) + "m -mmt=1 ";
    THeapBuffer Packed, Plain;
    TResult R;
    struct TStep {
        double* Best;
        std::function<void()> Prepare, Work;
    };
    const TStep Steps[] = {
        {&R.Engine[Compress], [&] { Packed.Reset(0); },
         [&] { PPMCompressBuf(In.data(), InSize, Packed.Data, L.Level, Packed.Size); }},
        {&R.SevenZip[Compress], [&] { fs::remove(Archive); }, [&] { Shell(Add + Archive + " " + (Dir / "in").string()); }},
        {&R.Empty[Compress], [&] { fs::remove(EmptyArchive); },
         [&] { Shell(Add + EmptyArchive + " " + (Dir / "empty").string()); }},
        {&R.Engine[Decompress], [&] { Plain.Reset(InSize); },
         [&] { PPMDecompressBuf(Packed.Data, Packed.Size, Plain.Data, Plain.Size); }},
        {&R.SevenZip[Decompress], [] {}, [&] { Shell("7z t " + Archive); }},
        {&R.Empty[Decompress], [] {}, [&] { Shell("7z t " + EmptyArchive); }},
    };
    for (int Run = 0; Run < Runs; Run++)
        for (const TStep& Step : Steps) {
            Step.Prepare();
            const double Seconds = bench::TimeOnce(Step.Work);
            if (Run == 0 || Seconds < *Step.Best) *Step.Best = Seconds;
        }
    if (Plain.Size != InSize || std::memcmp(Plain.Data, In.data(), In.size()) != 0)
        throw std::runtime_error("the engine's round trip differs");
    R.EngineSize = static_cast<std::uint64_t>(Packed.Size);
    R.SevenZipSize = fs::file_size(Archive);
    return R;
}

void PrintRow(const char* Name, const TLevel& L, std::size_t InSize, const TResult& R) {
    const double MB = static_cast<double>(InSize) / 1048576.0;
    std::printf("%-8s %5d %3d/%-4d %9zu", Name, L.Level, L.Order, L.MemoryMB, InSize);
    for (int Op : {Compress, Decompress}) {
        const double SevenZip = std::max(R.SevenZip[Op] - R.Empty[Op], 1e-6);
        std::printf(" | %8.2f %8.2f %6.2f", MB / R.Engine[Op], MB / SevenZip, R.Engine[Op] / SevenZip);
    }
    std::printf(" | %10llu %10llu\n", static_cast<unsigned long long>(R.EngineSize),
                static_cast<unsigned long long>(R.SevenZipSize));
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
    std::ofstream(Dir / "empty").flush();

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
        for (const TLevel& L : Levels) PrintRow(Name.c_str(), L, In.size(), Measure(In, L, Dir));
    }
    fs::remove_all(Dir);
    return 0;
} catch (const std::exception& E) {
    std::fprintf(stderr, "BenchPPM: %s\n", E.what());
    return 1;
}
