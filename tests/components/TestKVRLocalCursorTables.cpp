// The local cursor's table and definition operations, navigation, field copies and batches, on a disk
// database and on "MEMORY": tables replaced, refused and renamed, the buffer sizes InitFieldDefs lays out,
// new records, index definitions kept current, moves in index and storage order, bookmark order, values
// and stored BLOB bytes copied between cursors (the stored chains inflated by the system zlib), and the
// commits of batches and transactions read from the file's header.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;

// ---- worlds ------------------------------------------------------------------------------------------------------

enum class TEngine { Disk, Memory };

// Gives the label that SCOPED_TRACE and the failure messages use to tell the two engines apart.
// Any value other than Disk reads as MEMORY.
const char* EngineName(TEngine E) { return E == TEngine::Disk ? "disk" : "MEMORY"; }

// ID INTEGER, NAME STRING(20), with a unique primary index on ID when Pk.
void ItemsDefs(TTableDefs& D, bool Pk = false) {
    // These two fields, in this order, are all the table has, so tests that count FieldDefs expect
    // 2 and tests that copy fields take ID as number 0 and NAME as number 1. With Pk false the
    // table has no index at all, and a cursor without an index name walks it in storage order.
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "NAME", dtString, 20);
    if (Pk) AddIndex(D.Indexes, "PK", {"ID"}, true, true);
}

// A session on a new disk database or on "MEMORY". "MEMORY" lives as long as the test program, so the
// tables a world makes there are dropped when it ends.
class TWorld {
public:
    // Options reach only the disk connection; the MEMORY session is connected with defaults
    // whatever is passed. Each disk world gets its own temporary directory and file, so two worlds
    // in one test (as in TBlobCopy) never share a database file.
    explicit TWorld(TEngine E, const TConnectOptions& Options = TConnectOptions()) : Engine(E) {
        if (E == TEngine::Disk) {
            File = FDir.File("tables.kvr");
            CreateDatabaseFile(File);
            S = Connect("DB", File, Options);
        } else {
            S = Connect("MEMORY");
        }
    }
    // The body runs before any member is destroyed, so S is still connected while the MEMORY
    // tables are dropped. Disk worlds return at once because their tables live only in the world's
    // own file.
    ~TWorld() {
        if (Engine != TEngine::Memory) return;
        // A name may be listed although its table was never made (Made is called before a create
        // that may fail) or was already dropped by the test; TableExists skips those. Each drop
        // has its own try, so one failing drop neither stops the rest nor lets an exception leave
        // the destructor.
        for (const std::string& Name : FMade) {
            try {
                if (!S->TableExists(Name)) continue;
                // A fresh cursor that is never opened is what DeleteTable works from here, as it
                // does in the tests' own drops of closed tables.
                TTestCursor C(*S, Name);
                C.DeleteTable();
            } catch (...) {
            }
        }
    }
    // Copies are refused: the world owns its session and its temporary directory, and a second
    // owner would try to drop the same MEMORY tables again at its end.
    TWorld(const TWorld&) = delete;
    TWorld& operator=(const TWorld&) = delete;

    // The name is recorded before the create runs, so a create that raises part way still leaves
    // the name in the list the destructor drops from.
    void Create(std::string_view Table, const TTableDefs& Defs) {
        Made(Table);
        CreateTable(*S, Table, Defs);
    }
    // Table as ItemsDefs defines it.
    void CreateItems(std::string_view Table, bool Pk = false) {
        // Fresh definitions each time, so repeated calls never add fields or indexes to a shared
        // set.
        TTableDefs D;
        ItemsDefs(D, Pk);
        Create(Table, D);
    }
    // A table the test makes or renames into on "MEMORY", dropped at the end.
    void Made(std::string_view Table) { FMade.emplace_back(Table); }
    // The list is sorted so that tests can compare the names before and after an operation without
    // depending on the order the session lists its tables in.
    std::vector<std::string> TableNames() {
        std::vector<std::string> L;
        S->GetTableNames(L);
        std::sort(L.begin(), L.end());
        return L;
    }

    // Read by the destructor and by tests that branch on the engine, such as the reconnects that
    // only a disk file allows.
    TEngine Engine;
    // Set only for disk worlds; the batch tests read the commit counter from it and reconnect to
    // it, and it stays empty on MEMORY.
    std::string File;
    // Tests may reset and replace this session, as the rename and batch tests do to read back from
    // a fresh connection.
    std::unique_ptr<TKVRLocalSession> S;

private:
    TempDir FDir;
    // A name may appear more than once; after its first drop TableExists is false, so it is
    // dropped only once.
    std::vector<std::string> FMade;
};

// ASSERT_EQ inside a void helper returns only from the helper, so a failed insert is recorded and
// the calling test goes on. InsertRow answers 0 for a posted record; otherwise the cursor's
// LastErrorText says why.
void InsertItem(TTestCursor& C, std::int64_t Id, std::string_view Name) {
    ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
        X.SetInt("ID", Id);
        X.SetText("NAME", Name);
    }), 0) << C.LastErrorText;
}

// A record of a table whose other field is autoincremented.
void InsertNamed(TTestCursor& C, const char* Name) {
    // Only NAME is set: the tables this is used on have an autoincrement field that fills itself,
    // so successive calls give 1, 2, 3 and so on.
    ASSERT_EQ(C.InsertRow([&](TTestCursor& X) { X.SetText("NAME", Name); }), 0) << C.LastErrorText;
}

void InsertItems(TTestCursor& C, const std::vector<std::int64_t>& Ids, std::string_view Name) {
    // Each ID is inserted as its own record and in the order given; the order matters where a test
    // later expects storage order.
    for (const std::int64_t Id : Ids) InsertItem(C, Id, Name);
}

// Walk reads every record in the cursor's current order (index order when an index name is set,
// else storage order) and collects the ID of each; with Forward false it goes from the last record
// to the first.
std::vector<std::int64_t> IdsOf(TTestCursor& C, bool Forward = true) {
    return C.Walk<std::int64_t>([](TTestCursor& X) { return X.Int("ID"); }, Forward);
}

// The vector is taken by value, so the caller's order stays as it was.
std::vector<std::int64_t> Reversed(std::vector<std::int64_t> V) {
    std::reverse(V.begin(), V.end());
    return V;
}

// The cursor holds no table and no definitions.
void ExpectClosed(const TTestCursor& C) {
    // All three must hold: no table object, no open flag and no field definitions. Table
    // operations that close the cursor are checked against this.
    EXPECT_EQ(C.GetTableData(), nullptr);
    EXPECT_EQ(C.TableOpen, 0);
    EXPECT_EQ(C.FieldDefs.GetCount(), 0);
}

// Body on a world of each engine.
void ForEachEngine(const std::function<void(TWorld&)>& Body) {
    // Each engine gets its own world, and that world is destroyed at the end of its iteration, so
    // the MEMORY tables are dropped before the next test runs. SCOPED_TRACE adds the engine's name
    // to every failure inside Body.
    for (const TEngine E : {TEngine::Disk, TEngine::Memory}) {
        SCOPED_TRACE(EngineName(E));
        TWorld W(E);
        Body(W);
    }
}

// The commit counter of a database file: the i32 at offset 38 of its header.
std::int32_t CommitCounter(const std::string& File) {
    // Reads the whole file each time, so each call sees what has reached the file so far. A file
    // shorter than 42 bytes (offset 38 plus 4 bytes) answers -1, which no counter read from a real
    // header is compared with. LoadLE32 reads the four bytes little-endian.
    const std::string Bytes = disktest::ReadAll(File);
    if (Bytes.size() < 42) return -1;
    return std::int32_t(LoadLE32(reinterpret_cast<const std::uint8_t*>(Bytes.data()) + 38));
}

// ---- table operations ----------------------------------------------------------------------------------------------

TEST(KVRLocalCursorTables, CreateTableReplacesATableOfTheSameName) {
    // Old rows are inserted inside their own block so that the cursor holding the old table is
    // closed before the replacement is created.
    ForEachEngine([&](TWorld& W) {
        TTableDefs Old;
        ItemsDefs(Old);
        W.Create("LCT_ITEMS", Old);
        {
            TTestCursor C(*W.S, "LCT_ITEMS");
            C.Open();
            InsertItems(C, {1, 2, 3}, "old");
        }
        // The names are taken while the old table exists, so an unchanged list after the
        // replacement shows that the name appears once and not twice.
        const std::vector<std::string> Names = W.TableNames();
        TTableDefs New;
        AddField(New.Fields, "CODE", dtString, 10);
        AddField(New.Fields, "AMOUNT", dtDouble);
        TTestCursor C(*W.S, "LCT_ITEMS");
        // The cursor has never been opened; CreateTable works from its table name, and afterwards
        // the cursor is checked to be closed again.
        C.CreateTable(New.Fields, New.Indexes, New.Constraints);
        ExpectClosed(C);
        EXPECT_EQ(W.TableNames(), Names);
        C.Open();
        // Zero, not three: the replacement starts empty.
        EXPECT_EQ(C.GetRecordCount(), 0) << "the old rows went with the old table";
        ASSERT_EQ(C.FieldDefs.GetCount(), 2);
        EXPECT_EQ(C.FieldDefs.GetFieldDef(0).GetName(), "CODE");
        EXPECT_EQ(C.FieldDefs.GetFieldDef(1).GetName(), "AMOUNT");
        // Only CODE is set; AMOUNT stays NULL, which the insert accepts.
        ASSERT_EQ(C.InsertRow([](TTestCursor& X) { X.SetText("CODE", "k1"); }), 0);
        EXPECT_EQ(C.GetRecordCount(), 1);
    });
}

TEST(KVRLocalCursorTables, AFailedCreateTableLeavesNoTable) {
    struct TCase {
        const char* Name;
        bool Existing;  // a table of the name is there before
        std::function<void(TTableDefs&)> Defs;
        std::int32_t DiskCode, MemoryCode;
    };
    // The codes differ by engine only where the two engines report a create with no fields under
    // different native errors; a missing index column is the same error on both.
    const std::vector<TCase> Cases = {
        {"no fields", false, [](TTableDefs&) {}, errDiskCreateNoFields, errMemNoFields},
        {"an index on a missing column", false,
         [](TTableDefs& D) {
             ItemsDefs(D);
             AddIndex(D.Indexes, "BYQTY", {"QTY"});
         },
         errIndexFieldNotFound, errIndexFieldNotFound},
        {"no fields over an existing table", true, [](TTableDefs&) {}, errDiskCreateNoFields, errMemNoFields},
    };
    for (const TEngine E : {TEngine::Disk, TEngine::Memory}) {
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(std::string(EngineName(E)) + ": " + Case.Name);
            // A new world for each case, so a table left behind by one case cannot affect the
            // next.
            TWorld W(E);
            TTableDefs Keep;
            ItemsDefs(Keep);
            W.Create("LCT_KEEP", Keep);
            // In the third case LCT_NEW already exists; the failed create must remove it as well,
            // which is why the expected list below has LCT_NEW taken out.
            if (Case.Existing) W.Create("LCT_NEW", Keep);
            std::vector<std::string> Names = W.TableNames();
            // The expected names are all tables but LCT_NEW, whether or not LCT_NEW existed
            // before.
            Names.erase(std::remove(Names.begin(), Names.end(), "LCT_NEW"), Names.end());
            TTableDefs D;
            Case.Defs(D);
            // Recorded before the create so that on MEMORY the good table made at the end of the
            // case is dropped with the world.
            W.Made("LCT_NEW");
            TTestCursor C(*W.S, "LCT_NEW");
            // CodeOf answers the native code the call raised, and 0 when it raised nothing.
            const std::int32_t Code = CodeOf([&] { C.CreateTable(D.Fields, D.Indexes, D.Constraints); });
            const std::int32_t Expected = E == TEngine::Disk ? Case.DiskCode : Case.MemoryCode;
            EXPECT_EQ(Code, Expected);
            EXPECT_FALSE(W.S->TableExists("LCT_NEW"));
            EXPECT_EQ(W.TableNames(), Names);
            ExpectClosed(C);
            // Nothing of the failed table is in the way of a good one.
            TTableDefs Good;
            ItemsDefs(Good, true);
            // The same cursor, after its failed create, makes the good table; this shows the
            // failure left neither a table entry nor cursor state in the way.
            C.CreateTable(Good.Fields, Good.Indexes, Good.Constraints);
            C.Open();
            EXPECT_EQ(C.GetRecordCount(), 0);
            InsertItem(C, 1, "one");
            EXPECT_EQ(IdsOf(C), std::vector<std::int64_t>{1});
        }
    }
}

