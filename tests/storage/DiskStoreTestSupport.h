#pragma once
// Helpers of the disk store tests: one disk table driven the way its table object drives it, without one.
//
// TDiskTable holds a page manager over the database file and the record and BLOB managers of one table.
// What the table object keeps outside its pages travels in TTableState: the two map roots (the table's
// metadata, as the managers' SaveToStream write them) and the record manager's table-state header. A
// table is reopened from it, and brought back to it after a rollback.
//
// BLOB values go in and come out as the table object moves them: written through a local BLOB stream
// (bomWrite) over a compressed BLOB stream over a temporary stream, described by the field's algorithm,
// level and block size; read back by copying the stored bytes into a temporary stream and reading them
// whole through a compressed BLOB stream built from the counts the store hands back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRLocalBLOBStream.h"
#include "engine/storage/disk/KVRDiskBlobs.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRRecordPages.h"

namespace diskstoretest {

// The session the tests work in.
constexpr std::int32_t Session = 0;

// What a table keeps outside its pages between a close and the next open.
struct TTableState {
    std::string Roots;  // record map root, then BLOB map root: i32 each, as SaveToStream writes them
    std::uint8_t Header[TKVRDiskRecordManager::HeaderSize] = {};
};

// Records and Blobs become new managers of table TableID over Pages, laid out for Defs (all outlive them).
inline void MakeTableManagers(TKVRDiskPageManager& Pages, std::int32_t TableID, const TKVRFieldDefs& Defs,
                              std::unique_ptr<TKVRDiskRecordManager>& Records,
                              std::unique_ptr<TKVRDiskBlobManager>& Blobs) {
    Blobs.reset();
    Records = std::make_unique<TKVRDiskRecordManager>(Pages, TableID, Defs);
    Records->SetRecordLayout(Defs.GetMemoryRecordSize(), Defs.GetDiskRecordSize(), Defs.GetCount());
    Blobs = std::make_unique<TKVRDiskBlobManager>(Pages, *Records, Defs);
}

class TDiskTable {
public:
    static constexpr std::int32_t TableID = 7;
    static constexpr std::uint16_t PageSize = 4096;

    // Over the table's fields, which outlive it.
    explicit TDiskTable(const TKVRFieldDefs& Defs) : FDefs(Defs) {}
    ~TDiskTable() { Drop(); }
    TDiskTable(const TDiskTable&) = delete;
    TDiskTable& operator=(const TDiskTable&) = delete;

    TKVRDiskPageManager& Pages() { return *FPages; }
    TKVRDiskRecordManager& Records() { return *FRecords; }
    TKVRDiskBlobManager& Blobs() { return *FBlobs; }
    const TKVRFieldDefs& Defs() const { return FDefs; }
    bool IsOpen() const { return FPages != nullptr; }

    // When not 0, the page manager's bounds on idle cached pages and on a session's changed pages kept
    // in memory, set at every create and open: small bounds make pages leave memory and come back.
    std::int32_t MaxCachedPages = 0;
    std::int32_t MaxResidentChanges = 0;

    // A new file holding the table's empty maps, committed; the table stays open.
    void Create(const std::string& FileName, const TKVRPassword& Password) {
        FPages = std::make_unique<TKVRDiskPageManager>();
        FPages->CreateFile(FileName, Password, 8, PageSize);
        MakeManagers();
        FRecords->CreateStorage();
        FBlobs->CreateStorage();
        FPages->ApplyChanges(KVRSystemSessionID);
    }

    // Opens the file (shared with other handles when Shared) and the table as State left it; answers
    // whether the file asks for a repair.
    bool Open(const std::string& FileName, const TKVRPassword& Password, const TTableState& State, bool Shared = false) {
        FPages = std::make_unique<TKVRDiskPageManager>();
        TKVRPassword Given = Password;
        bool MultiUser = Shared, NeedsRepair = false, ReadOnly = false;
        FPages->OpenFile(FileName, Given, MultiUser, false, NeedsRepair, ReadOnly);
        MakeManagers();
        Restore(State);
        return NeedsRepair;
    }

    // The maps' roots and the table-state header as they are now.
    TTableState State() const {
        TKVRMemoryStream Out;
        FRecords->SaveToStream(Out);
        FBlobs->SaveToStream(Out);
        TTableState S;
        S.Roots.assign(reinterpret_cast<const char*>(Out.Memory()), static_cast<std::size_t>(Out.GetSize()));
        std::int32_t Offset = 0;
        FRecords->SaveHeader(S.Header, TKVRDiskRecordManager::HeaderSize, Offset);
        return S;
    }

    // Back to State: what the table object reloads after its changes were rolled back.
    void Restore(const TTableState& State) {
        TKVRMemoryStream In;
        In.Write(State.Roots.data(), static_cast<std::int32_t>(State.Roots.size()));
        In.SetPosition(0);
        FRecords->LoadFromStream(In);
        FBlobs->LoadFromStream(In);
        std::int32_t Offset = 0;
        FRecords->LoadHeader(State.Header, TKVRDiskRecordManager::HeaderSize, Offset);
    }

