/*
 * Keeps a record index as a B-tree of pages whose leaf entries pair a key made from a record with
 * that record's stored id, so entries with equal keys are ordered by id. Each operation makes its
 * key in the shared FKey buffer through FKeyRef, descends from the root page named by
 * FIndexDef.RootPageNo, and hands fetched pages back with PutPage. Positions are key paths holding
 * a page and entry number per level, from root to leaf. A uniqueness check may remember the insert
 * point it found (FPoint), so the insert that follows can skip a second descent while the session,
 * root, key and table change counter still agree. A RootPageNo of -1 means there is no tree.
 */
#include "engine/storage/KVRBTreeRecordIndex.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBTree.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRScanPlanner.h"

namespace {

// Shared messages; each caller pairs them with its own error code.
const char* const InvalidPageNo = "Invalid page number";
const char* const InvalidPosition = "Index error: invalid position";
const char* const EntryNotFound = "Index error: cannot delete entry. Entry not found";

// A leaf value: a record id in its 6 stored bytes.
struct TStoredRecordID {
    // Leaf pages take values as raw bytes, so the id is stored once here and Bytes is handed to
    // Insert, Delete, FindExact and the id comparisons.
    explicit TStoredRecordID(const TKVRRecordID& RecordID) { RecordID.Store(Bytes); }
    std::uint8_t Bytes[TKVRRecordID::StoredSize];
};

// A walk along a level's links that never ends is a damaged tree: the links run in a circle.
void CheckWalkLength(std::int64_t& Steps, std::int32_t PageNo) {
    // The caller keeps Steps across a whole walk, starting at 0, and calls this after each hop to
    // a further page.
    if (++Steps > TKVRBTreePage::MaxLendsPerOperation)
        throw EKVRException::Fmt(errIndexPageMalformed, "Index page %d is damaged: %s",
                                 {PageNo, "the tree's links run in a circle"});
}

// Comparisons of the key reference over the first Columns columns (all of them for a count outside
// 1 .. the column count), with the partial lengths of PartialRecord when Partial, for one scope. The
// whole-key order comes back when the scope ends, also on errors.
class TKeyOrderScope {
public:
    // The partial lengths are set only when Partial is true and a record is given; a null record
    // keeps whole-value comparisons.
    TKeyOrderScope(TKVRRecordKeyRef& KeyRef, std::int32_t Columns, const std::uint8_t* PartialRecord = nullptr,
                   bool Partial = false)
        : FKeyRef(KeyRef) {
        const std::int32_t All = KeyRef.GetColumnCount();
        // Example: with 3 key columns, Columns 2 compares two of them, while 0 or 5 falls back to
        // all 3.
        KeyRef.ColumnCount = Columns >= 1 && Columns <= All ? Columns : All;
        if (Partial && PartialRecord) KeyRef.SetPartialLengths(PartialRecord, true);
    }
    ~TKeyOrderScope() {
        // Sizing to the same count keeps the columns and sets every partial length back to whole values.
        FKeyRef.SetColumnCount(FKeyRef.GetColumnCount());
        // Comparisons then run over every column again, whatever count was in effect during the
        // scope.
        FKeyRef.ColumnCount = FKeyRef.GetColumnCount();
    }
    // Not copyable, so the restore runs exactly once, when the one scope object ends.
    TKeyOrderScope(const TKeyOrderScope&) = delete;
    TKeyOrderScope& operator=(const TKeyOrderScope&) = delete;

private:
    TKVRRecordKeyRef& FKeyRef;
};

// Forgets the record the key reference remembered from MakeKey when a scratch record buffer goes away.
class TForgetKeyRecord {
public:
    explicit TForgetKeyRecord(TKVRRecordKeyRef& KeyRef) : FKeyRef(KeyRef) {}
    // Runs on normal exit and on a throw, so the key reference never keeps a pointer into a freed
    // buffer.
    ~TForgetKeyRecord() { FKeyRef.ClearCurrentRecord(); }
    TForgetKeyRecord(const TForgetKeyRecord&) = delete;
    TForgetKeyRecord& operator=(const TForgetKeyRecord&) = delete;

private:
    TKVRRecordKeyRef& FKeyRef;
};

// The fraction of the tree that lies before the end of the entry Path leads to: its position fraction
// plus the share of one entry of its leaf. The first entry's start is 0 and the last entry's end 1.
double EndFraction(const TKVRKeyPath& Path) {
    // Share starts at 1 and is divided by each level's entry count: a root of 4 entries over
    // leaves of 10 gives 0.025, one entry's part of the whole tree.
    double Share = 1.0;
    for (std::int32_t L = 0; L < Path.Count; ++L) {
        // A level without entries cannot be divided by, so only the start fraction is returned.
        if (Path.Levels[L].EntryCount <= 0) return Path.GetPositionFraction();
        Share /= Path.Levels[L].EntryCount;
    }
    return Path.GetPositionFraction() + Share;
}

}  // namespace

TKVRBTreeRecordIndex::TKVRBTreeRecordIndex(TKVRBaseIndexManager& Manager) : TKVRIndex(Manager) {}
TKVRBTreeRecordIndex::~TKVRBTreeRecordIndex() = default;

// ---- tree access -----------------------------------------------------------------------------------------

TKVRPageManager& TKVRBTreeRecordIndex::Store() const { return GetManager().GetPageManagerForIndex(FIndexDef); }

// Code is the error this caller reports when there is no tree. The page comes back held, and the
// caller must PutPage it.
TKVRBTreePage TKVRBTreeRecordIndex::Root(std::int32_t SessionID, std::int32_t Code) {
    RequireTree(Code);
    return TKVRBTreePage::GetPage(Store(), FKeyRef, SessionID, FIndexDef.RootPageNo);
}

void TKVRBTreeRecordIndex::RequireTree(std::int32_t Code) const {
    if (FIndexDef.RootPageNo == -1) throw EKVRException(Code, InvalidPageNo);
}

