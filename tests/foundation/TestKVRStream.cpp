#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRStream.h"
#include "platform/TempFiles.h"
#include "tests/foundation/KVRTestSupport.h"

namespace {

// A fresh temporary folder for one test; the engine's temporary files go there while it lives.
class TempFolder {
public:
    TempFolder() {
        const char* Env = std::getenv("TMPDIR");
        std::string Pattern = std::string(Env && *Env ? Env : "/tmp") + "/kvrstreamtestXXXXXX";
        std::vector<char> Buf(Pattern.begin(), Pattern.end());
        Buf.push_back('\0');
        Path = mkdtemp(Buf.data());
        platform::SetTempPathSource([P = Path] { return P; });
    }
    ~TempFolder() {
        platform::SetTempPathSource({});
        for (const std::string& N : Entries()) ::unlink((Path + "/" + N).c_str());
        ::rmdir(Path.c_str());
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> Names;
        if (DIR* D = ::opendir(Path.c_str())) {
            while (dirent* E = ::readdir(D))
                if (std::strcmp(E->d_name, ".") && std::strcmp(E->d_name, "..")) Names.push_back(E->d_name);
            ::closedir(D);
        }
        return Names;
    }
    std::string Path;
};

// The targets of the open descriptors of process Pid that lie in Folder.
std::vector<std::string> OpenFilesIn(pid_t Pid, const std::string& Folder) {
    std::vector<std::string> Found;
    const std::string FdDir = "/proc/" + std::to_string(Pid) + "/fd";
    if (DIR* D = ::opendir(FdDir.c_str())) {
        while (dirent* E = ::readdir(D)) {
            char Target[4096];
            const ssize_t N = ::readlink((FdDir + "/" + E->d_name).c_str(), Target, sizeof Target - 1);
            if (N <= 0) continue;
            const std::string T(Target, static_cast<std::size_t>(N));
            if (T.rfind(Folder + "/", 0) == 0) Found.push_back(T);
        }
        ::closedir(D);
    }
    return Found;
}

std::vector<std::uint8_t> Pattern(std::size_t N, std::uint32_t Seed) {
    std::vector<std::uint8_t> V(N);
    std::mt19937 Rng(Seed);
    for (auto& B : V) B = static_cast<std::uint8_t>(Rng());
    return V;
}

std::vector<std::uint8_t> Content(TKVRStream& S) {
    const std::int64_t Keep = S.GetPosition();
    std::vector<std::uint8_t> V(static_cast<std::size_t>(S.GetSize()));
    S.SetPosition(0);
    if (!V.empty()) {
        EXPECT_EQ(S.Read(V.data(), static_cast<std::int32_t>(V.size())), static_cast<std::int32_t>(V.size()));
    }
    S.SetPosition(Keep);
    return V;
}

// ---- memory stream ----------------------------------------------------------------------------------------

// Growth reallocates the block; an overrun the allocator finds on the way raises its 30014 and leaves an
// empty stream, never a size over a block that is gone.
TEST(KVRMemoryStream, AnOverrunFoundByGrowthLeavesAnEmptyStream) {
    if (!KVRMemoryLayout::Guarded) GTEST_SKIP() << "no tail guard in the pass-through build";
    const std::uint8_t Data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    TKVRMemoryStream S;
    ASSERT_EQ(S.Write(Data, 10), 10);
    ASSERT_EQ(S.Capacity(), 10);
    S.Memory()[10] = 0;  // one byte past the block: its tail guard
    EXPECT_EQ(CodeOf([&] { S.Write(Data, 1); }), errReallocFailed);
    EXPECT_EQ(S.Memory(), nullptr);
    EXPECT_EQ(S.GetSize(), 0);
    EXPECT_EQ(S.GetPosition(), 0);
    std::uint8_t Out[4];
    EXPECT_EQ(S.Read(Out, 4), 0);
    EXPECT_EQ(S.Write(Data, 3), 3);  // usable again
    EXPECT_EQ(Content(S), std::vector<std::uint8_t>(Data, Data + 3));
}

TEST(KVRMemoryStream, GrowthTable) {
    struct Case {
        const char* Name;
        std::int32_t InitialCapacity;
        std::int64_t WriteAt;
        std::int32_t Count;
        std::int32_t Size, Capacity;
    };
    const Case Cases[] = {
        {"capacity 0: exact block", 0, 20, 10, 30, 30},
        {"capacity 16: doubled", 16, 20, 10, 30, 60},
        {"inside the capacity", 64, 0, 10, 10, 64},
    };
    const std::uint8_t Data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Case& C : Cases) {
        TKVRMemoryStream S(nullptr, C.InitialCapacity);
        S.Seek(C.WriteAt, soFromBeginning);
        EXPECT_EQ(S.Write(Data, C.Count), C.Count) << C.Name;
        EXPECT_EQ(S.GetSize(), C.Size) << C.Name;
        EXPECT_EQ(S.Capacity(), C.Capacity) << C.Name;
        const auto V = Content(S);
        for (std::int64_t i = 0; i < C.WriteAt; ++i) EXPECT_EQ(V[static_cast<std::size_t>(i)], 0) << C.Name << " gap " << i;
    }
    TKVRMemoryStream S;
    S.Seek(20, soFromBeginning);
    S.Write(Data, 10);
    S.Write(Data, 1);
    EXPECT_EQ(S.GetSize(), 31);
    EXPECT_EQ(S.Capacity(), 62);
    S.SetSize(100);
    const auto Grown = Content(S);
    EXPECT_EQ(std::vector<std::uint8_t>(Grown.begin() + 31, Grown.end()), std::vector<std::uint8_t>(69, 0))
        << "SetSize growth reads as zeros";
    S.SetSize(0);
    EXPECT_EQ(S.Memory(), nullptr);
    EXPECT_EQ(S.GetPosition(), 0) << "position cut back to the size";
    S.Write(Data, 3);
    EXPECT_EQ(S.Capacity(), 3) << "a block of exactly the needed size after SetSize(0)";
}

