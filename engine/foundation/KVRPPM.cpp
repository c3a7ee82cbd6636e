#include "engine/foundation/KVRPPM.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "host/HostErrors.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// ---- Parameters ----------------------------------------------------------------------------------------

constexpr int MinLevel = 1;
constexpr int MaxLevel = 9;
constexpr int LevelOrder[MaxLevel + 1] = {0, 2, 3, 4, 5, 7, 8, 10, 13, 16};
constexpr int LevelMemoryMB[MaxLevel + 1] = {0, 2, 3, 7, 16, 22, 25, 40, 100, 100};
constexpr std::uint32_t VariantG = 'G' - 'A';
constexpr int MinOrder = 2;
constexpr int MaxOrderLimit = 16;  // the order field has 4 bits
constexpr int HeaderSize = 4;
constexpr std::int32_t LargeInput = 1 << 20;  // plain size from which the model's pool takes huge pages

constexpr std::uint32_t UnitSize = 12;
constexpr unsigned NumIndexes = 38;
constexpr std::uint32_t ReserveUnits = 128 * 128;  // held back until the pool runs dry
constexpr unsigned MaxFreq = 124;
constexpr unsigned IntBits = 7;
constexpr unsigned PeriodBits = 7;
constexpr unsigned TotBits = IntBits + PeriodBits;
constexpr unsigned Interval = 1u << IntBits;
constexpr unsigned BinScale = 1u << TotBits;
constexpr std::uint32_t CoderTop = 1u << 24;
constexpr std::uint32_t CoderBot = 1u << 15;

constexpr std::uint16_t InitBinEsc[16] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x5FFB, 0x5545, 0x63D1, 0x5D9D,
                                          0x64A1, 0x5ABC, 0x6632, 0x6051, 0x68F6, 0x549B, 0x6BCA, 0x3AB0};
constexpr std::uint8_t ExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// A binary context reads the first two bytes of its only state as its symbol total (the model's rule for
// the inherited count of a new symbol): that total is the little-endian word of Symbol and Freq.
static_assert(std::endian::native == std::endian::little);

std::mutex PPMLock;
std::atomic<std::uint64_t> RestartCounter{0};

// The fixed tables of the model: block sizes of the free lists, and the context-class maps of the
// binary and the escape estimators.
struct TPPMTables {
    std::uint8_t Indx2Units[NumIndexes];
    std::uint8_t Units2Indx[128];
    std::uint8_t NS2BSIndx[256];  // binary estimator column by the suffix's states - 1
    std::uint8_t NS2Indx[256];    // escape estimator row by the unmasked states - 1

    constexpr TPPMTables() : Indx2Units(), Units2Indx(), NS2BSIndx(), NS2Indx() {
        // Block sizes 1, 2, 3, 4, then 6..12 step 2, 15..24 step 3, 28..128 step 4 units.
        unsigned K = 0;
        for (unsigned I = 0; I < NumIndexes; I++) {
            unsigned Step = I >= 12 ? 4 : (I >> 2) + 1;
            while (Step--) Units2Indx[K++] = static_cast<std::uint8_t>(I);
            Indx2Units[I] = static_cast<std::uint8_t>(K);
        }
        for (unsigned I = 0; I < 256; I++) {
            NS2BSIndx[I] = static_cast<std::uint8_t>(I < 6 ? 2 * I : I < 50 ? 12 : 14);
            NS2Indx[I] = static_cast<std::uint8_t>(I < 4    ? I
                                                   : I < 12 ? 4 + ((I - 4) >> 1)
                                                   : I < 44 ? 8 + ((I - 12) >> 2)
                                                            : 16 + ((I - 44) >> 3));
        }
    }
};
constexpr TPPMTables Tables;

inline unsigned I2U(unsigned Indx) { return Tables.Indx2Units[Indx]; }
inline unsigned U2I(unsigned NU) { return Tables.Units2Indx[NU - 1]; }

// ---- Range coder ---------------------------------------------------------------------------------------
// Carry-less: whenever the top byte of low is settled, or the range has shrunk below 2^15 (then cut to
// the distance to the next 2^15 boundary), the top byte goes out.

// Shifts settled bytes out of Low (ShiftOut is called before each shift) until the range is wide again.
template <typename ShiftOutFn>
inline void Renormalize(std::uint32_t& Low, std::uint32_t& Range, ShiftOutFn ShiftOut) {
    for (;;) {
        if ((Low ^ (Low + Range)) >= CoderTop) {
            if (Range >= CoderBot) break;
            Range = (0u - Low) & (CoderBot - 1);
        }
        ShiftOut();
        Low <<= 8;
        Range <<= 8;
    }
}

class TPPMEncoder {
public:
    TPPMEncoder(std::uint8_t* Out, std::uint32_t Capacity) : FOut(Out), FCapacity(Capacity) {}

    void Encode(std::uint32_t Start, std::uint32_t Size, std::uint32_t Total) {
        FRange /= Total;
        Code(Start, Size);
    }
    void EncodeShift(std::uint32_t Start, std::uint32_t Size, unsigned Shift) {
        FRange >>= Shift;
        Code(Start, Size);
    }
    void Flush() {
        for (int I = 0; I < 4; I++) {
            Put(static_cast<std::uint8_t>(FLow >> 24));
            FLow <<= 8;
        }
    }
    // False when the output did not fit or the coder lost its precision.
    bool Ok() const { return !FFailed; }
    std::uint32_t Written() const { return FPos; }

private:
    void Code(std::uint32_t Start, std::uint32_t Size) {
        if (FRange == 0 || Size == 0) FFailed = true;
        FLow += Start * FRange;
        FRange *= Size;
        Renormalize(FLow, FRange, [this] { Put(static_cast<std::uint8_t>(FLow >> 24)); });
    }
    void Put(std::uint8_t B) {
        if (FPos < FCapacity)
            FOut[FPos++] = B;
        else
            FFailed = true;
    }

    std::uint8_t* FOut;
    std::uint32_t FCapacity;
    std::uint32_t FPos = 0;
    std::uint32_t FLow = 0;
    std::uint32_t FRange = 0xFFFFFFFFu;
    bool FFailed = false;
};

class TPPMDecoder {
public:
    // A count no coded interval reaches: the decoder's sign of a damaged stream.
    static constexpr std::uint32_t BadCount = 0xFFFFFFFFu;