// Must run after FIndexDef is set (create, open), because the key sizes and buffers follow the
// definition. A remembered insert point is dropped, since its key buffer is replaced.
void TKVRBTreeRecordIndex::BuildKeyRef() {
    FKeyRef.SetIndexDef(FIndexDef, &GetManager().GetTable());
    FKey = FKeyRef.AllocKey();
    FPointKey = FKeyRef.AllocKey();
    FPoint.Valid = false;
    FFullKeyA = FKeyRef.AllocFullKey();
    FFullKeyB = FKeyRef.AllocFullKey();
}

// A table without a record manager cannot read records, so navigation answers fail here with an
// exception.
TKVRBaseRecordManager& TKVRBTreeRecordIndex::RecordManager() const {
    TKVRBaseRecordManager* Records = GetManager().GetTable().RecordManager.get();
    if (!Records) throw EKVRException(errFetchNoRecordManager, "Nil pointer occured");
    return *Records;
}

// Returns the leaf held; the caller releases it after reading the entry.
TKVRBTreePage TKVRBTreeRecordIndex::LeafAt(std::int32_t SessionID, const TKVRKeyPath& Path) {
    if (Path.Count == 0) throw EKVRException(errRecIdxValueNoPath, InvalidPosition);
    const TKVRKeyPathLevel& Level = Path.Levels[Path.Count - 1];
    TKVRBTreePage Page = TKVRBTreePage::GetPage(Store(), FKeyRef, SessionID, Level.PageNo);
    // A path from another state of the tree may point past a page's entries, or at a node.
    if (!Page.IsLeaf() || Level.EntryNo < 0 || Level.EntryNo >= Page.GetEntryCount())
        throw EKVRException(errRecIdxValueNoPath, InvalidPosition);
    return Page;
}

// The id is copied out before the leaf is released, so the result does not depend on the page
// buffer.
TKVRRecordID TKVRBTreeRecordIndex::GetValueAtPath(std::int32_t SessionID, const TKVRKeyPath& Path) {
    TKVRBTreePage Leaf = LeafAt(SessionID, Path);
    const TKVRRecordID RecordID = TKVRRecordID::Load(Leaf.GetValuePtr(Path.Levels[Path.Count - 1].EntryNo));
    Leaf.PutPage();
    return RecordID;
}

// Path is cleared first, so on success it holds only the descent to the first or last entry, and
// the result is what First or Last report.
bool TKVRBTreeRecordIndex::PositionAtEnd(std::int32_t SessionID, TKVRKeyPath& Path, bool First) {
    TKVRBTreePage Page = Root(SessionID, First ? errRecIdxFirstNoRoot : errRecIdxLastNoRoot);
    Path.Clear();
    const bool Found = First ? Page.First(SessionID, Path) : Page.Last(SessionID, Path);
    Page.PutPage();
    return Found;
}

// Both directions share MovePath and differ only in direction and in the error codes passed.
bool TKVRBTreeRecordIndex::MoveNext(std::int32_t SessionID, TKVRKeyPath& Path) {
    return TKVRBTreePage::MovePath(Store(), FKeyRef, SessionID, Path, true, errRecIdxMoveNoPath, errRecIdxNoNextPage);
}

bool TKVRBTreeRecordIndex::MovePrior(std::int32_t SessionID, TKVRKeyPath& Path) {
    return TKVRBTreePage::MovePath(Store(), FKeyRef, SessionID, Path, false, errRecIdxMoveNoPath, errRecIdxNoPrevPage);
}

bool TKVRBTreeRecordIndex::Move(std::int32_t SessionID, TKVRKeyPath& Path, bool Forward) {
    return Forward ? MoveNext(SessionID, Path) : MovePrior(SessionID, Path);
}

// Narrows comparisons to Condition.KeyFieldCount columns, with partial lengths when asked, for the
// length of this search. A condition without a key buffer searches with a null key.
bool TKVRBTreeRecordIndex::FindByCondition(std::int32_t SessionID, bool Forward,
                                           const TKVRScanSearchCondition& Condition, bool Partial,
                                           TKVRKeyPath& Path) {
    const std::uint8_t* Record = Condition.KeyBuffer();
    const TKeyOrderScope Order(FKeyRef, Condition.KeyFieldCount, Record, Partial);
    // The key is made inside the scope, so it is built under the narrowed column count and partial
    // lengths.
    if (Record) FKeyRef.MakeKey(Record, FKey.Data());
    TKVRBTreePage Page = Root(SessionID, errRecIdxFindNoRoot);
    Path.Clear();
    const bool Found = Page.Find(SessionID, Forward, Path, Condition.Operator, Record ? FKey.Data() : nullptr);
    Page.PutPage();
    return Found;
}

// ---- storage -----------------------------------------------------------------------------------------------

void TKVRBTreeRecordIndex::CreateIndex(TKVRCursor* Cursor, TKVRIndexDef& IndexDef) {
    // A remembered insert point belongs to the old tree and is dropped before anything changes.
    ForgetInsertPoint();
    TKVRIndex::CreateIndex(Cursor, IndexDef);
    // A new tree: whatever root the definition named is no longer this index's.
    FIndexDef.RootPageNo = -1;
    IndexDef.RootPageNo = -1;
    // Built after the base CreateIndex because the key layout comes from the definition it has
    // just set.
    BuildKeyRef();
    TKVRPageManager& Pages = Store();
    // A key too large for a page throws here, before any page is allocated.
    FKeyRef.CheckFitsPage(Pages.PageDataSize());
    const std::int32_t SessionID = TKVRTableData::SessionIDOf(Cursor);
    {
        // The root is released at the end of this block, before records are inserted.
        TKVRBTreePage Page = TKVRBTreePage::NewPage(Pages, FKeyRef, SessionID);
        Page.InitRoot();
        FIndexDef.RootPageNo = Page.GetPageNo();
        Page.PutPage();
    }
    // The caller's definition learns the new root as well.
    IndexDef.RootPageNo = FIndexDef.RootPageNo;
    // If filling fails, the partial tree's pages are freed, both definitions go back to no tree,
    // and the original error is rethrown.
    try {
        InsertEveryRecord(SessionID);
        ForgetInsertPoint();
    } catch (...) {
        ForgetInsertPoint();
        try {
            TKVRBTreePage Page = TKVRBTreePage::GetPage(Pages, FKeyRef, SessionID, FIndexDef.RootPageNo);
            Page.FreePages(SessionID, false);
            Page.PutPage();
        } catch (...) {
            // The failure that stopped the build is the one to report.
        }
        FIndexDef.RootPageNo = -1;
        IndexDef.RootPageNo = -1;
        throw;
    }
}

