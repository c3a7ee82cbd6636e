/*
 * Tests the system directory, the table-list entry and the table-list file against a fake page
 * store. The directory is checked byte by byte and read back. The entry's stored layout is
 * checked, and so are how table names are compared and where list changes land. Every change goes
 * into store session -2, and the test then commits it with ApplyChanges(-2) or drops it with
 * CancelChanges(-2). A second object over the same store sees only what was committed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/disk/KVRSystemFiles.h"
#include "tests/storage/FakePageStore.h"
#include "tests/storage/SystemFilesSupport.h"

using sysfiles_test::CodeOf;

namespace {

// A store whose next page is page 2, as in a new database file after its two map pages.
struct TStoreFromPage2 : TFakePageStore {
    // NextNumber = 2 makes the next allocated page page 2, which CreateDirectory insists on (see
    // RefusesAnyFirstPageButTwo).
    TStoreFromPage2() : TFakePageStore(128, 40, 1000) { NextNumber = 2; }
};

// Fills a fresh vector through GetTableNames so that a name list can be compared inside a single
// EXPECT_EQ.
std::vector<std::string> Names(TKVRTableListFile& List) {
    std::vector<std::string> Out;
    List.GetTableNames(Out);
    return Out;
}

}  // namespace

TEST(KVRSystemDirectory, CreatedAtPageTwoAndReadBack) {
    TStoreFromPage2 Store;
    TKVRSystemDirectory Directory(Store);
    Directory.CreateDirectory();
    Directory.AddEntry(sfActiveSessions, 3);
    Directory.AddEntry(sfTableList, 4);
    Directory.SaveDirectory();
    // Committing moves the session's writes into Store.Images, where the raw page can be
    // inspected.
    Store.ApplyChanges(-2);

    // Content bytes: 02 <3> 01 <4>, after the prefix of page 2.
    const std::uint8_t Expected[] = {10, 10, 0, 0, 0, 10, 0, 0, 0, 0, 2, 3, 0, 0, 0, 1, 4, 0, 0, 0};
    const std::vector<std::uint8_t>& Page = Store.Images.at(2);
    // Page content starts 40 bytes in, past the page header that GetPageType reads.
    EXPECT_EQ(0, std::memcmp(Page.data() + 40, Expected, sizeof Expected));
    EXPECT_EQ(ptFileSystemDirectory, TKVRPageHeader::GetPageType(Page.data()));

    // A new directory object over the same store can only see what the commit above wrote.
    TKVRSystemDirectory Again(Store);
    Again.LoadDirectory();
    ASSERT_EQ(2u, Again.Entries().size());
    EXPECT_EQ(sfActiveSessions, Again.Entries()[0].FileID);
    EXPECT_EQ(4, Again.FindEntry(sfTableList));
    EXPECT_EQ(3, Again.FindEntry(sfActiveSessions));
    // FindEntry answers -1 for a file ID the directory lacks; 3 here is a file ID, not a page
    // number.
    EXPECT_EQ(-1, Again.FindEntry(3));
}

TEST(KVRSystemDirectory, RefusesAnyFirstPageButTwo) {
    TFakePageStore Store;
    Store.NextNumber = 7;
    TKVRSystemDirectory Directory(Store);
    std::string Message;
    // The refusal names both the page that would have been used (7) and the page required (2).
    EXPECT_EQ(errSystemDirectoryPage, CodeOf([&] { Directory.CreateDirectory(); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("SystemDirectoryPageNo=7. Real PageNo=2.")) << Message;
    // Discards whatever the failed creation left in session -2.
    Store.CancelChanges(-2);
}

TEST(KVRTableListEntry, StoredLayout) {
    TKVRTableListEntry Entry{"Orders", 0x11223344, 8, -1, 0x0102};
    std::uint8_t B[272];
    // The 0xCC fill shows that Store writes every byte of the 272-byte record, padding included.
    std::memset(B, 0xCC, sizeof B);
    Entry.Store(B);
    EXPECT_EQ(6, B[0]);
    EXPECT_EQ(0, std::memcmp(B + 1, "Orders", 6));
    // The name field is one length byte followed by 255 name bytes, with unused bytes zeroed.
    for (int I = 7; I < 256; ++I) ASSERT_EQ(0, B[I]) << I;
    // Four little-endian 32-bit values at offset 256: TableID, MetadataStartPage,
    // HeaderDataStartPage and LocksStartPage; -1 is stored as FF FF FF FF.
    const std::uint8_t Tail[] = {0x44, 0x33, 0x22, 0x11, 8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(B + 256, Tail, 16));
    TKVRTableListEntry Back;
    Back.Load(B);
    EXPECT_EQ("Orders", Back.TableName);
    EXPECT_EQ(0x11223344, Back.TableID);
    EXPECT_EQ(8, Back.MetadataStartPage);
    EXPECT_EQ(-1, Back.HeaderDataStartPage);
    EXPECT_EQ(0x0102, Back.LocksStartPage);
}

TEST(KVRTableListFile, NamesCompareWithAsciiFoldingOnTheirFirst255Characters) {
    TFakePageStore Store;
    TKVRTableListFile List(Store);
    List.OpenFile(List.CreateFile());
    const std::string Long300(300, 'x');
    const std::string Umlaut = "\xC4rger";  // Windows-1252 A-umlaut
    // Each change is saved at once (in session -2, committed later): the next change reloads the list.
    List.AddTable(1, "ORDERS", 10, 11, 12);
    List.SaveTableList();
    List.AddTable(2, Umlaut, 20, 21, 22);
    List.SaveTableList();
    List.AddTable(3, Long300, 30, 31, 32);
    List.SaveTableList();
    Store.ApplyChanges(-2);

    // Each name paired with the index IndexOfTable should answer, -1 meaning no match: a trailing
    // space breaks a match, and 255 'X' matches the 300-character name because only its first 255
    // characters are compared.
    struct {
        std::string Name;
        std::int32_t Index;
    } const Cases[] = {
        {"Orders", 0},  {"orders", 0},           {"ORDERS ", -1},         {"\xC4RGER", 1},
        {"\xE4rger", -1},  // a-umlaut is not folded
        {Long300, 2},   {std::string(255, 'X'), 2}, {std::string(254, 'x'), -1}, {"", -1},
    };
    for (const auto& C : Cases) EXPECT_EQ(C.Index, List.IndexOfTable(C.Name)) << C.Name.size() << " " << C.Name;
    ASSERT_EQ(3u, List.Entries().size());
    // The long name is stored cut to 255 characters.
    EXPECT_EQ(std::string(255, 'x'), List.Entries()[2].TableName);

    std::int32_t ID, Meta, State, Locks;
    // The output order is ID, Meta, State, Locks, yet AddTable(3, Long300, 30, 31, 32) gave Locks
    // 30, State 31 and Meta 32, so AddTable's last three arguments run in the opposite order.
    List.GetTableFiles(Long300, ID, Meta, State, Locks);  // a long name can be found again
    EXPECT_EQ(3, ID);
    EXPECT_EQ(30, Locks);
    EXPECT_EQ(31, State);
    EXPECT_EQ(32, Meta);

    std::string Message;
    // The duplicate check folds case, so "orders" collides with "ORDERS".
    EXPECT_EQ(errTableListExists, CodeOf([&] { List.AddTable(4, "orders", 0, 0, 0); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("Cannot create table. Table 'orders' already exists")) << Message;
    // A name whose first 255 characters match an existing one counts as that table.
    EXPECT_EQ(errTableListExists, CodeOf([&] { List.AddTable(4, Long300 + "yz", 0, 0, 0); }));
    EXPECT_EQ(errTableListNoTableFiles, CodeOf([&] { List.GetTableFiles("Nope", ID, Meta, State, Locks); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("Table 'Nope' not exists.")) << Message;
    EXPECT_EQ(errTableListNoTableDelete, CodeOf([&] { List.DeleteTable("Nope"); }));
    EXPECT_EQ(errTableListNoTableRename, CodeOf([&] { List.RenameTable("Nope", "Other"); }));
}

TEST(KVRTableListFile, DeleteClosesTheGapAndRenameRefusesAnotherTablesName) {
    TFakePageStore Store;
    TKVRTableListFile List(Store);
    List.OpenFile(List.CreateFile());
    for (int I = 0; I < 5; ++I) {
        List.AddTable(I, "T" + std::to_string(I), I, I, I);
        List.SaveTableList();
        Store.ApplyChanges(-2);
    }
    // Deletion looks the name up with case folding, and the entries after it move up in order.
    List.DeleteTable("t2");
    List.SaveTableList();
    Store.ApplyChanges(-2);
    EXPECT_EQ((std::vector<std::string>{"T0", "T1", "T3", "T4"}), Names(List));

    std::string Message;
    // A rename may not take another table's name, even one differing only in case.
    EXPECT_EQ(errTableListRenameExists, CodeOf([&] { List.RenameTable("T1", "t3"); }, &Message));
    EXPECT_NE(std::string::npos, Message.find("Table t3 already exists")) << Message;
    // Renaming to the table's own name in another case is allowed, and the entry keeps its
    // position.
    List.RenameTable("T1", "t1");  // a change of case only
    List.SaveTableList();
    List.RenameTable("T4", "Renamed");
    List.SaveTableList();
    Store.ApplyChanges(-2);
    EXPECT_EQ((std::vector<std::string>{"T0", "t1", "T3", "Renamed"}), Names(List));
}

TEST(KVRTableListFile, EveryChangeStartsFromTheCommittedList) {
    // Two list objects over one store stand for two users of one file: each change reloads first, so
    // neither undoes the other's.
    TFakePageStore Store;
    // Two list objects over one store and one start page.
    TKVRTableListFile A(Store), B(Store);
    const std::int32_t Start = A.CreateFile();
    Store.ApplyChanges(-2);
    A.OpenFile(Start);
    B.OpenFile(Start);
    // A second OpenFile on an already open list raises instead of reopening.
    EXPECT_EQ(errTableListOpened, CodeOf([&] { A.OpenFile(Start); }));
    A.LoadTableList();
    B.LoadTableList();
    for (int I = 0; I < 6; ++I) {
        // The adds alternate between A and B; each one reloads the committed list first, so
        // nothing is lost.
        TKVRTableListFile& Who = I % 2 == 0 ? A : B;
        Who.AddTable(I, "T" + std::to_string(I), 0, 0, 0);
        Who.SaveTableList();
        Store.ApplyChanges(-2);
    }
    B.DeleteTable("T0");
    B.SaveTableList();
    Store.ApplyChanges(-2);
    A.RenameTable("T1", "One");
    A.SaveTableList();
    Store.ApplyChanges(-2);
    const std::vector<std::string> Expected{"One", "T2", "T3", "T4", "T5"};
    EXPECT_EQ(Expected, Names(A));
    EXPECT_EQ(Expected, Names(B));

    // A failed creation rolled back leaves no phantom entry for the next change to write.
    A.AddTable(9, "Phantom", 0, 0, 0);
    A.SaveTableList();
    // Drops A's saved "Phantom" entry; B's next change and A's later one both reload the list
    // without it.
    Store.CancelChanges(-2);
    B.AddTable(10, "Real", 0, 0, 0);
    B.SaveTableList();
    Store.ApplyChanges(-2);
    A.AddTable(11, "Later", 0, 0, 0);
    A.SaveTableList();
    Store.ApplyChanges(-2);
    EXPECT_EQ((std::vector<std::string>{"One", "T2", "T3", "T4", "T5", "Real", "Later"}), Names(B));

    A.CloseFile();
    // Once the file is closed, loading the list raises instead of reading stale pages.
    EXPECT_EQ(errInternalFileClosed, CodeOf([&] { A.LoadTableList(); }));
}