    // Closes the file after the checks the table object makes at close; answers the state to reopen from.
    TTableState Close() {
        const TTableState S = State();
        FBlobs->CheckCacheReleased();
        FPages->CloseFile();
        Drop();
        return S;
    }

private:
    void MakeManagers() {
        if (MaxCachedPages > 0) FPages->SetMaxCachedPages(MaxCachedPages);
        if (MaxResidentChanges > 0) FPages->SetMaxResidentChanges(MaxResidentChanges);
        MakeTableManagers(*FPages, TableID, FDefs, FRecords, FBlobs);
    }
    void Drop() {
        FBlobs.reset();
        FRecords.reset();
        FPages.reset();
    }

    const TKVRFieldDefs& FDefs;
    std::unique_ptr<TKVRDiskPageManager> FPages;
    std::unique_ptr<TKVRDiskRecordManager> FRecords;
    std::unique_ptr<TKVRDiskBlobManager> FBlobs;
};

// The descriptor of a field's compressed BLOB stream, with the counts of its stored value.
inline TKVRCompressedBLOBDescriptor DescriptorOf(const TKVRFieldDef& Field, std::int64_t BlockCount = 0,
                                                 std::int64_t UncompressedSize = 0) {
    TKVRCompressedBLOBDescriptor D;
    D.BlockSize = Field.BlobBlockSize;
    D.BlockCount = BlockCount;
    D.UncompressedSize = UncompressedSize;
    D.StartPosition = 0;
    D.CompressionAlgorithm = Field.BlobCompressionAlgorithm;
    D.CompressionMode = Field.BlobCompressionMode;
    return D;
}

// Makes Value the field's new, not yet stored, value of Record. An empty value is written as a
// truncation to 0, which leaves the field NULL.
inline void WriteBlobValue(TKVRDiskBlobManager& Blobs, const TKVRFieldDefs& Defs, std::int32_t FieldNo,
                           std::uint8_t* Record, std::string_view Value) {
    auto Base = std::make_unique<TKVRTemporaryStream>();
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, true, DescriptorOf(Defs.GetFieldDef(FieldNo)));
    TKVRLocalBLOBStream Stream(std::move(Base), std::move(Compressed), nullptr, bomWrite, FieldNo);
    if (Value.empty()) Stream.SetSize(0);
    for (std::size_t Done = 0; Done < Value.size();) {
        const auto Chunk = static_cast<std::int32_t>(std::min<std::size_t>(Value.size() - Done, 200000));
        ASSERT_EQ(Stream.Write(Value.data() + Done, Chunk), Chunk);
        Done += static_cast<std::size_t>(Chunk);
    }
    Blobs.SetBlobFromStream(Record, FieldNo, Stream);
}

// The field's value in Record, read as the table object reads it; the cached value it loads is freed.
inline std::string ReadBlobValue(TKVRDiskBlobManager& Blobs, const TKVRFieldDefs& Defs, std::int32_t FieldNo,
                                 std::uint8_t* Record) {
    TKVRTemporaryStream Stored;
    std::int64_t BlockCount = 0, UncompressedSize = 0;
    Blobs.ReadBlobToStream(Session, Record, Stored, BlockCount, UncompressedSize, FieldNo);
    Blobs.FreeCachedBlob(Record, FieldNo, true);
    TKVRCompressedBLOBStream Plain(Stored, false, false, DescriptorOf(Defs.GetFieldDef(FieldNo), BlockCount, UncompressedSize));
    std::string Value(static_cast<std::size_t>(Plain.GetSize()), '\0');
    Plain.SetPosition(0);
    for (std::size_t Done = 0; Done < Value.size();) {
        const auto Chunk = static_cast<std::int32_t>(std::min<std::size_t>(Value.size() - Done, 200000));
        const std::int32_t Got = Plain.Read(Value.data() + Done, Chunk);
        if (Got <= 0) {
            ADD_FAILURE() << "field " << FieldNo << ": the value ends at " << Done << " of " << Value.size();
            Value.resize(Done);
            break;
        }
        Done += static_cast<std::size_t>(Got);
    }
    return Value;
}

// Frees every cached BLOB value Record refers to, changed or not.
inline void FreeRecordBlobs(TKVRDiskBlobManager& Blobs, const TKVRFieldDefs& Defs, std::uint8_t* Record) {
    for (std::int32_t I = 0; I < Defs.GetCount(); ++I)
        if (IsBlobStorageType(Defs.GetFieldDef(I).StorageType)) Blobs.FreeCachedBlob(Record, I, true);
}

// Pages below End, map pages left out, that the maps show in use (Used) or free (not Used).
inline std::int64_t CountPages(TKVRDiskPageManager& Pages, std::int32_t End, bool Used) {
    TKVRDatabaseFreeSpaceManager& Maps = *Pages.FreeSpaceManager();
    std::int64_t Count = 0;
    for (std::int32_t P = 0; P < End; ++P)
        if (!Maps.IsMapPage(P) && Maps.IsPageUsed(P) == Used) ++Count;
    return Count;
}

// Pages of the file in use by its content: set in the maps, neither map pages nor numbers the page
// manager holds in its pool for later additions.
inline std::int64_t ContentPages(TKVRDiskPageManager& Pages) {
    return CountPages(Pages, Pages.GetHeader().TotalPageCount, true) - static_cast<std::int64_t>(Pages.ReservedPageCount());
}

}  // namespace diskstoretest