// Reads the table's records in storage order: grmNext with no index and BOF set for the first
// read, then BOF cleared so each read steps on from the RecordID the last one returned.
void TKVRBTreeRecordIndex::InsertEveryRecord(std::int32_t SessionID) {
    TKVRTableData& Table = GetManager().GetTable();
    // A table without records to read keeps the empty root.
    if (!Table.RecordManager) return;
    const bool Unique = FIndexDef.Unique || FIndexDef.Primary;
    // At least one byte, so a record layout of size 0 still gets a buffer.
    TKVRMemBlock Record(std::max<std::int32_t>(Table.GetFieldDefs().GetMemoryRecordSize(), 1), true);
    const TForgetKeyRecord Forget(FKeyRef);
    TKVRNavigationRequest Request;
    Request.Mode = grmNext;
    Request.IndexID = -1;
    Request.BOF = 1;
    Request.RecordBuffer = Record.Data();
    for (;;) {
        Table.RecordManager->GetRecord(SessionID, Request);
        // Any result other than grrOK ends the fill, whether it is the end of the table or a
        // failure.
        if (Request.Result != grrOK) break;
        Request.BOF = 0;
        if (Unique && !IsKeyUnique(SessionID, Record.Data()))
            throw EKVRException::Fmt(errUniqueIndexDuplicates, "Cannot create unique index '%s'. Duplicate key found",
                                     {FIndexDef.GetName()});
        // ChangesSinceCheck 0: nothing changed the table since IsKeyUnique, so the point it kept
        // can be used directly.
        InsertCheckedKey(SessionID, Record.Data(), Request.RecordID, 0);
    }
}

// Frees every page, root included (false); only this object's definition is set back to no tree.
void TKVRBTreeRecordIndex::DropIndex(std::int32_t SessionID) {
    ForgetInsertPoint();
    TKVRBTreePage Page = Root(SessionID, errRecIdxDropNoRoot);
    Page.FreePages(SessionID, false);
    Page.PutPage();
    FIndexDef.RootPageNo = -1;
}

void TKVRBTreeRecordIndex::EmptyIndex(std::int32_t SessionID) {
    ForgetInsertPoint();
    TKVRBTreePage Page = Root(SessionID, errRecIdxEmptyNoRoot);
    // true keeps the root page, so RootPageNo stays valid.
    Page.FreePages(SessionID, true);  // the kept root becomes an empty root leaf, marked changed
    Page.PutPage();
}

void TKVRBTreeRecordIndex::OpenIndex(const TKVRIndexDef& IndexDef) {
    ForgetInsertPoint();
    TKVRIndex::OpenIndex(IndexDef);
    // BuildKeyRef runs after the base OpenIndex has taken the definition.
    BuildKeyRef();
}

void TKVRBTreeRecordIndex::RebuildIndex(TKVRCursor* Cursor) {
    ForgetInsertPoint();
    // The new tree is built before the old one goes: a build that fails leaves the index on its old tree,
    // which the table's writes can still keep up.
    const std::int32_t OldRoot = FIndexDef.RootPageNo;
    // A copy, so that CreateIndex can write the new root into it and clear it on failure.
    TKVRIndexDef Def;
    Def.Assign(FIndexDef);
    try {
        CreateIndex(Cursor, Def);
    } catch (...) {
        // CreateIndex sets RootPageNo to -1 when it fails; the old tree is put back.
        FIndexDef.RootPageNo = OldRoot;
        throw;
    }
    // There was no tree before, so nothing is left to free.
    if (OldRoot == -1) return;
    const std::int32_t SessionID = TKVRTableData::SessionIDOf(Cursor);
    TKVRBTreePage Old = TKVRBTreePage::GetPage(Store(), FKeyRef, SessionID, OldRoot);
    Old.FreePages(SessionID, false);
    Old.PutPage();
}

// ---- navigation --------------------------------------------------------------------------------------------

void TKVRBTreeRecordIndex::GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request,
                                     TKVRIndexPositionCache* Cache, std::int32_t ChangeCounter) {
    // Only next and prior are served; any mode other than grmNext counts as prior. Reading the
    // current record belongs to the record manager, which AnswerAt calls.
    if (Request.Mode == grmCurrent) throw EKVRException(errRecIdxGetCurrent, "Invalid 'get record' mode for index: grmCurrent");
    RequireTree(errRecIdxGetRecordNoRoot);
    const bool Forward = Request.Mode == grmNext;
    TKVRKeyPath Path;
    bool Positioned, Moved;
    // From the end the move starts at, the first entry in its direction is the answer; from the other
    // end there is nothing to move to.
    if (Forward ? Request.BOF : Request.EOF_) {
        Positioned = PositionAtEnd(SessionID, Path, Forward);
        Moved = Positioned;
    } else if (Forward ? Request.EOF_ : Request.BOF) {
        Positioned = true;
        Moved = false;
    } else {
        // The cached path is tried first; otherwise the record's own entry is found by key and id,
        // and the move steps one entry past it.
        Positioned = CachedPath(Cache, Request.RecordID, ChangeCounter, Path) ||
                     FindRecordPosition(SessionID, Request.RecordID, Request.RecordBuffer, Path);
        Moved = Positioned && Move(SessionID, Path, Forward);
    }
    // The record's entry was not found, so there is no place to move from.
    if (!Positioned) {
        Request.Result = grrFailed;
    } else if (Moved) {
        AnswerAt(SessionID, Request, Cache, ChangeCounter, Path);
    } else {
        // Flags point at the end reached in the direction of the move.
        Request.BOF = Forward ? 0 : 1;
        Request.EOF_ = Forward ? 1 : 0;
        Request.Result = Forward ? grrEOF : grrBOF;
    }
}

