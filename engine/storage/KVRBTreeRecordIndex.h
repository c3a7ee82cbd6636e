#pragma once
// The B-tree record index: every index of every table of the three engines, and every temporary sort or
// DISTINCT index, is a B-tree (KVRBTree.h) keyed by the index key of KVRBTreeKeys.h with the record's
// 6-byte TKVRRecordID as the leaf value. It keeps no record data: it finds, orders, counts and numbers
// records and reads them through the table's record manager.
//
// The tree's root page is RootPageNo of the index definition (-1: no tree; every tree operation then
// raises its own code with "Invalid page number"). The root's number never changes while the tree lives;
// RebuildIndex makes a new tree, whose root the caller stores in the definition.
//
// Position cache (TKVRIndexPositionCache), as this index fills it: FirstPosition = the index's ObjectID,
// Value = the record's TKVRRecordID in bytes 0-5 and zero in 6-7, SecondPosition = the table's change
// counter, KeyPath = the record's path. A cached path is used only while all three match.
//
// Insert point: a unique check that finds no entry with the record's key (IsKeyUnique) keeps where the
// key would go, and the insert of that record's key that follows (InsertRecordKey, or the build of the
// index) adds its entry there without a second descent. The point holds only while nothing can have
// changed the tree since: the insert must be for the same session, the same key (stored bytes alike, and
// no prefix columns, whose ties the records settle) on the same root, with the table's change counter
// just as many changes past the one at the check as the record's own store counts (the counter another
// process's commit raises when a shared file's state is loaded). Every change of the tree through this
// object, and every rollback or cancel of a session's changes, forgets it; a leaf that would split, or
// that no longer looks as it did, takes the full descent.
//
// Key-path position numbers (the bit numbers of index-ordered record bitmaps) use GetMaxEntriesPerPage
// as radix: PageDataSize div (KeySize + 4).

#include <cstdint>
#include <memory>

#include "engine/foundation/KVRMemory.h"
#include "engine/storage/KVRBTree.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRManagers.h"

class TKVRBaseRecordManager;

class TKVRBTreeRecordIndex : public TKVRIndex {
public:
    explicit TKVRBTreeRecordIndex(TKVRBaseIndexManager& Manager);
    ~TKVRBTreeRecordIndex() override;

    // A new root for the cursor's session (KVRSystemSessionID without one), then the key of every record
    // the table's record manager holds, read in storage order. Building a unique or primary index over
    // records that share a key raises 38104 and frees the pages built so far.
    void CreateIndex(TKVRCursor* Cursor, TKVRIndexDef& IndexDef) override;
    void DropIndex(std::int32_t SessionID) override;
    void EmptyIndex(std::int32_t SessionID) override;
    void OpenIndex(const TKVRIndexDef& IndexDef) override;
    void RebuildIndex(TKVRCursor* Cursor) override;
    void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache,
                   std::int32_t ChangeCounter) override;
    void GetNearestRecord(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache,
                          std::int32_t ChangeCounter) override;
    std::unique_ptr<TKVRKeyPath> CreatePosition() override;
    void FreePosition(std::unique_ptr<TKVRKeyPath>& Position) override;
    bool FindRecordPosition(std::int32_t SessionID, const TKVRRecordID& RecordID, const std::uint8_t* RecordBuffer,
                            TKVRKeyPath& Path) override;
    int ComparePositions(const TKVRKeyPath* Path1, const TKVRKeyPath* Path2) override;
    std::int64_t GetRecNo(std::int32_t SessionID, const TKVRRecordID& RecordID, const std::uint8_t* RecordBuffer) override;
    // RecNo below 1 or past the last entry raises 20075; an empty index 20074.
    void GetRecordIDByRecNo(std::int32_t SessionID, TKVRRecordID& RecordID, std::int64_t RecNo) override;
    void RemoveDuplicates(std::int32_t SessionID, TKVRRecordBitmap* Bitmap, std::int32_t ColumnCount) override;
    std::unique_ptr<TKVRScanPosition> CreateScanPosition() override;
    void FreeScanPosition(std::unique_ptr<TKVRScanPosition>& Position) override;
    bool ScanNext(std::int32_t SessionID, bool Restart, bool Forward, const TKVRScanSearchCondition* StartCondition,
                  const TKVRScanSearchCondition* EndCondition, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID,
                  TKVRScanPosition* Position) override;
    int CompareRecordKeys(const std::uint8_t* RecordA, const std::uint8_t* RecordB, std::int32_t ColumnCount) override;
    int CompareConditionKinds(const TKVRScanSearchCondition& Condition1,
                              const TKVRScanSearchCondition& Condition2) override;
    std::int64_t EstimateRangeCount(std::int32_t SessionID, const TKVRScanSearchCondition& Condition1,
                                    const TKVRScanSearchCondition& Condition2, std::int64_t RecordCount) override;
    bool IsKeyUnique(std::int32_t SessionID, const std::uint8_t* Record) override;
    bool CheckUniqueOnUpdate(std::int32_t SessionID, const std::uint8_t* OldRecord,
                             const std::uint8_t* NewRecord) override;
    void InsertRecordKey(TKVRCursor& Cursor) override;
    void DeleteRecordKey(TKVRCursor& Cursor) override;
    void UpdateRecordKey(TKVRCursor& Cursor, bool BeforeWrite) override;
    std::int32_t GetMaxEntriesPerPage() override;
    std::int32_t GetEntrySize() override;
    // An EntryNo outside its page raises 20068.
    void GetRecordIDAtPath(std::int32_t SessionID, const TKVRKeyPath& Path, TKVRRecordID& RecordID) override;

    // The key of Record with RecordID, for SessionID: the steps under InsertRecordKey and DeleteRecordKey.
    // DeleteKey raises DeleteCode when the index holds no such entry.
    void InsertKey(std::int32_t SessionID, const std::uint8_t* Record, const TKVRRecordID& RecordID);
    void ForgetInsertPoint() noexcept override { FPoint.Valid = false; }
    void DeleteKey(std::int32_t SessionID, const std::uint8_t* Record, const TKVRRecordID& RecordID,
                   std::int32_t DeleteCode);
    // Checks the tree's order, separators and links (the B-tree's integrity codes).
    void CheckIntegrity(std::int32_t SessionID);
    TKVRRecordKeyRef& KeyRef() { return FKeyRef; }