// Drop, empty and rename refuse names the database lacks or has twice; each leaves the cursor closed and
// the tables as they were.
TEST(KVRLocalCursorTables, TableOperationsRefuseMissingAndTakenNames) {
    // Each case names the table the cursor is made on, the operation and the native code it must
    // raise.
    struct TCase {
        const char* Table;  // the cursor's table
        std::function<void(TTestCursor&)> Op;
        std::int32_t Code;
    };
    // The last two cases show that the clash of names ignores case: lct_other and Lct_Other both
    // collide with LCT_OTHER. Renaming LCT_Items into the very same spelling is its own error.
    const std::vector<TCase> Cases = {
        {"LCT_NOPE", [](TTestCursor& C) { C.DeleteTable(); }, errCursorDeleteTableNotFound},
        {"LCT_NOPE", [](TTestCursor& C) { C.EmptyTable(); }, errCursorEmptyTableNotFound},
        {"LCT_NOPE", [](TTestCursor& C) { C.RenameTable("LCT_X"); }, errCursorRenameTableNotFound},
        {"LCT_NOPE", [](TTestCursor& C) { C.RenameTable("LCT_OTHER"); }, errCursorRenameTableNotFound},
        {"LCT_Items", [](TTestCursor& C) { C.RenameTable("LCT_Items"); }, errCursorRenameIntoItself},
        {"LCT_Items", [](TTestCursor& C) { C.RenameTable("LCT_OTHER"); }, errTableListRenameExists},
        {"LCT_Items", [](TTestCursor& C) { C.RenameTable("lct_other"); }, errTableListRenameExists},
        {"LCT_Items", [](TTestCursor& C) { C.RenameTable("Lct_Other"); }, errTableListRenameExists},
    };
    for (const TEngine E : {TEngine::Disk, TEngine::Memory}) {
        TWorld W(E);
        // Two tables, so that a rename has an existing name to collide with.
        W.CreateItems("LCT_Items");
        W.CreateItems("LCT_OTHER");
        {
            TTestCursor C(*W.S, "LCT_Items");
            C.Open();
            InsertItems(C, {1, 2, 3}, "kept");
        }
        // Taken after both tables exist and hold their rows; every refused operation must leave
        // exactly this list.
        const std::vector<std::string> Names = W.TableNames();
        for (std::size_t i = 0; i < Cases.size(); ++i) {
            const TCase& Case = Cases[i];
            SCOPED_TRACE(std::string(EngineName(E)) + ": case " + std::to_string(i));
            TTestCursor C(*W.S, Case.Table);
            // For LCT_NOPE the cursor stays closed, since there is no table to open; the operation
            // then runs on a closed cursor.
            if (W.S->TableExists(Case.Table)) C.Open();
            EXPECT_EQ(CodeOf([&] { Case.Op(C); }), Case.Code);
            ExpectClosed(C);
            // A refused rename leaves the cursor's table name as it was, even when the cursor is
            // closed by the refusal.
            EXPECT_EQ(C.TableName, Case.Table);
            EXPECT_EQ(W.TableNames(), Names);
        }
        // After all eight refusals the rows of LCT_Items are still 1, 2, 3 in storage order.
        TTestCursor C(*W.S, "LCT_Items");
        C.Open();
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{1, 2, 3}));
    }
}

// Emptying keeps the table and its definitions and starts its autoincrement counter again; dropping
// removes it. Both leave the cursor closed.
TEST(KVRLocalCursorTables, EmptyTableKeepsTheTableAndDeleteTableRemovesIt) {
    // ID is an autoincrement field, so the first record after emptying shows whether the counter
    // restarted.
    ForEachEngine([&](TWorld& W) {
        TTableDefs D;
        AddField(D.Fields, "ID", dtAutoInc);
        AddField(D.Fields, "NAME", dtString, 10);
        AddIndex(D.Indexes, "BYNAME", {"NAME"});
        W.Create("LCT_EMPTY", D);
        const std::vector<std::string> Names = W.TableNames();
        TTestCursor C(*W.S, "LCT_EMPTY");
        C.Open();
        // The inserts are given IDs 1, 2 and 3 in this order.
        for (const char* Name : {"c", "a", "b"}) InsertNamed(C, Name);
        C.EmptyTable();
        ExpectClosed(C);
        EXPECT_EQ(W.TableNames(), Names);
        // Close is called on the already closed cursor before it is opened again; the same pattern
        // follows the drop below.
        C.Close();
        C.Open();
        EXPECT_EQ(C.GetRecordCount(), 0);
        // The BYNAME index definition survives the emptying along with the fields.
        EXPECT_NE(C.IndexDefs.FindIndexDef("BYNAME"), nullptr);
        InsertNamed(C, "z");
        C.SetIndexName("BYNAME");
        // Had the counter kept going, the record z would carry ID 4 instead of 1.
        EXPECT_EQ(IdsOf(C), std::vector<std::int64_t>{1}) << "the counter starts again";

        C.DeleteTable();
        ExpectClosed(C);
        EXPECT_FALSE(W.S->TableExists("LCT_EMPTY"));
        std::vector<std::string> Left = Names;
        Left.erase(std::remove(Left.begin(), Left.end(), "LCT_EMPTY"), Left.end());
        EXPECT_EQ(W.TableNames(), Left);
        C.Close();
        // Opening a dropped table raises some nonzero code, and the failed open leaves the cursor
        // closed.
        EXPECT_NE(CodeOf([&] { C.Open(); }), 0) << "nothing left to open";
        ExpectClosed(C);
        EXPECT_FALSE(W.S->TableExists("LCT_EMPTY"));
    });
}

// A table another cursor has open is neither dropped nor renamed; the refusal closes the cursor that asked
// and leaves the other one reading.
TEST(KVRLocalCursorTables, TablesOpenElsewhereAreNeitherDroppedNorRenamed) {
    // Each operation pairs with the code it must raise while another cursor has the table open.
    const std::vector<std::pair<std::function<void(TTestCursor&)>, std::int32_t>> Cases = {
        {[](TTestCursor& C) { C.DeleteTable(); }, errDeleteTableOpen},
        {[](TTestCursor& C) { C.RenameTable("LCT_MOVED"); }, errRenameTableOpen},
    };
    for (const TEngine E : {TEngine::Disk, TEngine::Memory}) {
        TWorld W(E);
        W.CreateItems("LCT_BUSY");
        // Recorded so that on MEMORY a rename that went through anyway would still be dropped at
        // the end.
        W.Made("LCT_MOVED");
        // Reader stays open through both cases; it is the other cursor that makes the table busy.
        TTestCursor Reader(*W.S, "LCT_BUSY");
        Reader.Open();
        InsertItem(Reader, 1, "one");
        const std::vector<std::string> Names = W.TableNames();
        for (std::size_t i = 0; i < Cases.size(); ++i) {
            SCOPED_TRACE(std::string(EngineName(E)) + ": case " + std::to_string(i));
            TTestCursor C(*W.S, "LCT_BUSY");
            C.Open();
            // The asking cursor is opened on the same table, so the table object has two cursors
            // while the refused operation runs.
            EXPECT_EQ(CodeOf([&] { Cases[i].first(C); }), Cases[i].second);
            ExpectClosed(C);
            EXPECT_EQ(C.TableName, "LCT_BUSY");
            EXPECT_EQ(W.TableNames(), Names);
            // After the refusal the table object has only Reader among its cursors: the refused
            // cursor closed and left it.
            EXPECT_EQ(Reader.GetTableData()->GetCursors().size(), 1u);
            EXPECT_EQ(IdsOf(Reader), std::vector<std::int64_t>{1});
        }
    }
}

// What a closed cursor cannot do, and the codes it raises.
TEST(KVRLocalCursorTables, AClosedCursorRefusesTableAccess) {
    const std::vector<std::pair<std::function<void(TTestCursor&)>, std::int32_t>> Cases = {
        {[](TTestCursor& C) { C.BeginTableAccess(); }, errCursorBeginAccessNil},
        {[](TTestCursor& C) { C.EndTableAccess(); }, errCursorEndAccessNil},
        {[](TTestCursor& C) { C.LockTable(ltRead, 1, 0, true); }, errCursorLockTableNil},
        {[](TTestCursor& C) { C.UnlockTable(ltRead, true); }, errCursorUnlockTableNil},
        {[](TTestCursor& C) { C.InitFieldDefs(); }, errCursorNotOpen},
        {[](TTestCursor& C) { C.GetRecordCount(); }, errCursorNotOpen},
        {[](TTestCursor& C) { C.GetRecord(grmNext); }, errCursorNotOpen},
        {[](TTestCursor& C) { C.DeleteIndex("PK"); }, errCursorNotOpen},
    };
    // The codes are those of a disk session; the table exists, but the cursor is never opened.
    TWorld W(TEngine::Disk);
    W.CreateItems("LCT_CLOSED", true);
    TTestCursor C(*W.S, "LCT_CLOSED");
    // Each case runs by itself, so one call that raises does not stop the rest; the index i names
    // the failing case.
    for (std::size_t i = 0; i < Cases.size(); ++i) EXPECT_EQ(CodeOf([&] { Cases[i].first(C); }), Cases[i].second) << i;
}

TEST(KVRLocalCursorTables, RenameIntoAnotherCaseRenamesAndTheCursorFollows) {
    ForEachEngine([&](TWorld& W) {
        W.CreateItems("LCT_Items", true);
        // Both new spellings are recorded so that on MEMORY the table is dropped under whatever
        // name it ends up with.
        W.Made("LCT_ITEMS");
        W.Made("LCT_Stock");
        TTestCursor C(*W.S, "LCT_Items");
        C.Open();
        InsertItems(C, {1, 2, 3}, "row");
        std::vector<std::string> Names = W.TableNames();
        // Names is changed in place and sorted again, so each call builds on the previous rename.
        // Sorting again matters because uppercase letters sort before lowercase ones: LCT_ITEMS
        // and LCT_Items may take different places in the list.
        const auto Renamed = [&](const std::string& From, const std::string& To) {
            std::replace(Names.begin(), Names.end(), From, To);
            std::sort(Names.begin(), Names.end());
            return Names;
        };

        // The new name differs only in case; it is a real rename that closes the cursor, and the
        // cursor then carries the new name.
        C.RenameTable("LCT_ITEMS");
        ExpectClosed(C);
        EXPECT_EQ(C.TableName, "LCT_ITEMS");
        EXPECT_EQ(W.TableNames(), Renamed("LCT_Items", "LCT_ITEMS")) << "listed in the new spelling";
        C.Close();
        C.Open();
        // The PK index came along with the table under its new name.
        C.SetIndexName("PK");
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{1, 2, 3}));

        C.RenameTable("LCT_Stock");
        ExpectClosed(C);
        EXPECT_EQ(C.TableName, "LCT_Stock");
        EXPECT_FALSE(W.S->TableExists("LCT_ITEMS"));
        EXPECT_EQ(W.TableNames(), Renamed("LCT_ITEMS", "LCT_Stock"));
        C.Close();
        C.Open();
        EXPECT_EQ(C.GetRecordCount(), 3);
        C.Close();
        // Only a disk database can be connected to again. The old session is reset first, so the
        // new one reads the names from the file rather than from anything the old session held.
        if (W.Engine == TEngine::Disk) {
            W.S.reset();
            W.S = Connect("DB", W.File);
            EXPECT_EQ(W.TableNames(), Names) << "the new name is stored";
        }
    });
}