// Answers for a record that may no longer have an entry. Example: equal keys with ids 3, 7 and 9
// and a gone id of 7, moving forward: the search lands on 3, passes 3 and 7 (not greater), and
// stops at 9, which becomes the answer.
void TKVRBTreeRecordIndex::GetNearestRecord(std::int32_t SessionID, TKVRNavigationRequest& Request,
                                            TKVRIndexPositionCache* Cache, std::int32_t ChangeCounter) {
    RequireTree(errRecIdxNearestNoRoot);
    const bool Forward = Request.Mode == grmNext;
    // The nearest entry in (key, record id) order: records whose key equals the one gone are ordered by
    // their ids, so the search starts at the first (last) equal key and passes over those on the near side
    // of the gone record's id.
    const std::uint8_t* Key = FKey.Data();
    FKeyRef.MakeKey(Request.RecordBuffer, FKey.Data());
    const TStoredRecordID Gone(Request.RecordID);
    TKVRKeyPath Path;
    bool Found;
    {
        TKVRBTreePage Page = Root(SessionID, errRecIdxNearestNoRoot);
        Found = Page.Find(SessionID, Forward, Path, Forward ? soAfterOrEqual : soBeforeOrEqual, Key);
        Page.PutPage();
    }
    while (Found) {
        TKVRBTreePage Leaf = LeafAt(SessionID, Path);
        const std::int32_t EntryNo = Path.Levels[Path.Count - 1].EntryNo;
        const std::uint8_t* Value = Leaf.GetValuePtr(EntryNo);
        const bool SameKey = FKeyRef.CompareKeys(Key, Leaf.GetEntryPtr(EntryNo), true, SessionID, nullptr, Value) == 0;
        // The ids are compared as stored bytes, the same order the tree uses for equal keys.
        const int ByID = CompareKeyReferences(Value, Gone.Bytes, TKVRRecordID::StoredSize);
        Leaf.PutPage();
        // The walk stops at the first entry with another key or with an id beyond the gone one; a
        // failed Move ends it with Found false.
        if (!SameKey || (Forward ? ByID > 0 : ByID < 0)) break;
        Found = Move(SessionID, Path, Forward);
    }
    if (Found) {
        AnswerAt(SessionID, Request, Cache, ChangeCounter, Path);
        return;
    }
    Request.BOF = Forward ? 0 : 1;
    Request.EOF_ = Forward ? 1 : 0;
    Request.Result = Forward ? grrEOF : grrBOF;
}

// A cached path counts only if it was stored for this index, at the same change counter and for
// the same record id.
bool TKVRBTreeRecordIndex::CachedPath(const TKVRIndexPositionCache* Cache, const TKVRRecordID& RecordID,
                                      std::int32_t ChangeCounter, TKVRKeyPath& Path) const {
    if (!Cache || !Cache->KeyPath || Cache->KeyPath->Count == 0) return false;
    // Zeroed first, so bytes past the stored id match the zeroed cache bytes that AnswerAt writes.
    std::uint8_t Value[8] = {};
    RecordID.Store(Value);
    if (Cache->FirstPosition != FIndexDef.ObjectID || Cache->SecondPosition != ChangeCounter ||
        std::memcmp(Cache->Value, Value, sizeof(Value)) != 0)
        return false;
    Path.Assign(*Cache->KeyPath);
    return true;
}

// The record is read into the request's buffer through a copy of the request in grmCurrent mode,
// so Request keeps its mode and id until the read succeeds.
void TKVRBTreeRecordIndex::AnswerAt(std::int32_t SessionID, TKVRNavigationRequest& Request,
                                    TKVRIndexPositionCache* Cache, std::int32_t ChangeCounter, const TKVRKeyPath& Path) {
    const TKVRRecordID Found = GetValueAtPath(SessionID, Path);
    TKVRNavigationRequest Read = Request;
    Read.Mode = grmCurrent;
    Read.RecordID = Found;
    Read.BOF = 0;
    Read.EOF_ = 0;
    RecordManager().GetRecord(SessionID, Read);
    if (Read.Result != grrOK) {
        // The entry's record cannot be read (gone for this session): the buffer holds nothing to answer.
        Request.Result = Read.Result;
        return;
    }
    Request.RecordID = Found;
    Request.BOF = 0;
    Request.EOF_ = 0;
    Request.Result = grrOK;
    // Without a cache the answer is complete; otherwise the path is kept for the next call from
    // this record.
    if (!Cache) return;
    Cache->FirstPosition = FIndexDef.ObjectID;
    std::memset(Cache->Value, 0, sizeof(Cache->Value));
    Found.Store(Cache->Value);
    Cache->SecondPosition = ChangeCounter;
    if (!Cache->KeyPath) Cache->KeyPath = std::make_unique<TKVRKeyPath>();
    Cache->KeyPath->Assign(Path);
}

// ---- positions ---------------------------------------------------------------------------------------------

std::unique_ptr<TKVRKeyPath> TKVRBTreeRecordIndex::CreatePosition() { return std::make_unique<TKVRKeyPath>(); }

void TKVRBTreeRecordIndex::FreePosition(std::unique_ptr<TKVRKeyPath>& Position) { Position.reset(); }

// Key plus id find this record's own entry among entries with equal keys.
bool TKVRBTreeRecordIndex::FindRecordPosition(std::int32_t SessionID, const TKVRRecordID& RecordID,
                                              const std::uint8_t* RecordBuffer, TKVRKeyPath& Path) {
    TKVRBTreePage Page = Root(SessionID, errRecIdxFindNoRoot);
    Path.Clear();
    FKeyRef.MakeKey(RecordBuffer, FKey.Data());
    const TStoredRecordID Value(RecordID);
    const bool Found = Page.FindExact(SessionID, FKey.Data(), Path, Value.Bytes);
    Page.PutPage();
    return Found;
}

