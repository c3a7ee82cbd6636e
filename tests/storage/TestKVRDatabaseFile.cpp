/*
 * Tests the on-disk database file layer: the fixed prefix in front of the pages, the file object
 * that opens, creates, reads and writes the file, the byte locks that keep handles and processes
 * apart, and the retry loops around those locks. A TKVRDatabaseFile is opened or created first,
 * and a TKVRDatabasePrefix wraps it to write a new prefix or read and check a stored one. The
 * prefix is a 76-byte header, a 280-byte password check block, a 20-byte lock area and a 4-byte
 * object-ID counter, so pages begin 380 bytes after the header. Each test works in its own TempDir
 * and compares the bytes with the fixture file or the locks with the kernel's lock list. Fault
 * plans and system policies, restored by guards and scopes, inject errors and shorten the retry
 * sleeps.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "tests/storage/DiskTestSupport.h"
#include "engine/foundation/KVRSecurity.h"
#include "engine/storage/disk/KVRDatabaseFile.h"
#include "engine/storage/disk/KVRDatabasePrefix.h"
#include "platform/Files.h"

namespace {

using namespace disktest;

// The prefix of a new plain file with 4096-byte pages and 8 pages per extent, built byte by byte from the
// format's tables (tests/data/dbfile/new_plain_prefix.bin).
std::string Fixture() { return ReadAll(std::string(KVR_TEST_DATA_DIR) + "/dbfile/new_plain_prefix.bin"); }

// Reads the prefix with an empty password, as a plain file needs. The bool that ReadPrefix returns
// is what the tests below expect to be true for an interrupted commit or an old format, and false
// for a sound file.
bool ReadPlain(TKVRDatabasePrefix& P) {
    TKVRPassword NoPassword;
    return P.ReadPrefix(NoPassword);
}


// ---- the prefix -------------------------------------------------------------------------------------

TEST(KVRDatabaseFile, NewFilePrefixMatchesTheFormatFixture) {
    TempDir D;
    const std::string Name = D.File("new.kvr");
    {
        TKVRDatabaseFile F;
        F.CreateFile(Name);
        TKVRDatabasePrefix P(F);
        // 76 + 280 + 20 + 4 = 380, so the first page starts right after the counter.
        P.CreatePrefix(4096, 8);
        EXPECT_EQ(P.PagesOffset(), 380);
        // Closed inside the block so every byte has reached the file before ReadAll looks at it.
        F.CloseFile();
    }
    const std::string Bytes = ReadAll(Name);
    const std::string Expected = Fixture();
    ASSERT_EQ(Expected.size(), 380u);
    EXPECT_EQ(Bytes.size(), 380u);
    // Compared with == rather than EXPECT_EQ, so a mismatch of binary data is not printed byte by
    // byte.
    EXPECT_TRUE(Bytes == Expected);
}

TEST(KVRDatabaseFile, PrefixStructuresRoundTrip) {
    const std::string Bytes = Fixture();
    const auto* P = reinterpret_cast<const std::uint8_t*>(Bytes.data());
    TKVRDatabaseFileHeader H;
    // The three structures are loaded at their fixed offsets: header at 0, check block at 76 and
    // lock area at 76 + 280 = 356.
    H.Load(P);
    EXPECT_TRUE(H.HasSignature());
    // The two bytes after the 16-byte signature, at offset 16, hold this size, the same 0x4C 0x00
    // that FindHeader looks for.
    EXPECT_EQ(H.HeaderSize, 76);
    EXPECT_EQ(H.FormatVersion, 7.3);
    EXPECT_EQ(H.PageSize, 4096);
    EXPECT_EQ(H.PagesPerExtent, 8);
    // -1 is the value for "no page used" in a file with no pages.
    EXPECT_EQ(H.LastUsedPage, -1);
    EXPECT_EQ(H.State, 2);
    TKVRPasswordCheckBlock B;
    B.Load(P + 76);
    EXPECT_EQ(B.BlockSize, 280);
    TKVRLockArea L;
    L.Load(P + 356);
    EXPECT_EQ(L.AreaSize, 20);

    // Every field at its own offset, the unaligned f64 included.
    H.FormatVersion = -1.5;
    H.TotalPageCount = 0x01020304;
    H.LastUsedPage = 0x0A0B0C0D;
    H.CommitCounter = -2;
    H.Encrypted = 0xFF;
    H.Reserved[31] = 0x77;
    std::uint8_t Out[76];
    H.Store(Out);
    // -1.5 as a little-endian IEEE-754 double sits at offsets 18 to 25, two bytes past any 8-byte
    // boundary.
    const std::uint8_t MinusOneAndAHalf[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0xBF};
    EXPECT_EQ(std::memcmp(Out + 18, MinusOneAndAHalf, 8), 0);
    // TotalPageCount at 30, LastUsedPage at 34 and CommitCounter at 38, each a little-endian
    // 32-bit value, so -2 becomes FE FF FF FF.
    const std::uint8_t Counts[12] = {4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(Out + 30, Counts, 12), 0);
    // Byte 42 holds the one-byte State, and byte 43 holds the Encrypted flag.
    EXPECT_EQ(Out[43], 0xFF);
    // Reserved runs from 44 to 75, so its 32nd byte is the last byte of the 76-byte header.
    EXPECT_EQ(Out[75], 0x77);
    TKVRDatabaseFileHeader Back;
    Back.Load(Out);
    std::uint8_t Again[76];
    Back.Store(Again);
    // Loading what was stored and storing it again must give the same 76 bytes, so no field is
    // dropped, widened or shifted on the way through.
    EXPECT_EQ(std::memcmp(Out, Again, 76), 0);
}

TEST(KVRDatabaseFile, EncryptedFilePasswordCheckBlock) {
    TempDir D;
    const std::string Name = D.File("secret.kvr");
    // Every cipher id from 0 to CipherAlgorithmCount - 1 gets its own file under the same name,
    // each one replacing the file before it.
    for (int Id = 0; Id < CipherAlgorithmCount; ++Id) {
        const TKVRPassword Password("s3cret Pass", static_cast<TKVRCipherAlgorithm>(Id));
        {
            TKVRDatabaseFile F;
            F.CreateFile(Name);
            TKVRDatabasePrefix P(F);
            // The prefix is written when F leaves the block, and only its password block and flag
            // may differ from the plain fixture.
            P.CreatePrefix(4096, 8, Password);
        }
        const std::string Bytes = ReadAll(Name);
        ASSERT_EQ(Bytes.size(), 380u) << Id;
        const std::string Plain = Fixture();
        // The Encrypted flag at 43 is the only header byte that changes.
        EXPECT_EQ(static_cast<std::uint8_t>(Bytes[43]), 0xFF) << Id;
        EXPECT_EQ(Bytes.substr(0, 43), Plain.substr(0, 43)) << Id;
        // Bytes 44 to 77 are the 32 reserved bytes and the 2-byte block size at 76.
        EXPECT_EQ(Bytes.substr(44, 32 + 2), Plain.substr(44, 32 + 2)) << Id << ": reserved bytes and block size";
        // The cipher id is stored at 78, followed by a zero byte at 79.
        EXPECT_EQ(static_cast<std::uint8_t>(Bytes[78]), Id);
        EXPECT_EQ(Bytes[79], 0);
        // The check bytes run from 80 to 335 and the CRC from 336 to 339, so everything from 340
        // on must match the plain file.
        EXPECT_EQ(Bytes.substr(340), Plain.substr(340)) << Id << ": reserved tail, lock area and counter";

        // The stored check bytes decipher to values 0..254 whose CRC (zlib's, without its inversions) is stored.
        std::string Check = Bytes.substr(80, 256);
        // Deciphers in place with the stored cipher id and the password text, which gives back the
        // 256 plain check values.
        ASSERT_TRUE(DecryptData(Id, Check.data(), Check.size(), Password.Password));
        for (unsigned char C : Check) EXPECT_LT(C, 255) << Id;
        const auto* Crc = reinterpret_cast<const unsigned char*>(Bytes.data() + 336);
        // The CRC is stored little-endian. The top byte is widened before the shift so the value
        // cannot overflow a signed int.
        const std::uint32_t Stored = Crc[0] | (Crc[1] << 8) | (Crc[2] << 16) | (std::uint32_t(Crc[3]) << 24);
        const std::uint32_t Expected =
            ~static_cast<std::uint32_t>(::crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(Check.data()), 256));
        EXPECT_EQ(Stored, Expected) << Id;
        // Makes sure the check values were not written in plain, which the CRC test alone would
        // not catch.
        EXPECT_NE(Check, Bytes.substr(80, 256)) << Id << ": stored enciphered";

        struct Case {
            const char* Name;
            TKVRPassword Given;
            std::int32_t Code;
        };
        // The case with another cipher still gives code 0, so a wrong cipher id in the given
        // password is never held against it.
        const Case Cases[] = {
            {"right password", Password, 0},
            {"right password, another cipher asked for", TKVRPassword("s3cret Pass", (Id + 1) % 8), 0},
            {"wrong case", TKVRPassword("S3cret Pass", static_cast<TKVRCipherAlgorithm>(Id)), 30445},
            {"no password", TKVRPassword("", static_cast<TKVRCipherAlgorithm>(Id)), 30445},
        };
        for (const Case& C : Cases) {
            TKVRDatabaseFile F;
            F.OpenFile(Name, 1, 1);
            TKVRDatabasePrefix P(F);
            // A copy, because ReadPrefix writes the stored cipher into the password it is given.
            TKVRPassword Given = C.Given;
            EXPECT_EQ(CodeOf([&] { P.ReadPrefix(Given); }), C.Code) << Id << " " << C.Name;
            // Checked for the failing cases too, so the stored cipher id is copied into Given
            // before the password check throws 30445.
            EXPECT_EQ(Given.CipherID, Id) << Id << " " << C.Name << ": the stored cipher wins";
        }
    }
}

TEST(KVRDatabaseFile, PasswordCheckBlockFaults) {
    TempDir D;
    const std::string Name = D.File("badblock.kvr");
    {
        TKVRDatabaseFile F;
        F.CreateFile(Name);
        TKVRDatabasePrefix P(F);
        // The unknown cipher 8 is refused with 39701 before anything is written. The same prefix
        // object then succeeds with cipher 3 on the next line.
        EXPECT_EQ(CodeOf([&] { P.CreatePrefix(4096, 8, TKVRPassword("pw", 8)); }), 39701)
            << "an unknown cipher never leaves a plain block marked as enciphered";
        P.CreatePrefix(4096, 8, TKVRPassword("pw", 3));
    }
    std::string Bytes = ReadAll(Name);
    struct Case {
        const char* Name;
        std::size_t Offset;
        char Byte;
        std::int32_t Code;
    };
    const Case Cases[] = {
        {"unknown stored cipher", 78, 9, 20237},
        {"block size 281 is found before any password check", 76, 0x19, 20237},
        {"flipped check byte", 100, 0, 30445},
    };
    for (const Case& C : Cases) {
        std::string Damaged = Bytes;
        // A Byte of 0 means "flip the lowest bit" rather than write 0, so the third case turns one
        // check byte into another value.
        Damaged[C.Offset] = C.Byte == 0 ? static_cast<char>(Damaged[C.Offset] ^ 1) : C.Byte;
        WriteAll(Name, Damaged);
        TKVRDatabaseFile F;
        F.OpenFile(Name, 1, 1);
        TKVRDatabasePrefix P(F);
        // The cipher asked for is 0, but the stored cipher 3 is used, so "pw" is the right
        // password for the third case.
        TKVRPassword Given("pw", 0);
        // Offset 76 holds the low byte of 280 = 0x0118, so 0x19 makes it 281. The size check
        // throws 20237 before the password is tried, and the bad cipher id at 78 gives the same
        // 20237.
        EXPECT_EQ(CodeOf([&] { P.ReadPrefix(Given); }), C.Code) << C.Name;
    }
}

// ---- FindHeader -------------------------------------------------------------------------------------

TEST(KVRDatabaseFile, FindHeader) {
    // The signature is 16 bytes. A header is only found if the 2 bytes after it hold the header
    // size 76, little-endian.
    const std::string Sig = "KELVAR0NDATABASE";
    const std::string Size76("\x4C\x00", 2);
    struct Case {
        const char* Name;
        std::int64_t At;        // where the signature is put, -1 for nowhere
        std::string SizeBytes;  // the two bytes after it
        std::int64_t FileSize;
        bool Found;
    };
    // The straddling cases put the signature across offset 10000 and across 9984 + 10000, and the
    // next case puts it at 9983 to 9998 with the size at 9999 and 10000. A match split between two
    // reads must still be found.
    const Case Cases[] = {
        {"at offset 0", 0, Size76, 500, true},
        {"after 20,000 bytes of other content", 20000, Size76, 21000, true},
        {"straddling the first window's end", 10000 - 8, Size76, 12000, true},
        {"straddling the second window's end", 9984 + 10000 - 8, Size76, 22000, true},
        {"size bytes beyond the window", 10000 - 17, Size76, 12000, true},
        {"size bytes at the very end of the file", 5000, Size76, 5018, true},
        {"wrong header size", 300, std::string("\x4D\x00", 2), 1000, false},
        {"size cut off by the end of the file", 5000, std::string("\x4C", 1), 5017, false},
        {"no signature", -1, "", 30000, false},
    };
    TempDir D;
    const std::string Name = D.File("find.kvr");
    for (const Case& C : Cases) {
        // The file is filled with 'x' so that no zero byte looks like part of a header.
        std::string Bytes(static_cast<std::size_t>(C.FileSize), 'x');
        if (C.At >= 0) {
            const std::string Part = Sig + C.SizeBytes;
            Bytes.replace(static_cast<std::size_t>(C.At), Part.size(), Part);
            Bytes.resize(static_cast<std::size_t>(C.FileSize));
        }
        WriteAll(Name, Bytes);
        TKVRDatabaseFile F;
        F.OpenFile(Name, 0, 1);
        // Moves the file pointer to a known place so the test can check that FindHeader restores
        // it.
        F.SetPosition(77);
        // -5 is not a valid offset, so an untouched H would fail the check below.
        std::int64_t H = -5;
        EXPECT_EQ(F.FindHeader(H), C.Found) << C.Name;
        if (C.Found) {
            EXPECT_EQ(H, C.At) << C.Name;
        }
        EXPECT_EQ(F.GetPosition(), 77) << C.Name << ": the file pointer is restored";
    }
}

// Three near matches come before the header at 15000: lowercase at 100, and the size 0x014C = 332
// at 200. The second valid header, at 30000, must lose to the first one.
TEST(KVRDatabaseFile, FindHeaderTakesTheFirstMatchAndIsCaseSensitive) {
    TempDir D;
    const std::string Name = D.File("first.kvr");
    std::string Bytes(40000, '.');
    Bytes.replace(100, 18, std::string("kelvar0ndatabase\x4C\x00", 18));
    Bytes.replace(200, 18, std::string("KELVAR0NDATABASE\x4C\x01", 18));
    Bytes.replace(15000, 18, std::string("KELVAR0NDATABASE\x4C\x00", 18));
    Bytes.replace(30000, 18, std::string("KELVAR0NDATABASE\x4C\x00", 18));
    WriteAll(Name, Bytes);
    TKVRDatabaseFile F;
    F.OpenFile(Name, 0, 1);
    std::int64_t H = 0;
    ASSERT_TRUE(F.FindHeader(H));
    EXPECT_EQ(H, 15000);
}

// A database whose header at 0 has a damaged size field, and which stores a whole other database file
// further on (say in a BLOB): the open refuses the damaged header instead of opening, and later writing
// into, the stored copy.
TEST(KVRDatabaseFile, ADamagedHeaderAtTheStartIsNotTradedForAStoredCopy) {
    TempDir D;
    const std::string Name = D.File("nested.kvr");
    // 380 fixture bytes and 20000 zeros, so the stored copy appended below starts at 20380.
    std::string Outer = Fixture() + std::string(20000, '\0');
    // Byte 16 is the low byte of the header size, so the outer header now claims 77 bytes.
    Outer[16] = 0x4D;
    const std::string Bytes = Outer + Fixture();
    WriteAll(Name, Bytes);
    TKVRDatabaseFile F;
    F.OpenFile(Name, 1, 1);
    std::int64_t H = -1;
    EXPECT_FALSE(F.FindHeader(H));
    // A signature at 0 with a bad size ends the search at 0 instead of going on to the copy at
    // 20380.
    EXPECT_EQ(H, 0);
    TKVRDatabasePrefix P(F);
    // The refused open leaves the offsets at 0, holds no database lock and writes nothing to
    // either header.
    EXPECT_EQ(CodeOf([&] { ReadPlain(P); }), 20237);
    EXPECT_EQ(P.HeaderOffset(), 0);
    EXPECT_EQ(P.DatabaseLockCount(), 0);
    EXPECT_TRUE(ReadAll(Name) == Bytes);

    // The same copy behind bytes that do not start with the signature is found as before.
    WriteAll(Name, std::string(Outer.size(), 'x') + Fixture());
    // The outer header is now all 'x', so the search goes on and finds the copy at 20380.
    EXPECT_TRUE(F.FindHeader(H));
    EXPECT_EQ(H, std::int64_t(Outer.size()));
}

TEST(KVRDatabaseFile, ADatabaseAfterOtherBytesIsReadAtItsOffsets) {
    TempDir D;
    const std::string Name = D.File("embedded.kvr");
    WriteAll(Name, std::string(20000, 'z') + Fixture());
    TKVRDatabaseFile F;
    F.OpenFile(Name, 1, 1);
    TKVRDatabasePrefix P(F);
    // A sound header at 20000 is read with no repair needed. Every offset below is that header's
    // offset plus the fixed layout.
    EXPECT_FALSE(ReadPlain(P));
    EXPECT_EQ(P.HeaderOffset(), 20000);
    EXPECT_EQ(P.PasswordBlockOffset(), 20076);
    EXPECT_EQ(P.LockAreaOffset(), 20356);
    EXPECT_EQ(P.NextObjectIDOffset(), 20376);
    EXPECT_EQ(P.PagesOffset(), 20380);
    // Page 2 is the pages offset plus 2 × 4096.
    EXPECT_EQ(P.GetPageOffset(2), 20380 + 2 * 4096);
    ASSERT_TRUE(P.LockDatabase());
    // The database lock byte also moves with the header, to 20000 + 360.
    EXPECT_TRUE(Contains(KernelLocks(Name), "20360-20360"));
    EXPECT_TRUE(P.UnlockDatabase());
    EXPECT_EQ(P.GetNextObjectID(), 1);
    // The first ID handed out is written back as the next value in the counter at 20000 + 376.
    EXPECT_EQ(ReadAll(Name).substr(20376, 4), std::string("\x01\x00\x00\x00", 4));
}

TEST(KVRDatabaseFile, AFileWithoutSignatureIsRefused) {
    TempDir D;
    const std::string Name = D.File("foreign.kvr");
    std::string Bytes = Fixture();
    // Turning one character of the signature makes ReadPrefix refuse the file before it checks any
    // other field.
    Bytes[6] = 'O';  // the letter, not the digit
    WriteAll(Name, Bytes);
    TKVRDatabaseFile F;
    F.OpenFile(Name, 1, 1);
    TKVRDatabasePrefix P(F);
    EXPECT_EQ(MessageOf([&] { ReadPlain(P); }),
              "Invalid file format. Found signature: 'KELVARONDATABASE', expected: 'KELVAR0NDATABASE' - Native "
              "error: 10470")
        << "the found text is the first 16 bytes";
}

TEST(KVRDatabaseFile, HeaderValuesAreCheckedBeforeUse) {
    struct Case {
        const char* Name;
        std::size_t Offset;
        std::string Bytes;
        std::int32_t Code;
        bool NeedsRepair;
        // Only the cases that test the page count against the file size set this. The others leave
        // the prefix alone with no pages behind it.
        std::int32_t FilePages = 0;  // pages of 4096 bytes behind the prefix
    };
    // Trace: a count of 5 needs 380 + 5 × 4096 = 20860 bytes and is accepted with five pages
    // behind the prefix, but refused with four. Page size 0x01FF = 511 is below the minimum,
    // 0xFFEC is -20, and 0x0117 is a block size of 279.
    const Case Cases[] = {
        {"sound", 0, "", 0, false},
        {"page size 0", 26, std::string("\0\0", 2), 20237, false},
        {"page size below the minimum", 26, std::string("\xFF\x01", 2), 20237, false},
        {"no pages per extent", 28, std::string("\0\0", 2), 20237, false},
        {"negative page count", 30, "\xFF\xFF\xFF\xFF", 20237, false},
        {"last used page below -1", 34, std::string("\xFE\xFF\xFF\xFF", 4), 20237, false},
        {"last used page 0 of no pages", 34, std::string("\0\0\0\0", 4), 20237, false},
        {"last used page the largest number", 34, std::string("\xFF\xFF\xFF\x7F", 4), 20237, false},
        {"no page used of five", 30, std::string("\x05\0\0\0", 4), 0, false, 5},
        {"five pages counted in a file that holds four", 30, std::string("\x05\0\0\0", 4), 20237, false, 4},
        {"damaged page count far beyond the file", 30, std::string("\xF0\xFF\xFF\x7F", 4), 20237, false, 38},
        {"format version not a number", 18, std::string("\0\0\0\0\0\0\xF8\x7F", 8), 20237, false},
        {"password block size 279", 76, std::string("\x17\x01", 2), 20237, false},
        {"lock area size 0", 356, std::string("\0\0", 2), 20237, false},
        {"lock area size -20", 356, std::string("\xEC\xFF", 2), 20237, false},
        {"interrupted commit", 42, std::string("\x01", 1), 0, true},
        {"old format 2.5", 18, std::string("\0\0\0\0\0\0\x04\x40", 8), 0, true},
    };
    TempDir D;
    const std::string Name = D.File("checked.kvr");
    for (const Case& C : Cases) {
        std::string Bytes = Fixture();
        // Patches the fixture at the case's offset. The "sound" case replaces nothing.
        Bytes.replace(C.Offset, C.Bytes.size(), C.Bytes);
        Bytes.append(std::size_t(C.FilePages) * 4096, '\0');
        WriteAll(Name, Bytes);
        TKVRDatabaseFile F;
        F.OpenFile(Name, 1, 1);
        TKVRDatabasePrefix P(F);
        bool Repair = false;
        // Repair stays false when ReadPrefix throws, so each failing case also expects false.
        EXPECT_EQ(CodeOf([&] { Repair = ReadPlain(P); }), C.Code) << C.Name;
        EXPECT_EQ(Repair, C.NeedsRepair) << C.Name;
        // Checked after failing opens as well, so ReadPrefix releases the database lock it took
        // even when it throws.
        EXPECT_EQ(P.DatabaseLockCount(), 0) << C.Name << ": the open's database lock is released";
    }
}

TEST(KVRDatabaseFile, PageOffsets) {
    TempDir D;
    const std::string Name = D.File("pages.kvr");
    TKVRDatabaseFile F;
    F.CreateFile(Name);
    TKVRDatabasePrefix P(F);
    // The largest page size and one page per extent, so the largest page number gives the largest
    // offset.
    P.CreatePrefix(65535, 1);
    EXPECT_EQ(P.GetPageOffset(0), 380);
    // 0x7FFFFFFF × 65535 is far past 2^32, so a 32-bit product would wrap.
    EXPECT_EQ(P.GetPageOffset(0x7FFFFFFF), 380 + std::int64_t{0x7FFFFFFF} * 65535) << "computed in 64 bits";
    // -1 marks "no page" in the header, but it is not a page number that can be turned into an
    // offset.
    EXPECT_EQ(MessageOf([&] { P.GetPageOffset(-1); }), "Invalid PageNo = -1 - Native error: 10471");
    EXPECT_EQ(CodeOf([&] { P.GetPageOffset(-2); }), 10471);
    // The same page size and extent checks as ReadPrefix apply when a prefix is created.
    EXPECT_EQ(CodeOf([&] { P.CreatePrefix(256, 8); }), 20237);
    EXPECT_EQ(CodeOf([&] { P.CreatePrefix(4096, 0); }), 20237);
}

// ---- the file object --------------------------------------------------------------------------------

TEST(KVRDatabaseFile, OpenStateAndModes) {
    TempDir D;
    const std::string Name = D.File("state.kvr");
    WriteAll(Name, "abc");
    TKVRDatabaseFile F;
    // Calls on an object that never opened a file throw 30376 instead of using a closed handle.
    EXPECT_EQ(MessageOf([&] { F.GetSize(); }),
              "Cannot perform this operation (GetSize) on a closed file - Native error: 30376");
    EXPECT_EQ(CodeOf([&] { F.LockByte(1, 0); }), 30376);
    EXPECT_EQ(CodeOf([&] { F.CloseFile(); }), 30376);
    // Access mode 0 opens read-only and 1 opens read-write. Share mode 0 opens unshared, 1 and 2
    // shared, and 3 is unknown.
    EXPECT_EQ(MessageOf([&] { F.OpenFile(Name, 2, 1); }), "Unknown Access mode: '2' - Native error: 30366");
    EXPECT_EQ(MessageOf([&] { F.OpenFile(Name, 1, 3); }), "Unknown Share mode: '3' - Native error: 30367");
    EXPECT_EQ(MessageOf([&] { F.CreateFile(""); }), "Cannot create file with blank FileName - Native error: 30374");
    EXPECT_FALSE(F.Opened());

    F.OpenFile(Name, 1, 1);
    EXPECT_EQ(MessageOf([&] { F.OpenFile(Name, 1, 1); }),
              "Cannot perform this operation (OpenFile) on a opened file - Native error: 30377");
    // CreateFile on an object that already has a file open throws 30377 before it touches
    // anything, so the contents stay "abc".
    EXPECT_EQ(CodeOf([&] { F.CreateFile(Name); }), 30377);
    EXPECT_EQ(F.GetSize(), 3) << "the open file is untouched";
    EXPECT_EQ(ReadAll(Name), "abc");
    F.CloseFile();
    EXPECT_FALSE(F.Opened());
    // After CloseFile the handle reads -1, the same as an object that was never opened.
    EXPECT_EQ(F.Handle(), -1);

    const std::string Missing = D.File("missing.kvr");
    // The message carries the errno (2) and its text from the system.
    const std::string Text = MessageOf([&] { F.OpenFile(Missing, 0, 1); });
    EXPECT_EQ(Text, "Cannot open file:'" + Missing +
                        "' Error code: 2. ErrorMessage: No such file or directory - Native error: 30364");
}

TEST(KVRDatabaseFile, CreateReplacesOnlyAFileNobodyUses) {
    TempDir D;
    const std::string Name = D.File("replace.kvr");
    WriteAll(Name, "old contents");
    ::chmod(Name.c_str(), 0444);
    {
        TKVRDatabaseFile User;
        User.OpenFile(Name, 0, 1);
        TKVRDatabaseFile Creator;
        // Another handle still has the file open, so creating it again fails with EBUSY (16)
        // rather than truncating it.
        const std::string Text = MessageOf([&] { Creator.CreateFile(Name); });
        EXPECT_EQ(Text, "Cannot create file: '" + Name +
                            "' Error code: 16. ErrorMessage: Device or resource busy - Native error: 30361");
        EXPECT_EQ(ReadAll(Name), "old contents") << "never cut from under its user";
    }
    TKVRDatabaseFile Creator;
    // User was closed when its block ended, so the read-only file is now replaced and cut to 0
    // bytes.
    Creator.CreateFile(Name);
    EXPECT_EQ(Creator.AccessMode(), 1);
    EXPECT_EQ(Creator.ShareMode(), 0);
    EXPECT_EQ(Creator.GetSize(), 0) << "a read-only file is replaced too";
    TKVRDatabaseFile Other;
    // The creator opens with share mode 0, so a second open fails with the same 30364 as a failed
    // open.
    EXPECT_EQ(CodeOf([&] { Other.OpenFile(Name, 0, 1); }), 30364) << "a created file is not shared";
}

TEST(KVRDatabaseFile, ReadWriteAndTheirMessages) {
    TempDir D;
    const std::string Name = D.File("io.kvr");
    WriteAll(Name, "0123456789");
    TKVRDatabaseFile F;
    F.OpenFile(Name, 1, 1);
    // The second argument is the error code to throw if the write fails. Writing at 12 in a
    // 10-byte file leaves two zero bytes between.
    F.WriteBuffer("AB", 12345, 12, 2);
    EXPECT_EQ(F.GetPosition(), 14);
    EXPECT_EQ(ReadAll(Name), std::string("0123456789\0\0AB", 14));

    char Buf[8];
    std::memset(Buf, '#', sizeof Buf);
    std::int64_t Got = -1;
    // Asks for 8 bytes at 10 of a 14-byte file and gets 4. The rest of Buf is zeroed, not left as
    // '#'.
    EXPECT_TRUE(F.ReadBuffer(Buf, 10, 8, &Got)) << "a short read at the end counts as success";
    EXPECT_EQ(Got, 4);
    EXPECT_EQ(std::string(Buf, 8), std::string("\0\0AB\0\0\0\0", 8)) << "nothing stale beyond the end";
    EXPECT_EQ(F.GetPosition(), 14);
    // Throws the given code 777 if the full count cannot be read.
    F.ReadBufferChecked(Buf, 777, 0, 4);
    EXPECT_EQ(std::string(Buf, 4), "0123");

    F.SetSize(20);
    EXPECT_EQ(F.GetSize(), 20);
    // Changing the size leaves the file pointer at the new end.
    EXPECT_EQ(F.GetPosition(), 20);
    F.SetSize(5);
    EXPECT_EQ(ReadAll(Name), "01234");
    F.FlushFileBuffers();
    EXPECT_TRUE(F.Seek(3));
    // A negative Seek returns false and leaves the pointer at 3, while SetPosition throws 30372
    // for the same value.
    EXPECT_FALSE(F.Seek(-1));
    EXPECT_EQ(F.GetPosition(), 3);
    EXPECT_EQ(MessageOf([&] { F.SetPosition(-1); }),
              "Cannot Set File Position to -1. FileName='" + Name + "'. FilePosition = 3, FileSize = 5 - Native error: 30372");
    // A negative write position throws the caller's code, here 4321.
    EXPECT_EQ(CodeOf([&] { F.WriteBuffer("x", 4321, -7, 1); }), 4321);
    F.CloseFile();

    F.OpenFile(Name, 0, 1);
    F.SetPosition(2);
    // Opened read-only: the pointer is first moved to 1, and then the write fails with EBADF (9).
    // So the message shows FilePosition = 1, not the 2 set above.
    EXPECT_EQ(MessageOf([&] { F.WriteBuffer("xyz", 10469, 1, 3); }),
              "Cannot Write to file: '" + Name +
                  "' Position = 1, Count = 3, FilePosition = 1, FileSize = 5, ErrorCode:9. ErrorMessage: Bad file "
                  "descriptor - Native error: 10469");
    EXPECT_EQ(MessageOf([&] { F.SetSize(0); }),
              "Cannot Truncate File '" + Name + "' to 0 bytes. ErrorCode:9. ErrorMessage: Bad file descriptor - Native "
              "error: 30370");
    // Neither the failed write nor the failed truncate changed the file.
    EXPECT_EQ(ReadAll(Name), "01234");
}

TEST(KVRDatabaseFile, AFailedWriteOrSyncIsTriedOnceMore) {
    TempDir D;
    const std::string Name = D.File("faults.kvr");
    TKVRDatabaseFile F;
    F.CreateFile(Name);
    // Restores the fault plan when the test ends, so the injected failures do not leak into other
    // tests.
    FaultPlanGuard G;
    platform::TFaultPlan Plan;
    Plan.FailWriteAt = 1;
    Plan.FailSyncAt = 1;
    Plan.Error = ENOSPC;
    platform::SetFaultPlan(Plan);
    // The first write fails with ENOSPC and is tried once more on the same handle, so no code is
    // thrown.
    EXPECT_EQ(CodeOf([&] { F.WriteBuffer("a", 10462, 0, 1); }), 0) << "the one failure is retried on the same handle";
    Plan.FailWriteAt = 2;
    platform::SetFaultPlan(Plan);
    // With the fault moved to the second write, this call also ends without throwing, and the file
    // holds one byte.
    F.WriteBuffer("a", 10462, 0, 1);
    EXPECT_EQ(F.GetSize(), 1);
    // The first sync fails and is retried, so FlushFileBuffers does not throw either.
    EXPECT_EQ(CodeOf([&] { F.FlushFileBuffers(); }), 0);
    Plan.FailWriteAt = 0;
    Plan.FailSyncAt = 0;
    Plan.CrashWriteAt = 1;
    platform::SetFaultPlan(Plan);
    F.WriteBuffer("b", 10462, 0, 1);
    // With a crash at the first write the call returns without throwing, and the byte "b" never
    // reaches the file.
    EXPECT_EQ(ReadAll(Name), "a");
}

// ---- byte locks -------------------------------------------------------------------------------------

TEST(KVRDatabaseFile, ByteLocksBetweenTwoHandles) {
    TempDir D;
    const std::string Name = D.File("locks.kvr");
    WriteAll(Name, Fixture());
    TKVRDatabaseFile A, B;
    A.OpenFile(Name, 1, 1);
    B.OpenFile(Name, 1, 1);
    // The first argument is the byte count and the second the offset. A has the database lock byte
    // 360.
    ASSERT_TRUE(A.LockByte(1, 360));
    EXPECT_FALSE(B.LockByte(1, 360));
    // Locks do not stack on the same handle: a held byte is refused even to its own holder.
    EXPECT_FALSE(A.LockByte(1, 360)) << "locking a held byte again fails, as a Windows byte lock does";
    // Probing three times shows that a test for a lock neither takes nor drops it.
    for (int I = 0; I < 3; ++I) {
        EXPECT_TRUE(A.IsByteLocked(360)) << "own lock";
        EXPECT_TRUE(B.IsByteLocked(360)) << "another handle's lock";
        EXPECT_FALSE(B.IsByteLocked(361));
        // A region is (count, start): 10 bytes from 355 cover 355 to 364 and include 360, while
        // 361 to 370 do not.
        EXPECT_TRUE(B.IsRegionLocked(10, 355));
        EXPECT_FALSE(B.IsRegionLocked(10, 361));
    }
    EXPECT_TRUE(Contains(KernelLocks(Name), "360-360")) << "the probes left the lock in place";
    // Unlocking fails for a handle that does not hold the byte, and for a byte that was already
    // unlocked.
    EXPECT_FALSE(B.UnlockByte(1, 360)) << "B holds nothing to unlock";
    EXPECT_TRUE(A.UnlockByte(1, 360));
    EXPECT_FALSE(A.UnlockByte(1, 360));
    EXPECT_FALSE(A.IsByteLocked(360));
    EXPECT_TRUE(B.LockByte(1, 360));
    B.CloseFile();
    // B's lock went with its CloseFile, so A can take byte 360 again.
    EXPECT_TRUE(A.LockByte(1, 360)) << "closing releases the handle's locks";
}

TEST(KVRDatabaseFile, TheDatabaseLockSitsAtByte360AndNests) {
    TempDir D;
    const std::string Name = D.File("dblock.kvr");
    TKVRDatabaseFile FA;
    FA.CreateFile(Name);
    TKVRDatabasePrefix A(FA);
    A.CreatePrefix(4096, 8);
    FA.CloseFile();
    FA.OpenFile(Name, 1, 1);
    // Each prefix must read its header before locking, because the lock bytes are placed relative
    // to the header offset.
    ReadPlain(A);
    TKVRDatabaseFile FB;
    FB.OpenFile(Name, 1, 1);
    TKVRDatabasePrefix B(FB);
    ReadPlain(B);

    EXPECT_FALSE(A.UnlockDatabase()) << "nothing held";
    EXPECT_EQ(A.DatabaseLockCount(), 0);
    ASSERT_TRUE(A.LockDatabase());
    ASSERT_TRUE(A.LockDatabase());
    // The count goes up on each LockDatabase, but the kernel holds one lock on byte 360 until the
    // count drops back to 0.
    EXPECT_EQ(A.DatabaseLockCount(), 2);
    const std::vector<std::string> Held = KernelLocks(Name);
    EXPECT_TRUE(Contains(Held, "360-360"));
    EXPECT_FALSE(B.LockDatabase());
    EXPECT_TRUE(A.UnlockDatabase());
    // One unlock leaves the count at 1, so the byte is still held.
    EXPECT_FALSE(B.LockDatabase()) << "still held once";
    EXPECT_TRUE(A.UnlockDatabase());
    EXPECT_FALSE(Contains(KernelLocks(Name), "360-360"));
    EXPECT_TRUE(B.LockDatabase());
    EXPECT_TRUE(B.UnlockDatabase());

    ASSERT_TRUE(A.LockDatabaseTables());
    // The database-tables lock is byte 359, beside the database lock.
    EXPECT_TRUE(Contains(KernelLocks(Name), "359-359"));
    EXPECT_FALSE(B.LockDatabaseTables());
    EXPECT_TRUE(A.UnlockDatabaseTables());
    ASSERT_TRUE(A.LockNextObjectID());
    // The object-ID lock is byte 376, the first byte of the counter.
    EXPECT_TRUE(Contains(KernelLocks(Name), "376-376"));
    EXPECT_FALSE(B.LockNextObjectID());
    EXPECT_TRUE(A.UnlockNextObjectID());
}

// Another process holding the three prefix locks: each one is refused here, the kernel shows them at
// their bytes, the file cannot be replaced under that process, and the locks go with it when it dies.
TEST(KVRDatabaseFile, ThePrefixLocksOfAnotherProcess) {
    // Shortens the retry budgets and sleeps so that the refused waits below end quickly.
    ShrunkPolicy Policy;
    TempDir D;
    const std::string Name = D.File("process.kvr");
    WriteAll(Name, Fixture());
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    // Forked before this process opens the file: the child shares no open file with it.
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        char Ok = '0';
        try {
            static TKVRDatabaseFile F;
            F.OpenFile(Name, 1, 1);
            static TKVRDatabasePrefix P(F);
            // Taking the database lock needs the header offset that ReadPrefix finds.
            ReadPlain(P);
            if (P.LockDatabaseTables() && P.LockDatabase() && P.LockNextObjectID()) Ok = '1';
        } catch (...) {
        }
        // Writes '0' if any lock or the read threw, so the parent's check fails instead of
        // blocking on the pipe.
        if (::write(Pipe[1], &Ok, 1) != 1) ::_exit(2);
        for (;;) ::pause();
    }
    char Ok = 0;
    ASSERT_EQ(::read(Pipe[0], &Ok, 1), 1);
    ASSERT_EQ(Ok, '1');
    // The kernel joins the adjacent bytes 359 and 360 of one holder into one range.
    const std::vector<std::string> Held = KernelLocks(Name);
    EXPECT_TRUE(Contains(Held, "359-360")) << ::testing::PrintToString(Held);
    EXPECT_TRUE(Contains(Held, "376-376")) << ::testing::PrintToString(Held);
    {
        TKVRDatabaseFile Creator;
        // The other process has the file open, so CreateFile fails with 30361 and leaves the file
        // whole.
        EXPECT_EQ(CodeOf([&] { Creator.CreateFile(Name); }), 30361);
        EXPECT_TRUE(ReadAll(Name) == Fixture()) << "never cut from under the other process";
    }
    TKVRDatabaseFile F;
    F.OpenFile(Name, 1, 1);
    TKVRDatabasePrefix P(F);
    // ReadPrefix waits for the database lock, which the child holds, and gives up with 20230.
    EXPECT_EQ(CodeOf([&] { ReadPlain(P); }), 20230) << "the open waits for the database lock";
    EXPECT_FALSE(P.LockDatabaseTables());
    EXPECT_FALSE(P.LockDatabase());
    EXPECT_FALSE(P.LockNextObjectID());
    EXPECT_EQ(P.DatabaseLockCount(), 0);
    // Both bytes that another process holds show as locked to this handle.
    for (std::int64_t Byte : {359, 360, 376}) EXPECT_TRUE(F.IsByteLocked(Byte)) << Byte;
    // 15 bytes from 361 cover 361 to 375, so nothing between 360 and 376 is locked.
    EXPECT_FALSE(F.IsRegionLocked(15, 361)) << "the bytes between are free";
    // Failed lock attempts leave nothing recorded as held on F.
    EXPECT_FALSE(F.HoldsLocks()) << "the refused locks are not recorded as held";

    ::kill(Pid, SIGKILL);
    int Status = 0;
    // Reaping the child closes its file, and the kernel drops its locks with it.
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    // The same prefix object can read again once the locks are gone.
    EXPECT_FALSE(ReadPlain(P));
    EXPECT_TRUE(P.LockDatabaseTables());
    EXPECT_TRUE(P.LockDatabase());
    EXPECT_TRUE(P.LockNextObjectID());
    EXPECT_TRUE(P.UnlockNextObjectID());
    EXPECT_TRUE(P.UnlockDatabase());
    EXPECT_TRUE(P.UnlockDatabaseTables());
    // F must be closed first, or CreateFile would find the file in use and fail with 30361.
    F.CloseFile();
    TKVRDatabaseFile Creator;
    Creator.CreateFile(Name);
    EXPECT_EQ(Creator.GetSize(), 0) << "nobody uses the file any more";
}

// A file system that offers no byte locks cannot keep processes apart: only an open that shares the file
// with nobody is allowed, and its locks live in its own record.
TEST(KVRDatabaseFile, WithoutByteLocksOnlyAnUnsharedOpenIsAllowed) {
    TempDir D;
    const std::string Name = D.File("nolocks.kvr");
    WriteAll(Name, Fixture());
    FaultPlanGuard G;
    platform::TFaultPlan Plan;
    Plan.LockError = ENOLCK;
    platform::SetFaultPlan(Plan);
    struct Case {
        std::uint8_t Access, Share;
        bool Opens;
    };
    // Access and share modes. Every shared open fails with ENOLCK (37), while share mode 0 opens
    // with either access mode.
    const Case Cases[] = {{1, 1, false}, {0, 1, false}, {0, 2, false}, {1, 0, true}, {0, 0, true}};
    for (const Case& C : Cases) {
        TKVRDatabaseFile F;
        const std::string Text = MessageOf([&] { F.OpenFile(Name, C.Access, C.Share); });
        EXPECT_EQ(F.Opened(), C.Opens) << int(C.Access) << "/" << int(C.Share);
        if (!C.Opens) {
            EXPECT_EQ(Text, "Cannot open file:'" + Name +
                                "' Error code: 37. ErrorMessage: No locks available - Native error: 30364");
        }
    }
    TKVRDatabaseFile Alone;
    Alone.OpenFile(Name, 1, 0);
    // With no kernel locks, locks are kept in the object's own record.
    EXPECT_TRUE(Alone.LocksEmulated());
    TKVRDatabasePrefix P(Alone);
    EXPECT_FALSE(ReadPlain(P));
    ASSERT_TRUE(P.LockDatabase());
    EXPECT_TRUE(Alone.IsByteLocked(360));
    // The record still refuses a byte it already holds, like a kernel lock would.
    EXPECT_FALSE(Alone.LockByte(1, 360)) << "a held byte is still refused";
    EXPECT_TRUE(P.UnlockDatabase());
    EXPECT_FALSE(Alone.IsByteLocked(360));
    EXPECT_FALSE(Alone.UnlockByte(1, 360));
    EXPECT_EQ(P.GetNextObjectID(), 1);
    // None of the emulated locks reached the kernel.
    EXPECT_TRUE(KernelLocks(Name).empty());
}

TEST(KVRDatabaseFile, AConflictEndsWithinTheShrunkBudget) {
    ShrunkPolicy Policy;
    TempDir D;
    const std::string Name = D.File("conflict.kvr");
    WriteAll(Name, Fixture());
    TKVRDatabaseFile FA, FB;
    FA.OpenFile(Name, 1, 1);
    FB.OpenFile(Name, 1, 1);
    TKVRDatabasePrefix A(FA), B(FB);
    // A holds all three prefix locks, so every wait by B below runs out of tries.
    ASSERT_TRUE(A.LockDatabase());
    ASSERT_TRUE(A.LockDatabaseTables());
    ASSERT_TRUE(A.LockNextObjectID());

    struct Case {
        const char* Name;
        std::function<void()> Op;
        std::int32_t Code;
        std::int32_t Sleeps;
    };
    // Each Sleeps count is the number of tries the shrunk policy allows for that lock, because a
    // sleep follows every failed try.
    const Case Cases[] = {
        {"database lock", [&] { B.WaitDatabase(20213); }, 20213, 5},
        {"open", [&] { ReadPlain(B); }, 20230, 5},
        {"database-tables lock", [&] { B.WaitDatabaseTables(); }, 20210, 3},
        {"object-ID lock", [&] { B.GetNextObjectID(); }, 30401, 4},
    };
    const auto Start = std::chrono::steady_clock::now();
    for (const Case& C : Cases) {
        Policy.Sleeps = 0;
        EXPECT_EQ(CodeOf(C.Op), C.Code) << C.Name;
        EXPECT_EQ(Policy.Sleeps, C.Sleeps) << C.Name << ": a sleep after every failed try, the last one included";
    }
    // The whole run of refused waits must fit in one second under the shrunk policy.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1));
    // None of the failed waits left a database lock counted on B.
    EXPECT_EQ(B.DatabaseLockCount(), 0);

    Policy.Sleeps = 0;
    // Uses up the same 4 tries as GetNextObjectID but throws nothing.
    B.InitNextObjectID();
    EXPECT_EQ(Policy.Sleeps, 4) << "InitNextObjectID gives up quietly";
    EXPECT_TRUE(A.UnlockDatabase());
    // With A's single lock released, B's wait succeeds and counts one lock.
    B.WaitDatabase(20213);
    EXPECT_EQ(B.DatabaseLockCount(), 1);
}

TEST(KVRDatabaseFile, AWaitEndsAtTheTryAfterTheHolderLetsGo) {
    TempDir D;
    const std::string Name = D.File("release.kvr");
    WriteAll(Name, Fixture());
    for (const std::int32_t ReleaseAfter : {1, 3, 4}) {
        TKVRDatabaseFile FA, FB;
        FA.OpenFile(Name, 1, 1);
        FB.OpenFile(Name, 1, 1);
        TKVRDatabasePrefix A(FA), B(FB);
        ASSERT_TRUE(A.LockDatabase());
        ASSERT_TRUE(A.LockNextObjectID());
        std::int32_t Sleeps = 0;
        platform::TSystemPolicy P;
        // Five tries per lock. The 20 is the number of milliseconds passed to each sleep, as
        // RetryCall shows below.
        P.DatabaseLock = {5, 20};
        P.NextObjectIDLock = {5, 20};
        std::function<bool()> Release;
        P.Sleep = [&](std::int32_t) {
            // A releases its lock during the ReleaseAfter-th sleep, so B's next try succeeds. With
            // ReleaseAfter = 4 that is the fifth and last try.
            if (++Sleeps == ReleaseAfter) {
                EXPECT_TRUE(Release());
            }
        };
        platform::TScopedSystemPolicy Scope(P);
        Release = [&] { return A.UnlockDatabase(); };
        B.WaitDatabase(20213);
        EXPECT_EQ(Sleeps, ReleaseAfter) << "no sleep after the successful try";
        EXPECT_EQ(B.DatabaseLockCount(), 1);
        EXPECT_FALSE(A.LockDatabase()) << "B holds it now";
        Sleeps = 0;
        Release = [&] { return A.UnlockNextObjectID(); };
        // The first ID from the fixture's counter is 1. GetNextObjectID releases the counter's
        // lock before it returns.
        EXPECT_EQ(B.GetNextObjectID(), 1);
        EXPECT_EQ(Sleeps, ReleaseAfter);
        EXPECT_TRUE(A.LockNextObjectID()) << "B let the counter's lock go";
        EXPECT_TRUE(A.UnlockNextObjectID());
        EXPECT_TRUE(B.UnlockDatabase());
        FA.CloseFile();
        FB.CloseFile();
        // Resets the counter that GetNextObjectID advanced, so each round starts again from ID 1.
        WriteAll(Name, Fixture());
    }
}

TEST(KVRDatabaseFile, RetryCall) {
    struct Case {
        std::int32_t Tries;
        std::int32_t SucceedAt;  // the call that answers True, 0 for none
        bool Result;
        std::int32_t Calls;
        std::int32_t Sleeps;
    };
    // Trace {5, 3}: calls 1 and 2 fail and each one sleeps, so call 3 returns true after 2 sleeps.
    // With no success all 5 calls fail and sleep 5 times, and 0 tries makes no call at all.
    const Case Cases[] = {
        {5, 1, true, 1, 0}, {5, 3, true, 3, 2}, {5, 5, true, 5, 4}, {5, 0, false, 5, 5}, {0, 1, false, 0, 0},
    };
    for (const Case& C : Cases) {
        std::int32_t Sleeps = 0, SleptMs = 0, Calls = 0;
        platform::TSystemPolicy P;
        P.Sleep = [&](std::int32_t Ms) {
            ++Sleeps;
            SleptMs += Ms;
        };
        platform::TScopedSystemPolicy Scope(P);
        // Arguments are tries, milliseconds per sleep and the call, which is repeated until it
        // returns true.
        const bool R = RetryCall(C.Tries, 20, [&] { return ++Calls == C.SucceedAt; });
        EXPECT_EQ(R, C.Result);
        EXPECT_EQ(Calls, C.Calls);
        EXPECT_EQ(Sleeps, C.Sleeps);
        EXPECT_EQ(SleptMs, 20 * C.Sleeps);
    }
}

TEST(KVRDatabaseFile, NextObjectID) {
    TempDir D;
    const std::string Name = D.File("ids.kvr");
    {
        TKVRDatabaseFile F;
        F.CreateFile(Name);
        TKVRDatabasePrefix P(F);
        P.CreatePrefix(4096, 8);
        EXPECT_EQ(P.GetNextObjectID(), 1);
        EXPECT_EQ(P.GetNextObjectID(), 2);
        EXPECT_EQ(P.GetNextObjectID(), 3);
        F.CloseFile();
        // F is closed, so the next ID cannot be taken and 30399 is thrown.
        EXPECT_EQ(CodeOf([&] { P.GetNextObjectID(); }), 30399);
    }
    // Three IDs were handed out, so the stored counter holds the next value, 3.
    EXPECT_EQ(ReadAll(Name).substr(376, 4), std::string("\x03\0\0\0", 4));

    // Read-only: the stored value plus 1 to 10000, nothing written, never the same ID twice.
    std::int32_t Draw = 0;
    platform::TSystemPolicy Policy;
    // Alternates the highest and lowest random values, so a high draw is followed by a low one.
    Policy.Random32 = [&] { return (Draw++ % 2) ? 0u : 0xFFFFFFFFu; };  // draws 9999, 0, 9999, 0...
    platform::TScopedSystemPolicy Scope(Policy);
    TKVRDatabaseFile F;
    F.OpenFile(Name, 0, 1);
    TKVRDatabasePrefix P(F);
    ReadPlain(P);
    std::int32_t Last = 0;
    for (int I = 0; I < 6; ++I) {
        const std::int32_t Id = P.GetNextObjectID();
        EXPECT_GE(Id, 4);
        // The highest allowed ID is 3 + 10000 = 10003, and the bound grows by one per call. A low
        // draw after a high one must still give a larger ID than the last, as checked below.
        EXPECT_LE(Id, 10003 + I);
        EXPECT_GT(Id, Last);
        Last = Id;
    }
    // Read-only IDs never write the counter back.
    EXPECT_EQ(ReadAll(Name).substr(376, 4), std::string("\x03\0\0\0", 4));
}

TEST(KVRDatabaseFile, LockErrorsNeverTurnIntoSuccess) {
    TempDir D;
    const std::string Name = D.File("nolocks.kvr");
    WriteAll(Name, Fixture());
    TKVRDatabaseFile A, B;
    A.OpenFile(Name, 1, 1);
    B.OpenFile(Name, 1, 1);
    // A real conflict is set up at 360, while byte 500 stays free.
    ASSERT_TRUE(A.LockByte(1, 360));
    {
        FaultPlanGuard G;
        for (int E : {ENOLCK, EINVAL, EIO}) {
            platform::TFaultPlan Plan;
            Plan.LockError = E;
            platform::SetFaultPlan(Plan);
            // Under every injected lock error the free byte 500 is refused too. An error is never
            // reported as a granted lock.
            EXPECT_FALSE(B.LockByte(1, 500)) << E;
            EXPECT_FALSE(B.LockByte(1, 360)) << E;
            EXPECT_TRUE(B.IsByteLocked(500)) << E << ": a range that cannot be tested counts as locked";
        }
    }
    // Once the fault plan is gone, none of the failed attempts left a lock held on B: 360 is still
    // A's, and 500 is free.
    EXPECT_FALSE(B.LockByte(1, 360)) << "a real conflict after lock errors is still a conflict";
    EXPECT_TRUE(B.LockByte(1, 500));
}

TEST(KVRDatabaseFile, ReconnectNeverDropsHeldLocks) {
    ShrunkPolicy Policy;
    TempDir D;
    const std::string Name = D.File("reconnect.kvr");
    WriteAll(Name, "0123456789");
    TKVRDatabaseFile F;
    F.OpenFile(Name, 1, 1);
    // The descriptor goes bad behind the object's back; without locks it is reopened.
    ::close(F.Handle());
    // The closed descriptor is noticed, and the file is reopened because no locks are held.
    EXPECT_EQ(F.GetSize(), 10);
    ASSERT_TRUE(F.LockByte(1, 3));
    ::close(F.Handle());
    // Reopening would lose the lock on byte 3, so GetSize throws 39700 instead.
    EXPECT_EQ(MessageOf([&] { F.GetSize(); }),
              "Cannot reopen file '" + Name + "' while it holds byte locks - Native error: 39700")
        << "closing the handle would release the lock silently";
}

}  // namespace
