// The rollback journal against bytes made outside the engine: tests/data/journal holds database files as a
// commit cut short left them, the journals beside them and the bytes each file must hold afterwards, all
// packed by make_journal_fixtures.py from the documented layouts. Each case copies a database file and a
// journal into a scratch folder, opens the file through the page manager, closes it and compares bytes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRRollbackJournal.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using namespace disktest;

constexpr std::size_t JournalHeaderAt = 262144;
constexpr std::size_t PrefixSize = 380;
constexpr std::size_t FixturePageSize = 1024;

std::string DataFile(const std::string& Name) { return std::string(KVR_TEST_DATA_DIR) + "/journal/" + Name; }

std::string Fixture(const std::string& Name) {
    const std::string B = ReadAll(DataFile(Name));
    EXPECT_FALSE(B.empty()) << DataFile(Name);
    return B;
}

// A journal fixture, stored gzip-compressed (its 256 KiB of owner records are mostly zero).
std::string Journal(const std::string& Name) {
    const std::string Path = DataFile(Name + ".journal.gz");
    gzFile G = ::gzopen(Path.c_str(), "rb");
    EXPECT_NE(G, nullptr) << Path;
    std::string Out;
    if (G == nullptr) return Out;
    char Buf[65536];
    int Got = 0;
    while ((Got = ::gzread(G, Buf, sizeof Buf)) > 0) Out.append(Buf, static_cast<std::size_t>(Got));
    EXPECT_EQ(Got, 0) << Path;
    ::gzclose(G);
    return Out;
}

std::uint32_t U32(const std::string& B, std::size_t At) {
    return std::uint32_t(std::uint8_t(B[At])) | (std::uint32_t(std::uint8_t(B[At + 1])) << 8) |
           (std::uint32_t(std::uint8_t(B[At + 2])) << 16) | (std::uint32_t(std::uint8_t(B[At + 3])) << 24);
}

void PutU32(std::string& B, std::size_t At, std::uint32_t V) {
    for (int I = 0; I < 4; ++I) B[At + std::size_t(I)] = char((V >> (8 * I)) & 0xFF);
}

void PutU64(std::string& B, std::size_t At, std::uint64_t V) {
    for (int I = 0; I < 8; ++I) B[At + std::size_t(I)] = char((V >> (8 * I)) & 0xFF);
}

std::uint32_t Crc(const std::string& B, std::size_t At, std::size_t Count, std::uint32_t Start = 0) {
    return static_cast<std::uint32_t>(
        ::crc32(Start, reinterpret_cast<const Bytef*>(B.data() + At), static_cast<uInt>(Count)));
}

// Whether a journal file's rollback header holds a commit: the magic and the CRC of its first 124 bytes.
bool HoldsCommit(const std::string& Name) {
    const std::string B = ReadAll(Name);
    if (B.size() < JournalHeaderAt + 128) return false;
    return B.compare(JournalHeaderAt, 8, std::string("KVRJRNL\x01", 8)) == 0 &&
           Crc(B, JournalHeaderAt, 124) == U32(B, JournalHeaderAt + 124);
}

// The FileID field of a journal's rollback header set, and the header's CRC made right again.
void SetFileID(std::string& J, std::uint64_t ID) {
    PutU64(J, JournalHeaderAt + 112, ID);
    PutU32(J, JournalHeaderAt + 124, Crc(J, JournalHeaderAt, 124));
}

std::uint64_t FileIDOfName(const std::string& Name) {
    const int Fd = ::open(Name.c_str(), O_RDONLY);
    EXPECT_GE(Fd, 0) << Name;
    const std::uint64_t ID = TKVRRollbackJournal::FileIDOf(Fd);
    if (Fd >= 0) ::close(Fd);
    return ID;
}

// Opens Name through the page manager and closes it again; answers the native code raised (0: none).
std::int32_t OpenAndClose(const std::string& Name, bool ReadOnly, bool& NeedsRepair) {
    return CodeOf([&] {
        TKVRDiskPageManager PM;
        TKVRPassword Password;
        bool MultiUser = false, RO = ReadOnly;
        NeedsRepair = false;
        PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, RO);
        PM.CloseFile();
    });
}

enum class TFileID { Kept, ThisFile, OtherFile };

struct TCase {
    const char* What;
    const char* Database;     // fixture name: the file as the commit left it
    const char* Journal;      // fixture name
    std::int32_t CounterStep; // added to the CommitCounter of the database file's header
    std::uint8_t State;       // the State of the database file's header
    TFileID FileID;
    bool Applies;             // the journal is the file's: rolled back to before.kvr
    std::int64_t OldSize = -1;  // when not -1, the journal's OldSize set to this (its CRC made right)
};

