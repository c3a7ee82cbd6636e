// The whole-file repair and conversion of the database component on real files: files a commit cut at one
// of its writes left marked (their rollback journal removed, so the mark stays), plain and encrypted,
// repaired on open and read back against what was committed; a table the copy cannot take, whose original
// is kept beside the repaired file; a repair that fails at any write or sync of its own; a file of the old
// format converted; a repair the user stops.
//
// The base file and the cut commits are the crash trials of the disk engine (tests/storage/
// DiskCrashCutSupport.h). Every test leaves the session "Default" inactive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/disk/KVRDatabaseFile.h"
#include "engine/storage/disk/KVRRollbackJournal.h"
#include "host/HostHeadless.h"
#include "platform/Files.h"
#include "tests/components/DatabaseTestSupport.h"
#include "tests/storage/DiskCrashCutSupport.h"

namespace {

using namespace databasetest;
namespace cc = crashcuttest;
using cc::TRow;
using disktest::ReadAll;
using disktest::WriteAll;

using TTable = std::map<std::int64_t, TRow>;

constexpr const char* RepairQuestion = "Database file was not correctly closed last time. Do you want to repair it?";
constexpr const char* OldFormatNotice =
    "Database file you are opening is of old format. It will be converted to the current Kelvaron Database format "
    "now. It is recommended to make a backup of the database before continuing.";
constexpr std::size_t FormatVersionOffset = 18;  // the header's format version, an f64

// The password of an encrypted file and the component settings that open it.
struct TKey {
    std::string Password;
    std::uint8_t CipherID = 0;
    TKVRPassword Record() const { return TKVRPassword(Password, CipherID); }
};

// Table T of the base file.
TTable BaseRows() {
    TTable Rows;
    for (std::int64_t Id = 1; Id <= cc::BaseRows; ++Id) Rows[Id] = TRow{cc::NameOf(Id), cc::NoteOf(Id)};
    return Rows;
}

// The touched row of T once Cut's commit is whole; none when the commit removes it.
std::optional<TRow> RowAfter(const cc::TCut& Cut) {
    const std::string What = Cut.What;
    if (What == "insert") return TRow{cc::NameOf(cc::NewRow), ""};
    if (What == "BLOB insert") return TRow{cc::NameOf(cc::NewRow), cc::NewNote};
    if (What == "update") return TRow{"changed", cc::NewNote};
    return std::nullopt;
}

std::string Shown(const std::optional<TRow>& Row) {
    if (!Row) return "absent";
    return "'" + Row->Name + "' with a note of " + std::to_string(Row->Note.size()) + " bytes";
}

double FormatVersionOf(const std::string& Bytes) {
    std::uint64_t Bits = 0;
    for (int I = 7; I >= 0; --I) Bits = (Bits << 8) | std::uint8_t(Bytes.at(FormatVersionOffset + std::size_t(I)));
    return std::bit_cast<double>(Bits);
}

void RemoveBackups(const std::string& File) {
    ::unlink((File + ".bak").c_str());
    for (int I = 1; I <= 3; ++I) ::unlink((File + ".bak" + std::to_string(I)).c_str());
}

// The tables of a file read through W: every row of T as committed (the row Cut touched as before its
// commit or as after it, whole); E whole, or empty when Cut emptied it; a table U whole or absent, and
// absent when Log names it as one the copy could not take. Cut null: the base file. Repair: the original a
// repair kept, read in repair mode, where only the rows Cut did not touch are checked.
void ExpectRows(cc::TDiskWorld& W, const cc::TCut* Cut, const std::string& Log, bool Repair,
                const std::string& Context) {
    TTable Found;
    ASSERT_EQ(cc::CodeOf([&] { Found = cc::RowsWithNotes(cc::OpenTable(W, cc::TableName, Repair)); }), 0) << Context;
    const TTable Base = BaseRows();
    const std::int64_t Touched = Cut ? Cut->Touched : 0;
    for (const auto& [Id, Row] : Base) {
        if (Id == Touched) continue;
        ASSERT_EQ(Found.count(Id), 1u) << Context << ": row " << Id;
        EXPECT_EQ(Found.at(Id), Row) << Context << ": row " << Id;
    }
    for (const auto& [Id, Row] : Found) EXPECT_TRUE(Base.count(Id) == 1 || Id == Touched) << Context << ": row " << Id;
    if (Touched != 0 && !Repair) {
        const std::optional<TRow> Before = Base.count(Touched) ? std::optional<TRow>(Base.at(Touched)) : std::nullopt;
        const std::optional<TRow> After = RowAfter(*Cut);
        const std::optional<TRow> Now = Found.count(Touched) ? std::optional<TRow>(Found.at(Touched)) : std::nullopt;
        if (Now != Before && Now != After) {
            // Without its journal the cut commit's pages stay as far as they got: a note whose pages it had
            // begun to change cannot be read. The copy takes the row, its name before or after, with no note,
            // and says so (the original is then kept beside the file).
            const auto NameOf = [](const std::optional<TRow>& Row) { return Row ? Row->Name : std::string("-"); };
            EXPECT_TRUE(Now && Now->Note.empty() && (Now->Name == NameOf(Before) || Now->Name == NameOf(After)))
                << Context << ": row " << Touched << " is " << Shown(Now) << "; log: " << Log;
            EXPECT_NE(Log.find("Error copying table \"T\". Record #"), std::string::npos) << Context << ": " << Log;
            EXPECT_NE(Log.find(", field 'NOTE' was copied with Null value due to error: "), std::string::npos)
                << Context << ": " << Log;
        }
    }
    std::map<std::int64_t, std::string> Other;
    ASSERT_EQ(cc::CodeOf([&] { Other = cc::Rows(cc::OpenTable(W, "E", Repair)); }), 0) << Context;
    if (!(Cut && std::string(Cut->What) == "EmptyTable" && Other.empty())) {
        EXPECT_EQ(Other.size(), 20u) << Context;
    }
    for (const auto& [Id, Name] : Other) EXPECT_TRUE(Id <= 20 && Name == cc::NameOf(Id)) << Context << ": " << Id;
    const bool Skipped = Log.find("Problem occured while copying table 'U': '") != std::string::npos;
    if (W.Database->TableExists("U") && !Repair) {
        EXPECT_FALSE(Skipped) << Context;
        std::map<std::int64_t, std::string> New;
        EXPECT_EQ(cc::CodeOf([&] { New = cc::Rows(cc::OpenTable(W, "U", Repair)); }), 0) << Context;
        EXPECT_TRUE(New.empty()) << Context;
    }
    for (const char* Name : {"T", "E"})
        EXPECT_EQ(Log.find("Problem occured while copying table '" + std::string(Name) + "'"), std::string::npos)
            << Context << ": " << Log;
}

void ExpectRepairedFile(const std::string& File, const cc::TCut* Cut, const std::string& Log, const TKey& Key,
                        const std::string& Context) {
    cc::TDiskWorld W(File, false, false, Key.Record());
    EXPECT_FALSE(W.Session.NeedsRepair) << Context;
    ExpectRows(W, Cut, Log, false, Context);
}

// Opens File through a component whose repair question the headless backend answers Yes. Checks what every
// repair on open must leave: the question, then a warning box (OK) showing the log when there is one, the
// original kept byte for byte as Backup when the log is not empty (and no backup otherwise), no copy left,
// a file without the mark. The original's bytes are taken before any table is mended in place, so the kept
// file is the original byte for byte. Answers the log shown.
std::string RepairOnOpen(const std::string& File, const TKey& Key, const std::string& Backup,
                         const std::string& Context) {
    const std::string Marked = ReadAll(File);
    host::TScopedHeadless Headless;
    Headless->Answer(host::mrYes);
    Headless->Answer(host::mrOk);
    {
        TComponentPtr<TKVRDatabase> D = NewDatabase("Repairer", "Repaired", File);
        D->SetPassword(Key.Password);
        D->SetCipherID(Key.CipherID);
        const TRaised R = RaisedBy([&] { D->Open(); });
        EXPECT_EQ(R.Kind, "none") << Context << ": " << Describe(R);
        EXPECT_TRUE(D->Connected()) << Context;
        D->Close();
    }
    const std::vector<host::THeadlessBackend::TBoxRecord>& Boxes = Headless->Boxes();
    EXPECT_GE(Boxes.size(), 1u) << Context;
    EXPECT_LE(Boxes.size(), 2u) << Context;
    if (!Boxes.empty()) {
        EXPECT_EQ(Boxes[0].Text, RepairQuestion) << Context;
    }
    std::string Log;
    if (Boxes.size() >= 2) {
        Log = Boxes[1].Text;
        EXPECT_FALSE(Log.empty()) << Context;
        EXPECT_EQ(Boxes[1].Type, host::mtWarning) << Context;
        EXPECT_EQ(Boxes[1].Buttons, host::TMsgDlgButtons::OK) << Context;
    }
    EXPECT_FALSE(Exists(File + ".tmp")) << Context;
    EXPECT_FALSE(Exists(File + ".tmp-journal")) << Context;
    EXPECT_FALSE(Exists(TKVRRollbackJournal::NameOf(File))) << Context;
    if (Log.empty()) {
        EXPECT_FALSE(Exists(Backup)) << Context;
    } else {
        EXPECT_TRUE(ReadAll(Backup) == Marked) << Context << ": the original is kept byte for byte";
        const std::string Last = "The original database file was kept as '" + Backup + "'\r\n";
        EXPECT_TRUE(Log.size() >= Last.size() && Log.compare(Log.size() - Last.size(), Last.size(), Last) == 0)
            << Context << ": " << Log;
    }
    const std::string Now = ReadAll(File);
    EXPECT_EQ(Now.at(cc::StateOffset), 2) << Context << ": the repaired file carries no mark";
    EXPECT_EQ(FormatVersionOf(Now), KVRFormatVersion) << Context;
    return Log;
}

// File opens through a component without any question (the headless backend has no answer to give).
void ExpectOpensUnasked(const std::string& File, const TKey& Key, const std::string& Context) {
    host::TScopedHeadless Headless;
    TComponentPtr<TKVRDatabase> D = NewDatabase("Reopener", "Reopened", File);
    D->SetPassword(Key.Password);
    D->SetCipherID(Key.CipherID);
    const TRaised R = RaisedBy([&] { D->Open(); });
    EXPECT_EQ(R.Kind, "none") << Context << ": " << Describe(R);
    EXPECT_TRUE(D->Connected()) << Context;
    EXPECT_TRUE(Headless->Boxes().empty()) << Context;
    D->Close();
}

// Runs Cut on Base with a crash at its K-th write and removes the rollback journal it left: the bytes of
// the file then, or nothing when the commit was not cut (it ran whole).
std::optional<std::string> CutAndDropJournal(const std::string& File, const std::string& Base, const cc::TCut& Cut,
                                             std::int64_t K, const TKey& Key = TKey()) {
    const bool Crashed = cc::RunCut(File, Base, Cut, K, false, Key.Record());
    ::unlink(TKVRRollbackJournal::NameOf(File).c_str());
    if (!Crashed) return std::nullopt;
    return ReadAll(File);
}

// For each kind of commit, a crash at its k-th write (every k for three kinds, every other k for the rest,
// to keep the run short), the rollback journal then removed. Each file left marked is repaired on open and
// holds what was committed, the cut commit's row before or after, whole (or, when the commit had begun to
// change its note's pages, with no note, logged, and the original kept); a table whose creation was cut is
// whole, or absent (named in the log when the copy found it listed but could not read it); the repaired
// file opens without a question.
TEST(KVRDatabaseRepair, EveryCutCommitsFileIsRepairedOnOpen) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("cut.kvr");
    const std::string Base = cc::MakeCrashBase(File);
    disktest::FaultPlanGuard Guard;
    const std::set<std::string> EveryWrite{"update", "CreateTable", "EmptyTable"};
    for (const cc::TCut& Cut : cc::Cuts()) {
        const std::int64_t Stride = EveryWrite.count(Cut.What) ? 1 : 2;
        std::int32_t Repaired = 0;
        std::set<std::string> NewTable;  // what became of the table a CreateTable cut was making
        for (std::int64_t K = 1;; K += Stride) {
            const std::string Context = std::string(Cut.What) + ", crash at write " + std::to_string(K);
            const std::optional<std::string> Left = CutAndDropJournal(File, Base, Cut, K);
            if (!Left) break;
            ASSERT_LT(K, 300) << Context;
            if (Left->at(cc::StateOffset) == 2) continue;
            ++Repaired;
            RemoveBackups(File);
            const std::string Log = RepairOnOpen(File, TKey(), File + ".bak", Context);
            ExpectRepairedFile(File, &Cut, Log, TKey(), Context);
            if (std::string(Cut.What) == "CreateTable") {
                cc::TDiskWorld W(File, false);
                const bool Logged = Log.find("copying table 'U'") != std::string::npos;
                NewTable.insert(W.Database->TableExists("U") ? "whole" : Logged ? "logged" : "absent");
            }
            ExpectOpensUnasked(File, TKey(), Context);
        }
        EXPECT_GT(Repaired, 0) << Cut.What << ": some crash left the mark";
        if (std::string(Cut.What) == "CreateTable") {
            EXPECT_EQ(NewTable, (std::set<std::string>{"absent", "logged", "whole"}));
        }
    }
}

