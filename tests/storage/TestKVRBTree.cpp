#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBTree.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRPage.h"
#include "platform/Collation.h"
#include "tests/storage/BTreeTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/FakePageStore.h"

namespace {

using namespace btreetest;
using disktest::CodeOf;

constexpr std::int32_t S = 1;  // the session every test works in
constexpr std::int32_t PageHeader = 40;

int Sign(std::int64_t A, std::int64_t B) { return A < B ? -1 : (B < A ? 1 : 0); }

// ---- a tree driven from its root --------------------------------------------------------------------------

// One tree of a store, driven through its root page as the table layer does: every operation lends the
// root, runs from it and gives it back.
class TTree {
public:
    TTree(TFakePageStore& Store, TKVRBTreeKeyRef& KeyRef, TStoredCompare Compare)
        : FStore(Store), FKeyRef(KeyRef), FCompare(std::move(Compare)) {}

    TFakePageStore& Store() const { return FStore; }
    std::int32_t RootNo = -1;

    // A new empty tree, committed.
    void Create() {
        TKVRBTreePage Root = TKVRBTreePage::NewPage(FStore, FKeyRef, S);
        Root.InitRoot();
        RootNo = Root.GetPageNo();
        Root.PutPage();
        FStore.ApplyChanges(S);
    }
    TKVRBTreePage Root() const { return TKVRBTreePage::GetPage(FStore, FKeyRef, S, RootNo); }

    void Insert(const std::uint8_t* Key, const std::uint8_t* Value) const {
        TKVRBTreePage Page = Root();
        TKVRKeyPath Path;
        Page.Insert(S, Key, Path, Value);
        Page.PutPage();
    }
    bool Delete(const std::uint8_t* Key, const std::uint8_t* Value) const {
        TKVRBTreePage Page = Root();
        TKVRKeyPath Path;
        const bool Deleted = Page.Delete(S, Key, Path, Value);
        Page.PutPage();
        return Deleted;
    }
    std::int32_t IntegrityCode() const {
        return CodeOf([&] {
            TKVRBTreePage Page = Root();
            TKVRKeyPath Path;
            Page.CheckIntegrity(S, Path);
            Page.PutPage();
        });
    }
    TTreeWalk Walk() const { return WalkTree(FStore, RootNo, FKeyRef.KeySize, FKeyRef.ValueSize, FCompare); }

    // The leaf position an operation's path leads to in Walk: -1 when the operation answers False, -2 when
    // it answers True with a path that is not a descent through the tree.
    template <typename F>
    std::int32_t PositionAfter(const TTreeWalk& Walk, F&& Operation) const {
        TKVRBTreePage Page = Root();
        TKVRKeyPath Path;
        const bool Found = Operation(Page, Path);
        Page.PutPage();
        if (!Found) return -1;
        const std::int32_t P = Walk.PositionOf(Path);
        return P < 0 ? -2 : P;
    }
    std::int32_t Find(const TTreeWalk& Walk, bool Forward, TKVRScanOperator Op, const std::uint8_t* Key) const {
        return PositionAfter(Walk, [&](TKVRBTreePage& P, TKVRKeyPath& Path) { return P.Find(S, Forward, Path, Op, Key); });
    }
    std::int32_t FindExact(const TTreeWalk& Walk, const std::uint8_t* Key, const std::uint8_t* Value) const {
        return PositionAfter(Walk, [&](TKVRBTreePage& P, TKVRKeyPath& Path) { return P.FindExact(S, Key, Path, Value); });
    }

private:
    TFakePageStore& FStore;
    TKVRBTreeKeyRef& FKeyRef;
    TStoredCompare FCompare;
};

// Where Find(Forward, Op) must land among N entries in index order, given the run [Lo, Up) of entries
// equal to the key (Lo: the first entry not below it, Up: the first entry above it); -1 for none.
std::int32_t ExpectedFind(TKVRScanOperator Op, bool Forward, std::int32_t Lo, std::int32_t Up, std::int32_t N) {
    std::int32_t First = 0, Last = N - 1;  // the entries that satisfy Op
    switch (Op) {
        case soEqual: First = Lo, Last = Up - 1; break;
        case soBefore: Last = Lo - 1; break;
        case soAfter: First = Up; break;
        case soBeforeOrEqual: Last = Up - 1; break;
        case soAfterOrEqual: First = Lo; break;
        default: break;
    }
    if (First > Last) return -1;
    return Forward ? First : Last;
}

const char* OperatorName(TKVRScanOperator Op) {
    static const char* const Names[] = {"soNone", "soEqual", "soBefore", "soAfter", "soBeforeOrEqual", "soAfterOrEqual"};
    return Names[Op];
}

constexpr TKVRScanOperator AllOperators[] = {soNone, soEqual, soBefore, soAfter, soBeforeOrEqual, soAfterOrEqual};

// A search key and the run of entries equal to it. Key makes the key right before the search (a record
// key reference settles prefix ties against the record it made the key of last).
struct TQuery {
    std::string Name;
    std::function<const std::uint8_t*()> Key;  // nil key: every entry satisfies every operator
    std::int32_t Lo = 0, Up = 0;
};

std::string FirstDifference(const std::vector<TLeafEntry>& Got, const std::vector<TLeafEntry>& Want) {
    for (std::size_t I = 0; I < std::max(Got.size(), Want.size()); ++I)
        if (I >= Got.size() || I >= Want.size() || !(Got[I] == Want[I]))
            return "entries differ from position " + std::to_string(I) + " (got " + std::to_string(Got.size()) +
                   ", want " + std::to_string(Want.size()) + ")";
    return "";
}

// Find with every operator both ways for every query, on a tree of N entries whose walk is W.
void ExpectFinds(const TTree& Tree, const TTreeWalk& W, std::int32_t N, const std::vector<TQuery>& Queries) {
    for (const TQuery& Q : Queries)
        for (const TKVRScanOperator Op : AllOperators)
            for (const bool Forward : {true, false}) {
                const std::uint8_t* Key = Q.Key ? Q.Key() : nullptr;
                const std::int32_t Want = Key ? ExpectedFind(Op, Forward, Q.Lo, Q.Up, N) : (Forward ? (N ? 0 : -1) : N - 1);
                ASSERT_EQ(Tree.Find(W, Forward, Op, Key), Want)
                    << Q.Name << " " << OperatorName(Op) << (Forward ? " forward" : " backward");
            }
}

// Checks that the committed tree holds exactly Expected (in index order) and answers every search as the
// model does: the engine's own check passes; the walk of the images finds a sound tree whose leaves, read
// both ways, are Expected; the store holds the tree's pages and no other; FindExact finds every entry at
// its place; First and Last; Find with every operator both ways for every query. EntryKey(i) makes the
// key of entry i for FindExact.
void ExpectTreeHolds(const TTree& Tree, const std::vector<TLeafEntry>& Expected,
                     const std::function<const std::uint8_t*(std::size_t)>& EntryKey,
                     const std::vector<TQuery>& Queries, const std::string& Where) {
    SCOPED_TRACE(Where);
    ASSERT_EQ(Tree.IntegrityCode(), 0);
    const TTreeWalk W = Tree.Walk();
    ASSERT_TRUE(W.Problems.empty()) << W.Report();
    ASSERT_EQ(FirstDifference(W.Forward, Expected), "") << "forward";
    ASSERT_EQ(FirstDifference(W.Backward, Expected), "") << "backward";
    ASSERT_EQ(W.Pages.size(), Tree.Store().Images.size()) << "pages outside the tree";
    const std::int32_t N = std::int32_t(Expected.size());
    for (std::int32_t I = 0; I < N; ++I) {
        const std::uint8_t* Key = EntryKey(std::size_t(I));
        ASSERT_EQ(Tree.FindExact(W, Key, Expected[std::size_t(I)].Value.data()), I) << "FindExact of entry " << I;
    }
    EXPECT_EQ(Tree.PositionAfter(W, [](TKVRBTreePage& P, TKVRKeyPath& Path) { return P.First(S, Path); }),
              N > 0 ? 0 : -1);
    EXPECT_EQ(Tree.PositionAfter(W, [](TKVRBTreePage& P, TKVRKeyPath& Path) { return P.Last(S, Path); }), N - 1);
    ExpectFinds(Tree, W, N, Queries);
}

// ---- page-number map trees --------------------------------------------------------------------------------

int ComparePageKeys(const std::uint8_t* A, const std::uint8_t* B) {
    return Sign(std::int32_t(GetLE(A, 4)), std::int32_t(GetLE(B, 4)));
}

TBytes PageKey(std::int32_t PageNo) {
    TBytes K(4);
    PutLE(K.data(), std::uint32_t(PageNo), 4);
    return K;
}
TBytes U16(std::uint16_t V) {
    TBytes B(2);
    PutLE(B.data(), V, 2);
    return B;
}

// A page-map tree and its model: page number -> value.
struct TPageMapTree {
    explicit TPageMapTree(std::uint16_t PageSize, std::uint16_t HeaderSize = PageHeader)
        : Store(PageSize, HeaderSize), Tree(Store, KeyRef, ComparePageKeys) {}

    TFakePageStore Store;
    TKVRPageKeyRef KeyRef;
    TTree Tree;
    std::map<std::int32_t, std::uint16_t> Model;