TEST(KVRMemoryStream, ReadsAndRefusals) {
    TKVRMemoryStream S;
    const std::uint8_t Data[4] = {1, 2, 3, 4};
    S.Write(Data, 4);
    std::uint8_t Out[8] = {};
    EXPECT_EQ(S.Read(Out, 4), 0) << "at the end";
    S.Seek(10, soFromBeginning);
    EXPECT_EQ(S.Read(Out, 4), 0) << "past the end";
    S.Seek(2, soFromBeginning);
    EXPECT_EQ(S.Read(Out, 8), 2);
    EXPECT_EQ(S.Read(Out, -1), 0);

    // A negative position neither writes nor reads.
    S.Seek(-10, soFromBeginning);
    EXPECT_EQ(S.GetPosition(), -10);
    EXPECT_EQ(S.Write(Data, 4), 0);
    EXPECT_EQ(S.Read(Out, 4), 0);
    EXPECT_EQ(S.GetSize(), 4);
    EXPECT_EQ(Content(S), std::vector<std::uint8_t>(Data, Data + 4));

    std::string Text;
    EXPECT_EQ(CodeOf([&] { S.SetSize(-1); }, &Text), errMemoryStreamSizeInvalid);
    EXPECT_EQ(Text, "Invalid memory stream size = -1 - Native error: 39102");
    EXPECT_EQ(CodeOf([&] { S.SetSize(std::int64_t(1) << 31); }), errMemoryStreamSizeInvalid);
    S.Seek(INT32_MAX, soFromBeginning);
    EXPECT_EQ(S.Write(Data, 4), 0) << "a write past 2^31 - 1 is refused";
    EXPECT_EQ(S.GetSize(), 4);
    S.Seek(INT64_MAX, soFromBeginning);
    EXPECT_EQ(S.Write(Data, 4), 0) << "a position near 2^63 is refused without overflowing";
    EXPECT_EQ(S.GetSize(), 4);
}

TEST(KVRMemoryStream, AdoptsABlock) {
    void* Block = MemoryManager.GetMem(12);
    std::memset(Block, 7, 12);
    TKVRMemoryStream S(Block);
    EXPECT_EQ(S.GetSize(), 12);
    EXPECT_EQ(S.Capacity(), 12);
    EXPECT_EQ(Content(S), std::vector<std::uint8_t>(12, 7));
}