    TPPMDecoder(const std::uint8_t* In, std::uint32_t Size) : FIn(In), FSize(Size) {
        for (int I = 0; I < 4; I++) Shift();
    }
    // Cuts the range into Total counts (or 2^Bits), of which the next Decode names an interval.
    void Split(std::uint32_t Total) { FRange /= Total; }
    void SplitShift(unsigned Bits) { FRange >>= Bits; }
    // The count the coded point lies in, after a split.
    std::uint32_t Threshold() const { return FRange ? (FCode - FLow) / FRange : BadCount; }
    // Whether that count lies below Count: one multiplication instead of Threshold's division.
    bool Below(std::uint32_t Count) const { return FCode - FLow < std::uint64_t(Count) * FRange; }
    void Decode(std::uint32_t Start, std::uint32_t Size) {
        FLow += Start * FRange;
        FRange *= Size;
        Renormalize(FLow, FRange, [this] { Shift(); });
    }

private:
    // A read past the end yields -1, which sets every bit of the code word.
    void Shift() {
        int B = FPos < FSize ? FIn[FPos++] : -1;
        FCode = (FCode << 8) | static_cast<std::uint32_t>(B);
    }

    const std::uint8_t* FIn;
    std::uint32_t FSize;
    std::uint32_t FPos = 0;
    std::uint32_t FLow = 0;
    std::uint32_t FCode = 0;
    std::uint32_t FRange = 0xFFFFFFFFu;
};

// ---- Model memory --------------------------------------------------------------------------------------
// One block of MemoryMB megabytes cut into 12-byte units, behind one unused unit that keeps offset 0 free
// to mean "none"; every link stored in the pool is a 32-bit offset from the block's base. Contexts are
// taken from the top downwards, symbol lists from the bottom upwards, and freed blocks are filed in 38
// free lists by size. The lowest 128 * 128 units are held back: when the two ends meet they go to the
// list of 128-unit blocks once, and when those are used up too the model restarts.
//
// A symbol state, 6 bytes:  Symbol (u8), Freq (u8), Successor (u32: the context one order longer that
//                           the symbol leads to, a placeholder context while that one is not built, or 0)
// A context, 12 bytes:      LastIndex (u8: states - 1), Flags (u8: 1 on a placeholder), SummFreq (u16:
//                           the counts of the states plus the escape's), Stats (u32: LastIndex + 1
//                           states), Suffix (u32: the context one order shorter; 0 at the root).
//                           With one state, the state itself sits in bytes 2..7 in place of SummFreq
//                           and Stats.
// A placeholder context:    stands for history the model has not built contexts for yet: its one state
//                           holds the byte that came next and the next placeholder.
// A free block:             Next (u32 offset of the next block of its list) in its first bytes.

struct TPPMState {
    std::uint8_t Symbol;
    std::uint8_t Freq;
    std::uint8_t SuccessorBytes[4];

    std::uint32_t Successor() const {
        std::uint32_t V;
        std::memcpy(&V, SuccessorBytes, 4);
        return V;
    }
    void SetSuccessor(std::uint32_t V) { std::memcpy(SuccessorBytes, &V, 4); }
};
static_assert(sizeof(TPPMState) == 6 && alignof(TPPMState) == 1);

struct __attribute__((may_alias)) TPPMContext {
    std::uint8_t LastIndex;
    std::uint8_t Flags;
    std::uint16_t SummFreq;
    std::uint32_t Stats;
    std::uint32_t Suffix;

    TPPMState* OneState() { return reinterpret_cast<TPPMState*>(reinterpret_cast<std::uint8_t*>(this) + 2); }
};
static_assert(sizeof(TPPMContext) == UnitSize);

// An adaptive escape estimator for one class of masked contexts.
struct TPPMSee {
    std::uint16_t Summ;
    std::uint8_t Shift;
    std::uint8_t Count;

    unsigned Mean() {
        unsigned R = Summ >> Shift;
        Summ = static_cast<std::uint16_t>(Summ - R);
        R &= 0x3FF;
        return R + (R == 0);
    }
    void Update() {
        if (Shift < PeriodBits && --Count == 0) {
            Summ = static_cast<std::uint16_t>(Summ << 1);
            Count = static_cast<std::uint8_t>(3u << Shift++);
        }
    }
};

// The model's memory: a zero-filled block. For a large input it is asked of the system in huge pages
// where the system offers them: the model reads its pool at random, and with small pages most of those
// reads would miss the address-translation cache as well. A small input touches too little of the pool
// to be worth the larger pages' zeroing.
class TPPMPool {
public:
    TPPMPool() = default;
    TPPMPool(const TPPMPool&) = delete;
    TPPMPool& operator=(const TPPMPool&) = delete;
    ~TPPMPool() {
#if defined(__linux__)
        if (FMap) ::munmap(FMap, FMapSize);
#endif
        if (!FMap) std::free(FBase);
    }

    // The pool's first byte; null when it could not be had.
    std::uint8_t* Take(std::size_t Bytes, bool Large) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr std::size_t HugePage = std::size_t(2) << 20;
        if (Large) {
            // The advised range, whole huge pages from the first boundary in the mapping, lies inside the
            // mapping: the hint must not reach a neighbouring mapping of someone else's.
            const std::size_t Advised = (Bytes + HugePage - 1) & ~(HugePage - 1);
            const std::size_t MapSize = Advised + HugePage;
            void* Map = ::mmap(nullptr, MapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (Map != MAP_FAILED) {
                const std::uintptr_t Start = (reinterpret_cast<std::uintptr_t>(Map) + HugePage - 1) & ~(HugePage - 1);
                ::madvise(reinterpret_cast<void*>(Start), Advised, MADV_HUGEPAGE);
                FMap = Map;
                FMapSize = MapSize;
                return FBase = reinterpret_cast<std::uint8_t*>(Start);
            }
        }
#else
        (void)Large;
#endif
        return FBase = static_cast<std::uint8_t*>(std::calloc(Bytes, 1));
    }

private:
    std::uint8_t* FBase = nullptr;
    void* FMap = nullptr;  // the mapping FBase lies in, when the pool is one of its own
    std::size_t FMapSize = 0;
};

// The model of one stream. Every link in the pool comes from the pool's allocator, so it stays inside the
// pool whatever the input; where the model's invariants promise a link or a symbol, it checks, and a model
// that finds one broken stops (FBroken) instead of guessing. Any byte sequence keeps the invariants, so a
// stream never breaks the model; the checks guard the guarantee that nothing reads or writes astray.
class TPPMModel {
public:
    explicit TPPMModel(int MaxOrder) : FMaxOrder(MaxOrder) {}
    TPPMModel(const TPPMModel&) = delete;
    TPPMModel& operator=(const TPPMModel&) = delete;