private:
    TKVRPageManager& Store() const;
    // Code "Invalid page number" when there is no tree.
    void RequireTree(std::int32_t Code) const;
    // The root page for SessionID; Code when there is no tree.
    TKVRBTreePage Root(std::int32_t SessionID, std::int32_t Code);
    // The key layout of the private definition over the table's fields, and the scratch key.
    void BuildKeyRef();
    // The table's record manager; 10015 when it has none.
    TKVRBaseRecordManager& RecordManager() const;
    // The key of every record the record manager holds, in storage order (38104 for a duplicate in a
    // unique or primary index).
    void InsertEveryRecord(std::int32_t SessionID);
    // Path := the first (First) or last entry; False for an empty index (20121 / 20122 without a tree).
    bool PositionAtEnd(std::int32_t SessionID, TKVRKeyPath& Path, bool First);
    bool MoveNext(std::int32_t SessionID, TKVRKeyPath& Path);
    bool MovePrior(std::int32_t SessionID, TKVRKeyPath& Path);
    bool Move(std::int32_t SessionID, TKVRKeyPath& Path, bool Forward);
    // The leaf Path's deepest level lies on, lent; 20068 unless that level is one of its entries.
    TKVRBTreePage LeafAt(std::int32_t SessionID, const TKVRKeyPath& Path);
    // The record id of the deepest level's entry (20068 for a path without levels).
    TKVRRecordID GetValueAtPath(std::int32_t SessionID, const TKVRKeyPath& Path);
    // Path := the cached path when Cache holds this index, RecordID and ChangeCounter.
    bool CachedPath(const TKVRIndexPositionCache* Cache, const TKVRRecordID& RecordID, std::int32_t ChangeCounter,
                    TKVRKeyPath& Path) const;
    // The record at Path into Request, and the cache; a record that cannot be read passes its Result on.
    void AnswerAt(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache,
                  std::int32_t ChangeCounter, const TKVRKeyPath& Path);
    // Path := the first (Forward) or last entry the condition admits, over its key columns (partial
    // lengths of its key record when Partial); 20124 without a tree.
    bool FindByCondition(std::int32_t SessionID, bool Forward, const TKVRScanSearchCondition& Condition, bool Partial,
                         TKVRKeyPath& Path);
    // Places Position's CurrentPath where a scan starts; AtAnswer tells whether it stands on the answer
    // itself or on the entry before it in the scan direction.
    bool ScanStart(std::int32_t SessionID, bool Restart, bool Forward, const TKVRScanSearchCondition* StartCondition,
                   const std::uint8_t* RecordBuffer, const TKVRRecordID& RecordID, TKVRScanPosition& Position,
                   bool& AtAnswer);
    bool ScanSetEnd(std::int32_t SessionID, bool Forward, const TKVRScanSearchCondition* StartCondition,
                    const TKVRScanSearchCondition* EndCondition, TKVRScanPosition& Position);

    // InsertKey after a unique check that kept the insert point, with ChangesSinceCheck the table changes
    // the caller made since (the record's store); -1: no point is used.
    void InsertCheckedKey(std::int32_t SessionID, const std::uint8_t* Record, const TKVRRecordID& RecordID,
                          std::int32_t ChangesSinceCheck);
    // The kept point, forgotten, when it serves the key in FKey now.
    bool TakeInsertPoint(std::int32_t SessionID, std::int32_t ChangesSinceCheck, TKVRBTreePage::TInsertPoint& Point);

    struct TKeptInsertPoint {
        bool Valid = false;
        std::int32_t SessionID = 0;
        std::int32_t RootPageNo = -1;
        std::int32_t ChangeCounter = 0;
        TKVRBTreePage::TInsertPoint Point;
    };
    TKeptInsertPoint FPoint;
    TKVRMemBlock FPointKey;  // the key FPoint was found for (KeySize bytes)

    TKVRRecordKeyRef FKeyRef;
    TKVRMemBlock FKey;  // scratch key of KeySize bytes
    TKVRMemBlock FFullKeyA, FFullKeyB;  // scratch full keys of CompareRecordKeys
};

// The factory of TKVRBaseIndexManager's default index objects.
std::unique_ptr<TKVRIndex> CreateBTreeRecordIndex(TKVRBaseIndexManager& Manager);