// A block taken over with part of it as content: writes fill its room without growing, grown room and gaps
// read as zeros, never as the block's old bytes; Detach hands the block back and empties the stream.
TEST(KVRMemoryStream, AdoptsABlockWithRoomAndDetachesIt) {
    auto* Block = static_cast<std::uint8_t*>(MemoryManager.GetMem(64));
    std::memset(Block, 7, 64);
    TKVRMemoryStream S;
    S.Write("abc", 3);
    EXPECT_EQ(CodeOf([&] { S.Adopt(Block, 65); }), 39102);
    EXPECT_EQ(S.GetSize(), 3) << "a refused block leaves the stream as it was";
    S.Adopt(Block, 4);
    EXPECT_EQ(S.GetSize(), 4);
    EXPECT_EQ(S.Capacity(), 64);
    EXPECT_EQ(S.GetPosition(), 0);
    EXPECT_EQ(Content(S), std::vector<std::uint8_t>(4, 7));
    S.SetSize(6);
    S.Seek(10, soFromBeginning);
    S.Write("x", 1);
    EXPECT_EQ(S.Memory(), Block) << "room within the block does not reallocate";
    EXPECT_EQ(Content(S), (std::vector<std::uint8_t>{7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 'x'}));
    EXPECT_EQ(S.Detach(), Block);
    EXPECT_EQ(S.GetSize(), 0);
    EXPECT_EQ(S.Memory(), nullptr);
    EXPECT_EQ(S.Detach(), nullptr);
    void* Back = Block;
    MemoryManager.FreeAndNillMem(Back);
    S.Write("yz", 2);
    EXPECT_EQ(Content(S), (std::vector<std::uint8_t>{'y', 'z'}));
}

// ---- checked routines ---------------------------------------------------------------------------------------

// A stream whose Seek never moves past Limit.
class ClampedStream : public TKVRMemoryStream {
public:
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override {
        const std::int64_t P = TKVRMemoryStream::Seek(Offset, Origin);
        return P > 5 ? TKVRMemoryStream::Seek(5, soFromBeginning) : P;
    }
};

TEST(KVRStream, CheckedRoutinesRaiseTheCallersCode) {
    TempFolder Folder;
    const std::string Name = Folder.Path + "/ro";
    {
        TKVRFileStream Create(Name, false, TKVRFileStream::fmCreate);
        const std::uint8_t Bytes[6] = {};
        Create.Write(Bytes, 6);
    }
    TKVRFileStream ReadOnly(Name, false, 0);
    ReadOnly.Seek(2, soFromBeginning);
    TKVRMemoryStream Memory;
    const std::uint8_t Data[8] = {};
    Memory.Write(Data, 3);
    ClampedStream Clamped;
    Clamped.Write(Data, 8);
    Clamped.Seek(1, soFromBeginning);

    struct Case {
        const char* Name;
        std::function<void()> Fn;
        const char* Text;
    };
    std::uint8_t Buf[16];
    const Case Cases[] = {
        {"short read", [&] { ReadBufferFromStream(Buf, 5, Memory, 20123); },
         "Cannot read from stream. Position = 3, Stream size = 3, Block size = 5, Bytes Read = 0 - Native error: 20123"},
        {"short write", [&] { WriteBufferToStream(Data, 4, ReadOnly, 777); },
         "Cannot write to stream. Position = 2, Stream size = 6, Block size = 4, Bytes Write = 0 - Native error:   777"},
        {"seek does not stick", [&] { SetStreamPositionChecked(Clamped, 30999, 9); },
         "Cannot set stream position to 9. Position = 1, Size = 8 - Native error: 30999"},
    };
    for (const Case& C : Cases) {
        std::string Text;
        CodeOf(C.Fn, &Text);
        EXPECT_EQ(Text, C.Text) << C.Name;
    }
    EXPECT_EQ(CodeOf([&] { ReadBufferFromStream(Buf, 4, Memory, 20123); }), 20123);
    Memory.SetPosition(0);
    EXPECT_EQ(CodeOf([&] { ReadBufferFromStream(Buf, 3, Memory, 20123); }), 0);
    EXPECT_EQ(CodeOf([&] { SetStreamPositionChecked(Memory, 1, 2); }), 0);
}