// The rows are inserted without an index, so the walk below is in storage order 1, 2, 3.
TEST(KVRLocalCursorTables, OpeningAnOpenCursorAgainDoesNothing) {
    ForEachEngine([&](TWorld& W) {
        W.CreateItems("LCT_ITEMS");
        TTestCursor C(*W.S, "LCT_ITEMS");
        C.Open();
        InsertItems(C, {1, 2, 3}, "row");
        C.First();
        ASSERT_TRUE(C.Next());
        TKVRTableData* Table = C.GetTableData();
        // The position is saved on the first record, so the checks below can show that the second
        // Open did not move the cursor.
        const TKVRSavedPosition At = C.SavePosition();
        TTableDefs Other;
        AddField(Other.Fields, "X", dtInteger);
        // OpenTable with definitions of a different table on a cursor that is already open changes
        // nothing: same table object, no second entry in its cursor list.
        C.OpenTable(Other.Fields, Other.Indexes, Other.Constraints);
        EXPECT_EQ(C.GetTableData(), Table);
        EXPECT_EQ(Table->GetCursors().size(), 1u) << "the cursor joined the table once";
        EXPECT_EQ(C.RecordID, At.RecordID);
        EXPECT_EQ(C.BOF, At.BOF);
        // The next record after ID 1 in storage order is 2, so the walk goes on from where the
        // cursor stood before the second open.
        ASSERT_TRUE(C.Next());
        EXPECT_EQ(C.Int("ID"), 2);
    });
}

// On "MEMORY" and "TEMP" a table lives in memory only: a cursor without DesignMode does not make it; one
// in DesignMode makes it from its definitions and drops it when it closes.
TEST(KVRLocalCursorTables, MemoryTablesAreMadeAndDroppedOnlyInDesignMode) {
    // Each pass connects a new session to MEMORY or TEMP, and the table list taken now is compared
    // at the end of the pass.
    for (const char* Db : {"MEMORY", "TEMP"}) {
        SCOPED_TRACE(Db);
        auto S = Connect(Db);
        std::vector<std::string> Before;
        S->GetTableNames(Before);
        TTableDefs D;
        ItemsDefs(D);
        AddIndex(D.Indexes, "BYNAME", {"NAME"});
        {
            TTestCursor C(*S, "LCT_DESIGN");
            // Without DesignMode, definitions passed to Open do not make a missing table; the open
            // raises and nothing is made.
            EXPECT_EQ(CodeOf([&] { C.Open(D.Fields, D.Indexes, D.Constraints); }), errCursorOpenNoTable);
            ExpectClosed(C);
            EXPECT_FALSE(S->TableExists("LCT_DESIGN"));
        }
        {
            TTestCursor C(*S, "LCT_DESIGN");
            // DesignMode is set before Open; that is what makes Open create the table from the
            // definitions passed in.
            C.DesignMode = 1;
            C.Open(D.Fields, D.Indexes, D.Constraints);
            EXPECT_TRUE(S->TableExists("LCT_DESIGN"));
            ASSERT_EQ(C.FieldDefs.GetCount(), 2);
            EXPECT_NE(C.IndexDefs.FindIndexDef("BYNAME"), nullptr);
            InsertItem(C, 2, "b");
            // Inserted as 2 then 1, so the BYNAME walk (a, then b) gives 1, 2, an order that
            // differs from storage order.
            InsertItem(C, 1, "a");
            C.SetIndexName("BYNAME");
            EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{1, 2}));
            // The close drops the table made in design mode, so after the block the list equals
            // the one taken before it.
            C.Close();
            ExpectClosed(C);
        }
        EXPECT_FALSE(S->TableExists("LCT_DESIGN"));
        std::vector<std::string> After;
        S->GetTableNames(After);
        EXPECT_EQ(After, Before);
    }
}

// ---- definitions and buffers ------------------------------------------------------------------------------------

// A memory record is the NULL bitmap (a bit a field, whole bytes) and the fields' slots in order; the
// bookmark follows at D, the flag byte at D + 6.
TEST(KVRLocalCursorTables, InitFieldDefsSizesTheBuffersByTheLastField) {
    // Bitmap is the expected FirstFieldOffset, and D is the offset where the bookmark starts.
    struct TCase {
        const char* Name;
        std::vector<std::pair<TKVRDataType, std::int32_t>> Fields;
        std::int32_t Bitmap, D;
    };
    // The slot sizes these cases assume: INTEGER and DATE 4, SMALLINT 2, LARGEINT and DOUBLE 8,
    // STRING(n) n + 1, BLOB and memo 10. So text, integer, BLOB gives D = 1 + 31 + 4 + 10 = 46,
    // KeyBufferSize 52 and RecordSize 53. Nine fields need nine bits, two whole bytes: D = 2 + 18
    // = 20.
    const std::vector<TCase> Cases = {
        {"one integer", {{dtInteger, 0}}, 1, 1 + 4},
        {"text, integer, BLOB", {{dtString, 30}, {dtInteger, 0}, {dtBlob, 0}}, 1, 1 + 31 + 4 + 10},
        {"large, double, memo, date",
         {{dtLargeInt, 0}, {dtDouble, 0}, {dtMemo, 0}, {dtDate, 0}},
         1,
         1 + 8 + 8 + 10 + 4},
        {"nine small integers", std::vector<std::pair<TKVRDataType, std::int32_t>>(9, {dtSmallInt, 0}), 2, 2 + 9 * 2},
    };
    // One disk world for all cases; each case makes a table of its own, named by the case number.
    TWorld W(TEngine::Disk);
    for (std::size_t i = 0; i < Cases.size(); ++i) {
        const TCase& Case = Cases[i];
        SCOPED_TRACE(Case.Name);
        TTableDefs Defs;
        for (std::size_t f = 0; f < Case.Fields.size(); ++f) {
            // The fields are named F0, F1 and so on, matching the names checked in the projection
            // below.
            std::string Name(1, 'F');
            Name += std::to_string(f);
            AddField(Defs.Fields, Name, Case.Fields[f].first, Case.Fields[f].second);
        }
        const std::string Table = "LCT_SIZES" + std::to_string(i);
        W.Create(Table, Defs);
        TTestCursor C(*W.S, Table);
        C.Open();
        // The key buffer ends before the flag byte, while the record and its buffer include it.
        // CalcFieldsOffset equal to RecordBufferSize shows that no room is laid out for calculated
        // fields.
        EXPECT_EQ(C.FirstFieldOffset, Case.Bitmap);
        EXPECT_EQ(C.BookmarkOffset, Case.D);
        EXPECT_EQ(C.KeyBufferSize, Case.D + 6);
        EXPECT_EQ(C.RecordSize, Case.D + 7);
        EXPECT_EQ(C.RecordBufferSize, Case.D + 7);
        EXPECT_EQ(C.CalcFieldsOffset, Case.D + 7);
        ASSERT_EQ(C.ProjectedFieldDefs.GetCount(), std::int32_t(Case.Fields.size()));
        for (std::int32_t f = 0; f < C.ProjectedFieldDefs.GetCount(); ++f) {
            // Without a projection each projected field is the physical field at the same position
            // and with the same name.
            EXPECT_EQ(C.ProjectedFieldDefs.GetFieldDef(f).PhysicalFieldNo, f);
            EXPECT_EQ(C.ProjectedFieldDefs.GetFieldDef(f).GetName(), "F" + std::to_string(f));
        }
    }
}

TEST(KVRLocalCursorTables, InitFieldDefsKeepsAProjectionTheCallerSet) {
    TWorld W(TEngine::Disk);
    TTableDefs D;
    AddField(D.Fields, "A", dtInteger);
    AddField(D.Fields, "B", dtString, 10);
    AddField(D.Fields, "C", dtInteger);
    W.Create("LCT_PROJ", D);
    TTestCursor C(*W.S, "LCT_PROJ");
    C.Open();
    // Column C shown as X, then A; the empty alias keeps the column's own name, as the check of
    // field 1 shows.
    C.SetProjection({"C", "A"}, {"X", ""});
    // InitFieldDefs keeps the projection only while ProjectionSet is 1, as the second call with 0
    // shows.
    C.ProjectionSet = 1;
    C.InitFieldDefs();
    ASSERT_EQ(C.ProjectedFieldDefs.GetCount(), 2);
    EXPECT_EQ(C.ProjectedFieldDefs.GetFieldDef(0).GetName(), "X");
    // PhysicalFieldNo is the column's position in the table: C is third, so 2; A is first, so 0.
    EXPECT_EQ(C.ProjectedFieldDefs.GetFieldDef(0).PhysicalFieldNo, 2);
    EXPECT_EQ(C.ProjectedFieldDefs.GetFieldDef(1).GetName(), "A");
    EXPECT_EQ(C.ProjectedFieldDefs.GetFieldDef(1).PhysicalFieldNo, 0);
    // FieldDefs keeps all three physical fields whatever the projection shows.
    EXPECT_EQ(C.FieldDefs.GetCount(), 3);
    C.ProjectionSet = 0;
    C.InitFieldDefs();
    ASSERT_EQ(C.ProjectedFieldDefs.GetCount(), 3) << "without ProjectionSet every column again";
    EXPECT_EQ(C.ProjectedFieldDefs.GetFieldDef(2).GetName(), "C");
}

// A new record: every bitmap byte 0xFF, the rest of the memory record zero, then the defaults unless they
// are not asked for or the cursor is a work table's.
TEST(KVRLocalCursorTables, InitRecordNullsEveryFieldAndAppliesDefaults) {
    struct TCase {
        const char* Name;
        const char* Db;
        bool ApplyDefaults;
        bool Temporary;
        bool ExpectDefaults;
    };
    const std::vector<TCase> Cases = {
        {"disk, defaults", "disk", true, false, true},
        {"disk, no defaults asked", "disk", false, false, false},
        {"MEMORY, defaults", "MEMORY", true, false, true},
        {"TEMP work table", "TEMP", true, true, false},
    };
    // Nine fields in all, so the NULL bitmap takes two bytes and field data starts at offset 2.
    TTableDefs D;
    AddField(D.Fields, "N", dtInteger).DefaultValue.SetAsLargeInt(42);
    AddField(D.Fields, "T", dtString, 10).DefaultValue.SetAsString("dflt");
    // The seven LARGEINT fields exist only to push the field count past eight, so the second
    // bitmap byte is there and checked.
    for (int f = 0; f < 7; ++f) AddField(D.Fields, "P" + std::to_string(f), dtLargeInt);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const bool Disk = std::string(Case.Db) == "disk";
        // The world is MEMORY for both MEMORY cases; the TEMP case uses its own session made below
        // and never touches the world's.
        TWorld W(Disk ? TEngine::Disk : TEngine::Memory);
        std::unique_ptr<TKVRLocalSession> Temp;
        TKVRLocalSession* S = W.S.get();
        if (std::string(Case.Db) == "TEMP") {
            Temp = Connect("TEMP");
            S = Temp.get();
        }
        TTestCursor C(*S, "LCT_INIT");
        // A work table is made from the definitions by Open, which needs DesignMode; Temporary
        // marks the cursor as a work table's.
        if (Case.Temporary) {
            C.DesignMode = 1;
            C.Temporary = 1;
            C.Open(D.Fields, D.Indexes, D.Constraints);
        } else {
            W.Create("LCT_INIT", D);
            C.Open();
        }
        ASSERT_EQ(C.FirstFieldOffset, 2);
        // The buffer starts filled with 0xA5, so any byte InitRecord does not write stays visible
        // to the checks.
        std::vector<std::uint8_t> Record(std::size_t(C.RecordBufferSize), 0xA5);
        C.InitRecord(Record.data(), Case.ApplyDefaults);
        // The cursor's own buffer is saved and the test buffer put in its place, so that Int, Text
        // and IsNull read the record InitRecord made. It is restored at the end because the vector
        // is freed when the case ends.
        std::uint8_t* const Own = C.CurrentRecord;
        C.CurrentRecord = Record.data();
        if (Case.ExpectDefaults) {
            EXPECT_EQ(C.Int("N"), 42);
            EXPECT_EQ(C.Text("T"), "dflt");
            // 0xFC is 0xFF with bits 0 and 1 cleared: bit i of the first byte belongs to field i,
            // N and T are fields 0 and 1, and a cleared bit means the field has a value.
            EXPECT_EQ(Record[0], 0xFC) << "the two defaults are not NULL";
        } else {
            EXPECT_TRUE(C.IsNull("N"));
            EXPECT_TRUE(C.IsNull("T"));
            EXPECT_EQ(Record[0], 0xFF);
            // Without defaults every data byte up to the bookmark is zero, including the slots of
            // N and T.
            for (std::int32_t i = 2; i < C.BookmarkOffset; ++i) EXPECT_EQ(Record[std::size_t(i)], 0) << i;
        }
        // The second bitmap byte holds the bit of the ninth field, and no default reaches it, so
        // it stays all ones in every case.
        EXPECT_EQ(Record[1], 0xFF);
        for (int f = 0; f < 7; ++f) EXPECT_TRUE(C.IsNull("P" + std::to_string(f)));
        const TKVRFieldDef& P0 = C.FieldDefs.GetFieldDef(2);
        // From the first LARGEINT field to the bookmark the bytes are zero in every case, defaults
        // or not.
        for (std::int32_t i = P0.MemoryOffset; i < C.BookmarkOffset; ++i) EXPECT_EQ(Record[std::size_t(i)], 0) << i;
        C.CurrentRecord = Own;
    }
}