// Either pointer being null throws, each with its own code.
int TKVRBTreeRecordIndex::ComparePositions(const TKVRKeyPath* Path1, const TKVRKeyPath* Path2) {
    if (!Path1) throw EKVRException(errComparePositionsNil1, "Nil pointer occured");
    if (!Path2) throw EKVRException(errComparePositionsNil2, "Nil pointer occured");
    return CompareKeyPaths(*Path1, *Path2);
}

// A 1-based number: the entry's place in its leaf plus the entries of every leaf before it, found
// through the prev links. Example: entry 2 of a leaf after leaves of 8 and 10 entries gives 3 + 8
// + 10 = 21. A record without an entry gives -1.
std::int64_t TKVRBTreeRecordIndex::GetRecNo(std::int32_t SessionID, const TKVRRecordID& RecordID,
                                            const std::uint8_t* RecordBuffer) {
    TKVRKeyPath Path;
    if (!FindRecordPosition(SessionID, RecordID, RecordBuffer, Path)) return -1;
    const TKVRKeyPathLevel& Leaf = Path.Levels[Path.Count - 1];
    std::int64_t RecNo = std::int64_t(Leaf.EntryNo) + 1;
    TKVRPageManager& Pages = Store();
    std::int32_t PageNo = Leaf.PageNo;
    std::int64_t Steps = 0;
    for (;;) {
        TKVRBTreePage Page = TKVRBTreePage::GetPage(Pages, FKeyRef, SessionID, PageNo);
        // The starting leaf's entries are counted through EntryNo, not through its whole count.
        if (PageNo != Leaf.PageNo) RecNo += Page.GetEntryCount();
        PageNo = Page.GetPrevPageNo();
        Page.PutPage();
        if (PageNo == -1) return RecNo;
        CheckWalkLength(Steps, PageNo);
    }
}

// Walks leaves forward from the first one, adding entry counts until RecNo falls inside one.
// Example: leaves of 10 and 8 with RecNo 13 pass the first leaf (Before 10) and take entry 13 - 10
// - 1 = 2 of the second.
void TKVRBTreeRecordIndex::GetRecordIDByRecNo(std::int32_t SessionID, TKVRRecordID& RecordID, std::int64_t RecNo) {
    TKVRKeyPath Path;
    if (!PositionAtEnd(SessionID, Path, true))
        throw EKVRException(errRecIdxRecNoEmpty, "Cannot retrieve record from empty index");
    const char* const PastEnd = "Cannot set RecNo greater than RecordCount";
    // Checked after the empty test, so an empty index always reports errRecIdxRecNoEmpty.
    if (RecNo < 1) throw EKVRException(errRecIdxRecNoRange, PastEnd);
    TKVRPageManager& Pages = Store();
    std::int32_t PageNo = Path.Levels[Path.Count - 1].PageNo;
    std::int64_t Before = 0, Steps = 0;
    for (;;) {
        TKVRBTreePage Page = TKVRBTreePage::GetPage(Pages, FKeyRef, SessionID, PageNo);
        const std::int32_t N = Page.GetEntryCount();
        if (Before + N >= RecNo) {
            RecordID = TKVRRecordID::Load(Page.GetValuePtr(std::int32_t(RecNo - Before - 1)));
            Page.PutPage();
            return;
        }
        Before += N;
        PageNo = Page.GetNextPageNo();
        Page.PutPage();
        // Running out of leaves means RecNo exceeds the entry count.
        if (PageNo == -1) throw EKVRException(errRecIdxRecNoRange, PastEnd);
        CheckWalkLength(Steps, PageNo);
    }
}

// Descends from the root by entry numbers only, so the page numbers stored in Path are not read.
void TKVRBTreeRecordIndex::GetRecordIDAtPath(std::int32_t SessionID, const TKVRKeyPath& Path, TKVRRecordID& RecordID) {
    if (Path.Count == 0 || FIndexDef.RootPageNo == -1) throw EKVRException(errRecIdxValueNoPath, InvalidPosition);
    TKVRPageManager& Pages = Store();
    // Entry numbers only: paths made from position numbers carry no page numbers.
    std::int32_t PageNo = FIndexDef.RootPageNo;
    for (std::int32_t L = 0; L < Path.Count; ++L) {
        TKVRBTreePage Page = TKVRBTreePage::GetPage(Pages, FKeyRef, SessionID, PageNo);
        const std::int32_t EntryNo = Path.Levels[L].EntryNo;
        const bool Last = L + 1 == Path.Count;
        // Each level's entry must exist, and a leaf must be reached exactly at the path's last
        // level.
        if (EntryNo < 0 || EntryNo >= Page.GetEntryCount() || Page.IsLeaf() != Last)
            throw EKVRException(errRecIdxValueNoPath, InvalidPosition);
        if (Last) {
            RecordID = TKVRRecordID::Load(Page.GetValuePtr(EntryNo));
        } else {
            PageNo = Page.GetChildPageNo(EntryNo);
        }
        Page.PutPage();
    }
}

// The size of one leaf entry: key plus stored id.
std::int32_t TKVRBTreeRecordIndex::GetEntrySize() { return FKeyRef.KeySize + TKVRRecordID::StoredSize; }

std::int32_t TKVRBTreeRecordIndex::GetMaxEntriesPerPage() {
    // Divides the page's data size by the key plus the node value size.
    return Store().PageDataSize() / (FKeyRef.KeySize + TKVRBTreePageHeader::NodeValueSize);
}

// ---- DISTINCT ----------------------------------------------------------------------------------------------

