/*
 * A small test engine in which TTestDatabaseData owns one fake page store that all its
 * TTestTableData tables share. Each table gets a TTestRecordManager over its own directory page
 * and one TTestIndex per index definition. A table write opens a page operation with BeginWrite,
 * lets the record manager change its pages, updates every index only after that succeeds, and
 * commits last. A false return or an injected throw therefore never reaches Op.Commit. Index moves
 * read their records back through the table's record manager in grmCurrent mode, and cursors bind
 * to a table through Open and unbind in Close or on destruction.
 */
#pragma once
// A small engine over the engine-neutral table and database bases, for tests of their contracts: the
// record fetch, the database lock, write atomicity and the DDL bookkeeping.
//
// Storage. Every record sits alone in one page of a TFakePageStore (data area = the memory record), and
// its record ID is {page number, 0}. One directory page per table lists the record pages in storage order:
//   offset size  field
//      0    4    Count   u32, records listed
//      4    4    Stamp   u32, advanced by every insert, update and delete
//      8    4*n  PageNo  i32 each, the record pages in storage (insertion) order
// Every write changes two pages, so that a fault between them leaves half an operation for the page layer
// to undo: insert adds the record page then rewrites the directory; update rewrites the record page then
// the directory; delete rewrites the directory then removes the record page.
//
// Index. TTestIndex keeps (key, record ID) pairs in memory, sorted by the i32 value of its first column,
// then by record ID; the table engine maintains them after the record manager succeeded, as engines do.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"
#include "tests/storage/CursorTestSupport.h"
#include "tests/storage/FakePageStore.h"

namespace baseenginetest {

using cursortest::NotInTest;

// The native code of a fault the tests inject into a write.
constexpr std::int32_t InjectedFaultCode = 99001;

// ---- record manager ------------------------------------------------------------------------------------

class TTestRecordManager : public TKVRBaseRecordManager {
public:
    // The directory page decoded: Pages holds the record pages in storage order, and its size is
    // what gets stored as Count.
    struct TDirectory {
        std::uint32_t Stamp = 0;
        std::vector<std::int32_t> Pages;
    };

    // The store is only referenced and must outlive the manager; the directory page must already
    // exist (CreateRecordManager adds it).
    TTestRecordManager(TKVRPageManager& Store, std::int32_t DirectoryPageNo, std::int32_t ARecordSize)
        : FStore(Store), FDirectoryPageNo(DirectoryPageNo) {
        RecordSize = ARecordSize;
    }

    // The next insert, update or delete raises InjectedFaultCode right after its K-th page change (K >= 1);
    // one shot. 0 = none.
    std::int32_t FailAfterChanges = 0;

    std::int32_t DirectoryPageNo() const { return FDirectoryPageNo; }

    TDirectory LoadDirectory(std::int32_t SessionID) const {
        // The page is lent only for this scope; everything needed is copied out into Dir before it
        // goes.
        TKVRLentPage Page(FStore.GetPage(SessionID, FDirectoryPageNo, false, ptTableMetaData));
        const std::uint8_t* D = Page->GetData();
        TDirectory Dir;
        // Entries follow the 8-byte header at 4 bytes each: Count 3 reads the page numbers at
        // offsets 8, 12 and 16.
        const std::uint32_t Count = LoadLE32(D);
        Dir.Stamp = LoadLE32(D + 4);
        for (std::uint32_t i = 0; i < Count; ++i) Dir.Pages.push_back(std::int32_t(LoadLE32(D + 8 + 4 * i)));
        return Dir;
    }

    // RecordCount again from the directory (after a rollback).
    void Reload(std::int32_t SessionID) { RecordCount = std::int64_t(LoadDirectory(SessionID).Pages.size()); }

    // Record pages are removed without counting as page changes, so only the directory rewrite
    // counts: FailAfterChanges = 1 throws after the emptied directory is stored but before
    // RecordCount is reset.
    void Empty(std::int32_t SessionID) override {
        BeginChange();
        TDirectory Dir = LoadDirectory(SessionID);
        for (std::int32_t PageNo : Dir.Pages) FStore.RemovePage(SessionID, PageNo);
        Dir.Pages.clear();
        ++Dir.Stamp;
        StoreDirectory(SessionID, Dir);
        PageChanged();
        RecordCount = 0;
        CountChange();
    }