    // Takes the pool of MemoryMB megabytes, for an input of Large size or not; false when it cannot be had.
    bool Start(std::uint32_t MemoryMB, bool Large);

    // Codes Symbol, or with Symbol -1 the end of data; false when the model is broken.
    bool EncodeSymbol(TPPMEncoder& Rc, int Symbol);
    // The next symbol; -1 at the end of data, -2 for a damaged stream.
    int DecodeSymbol(TPPMDecoder& Rc);

private:
    // ---- pool ----
    TPPMContext* Ctx(std::uint32_t Ref) const { return reinterpret_cast<TPPMContext*>(FBase + Ref); }
    TPPMState* StatesAt(std::uint32_t Ref) const { return reinterpret_cast<TPPMState*>(FBase + Ref); }
    TPPMState* Stats(const TPPMContext* C) const { return StatesAt(C->Stats); }
    // Starts loading the record at Ref, which the model is about to visit (a cache miss in a large pool).
    void Prefetch(std::uint32_t Ref) const { __builtin_prefetch(FBase + Ref); }
    std::uint32_t Ref(const void* P) const {
        return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(P) - FBase);
    }

    void InsertNode(std::uint32_t Node, unsigned Indx) {
        std::memcpy(FBase + Node, &FFreeList[Indx], 4);
        FFreeList[Indx] = Node;
    }
    std::uint32_t RemoveNode(unsigned Indx) {
        std::uint32_t Node = FFreeList[Indx];
        std::memcpy(&FFreeList[Indx], FBase + Node, 4);
        return Node;
    }
    // Copies NU units from From to To (blocks that do not overlap). A list moves a few units at a time: a
    // loop of 12-byte moves beats a string copy's start-up.
    void CopyUnits(std::uint32_t To, std::uint32_t From, unsigned NU) {
        std::uint8_t* D = FBase + To;
        const std::uint8_t* S = FBase + From;
        for (unsigned I = 0; I < NU; I++, D += UnitSize, S += UnitSize) {
            std::uint64_t Head;
            std::uint32_t Tail;
            std::memcpy(&Head, S, 8);
            std::memcpy(&Tail, S + 8, 4);
            std::memcpy(D, &Head, 8);
            std::memcpy(D + 8, &Tail, 4);
        }
    }
    void InitPool();
    void SplitBlock(std::uint32_t Block, unsigned OldIndx, unsigned NewIndx);
    std::uint32_t AllocUnits(unsigned NU);
    std::uint32_t AllocContext();
    std::uint32_t ExpandUnits(std::uint32_t Old, unsigned OldNU);
    std::uint32_t ShrinkUnits(std::uint32_t Old, unsigned OldNU, unsigned NewNU);

    // ---- model ----
    bool Restart();
    void RestartAfterExhaustion();
    std::uint32_t NewContext(std::uint32_t Suffix, TPPMState* Parent);
    void UpdateModel();
    bool CreateSuccessors(unsigned Skip, TPPMState* SuffixState);
    // Moves on after the found symbol, whose state leads to Next.
    void NextContext(std::uint32_t Next);
    void Rescale(TPPMContext* C);
    void FoundFirst(TPPMContext* C, TPPMState* S);
    void FoundLater(TPPMContext* C, TPPMState* S);
    void FoundMasked(TPPMContext* C, TPPMState* S, TPPMSee* See);
    void Escaped(TPPMContext* C);
    void BinaryHit(TPPMState* S, std::uint16_t* Bs);
    void BinaryEscape(TPPMContext* C, std::uint16_t* Bs);
    std::uint16_t* BinSumm(TPPMContext* C);
    static unsigned BinMean(unsigned Bs) { return (Bs + (1u << (PeriodBits - 2))) >> PeriodBits; }
    TPPMSee* MakeEscFreq(TPPMContext* C, unsigned& EscFreq);
    // After an escape: climbs to the next shorter context with an unmasked symbol. False past the root.
    bool ClimbAfterEscape();
    TPPMState* FindSymbol(TPPMContext* C, unsigned Symbol);
    // The count of state S, or 0 when its symbol is masked.
    unsigned UnmaskedFreq(const TPPMState* S) const { return S->Freq & FCharMask[S->Symbol]; }
    // The unmasked counts of the states from S up to End, two at a time.
    unsigned UnmaskedSum(const TPPMState* S, const TPPMState* End) const {
        unsigned Even = 0, Odd = 0;
        for (; End - S >= 2; S += 2) {
            Even += UnmaskedFreq(S);
            Odd += UnmaskedFreq(S + 1);
        }
        if (S != End) Even += UnmaskedFreq(S);
        return Even + Odd;
    }
    void UnmaskAll() { std::memset(FCharMask, 0xFF, sizeof FCharMask); }

    TPPMPool FPool;
    std::uint8_t* FBase = nullptr;
    std::uint32_t FSize = 0;
    std::uint32_t FLoUnit = 0, FHiUnit = 0, FReserve = 0;
    std::uint32_t FFreeList[NumIndexes] = {};

    int FMaxOrder;
    TPPMContext* FMinContext = nullptr;  // where the next symbol is coded first
    TPPMContext* FMedContext = nullptr;  // where the current symbol was coded first
    TPPMContext* FMaxContext = nullptr;  // the newest placeholder (or context) of the history
    TPPMState* FFoundState = nullptr;
    int FOrderFall = 0;
    unsigned FInitEsc = 0, FPrevSuccess = 0;
    std::uint8_t FLastMaskIndex = 0;  // masked states - 1
    bool FBroken = false;
    std::uint8_t FCharMask[256];  // 0 for a symbol masked by the escapes of the current symbol, else 0xFF
    // The decoder's running sums of the unmasked counts of a masked context, state by state.
    std::uint16_t FCumFreq[256] = {};
    TPPMSee FSee[43][8] = {};
    TPPMSee FDummySee = {};
    std::uint16_t FBinSumm[128][16] = {};
};

// ---- Pool ----------------------------------------------------------------------------------------------

void TPPMModel::InitPool() {
    std::memset(FFreeList, 0, sizeof FFreeList);
    FReserve = UnitSize;
    FLoUnit = FReserve + ReserveUnits * UnitSize;
    FHiUnit = UnitSize + FSize / UnitSize * UnitSize;
}