// ---- indexes ------------------------------------------------------------------------------------------------------

TEST(KVRLocalCursorTables, IndexDefinitionsFollowEveryIndexChange) {
    ForEachEngine([&](TWorld& W) {
        W.CreateItems("LCT_IDX");
        TTestCursor C(*W.S, "LCT_IDX");
        C.Open();
        // Three records whose ID order, name order and storage order all differ: IDs 3, 1, 2 with
        // names c, b, a.
        for (const auto& [Id, Name] : std::vector<std::pair<int, const char*>>{{3, "c"}, {1, "b"}, {2, "a"}})
            InsertItem(C, Id, Name);
        const std::int32_t Constraints = C.ConstraintDefs.GetCount();

        TKVRIndexDefs Defs;
        AddIndex(Defs, "BYNAME", {"NAME"});
        AddIndex(Defs, "UQID", {"ID"}, true);
        // This definition has its own name in lowercase and a column of its own; it is there to
        // show that a clash of index names ignores case.
        AddIndex(Defs, "byname", {"ID"});
        TKVRIndexDef& Temp = AddIndex(Defs, "TMPID", {"ID DESC"}, true);
        // Temporary is set to a nonzero value, which marks the index as temporary; the checks
        // below show that such an index adds no constraint.
        Temp.Temporary = 255;

        C.AddIndex(Defs.GetIndexDef(0));
        ASSERT_NE(C.IndexDefs.FindIndexDef("BYNAME"), nullptr);
        EXPECT_EQ(C.ConstraintDefs.GetCount(), Constraints) << "an index that is not unique implies no constraint";
        C.SetIndexName("BYNAME");
        // BYNAME orders a, b, c, which are the records with IDs 2, 1, 3.
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{2, 1, 3}));

        C.AddIndex(Defs.GetIndexDef(1));
        ASSERT_NE(C.IndexDefs.FindIndexDef("UQID"), nullptr);
        ASSERT_EQ(C.ConstraintDefs.GetCount(), Constraints + 1) << "a stored unique index adds its constraint";
        EXPECT_EQ(C.ConstraintDefs.GetConstraintDef(Constraints).GetConstraintType(), ctUnique);

        // Adding an index whose name exists raises the same code whether the names match exactly
        // or only when case is ignored.
        EXPECT_EQ(CodeOf([&] { C.AddIndex(Defs.GetIndexDef(0)); }), errCursorAddIndexExists);
        EXPECT_EQ(CodeOf([&] { C.AddIndex(Defs.GetIndexDef(2)); }), errCursorAddIndexExists) << "names in any case";
        EXPECT_EQ(CodeOf([&] { C.DeleteIndex("NOPE"); }), errCursorDeleteIndexNotFound);

        C.AddIndex(Defs.GetIndexDef(3));
        ASSERT_NE(C.IndexDefs.FindIndexDef("TMPID"), nullptr);
        EXPECT_EQ(C.ConstraintDefs.GetCount(), Constraints + 1) << "a temporary index implies no constraint";
        C.SetIndexName("TMPID");
        // Descending on ID gives 3, 2, 1.
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{3, 2, 1}));

        // The lowercase name finds UQID, so deletion also matches names without regard to case.
        C.DeleteIndex("uqid");
        EXPECT_EQ(C.IndexDefs.FindIndexDef("UQID"), nullptr);
        EXPECT_EQ(C.ConstraintDefs.GetCount(), Constraints) << "the constraint goes with its index";
        EXPECT_NE(C.GetIndexDefs().FindIndexDef("BYNAME"), nullptr);

        // Another cursor reads the stored indexes from the table; its copy follows the table's on request.
        {
            // Other opens after UQID was deleted, so its copy of the index definitions has BYNAME
            // and not UQID.
            TTestCursor Other(*W.S, "LCT_IDX");
            Other.Open();
            EXPECT_NE(Other.IndexDefs.FindIndexDef("BYNAME"), nullptr);
            EXPECT_EQ(Other.IndexDefs.FindIndexDef("UQID"), nullptr);
            C.AddIndex(Defs.GetIndexDef(1));
            // C's new index does not reach Other's IndexDefs field by itself; GetIndexDefs fetches
            // the table's current list and, as the next check shows, also stores it in that field.
            EXPECT_EQ(Other.IndexDefs.FindIndexDef("UQID"), nullptr);
            EXPECT_NE(Other.GetIndexDefs().FindIndexDef("UQID"), nullptr);
            EXPECT_NE(Other.IndexDefs.FindIndexDef("UQID"), nullptr);
            // Deleted again, so the state after the block is as it was before it.
            C.DeleteIndex("UQID");
        }

        C.AddIndex(Defs.GetIndexDef(1));
        // The cursor is set to no index before every index is deleted; the walk below then goes in
        // storage order 3, 1, 2 as inserted.
        C.SetIndexName("");
        C.DeleteAllIndexes();
        EXPECT_EQ(C.IndexDefs.GetCount(), 0);
        // The constraint count returns to its starting value because UQID's constraint went with
        // it.
        EXPECT_EQ(C.ConstraintDefs.GetCount(), Constraints);
        EXPECT_EQ(C.GetIndexDefs().GetCount(), 0);
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{3, 1, 2})) << "storage order";
    });
}

// Index requests name the fields as the caller sees them: a projected alias stands for its column.
TEST(KVRLocalCursorTables, ProjectedNamesInIndexRequestsMeanTheirColumns) {
    ForEachEngine([&](TWorld& W) {
        W.CreateItems("LCT_ALIAS");
        TTestCursor C(*W.S, "LCT_ALIAS");
        C.Open();
        // Names c, a, b for IDs 1, 2, 3, so a descending walk by name gives 1, 3, 2.
        for (const auto& [Id, Name] : std::vector<std::pair<int, const char*>>{{1, "c"}, {2, "a"}, {3, "b"}})
            InsertItem(C, Id, Name);
        // WHO is the alias of NAME and NUM the alias of ID.
        C.SetProjection({"NAME", "ID"}, {"WHO", "NUM"});
        C.ProjectionSet = 1;
        EXPECT_FALSE(C.IndexExistsForFields({"WHO"}, {""}, {""}));
        bool Created = false;
        std::string Name;
        // The request names the field as WHO, yet the index made stores the column NAME; Created
        // reports that a new index was made and Name receives its name.
        C.FindOrCreateIndexForFields({"WHO"}, {"DESC"}, {""}, Created, Name);
        EXPECT_TRUE(Created);
        const TKVRIndexDef* Def = C.IndexDefs.FindIndexDef(Name);
        ASSERT_NE(Def, nullptr) << "IndexDefs refreshed";
        ASSERT_EQ(Def->GetColumnCount(), 1);
        EXPECT_EQ(Def->GetColumn(0).GetFieldName(), "NAME");
        EXPECT_TRUE(C.IndexExistsForFields({"WHO"}, {"DESC"}, {""}));
        EXPECT_TRUE(C.IndexExistsForFields({"NAME"}, {"DESC"}, {""}));
        EXPECT_FALSE(C.IndexExistsForFields({"NUM"}, {""}, {""}));
        bool Again = true;
        std::string SameName;
        // Asked by the column name, the same index is found and nothing is made; Again starts true
        // so that the answer false is the call's own.
        C.FindOrCreateIndexForFields({"NAME"}, {"DESC"}, {""}, Again, SameName);
        EXPECT_FALSE(Again);
        EXPECT_EQ(SameName, Name);
        C.SetIndexName(Name);
        // The walk reads ID through its alias NUM; by NAME descending: c (1), b (3), a (2).
        EXPECT_EQ(C.Walk<std::int64_t>([](TTestCursor& X) { return X.Int("NUM"); }),
                  (std::vector<std::int64_t>{1, 3, 2}));
    });
}

TEST(KVRLocalCursorTables, ADistinctIndexShowsOneRecordPerName) {
    ForEachEngine([&](TWorld& W) {
        W.CreateItems("LCT_DISTINCT");
        TTestCursor C(*W.S, "LCT_DISTINCT");
        C.Open();
        // IDs 1 to 6 are pear, apple, pear, fig, apple, pear; apple's first record is 2, fig's 4
        // and pear's 1.
        const std::vector<const char*> Names = {"pear", "apple", "pear", "fig", "apple", "pear"};
        for (std::size_t i = 0; i < Names.size(); ++i) InsertItem(C, std::int64_t(i + 1), Names[i]);
        const std::int32_t Indexes = C.IndexDefs.GetCount();
        // SetDistinctIndex makes an index on NAME, as the count of definitions shows, and sets it
        // as the cursor's index.
        C.SetDistinctIndex({"NAME"}, {""}, {""});
        EXPECT_EQ(C.DistinctKeyFieldCount, 1);
        EXPECT_FALSE(C.IndexName.empty());
        EXPECT_EQ(C.IndexDefs.GetCount(), Indexes + 1) << "an index made for the field";
        EXPECT_EQ(C.GetRecordCount(), 3);
        // Each name shows its first record in index order (equal keys by record ID), whichever way.
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{2, 4, 1}));
        // Backward the same three records appear, only reversed: each name keeps its first record
        // by ID rather than switching to its last.
        EXPECT_EQ(IdsOf(C, false), (std::vector<std::int64_t>{1, 4, 2}));
    });
}

// ---- navigation ------------------------------------------------------------------------------------------------

