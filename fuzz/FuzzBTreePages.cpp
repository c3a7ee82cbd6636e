// libFuzzer target: B-tree operations on page images taken from the input. Every failure must be an
// EKVRException, every lent page must be back when an operation returns (failed or not), and a path an
// operation answers must lead to an entry. When the input's tree passes CheckIntegrity and its key has no
// prefix column, every operation that succeeds must keep it passing, an inserted entry must be found and a
// deleted one must be gone.
//
// Input:
//   byte 0     layout: bit 0 table-index key (else page-number key), bits 1-2 the table-index key's columns
//              (see TFuzzTable), bit 3 pages with the 40-byte page header (else none)
//   byte 1     S, the length of the script
//   S bytes    the script: operations, one byte each and the bytes of their keys (see RunScript)
//   the rest   page images of 256 bytes (a short last one zero-filled), at most 16; page 0 is the root
// Each operation runs under a TKVRPageOperation that commits it or, when it raises, undoes it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/KVRBTree.h"
#include "tests/storage/FakePageStore.h"

namespace {

constexpr std::uint16_t FuzzPageSize = 256;
constexpr std::size_t MaxPages = 16;
constexpr std::int32_t SessionID = 1;

[[noreturn]] void Finding(const char* What) {
    std::fprintf(stderr, "FuzzBTreePages: %s\n", What);
    std::abort();
}

// ---- keys ----

// The table a table-index key reads: its field definitions, and records made from their record ids.
class TFuzzTable : public IKVRIndexKeySource {
public:
    // Four layouts: LARGEINT; STRING(12) prefix 4 case-insensitive + INTEGER descending; WIDESTRING(5)
    // prefix 5 (kept 4) + BYTES(6) prefix 3; FLOAT descending + STRING(3) whole.
    explicit TFuzzTable(int Layout) {
        switch (Layout) {
            case 0: Add("K", dtLargeInt, 0, 0, false, false); break;
            case 1:
                Add("S", dtString, 12, 4, false, true);
                Add("I", dtInteger, 0, 0, true, false);
                break;
            case 2:
                Add("W", dtWideString, 5, 5, false, false);
                Add("B", dtBytes, 6, 3, false, false);
                break;
            default:
                Add("D", dtDouble, 0, 0, true, false);
                Add("C", dtString, 3, 20, false, false);
                break;
        }
        FFields.RecalculateOffsets();
    }

    const TKVRFieldDefs* GetIndexFieldDefs() const override { return &FFields; }
    // Record {P, S} holds the values MakeRecord makes of P's four bytes; slot 0xFFFF cannot be read.
    bool ReadIndexRecord(std::int32_t, const TKVRRecordID& RecordID, std::uint8_t* Record) override {
        if (RecordID.SlotNo == 0xFFFF) return false;
        std::uint8_t Seed[4];
        StoreLE32(Seed, std::uint32_t(RecordID.PageNo));
        MakeRecord(Seed, Record);
        return true;
    }

    const TKVRIndexDef& IndexDef() const { return FIndex; }
    std::int32_t RecordSize() const { return FFields.GetMemoryRecordSize(); }