// Files the tail of a block of OldIndx's size beyond its first NewIndx-size part.
void TPPMModel::SplitBlock(std::uint32_t Block, unsigned OldIndx, unsigned NewIndx) {
    std::uint32_t P = Block + I2U(NewIndx) * UnitSize;
    unsigned Diff = I2U(OldIndx) - I2U(NewIndx);
    unsigned I = U2I(Diff);
    if (I2U(I) != Diff) {
        InsertNode(P, --I);
        P += I2U(I) * UnitSize;
        Diff -= I2U(I);
    }
    InsertNode(P, U2I(Diff));
}

std::uint32_t TPPMModel::AllocUnits(unsigned NU) {
    const unsigned Indx = U2I(NU);
    if (FFreeList[Indx] != 0) return RemoveNode(Indx);
    const std::uint32_t Bytes = I2U(Indx) * UnitSize;
    if (FHiUnit - FLoUnit >= Bytes) {
        std::uint32_t Block = FLoUnit;
        FLoUnit += Bytes;
        return Block;
    }
    if (FReserve != 0) {
        for (std::uint32_t I = 0; I < 128; I++) InsertNode(FReserve + I * 128 * UnitSize, NumIndexes - 1);
        FReserve = 0;
    }
    for (unsigned I = Indx + 1; I < NumIndexes; I++)
        if (FFreeList[I] != 0) {
            std::uint32_t Block = RemoveNode(I);
            SplitBlock(Block, I, Indx);
            return Block;
        }
    return 0;
}

std::uint32_t TPPMModel::AllocContext() {
    if (FHiUnit != FLoUnit) return FHiUnit -= UnitSize;
    return AllocUnits(1);
}

// Grows a list of OldNU units by one unit; 0 when the pool is exhausted (the old list stays).
std::uint32_t TPPMModel::ExpandUnits(std::uint32_t Old, unsigned OldNU) {
    const unsigned I0 = U2I(OldNU), I1 = U2I(OldNU + 1);
    if (I0 == I1) return Old;
    std::uint32_t Block = AllocUnits(OldNU + 1);
    if (Block != 0) {
        CopyUnits(Block, Old, OldNU);
        InsertNode(Old, I0);
    }
    return Block;
}

std::uint32_t TPPMModel::ShrinkUnits(std::uint32_t Old, unsigned OldNU, unsigned NewNU) {
    const unsigned I0 = U2I(OldNU), I1 = U2I(NewNU);
    if (I0 == I1) return Old;
    if (FFreeList[I1] != 0) {
        std::uint32_t Block = RemoveNode(I1);
        CopyUnits(Block, Old, NewNU);
        InsertNode(Old, I0);
        return Block;
    }
    SplitBlock(Old, I0, I1);
    return Old;
}

// ---- Model ---------------------------------------------------------------------------------------------

bool TPPMModel::Start(std::uint32_t MemoryMB, bool Large) {
    FSize = MemoryMB * 1048576u;
    // Zero-filled, so that no byte the model reads was never written.
    FBase = FPool.Take(std::size_t(FSize) + UnitSize, Large);
    if (!FBase) return false;
    FDummySee.Shift = PeriodBits;
    return Restart();
}

// A context with one state below Suffix, reached from Parent; 0 when the pool is exhausted.
std::uint32_t TPPMModel::NewContext(std::uint32_t Suffix, TPPMState* Parent) {
    std::uint32_t Ref = AllocContext();
    if (Ref != 0) {
        TPPMContext* C = Ctx(Ref);
        C->LastIndex = 0;
        C->Flags = 0;
        C->Suffix = Suffix;
        if (Parent) Parent->SetSuccessor(Ref);
    }
    return Ref;
}

// Empties the pool and starts the model afresh: the root knows every byte once, and a chain of
// contexts of the byte 0 stands for a history of zeros up to the maximum order.
bool TPPMModel::Restart() {
    InitPool();
    UnmaskAll();
    FPrevSuccess = 0;
    FOrderFall = 1;

    std::uint32_t Root = NewContext(0, nullptr);
    std::uint32_t RootStats = AllocUnits(256 / 2);
    if (Root == 0 || RootStats == 0) return false;
    TPPMContext* C = Ctx(Root);
    C->LastIndex = 255;
    C->SummFreq = 256 + 1;
    C->Stats = RootStats;
    TPPMState* S = StatesAt(RootStats);
    for (unsigned I = 0; I < 256; I++) {
        S[I].Symbol = static_cast<std::uint8_t>(I);
        S[I].Freq = 1;
        S[I].SetSuccessor(0);
    }
    std::uint32_t Last = Root;
    for (int Order = 1;; Order++) {
        Last = NewContext(Last, S);
        if (Last == 0) return false;
        if (Order == FMaxOrder) break;
        S = Ctx(Last)->OneState();
        S->Symbol = 0;
        S->Freq = 1;
    }
    FMaxContext = Ctx(Last);
    FMaxContext->Flags = 1;
    FMedContext = FMinContext = Ctx(FMaxContext->Suffix);

    for (unsigned I = 0; I < 128; I++)
        for (unsigned K = 0; K < 16; K++)
            FBinSumm[I][K] = static_cast<std::uint16_t>(BinScale - InitBinEsc[K] / (I + 2));
    for (unsigned I = 0; I < 43; I++)
        for (auto& See : FSee[I]) {
            See.Shift = PeriodBits - 4;
            See.Summ = static_cast<std::uint16_t>((4 * I + 10) << See.Shift);
            See.Count = 3;
        }
    return true;
}

void TPPMModel::RestartAfterExhaustion() {
    RestartCounter.fetch_add(1, std::memory_order_relaxed);
    if (!Restart()) FBroken = true;
}

// The state of Symbol in context C (of more than one state); null when C lacks it.
TPPMState* TPPMModel::FindSymbol(TPPMContext* C, unsigned Symbol) {
    TPPMState* S = Stats(C);
    for (TPPMState* Last = S + C->LastIndex; S->Symbol != Symbol; S++)
        if (S == Last) return nullptr;
    return S;
}