void TKVRBTreeRecordIndex::RemoveDuplicates(std::int32_t SessionID, TKVRRecordBitmap* Bitmap, std::int32_t ColumnCount) {
    if (!Bitmap) throw EKVRException(errRemoveDuplicatesNil, "Pointer is nil");
    const TKeyOrderScope Order(FKeyRef, ColumnCount);
    TKVRKeyPath Path;
    if (!PositionAtEnd(SessionID, Path, true)) return;
    TKVRMemBlock KeptKey = FKeyRef.AllocKey();
    std::uint8_t KeptValue[TKVRRecordID::StoredSize] = {};
    bool HasKept = false;
    do {
        // In a do-while, continue still goes through MoveNext.
        if (!Bitmap->ContainsKeyPath(GetIndexID(), Path)) continue;
        TKVRBTreePage Leaf = LeafAt(SessionID, Path);
        const std::int32_t EntryNo = Path.Levels[Path.Count - 1].EntryNo;
        const std::uint8_t* Key = Leaf.GetEntryPtr(EntryNo);
        const std::uint8_t* Value = Leaf.GetValuePtr(EntryNo);
        if (HasKept && FKeyRef.CompareKeys(Key, KeptKey.Data(), true, SessionID, Value, KeptValue) == 0) {
            Leaf.PutPage();
            Bitmap->ExcludeKeyPath(GetIndexID(), Path);
            continue;
        }
        // Copied because the leaf is released before the next entry is read.
        std::memcpy(KeptKey.Data(), Key, std::size_t(FKeyRef.KeySize));
        std::memcpy(KeptValue, Value, sizeof(KeptValue));
        HasKept = true;
        Leaf.PutPage();
    } while (MoveNext(SessionID, Path));
}

// ---- range scans -------------------------------------------------------------------------------------------

std::unique_ptr<TKVRScanPosition> TKVRBTreeRecordIndex::CreateScanPosition() {
    return std::make_unique<TKVRScanPosition>();
}

void TKVRBTreeRecordIndex::FreeScanPosition(std::unique_ptr<TKVRScanPosition>& Position) { Position.reset(); }

// On the first call (or on Restart) it finds the start and, when needed, the range's far end, then
// steps one entry per call until the end path is passed. Restart on a scan that has started
// throws.
bool TKVRBTreeRecordIndex::ScanNext(std::int32_t SessionID, bool Restart, bool Forward,
                                    const TKVRScanSearchCondition* StartCondition,
                                    const TKVRScanSearchCondition* EndCondition, const std::uint8_t* RecordBuffer,
                                    TKVRRecordID& RecordID, TKVRScanPosition* Position) {
    if (!Position) throw EKVRException(errScanNextNil, "Pointer is nil");
    if (Restart && Position->Started) throw EKVRException(errScanNextParams, "Index error: invalid params");
    bool Ok = true;
    // Whether CurrentPath already stands on the answer rather than on the entry answered last.
    bool AtAnswer = false;
    // The start is searched only on the first call or on Restart.
    if (Restart || !Position->Started)
        Ok = ScanStart(SessionID, Restart, Forward, StartCondition, RecordBuffer, RecordID, *Position, AtAnswer);
    // An equality that is its own end and was just found stands on an equal key, inside the range: the
    // range's far end (a second descent) is sought only when a step goes on from it. A lookup by a unique
    // key descends once.
    if (Ok && !Position->Started && AtAnswer && StartCondition && !EndCondition && StartCondition->Operator == soEqual)
        Position->EndDue = 1;
    else if (Ok && (!Position->Started || Position->EndDue)) {
        Ok = ScanSetEnd(SessionID, Forward, StartCondition, EndCondition, *Position);
        Position->EndDue = 0;
    }
    // When standing on the entry answered last, or on the caller's record, one step gives the next
    // answer.
    if (Ok && !AtAnswer) Ok = Move(SessionID, Position->CurrentPath, Forward);
    if (Ok && Position->EndPath) {
        const int C = CompareKeyPaths(Position->CurrentPath, *Position->EndPath);
        // Forward: stop once the current entry lies after the end path; backward, once it lies
        // before it.
        Ok = Forward ? C <= 0 : C >= 0;
    }
    if (!Ok) return false;
    RecordID = GetValueAtPath(SessionID, Position->CurrentPath);
    if (!Position->Started) {
        // The direction and the started flag are set only once an answer is given.
        Position->Direction = Forward ? 1 : 0;
        Position->Started = 1;
    }
    return true;
}

bool TKVRBTreeRecordIndex::ScanStart(std::int32_t SessionID, bool Restart, bool Forward,
                                     const TKVRScanSearchCondition* StartCondition, const std::uint8_t* RecordBuffer,
                                     const TKVRRecordID& RecordID, TKVRScanPosition& Position, bool& AtAnswer) {
    // Four cases. Without a condition, Restart starts at the index's end in the scan direction,
    // while resuming stands on the caller's record, so a step moves past it. With a condition,
    // Restart starts at the first entry the search finds.
    TKVRKeyPath& Current = Position.CurrentPath;
    AtAnswer = false;
    if (!StartCondition) {
        if (!Restart) return FindRecordPosition(SessionID, RecordID, RecordBuffer, Current);
        AtAnswer = true;
        return PositionAtEnd(SessionID, Current, Forward);
    }
    if (Restart) {
        AtAnswer = true;
        return FindByCondition(SessionID, Forward, *StartCondition, StartCondition->PartialKey, Current);
    }
    // Resuming: from the caller's record when it lies inside the range, else from the range's start. A
    // record the start condition admits lies at or past the start: no search for the start is needed.
    TKVRKeyPath Own;
    if (!FindRecordPosition(SessionID, RecordID, RecordBuffer, Own)) return false;
    // Only full keys are tested against the condition directly; partial keys take the search
    // below.
    if (!StartCondition->PartialKey && IndexConditionHolds(*this, *StartCondition, RecordBuffer)) {
        Current.Assign(Own);
        return true;
    }
    if (!FindByCondition(SessionID, Forward, *StartCondition, StartCondition->PartialKey, Current)) return false;
    AtAnswer = true;
    // When the caller's record lies at or past the found start in the scan direction, the scan
    // resumes from it and steps past it; otherwise the found start is itself the next answer.
    const int C = CompareKeyPaths(Own, Current);
    if (Forward ? C >= 0 : C <= 0) {
        Current.Assign(Own);
        AtAnswer = false;
    }
    return true;
}