    void Insert(std::int32_t Key, std::uint16_t Value) {
        Tree.Insert(PageKey(Key).data(), U16(Value).data());
        Model[Key] = Value;
    }
    bool Delete(std::int32_t Key, std::uint16_t Value) {
        const bool Deleted = Tree.Delete(PageKey(Key).data(), U16(Value).data());
        if (Deleted) Model.erase(Key);
        return Deleted;
    }
    std::vector<TLeafEntry> Expected() const {
        std::vector<TLeafEntry> E;
        for (const auto& [K, V] : Model) E.push_back({PageKey(K), U16(V)});
        return E;
    }
    // Queries for Keys, each with its run in the model.
    std::vector<TQuery> Queries(const std::vector<std::int32_t>& Keys) {
        std::vector<TQuery> Q;
        for (const std::int32_t K : Keys) {
            const auto Lo = std::int32_t(std::distance(Model.begin(), Model.lower_bound(K)));
            const auto Up = std::int32_t(std::distance(Model.begin(), Model.upper_bound(K)));
            auto Bytes = std::make_shared<TBytes>(PageKey(K));
            Q.push_back({"key " + std::to_string(K), [Bytes] { return Bytes->data(); }, Lo, Up});
        }
        Q.push_back({"nil key", nullptr, 0, 0});
        return Q;
    }
    void ExpectHolds(const std::vector<std::int32_t>& QueryKeys, const std::string& Where) {
        const std::vector<TLeafEntry> E = Expected();
        ExpectTreeHolds(Tree, E, [&](std::size_t I) { return E[I].Key.data(); }, Queries(QueryKeys), Where);
    }
};

// ---- the mixed record index -------------------------------------------------------------------------------

// The table of the record-key model tests and its index:
//   K INTEGER      ascending
//   P STRING(80)   ascending; a prefix column keeping L bytes, or whole
//   C STRING(6)    ascending, case-insensitive
//   D LARGEINT     descending
// Its stored key, by the key format: K part 5 bytes at 0, P part at 5 (L bytes kept and 2 zero bytes; or
// its 81-byte slot whole, 82 bytes), C part 8 bytes, D part 9 bytes: 65 bytes with L = 40, 104 whole.
struct TMixedLayout {
    std::int32_t PrefixBytes;  // of P a stored key keeps; 0: P whole
    static constexpr int KOff = 0, POff = 5;
    static constexpr std::int32_t PSlot = 81, CSlot = 7;
    int PPart() const { return PrefixBytes ? PrefixBytes + 3 : PSlot + 1; }
    int COff() const { return POff + PPart(); }
    int DOff() const { return COff() + CSlot + 1; }
    int KeySize() const { return DOff() + 9; }
};
// The third keeps 79 bytes: its part is as long as the whole one (82 bytes), yet it is a prefix.
constexpr TMixedLayout PrefixLayout{40}, WholeLayout{0}, LongPrefixLayout{79};

struct TRow {
    std::optional<std::int32_t> K;
    std::optional<std::string> P, C;
    std::optional<std::int64_t> D;
};

template <typename T, typename F>
int NullsFirst(const std::optional<T>& A, const std::optional<T>& B, F&& Compare) {
    if (!A || !B) return Sign(A.has_value(), B.has_value());
    return Compare(*A, *B);
}
int CompareInts(std::int64_t A, std::int64_t B) { return Sign(A, B); }
int CompareCased(const std::string& A, const std::string& B) { return platform::CompareTextA(A, B, false); }
int CompareUncased(const std::string& A, const std::string& B) { return platform::CompareTextA(A, B, true); }

// The order of whole values, column by column: the order of full keys.
int CompareWhole(const TRow& A, const TRow& B) {
    if (const int R = NullsFirst(A.K, B.K, CompareInts)) return R;
    if (const int R = NullsFirst(A.P, B.P, CompareCased)) return R;
    if (const int R = NullsFirst(A.C, B.C, CompareUncased)) return R;
    return -NullsFirst(A.D, B.D, CompareInts);
}

// How a comparison treats two P values whose kept bytes tie (equal, or equal but for accents and case):
// Settle, the whole values decide over every column when both fill the prefix (the records are read);
// Stands, such a tie is 0 (stored keys alone).
// Values that end within the prefix are held whole: equal ones leave the decision to the next columns.
enum class TTie { Settle, Stands };

// The index order of two rows (whole values, or the values a stored key keeps).
int CompareMixed(const TRow& A, const TRow& B, std::int32_t PrefixBytes, TTie Tie) {
    if (const int R = NullsFirst(A.K, B.K, CompareInts)) return R;
    if (A.P && B.P) {
        const std::size_t L = PrefixBytes ? std::size_t(PrefixBytes) : std::string::npos;
        const std::string PA = A.P->substr(0, L), PB = B.P->substr(0, L);
        const int R = CompareCased(PA, PB);
        const bool Filled = PrefixBytes && A.P->size() >= L && B.P->size() >= L;
        // Full prefixes that differ only in accents or case say nothing of their whole values' order.
        if (Filled && (R == 0 || platform::SamePrimaryA(PA, PB))) return Tie == TTie::Settle ? CompareWhole(A, B) : 0;
        if (R) return R;
    } else if (A.P || B.P) {
        return A.P ? 1 : -1;
    }
    if (const int R = NullsFirst(A.C, B.C, CompareUncased)) return R;
    return -NullsFirst(A.D, B.D, CompareInts);
}

TBytes EncodeMixedKey(const TRow& R, const TMixedLayout& L) {
    TBytes K(std::size_t(L.KeySize()), 0);
    if (R.K) PutLE(&K[L.KOff + 1], std::uint32_t(*R.K), 4); else K[L.KOff] = 1;
    if (R.P) std::memcpy(&K[L.POff + 1], R.P->data(), std::min<std::size_t>(R.P->size(), L.PPart() - 1 - (L.PrefixBytes ? 2 : 0)));
    else K[L.POff] = 1;
    if (R.C) std::memcpy(&K[std::size_t(L.COff() + 1)], R.C->data(), R.C->size()); else K[std::size_t(L.COff())] = 1;
    if (R.D) PutLE(&K[std::size_t(L.DOff() + 1)], std::uint64_t(*R.D), 8); else K[std::size_t(L.DOff())] = 1;
    return K;
}

std::string TextAt(const std::uint8_t* P, std::size_t Max) {
    const auto* End = static_cast<const std::uint8_t*>(std::memchr(P, 0, Max));
    return std::string(reinterpret_cast<const char*>(P), End ? std::size_t(End - P) : Max);
}
std::int64_t GetLE64(const std::uint8_t* P) { return std::int64_t(GetLE(P, 4) | (std::uint64_t(GetLE(P + 4, 4)) << 32)); }

// The row a stored key keeps (P cut to the prefix).
TRow DecodeMixedKey(const std::uint8_t* K, const TMixedLayout& L) {
    TRow R;
    if (!K[L.KOff]) R.K = std::int32_t(GetLE(K + L.KOff + 1, 4));
    if (!K[L.POff]) R.P = TextAt(K + L.POff + 1, std::size_t(L.PrefixBytes ? L.PrefixBytes : L.PSlot));
    if (!K[L.COff()]) R.C = TextAt(K + L.COff() + 1, L.CSlot);
    if (!K[L.DOff()]) R.D = GetLE64(K + L.DOff() + 1);
    return R;
}

std::string Describe(const TRow& R) {
    auto Opt = [](const auto& V, auto Show) { return V ? Show(*V) : std::string("NULL"); };
    auto Num = [](auto V) { return std::to_string(V); };
    auto Text = [](const std::string& V) { return "'" + V + "'"; };
    return "(" + Opt(R.K, Num) + ", " + Opt(R.P, Text) + ", " + Opt(R.C, Text) + ", " + Opt(R.D, Num) + ")";
}

// The mixed index over a fake table on a store of PageSize-byte pages, and its model: every record made
// (rows by record id) and the ones the tree holds.
class TMixedIndex {
public:
    TMixedIndex(std::uint16_t PageSize, const TMixedLayout& Layout)
        : Layout(Layout), Store(PageSize, PageHeader), Tree(Store, KeyRef, [Layout](const std::uint8_t* A, const std::uint8_t* B) {
              return CompareMixed(DecodeMixedKey(A, Layout), DecodeMixedKey(B, Layout), Layout.PrefixBytes,
                                  TTie::Stands);
          }) {
        Source.AddField("K", dtInteger, 0);
        Source.AddField("P", dtString, 80);
        Source.AddField("C", dtString, 6);
        Source.AddField("D", dtLargeInt, 0);
        TKVRIndexDef Def;
        Def.SetColumnCount(4);
        const char* Names[] = {"K", "P", "C", "D"};
        for (std::int32_t I = 0; I < 4; ++I) {
            Def.GetColumn(I).SetFieldName(Names[I]);
            Def.GetColumn(I).MaxIndexedSize = I == 1 && Layout.PrefixBytes ? Layout.PrefixBytes : 100;
        }
        Def.GetColumn(2).CaseInsensitive = 0xFF;
        Def.GetColumn(3).Descending = 0xFF;
        KeyRef.SetIndexDef(Def, &Source);
        Tree.Create();
    }

    const TMixedLayout Layout;
    TFakePageStore Store;
    TFakeKeySource Source;
    TKVRRecordKeyRef KeyRef;
    TTree Tree;
    std::map<TKVRRecordID, TRow> Rows;
    std::set<TKVRRecordID> Live;

    int Compare(const TRow& A, const TRow& B) const { return CompareMixed(A, B, Layout.PrefixBytes, TTie::Settle); }
    TBytes Record(const TRow& R) const {
        TBytes Rec(std::size_t(Source.Fields.GetMemoryRecordSize()), 0);
        auto Field = [&](std::int32_t No) { return Rec.data() + Source.Field(No).MemoryOffset; };
        if (R.K) PutLE(Field(0), std::uint32_t(*R.K), 4); else SetBitInBuffer(true, 0, Rec.data());
        if (R.P) std::memcpy(Field(1), R.P->data(), R.P->size()); else SetBitInBuffer(true, 1, Rec.data());
        if (R.C) std::memcpy(Field(2), R.C->data(), R.C->size()); else SetBitInBuffer(true, 2, Rec.data());
        if (R.D) PutLE(Field(3), std::uint64_t(*R.D), 8); else SetBitInBuffer(true, 3, Rec.data());
        return Rec;
    }
    // Stores a record of R under ID in the table (not in the index).
    void AddRecord(const TKVRRecordID& ID, const TRow& R) {
        Rows[ID] = R;
        Source.Records[ID] = Record(R);
    }
    // The stored key of record ID, made by the key reference (which then settles ties against it).
    const std::uint8_t* KeyOf(const TKVRRecordID& ID) {
        FKey.assign(std::size_t(KeyRef.KeySize), 0xCC);
        KeyRef.MakeKey(Source.Records.at(ID).data(), FKey.data());
        return FKey.data();
    }
    void Insert(const TKVRRecordID& ID) {
        const std::uint8_t* Key = KeyOf(ID);
        ASSERT_EQ(TBytes(Key, Key + Layout.KeySize()), EncodeMixedKey(Rows.at(ID), Layout)) << Describe(Rows.at(ID));
        Tree.Insert(Key, StoredRecordID(ID).data());
        Live.insert(ID);
    }
    bool Delete(const TKVRRecordID& ID) {
        const bool Deleted = Tree.Delete(KeyOf(ID), StoredRecordID(ID).data());
        if (Deleted) Live.erase(ID);
        return Deleted;
    }

    // The live records in index order: the model of the leaves.
    std::vector<TKVRRecordID> Sorted() const {
        std::vector<TKVRRecordID> V(Live.begin(), Live.end());
        std::sort(V.begin(), V.end(), [&](const TKVRRecordID& A, const TKVRRecordID& B) {
            const int R = Compare(Rows.at(A), Rows.at(B));
            return R != 0 ? R < 0 : A < B;
        });
        return V;
    }

    // A search for the row of record ID (which need not be in the tree) and its run in Order.
    TQuery Query(const TKVRRecordID& ID, const std::vector<TKVRRecordID>& Order) {
        const TRow& R = Rows.at(ID);
        auto Before = [&](int Bound) {
            return std::partition_point(Order.begin(), Order.end(),
                                        [&](const TKVRRecordID& E) { return Compare(Rows.at(E), R) < Bound; }) -
                   Order.begin();
        };
        return {"row " + Describe(R), [this, ID] { return KeyOf(ID); }, std::int32_t(Before(0)), std::int32_t(Before(1))};
    }

