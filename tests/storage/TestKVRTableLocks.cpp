// Table and record locks between sessions of one handle and of two handles on one database file: the
// compatibility matrix as requests answer it, covering, nesting, record locks and the IDs stored beside
// them, the exclusive lock, the commit upgrade and the release of a transaction, the database object's lock
// during the sleeps between tries, the native codes, and the pages-cache counts a disk table feeds.
//
// Where a lock byte or a stored record ID lies is computed here from the file layout, not asked of the
// engine: content byte q of the locks file is file byte 380 + P * 4096 + 40 + (q + 10) mod 4056, P being the
// ((q + 10) div 4056)-th page of the file's chain, which is walked through the NextPageNo field (header
// offset 10) of the raw pages. A byte counts as locked when a descriptor of the test's own finds a
// conflicting OFD lock on it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/storage/TableLocksTestSupport.h"

namespace {

using lockstest::LockPolicy;
using lockstest::TSharedDatabase;

constexpr std::int32_t PageSize = 4096;
constexpr std::int32_t PageData = PageSize - 40;
constexpr std::int32_t ChainPrefix = 10;
constexpr std::int32_t Types = 7;

TKVRTableLockType Type(int T) { return TKVRTableLockType(T); }

// Row = the type one session holds, column = the type another session asks for: whether it is granted.
constexpr bool Admits[Types][Types] = {
    {1, 1, 1, 1, 1, 1, 0},  // shared
    {1, 1, 1, 1, 0, 1, 0},  // read
    {1, 1, 1, 0, 1, 1, 0},  // edit
    {1, 1, 0, 0, 0, 1, 0},  // transaction edit
    {1, 0, 1, 0, 0, 1, 0},  // write
    {1, 1, 1, 1, 1, 1, 0},  // record
    {0, 0, 0, 0, 0, 0, 0},  // exclusive
};

// The types a session holding the row's type takes without a byte of its own (the row's type included).
const std::vector<std::vector<int>> CoveredBy = {
    {0, 5}, {0, 1, 5}, {0, 2, 5}, {0, 1, 2, 3, 5}, {0, 1, 2, 4, 5}, {0, 5}, {0, 1, 2, 3, 4, 5, 6},
};

bool Covers(int Covering, int Covered) {
    const std::vector<int>& Set = CoveredBy[std::size_t(Covering)];
    return std::find(Set.begin(), Set.end(), Covered) != Set.end();
}

// A type another session may not take while Held stands: a table lock where there is one, else exclusive.
int RefusedBy(int Held) {
    for (int R = 0; R < Types - 1; ++R)
        if (!Admits[Held][R]) return R;
    return ltExclusive;
}

// The raw view of one locks file: its chain read from the page headers, its lock bytes probed and its
// stored record IDs read through a descriptor of its own.
class TRawLocksFile {
public:
    TRawLocksFile(const std::string& Name, std::int32_t Start, std::int32_t N) : FStart(Start), FN(N) {
        FFd = ::open(Name.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(FFd, 0);
        for (std::int32_t Page = Start; Page != -1 && FChain.size() < 16;) {
            FChain.push_back(Page);
            EXPECT_EQ(Byte(PageOffset(Page) + 8) | (Byte(PageOffset(Page) + 9) << 8), 7) << "page " << Page;
            Page = std::int32_t(U32(PageOffset(Page) + 10));
        }
    }
    ~TRawLocksFile() { ::close(FFd); }
    TRawLocksFile(const TRawLocksFile&) = delete;
    TRawLocksFile& operator=(const TRawLocksFile&) = delete;

    static std::int64_t PageOffset(std::int32_t Page) { return 380 + std::int64_t(Page) * PageSize; }
    const std::vector<std::int32_t>& Chain() const { return FChain; }
    // The file offset of content byte Q.
    std::int64_t ContentOffset(std::int32_t Q) const {
        const std::int32_t Pos = Q + ChainPrefix;
        return PageOffset(FChain.at(std::size_t(Pos / PageData))) + 40 + Pos % PageData;
    }
    // The file's lock byte, which is also the exclusive lock: byte 0 of its first page.
    std::int64_t FileLockOffset() const { return PageOffset(FStart); }

    bool Locked(std::int64_t Offset) {
        struct flock L {};
        L.l_type = F_WRLCK;
        L.l_whence = SEEK_SET;
        L.l_start = Offset;
        L.l_len = 1;
        EXPECT_EQ(::fcntl(FFd, F_OFD_GETLK, &L), 0);
        return L.l_type != F_UNLCK;
    }
    // Whether some handle holds Slot's byte of type T; for the exclusive type, the file's lock byte.
    bool Holds(int T, std::int32_t Slot) {
        return Locked(T == ltExclusive ? FileLockOffset() : ContentOffset(T * FN + Slot));
    }
    // Every byte of the file some handle holds, as "type:slot" and "file".
    std::vector<std::string> HeldBytes() {
        std::vector<std::string> Held;
        if (Locked(FileLockOffset())) Held.push_back("file");
        for (int T = 0; T < ltExclusive; ++T)
            for (std::int32_t S = 0; S < FN; ++S)
                if (Holds(T, S)) Held.push_back(ByteName(T, S));
        return Held;
    }
    static std::string ByteName(int T, std::int32_t Slot) {
        return T == ltExclusive ? "file" : std::to_string(T) + ":" + std::to_string(Slot);
    }
    // The record ID stored for Slot, read byte by byte (it may straddle two pages).
    TKVRRecordID StoredID(std::int32_t Slot) {
        std::uint32_t V[6];
        for (int I = 0; I < 6; ++I) V[I] = Byte(ContentOffset(6 * FN + 6 * Slot + I));
        return {std::int32_t(V[0] | V[1] << 8 | V[2] << 16 | V[3] << 24), std::uint16_t(V[4] | V[5] << 8)};
    }

private:
    std::uint32_t Byte(std::int64_t Offset) const {
        std::uint8_t B = 0;
        EXPECT_EQ(::pread(FFd, &B, 1, Offset), 1);
        return B;
    }
    std::uint32_t U32(std::int64_t Offset) const {
        return Byte(Offset) | Byte(Offset + 1) << 8 | Byte(Offset + 2) << 16 | Byte(Offset + 3) << 24;
    }

    std::int32_t FStart;
    std::int32_t FN;
    int FFd = -1;
    std::vector<std::int32_t> FChain;
};

// LockPolicy's budgets and counted sleeps with a clock that advances by the counted sleeps only, so that a
// record lock's time budget is spent by its sleeps however slow the machine is. Extra, when given, edits
// the policy further (a sleep hook of a test's own).
struct TCountedPolicy {
    LockPolicy Counts;
    platform::TScopedSystemPolicy Clock;

    explicit TCountedPolicy(const std::function<void(platform::TSystemPolicy&, LockPolicy&)>& Extra = {})
        : Clock(Make(Counts, Extra)) {}
    void Reset() { Counts.Sleeps = Counts.SleptMs = 0; }
    std::int32_t Sleeps() const { return Counts.Sleeps; }
    std::int32_t SleptMs() const { return Counts.SleptMs; }

    static platform::TSystemPolicy Make(LockPolicy& C,
                                        const std::function<void(platform::TSystemPolicy&, LockPolicy&)>& Extra) {
        platform::TSystemPolicy P = LockPolicy::Make(&C);
        P.TickCount = [&C] { return std::uint64_t(1000 + C.SleptMs); };
        if (Extra) Extra(P, C);
        return P;
    }
};

// The text an EKVRException of Code with Text shows.
std::string Raised(const std::string& Text, std::int32_t Code) { return Text + " - Native error: " + std::to_string(Code); }

enum class TSetup { OneHandle, TwoHandles };

const char* SetupName(TSetup S) { return S == TSetup::OneHandle ? "one handle" : "two handles"; }

// Two sessions (sides 0 and 1) on the locks files of one database: two slots of one handle and its one
// manager, or a slot of each of two handles on the same file. Every table is a locks file of N slots.
class TTwoSessions {
public:
    explicit TTwoSessions(TSetup Setup, std::int32_t N = 8, std::array<std::int32_t, 2> Slots = {0, 1},
                          const TKVRPassword& Password = TKVRPassword(), std::int32_t Tables = 1)
        : FSetup(Setup), FN(N), FSlots(Slots) {
        FStarts.push_back(lockstest::CreateLocksDatabase(FName, N, Password));
        if (Tables > 1) AddTables(Tables - 1, Password);
        FA = std::make_unique<TSharedDatabase>(FName, N, Password);
        if (Setup == TSetup::TwoHandles) FB = std::make_unique<TSharedDatabase>(FName, N, Password);
        for (int Side = 0; Side < 2; ++Side)
            for (const std::int32_t Start : FStarts) FLocks[Side].push_back(Db(Side).OpenLocks(Start));
        for (const std::int32_t Start : FStarts) FRaw.push_back(std::make_unique<TRawLocksFile>(FName, Start, N));
    }

    TCountedPolicy Policy;

    const std::string& Name() const { return FName; }
    std::int32_t Start(std::size_t Table = 0) const { return FStarts[Table]; }
    TSharedDatabase& Db(int Side) { return Side == 1 && FB ? *FB : *FA; }
    TKVRDatabaseTableLockManager& Manager(int Side) { return *Db(Side).Manager; }
    TKVRTableLocksFile& Locks(int Side, std::size_t Table = 0) { return *FLocks[Side][Table]; }
    TRawLocksFile& Raw(std::size_t Table = 0) { return *FRaw[Table]; }
    std::int32_t Slot(int Side) const { return FSlots[std::size_t(Side)]; }
    std::string Byte(int Side, int T) const { return TRawLocksFile::ByteName(T, Slot(Side)); }

