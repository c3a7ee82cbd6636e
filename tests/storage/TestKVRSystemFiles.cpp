/*
 * Exercises a database's system files on a real disk page store: the system directory, the
 * active-sessions file that hands out connection slots held as kernel byte locks, and the table
 * list. Each test creates a fresh database in a temporary directory and opens one or more Handles
 * on it, one of them in a forked process. The tests then check the raw file bytes, slot assignment
 * and refusal across handles and processes, and table-name lookups and edits. A Handle must open
 * the page manager and load the directory before it can find the page numbers that the other two
 * files are opened at.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/disk/KVRSystemFiles.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using namespace disktest;

// One process's view of a database: its page store and system files, opened.
struct Handle {
    TKVRDiskPageManager PM;
    TKVRSystemDirectory Dir{PM};
    TKVRActiveSessionsFile Sessions{PM};
    TKVRTableListFile Tables{PM};
    // The directory is loaded before either FindEntry call, and the table list is loaded right
    // after opening so that lookups see the stored names.
    explicit Handle(const std::string& Name, bool MultiUser = true) {
        TKVRPassword P;
        bool NeedsRepair = false, ReadOnly = false;
        PM.OpenFile(Name, P, MultiUser, false, NeedsRepair, ReadOnly);
        Dir.LoadDirectory();
        Sessions.OpenFile(Dir.FindEntry(sfActiveSessions));
        Tables.OpenFile(Dir.FindEntry(sfTableList));
        Tables.LoadTableList();
    }
    void AddTable(std::int32_t Id, const std::string& Name) {
        // The page numbers are derived from Id: with Id 4, GetTableFiles later reads back Locks
        // 104, Head 204 and Meta 304, so the arguments here run locks, head, meta.
        Tables.AddTable(Id, Name, 100 + Id, 200 + Id, 300 + Id);
        Tables.SaveTableList();
        PM.ApplyChanges(-2);
    }
};

TEST(KVRSystemFiles, ANewDatabaseHoldsItsSystemFiles) {
    TempDir D;
    const std::string Name = D.File("sys.kvr");
    CreateDatabase(Name, 500);
    const std::string B = ReadAll(Name);
    // The file is a 380-byte header followed by 4096-byte pages, so a six-page database is 380 +
    // 24,576 bytes long.
    ASSERT_EQ(B.size(), 380u + 6 * 4096) << "pages 0 to 5";
    // Reads a little-endian 32-bit value from the raw file bytes.
    const auto U32 = [&](std::size_t At) {
        return std::uint32_t(std::uint8_t(B[At])) | std::uint32_t(std::uint8_t(B[At + 1])) << 8 |
               std::uint32_t(std::uint8_t(B[At + 2])) << 16 | std::uint32_t(std::uint8_t(B[At + 3])) << 24;
    };
    EXPECT_EQ(U32(30), 6u) << "TotalPageCount";
    EXPECT_EQ(U32(34), 4u) << "LastUsedPage: page 5 is free";
    EXPECT_EQ(U32(38), 1u) << "CommitCounter: one commit made the whole layout";
    EXPECT_EQ(B[42], 2) << "State";
    const auto Page = [&](int N) { return 380 + std::size_t(N) * 4096; };
    EXPECT_EQ(B[Page(2) + 8], 4);
    EXPECT_EQ(B[Page(3) + 8], 5);
    EXPECT_EQ(B[Page(4) + 8], 6);
    // The directory: prefix (10, stored 10, uncompressed 10, plain), then sessions file at 3, table list at 4.
    EXPECT_EQ(B.substr(Page(2) + 40, 20),
              std::string("\x0A\x0A\0\0\0\x0A\0\0\0\0" "\x02\x03\0\0\0\x01\x04\0\0\0", 20));
    // The slot count 500 is stored little-endian as F4 01, that is 0x01F4.
    EXPECT_EQ(B.substr(Page(3) + 40, 10), std::string("\x0A\xF4\x01\0\0\0\0\0\0\0", 10)) << "500 slots";

    Handle H(Name);
    EXPECT_EQ(H.Dir.FindEntry(sfTableList), 4);
    EXPECT_EQ(H.Dir.FindEntry(sfActiveSessions), 3);
    EXPECT_EQ(H.Dir.FindEntry(3), -1);
    EXPECT_EQ(H.Sessions.MaxConnections(), 500);
    EXPECT_TRUE(H.Tables.Entries().empty());
    const std::int32_t Slot = H.Sessions.ConnectSession();
    EXPECT_EQ(Slot, 0);
    // Page 3 starts at 380 + 3 * 4096 = 12,668, so slot 0's lock byte at 12,718 is page offset 50,
    // just past the 10-byte block stored at offset 40.
    EXPECT_TRUE(Contains(KernelLocks(Name), "12718-12718")) << "slot 0 is file byte 12,718";
    H.Sessions.DisconnectSession(Slot);
    EXPECT_FALSE(Contains(KernelLocks(Name), "12718-12718"));
}

TEST(KVRSystemFiles, SlotsAcrossHandles) {
    TempDir D;
    const std::string Name = D.File("slots.kvr");
    CreateDatabase(Name, 2);
    Handle A(Name), B(Name), C(Name);
    EXPECT_EQ(A.Sessions.ConnectSession(), 0);
    EXPECT_EQ(B.Sessions.ConnectSession(), 1);
    // With two slots both held, a third connection is refused with code 20094.
    EXPECT_EQ(CodeOf([&] { C.Sessions.ConnectSession(); }), 20094);
    EXPECT_FALSE(C.Sessions.LockAllSessions()) << "a single user finds slots taken and locks nothing";
    A.Sessions.DisconnectSession(0);
    EXPECT_FALSE(C.Sessions.LockAllSessions());
    EXPECT_EQ(C.Sessions.ConnectSession(), 0) << "nothing was left locked by the refused single-user open";
    C.Sessions.DisconnectSession(0);
    B.Sessions.DisconnectSession(1);

    // Single-user locking succeeds only once every slot is free, and while it is held, any other
    // handle's connect is refused.
    EXPECT_TRUE(C.Sessions.LockAllSessions());
    EXPECT_EQ(CodeOf([&] { A.Sessions.ConnectSession(); }), 20094) << "held single-user by another handle";
    C.Sessions.UnlockAllSessions();
    EXPECT_EQ(A.Sessions.ConnectSession(), 0);
}

TEST(KVRSystemFiles, ASlotIsNeverLeakedWhenTheSessionsFileIsLocked) {
    TempDir D;
    const std::string Name = D.File("busy.kvr");
    CreateDatabase(Name, 4);
    Handle A(Name), B(Name);
    platform::TSystemPolicy P;
    P.SessionsFileLock = {3, 1};
    // Sleeps made through the policy return at once, so retries on a busy lock add no wait to the
    // test.
    P.Sleep = [](std::int32_t) {};
    platform::TScopedSystemPolicy Scope(P);
    // Another handle holds the sessions file's lock byte.
    TKVRInternalDBDirectAccessFile Holder(B.PM, ptActiveSessionList);
    Holder.OpenFile(B.Dir.FindEntry(sfActiveSessions));
    ASSERT_TRUE(Holder.LockFile());
    // While the sessions file's lock is held elsewhere, connecting fails with 39900 and
    // single-user locking fails too, neither taking a slot.
    EXPECT_EQ(CodeOf([&] { A.Sessions.ConnectSession(); }), 39900);
    EXPECT_FALSE(A.Sessions.LockAllSessions());
    ASSERT_TRUE(Holder.UnlockFile());
    EXPECT_EQ(B.Sessions.ConnectSession(), 0) << "slot 0 was not taken by the refused connection";
}

TEST(KVRSystemFiles, AKilledProcessFreesItsSlot) {
    TempDir D;
    const std::string Name = D.File("killed.kvr");
    CreateDatabase(Name, 8);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        char Slot = 'x';
        try {
            // Static, so the handle is never destroyed in the child and its slot stays locked
            // until the process is killed.
            static Handle Child(Name);
            // Slot stays 'x' if opening or connecting throws, which the parent's check on '0' then
            // reports.
            Slot = static_cast<char>('0' + Child.Sessions.ConnectSession());
        } catch (...) {
        }
        if (::write(Pipe[1], &Slot, 1) != 1) ::_exit(2);
        // Waits forever so the slot stays held until the parent sends SIGKILL.
        for (;;) ::pause();
    }
    char Slot = 0;
    ASSERT_EQ(::read(Pipe[0], &Slot, 1), 1);
    EXPECT_EQ(Slot, '0');
    Handle Parent(Name);
    // The child still holds slot 0, so the parent gets slot 1.
    EXPECT_EQ(Parent.Sessions.ConnectSession(), 1);
    ::kill(Pid, SIGKILL);
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    Handle Third(Name);
    // The killed process's byte locks are released by the kernel, so slot 0 is free again.
    EXPECT_EQ(Third.Sessions.ConnectSession(), 0);
    ::close(Pipe[0]);
    ::close(Pipe[1]);
}

TEST(KVRSystemFiles, TableList) {
    TempDir D;
    const std::string Name = D.File("tables.kvr");
    CreateDatabase(Name, 10);
    Handle H(Name);
    H.AddTable(1, "Orders");
    H.AddTable(2, "\xC4rger");
    H.AddTable(3, std::string(300, 'l'));
    H.AddTable(4, "Items");
    struct Case {
        const char* Name;
        std::string Query;
        std::int32_t Index;
    };
    const Case Cases[] = {
        {"exact", "Orders", 0},
        {"a to z fold", "ORDERS", 0},
        {"other letters must match", "\xE4RGER", -1},
        {"same bytes", "\xC4RGER", 1},
        {"long names compare on 255 characters", std::string(255, 'L') + "whatever", 2},
        {"absent", "Nope", -1},
    };
    for (const Case& C : Cases) EXPECT_EQ(H.Tables.IndexOfTable(C.Query), C.Index) << C.Name;
    EXPECT_EQ(H.Tables.Entries()[2].TableName.size(), 255u);
    // Names are unique regardless of a to z case, so adding "orders" next to "Orders" fails with
    // 30395, and renaming to it fails with 30451.
    EXPECT_EQ(CodeOf([&] { H.Tables.AddTable(9, "orders", 0, 0, 0); }), 30395);
    EXPECT_EQ(CodeOf([&] { H.Tables.RenameTable("Items", "orders"); }), 30451);
    H.Tables.RenameTable("Items", "ITEMS");
    H.Tables.SaveTableList();  // each change is saved before the next, which starts from the stored list
    EXPECT_EQ(H.Tables.Entries()[3].TableName, "ITEMS") << "a change of case is a rename";
    H.Tables.DeleteTable("\xC4rger");
    H.Tables.SaveTableList();
    H.PM.ApplyChanges(-2);
    std::int32_t Id = 0, Meta = 0, Head = 0, Locks = 0;
    H.Tables.GetTableFiles("items", Id, Meta, Head, Locks);
    EXPECT_EQ(Id, 4);
    EXPECT_EQ(Meta, 304);
    EXPECT_EQ(Head, 204);
    EXPECT_EQ(Locks, 104);
    // A name already deleted is reported as absent with 30405.
    EXPECT_EQ(CodeOf([&] { H.Tables.DeleteTable("\xC4rger"); }), 30405);
    EXPECT_EQ(CodeOf([&] { H.Tables.GetTableFiles("Nope", Id, Meta, Head, Locks); }), 30396);
    EXPECT_EQ(CodeOf([&] { H.Tables.RenameTable("Nope", "X"); }), 30397);
    EXPECT_EQ(CodeOf([&] { H.Tables.OpenFile(4); }), 30393);
    std::vector<std::string> Names;
    H.Tables.GetTableNames(Names);
    // Deleting the second entry shifts the later ones down, keeping the stored order.
    EXPECT_EQ(Names, (std::vector<std::string>{"Orders", std::string(255, 'l'), "ITEMS"})) << "the gap is closed";
}

TEST(KVRSystemFiles, TwoHandlesAddingTablesLoseNothing) {
    TempDir D;
    const std::string Name = D.File("both.kvr");
    CreateDatabase(Name, 10);
    Handle A(Name), B(Name);
    for (int I = 0; I < 6; ++I) {
        Handle& H = I % 2 ? B : A;
        // Each add runs under the database tables lock, and since a change starts from the stored
        // list, one handle keeps the other's earlier additions even though both loaded an empty
        // list.
        ASSERT_TRUE(H.PM.Prefix().LockDatabaseTables());
        H.AddTable(I + 1, "T" + std::to_string(I));
        ASSERT_TRUE(H.PM.Prefix().UnlockDatabaseTables());
    }
    Handle C(Name);
    std::vector<std::string> Names;
    C.Tables.GetTableNames(Names);
    EXPECT_EQ(Names, (std::vector<std::string>{"T0", "T1", "T2", "T3", "T4", "T5"}));
}

}  // namespace