    // Checks the committed tree against the model, searching for every KeyStep-th key it holds and for the
    // rows of Probes.
    void ExpectHolds(const std::vector<TKVRRecordID>& Probes, const std::string& Where, std::size_t KeyStep = 1) {
        const std::vector<TKVRRecordID> Order = Sorted();
        std::vector<TLeafEntry> Expected;
        for (const TKVRRecordID& ID : Order) Expected.push_back({EncodeMixedKey(Rows.at(ID), Layout), StoredRecordID(ID)});
        std::vector<TQuery> Queries;
        for (std::size_t I = 0, Keys = 0; I < Order.size(); ++I)
            if ((I == 0 || Compare(Rows.at(Order[I - 1]), Rows.at(Order[I])) != 0) && Keys++ % KeyStep == 0)
                Queries.push_back(Query(Order[I], Order));
        for (const TKVRRecordID& ID : Probes) Queries.push_back(Query(ID, Order));
        Queries.push_back({"nil key", nullptr, 0, 0});
        ExpectTreeHolds(Tree, Expected, [&](std::size_t I) { return KeyOf(Order[I]); }, Queries, Where);
    }

private:
    TBytes FKey;
};

// Rows drawn from small domains, so that keys repeat, tie on the prefix and differ only in case: K with
// NULLs; P NULL, short (not filling the prefix), one byte short of a head, or one of three heads as long
// as the prefix (40 bytes for a whole P; two differ only in case) with a tail of up to 10 characters as
// the 80-character field allows; C in mixed case (é and É are one letter ignoring case); D with NULLs and
// the extremes.
TRow RandomRow(std::mt19937& G, std::int32_t PrefixBytes) {
    auto Pick = [&](std::size_t N) { return std::size_t(G() % N); };
    const std::size_t H = PrefixBytes ? std::size_t(PrefixBytes) : 40, Longest = std::min<std::size_t>(10, 80 - H);
    const std::string Heads[] = {"Head" + std::string(H - 4, 'm'), "head" + std::string(H - 4, 'm'),
                                 "Head" + std::string(H - 5, 'm') + "n"};
    static const std::string Letters = "aAbBzZ-9";
    auto Tail = [&](std::size_t N) {
        std::string T;
        for (std::size_t I = 0; I < N; ++I) T += Letters[Pick(Letters.size())];
        return T;
    };
    TRow R;
    if (Pick(10) != 0) R.K = std::int32_t(Pick(4)) - 1;
    switch (Pick(10)) {
        case 0: break;
        case 1: R.P = Tail(Pick(13)); break;
        case 2: R.P = Heads[0].substr(0, H - 1); break;
        default: R.P = Heads[Pick(3)] + Tail(Pick(Longest + 1)); break;
    }
    static const char* const Cs[] = {"", "ab", "AB", "aB", "abc", "ABC", "b", "\xE9", "\xC9"};
    R.C = Cs[Pick(9)];
    static const std::int64_t Ds[] = {std::numeric_limits<std::int64_t>::min(), -2, 0, 7,
                                      std::numeric_limits<std::int64_t>::max()};
    if (Pick(8) != 0) R.D = Ds[Pick(5)];
    return R;
}

// A record id not used yet: page numbers from -3 (signed order) and slots over the whole u16 range
// (unsigned order).
template <typename TUsed>
TKVRRecordID NewRecordID(std::mt19937& G, const TUsed& Used) {
    for (;;) {
        const TKVRRecordID ID{std::int32_t(G() % 40) - 3, std::uint16_t(G() % 65536)};
        if (!Used.count(ID)) return ID;
    }
}

struct TModelRun {
    std::uint32_t Seed;
    std::uint16_t PageSize;
    TMixedLayout Layout;
    int Operations;
    int Batch;            // operations between commits and checks
    std::size_t KeyStep;  // the checks search for every KeyStep-th key of the tree
};

// The model test of the mixed index: seeded inserts and deletes, committed and checked batch by batch;
// deletes of absent pairs change nothing; deleting every entry leaves only the empty root.
void RunMixedModel(const TModelRun& Run) {
    SCOPED_TRACE("seed " + std::to_string(Run.Seed) + ", page size " + std::to_string(Run.PageSize) +
                 (Run.Layout.PrefixBytes ? ", prefix" : ", whole"));
    std::mt19937 G(Run.Seed);
    TMixedIndex X(Run.PageSize, Run.Layout);
    ASSERT_EQ(X.KeyRef.KeySize, Run.Layout.KeySize());
    std::vector<TKVRRecordID> Deleted;
    std::size_t Depth = 0;
    for (int Done = 0; Done < Run.Operations;) {
        for (int B = 0; B < Run.Batch && Done < Run.Operations; ++B, ++Done) {
            const bool Growing = Done < Run.Operations * 6 / 10;
            if (X.Live.empty() || int(G() % 100) < (Growing ? 75 : 35)) {
                const TKVRRecordID ID = NewRecordID(G, X.Rows);
                // Often a row the tree holds already: a duplicate key with another record id.
                if (!X.Live.empty() && G() % 5 < 2) {
                    auto It = X.Live.begin();
                    std::advance(It, G() % X.Live.size());
                    X.AddRecord(ID, X.Rows.at(*It));
                } else {
                    X.AddRecord(ID, RandomRow(G, Run.Layout.PrefixBytes));
                }
                ASSERT_NO_FATAL_FAILURE(X.Insert(ID));
            } else {
                auto It = X.Live.begin();
                std::advance(It, G() % X.Live.size());
                const TKVRRecordID ID = *It;
                ASSERT_TRUE(X.Delete(ID)) << Describe(X.Rows.at(ID));
                Deleted.push_back(ID);
            }
        }
        X.Store.ApplyChanges(S);

        // Absent pairs: a deleted record, a new record id with the key of a live one, a new row.
        const auto Before = X.Store.Images;
        const int Writes = X.Store.Writes;
        std::vector<TKVRRecordID> Probes;
        if (!Deleted.empty()) Probes.push_back(Deleted[G() % Deleted.size()]);
        if (!X.Live.empty()) {
            const TKVRRecordID ID = NewRecordID(G, X.Rows);
            X.AddRecord(ID, X.Rows.at(*X.Live.begin()));
            Probes.push_back(ID);
        }
        const TKVRRecordID Random = NewRecordID(G, X.Rows);
        X.AddRecord(Random, RandomRow(G, Run.Layout.PrefixBytes));
        Probes.push_back(Random);
        for (const TKVRRecordID& ID : Probes) {
            if (!X.Live.count(ID)) {
                EXPECT_FALSE(X.Delete(ID)) << Describe(X.Rows.at(ID));
            }
        }
        X.Store.ApplyChanges(S);
        EXPECT_EQ(X.Store.Writes, Writes) << "a delete of an absent pair changed a page";
        EXPECT_TRUE(X.Store.Images == Before);

        ASSERT_NO_FATAL_FAILURE(X.ExpectHolds(Probes, "after " + std::to_string(Done) + " operations", Run.KeyStep));
        Depth = std::max(Depth, X.Tree.Walk().Levels.size());
    }
    EXPECT_GE(Depth, 3u) << "the tree never grew three levels";
    if (Run.Layout.PrefixBytes) {
        EXPECT_GT(X.KeyRef.ResolvedTies(), 0) << "no prefix tie was settled by the records";
    }

    std::vector<TKVRRecordID> Rest(X.Live.begin(), X.Live.end());
    std::shuffle(Rest.begin(), Rest.end(), G);
    const std::size_t Every = std::max<std::size_t>(50, Rest.size() / 5);
    for (std::size_t I = 0; I < Rest.size(); ++I) {
        ASSERT_TRUE(X.Delete(Rest[I])) << Describe(X.Rows.at(Rest[I]));
        if (I % Every == Every - 1) {
            X.Store.ApplyChanges(S);
            ASSERT_NO_FATAL_FAILURE(X.ExpectHolds({}, "emptying, " + std::to_string(I + 1) + " deleted", Run.KeyStep));
        }
    }
    X.Store.ApplyChanges(S);
    ASSERT_NO_FATAL_FAILURE(X.ExpectHolds({}, "emptied"));
    ASSERT_EQ(X.Store.Images.size(), 1u) << "pages left besides the root";
    const TImagePage Root = ReadImage(X.Store, X.Tree.RootNo, TKVRRecordID::StoredSize);
    EXPECT_TRUE(Root.IsRoot && Root.IsLeaf);
    EXPECT_EQ(Root.Count, 0);
    EXPECT_EQ(Root.Prev, -1);
    EXPECT_EQ(Root.Next, -1);
}

// 65-byte keys: 6 entries a page of 512 bytes, 13 of 1024.
TEST(BTreeModel, MixedIndexWithPrefixColumn) {
    for (const TModelRun& Run : {TModelRun{1, 512, PrefixLayout, 700, 35, 1}, TModelRun{2, 512, PrefixLayout, 700, 35, 1},
                                 TModelRun{3, 1024, PrefixLayout, 900, 60, 1}})
        ASSERT_NO_FATAL_FAILURE(RunMixedModel(Run));
}

// 104-byte keys: 4 entries a page of 512 bytes (the fewest a page may hold), 8 of 1024.
TEST(BTreeModel, MixedIndexWithWholeColumns) {
    for (const TModelRun& Run : {TModelRun{4, 512, WholeLayout, 600, 30, 1}, TModelRun{5, 1024, WholeLayout, 700, 35, 1}})
        ASSERT_NO_FATAL_FAILURE(RunMixedModel(Run));
}

// A prefix column whose part is as long as the whole one: the key and full key sizes are equal.
TEST(BTreeModel, MixedIndexWithAPrefixAsLongAsTheWholePart) {
    ASSERT_NO_FATAL_FAILURE(RunMixedModel({6, 1024, LongPrefixLayout, 700, 35, 1}));
}

TEST(BTreeModel, MixedIndexDeepTree) { RunMixedModel({7, 512, PrefixLayout, 10000, 1000, 20}); }

// The page-number map model: unique keys, u16 values; Batches batches of 60 random inserts and deletes,
// each checked against the model; then every entry deleted. Answers the deepest the tree grew.
std::size_t RunPageMapModel(std::uint16_t PageSize, std::uint32_t Seed, int Batches) {
    std::mt19937 G(Seed);
    TPageMapTree M(PageSize);
    M.Tree.Create();
    std::size_t Depth = 0;
    const std::string Where = "page size " + std::to_string(PageSize) + ", seed " + std::to_string(Seed);
    for (int Batch = 0; Batch < Batches; ++Batch) {
        for (int I = 0; I < 60; ++I) {
            const std::int32_t Key = std::int32_t(G() % 1200) - 200;
            if (Batch < Batches * 3 / 5 ? G() % 4 != 0 : G() % 3 == 0) {
                if (!M.Model.count(Key)) M.Insert(Key, std::uint16_t(G()));
            } else if (M.Model.count(Key)) {
                EXPECT_TRUE(M.Delete(Key, M.Model.at(Key))) << Where;
            } else {
                EXPECT_FALSE(M.Delete(Key, 0)) << Where;
            }
        }
        if (!M.Model.empty()) {
            const auto [Key, Value] = *M.Model.begin();
            EXPECT_FALSE(M.Delete(Key, std::uint16_t(Value + 1))) << "a present key with another value";
        }
        M.Store.ApplyChanges(S);
        std::vector<std::int32_t> Keys;
        for (int I = 0; I < 20; ++I) Keys.push_back(std::int32_t(G() % 1300) - 250);
        M.ExpectHolds(Keys, Where + ", batch " + std::to_string(Batch));
        if (::testing::Test::HasFailure()) return Depth;
        Depth = std::max(Depth, M.Tree.Walk().Levels.size());
    }
    while (!M.Model.empty())
        if (!M.Delete(M.Model.begin()->first, M.Model.begin()->second)) {
            ADD_FAILURE() << Where << ": an entry could not be deleted";
            return Depth;
        }
    M.Store.ApplyChanges(S);
    M.ExpectHolds({0}, Where + ", emptied");
    EXPECT_EQ(M.Store.Images.size(), 1u) << Where;
    return Depth;
}

// 128-byte pages hold 11 entries a leaf, 8 a node.
TEST(BTreeModel, PageMapOnSmallPages) { EXPECT_GE(RunPageMapModel(128, 11, 40), 4u); }

// 90-byte pages hold 5 entries a leaf and 4 a node, the fewest a tree allows: nodes of a single entry are
// frequent, and with them merges whose separator repair climbs several levels.
TEST(BTreeModel, PageMapOnTheSmallestPages) {
    for (std::uint32_t Seed = 1; Seed <= 12 && !HasFailure(); ++Seed) RunPageMapModel(90, Seed, 30);
}

// A node holding a single entry keeps a stale key in its entry 0, which is never compared. When its only
// child merges into the next page, the bound of the next subtree must come from the ancestors, not from
// that key: here the stale 219 would become the root's separator below keys 227 and 228 of the subtree
// before it, and those entries could no longer be found.
TEST(BTreeShape, MergeIntoTheNextPageUnderASingleEntryNodeKeepsEveryEntryReachable) {
    TFakePageStore Store(90, 40, 1000);
    TKVRPageKeyRef Ref;
    auto Make = [&](bool Root, bool Leaf) {
        TKVRBTreePage P = TKVRBTreePage::NewPage(Store, Ref, S);
        P.InitRoot();
        P.SetIsRoot(Root);
        P.SetIsLeaf(Leaf);
        return P.GetPageNo();
    };
    auto Fill = [&](std::int32_t No, std::int32_t Prev, std::int32_t Next,
                    const std::vector<std::pair<std::int32_t, std::int32_t>>& Entries) {
        TKVRBTreePage P = TKVRBTreePage::GetPage(Store, Ref, S, No);
        P.SetPrevPageNo(Prev);
        P.SetNextPageNo(Next);
        for (const auto& [K, V] : Entries) {
            std::uint8_t Key[4], Value[4];
            TKVRPageKeyRef::MakeKey(K, Key);
            if (P.IsLeaf()) StoreLE16(Value, std::uint16_t(V)); else StoreLE32(Value, std::uint32_t(V));
            P.InsertEntryAt(Key, Value, P.GetEntryCount());
        }
    };
    auto FindExact = [&](std::int32_t Root, std::int32_t K, int V) {
        std::uint8_t Key[4], Value[2];
        TKVRPageKeyRef::MakeKey(K, Key);
        StoreLE16(Value, std::uint16_t(V));
        TKVRKeyPath Path;
        return TKVRBTreePage::GetPage(Store, Ref, S, Root).FindExact(S, Key, Path, Value);
    };
    const std::int32_t R = Make(true, false);
    const std::int32_t A1 = Make(false, false), P = Make(false, false), B1 = Make(false, false);
    const std::int32_t A2 = Make(false, false), C = Make(false, false), B2 = Make(false, false);
    const std::int32_t L1 = Make(false, true), L2 = Make(false, true), L3 = Make(false, true), L4 = Make(false, true),
                       L5 = Make(false, true), L6 = Make(false, true), L7 = Make(false, true);
    Fill(R, -1, -1, {{0, A1}, {229, P}, {250, B1}});
    Fill(A1, -1, P, {{0, A2}});
    Fill(P, A1, B1, {{219, C}});  // entry 0 below the root's 229 for this subtree
    Fill(B1, P, -1, {{242, B2}});
    Fill(A2, -1, C, {{0, L1}, {211, L2}, {219, L3}});
    Fill(C, A2, B2, {{229, L4}, {236, L5}});
    Fill(B2, C, -1, {{250, L6}, {257, L7}});
    Fill(L1, -1, L2, {{100, 0}, {150, 0}});
    Fill(L2, L1, L3, {{211, 2}, {212, 0}});
    Fill(L3, L2, L4, {{219, 0}, {227, 0}, {227, 4}, {228, 4}});
    Fill(L4, L3, L5, {{231, 1}, {234, 0}});
    Fill(L5, L4, L6, {{236, 4}, {238, 0}, {239, 3}, {244, 2}, {246, 1}});
    Fill(L6, L5, L7, {{250, 3}, {252, 1}, {254, 0}});
    Fill(L7, L6, -1, {{257, 2}, {258, 2}});
    Store.ApplyChanges(S);
    {
        TKVRKeyPath Path;
        TKVRBTreePage Root = TKVRBTreePage::GetPage(Store, Ref, S, R);
        ASSERT_EQ(CodeOf([&] { Root.CheckIntegrity(S, Path); }), 0);
    }
    {
        std::uint8_t Key[4], Value[2];
        TKVRPageKeyRef::MakeKey(231, Key);
        StoreLE16(Value, 1);
        TKVRKeyPath Path;
        ASSERT_TRUE(TKVRBTreePage::GetPage(Store, Ref, S, R).Delete(S, Key, Path, Value));
    }
    Store.ApplyChanges(S);
    for (const auto& [K, V] : std::vector<std::pair<int, int>>{{219, 0}, {227, 0}, {227, 4}, {228, 4}, {234, 0}, {236, 4}})
        EXPECT_TRUE(FindExact(R, K, V)) << K << "," << V;
    TKVRKeyPath Path;
    TKVRBTreePage Root = TKVRBTreePage::GetPage(Store, Ref, S, R);
    EXPECT_EQ(CodeOf([&] { Root.CheckIntegrity(S, Path); }), 0);
}

// ---- an index of one integer column ---------------------------------------------------------------------

// An index of one integer column (INTEGER or LARGEINT, ascending or descending) over a fake table; its
// stored key is a null byte and the value, little-endian.
class TIntIndex {
public:
    using TValue = std::optional<std::int64_t>;

