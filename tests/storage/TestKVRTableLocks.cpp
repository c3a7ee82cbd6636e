// Table and record locks between sessions of one handle and of two handles on one database file.

#include <gtest/gtest.h>

#include "tests/storage/TableLocksTestSupport.h"

namespace {

using lockstest::LockPolicy;
using lockstest::TSharedDatabase;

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

}  // namespace
