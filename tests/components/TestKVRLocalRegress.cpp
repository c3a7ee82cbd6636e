// Behaviour of the local session and cursor at the edges where it is easy to get wrong: field copies that
// read a MEMORY table's stored values or convert memos and wide memos, locks of posts and cancels without a
// successful edit, read-only sessions that join or meet a file held elsewhere, registry identity of files
// named relatively or made anew, BLOB writes of an edit after the cursor moved on, BLOB streams closed after
// the cursor moved on, the record a Delete leaves the cursor on, cursors left open at a disconnect, settings
// a refused connect leaves, and refused page settings.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;
using namespace std::string_literals;

// "café € au lait" in Windows-1252 and in UTF-16LE, as Python's cp1252 and utf-16-le codecs give it.
const std::string NarrowText = "caf\xe9 \x80 au lait"s;
const std::string WideText = "c\0a\0f\0\xe9\0 \0\xac\x20 \0a\0u\0 \0l\0a\0i\0t\0"s;

// Lock budgets of a few 1 ms tries: a refused lock costs milliseconds.
platform::TSystemPolicy ShortLocks() {
    platform::TSystemPolicy P = disktest::FastPolicy();
    P.TableOpenLock = P.TableReadLock = P.EditTableLock = P.RecordLock = {3, 1};
    P.PostTableLock = P.DeleteTableLock = P.OpenBlobReadLock = P.CommitWriteLock = {3, 1};
    return P;
}

TConnectOptions Shared(std::string_view SessionName, bool ReadOnly = false) {
    TConnectOptions O;
    O.MultiUser = true;
    O.SessionName = std::string(SessionName);
    O.ReadOnly = ReadOnly;
    return O;
}

TConnectOptions ReadOnlyOptions() {
    TConnectOptions O;
    O.ReadOnly = true;
    return O;
}

// The field's plain bytes, or the code reading them raised.
std::string BlobOrCode(TTestCursor& C, std::string_view Field) {
    std::string Bytes;
    const std::int32_t Code = CodeOf([&] { Bytes = C.ReadBlob(Field); });
    return Code == 0 ? Bytes : "raised " + std::to_string(Code);
}

// Moves C onto its first record.
bool OnFirst(TTestCursor& C) {
    C.First();
    return C.Next();
}

// ID INTEGER and V, a field of MemoType (a BLOB-family type).
void IdAndMemoDefs(TTableDefs& D, TKVRDataType MemoType = dtMemo) {
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "V", MemoType);
}

void CreateIdAndMemo(TKVRBaseSession& S, std::string_view Table, TKVRDataType MemoType = dtMemo) {
    TTableDefs D;
    IdAndMemoDefs(D, MemoType);
    CreateTable(S, Table, D);
}

// Tables made on "MEMORY", which lives as long as the test program: dropped when the scope ends.
class TMemoryTables {
public:
    TMemoryTables() : S(Connect("MEMORY")) {}
    ~TMemoryTables() {
        for (const std::string& Name : FNames) {
            try {
                if (S->TableExists(Name)) TTestCursor(*S, Name).DeleteTable();
            } catch (...) {
            }
        }
    }
    TMemoryTables(const TMemoryTables&) = delete;
    TMemoryTables& operator=(const TMemoryTables&) = delete;
    void Create(std::string_view Table, const TTableDefs& Defs) {
        Track(Table);
        CreateTable(*S, Table, Defs);
    }
    void CreateIdAndMemo(std::string_view Table, TKVRDataType MemoType = dtMemo) {
        Track(Table);
        ::CreateIdAndMemo(*S, Table, MemoType);
    }
    // A table the scope may make some other way.
    void Track(std::string_view Table) { FNames.emplace_back(Table); }

    std::unique_ptr<TKVRLocalSession> S;

private:
    std::vector<std::string> FNames;
};

// A scratch folder (removed with everything in it) that is the working folder while it lives.
class TWorkingFolder {
public:
    TWorkingFolder() : FBefore(std::filesystem::current_path()) {
        char Dir[] = "/tmp/kvrregressXXXXXX";
        FRoot = ::mkdtemp(Dir);
    }
    ~TWorkingFolder() {
        std::error_code E;
        std::filesystem::current_path(FBefore, E);
        std::filesystem::remove_all(FRoot, E);
    }
    TWorkingFolder(const TWorkingFolder&) = delete;
    TWorkingFolder& operator=(const TWorkingFolder&) = delete;
    // Makes the subfolder Name if needed and works there; its absolute path.
    std::string Enter(const std::string& Name) {
        const std::string Path = FRoot + "/" + Name;
        std::filesystem::create_directories(Path);
        std::filesystem::current_path(Path);
        return Path;
    }

private:
    std::filesystem::path FBefore;
    std::string FRoot;
};

// A new disk database file (default settings) in a scratch folder that goes with it.
struct TNewDatabase {
    explicit TNewDatabase(const std::string& Name) : File(Dir.File(Name)) { CreateDatabaseFile(File); }

    TempDir Dir;
    const std::string File;
};

// A session on disk database FileName, not connected yet.
std::unique_ptr<TKVRLocalSession> Unconnected(const std::string& FileName) {
    auto S = std::make_unique<TKVRLocalSession>();
    S->DatabaseName = "DB";
    S->DatabaseFileName = FileName;
    return S;
}

std::int32_t ConnectCode(TKVRLocalSession& S) {
    return CodeOf([&] { S.SetConnected(true); });
}