    TIntIndex(std::uint16_t PageSize, TKVRDataType Type, bool Descending)
        : Width(Type == dtLargeInt ? 8 : 4), Descending(Descending), Store(PageSize, PageHeader),
          Tree(Store, KeyRef, [this](const std::uint8_t* A, const std::uint8_t* B) { return Compare(Decode(A), Decode(B)); }) {
        Source.AddField("K", Type, 0);
        TKVRIndexDef Def;
        Def.SetColumnCount(1);
        Def.GetColumn(0).SetFieldName("K");
        Def.GetColumn(0).Descending = Descending ? 0xFF : 0;
        KeyRef.SetIndexDef(Def, &Source);
        Tree.Create();
    }

    const int Width;
    const bool Descending;
    TFakePageStore Store;
    TFakeKeySource Source;
    TKVRRecordKeyRef KeyRef;
    TTree Tree;
    std::vector<std::pair<TValue, TKVRRecordID>> Entries;  // in the order they were inserted

    // Index order: NULL first, negated when descending.
    int Compare(const TValue& A, const TValue& B) const {
        const int R = NullsFirst(A, B, CompareInts);
        return Descending ? -R : R;
    }
    TValue Decode(const std::uint8_t* Key) const {
        if (Key[0]) return std::nullopt;
        return Width == 8 ? GetLE64(Key + 1) : std::int64_t(std::int32_t(GetLE(Key + 1, 4)));
    }
    TBytes Encode(const TValue& V) const {
        TBytes K(std::size_t(1 + Width), 0);
        if (V) PutLE(&K[1], std::uint64_t(*V), Width); else K[0] = 1;
        return K;
    }
    const std::uint8_t* KeyOf(const TValue& V) {
        FRecord.assign(std::size_t(Source.Fields.GetMemoryRecordSize()), 0);
        if (V) PutLE(FRecord.data() + Source.Field(0).MemoryOffset, std::uint64_t(*V), Width);
        else SetBitInBuffer(true, 0, FRecord.data());
        FKey.assign(std::size_t(KeyRef.KeySize), 0xCC);
        KeyRef.MakeKey(FRecord.data(), FKey.data());
        return FKey.data();
    }
    void Insert(const TValue& V, const TKVRRecordID& ID) {
        Tree.Insert(KeyOf(V), StoredRecordID(ID).data());
        Entries.push_back({V, ID});
    }
    bool Delete(const TValue& V, const TKVRRecordID& ID) {
        const bool Deleted = Tree.Delete(KeyOf(V), StoredRecordID(ID).data());
        const auto It = std::find(Entries.begin(), Entries.end(), std::make_pair(V, ID));
        if (Deleted && It != Entries.end()) Entries.erase(It);
        return Deleted;
    }
    std::vector<std::pair<TValue, TKVRRecordID>> Sorted() const {
        auto V = Entries;
        std::sort(V.begin(), V.end(), [&](const auto& A, const auto& B) {
            const int R = Compare(A.first, B.first);
            return R != 0 ? R < 0 : A.second < B.second;
        });
        return V;
    }
    void ExpectHolds(const std::vector<TValue>& QueryValues, const std::string& Where) {
        const auto Order = Sorted();
        std::vector<TLeafEntry> Expected;
        for (const auto& [V, ID] : Order) Expected.push_back({Encode(V), StoredRecordID(ID)});
        std::vector<TQuery> Queries;
        for (const TValue& Q : QueryValues) {
            auto Count = [&](auto Pred) { return std::int32_t(std::count_if(Order.begin(), Order.end(), Pred)); };
            Queries.push_back({"key " + (Q ? std::to_string(*Q) : std::string("NULL")), [this, Q] { return KeyOf(Q); },
                               Count([&](const auto& E) { return Compare(E.first, Q) < 0; }),
                               Count([&](const auto& E) { return Compare(E.first, Q) <= 0; })});
        }
        Queries.push_back({"nil key", nullptr, 0, 0});
        ExpectTreeHolds(Tree, Expected, [&](std::size_t I) { return KeyOf(Order[I].first); }, Queries, Where);
    }

private:
    TBytes FRecord, FKey;
};

// ---- Find ---------------------------------------------------------------------------------------------------

// 128-byte pages: 6 entries a leaf, so the 25 entries of key 20 span five leaves or more. Every operator
// both ways, with keys below the smallest, at the ends, inside the run, between keys and above the
// largest, in both directions of the column.
TEST(BTreeFind, OperatorsBothWaysAroundARunOverSeveralLeaves) {
    for (const bool Descending : {false, true}) {
        SCOPED_TRACE(Descending ? "descending" : "ascending");
        TIntIndex X(128, dtInteger, Descending);
        std::vector<std::int64_t> Values = {10, 30, 40, 50, 50, 50, 60, 70, 80};
        Values.insert(Values.end(), 25, 20);
        std::mt19937 G(21);
        std::shuffle(Values.begin(), Values.end(), G);
        for (std::size_t I = 0; I < Values.size(); ++I)
            X.Insert(Values[I], TKVRRecordID{std::int32_t(G() % 7) - 2, std::uint16_t(I * 2711)});
        X.Store.ApplyChanges(S);
        const TTreeWalk W = X.Tree.Walk();
        std::set<std::int32_t> RunLeaves;
        for (const auto& [No, Start] : W.LeafStart)
            for (std::int32_t E = 0; E < W.Pages.at(No).Count; ++E)
                if (X.Decode(W.Pages.at(No).Keys[std::size_t(E)].data()) == 20) RunLeaves.insert(No);
        EXPECT_GE(RunLeaves.size(), 3u);
        ASSERT_NO_FATAL_FAILURE(X.ExpectHolds({5, 10, 15, 20, 25, 50, 55, 80, 90}, "the table"));

        // soBefore forward: only an entry before the key in index order satisfies it.
        const std::int64_t Smallest = Descending ? 80 : 10, Outside = Descending ? 90 : 5;
        EXPECT_EQ(X.Tree.Find(W, true, soBefore, X.KeyOf(Smallest)), -1);
        EXPECT_EQ(X.Tree.Find(W, true, soBefore, X.KeyOf(Outside)), -1);
        EXPECT_EQ(X.Tree.Find(W, true, soBeforeOrEqual, X.KeyOf(Outside)), -1);
        EXPECT_EQ(X.Tree.Find(W, true, soBeforeOrEqual, X.KeyOf(Smallest)), 0);
    }
}

// One key held by hundreds of entries spread over many leaves under several nodes: every insert and delete
// of a record id in the run descends by the first entries of the children, and every one is found.
TEST(BTreeModel, LongRunOfOneKeyUnderSeveralNodes) {
    std::mt19937 G(51);
    TIntIndex X(128, dtInteger, false);
    std::set<TKVRRecordID> Used;
    std::vector<TKVRRecordID> Run;
    for (int I = 0; I < 500; ++I) {
        const TKVRRecordID ID = NewRecordID(G, Used);
        Used.insert(ID);
        if (G() % 5 == 0) {
            X.Insert(std::int64_t(G() % 3) * 14, ID);  // 0 and 28 around the run, 14 in it
        } else {
            X.Insert(14, ID);
            Run.push_back(ID);
        }
    }
    X.Store.ApplyChanges(S);
    ASSERT_NO_FATAL_FAILURE(X.ExpectHolds({0, 13, 14, 15, 28}, "filled"));
    EXPECT_GE(X.Tree.Walk().Levels.size(), 4u);
    std::shuffle(Run.begin(), Run.end(), G);
    for (std::size_t I = 0; I < Run.size(); ++I) {
        ASSERT_TRUE(X.Delete(14, Run[I]));
        EXPECT_FALSE(X.Delete(14, Run[I]));
        if (I % 100 == 99) {
            X.Store.ApplyChanges(S);
            ASSERT_NO_FATAL_FAILURE(X.ExpectHolds({0, 14, 28}, std::to_string(I + 1) + " of the run deleted"));
        }
    }
}

// ---- shapes -------------------------------------------------------------------------------------------------

// A page-map tree written page by page: Levels from the root down, each a list of pages, each page a list
// of (key, value) entries. Pages are numbered from 0 in level order; a node entry's value is replaced by
// the next page of the level below; every level is linked both ways. The model takes the leaves' entries.
using TCraftEntries = std::vector<std::pair<std::int32_t, std::int32_t>>;
using TCraftLevel = std::vector<TCraftEntries>;

TCraftEntries Entries(std::int32_t First, std::int32_t Count) {
    TCraftEntries E;
    for (std::int32_t K = First; K < First + Count; ++K) E.push_back({K, K});
    return E;
}

std::vector<std::vector<std::int32_t>> Craft(TPageMapTree& M, const std::vector<TCraftLevel>& Levels) {
    std::vector<std::vector<std::int32_t>> Numbers;
    std::int32_t Next = 0;
    for (const TCraftLevel& L : Levels) {
        Numbers.emplace_back();
        for (std::size_t I = 0; I < L.size(); ++I) Numbers.back().push_back(Next++);
    }
    for (std::size_t L = 0; L < Levels.size(); ++L) {
        const bool Leaf = L + 1 == Levels.size();
        std::size_t Child = 0;
        for (std::size_t I = 0; I < Levels[L].size(); ++I) {
            TCraftPage P;
            P.IsRoot = L == 0;
            P.IsLeaf = Leaf;
            P.KeySize = 4;
            P.Prev = I > 0 ? Numbers[L][I - 1] : -1;
            P.Next = I + 1 < Levels[L].size() ? Numbers[L][I + 1] : -1;
            for (const auto& [Key, Value] : Levels[L][I]) {
                TBytes E = PageKey(Key);
                if (Leaf) {
                    const TBytes V = U16(std::uint16_t(Value));
                    E.insert(E.end(), V.begin(), V.end());
                    M.Model[Key] = std::uint16_t(Value);
                } else {
                    const std::int32_t ChildNo = Child < Numbers[L + 1].size() ? Numbers[L + 1][Child++] : -1;
                    E.resize(8);
                    PutLE(&E[4], std::uint32_t(ChildNo), 4);
                }
                P.Entries.push_back(E);
            }
            WriteImage(M.Store, Numbers[L][I], P);
        }
    }
    M.Tree.RootNo = 0;
    return Numbers;
}

// Two levels: a root node over leaves of the given sizes, leaf i holding keys 100(i + 1) on; the root's
// entries are the leaves' first keys (entry 0's zero).
std::vector<std::vector<std::int32_t>> CraftLeaves(TPageMapTree& M, const std::vector<std::int32_t>& Counts) {
    TCraftLevel Root(1), Leaves;
    for (std::size_t I = 0; I < Counts.size(); ++I) {
        Leaves.push_back(Entries(100 * std::int32_t(I + 1), Counts[I]));
        Root[0].push_back({I == 0 ? 0 : 100 * std::int32_t(I + 1), 0});
    }
    return Craft(M, {Root, Leaves});
}

std::vector<std::int32_t> LeafCounts(const TTreeWalk& W) {
    std::vector<std::int32_t> C;
    for (const std::int32_t No : W.Levels.back()) C.push_back(W.Pages.at(No).Count);
    return C;
}

struct TSplitCase {
    std::uint16_t PageSize, HeaderSize;
    std::int32_t LeafRoom, NodeRoom;  // entries that fit: floor((D - 18) / E), E 6 on a leaf and 8 on a node
};

// With room for n entries, the (n + 1)th splits the page and the left one keeps (n + 1) div 2; a root split
// keeps the root's page number and leaves it a node of 2 entries whose entry 0 key is zero.
TEST(BTreeShape, SplitsKeepHalfOnTheLeftAndTheRootPageNumber) {
    for (const TSplitCase& C : {TSplitCase{128, 40, 11, 8}, TSplitCase{100, 0, 13, 10}, TSplitCase{130, 40, 12, 9},
                                TSplitCase{64, 0, 7, 5}}) {
        SCOPED_TRACE("page " + std::to_string(C.PageSize) + ", header " + std::to_string(C.HeaderSize));
        TPageMapTree M(C.PageSize, C.HeaderSize);
        M.Tree.Create();
        const std::int32_t RootNo = M.Tree.RootNo;
        const std::int32_t N = C.LeafRoom, Half = (N + 1) / 2;
        std::vector<std::int32_t> Keys;
        for (std::int32_t I = 1; I <= N; ++I) Keys.push_back(10 * I);
        std::mt19937 G(std::uint32_t(C.PageSize));
        std::shuffle(Keys.begin(), Keys.end(), G);
        for (const std::int32_t K : Keys) M.Insert(K, std::uint16_t(K));
        M.Store.ApplyChanges(S);
        ASSERT_EQ(M.Store.Images.size(), 1u) << "n entries fit the root leaf";
        EXPECT_EQ(ReadImage(M.Store, RootNo, 2).Count, N);

        M.Insert(5, 5);
        M.Store.ApplyChanges(S);
        ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({5, 10 * Half, 10 * Half + 5}, "root leaf split"));
        const TImagePage Root = ReadImage(M.Store, RootNo, 2);
        EXPECT_TRUE(Root.IsRoot && !Root.IsLeaf);
        ASSERT_EQ(Root.Count, 2);
        EXPECT_EQ(Root.Keys[0], TBytes(4, 0));
        EXPECT_EQ(Root.Prev, -1);
        EXPECT_EQ(Root.Next, -1);
        const TImagePage Left = ReadImage(M.Store, Root.Child(0), 2), Right = ReadImage(M.Store, Root.Child(1), 2);
        EXPECT_EQ(Left.Count, Half);
        EXPECT_EQ(Right.Count, N + 1 - Half);
        EXPECT_EQ(Root.Keys[1], Right.Keys[0]);
        EXPECT_EQ(M.Store.Images.size(), 3u);

        // A leaf under a node: fill the right leaf to n entries, then one more splits it.
        std::int32_t Key = 10000;
        for (std::int32_t I = Right.Count; I < N; ++I) M.Insert(++Key, 1);
        M.Store.ApplyChanges(S);
        EXPECT_EQ(LeafCounts(M.Tree.Walk()), (std::vector<std::int32_t>{Half, N}));
        M.Insert(++Key, 1);
        M.Store.ApplyChanges(S);
        ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({Key, 10000}, "leaf split"));
        EXPECT_EQ(LeafCounts(M.Tree.Walk()), (std::vector<std::int32_t>{Half, Half, N + 1 - Half}));