    // Two counted changes: K = 1 throws after the record page exists but before the directory
    // lists it; K = 2 throws after the directory is stored, before RecordID and RecordCount are
    // set. Returns true on every path that does not throw.
    bool InsertRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) override {
        BeginChange();
        std::int32_t PageNo;
        {
            // The block releases the new page before the directory is lent; its number is read
            // while it is still held.
            TKVRLentPage Page(FStore.AddPage(SessionID, ptTableRecord));
            std::memcpy(Page->GetData(), RecordBuffer, std::size_t(RecordSize));
            PageNo = Page->PageNo();
        }
        PageChanged();
        TDirectory Dir = LoadDirectory(SessionID);
        Dir.Pages.push_back(PageNo);
        ++Dir.Stamp;
        StoreDirectory(SessionID, Dir);
        PageChanged();
        // The slot part is always 0; only PageNo identifies a record here.
        RecordID = {PageNo, 0};
        ++RecordCount;
        CountChange();
        return true;
    }

    // Only RecordID.PageNo is checked against the directory; an unlisted page returns false before
    // any page change. The stamp advances and CountChange runs even though RecordCount stays the
    // same.
    bool UpdateRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, const TKVRRecordID& RecordID) override {
        BeginChange();
        TDirectory Dir = LoadDirectory(SessionID);
        if (std::find(Dir.Pages.begin(), Dir.Pages.end(), RecordID.PageNo) == Dir.Pages.end()) return false;
        {
            TKVRLentPage Page(FStore.GetPage(SessionID, RecordID.PageNo, false, ptTableRecord));
            // The lent page is marked changed before the new bytes are copied in.
            Page->SetDirty(true);
            std::memcpy(Page->GetData(), RecordBuffer, std::size_t(RecordSize));
        }
        PageChanged();
        ++Dir.Stamp;
        StoreDirectory(SessionID, Dir);
        PageChanged();
        CountChange();
        return true;
    }

    // The directory goes first, so K = 1 leaves the record page in the store but no longer listed.
    bool DeleteRecord(std::int32_t SessionID, const TKVRRecordID& RecordID) override {
        BeginChange();
        TDirectory Dir = LoadDirectory(SessionID);
        const auto It = std::find(Dir.Pages.begin(), Dir.Pages.end(), RecordID.PageNo);
        if (It == Dir.Pages.end()) return false;
        Dir.Pages.erase(It);
        ++Dir.Stamp;
        StoreDirectory(SessionID, Dir);
        PageChanged();
        FStore.RemovePage(SessionID, RecordID.PageNo);
        PageChanged();
        --RecordCount;
        CountChange();
        return true;
    }

    // Storage order = directory order. A move from a record that is gone fails (only index moves look for
    // the nearest record).
    void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request) override {
        // The directory is reloaded on every move, so a move sees writes made since the previous
        // one; At is the record's index in storage order, or -1.
        const std::vector<std::int32_t> Pages = LoadDirectory(SessionID).Pages;
        const auto Count = std::int32_t(Pages.size());
        const auto Found = std::find(Pages.begin(), Pages.end(), Request.RecordID.PageNo);
        const std::int32_t At = Found == Pages.end() ? -1 : std::int32_t(Found - Pages.begin());
        std::int32_t Target;
        // For Next and Prior the BOF and EOF flags win over RecordID, and grmCurrent ignores them.
        // With Pages {5, 7, 9}, Next from 7 gives At 1 and Target 2 and reads page 9; Next from 9
        // gives Target 3, which is EOF. Prior from EOF gives Target 2.
        switch (Request.Mode) {
            case grmCurrent:
                if (At < 0) return Fail(Request);
                Target = At;
                break;
            case grmNext:
                if (Request.EOF_) Target = Count;
                else if (Request.BOF) Target = 0;
                else if (At < 0) return Fail(Request);
                else Target = At + 1;
                break;
            case grmPrior:
                if (Request.BOF) Target = -1;
                else if (Request.EOF_) Target = Count - 1;
                else if (At < 0) return Fail(Request);
                else Target = At - 1;
                break;
            default: return Fail(Request);
        }
        // Off either end only the flags and Result change; the buffer and RecordID keep what they
        // held.
        if (Target < 0) return SetEnd(Request, grrBOF);
        if (Target >= Count) return SetEnd(Request, grrEOF);
        ReadRecord(SessionID, Pages[std::size_t(Target)], Request.RecordBuffer);
        Request.RecordID = {Pages[std::size_t(Target)], 0};
        Request.BOF = 0;
        Request.EOF_ = 0;
        Request.Result = grrOK;
    }

    int CompareRecordIDs(const TKVRRecordID&, const TKVRRecordID&) override { NotInTest("CompareRecordIDs"); }
    std::int64_t GetApproxRecNo(std::int32_t, const TKVRRecordID&) override { NotInTest("GetApproxRecNo"); }

    // Public so TTestIndex::MoveTo reports ends the same way. At most one flag is set, and any
    // Result other than grrBOF or grrEOF clears both.
    static void SetEnd(TKVRNavigationRequest& Request, TKVRGetRecordResult Result) {
        Request.BOF = Result == grrBOF;
        Request.EOF_ = Result == grrEOF;
        Request.Result = Result;
    }