std::vector<std::string> TableNames(TKVRLocalSession& S) {
    std::vector<std::string> Names;
    S.GetTableNames(Names);
    return Names;
}

// ---- field copies ---------------------------------------------------------------------------------------------

// A copy reads a MEMORY record's value without taking it from the stored record the buffer shares it with:
// into a memo stored under another block size (plain bytes) and into a text field alike.
TEST(KVRLocalRegress, CopiesFromAMemoryTableLeaveItsStoredValue) {
    const std::string Memo = "a memo the copy only reads";
    const struct {
        const char* Name;
        TKVRDataType Type;
        std::int32_t Size;
    } Cases[] = {{"memo, another block size", dtMemo, 0}, {"text", dtString, 40}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TMemoryTables M;
        TTableDefs Into;
        AddField(Into.Fields, "V", Case.Type, Case.Size).BlobBlockSize = 4096;
        M.CreateIdAndMemo("LRG_COPYSRC");
        M.Create("LRG_COPYDST", Into);
        TTestCursor Src(*M.S, "LRG_COPYSRC"), Dst(*M.S, "LRG_COPYDST");
        Src.Open();
        Dst.Open();
        ASSERT_EQ(Src.InsertRow([&](TTestCursor& X) {
            X.SetInt("ID", 1);
            X.WriteBlob("V", Memo, true);
        }), 0);
        ASSERT_TRUE(OnFirst(Src));
        Dst.BeginInsert();
        std::string Message;
        EXPECT_EQ(CodeOf([&] { Src.CopyFieldValue(1, true, 0, Dst); }, &Message), 0) << Message;
        Dst.Cancel(true);
        EXPECT_EQ(BlobOrCode(Src, "V"), Memo);
        TTestCursor Again(*M.S, "LRG_COPYSRC");
        Again.Open();
        ASSERT_TRUE(OnFirst(Again));
        EXPECT_EQ(BlobOrCode(Again, "V"), Memo) << "the stored record keeps its memo";
    }
}

// A memo copied into a text field gives the text its bytes (Windows-1252 ones included), not a cast error.
TEST(KVRLocalRegress, AMemoCopiedIntoTextGivesItsText) {
    const TNewDatabase Db("memo.kvr");
    const std::string& File = Db.File;
    auto S = Connect("DB", File);
    TTableDefs Text;
    AddField(Text.Fields, "T", dtString, 40);
    CreateIdAndMemo(*S, "SRC");
    CreateTable(*S, "DST", Text);
    TTestCursor Src(*S, "SRC"), Dst(*S, "DST");
    Src.Open();
    Dst.Open();
    ASSERT_EQ(Src.InsertRow([](TTestCursor& X) { X.WriteBlob("V", NarrowText, true); }), 0);
    ASSERT_TRUE(OnFirst(Src));
    Dst.BeginInsert();
    std::string Message;
    ASSERT_EQ(CodeOf([&] { Src.CopyFieldValue(1, true, 0, Dst); }, &Message), 0) << Message;
    EXPECT_EQ(Dst.Text("T"), NarrowText);
    Dst.Post(true);
    ASSERT_EQ(Dst.LastErrorCode, 0);
    ASSERT_TRUE(OnFirst(Dst));
    EXPECT_EQ(Dst.Text("T"), NarrowText);
}

// Tables SRC and DST of columns ID INTEGER, M MEMO, W WIDEMEMO and S STRING(40) on a disk database; SRC
// holds one row with the same text in M, W and S.
class TTextCopies {
public:
    enum TColumn : std::int32_t { colID, colM, colW, colS };

    TTextCopies() : FDatabase("copies.kvr"), FSession(Connect("DB", FDatabase.File)) {
        TTableDefs D;
        AddField(D.Fields, "ID", dtInteger);
        AddField(D.Fields, "M", dtMemo);
        AddField(D.Fields, "W", dtWideMemo);
        AddField(D.Fields, "S", dtString, 40);
        CreateTable(*FSession, "SRC", D);
        CreateTable(*FSession, "DST", D);
        Src = std::make_unique<TTestCursor>(*FSession, "SRC");
        Dst = std::make_unique<TTestCursor>(*FSession, "DST");
        Src->Open();
        Dst->Open();
        EXPECT_EQ(Src->InsertRow([](TTestCursor& X) {
            X.SetInt("ID", 1);
            X.WriteBlob("M", NarrowText, true);
            X.WriteBlob("W", WideText, true);
            X.SetText("S", NarrowText);
        }), 0);
        EXPECT_TRUE(OnFirst(*Src));
    }

    // Column From of SRC's row copied into column To of a new DST row, posted: the bytes DST then stores
    // (a text's characters, a memo's plain bytes), or what the copy raised.
    std::string Copied(TColumn From, TColumn To) {
        const std::string Name(Dst->FieldDefs.GetFieldDef(To).GetName());
        Dst->BeginInsert();
        std::string Message;
        const std::int32_t Code = CodeOf([&] { Src->CopyFieldValue(From, true, To, *Dst); }, &Message);
        if (Code != 0) {
            Dst->Cancel(true);
            return "raised " + std::to_string(Code) + " " + Message;
        }
        Dst->Post(true);
        if (Dst->LastErrorCode != 0 || !OnFirst(*Dst)) return "not posted";
        const std::string Stored = To == colS ? Dst->Text(Name) : BlobOrCode(*Dst, Name);
        Dst->DeleteRow();
        return Stored;
    }

private:
    TNewDatabase FDatabase;
    std::unique_ptr<TKVRLocalSession> FSession;
    std::unique_ptr<TTestCursor> Src, Dst;
};