        // The root node splits when a leaf split gives it its (m + 1)th entry.
        TTreeWalk W = M.Tree.Walk();
        while (W.Levels.size() == 2) {
            M.Insert(++Key, 1);
            M.Store.ApplyChanges(S);
            W = M.Tree.Walk();
        }
        ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({Key}, "root node split"));
        const TImagePage NodeRoot = W.Pages.at(RootNo);
        ASSERT_EQ(NodeRoot.Count, 2);
        EXPECT_EQ(NodeRoot.Keys[0], TBytes(4, 0));
        const std::int32_t M1 = C.NodeRoom + 1;
        EXPECT_EQ(W.Pages.at(NodeRoot.Child(0)).Count, M1 / 2);
        EXPECT_EQ(W.Pages.at(NodeRoot.Child(1)).Count, M1 - M1 / 2);
        EXPECT_FALSE(W.Pages.at(NodeRoot.Child(0)).IsLeaf);
    }
}

struct TMergeCase {
    const char* Name;
    std::uint16_t PageSize;
    std::vector<std::int32_t> Counts;  // of the leaves before
    std::size_t From;                  // the leaf whose first key is deleted
    std::vector<std::int32_t> After;   // leaf counts after; one leaf: the root took its content
};

// On 128-byte pages a leaf holds 11 entries and is underfull below 6 (6 * 6 < 35 fails); two pages merge
// when their n + m entries give (n + m)6 + 18 < 88, at most 11. On 130-byte pages (D 90) 12 entries fit
// a page but 12 do not merge: the sum must stay strictly below the data size; 6 entries take exactly half
// the room (36 of 72) and are not underfull.
TEST(BTreeShape, DeletesMergeLeftThenRightOrLeaveThePageUnderfull) {
    const TMergeCase Cases[] = {
        {"fits the left neighbour", 128, {5, 6, 5}, 1, {10, 5}},
        {"left too full, fits the right", 128, {7, 6, 5}, 1, {7, 10}},
        {"fits neither", 128, {7, 6, 7}, 1, {7, 5, 7}},
        {"exactly the data size is not below it", 130, {7, 6, 7}, 1, {7, 5, 7}},
        {"one entry less fits the left", 130, {6, 6, 7}, 1, {11, 7}},
        {"one entry less fits the right", 130, {7, 6, 6}, 1, {7, 11}},
        {"not underfull", 128, {5, 7, 5}, 1, {5, 6, 5}},
        {"exactly half the room is not underfull", 130, {5, 7, 5}, 1, {5, 6, 5}},
        {"one entry under half is", 130, {5, 6, 5}, 1, {10, 5}},
        {"the last entry leaves a full neighbour", 128, {11, 1, 11}, 1, {11, 11}},
        {"first leaf into the right, root collapses", 128, {6, 6}, 0, {11}},
        {"last leaf into the left, root collapses", 128, {5, 6}, 1, {10}},
    };
    for (const TMergeCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TPageMapTree M(C.PageSize);
        CraftLeaves(M, C.Counts);
        ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({}, "crafted"));
        const std::int32_t Key = 100 * std::int32_t(C.From + 1);
        ASSERT_TRUE(M.Delete(Key, std::uint16_t(Key)));
        M.Store.ApplyChanges(S);
        ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({Key, Key + 1, 100, 250, 300}, "after the delete"));
        const TTreeWalk W = M.Tree.Walk();
        EXPECT_EQ(LeafCounts(W), C.After);
        EXPECT_EQ(W.Levels.size(), C.After.size() > 1 ? 2u : 1u);
    }
}

