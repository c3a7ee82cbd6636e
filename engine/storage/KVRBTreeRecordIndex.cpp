#include "engine/storage/KVRBTreeRecordIndex.h"

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBTree.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"

namespace {

[[noreturn]] void NotBuilt() { throw EKVRException(errNotImplementedYet, "Not implemented yet"); }

}  // namespace

TKVRBTreeRecordIndex::TKVRBTreeRecordIndex(TKVRBaseIndexManager& Manager) : TKVRIndex(Manager) {}
TKVRBTreeRecordIndex::~TKVRBTreeRecordIndex() = default;

void TKVRBTreeRecordIndex::CreateIndex(TKVRCursor* Cursor, TKVRIndexDef& IndexDef) {
    TKVRIndex::CreateIndex(Cursor, IndexDef);
    NotBuilt();
}
void TKVRBTreeRecordIndex::DropIndex(std::int32_t) { NotBuilt(); }
void TKVRBTreeRecordIndex::EmptyIndex(std::int32_t) { NotBuilt(); }
void TKVRBTreeRecordIndex::OpenIndex(const TKVRIndexDef& IndexDef) { TKVRIndex::OpenIndex(IndexDef); }
void TKVRBTreeRecordIndex::RebuildIndex(TKVRCursor*) { NotBuilt(); }
void TKVRBTreeRecordIndex::GetRecord(std::int32_t, TKVRNavigationRequest&, TKVRIndexPositionCache*, std::int32_t) { NotBuilt(); }
void TKVRBTreeRecordIndex::GetNearestRecord(std::int32_t, TKVRNavigationRequest&, TKVRIndexPositionCache*, std::int32_t) {
    NotBuilt();
}
std::unique_ptr<TKVRKeyPath> TKVRBTreeRecordIndex::CreatePosition() { return std::make_unique<TKVRKeyPath>(); }
void TKVRBTreeRecordIndex::FreePosition(std::unique_ptr<TKVRKeyPath>& Position) { Position.reset(); }
bool TKVRBTreeRecordIndex::FindRecordPosition(std::int32_t, const TKVRRecordID&, const std::uint8_t*, TKVRKeyPath&) {
    NotBuilt();
}
int TKVRBTreeRecordIndex::ComparePositions(const TKVRKeyPath*, const TKVRKeyPath*) { NotBuilt(); }
std::int64_t TKVRBTreeRecordIndex::GetRecNo(std::int32_t, const TKVRRecordID&, const std::uint8_t*) { NotBuilt(); }
void TKVRBTreeRecordIndex::GetRecordIDByRecNo(std::int32_t, TKVRRecordID&, std::int64_t) { NotBuilt(); }
void TKVRBTreeRecordIndex::RemoveDuplicates(std::int32_t, TKVRRecordBitmap*, std::int32_t) { NotBuilt(); }
std::unique_ptr<TKVRScanPosition> TKVRBTreeRecordIndex::CreateScanPosition() { return std::make_unique<TKVRScanPosition>(); }
void TKVRBTreeRecordIndex::FreeScanPosition(std::unique_ptr<TKVRScanPosition>& Position) { Position.reset(); }
bool TKVRBTreeRecordIndex::ScanNext(std::int32_t, bool, bool, const TKVRScanSearchCondition*, const TKVRScanSearchCondition*,
                                    const std::uint8_t*, TKVRRecordID&, TKVRScanPosition*) {
    NotBuilt();
}
int TKVRBTreeRecordIndex::CompareRecordKeys(const std::uint8_t*, const std::uint8_t*, std::int32_t) { NotBuilt(); }
int TKVRBTreeRecordIndex::CompareConditionKinds(const TKVRScanSearchCondition&, const TKVRScanSearchCondition&) { NotBuilt(); }
std::int64_t TKVRBTreeRecordIndex::EstimateRangeCount(std::int32_t, const TKVRScanSearchCondition&,
                                                      const TKVRScanSearchCondition&, std::int64_t) {
    NotBuilt();
}
bool TKVRBTreeRecordIndex::IsKeyUnique(std::int32_t, const std::uint8_t*) { NotBuilt(); }
bool TKVRBTreeRecordIndex::CheckUniqueOnUpdate(std::int32_t, const std::uint8_t*, const std::uint8_t*) { NotBuilt(); }
void TKVRBTreeRecordIndex::InsertRecordKey(TKVRCursor&) { NotBuilt(); }
void TKVRBTreeRecordIndex::DeleteRecordKey(TKVRCursor&) { NotBuilt(); }
void TKVRBTreeRecordIndex::UpdateRecordKey(TKVRCursor&, bool) { NotBuilt(); }
std::int32_t TKVRBTreeRecordIndex::GetMaxEntriesPerPage() { NotBuilt(); }
void TKVRBTreeRecordIndex::GetRecordIDAtPath(std::int32_t, const TKVRKeyPath&, TKVRRecordID&) { NotBuilt(); }
void TKVRBTreeRecordIndex::InsertKey(std::int32_t, const std::uint8_t*, const TKVRRecordID&) { NotBuilt(); }
void TKVRBTreeRecordIndex::DeleteKey(std::int32_t, const std::uint8_t*, const TKVRRecordID&, std::int32_t) { NotBuilt(); }
void TKVRBTreeRecordIndex::CheckIntegrity(std::int32_t) { NotBuilt(); }

std::unique_ptr<TKVRIndex> CreateBTreeRecordIndex(TKVRBaseIndexManager& Manager) {
    return std::make_unique<TKVRBTreeRecordIndex>(Manager);
}