// A wide memo holds UTF-16LE text: values copied into one are converted to it, and its text is converted
// out of it whole into a Windows-1252 text field.
TEST(KVRLocalRegress, WideMemoCopiesConvertTheText) {
    TTextCopies T;
    EXPECT_EQ(T.Copied(TTextCopies::colID, TTextCopies::colW), "1\0"s);
    EXPECT_EQ(T.Copied(TTextCopies::colS, TTextCopies::colW), WideText);
    EXPECT_EQ(T.Copied(TTextCopies::colW, TTextCopies::colS), NarrowText);
}

// A memo copied into a wide memo is stored as UTF-16LE text, and a wide memo into a memo as Windows-1252.
TEST(KVRLocalRegress, MemoCopiesBetweenNarrowAndWideConvertTheText) {
    TTextCopies T;
    EXPECT_EQ(T.Copied(TTextCopies::colM, TTextCopies::colW), WideText);
    EXPECT_EQ(T.Copied(TTextCopies::colW, TTextCopies::colM), NarrowText);
}

// A NULL copied into a BLOB field of a MEMORY record being edited replaces the edit's value only: another
// cursor still reads the stored value, and so does the record after a Cancel.
TEST(KVRLocalRegress, ANullCopiedIntoACancelledMemoryEditLeavesTheStoredValue) {
    TMemoryTables M;
    M.CreateIdAndMemo("LRG_NULLSRC", dtBlob);
    M.CreateIdAndMemo("LRG_NULLDST", dtBlob);
    TTestCursor Src(*M.S, "LRG_NULLSRC"), Dst(*M.S, "LRG_NULLDST"), Other(*M.S, "LRG_NULLDST");
    Src.Open();
    Dst.Open();
    Other.Open();
    ASSERT_EQ(Src.InsertRow([](TTestCursor& X) { X.SetInt("ID", 1); }), 0);
    ASSERT_EQ(Dst.InsertRow([](TTestCursor& X) {
        X.SetInt("ID", 1);
        X.WriteBlob("V", "keep me", true);
    }), 0);
    ASSERT_TRUE(OnFirst(Src));
    ASSERT_TRUE(OnFirst(Dst));
    ASSERT_EQ(Dst.BeginEdit(), 0);
    Src.CopyFieldValue(1, true, 1, Dst);
    EXPECT_TRUE(Dst.IsNull("V"));
    ASSERT_TRUE(OnFirst(Other));
    EXPECT_EQ(BlobOrCode(Other, "V"), "keep me") << "the edit is not posted";
    Dst.Cancel(false);
    ASSERT_TRUE(Dst.Reread());
    EXPECT_EQ(BlobOrCode(Dst, "V"), "keep me");
}

// On disk, a NULL copied over a value the same new record got through a stream leaves the posted field NULL
// with no stored value behind it (a BLOB slot's PageNo 0 or -1, the first 4 bytes of the field).
TEST(KVRLocalRegress, ANullCopiedOverANewDiskValueStoresNoValue) {
    const TNewDatabase Db("null.kvr");
    const std::string& File = Db.File;
    auto S = Connect("DB", File);
    CreateIdAndMemo(*S, "SRC", dtBlob);
    CreateIdAndMemo(*S, "DST", dtBlob);
    TTestCursor Src(*S, "SRC"), Dst(*S, "DST");
    Src.Open();
    Dst.Open();
    ASSERT_EQ(Src.InsertRow([](TTestCursor& X) { X.SetInt("ID", 1); }), 0);
    ASSERT_TRUE(OnFirst(Src));
    Dst.BeginInsert();
    Dst.SetInt("ID", 1);
    Dst.WriteBlob("V", Pattern(3000, 3), true);
    Src.CopyFieldValue(1, true, 1, Dst);
    Dst.Post(true);
    ASSERT_EQ(Dst.LastErrorCode, 0);
    ASSERT_TRUE(OnFirst(Dst));
    EXPECT_TRUE(Dst.IsNull("V"));
    const auto PageNo = std::int32_t(LoadLE32(Dst.CurrentRecord + Dst.FieldDefs.GetFieldDef(1).MemoryOffset));
    EXPECT_TRUE(PageNo == 0 || PageNo == -1) << "a NULL field names stored page " << PageNo;
}

// ---- editing ----------------------------------------------------------------------------------------------------

// The dataset may read another record into another buffer while one is edited: a value the edit writes
// into its own buffer, then cancelled, leaves both stored records' values.
TEST(KVRLocalRegress, AMemoryEditsBlobWriteAfterTheCursorMovedOnLeavesStoredValues) {
    TMemoryTables M;
    M.CreateIdAndMemo("LRG_MOVED", dtBlob);
    TTestCursor C(*M.S, "LRG_MOVED");
    C.Open();
    for (int Id = 1; Id <= 2; ++Id)
        ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
            X.SetInt("ID", Id);
            X.WriteBlob("V", "value" + std::to_string(Id), true);
        }), 0);
    ASSERT_TRUE(OnFirst(C));
    ASSERT_EQ(C.BeginEdit(), 0);
    std::uint8_t* const Edited = C.CurrentRecord;
    C.CurrentRecord = C.AllocRecordBuffer();
    ASSERT_TRUE(C.Next());
    C.FreeRecordBuffer(C.CurrentRecord);
    C.CurrentRecord = Edited;
    C.WriteBlob("V", "the edit's value", false);
    C.Cancel(false);
    TTestCursor Again(*M.S, "LRG_MOVED");
    Again.Open();
    ASSERT_TRUE(OnFirst(Again));
    EXPECT_EQ(BlobOrCode(Again, "V"), "value1");
    ASSERT_TRUE(Again.Next());
    EXPECT_EQ(BlobOrCode(Again, "V"), "value2");
}