// Builds the contexts that the found symbol leads to, from the longest one that exists up to the
// current order, each with the one state of the byte that came next, whose count is inherited from the
// context below. Skip 0 starts at the current context, 1 at its suffix, 2 one order lower still (the
// current context is of the maximum order); SuffixState is the found symbol's state in the suffix, when
// UpdateModel has already looked it up. False when the pool is exhausted.
bool TPPMModel::CreateSuccessors(unsigned Skip, TPPMState* SuffixState) {
    auto Broken = [this] {
        FBroken = true;
        return true;
    };
    TPPMContext* C = FMinContext;
    const std::uint32_t UpBranch = FFoundState->Successor();
    if (UpBranch == 0) return Broken();
    // The states that lead to the placeholder UpBranch, longest context first: each gets a new context.
    TPPMState* Ps[MaxOrderLimit + 1];
    unsigned NumPs = 0;
    if (Skip == 0) {
        Ps[NumPs++] = FFoundState;
    } else if (Skip == 2) {
        if (C->Suffix == 0) return Broken();
        C = Ctx(C->Suffix);
    }
    // Down the suffixes until a context whose state of the symbol leads to a built context: that one is
    // the suffix of the first new context.
    while (C->Suffix != 0) {
        C = Ctx(C->Suffix);
        Prefetch(C->Suffix);  // the walk may go on there, while this context's states load
        TPPMState* S = SuffixState;
        if (!S) S = C->LastIndex != 0 ? FindSymbol(C, FFoundState->Symbol) : C->OneState();
        SuffixState = nullptr;
        if (!S) return Broken();
        const std::uint32_t Next = S->Successor();
        if (Next != UpBranch) {
            if (Next == 0 || Ctx(Next)->Flags != 0) return Broken();
            C = Ctx(Next);
            break;
        }
        if (NumPs == MaxOrderLimit + 1) return Broken();
        Ps[NumPs++] = S;
    }

    TPPMContext* Up = Ctx(UpBranch);
    TPPMState* UpState = Up->OneState();
    if (C->LastIndex != 0) {
        TPPMState* S = FindSymbol(C, UpState->Symbol);
        if (!S) return Broken();
        int Cf = S->Freq - 1;
        int S0 = C->SummFreq - (C->LastIndex + 1) - Cf;
        if (S0 <= 0) return Broken();
        int Freq = 2 * Cf <= S0 ? 1 + (5 * Cf > S0) : 1 + (2 * Cf + 3 * S0 - 1) / (2 * S0);
        UpState->Freq = static_cast<std::uint8_t>(Freq);
    } else {
        UpState->Freq = C->OneState()->Freq;
    }
    while (NumPs != 0) {
        std::uint32_t New = NewContext(Ref(C), Ps[--NumPs]);
        if (New == 0) return false;
        C = Ctx(New);
        *C->OneState() = *UpState;
    }
    if (FOrderFall == 0) {
        Up->LastIndex = 0;
        Up->Flags = 0;
        Up->Suffix = Ref(C);
    }
    return true;
}

// Teaches the found symbol to the contexts that escaped it and to the suffix of the one that held it,
// extends the history and moves to the context the next symbol is coded in.
void TPPMModel::UpdateModel() {
    const TPPMState Fs = *FFoundState;
    TPPMContext* Min = FMinContext;
    TPPMState* SuffixState = nullptr;

    if (Fs.Freq < MaxFreq / 4 && Min->Suffix != 0) {
        TPPMContext* C = Ctx(Min->Suffix);
        TPPMState* S;
        if (C->LastIndex != 0) {
            S = Stats(C);
            if (S->Symbol != Fs.Symbol) {
                S = FindSymbol(C, Fs.Symbol);
                if (!S) {
                    FBroken = true;
                    return;
                }
                if (S[0].Freq >= S[-1].Freq) {
                    std::swap(S[0], S[-1]);
                    S--;
                }
            }
            if (S->Freq < 7 * MaxFreq / 8) {
                S->Freq = static_cast<std::uint8_t>(S->Freq + 2);
                C->SummFreq = static_cast<std::uint16_t>(C->SummFreq + 2);
            }
        } else {
            S = C->OneState();
            S->Freq = static_cast<std::uint8_t>(S->Freq + (S->Freq < 32));
        }
        SuffixState = S;
        Prefetch(S->Successor());  // the suffix of the context the next symbol is coded in, as a rule
    }

    if (FOrderFall == 0) {  // at the maximum order: the placeholder the symbol led to becomes its context
        if (!CreateSuccessors(2, nullptr)) return RestartAfterExhaustion();
        if (FBroken) return;
        FMinContext = FMedContext = Ctx(Fs.Successor());
        return;
    }
    std::uint32_t Successor;
    unsigned Skip = 0;
    if (--FOrderFall == 0) {
        Successor = Fs.Successor();
        Skip = 1;
    } else {
        Successor = NewContext(0, nullptr);
        if (Successor == 0) return RestartAfterExhaustion();
        Ctx(Successor)->Flags = 1;
    }
    if (Successor == 0) {
        FBroken = true;
        return;
    }
    if (FMaxContext->Flags == 1) {
        TPPMState* S = FMaxContext->OneState();
        S->Symbol = Fs.Symbol;
        S->SetSuccessor(Successor);
    }

    const unsigned MinNum = Min->LastIndex + 1u;
    const unsigned S0 = Min->SummFreq - MinNum - (Fs.Freq - 1u);
    for (TPPMContext* C = FMedContext; C != Min; C = Ctx(C->Suffix)) {
        const unsigned Num = C->LastIndex + 1u;
        if (Num != 1) {
            if ((Num & 1) == 0) {
                std::uint32_t Block = ExpandUnits(C->Stats, Num >> 1);
                if (Block == 0) return RestartAfterExhaustion();
                C->Stats = Block;
            }
            unsigned Add = (2 * Num < MinNum) + 2 * ((4 * Num <= MinNum) & (C->SummFreq <= 8 * Num));
            C->SummFreq = static_cast<std::uint16_t>(C->SummFreq + Add);
        } else {
            std::uint32_t Block = AllocUnits(1);
            if (Block == 0) return RestartAfterExhaustion();
            TPPMState* S = StatesAt(Block);
            *S = *C->OneState();
            C->Stats = Block;
            S->Freq = static_cast<std::uint8_t>(S->Freq < MaxFreq / 4 - 1 ? 2 * S->Freq : MaxFreq - 4);
            C->SummFreq = static_cast<std::uint16_t>(S->Freq + FInitEsc + (MinNum > 3));
        }
        const unsigned Cf = 2u * Fs.Freq * (C->SummFreq + 6u);
        const unsigned Sf = S0 + C->SummFreq;
        unsigned Freq;
        if (Cf < 6 * Sf) {
            Freq = 1 + (Cf > Sf) + (Cf >= 4 * Sf);
            C->SummFreq = static_cast<std::uint16_t>(C->SummFreq + 3);
        } else {
            Freq = 4 + (Cf >= 9 * Sf) + (Cf >= 12 * Sf) + (Cf >= 15 * Sf);
            C->SummFreq = static_cast<std::uint16_t>(C->SummFreq + Freq);
        }
        TPPMState* S = Stats(C) + Num;
        S->Symbol = Fs.Symbol;
        S->Freq = static_cast<std::uint8_t>(Freq);
        S->SetSuccessor(Successor);
        C->LastIndex = static_cast<std::uint8_t>(Num);
        if (C->Suffix == 0) {  // Min lies below every context the symbol was coded in
            FBroken = true;
            return;
        }
    }

    if (Fs.Successor() != 0) {
        if (Ctx(Fs.Successor())->Flags == 1) {
            if (!CreateSuccessors(Skip, SuffixState)) return RestartAfterExhaustion();
            if (FBroken) return;
        }
        FMinContext = Ctx(FFoundState->Successor());
    } else {
        FFoundState->SetSuccessor(Successor);
        FOrderFall++;
    }
    FMedContext = FMinContext;
    FMaxContext = Ctx(Successor);
}