TEST(KVRLocalCursorTables, NavigationInIndexAndStorageOrder) {
    // Inserted out of order and never deleted, so storage order is this insertion order and PK
    // order is the sorted list.
    const std::vector<std::int64_t> Inserted = {5, 3, 9, 1, 7, 2, 8, 4, 6};
    std::vector<std::int64_t> Sorted = Inserted;
    std::sort(Sorted.begin(), Sorted.end());
    for (const TEngine E : {TEngine::Disk, TEngine::Memory}) {
        TWorld W(E);
        W.CreateItems("LCT_NAV", true);
        TTestCursor C(*W.S, "LCT_NAV");
        C.Open();
        for (const std::int64_t Id : Inserted) InsertItem(C, Id, "n" + std::to_string(Id));
        EXPECT_EQ(C.GetRecordCount(), std::int64_t(Inserted.size()));
        for (const char* Index : {"", "PK"}) {
            // The empty index name walks in storage order; "PK" walks in key order.
            SCOPED_TRACE(std::string(EngineName(E)) + (*Index ? ": index order" : ": storage order"));
            C.SetIndexName(Index);
            // Order is what each walk in this pass must produce.
            const std::vector<std::int64_t>& Order = *Index ? Sorted : Inserted;
            EXPECT_EQ(IdsOf(C), Order);
            EXPECT_EQ(IdsOf(C, false), Reversed(Order));

            // Every record read carries its record ID in CurrentRecord's bookmark; numbers count from 1.
            std::vector<TKVRRecordID> Bookmarks;
            C.First();
            // Right after First the cursor stands before the first record, where the record number
            // is -1.
            EXPECT_EQ(C.GetRecNo(), -1) << "at BOF";
            for (std::size_t i = 0; i < Order.size(); ++i) {
                // The bookmark bytes are overwritten with 0xEE before each read, so the check that
                // follows shows GetRecord wrote the record ID there itself.
                std::memset(C.CurrentRecord + C.BookmarkOffset, 0xEE, TKVRRecordID::StoredSize);
                ASSERT_EQ(C.GetRecord(grmNext), grrOK);
                EXPECT_EQ(TKVRRecordID::Load(C.CurrentRecord + C.BookmarkOffset), C.RecordID);
                EXPECT_EQ(C.GetRecNo(), std::int64_t(i + 1));
                Bookmarks.push_back(C.RecordID);
            }
            EXPECT_EQ(C.GetRecord(grmNext), grrEOF);
            EXPECT_EQ(C.GetRecNo(), -1) << "at EOF";
            C.First();
            // First puts the cursor before the first record, so a move backwards answers BOF
            // rather than a record.
            EXPECT_EQ(C.GetRecord(grmPrior), grrBOF);
            // Last puts the cursor after the last record, so Next answers EOF and Prior reads the
            // last record.
            C.Last();
            EXPECT_EQ(C.GetRecord(grmNext), grrEOF);
            ASSERT_EQ(C.GetRecord(grmPrior), grrOK);
            EXPECT_EQ(C.Int("ID"), Order.back());

            // A bookmark read back names its record.
            Bookmarks[2].Store(C.CurrentRecord + C.BookmarkOffset);
            ASSERT_TRUE(C.Reread());
            EXPECT_EQ(C.Int("ID"), Order[2]);

            // Record numbers, clamped to 1 .. the count.
            const std::vector<std::pair<std::int64_t, std::size_t>> RecNos = {{1, 0}, {4, 3}, {9, 8}, {0, 0}, {-5, 0},
                                                                              {100, 8}};
            for (const auto& [RecNo, At] : RecNos) {
                C.SetRecNo(RecNo);
                ASSERT_EQ(C.GetRecord(grmCurrent), grrOK) << RecNo;
                EXPECT_EQ(C.Int("ID"), Order[At]) << RecNo;
                EXPECT_EQ(C.GetRecNo(), std::int64_t(At + 1)) << RecNo;
            }
            // Record number 5 is Order[4], so the following Next reads Order[5].
            C.SetRecNo(5);
            ASSERT_TRUE(C.Next());
            EXPECT_EQ(C.Int("ID"), Order[5]) << "moves go on from the record number set";
        }
    }
}

// ---- bookmarks ---------------------------------------------------------------------------------------------------

std::vector<std::uint8_t> Bookmark(std::int32_t PageNo, std::uint16_t SlotNo) {
    // StoredSize bytes hold a page number and a slot number in the record ID's stored form.
    std::vector<std::uint8_t> B(TKVRRecordID::StoredSize);
    TKVRRecordID{PageNo, SlotNo}.Store(B.data());
    return B;
}

TEST(KVRLocalCursorTables, BookmarksWithoutAnIndexCompareByRecordID) {
    struct TCase {
        std::int32_t Page1;
        std::uint16_t Slot1;
        std::int32_t Page2;
        std::uint16_t Slot2;
        int Expected;
    };
    // Page numbers decide first and compare as signed values (-1 before 0, the largest int32 after
    // the smallest); slots decide only on equal pages and compare as unsigned (0xFFFF after 1,
    // 0x8000 after 0x7FFF).
    const std::vector<TCase> Cases = {
        {1, 5, 2, 0, -1},      {2, 0, 2, 1, -1},        {2, 1, 1, 5, 1},      {2, 1, 2, 1, 0},
        {-1, 0, 0, 0, -1},     {-70000, 9, 3, 0, -1},   {1, 0xFFFF, 1, 1, 1}, {1, 0x8000, 1, 0x7FFF, 1},
        {0x7FFFFFFF, 0, -2147483647 - 1, 0, 1},
    };
    // The table has PK, but the cursor is opened without an index name, so bookmarks are compared
    // without an index.
    TWorld W(TEngine::Disk);
    W.CreateItems("LCT_BM", true);
    TTestCursor C(*W.S, "LCT_BM");
    C.Open();
    for (const TCase& Case : Cases) {
        const std::vector<std::uint8_t> B1 = Bookmark(Case.Page1, Case.Slot1), B2 = Bookmark(Case.Page2, Case.Slot2);
        EXPECT_EQ(C.CompareBookmarks(B1.data(), B2.data()), Case.Expected)
            << "(" << Case.Page1 << "," << Case.Slot1 << ") vs (" << Case.Page2 << "," << Case.Slot2 << ")";
    }
}

// With an index, bookmarks compare by the records' keys (a descending index reverses), equal keys by record
// ID; the bookmark of a record that is gone orders first. The cursor stays where it stood.
TEST(KVRLocalCursorTables, BookmarksWithAnIndexCompareByKeyThenRecordID) {
    // Two records share the name c (IDs 2 and 4), so equal keys must be ordered by record ID.
    const std::vector<std::pair<std::int64_t, std::string>> Rows = {{1, "m"}, {2, "c"}, {3, "x"}, {4, "c"}, {5, "a"}};
    for (const TEngine E : {TEngine::Disk, TEngine::Memory}) {
        TWorld W(E);
        TTableDefs D;
        ItemsDefs(D);
        AddIndex(D.Indexes, "UP", {"NAME"});
        AddIndex(D.Indexes, "DOWN", {"NAME DESC"});
        W.Create("LCT_BMI", D);
        TTestCursor C(*W.S, "LCT_BMI");
        C.Open();
        std::vector<std::vector<std::uint8_t>> Marks;
        for (const auto& [Id, Name] : Rows) {
            InsertItem(C, Id, Name);
            // Right after InsertRow, CurrentRecord holds the new record, and its bookmark bytes
            // are kept as that record's mark.
            Marks.emplace_back(C.CurrentRecord + C.BookmarkOffset, C.CurrentRecord + C.BookmarkOffset + 6);
        }
        for (const bool Descending : {false, true}) {
            SCOPED_TRACE(std::string(EngineName(E)) + (Descending ? ": descending" : ": ascending"));
            C.SetIndexName(Descending ? "DOWN" : "UP");
            for (std::size_t i = 0; i < Rows.size(); ++i) {
                for (std::size_t j = 0; j < Rows.size(); ++j) {
                    // The sign of the name comparison, reduced to -1, 0 or 1, then turned around
                    // for the descending index.
                    int Expected = Rows[i].second.compare(Rows[j].second);
                    Expected = Expected < 0 ? -1 : Expected > 0 ? 1 : 0;
                    if (Descending) Expected = -Expected;
                    // Only equal names fall back to record IDs, and that order is not turned
                    // around for DOWN: the two c records keep ID order both ways.
                    if (Expected == 0) {
                        const TKVRRecordID A = TKVRRecordID::Load(Marks[i].data());
                        const TKVRRecordID B = TKVRRecordID::Load(Marks[j].data());
                        Expected = A < B ? -1 : A > B ? 1 : 0;
                    }
                    EXPECT_EQ(C.CompareBookmarks(Marks[i].data(), Marks[j].data()), Expected)
                        << "rows " << Rows[i].first << " and " << Rows[j].first;
                }
            }
        }

        // Row 3 ("x") goes; the cursor stands on the second record of UP ("c", row 2).
        C.SetIndexName("UP");
        // UP order is a (5), c (2), c (4), m (1), x (3); Last and then Prior stand on x.
        C.Last();
        ASSERT_TRUE(C.Prior());
        ASSERT_EQ(C.Int("ID"), 3);
        ASSERT_EQ(C.DeleteRow(), 0);
        C.First();
        // After the delete, First and two moves put the cursor on c with ID 2, the second record
        // in UP order.
        ASSERT_TRUE(C.Next());
        ASSERT_TRUE(C.Next());
        ASSERT_EQ(C.Int("ID"), 2);
        std::uint8_t* const Record = C.CurrentRecord;
        // The record's bytes and position are saved so the checks after the comparisons show those
        // comparisons moved nothing.
        const std::vector<std::uint8_t> Bytes(Record, Record + C.RecordSize);
        const TKVRSavedPosition At = C.SavePosition();
        const std::uint8_t* Gone = Marks[2].data();
        EXPECT_EQ(C.CompareBookmarks(Gone, Marks[0].data()), -1);
        EXPECT_EQ(C.CompareBookmarks(Marks[0].data(), Gone), 1);
        EXPECT_EQ(C.CompareBookmarks(Marks[4].data(), Gone), 1);
        // a (row 5) sorts before c (row 2); m (row 1) sorts after a (row 5).
        EXPECT_EQ(C.CompareBookmarks(Marks[4].data(), Marks[1].data()), -1);
        EXPECT_EQ(C.CompareBookmarks(Marks[0].data(), Marks[4].data()), 1);
        EXPECT_EQ(C.CurrentRecord, Record);
        EXPECT_EQ(std::vector<std::uint8_t>(Record, Record + C.RecordSize), Bytes);
        EXPECT_EQ(C.RecordID, At.RecordID);
        EXPECT_EQ(C.BOF, At.BOF);
        EXPECT_EQ(C.EOF_, At.EOF_);
        ASSERT_TRUE(C.Next());
        // The walk continues c (4) and m (1), then ends, since x is gone.
        EXPECT_EQ(C.Int("ID"), 4) << "the walk goes on from where it stood";
        ASSERT_TRUE(C.Next());
        EXPECT_EQ(C.Int("ID"), 1);
        EXPECT_FALSE(C.Next());
    }
}

// ---- field copies -------------------------------------------------------------------------------------------------

// SRC (A INTEGER, B STRING(10), C INTEGER, D INTEGER) shown as X = C, A; DST (P INTEGER, Q STRING(20),
// R INTEGER) shown as R, Q, P. Source numbers are physical or projected, destination numbers projected.
struct TCopyTables {
    // W is declared before the cursors, so it is constructed first and W.S exists when Src and Dst
    // are made on it.
    TWorld W{TEngine::Disk};
    TTestCursor Src{*W.S, "LCT_SRC"};
    TTestCursor Dst{*W.S, "LCT_DST"};

    TCopyTables() {
        TTableDefs S;
        AddField(S.Fields, "A", dtInteger);
        AddField(S.Fields, "B", dtString, 10);
        AddField(S.Fields, "C", dtInteger);
        AddField(S.Fields, "D", dtInteger);
        W.Create("LCT_SRC", S);
        TTableDefs T;
        AddField(T.Fields, "P", dtInteger);
        AddField(T.Fields, "Q", dtString, 20);
        AddField(T.Fields, "R", dtInteger);
        W.Create("LCT_DST", T);
        Src.Open();
        // C is left unset, so the source record has one NULL field to copy from.
        EXPECT_EQ(Src.InsertRow([](TTestCursor& X) {
            X.SetInt("A", 7);
            X.SetText("B", "hello");
            X.SetInt("D", -3);
        }), 0);
        // First and Next put Src on its only record, the one the copies read.
        Src.First();
        EXPECT_TRUE(Src.Next());
        // Src is projected to X (column C) then A: projected 0 is C, projected 1 is A, while
        // physical 0 to 3 stay A, B, C, D.
        Src.SetProjection({"C", "A"}, {"X", ""});
        Src.ProjectionSet = 1;
        Dst.Open();
        // Dst shows R, Q, P, so destination number 0 is R and 2 is P.
        Dst.SetProjection({"R", "Q", "P"}, {"", "", ""});
        Dst.ProjectionSet = 1;
        // Dst is left with a record being inserted, which receives the copied values.
        Dst.BeginInsert();
    }
};