    // A memory record from four seed bytes: byte 0's low bits are the NULL flags, bytes 1-3 the values.
    // Texts are short, zero-terminated, of four letters in either case, so equal prefixes are common.
    void MakeRecord(const std::uint8_t* Seed, std::uint8_t* Record) const {
        std::memset(Record, 0, std::size_t(RecordSize()));
        for (std::int32_t I = 0; I < FFields.GetCount(); ++I) {
            const TKVRFieldDef& F = FFields.GetFieldDef(I);
            if ((Seed[0] & 0x80) && (Seed[0] & (1u << I))) {
                Record[I / 8] |= std::uint8_t(1u << (I % 8));
                continue;
            }
            std::uint8_t* V = Record + F.MemoryOffset;
            const std::int16_t Small = std::int16_t(Seed[1] | (Seed[2] << 8));
            switch (F.StorageType) {
                case stLargeInt: {
                    const std::int64_t X = std::int64_t(Small) << (Seed[3] % 49);
                    std::memcpy(V, &X, sizeof X);
                    break;
                }
                case stInteger: {
                    const std::int32_t X = Small;
                    std::memcpy(V, &X, sizeof X);
                    break;
                }
                case stDouble: {
                    double X = double(Small) / double((Seed[3] & 0x7F) | 1);
                    if (Seed[3] == 0xFF) std::memset(&X, Seed[1], sizeof X);  // NaNs and infinities too
                    std::memcpy(V, &X, sizeof X);
                    break;
                }
                case stBytes:
                    for (std::int32_t B = 0; B < F.MemoryDataSize; ++B) V[B] = std::uint8_t(Seed[1 + B % 3] >> (B % 4));
                    break;
                default: {  // texts
                    const bool Wide = IsWideStringStorageType(F.StorageType);
                    const std::int32_t Chars = (F.MemoryDataSize / (Wide ? 2 : 1)) - 1;
                    const std::int32_t Length = Seed[3] % (Chars + 1);
                    for (std::int32_t C = 0; C < Length; ++C) {
                        const std::uint8_t Letter =
                            std::uint8_t(((Seed[1] >> (2 * (C % 4))) & 3) + ((Seed[2] >> (C % 8)) & 1 ? 'A' : 'a'));
                        V[Wide ? 2 * C : C] = Letter;
                    }
                    break;
                }
            }
        }
    }

private:
    void Add(const char* Name, TKVRDataType Type, std::int32_t Size, std::int32_t MaxIndexed, bool Descending,
             bool CaseInsensitive) {
        TKVRFieldDef& F = FFields.AddFieldDef();
        F.SetName(Name);
        F.SetFieldType(Type, Size);
        const std::int32_t I = FIndex.GetColumnCount();
        FIndex.SetColumnCount(I + 1);
        TKVRIndexColumn& C = FIndex.GetColumn(I);
        C.SetFieldName(Name);
        C.MaxIndexedSize = MaxIndexed;
        C.Descending = Descending ? 0xFF : 0;
        C.CaseInsensitive = CaseInsensitive ? 0xFF : 0;
    }

    TKVRFieldDefs FFields;
    TKVRIndexDef FIndex;
};

// The key reference of one run and how a key and a value are made from script bytes.
class TFuzzKeys {
public:
    explicit TFuzzKeys(std::uint8_t Layout) {
        if (!(Layout & 1)) {
            FKeyRef = std::make_unique<TKVRPageKeyRef>();
            return;
        }
        FTable = std::make_unique<TFuzzTable>((Layout >> 1) & 3);
        auto Record = std::make_unique<TKVRRecordKeyRef>();
        Record->SetIndexDef(FTable->IndexDef(), FTable.get());
        FRecordKeyRef = Record.get();
        FKeyRef = std::move(Record);
        FRecord.resize(std::size_t(FTable->RecordSize()));
    }