const TCase Cases[] = {
    {"hot journal of the commit cut short", "after", "hot", 0, 1, TFileID::Kept, true},
    {"the commit's last header written, the journal not yet made invalid", "after", "hot", 1, 2, TFileID::Kept, true},
    {"one commit on, still in State 1", "after", "hot", 1, 1, TFileID::Kept, false},
    {"two commits on", "after", "hot", 2, 1, TFileID::Kept, false},
    {"FileID of this file", "after", "hot", 0, 1, TFileID::ThisFile, true},
    {"FileID of another file", "after", "hot", 0, 1, TFileID::OtherFile, false},
    {"last record cut short", "after", "cut", 0, 1, TFileID::Kept, true},
    {"last record cut short in its head", "after", "cuthead", 0, 1, TFileID::Kept, true},
    {"a record of a longer journal left past the end", "after", "staletail", 0, 1, TFileID::Kept, true},
    {"header CRC damaged", "after", "badcrc", 0, 1, TFileID::Kept, false},
    {"journal of an older commit", "after", "older", 0, 1, TFileID::Kept, false},
    {"another page size", "after", "pagesize", 0, 1, TFileID::Kept, false},
    {"another file's password check block", "after", "otherfile", 0, 1, TFileID::Kept, false},
    {"journal of a database stored inside the file", "embedded", "elsewhere", 0, 1, TFileID::Kept, false},
    {"an old length past the file's end", "after", "hot", 0, 1, TFileID::Kept, false, std::int64_t{1} << 40},
    {"an old length inside the prefix", "after", "hot", 0, 1, TFileID::Kept, false, 100},
};

// Writes the case's database file and journal into Dir (their bytes into Db and J); answers the database
// file's name.
std::string Lay(TempDir& Dir, const TCase& C, std::string& Db, std::string& J) {
    const std::string Name = Dir.File("test.kvr");
    Dir.File("test.kvr-journal");
    Db = Fixture(std::string(C.Database) + ".kvr");
    PutU32(Db, 38, U32(Db, 38) + static_cast<std::uint32_t>(C.CounterStep));
    Db[42] = static_cast<char>(C.State);
    J = Journal(C.Journal);
    WriteAll(Name, Db);
    WriteAll(TKVRRollbackJournal::NameOf(Name), J);
    if (C.FileID != TFileID::Kept) {
        const std::uint64_t ID = FileIDOfName(Name);
        EXPECT_NE(ID, 0u);
        SetFileID(J, C.FileID == TFileID::ThisFile ? ID : ID ^ 1u);
        WriteAll(TKVRRollbackJournal::NameOf(Name), J);
    }
    if (C.OldSize >= 0) {
        PutU64(J, JournalHeaderAt + 24, static_cast<std::uint64_t>(C.OldSize));
        PutU32(J, JournalHeaderAt + 124, Crc(J, JournalHeaderAt, 124));
        WriteAll(TKVRRollbackJournal::NameOf(Name), J);
    }
    return Name;
}

TEST(KVRRollbackJournal, FixturesAreWhatTheirNamesSay) {
    const std::string Before = Fixture("before.kvr"), After = Fixture("after.kvr");
    ASSERT_EQ(Before.size(), PrefixSize + 5 * FixturePageSize);
    ASSERT_EQ(After.size(), PrefixSize + 6 * FixturePageSize);
    EXPECT_EQ(After[42], 1) << "State of the file the commit left";
    EXPECT_EQ(Before[42], 2);
    EXPECT_FALSE(After.compare(0, Before.size(), Before) == 0) << "the commit changed pages";
    const std::string Hot = Journal("hot");
    ASSERT_GT(Hot.size(), JournalHeaderAt + 128);
    EXPECT_EQ(Hot.find_first_not_of('\0'), JournalHeaderAt) << "no owner record";
    for (const char* Name : {"hot", "cut", "cuthead", "staletail", "older", "pagesize", "otherfile", "elsewhere"}) {
        const std::string J = Journal(Name);
        EXPECT_EQ(Crc(J, JournalHeaderAt, 124), U32(J, JournalHeaderAt + 124)) << Name;
    }
}

