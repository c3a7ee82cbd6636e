// File streams on the platform file layer (platform::TFile::OpenPlain): the layer's fault plan reaches a
// stream's writes, a temporary stream file has no name from its creation on, offsets are 64-bit, and the
// open modes keep their meaning. The checks read the files through the operating system, not the stream.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRStream.h"
#include "platform/Files.h"
#include "platform/TempFiles.h"
#include "tests/foundation/KVRTestSupport.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

// A scratch folder that is also the engine's temporary folder while it lives.
class TScratch {
public:
    TScratch() {
        char Dir[] = "/tmp/kvrplainXXXXXX";
        FDir = ::mkdtemp(Dir);
        platform::SetTempPathSource([D = FDir] { return D; });
    }
    ~TScratch() {
        platform::SetTempPathSource({});
        for (const std::string& N : Names()) ::unlink((FDir + "/" + N).c_str());
        ::rmdir(FDir.c_str());
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    std::string Path(const std::string& Name) const { return FDir + "/" + Name; }
    const std::string& Dir() const { return FDir; }
    std::vector<std::string> Names() const {
        std::vector<std::string> Out;
        if (DIR* D = ::opendir(FDir.c_str())) {
            while (const dirent* E = ::readdir(D))
                if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0) Out.push_back(E->d_name);
            ::closedir(D);
        }
        return Out;
    }

private:
    std::string FDir;
};

// A fault plan for the scope of one test.
class TPlanScope {
public:
    explicit TPlanScope(const platform::TFaultPlan& Plan) { platform::SetFaultPlan(Plan); }
    ~TPlanScope() { platform::ClearFaultPlan(); }
    TPlanScope(const TPlanScope&) = delete;
    TPlanScope& operator=(const TPlanScope&) = delete;
};

// The file's bytes as the operating system reads them through its own descriptor.
TBytes OnDisk(int Fd) {
    struct stat St {};
    EXPECT_EQ(::fstat(Fd, &St), 0);
    TBytes B(static_cast<std::size_t>(St.st_size));
    if (!B.empty()) {
        EXPECT_EQ(::pread(Fd, B.data(), B.size(), 0), static_cast<ssize_t>(B.size()));
    }
    return B;
}
TBytes OnDisk(const std::string& Name) {
    const int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(Fd, 0) << Name;
    if (Fd < 0) return {};
    TBytes B = OnDisk(Fd);
    ::close(Fd);
    return B;
}

TBytes Bytes(std::size_t N, std::uint8_t First) {
    TBytes B(N);
    for (std::size_t I = 0; I < N; ++I) B[I] = std::uint8_t(First + I);
    return B;
}

// The errno code of the std::system_error Fn raises (0 for none).
int SystemCodeOf(const std::function<void()>& Fn) {
    try {
        Fn();
    } catch (const std::system_error& E) {
        return E.code().value();
    }
    return 0;
}

// ---- faults ------------------------------------------------------------------------------------------------

// The k-th write of the process fails: the stream's write reports 0 bytes, its position and the file stay
// as they were, the writes after it succeed; WriteBufferToStream raises its caller's code. Named and
// temporary stream files alike.
TEST(KVRFileStreamPlatform, APlannedWriteFailureWritesNothing) {
    for (const bool Temporary : {false, true}) {
        SCOPED_TRACE(Temporary ? "temporary file" : "named file");
        TScratch Folder;
        TKVRFileStream F(Temporary ? GetTemporaryFileName() : Folder.Path("data"), Temporary, TKVRFileStream::fmCreate);
        const TBytes A = Bytes(100, 1), B = Bytes(50, 101), C = Bytes(30, 201);
        TPlanScope Plan({.FailWriteAt = 2, .FailCount = 2, .Error = ENOSPC});
        ASSERT_EQ(F.Write(A.data(), 100), 100);
        EXPECT_EQ(F.Write(B.data(), 50), 0);
        EXPECT_EQ(F.GetPosition(), 100);
        EXPECT_EQ(platform::GetLastError(), ENOSPC);
        std::string Text;
        EXPECT_EQ(CodeOf([&] { WriteBufferToStream(B.data(), 50, F, 20456); }, &Text), 20456);
        EXPECT_EQ(Text, "Cannot write to stream. Position = 100, Stream size = 100, Block size = 50, Bytes Write = 0 - "
                        "Native error: 20456");
        EXPECT_EQ(F.Write(C.data(), 30), 30) << "only the planned writes fail";
        TBytes Want = A;
        Want.insert(Want.end(), C.begin(), C.end());
        EXPECT_EQ(OnDisk(F.Handle()), Want);
    }
}