    bool Lock(int Side, int T, std::int32_t Tries = 3, std::int32_t Delay = 2, bool IgnoreHeldType2 = false,
              std::size_t Table = 0) {
        return Manager(Side).LockTable(Slot(Side), Type(T), Locks(Side, Table), Tries, Delay, false, IgnoreHeldType2);
    }
    bool Unlock(int Side, int T, bool Force = false, bool IgnoreMissing = false, std::size_t Table = 0) {
        return Manager(Side).UnlockTable(Slot(Side), Type(T), Force, IgnoreMissing, Locks(Side, Table));
    }
    bool LockRecord(int Side, const TKVRRecordID& R, std::int32_t Tries = 3, std::int32_t Delay = 2,
                    std::size_t Table = 0) {
        return Manager(Side).LockRecord(Slot(Side), Locks(Side, Table), R, Tries, Delay);
    }
    bool UnlockRecord(int Side, const TKVRRecordID& R, std::size_t Table = 0) {
        return Manager(Side).UnlockRecord(Slot(Side), Locks(Side, Table), R);
    }
    const TKVRTableLockList& List(int Side) { return Manager(Side).List(Slot(Side)); }
    // The side's entry of type T on the table, nullptr when it holds none.
    const TKVRTableLockList::TEntry* Entry(int Side, int T, std::size_t Table = 0) {
        for (const TKVRTableLockList::TEntry& E : List(Side).Entries())
            if (E.LockType == T && E.TableKey == Start(Table)) return &E;
        return nullptr;
    }
    // The types the side holds on the table, in the order it took them.
    std::vector<int> Held(int Side, std::size_t Table = 0) {
        std::vector<int> Found;
        for (const TKVRTableLockList::TEntry& E : List(Side).Entries())
            if (E.TableKey == Start(Table)) Found.push_back(E.LockType);
        return Found;
    }
    // Both managers hold nothing and no byte of any table is held.
    void ExpectAllFree() {
        EXPECT_NO_THROW(Manager(0).CheckReleased());
        EXPECT_NO_THROW(Manager(1).CheckReleased());
        for (const auto& Raw : FRaw) EXPECT_EQ(Raw->HeldBytes(), std::vector<std::string>{});
    }

private:
    void AddTables(std::int32_t Count, const TKVRPassword& Password) {
        TKVRDiskPageManager Manager;
        TKVRPassword P = Password;
        bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
        Manager.OpenFile(FName, P, MultiUser, false, NeedsRepair, ReadOnly);
        for (std::int32_t I = 0; I < Count; ++I) {
            TKVRTableLocksFile Locks(Manager);
            FStarts.push_back(Locks.CreateFile(FN));
        }
        Manager.ApplyChanges(KVRSystemSessionID);
        Manager.CloseFile();
    }