private:
    // Only Result is set; the flags, RecordID and buffer are left as they were.
    static void Fail(TKVRNavigationRequest& Request) { Request.Result = grrFailed; }

    void ReadRecord(std::int32_t SessionID, std::int32_t PageNo, std::uint8_t* Buffer) const {
        TKVRLentPage Page(FStore.GetPage(SessionID, PageNo, false, ptTableRecord));
        std::memcpy(Buffer, Page->GetData(), std::size_t(RecordSize));
    }

    // Only the first Count entries are rewritten; slots left past a shrunken list are never read,
    // because LoadDirectory stops at Count.
    void StoreDirectory(std::int32_t SessionID, const TDirectory& Dir) {
        TKVRLentPage Page(FStore.GetPage(SessionID, FDirectoryPageNo, false, ptTableMetaData));
        Page->SetDirty(true);
        std::uint8_t* D = Page->GetData();
        StoreLE32(D, std::uint32_t(Dir.Pages.size()));
        StoreLE32(D + 4, Dir.Stamp);
        for (std::size_t i = 0; i < Dir.Pages.size(); ++i) StoreLE32(D + 8 + 4 * i, std::uint32_t(Dir.Pages[i]));
    }

    // Every insert, update, delete and empty starts counting its page changes from zero.
    void BeginChange() { FChanges = 0; }
    void PageChanged() {
        // The first change makes FChanges 1, so 0 never fires. A K above an operation's change
        // count stays armed, for example K = 3 never fires on two-change writes.
        if (++FChanges != FailAfterChanges) return;
        FailAfterChanges = 0;
        throw EKVRException(InjectedFaultCode, "injected fault after a page change");
    }

    TKVRPageManager& FStore;
    std::int32_t FDirectoryPageNo;
    std::int32_t FChanges = 0;
};

// ---- index ----------------------------------------------------------------------------------------------

class TTestIndex : public TKVRIndex {
public:
    // Entries stays sorted by key, then by record ID under TKVRRecordID's own ordering.
    struct TEntry {
        std::int32_t Key;
        TKVRRecordID RecordID;
        friend bool operator<(const TEntry& A, const TEntry& B) {
            return A.Key != B.Key ? A.Key < B.Key : A.RecordID < B.RecordID;
        }
    };

    explicit TTestIndex(TKVRBaseIndexManager& Manager) : TKVRIndex(Manager) {}
    // The single-argument form is the one Create uses; this form opens the index from IndexDef at
    // once.
    TTestIndex(TKVRBaseIndexManager& Manager, const TKVRIndexDef& IndexDef) : TKVRIndex(Manager) { OpenIndex(IndexDef); }
    static std::unique_ptr<TKVRIndex> Create(TKVRBaseIndexManager& Manager);

    // The key of a memory record: the i32 of the index's first column.
    std::int32_t KeyOf(const std::uint8_t* Record) const {
        // The field is looked up by name on every call; its four bytes at MemoryOffset are copied
        // out in host order, so no alignment is needed.
        const TKVRFieldDef* Field = GetManager().GetTable().GetFieldDefs().FindFieldDef(FIndexDef.GetColumn(0).GetFieldName());
        std::int32_t Key;
        std::memcpy(&Key, Record + Field->MemoryOffset, 4);
        return Key;
    }