// An encrypted file: repaired under its password (the copy takes it and its cipher), with the repair's wait
// form made and shown at once, its text "Repairing Database...", and gone when the repair ends.
TEST(KVRDatabaseRepair, AnEncryptedFileIsRepairedUnderItsPassword) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("secret.kvr");
    const TKey Key{"pass word 7", 3};
    const std::string Base = cc::MakeCrashBase(File, Key.Record());
    const cc::TCut Cut = cc::Cuts().at(1);
    ASSERT_STREQ(Cut.What, "update");
    disktest::FaultPlanGuard Guard;
    std::optional<std::string> Left;
    for (std::int64_t K = 1; K < 300; ++K) {
        Left = CutAndDropJournal(File, Base, Cut, K, Key);
        ASSERT_TRUE(Left.has_value()) << "no crash left the mark";
        if (Left->at(cc::StateOffset) != 2) break;
    }
    ASSERT_NE(Left->at(cc::StateOffset), 2);

    // The free space is asked for once the wait form is up: what the form shows then.
    struct TSeen {
        bool Window = false, Visible = false;
        std::string Message;
        std::size_t Shows = 0;
    } Seen;
    host::THeadlessBackend* UI = nullptr;
    platform::SetDiskFreeSource([&](const std::string&, std::int64_t& Free) {
        if (host::THeadlessWaitWindow* W = UI ? UI->WaitWindow() : nullptr) {
            Seen = {true, W->Visible(), W->Message(), W->ShowCount()};
        }
        Free = std::int64_t(1) << 40;
        return true;
    });
    struct TFreeSourceBack {
        ~TFreeSourceBack() { platform::SetDiskFreeSource({}); }
    } FreeSourceBack;
    {
        host::TScopedHeadless Headless;
        UI = &*Headless;
        Headless->Answer(host::mrYes);
        TComponentPtr<TKVRDatabase> D = NewDatabase("Repairer", "Secret", File);
        D->SetPassword(Key.Password);
        D->SetCipherID(Key.CipherID);
        const TRaised R = RaisedBy([&] { D->Open(); });
        EXPECT_EQ(R.Kind, "none") << Describe(R);
        ASSERT_TRUE(D->Connected());
        EXPECT_EQ(D->CipherID(), Key.CipherID);
        D->Close();
        ASSERT_EQ(Headless->Boxes().size(), 1u) << "the question only: the copy took everything";
        EXPECT_EQ(Headless->Boxes()[0].Text, RepairQuestion);
        EXPECT_EQ(Headless->WaitWindow(), nullptr) << "the wait form is gone with the repair";
        EXPECT_FALSE(Headless->TaskWindowsDisabled());
        UI = nullptr;
    }
    EXPECT_TRUE(Seen.Window) << "a wait form without OnRepairProgress";
    EXPECT_TRUE(Seen.Visible) << "shown at once, not after the timer's half second";
    EXPECT_EQ(Seen.Shows, 1u);
    EXPECT_EQ(Seen.Message, "Repairing Database...");
    EXPECT_FALSE(Exists(File + ".tmp"));
    EXPECT_FALSE(Exists(File + ".bak"));
    EXPECT_EQ(ReadAll(File).at(cc::StateOffset), 2);
    ExpectRepairedFile(File, &Cut, "", Key, "encrypted");
    ExpectOpensUnasked(File, Key, "encrypted");
    // The repaired file is enciphered: the plain bytes of the rows' names appear nowhere in it.
    EXPECT_EQ(ReadAll(File).find(cc::NameOf(cc::BaseRows)), std::string::npos);
}