// In multi-user mode a Post that has no edit locks to give back (an update posted without Edit, a second
// Post after a stale one released them) reports its status without raising, and a Cancel or Delete after
// it too; none leaves a lock: another session then reads, edits and counts the table.
TEST(KVRLocalRegress, PostsWithoutASuccessfulEditLeaveNoLock) {
    const TNewDatabase Db("posts.kvr");
    const std::string& File = Db.File;
    platform::TScopedSystemPolicy Policy(ShortLocks());
    auto A = Connect("DB", File, Shared("A"));
    auto B = Connect("DB", File, Shared("B"));
    TTableDefs D;
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "V", dtInteger);
    CreateTable(*A, "T", D);
    TTestCursor CA(*A, "T"), CB(*B, "T");
    CA.Open();
    CB.Open();
    ASSERT_EQ(CA.InsertRow([](TTestCursor& X) {
        X.SetInt("ID", 1);
        X.SetInt("V", 1);
    }), 0);
    const auto ExpectBFree = [&](std::int64_t Rows) {
        std::int64_t Count = -1;
        std::string Message;
        EXPECT_EQ(CodeOf([&] { Count = CB.GetRecordCount(); }, &Message), 0) << Message;
        EXPECT_EQ(Count, Rows);
        if (Rows == 0) return;
        ASSERT_TRUE(OnFirst(CB));
        EXPECT_EQ(CB.BeginEdit(), 0) << "record or edit lock left";
        CB.Cancel(false);
    };
    const auto Raised = [](const std::function<void()>& Op) {
        std::string Message;
        const std::int32_t Code = CodeOf(Op, &Message);
        return Code == 0 ? std::string() : std::to_string(Code) + " " + Message;
    };

    // An update posted without Edit.
    ASSERT_TRUE(OnFirst(CA));
    std::memcpy(CA.OldRecord, CA.CurrentRecord, std::size_t(CA.RecordSize));
    CA.SetInt("V", 2);
    EXPECT_EQ(Raised([&] { CA.Post(false); }), "");
    EXPECT_EQ(CA.LastErrorCode, 0);
    ASSERT_TRUE(CA.Reread());
    EXPECT_EQ(CA.Int("V"), 2);
    ExpectBFree(1);

    // A stale Post (-4) gives the edit's locks back; the second Post and the Cancel find none.
    ASSERT_EQ(CA.BeginEdit(), 0);
    TKVRVariant Stale;
    Stale.SetAsLargeInt(99);
    CA.SetFieldValue(Stale, CA.FieldNo("V"), false, CA.OldRecord);
    CA.SetInt("V", 3);
    CA.Post(false);
    EXPECT_EQ(CA.LastErrorCode, -4);
    EXPECT_EQ(Raised([&] { CA.Post(false); }), "");
    EXPECT_EQ(CA.LastErrorCode, -4);
    EXPECT_EQ(Raised([&] { CA.Cancel(false); }), "");
    ExpectBFree(1);

    ASSERT_TRUE(CA.Reread());
    EXPECT_EQ(Raised([&] { CA.Delete(); }), "");
    EXPECT_EQ(CA.LastErrorCode, 0);
    ExpectBFree(0);
}

// ---- read-only sessions -------------------------------------------------------------------------------------------

// A session that asks for read-only stays so when it joins an object another session opened for writing,
// and on "MEMORY": changes raise 38704 before anything is made.
TEST(KVRLocalRegress, ASessionAskingForReadOnlyStaysReadOnly) {
    const TNewDatabase Db("ro.kvr");
    const std::string& File = Db.File;
    auto Writer = Connect("DB", File);
    TMemoryTables M;
    M.Track("LRG_RO");
    const struct {
        const char* Name;
        std::string Database, FileName;
    } Cases[] = {{"disk, joining a writer", "DB", File}, {"MEMORY", "MEMORY", ""}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto S = Connect(Case.Database, Case.FileName, ReadOnlyOptions());
        if (Case.Database == "DB") {
            EXPECT_EQ(S->DatabaseData(), Writer->DatabaseData());
        }
        EXPECT_EQ(S->ReadOnly, 1);
        EXPECT_EQ(CodeOf([&] { CreateIdAndMemo(*S, "LRG_RO"); }), errDatabaseReadOnly);
        EXPECT_FALSE(S->TableExists("LRG_RO"));
        EXPECT_EQ(CodeOf([&] { S->TruncateFreeTail(); }), Case.Database == "DB" ? errDatabaseReadOnly : 0);
    }
    // The writer of the object is not made read-only.
    EXPECT_EQ(Writer->ReadOnly, 0);
    EXPECT_EQ(CodeOf([&] { CreateIdAndMemo(*Writer, "T"); }), 0);
}

// A read-only session alone on its file cannot cut the file either.
TEST(KVRLocalRegress, TruncateFreeTailOfAReadOnlySessionIsRefused) {
    const TNewDatabase Db("tail.kvr");
    const std::string& File = Db.File;
    auto S = Connect("DB", File, ReadOnlyOptions());
    EXPECT_EQ(CodeOf([&] { S->TruncateFreeTail(); }), errDatabaseReadOnly);
}

