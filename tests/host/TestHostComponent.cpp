/*
 * Checks the host component model using loggers that write each event as a line of text. An owner
 * frees its components newest first, and the new component, its siblings and the owner all hear
 * each insert. Free notifications cross owners and are registered only once. A throwing
 * constructor leaves the owner unchanged, and error texts gain the component's name. TBits finds
 * its lowest clear bit and grows only when a bit is set, and TThreadList's lock is reentrant for
 * its own thread but blocks another thread.
 */
#include "host/HostComponent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace host;

namespace {

// A component that writes every notification, construction end and destruction into a shared log.
class TLogged : public TComponent {
public:
    // Log is held by reference, so the vector must outlive every TLogged writing to it; each test
    // declares it before the components.
    TLogged(TComponent* AOwner, std::string ATag, std::vector<std::string>& ALog)
        : TComponent(AOwner), Tag(std::move(ATag)), Log(ALog) {}
    ~TLogged() override {
        // IsDestroying() is read before DestroyComponents runs, so the suffix shows whether the
        // freeing path marked this component before its destructor body.
        Log.push_back(Tag + " dies" + (IsDestroying() ? " destroying" : ""));
        // Its own components go while it is still a TLogged, so their removal reaches its Notification.
        DestroyComponents();
    }
    // Only an insert casts C to TLogged to read its tag. A removal compares C with Last and never
    // dereferences it, logging "last" on a match and "?" otherwise.
    void Notification(TComponent* C, TOperation Op) override {
        TComponent::Notification(C, Op);
        const auto* L = Op == opInsert ? dynamic_cast<TLogged*>(C) : nullptr;
        Log.push_back(Tag + (Op == opInsert ? " hears insert of " : " hears removal of ") +
                      (L ? L->Tag : C == Last ? std::string("last") : std::string("?")));
    }
    std::string Tag;
    std::vector<std::string>& Log;
    // Set by a test to a component it expects to see removed; it is only compared, so it may point
    // at a component already freed.
    TComponent* Last = nullptr;
};

}  // namespace

TEST(HostComponent, OwnerFreesItsComponentsLastFirstAndEveryoneHearsInsertsAndRemovals) {
    std::vector<std::string> Log;
    auto Owner = CreateOwnerless<TLogged>(nullptr, "owner", Log);
    TLogged* A = Create<TLogged>(Owner.get(), "a", Log);
    TLogged* B = Create<TLogged>(Owner.get(), "b", Log);
    ASSERT_EQ(Owner->ComponentCount(), 2u);
    EXPECT_EQ(Owner->Components(0), A);
    EXPECT_EQ(B->Owner(), Owner.get());
    // The inserted component's whole class is known when the insert is heard.
    EXPECT_EQ(Log, (std::vector<std::string>{"a hears insert of a", "owner hears insert of a", "b hears insert of b",
                                             "a hears insert of b", "owner hears insert of b"}));
    Log.clear();
    // Resetting the owning pointer frees the owner; its own line comes first because TLogged's
    // destructor logs before calling DestroyComponents.
    Owner.reset();
    // b goes first; a hears of it through the owner; the owner is marked destroying throughout.
    ASSERT_GE(Log.size(), 3u);
    EXPECT_EQ(Log[0], "owner dies destroying");
    EXPECT_EQ(Log[1], "b dies destroying");
    // a's line is searched for, not indexed, because removal lines heard by a and the owner may
    // come between it and b's.
    EXPECT_NE(std::find(Log.begin(), Log.end(), "a dies destroying"), Log.end());
    EXPECT_LT(std::find(Log.begin(), Log.end(), "b dies destroying"),
              std::find(Log.begin(), Log.end(), "a dies destroying"));
}

TEST(HostComponent, FreeingOneComponentTakesItOutOfItsOwner) {
    std::vector<std::string> Log;
    auto Owner = CreateOwnerless<TLogged>(nullptr, "owner", Log);
    TLogged* A = Create<TLogged>(Owner.get(), "a", Log);
    TLogged* B = Create<TLogged>(Owner.get(), "b", Log);
    // With Last pointing at A, b's removal line reads "last", which shows b was given A's pointer;
    // the owner has no Last, so its line reads "?".
    B->Last = A;
    Log.clear();
    Free(A);
    EXPECT_EQ(Owner->ComponentCount(), 1u);
    EXPECT_EQ(Owner->Components(0), B);
    // a's own line comes first because its destructor body runs before it leaves the owner; the
    // remaining sibling hears before the owner, as with inserts.
    EXPECT_EQ(Log, (std::vector<std::string>{"a dies destroying", "b hears removal of last", "owner hears removal of ?"}));
    Free(nullptr);  // nothing
}