TEST(KVRLocalCursorTables, CopyFieldValueChecksFieldNumbersAtBothEnds) {
    struct TCase {
        std::int32_t FieldNo;
        bool Physical;
        std::int32_t DestFieldNo;
        std::int32_t Code;
        const char* Message;  // a part of the message
    };
    // Physical source numbers run 0 to 3, projected ones 0 to 1, destination numbers 0 to 2. When
    // both ends are out of range the source is reported. The message names the bad number and the
    // count it was checked against.
    const std::vector<TCase> Cases = {
        {-1, true, 0, errCopyFieldSourceNo, "FieldNo = -1, FieldCount = 4"},
        {4, true, 0, errCopyFieldSourceNo, "FieldNo = 4, FieldCount = 4"},
        {-1, false, 0, errCopyFieldSourceNo, "FieldNo = -1, FieldCount = 2"},
        {2, false, 0, errCopyFieldSourceNo, "FieldNo = 2, FieldCount = 2"},
        {-1, true, -1, errCopyFieldSourceNo, "FieldNo = -1"},
        {0, true, -1, errCopyFieldDestNo, "FieldNo = -1, FieldCount = 3"},
        {0, false, 3, errCopyFieldDestNo, "FieldNo = 3, FieldCount = 3"},
        {3, true, -7, errCopyFieldDestNo, "FieldNo = -7, FieldCount = 3"},
        {3, true, 2, 0, ""},
        {1, false, 0, 0, ""},
    };
    TCopyTables T;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.FieldNo) + (Case.Physical ? " physical -> " : " projected -> ") +
                     std::to_string(Case.DestFieldNo));
        std::string Message;
        // CodeOf's second argument receives the message of the raised error.
        EXPECT_EQ(CodeOf([&] { T.Src.CopyFieldValue(Case.FieldNo, Case.Physical, Case.DestFieldNo, T.Dst); }, &Message),
                  Case.Code);
        // An empty expected part is found in any message, so the two cases that raise nothing
        // check only the code.
        EXPECT_NE(Message.find(Case.Message), std::string::npos) << Message;
    }
}

TEST(KVRLocalCursorTables, CopyFieldValueCopiesOrConvertsValues) {
    struct TCase {
        const char* Name;
        std::int32_t FieldNo;
        bool Physical;
        const char* Dest;
        std::function<void(TTestCursor&)> Preset;
        std::function<void(TTestCursor&)> Check;
    };
    // Projected 0 of the source is C, which is NULL; projected 1 is A, which is 7; physical 3 is
    // D, which is -3, and as text it becomes "-3".
    const std::vector<TCase> Cases = {
        {"NULL into a set field", 0, false, "P", [](TTestCursor& X) { X.SetInt("P", 99); },
         [](TTestCursor& X) { EXPECT_TRUE(X.IsNull("P")); }},
        {"INTEGER slot into INTEGER", 1, false, "R", nullptr, [](TTestCursor& X) { EXPECT_EQ(X.Int("R"), 7); }},
        {"physical 0 is A, projected 0 is C", 0, true, "R", nullptr, [](TTestCursor& X) { EXPECT_EQ(X.Int("R"), 7); }},
        {"INTEGER into STRING", 3, true, "Q", nullptr, [](TTestCursor& X) { EXPECT_EQ(X.Text("Q"), "-3"); }},
        {"STRING(10) into STRING(20)", 1, true, "Q", nullptr, [](TTestCursor& X) { EXPECT_EQ(X.Text("Q"), "hello"); }},
        {"NULL INTEGER into STRING", 2, true, "Q", [](TTestCursor& X) { X.SetText("Q", "was"); },
         [](TTestCursor& X) { EXPECT_TRUE(X.IsNull("Q")); }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A fresh pair of tables for each case, because each case posts the destination record.
        TCopyTables T;
        if (Case.Preset) Case.Preset(T.Dst);
        // The destination is named by field and turned into its number in Dst, so the cases do not
        // depend on where the projection puts each field.
        T.Src.CopyFieldValue(Case.FieldNo, Case.Physical, T.Dst.FieldNo(Case.Dest), T.Dst);
        Case.Check(T.Dst);
        T.Dst.Post(true);
        ASSERT_EQ(T.Dst.LastErrorCode, 0) << T.Dst.LastErrorText;
        // The check runs again on the posted and reread record, so the copied value must survive
        // storage as well as sit in the buffer.
        ASSERT_TRUE(T.Dst.Reread());
        Case.Check(T.Dst);
    }
}

// ---- BLOB copies ------------------------------------------------------------------------------------------------

struct TBlobSettings {
    // The algorithm, its level and the size of the plain blocks a value is cut into.
    TKVRCompressionAlgorithm Algorithm;
    std::uint8_t Level;
    std::int32_t BlockSize;
};

// CompressionAlgorithmNames is indexed by the algorithm value; the three parts go into each case's
// trace.
std::string SettingsName(const TBlobSettings& S) {
    return std::string(CompressionAlgorithmNames[S.Algorithm]) + "/" + std::to_string(S.Level) + "/" +
           std::to_string(S.BlockSize);
}

// ID INTEGER, DATA BLOB stored with Settings.
void BlobDefs(TTableDefs& D, const TBlobSettings& Settings) {
    // DATA is field 1 whether counted physically or projected, since these tables have no
    // projection; the copies below use that number.
    AddField(D.Fields, "ID", dtInteger);
    TKVRFieldDef& F = AddField(D.Fields, "DATA", dtBlob);
    F.BlobCompressionAlgorithm = Settings.Algorithm;
    // The level goes into BlobCompressionMode.
    F.BlobCompressionMode = Settings.Level;
    F.BlobBlockSize = Settings.BlockSize;
}

// A BLOB value as its table stores it.
struct TStoredBlob {
    TKVRBlobDataHeader Header;
    std::string Bytes;
};

TStoredBlob StoredBlob(TTestCursor& C, std::string_view Field) {
    // Column is DATA's physical position, which ReadBlobData and FreeBlobData take.
    const std::int32_t Column = C.FieldDefs.IndexOfName(Field);
    TKVRTableData& T = *C.GetTableData();
    TStoredBlob B;
    std::uint8_t* Data = nullptr;
    // ReadBlobData fills the header and points Data at the stored bytes; they are copied out
    // before FreeBlobData releases them. With no data the bytes stay empty.
    T.ReadBlobData(C, Column, C.CurrentRecord, B.Header, Data);
    if (Data) B.Bytes.assign(reinterpret_cast<const char*>(Data), std::size_t(B.Header.StoredDataSize));
    T.FreeBlobData(C, Column, C.CurrentRecord, B.Header, Data);
    return B;
}

// The plain bytes of a stored chain of zlib blocks (20-byte header: i32 compressed size, i32 plain size,
// u32 CRC, i64 offset of the next header from this one; then the block compressed on its own), inflated
// by the system zlib. Plain sizes of the blocks go to Sizes; each block's CRC is checked.
std::string InflateChain(const std::string& Stored, std::vector<std::int32_t>& Sizes) {
    // Worked example: a 4096-byte block that compresses to 700 bytes has the header 700, 4096, its
    // CRC and 720, and the next header starts 720 bytes after this one.
    std::string Plain;
    const auto* P = reinterpret_cast<const std::uint8_t*>(Stored.data());
    std::size_t At = 0;
    while (At < Stored.size()) {
        if (At + 20 > Stored.size()) {
            ADD_FAILURE() << "a block header cut at " << At;
            break;
        }
        const auto Compressed = std::int32_t(LoadLE32(P + At)), Size = std::int32_t(LoadLE32(P + At + 4));
        const std::uint32_t Crc = LoadLE32(P + At + 8);
        const auto Next = std::int64_t(LoadLE64(P + At + 12));
        EXPECT_EQ(Next, std::int64_t(Compressed) + 20);
        // Stops at the first block whose sizes are not positive or whose bytes would run past the
        // end of the stored value, so a bad chain is reported rather than read out of bounds.
        if (Compressed <= 0 || Size <= 0 || At + 20 + std::size_t(Compressed) > Stored.size()) {
            ADD_FAILURE() << "a block of " << Compressed << " bytes at " << At;
            break;
        }
        std::string Block(std::size_t(Size), '\0');
        // Length goes in as the room in Block and comes back as the number of bytes uncompress
        // wrote.
        uLongf Length = uLongf(Size);
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(Block.data()), &Length, P + At + 20, uLong(Compressed)), Z_OK);
        EXPECT_EQ(Length, uLongf(Size));
        // zlib's crc32 inverts the value it starts from and the value it answers; the seed of all
        // ones and the ~ below undo both inversions.
        const std::uint32_t ZlibCrc = std::uint32_t(crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(Block.data()),
                                                          uInt(Block.size())));
        EXPECT_EQ(Crc, ~ZlibCrc) << "the CRC of the plain bytes, without the final inversion";
        Plain += Block;
        Sizes.push_back(Size);
        // The next header starts right after this block's compressed bytes, which is the offset
        // the header's own Next field was checked against.
        At += 20 + std::size_t(Compressed);
    }
    return Plain;
}

// Checks that B is Plain stored under Settings: for NONE the plain bytes, else a chain of blocks of the
// block size (the last one shorter) that the system zlib inflates back (ZLIB).
void ExpectStoredAs(const TStoredBlob& B, const std::string& Plain, const TBlobSettings& Settings) {
    EXPECT_EQ(B.Header.UncompressedSize, std::int64_t(Plain.size()));
    EXPECT_EQ(B.Header.StoredDataSize, std::int64_t(B.Bytes.size()));
    // Rounds up. Worked: the 13500 plain bytes of the alike-fields test in 4096-byte blocks make 4
    // blocks, the last one of 1212 bytes; 10000 bytes make 2 blocks of 8192 and 4 blocks of 3000.
    const std::int64_t Blocks = (std::int64_t(Plain.size()) + Settings.BlockSize - 1) / Settings.BlockSize;
    if (Settings.Algorithm == cmpNone) {
        EXPECT_EQ(B.Header.BlockCount, 0);
        // Without compression the stored bytes are the plain bytes themselves and no block is
        // counted.
        EXPECT_TRUE(B.Bytes == Plain);
        return;
    }
    EXPECT_EQ(B.Header.BlockCount, Blocks);
    EXPECT_LT(B.Bytes.size(), Plain.size()) << "compressed";
    // Chains of other algorithms are checked only by block count and by being smaller; only ZLIB
    // chains are inflated here.
    if (Settings.Algorithm != cmpZLIB) return;
    std::vector<std::int32_t> Sizes;
    EXPECT_TRUE(InflateChain(B.Bytes, Sizes) == Plain);
    ASSERT_EQ(std::int64_t(Sizes.size()), Blocks);
    // Every block but the last is a full block; the last may be shorter and is not checked.
    for (std::size_t i = 0; i + 1 < Sizes.size(); ++i) EXPECT_EQ(Sizes[i], Settings.BlockSize);
}

// A source world with table LCT_BSRC holding row 1 with Plain under From, and a destination world with
// LCT_BDST under To and a record being inserted; the value copied from the one into the other.
struct TBlobCopy {
    // The worlds are declared before the cursors, so both sessions exist when the cursors are made
    // on them.
    TWorld SrcWorld, DstWorld;
    TTestCursor Src, Dst;