// A multi-user session "W" with table T (row ID 1, V "stored note") and a cursor on it, and another session
// on the same file, connected with ReaderOptions, whose cursor stands on the row; lock budgets are short.
struct TWriterAndReader {
    explicit TWriterAndReader(const TConnectOptions& ReaderOptions)
        : Db("shared.kvr"), Writer(Connect("DB", Db.File, Shared("W"))) {
        CreateIdAndMemo(*Writer, "T");
        W = std::make_unique<TTestCursor>(*Writer, "T");
        W->Open();
        EXPECT_EQ(W->InsertRow([](TTestCursor& X) {
            X.SetInt("ID", 1);
            X.WriteBlob("V", "stored note", true);
        }), 0);
        Reader = Connect("DB", Db.File, ReaderOptions);
        R = std::make_unique<TTestCursor>(*Reader, "T");
        R->Open();
        EXPECT_TRUE(OnFirst(*R));
    }

    platform::TScopedSystemPolicy Policy{ShortLocks()};
    TNewDatabase Db;
    std::unique_ptr<TKVRLocalSession> Writer, Reader;
    std::unique_ptr<TTestCursor> W, R;
};

// Edit on a read-only multi-user session is refused at once (38704) and takes no lock that would hold a
// writer up.
TEST(KVRLocalRegress, EditOfAReadOnlySessionIsRefusedWithoutLocks) {
    TWriterAndReader T(Shared("R", true));
    ASSERT_EQ(T.Reader->ReadOnly, 1);
    EXPECT_EQ(CodeOf([&] { T.R->Edit(); }), errDatabaseReadOnly);
    ASSERT_TRUE(OnFirst(*T.W));
    EXPECT_EQ(T.W->EditRow([](TTestCursor& X) { X.SetInt("ID", 2); }), 0);
    ASSERT_TRUE(T.W->Reread());
    EXPECT_EQ(T.W->Int("ID"), 2);
}

// A single-user session that found the file held by another (multi-user) open reads it as a shared file:
// opening a BLOB field waits for the table's read lock, so while the other holds the table's write lock the
// field is refused (nil), and it is read once the lock is gone.
TEST(KVRLocalRegress, ASessionReadingAHeldFileOpensBlobsUnderTheReadLock) {
    TWriterAndReader T{TConnectOptions()};
    ASSERT_NE(T.Reader->DatabaseData(), T.Writer->DatabaseData());
    ASSERT_EQ(T.Reader->ReadOnly, 1);
    TTestCursor& R = *T.R;
    EXPECT_EQ(BlobOrCode(R, "V"), "stored note");
    ASSERT_TRUE(T.W->LockTable(ltWrite, 1, 0, false));
    TKVRLocalBLOBStream* Opened = R.OpenBlob(false, false, R.FieldNo("V"), bomRead, true);
    if (Opened) R.CloseBlob(R.FieldNo("V"));
    EXPECT_EQ(Opened, nullptr) << "opened while another session writes the table";
    ASSERT_TRUE(T.W->UnlockTable(ltWrite, false));
    EXPECT_EQ(BlobOrCode(R, "V"), "stored note");
}

// A BLOB value of a shared file is copied under the table's read lock: refused (38708) while another
// session writes the table, copied whole once it is done.
TEST(KVRLocalRegress, ABlobOfASharedFileIsCopiedUnderTheReadLock) {
    TWriterAndReader T(Shared("R"));
    TTestCursor& R = *T.R;
    auto Memory = Connect("MEMORY");
    CreateIdAndMemo(*Memory, "COPIES");
    TTestCursor M(*Memory, "COPIES");
    M.Open();
    M.BeginInsert();
    const std::int32_t From = R.FieldNo("V");
    const std::int32_t To = M.FieldNo("V");
    ASSERT_TRUE(T.W->LockTable(ltWrite, 1, 0, false));
    EXPECT_EQ(CodeOf([&] { R.CopyFieldValue(From, false, To, M); }), errCopyBlobLocked);
    ASSERT_TRUE(T.W->UnlockTable(ltWrite, false));
    ASSERT_EQ(CodeOf([&] { R.CopyFieldValue(From, false, To, M); }), 0);
    M.SetInt("ID", 1);
    M.Post(true);
    ASSERT_EQ(M.LastErrorCode, 0);
    ASSERT_TRUE(M.Reread());
    EXPECT_EQ(M.ReadBlob("V"), "stored note");
    M.Close();
    M.DeleteTable();
}

// ---- the registry and connecting ---------------------------------------------------------------------------------

// An object opened by a relative name keeps its file when the working folder changes: the same relative
// name in another folder is another file, which may be made and opened beside it.
TEST(KVRLocalRegress, ARelativeNameAfterAChangeOfFolderIsAnotherFile) {
    std::string One, Two;
    {
        TWorkingFolder Here;
        One = Here.Enter("one") + "/x.kvr";
        CreateDatabaseFile("x.kvr");
        auto A = Connect("DB", "x.kvr");
        CreateIdAndMemo(*A, "ONE");
        Two = Here.Enter("two") + "/x.kvr";
        EXPECT_EQ(CodeOf([] { CreateDatabaseFile("x.kvr"); }), 0);
        std::unique_ptr<TKVRLocalSession> B;
        ASSERT_EQ(CodeOf([&] { B = Connect("DB", "x.kvr"); }), 0);
        EXPECT_NE(B->DatabaseData(), A->DatabaseData());
        EXPECT_EQ(TableNames(*B), std::vector<std::string>{});
        CreateIdAndMemo(*B, "TWO");
        B.reset();
        A.reset();
        // Read before the folder goes.
        EXPECT_EQ(TableNames(*Connect("DB", One)), std::vector<std::string>{"ONE"});
        EXPECT_EQ(TableNames(*Connect("DB", Two)), std::vector<std::string>{"TWO"});
    }
}