// A root left with one child takes its content, again while it is a node with one entry: here the root's
// second child node loses its only leaf, merges into the first, and the root ends a leaf.
TEST(BTreeShape, RootCollapsesLevelByLevel) {
    TPageMapTree M(128);
    Craft(M, {{{{0, 0}, {200, 0}}}, {{{0, 0}}, {{200, 0}}}, {Entries(100, 3), Entries(200, 1)}});
    ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({}, "crafted"));
    ASSERT_TRUE(M.Delete(200, 200));
    M.Store.ApplyChanges(S);
    ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({100, 200}, "collapsed"));
    EXPECT_EQ(M.Store.Images.size(), 1u);
    const TImagePage Root = ReadImage(M.Store, 0, 2);
    EXPECT_TRUE(Root.IsRoot && Root.IsLeaf);
    EXPECT_EQ(Root.Count, 3);
}

TEST(BTreeShape, FreePagesRemovesTheTreeOrKeepsAnEmptyRoot) {
    for (const bool KeepRoot : {false, true}) {
        for (const int Count : {5, 400}) {
            SCOPED_TRACE(std::string(KeepRoot ? "keep root, " : "") + std::to_string(Count) + " entries");
            TPageMapTree M(128);
            M.Tree.Create();
            for (int I = 0; I < Count; ++I) M.Insert(I * 7 % 401, 1);
            M.Store.ApplyChanges(S);
            const std::size_t Pages = M.Store.Images.size();
            EXPECT_EQ(Pages > 1, Count > 11);
            {
                TKVRBTreePage Root = M.Tree.Root();
                Root.FreePages(S, KeepRoot);
                Root.PutPage();
            }
            M.Store.ApplyChanges(S);
            EXPECT_EQ(M.Store.Removes, int(Pages) - KeepRoot);
            if (!KeepRoot) {
                EXPECT_TRUE(M.Store.Images.empty());
                continue;
            }
            ASSERT_EQ(M.Store.Images.size(), 1u);
            const TImagePage Root = ReadImage(M.Store, M.Tree.RootNo, 2);
            EXPECT_TRUE(Root.IsRoot && Root.IsLeaf);
            EXPECT_EQ(Root.Count, 0);
            EXPECT_EQ(Root.KeySize, 4);
            EXPECT_EQ(Root.Prev, -1);
            EXPECT_EQ(Root.Next, -1);
            M.Model.clear();
            for (int I = 0; I < 30; ++I) M.Insert(I, 2);
            M.Store.ApplyChanges(S);
            ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({3}, "refilled"));
        }
    }
}

// ---- failures part-way --------------------------------------------------------------------------------------

// A full leaf whose right neighbour cannot be read: the split has added its new page and moved half the
// entries when the neighbour's link is to be set. The operation rolls back; the tree is as committed.
TEST(BTreeFailures, SplitThatCannotReadTheNeighbourRollsBack) {
    TPageMapTree M(128);
    M.Tree.Create();
    for (std::int32_t K = 0; K < 30; ++K) M.Insert(100 * K, 1);
    M.Store.ApplyChanges(S);
    TTreeWalk W = M.Tree.Walk();
    ASSERT_EQ(W.Levels.size(), 2u);
    const std::int32_t Leaf = W.Levels[1][0];
    // Fill the first leaf up to 11 entries with keys between its own.
    for (std::int32_t K = 1; W.Pages.at(Leaf).Count < 11; ++K) {
        M.Insert(K, 1);
        M.Store.ApplyChanges(S);
        W = M.Tree.Walk();
    }
    const std::int32_t Neighbour = W.Pages.at(Leaf).Next;
    ASSERT_NE(Neighbour, -1);
    const auto Before = M.Store.Images;
    const auto Model = M.Model;
    const int Adds = M.Store.Adds;
    M.Store.SetMaxCachedPages(0);  // every page is read from the store
    M.Store.FailReads.insert(Neighbour);
    {
        TKVRPageOperation Op(M.Store, S);
        EXPECT_EQ(CodeOf([&] {
                      M.Tree.Insert(PageKey(50).data(), U16(1).data());
                      Op.Commit();
                  }),
                  errPageReadFailed);
    }
    EXPECT_EQ(M.Store.Adds, Adds + 1) << "the split had begun";
    EXPECT_TRUE(M.Store.FailReads.empty());
    EXPECT_TRUE(M.Store.Images == Before);
    EXPECT_TRUE(M.Store.FindSession(S)->Empty());
    EXPECT_EQ(M.Store.LentPageCount(), 0);
    M.Model = Model;
    ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({50}, "rolled back"));
    M.Insert(50, 1);
    M.Store.ApplyChanges(S);
    ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({50}, "then done"));
}

// Each insert and delete is first made to fail at every page of the store in turn (on the descent, in a
// split or a merge, at a neighbour's link, in a root collapse): every failed operation rolls back whole,
// leaving the session's changes as they were before it; then it is done. Alone, each operation commits;
// in a transaction, the operations that were done commit together.
TEST(BTreeFailures, OperationsFailingAtAnyPageReadRollBackWhole) {
    std::mt19937 G(31);
    TPageMapTree M(64, 0);  // 7 entries a leaf, 5 a node: splits and merges are frequent
    M.Tree.Create();
    for (std::int32_t I = 0; I < 150; ++I) {
        const std::int32_t Key = std::int32_t(G() % 600);
        if (!M.Model.count(Key)) M.Insert(Key, 1);
    }
    M.Store.ApplyChanges(S);
    M.Store.SetMaxCachedPages(0);  // every page is read from the store
    auto Changes = [&] {
        const TKVRSessionPageSet* Set = M.Store.FindSession(S);
        return std::vector<std::int32_t>{Set->DirtyPages.Count(), Set->AddedPages.Count(), Set->RemovedPages.Count()};
    };
    int Failed = 0, PartWay = 0;
    for (int Round = 0; Round < 24; ++Round) {
        const bool InTransaction = Round % 2 == 1;
        for (int Step = 0; Step < (InTransaction ? 3 : 1); ++Step) {
            const std::int32_t Key = std::int32_t(G() % 600);
            const bool Insert = !M.Model.count(Key);
            auto Operation = [&] {
                if (Insert) {
                    M.Tree.Insert(PageKey(Key).data(), U16(2).data());
                } else {
                    ASSERT_TRUE(M.Tree.Delete(PageKey(Key).data(), U16(M.Model.at(Key)).data()));
                }
            };
            const std::vector<std::int32_t> Before = Changes();
            std::vector<std::int32_t> Pages;
            for (const auto& [No, Image] : M.Store.Images) Pages.push_back(No);
            for (const std::int32_t Victim : Pages) {
                M.Store.FailReads = {Victim};
                const std::int32_t Code = CodeOf([&] {
                    TKVRPageOperation Op(M.Store, S, InTransaction);
                    try {
                        Operation();
                    } catch (const EKVRException&) {
                        PartWay += Changes() != Before;
                        throw;
                    }
                    Op.Cancel();
                });
                M.Store.FailReads.clear();
                if (Code != 0) {
                    ASSERT_EQ(Code, errPageReadFailed);
                    ++Failed;
                }
                ASSERT_EQ(Changes(), Before) << "round " << Round << ", page " << Victim;
                ASSERT_EQ(M.Store.LentPageCount(), 0);
                ASSERT_EQ(M.Tree.IntegrityCode(), 0) << "round " << Round << ", page " << Victim;
            }
            {
                TKVRPageOperation Op(M.Store, S, InTransaction);
                Operation();
                Op.Commit();
            }
            if (Insert) M.Model[Key] = 2; else M.Model.erase(Key);
        }
        if (InTransaction) M.Store.ApplyChanges(S);
        ASSERT_TRUE(M.Store.FindSession(S)->Empty());
        ASSERT_NO_FATAL_FAILURE(M.ExpectHolds({0, 300}, "round " + std::to_string(Round)));
    }
    EXPECT_GE(Failed, 150);
    EXPECT_GE(PartWay, 15) << "too few failures after the tree had begun to change";
}

// ---- damage -------------------------------------------------------------------------------------------------

void SetField(TFakePageStore& Store, std::int32_t PageNo, int Offset, std::int64_t Value, int Size) {
    PutLE(ImageData(Store, PageNo) + Offset, std::uint64_t(Value), Size);
}
// Offset of entry I's key on a page-map page: leaves 6 bytes an entry, nodes 8.
int EntryAt(bool Leaf, int I) { return BTreeHeaderSize + I * (Leaf ? 6 : 8); }

struct TDamageCase {
    const char* Name;
    std::vector<TCraftLevel> Levels;
    std::function<void(TFakePageStore&)> Damage;  // nil: the crafted tree is the damage
    std::int32_t Code;
    bool WalkerSees;  // the walk of the images finds the damage too
};