    void AddKey(const std::uint8_t* Record, const TKVRRecordID& RecordID) {
        const TEntry E{KeyOf(Record), RecordID};
        // upper_bound places the new entry after any equal ones, keeping the order; an identical
        // pair that is added twice is stored twice.
        Entries.insert(std::upper_bound(Entries.begin(), Entries.end(), E), E);
    }
    void RemoveKey(const TKVRRecordID& RecordID) {
        // Removal goes by record ID alone, so UpdateRecord can drop the old entry while the buffer
        // already holds the new key.
        std::erase_if(Entries, [&RecordID](const TEntry& E) { return E.RecordID == RecordID; });
    }

    // The start is -1 at BOF, the entry count at EOF, or else the exact (key, ID) pair taken from
    // the request. That pair depends on the buffer still holding the record's indexed key, and a
    // missing entry fails the request. Only Next and Prior move; every other mode fails.
    void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache,
                   std::int32_t ChangeCounter) override {
        ++GetRecordCalls;
        Note(Cache, ChangeCounter);
        std::int32_t At;
        if (Request.BOF) {
            At = -1;
        } else if (Request.EOF_) {
            At = std::int32_t(Entries.size());
        } else {
            const TEntry Current{KeyOf(Request.RecordBuffer), Request.RecordID};
            const auto It = std::lower_bound(Entries.begin(), Entries.end(), Current);
            if (It == Entries.end() || It->RecordID != Request.RecordID) {
                Request.Result = grrFailed;
                return;
            }
            At = std::int32_t(It - Entries.begin());
        }
        switch (Request.Mode) {
            case grmNext: MoveTo(SessionID, Request, Cache, At + 1); break;
            case grmPrior: MoveTo(SessionID, Request, Cache, At - 1); break;
            default: Request.Result = grrFailed; break;
        }
    }

    // The entry of the record in Request is gone: the move starts from where its key (still in the
    // request's buffer) would stand.
    void GetNearestRecord(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache,
                          std::int32_t ChangeCounter) override {
        ++NearestCalls;
        Note(Cache, ChangeCounter);
        const TEntry Gone{KeyOf(Request.RecordBuffer), Request.RecordID};
        // Above is the first entry after the gone one. With keys {10, 30} and a gone key of 20,
        // Above is 1, so Next reads the key-30 record and Prior reads the key-10 record.
        const auto Above = std::int32_t(std::upper_bound(Entries.begin(), Entries.end(), Gone) - Entries.begin());
        switch (Request.Mode) {
            case grmNext: MoveTo(SessionID, Request, Cache, Above); break;
            case grmPrior: MoveTo(SessionID, Request, Cache, Above - 1); break;
            default: Request.Result = grrFailed; break;
        }
    }

    // The fault is raised before clearing, so a failing index keeps its entries and is not logged.
    void EmptyIndex(std::int32_t SessionID) override {
        if (EmptyLog && EmptyLog->FailIndexID == GetIndexID())
            throw EKVRException(InjectedFaultCode, "injected fault while emptying an index");
        Entries.clear();
        if (EmptyLog) EmptyLog->Emptied.emplace_back(GetIndexID(), SessionID);
    }

    // The operations the engine-neutral layer's tests do not reach.
    void DropIndex(std::int32_t) override { NotInTest("DropIndex"); }
    void RebuildIndex(TKVRCursor*) override { NotInTest("RebuildIndex"); }
    std::unique_ptr<TKVRKeyPath> CreatePosition() override { NotInTest("CreatePosition"); }
    void FreePosition(std::unique_ptr<TKVRKeyPath>&) override { NotInTest("FreePosition"); }
    bool FindRecordPosition(std::int32_t, const TKVRRecordID&, const std::uint8_t*, TKVRKeyPath&) override {
        NotInTest("FindRecordPosition");
    }
    int ComparePositions(const TKVRKeyPath*, const TKVRKeyPath*) override { NotInTest("ComparePositions"); }
    std::int64_t GetRecNo(std::int32_t, const TKVRRecordID&, const std::uint8_t*) override { NotInTest("GetRecNo"); }
    void GetRecordIDByRecNo(std::int32_t, TKVRRecordID&, std::int64_t) override { NotInTest("GetRecordIDByRecNo"); }
    void RemoveDuplicates(std::int32_t, TKVRRecordBitmap*, std::int32_t) override { NotInTest("RemoveDuplicates"); }
    std::unique_ptr<TKVRScanPosition> CreateScanPosition() override { NotInTest("CreateScanPosition"); }
    void FreeScanPosition(std::unique_ptr<TKVRScanPosition>&) override { NotInTest("FreeScanPosition"); }
    bool ScanNext(std::int32_t, bool, bool, const TKVRScanSearchCondition*, const TKVRScanSearchCondition*,
                  const std::uint8_t*, TKVRRecordID&, TKVRScanPosition*) override {
        NotInTest("ScanNext");
    }
    int CompareRecordKeys(const std::uint8_t*, const std::uint8_t*, std::int32_t) override {
        NotInTest("CompareRecordKeys");
    }
    int CompareConditionKinds(const TKVRScanSearchCondition&, const TKVRScanSearchCondition&) override {
        NotInTest("CompareConditionKinds");
    }
    std::int64_t EstimateRangeCount(std::int32_t, const TKVRScanSearchCondition&, const TKVRScanSearchCondition&,
                                    std::int64_t) override {
        NotInTest("EstimateRangeCount");
    }
    bool IsKeyUnique(std::int32_t, const std::uint8_t*) override { NotInTest("IsKeyUnique"); }
    bool CheckUniqueOnUpdate(std::int32_t, const std::uint8_t*, const std::uint8_t*) override {
        NotInTest("CheckUniqueOnUpdate");
    }
    void InsertRecordKey(TKVRCursor&) override { NotInTest("InsertRecordKey"); }
    void DeleteRecordKey(TKVRCursor&) override { NotInTest("DeleteRecordKey"); }
    void UpdateRecordKey(TKVRCursor&, bool) override { NotInTest("UpdateRecordKey"); }
    std::int32_t GetMaxEntriesPerPage() override { NotInTest("GetMaxEntriesPerPage"); }
    std::int32_t GetEntrySize() override { NotInTest("GetEntrySize"); }
    void GetRecordIDAtPath(std::int32_t, const TKVRKeyPath&, TKVRRecordID&) override { NotInTest("GetRecordIDAtPath"); }

    std::vector<TEntry> Entries;
    // What the index manager's EmptyIndex did (it closes each index it empties); shared by a table's indexes.
    struct TEmptyLog {
        std::vector<std::pair<std::int32_t, std::int32_t>> Emptied;  // (IndexID, SessionID) of every EmptyIndex
        std::int32_t FailIndexID = -1;                               // EmptyIndex of this index raises InjectedFaultCode
    };
    TEmptyLog* EmptyLog = nullptr;
    int GetRecordCalls = 0;
    int NearestCalls = 0;
    // The arguments of the latest GetRecord or GetNearestRecord call, for tests to inspect.
    TKVRIndexPositionCache* LastCache = nullptr;
    std::int32_t LastChangeCounter = -1;