// A file deleted while open is no longer the open object's name: a file made anew there (through a
// session) is another object with its own tables.
TEST(KVRLocalRegress, AFileMadeAnewUnderAnOpenNameIsAnotherObject) {
    const TNewDatabase Db("anew.kvr");
    const std::string& File = Db.File;
    auto A = Connect("DB", File);
    CreateIdAndMemo(*A, "OLD");
    ASSERT_EQ(::unlink(File.c_str()), 0);
    std::string Message;
    ASSERT_EQ(CodeOf([&] { CreateDatabaseFile(File); }, &Message), 0) << Message;
    auto B = Connect("DB", File);
    EXPECT_NE(B->DatabaseData(), A->DatabaseData());
    EXPECT_EQ(TableNames(*B), std::vector<std::string>{});
    EXPECT_EQ(TableNames(*A), std::vector<std::string>{"OLD"});
}

// A connect that fails leaves the session's ReadOnly and MultiUser as the component set them: a wrong
// password for an encrypted file open read-only, and a multi-user request on a file nobody may write (the
// open falls back to single-user) whose one session slot another object holds (20094).
TEST(KVRLocalRegress, ARefusedConnectLeavesTheSessionsSettings) {
    TempDir Dir;
    {
        const std::string File = Dir.File("secret.kvr");
        CreateDatabaseFile(File, TKVRPassword("Secret", 1));
        TConnectOptions Owner = ReadOnlyOptions();
        Owner.Password = TKVRPassword("Secret", 1);
        auto A = Connect("DB", File, Owner);
        ASSERT_EQ(A->ReadOnly, 1);
        auto S = Unconnected(File);
        S->PasswordRecord() = TKVRPassword("Other", 1);
        EXPECT_EQ(ConnectCode(*S), errPasswordInvalid);
        EXPECT_FALSE(S->GetConnected());
        EXPECT_EQ(S->ReadOnly, 0);
    }
    {
        const std::string File = Dir.File("oneslot.kvr");
        disktest::CreateDatabase(File, 1);
        auto Holder = Connect("DB", File, Shared("H"));
        ASSERT_EQ(::chmod(File.c_str(), 0444), 0);
        auto S = Unconnected(File);
        S->MultiUser = 1;
        S->SessionName = "S";
        EXPECT_EQ(ConnectCode(*S), errNoSessionSlot);
        EXPECT_FALSE(S->GetConnected());
        EXPECT_EQ(S->MultiUser, 1);
        EXPECT_EQ(S->ReadOnly, 0);
        ::chmod(File.c_str(), 0644);
    }
}

// Page sizes and extents a file cannot have are refused (38709) when a file is made and when one is
// opened, before anything is made or joined.
TEST(KVRLocalRegress, PageSettingsOutOfRangeAreRefused) {
    TempDir Dir;
    const std::string Existing = Dir.File("existing.kvr");
    CreateDatabaseFile(Existing);
    const struct {
        std::int32_t PageSize, PagesPerExtent;
    } Cases[] = {{69632, 8}, {65536, 8}, {0, 8}, {-4096, 8}, {4096, 0}, {4096, 65536}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.PageSize) + " / " + std::to_string(Case.PagesPerExtent));
        auto S = Unconnected(Dir.File("new.kvr"));
        S->PageSize = Case.PageSize;
        S->PagesPerExtent = Case.PagesPerExtent;
        EXPECT_EQ(CodeOf([&] { S->CreateDatabase(); }), errSessionSettingRange);
        EXPECT_NE(::access(S->DatabaseFileName.c_str(), F_OK), 0) << "a file was made";
        S->DatabaseFileName = Existing;
        EXPECT_EQ(ConnectCode(*S), errSessionSettingRange);
        EXPECT_FALSE(S->GetConnected());
    }
}

// A page size out of range is refused (38709) also when the session would join an open file's object.
TEST(KVRLocalRegress, PageSettingsOutOfRangeAreRefusedWhenJoiningAnOpenFile) {
    const TNewDatabase Db("open.kvr");
    const std::string& File = Db.File;
    auto Open = Connect("DB", File);
    auto S = Unconnected(File);
    S->PageSize = 0;
    EXPECT_EQ(ConnectCode(*S), errSessionSettingRange);
    EXPECT_FALSE(S->GetConnected());
}

// A transaction needs a connected session: it would otherwise start unseen by the object it joins later.
TEST(KVRLocalRegress, StartTransactionBeforeConnectingIsRefused) {
    TKVRLocalSession S;
    S.DatabaseName = "MEMORY";
    EXPECT_EQ(CodeOf([&] { S.StartTransaction(); }), errSessionNotConnected);
    EXPECT_EQ(S.InTransaction, 0);
}

// ---- tables and cursors -------------------------------------------------------------------------------------------

// CreateTable through a cursor in DesignMode on "MEMORY" keeps the table it made.
TEST(KVRLocalRegress, CreateTableInDesignModeOnMemoryKeepsTheTable) {
    TMemoryTables M;
    M.Track("LRG_DESIGN");
    TTestCursor C(*M.S, "LRG_DESIGN");
    C.DesignMode = 1;
    TTableDefs D;
    IdAndMemoDefs(D);
    C.CreateTable(D.Fields, D.Indexes, D.Constraints);
    EXPECT_TRUE(M.S->TableExists("LRG_DESIGN"));
    TTestCursor Plain(*M.S, "LRG_DESIGN");
    EXPECT_EQ(CodeOf([&] { Plain.Open(); }), 0);
}