// After a symbol: at the maximum order with a built successor the model only moves on; otherwise it learns.
void TPPMModel::NextContext(std::uint32_t Next) {
    if (FOrderFall == 0 && Next != 0 && Ctx(Next)->Flags == 0) {
        FMinContext = FMedContext = Ctx(Next);
        return;
    }
    UpdateModel();
}

// Halves the counts of context C (the found symbol moved to the front first), drops the symbols whose
// count reaches 0 and gives their units back.
void TPPMModel::Rescale(TPPMContext* C) {
    TPPMState* Base = Stats(C);
    const unsigned OldNS = C->LastIndex + 1u;
    TPPMState* S = FFoundState;
    for (; S != Base; S--) std::swap(S[0], S[-1]);
    S->Freq = static_cast<std::uint8_t>(S->Freq + 4);
    unsigned EscFreq = C->SummFreq + 4u - S->Freq;
    const unsigned Adder = FOrderFall != 0;
    S->Freq = static_cast<std::uint8_t>((S->Freq + Adder) >> 1);
    unsigned SummFreq = S->Freq;
    for (unsigned I = OldNS - 1; I != 0; I--) {
        EscFreq -= (++S)->Freq;
        S->Freq = static_cast<std::uint8_t>((S->Freq + Adder) >> 1);
        SummFreq += S->Freq;
        if (S[0].Freq > S[-1].Freq) {
            TPPMState* S1 = S;
            TPPMState Tmp = *S1;
            do S1[0] = S1[-1];
            while (--S1 != Base && Tmp.Freq > S1[-1].Freq);
            *S1 = Tmp;
        }
    }
    if (S->Freq == 0) {
        unsigned Zeros = 0;
        do Zeros++;
        while ((--S)->Freq == 0);
        EscFreq += Zeros;
        C->LastIndex = static_cast<std::uint8_t>(C->LastIndex - Zeros);
        if (C->LastIndex == 0) {
            TPPMState Tmp = *Base;
            do {
                Tmp.Freq = static_cast<std::uint8_t>(Tmp.Freq - (Tmp.Freq >> 1));
                EscFreq >>= 1;
            } while (EscFreq > 1);
            InsertNode(C->Stats, U2I((OldNS + 1) >> 1));
            *(FFoundState = C->OneState()) = Tmp;
            return;
        }
    }
    C->SummFreq = static_cast<std::uint16_t>(SummFreq + EscFreq - (EscFreq >> 1));
    const unsigned N0 = (OldNS + 1) >> 1, N1 = (C->LastIndex + 2u) >> 1;
    if (N0 != N1) C->Stats = ShrinkUnits(C->Stats, N0, N1);
    FFoundState = Stats(C);
}

// The symbol was the first (most probable) one of the first context tried. (The found symbols below
// read their state's successor before changing the state: a load across the bytes just stored would wait.)
void TPPMModel::FoundFirst(TPPMContext* C, TPPMState* S) {
    const std::uint32_t Next = S->Successor();
    Prefetch(Next);
    Prefetch(C->Suffix);
    FPrevSuccess = 2u * S->Freq > C->SummFreq;
    FFoundState = S;
    S->Freq = static_cast<std::uint8_t>(S->Freq + 4);
    C->SummFreq = static_cast<std::uint16_t>(C->SummFreq + 4);
    if (S->Freq > MaxFreq) Rescale(C);
    NextContext(Next);
}

// The symbol was found at a later place of the first context tried.
void TPPMModel::FoundLater(TPPMContext* C, TPPMState* S) {
    TPPMState Found = *S;
    const std::uint32_t Next = Found.Successor();
    Prefetch(Next);
    Prefetch(C->Suffix);
    Found.Freq = static_cast<std::uint8_t>(Found.Freq + 4);
    C->SummFreq = static_cast<std::uint16_t>(C->SummFreq + 4);
    if (Found.Freq > S[-1].Freq) {
        S[0] = S[-1];
        *--S = Found;
        FFoundState = S;
        if (Found.Freq > MaxFreq) Rescale(C);
    } else {
        S->Freq = Found.Freq;
        FFoundState = S;
    }
    NextContext(Next);
}

// The symbol was found after one or more escapes; the masks of those escapes expire.
void TPPMModel::FoundMasked(TPPMContext* C, TPPMState* S, TPPMSee* See) {
    const std::uint32_t Next = S->Successor();
    Prefetch(Next);
    Prefetch(C->Suffix);
    See->Update();
    FFoundState = S;
    S->Freq = static_cast<std::uint8_t>(S->Freq + 4);
    C->SummFreq = static_cast<std::uint16_t>(C->SummFreq + 4);
    if (S->Freq > MaxFreq) Rescale(C);
    UnmaskAll();
    NextContext(Next);
}

// The only symbol S of a binary context came, which its estimator Bs learns.
void TPPMModel::BinaryHit(TPPMState* S, std::uint16_t* Bs) {
    const std::uint32_t Next = S->Successor();
    Prefetch(Next);
    Prefetch(FMinContext->Suffix);
    *Bs = static_cast<std::uint16_t>(*Bs + Interval - BinMean(*Bs));
    S->Freq = static_cast<std::uint8_t>(S->Freq + (S->Freq < 128));
    FPrevSuccess = 1;
    FFoundState = S;
    NextContext(Next);
}

// Binary context C escaped: its estimator Bs learns, and its symbol is masked for the shorter contexts.
void TPPMModel::BinaryEscape(TPPMContext* C, std::uint16_t* Bs) {
    Prefetch(C->Suffix);
    *Bs = static_cast<std::uint16_t>(*Bs - BinMean(*Bs));
    FInitEsc = ExpEscape[*Bs >> 10];
    FCharMask[C->OneState()->Symbol] = 0;
    FLastMaskIndex = 0;
    FPrevSuccess = 0;
}