TEST(KVRRollbackJournal, OpeningRollsBackOnlyTheFilesOwnJournal) {
    const std::string Before = Fixture("before.kvr");
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TempDir Dir;
        std::string Db, J;
        const std::string Name = Lay(Dir, C, Db, J);
        const std::string JournalName = TKVRRollbackJournal::NameOf(Name);
        bool NeedsRepair = true;
        ASSERT_EQ(OpenAndClose(Name, false, NeedsRepair), 0);
        if (C.Applies) {
            EXPECT_TRUE(ReadAll(Name) == Before) << "the file is exactly as before the commit";
            EXPECT_FALSE(NeedsRepair);
        } else {
            EXPECT_TRUE(ReadAll(Name) == Db) << "a journal that is not the file's is never applied";
            EXPECT_EQ(NeedsRepair, C.State != KVRStateConsistent);
        }
        EXPECT_FALSE(HoldsCommit(JournalName)) << "the journal is made invalid or removed";
        // Nothing is left to roll back the next time.
        const std::string Now = ReadAll(Name);
        ASSERT_EQ(OpenAndClose(Name, false, NeedsRepair), 0);
        EXPECT_TRUE(ReadAll(Name) == Now);
    }
}

TEST(KVRRollbackJournal, AReadOnlyOpenChangesNothing) {
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        TempDir Dir;
        std::string Db, J;
        const std::string Name = Lay(Dir, C, Db, J);
        bool NeedsRepair = false;
        const std::int32_t Code = OpenAndClose(Name, true, NeedsRepair);
        if (C.Applies) {
            EXPECT_EQ(Code, errJournalHotReadOnly) << "a hot journal is refused";
        } else {
            EXPECT_EQ(Code, 0);
            EXPECT_EQ(NeedsRepair, C.State != KVRStateConsistent);
        }
        EXPECT_TRUE(ReadAll(Name) == Db);
        EXPECT_TRUE(ReadAll(TKVRRollbackJournal::NameOf(Name)) == J);
    }
}

// The journal's own reader on the fixtures: the header's fields and the records it yields.
TEST(KVRRollbackJournal, ReadsTheReferenceJournals) {
    const std::string Before = Fixture("before.kvr");
    struct TRead {
        const char* Journal;
        bool Valid;
        std::vector<std::int32_t> Pages;  // the records, in order: whole pages of before.kvr
    };
    const TRead Reads[] = {
        {"hot", true, {1, 3}},       {"cut", true, {1, 3}},      {"cuthead", true, {1, 3}},
        {"staletail", true, {1, 3}}, {"badcrc", false, {}},      {"pagesize", true, {1, 3}},
        {"otherfile", true, {1, 3}},
    };
    for (const TRead& R : Reads) {
        SCOPED_TRACE(R.Journal);
        TempDir Dir;
        const std::string Name = Dir.File("x.kvr");
        WriteAll(Dir.File("x.kvr-journal"), Journal(R.Journal));
        TKVRRollbackJournal J;
        ASSERT_TRUE(J.Open(Name, false));
        TKVRJournalHeader H;
        ASSERT_EQ(J.ReadHeader(H), R.Valid);
        if (!R.Valid) continue;
        EXPECT_EQ(H.Salt, 0x5EED1234u);
        EXPECT_EQ(H.PageSize, std::string(R.Journal) == "pagesize" ? 2048u : 1024u);
        EXPECT_EQ(H.HeaderOffset, 0);
        EXPECT_EQ(H.OldSize, static_cast<std::int64_t>(Before.size()));
        EXPECT_EQ(std::memcmp(H.Header.data(), Before.data(), H.Header.size()), 0);
        EXPECT_EQ(H.CheckCrc == Crc(Before, 76, 280), std::string(R.Journal) != "otherfile");
        EXPECT_EQ(H.FileID, 0u);
        std::vector<std::int32_t> Pages;
        J.ForEachRecord(H, [&](std::uint8_t Target, std::int64_t Offset, const std::uint8_t* Image,
                               std::int32_t Count) {
            EXPECT_EQ(Target, TKVRRollbackJournal::TargetDatabase);
            ASSERT_EQ(Count, static_cast<std::int32_t>(FixturePageSize));
            const std::int64_t InPages = Offset - std::int64_t(PrefixSize);
            ASSERT_EQ(InPages % std::int64_t(FixturePageSize), 0);
            Pages.push_back(static_cast<std::int32_t>(InPages / std::int64_t(FixturePageSize)));
            EXPECT_EQ(std::memcmp(Image, Before.data() + Offset, FixturePageSize), 0);
        });
        EXPECT_EQ(Pages, R.Pages);
    }
}

const std::vector<TKVRPageRun> OwnerRuns = {{2, 3}, {9, 1}, {40, 17}, {1000000, 2}, {0x7FFFFFF0, 15}};