    TBlobCopy(TEngine SrcEngine, TEngine DstEngine, const TBlobSettings& From, const TBlobSettings& To,
              const std::string& Plain)
        : SrcWorld(SrcEngine), DstWorld(DstEngine), Src(*SrcWorld.S, "LCT_BSRC"), Dst(*DstWorld.S, "LCT_BDST") {
        TTableDefs S, T;
        BlobDefs(S, From);
        BlobDefs(T, To);
        SrcWorld.Create("LCT_BSRC", S);
        DstWorld.Create("LCT_BDST", T);
        Src.Open();
        EXPECT_EQ(Src.InsertRow([&](TTestCursor& X) {
            X.SetInt("ID", 1);
            X.WriteBlob("DATA", Plain, true);
        }), 0);
        // Src is moved onto its only record before the copy reads it.
        Src.First();
        EXPECT_TRUE(Src.Next());
        Dst.Open();
        // Dst holds a record being inserted; its ID is set before DATA is copied into it.
        Dst.BeginInsert();
        Dst.SetInt("ID", 2);
        // Projected field 1 of the source into destination field 1; with no projection both are
        // DATA. The copy lands in an unposted record.
        Src.CopyFieldValue(1, false, 1, Dst);
    }
    // Posts the destination's record and reads it back from its table.
    void PostAndReread() {
        Dst.Post(true);
        ASSERT_EQ(Dst.LastErrorCode, 0) << Dst.LastErrorText;
        Dst.First();
        ASSERT_TRUE(Dst.Next());
    }
};

// Fields that store BLOB values alike (same algorithm and block size; the level is not part of the stored
// form) take the stored bytes as they are, between any two engines.
TEST(KVRLocalCursorTables, CopyFieldValueMovesStoredBlobBytesBetweenAlikeFields) {
    // 13500 bytes with a 3000-byte run of zeros in the middle, so the ZLIB chain is much smaller
    // than the plain bytes.
    const std::string Plain = Pattern(10000, 7) + std::string(3000, '\0') + Pattern(500, 8);
    const TBlobSettings Zlib4k{cmpZLIB, 6, 4096};
    const std::vector<std::pair<TBlobSettings, TBlobSettings>> Settings = {
        {Zlib4k, Zlib4k},
        {{cmpZLIB, 1, 4096}, {cmpZLIB, 9, 4096}},
        {{cmpNone, 0, 4096}, {cmpNone, 0, 4096}},
    };
    for (const TEngine From : {TEngine::Disk, TEngine::Memory}) {
        for (const TEngine To : {TEngine::Disk, TEngine::Memory}) {
            for (const auto& [SrcSettings, DstSettings] : Settings) {
                SCOPED_TRACE(std::string(EngineName(From)) + " -> " + EngineName(To) + ", " +
                             SettingsName(SrcSettings) + " -> " + SettingsName(DstSettings));
                TBlobCopy T(From, To, SrcSettings, DstSettings, Plain);
                const TStoredBlob Source = StoredBlob(T.Src, "DATA");
                ExpectStoredAs(Source, Plain, SrcSettings);
                const TStoredBlob Copied = StoredBlob(T.Dst, "DATA");
                // Compared before the post: the copy already holds the source's stored form in the
                // record being inserted.
                EXPECT_EQ(Copied.Header.BlockCount, Source.Header.BlockCount);
                EXPECT_EQ(Copied.Header.UncompressedSize, Source.Header.UncompressedSize);
                EXPECT_TRUE(Copied.Bytes == Source.Bytes) << "the stored bytes, not recompressed";
                T.PostAndReread();
                const TStoredBlob Stored = StoredBlob(T.Dst, "DATA");
                EXPECT_TRUE(Stored.Bytes == Source.Bytes);
                EXPECT_TRUE(T.Dst.ReadBlob("DATA") == Plain);
                // Reading the source's value after the copy shows the copy took nothing from the
                // source record.
                EXPECT_TRUE(T.Src.ReadBlob("DATA") == Plain) << "the source keeps its value";
                ASSERT_TRUE(T.Src.Reread());
                EXPECT_TRUE(T.Src.ReadBlob("DATA") == Plain) << "the stored source record keeps its value";
            }
        }
    }
}

// Otherwise the plain bytes go through streams and are stored under the destination's settings; the
// source record keeps its value.
void ExpectBlobsStoredAnew(TEngine From) {
    const std::string Plain = Pattern(10000, 11);
    // Each pair differs in block size, in algorithm or in both, so the stored form cannot be taken
    // as it is.
    const std::vector<std::pair<TBlobSettings, TBlobSettings>> Settings = {
        {{cmpZLIB, 6, 4096}, {cmpZLIB, 6, 8192}},
        {{cmpZLIB, 6, 4096}, {cmpNone, 0, 4096}},
        {{cmpNone, 0, 4096}, {cmpZLIB, 6, 3000}},
        {{cmpZLIB, 6, 4096}, {cmpBZIP, 9, 4096}},
    };
    for (const TEngine To : {TEngine::Disk, TEngine::Memory}) {
        for (const auto& [SrcSettings, DstSettings] : Settings) {
            SCOPED_TRACE(std::string(EngineName(From)) + " -> " + EngineName(To) + ", " + SettingsName(SrcSettings) +
                         " -> " + SettingsName(DstSettings));
            TBlobCopy T(From, To, SrcSettings, DstSettings, Plain);
            // Already before the post the destination record holds the value stored under its own
            // settings.
            ExpectStoredAs(StoredBlob(T.Dst, "DATA"), Plain, DstSettings);
            T.PostAndReread();
            ExpectStoredAs(StoredBlob(T.Dst, "DATA"), Plain, DstSettings);
            EXPECT_TRUE(T.Dst.ReadBlob("DATA") == Plain);
            EXPECT_TRUE(T.Src.ReadBlob("DATA") == Plain) << "the source record keeps its value";
            ASSERT_TRUE(T.Src.Reread());
            EXPECT_TRUE(T.Src.ReadBlob("DATA") == Plain) << "the stored source record keeps its value";
        }
    }
}

// A disk source copied into disk and MEMORY destinations.
TEST(KVRLocalCursorTables, CopyFieldValueStoresBlobsAnewForOtherSettings) { ExpectBlobsStoredAnew(TEngine::Disk); }

// A MEMORY source keeps its stored BLOB value when the copy goes through streams (its record
// buffer shares the value with the stored record).
TEST(KVRLocalCursorTables, CopyFieldValueStoresBlobsAnewFromAMemoryTable) {
    ExpectBlobsStoredAnew(TEngine::Memory);
}

// A memo copied into a text field gives the text its plain bytes, and the source keeps its memo.
TEST(KVRLocalCursorTables, CopyFieldValueOfAMemoIntoTextGivesItsPlainBytes) {
    // 38 characters, well within the 60 of TXT, so no truncation comes into play.
    const std::string Memo = "a memo short enough for the text field";
    for (const TEngine From : {TEngine::Disk, TEngine::Memory}) {
        SCOPED_TRACE(EngineName(From));
        TWorld W(From);
        TTableDefs S, T;
        AddField(S.Fields, "NOTE", dtMemo);
        AddField(T.Fields, "TXT", dtString, 60);
        W.Create("LCT_MEMO", S);
        W.Create("LCT_TEXT", T);
        TTestCursor Src(*W.S, "LCT_MEMO"), Dst(*W.S, "LCT_TEXT");
        Src.Open();
        ASSERT_EQ(Src.InsertRow([&](TTestCursor& X) { X.WriteBlob("NOTE", Memo, true); }), 0);
        Src.First();
        ASSERT_TRUE(Src.Next());
        Dst.Open();
        Dst.BeginInsert();
        // Physical field 0 at both ends: NOTE into TXT.
        EXPECT_EQ(CodeOf([&] { Src.CopyFieldValue(0, true, 0, Dst); }), 0);
        EXPECT_EQ(Dst.Text("TXT"), Memo);
        EXPECT_EQ(Src.ReadBlob("NOTE"), Memo);
        ASSERT_TRUE(Src.Reread());
        EXPECT_EQ(Src.ReadBlob("NOTE"), Memo) << "the stored record keeps its memo";
    }
}

TEST(KVRLocalCursorTables, CopyFieldValueOfANullBlobMakesTheDestinationNull) {
    const TBlobSettings Zlib4k{cmpZLIB, 6, 4096};
    for (const TEngine To : {TEngine::Disk, TEngine::Memory}) {
        SCOPED_TRACE(EngineName(To));
        // The source's value is empty, and the check right after construction shows the copy made
        // DATA NULL.
        TBlobCopy T(TEngine::Disk, To, Zlib4k, Zlib4k, "");
        EXPECT_TRUE(T.Dst.IsNull("DATA"));
        // A value is written first so that the next copy of NULL has something to replace.
        T.Dst.WriteBlob("DATA", "a value to be replaced", true);
        T.Src.CopyFieldValue(1, true, 1, T.Dst);
        EXPECT_TRUE(T.Dst.IsNull("DATA"));
        T.PostAndReread();
        EXPECT_TRUE(T.Dst.IsNull("DATA"));
        // A NULL BLOB reads as an empty string.
        EXPECT_EQ(T.Dst.ReadBlob("DATA"), "");
    }
}

// A NULL copied into a BLOB field of a record being edited replaces the value of the edit only: a cancelled
// edit leaves the stored value, a posted one stores NULL.
void ExpectNullCopiedIntoAnEdit(TEngine To) {
    const TBlobSettings Zlib4k{cmpZLIB, 6, 4096};
    const std::string Stored = Pattern(9000, 5);
    // The source holds an empty value, so each copy below brings a NULL.
    TBlobCopy T(TEngine::Disk, To, Zlib4k, Zlib4k, "");
    // The destination record is stored with a 9000-byte value before any edit begins.
    T.Dst.WriteBlob("DATA", Stored, true);
    T.PostAndReread();
    ASSERT_EQ(T.Dst.BeginEdit(), 0);
    T.Src.CopyFieldValue(1, true, 1, T.Dst);
    EXPECT_TRUE(T.Dst.IsNull("DATA"));
    T.Dst.Cancel(false);
    ASSERT_TRUE(T.Dst.Reread());
    std::string Value;
    // Reading the value after the cancel must raise nothing as well as give the stored bytes.
    EXPECT_EQ(CodeOf([&] { Value = T.Dst.ReadBlob("DATA"); }), 0);
    EXPECT_TRUE(Value == Stored) << "the cancelled edit left the stored value";
    ASSERT_EQ(T.Dst.BeginEdit(), 0);
    T.Src.CopyFieldValue(1, true, 1, T.Dst);
    // This time the edit is posted, so the NULL is stored and the reread shows it.
    T.Dst.Post(false);
    ASSERT_EQ(T.Dst.LastErrorCode, 0) << T.Dst.LastErrorText;
    ASSERT_TRUE(T.Dst.Reread());
    EXPECT_TRUE(T.Dst.IsNull("DATA"));
}

TEST(KVRLocalCursorTables, CopyFieldValueOfNullIntoAnEditedDiskBlobLeavesTheStoredValueToThePost) {
    ExpectNullCopiedIntoAnEdit(TEngine::Disk);
}

// On MEMORY too the stored value stays until the edit is posted: the edited record buffer shares it with
// the stored record, and a cancelled edit finds it there.
TEST(KVRLocalCursorTables, CopyFieldValueOfNullIntoAnEditedMemoryBlobLeavesTheStoredValueToThePost) {
    ExpectNullCopiedIntoAnEdit(TEngine::Memory);
}

// ---- batches and transactions ---------------------------------------------------------------------------------------