// After a planned crash every write and size change reports success and nothing reaches the file.
TEST(KVRFileStreamPlatform, AfterAPlannedCrashNothingReachesTheFile) {
    TScratch Folder;
    TKVRFileStream F(Folder.Path("data"), false, TKVRFileStream::fmCreate);
    const TBytes A = Bytes(64, 1);
    TPlanScope Plan({.CrashWriteAt = 2});
    ASSERT_EQ(F.Write(A.data(), 64), 64);
    EXPECT_EQ(F.Write(A.data(), 64), 64);
    EXPECT_EQ(F.GetPosition(), 128);
    F.SetSize(10);
    EXPECT_TRUE(platform::FaultCrashed());
    EXPECT_EQ(OnDisk(Folder.Path("data")), A);
}

// A size the system refuses raises std::system_error with its code, and the stream stays as it was: on a
// stream opened for reading, and past the largest size a file may have.
TEST(KVRFileStreamPlatform, ARefusedSetSizeRaises) {
    TScratch Folder;
    const TBytes A = Bytes(40, 7);
    {
        TKVRFileStream F(Folder.Path("data"), false, TKVRFileStream::fmCreate);
        ASSERT_EQ(F.Write(A.data(), 40), 40);
        F.SetPosition(30);
        const int Code = SystemCodeOf([&] { F.SetSize(INT64_MAX); });
        EXPECT_TRUE(Code == EFBIG || Code == EINVAL) << Code;
        EXPECT_EQ(F.GetSize(), 40);
        EXPECT_EQ(F.GetPosition(), 30);
    }
    TKVRFileStream ReadOnly(Folder.Path("data"), false, 0);
    ReadOnly.SetPosition(20);
    EXPECT_EQ(SystemCodeOf([&] { ReadOnly.SetSize(5); }), EBADF);
    EXPECT_EQ(ReadOnly.GetPosition(), 20);
    EXPECT_EQ(OnDisk(Folder.Path("data")), A);
}

// ---- temporary files ---------------------------------------------------------------------------------------

// A temporary stream file is created in the temporary folder and loses its name at once, yet reads and
// writes for as long as the stream lives; its data goes with the stream. A temporary file is made
// exclusively: an existing file of the name is refused and left alone.
TEST(KVRFileStreamPlatform, ATemporaryStreamFileHasNoName) {
    TScratch Folder;
    const std::string Name = GetTemporaryFileName();
    EXPECT_EQ(Name.rfind(Folder.Dir() + "/KVR", 0), 0u) << Name;
    {
        TKVRFileStream F(Name, true, TKVRFileStream::fmCreate);
        EXPECT_TRUE(F.Temporary());
        EXPECT_EQ(F.FileName(), Name);
        EXPECT_TRUE(Folder.Names().empty()) << "no name left after creation";
        struct stat St {};
        ASSERT_EQ(::fstat(F.Handle(), &St), 0);
        EXPECT_EQ(St.st_nlink, 0u);
        EXPECT_EQ(St.st_mode & 0777, 0600u) << "readable by its owner only";
        const TBytes A = Bytes(5000, 3);
        ASSERT_EQ(F.Write(A.data(), 5000), 5000);
        F.SetPosition(1000);
        TBytes Got(100);
        EXPECT_EQ(F.Read(Got.data(), 100), 100);
        EXPECT_EQ(Got, TBytes(A.begin() + 1000, A.begin() + 1100));
        EXPECT_EQ(F.GetSize(), 5000);
        EXPECT_EQ(OnDisk(F.Handle()), A);
    }
    EXPECT_TRUE(Folder.Names().empty());

    const std::string Taken = Folder.Path("taken");
    {
        TKVRFileStream Owner(Taken, false, TKVRFileStream::fmCreate);
        const TBytes A = Bytes(10, 9);
        ASSERT_EQ(Owner.Write(A.data(), 10), 10);
    }
    std::string Text;
    EXPECT_EQ(CodeOf([&] { TKVRFileStream F(Taken, true, TKVRFileStream::fmCreate); }, &Text), errFileCreate);
    EXPECT_EQ(Text, "Cannot create file. FileName = " + Taken + " - Native error: " + std::to_string(errFileCreate));
    EXPECT_EQ(OnDisk(Taken), Bytes(10, 9)) << "the existing file keeps its name and content";
}