// Disconnecting closes the session's own cursors (another session's cursor on the object stays open); the
// last session's disconnect frees the object's tables, and its cursors are detached before that.
TEST(KVRLocalRegress, DisconnectingClosesTheSessionsCursors) {
    const TNewDatabase Db("cursors.kvr");
    const std::string& File = Db.File;
    auto S1 = Connect("DB", File);
    auto S2 = Connect("DB", File);
    ASSERT_EQ(S1->DatabaseData(), S2->DatabaseData());
    CreateIdAndMemo(*S1, "T");
    auto C1 = std::make_unique<TTestCursor>(*S1, "T");
    auto C2 = std::make_unique<TTestCursor>(*S2, "T");
    C1->Open();
    C2->Open();
    ASSERT_EQ(C2->InsertRow([](TTestCursor& X) { X.SetInt("ID", 1); }), 0);
    // A cursor left attached would touch the freed tables when it closes: it is let go unclosed instead.
    const auto Detached = [](std::unique_ptr<TTestCursor>& C) {
        if (C->GetTableData() == nullptr) return true;
        (void)C.release();
        return false;
    };
    EXPECT_EQ(CodeOf([&] { S1->SetConnected(false); }), 0);
    ASSERT_NE(C2->GetTableData(), nullptr);
    EXPECT_TRUE(OnFirst(*C2)) << "another session's cursor reads on";
    EXPECT_EQ(CodeOf([&] { S2->SetConnected(false); }), 0);
    EXPECT_TRUE(Detached(C1)) << "the first session's cursor";
    EXPECT_TRUE(Detached(C2)) << "the last session's cursor";
}

// ---- where a table lives ----------------------------------------------------------------------------------------

// A table made from Defs on "MEMORY" (dropped again at the end), in a new disk file of a single-user session,
// or in a new disk file of a multi-user session.
class TTableHome {
public:
    enum TKind { Memory, Disk, SharedDisk };
    static constexpr TKind Kinds[] = {Memory, Disk, SharedDisk};
    static const char* Name(TKind Kind) {
        return Kind == Memory ? "MEMORY" : Kind == Disk ? "disk, single-user" : "disk, shared";
    }

    TTableHome(TKind Kind, std::string_view Table, const TTableDefs& Defs) {
        if (Kind == Memory) {
            FMemory = std::make_unique<TMemoryTables>();
            FMemory->Create(Table, Defs);
            return;
        }
        FDatabase = std::make_unique<TNewDatabase>("home.kvr");
        FSession = Connect("DB", FDatabase->File, Kind == SharedDisk ? Shared("W") : TConnectOptions());
        CreateTable(*FSession, Table, Defs);
    }
    TKVRLocalSession& Session() const { return FMemory ? *FMemory->S : *FSession; }

private:
    std::unique_ptr<TNewDatabase> FDatabase;
    std::unique_ptr<TMemoryTables> FMemory;
    std::unique_ptr<TKVRLocalSession> FSession;
};

// ---- BLOB streams -------------------------------------------------------------------------------------------------

// A value read through a stream goes when the stream closes, also when the cursor has read the next record
// into the same buffer in between: a walk that closes each record's stream after moving on keeps the engine's
// memory flat, on a second walk too, wherever the table lives.
TEST(KVRLocalRegress, StreamsClosedAfterTheCursorMovedOnFreeTheirValues) {
    constexpr int Rows = 200;
    constexpr std::size_t ValueSize = 64 * 1024;
    // A few values' worth: the values of every record passed would be well over a hundred times more.
    constexpr std::int64_t Bound = 8 * std::int64_t(ValueSize);
    for (const TTableHome::TKind Kind : TTableHome::Kinds) {
        SCOPED_TRACE(TTableHome::Name(Kind));
        TTableDefs D;
        IdAndMemoDefs(D, dtBlob);
        TTableHome Home(Kind, "LRG_WALK", D);
        TTestCursor C(Home.Session(), "LRG_WALK");
        C.Open();
        for (int Id = 1; Id <= Rows; ++Id)
            ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
                X.SetInt("ID", Id);
                X.WriteBlob("V", Pattern(ValueSize, std::uint32_t(Id)), true);
            }), 0) << C.LastErrorText;
        const std::int32_t No = C.FieldNo("V");
        std::int64_t Baseline = -1, Peak = 0;
        for (int Walk = 1; Walk <= 2; ++Walk) {
            SCOPED_TRACE("walk " + std::to_string(Walk));
            int Read = 0;
            C.First();
            for (bool More = C.Next(); More;) {
                const std::int64_t Id = C.Int("ID");
                TKVRLocalBLOBStream* S = C.OpenBlob(false, false, No, bomRead, true);
                ASSERT_NE(S, nullptr);
                std::string Bytes(std::size_t(S->GetSize()), '\0');
                if (!Bytes.empty()) ReadBufferFromStream(Bytes.data(), std::int32_t(Bytes.size()), *S, 1);
                ASSERT_EQ(Bytes, Pattern(ValueSize, std::uint32_t(Id))) << "row " << Id;
                More = C.Next();
                C.CloseBlob(No);
                const std::int64_t Now = MemoryManager.TotalAllocated();
                if (Baseline < 0) Baseline = Now;
                Peak = std::max(Peak, Now);
                ++Read;
            }
            EXPECT_EQ(Read, Rows);
        }
        EXPECT_LT(Peak - Baseline, Bound) << "engine memory grew by " << (Peak - Baseline) << " bytes";
    }
}