// Trees written byte by byte that CheckIntegrity must refuse, each with its code. The base tree: root 0
// over leaves 1 {1, 2, 3}, 2 {10, 11, 12}, 3 {20, 21, 22}; the deep one: root 0 over nodes 1 and 2, the
// same keys in leaves 3 and 4 under node 1 and leaf 5 under node 2.
TEST(BTreeDamage, CheckIntegrityRefusesEachKindWithItsCode) {
    const TCraftLevel Root3 = {{{0, 0}, {10, 0}, {20, 0}}};
    const TCraftLevel Leaves3 = {Entries(1, 3), Entries(10, 3), Entries(20, 3)};
    const std::vector<TCraftLevel> Base = {Root3, Leaves3};
    const std::vector<TCraftLevel> Deep = {{{{0, 0}, {20, 0}}}, {{{0, 0}, {10, 0}}, {{20, 0}}}, Leaves3};
    const TDamageCase Cases[] = {
        {"root leaf out of order", {{{{1, 1}, {3, 3}, {2, 2}}}}, nullptr, errIndexLeafOrder, false},
        {"leaf out of order", {Root3, {Entries(1, 3), {{10, 0}, {12, 0}, {11, 0}}, Entries(20, 3)}}, nullptr, errIndexLeafOrder, false},
        {"equal keys in a leaf, values out of order", {{{{5, 2}, {5, 1}}}}, nullptr, errIndexLeafOrder, false},
        {"equal entries in a leaf", {{{{5, 2}, {5, 2}}}}, nullptr, errIndexLeafOrder, false},
        {"node keys out of order", {{{{0, 0}, {20, 0}, {10, 0}}}, Leaves3}, nullptr, errIndexNodeOrder, true},
        {"last key of a child above the next entry", {Root3, {{{1, 1}, {2, 2}, {15, 15}}, Entries(10, 3), Entries(20, 3)}},
         nullptr, errIndexChildLastAbove, true},
        {"first key of a child below its entry", {{{{0, 0}, {11, 0}, {20, 0}}}, Leaves3}, nullptr,
         errIndexChildFirstBelow, true},
        {"a child is the node itself", Base, [](TFakePageStore& St) { SetField(St, 0, EntryAt(false, 0) + 4, 0, 4); },
         errIndexCircularLinks, true},
        {"a child is an ancestor", Deep, [](TFakePageStore& St) { SetField(St, 1, EntryAt(false, 0) + 4, 0, 4); },
         errIndexCircularLinks, true},
        {"a child says it is the root", Base, [](TFakePageStore& St) { SetField(St, 2, OffIsRoot, 1, 1); },
         errIndexCircularLinks, true},
        {"a previous link broken", Base, [](TFakePageStore& St) { SetField(St, 2, OffPrev, 3, 4); }, errIndexPrevLink, true},
        {"a next link broken", Base, [](TFakePageStore& St) { SetField(St, 1, OffNext, -1, 4); }, errIndexNextLink, true},
        {"a previous link across parents", Deep, [](TFakePageStore& St) { SetField(St, 5, OffPrev, -1, 4); },
         errIndexPrevLink, true},
        {"a next link across parents", Deep, [](TFakePageStore& St) { SetField(St, 4, OffNext, -1, 4); },
         errIndexNextLink, true},
        {"the first leaf has a previous one", Deep, [](TFakePageStore& St) { SetField(St, 3, OffPrev, 5, 4); },
         errIndexPrevLink, true},
        {"the last leaf has a next one", Deep, [](TFakePageStore& St) { SetField(St, 5, OffNext, 3, 4); },
         errIndexNextLink, true},
        {"the root has a previous page", Deep, [](TFakePageStore& St) { SetField(St, 0, OffPrev, 1, 4); },
         errIndexPrevLink, true},
        {"the root has a next page", Deep, [](TFakePageStore& St) { SetField(St, 0, OffNext, 2, 4); },
         errIndexNextLink, true},
        {"equal keys across children, values out of order", {{{{0, 0}, {5, 0}}}, {{{5, 9}}, {{5, 3}}}}, nullptr,
         errIndexDuplicateOrder, false},
        {"equal entries across children", {{{{0, 0}, {5, 0}}}, {{{5, 3}}, {{5, 3}}}}, nullptr, errIndexDuplicateOrder, false},
        {"an empty root node", {{{}}}, [](TFakePageStore& St) { SetField(St, 0, OffIsLeaf, 0, 1); }, errIndexPageEmpty, true},
        {"an empty node", {{{{0, 0}, {20, 0}}}, {{}, {{20, 0}}}, {Entries(20, 3)}}, nullptr, errIndexPageEmpty, true},
        {"a child of another key size", Base, [](TFakePageStore& St) { SetField(St, 2, OffKeySize, 8, 2); },
         errIndexPageMalformed, true},
        {"entries past the page", Base, [](TFakePageStore& St) { SetField(St, 3, OffCount, 200, 2); },
         errIndexPageMalformed, true},
    };
    for (const TDamageCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TPageMapTree M(128);
        Craft(M, C.Levels);
        if (C.Damage) C.Damage(M.Store);
        EXPECT_EQ(M.Tree.IntegrityCode(), C.Code);
        EXPECT_EQ(M.Tree.Walk().Problems.empty(), !C.WalkerSees) << M.Tree.Walk().Report();
        EXPECT_EQ(M.Store.LentPageCount(), 0);
    }
}

struct TDamagedOperationCase {
    const char* Name;
    std::vector<TCraftLevel> Levels;
    std::function<void(TFakePageStore&)> Damage;
    std::function<void(TPageMapTree&)> Operation;
    std::int32_t Code = errIndexPageMalformed;
};

// Operations meeting damage the pages show refuse it (37501) inside a page operation, which rolls back:
// the stored tree stays as it was and every page is given back. Trees as in the table above; Full has
// 11 entries (a full leaf) in each leaf.
TEST(BTreeDamage, OperationsRefuseDamageAndChangeNothing) {
    const TCraftLevel Root3 = {{{0, 0}, {10, 0}, {20, 0}}};
    const std::vector<TCraftLevel> Base = {Root3, {Entries(1, 3), Entries(10, 3), Entries(20, 3)}};
    const std::vector<TCraftLevel> Full = {Root3, {Entries(1, 11), Entries(20, 11), Entries(40, 11)}};
    auto Insert = [](std::int32_t Key) { return [Key](TPageMapTree& M) { M.Tree.Insert(PageKey(Key).data(), U16(1).data()); }; };
    auto Delete = [](std::int32_t Key) { return [Key](TPageMapTree& M) { M.Tree.Delete(PageKey(Key).data(), U16(std::uint16_t(Key)).data()); }; };
    auto SearchFirst = [](TPageMapTree& M) { M.Tree.Find(M.Tree.Walk(), true, soAfterOrEqual, PageKey(0).data()); };
    auto SearchLast = [](TPageMapTree& M) { M.Tree.Find(M.Tree.Walk(), false, soBeforeOrEqual, PageKey(30).data()); };
    auto FirstKey = [](TPageMapTree& M) {
        TBytes Key(4);
        TKVRBTreePage Root = M.Tree.Root();
        Root.FirstKey(S, Key.data());
    };
    auto ToSelf = [](TFakePageStore& St) { SetField(St, 0, EntryAt(false, 0) + 4, 0, 4); };
    const TDamagedOperationCase Cases[] = {
        {"insert into a root with a next page", Base, [](TFakePageStore& St) { SetField(St, 0, OffNext, 2, 4); }, Insert(5)},
        {"delete from a root with a previous page", Base, [](TFakePageStore& St) { SetField(St, 0, OffPrev, 1, 4); },
         Delete(10)},
        {"merge into a previous page that does not link back", Base,
         [](TFakePageStore& St) { SetField(St, 1, OffNext, 3, 4); }, Delete(10)},
        {"merge into a next page that does not link back", Base,
         [](TFakePageStore& St) { SetField(St, 2, OffPrev, -1, 4); }, Delete(1)},
        {"merge into a neighbour on another level", Base, [](TFakePageStore& St) { SetField(St, 2, OffPrev, 0, 4); },
         Delete(10)},
        {"a node entry leading to its own node: the first key", Base, ToSelf, FirstKey, errIndexPageMalformed},
        // A search pushes a level a node: the path's 32 levels run out before the views' bound.
        {"a node entry leading to its own node: a search", Base, ToSelf, SearchFirst, errKeyPathTooDeep},
        {"a leaf of another key size", Base, [](TFakePageStore& St) { SetField(St, 3, OffKeySize, 6, 2); }, SearchLast},
        {"a split of a page with no parent: a root leaf without its flag", {{Entries(1, 11)}},
         [](TFakePageStore& St) { SetField(St, 0, OffIsRoot, 0, 1); }, Insert(50)},
    };
    for (const TDamagedOperationCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TPageMapTree M(128);
        Craft(M, C.Levels);
        C.Damage(M.Store);
        const auto Before = M.Store.Images;
        EXPECT_EQ(CodeOf([&] {
                      TKVRPageOperation Op(M.Store, S);
                      C.Operation(M);
                      Op.Commit();
                  }),
                  C.Code);
        EXPECT_TRUE(M.Store.Images == Before);
        EXPECT_TRUE(M.Store.FindSession(S) == nullptr || M.Store.FindSession(S)->Empty());
        EXPECT_EQ(M.Store.LentPageCount(), 0);
    }
}

// An older tree may hold empty leaves: CheckIntegrity accepts them (this engine never leaves one, which the
// walker checks), and First, Last, FirstKey, LastKey and Find with every operator pass over them, also where
// every leaf under a node is empty.
TEST(BTreeDamage, EmptyLeavesOfAnOlderTreeArePassedOver) {
    const std::vector<std::vector<TCraftLevel>> Trees = {
        {{{{0, 0}, {10, 0}, {25, 0}, {30, 0}, {50, 0}}}, {{}, {{10, 1}, {20, 2}}, {}, {{30, 3}, {40, 4}}, {}}},
        {{{{0, 0}, {5, 0}, {30, 0}}},
         {{{0, 0}, {2, 0}}, {{5, 0}, {25, 0}}, {{30, 0}, {45, 0}}},
         {{}, {}, {{10, 1}, {20, 2}}, {}, {{30, 3}, {40, 4}}, {}}},
    };
    for (const auto& Levels : Trees) {
        SCOPED_TRACE(std::to_string(Levels.size()) + " levels");
        TPageMapTree M(128);
        Craft(M, Levels);
        EXPECT_EQ(M.Tree.IntegrityCode(), 0);
        const TTreeWalk W = M.Tree.Walk();
        const std::int32_t N = std::int32_t(M.Model.size());
        EXPECT_EQ(M.Tree.PositionAfter(W, [](TKVRBTreePage& P, TKVRKeyPath& Path) { return P.First(S, Path); }), 0);
        EXPECT_EQ(M.Tree.PositionAfter(W, [](TKVRBTreePage& P, TKVRKeyPath& Path) { return P.Last(S, Path); }), N - 1);
        TBytes Key(4);
        TKVRBTreePage Root = M.Tree.Root();
        Root.FirstKey(S, Key.data());
        EXPECT_EQ(ComparePageKeys(Key.data(), PageKey(10).data()), 0);
        Root.LastKey(S, Key.data());
        EXPECT_EQ(ComparePageKeys(Key.data(), PageKey(40).data()), 0);
        Root.PutPage();
        std::int32_t Position = 0;
        for (const auto& [K, V] : M.Model) EXPECT_EQ(M.Tree.FindExact(W, PageKey(K).data(), U16(V).data()), Position++);
        ASSERT_NO_FATAL_FAILURE(ExpectFinds(M.Tree, W, N, M.Queries({-1, 0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55})));
    }
}

// ---- keys too large -------------------------------------------------------------------------------------

struct TKeySizeCase {
    std::int32_t TextSize, MaxIndexedSize;
    std::int32_t KeySize;  // whole: the text's slot and the null byte; prefix: L + 3
    bool Fits;             // 4(KeySize + 6) + 18 <= 472: KeySize at most 107
};