TEST(KVRStream, BlockCopies) {
    const auto Src = Pattern(100, 1);
    TKVRMemoryStream From;
    From.Write(Src.data(), 100);
    From.SetPosition(33);
    From.BlockSize = 7;
    TKVRMemoryStream To;
    const auto Head = Pattern(10, 2);
    To.Write(Head.data(), 10);
    To.SetPosition(7);
    From.SaveToStream(To);
    EXPECT_EQ(From.GetPosition(), 33);
    EXPECT_EQ(To.GetPosition(), 7) << "the destination is not advanced";
    auto Want = std::vector<std::uint8_t>(Head.begin(), Head.begin() + 7);
    Want.insert(Want.end(), Src.begin(), Src.end());
    EXPECT_EQ(Content(To), Want);

    TKVRMemoryStream Range;
    Range.BlockSize = 3;
    Range.Write(Head.data(), 10);
    Range.SetPosition(4);
    Range.LoadFromStreamRange(From, 20, 50);
    EXPECT_EQ(Content(Range), std::vector<std::uint8_t>(Src.begin() + 20, Src.begin() + 70));
    EXPECT_EQ(Range.GetPosition(), 4);
    EXPECT_EQ(From.GetPosition(), 33);

    struct Case {
        const char* Name;
        std::function<void()> Fn;
        const char* Text;
    };
    TKVRMemoryStream Zero;
    Zero.BlockSize = 0;
    TempFolder Folder;
    const std::string Name = Folder.Path + "/ro";
    { TKVRFileStream Create(Name, false, TKVRFileStream::fmCreate); }
    TKVRFileStream ReadOnly(Name, false, 0);
    const Case Cases[] = {
        {"save, block size 0", [&] { Zero.SaveToStream(To); }, "Stream block size = 0 is not allowed - Native error: 10418"},
        {"load, block size 0", [&] { Zero.LoadFromStream(From); }, "Stream block size = 0 is not allowed - Native error: 10419"},
        {"load past the source end", [&] { Range.LoadFromStreamRange(From, 90, 20); },
         "Cannot read from stream. Position = 99, Stream size = 100, Block size = 3, Bytes Read = 1 - Native error: 10148"},
        {"save into a read-only file", [&] { From.SaveToStream(ReadOnly); },
         "Cannot write to stream. Position = 0, Stream size = 0, Block size = 7, Bytes Write = 0 - Native error: 10147"},
        {"negative range", [&] { Range.LoadFromStreamRange(From, -1, 5); },
         "Invalid stream range. Offset = -1, Count = 5 - Native error: 39101"},
    };
    for (const Case& C : Cases) {
        std::string Text;
        CodeOf(C.Fn, &Text);
        EXPECT_EQ(Text, C.Text) << C.Name;
    }
}

// ---- file stream ------------------------------------------------------------------------------------------

TEST(KVRFileStream, CreateOpenAndSetSize) {
    TempFolder Folder;
    const std::string Name = Folder.Path + "/data";
    {
        TKVRFileStream F(Name, false, TKVRFileStream::fmCreate);
        const auto Data = Pattern(600, 3);
        EXPECT_EQ(F.Write(Data.data(), 600), 600);
        struct Case {
            std::int64_t Position, NewSize, Expected;
        };
        for (const Case& C : {Case{500, 100, 100}, Case{50, 100, 50}}) {
            F.SetPosition(C.Position);
            F.SetSize(C.NewSize);
            EXPECT_EQ(F.GetPosition(), C.Expected);
            EXPECT_EQ(F.GetSize(), C.NewSize);
        }
        EXPECT_EQ(Content(F), std::vector<std::uint8_t>(Data.begin(), Data.begin() + 100));
        F.SetPosition(-3);
        EXPECT_EQ(F.Write(Data.data(), 3), 0) << "a negative position does not write";
        EXPECT_EQ(CodeOf([&] { F.SetSize(-5); }), errFileStreamSizeInvalid);
    }
    TKVRFileStream Again(Name, false, 2);
    EXPECT_EQ(Again.GetSize(), 100);

    std::string Text;
    EXPECT_EQ(CodeOf([&] { TKVRFileStream F(Folder.Path + "/none/x", false, TKVRFileStream::fmCreate); }, &Text), 10104);
    EXPECT_EQ(Text, "Cannot create file. FileName = " + Folder.Path + "/none/x - Native error: 10104");
    EXPECT_EQ(CodeOf([&] { TKVRFileStream F(Folder.Path + "/missing", false, 0); }, &Text), 10105);
    EXPECT_EQ(Text, "Cannot open file. FileName = " + Folder.Path + "/missing, Mode = 0 - Native error: 10105");
}

