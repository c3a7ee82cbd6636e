/*
 * Checks the internal-file prefix codec, the page-count helper and the transacted internal file
 * against a fake page store of 128-byte pages with 40-byte headers, whose page images the tests
 * read and edit directly. TFixture creates and commits a file. A test then compares the committed
 * chain and prefix in the images with what sessions read, rewrites or resets the file per session,
 * or damages images to trigger each error code. Images are edited only in uncached fixtures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/storage/disk/KVRInternalFiles.h"
#include "tests/storage/FakePageStore.h"
#include "tests/storage/SystemFilesSupport.h"

using sysfiles_test::CodeOf;
using sysfiles_test::SampleBytes;

namespace {

// The fake store's pages are 128 bytes: D = 88 data bytes, 78 content bytes on the first page.
constexpr std::int32_t D = 88;

// Page numbers of the stored chain from StartPageNo, read from the store's images (committed state).
std::vector<std::int32_t> StoredChain(const TFakePageStore& Store, std::int32_t StartPageNo) {
    // Follows next-page numbers straight from the images, so pending session changes are not seen;
    // the cap ends a looped chain, and at() throws if a link names a page the store lacks.
    std::vector<std::int32_t> Chain;
    for (std::int32_t No = StartPageNo; No != -1 && Chain.size() < 100000;) {
        Chain.push_back(No);
        No = TKVRPageHeader::GetNextPageNo(Store.Images.at(No).data());
    }
    return Chain;
}

TKVRInternalFilePrefix StoredPrefix(const TFakePageStore& Store, std::int32_t StartPageNo) {
    TKVRInternalFilePrefix P;
    // The prefix sits right after the 40-byte page header of the first page.
    P.Load(Store.Images.at(StartPageNo).data() + 40);
    return P;
}

std::vector<std::uint8_t> ReadAll(TKVRInternalDBTransactedAccessFile& File, std::int32_t SessionID) {
    // Sizes the buffer from what this session sees, so the read covers the session's own
    // uncommitted content.
    std::vector<std::uint8_t> Out(std::size_t(File.GetUncompressedSize(SessionID)));
    File.ReadFile(SessionID, Out.data(), true, std::int32_t(Out.size()));
    return Out;
}

struct TFixture {
    TFakePageStore Store;
    TKVRInternalDBTransactedAccessFile File{Store, ptTableMetaData};

    // A committed file holding Content. With Uncached every page is read from the store's images, so
    // that a test may change them.
    explicit TFixture(const std::vector<std::uint8_t>& Content = {}, std::uint8_t Compression = 0,
                      bool Uncached = false)
        : Store(128, 40, Uncached ? 0 : 1000) {
        // Writes and commits in session -2, so every other session starts from this content; an
        // empty vector writes zero bytes.
        File.CreateFile(-2);
        File.WriteFile(-2, Content.data(), 1, Compression, std::int32_t(Content.size()));
        Store.ApplyChanges(-2);
    }
};

}  // namespace

TEST(KVRInternalFilePrefix, LayoutAndPageCounts) {
    TKVRInternalFilePrefix P;
    P.StoredSize = 0x01020304;
    P.UncompressedSize = -2;
    P.Compression = 1;
    std::uint8_t B[10];
    P.Store(B);
    // Sizes are stored little-endian after the prefix size 10, so -2 becomes FE FF FF FF, and the
    // compression code comes last.
    const std::uint8_t Expected[10] = {10, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 1};
    EXPECT_EQ(0, std::memcmp(B, Expected, 10));

    struct {
        std::int32_t Size, DataSize, Pages;
    } const Cases[] = {{0, 4056, 1}, {4046, 4056, 1}, {4047, 4056, 2}, {2 * 4056 - 10, 4056, 2},
                       {2 * 4056 - 9, 4056, 3}, {0, D, 1}, {78, D, 1}, {79, D, 2}, {-10, D, 1}};
    for (const auto& C : Cases) EXPECT_EQ(C.Pages, InternalFilePageCount(C.Size, C.DataSize)) << C.Size;
}

TEST(KVRInternalDBTransactedAccessFile, RoundTripsAcrossSizesAndCompressions) {
    const std::int32_t Sizes[] = {0, 1, D - 10, D - 9, 3 * D, 20000};
    // Both codecs are tried over sizes at the one-page boundary (D - 10 and D - 9) and well past
    // it.
    for (const std::uint8_t Compression : {std::uint8_t(cmpNone), std::uint8_t(cmpZLIB)}) {
        for (const std::int32_t Size : Sizes) {
            SCOPED_TRACE(testing::Message() << "size " << Size << " compression " << int(Compression));
            const std::vector<std::uint8_t> Content = SampleBytes(Size, std::uint32_t(Size));
            TFixture F(Content, Compression);
            const TKVRInternalFilePrefix P = StoredPrefix(F.Store, F.File.StartPageNo());
            EXPECT_EQ(10, P.PrefixSize);
            EXPECT_EQ(Size == 0 ? 0 : Compression, P.Compression);  // an empty content is stored as it is
            EXPECT_EQ(Size, P.UncompressedSize);
            if (Compression == cmpNone) {
                EXPECT_EQ(Size, P.StoredSize);
            }
            const std::vector<std::int32_t> Chain = StoredChain(F.Store, F.File.StartPageNo());
            // The chain length follows StoredSize, which matches Size only when the content is
            // stored plain.
            EXPECT_EQ(std::size_t(InternalFilePageCount(P.StoredSize, D)), Chain.size());
            for (const std::int32_t No : Chain)
                EXPECT_EQ(ptTableMetaData, TKVRPageHeader::GetPageType(F.Store.Images.at(No).data()));

            // Another session reads the committed content, and so does a file object opened afresh.
            TKVRInternalDBTransactedAccessFile Again(F.Store, ptTableMetaData);
            Again.OpenFile(F.File.StartPageNo());
            EXPECT_EQ(Content, ReadAll(Again, 7));
            std::vector<std::uint8_t> Whole;
            Again.ReadContent(7, true, Whole);
            EXPECT_EQ(Content, Whole);
        }
    }
}

TEST(KVRInternalDBTransactedAccessFile, UncompressedBytesSitAtChainPositionsFromTen) {
    const std::vector<std::uint8_t> Content = SampleBytes(200);
    TFixture F(Content);
    const std::vector<std::int32_t> Chain = StoredChain(F.Store, F.File.StartPageNo());
    ASSERT_EQ(3u, Chain.size());  // 210 chain bytes over 88-byte pages
    for (std::int32_t P = 0; P < 200; ++P) {
        // Chain position Q counts from the start of the prefix: content byte 78 is Q = 88, at
        // offset 40 of the second page.
        const std::int32_t Q = P + 10;
        EXPECT_EQ(Content[std::size_t(P)], F.Store.Images.at(Chain[std::size_t(Q / D)])[std::size_t(40 + Q % D)]) << P;
    }
}

TEST(KVRInternalDBTransactedAccessFile, ShrinkKeepsTheHeadOfTheChainAndRemovesTheRest) {
    // 20010 chain bytes need 228 pages of 88 bytes.
    TFixture F(SampleBytes(20000));
    const std::vector<std::int32_t> Long = StoredChain(F.Store, F.File.StartPageNo());
    ASSERT_EQ(std::size_t(InternalFilePageCount(20000, D)), Long.size());

    const std::vector<std::uint8_t> Small = SampleBytes(100, 9);
    // 100 bytes plus the prefix make 110, or two pages, so the first two pages are kept.
    F.File.WriteFile(-2, Small.data(), 0, cmpNone, 100);
    F.Store.ApplyChanges(-2);
    const std::vector<std::int32_t> Short = StoredChain(F.Store, F.File.StartPageNo());
    ASSERT_EQ(2u, Short.size());
    EXPECT_EQ(Long[0], Short[0]);
    EXPECT_EQ(Long[1], Short[1]);
    // Every page cut off was given back to the store.
    EXPECT_EQ(Long.size() - 2, F.Store.RemoveLog.size());
    // A removed page also loses its image in the store once the change is committed.
    for (std::size_t I = 2; I < Long.size(); ++I) EXPECT_EQ(0u, F.Store.Images.count(Long[I])) << Long[I];
    EXPECT_EQ(Small, ReadAll(F.File, 3));

    // Growing again goes on from the kept pages.
    const std::vector<std::uint8_t> Big = SampleBytes(20000, 4);
    F.File.WriteFile(-2, Big.data(), 0, cmpNone, 20000);
    F.Store.ApplyChanges(-2);
    const std::vector<std::int32_t> Again = StoredChain(F.Store, F.File.StartPageNo());
    // The regrown chain reuses the kept second page and reaches its former length again.
    EXPECT_EQ(Long.size(), Again.size());
    EXPECT_EQ(Short[1], Again[1]);
    EXPECT_EQ(Big, ReadAll(F.File, 3));
}

TEST(KVRInternalDBTransactedAccessFile, ChangesAreSeenByTheirSessionUntilCommitOrRollback) {
    const std::vector<std::uint8_t> Old = SampleBytes(300, 1), New = SampleBytes(500, 2);
    TFixture F(Old);
    // Session 1's uncommitted write is seen by session 1 alone; CancelChanges(1) returns both
    // sessions to the old content.
    F.File.WriteFile(1, New.data(), 0, cmpNone, 500);
    EXPECT_EQ(New, ReadAll(F.File, 1));
    EXPECT_EQ(Old, ReadAll(F.File, 2));
    F.Store.CancelChanges(1);
    EXPECT_EQ(Old, ReadAll(F.File, 1));
    EXPECT_EQ(Old, ReadAll(F.File, 2));

    // A compressed write stays invisible to session 2 until ApplyChanges(1).
    F.File.WriteFile(1, New.data(), 1, cmpZLIB, 500);
    EXPECT_EQ(Old, ReadAll(F.File, 2));
    F.Store.ApplyChanges(1);
    EXPECT_EQ(New, ReadAll(F.File, 2));
}

TEST(KVRInternalDBTransactedAccessFile, ResetIsPartOfTheSessionsChanges) {
    const std::vector<std::uint8_t> Old = SampleBytes(300, 1);
    // Uncached, so the edit of the first page image below reaches the file.
    TFixture F(Old, cmpNone, true);
    const std::int32_t Start = F.File.StartPageNo();

    F.File.ResetFile(1);
    EXPECT_EQ(0, F.File.GetUncompressedSize(1));
    EXPECT_EQ(Old, ReadAll(F.File, 2));  // others never see the reset uncommitted
    F.Store.CancelChanges(1);
    EXPECT_EQ(Old, ReadAll(F.File, 1));

    // A first page of another type (damaged) is taken all the same; the type check is back on afterwards.
    std::uint8_t* Image = F.Store.Images.at(Start).data();
    TKVRPageHeader::SetPageType(Image, ptTableIndex);
    TKVRPageHeader::SetVersionStamp(Image, 1234);
    // With the wrong type and stamp 1234 on the first page, an ordinary read refuses the page.
    EXPECT_EQ(errPageInvalidType, CodeOf([&] { F.File.GetUncompressedSize(1); }));
    F.File.ResetFile(1);
    EXPECT_FALSE(F.Store.SkipPageTypeCheck());
    const std::vector<std::uint8_t> New = SampleBytes(150, 3);
    // The rewrite and commit put the file's own page type back into the image.
    F.File.WriteFile(1, New.data(), 0, cmpNone, 150);
    F.Store.ApplyChanges(1);
    EXPECT_EQ(New, ReadAll(F.File, 2));
    Image = F.Store.Images.at(Start).data();
    EXPECT_EQ(ptTableMetaData, TKVRPageHeader::GetPageType(Image));
    // The stamp it was read with, advanced once by the write.
    EXPECT_EQ(1235, TKVRPageHeader::GetVersionStamp(Image));
}

TEST(KVRInternalDBTransactedAccessFile, DamagedFilesAreReportedWithTheirCodes) {
    const std::vector<std::uint8_t> Content = SampleBytes(3000, 5);

    {  // flipped stored bytes of a zlib file: the codec's text is part of the message
        TFixture F(Content, cmpZLIB, true);
        std::vector<std::uint8_t>& First = F.Store.Images.at(F.File.StartPageNo());
        // Image bytes 60 to 79 are stored bytes 10 to 29, inside the zlib stream after the 10-byte
        // prefix.
        for (int I = 60; I < 80; ++I) First[std::size_t(I)] ^= 0x5A;
        std::string Message;
        EXPECT_EQ(errInternalDecompression, CodeOf([&] { ReadAll(F.File, 1); }, &Message));
        EXPECT_NE(std::string::npos, Message.find("Possible table corruption (")) << Message;
        // The codec supplies a nonempty text, so the parentheses never close on nothing.
        EXPECT_EQ(std::string::npos, Message.find("()")) << Message;
    }
    {  // a decompressed content shorter than the stored size promises is never copied
        TFixture F(Content, cmpZLIB, true);
        std::vector<std::uint8_t>& First = F.Store.Images.at(F.File.StartPageNo());
        // Offset 45 is prefix byte 5, the uncompressed size; 3100 exceeds the 3000 bytes the
        // stream inflates to.
        StoreLE32(First.data() + 45, 3100);  // UncompressedSize
        std::vector<std::uint8_t> Buffer(3100);
        EXPECT_EQ(errInternalDecompression, CodeOf([&] { F.File.ReadFile(1, Buffer.data(), true, 3100); }));
        std::vector<std::uint8_t> Whole;
        EXPECT_EQ(errInternalDecompression, CodeOf([&] { F.File.ReadContent(1, true, Whole); }));
    }
    {  // a chain cut early
        TFixture F(Content, cmpNone, true);
        const std::vector<std::int32_t> Chain = StoredChain(F.Store, F.File.StartPageNo());
        // Cutting after Chain[3] keeps 4 pages, which hold 4 * 88 - 10 = 342 of the 3000 content
        // bytes.
        TKVRPageHeader::SetNextPageNo(F.Store.Images.at(Chain[3]).data(), -1);
        std::string Message;
        EXPECT_EQ(errInternalReadShort, CodeOf([&] { ReadAll(F.File, 1); }, &Message));
        EXPECT_NE(std::string::npos, Message.find("Cannot Read 3000 bytes from internal file. Read=342, Count=3000"))
            << Message;
        // Index 5 lies past the cut, while index 3 is the last page still reachable.
        EXPECT_EQ(errInternalChainPage, CodeOf([&] { F.File.GetChainPageNo(1, 5); }, &Message));
        EXPECT_NE(std::string::npos, Message.find("Error getting 4-th table file page")) << Message;
        EXPECT_EQ(Chain[3], F.File.GetChainPageNo(1, 3));
    }
    {  // a chain running in a circle ends the read, and its deletion removes every page once
        TFixture F(Content, cmpNone, true);
        const std::vector<std::int32_t> Chain = StoredChain(F.Store, F.File.StartPageNo());
        // Linking Chain[4] back to Chain[1] closes a loop over five distinct pages, and the read
        // ends short instead of running on.
        TKVRPageHeader::SetNextPageNo(F.Store.Images.at(Chain[4]).data(), Chain[1]);
        EXPECT_EQ(errInternalReadShort, CodeOf([&] { ReadAll(F.File, 1); }));
        F.File.DeleteFile(1, F.File.StartPageNo());
        F.Store.ApplyChanges(1);
        // Five removals: each page of the loop is removed once.
        EXPECT_EQ(5u, F.Store.RemoveLog.size());
        EXPECT_EQ(-1, F.File.StartPageNo());
    }
    {  // a shrink of a chain that runs back to its first page removes the cut pages only
        TFixture F(Content, cmpNone, true);
        const std::int32_t Start = F.File.StartPageNo();
        const std::vector<std::int32_t> Chain = StoredChain(F.Store, Start);
        // Chain[1] now links back to the first page; a 50-byte rewrite needs one page, so only
        // Chain[1] is cut and the start page stays.
        TKVRPageHeader::SetNextPageNo(F.Store.Images.at(Chain[1]).data(), Start);
        const std::vector<std::uint8_t> Small = SampleBytes(50, 6);
        F.File.WriteFile(1, Small.data(), 0, cmpNone, 50);
        F.Store.ApplyChanges(1);
        EXPECT_EQ(std::vector<std::int32_t>{Chain[1]}, F.Store.RemoveLog) << "the first page is still the file's";
        EXPECT_EQ(std::vector<std::int32_t>{Start}, StoredChain(F.Store, Start));
        EXPECT_EQ(Small, ReadAll(F.File, 2));
    }
    {  // sizes that promise more than the file holds
        TFixture F(Content, cmpNone, true);
        std::vector<std::uint8_t>& First = F.Store.Images.at(F.File.StartPageNo());
        // Offset 41 is prefix byte 1, the stored size; 2000 is below the 3000 that the
        // uncompressed size claims.
        StoreLE32(First.data() + 41, 2000);  // StoredSize below UncompressedSize
        std::vector<std::uint8_t> Buffer(3000);
        std::string Message;
        EXPECT_EQ(errInternalReadTooLong, CodeOf([&] { F.File.ReadFile(1, Buffer.data(), true, 3000); }, &Message));
        EXPECT_NE(std::string::npos, Message.find("Cannot Read internal file. FileSize=2000. ReadSize=3000")) << Message;
        // A read within the stored size still succeeds and returns the first 2000 content bytes.
        F.File.ReadFile(1, Buffer.data(), true, 2000);
        EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + 2000, Content.begin()));
    }
}

TEST(KVRInternalDBTransactedAccessFile, StateErrors) {
    // A default store and a file that was never created: each operation that needs an open file
    // fails.
    TFakePageStore Store;
    TKVRInternalDBTransactedAccessFile File(Store, ptTableList);
    std::string Message;
    std::uint8_t Byte = 0;
    EXPECT_EQ(errInternalFileClosed, CodeOf([&] { File.ReadFile(-2, &Byte, true, 1); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("Cannot perform this operation (ReadFile) on closed internal file"));
    EXPECT_EQ(errInternalFileClosed, CodeOf([&] { File.WriteFile(-2, &Byte, 0, 0, 1); }));
    EXPECT_EQ(errInternalFileClosed, CodeOf([&] { File.SetSize(-2, 1, 0, 1); }));
    EXPECT_EQ(errInternalResetNoPage, CodeOf([&] { File.ResetFile(-2); }));
    // A start page of -1 leaves the file closed.
    File.SetStartPageNo(-1);
    EXPECT_EQ(-1, File.StartPageNo());

    File.CreateFile(-2);
    EXPECT_EQ(errInternalFileExists, CodeOf([&] { File.CreateFile(-2); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("File already exists. StartPageNo=" + std::to_string(File.StartPageNo())));
    // An empty file: one page, the prefix and nothing else.
    EXPECT_EQ(0, File.GetUncompressedSize(-2));
    std::int32_t Stored = -1, Uncompressed = -1;
    bool JustRead = true;
    std::uint8_t Compression = 9;
    File.GetSize(-2, Stored, true, JustRead, Compression, Uncompressed);
    EXPECT_EQ(0, Stored);
    EXPECT_EQ(0, Compression);
    EXPECT_FALSE(JustRead);
    // A compression code of 77 is refused, and the failure leaves the empty file as it was.
    EXPECT_EQ(errInternalCompression, CodeOf([&] { File.WriteFile(-2, &Byte, 1, 77, 1); }));
    EXPECT_EQ(0, File.GetUncompressedSize(-2));  // a failed compression changes nothing
    Store.ApplyChanges(-2);
}