    TKVRBTreeKeyRef& KeyRef() const { return *FKeyRef; }
    // Bytes of script one key and its value take.
    static constexpr std::size_t MaterialSize = 6;
    // Key and value from MaterialSize bytes. A table-index key is made from a record (which stays the
    // key reference's current record); its record id is {the seed's first four bytes, bytes 4-5}.
    void Make(const std::uint8_t* M, std::uint8_t* Key, std::uint8_t* Value) {
        if (!FRecordKeyRef) {
            std::memcpy(Key, M, 4);
            std::memcpy(Value, M + 4, 2);
            return;
        }
        FTable->MakeRecord(M, FRecord.data());
        FRecordKeyRef->MakeKey(FRecord.data(), Key);
        std::memcpy(Value, M, 6);
    }
    // The key of the I-th of a run of ascending keys (page-number keys; table-index keys repeat).
    void MakeNth(const std::uint8_t* M, std::int32_t I, std::uint8_t* Key, std::uint8_t* Value) {
        std::uint8_t Shifted[MaterialSize];
        std::memcpy(Shifted, M, MaterialSize);
        StoreLE32(Shifted, LoadLE32(M) + std::uint32_t(I) * (1u + M[5] % 8));
        if (FRecordKeyRef) Shifted[1] = std::uint8_t(M[1] + I);
        Make(Shifted, Key, Value);
    }
    bool HasPrefixColumns() const { return FKeyRef->HasPrefixColumns(); }

private:
    std::unique_ptr<TFuzzTable> FTable;
    std::unique_ptr<TKVRBTreeKeyRef> FKeyRef;
    TKVRRecordKeyRef* FRecordKeyRef = nullptr;
    std::vector<std::uint8_t> FRecord;
};

// ---- the run ----

class TRun {
public:
    TRun(std::uint8_t Layout, const std::uint8_t* Pages, std::size_t Size)
        : FStore(FuzzPageSize, (Layout & 8) ? TKVRPageHeader::Size : 0, 64), FKeys(Layout) {
        FStore.SetSkipPageTypeCheck(true);
        const std::size_t Count = std::min(MaxPages, (Size + FuzzPageSize - 1) / FuzzPageSize);
        for (std::size_t I = 0; I < Count; ++I) {
            std::vector<std::uint8_t>& Image = FStore.Images[std::int32_t(I)];
            Image.assign(FuzzPageSize, 0);
            std::memcpy(Image.data(), Pages + I * FuzzPageSize, std::min<std::size_t>(FuzzPageSize, Size - I * FuzzPageSize));
        }
        FStore.NextNumber = std::int32_t(Count);
        FKey.resize(std::size_t(KeyRef().KeySize));
        FValue.resize(8);
    }

    TKVRBTreeKeyRef& KeyRef() const { return FKeys.KeyRef(); }

    // The tree is known sound while it passes CheckIntegrity and its order needs no record reads.
    void CheckInitialTree() {
        FSound = !FKeys.HasPrefixColumns() && Guarded([&](TKVRBTreePage& Root) {
            TKVRKeyPath Path;
            Root.CheckIntegrity(SessionID, Path);
        });
    }