// The base file with table E's metadata page overwritten, marked as a cut commit leaves it.
std::string FileWithADamagedTable(const std::string& File) {
    cc::MakeCrashBase(File);
    std::int32_t TableID = 0, Metadata = -1, HeaderData = -1, Locks = -1;
    {
        cc::TDiskWorld W(File, false);
        W.Database->GetTableFiles("E", TableID, Metadata, HeaderData, Locks);
    }
    EXPECT_GE(Metadata, 0);
    std::string Bytes = ReadAll(File);
    std::fill_n(Bytes.begin() + cc::PagesOffset + Metadata * cc::PageBytes, cc::PageBytes, '\xEE');
    Bytes.at(cc::StateOffset) = 1;
    return Bytes;
}

// A table that cannot be read even for repair is left out with its log line; the log shows in a warning
// box, and the original is kept as "<file>.bak", then "<file>.bak1" for the next such repair.
TEST(KVRDatabaseRepair, ATableTheCopyCannotTakeIsLoggedAndTheOriginalKept) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("damaged.kvr");
    const std::string Damaged = FileWithADamagedTable(File);
    for (const std::string Suffix : {".bak", ".bak1"}) {
        SCOPED_TRACE(Suffix);
        WriteAll(File, Damaged);
        const std::string Log = RepairOnOpen(File, TKey(), File + Suffix, Suffix);
        EXPECT_EQ(Log.rfind("Problem occured while copying table 'E': '", 0), 0u) << Log;
        const std::size_t LineEnd = Log.find("\r\n");
        ASSERT_NE(LineEnd, std::string::npos) << Log;
        EXPECT_EQ(Log[LineEnd - 1], '\'') << Log;
        EXPECT_EQ(Log.substr(LineEnd + 2), "The original database file was kept as '" + File + Suffix + "'\r\n");
        EXPECT_TRUE(ReadAll(File + Suffix) == Damaged);
        {
            cc::TDiskWorld W(File, false);
            EXPECT_FALSE(W.Database->TableExists("E"));
            TTable Found;
            ASSERT_EQ(cc::CodeOf([&] { Found = cc::RowsWithNotes(cc::OpenTable(W, cc::TableName, false)); }), 0);
            EXPECT_EQ(Found, BaseRows());
        }
        ExpectOpensUnasked(File, TKey(), Suffix);
    }
    EXPECT_TRUE(ReadAll(File + ".bak") == Damaged) << "the first backup is left alone";
}