TEST(HostComponent, FreeNotificationReachesAComponentOfAnotherOwnerOnce) {
    std::vector<std::string> Log;
    auto FormA = CreateOwnerless<TLogged>(nullptr, "formA", Log);
    auto FormB = CreateOwnerless<TLogged>(nullptr, "formB", Log);
    TLogged* Database = Create<TLogged>(FormA.get(), "database", Log);
    TLogged* Table = Create<TLogged>(FormB.get(), "table", Log);
    Table->Last = Database;
    Table->FreeNotification(Database);
    Table->FreeNotification(Database);  // once is enough
    Log.clear();
    Free(Database);
    // A count of one shows the repeated registration added no second entry.
    EXPECT_EQ(std::count(Log.begin(), Log.end(), "table hears removal of last"), 1);

    // The other way round: the listener goes first, and the one it listened to may go later unharmed.
    TLogged* Second = Create<TLogged>(FormA.get(), "second", Log);
    Table->FreeNotification(Second);
    Free(Table);
    Log.clear();
    Free(Second);
    // Only Second's and FormA's lines appear, so the freed Table got no call when Second went.
    EXPECT_EQ(Log, (std::vector<std::string>{"second dies destroying", "formA hears removal of ?"}));
}

TEST(HostComponent, LoadedEndsLoadingAndNothingIsEverDesigning) {
    TComponentPtr<TComponent> C = CreateOwnerless<TComponent>(nullptr);
    EXPECT_FALSE(C->IsLoading());
    C->Loading();
    EXPECT_TRUE(C->IsLoading());
    C->Loaded();
    EXPECT_FALSE(C->IsLoading());
    EXPECT_FALSE(C->IsDesigning());
    C->SetName("Table1");
    EXPECT_EQ(C->Name(), "Table1");
}

TEST(HostComponent, AFailingConstructorLeavesNothingInItsOwner) {
    struct TFailing : TComponent {
        explicit TFailing(TComponent* AOwner) : TComponent(AOwner) { throw std::runtime_error("refused"); }
    };
    auto Owner = CreateOwnerless<TComponent>(nullptr);
    // The exception passes through Create, and the half-built component is not left in the owner's
    // list.
    EXPECT_THROW(Create<TFailing>(Owner.get()), std::runtime_error);
    EXPECT_EQ(Owner->ComponentCount(), 0u);
}

TEST(HostComponent, DatabaseErrorPutsTheComponentsNameInFront) {
    auto C = CreateOwnerless<TComponent>(nullptr);
    // Returns the text of the EDatabaseError raised, or "nothing raised" if DatabaseErrorFmt
    // returned, so a missing throw shows as a mismatch.
    const auto Text = [&](const TComponent* Context) {
        try {
            DatabaseErrorFmt("Duplicate session name '%s'", {"S1"}, Context);
        } catch (const EDatabaseError& E) {
            return std::string(E.what());
        }
        return std::string("nothing raised");
    };
    EXPECT_EQ(Text(nullptr), "Duplicate session name 'S1'");
    EXPECT_EQ(Text(C.get()), "Duplicate session name 'S1'");  // no name, no prefix
    C->SetName("Session1");
    EXPECT_EQ(Text(C.get()), "Session1: Duplicate session name 'S1'");
}

TEST(HostBits, OpenBitIsTheLowestClearBit) {
    TBits B;
    EXPECT_EQ(B.OpenBit(), 0u);
    B.Set(0, true);
    B.Set(1, true);
    EXPECT_EQ(B.OpenBit(), 2u);
    B.Set(0, false);
    EXPECT_EQ(B.OpenBit(), 0u);
    B.Set(70, true);
    // Setting bit 70 grows the set to 71 bits, one past the highest index written.
    EXPECT_EQ(B.Size(), 71u);
    EXPECT_TRUE(B.Get(70));
    EXPECT_FALSE(B.Get(500));
    B.Set(900, false);  // clearing beyond the set does not grow it
    EXPECT_EQ(B.Size(), 71u);
}

TEST(HostThreadList, ASecondThreadWaitsForTheLock) {
    TThreadList<int> L;
    std::atomic<bool> Entered{false};
    std::thread T;
    {
        auto Locked = L.LockList();
        Locked->push_back(1);
        auto Again = L.LockList();  // reentrant for its own thread
        T = std::thread([&] {
            auto Other = L.LockList();
            Other->push_back(2);
            Entered = true;
        });
        // The pause gives the other thread time to reach LockList; Entered still false shows it is
        // waiting while this thread holds both handles.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(Entered);
    }
    // Both handles ended with the block above, releasing the lock, so the thread can finish.
    T.join();
    EXPECT_TRUE(Entered);
    EXPECT_EQ(*L.LockList(), (std::vector<int>{1, 2}));
}