// ---- deleting -----------------------------------------------------------------------------------------------------

// After a Delete the cursor stands on the record its buffer shows (the next one, else the one before, else
// BOF on an emptied table), and its record ID and the buffer's bookmark name that record: a second Delete
// and an Edit work on it. Checked each time against a model: the buffer's values, the bookmark, GetRecNo and
// the table read back through another cursor. A work table of "TEMP" refuses deletes (-10).
TEST(KVRLocalRegress, DeleteLeavesTheCursorOnTheRecordItsBufferShows) {
    TTableDefs D;
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "NAME", dtString, 20);
    for (const TTableHome::TKind Kind : TTableHome::Kinds) {
        SCOPED_TRACE(TTableHome::Name(Kind));
        TTableHome Home(Kind, "LRG_DEL", D);
        TTestCursor C(Home.Session(), "LRG_DEL"), Reader(Home.Session(), "LRG_DEL");
        C.Open();
        Reader.Open();
        // The model: ID -> NAME in table order.
        std::vector<std::pair<std::int64_t, std::string>> Model;
        for (int Id = 1; Id <= 6; ++Id) {
            Model.emplace_back(Id, "row" + std::to_string(Id));
            ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
                X.SetInt("ID", Id);
                X.SetText("NAME", Model.back().second);
            }), 0) << C.LastErrorText;
        }
        const auto MoveTo = [&](std::int64_t Id) {
            C.First();
            while (C.Next())
                if (C.Int("ID") == Id) return true;
            return false;
        };
        const auto Erase = [&](std::int64_t Id) {
            Model.erase(std::find_if(Model.begin(), Model.end(), [Id](const auto& R) { return R.first == Id; }));
        };
        // The cursor shows row Shown (0: BOF of an empty table) and the table holds the model.
        const auto Check = [&](std::int64_t Shown, const std::string& Step) {
            SCOPED_TRACE(Step);
            std::vector<std::pair<std::int64_t, std::string>> Rows;
            std::vector<TKVRRecordID> Bookmarks;
            Reader.First();
            while (Reader.Next()) {
                Rows.emplace_back(Reader.Int("ID"), Reader.Text("NAME"));
                Bookmarks.push_back(TKVRRecordID::Load(Reader.CurrentRecord + Reader.BookmarkOffset));
            }
            EXPECT_EQ(Rows, Model) << "the table read back";
            const TKVRRecordID Bookmark = TKVRRecordID::Load(C.CurrentRecord + C.BookmarkOffset);
            EXPECT_TRUE(Bookmark == C.RecordID) << "the bookmark names the cursor's record";
            if (Shown == 0) {
                EXPECT_TRUE(Model.empty());
                EXPECT_EQ(C.BOF, 1);
                EXPECT_EQ(C.GetRecNo(), -1);
                return;
            }
            const auto At = std::find_if(Model.begin(), Model.end(), [Shown](const auto& R) { return R.first == Shown; });
            ASSERT_NE(At, Model.end());
            const std::size_t Index = std::size_t(At - Model.begin());
            EXPECT_EQ(C.Int("ID"), Shown);
            EXPECT_EQ(C.Text("NAME"), At->second);
            EXPECT_TRUE(Bookmark == Bookmarks[Index]) << "the bookmark is the shown row's";
            EXPECT_EQ(C.GetRecNo(), std::int64_t(Index + 1));
        };

        ASSERT_TRUE(MoveTo(3));
        ASSERT_EQ(C.DeleteRow(), 0);
        Erase(3);
        Check(4, "a row in the middle deleted");
        ASSERT_EQ(C.DeleteRow(), 0) << "a second Delete deletes the row shown";
        Erase(4);
        Check(5, "the row shown deleted");
        ASSERT_EQ(C.EditRow([](TTestCursor& X) { X.SetText("NAME", "row5 edited"); }), 0) << C.LastErrorText;
        Model[2].second = "row5 edited";
        Check(5, "the row shown edited");
        ASSERT_TRUE(MoveTo(6));
        ASSERT_EQ(C.DeleteRow(), 0);
        Erase(6);
        Check(5, "the last row deleted");
        ASSERT_TRUE(MoveTo(1));
        ASSERT_EQ(C.DeleteRow(), 0);
        Erase(1);
        Check(2, "the first row deleted");
        ASSERT_EQ(C.DeleteRow(), 0);
        Erase(2);
        Check(5, "the first row deleted again");
        ASSERT_EQ(C.DeleteRow(), 0);
        Erase(5);
        Check(0, "the table emptied");
        EXPECT_EQ(C.DeleteRow(), -7) << "nothing is left to delete";
        Check(0, "a Delete of an empty table");
    }

    auto S = Connect("TEMP");
    TTestCursor W(*S, "LRG_DELWORK");
    W.DesignMode = 1;
    W.Open(D.Fields, D.Indexes, D.Constraints);
    for (int Id = 1; Id <= 2; ++Id) ASSERT_EQ(W.InsertRow([&](TTestCursor& X) { X.SetInt("ID", Id); }), 0);
    ASSERT_TRUE(OnFirst(W));
    EXPECT_EQ(W.DeleteRow(), -10);
    EXPECT_EQ(W.GetRecordCount(), 2);
}

}  // namespace