private:
    void Note(TKVRIndexPositionCache* Cache, std::int32_t ChangeCounter) {
        LastCache = Cache;
        LastChangeCounter = ChangeCounter;
    }

    // The target's record is read into the request's own buffer through the record manager, and a
    // record that manager cannot read fails the move. The cache position is set only on success.
    void MoveTo(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache,
                std::int32_t Target) {
        if (Target < 0) return TTestRecordManager::SetEnd(Request, grrBOF);
        if (Target >= std::int32_t(Entries.size())) return TTestRecordManager::SetEnd(Request, grrEOF);
        TKVRNavigationRequest Read;
        Read.Mode = grmCurrent;
        Read.RecordID = Entries[std::size_t(Target)].RecordID;
        Read.RecordBuffer = Request.RecordBuffer;
        GetManager().GetTable().RecordManager->GetRecord(SessionID, Read);
        if (Read.Result != grrOK) {
            Request.Result = grrFailed;
            return;
        }
        Request.RecordID = Read.RecordID;
        Request.BOF = 0;
        Request.EOF_ = 0;
        Request.Result = grrOK;
        if (Cache) Cache->FirstPosition = Target;
    }
};

// ---- table ----------------------------------------------------------------------------------------------

class TTestTableData : public cursortest::TStubTableData {
public:
    using TStubTableData::TStubTableData;
    // Reports destruction to the owning database's TablesDestroyed when linked.
    ~TTestTableData() override {
        if (DestroyedCount) ++*DestroyedCount;
    }