TEST(KVRLocalCursorTables, ABatchCommitsOnceAndAnAbortedOneLeavesNothing) {
    for (const bool MultiUser : {false, true}) {
        SCOPED_TRACE(MultiUser ? "multi-user" : "single-user");
        TConnectOptions Options;
        Options.MultiUser = MultiUser;
        // A session name is given only to the multi-user connection; the single-user one gets an
        // empty name.
        Options.SessionName = MultiUser ? "batcher" : "";
        TWorld W(TEngine::Disk, Options);
        W.CreateItems("LCT_BATCH", true);
        TTestCursor C(*W.S, "LCT_BATCH");
        C.Open();
        C.SetIndexName("PK");
        // The baseline is taken after the table exists, so each later step is measured from here.
        std::int32_t Commits = CommitCounter(W.File);
        InsertItem(C, 1, "alone");
        EXPECT_EQ(CommitCounter(W.File), ++Commits) << "a record outside a batch is a commit";

        C.BeginBatch();
        EXPECT_EQ(C.InBatch, 1);
        for (int i = 2; i <= 6; ++i) InsertItem(C, i, "batched");
        EXPECT_EQ(CommitCounter(W.File), Commits) << "nothing committed inside the batch";
        // Rows written inside the batch are already visible to the cursor, although nothing has
        // reached the commit counter.
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
        C.EndBatch();
        EXPECT_EQ(C.InBatch, 0);
        EXPECT_EQ(CommitCounter(W.File), ++Commits) << "the batch is one commit";

        C.BeginBatch();
        for (int i = 7; i <= 9; ++i) InsertItem(C, i, "aborted");
        // AbortBatch drops rows 7 to 9 and ends the batch without a commit.
        C.AbortBatch();
        EXPECT_EQ(C.InBatch, 0);
        EXPECT_EQ(CommitCounter(W.File), Commits);
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
        // With no batch open, EndBatch commits nothing.
        C.EndBatch();
        EXPECT_EQ(CommitCounter(W.File), Commits) << "no batch to end";
        C.Close();
        // The cursor is closed and the session dropped before reconnecting, so the new session
        // sees only what reached the file.
        W.S.reset();
        auto Again = Connect("DB", W.File, Options);
        TTestCursor R(*Again, "LCT_BATCH");
        R.Open();
        R.SetIndexName("PK");
        EXPECT_EQ(IdsOf(R), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    }
}

// Inside a transaction the batch calls leave everything to the transaction: its commit applies the rows.
TEST(KVRLocalCursorTables, BatchCallsInsideATransactionLeaveItToTheCommit) {
    for (const bool AbortBatch : {false, true}) {
        SCOPED_TRACE(AbortBatch ? "AbortBatch" : "EndBatch");
        TWorld W(TEngine::Disk);
        W.CreateItems("LCT_TXB", true);
        TTestCursor C(*W.S, "LCT_TXB");
        C.Open();
        C.SetIndexName("PK");
        InsertItem(C, 1, "before");
        const std::int32_t Commits = CommitCounter(W.File);
        W.S->StartTransaction();
        C.BeginBatch();
        // BeginBatch inside a transaction leaves InBatch at 0.
        EXPECT_EQ(C.InBatch, 0) << "no batch inside a transaction";
        InsertItem(C, 2, "in the transaction");
        InsertItem(C, 3, "in the transaction");
        // Either call leaves the rows in the transaction; neither commits nor drops them.
        if (AbortBatch)
            C.AbortBatch();
        else
            C.EndBatch();
        EXPECT_EQ(CommitCounter(W.File), Commits);
        EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{1, 2, 3}));
        // Only the transaction's commit moves the counter, and by one.
        W.S->Commit(true);
        EXPECT_EQ(CommitCounter(W.File), Commits + 1) << "the transaction is one commit";
        C.Close();
        W.S.reset();
        auto Again = Connect("DB", W.File);
        TTestCursor R(*Again, "LCT_TXB");
        R.Open();
        R.SetIndexName("PK");
        EXPECT_EQ(IdsOf(R), (std::vector<std::int64_t>{1, 2, 3}));
    }
}

TEST(KVRLocalCursorTables, BatchesOnMemoryTablesOnlyMarkTheCursor) {
    // A MEMORY world has no file, so there is no commit counter to read; only InBatch and the rows
    // are checked.
    TWorld W(TEngine::Memory);
    W.CreateItems("LCT_MBATCH", true);
    TTestCursor C(*W.S, "LCT_MBATCH");
    C.Open();
    C.SetIndexName("PK");
    C.BeginBatch();
    EXPECT_EQ(C.InBatch, 1);
    InsertItem(C, 1, "a");
    C.EndBatch();
    EXPECT_EQ(C.InBatch, 0);
    C.BeginBatch();
    InsertItem(C, 2, "b");
    C.AbortBatch();
    EXPECT_EQ(C.InBatch, 0);
    // Row 2 stays although its batch was aborted.
    EXPECT_EQ(IdsOf(C), (std::vector<std::int64_t>{1, 2})) << "memory tables change at once";
}

// ---- autoincrement values, shared table objects ------------------------------------------------------------------

// The last autoincrement value is the one the session itself obtained.
TEST(KVRLocalCursorTables, TheLastAutoincValueIsTheSessionsOwn) {
    ForEachEngine([&](TWorld& W) {
        TTableDefs D;
        // ID is the second field, so the number 1 passed to GetLastAutoincValue names it.
        AddField(D.Fields, "NAME", dtString, 10);
        AddField(D.Fields, "ID", dtAutoInc);
        W.Create("LCT_AUTO", D);
        TTestCursor A(*W.S, "LCT_AUTO");
        A.Open();
        InsertNamed(A, "a1");
        InsertNamed(A, "a2");
        EXPECT_EQ(A.GetLastAutoincValue(1), 2);
        if (W.Engine == TEngine::Memory) {
            // A second session on MEMORY reaches the same table and shares its counter, so b1 gets
            // 3 while A still reports its own 2.
            auto Other = Connect("MEMORY");
            TTestCursor B(*Other, "LCT_AUTO");
            B.Open();
            InsertNamed(B, "b1");
            EXPECT_EQ(B.GetLastAutoincValue(1), 3);
            EXPECT_EQ(A.GetLastAutoincValue(1), 2) << "not another session's";
        }
        InsertNamed(A, "a3");
        // On MEMORY, b1 took 3, so a3 gets 4; on disk, where no other session inserted, it gets 3.
        const std::int64_t Last = W.Engine == TEngine::Memory ? 4 : 3;
        EXPECT_EQ(A.GetLastAutoincValue(1), Last);
        A.SetIndexName("");
        // Storage order puts the record inserted last at the end, with the value
        // GetLastAutoincValue reported.
        EXPECT_EQ(A.Walk<std::int64_t>([](TTestCursor& X) { return X.Int("ID"); }).back(), Last);
    });
}

// Dropping a table makes the session forget the autoincrement values it remembers for the table's fields.
void ExpectDropForgetsAutoincValues(TEngine E) {
    TWorld W(E);
    TTableDefs D;
    AddField(D.Fields, "ID", dtAutoInc);
    W.Create("LCT_AUTODROP", D);
    std::int32_t FieldID = -1;
    {
        TTestCursor C(*W.S, "LCT_AUTODROP");
        C.Open();
        // No field is set; the autoincrement fills the only field.
        ASSERT_EQ(C.InsertRow([](TTestCursor&) {}), 0) << C.LastErrorText;
        // The field's ObjectID is the key under which the session's remembered autoincrement value
        // is looked up below.
        FieldID = C.FieldDefs.GetFieldDef(0).ObjectID;
    }
    // After the insert the session remembers an object under the field's ID.
    ASSERT_NE(W.S->FindNamedObjectByID(FieldID), nullptr);
    // The cursor is not opened; the drop works from the table name.
    TTestCursor C(*W.S, "LCT_AUTODROP");
    C.DeleteTable();
    EXPECT_FALSE(W.S->TableExists("LCT_AUTODROP"));
    EXPECT_EQ(W.S->FindNamedObjectByID(FieldID), nullptr);
}

TEST(KVRLocalCursorTables, DeleteTableForgetsTheSessionsAutoincValuesOnMemory) {
    ExpectDropForgetsAutoincValues(TEngine::Memory);
}

// The drop of a closed disk table also removes the session's remembered value of its autoincrement field
// (no cursor had the table open, so the drop learns its fields first).
TEST(KVRLocalCursorTables, DeleteTableForgetsTheSessionsAutoincValuesOnDisk) {
    ExpectDropForgetsAutoincValues(TEngine::Disk);
}

// A second cursor attached to the table object another cursor opened reads the same table, may be the last
// to leave it, and changes nothing of it: the table keeps its name.
void ExpectAttachedCursorReads(TEngine E) {
    TWorld W(E);
    W.CreateItems("LCT_ATTACH", true);
    // Recorded so that on MEMORY a table that ended up under the empty name would be dropped too.
    W.Made("");  // the name a faulty attach gives the table
    TTestCursor A(*W.S, "LCT_ATTACH");
    A.Open();
    // Inserted as 3, 1, 2, so A's walk in storage order and B's walk in PK order differ.
    for (const std::int64_t Id : {3, 1, 2}) InsertItem(A, Id, "row");
    const std::vector<std::string> Names = W.TableNames();
    TKVRTableData& Table = *A.GetTableData();
    {
        // B is made with no table name and then attached to A's table object instead of opening by
        // name.
        TTestCursor B(*W.S, "");
        B.OpenOnTableData(Table);
        EXPECT_EQ(B.GetTableData(), &Table);
        EXPECT_EQ(Table.GetCursors().size(), 2u);
        EXPECT_EQ(B.FieldDefs.GetCount(), 2);
        EXPECT_EQ(B.RecordSize, A.RecordSize);
        EXPECT_EQ(B.ProjectedFieldDefs.GetCount(), 2);
        // B's record buffer is allocated here, before anything reads a record through B.
        B.CurrentRecord = B.AllocRecordBuffer();
        EXPECT_EQ(B.GetRecordCount(), 3);
        B.SetIndexName("PK");
        EXPECT_EQ(IdsOf(B), (std::vector<std::int64_t>{1, 2, 3}));
        // While attached, B has not renamed the table nor added any name to the list.
        EXPECT_EQ(W.TableNames(), Names);
    }
    EXPECT_EQ(Table.GetCursors().size(), 1u);
    EXPECT_EQ(A.GetTableData(), &Table);
    // A has no index name, so it still walks in storage order after B left.
    EXPECT_EQ(IdsOf(A), (std::vector<std::int64_t>{3, 1, 2}));

    TTestCursor B(*W.S, "");
    B.OpenOnTableData(Table);
    // A closes while B is still attached, so B becomes the table's last cursor.
    A.Close();
    B.CurrentRecord = B.AllocRecordBuffer();
    EXPECT_EQ(IdsOf(B), (std::vector<std::int64_t>{3, 1, 2}));
    // The last cursor closing leaves the table under its name, still holding its three rows.
    B.Close();
    EXPECT_EQ(W.TableNames(), Names);
    ASSERT_TRUE(W.S->TableExists("LCT_ATTACH"));
    TTestCursor C(*W.S, "LCT_ATTACH");
    C.Open();
    EXPECT_EQ(C.GetRecordCount(), 3);
}

TEST(KVRLocalCursorTables, OpenOnTableDataAttachesToAnOpenDiskTable) { ExpectAttachedCursorReads(TEngine::Disk); }

// Attaching a cursor without a table name leaves a MEMORY table its name (a MEMORY table takes the name of
// the cursor that opens it, so the attaching cursor takes the table's first).
TEST(KVRLocalCursorTables, OpenOnTableDataAttachesToAnOpenMemoryTable) {
    ExpectAttachedCursorReads(TEngine::Memory);
}

// A table opened under another spelling of its name keeps the spelling it was made or renamed with.
void ExpectOpenKeepsTheSpelling(TEngine E) {
    TWorld W(E);
    W.CreateItems("LCT_Spelt");
    // Recorded so that on MEMORY a table the open might have made under the lowercase spelling
    // would be dropped as well.
    W.Made("lct_spelt");
    const std::vector<std::string> Names = W.TableNames();
    {
        TTestCursor C(*W.S, "lct_spelt");
        C.Open();
        // The insert goes through the cursor opened under the lowercase spelling, so the table is
        // used under that spelling before the names are compared.
        InsertItem(C, 1, "one");
    }
    EXPECT_EQ(W.TableNames(), Names);
}

TEST(KVRLocalCursorTables, OpeningADiskTableUnderAnotherSpellingKeepsItsName) {
    ExpectOpenKeepsTheSpelling(TEngine::Disk);
}

}  // namespace