    // Operations, by the low three bits of their byte (bits 3-7 are the operation's own):
    //   0 Insert, 1 Delete, 2 FindExact of a key and value; 3 Find (bit 3 backward, bits 4-6 operator,
    //   operator 6 and 7 a nil key); 4 delete the first (bit 3: last) entry, repeated bits 4-7 + 1 times;
    //   5 First, Last, FirstKey and LastKey; 6 CheckIntegrity; 7 a run of (next byte mod 64) + 1
    //   ascending inserts.
    void RunScript(const std::uint8_t* Script, std::size_t Size) {
        std::size_t At = 0;
        auto Material = [&](std::size_t Extra) -> const std::uint8_t* {
            if (At + 1 + Extra + TFuzzKeys::MaterialSize > Size) return nullptr;
            return Script + At + 1 + Extra;
        };
        while (At < Size) {
            const std::uint8_t Op = Script[At];
            std::size_t Used = 1;
            switch (Op & 7) {
                case 0:
                case 1:
                case 2:
                    if (const std::uint8_t* M = Material(0)) {
                        FKeys.Make(M, FKey.data(), FValue.data());
                        KeyValueOp(Op & 7);
                        Used += TFuzzKeys::MaterialSize;
                    }
                    break;
                case 3:
                    if (const std::uint8_t* M = Material(0)) {
                        FKeys.Make(M, FKey.data(), FValue.data());
                        const int Operator = (Op >> 4) & 7;
                        FindOp(!(Op & 8), TKVRScanOperator(Operator % 6), Operator >= 6);
                        Used += TFuzzKeys::MaterialSize;
                    }
                    break;
                case 4:
                    for (int I = 0; I <= (Op >> 4); ++I)
                        if (!DeleteEndOp(!(Op & 8))) break;
                    break;
                case 5:
                    EndKeysOp();
                    break;
                case 6:
                    Guarded([&](TKVRBTreePage& Root) {
                        TKVRKeyPath Path;
                        Root.CheckIntegrity(SessionID, Path);
                    });
                    break;
                default:
                    if (const std::uint8_t* M = Material(1)) {
                        const std::int32_t Count = Script[At + 1] % 64 + 1;
                        for (std::int32_t I = 0; I < Count; ++I) {
                            FKeys.MakeNth(M, I, FKey.data(), FValue.data());
                            KeyValueOp(0);
                        }
                        Used += 1 + TFuzzKeys::MaterialSize;
                    }
                    break;
            }
            At += Used;
        }
        Guarded([&](TKVRBTreePage&) {}, true);
    }

private:
    // Runs Work on the root page under one page operation; False when it raised an EKVRException. The
    // operation's pages must all be back, whatever happened. With Close, the store is closed after the
    // commit, which it refuses while a page is lent or a change is left.
    template <typename TWork>
    bool Guarded(TWork&& Work, bool Close = false) {
        bool Done = false;
        try {
            TKVRPageOperation Operation(FStore, SessionID);
            {
                TKVRBTreePage Root = TKVRBTreePage::GetPage(FStore, KeyRef(), SessionID, 0);
                Work(Root);
                Root.PutPage();
            }
            Operation.Commit();
            if (Close) FStore.Close();
            Done = true;
        } catch (const EKVRException&) {
        }
        if (FStore.LentPageCount() != 0) Finding("a page is still lent after an operation");
        if (FSound && !Done) Finding("an operation raised on a tree that passes CheckIntegrity");
        return Done;
    }

    // Whether the tree holds (FKey, FValue): 1 or 0, or -1 when the search raised.
    int Holds() {
        bool Found = false;
        const bool Done = Guarded([&](TKVRBTreePage& Root) {
            TKVRKeyPath Path;
            Found = Root.FindExact(SessionID, FKey.data(), Path, FValue.data());
            if (Found) CheckPathLeadsToEntry(Path);
        });
        return Done ? int(Found) : -1;
    }

    void KeyValueOp(int Kind) {
        // Callers never insert an entry twice: a table index holds each record once.
        if (Kind == 0 && FSound && Holds() != 0) return;
        bool Result = false;
        const bool Done = Guarded([&](TKVRBTreePage& Root) {
            TKVRKeyPath Path;
            switch (Kind) {
                case 0: Root.Insert(SessionID, FKey.data(), Path, FValue.data()); break;
                case 1: Result = Root.Delete(SessionID, FKey.data(), Path, FValue.data()); break;
                default:
                    Result = Root.FindExact(SessionID, FKey.data(), Path, FValue.data());
                    if (Result) CheckPathLeadsToEntry(Path);
                    break;
            }
        });
        if (!FSound || !Done || Kind == 2) return;
        CheckStillSound();
        // An inserted entry is there; a deleted one is gone (a sound tree holds each entry once).
        if (Kind == 0 && Holds() != 1) Finding("an inserted entry is not found");
        if (Kind == 1 && Result && Holds() != 0) Finding("a deleted entry is still found");
    }

    void FindOp(bool Forward, TKVRScanOperator Operator, bool NilKey) {
        Guarded([&](TKVRBTreePage& Root) {
            TKVRKeyPath Path;
            if (Root.Find(SessionID, Forward, Path, Operator, NilKey ? nullptr : FKey.data())) CheckPathLeadsToEntry(Path);
        });
    }