bool TKVRBTreeRecordIndex::ScanSetEnd(std::int32_t SessionID, bool Forward, const TKVRScanSearchCondition* StartCondition,
                                      const TKVRScanSearchCondition* EndCondition, TKVRScanPosition& Position) {
    // Without a start condition there is no end path, and the scan runs to the index's end.
    if (!StartCondition) return true;
    Position.EndPath.emplace();
    // Without an end condition the start condition serves as its own end, so for example an
    // equality also ends at its last equal key; both searches use the start condition's
    // PartialKey.
    const TKVRScanSearchCondition& End = EndCondition ? *EndCondition : *StartCondition;
    // The range's far end: the last entry the end condition admits, searched from the far side.
    return FindByCondition(SessionID, !Forward, End, StartCondition->PartialKey, *Position.EndPath);
}

int TKVRBTreeRecordIndex::CompareConditionKinds(const TKVRScanSearchCondition& Condition1,
                                                const TKVRScanSearchCondition& Condition2) {
    // Both sides decide: an equality is the lower end against an upper bound and the upper end against a
    // lower one, so that a range "= 5" .. "< (5, 3)" starts at the 5s and not at the index's first entry.
    bool StartFirst;
    // When the two conditions do not pair up, the side of Condition1's operator decides: lower
    // gives -1, upper 1, anything else 0.
    if (!PairRangeConditions(Condition1, Condition2, true, StartFirst)) {
        const TKVRRangeSide Side = RangeSideOf(Condition1.Operator);
        return Side == rsLower ? -1 : Side == rsUpper ? 1 : 0;
    }
    return StartFirst ? -1 : 1;
}

// Locates the range's first entry from its lower condition and its last entry from its upper
// condition, and scales the part of the tree between them by RecordCount. Example: start 0.25 and
// end 0.5 with 1000 records gives 250.
std::int64_t TKVRBTreeRecordIndex::EstimateRangeCount(std::int32_t SessionID, const TKVRScanSearchCondition& Condition1,
                                                      const TKVRScanSearchCondition& Condition2,
                                                      std::int64_t RecordCount) {
    RequireTree(errRecIdxEstimateNoRoot);
    const bool InOrder = CompareConditionKinds(Condition1, Condition2) < 0;
    const TKVRScanSearchCondition& Low = InOrder ? Condition1 : Condition2;
    const TKVRScanSearchCondition& High = InOrder ? Condition2 : Condition1;
    TKVRKeyPath Path;
    // If either end has no entry, the estimate is 0.
    if (!FindByCondition(SessionID, true, Low, Low.PartialKey, Path)) return 0;
    const double Start = Path.GetPositionFraction();
    if (!FindByCondition(SessionID, false, High, High.PartialKey, Path)) return 0;
    const double End = EndFraction(Path);
    const double Estimate = std::round((End - Start) * double(RecordCount));
    // A zero, negative or NaN estimate gives 0; estimates of RecordCount or more are capped at
    // RecordCount.
    if (!(Estimate > 0)) return 0;
    return Estimate >= double(RecordCount) ? RecordCount : std::int64_t(Estimate);
}

// ---- keys --------------------------------------------------------------------------------------------------

int TKVRBTreeRecordIndex::CompareRecordKeys(const std::uint8_t* RecordA, const std::uint8_t* RecordB,
                                            std::int32_t ColumnCount) {
    // Full keys are made before the scope narrows the columns, so only the comparison is narrowed.
    FKeyRef.MakeFullKey(RecordA, FFullKeyA.Data());
    FKeyRef.MakeFullKey(RecordB, FFullKeyB.Data());
    const TKeyOrderScope Order(FKeyRef, ColumnCount);
    return FKeyRef.CompareFullKeys(FFullKeyA.Data(), FFullKeyB.Data());
}

// Reports whether no entry with the record's key exists; an index that is neither unique nor
// primary always answers true. A remembered point is dropped first, so a failed check leaves none
// behind.
bool TKVRBTreeRecordIndex::IsKeyUnique(std::int32_t SessionID, const std::uint8_t* Record) {
    RequireTree(errRecIdxUniqueNoRoot);
    if (!FIndexDef.Unique && !FIndexDef.Primary) return true;
    ForgetInsertPoint();
    TKVRBTreePage Page = Root(SessionID, errRecIdxUniqueNoRoot);
    FKeyRef.MakeKey(Record, FKey.Data());
    // The insert point is kept only for keys without prefix columns; other keys take the plain
    // search below.
    if (!FKeyRef.HasPrefixColumns()) {
        // One descent answers and keeps the place for the insert. A tree it cannot descend (damage) gets
        // the search below, which answers as it can.
        TKVRBTreePage::TInsertPoint Point;
        bool Found = true, Answered = false;
        try {
            Found = Page.FindInsertPoint(SessionID, FKey.Data(), Point);
            Answered = true;
        } catch (...) {
        }
        if (Answered) {
            Page.PutPage();
            if (Found) return false;
            // The key is copied so that TakeInsertPoint can check that the insert is for the same
            // key.
            std::memcpy(FPointKey.Data(), FKey.Data(), std::size_t(FKeyRef.KeySize));
            FPoint.SessionID = SessionID;
            FPoint.RootPageNo = FIndexDef.RootPageNo;
            // The counter at check time; TakeInsertPoint expects it plus the changes the caller
            // reports since.
            FPoint.ChangeCounter = GetManager().TableChangeCounter();
            FPoint.Point = Point;
            FPoint.Valid = true;
            return true;
        }
    }
    TKVRKeyPath Path;
    const bool Found = Page.Find(SessionID, true, Path, soEqual, FKey.Data());
    Page.PutPage();
    return !Found;
}