// On 512-byte pages (472 data bytes) a key fits when 4 leaf entries do; a larger one is refused by Insert
// on the root with 37500 before anything changes.
TEST(BTreeKeys, InsertRefusesAKeyTooLargeForFourEntriesAPage) {
    for (const TKeySizeCase& C : {TKeySizeCase{105, 200, 107, true}, TKeySizeCase{106, 200, 108, false},
                                  TKeySizeCase{300, 104, 107, true}, TKeySizeCase{300, 105, 108, false},
                                  TKeySizeCase{300, 40, 43, true}}) {
        SCOPED_TRACE("STRING(" + std::to_string(C.TextSize) + "), MaxIndexedSize " + std::to_string(C.MaxIndexedSize));
        TFakePageStore Store(512, PageHeader);
        TFakeKeySource Source;
        Source.AddField("T", dtString, C.TextSize);
        TKVRIndexDef Def;
        Def.SetColumnCount(1);
        Def.GetColumn(0).SetFieldName("T");
        Def.GetColumn(0).MaxIndexedSize = C.MaxIndexedSize;
        TKVRRecordKeyRef KeyRef;
        KeyRef.SetIndexDef(Def, &Source);
        ASSERT_EQ(KeyRef.KeySize, C.KeySize);
        EXPECT_EQ(CodeOf([&] { KeyRef.CheckFitsPage(472); }), C.Fits ? 0 : errIndexKeyTooLarge);
        TTree Tree(Store, KeyRef, [](const std::uint8_t*, const std::uint8_t*) { return 0; });
        Tree.Create();
        const auto Before = Store.Images;
        const int Writes = Store.Writes;
        for (std::uint16_t I = 0; I < 20; ++I) {
            TBytes Record(std::size_t(Source.Fields.GetMemoryRecordSize()), 0);
            std::memset(Record.data() + Source.Field(0).MemoryOffset, 'a' + I, 20);
            TBytes Key(std::size_t(KeyRef.KeySize));
            KeyRef.MakeKey(Record.data(), Key.data());
            EXPECT_EQ(CodeOf([&] { Tree.Insert(Key.data(), StoredRecordID({1, I}).data()); }),
                      C.Fits ? 0 : errIndexKeyTooLarge);
        }
        Store.ApplyChanges(S);
        if (C.Fits) {
            EXPECT_EQ(Tree.IntegrityCode(), 0);
            EXPECT_EQ(Tree.Walk().Forward.size(), 20u);
            EXPECT_GT(Store.Images.size(), 1u);
        } else {
            EXPECT_EQ(Store.Writes, Writes);
            EXPECT_TRUE(Store.Images == Before);
        }
        EXPECT_EQ(Store.LentPageCount(), 0);
    }
}

// ---- SQLite as the reference order ---------------------------------------------------------------------------

// SQLite through its C API, loaded when the test runs: the storage tests link the engine only.
class TSqlite {
public:
    TSqlite() {
        FLib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!FLib) return;
        FOpen = reinterpret_cast<decltype(&sqlite3_open)>(::dlsym(FLib, "sqlite3_open"));
        FExec = reinterpret_cast<decltype(&sqlite3_exec)>(::dlsym(FLib, "sqlite3_exec"));
        FClose = reinterpret_cast<decltype(&sqlite3_close)>(::dlsym(FLib, "sqlite3_close"));
        FFree = reinterpret_cast<decltype(&sqlite3_free)>(::dlsym(FLib, "sqlite3_free"));
        if (FOpen && FExec && FClose && FFree && FOpen(":memory:", &FDb) != SQLITE_OK) {
            FClose(FDb);
            FDb = nullptr;
        }
    }
    ~TSqlite() {
        if (FDb) FClose(FDb);
        if (FLib) ::dlclose(FLib);
    }
    TSqlite(const TSqlite&) = delete;
    TSqlite& operator=(const TSqlite&) = delete;

    bool Ready() const { return FDb != nullptr; }
    // The rows Sql yields, each value as text or "NULL"; Error receives SQLite's message on a failure.
    std::vector<std::vector<std::string>> Run(const std::string& Sql, std::string& Error) {
        std::vector<std::vector<std::string>> Rows;
        char* Message = nullptr;
        auto OnRow = [](void* Out, int Count, char** Values, char**) {
            auto& R = *static_cast<std::vector<std::vector<std::string>>*>(Out);
            R.emplace_back();
            for (int I = 0; I < Count; ++I) R.back().push_back(Values[I] ? Values[I] : "NULL");
            return 0;
        };
        if (FExec(FDb, Sql.c_str(), OnRow, &Rows, &Message) != SQLITE_OK) {
            Error = Message ? Message : "failed";
            FFree(Message);
        }
        return Rows;
    }

private:
    void* FLib = nullptr;
    sqlite3* FDb = nullptr;
    decltype(&sqlite3_open) FOpen = nullptr;
    decltype(&sqlite3_exec) FExec = nullptr;
    decltype(&sqlite3_close) FClose = nullptr;
    decltype(&sqlite3_free) FFree = nullptr;
};

// The leaves of an index of one integer column with many duplicates, NULLs and the type's extremes, in the
// order SQLite gives "ORDER BY k, rid" on the same rows (rid = page * 65536 + slot orders record ids as
// the tree does: the page signed, then the slot unsigned). SQLite puts NULL first ascending and last
// descending, as the index does.
TEST(BTreeReference, IntegerKeysInSqliteOrder) {
    TSqlite Db;
    if (!Db.Ready()) GTEST_SKIP() << "libsqlite3.so.0 cannot be loaded";
    const std::pair<TKVRDataType, bool> Cases[] = {
        {dtInteger, false}, {dtInteger, true}, {dtLargeInt, false}, {dtLargeInt, true}};
    for (const auto& [Type, Descending] : Cases) {
        SCOPED_TRACE(std::string(Type == dtLargeInt ? "LARGEINT" : "INTEGER") + (Descending ? " DESC" : " ASC"));
        std::mt19937 G(41 + Type + Descending);
        TIntIndex X(256, Type, Descending);
        const std::int64_t Low = Type == dtLargeInt ? std::numeric_limits<std::int64_t>::min() : INT32_MIN;
        const std::int64_t High = Type == dtLargeInt ? std::numeric_limits<std::int64_t>::max() : INT32_MAX;
        std::set<TKVRRecordID> Used;
        std::string Insert = "INSERT INTO t VALUES ";
        for (int I = 0; I < 500; ++I) {
            TIntIndex::TValue V;
            switch (G() % 20) {
                case 0: break;
                case 1: V = Low; break;
                case 2: V = High; break;
                default: V = std::int64_t(G() % 13) - 6; break;
            }
            const TKVRRecordID ID = NewRecordID(G, Used);
            Used.insert(ID);
            X.Insert(V, ID);
            Insert += std::string(I ? "," : "") + "(" + (V ? std::to_string(*V) : "NULL") + "," +
                      std::to_string(std::int64_t(ID.PageNo) * 65536 + ID.SlotNo) + ")";
        }
        X.Store.ApplyChanges(S);
        std::string Error;
        Db.Run("DROP TABLE IF EXISTS t; CREATE TABLE t(k INTEGER, rid INTEGER); " + Insert, Error);
        const auto Rows = Db.Run(std::string("SELECT k, rid FROM t ORDER BY k") + (Descending ? " DESC" : "") + ", rid", Error);
        ASSERT_EQ(Error, "");
        const TTreeWalk W = X.Tree.Walk();
        ASSERT_TRUE(W.Problems.empty()) << W.Report();
        ASSERT_EQ(W.Forward.size(), Rows.size());
        for (std::size_t I = 0; I < Rows.size(); ++I) {
            const TIntIndex::TValue V = X.Decode(W.Forward[I].Key.data());
            const TKVRRecordID ID = TKVRRecordID::Load(W.Forward[I].Value.data());
            ASSERT_EQ(V ? std::to_string(*V) : "NULL", Rows[I][0]) << "entry " << I;
            ASSERT_EQ(std::to_string(std::int64_t(ID.PageNo) * 65536 + ID.SlotNo), Rows[I][1]) << "entry " << I;
        }
    }
}

// ---- prefix ties at nodes ---------------------------------------------------------------------------------

// The mixed index with the prefix on 512-byte pages holding one K and one P with C "a" .. "z" but "m"
// (5 leaves); a search for C "m" with that P ties with every node entry at the prefix column.
// Answers the positions of Find(backward, soBefore) and Find(forward, soAfter); the right ones are 11
// (C "l") and 12 (C "n").
std::pair<std::int32_t, std::int32_t> TiedSearches(const std::string& P) {
    TMixedIndex X(512, PrefixLayout);
    std::int32_t Slot = 0;
    for (char C = 'a'; C <= 'z'; ++C) {
        if (C == 'm') continue;
        const TKVRRecordID ID{1, std::uint16_t(Slot++)};
        X.AddRecord(ID, {0, P, std::string(1, C), std::nullopt});
        X.Insert(ID);
    }
    const TKVRRecordID Probe{2, 0};
    X.AddRecord(Probe, {0, P, "m", std::nullopt});
    X.Store.ApplyChanges(S);
    const TTreeWalk W = X.Tree.Walk();
    EXPECT_GE(W.Levels.size(), 2u);
    return {X.Tree.Find(W, false, soBefore, X.KeyOf(Probe)), X.Tree.Find(W, true, soAfter, X.KeyOf(Probe))};
}

// What TiedSearches got wrong; empty when both answers are right.
std::string TiedSearchesWrong(const std::string& P) {
    const auto [Before, After] = TiedSearches(P);
    std::string Wrong;
    if (Before != 11) Wrong += "Find(backward, soBefore) at " + std::to_string(Before) + ", not 11; ";
    if (After != 12) Wrong += "Find(forward, soAfter) at " + std::to_string(After) + ", not 12; ";
    return Wrong;
}

// Values that end within the kept bytes are held whole by the stored keys: a tie on them leaves the order
// to the next columns, also where nodes compare without reading records, so searches that start from a
// node find the entries of every child whose separator ties with the key.
TEST(BTreePrefixTies, ShortValuesTiedOnThePrefixColumnLeaveTheOrderToTheNextColumn) {
    // P "abc" ends within the 40 kept bytes: the stored keys hold P and C whole.
    TMixedIndex X(512, PrefixLayout);
    const TKVRRecordID Y{1, 1}, Z{1, 2};
    X.AddRecord(Y, {0, "abc", "y", std::nullopt});
    X.AddRecord(Z, {0, "abc", "x", std::nullopt});
    const TBytes KeyZ(X.KeyOf(Z), X.KeyOf(Z) + X.KeyRef.KeySize);
    EXPECT_EQ(X.KeyRef.CompareKeys(X.KeyOf(Y), KeyZ.data(), false, S, nullptr, nullptr), 1);
    EXPECT_EQ(TiedSearchesWrong("abc"), "");
}

// Values that fill the kept bytes and go on tie in the stored keys whatever their whole values: a search
// from a node must look under every tying entry, where the leaves settle the order by the records.
TEST(BTreePrefixTies, SearchesLookUnderChildrenTiedOnAFilledPrefix) {
    EXPECT_EQ(TiedSearchesWrong(std::string(40, 'q') + "-tail"), "");
}

}  // namespace