    disktest::TempDir FDir;
    std::string FName = FDir.File("locks.kvr");
    TSetup FSetup;
    std::int32_t FN;
    std::array<std::int32_t, 2> FSlots;
    std::vector<std::int32_t> FStarts;
    std::unique_ptr<TSharedDatabase> FA, FB;
    std::array<std::vector<std::unique_ptr<TKVRTableLocksFile>>, 2> FLocks;
    std::vector<std::unique_ptr<TRawLocksFile>> FRaw;
};

constexpr std::array<TSetup, 2> Setups = {TSetup::OneHandle, TSetup::TwoHandles};

TEST(KVRTableLocks, SmokeTwoHandles) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("locks.kvr");
    const std::int32_t Start = lockstest::CreateLocksDatabase(Name, 8);
    LockPolicy Policy;
    TSharedDatabase A(Name, 8), B(Name, 8);
    auto LA = A.OpenLocks(Start);
    auto LB = B.OpenLocks(Start);
    EXPECT_TRUE(A.Manager->LockTable(0, ltWrite, *LA, 3, 2, false, false));
    EXPECT_FALSE(B.Manager->LockTable(1, ltRead, *LB, 3, 2, false, false));
    EXPECT_EQ(Policy.Sleeps, 3);
    EXPECT_TRUE(B.Manager->LockTable(1, ltEdit, *LB, 3, 2, false, false));
    EXPECT_TRUE(A.Manager->UnlockTable(0, ltWrite, false, false, *LA));
    EXPECT_TRUE(B.Manager->LockTable(1, ltRead, *LB, 3, 2, false, false));
    EXPECT_TRUE(B.Manager->UnlockTable(1, ltRead, false, false, *LB));
    EXPECT_TRUE(B.Manager->UnlockTable(1, ltEdit, false, false, *LB));
    EXPECT_NO_THROW(A.Manager->CheckReleased());
    EXPECT_NO_THROW(B.Manager->CheckReleased());
}

// ---- the matrix -----------------------------------------------------------------------------------------

TEST(KVRTableLocks, CompatibilityAndCoveringAnswerTheWrittenTables) {
    for (int H = 0; H < Types; ++H) {
        for (int R = 0; R < Types; ++R) {
            SCOPED_TRACE("held " + std::to_string(H) + ", other " + std::to_string(R));
            EXPECT_EQ(KVRTableLocksCompatible(Type(H), Type(R)), Admits[H][R]);
            EXPECT_EQ(KVRTableLocksCompatible(Type(H), Type(R)), KVRTableLocksCompatible(Type(R), Type(H)));
            EXPECT_EQ(KVRTableLockCovers(Type(H), Type(R)), Covers(H, R));
        }
    }
    for (const int Bad : {7, 8, 255}) {
        for (int T = 0; T < Types; ++T) {
            EXPECT_FALSE(KVRTableLocksCompatible(Type(Bad), Type(T)));
            EXPECT_FALSE(KVRTableLocksCompatible(Type(T), Type(Bad)));
            EXPECT_FALSE(KVRTableLockCovers(Type(Bad), Type(T)));
            EXPECT_FALSE(KVRTableLockCovers(Type(T), Type(Bad)));
        }
    }
}

// Every (held, requested) pair between two sessions: a granted request takes its byte at once, a refused
// one answers False after its tries, each followed by a sleep of Delay/2 + Random(Delay/2) ms, and takes
// nothing.
TEST(KVRTableLocks, EveryHeldRequestedPairBetweenTwoSessions) {
    struct TPair {
        int Held, Requested;
        bool IgnoreHeldType2;
    };
    std::vector<TPair> Pairs;
    for (int H = 0; H < Types; ++H)
        for (int R = 0; R < Types; ++R) Pairs.push_back({H, R, false});
    Pairs.push_back({ltEdit, ltTransactionEdit, true});
    for (const TSetup Setup : Setups) {
        TTwoSessions S(Setup);
        for (std::size_t I = 0; I < Pairs.size(); ++I) {
            const TPair& P = Pairs[I];
            const std::int32_t Tries = 1 + std::int32_t(I % 4), Delay = I % 2 ? 6 : 2;
            const bool Expected = Admits[P.Held][P.Requested] || P.IgnoreHeldType2;
            SCOPED_TRACE(std::string(SetupName(Setup)) + ": held " + std::to_string(P.Held) + ", requested " +
                         std::to_string(P.Requested) + (P.IgnoreHeldType2 ? " ignoring held edit locks" : ""));
            ASSERT_TRUE(S.Lock(0, P.Held));
            S.Policy.Reset();
            EXPECT_EQ(S.Lock(1, P.Requested, Tries, Delay, P.IgnoreHeldType2), Expected);
            EXPECT_TRUE(S.Raw().Holds(P.Held, S.Slot(0)));
            if (Expected) {
                EXPECT_EQ(S.Policy.Sleeps(), 0);
                EXPECT_TRUE(S.Raw().Holds(P.Requested, S.Slot(1)));
                EXPECT_TRUE(S.Unlock(1, P.Requested));
            } else {
                EXPECT_EQ(S.Policy.Sleeps(), Tries);
                EXPECT_GE(S.Policy.SleptMs(), Tries * (Delay / 2));
                EXPECT_LE(S.Policy.SleptMs(), Tries * (Delay - 1));
                EXPECT_TRUE(S.List(1).Empty());
                if (P.Requested != ltExclusive) {
                    EXPECT_FALSE(S.Raw().Holds(P.Requested, S.Slot(1)));
                }
            }
            EXPECT_TRUE(S.Unlock(0, P.Held));
            S.ExpectAllFree();
        }
    }
}

// ---- covering -------------------------------------------------------------------------------------------

// A lock another lock of the session covers takes no byte; when the cover goes, the covered lock gets its
// byte first, so that another session's request it refuses stays refused.
TEST(KVRTableLocks, CoveredLocksTakeTheirByteWhenTheCoverGoes) {
    for (const TSetup Setup : Setups) {
        TTwoSessions S(Setup);
        for (int X = 0; X < Types; ++X) {
            for (const int Y : CoveredBy[std::size_t(X)]) {
                if (Y == X) continue;
                SCOPED_TRACE(std::string(SetupName(Setup)) + ": cover " + std::to_string(X) + ", covered " +
                             std::to_string(Y));
                S.Policy.Reset();
                ASSERT_TRUE(S.Lock(0, X));
                ASSERT_TRUE(S.Lock(0, Y));
                EXPECT_EQ(S.Policy.Sleeps(), 0);
                ASSERT_NE(S.Entry(0, Y), nullptr);
                EXPECT_FALSE(S.Entry(0, Y)->Applied);
                EXPECT_EQ(S.Raw().HeldBytes(), std::vector<std::string>{S.Byte(0, X)});
                EXPECT_FALSE(S.Locks(1).IsLockedByOther(S.Slot(1), Type(Y)));

                ASSERT_TRUE(S.Unlock(0, X));
                EXPECT_EQ(S.Raw().HeldBytes(), std::vector<std::string>{S.Byte(0, Y)});
                EXPECT_TRUE(S.Locks(1).IsLockedByOther(S.Slot(1), Type(Y)));
                EXPECT_TRUE(S.Entry(0, Y)->Applied);
                EXPECT_FALSE(S.Lock(1, RefusedBy(Y))) << "other side asked for " << RefusedBy(Y);
                EXPECT_EQ(S.Policy.Sleeps(), 3);
                EXPECT_TRUE(S.Unlock(0, Y));
                S.ExpectAllFree();
            }
        }
    }
}

// A record lock taken under the exclusive lock or under a transaction edit lock taken without ignoring
// edit locks has no byte; when its cover goes it gets the byte and its record ID beside it. Slot 174 of
// 500 has its ID across the first two pages of the file.
TEST(KVRTableLocks, CoveredRecordLockGetsItsByteAndIDWhenTheCoverGoes) {
    const TKVRRecordID Stale{7, 7}, Record{0x12345678, 0xABCD}, Other{0x12345678, 0xABCE};
    for (const TSetup Setup : Setups) {
        for (const int Cover : {ltExclusive, ltTransactionEdit}) {
            SCOPED_TRACE(std::string(SetupName(Setup)) + ": cover " + std::to_string(Cover));
            TTwoSessions S(Setup, 500, {174, 3});
            // An ID left from an earlier lock of the slot: the covered lock must write its own.
            ASSERT_TRUE(S.LockRecord(0, Stale));
            ASSERT_TRUE(S.UnlockRecord(0, Stale));
            ASSERT_EQ(S.Raw().StoredID(174), Stale);

            ASSERT_TRUE(S.Lock(0, Cover));
            ASSERT_TRUE(S.LockRecord(0, Record));
            ASSERT_NE(S.Entry(0, ltRecord), nullptr);
            EXPECT_FALSE(S.Entry(0, ltRecord)->Applied);
            EXPECT_FALSE(S.Raw().Holds(ltRecord, 174));

            ASSERT_TRUE(S.Unlock(0, Cover));
            EXPECT_EQ(S.Raw().HeldBytes(), std::vector<std::string>{"5:174"});
            EXPECT_EQ(S.Raw().StoredID(174), Record);
            EXPECT_EQ(S.Locks(1).StoredRecordID(174), Record);
            EXPECT_TRUE(S.Locks(1).IsRecordLockedByOther(S.Slot(1), Record));
            S.Policy.Reset();
            EXPECT_FALSE(S.LockRecord(1, Record));
            EXPECT_EQ(S.Policy.Sleeps(), 3);
            EXPECT_TRUE(S.LockRecord(1, Other));
            EXPECT_TRUE(S.UnlockRecord(1, Other));
            EXPECT_TRUE(S.UnlockRecord(0, Record));
            S.ExpectAllFree();
        }
    }
}

// A record lock covers a shared lock the session takes after it: the shared lock gets its byte when the
// record lock goes, so that the table stays open against another session's exclusive lock.
TEST(KVRTableLocks, SharedLockCoveredByARecordLockOutlivesIt) {
    const TKVRRecordID Record{21, 2};
    for (const TSetup Setup : Setups) {
        SCOPED_TRACE(SetupName(Setup));
        TTwoSessions S(Setup);
        ASSERT_TRUE(S.LockRecord(0, Record));
        ASSERT_TRUE(S.Lock(0, ltShared));
        EXPECT_FALSE(S.Entry(0, ltShared)->Applied);
        EXPECT_EQ(S.Raw().HeldBytes(), std::vector<std::string>{S.Byte(0, ltRecord)});
        EXPECT_TRUE(S.UnlockRecord(0, Record));
        EXPECT_EQ(S.Raw().HeldBytes(), std::vector<std::string>{S.Byte(0, ltShared)});
        EXPECT_FALSE(S.Lock(1, ltExclusive));
        EXPECT_TRUE(S.Unlock(0, ltShared));
        S.ExpectAllFree();
    }
}

// A release that cannot give its covered locks their bytes, or cannot have the locks file's lock byte,
// keeps the lock with all its levels and its byte, and answers False; it goes once the way is free.
TEST(KVRTableLocks, ReleaseThatCannotFinishKeepsTheLock) {
    struct TCase {
        const char* Name;
        std::function<bool(TKVRTableLocksFile&, std::int32_t Slot)> Block, Unblock;
        std::int32_t Sleeps;  // the locks file's lock byte budget: 5 tries of 1 ms
    };
    const std::vector<TCase> Cases = {
        {"the locks file's lock byte held elsewhere", [](auto& F, std::int32_t) { return F.LockFile(); },
         [](auto& F, std::int32_t) { return F.UnlockFile(); }, 5},
        {"the first covered byte held elsewhere", [](auto& F, std::int32_t S) { return F.LockTable(S, ltShared); },
         [](auto& F, std::int32_t S) { return F.UnlockTable(S, ltShared); }, 0},
        {"the last covered byte held elsewhere", [](auto& F, std::int32_t S) { return F.LockTable(S, ltRead); },
         [](auto& F, std::int32_t S) { return F.UnlockTable(S, ltRead); }, 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTwoSessions S(TSetup::TwoHandles);
        TSharedDatabase Third(S.Name(), 8);
        auto ThirdLocks = Third.OpenLocks(S.Start());
        ASSERT_TRUE(S.Lock(0, ltWrite));
        ASSERT_TRUE(S.Lock(0, ltWrite));
        ASSERT_TRUE(S.Lock(0, ltShared));
        ASSERT_TRUE(S.Lock(0, ltRead));
        ASSERT_TRUE(C.Block(*ThirdLocks, S.Slot(0)));
        S.Policy.Reset();
        EXPECT_FALSE(S.Unlock(0, ltWrite, true));
        EXPECT_EQ(S.Policy.Sleeps(), C.Sleeps);
        ASSERT_NE(S.Entry(0, ltWrite), nullptr);
        EXPECT_EQ(S.Entry(0, ltWrite)->Count, 2);
        EXPECT_TRUE(S.Entry(0, ltWrite)->Applied);
        EXPECT_TRUE(S.Raw().Holds(ltWrite, S.Slot(0)));
        EXPECT_FALSE(S.Lock(1, ltRead));

        ASSERT_TRUE(C.Unblock(*ThirdLocks, S.Slot(0)));
        EXPECT_TRUE(S.Unlock(0, ltWrite, true));
        EXPECT_EQ(S.Held(0), (std::vector<int>{ltShared, ltRead}));
        EXPECT_EQ(S.Raw().HeldBytes(), (std::vector<std::string>{S.Byte(0, ltShared), S.Byte(0, ltRead)}));
        EXPECT_TRUE(S.Unlock(0, ltShared));
        EXPECT_TRUE(S.Unlock(0, ltRead));
        S.ExpectAllFree();
    }
}

// ---- nesting --------------------------------------------------------------------------------------------

TEST(KVRTableLocks, NestedLocksNeedAsManyReleases) {
    for (const TSetup Setup : Setups) {
        SCOPED_TRACE(SetupName(Setup));
        TTwoSessions S(Setup);
        // A shared lock taken twice stands until its second release.
        ASSERT_TRUE(S.Lock(0, ltShared));
        ASSERT_TRUE(S.Lock(0, ltShared));
        EXPECT_EQ(S.Entry(0, ltShared)->Count, 2);
        EXPECT_TRUE(S.Unlock(0, ltShared));
        EXPECT_TRUE(S.Raw().Holds(ltShared, S.Slot(0)));
        EXPECT_FALSE(S.Lock(1, ltExclusive));
        EXPECT_TRUE(S.Unlock(0, ltShared));
        S.ExpectAllFree();
        EXPECT_TRUE(S.Lock(1, ltExclusive));
        EXPECT_TRUE(S.Unlock(1, ltExclusive));

        // An edit lock is never taken twice: the second request is refused at once and the first stays.
        S.Policy.Reset();
        ASSERT_TRUE(S.Lock(0, ltEdit));
        EXPECT_FALSE(S.Lock(0, ltEdit));
        EXPECT_EQ(S.Policy.Sleeps(), 0);
        EXPECT_EQ(S.Entry(0, ltEdit)->Count, 1);
        EXPECT_TRUE(S.Unlock(0, ltEdit));
        S.ExpectAllFree();

        // Force releases every level at once.
        for (const int T : {ltShared, ltRead, ltTransactionEdit, ltWrite, ltRecord, ltExclusive}) {
            SCOPED_TRACE("forced type " + std::to_string(T));
            for (int Level = 0; Level < 3; ++Level) ASSERT_TRUE(S.Lock(0, T));
            EXPECT_EQ(S.Entry(0, T)->Count, 3);
            EXPECT_TRUE(S.Unlock(0, T, true));
            EXPECT_TRUE(S.List(0).Empty());
            S.ExpectAllFree();
        }

        // A lock the session does not hold, though the other session may: 20202, or True when missing
        // locks are ignored; the other session's lock stays either way.
        for (int T = 0; T < Types; ++T) {
            SCOPED_TRACE("missing type " + std::to_string(T));
            ASSERT_TRUE(S.Lock(1, T));
            std::string Message;
            EXPECT_EQ(disktest::CodeOf([&] { S.Unlock(0, T); }, &Message), errTableLockNotFound);
            EXPECT_EQ(Message, Raised("Cannot remove table lock. Lock not found", errTableLockNotFound));
            EXPECT_TRUE(S.Unlock(0, T, false, true));
            EXPECT_TRUE(S.List(0).Empty());
            EXPECT_TRUE(S.Raw().Holds(T, S.Slot(1)));
            EXPECT_TRUE(S.Unlock(1, T));
            S.ExpectAllFree();
        }
    }
}

// ---- record locks ---------------------------------------------------------------------------------------

TEST(KVRTableLocks, RecordLocksBetweenTwoSessions) {
    const TKVRRecordID Record{0x01020304, 0x0506};
    const std::vector<TKVRRecordID> Others = {{0x01020304, 0x0507}, {0x01020305, 0x0506}, {0, 0}};
    for (const TSetup Setup : Setups) {
        SCOPED_TRACE(SetupName(Setup));
        TTwoSessions S(Setup);
        ASSERT_TRUE(S.LockRecord(0, Record));
        EXPECT_TRUE(S.Manager(1).IsRecordLockedByOther(S.Slot(1), S.Locks(1), Record));
        EXPECT_FALSE(S.Manager(0).IsRecordLockedByOther(S.Slot(0), S.Locks(0), Record));
        S.Policy.Reset();
        EXPECT_FALSE(S.LockRecord(1, Record, 4, 3));
        EXPECT_EQ(S.Policy.Sleeps(), 4);
        EXPECT_EQ(S.Policy.SleptMs(), 12);  // record lock sleeps last the whole delay
        EXPECT_TRUE(S.List(1).Empty());
        for (const TKVRRecordID& Other : Others) {
            SCOPED_TRACE("other record " + std::to_string(Other.PageNo) + ":" + std::to_string(Other.SlotNo));
            EXPECT_FALSE(S.Manager(1).IsRecordLockedByOther(S.Slot(1), S.Locks(1), Other));
            EXPECT_TRUE(S.LockRecord(1, Other));
            EXPECT_EQ(S.Raw().StoredID(S.Slot(1)), Other);
            EXPECT_TRUE(S.UnlockRecord(1, Other));
        }
        EXPECT_TRUE(S.UnlockRecord(0, Record));
        EXPECT_FALSE(S.Manager(1).IsRecordLockedByOther(S.Slot(1), S.Locks(1), Record));
        EXPECT_TRUE(S.LockRecord(1, Record));
        EXPECT_TRUE(S.UnlockRecord(1, Record));
        S.ExpectAllFree();
    }
}

// The record ID of slot s lies at content bytes 6N + 6s .. +5, in plain bytes also in an encrypted file;
// with N = 500 the ID of slot 174 begins on the first page of the file and ends on the second.
TEST(KVRTableLocks, StoredRecordIDsLieBesideTheSlots) {
    const std::vector<std::int32_t> Slots = {0, 1, 173, 174, 175, 499};
    for (const bool Encrypted : {false, true}) {
        SCOPED_TRACE(Encrypted ? "encrypted" : "plain");
        TTwoSessions S(TSetup::TwoHandles, 500, {0, 1}, Encrypted ? TKVRPassword("secret", 3) : TKVRPassword());
        ASSERT_EQ(S.Raw().Chain().size(), 2u);
        EXPECT_EQ((6 * 500 + 6 * 174 + ChainPrefix) / PageData, 0);
        EXPECT_EQ((6 * 500 + 6 * 174 + 5 + ChainPrefix) / PageData, 1);
        TKVRDatabaseTableLockManager& M = S.Manager(0);
        for (const std::int32_t Slot : Slots) {
            const TKVRRecordID R{std::int32_t(0x70000000 + Slot * 0x10203), std::uint16_t(0xF000 + Slot)};
            ASSERT_TRUE(M.LockRecord(Slot, S.Locks(0), R, 3, 2)) << Slot;
        }
        for (const std::int32_t Slot : Slots) {
            SCOPED_TRACE("slot " + std::to_string(Slot));
            const TKVRRecordID R{std::int32_t(0x70000000 + Slot * 0x10203), std::uint16_t(0xF000 + Slot)};
            EXPECT_TRUE(S.Raw().Holds(ltRecord, Slot));
            EXPECT_EQ(S.Raw().StoredID(Slot), R);
            EXPECT_EQ(S.Locks(1).StoredRecordID(Slot), R);
            EXPECT_TRUE(S.Locks(1).IsRecordLockedByOther(Slot == 1 ? 2 : 1, R));
            EXPECT_FALSE(S.Locks(1).IsRecordLockedByOther(Slot, R));
        }
        for (const std::int32_t Slot : Slots) {
            const TKVRRecordID R{std::int32_t(0x70000000 + Slot * 0x10203), std::uint16_t(0xF000 + Slot)};
            EXPECT_TRUE(M.UnlockRecord(Slot, S.Locks(0), R));
        }
        S.ExpectAllFree();
    }
}

// A refused record lock gives up once Tries * Delay ms have passed by the policy's clock, which may pass
// faster than the sleeps ask (a loaded machine), and never tries more than Tries times.
TEST(KVRTableLocks, RefusedRecordLockStopsWhenItsTimeIsSpent) {
    struct TCase {
        std::int32_t Tries, Delay, ClockPerMs, Sleeps;
    };
    const TCase Cases[] = {{6, 4, 1, 6}, {6, 4, 2, 3}, {6, 4, 4, 2}, {6, 4, 10, 1}, {1, 5, 1, 1}, {5, 1, 3, 2}};
    const TKVRRecordID Record{42, 7};
    for (const TCase& C : Cases) {
        SCOPED_TRACE("tries " + std::to_string(C.Tries) + ", delay " + std::to_string(C.Delay) + ", clock x" +
                     std::to_string(C.ClockPerMs));
        TTwoSessions S(TSetup::TwoHandles);
        ASSERT_TRUE(S.LockRecord(1, Record));
        std::uint64_t Clock = 5000;
        TCountedPolicy Policy([&](platform::TSystemPolicy& P, LockPolicy& Counts) {
            P.TickCount = [&Clock] { return Clock; };
            P.Sleep = [&Clock, &Counts, &C](std::int32_t Ms) {
                ++Counts.Sleeps;
                Counts.SleptMs += Ms;
                Clock += std::uint64_t(Ms) * std::uint64_t(C.ClockPerMs);
            };
        });
        EXPECT_FALSE(S.LockRecord(0, Record, C.Tries, C.Delay));
        EXPECT_EQ(Policy.Sleeps(), C.Sleeps);
        EXPECT_EQ(Policy.SleptMs(), C.Sleeps * C.Delay);
        EXPECT_TRUE(S.List(0).Empty());
        EXPECT_TRUE(S.UnlockRecord(1, Record));
    }
}

TEST(KVRTableLocks, OneRecordLockPerSessionAndTable) {
    const TKVRRecordID First{10, 1}, Second{10, 2};
    TTwoSessions S(TSetup::OneHandle, 8, {0, 1}, TKVRPassword(), 2);
    EXPECT_FALSE(S.UnlockRecord(0, First));
    ASSERT_TRUE(S.LockRecord(0, First));
    S.Policy.Reset();
    EXPECT_FALSE(S.LockRecord(0, First));
    EXPECT_FALSE(S.LockRecord(0, Second));
    EXPECT_EQ(S.Policy.Sleeps(), 0);
    EXPECT_EQ(S.Raw().StoredID(S.Slot(0)), First);
    EXPECT_TRUE(S.LockRecord(0, Second, 3, 2, 1));  // another table
    EXPECT_EQ(S.Raw(1).StoredID(S.Slot(0)), Second);
    EXPECT_FALSE(S.UnlockRecord(1, First));
    EXPECT_TRUE(S.UnlockRecord(0, First));
    EXPECT_FALSE(S.UnlockRecord(0, First));
    EXPECT_TRUE(S.UnlockRecord(0, Second, 1));
    S.ExpectAllFree();
}

// Only the exclusive lock and a transaction edit lock taken without ignoring edit locks cover a record
// lock; under every other table lock it takes its byte and writes its ID.
TEST(KVRTableLocks, RecordLocksUnderTableLocks) {
    struct TCase {
        int Held;
        bool IgnoreHeldType2, Byte;
    };
    const TCase Cases[] = {
        {ltExclusive, false, false}, {ltTransactionEdit, false, false}, {ltTransactionEdit, true, true},
        {ltWrite, false, true},      {ltEdit, false, true},             {ltShared, false, true},
    };
    const TKVRRecordID Record{99, 3};
    for (const TSetup Setup : Setups) {
        TTwoSessions S(Setup);
        for (const TCase& C : Cases) {
            SCOPED_TRACE(std::string(SetupName(Setup)) + ": under " + std::to_string(C.Held) +
                         (C.IgnoreHeldType2 ? " ignoring edit locks" : ""));
            ASSERT_TRUE(S.Lock(0, C.Held, 3, 2, C.IgnoreHeldType2));
            ASSERT_TRUE(S.LockRecord(0, Record));
            EXPECT_EQ(S.Entry(0, ltRecord)->Applied, C.Byte);
            EXPECT_EQ(S.Raw().Holds(ltRecord, S.Slot(0)), C.Byte);
            if (C.Byte) {
                EXPECT_EQ(S.Raw().StoredID(S.Slot(0)), Record);
            }
            EXPECT_TRUE(S.UnlockRecord(0, Record));
            EXPECT_FALSE(S.Raw().Holds(ltRecord, S.Slot(0)));
            EXPECT_TRUE(S.Unlock(0, C.Held));
            S.ExpectAllFree();
        }
    }
}

// ---- the exclusive lock ---------------------------------------------------------------------------------

// The exclusive lock waits for every other slot's byte of every type, whichever slot it is, but never for
// the session's own; while it stands, the locks file's lock byte is held and every other request fails.
TEST(KVRTableLocks, ExclusiveLockIsTheFileLockByte) {
    TTwoSessions S(TSetup::TwoHandles, 8, {3, 5});
    ASSERT_TRUE(S.Lock(0, ltShared));
    for (int T = 0; T < ltExclusive; ++T) {
        for (const std::int32_t Other : {0, 2, 4, 7}) {
            SCOPED_TRACE("byte " + std::to_string(T) + ":" + std::to_string(Other));
            ASSERT_TRUE(S.Locks(1).LockTable(Other, Type(T)));
            S.Policy.Reset();
            EXPECT_FALSE(S.Lock(0, ltExclusive));
            EXPECT_EQ(S.Policy.Sleeps(), 3);
            ASSERT_TRUE(S.Locks(1).UnlockTable(Other, Type(T)));
        }
    }
    // Locks the session took before keep their bytes under its exclusive lock and go without waiting for
    // the locks file's lock byte, which the exclusive lock is.
    const TKVRRecordID Record{77, 1};
    ASSERT_TRUE(S.Lock(0, ltRead));
    ASSERT_TRUE(S.LockRecord(0, Record));
    ASSERT_TRUE(S.Lock(0, ltExclusive));
    EXPECT_EQ(S.Raw().HeldBytes(),
              (std::vector<std::string>{"file", S.Byte(0, ltShared), S.Byte(0, ltRead), S.Byte(0, ltRecord)}));
    S.Policy.Reset();
    EXPECT_TRUE(S.Unlock(0, ltRead));
    EXPECT_TRUE(S.UnlockRecord(0, Record));
    EXPECT_EQ(S.Policy.Sleeps(), 0);
    EXPECT_EQ(S.Held(0), (std::vector<int>{ltShared, ltExclusive}));
    const std::int64_t Offset = S.Raw().FileLockOffset();
    EXPECT_EQ(Offset, 380 + std::int64_t(S.Start()) * PageSize);
    EXPECT_TRUE(S.Raw().Locked(Offset));
    EXPECT_TRUE(disktest::Contains(disktest::KernelLocks(S.Name()), std::to_string(Offset) + "-" + std::to_string(Offset)));
    for (int T = 0; T < Types; ++T) {
        SCOPED_TRACE("other side asks for " + std::to_string(T));
        S.Policy.Reset();
        EXPECT_FALSE(S.Lock(1, T, 2));
        EXPECT_EQ(S.Policy.Sleeps(), 2);
    }
    S.Policy.Reset();
    EXPECT_FALSE(S.LockRecord(1, {1, 1}, 2));
    EXPECT_EQ(S.Policy.Sleeps(), 2);
    EXPECT_FALSE(S.Locks(1).LockFile());
    EXPECT_TRUE(S.List(1).Empty());

    EXPECT_TRUE(S.Unlock(0, ltExclusive));
    EXPECT_EQ(S.Raw().HeldBytes(), std::vector<std::string>{S.Byte(0, ltShared)});
    for (int T = 0; T < ltExclusive; ++T) {
        SCOPED_TRACE("after the release, other side asks for " + std::to_string(T));
        EXPECT_TRUE(S.Lock(1, T));
        EXPECT_TRUE(S.Unlock(1, T));
    }
    EXPECT_TRUE(S.Unlock(0, ltShared));
    EXPECT_TRUE(S.Lock(1, ltExclusive));
    EXPECT_TRUE(S.Unlock(1, ltExclusive));
    S.ExpectAllFree();
}

// ---- commit and the end of a transaction ----------------------------------------------------------------

// The tables a transaction changed get write locks at its commit, all or none; the end of the transaction
// takes its transaction edit and write locks away.
TEST(KVRTableLocks, CommitTakesWriteLocksOnEveryChangedTableOrNone) {
    TTwoSessions S(TSetup::TwoHandles, 8, {0, 1}, TKVRPassword(), 2);
    TKVRDatabaseTableLockManager& A = S.Manager(0);
    // The second table comes first, so that its write lock is taken before the first table refuses.
    ASSERT_TRUE(S.Lock(0, ltTransactionEdit, 3, 2, true, 1));
    ASSERT_TRUE(S.Lock(0, ltTransactionEdit, 3, 2, true, 0));
    ASSERT_TRUE(S.Lock(1, ltRead));
    S.Policy.Reset();
    EXPECT_FALSE(A.LockModifiedTablesForCommit(S.Slot(0)));
    EXPECT_EQ(S.Policy.Sleeps(), 4);  // the commit budget: 4 tries
    EXPECT_EQ(S.Held(0, 0), std::vector<int>{ltTransactionEdit});
    EXPECT_EQ(S.Held(0, 1), std::vector<int>{ltTransactionEdit});
    EXPECT_FALSE(S.Raw(0).Holds(ltWrite, S.Slot(0)));
    EXPECT_FALSE(S.Raw(1).Holds(ltWrite, S.Slot(0)));

    ASSERT_TRUE(S.Unlock(1, ltRead));
    EXPECT_TRUE(A.LockModifiedTablesForCommit(S.Slot(0)));
    for (std::size_t Table = 0; Table < 2; ++Table) {
        EXPECT_EQ(S.Held(0, Table), (std::vector<int>{ltTransactionEdit, ltWrite}));
        EXPECT_EQ(S.Raw(Table).HeldBytes(), (std::vector<std::string>{S.Byte(0, ltTransactionEdit), S.Byte(0, ltWrite)}));
    }
    EXPECT_FALSE(S.Lock(1, ltRead));

    EXPECT_TRUE(A.ReleaseTransactionLocks(S.Slot(0)));
    S.ExpectAllFree();
}

// A record still locked at the end of a transaction keeps its table under an edit lock and keeps its byte
// and ID; an edit lock the session holds already, under its exclusive lock too, is enough.
TEST(KVRTableLocks, TransactionEndKeepsAnEditLockForLockedRecords) {
    const TKVRRecordID Record{0x0BADF00D, 0x0102};
    struct TCase {
        const char* Name;
        std::vector<std::pair<int, bool>> Locks;  // (type, ignoring held edit locks), in order
        std::vector<int> Kept;                    // the types the session holds afterwards, in order
        std::vector<int> Bytes;                   // the types whose byte it holds afterwards
    };
    const std::vector<TCase> Cases = {
        {"transaction edit ignoring edit locks", {{ltTransactionEdit, true}}, {ltRecord, ltEdit}, {2, 5}},
        {"transaction edit, the record covered", {{ltTransactionEdit, false}}, {ltRecord, ltEdit}, {2, 5}},
        {"transaction edit and write", {{ltTransactionEdit, true}, {ltWrite, false}}, {ltRecord, ltEdit}, {2, 5}},
        {"an edit lock already held", {{ltEdit, false}, {ltTransactionEdit, true}}, {ltEdit, ltRecord}, {2, 5}},
        {"exclusive and edit",
         {{ltExclusive, false}, {ltEdit, false}, {ltTransactionEdit, true}, {ltWrite, false}},
         {ltExclusive, ltEdit, ltRecord},
         {ltExclusive}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTwoSessions S(TSetup::TwoHandles);
        for (const auto& [T, Ignore] : C.Locks) ASSERT_TRUE(S.Lock(0, T, 3, 2, Ignore));
        ASSERT_TRUE(S.LockRecord(0, Record));
        EXPECT_TRUE(S.Manager(0).ReleaseTransactionLocks(S.Slot(0)));
        EXPECT_EQ(S.Held(0), C.Kept);
        std::vector<std::string> Bytes;
        for (const int T : C.Bytes) Bytes.push_back(S.Byte(0, T));
        EXPECT_EQ(S.Raw().HeldBytes(), Bytes);
        if (S.Raw().Holds(ltRecord, S.Slot(0))) {
            EXPECT_EQ(S.Raw().StoredID(S.Slot(0)), Record);
        }
        EXPECT_FALSE(S.LockRecord(1, Record));
        EXPECT_FALSE(S.Lock(1, ltTransactionEdit));
        // Giving up the record and the edit lock (and the exclusive lock) frees the table.
        EXPECT_TRUE(S.UnlockRecord(0, Record));
        EXPECT_TRUE(S.Unlock(0, ltEdit));
        if (S.Entry(0, ltExclusive)) {
            EXPECT_TRUE(S.Unlock(0, ltExclusive));
        }
        S.ExpectAllFree();
    }
}

// When the edit lock a locked record needs cannot be had, the end of the transaction answers False and
// takes nothing away.
TEST(KVRTableLocks, TransactionEndRefusedKeepsEveryLock) {
    const TKVRRecordID Record{5, 5};
    TTwoSessions S(TSetup::TwoHandles, 8, {0, 1}, TKVRPassword(), 2);
    ASSERT_TRUE(S.Lock(0, ltTransactionEdit, 3, 2, true, 1));
    ASSERT_TRUE(S.LockRecord(0, Record));
    ASSERT_TRUE(S.Lock(1, ltTransactionEdit));
    S.Policy.Reset();
    EXPECT_FALSE(S.Manager(0).ReleaseTransactionLocks(S.Slot(0)));
    EXPECT_EQ(S.Policy.Sleeps(), 4);  // the keep-edit budget: 4 tries
    EXPECT_EQ(S.Held(0, 0), std::vector<int>{ltRecord});
    EXPECT_EQ(S.Held(0, 1), std::vector<int>{ltTransactionEdit});
    EXPECT_TRUE(S.Raw(1).Holds(ltTransactionEdit, S.Slot(0)));

    ASSERT_TRUE(S.Unlock(1, ltTransactionEdit));
    EXPECT_TRUE(S.Manager(0).ReleaseTransactionLocks(S.Slot(0)));
    EXPECT_EQ(S.Held(0, 0), (std::vector<int>{ltRecord, ltEdit}));
    EXPECT_TRUE(S.Held(0, 1).empty());
    EXPECT_TRUE(S.UnlockRecord(0, Record));
    EXPECT_TRUE(S.Unlock(0, ltEdit));
    S.ExpectAllFree();
}

// ---- the database object's lock ------------------------------------------------------------------------

// Every sleep between two tries leaves the database object's lock free for the process's other threads,
// unless the caller holds the manager's lock (or says it does): then it is kept at its depth. Afterwards the
// thread holds it at the depth it had.
TEST(KVRTableLocks, SleepsReleaseTheDatabaseLockUnlessTheManagerLockIsHeld) {
    const TKVRRecordID Record{3, 3};
    using TAction = std::function<bool(TTwoSessions&)>;
    struct TCase {
        const char* Name;
        TAction Other;  // what the other side holds first
        TAction Op;     // True when the operation was refused after its sleeps
        bool Nested;    // the caller holds the manager's lock around the call
        bool Kept;      // the database lock stays held during the sleeps
    };
    const TAction OtherWrites = [](TTwoSessions& S) { return S.Lock(1, ltWrite); };
    const TAction OtherReads = [](TTwoSessions& S) { return S.Lock(1, ltRead); };
    const TAction OtherHoldsRecord = [&Record](TTwoSessions& S) { return S.LockRecord(1, Record); };
    const TAction OtherHoldsNothing = [](TTwoSessions&) { return true; };
    const TAction ReadRefused = [](TTwoSessions& S) { return !S.Lock(0, ltRead); };
    const TAction RecordRefused = [&Record](TTwoSessions& S) { return !S.LockRecord(0, Record); };
    const TAction ReleaseWaits = [](TTwoSessions& S) {
        return S.Lock(0, ltShared) && S.Locks(1).LockFile() && !S.Unlock(0, ltShared);
    };
    const std::vector<TCase> Cases = {
        {"refused table lock", OtherWrites, ReadRefused, false, false},
        {"refused table lock in the manager's lock", OtherWrites, ReadRefused, true, true},
        {"refused table lock said to be in the manager's lock", OtherWrites,
         [](TTwoSessions& S) { return !S.Manager(0).LockTable(S.Slot(0), ltRead, S.Locks(0), 3, 2, true, false); },
         true, true},
        {"refused record lock", OtherHoldsRecord, RecordRefused, false, false},
        {"refused record lock in the manager's lock", OtherHoldsRecord, RecordRefused, true, true},
        {"release waiting for the file's lock byte", OtherHoldsNothing, ReleaseWaits, false, false},
        {"release waiting for the file's lock byte in the manager's lock", OtherHoldsNothing, ReleaseWaits, true,
         true},
        {"refused commit", OtherReads,
         [](TTwoSessions& S) {
             return S.Lock(0, ltTransactionEdit, 3, 2, true) && !S.Manager(0).LockModifiedTablesForCommit(S.Slot(0));
         },
         false, true},
        {"refused edit lock for a record after a transaction",
         [](TTwoSessions& S) { return S.Lock(1, ltTransactionEdit); },
         [&Record](TTwoSessions& S) {
             return S.LockRecord(0, Record) && !S.Manager(0).ReleaseTransactionLocks(S.Slot(0));
         },
         false, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTwoSessions S(TSetup::TwoHandles);
        ASSERT_TRUE(C.Other(S));
        TKVRDatabaseLock& Database = S.Db(0).DatabaseLock;
        std::vector<std::int32_t> Depths;
        std::vector<bool> FreeForOthers;
        TCountedPolicy Policy([&](platform::TSystemPolicy& P, LockPolicy& Counts) {
            P.Sleep = [&Database, &Depths, &FreeForOthers, &Counts](std::int32_t Ms) {
                ++Counts.Sleeps;
                Counts.SleptMs += Ms;
                Depths.push_back(Database.HeldByCurrentThread());
                bool Free = false;
                std::thread Other([&] {
                    Free = Database.TryLock();
                    if (Free) Database.Unlock();
                });
                Other.join();
                FreeForOthers.push_back(Free);
            };
        });
        Database.Lock();
        Database.Lock();
        if (C.Nested) S.Manager(0).Lock();
        EXPECT_TRUE(C.Op(S));
        if (C.Nested) S.Manager(0).Unlock();
        EXPECT_EQ(Database.HeldByCurrentThread(), 2);
        Database.Unlock();
        Database.Unlock();
        ASSERT_FALSE(Depths.empty());
        EXPECT_EQ(Depths, std::vector<std::int32_t>(Depths.size(), C.Kept ? 2 : 0));
        EXPECT_EQ(FreeForOthers, std::vector<bool>(Depths.size(), !C.Kept));
        S.Locks(1).UnlockFile();
    }
}

// ---- codes ----------------------------------------------------------------------------------------------

TEST(KVRTableLocks, ClosedLocksFileRaisesItsCodes) {
    TTwoSessions S(TSetup::OneHandle);
    TKVRTableLocksFile Never(S.Db(0).PageManager);
    TKVRTableLocksFile Closed(S.Db(0).PageManager);
    Closed.OpenFile(S.Start());
    Closed.CloseFile();
    const TKVRRecordID R{1, 1};
    for (TKVRTableLocksFile* F : {&Never, &Closed}) {
        SCOPED_TRACE(F == &Never ? "never opened" : "closed");
        EXPECT_FALSE(F->Opened());
        const struct {
            const char* Name;
            std::function<void()> Op;
            std::int32_t Code;
        } Cases[] = {
            {"GetStartPageNo", [&] { F->GetStartPageNo(); }, 10483},
            {"LockTable", [&] { F->LockTable(0, ltRead); }, 10489},
            {"LockTable exclusive", [&] { F->LockTable(0, ltExclusive); }, 10489},
            {"IsLockedByOther", [&] { F->IsLockedByOther(0, ltRead); }, 10490},
            {"CanLock", [&] { F->CanLock(0, ltWrite, false); }, 10490},
            {"LockRecord", [&] { F->LockRecord(0, R); }, 10491},
            {"UnlockRecord", [&] { F->UnlockRecord(0, R); }, 10492},
            {"IsRecordLockedByOther", [&] { F->IsRecordLockedByOther(0, R); }, 10493},
            {"UnlockTable", [&] { F->UnlockTable(0, ltRead); }, 10494},
            {"manager LockTable", [&] { S.Manager(0).LockTable(0, ltRead, *F, 3, 2, false, false); }, 10483},
            {"manager LockRecord", [&] { S.Manager(0).LockRecord(0, *F, R, 3, 2); }, 10483},
        };
        for (const auto& C : Cases) {
            std::string Message;
            EXPECT_EQ(disktest::CodeOf(C.Op, &Message), C.Code) << C.Name;
            EXPECT_EQ(Message, Raised("Nil pointer occured", C.Code)) << C.Name;
        }
        for (const auto& [Name, Op] : std::vector<std::pair<std::string, std::function<void()>>>{
                 {"LockFile", [&] { F->LockFile(); }},
                 {"UnlockFile", [&] { F->UnlockFile(); }},
                 {"DeleteFile", [&] { F->DeleteFile(); }}}) {
            std::string Message;
            EXPECT_EQ(disktest::CodeOf(Op, &Message), errLocksFileNotOpen) << Name;
            EXPECT_EQ(Message, Raised("The table locks file is not open (" + Name + ")", errLocksFileNotOpen));
        }
    }
    S.ExpectAllFree();
}

// A table made with fewer slots than the manager has: a slot past the table's, or a negative one, is
// 20200 and takes no byte (a negative slot would name a byte of another type).
TEST(KVRTableLocks, SlotOutsideTheTableIsRefused) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("locks.kvr");
    const std::int32_t Start = lockstest::CreateLocksDatabase(Name, 4);
    TCountedPolicy Policy;
    TSharedDatabase A(Name, 8);
    auto Locks = A.OpenLocks(Start);
    TRawLocksFile Raw(Name, Start, 4);
    EXPECT_EQ(Locks->MaxConnections(), 4);
    const TKVRRecordID R{1, 2};
    for (const std::int32_t Slot : {4, 7, -1, -4}) {
        for (int T = 0; T < ltExclusive; ++T) {
            SCOPED_TRACE("slot " + std::to_string(Slot) + ", type " + std::to_string(T));
            EXPECT_EQ(disktest::CodeOf([&] { A.Manager->LockTable(Slot, Type(T), *Locks, 3, 2, false, false); }),
                      errTableLockSlot);
            EXPECT_EQ(disktest::CodeOf([&] { Locks->LockTable(Slot, Type(T)); }), errTableLockSlot);
            EXPECT_EQ(disktest::CodeOf([&] { Locks->UnlockTable(Slot, Type(T)); }), errTableLockSlot);
        }
        SCOPED_TRACE("slot " + std::to_string(Slot));
        EXPECT_EQ(disktest::CodeOf([&] { A.Manager->LockRecord(Slot, *Locks, R, 3, 2); }), errTableLockSlot);
        EXPECT_EQ(disktest::CodeOf([&] { Locks->LockRecord(Slot, R); }), errTableLockSlot);
        EXPECT_EQ(disktest::CodeOf([&] { Locks->UnlockRecord(Slot, R); }), errTableLockSlot);
        EXPECT_EQ(disktest::CodeOf([&] { Locks->StoredRecordID(Slot); }), errTableLockSlot);
        EXPECT_EQ(Raw.HeldBytes(), std::vector<std::string>{});
    }
    EXPECT_EQ(disktest::CodeOf([&] { A.Manager->List(-1); }), errTableLockSlot);
    EXPECT_EQ(disktest::CodeOf([&] { A.Manager->List(8); }), errTableLockSlot);
    EXPECT_EQ(disktest::CodeOf([&] { A.Manager->UnlockTable(-1, ltRead, false, true, *Locks); }), errTableLockSlot);
    EXPECT_NO_THROW(A.Manager->CheckReleased());
}

// The exclusive lock has no byte of its own, yet a slot the table has no bytes for must not hold it: the
// locks it covers could never get bytes when it goes, so every release of it raises 20200 and keeps it,
// and the table stays locked for every other session until the handle closes.
TEST(KVRTableLocks, ExclusiveLockForASlotOutsideTheTableIsRefused) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("locks.kvr");
    const std::int32_t Start = lockstest::CreateLocksDatabase(Name, 4);
    TCountedPolicy Policy;
    TSharedDatabase A(Name, 8), B(Name, 8);
    auto Locks = A.OpenLocks(Start);
    auto Other = B.OpenLocks(Start);
    TRawLocksFile Raw(Name, Start, 4);
    EXPECT_EQ(disktest::CodeOf([&] { A.Manager->LockTable(5, ltExclusive, *Locks, 3, 2, false, false); }),
              errTableLockSlot);
    EXPECT_EQ(Raw.HeldBytes(), std::vector<std::string>{});
    // Whatever was granted goes again, the exclusive lock first as a session that keeps the table open
    // gives it back.
    disktest::CodeOf([&] { A.Manager->LockTable(5, ltShared, *Locks, 3, 2, false, false); });
    disktest::CodeOf([&] { A.Manager->UnlockTable(5, ltExclusive, true, true, *Locks); });
    const bool OtherGranted = B.Manager->LockTable(1, ltShared, *Other, 3, 2, false, false);
    EXPECT_TRUE(OtherGranted);
    if (OtherGranted) {
        EXPECT_TRUE(B.Manager->UnlockTable(1, ltShared, false, false, *Other));
    }
    disktest::CodeOf([&] { A.Manager->UnlockTable(5, ltShared, true, true, *Locks); });
    EXPECT_FALSE(A.Manager->HoldsLocks(5));
}

TEST(KVRTableLocks, CheckReleasedWhileLocksStand) {
    TTwoSessions S(TSetup::TwoHandles);
    const std::vector<std::function<bool()>> Takes = {
        [&] { return S.Lock(0, ltShared); },
        [&] { return S.Lock(0, ltExclusive); },
        [&] { return S.LockRecord(0, {1, 1}); },
    };
    const std::vector<std::function<bool()>> Releases = {
        [&] { return S.Unlock(0, ltShared); },
        [&] { return S.Unlock(0, ltExclusive); },
        [&] { return S.UnlockRecord(0, {1, 1}); },
    };
    for (std::size_t I = 0; I < Takes.size(); ++I) {
        SCOPED_TRACE(I);
        ASSERT_TRUE(Takes[I]());
        std::string Message;
        EXPECT_EQ(disktest::CodeOf([&] { S.Manager(0).CheckReleased(); }, &Message), errTableLocksRemain);
        EXPECT_EQ(Message, Raised("Some table locks still exist", errTableLocksRemain));
        EXPECT_TRUE(S.Manager(0).HoldsLocks(S.Slot(0)));
        EXPECT_NO_THROW(S.Manager(1).CheckReleased());
        ASSERT_TRUE(Releases[I]());
        EXPECT_NO_THROW(S.Manager(0).CheckReleased());
        EXPECT_FALSE(S.Manager(0).HoldsLocks(S.Slot(0)));
    }
    // A manager that goes with locks standing does not raise.
    ASSERT_TRUE(S.Lock(0, ltWrite));
    ASSERT_TRUE(S.LockRecord(0, {2, 2}));
    EXPECT_NO_THROW(S.Db(0).Manager.reset());
}

// The codes of a lock byte that the handle's own bookkeeping does not match: a byte the session already
// holds outside the manager (20203, 20205), or one taken away under it (20204, 20206). None leaves the
// locks file's lock byte behind, and a release that raises forgets the lock.
TEST(KVRTableLocks, ByteOutOfStepWithTheManagerRaises) {
    const TKVRRecordID R{8, 8};
    struct TCase {
        const char* Name;
        std::function<void(TTwoSessions&)> Before;
        std::function<void(TTwoSessions&)> Op;
        std::int32_t Code;
        const char* Message;
    };
    const std::vector<TCase> Cases = {
        {"table byte held already", [](TTwoSessions& S) { S.Locks(0).LockTable(S.Slot(0), ltRead); },
         [](TTwoSessions& S) { S.Lock(0, ltRead); }, errTableLockByte, "Cannot set table lock"},
        {"record byte held already", [&R](TTwoSessions& S) { S.Locks(0).LockRecord(S.Slot(0), R); },
         [&R](TTwoSessions& S) { S.LockRecord(0, R); }, errRecordLockByte, "Cannot lock record"},
        {"table byte taken away",
         [](TTwoSessions& S) {
             S.Lock(0, ltRead);
             S.Locks(0).UnlockTable(S.Slot(0), ltRead);
         },
         [](TTwoSessions& S) { S.Unlock(0, ltRead); }, errTableUnlockByte, "Cannot unlock table"},
        {"record byte taken away",
         [&R](TTwoSessions& S) {
             S.LockRecord(0, R);
             S.Locks(0).UnlockRecord(S.Slot(0), R);
         },
         [&R](TTwoSessions& S) { S.UnlockRecord(0, R); }, errRecordUnlockByte, "Cannot unlock record"},
    };
    for (const TSetup Setup : Setups) {
        for (const TCase& C : Cases) {
            SCOPED_TRACE(std::string(SetupName(Setup)) + ": " + C.Name);
            TTwoSessions S(Setup);
            C.Before(S);
            std::string Message;
            EXPECT_EQ(disktest::CodeOf([&] { C.Op(S); }, &Message), C.Code);
            EXPECT_EQ(Message, Raised(C.Message, C.Code));
            EXPECT_TRUE(S.List(0).Empty());
            EXPECT_FALSE(S.Raw().Locked(S.Raw().FileLockOffset()));
            S.Locks(0).UnlockTable(S.Slot(0), ltRead);
            S.Locks(0).UnlockRecord(S.Slot(0), R);
            S.ExpectAllFree();
        }
    }
}

// Outside multi-user mode a disk table's lock entry points answer at once without touching the locks file
// (here not even open); a page manager opened exclusively makes the manager grant and release every table
// lock at once.
TEST(KVRTableLocks, SingleUserAndExclusiveOpensAnswerAtOnce) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("locks.kvr");
    lockstest::CreateLocksDatabase(Name, 8);
    TCountedPolicy Policy;
    const TKVRRecordID R{4, 4};
    {
        TKVRDiskPageManager Single;
        TKVRPassword P;
        bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
        Single.OpenFile(Name, P, MultiUser, false, NeedsRepair, ReadOnly);
        ASSERT_FALSE(Single.MultiUser());
        TKVRDatabaseTableLockManager Manager(8, Single);
        TKVRDiskTableLocks Table(Manager, Single, 12);
        for (int T = 0; T < Types; ++T) {
            SCOPED_TRACE("single-user, type " + std::to_string(T));
            EXPECT_TRUE(Table.LockTable(0, Type(T), 3, 2, false));
            EXPECT_TRUE(Table.UnlockTable(0, Type(T), false));
            EXPECT_TRUE(Table.UnlockTable(0, Type(T), false));
        }
        EXPECT_TRUE(Table.LockRecord(0, R, 3, 2));
        EXPECT_TRUE(Table.LockRecord(0, R, 3, 2));
        EXPECT_FALSE(Table.IsRecordLockedByOther(0, R));
        EXPECT_TRUE(Table.UnlockRecord(0, R));
        EXPECT_TRUE(Table.UnlockRecord(0, R));
        EXPECT_EQ(Single.PagesCacheManager().FindTableInfo(0, 12), nullptr);
        EXPECT_NO_THROW(Manager.CheckReleased());
    }
    {
        TSharedDatabase Exclusive(Name, 8, TKVRPassword(), true);
        ASSERT_TRUE(Exclusive.PageManager.Exclusive());
        TKVRTableLocksFile NotOpen(Exclusive.PageManager);
        for (int T = 0; T < Types; ++T) {
            SCOPED_TRACE("exclusive, type " + std::to_string(T));
            EXPECT_TRUE(Exclusive.Manager->LockTable(0, Type(T), NotOpen, 3, 2, false, false));
            EXPECT_TRUE(Exclusive.Manager->LockTable(0, Type(T), NotOpen, 3, 2, false, false));
            EXPECT_TRUE(Exclusive.Manager->UnlockTable(0, Type(T), false, false, NotOpen));
        }
        EXPECT_TRUE(Exclusive.Manager->UnlockTable(0, ltEdit, true, false, NotOpen));
        EXPECT_NO_THROW(Exclusive.Manager->CheckReleased());
    }
    EXPECT_EQ(Policy.Sleeps(), 0);
}

// ---- the pages-cache counts -----------------------------------------------------------------------------

// A disk table's granted read and write locks, nested ones included, raise the session's counts for the
// table in the pages-cache manager; refused ones and other types leave them; releases lower them, failed
// releases do not.
TEST(KVRTableLocks, DiskTableLocksFeedThePagesCacheCounts) {
    TTwoSessions S(TSetup::TwoHandles);
    constexpr std::int32_t TableID = 31;
    TKVRDiskTableLocks Table(S.Manager(0), S.Db(0).PageManager, TableID);
    Table.LocksFile().OpenFile(S.Start());
    const std::int32_t Slot = S.Slot(0);
    const auto Counts = [&]() -> std::pair<std::int32_t, std::int32_t> {
        const auto* Info = S.Db(0).PageManager.PagesCacheManager().FindTableInfo(Slot, TableID);
        return Info ? std::make_pair(Info->ReadLocks, Info->WriteLocks) : std::make_pair(0, 0);
    };
    struct TStep {
        const char* Name;
        std::function<bool()> Do;
        bool Answer;
        std::int32_t Reads, Writes;
    };
    const auto Lock = [&](int T) { return [&, T] { return Table.LockTable(Slot, Type(T), 3, 2, false); }; };
    const auto Unlock = [&](int T) { return [&, T] { return Table.UnlockTable(Slot, Type(T), false); }; };
    const auto Other = [&](bool Take, int T) { return [&, Take, T] { return Take ? S.Lock(1, T) : S.Unlock(1, T); }; };
    const std::vector<TStep> Steps = {
        {"other side writes", Other(true, ltWrite), true, 0, 0},
        {"read refused", Lock(ltRead), false, 0, 0},
        {"write refused", Lock(ltWrite), false, 0, 0},
        {"other side stops writing", Other(false, ltWrite), true, 0, 0},
        {"shared", Lock(ltShared), true, 0, 0},
        {"read", Lock(ltRead), true, 1, 0},
        {"read nested", Lock(ltRead), true, 2, 0},
        {"write", Lock(ltWrite), true, 2, 1},
        {"edit", Lock(ltEdit), true, 2, 1},
        {"read released once", Unlock(ltRead), true, 1, 1},
        {"the file's lock byte taken elsewhere", [&] { return S.Locks(1).LockFile(); }, true, 1, 1},
        {"write release fails", Unlock(ltWrite), false, 1, 1},
        {"read release fails", Unlock(ltRead), false, 1, 1},
        {"the file's lock byte given back", [&] { return S.Locks(1).UnlockFile(); }, true, 1, 1},
        {"write released", Unlock(ltWrite), true, 1, 0},
        {"read released", Unlock(ltRead), true, 0, 0},
        {"other side reads", Other(true, ltRead), true, 0, 0},
        {"write refused by a reader", Lock(ltWrite), false, 0, 0},
        {"read beside a reader", Lock(ltRead), true, 1, 0},
        {"read released again", Unlock(ltRead), true, 0, 0},
        {"edit released", Unlock(ltEdit), true, 0, 0},
        {"shared released", Unlock(ltShared), true, 0, 0},
        {"other side stops reading", Other(false, ltRead), true, 0, 0},
    };
    for (const TStep& Step : Steps) {
        SCOPED_TRACE(Step.Name);
        EXPECT_EQ(Step.Do(), Step.Answer);
        EXPECT_EQ(Counts(), std::make_pair(Step.Reads, Step.Writes));
    }
    S.ExpectAllFree();
}

// ---- handles not alone on the file, faults part-way, bytes lost, unknown types --------------------------

// A read-only open asked to be exclusive lets other handles open the file and write beside it, in either
// order: it is not alone on the file, so its requests take bytes and meet the other handles' locks as a
// shared open's do, and a refused read lock starts no pages-cache period.
TEST(KVRTableLocks, ReadOnlyExclusiveOpenIsNotAloneOnTheFile) {
    constexpr std::int32_t TableID = 17;
    for (const bool WriterFirst : {false, true}) {
        SCOPED_TRACE(WriterFirst ? "the writer opened first" : "the writer opened after");
        disktest::TempDir Dir;
        const std::string Name = Dir.File("locks.kvr");
        const std::int32_t Start = lockstest::CreateLocksDatabase(Name, 8);
        TCountedPolicy Policy;
        std::unique_ptr<TSharedDatabase> Writer;
        if (WriterFirst) Writer = std::make_unique<TSharedDatabase>(Name, 8);
        TKVRDiskPageManager Reader;
        TKVRPassword Password;
        bool MultiUser = true, NeedsRepair = false, ReadOnly = true;
        Reader.OpenFile(Name, Password, MultiUser, true, NeedsRepair, ReadOnly);
        if (!WriterFirst) Writer = std::make_unique<TSharedDatabase>(Name, 8);
        ASSERT_TRUE(Reader.Exclusive());
        ASSERT_TRUE(Reader.MultiUser());
        EXPECT_FALSE(Reader.HeldAlone());
        TKVRDatabaseTableLockManager Manager(8, Reader);
        TKVRDiskTableLocks Table(Manager, Reader, TableID);
        Table.LocksFile().OpenFile(Start);
        auto WriterLocks = Writer->OpenLocks(Start);
        TRawLocksFile Raw(Name, Start, 8);
        const auto Reads = [&] {
            const auto* Info = Reader.PagesCacheManager().FindTableInfo(0, TableID);
            return Info ? Info->ReadLocks : 0;
        };

        ASSERT_TRUE(Writer->Manager->LockTable(1, ltWrite, *WriterLocks, 3, 2, false, false));
        Policy.Reset();
        EXPECT_FALSE(Table.LockTable(0, ltRead, 3, 2, false)) << "a read lock granted while another handle writes";
        EXPECT_EQ(Policy.Sleeps(), 3);
        EXPECT_TRUE(Manager.List(0).Empty());
        EXPECT_EQ(Reads(), 0);
        EXPECT_EQ(Raw.HeldBytes(), std::vector<std::string>{"4:1"});

        ASSERT_TRUE(Writer->Manager->UnlockTable(1, ltWrite, false, false, *WriterLocks));
        EXPECT_TRUE(Table.LockTable(0, ltRead, 3, 2, false));
        EXPECT_EQ(Reads(), 1);
        EXPECT_EQ(Raw.HeldBytes(), std::vector<std::string>{"1:0"});
        EXPECT_FALSE(Writer->Manager->LockTable(1, ltWrite, *WriterLocks, 3, 2, false, false))
            << "a write lock granted while the read-only handle reads";
        EXPECT_TRUE(Table.UnlockTable(0, ltRead, false));
        EXPECT_EQ(Reads(), 0);
        EXPECT_EQ(Raw.HeldBytes(), std::vector<std::string>{});
        EXPECT_NO_THROW(Manager.CheckReleased());
        EXPECT_NO_THROW(Writer->Manager->CheckReleased());
    }
}

// A commit upgrade that raises part-way - this slot's write byte of a later table is held by another locks
// file object, so the request is compatible but its byte cannot be had - gives back the write locks it took
// on the earlier tables before the fault reaches the caller, keeps the write lock the session held before,
// and reports that first fault. Once the byte is free the same upgrade goes through.
TEST(KVRTableLocks, CommitUpgradeThatRaisesGivesBackTheWriteLocksItTook) {
    constexpr std::size_t Tables = 4, Blocked = 3;
    for (const TSetup Setup : Setups) {
        SCOPED_TRACE(SetupName(Setup));
        TTwoSessions S(Setup, 8, {0, 1}, TKVRPassword(), std::int32_t(Tables));
        for (std::size_t Table = 0; Table < Tables; ++Table) {
            ASSERT_TRUE(S.Lock(0, ltTransactionEdit, 3, 2, true, Table));
        }
        ASSERT_TRUE(S.Lock(0, ltWrite, 3, 2, false, 0));  // written before the commit: not the upgrade's own
        ASSERT_TRUE(S.Locks(1, Blocked).LockTable(S.Slot(0), ltWrite));
        std::string Message;
        EXPECT_EQ(disktest::CodeOf([&] { S.Manager(0).LockModifiedTablesForCommit(S.Slot(0)); }, &Message),
                  errTableLockByte);
        EXPECT_EQ(Message, Raised("Cannot set table lock", errTableLockByte));
        const std::vector<std::string> Edit = {S.Byte(0, ltTransactionEdit)};
        const std::vector<std::string> EditAndWrite = {S.Byte(0, ltTransactionEdit), S.Byte(0, ltWrite)};
        for (std::size_t Table = 0; Table < Tables; ++Table) {
            SCOPED_TRACE("table " + std::to_string(Table));
            EXPECT_EQ(S.Held(0, Table), Table == 0 ? (std::vector<int>{ltTransactionEdit, ltWrite})
                                                   : std::vector<int>{ltTransactionEdit});
            EXPECT_EQ(S.Raw(Table).HeldBytes(), Table == 0 || Table == Blocked ? EditAndWrite : Edit);
        }
        const bool OtherReads = S.Lock(1, ltRead, 3, 2, false, 1);
        EXPECT_TRUE(OtherReads) << "a table the failed commit gave back stays write-locked";
        if (OtherReads) {
            EXPECT_TRUE(S.Unlock(1, ltRead, false, false, 1));
        }

        ASSERT_TRUE(S.Locks(1, Blocked).UnlockTable(S.Slot(0), ltWrite));
        EXPECT_TRUE(S.Manager(0).LockModifiedTablesForCommit(S.Slot(0)));
        for (std::size_t Table = 0; Table < Tables; ++Table) {
            SCOPED_TRACE("table " + std::to_string(Table));
            EXPECT_EQ(S.Held(0, Table), (std::vector<int>{ltTransactionEdit, ltWrite}));
            EXPECT_EQ(S.Raw(Table).HeldBytes(), EditAndWrite);
        }
        EXPECT_TRUE(S.Manager(0).ReleaseTransactionLocks(S.Slot(0)));
        S.ExpectAllFree();
    }
}

// A disk table's read or write lock whose byte was given up behind the manager's back (through the locks
// file itself): the release that finds the byte gone raises 20204 and the manager forgets the lock, and the
// session's lock period on the table ends all the same - its count falls to 0 and its recorded counter goes -
// so no cached page is trusted under a lock that is no longer held. The next lock starts a new period.
TEST(KVRTableLocks, DiskTableReleaseOfALostByteStillEndsThePeriod) {
    constexpr std::int32_t TableID = 44, Counter = 9;
    struct TCase {
        int Type;
        std::int32_t Levels;  // taken before the byte is lost; the last release finds it gone
    };
    for (const TCase C : {TCase{ltRead, 1}, TCase{ltWrite, 1}, TCase{ltRead, 2}}) {
        SCOPED_TRACE("type " + std::to_string(C.Type) + ", " + std::to_string(C.Levels) + " levels");
        TTwoSessions S(TSetup::TwoHandles);
        TKVRDiskTableLocks Table(S.Manager(0), S.Db(0).PageManager, TableID);
        Table.LocksFile().OpenFile(S.Start());
        TKVRDiskTablePagesCacheManager& Cache = S.Db(0).PageManager.PagesCacheManager();
        const std::int32_t Slot = S.Slot(0);
        const auto Count = [&] {
            const auto* Info = Cache.FindTableInfo(Slot, TableID);
            return Info == nullptr ? 0 : C.Type == ltRead ? Info->ReadLocks : Info->WriteLocks;
        };
        std::int32_t Current = 0, Recorded = 0;
        const TKVRTableLockType T = Type(C.Type);
        for (std::int32_t Level = 0; Level < C.Levels; ++Level) ASSERT_TRUE(Table.LockTable(Slot, T, 3, 2, false));
        EXPECT_EQ(Count(), C.Levels);
        Cache.SetChangeCounter(Slot, TableID, Counter);
        Cache.PushTableInUse(Slot, TableID);
        ASSERT_TRUE(Cache.GetCurrentChangeCounter(Slot, Current, Recorded));
        ASSERT_EQ(std::make_pair(Current, Recorded), std::make_pair(TableID, Counter));

        ASSERT_TRUE(Table.LocksFile().UnlockTable(Slot, T));
        for (std::int32_t Level = 1; Level < C.Levels; ++Level) EXPECT_TRUE(Table.UnlockTable(Slot, T, false));
        std::string Message;
        EXPECT_EQ(disktest::CodeOf([&] { Table.UnlockTable(Slot, T, false); }, &Message), errTableUnlockByte);
        EXPECT_EQ(Message, Raised("Cannot unlock table", errTableUnlockByte));
        EXPECT_TRUE(S.List(0).Empty());
        EXPECT_EQ(Count(), 0);
        EXPECT_FALSE(Cache.IsChangeCounterRecorded(Slot, TableID));
        EXPECT_FALSE(Cache.GetCurrentChangeCounter(Slot, Current, Recorded)) << "a token kept after the lock went";

        ASSERT_TRUE(Table.LockTable(Slot, T, 3, 2, false));
        EXPECT_EQ(Count(), 1);
        EXPECT_FALSE(Cache.IsChangeCounterRecorded(Slot, TableID));
        EXPECT_TRUE(Table.UnlockTable(Slot, T, false));
        EXPECT_EQ(Count(), 0);
        Cache.PopTableInUse(Slot, TableID);
        S.ExpectAllFree();
    }
}

// A lock type outside 0..6 names no byte and no row of the matrix: the manager and the locks file raise
// 38401 before anything is taken, waited for or given back - on a shared open, and on an open alone on the
// file, where every valid request answers at once.
TEST(KVRTableLocks, UnknownLockTypeRaisesAndTakesNothing) {
    const auto ExpectRaised = [](TKVRDatabaseTableLockManager& M, TKVRTableLocksFile& F, std::int32_t Slot) {
        for (const int Bad : {7, 200}) {
            const TKVRTableLockType T = Type(Bad);
            const struct {
                const char* Name;
                std::function<void()> Op;
            } Cases[] = {
                {"manager LockTable", [&] { M.LockTable(Slot, T, F, 3, 2, false, false); }},
                {"manager LockTable ignoring held edit locks", [&] { M.LockTable(Slot, T, F, 3, 2, false, true); }},
                {"manager UnlockTable", [&] { M.UnlockTable(Slot, T, false, false, F); }},
                {"manager UnlockTable forced, ignoring a missing lock", [&] { M.UnlockTable(Slot, T, true, true, F); }},
                {"locks file LockTable", [&] { F.LockTable(Slot, T); }},
                {"locks file UnlockTable", [&] { F.UnlockTable(Slot, T); }},
                {"locks file CanLock", [&] { F.CanLock(Slot, T, false); }},
            };
            for (const auto& C : Cases) {
                std::string Message;
                EXPECT_EQ(disktest::CodeOf(C.Op, &Message), errTableLockType) << C.Name << ", type " << Bad;
                EXPECT_EQ(Message, Raised("Invalid table lock type " + std::to_string(Bad), errTableLockType))
                    << C.Name;
            }
        }
    };
    {
        SCOPED_TRACE("shared open");
        TTwoSessions S(TSetup::TwoHandles);
        ASSERT_TRUE(S.Lock(0, ltShared));
        S.Policy.Reset();
        ExpectRaised(S.Manager(0), S.Locks(0), S.Slot(0));
        EXPECT_EQ(S.Policy.Sleeps(), 0);
        EXPECT_EQ(S.Held(0), std::vector<int>{ltShared});
        EXPECT_EQ(S.Entry(0, ltShared)->Count, 1);
        EXPECT_EQ(S.Raw().HeldBytes(), std::vector<std::string>{S.Byte(0, ltShared)});
        EXPECT_TRUE(S.Lock(1, ltWrite)) << "the locks file's lock byte was left behind";
        EXPECT_TRUE(S.Unlock(1, ltWrite));
        EXPECT_TRUE(S.Unlock(0, ltShared));
        S.ExpectAllFree();
    }
    {
        SCOPED_TRACE("alone on the file");
        disktest::TempDir Dir;
        const std::string Name = Dir.File("locks.kvr");
        const std::int32_t Start = lockstest::CreateLocksDatabase(Name, 8);
        TSharedDatabase Alone(Name, 8, TKVRPassword(), true);
        ASSERT_TRUE(Alone.PageManager.HeldAlone());
        auto Locks = Alone.OpenLocks(Start);
        ExpectRaised(*Alone.Manager, *Locks, 0);
        EXPECT_NO_THROW(Alone.Manager->CheckReleased());
    }
}

}  // namespace