    // These casts hold because CreateRecordManager and TTestIndex::Create build exactly these
    // types.
    TTestRecordManager& Records() const { return static_cast<TTestRecordManager&>(*RecordManager); }
    TTestIndex& Index(std::size_t i) const { return static_cast<TTestIndex&>(*IndexManager->Indexes.at(i)); }

    // A directory page of its own, committed by the engine's session.
    void CreateRecordManager() override {
        std::int32_t DirectoryPageNo;
        TKVRPageOperation Op = BeginWrite(nullptr);
        {
            TKVRLentPage Page(PageManager->AddPage(KVRSystemSessionID, ptTableMetaData));
            DirectoryPageNo = Page->PageNo();
        }
        Op.Commit();
        RecordManager = std::make_unique<TTestRecordManager>(*PageManager, DirectoryPageNo, GetRecordBufferSize());
    }

    void CreateTable(TKVRCursor&, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                     const TKVRConstraintDefs& ConstraintDefs) override {
        CreateFieldManager(FieldDefs);
        CreateIndexManager(IndexDefs);
        CreateConstraintManager(ConstraintDefs);
        CreateRecordManager();
        // The factory is set before each defined index is requested by its ObjectID, so those
        // requests go through TTestIndex::Create.
        IndexManager->IndexFactory = TTestIndex::Create;
        for (std::int32_t i = 0; i < IndexManager->IndexDefs.GetCount(); ++i)
            IndexManager->GetIndexByID(IndexManager->IndexDefs.GetIndexDef(i).ObjectID);
    }

    // Cursor.RecordID is set before the indexes take the new key under it.
    bool InsertRecord(TKVRCursor& Cursor) override {
        TKVRPageOperation Op = BeginWrite(&Cursor);
        TKVRRecordID RecordID;
        if (!RecordManager->InsertRecord(SessionIDOf(&Cursor), Cursor.CurrentRecord, RecordID)) return false;
        Cursor.RecordID = RecordID;
        ForEachIndex([&](TTestIndex& I) { I.AddKey(Cursor.CurrentRecord, RecordID); });
        Op.Commit();
        return true;
    }

    // Each index drops the record's old entry by ID, then adds one under the key now in
    // CurrentRecord.
    bool UpdateRecord(TKVRCursor& Cursor) override {
        TKVRPageOperation Op = BeginWrite(&Cursor);
        if (!RecordManager->UpdateRecord(SessionIDOf(&Cursor), Cursor.CurrentRecord, Cursor.RecordID)) return false;
        ForEachIndex([&](TTestIndex& I) {
            I.RemoveKey(Cursor.RecordID);
            I.AddKey(Cursor.CurrentRecord, Cursor.RecordID);
        });
        Op.Commit();
        return true;
    }

    // Index entries are removed only after the record manager has deleted the record.
    bool DeleteRecord(TKVRCursor& Cursor) override {
        TKVRPageOperation Op = BeginWrite(&Cursor);
        if (!RecordManager->DeleteRecord(SessionIDOf(&Cursor), Cursor.RecordID)) return false;
        ForEachIndex([&](TTestIndex& I) { I.RemoveKey(Cursor.RecordID); });
        Op.Commit();
        return true;
    }

    // The session is logged before the injected throw, so a failed rollback is still recorded.
    // RecordCount is then recounted from the rolled-back directory, since the in-memory count may
    // describe undone changes.
    void AfterSessionRollback(std::int32_t SessionID) override {
        RolledBackSessions.push_back(SessionID);
        if (FailRollback) throw EKVRException(InjectedFaultCode, "injected fault after a rollback");
        if (RecordManager) Records().Reload(SessionID);
        TKVRTableData::AfterSessionRollback(SessionID);
    }

    // The in-memory count, not a directory read, so it is as current as the last Reload or write.
    std::int64_t GetRecordCount(TKVRCursor&) override { return RecordManager->RecordCount; }

    std::int64_t GetRecordNumberLimit(std::int32_t) override { NotInTest("GetRecordNumberLimit"); }
    std::int64_t RecordIDToNumber(const TKVRRecordID&) override { NotInTest("RecordIDToNumber"); }
    void NumberToRecordID(TKVRRecordID&, std::int64_t) override { NotInTest("NumberToRecordID"); }