// Context C (of more than one state) escaped: its symbols are masked for the shorter contexts.
void TPPMModel::Escaped(TPPMContext* C) {
    Prefetch(C->Suffix);
    TPPMState* S = Stats(C);
    for (unsigned I = 0; I <= C->LastIndex; I++) FCharMask[S[I].Symbol] = 0;
    FLastMaskIndex = C->LastIndex;
}

std::uint16_t* TPPMModel::BinSumm(TPPMContext* C) {
    if (C->Suffix == 0) return nullptr;
    unsigned Column = FPrevSuccess + Tables.NS2BSIndx[Ctx(C->Suffix)->LastIndex];
    return &FBinSumm[(C->OneState()->Freq - 1u) & 127][Column];
}

// The escape count of masked context C from its estimator; the estimator, to be told the outcome.
TPPMSee* TPPMModel::MakeEscFreq(TPPMContext* C, unsigned& EscFreq) {
    if (C->LastIndex == 255) {
        EscFreq = 1;
        return &FDummySee;
    }
    const unsigned Diff = static_cast<std::uint8_t>(C->LastIndex - FLastMaskIndex);  // unmasked states
    const int SuffixMore = Ctx(C->Suffix)->LastIndex - C->LastIndex;
    unsigned Column = (static_cast<int>(Diff) < SuffixMore) + 2 * (C->SummFreq < 11 * (C->LastIndex + 1u)) +
                      4 * (FLastMaskIndex + 1u > Diff);
    TPPMSee* See = &FSee[Tables.NS2Indx[Diff - 1]][Column];
    EscFreq = See->Mean();
    return See;
}

bool TPPMModel::ClimbAfterEscape() {
    TPPMContext* C = FMinContext;
    do {
        FOrderFall++;
        if (C->Suffix == 0) return false;
        C = Ctx(C->Suffix);
    } while (C->LastIndex == FLastMaskIndex);
    FMinContext = C;
    return true;
}

bool TPPMModel::EncodeSymbol(TPPMEncoder& Rc, int Symbol) {
    TPPMContext* C = FMinContext;
    if (C->Flags != 0) return false;
    if (C->LastIndex != 0) {
        TPPMState* S = Stats(C);
        if (S->Symbol == Symbol) {
            Rc.Encode(0, S->Freq, C->SummFreq);
            FoundFirst(C, S);
            return !FBroken;
        }
        FPrevSuccess = 0;
        unsigned Low = S->Freq;
        for (unsigned I = C->LastIndex; I != 0; I--) {
            ++S;
            if (S->Symbol == Symbol) {
                Rc.Encode(Low, S->Freq, C->SummFreq);
                FoundLater(C, S);
                return !FBroken;
            }
            Low += S->Freq;
        }
        Rc.Encode(Low, C->SummFreq - Low, C->SummFreq);
        Escaped(C);
    } else {
        std::uint16_t* Bs = BinSumm(C);
        if (!Bs) return false;
        TPPMState* S = C->OneState();
        if (S->Symbol == Symbol) {
            Rc.EncodeShift(0, *Bs, TotBits);
            BinaryHit(S, Bs);
            return !FBroken;
        }
        Rc.EncodeShift(*Bs, BinScale - *Bs, TotBits);
        BinaryEscape(C, Bs);
    }
    for (;;) {
        if (!ClimbAfterEscape()) return Symbol < 0;
        C = FMinContext;
        unsigned EscFreq;
        TPPMSee* See = MakeEscFreq(C, EscFreq);
        TPPMState* S = Stats(C);
        TPPMState* const End = S + C->LastIndex + 1;
        unsigned Sum = 0;
        for (; S != End; S++) {
            if (S->Symbol == Symbol) break;
            Sum += UnmaskedFreq(S);
        }
        if (S != End) {  // the symbol is unmasked: every masked symbol was a state of a context that lacked it
            TPPMState* const Found = S;
            const unsigned Low = Sum;
            Sum += UnmaskedSum(S, End);
            Rc.Encode(Low, Found->Freq, Sum + EscFreq);
            FoundMasked(C, Found, See);
            return !FBroken;
        }
        Rc.Encode(Sum, EscFreq, Sum + EscFreq);
        See->Summ = static_cast<std::uint16_t>(See->Summ + Sum + EscFreq);
        Escaped(C);
    }
}

int TPPMModel::DecodeSymbol(TPPMDecoder& Rc) {
    TPPMContext* C = FMinContext;
    if (C->Flags != 0) return -2;
    if (C->LastIndex != 0) {
        TPPMState* S = Stats(C);
        Rc.Split(C->SummFreq);
        unsigned HiCnt = S->Freq;
        if (Rc.Below(HiCnt)) {
            Rc.Decode(0, HiCnt);
            const int Symbol = S->Symbol;
            FoundFirst(C, S);
            return FBroken ? -2 : Symbol;
        }
        FPrevSuccess = 0;
        for (unsigned I = C->LastIndex; I != 0; I--) {
            ++S;
            if (Rc.Below(HiCnt += S->Freq)) {
                Rc.Decode(HiCnt - S->Freq, S->Freq);
                const int Symbol = S->Symbol;
                FoundLater(C, S);
                return FBroken ? -2 : Symbol;
            }
        }
        if (!Rc.Below(C->SummFreq)) return -2;
        Rc.Decode(HiCnt, C->SummFreq - HiCnt);
        Escaped(C);
    } else {
        std::uint16_t* Bs = BinSumm(C);
        if (!Bs) return -2;
        TPPMState* S = C->OneState();
        Rc.SplitShift(TotBits);
        if (Rc.Below(*Bs)) {
            Rc.Decode(0, *Bs);
            const int Symbol = S->Symbol;
            BinaryHit(S, Bs);
            return FBroken ? -2 : Symbol;
        }
        if (!Rc.Below(BinScale)) return -2;
        Rc.Decode(*Bs, BinScale - *Bs);
        BinaryEscape(C, Bs);
    }
    for (;;) {
        if (!ClimbAfterEscape()) return -1;
        C = FMinContext;
        unsigned EscFreq;
        TPPMSee* See = MakeEscFreq(C, EscFreq);
        TPPMState* const First = Stats(C);
        const unsigned NumStates = C->LastIndex + 1u;
        unsigned Sum = 0;
        for (unsigned I = 0; I < NumStates; I++) {
            Sum += UnmaskedFreq(First + I);
            FCumFreq[I] = static_cast<std::uint16_t>(Sum);
        }
        Rc.Split(Sum + EscFreq);
        const std::uint32_t Count = Rc.Threshold();
        if (Count < Sum) {
            // The symbol is the first state whose running sum passes Count (the last one, Sum, does): a
            // state that raises the sum is unmasked.
            unsigned Lo = 0;
            for (unsigned N = NumStates; N > 1;) {
                const unsigned Half = N / 2;
                Lo = FCumFreq[Lo + Half - 1] <= Count ? Lo + Half : Lo;
                N -= Half;
            }
            TPPMState* const S = First + Lo;
            Rc.Decode(FCumFreq[Lo] - S->Freq, S->Freq);
            const int Symbol = S->Symbol;
            FoundMasked(C, S, See);
            return FBroken ? -2 : Symbol;
        }
        if (Count >= Sum + EscFreq) return -2;
        Rc.Decode(Sum, EscFreq);
        See->Summ = static_cast<std::uint16_t>(See->Summ + Sum + EscFreq);
        Escaped(C);
    }
}