    // Deletes the first or last entry through the key and value its path leads to.
    bool DeleteEndOp(bool First) {
        bool Found = false;
        bool Deleted = false;
        const bool Done = Guarded([&](TKVRBTreePage& Root) {
            TKVRKeyPath Path;
            Found = First ? Root.First(SessionID, Path) : Root.Last(SessionID, Path);
            if (!Found) return;
            CheckPathLeadsToEntry(Path);
            {
                const TKVRKeyPathLevel& Leaf = Path.Levels[Path.Count - 1];
                TKVRBTreePage Page = Root.GetPage(SessionID, Leaf.PageNo);
                std::memcpy(FKey.data(), Page.GetEntryPtr(Leaf.EntryNo), FKey.size());
                std::memcpy(FValue.data(), Page.GetValuePtr(Leaf.EntryNo), std::size_t(KeyRef().ValueSize));
                Page.PutPage();
            }
            Path.Clear();
            Deleted = Root.Delete(SessionID, FKey.data(), Path, FValue.data());
        });
        if (FSound && Done && Found && !Deleted) Finding("the first or last entry could not be deleted");
        if (FSound && Done && Found) CheckStillSound();
        return Done && Found;
    }

    // FirstKey and LastKey give the keys First and Last lead to (both raise 20025 on a tree without entries,
    // which is left alone).
    void EndKeysOp() {
        Guarded([&](TKVRBTreePage& Root) {
            TKVRKeyPath Path;
            if (!Root.First(SessionID, Path)) return;
            std::vector<std::uint8_t> Key(FKey.size());
            for (const bool First : {true, false}) {
                if (!First) {
                    Path.Clear();
                    if (!Root.Last(SessionID, Path)) Finding("Last found nothing where First found an entry");
                }
                CheckPathLeadsToEntry(Path);
                const TKVRKeyPathLevel& Leaf = Path.Levels[Path.Count - 1];
                TKVRBTreePage Page = Root.GetPage(SessionID, Leaf.PageNo);
                First ? Root.FirstKey(SessionID, Key.data()) : Root.LastKey(SessionID, Key.data());
                if (std::memcmp(Key.data(), Page.GetEntryPtr(Leaf.EntryNo), Key.size()) != 0)
                    Finding(First ? "FirstKey differs from the key First leads to" : "LastKey differs from the key Last leads to");
                Page.PutPage();
            }
        });
    }

    // A path an operation answered ends on a leaf, at one of its entries.
    void CheckPathLeadsToEntry(const TKVRKeyPath& Path) {
        if (Path.Count < 1 || Path.Count > TKVRKeyPath::MaxLevels) Finding("an answered path is empty");
        const TKVRKeyPathLevel& Leaf = Path.Levels[Path.Count - 1];
        TKVRBTreePage Page = TKVRBTreePage::GetPage(FStore, KeyRef(), SessionID, Leaf.PageNo);
        if (!Page.IsLeaf() || Leaf.EntryNo < 0 || Leaf.EntryNo >= Page.GetEntryCount())
            Finding("an answered path does not end at a leaf entry");
        Page.PutPage();
    }

    void CheckStillSound() {
        const bool Sound = Guarded([&](TKVRBTreePage& Root) {
            TKVRKeyPath Path;
            Root.CheckIntegrity(SessionID, Path);
        });
        if (!Sound) Finding("an operation that succeeded left a sound tree failing CheckIntegrity");
    }

    TFakePageStore FStore;
    TFuzzKeys FKeys;
    std::vector<std::uint8_t> FKey, FValue;
    bool FSound = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 2) return 0;
    const std::uint8_t Layout = Data[0];
    const std::size_t ScriptSize = std::min<std::size_t>(Data[1], Size - 2);
    const std::uint8_t* Script = Data + 2;
    const std::uint8_t* Pages = Script + ScriptSize;
    const std::size_t PagesSize = Size - 2 - ScriptSize;
    if (PagesSize == 0) return 0;
    TRun Run(Layout, Pages, PagesSize);
    Run.CheckInitialTree();
    Run.RunScript(Script, ScriptSize);
    return 0;
}