// ---- temporary stream -------------------------------------------------------------------------------------

TEST(KVRTemporaryStream, SpillsPastOneMegabyte) {
    TempFolder Folder;
    const auto Data = Pattern(TKVRTemporaryStream::DefaultSpillLimit + 1, 4);
    {
        TKVRTemporaryStream S;
        EXPECT_EQ(S.Write(Data.data(), TKVRTemporaryStream::DefaultSpillLimit), TKVRTemporaryStream::DefaultSpillLimit);
        EXPECT_TRUE(S.InMemory()) << "exactly 1 MB stays in memory";
        EXPECT_TRUE(OpenFilesIn(getpid(), Folder.Path).empty());
        S.SetPosition(1000);
        S.SetPosition(TKVRTemporaryStream::DefaultSpillLimit);
        EXPECT_EQ(S.Write(&Data.back(), 1), 1);
        ASSERT_FALSE(S.InMemory());
        EXPECT_EQ(S.GetPosition(), TKVRTemporaryStream::DefaultSpillLimit + 1);
        EXPECT_EQ(Content(S), Data);
        const auto Open = OpenFilesIn(getpid(), Folder.Path);
        ASSERT_EQ(Open.size(), 1u);
        EXPECT_EQ(Open[0].rfind(Folder.Path + "/KVR", 0), 0u) << Open[0];
        EXPECT_NE(Open[0].find("(deleted)"), std::string::npos) << Open[0];
        EXPECT_EQ(S.FileName().rfind(Folder.Path + "/KVR", 0), 0u);
        EXPECT_TRUE(Folder.Entries().empty()) << "the file has no name while open";
        S.SetSize(10);
        EXPECT_FALSE(S.InMemory()) << "a shrink never brings it back to memory";
    }
    EXPECT_TRUE(OpenFilesIn(getpid(), Folder.Path).empty());
    EXPECT_TRUE(Folder.Entries().empty());
}

TEST(KVRTemporaryStream, AWritePastTheEndSpillsByItsEnd) {
    TempFolder Folder;
    TKVRTemporaryStream S;
    const std::uint8_t Byte = 9;
    S.SetPosition(TKVRTemporaryStream::DefaultSpillLimit - 1);
    S.Write(&Byte, 1);
    EXPECT_TRUE(S.InMemory());
    S.SetPosition(2 * TKVRTemporaryStream::DefaultSpillLimit);
    S.Write(&Byte, 1);
    EXPECT_FALSE(S.InMemory());
    EXPECT_EQ(S.GetSize(), 2 * TKVRTemporaryStream::DefaultSpillLimit + 1);
}

// A position sought near 2^63 cannot be written: the write reports 0 bytes, in memory or in the file,
// and the content stays as it was.
TEST(KVRTemporaryStream, APositionNear2To63WritesNothing) {
    TempFolder Folder;
    const std::uint8_t Data[3] = {1, 2, 3};
    for (const bool InMemoryOnly : {false, true}) {
        TKVRTemporaryStream S(InMemoryOnly);
        S.Write(Data, 3);
        for (const std::int64_t Far : {INT64_MAX, INT64_MAX - 1, std::int64_t(1) << 62}) {
            EXPECT_EQ(S.Seek(Far, soFromBeginning), Far);
            EXPECT_EQ(S.Write(Data, 3), 0) << Far;
            EXPECT_EQ(S.GetSize(), 3) << Far;
        }
        EXPECT_EQ(S.Seek(0, soFromBeginning), 0);
        EXPECT_EQ(Content(S), std::vector<std::uint8_t>(Data, Data + 3));
        if (InMemoryOnly) {
            EXPECT_TRUE(S.InMemory());
        }
    }
    EXPECT_TRUE(Folder.Entries().empty());
}

TEST(KVRTemporaryStream, InMemoryOnlyHoldsFiveMegabytes) {
    TempFolder Folder;
    TKVRTemporaryStream S(true);
    const auto Data = Pattern(5 << 20, 5);
    EXPECT_EQ(S.Write(Data.data(), static_cast<std::int32_t>(Data.size())), static_cast<std::int32_t>(Data.size()));
    EXPECT_TRUE(S.InMemory());
    EXPECT_EQ(Content(S), Data);
}