// A repair whose k-th write, or k-th sync, fails (k = 1, 2, ... until the repair runs whole) loses nothing:
// when it raises, the original is at its name byte for byte and no copy is left; when it ends without
// replacing the file, the log says why; when it replaced the file, the copy holds every row, or the log is
// not empty and the original is kept as the backup. The failing rename of the replace step raises 36300,
// which an open that repairs turns into 20238.
TEST(KVRDatabaseRepair, ARepairFailingAtAnyWriteOrSyncLosesNothing) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("faulty.kvr");
    MakeFile(File, {1, 2, 3});
    std::string Marked = ReadAll(File);
    Marked.at(cc::StateOffset) = 1;
    disktest::FaultPlanGuard Guard;
    const auto Restore = [&] {
        WriteAll(File, Marked);
        RemoveBackups(File);
        ::unlink((File + ".tmp").c_str());
    };
    const auto ItemsOf = [&](const std::string& Name) {
        TComponentPtr<TKVRDatabase> D = NewDatabase("Reader", "Reader", Name);
        D->SetSilentMode(true);
        D->Open();
        const TIds Ids = ItemIds(*D);
        D->Close();
        return Ids;
    };
    std::int64_t ReplaceFailedAt = 0;
    for (const bool Sync : {false, true}) {
        std::set<std::int32_t> Codes;
        std::int64_t K = 1;
        for (;; ++K) {
            const std::string Context = (Sync ? "sync " : "write ") + std::to_string(K);
            Restore();
            TComponentPtr<TKVRDatabase> D = NewDatabase("Repairer", "Faulty", File);
            D->SetSilentMode(true);
            platform::TFaultPlan Plan;
            (Sync ? Plan.FailSyncAt : Plan.FailWriteAt) = K;
            platform::SetFaultPlan(Plan);
            std::string Log;
            const TRaised R = RaisedBy([&] { D->RepairDatabase(Log); });
            const bool Hit = (Sync ? platform::FaultSyncs() : platform::FaultWrites()) >= K;
            const std::int64_t Writes = platform::FaultWrites();
            platform::ClearFaultPlan();
            D.reset();
            EXPECT_FALSE(Exists(File + ".tmp")) << Context;
            EXPECT_FALSE(Exists(File + ".tmp-journal")) << Context;
            const std::string Now = ReadAll(File);
            if (R.Kind != "none") {
                Codes.insert(R.Code);
                EXPECT_TRUE(Now == Marked) << Context << ": " << Describe(R);
                if (!Sync && R.Code == errRepairReplaceFile) {
                    // The rename is the repair's last write but one: the original's bytes are put back.
                    EXPECT_EQ(Writes, K + 1) << Context << ": the rename is the repair's last write";
                    ReplaceFailedAt = K;
                }
            } else if (Now == Marked) {
                EXPECT_FALSE(Log.empty()) << Context << ": a repair that replaced nothing says why";
            } else if (Log.empty()) {
                EXPECT_EQ(Now.at(cc::StateOffset), 2) << Context;
                EXPECT_EQ(ItemsOf(File), (TIds{1, 2, 3})) << Context;
                EXPECT_FALSE(Exists(File + ".bak")) << Context;
            } else {
                EXPECT_TRUE(ReadAll(File + ".bak") == Marked) << Context << ": " << Log;
            }
            if (!Hit) break;
            ASSERT_LT(K, 2000);
        }
        EXPECT_GT(K, 1) << Sync;
        // The rename (a write) and the copy's sync before it (a sync): the replace step's own failures.
        EXPECT_EQ(Codes.count(errRepairReplaceFile), 1u) << Sync;
    }
    ASSERT_GT(ReplaceFailedAt, 0);

    // Through an open that repairs: 20238, the file as it was, no copy.
    Restore();
    host::TScopedHeadless Headless;
    Headless->Answer(host::mrYes);
    TComponentPtr<TKVRDatabase> D = NewDatabase("Repairer", "Faulty", File);
    platform::TFaultPlan Plan;
    Plan.FailWriteAt = ReplaceFailedAt;
    platform::SetFaultPlan(Plan);
    const TRaised R = RaisedBy([&] { D->Open(); });
    platform::ClearFaultPlan();
    EXPECT_EQ(R.Code, errCannotConvertDatabase) << Describe(R);
    EXPECT_EQ(R.Text, "Cannot convert database to the new format. - Native error: 20238");
    ExpectDisconnected(*D, "replace failed");
    EXPECT_TRUE(ReadAll(File) == Marked);
    EXPECT_FALSE(Exists(File + ".tmp"));
    ASSERT_EQ(Headless->Boxes().size(), 1u);
    EXPECT_EQ(Headless->Boxes()[0].Text, RepairQuestion);
}

