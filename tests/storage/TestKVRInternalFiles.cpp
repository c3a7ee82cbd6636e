/*
 * Exercises the engine's internal files on a real page-managed file of 4096-byte pages. A
 * transacted file is written in a session and committed with ApplyChanges, then its prefix, page
 * chain and content are checked, partly by reading the raw file bytes. A direct-access file is
 * checked for position arithmetic, bounds errors, and byte and file locks held through two page
 * managers on one file. Each page gives its first 40 bytes to the page header, and a file's first
 * page gives 10 more to the prefix, so a chain of N pages holds N * D - 10 content bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/disk/KVRInternalFiles.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using namespace disktest;

// Data bytes per page: 4096 minus the 40-byte page header, the same 40 that every raw offset below
// adds.
constexpr std::int32_t D = 4056;

// Deterministic content that differs by Seed; the I / 100 term breaks the plain 256-byte period of
// I * 7.
std::string Pattern(std::int32_t Size, int Seed) {
    std::string S(static_cast<std::size_t>(Size), '\0');
    for (std::int32_t I = 0; I < Size; ++I) S[std::size_t(I)] = char((I * 7 + Seed * 13 + I / 100) & 0xFF);
    return S;
}

// The chain's page numbers, read page by page in session -2.
std::vector<std::int32_t> Chain(TKVRDiskPageManager& PM, std::int32_t Start) {
    std::vector<std::int32_t> Pages;
    // The 100-page cap stops a looped chain from running forever, and -1 ends a chain; each page
    // is put back once its next number has been read.
    for (std::int32_t No = Start; No != -1 && Pages.size() < 100;) {
        Pages.push_back(No);
        TKVRPage* P = PM.GetPage(-2, No, false, ptAny);
        No = P->GetNextPageNo();
        PM.PutPage(P);
    }
    return Pages;
}

// Owns a temporary directory and a fresh file with extent 8 and 4096-byte pages; Name depends on
// Dir, so the members must stay declared in this order.
struct Db {
    TempDir Dir;
    std::string Name = Dir.File("internal.kvr");
    TKVRDiskPageManager PM;
    Db() { PM.CreateFile(Name, {}, 8, 4096); }
    // Closes and reopens the same file, single- or multi-user, ignoring the repair and read-only
    // answers.
    void Reopen(bool MultiUser = false) {
        PM.CloseFile();
        TKVRPassword P;
        bool NeedsRepair = false, ReadOnly = false;
        PM.OpenFile(Name, P, MultiUser, false, NeedsRepair, ReadOnly);
    }
};

TEST(KVRInternalFiles, TransactedRoundTrips) {
    struct Case {
        std::int32_t Size;
        std::uint8_t Compression;
    };
    std::vector<Case> Cases;
    // D - 10 is the most content one page holds beside the prefix and D - 9 the least that needs a
    // second page; each size is tried plain and with compression 1.
    for (std::int32_t Size : {0, 1, D - 10, D - 9, 3 * D, 20000})
        for (std::uint8_t C : {0, 1}) Cases.push_back({Size, C});
    Db B;
    for (const Case& C : Cases) {
        TKVRInternalDBTransactedAccessFile F(B.PM, ptTableMetaData);
        F.CreateFile(-2);
        const std::string Content = Pattern(C.Size, C.Size);
        F.WriteFile(-2, Content.data(), 1, C.Compression, C.Size);
        B.PM.ApplyChanges(-2);
        std::int32_t Stored = 0, Uncompressed = 0;
        bool JustRead = true;
        // Preset to 9 so the check sees the value GetSize writes.
        std::uint8_t Compression = 9;
        F.GetSize(-2, Stored, true, JustRead, Compression, Uncompressed);
        EXPECT_EQ(Uncompressed, C.Size);
        EXPECT_EQ(Compression, C.Size == 0 ? 0 : C.Compression) << "an empty content is stored plain";
        if (C.Compression == 0) {
            EXPECT_EQ(Stored, C.Size);
            // Plain content takes (Size + 10) / D pages rounded up, at least one: 4047 bytes give
            // (4047 + 10 + 4055) / 4056 = 2, and 4046 give 1.
            EXPECT_EQ(Chain(B.PM, F.StartPageNo()).size(), std::size_t(std::max(1, (C.Size + 10 + D - 1) / D)))
                << C.Size;
        }
        std::string Back(static_cast<std::size_t>(C.Size), '\0');
        F.ReadFile(-2, Back.data(), true, C.Size);
        EXPECT_TRUE(Back == Content) << C.Size << "/" << int(C.Compression);
        // Reading past the stored size is an error, not a short read.
        EXPECT_EQ(CodeOf([&] { F.ReadFile(-2, Back.data(), true, C.Size + 1); }), 30387);
    }
}

TEST(KVRInternalFiles, ShrinkingReturnsThePagesAndGrowingStartsFromTheKeptOne) {
    Db B;
    TKVRInternalDBTransactedAccessFile F(B.PM, ptTableMetaData);
    F.CreateFile(-2);
    const std::string Big = Pattern(20000, 1);
    F.WriteFile(-2, Big.data(), 0, 0, 20000);
    B.PM.ApplyChanges(-2);
    const std::vector<std::int32_t> Before = Chain(B.PM, F.StartPageNo());
    // 20000 bytes plus the prefix need 20010 / 4056 rounded up = 5 pages.
    ASSERT_EQ(Before.size(), 5u);
    F.WriteFile(-2, "small", 0, 0, 5);
    B.PM.ApplyChanges(-2);
    // A 5-byte rewrite keeps only the first page, so StartPageNo stays the same.
    EXPECT_EQ(Chain(B.PM, F.StartPageNo()), std::vector<std::int32_t>{Before[0]});
    for (std::size_t I = 1; I < Before.size(); ++I)
        EXPECT_FALSE(B.PM.FreeSpaceManager()->IsPageUsed(Before[I])) << "cut page " << Before[I] << " is free again";
    F.WriteFile(-2, Big.data(), 0, 0, 20000);
    B.PM.ApplyChanges(-2);
    const std::vector<std::int32_t> After = Chain(B.PM, F.StartPageNo());
    EXPECT_EQ(After.size(), 5u);
    EXPECT_EQ(After[0], Before[0]);
    std::string Back(20000, '\0');
    // The reread goes through a reopened file, so the regrown chain must have reached the file.
    B.Reopen();
    F.ReadFile(-2, Back.data(), true, 20000);
    EXPECT_TRUE(Back == Big);
}

TEST(KVRInternalFiles, StoredBytesAreZlibsOwn) {
    Db B;
    TKVRInternalDBTransactedAccessFile F(B.PM, ptTableMetaData);
    F.CreateFile(-2);
    const std::string Content = Pattern(30000, 5);
    F.WriteFile(-2, Content.data(), 1, 1, 30000);
    B.PM.ApplyChanges(-2);
    const std::vector<std::int32_t> Pages = Chain(B.PM, F.StartPageNo());
    B.PM.CloseFile();
    // Straight from the file: the prefix, then the stored bytes along the chain, inflated by zlib itself.
    const std::string File = ReadAll(B.Name);
    std::string Chained;
    // Each page's data starts after 380 bytes of file header and 40 of page header; joining D
    // bytes per chain page rebuilds the stored stream, prefix first.
    for (std::int32_t No : Pages) Chained += File.substr(380 + std::size_t(No) * 4096 + 40, D);
    // Prefix layout: byte 0 is the prefix size 10, bytes 1 to 4 the stored size, 5 to 8 the
    // uncompressed size, and byte 9 the compression code.
    ASSERT_EQ(Chained[0], 10);
    std::int32_t Stored = 0, Uncompressed = 0;
    std::memcpy(&Stored, Chained.data() + 1, 4);
    std::memcpy(&Uncompressed, Chained.data() + 5, 4);
    EXPECT_EQ(Chained[9], 1);
    EXPECT_EQ(Uncompressed, 30000);
    std::vector<Bytef> Plain(30000);
    uLongf PlainSize = Plain.size();
    // The stored bytes after the prefix form a plain zlib stream that zlib's own uncompress
    // inflates.
    ASSERT_EQ(::uncompress(Plain.data(), &PlainSize, reinterpret_cast<const Bytef*>(Chained.data() + 10), uLong(Stored)), Z_OK);
    EXPECT_EQ(PlainSize, 30000u);
    EXPECT_EQ(std::memcmp(Plain.data(), Content.data(), 30000), 0);

    // A damaged stored byte is reported with the codec's text.
    std::string Damaged = File;
    // Flips stored byte 200 on the first page, inside the compressed stream.
    Damaged[380 + std::size_t(Pages[0]) * 4096 + 40 + 10 + 200] ^= 0x55;
    WriteAll(B.Name, Damaged);
    B.Reopen();
    std::string Back(30000, '\0');
    const std::string Text = MessageOf([&] { F.ReadFile(-2, Back.data(), true, 30000); });
    EXPECT_EQ(Text.rfind("Table file decompression error. Possible table corruption (", 0), 0u) << Text;
    EXPECT_NE(Text.find("20189"), std::string::npos);
}

TEST(KVRInternalFiles, ChangesBelongToTheirSessionUntilCommitted) {
    Db B;
    TKVRInternalDBTransactedAccessFile F(B.PM, ptTableList);
    F.CreateFile(-2);
    F.WriteFile(-2, "old!", 0, 0, 4);
    B.PM.ApplyChanges(-2);
    char Buf[5] = {};
    // Session 1 writes without committing: it reads its own bytes while session 2 still reads the
    // committed ones.
    F.WriteFile(1, "new!", 0, 0, 4);
    F.ReadFile(1, Buf, true, 4);
    EXPECT_STREQ(Buf, "new!");
    F.ReadFile(2, Buf, true, 4);
    EXPECT_STREQ(Buf, "old!") << "another session sees the committed content";
    B.PM.CancelChanges(1);
    F.ReadFile(1, Buf, true, 4);
    EXPECT_STREQ(Buf, "old!");

    // A reset empties the file for session 1 only; cancelling brings the 4 committed bytes back.
    F.ResetFile(1);
    EXPECT_EQ(F.GetUncompressedSize(1), 0);
    EXPECT_EQ(F.GetUncompressedSize(2), 4) << "a reset is a change of its session";
    B.PM.CancelChanges(1);
    EXPECT_EQ(F.GetUncompressedSize(1), 4);
    EXPECT_EQ(CodeOf([&] {
                  // A file object that was never created or opened refuses reads.
                  TKVRInternalDBTransactedAccessFile Closed(B.PM, ptTableList);
                  Closed.ReadFile(-2, Buf, true, 1);
              }),
              30389);
}

TEST(KVRInternalFiles, ACutChainIsReported) {
    Db B;
    TKVRInternalDBTransactedAccessFile F(B.PM, ptTableMetaData);
    F.CreateFile(-2);
    const std::string Content = Pattern(9000, 3);
    F.WriteFile(-2, Content.data(), 0, 0, 9000);
    B.PM.ApplyChanges(-2);
    // Cutting the first page's link leaves a one-page chain, so the read gets only the 4046
    // content bytes that page holds before failing.
    TKVRPage* P = B.PM.GetPage(-2, F.StartPageNo(), false, ptTableMetaData);
    P->SetNextPageNo(-1);
    P->SetDirty(true);
    B.PM.PutPage(P);
    std::string Back(9000, '\0');
    EXPECT_EQ(MessageOf([&] { F.ReadFile(-2, Back.data(), true, 9000); }),
              "Cannot Read 9000 bytes from internal file. Read=4046, Count=9000 - Native error: 30388");
    EXPECT_EQ(CodeOf([&] { F.GetChainPageNo(-2, 2); }), 20300);
    B.PM.CancelChanges(-2);
}

TEST(KVRInternalFiles, DirectAddressing) {
    Db B;
    TKVRInternalDBDirectAccessFile One(B.PM, ptActiveSessionList), Two(B.PM, ptTableLocks);
    // 500 and 5000 bytes give one-page and two-page files.
    One.CreateFile(500);
    Two.CreateFile(5000);
    B.PM.ApplyChanges(-2);
    const std::int32_t OneStart = One.StartPageNo(), TwoStart = Two.StartPageNo();
    // Reopens multi-user so that locks can be contested by the second manager below.
    B.Reopen(true);

    TKVRInternalDBDirectAccessFile R1(B.PM, ptActiveSessionList), R2(B.PM, ptTableLocks);
    R1.OpenFile(OneStart);
    R2.OpenFile(TwoStart);
    EXPECT_EQ(R1.Size(), D - 10) << "a one-page file addresses its whole page";
    EXPECT_EQ(R1.GetSize(), 500);
    EXPECT_EQ(R2.Size(), 5000);
    std::int32_t PageNo = 0, Offset = 0;
    // Position 4046 is the first byte past the first page's 4046 content bytes, at offset 40 of
    // the second page; position 4045 sits at 50 + 4045 = 4095, the first page's last byte.
    R2.LocatePosition(4046, PageNo, Offset);
    EXPECT_EQ(PageNo, R2.PageList()[1]);
    EXPECT_EQ(Offset, 40);
    R2.LocatePosition(4045, PageNo, Offset);
    EXPECT_EQ(Offset, 4095);
    EXPECT_EQ(CodeOf([&] { R1.LocatePosition(D - 10, PageNo, Offset); }), 20159);
    EXPECT_EQ(MessageOf([&] { R1.DirectWriteBuffer("xy", 2, 499); }),
              "Cannot write after end of file. FileSize=500. Position=499, Count=2 - Native error: 20158");
    EXPECT_EQ(CodeOf([&] { R1.IsByteLocked(4000); }), 0) << "locks may go beyond the stored size";

    // A record straddling the page border is written and read back whole.
    R2.DirectWriteBuffer("ABCDEF", 6, 4043);
    char Back[7] = {};
    R2.DirectReadBuffer(Back, 6, 4043);
    EXPECT_STREQ(Back, "ABCDEF");
    const std::string File = ReadAll(B.Name);
    EXPECT_EQ(File.substr(380 + std::size_t(R2.PageList()[0]) * 4096 + 4093, 3), "ABC");
    EXPECT_EQ(File.substr(380 + std::size_t(R2.PageList()[1]) * 4096 + 40, 3), "DEF");

    // Locks through a second handle on the file.
    TKVRDiskPageManager Other;
    TKVRPassword P;
    bool MultiUser = true, NeedsRepair = false, ReadOnly = false;
    // A second page manager, opened multi-user on the same file, competes for the same locks.
    Other.OpenFile(B.Name, P, MultiUser, false, NeedsRepair, ReadOnly);
    TKVRInternalDBDirectAccessFile O2(Other, ptTableLocks);
    O2.OpenFile(TwoStart);
    ASSERT_TRUE(O2.LockByte(4100));
    // 101 bytes from 4000 end at 4100, the byte the other manager holds; 100 bytes stop at 4099.
    EXPECT_TRUE(R2.IsRegionLocked(4000, 101)) << "the range's very last byte, on the second page";
    EXPECT_FALSE(R2.IsRegionLocked(4000, 100));
    EXPECT_FALSE(R2.LockByte(4100));
    EXPECT_TRUE(R2.LockByte(4099));
    ASSERT_TRUE(O2.LockFile());
    EXPECT_FALSE(R2.LockFile());
    EXPECT_TRUE(O2.UnlockFile());
    EXPECT_TRUE(R2.LockFile());
    EXPECT_TRUE(R2.UnlockFile());

    // Once the deletion in session -1 is committed, the object no longer has a file whose size it
    // can read.
    R2.DeleteFile(-1);
    B.PM.ApplyChanges(-2);
    EXPECT_EQ(CodeOf([&] { R2.GetSize(); }), 20156);
}

}  // namespace