bool TKVRBTreeRecordIndex::CheckUniqueOnUpdate(std::int32_t SessionID, const std::uint8_t* OldRecord,
                                               const std::uint8_t* NewRecord) {
    // An unchanged key finds only the record's own entry, so it counts as unique without a search.
    return CompareRecordKeys(OldRecord, NewRecord, FKeyRef.GetColumnCount()) == 0 || IsKeyUnique(SessionID, NewRecord);
}

void TKVRBTreeRecordIndex::InsertKey(std::int32_t SessionID, const std::uint8_t* Record, const TKVRRecordID& RecordID) {
    // -1 never matches a remembered point, so every insert made here descends from the root.
    InsertCheckedKey(SessionID, Record, RecordID, -1);
}

// A point is used at most once, since Valid is cleared before the checks. Unsigned arithmetic
// keeps the match across counter wraparound. Example: a check at counter 7 with one change since
// expects 8.
bool TKVRBTreeRecordIndex::TakeInsertPoint(std::int32_t SessionID, std::int32_t ChangesSinceCheck,
                                           TKVRBTreePage::TInsertPoint& Point) {
    if (!FPoint.Valid) return false;
    FPoint.Valid = false;
    const std::uint32_t Expected = std::uint32_t(FPoint.ChangeCounter) + std::uint32_t(ChangesSinceCheck);
    if (ChangesSinceCheck < 0 || FPoint.SessionID != SessionID || FPoint.RootPageNo != FIndexDef.RootPageNo ||
        std::uint32_t(GetManager().TableChangeCounter()) != Expected ||
        std::memcmp(FPointKey.Data(), FKey.Data(), std::size_t(FKeyRef.KeySize)) != 0)
        return false;
    Point = FPoint.Point;
    return true;
}

void TKVRBTreeRecordIndex::InsertCheckedKey(std::int32_t SessionID, const std::uint8_t* Record,
                                            const TKVRRecordID& RecordID, std::int32_t ChangesSinceCheck) {
    RequireTree(errRecIdxInsertNoRoot);
    FKeyRef.MakeKey(Record, FKey.Data());
    const TStoredRecordID Value(RecordID);
    // The point is forgotten before anything changes, whatever the insert then meets.
    TKVRBTreePage::TInsertPoint Point;
    // If the point is stale or InsertAtPoint declines it, the insert falls back to a full descent
    // from the root.
    if (TakeInsertPoint(SessionID, ChangesSinceCheck, Point) &&
        TKVRBTreePage::InsertAtPoint(Store(), FKeyRef, SessionID, Point, FKey.Data(), Value.Bytes))
        return;
    TKVRBTreePage Page = Root(SessionID, errRecIdxInsertNoRoot);
    TKVRKeyPath Path;
    Page.Insert(SessionID, FKey.Data(), Path, Value.Bytes);
    Page.PutPage();
}

// Deletes the entry that matches both key and id, so other records with equal keys keep theirs. A
// missing entry throws DeleteCode.
void TKVRBTreeRecordIndex::DeleteKey(std::int32_t SessionID, const std::uint8_t* Record, const TKVRRecordID& RecordID,
                                     std::int32_t DeleteCode) {
    ForgetInsertPoint();
    // Without a tree there is no entry to delete either.
    if (FIndexDef.RootPageNo == -1) throw EKVRException(DeleteCode, EntryNotFound);
    TKVRBTreePage Page = Root(SessionID, DeleteCode);
    FKeyRef.MakeKey(Record, FKey.Data());
    const TStoredRecordID Value(RecordID);
    TKVRKeyPath Path;
    const bool Deleted = Page.Delete(SessionID, FKey.Data(), Path, Value.Bytes);
    Page.PutPage();
    if (!Deleted) throw EKVRException(DeleteCode, EntryNotFound);
}

void TKVRBTreeRecordIndex::InsertRecordKey(TKVRCursor& Cursor) {
    // The record was stored since the constraints checked it: one change of the table.
    InsertCheckedKey(TKVRTableData::SessionIDOf(&Cursor), Cursor.CurrentRecord, Cursor.RecordID, 1);
}

void TKVRBTreeRecordIndex::DeleteRecordKey(TKVRCursor& Cursor) {
    DeleteKey(TKVRTableData::SessionIDOf(&Cursor), Cursor.CurrentRecord, Cursor.RecordID, errRecIdxDeleteMissing);
}

// Called before and after the record is written: first the old key's entry is removed, then the
// new key's entry is added. When the key has not changed, neither call does anything.
void TKVRBTreeRecordIndex::UpdateRecordKey(TKVRCursor& Cursor, bool BeforeWrite) {
    ForgetInsertPoint();
    if (CompareRecordKeys(Cursor.OldRecord, Cursor.CurrentRecord, FKeyRef.GetColumnCount()) == 0) return;
    const std::int32_t SessionID = TKVRTableData::SessionIDOf(&Cursor);
    if (BeforeWrite) {
        DeleteKey(SessionID, Cursor.OldRecord, Cursor.RecordID, errRecIdxUpdateDeleteMissing);
    } else {
        // Goes through InsertKey, so no remembered insert point is used.
        InsertKey(SessionID, Cursor.CurrentRecord, Cursor.RecordID);
    }
}

// Walks the tree from the root with an empty path; the page check reports any damage it finds.
void TKVRBTreeRecordIndex::CheckIntegrity(std::int32_t SessionID) {
    if (FIndexDef.RootPageNo == -1) return;  // no tree, nothing to check
    TKVRBTreePage Page = Root(SessionID, errRecIdxFirstNoRoot);
    TKVRKeyPath Path;
    Page.CheckIntegrity(SessionID, Path);
    Page.PutPage();
}

std::unique_ptr<TKVRIndex> CreateBTreeRecordIndex(TKVRBaseIndexManager& Manager) {
    // Each call makes a new index object over the given manager.
    return std::make_unique<TKVRBTreeRecordIndex>(Manager);
}