// A file of format 2.5 is converted after the notice (no question): its header then reads the current
// format, without the mark, and every row is there.
TEST(KVRDatabaseRepair, AnOldFormatFileIsConvertedAfterTheNotice) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("old.kvr");
    std::string Old = cc::MakeCrashBase(File);
    const std::uint64_t Bits = std::bit_cast<std::uint64_t>(2.5);
    for (std::size_t I = 0; I < 8; ++I) Old.at(FormatVersionOffset + I) = char(std::uint8_t(Bits >> (8 * I)));
    ASSERT_EQ(FormatVersionOf(Old), 2.5);
    WriteAll(File, Old);
    {
        host::TScopedHeadless Headless;
        Headless->Answer(host::mrOk);
        TComponentPtr<TKVRDatabase> D = NewDatabase("Converter", "Old", File);
        int Asked = 0;
        D->OnNeedRepair = [&](TKVRDatabase&, bool&) { ++Asked; };
        const TRaised R = RaisedBy([&] { D->Open(); });
        EXPECT_EQ(R.Kind, "none") << Describe(R);
        EXPECT_TRUE(D->Connected());
        D->Close();
        EXPECT_EQ(Asked, 0) << "the notice is no question";
        ASSERT_EQ(Headless->Boxes().size(), 1u);
        EXPECT_EQ(Headless->Boxes()[0].Text, OldFormatNotice);
        EXPECT_EQ(Headless->Boxes()[0].Type, host::mtInformation);
        EXPECT_EQ(Headless->Boxes()[0].Buttons, host::TMsgDlgButtons::OK);
    }
    const std::string Now = ReadAll(File);
    EXPECT_EQ(FormatVersionOf(Now), KVRFormatVersion);
    EXPECT_EQ(FormatVersionOf(Now), 7.3);
    EXPECT_EQ(Now.at(cc::StateOffset), 2);
    EXPECT_FALSE(Exists(File + ".tmp"));
    EXPECT_FALSE(Exists(File + ".bak"));
    ExpectRepairedFile(File, nullptr, "", TKey(), "converted");
    ExpectOpensUnasked(File, TKey(), "converted");
}