    std::vector<std::int32_t> RolledBackSessions;  // SessionID of every AfterSessionRollback
    bool FailRollback = false;                      // AfterSessionRollback raises InjectedFaultCode
    TTestIndex::TEmptyLog EmptyLog;
    int* DestroyedCount = nullptr;                  // counts destructions when set

private:
    // Every index of a test table is a TTestIndex, because the factory set in CreateTable builds
    // them.
    template <typename F>
    void ForEachIndex(F&& Do) {
        for (const auto& I : IndexManager->Indexes) Do(static_cast<TTestIndex&>(*I));
    }
};

// Manager's table must be a TTestTableData, because the index is linked to that table's shared
// EmptyLog.
inline std::unique_ptr<TKVRIndex> TTestIndex::Create(TKVRBaseIndexManager& Manager) {
    auto Index = std::make_unique<TTestIndex>(Manager);
    Index->EmptyLog = &static_cast<TTestTableData&>(Manager.GetTable()).EmptyLog;
    return Index;
}

// ---- database ---------------------------------------------------------------------------------------------

class TTestDatabaseData : public TKVRDatabaseData {
public:
    explicit TTestDatabaseData(std::string_view FileName = "MEMORY") : TKVRDatabaseData(FileName) {
        // All tables of this database share this one store.
        PageManager = std::make_unique<TFakePageStore>(256, 40);
    }

    TFakePageStore& Store() const { return static_cast<TFakePageStore&>(*PageManager); }

    // The table uses the database's store without owning it, and counts its destruction into
    // TablesDestroyed.
    TKVRTableData& CreateTableData(TKVRCursor& Cursor) override {
        ++TablesCreated;
        auto Table = std::make_unique<TTestTableData>(*this, Cursor.TableName);
        Table->PageManager = PageManager.get();
        Table->DestroyedCount = &TablesDestroyed;
        return AddTableData(std::move(Table));
    }

    // Object IDs run 1, 2, 3, and so on, per database.
    std::int32_t GetNextObjectID() override { return ++LastObjectID; }

    std::int32_t LastObjectID = 0;
    int TablesCreated = 0;
    int TablesDestroyed = 0;
};

// ---- cursor -------------------------------------------------------------------------------------------------

// A cursor that opens a table object of the test engine: its definitions, sizes and a record buffer.
class TTestCursor : public cursortest::TStubCursor {
public:
    // Construction binds no table; Open does that.
    TTestCursor(std::string_view Table, TKVRBaseSession* ASession) {
        TableName = std::string(Table);
        Session = ASession;
    }
    // Closes the table if it is still open, then frees the record buffer.
    ~TTestCursor() override {
        if (FTable) FTable->CloseTable(*this);
        FreeRecordBuffer(CurrentRecord);
    }

    // The definitions are copied before the sizes are taken, so the new buffer fits this table.
    // FTable is set only after OpenTable returns, so a throw leaves the cursor unbound.
    void Open(TKVRTableData& Table) {
        FieldDefs.Assign(Table.GetFieldDefs());
        IndexDefs.Assign(Table.IndexManager->IndexDefs);
        UseFields();
        Table.InitCursorRecordSizes(*this);
        FreeRecordBuffer(CurrentRecord);
        CurrentRecord = AllocRecordBuffer();
        Table.OpenTable(*this);
        FTable = &Table;
    }
    // Safe to call twice; the record buffer is kept until destruction.
    void Close() {
        if (FTable) FTable->CloseTable(*this);
        FTable = nullptr;
    }

    // The i32 of field Name in a record (CurrentRecord by default).
    std::int32_t IntField(std::string_view Name, const std::uint8_t* Record = nullptr) const {
        std::int32_t V;
        // The field must exist; four bytes at its memory offset are read in host order.
        std::memcpy(&V, (Record ? Record : CurrentRecord) + FieldDefs.FindFieldDef(Name)->MemoryOffset, 4);
        return V;
    }
    void SetIntField(std::string_view Name, std::int32_t V) {
        // Writes through SetFieldData at the field's index, so any handling it does beyond the raw
        // bytes applies.
        SetFieldData(FieldDefs.IndexOfName(Name), &V, CurrentRecord);
    }

private:
    TKVRTableData* FTable = nullptr;
};

}  // namespace baseenginetest