TEST(KVRRollbackJournal, OwnerRecordsMatchTheReferenceBytes) {
    const std::string Expected = Fixture("owner_record.bin");
    ASSERT_EQ(Expected.size(), std::size_t(TKVRRollbackJournal::OwnerRecordSize));
    std::string Stored(Expected.size(), '\x55');
    TKVRRollbackJournal::StoreOwner(OwnerRuns, reinterpret_cast<std::uint8_t*>(Stored.data()));
    EXPECT_TRUE(Stored == Expected);

    // Read back from slot 3 of a journal; slot 0 never written and slot 5 past the end are empty, and a
    // record with one run byte changed fails its CRC.
    TempDir Dir;
    const std::string Name = Dir.File("x.kvr");
    std::string Damaged = Expected;
    Damaged[8 + 8 * 2 + 4] ^= 0x01;
    WriteAll(Dir.File("x.kvr-journal"), std::string(3 * Expected.size(), '\0') + Expected + Damaged);
    TKVRRollbackJournal J;
    ASSERT_TRUE(J.Open(Name, false));
    EXPECT_EQ(J.ReadOwner(3), OwnerRuns);
    EXPECT_TRUE(J.ReadOwner(0).empty());
    EXPECT_TRUE(J.ReadOwner(4).empty()) << "a record that fails its CRC";
    EXPECT_TRUE(J.ReadOwner(5).empty());
}

// A journal the engine writes, against make_journal_fixtures.py's engine_rollback.bin. The salt is the
// engine's random choice and the fixture holds zero there: the salt and the CRCs made with it are
// checked against zlib, every other byte against the fixture.
TEST(KVRRollbackJournal, WritesTheReferenceLayout) {
    const std::string Before = Fixture("before.kvr");
    const std::string Owner = Fixture("owner_record.bin");
    const std::string Expected = Fixture("engine_rollback.bin");
    TempDir Dir;
    const std::string Name = Dir.File("x.kvr");
    const std::string JournalName = Dir.File("x.kvr-journal");
    {
        TKVRRollbackJournal J;
        ASSERT_TRUE(J.Open(Name, true));
        TKVRJournalHeader H;
        H.PageSize = FixturePageSize;
        H.HeaderOffset = 0;
        H.OldSize = static_cast<std::int64_t>(Before.size());
        std::memcpy(H.Header.data(), Before.data(), H.Header.size());
        H.CheckCrc = Crc(Before, 76, 280);
        H.FileID = 0x0123456789ABCDEFull;
        J.Begin(H);
        std::memcpy(J.AddRecord(TKVRRollbackJournal::TargetDatabase, PrefixSize + FixturePageSize, FixturePageSize),
                    Before.data() + PrefixSize + FixturePageSize, FixturePageSize);
        std::memcpy(J.AddRecord(TKVRRollbackJournal::TargetJournal, 2 * TKVRRollbackJournal::OwnerRecordSize,
                                TKVRRollbackJournal::OwnerRecordSize),
                    Owner.data(), Owner.size());
        J.Write(false);
        std::memcpy(J.AddRecord(TKVRRollbackJournal::TargetDatabase, PrefixSize + 3 * FixturePageSize, 100),
                    Before.data() + PrefixSize + 3 * FixturePageSize, 100);
        J.Write(true);
    }
    const std::string Got = ReadAll(JournalName);
    ASSERT_EQ(Got.size(), JournalHeaderAt + Expected.size());
    EXPECT_EQ(Got.find_first_not_of('\0'), JournalHeaderAt) << "no owner record written";
    std::string Rollback = Got.substr(JournalHeaderAt);
    const std::uint32_t Salt = U32(Rollback, 8);
    std::string SaltBytes(4, '\0');
    PutU32(SaltBytes, 0, Salt);
    // The CRC fields as zlib computes them over the engine's bytes, then zeroed with the salt.
    EXPECT_EQ(U32(Rollback, 124), Crc(Rollback, 0, 124)) << "header CRC";
    PutU32(Rollback, 8, 0);
    PutU32(Rollback, 124, 0);
    std::string Want = Expected;
    PutU32(Want, 124, 0);
    std::size_t Records = 0;
    for (std::size_t At = 128; At + 24 <= Want.size(); ++Records) {
        const std::size_t Count = U32(Want, At + 4);
        const std::uint32_t C = Crc(Rollback, At + 24, Count, Crc(Rollback, At, 16, Crc(SaltBytes, 0, 4)));
        EXPECT_EQ(U32(Rollback, At + 16), C) << "record " << Records;
        PutU32(Rollback, At + 16, 0);
        PutU32(Want, At + 16, 0);
        At += 24 + Count;
    }
    EXPECT_EQ(Records, 3u);
    EXPECT_TRUE(Rollback == Want);
    for (std::size_t I = 0; I < Want.size() && I < Rollback.size(); ++I)
        if (Rollback[I] != Want[I]) {
            ADD_FAILURE() << "first difference at rollback byte " << I;
            break;
        }
}

}  // namespace