// OnRepairProgress stopping the repair at its first report: the log ("Terminated by User.") shows in a
// warning box, the file stays as it was, no copy and no backup are left, and the open goes on with the
// file as it is.
TEST(KVRDatabaseRepair, ARepairStoppedByTheUserLeavesTheFileAsItWas) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("stopped.kvr");
    std::string Marked = cc::MakeCrashBase(File);
    Marked.at(cc::StateOffset) = 1;
    WriteAll(File, Marked);
    host::TScopedHeadless Headless;
    Headless->Answer(host::mrYes);
    Headless->Answer(host::mrOk);
    TComponentPtr<TKVRDatabase> D = NewDatabase("Repairer", "Stopped", File);
    std::vector<std::int32_t> Percents;
    D->OnRepairProgress = [&](host::TComponent&, std::int32_t Percent, bool& Continue) {
        EXPECT_TRUE(Continue) << "Continue starts True";
        Percents.push_back(Percent);
        Continue = false;
    };
    const TRaised R = RaisedBy([&] { D->Open(); });
    EXPECT_EQ(R.Kind, "none") << Describe(R);
    EXPECT_EQ(Percents.size(), 1u) << "no report after the stop";
    EXPECT_EQ(Headless->WaitWindow(), nullptr) << "OnRepairProgress assigned: no wait form";
    ASSERT_EQ(Headless->Boxes().size(), 2u);
    EXPECT_EQ(Headless->Boxes()[0].Text, RepairQuestion);
    EXPECT_EQ(Headless->Boxes()[1].Text, "Terminated by User.\r\n");
    EXPECT_EQ(Headless->Boxes()[1].Type, host::mtWarning);
    EXPECT_EQ(Headless->Boxes()[1].Buttons, host::TMsgDlgButtons::OK);
    EXPECT_TRUE(D->Connected());
    D->Close();
    EXPECT_TRUE(ReadAll(File) == Marked);
    EXPECT_FALSE(Exists(File + ".tmp"));
    EXPECT_FALSE(Exists(File + ".tmp-journal"));
    EXPECT_FALSE(Exists(File + ".bak"));
}

}  // namespace