std::uint32_t MakeHeader(int MemoryMB, int MaxOrder) {
    return static_cast<std::uint32_t>(MaxOrder - 1) | static_cast<std::uint32_t>(MemoryMB - 1) << 4 | VariantG << 12;
}

int ClampLevel(int Level) { return std::clamp(Level, MinLevel, MaxLevel); }

}  // namespace

std::uint32_t PPMHeaderForLevel(int Level) {
    Level = ClampLevel(Level);
    return MakeHeader(LevelMemoryMB[Level], LevelOrder[Level]);
}

std::uint64_t PPMRestartCount() { return RestartCounter.load(std::memory_order_relaxed); }

std::int32_t PPMCompress(const std::uint8_t* In, std::int32_t InSize, std::uint8_t* Out, std::int32_t OutCapacity,
                         int MemoryMB, int MaxOrder) {
    if (InSize < 0 || OutCapacity < HeaderSize || MemoryMB < 1 || MemoryMB > 256 || MaxOrder < MinOrder ||
        MaxOrder > MaxOrderLimit)
        return 0;
    std::uint32_t Header = MakeHeader(MemoryMB, MaxOrder);
    for (int I = 0; I < HeaderSize; I++) Out[I] = static_cast<std::uint8_t>(Header >> (8 * I));
    TPPMModel Model(MaxOrder);
    if (!Model.Start(static_cast<std::uint32_t>(MemoryMB), InSize >= LargeInput)) return 0;
    TPPMEncoder Rc(Out + HeaderSize, static_cast<std::uint32_t>(OutCapacity - HeaderSize));
    for (std::int32_t I = 0; I < InSize && Rc.Ok(); I++)
        if (!Model.EncodeSymbol(Rc, In[I])) return 0;
    if (!Model.EncodeSymbol(Rc, -1)) return 0;
    Rc.Flush();
    if (!Rc.Ok()) return 0;
    return static_cast<std::int32_t>(Rc.Written()) + HeaderSize;
}

std::int32_t PPMDecompress(const std::uint8_t* In, std::int32_t InSize, std::uint8_t* Out, std::int32_t OutCapacity) {
    if (InSize < HeaderSize || OutCapacity < 0) return 0;
    std::uint32_t Header = 0;
    for (int I = 0; I < HeaderSize; I++) Header |= std::uint32_t(In[I]) << (8 * I);
    if ((Header >> 12) != VariantG) return 0;
    int MaxOrder = static_cast<int>(Header & 0xF) + 1;
    int MemoryMB = static_cast<int>((Header >> 4) & 0xFF) + 1;
    if (MaxOrder < MinOrder) return 0;
    TPPMModel Model(MaxOrder);
    if (!Model.Start(static_cast<std::uint32_t>(MemoryMB), OutCapacity >= LargeInput)) return 0;
    TPPMDecoder Rc(In + HeaderSize, static_cast<std::uint32_t>(InSize - HeaderSize));
    std::int32_t N = 0;
    for (;;) {
        int Symbol = Model.DecodeSymbol(Rc);
        if (Symbol == -1) return N;
        if (Symbol < 0 || N == OutCapacity) return 0;
        Out[N++] = static_cast<std::uint8_t>(Symbol);
    }
}

void PPMCompressBuf(const void* InBuf, std::int32_t InSize, void*& OutBuf, int Level, std::int32_t& OutSize) {
    OutBuf = nullptr;
    OutSize = 0;
    Level = ClampLevel(Level);
    std::int64_t Capacity = InSize < 0 ? 0 : std::int64_t(InSize) + InSize / 20 + 50;
    Capacity = std::min<std::int64_t>(Capacity, std::numeric_limits<std::int32_t>::max());
    std::int32_t Produced = 0;
    void* Buf = nullptr;
    {
        std::lock_guard<std::mutex> Guard(PPMLock);
        if (Capacity > 0) Buf = std::calloc(static_cast<std::size_t>(Capacity), 1);
        if (Buf)
            Produced = PPMCompress(static_cast<const std::uint8_t*>(InBuf), InSize, static_cast<std::uint8_t*>(Buf),
                                   static_cast<std::int32_t>(Capacity), LevelMemoryMB[Level], LevelOrder[Level]);
    }
    if (Produced == 0) {
        std::free(Buf);
        throw host::Exception("PPM Compression error");
    }
    if (void* Shrunk = std::realloc(Buf, static_cast<std::size_t>(Produced))) Buf = Shrunk;
    OutBuf = Buf;
    OutSize = Produced;
}

void PPMDecompressBuf(const void* InBuf, std::int32_t InSize, void*& OutBuf, std::int32_t& OutSize) {
    OutBuf = nullptr;
    if (OutSize <= 0) throw host::Exception("PPM DecpmpressBuf: OutSize must be set");
    std::int32_t Expected = OutSize;
    OutSize = 0;
    std::int32_t Decoded = 0;
    void* Buf = nullptr;
    {
        std::lock_guard<std::mutex> Guard(PPMLock);
        Buf = std::calloc(static_cast<std::size_t>(Expected), 1);
        if (Buf)
            Decoded = PPMDecompress(static_cast<const std::uint8_t*>(InBuf), InSize, static_cast<std::uint8_t*>(Buf),
                                    Expected);
    }
    if (Decoded == 0) {
        std::free(Buf);
        throw host::Exception("PPM Decompression error");
    }
    OutBuf = Buf;
    OutSize = Decoded;
}