// Random writes, reads, seeks and size changes across the spill, against a plain byte vector.
TEST(KVRTemporaryStream, MatchesAModelAcrossTheSpill) {
    TempFolder Folder;
    for (std::uint32_t Seed : {1u, 2u, 3u}) {
        std::mt19937 Rng(Seed);
        auto Rand = [&](std::uint32_t N) { return static_cast<std::int64_t>(Rng() % N); };
        TKVRTemporaryStream S;
        std::vector<std::uint8_t> M;
        std::int64_t Pos = 0;
        bool Spilled = false;
        for (int Step = 0; Step < 400; ++Step) {
            const auto Op = Rand(100);
            if (Op < 50) {
                const auto N = static_cast<std::int32_t>(Rand(50000) + 1);
                const auto Data = Pattern(static_cast<std::size_t>(N), Rng());
                ASSERT_EQ(S.Write(Data.data(), N), N);
                if (Pos + N > static_cast<std::int64_t>(M.size())) M.resize(static_cast<std::size_t>(Pos + N), 0);
                std::copy(Data.begin(), Data.end(), M.begin() + Pos);
                Pos += N;
            } else if (Op < 75) {
                const auto N = static_cast<std::int32_t>(Rand(30000) + 1);
                std::vector<std::uint8_t> Out(static_cast<std::size_t>(N));
                const std::int64_t Want = std::max<std::int64_t>(0, std::min<std::int64_t>(N, std::int64_t(M.size()) - Pos));
                ASSERT_EQ(S.Read(Out.data(), N), Want) << "seed " << Seed << " step " << Step;
                ASSERT_TRUE(std::equal(Out.begin(), Out.begin() + Want, M.begin() + std::min<std::int64_t>(Pos, M.size())));
                Pos += Want;
            } else if (Op < 98) {
                // Half of the seeks go near the end (or a little past it), so the content grows.
                Pos = Rand(2) ? Rand(static_cast<std::uint32_t>(M.size() + 5000))
                              : std::max<std::int64_t>(0, std::int64_t(M.size()) + Rand(8192) - 4096);
                ASSERT_EQ(S.Seek(Pos, soFromBeginning), Pos);
            } else {
                // Mostly small cuts, sometimes growth past the end.
                const auto N = std::max<std::int64_t>(0, std::int64_t(M.size()) - Rand(65536) + 4096);
                S.SetSize(N);
                M.resize(static_cast<std::size_t>(N), 0);
                Pos = std::min<std::int64_t>(Pos, N);
                ASSERT_EQ(S.GetPosition(), Pos);
            }
            ASSERT_EQ(S.GetSize(), static_cast<std::int64_t>(M.size())) << "seed " << Seed << " step " << Step;
            Spilled = Spilled || !S.InMemory();
            if (!S.InMemory()) {
                ASSERT_TRUE(M.size() > 0);
            }
        }
        EXPECT_TRUE(Spilled) << "the sequence must cross 1 MB; size " << M.size();
        EXPECT_EQ(Content(S), M);
    }
    EXPECT_TRUE(Folder.Entries().empty());
}

// A process killed while its temporary stream lives in a file leaves nothing behind.
TEST(KVRTemporaryStream, NoFileAfterKill) {
    TempFolder Folder;
    int Ready[2];
    ASSERT_EQ(::pipe(Ready), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        ::close(Ready[0]);
        TKVRTemporaryStream S;
        const std::vector<std::uint8_t> Data(2 << 20, 0x5A);
        S.Write(Data.data(), static_cast<std::int32_t>(Data.size()));
        const char Ok = S.InMemory() ? 'm' : 'f';
        (void)!::write(Ready[1], &Ok, 1);
        for (;;) ::pause();
    }
    ::close(Ready[1]);
    char Got = 0;
    ASSERT_EQ(::read(Ready[0], &Got, 1), 1);
    ::close(Ready[0]);
    EXPECT_EQ(Got, 'f');
    const auto Open = OpenFilesIn(Child, Folder.Path);
    ASSERT_EQ(Open.size(), 1u);
    EXPECT_NE(Open[0].find("/KVR"), std::string::npos);
    EXPECT_TRUE(Folder.Entries().empty());
    ::kill(Child, SIGKILL);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFSIGNALED(Status));
    EXPECT_TRUE(Folder.Entries().empty());
}

}  // namespace
