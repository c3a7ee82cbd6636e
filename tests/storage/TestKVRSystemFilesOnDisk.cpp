/*
 * Tests the system files on a real database file opened through the disk page manager. A THandle
 * opens one handle with its directory, sessions file and table list, the way a database object
 * would. The tests read the raw file and locate page P at byte 380 + P * 4096. Each page carries a
 * 40-byte header, and the first page of a file chain begins with a 10-byte prefix. The file is
 * covered from several angles: a compressed file's stored bytes, addressing and byte locks in a
 * direct-access file, two handles growing the table list in turn, and a rewrite after reset. So
 * are session slot locking and which system files an encrypted database enciphers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRSystemFiles.h"
#include "platform/SystemPolicy.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/SystemFilesSupport.h"

using sysfiles_test::CodeOf;
using sysfiles_test::FixtureRows;
using sysfiles_test::SampleBytes;

namespace {

using disktest::CreateDatabase;
using disktest::FastPolicy;

constexpr std::int32_t PageSize = 4096;
// D is the data bytes a page holds after its 40-byte header: 4056.
constexpr std::int32_t D = PageSize - 40;
// The file offset of page 0; page P starts at PagesOffset + P * PageSize.
constexpr std::int64_t PagesOffset = 380;

std::vector<std::uint8_t> ReadFixture(const std::string& Name) {
    const std::string Bytes = disktest::ReadAll(std::string(KVR_TEST_DATA_DIR) + "/sysfiles/" + Name);
    return std::vector<std::uint8_t>(Bytes.begin(), Bytes.end());
}

// Page PageNo of a raw file image.
const std::uint8_t* RawPage(const std::string& Image, std::int32_t PageNo) {
    // The page number is widened to 64 bits before the multiply, so the offset cannot overflow 32
    // bits for high page numbers.
    return reinterpret_cast<const std::uint8_t*>(Image.data()) + PagesOffset + std::int64_t(PageNo) * PageSize;
}

// One handle on a database file with its system files open, as a database object holds them.
struct THandle {
    // Manager is declared first because the three files below hold references to it; it is
    // therefore built before them and destroyed after them.
    TKVRDiskPageManager Manager;
    TKVRSystemDirectory Directory{Manager};
    TKVRActiveSessionsFile Sessions{Manager};
    TKVRTableListFile TableList{Manager};

    THandle(const std::string& FileName, bool MultiUser) {
        TKVRPassword Password;
        bool NeedsRepair = false, ReadOnly = false;
        // NeedsRepair and ReadOnly are output flags of the open; the test ignores their values.
        Manager.OpenFile(FileName, Password, MultiUser, false, NeedsRepair, ReadOnly);
        Manager.SetMultiUser(MultiUser);
        Directory.LoadDirectory();
        // The sessions file and the table list are found through the directory entries loaded just
        // above, so LoadDirectory must run first.
        Sessions.OpenFile(Directory.FindEntry(sfActiveSessions));
        TableList.OpenFile(Directory.FindEntry(sfTableList));
        TableList.LoadTableList();
    }
    // Closes the system files while Manager is still alive.
    ~THandle() {
        Sessions.CloseFile();
        TableList.CloseFile();
    }

    // What the database object does around a new table: the change, its save and its commit under the
    // database-tables lock.
    void AddTable(std::int32_t TableID, const std::string& Name) {
        // Holds the database-tables lock so that one handle's list change and commit cannot
        // interleave with another handle's.
        Manager.Prefix().WaitDatabaseTables();
        struct TUnlock {
            TKVRDiskPageManager& M;
            // The unlock runs in a destructor, so the lock is released even when AddTable or the
            // save raises.
            ~TUnlock() { M.UnlockDatabaseTables(); }
        } Unlock{Manager};
        // The list change, its save and the commit all happen inside one page operation of the
        // system session.
        TKVRPageOperation Operation(Manager, KVRSystemSessionID);
        TableList.AddTable(TableID, Name, 0, 0, 0);
        TableList.SaveTableList();
        Operation.Commit();
    }
};

// Adds a metadata file holding Content compressed with zlib at level 1, committed; answers its start page.
std::int32_t CreateMetadataFile(const std::string& FileName, const std::vector<std::uint8_t>& Content) {
    // A multi-user handle that closes when the function returns, so the committed file is left for
    // later handles to open.
    THandle H(FileName, true);
    TKVRInternalDBTransactedAccessFile File(H.Manager, ptTableMetaData);
    File.CreateFile(KVRSystemSessionID);
    // Compression level 1 with zlib, which must match how the rows1500_zlib1.bin fixture was made.
    File.WriteFile(KVRSystemSessionID, Content.data(), 1, cmpZLIB, std::int32_t(Content.size()));
    H.Manager.ApplyChanges(KVRSystemSessionID);
    return File.StartPageNo();
}

class KVRSystemFilesOnDisk : public testing::Test {
protected:
    platform::TScopedSystemPolicy Policy{FastPolicy()};
    disktest::TempDir Dir;
    std::string FileName = Dir.File("sys.kvr");
};

}  // namespace

TEST_F(KVRSystemFilesOnDisk, StoredBytesOfACompressedFileAreZlibsOwn) {
    CreateDatabase(FileName);
    const std::vector<std::uint8_t> Rows = FixtureRows(1500);
    const std::vector<std::uint8_t> Expected = ReadFixture("rows1500_zlib1.bin");
    const std::int32_t Start = CreateMetadataFile(FileName, Rows);
    // Follow the chain through the raw file and gather the stored bytes after the prefix.
    const std::string Image = disktest::ReadAll(FileName);
    const std::uint8_t* First = RawPage(Image, Start);
    TKVRInternalFilePrefix Prefix;
    Prefix.Load(First + 40);
    EXPECT_EQ(10, Prefix.PrefixSize);
    // StoredSize is the compressed length, UncompressedSize the length of the original rows.
    EXPECT_EQ(std::int32_t(Expected.size()), Prefix.StoredSize);
    EXPECT_EQ(std::int32_t(Rows.size()), Prefix.UncompressedSize);
    EXPECT_EQ(cmpZLIB, Prefix.Compression);
    std::vector<std::uint8_t> Stored;
    // Only the first page of the chain carries the 10-byte prefix, so reading starts at offset 10
    // there and at 0 on later pages.
    std::int32_t Offset = 10;
    for (std::int32_t PageNo = Start; PageNo != -1 && Stored.size() < Expected.size();) {
        const std::uint8_t* Page = RawPage(Image, PageNo);
        EXPECT_EQ(ptTableMetaData, TKVRPageHeader::GetPageType(Page));
        // Takes whichever is smaller: the rest of this page or the bytes still missing. On the
        // first page that is at most 4056 - 10 = 4046 bytes.
        const std::size_t Chunk = std::min<std::size_t>(D - Offset, Expected.size() - Stored.size());
        Stored.insert(Stored.end(), Page + 40 + Offset, Page + 40 + Offset + Chunk);
        PageNo = TKVRPageHeader::GetNextPageNo(Page);
        Offset = 0;
    }
    EXPECT_EQ(Expected, Stored);

    // A single-user handle opened only after the writing handle is gone.
    THandle Again(FileName, false);
    TKVRInternalDBTransactedAccessFile File(Again.Manager, ptTableMetaData);
    File.OpenFile(Start);
    std::int32_t StoredSize, UncompressedSize;
    std::uint8_t Compression;
    bool JustRead = false;
    File.GetSize(KVRSystemSessionID, StoredSize, true, JustRead, Compression, UncompressedSize);
    // The first GetSize loads the file and reports JustRead; the second is answered from the
    // handle's cache.
    EXPECT_TRUE(JustRead);  // first read from the file
    File.GetSize(KVRSystemSessionID, StoredSize, true, JustRead, Compression, UncompressedSize);
    EXPECT_FALSE(JustRead);  // from the cache
    std::vector<std::uint8_t> Back;
    File.ReadContent(KVRSystemSessionID, true, Back);
    EXPECT_EQ(Rows, Back);
}

TEST_F(KVRSystemFilesOnDisk, DirectFileAddressing) {
    CreateDatabase(FileName);
    THandle H(FileName, true);
    std::int32_t OnePage, TwoPages;
    {
        TKVRInternalDBDirectAccessFile A(H.Manager, ptTableLocks), B(H.Manager, ptTableLocks);
        // A 500-byte file fits in one page; 5000 bytes need two, 4046 on the first page and 954 on
        // the second.
        A.CreateFile(500);
        B.CreateFile(5000);
        EXPECT_EQ(500, A.Size());
        H.Manager.ApplyChanges(KVRSystemSessionID);
        OnePage = A.StartPageNo();
        TwoPages = B.StartPageNo();
        // Creating a file that already exists raises instead of replacing it.
        EXPECT_EQ(errDirectFileExists, CodeOf([&] { A.CreateFile(1); }));
    }
    TKVRInternalDBDirectAccessFile One(H.Manager, ptTableLocks), Two(H.Manager, ptTableLocks);
    // Every operation on a direct file that has not been opened raises errDirectFileClosed.
    EXPECT_EQ(errDirectFileClosed, CodeOf([&] { One.LockFile(); }));
    One.OpenFile(OnePage);
    Two.OpenFile(TwoPages);
    // Size of a one-page file reports the whole page capacity of D - 10 = 4046 bytes, while
    // GetSize keeps the stored 500.
    EXPECT_EQ(D - 10, One.Size());  // a one-page file addresses its whole page
    EXPECT_EQ(500, One.GetSize());
    EXPECT_EQ(5000, Two.Size());
    ASSERT_EQ(2, Two.PageList().Count());

    std::int32_t PageNo, Offset;
    // Position 4046 is the first byte of the second page, found just past that page's 40-byte
    // header.
    Two.LocatePosition(D - 10, PageNo, Offset);
    EXPECT_EQ(Two.PageList()[1], PageNo);
    EXPECT_EQ(40, Offset);
    Two.LocatePosition(0, PageNo, Offset);
    EXPECT_EQ(TwoPages, PageNo);
    // Position 0 lies after the 40-byte header and the 10-byte prefix: offset 50.
    EXPECT_EQ(50, Offset);
    std::string Message;
    // On the one-page file, position 4046 is one past its last addressable byte.
    EXPECT_EQ(errDirectSeekBeyondEnd, CodeOf([&] { One.LocatePosition(D - 10, PageNo, Offset); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("Seek position bigger then file size. FileSize=4046. Position=4046"));

    // Reads and locks reach the whole page; writes only the stored size.
    std::uint8_t Byte = 1;
    // A read past the stored size but inside the page succeeds and finds zero.
    One.DirectReadBuffer(&Byte, 1, 4000);
    EXPECT_EQ(0, Byte);
    Byte = 7;
    // Writes stop at the stored size: position 500 is refused and 499 is accepted.
    EXPECT_EQ(errDirectWriteAfterEnd, CodeOf([&] { One.DirectWriteBuffer(&Byte, 1, 500); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("Cannot write after end of file. FileSize=500. Position=500, Count=1"));
    One.DirectWriteBuffer(&Byte, 1, 499);

    // A six-byte record across the page boundary, checked in the file itself.
    const std::uint8_t Record[6] = {1, 2, 3, 4, 5, 6};
    // Position D - 13 = 4043 puts three bytes (4043 to 4045) at the end of the first page and
    // three (4046 to 4048) at the start of the second.
    Two.DirectWriteBuffer(Record, 6, D - 13);
    std::uint8_t Back[6] = {};
    Two.DirectReadBuffer(Back, 6, D - 13);
    EXPECT_EQ(0, std::memcmp(Record, Back, 6));
    const std::string Image = disktest::ReadAll(FileName);
    // The first page's data ends at the page's last byte, so its three bytes sit at PageSize - 3.
    EXPECT_EQ(0, std::memcmp(RawPage(Image, TwoPages) + PageSize - 3, Record, 3));
    EXPECT_EQ(0, std::memcmp(RawPage(Image, Two.PageList()[1]) + 40, Record + 3, 3));
    // Byte 499 of the one-page file is at offset 40 header + 10 prefix + 499 within its page.
    EXPECT_EQ(7, RawPage(Image, OnePage)[40 + 10 + 499]);
    Two.DirectReadBuffer(Back, 6, 4998);  // beyond the stored size, inside the chain
    // 4044 + 6 runs past the one-page file's 4046 addressable bytes.
    EXPECT_EQ(errDirectReadAfterEnd, CodeOf([&] { One.DirectReadBuffer(Back, 6, D - 12); }));

    // A lock held by another handle on the very last byte of a range across two pages.
    THandle Other(FileName, true);
    TKVRInternalDBDirectAccessFile Theirs(Other.Manager, ptTableLocks);
    Theirs.OpenFile(TwoPages);
    EXPECT_FALSE(Two.IsRegionLocked(D - 20, 30));
    // D - 20 + 29 = D + 9, the last byte of a 30-byte range that begins 20 bytes before the page
    // boundary.
    ASSERT_TRUE(Theirs.LockByte(D - 20 + 29));
    EXPECT_TRUE(Two.IsRegionLocked(D - 20, 30));
    // Leaving out only that last byte leaves a range that nothing holds.
    EXPECT_FALSE(Two.IsRegionLocked(D - 20, 29));
    EXPECT_TRUE(Two.IsByteLocked(D + 9));
    EXPECT_FALSE(Two.LockByte(D + 9));
    EXPECT_TRUE(Theirs.UnlockByte(D + 9));
    EXPECT_FALSE(Two.IsRegionLocked(0, 5000));
    // An empty range is never reported as locked.
    EXPECT_FALSE(Two.IsRegionLocked(0, 0));
}

TEST_F(KVRSystemFilesOnDisk, TwoHandlesGrowTheTableListAlternatelyAndLoseNone) {
    CreateDatabase(FileName);
    THandle A(FileName, true), B(FileName, true);
    std::vector<std::string> Expected;
    for (int I = 0; I < 30; ++I) {
        const std::string Name = "T" + std::to_string(I);
        (I % 2 == 0 ? A : B).AddTable(I + 1, Name);
        Expected.push_back(Name);
    }
    std::vector<std::string> Names;
    A.TableList.GetTableNames(Names);
    EXPECT_EQ(Expected, Names);
    B.TableList.GetTableNames(Names);
    EXPECT_EQ(Expected, Names);
    // The list outgrew its first page on the way (30 entries need 3 pages); a third handle sees it all.
    THandle C(FileName, false);
    C.TableList.GetTableNames(Names);
    EXPECT_EQ(Expected, Names);
    std::int32_t ID, Meta, State, Locks;
    // The lookup folds case, so "t29" finds T29, which was added with ID 30.
    C.TableList.GetTableFiles("t29", ID, Meta, State, Locks);
    EXPECT_EQ(30, ID);
}

TEST_F(KVRSystemFilesOnDisk, ResetThenRewriteSurvivesTheMultiUserStampCheck) {
    CreateDatabase(FileName);
    const std::vector<std::uint8_t> Old = SampleBytes(9000, 1), New = SampleBytes(700, 2);
    const std::int32_t Start = CreateMetadataFile(FileName, Old);
    THandle H(FileName, true);
    TKVRInternalDBTransactedAccessFile File(H.Manager, ptTableMetaData);
    File.OpenFile(Start);
    File.ResetFile(KVRSystemSessionID);
    // After ResetFile the session's own uncommitted copy is empty; the size does not come from the
    // committed file.
    EXPECT_EQ(0, File.GetUncompressedSize(KVRSystemSessionID));  // the session's own copy, not reloaded
    File.WriteFile(KVRSystemSessionID, New.data(), 0, cmpNone, std::int32_t(New.size()));
    H.Manager.ApplyChanges(KVRSystemSessionID);

    // A second handle opened after the commit reads only the new 700 bytes, none of the old 9000.
    THandle Other(FileName, true);
    TKVRInternalDBTransactedAccessFile Theirs(Other.Manager, ptTableMetaData);
    Theirs.OpenFile(Start);
    std::vector<std::uint8_t> Back;
    Theirs.ReadContent(KVRSystemSessionID, true, Back);
    EXPECT_EQ(New, Back);
}

TEST_F(KVRSystemFilesOnDisk, SlotEdgesLeaveNothingLockedBehind) {
    CreateDatabase(FileName, 2);
    THandle Single(FileName, false), A(FileName, true), B(FileName, true);
    // A single-user handle gets SessionID 0 without taking a slot, so disconnecting leaves it
    // holding no locks.
    EXPECT_EQ(0, Single.Sessions.ConnectSession());  // single-user: SessionID 0 and no slot of its own
    Single.Sessions.DisconnectSession(0);
    EXPECT_FALSE(Single.Manager.File().HoldsLocks());

    EXPECT_EQ(0, A.Sessions.ConnectSession());
    EXPECT_EQ(1, B.Sessions.ConnectSession());
    // Taking every slot fails while A and B hold theirs, and the failed attempt keeps none of the
    // locks it got.
    EXPECT_FALSE(Single.Sessions.LockAllSessions());
    EXPECT_FALSE(Single.Manager.File().HoldsLocks());
    A.Sessions.DisconnectSession(0);
    std::string Message;
    // Disconnecting a slot that is already free raises.
    EXPECT_EQ(errDisconnectSession, CodeOf([&] { A.Sessions.DisconnectSession(0); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("Cannot disconnect session")) << Message;
    EXPECT_FALSE(A.Manager.File().HoldsLocks());

    // The sessions file's lock held elsewhere: nothing is scanned and nothing is taken.
    TKVRInternalDBDirectAccessFile Holder(B.Manager, ptActiveSessionList);
    Holder.OpenFile(B.Directory.FindEntry(sfActiveSessions));
    ASSERT_TRUE(Holder.LockFile());
    // While another handle holds the sessions file's lock byte, connecting raises instead of
    // scanning the slots.
    EXPECT_EQ(errSessionsFileLocked, CodeOf([&] { A.Sessions.ConnectSession(); }));
    EXPECT_FALSE(A.Sessions.LockAllSessions());
    EXPECT_FALSE(A.Manager.File().HoldsLocks());
    ASSERT_TRUE(Holder.UnlockFile());
    EXPECT_EQ(0, A.Sessions.ConnectSession());

    // Every slot held by one single-user handle, then given back.
    A.Sessions.DisconnectSession(0);
    B.Sessions.DisconnectSession(1);
    // With both slots freed, a single handle can hold all of them, and A finds no free slot.
    ASSERT_TRUE(Single.Sessions.LockAllSessions());
    EXPECT_EQ(errNoSessionSlot, CodeOf([&] { A.Sessions.ConnectSession(); }));
    Single.Sessions.UnlockAllSessions();
    EXPECT_FALSE(Single.Manager.File().HoldsLocks());
    // A sessions file needs at least one connection slot.
    EXPECT_EQ(errInvalidMaxConnections, CodeOf([&] { TKVRActiveSessionsFile(A.Manager).CreateFile(0); }));
}

// In an encrypted database the direct-access sessions file stays plain (its bytes are read and locked
// straight in the file) while the table list is enciphered; both work again after reopening.
TEST_F(KVRSystemFilesOnDisk, AnEncryptedDatabaseKeepsTheSessionsFilePlain) {
    const TKVRPassword Password("secret", 0);
    std::int32_t SessionsPage = -1, TableListPage = -1;
    {
        TKVRDiskPageManager Manager;
        Manager.CreateFile(FileName, Password, 8, PageSize);
        TKVRSystemDirectory Directory(Manager);
        TKVRActiveSessionsFile Sessions(Manager);
        TKVRTableListFile TableList(Manager);
        // The directory is created first so that it takes page 2 of the new file.
        Directory.CreateDirectory();
        SessionsPage = Sessions.CreateFile(500);
        TableListPage = TableList.CreateFile();
        Directory.AddEntry(sfActiveSessions, SessionsPage);
        Directory.AddEntry(sfTableList, TableListPage);
        Directory.SaveDirectory();
        TableList.OpenFile(TableListPage);
        TableList.AddTable(7, "PlainNameNowhere", 0, 0, 0);
        TableList.SaveTableList();
        Manager.ApplyChanges(KVRSystemSessionID);
        TableList.CloseFile();
        Manager.CloseFile();
    }
    const std::string Image = disktest::ReadAll(FileName);
    // The table list is enciphered, so the table name never appears in the raw file image.
    EXPECT_EQ(Image.find("PlainNameNowhere"), std::string::npos);
    TKVRInternalFilePrefix Prefix;
    // The sessions file's prefix is readable straight from the raw page because that file is
    // stored plain.
    Prefix.Load(RawPage(Image, SessionsPage) + 40);
    EXPECT_EQ(10, Prefix.PrefixSize);
    EXPECT_EQ(500, Prefix.StoredSize);

    TKVRDiskPageManager Manager;
    TKVRPassword Again("secret", 3);
    bool MultiUser = true, NeedsRepair = false, ReadOnly = false;
    Manager.OpenFile(FileName, Again, MultiUser, false, NeedsRepair, ReadOnly);
    // The database reopens without needing repair.
    EXPECT_FALSE(NeedsRepair);
    TKVRSystemDirectory Directory(Manager);
    Directory.LoadDirectory();
    EXPECT_EQ(SessionsPage, Directory.FindEntry(sfActiveSessions));
    TKVRActiveSessionsFile Sessions(Manager);
    Sessions.OpenFile(SessionsPage);
    // Reads and locks slot bytes in the plain sessions file of the reopened encrypted database.
    const std::int32_t Slot = Sessions.ConnectSession();
    EXPECT_EQ(0, Slot);
    Sessions.DisconnectSession(Slot);
    Sessions.CloseFile();
    TKVRTableListFile TableList(Manager);
    TableList.OpenFile(Directory.FindEntry(sfTableList));
    std::vector<std::string> Names;
    TableList.GetTableNames(Names);
    EXPECT_EQ(std::vector<std::string>{"PlainNameNowhere"}, Names);
    TableList.CloseFile();
}