// ---- 64-bit offsets --------------------------------------------------------------------------------------------

// Writes past 4 GB land where they were aimed (a sparse file) and read back; the gap reads as zeros, and the
// size and the end-relative position count past 2^32.
TEST(KVRFileStreamPlatform, OffsetsPastFourGigabytes) {
    TScratch Folder;
    TKVRFileStream F(Folder.Path("sparse"), false, TKVRFileStream::fmCreate);
    constexpr std::int64_t Far = (std::int64_t(5) << 30) + 12345;  // 5 GB and change
    const TBytes A = Bytes(300, 17);
    F.SetPosition(Far);
    if (F.Write(A.data(), 300) != 300) GTEST_SKIP() << "the file system takes no file of 5 GB";
    EXPECT_EQ(F.GetPosition(), Far + 300);
    EXPECT_EQ(F.GetSize(), Far + 300);
    EXPECT_EQ(F.Seek(-300, soFromEnd), Far);
    TBytes Got(300);
    EXPECT_EQ(F.Read(Got.data(), 300), 300);
    EXPECT_EQ(Got, A);

    // Through the operating system: the bytes at the 64-bit offset, not at its low 32 bits.
    TBytes Raw(300);
    EXPECT_EQ(::pread(F.Handle(), Raw.data(), 300, Far), 300);
    EXPECT_EQ(Raw, A);
    EXPECT_EQ(::pread(F.Handle(), Raw.data(), 300, Far & 0xFFFFFFFF), 300);
    EXPECT_EQ(Raw, TBytes(300, 0));

    F.SetPosition((std::int64_t(1) << 32) - 2);  // a read across 2^32
    EXPECT_EQ(F.Read(Got.data(), 4), 4);
    EXPECT_EQ(TBytes(Got.begin(), Got.begin() + 4), TBytes(4, 0));
    F.SetSize(Far + 100);
    EXPECT_EQ(F.GetSize(), Far + 100);
    F.SetPosition(Far);
    EXPECT_EQ(F.Read(Got.data(), 300), 100);
}

// ---- open modes ------------------------------------------------------------------------------------------------

// The low two bits of a mode other than fmCreate choose read (0), write (1) or both (2, 3), whatever the
// higher bits; a mode that cannot read reads nothing and one that cannot write writes nothing, the file
// untouched. fmCreate empties an existing file.
TEST(KVRFileStreamPlatform, OpenModes) {
    struct TCase {
        std::uint16_t Mode;
        bool Reads, Writes;
    };
    const TCase Cases[] = {
        {0, true, false}, {1, false, true}, {2, true, true}, {3, true, true},
        {0x20, true, false}, {0x41, false, true}, {0x12, true, true},
    };
    TScratch Folder;
    const std::string Name = Folder.Path("modes");
    const TBytes Old = Bytes(20, 50), New = Bytes(8, 90);
    for (const TCase& C : Cases) {
        SCOPED_TRACE("mode " + std::to_string(C.Mode));
        {
            TKVRFileStream Create(Name, false, TKVRFileStream::fmCreate);
            ASSERT_EQ(Create.Write(Old.data(), 20), 20);
        }
        TKVRFileStream F(Name, false, C.Mode);
        EXPECT_EQ(F.Mode(), C.Mode);
        EXPECT_FALSE(F.Temporary());
        EXPECT_EQ(F.GetSize(), 20);
        TBytes Got(20);
        EXPECT_EQ(F.Read(Got.data(), 20), C.Reads ? 20 : 0);
        if (C.Reads) {
            EXPECT_EQ(Got, Old);
        }
        F.SetPosition(4);
        EXPECT_EQ(F.Write(New.data(), 8), C.Writes ? 8 : 0);
        EXPECT_EQ(F.GetPosition(), C.Writes ? 12 : 4);
        TBytes Want = Old;
        if (C.Writes) std::copy(New.begin(), New.end(), Want.begin() + 4);
        EXPECT_EQ(OnDisk(Name), Want);
    }
    {
        TKVRFileStream Create(Name, false, TKVRFileStream::fmCreate);
        EXPECT_EQ(Create.GetSize(), 0);
    }
    EXPECT_TRUE(OnDisk(Name).empty());
}

// A stream file that fmCreate makes is readable and writable by its owner only, whatever the process's file
// mode mask lets through; an existing file it empties keeps its own permissions.
TEST(KVRFileStreamPlatform, ACreatedFileIsItsOwnersOnly) {
    TScratch Folder;
    const mode_t Mask = ::umask(022);
    const std::string Name = Folder.Path("created"), Existing = Folder.Path("existing");
    { TKVRFileStream F(Name, false, TKVRFileStream::fmCreate); }
    const int Fd = ::open(Existing.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    ::close(Fd);
    { TKVRFileStream F(Existing, false, TKVRFileStream::fmCreate); }
    ::umask(Mask);
    struct stat St {};
    ASSERT_EQ(::stat(Name.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Existing.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0640u);
}


// Only a regular file is a stream's file, as for the layer's shared opens: a folder or a FIFO (its other end
// held open here, so that an open that reaches it cannot wait) is refused with 10105 in every mode.
TEST(KVRFileStreamPlatform, OnlyARegularFileOpens) {
    TScratch Folder;
    const std::string Dir = Folder.Path("folder"), Fifo = Folder.Path("fifo");
    ASSERT_EQ(::mkdir(Dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    const int OtherEnd = ::open(Fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(OtherEnd, 0);
    for (const std::string& Name : {Dir, Fifo}) {
        for (const std::uint16_t Mode : {0, 1, 2}) {
            SCOPED_TRACE(Name + ", mode " + std::to_string(Mode));
            std::string Text;
            EXPECT_EQ(CodeOf([&] { TKVRFileStream F(Name, false, Mode); }, &Text), errFileOpen);
            EXPECT_EQ(Text, "Cannot open file. FileName = " + Name + ", Mode = " + std::to_string(Mode) +
                                " - Native error: " + std::to_string(errFileOpen));
        }
        platform::TFile File;
        EXPECT_FALSE(File.OpenPlain(Name, platform::TFile::TPlainOpen::ReadWrite));
        EXPECT_EQ(platform::GetLastError(), Name == Dir ? EISDIR : EINVAL);
        EXPECT_FALSE(File.IsOpen());
    }
    ::close(OtherEnd);

    // With nobody at the other end, opens for reading or writing alone are refused at once too. A child
    // process tries them, so that an open that waits ends with the child's alarm, not the test run.
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        ::alarm(10);
        platform::TFile Reader, Writer;
        const bool Refused = !Reader.OpenPlain(Fifo, platform::TFile::TPlainOpen::Read) &&
                             !Writer.OpenPlain(Fifo, platform::TFile::TPlainOpen::Write);
        ::_exit(Refused ? 0 : 1);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status)) << "the open waited for the FIFO's other end";
    EXPECT_EQ(WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, 0);
    ::unlink(Fifo.c_str());
    ::rmdir(Dir.c_str());
}


// ---- the temporary stream's spill ---------------------------------------------------------------------------

// A temporary stream whose move into its file fails (the file's first write fails, or the temporary folder is
// gone) reports a short write of 0 bytes and stays in memory as it was; WriteBufferToStream raises its caller's
// code.
TEST(KVRFileStreamPlatform, AFailedSpillOfATemporaryStreamIsAShortWrite) {
    struct TCase {
        const char* Name;
        bool WriteFails;  // else the temporary folder does not exist
    };
    for (const TCase& C : {TCase{"the file's first write fails", true}, TCase{"no temporary folder", false}}) {
        SCOPED_TRACE(C.Name);
        TScratch Folder;
        TKVRTemporaryStream S;
        const TBytes Held = Bytes(TKVRTemporaryStream::DefaultSpillLimit, 11), More = Bytes(10, 1);
        ASSERT_EQ(S.Write(Held.data(), std::int32_t(Held.size())), std::int32_t(Held.size()));
        TPlanScope Plan({.FailWriteAt = C.WriteFails ? 1 : 0, .FailCount = 2});
        if (!C.WriteFails) platform::SetTempPathSource([D = Folder.Path("missing")] { return D; });
        std::int32_t Written = -1;
        EXPECT_EQ(CodeOf([&] { Written = S.Write(More.data(), 10); }), 0);
        EXPECT_EQ(Written, 0);
        EXPECT_EQ(CodeOf([&] { WriteBufferToStream(More.data(), 10, S, 20456); }), 20456);
        EXPECT_TRUE(S.InMemory());
        EXPECT_EQ(S.GetSize(), std::int64_t(Held.size()));
    }
}

}  // namespace

