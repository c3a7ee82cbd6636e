// The database component on real files: files made plain and under every cipher, opened, written through
// the component's engine session and read back; passwords asked for and refused; files that need repair or
// are of the old format, repaired or converted when the user agrees (the repair itself on many more files:
// TestKVRDatabaseRepair.cpp); the component's failures, each with its class and whole text, after which
// the component is disconnected and a correct open still works; files in use that DeleteDatabase leaves in
// place; CurrentVersion under a decimal comma.
//
// Every test leaves the session "Default" inactive, as the session tests do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "host/HostFormatSettings.h"
#include "platform/Files.h"
#include "tests/components/DatabaseTestSupport.h"
#include "tests/storage/ProcessTestSupport.h"

namespace {

using namespace databasetest;
using disktest::ReadAll;
using disktest::WriteAll;

// ---- the main road ----------------------------------------------------------------------------------------------

TEST(KVRDatabase, FilesMadePlainAndUnderEveryCipherAreWrittenAndReadBack) {
    TDefaultQuietAtEnd Quiet;
    // Declared first, so it is destroyed last, after the components and the scratch folder
    // declared below it have gone.
    TScratchDir Dir;
    struct TCase {
        std::uint8_t CipherID;
        const char* Password;
    };
    // Eight cases: cipher 0 with an empty password for the plain file, then ciphers 1 to 7, all
    // with one shared password.
    std::vector<TCase> Cases{{0, ""}};
    for (std::uint8_t Id = 1; Id <= 7; ++Id) Cases.push_back({Id, "pass word 7"});
    for (const TCase& C : Cases) {
        const std::string Context = "cipher " + std::to_string(C.CipherID);
        // Each cipher gets its own file, e.g. main3.kvr for cipher 3, so no case opens a file an
        // earlier case left behind.
        const std::string File = Dir.File("main" + std::to_string(C.CipherID) + ".kvr");
        {
            // This component lives only in the enclosing block and is destroyed before the second
            // component opens the file.
            TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Main", File);
            EXPECT_FALSE(D->DatabaseFileExists()) << Context;
            // These settings are set before CreateDatabase so that they are written into the new
            // file. The second component, left at its defaults, reads them back further down.
            D->SetCipherID(C.CipherID);
            D->SetPassword(C.Password);
            D->SetPageSize(8192);
            D->SetPagesPerExtent(16);
            D->SetMaxConnections(40);
            // CreateDatabase only makes the file; the component stays closed until the Open below.
            D->CreateDatabase();
            EXPECT_FALSE(D->Connected()) << Context << ": creating leaves the component closed";
            EXPECT_TRUE(D->DatabaseFileExists()) << Context;
            D->Open();
            ASSERT_TRUE(D->Connected()) << Context;
            ASSERT_NE(D->Handle(), nullptr) << Context;
            EXPECT_FALSE(D->HandleBorrowed()) << Context;
            // The ids go in out of order (3, 1, 2) and are expected back as {1, 2, 3} from the
            // second component.
            MakeItems(*D, {3, 1, 2});
            // MakeItems must not leave a transaction open, or the Close below would meet one.
            EXPECT_FALSE(D->InTransaction()) << Context;
            D->Close();
            ExpectDisconnected(*D, Context);
        }
        // The table list names ITEMS in the clear only in a plain file.
        EXPECT_EQ(ReadAll(File).find(Items) != std::string::npos, C.CipherID == 0) << Context;

        // Opened again by a component with the default settings: the file's settings come back.
        TComponentPtr<TKVRDatabase> D = NewDatabase("Database2", "Again", File);
        // Only the password is given here: the cipher, page size, pages per extent and connection
        // limit stay at their defaults, so the checks below can only pass if they come from the
        // file.
        D->SetPassword(C.Password);
        // Nothing opens this component explicitly: TableExists connects it.
        EXPECT_TRUE(D->TableExists(Items)) << Context;
        EXPECT_TRUE(D->Connected()) << Context << ": TableExists connects and stays connected";
        EXPECT_FALSE(D->TableExists("NOTHERE")) << Context;
        EXPECT_EQ(TableNames(*D), TNames{Items}) << Context;
        EXPECT_EQ(ItemIds(*D), (TIds{1, 2, 3})) << Context;
        EXPECT_EQ(D->CipherID(), C.CipherID) << Context;
        EXPECT_EQ(D->PageSize(), 8192) << Context;
        EXPECT_EQ(D->PagesPerExtent(), 16) << Context;
        EXPECT_EQ(D->MaxConnections(), 40) << Context;
        EXPECT_FALSE(D->ReadOnly()) << Context;
        D->Close();
        ExpectDisconnected(*D, Context);

        // A journal left beside the file goes with it, never to be played back onto a new file of the name.
        WriteAll(File + "-journal", "left behind");
        // DeleteDatabase is called on a closed component and must remove the "-journal" file as
        // well as the database file.
        D->DeleteDatabase();
        EXPECT_FALSE(Exists(File)) << Context;
        EXPECT_FALSE(Exists(File + "-journal")) << Context;
        EXPECT_FALSE(D->DatabaseFileExists()) << Context;
        // The file is already gone by now, so this second delete must raise nothing at all.
        EXPECT_EQ(RaisedBy([&] { D->DeleteDatabase(); }).Kind, "none") << Context << ": a missing file is no error";
    }
}

TEST(KVRDatabase, GetTableNamesConnectsForTheCallOnly) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("names.kvr");
    // A file holding ITEMS with the single row 1.
    MakeFile(File, {1});
    TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Names", File);
    // On a closed component, listing the tables connects only for the call: the next line checks
    // that the component is closed again.
    EXPECT_EQ(TableNames(*D), TNames{Items});
    EXPECT_FALSE(D->Connected());
    D->Open();
    {
        TTableDefs Defs;
        KeyedRowDefs(Defs);
        // OTHER is made through the raw engine handle, not the component. It still shows up in the
        // next listing, so the list is read from the file at each call.
        CreateTable(*D->Handle(), "OTHER", Defs);
    }
    EXPECT_EQ(TableNames(*D), (TNames{Items, "OTHER"}));
    EXPECT_TRUE(D->Connected()) << "an open component stays open";
    D->Close();
}

TEST(KVRDatabase, GetTableNamesOfAnUnreachableFileIsEmpty) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    // A 5000-byte file of 'x' has no database signature, so opening it fails. The FailuresTable
    // test shows the same file raising errInvalidSignature on Open.
    const std::string NotADatabase = Dir.File("text.kvr");
    WriteAll(NotADatabase, std::string(5000, 'x'));
    const std::string Folder = Dir.File("folder.kvr");
    ::mkdir(Folder.c_str(), 0700);
    // Four unreachable targets: a missing file, a path in a missing folder, a file that is no
    // database, and a folder with a database file name. GetTableNames must swallow each failure
    // and return an empty list.
    for (const std::string& File : {Dir.File("missing.kvr"), std::string("/nonexistent/dir/x.kvr"), NotADatabase,
                                     Folder}) {
        TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Unreachable", File);
        host::TStringList List;
        EXPECT_EQ(RaisedBy([&] { D->GetTableNames(List); }).Kind, "none") << File;
        EXPECT_TRUE(List.Empty()) << File << ": " << List.Text();
        // A failed listing must also leave the component fully disconnected.
        ExpectDisconnected(*D, File);
    }
}

TEST(KVRDatabase, TruncateFreeTailCutsTheFileAndLeavesItClosed) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("tail.kvr");
    TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Tail", File);
    // With 32 pages per extent, a fresh file is mostly free pages at its end, so the cut below has
    // something to remove and the size must shrink.
    D->SetPagesPerExtent(32);  // a new file's first extent is mostly free pages
    D->CreateDatabase();
    const auto Before = std::filesystem::file_size(File);
    D->TruncateFreeTail();
    EXPECT_LT(std::filesystem::file_size(File), Before);
    ExpectDisconnected(*D, "after the cut");
    EXPECT_FALSE(D->Exclusive()) << "Exclusive is put back";
    // The cut file must still open, take new rows, and give them back after a close and a second
    // open.
    D->Open();
    MakeItems(*D, {1, 2});
    D->Close();
    D->Open();
    EXPECT_EQ(ItemIds(*D), (TIds{1, 2}));
    D->Close();
}

// ---- passwords --------------------------------------------------------------------------------------------------

TEST(KVRDatabase, PasswordsAskedForAndRefused) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("secret.kvr");
    const std::string Right = "open sesame";
    MakeFile(File, {1, 2}, Right, 3);
    // The exact text expected for errIncorrectPassword. The case with another holder expects the
    // errPasswordInvalid text instead.
    const std::string Refused = "Cannot open database - incorrect password - Native error: 30445";

    struct TCase {
        const char* Name;
        bool HasEvent;
        bool EventContinues;
        bool Silent;
        // The outer optional says whether a dialog answer is scripted at all. An empty inner
        // optional is a cancelled dialog, and an inner value is the text typed into it.
        std::optional<std::optional<std::string>> Typed;  // the dialog's scripted answer, when it is to be shown
        bool HolderOpen;                                  // another component has the file open with Right
        std::int32_t Code;                                // 0: opens
        // How many times OnPassword is expected to run, and how many password dialogs are expected
        // to be shown.
        int EventCalls;
        std::size_t Prompts;
    };
    // For example, "OnPassword declines": the event stores Right but leaves Continue false, so the
    // open fails with errIncorrectPassword after one call. In the last case the file is already
    // open with Right: the open fails with errPasswordInvalid, and the event is never called.
    const TCase Cases[] = {
        {"OnPassword gives the right one", true, true, false, std::nullopt, false, 0, 1, 0},
        {"OnPassword declines", true, false, false, std::nullopt, false, errIncorrectPassword, 1, 0},
        {"silent, no event", false, false, true, std::nullopt, false, errIncorrectPassword, 0, 0},
        {"the dialog answers the right one", false, false, false, std::optional<std::string>(Right), false, 0, 0, 1},
        {"the dialog is cancelled", false, false, false, std::optional<std::string>(), false, errIncorrectPassword, 0,
         1},
        {"the file is open here with another password", true, true, false, std::nullopt, true, errPasswordInvalid, 0,
         0},
    };
    for (const TCase& C : Cases) {
        // A fresh headless backend for each case, so its recorded dialogs and boxes start empty
        // every time.
        host::TScopedHeadless Headless;
        if (C.Typed) Headless->AnswerPassword(*C.Typed);
        // The holder is made in every case but opened only in the last one. The Close at the end
        // of the loop also runs on a holder that never opened.
        TComponentPtr<TKVRDatabase> Holder = NewDatabase("Holder", "HolderDB", File);
        if (C.HolderOpen) {
            Holder->SetPassword(Right);
            Holder->Open();
        }
        TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Secret", File);
        // Every case starts with a wrong password, so only the event or the dialog can supply the
        // right one.
        D->SetPassword("wrong");
        D->SetSilentMode(C.Silent);
        int Calls = 0;
        if (C.HasEvent)
            D->OnPassword = [&](TKVRDatabase& Sender, bool& Continue) {
                EXPECT_EQ(&Sender, D.get()) << C.Name;
                EXPECT_FALSE(Continue) << C.Name << ": Continue starts False";
                ++Calls;
                Sender.SetPassword(Right);
                Continue = C.EventContinues;
            };
        // The shared data list is counted before the open, so a failed open can be shown to leave
        // no entry for the file behind.
        const std::size_t Objects = DatabaseDataList().Items().size();
        const TRaised R = RaisedBy([&] { D->Open(); });
        EXPECT_EQ(Calls, C.EventCalls) << C.Name;
        // One untitled prompt per expected dialog, e.g. {""} for the two dialog cases and {} for
        // all the others.
        EXPECT_EQ(Headless->PasswordTitles(), std::vector<std::string>(C.Prompts, "")) << C.Name << ": untitled";
        EXPECT_TRUE(Headless->Boxes().empty()) << C.Name;
        if (C.Code == 0) {
            EXPECT_EQ(R.Kind, "none") << C.Name << ": " << Describe(R);
            EXPECT_TRUE(D->Connected()) << C.Name;
            // The password that let the open through stays on the component, whether the event or
            // the dialog supplied it.
            EXPECT_EQ(D->Password(), Right) << C.Name;
            EXPECT_EQ(ItemIds(*D), (TIds{1, 2})) << C.Name;
            EXPECT_EQ(D->CipherID(), 3) << C.Name;
            D->Close();
            continue;
        }
        EXPECT_EQ(R.Kind, "EKVRException") << C.Name;
        EXPECT_EQ(R.Code, C.Code) << C.Name;
        EXPECT_EQ(R.Text, C.Code == errIncorrectPassword ? Refused
                                                         : "Database password is invalid. - Native error: 20298")
            << C.Name;
        ExpectDisconnected(*D, C.Name);
        EXPECT_EQ(DatabaseDataList().Items().size(), Objects) << C.Name << ": nothing of the file stays joined";
        // This check runs only without an event, because the event has already stored Right on the
        // component before the open failed.
        if (!C.HasEvent) { EXPECT_EQ(D->Password(), "wrong") << C.Name << ": the password is left as it was"; }
        // A correct open still works.
        D->OnPassword = nullptr;
        D->SetPassword(Right);
        D->SetSilentMode(true);
        EXPECT_EQ(RaisedBy([&] { D->Open(); }).Kind, "none") << C.Name;
        EXPECT_TRUE(D->Connected()) << C.Name;
        EXPECT_EQ(ItemIds(*D), (TIds{1, 2})) << C.Name;
        D->Close();
        Holder->Close();
    }
}

// ---- files that need repair -------------------------------------------------------------------------------------

// The bytes of a plain database file holding ITEMS 1, 2, 3 whose next commit was cut after it marked the
// header as committing: that commit stops reaching the files from its k-th write on, for the first k that
// leaves the mark, and its rollback journal is removed, so the mark stays.
std::string CutCommitBytes(const TScratchDir& Dir) {
    const std::string File = Dir.File("cut-base.kvr");
    const std::string Journal = File + "-journal";
    CreateDatabaseFile(File);
    {
        auto S = Connect("DB", File);
        CreateItems(*S);
        AddItems(*S, {1, 2, 3});
    }
    const std::string Base = ReadAll(File);
    // Each try restores the base bytes and removes any journal, so every K starts from the same
    // file. The loop stops at the first K whose cut leaves the committing mark in byte 42.
    for (std::int64_t K = 1; K <= 40; ++K) {
        ::unlink(Journal.c_str());
        WriteAll(File, Base);
        {
            auto S = Connect("DB", File);
            S->StartTransaction();
            AddItems(*S, {100});
            // The guard spans both the faulty commit and the disconnect that follows it.
            disktest::FaultPlanGuard Guard;
            platform::TFaultPlan Plan;
            // From the K-th write on, the commit's writes no longer reach the files, e.g. with K =
            // 3 the first two writes land and the rest do not.
            Plan.CrashWriteAt = K;
            platform::SetFaultPlan(Plan);
            S->Commit(true);
            // The session is disconnected while the fault plan is still in force.
            S->SetConnected(false);
        }
        ::unlink(Journal.c_str());
        const std::string Bytes = ReadAll(File);
        if (Bytes.size() > 42 && Bytes[42] == 1) return Bytes;  // State: committing
    }
    // If no K from 1 to 40 leaves the mark, the test fails here and the empty result makes the
    // caller's ASSERT stop.
    ADD_FAILURE() << "no cut commit left its mark";
    return "";
}

// The bytes a text of tests/data/diskdatabases describes; the bytes it leaves open are zero.
std::string BytesOfText(const std::string& TextName) {
    // The text is read line by line. A line starting with "length N" makes N zero bytes. Any other
    // non-empty line that does not start with "any" is a decimal offset followed by hex pairs,
    // e.g. "100 0a0b" writes 0x0a at 100 and 0x0b at 101.
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/diskdatabases/" + TextName);
    EXPECT_TRUE(In.good()) << TextName;
    std::string Bytes, Line;
    while (std::getline(In, Line)) {
        std::istringstream L(Line);
        std::string First;
        L >> First;
        if (First == "length") {
            std::size_t Length = 0;
            L >> Length;
            // This must come before any byte line, since Bytes.at throws for an offset past the
            // current length.
            Bytes.assign(Length, '\0');
        } else if (First != "any" && !First.empty()) {
            // std::stoull throws if the first word is neither "length", "any" nor a number.
            const std::size_t At = std::stoull(First);
            std::string Hex;
            L >> Hex;
            // Pairs are taken two digits at a time, so a trailing odd digit is ignored.
            for (std::size_t I = 0; I + 1 < Hex.size(); I += 2)
                Bytes.at(At + I / 2) = char(std::stoi(Hex.substr(I, 2), nullptr, 16));
        }
    }
    return Bytes;
}

// Both texts are compared character for character with the boxes the headless backend records.
constexpr const char* RepairQuestion = "Database file was not correctly closed last time. Do you want to repair it?";
constexpr const char* OldFormatNotice =
    "Database file you are opening is of old format. It will be converted to the current Kelvaron Database format "
    "now. It is recommended to make a backup of the database before continuing.";

TEST(KVRDatabase, ACutCommitsFileAsksForRepairUnlessSilent) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    // A file whose commit was cut, as CutCommitBytes builds it, shared by every case below.
    const std::string Cut = CutCommitBytes(Dir);
    ASSERT_FALSE(Cut.empty());
    const std::string File = Dir.File("cut.kvr");
    struct TCase {
        const char* Name;
        bool Silent;
        bool Event;           // OnNeedRepair assigned
        host::TModalResult Answer;  // the box's or the event's: Yes asks for the repair
        std::size_t Boxes;
    };
    // Silent mode shows no box and opens the file as it is. The box and the event each ask once,
    // and only a Yes answer repairs the file.
    const TCase Cases[] = {
        {"silent", true, false, host::mrNone, 0},
        {"the box answered No", false, false, host::mrNo, 1},
        {"OnNeedRepair instead of the box", false, true, host::mrNo, 0},
        {"the box answered Yes", false, false, host::mrYes, 1},
        {"OnNeedRepair asks for the repair", false, true, host::mrYes, 0},
    };
    for (const TCase& C : Cases) {
        // The file is rewritten from Cut each time, because the Yes cases replace it with the
        // repaired copy.
        WriteAll(File, Cut);
        host::TScopedHeadless Headless;
        // A box answer is scripted only when a box is expected, that is, when the component is
        // neither silent nor has the event.
        if (!C.Silent && !C.Event) Headless->Answer(C.Answer);
        TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Cut", File);
        D->SetSilentMode(C.Silent);
        int Calls = 0;
        if (C.Event)
            D->OnNeedRepair = [&](TKVRDatabase& Sender, bool& DoRepair) {
                EXPECT_EQ(&Sender, D.get());
                EXPECT_FALSE(DoRepair) << "DoRepair starts False";
                ++Calls;
                DoRepair = C.Answer == host::mrYes;
            };
        // The data list is counted before the open. After a repair it must hold exactly one more
        // entry, for the repaired file.
        const std::size_t Objects = DatabaseDataList().Items().size();
        const TRaised R = RaisedBy([&] { D->Open(); });
        EXPECT_EQ(Calls, C.Event ? 1 : 0) << C.Name;
        ASSERT_EQ(Headless->Boxes().size(), C.Boxes) << C.Name;
        if (C.Boxes == 1) {
            const host::THeadlessBackend::TBoxRecord& Box = Headless->Boxes()[0];
            EXPECT_EQ(Box.Text, RepairQuestion);
            EXPECT_EQ(Box.Type, host::mtConfirmation);
            EXPECT_EQ(Box.Buttons, host::TMsgDlgButtons::YesNo);
            EXPECT_EQ(Box.Answer, C.Answer);
        }
        // None of the five answers makes the open fail: declining only means the file is opened as
        // it is.
        EXPECT_EQ(R.Kind, "none") << C.Name << ": " << Describe(R);
        if (C.Answer == host::mrYes) {
            // Every table is copied into a new file that takes the file's name, and the open goes on with it:
            // no mark, no copy left, and no backup, since the copy took everything.
            EXPECT_EQ(ReadAll(File).at(42), 2) << C.Name;
            EXPECT_FALSE(Exists(File + ".tmp")) << C.Name;
            EXPECT_FALSE(Exists(File + ".bak")) << C.Name;
            EXPECT_EQ(DatabaseDataList().Items().size(), Objects + 1) << C.Name << ": the repaired file only";
        } else {
            EXPECT_EQ(ReadAll(File), Cut) << C.Name << ": opened as it is, still marked";
        }
        ASSERT_TRUE(D->Connected()) << C.Name;
        // Opened as it is, or repaired: the rows before the cut commit, whose pages never reached the file.
        EXPECT_EQ(ItemIds(*D), (TIds{1, 2, 3})) << C.Name;
        D->Close();
    }
}

TEST(KVRDatabase, AnOldFormatFileShowsTheNoticeAndIsConverted) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string Old = BytesOfText("old_format_database.txt");
    // The size check makes sure the data text was read whole before the bytes are used.
    ASSERT_EQ(Old.size(), 24956u);
    const std::string File = Dir.File("old.kvr");
    // The eight bytes from offset 18 are read as a little-endian double: byte 25 is shifted in
    // first and so ends up most significant.
    const auto FormatVersion = [](const std::string& Bytes) {
        std::uint64_t Bits = 0;
        for (int I = 7; I >= 0; --I) Bits = (Bits << 8) | std::uint8_t(Bytes.at(18 + std::size_t(I)));
        return std::bit_cast<double>(Bits);
    };
    // The file's stored format version must be below 2.99 for it to count as old format here.
    ASSERT_LT(FormatVersion(Old), 2.99);

    // Silent, it opens as it is.
    WriteAll(File, Old);
    host::TScopedHeadless Headless;
    TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Old", File);
    D->SetSilentMode(true);
    // In silent mode the old file opens as it is, with no notice and no change to its bytes.
    EXPECT_EQ(RaisedBy([&] { D->Open(); }).Kind, "none");
    EXPECT_TRUE(D->Connected());
    EXPECT_EQ(TableNames(*D), TNames{});
    EXPECT_TRUE(Headless->Boxes().empty());
    D->Close();
    EXPECT_EQ(ReadAll(File), Old) << "the file is unchanged";

    // The notice is answered with OK. Only OnNeedRepair is assigned, and it never sets DoRepair,
    // yet the file is still converted.
    Headless->Answer(host::mrOk);
    D->SetSilentMode(false);
    int RepairAsked = 0;
    D->OnNeedRepair = [&](TKVRDatabase&, bool&) { ++RepairAsked; };
    const TRaised R = RaisedBy([&] { D->Open(); });
    EXPECT_EQ(R.Kind, "none") << Describe(R);
    ASSERT_EQ(Headless->Boxes().size(), 1u) << "the notice; the copy took everything, so no log";
    EXPECT_EQ(Headless->Boxes()[0].Text, OldFormatNotice);
    EXPECT_EQ(Headless->Boxes()[0].Type, host::mtInformation);
    EXPECT_EQ(Headless->Boxes()[0].Buttons, host::TMsgDlgButtons::OK);
    EXPECT_EQ(RepairAsked, 0) << "the notice is no question";
    ASSERT_TRUE(D->Connected());
    EXPECT_EQ(TableNames(*D), TNames{});
    D->Close();
    const std::string Now = ReadAll(File);
    // An exact double comparison: the converted file stores the version as exactly 7.3.
    EXPECT_EQ(FormatVersion(Now), 7.3) << "converted";
    EXPECT_EQ(Now.at(42), 2);
    EXPECT_FALSE(Exists(File + ".tmp"));
    EXPECT_FALSE(Exists(File + ".bak"));

    // The converted file opens without the notice.
    EXPECT_EQ(RaisedBy([&] { D->Open(); }).Kind, "none");
    EXPECT_TRUE(D->Connected());
    EXPECT_EQ(Headless->Boxes().size(), 1u);
    D->Close();
}

// ---- failures ---------------------------------------------------------------------------------------------------

TEST(KVRDatabase, FailuresTable) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("errors.kvr");
    // The main file holds row 1. Each case must leave its bytes exactly as they were.
    MakeFile(File, {1});
    const std::string Missing = Dir.File("missing.kvr");
    const std::string Text = Dir.File("text.kvr");
    WriteAll(Text, std::string(5000, 'x'));
    // The closed and open messages are prefixed with the component's name, Database1.
    const std::string Closed = "Database1: Cannot perform this operation on a closed database";
    const std::string Open = "Database1: Cannot perform this operation on an open database";

    struct TCase {
        const char* Name;
        // Prepare puts the component into the state the case needs, and Run makes the failing
        // call. Code is 0 for the failures that carry no native error.
        std::function<void(TKVRDatabase&)> Prepare;  // on a closed component named Database1 on File
        std::function<void(TKVRDatabase&)> Run;
        const char* Kind;
        std::string Text;
        std::int32_t Code;
    };
    // The two shared Prepare steps: leave the component closed, or open it on the good file.
    const auto Nothing = [](TKVRDatabase&) {};
    const auto Opened = [](TKVRDatabase& D) { D.Open(); };
    const TCase Cases[] = {
        {"open without a database name", [](TKVRDatabase& D) { D.SetDatabaseName(""); },
         [](TKVRDatabase& D) { D.Open(); }, "EDatabaseError", "Database1: Database name missing", 0},
        {"create without a database name", [](TKVRDatabase& D) { D.SetDatabaseName(""); },
         [](TKVRDatabase& D) { D.CreateDatabase(); }, "EDatabaseError", "Database1: Database name missing", 0},
        {"open of a missing file", [&](TKVRDatabase& D) { D.SetDatabaseFileName(Missing); },
         [](TKVRDatabase& D) { D.Open(); }, "EDatabaseError",
         "Database1: Database file '" + Missing + "' does not exist", 0},
        {"open of a file that is no database", [&](TKVRDatabase& D) { D.SetDatabaseFileName(Text); },
         [](TKVRDatabase& D) { D.Open(); }, "EKVRException",
         "Invalid file format. Found signature: 'xxxxxxxxxxxxxxxx', expected: 'KELVAR0NDATABASE' - Native error: "
         "10470",
         errInvalidSignature},
        {"open in a session nobody made", [](TKVRDatabase& D) { D.SetSessionName("Nowhere"); },
         [](TKVRDatabase& D) { D.Open(); }, "EKVRException", "Invalid session name 'Nowhere' - Native error: 20002",
         errInvalidSessionName},
        {"create in a missing folder", [&](TKVRDatabase& D) { D.SetDatabaseFileName(Dir.File("none/new.kvr")); },
         [](TKVRDatabase& D) { D.CreateDatabase(); }, "EKVRException",
         "Cannot create file: '" + Dir.File("none/new.kvr") +
             "' Error code: 2. ErrorMessage: No such file or directory - Native error: 30361",
         errCreateFile},
        {"delete of a folder", [&](TKVRDatabase& D) { D.SetDatabaseFileName(Dir.Path()); },
         [](TKVRDatabase& D) { D.DeleteDatabase(); }, "EKVRException",
         "Cannot delete database file '" + Dir.Path() + "': Is a directory - Native error: 36003",
         errDatabaseFileDelete},
        {"StartTransaction closed", Nothing, [](TKVRDatabase& D) { D.StartTransaction(); }, "EDatabaseError", Closed,
         0},
        {"Commit closed", Nothing, [](TKVRDatabase& D) { D.Commit(true); }, "EDatabaseError", Closed, 0},
        {"Rollback closed", Nothing, [](TKVRDatabase& D) { D.Rollback(); }, "EDatabaseError", Closed, 0},
        {"CreateDatabase open", Opened, [](TKVRDatabase& D) { D.CreateDatabase(); }, "EDatabaseError", Open, 0},
        {"DeleteDatabase open", Opened, [](TKVRDatabase& D) { D.DeleteDatabase(); }, "EDatabaseError", Open, 0},
        {"TruncateFreeTail open", Opened, [](TKVRDatabase& D) { D.TruncateFreeTail(); }, "EDatabaseError", Open, 0},
        {"DatabaseName changed open", Opened, [](TKVRDatabase& D) { D.SetDatabaseName("Other"); }, "EDatabaseError",
         Open, 0},
        {"SessionName changed open", Opened, [](TKVRDatabase& D) { D.SetSessionName("Other"); }, "EDatabaseError",
         Open, 0},
    };
    for (const TCase& C : Cases) {
        // The file is snapshotted before each case, even for cases that aim at another file or at
        // the folder, to prove the main file is never touched.
        const std::string Before = ReadAll(File);
        TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Errors", File);
        D->SetSilentMode(true);
        C.Prepare(*D);
        // Only the Opened cases start connected, and a failed call must not change the connection
        // either way.
        const bool WasOpen = D->Connected();
        const std::size_t Objects = DatabaseDataList().Items().size();
        const TRaised R = RaisedBy([&] { C.Run(*D); });
        EXPECT_EQ(DatabaseDataList().Items().size(), Objects) << C.Name << ": nothing of a file stays joined";
        EXPECT_EQ(R.Kind, C.Kind) << C.Name << ": " << Describe(R);
        EXPECT_EQ(R.Text, C.Text) << C.Name;
        EXPECT_EQ(R.Code, C.Code) << C.Name;
        EXPECT_EQ(D->Connected(), WasOpen) << C.Name;
        if (!WasOpen) ExpectDisconnected(*D, C.Name);
        EXPECT_EQ(ReadAll(File), Before) << C.Name << ": the file is untouched";
        // A correct open still works.
        D->Close();
        D->SetSessionName("");
        D->SetDatabaseName("Errors");
        D->SetDatabaseFileName(File);
        EXPECT_EQ(RaisedBy([&] { D->Open(); }).Kind, "none") << C.Name;
        EXPECT_TRUE(D->Connected()) << C.Name;
        EXPECT_EQ(ItemIds(*D), TIds{1}) << C.Name;
        D->Close();
    }
}

// DeleteDatabase of a file in use leaves it in place: open here through a component or an engine session,
// under another spelling of its name.
TEST(KVRDatabase, DeleteDatabaseLeavesAFileOpenInThisProcess) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("inuse.kvr");
    MakeFile(File, {1, 2});
    struct TCase {
        const char* Name;
        std::string Spelling;
        bool ThroughComponent;
    };
    // The "/./" spelling names the same file, and DeleteDatabase must still see it as in use.
    const TCase Cases[] = {
        {"open through a component", File, true},
        {"open through a component, another spelling", Dir.Path() + "/./inuse.kvr", true},
        {"open through an engine session", File, false},
    };
    for (const TCase& C : Cases) {
        TComponentPtr<TKVRDatabase> User = NewDatabase("User", "User", File);
        // Only one of the two holders is used in each case, and both are released at the end of
        // the loop.
        std::unique_ptr<TKVRLocalSession> Engine;
        if (C.ThroughComponent)
            User->Open();
        else
            Engine = Connect("DB", File);
        TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Deleter", C.Spelling);
        const TRaised R = RaisedBy([&] { D->DeleteDatabase(); });
        EXPECT_EQ(R.Kind, "EKVRException") << C.Name;
        EXPECT_EQ(R.Code, errDatabaseFileInUse) << C.Name;
        // The message quotes the file name exactly as the deleting component spelled it.
        EXPECT_EQ(R.Text, "Cannot delete database file '" + C.Spelling + "'. The file is in use - Native error: 36001")
            << C.Name;
        EXPECT_TRUE(Exists(File)) << C.Name;
        // The rows are read through whichever holder kept the file open, showing the refused
        // delete left the contents intact.
        EXPECT_EQ(ItemIds(C.ThroughComponent ? *User->Handle() : *Engine), (TIds{1, 2})) << C.Name;
        User->Close();
        Engine.reset();
    }
    // Nobody has it open any more.
    TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Deleter", File);
    EXPECT_EQ(RaisedBy([&] { D->DeleteDatabase(); }).Kind, "none");
    EXPECT_FALSE(Exists(File));
}

// A forked child holds the file (through an engine session of its own, shared or exclusive): the parent's
// DeleteDatabase leaves it in place; an exclusive holder also refuses the parent's open, after which the
// component is disconnected, and an open once the child is gone finds the rows intact.
TEST(KVRDatabase, DeleteDatabaseLeavesAFileAnotherProcessHolds) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("held.kvr");
    MakeFile(File, {1, 2, 3});
    for (const bool Exclusive : {false, true}) {
        const std::string Context = Exclusive ? "exclusive holder" : "shared holder";
        // Ready carries one byte from child to parent once the child has connected. Quit carries
        // one byte from parent to child to let it go.
        int Ready[2], Quit[2];
        ASSERT_EQ(::pipe(Ready), 0);
        ASSERT_EQ(::pipe(Quit), 0);
        const pid_t Pid = ::fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) {
            CloseInheritedFiles(Dir.Path());
            // '0' is sent if Connect throws, so the parent's check on the byte fails instead of
            // waiting for ever.
            char Ok = '0';
            try {
                TConnectOptions O;
                O.Exclusive = Exclusive;
                auto S = Connect("DB", File, O);
                Ok = '1';
                // If the ready byte cannot be written, the child exits with status 2, which the
                // parent's exit check catches.
                if (::write(Ready[1], &Ok, 1) != 1) ::_exit(2);
                // The child blocks on Quit while the session S holds the file, and it holds it
                // until the parent writes.
                char Go = 0;
                (void)!::read(Quit[0], &Go, 1);
            } catch (...) {
                (void)!::write(Ready[1], &Ok, 1);
            }
            ::_exit(0);
        }
        ::close(Ready[1]);
        ::close(Quit[0]);
        char Ok = 0;
        ASSERT_EQ(::read(Ready[0], &Ok, 1), 1) << Context;
        ASSERT_EQ(Ok, '1') << Context;

        TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Held", File);
        D->SetSilentMode(true);
        const TRaised R = RaisedBy([&] { D->DeleteDatabase(); });
        EXPECT_EQ(R.Kind, "EKVRException") << Context;
        EXPECT_EQ(R.Code, errDatabaseFileInUse) << Context;
        EXPECT_EQ(R.Text, "Cannot delete database file '" + File + "'. The file is in use - Native error: 36001")
            << Context;
        EXPECT_TRUE(Exists(File)) << Context;
        if (Exclusive) {
            // The open refused by an exclusive holder must leave no entry in the shared data list.
            const std::size_t Objects = DatabaseDataList().Items().size();
            const TRaised Refused = RaisedBy([&] { D->Open(); });
            EXPECT_EQ(DatabaseDataList().Items().size(), Objects) << Context << ": nothing of the file stays joined";
            EXPECT_EQ(Refused.Kind, "EKVRException") << Context << ": " << Describe(Refused);
            EXPECT_EQ(Refused.Code, errOpenFile) << Context;
            EXPECT_EQ(Refused.Text, "Cannot open file:'" + File +
                                        "' Error code: 16. ErrorMessage: Device or resource busy - Native error: 30364")
                << Context;
            ExpectDisconnected(*D, Context);
        }

        const char Go = 'q';
        // The byte lets the child leave its block, which destroys its session and releases the
        // file.
        EXPECT_EQ(::write(Quit[1], &Go, 1), 1);
        int Status = 0;
        ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
        // A child that exits with status 0 shows it connected and quit normally. A status of 2
        // would mean the ready byte failed to go out.
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
        ::close(Ready[0]);
        ::close(Quit[1]);

        // Once the child is gone, the same component opens the file and finds rows 1, 2 and 3.
        EXPECT_EQ(RaisedBy([&] { D->Open(); }).Kind, "none") << Context;
        EXPECT_EQ(ItemIds(*D), (TIds{1, 2, 3})) << Context;
        D->Close();
    }
}

// ---- CurrentVersion ---------------------------------------------------------------------------------------------

TEST(KVRDatabase, CurrentVersionIgnoresTheSystemsDecimalSeparator) {
    // The version text carries a trailing space, and it is expected the same way under every
    // locale below.
    TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
    EXPECT_EQ(D->CurrentVersion(), "7.30 ");
    // The current locale is saved so it can be restored right after the probe, before any check
    // runs.
    const std::string Before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "it_IT.utf8"), nullptr) << "the Italian locale is not installed";
    char Probe[16];
    // The probe shows that printf under this locale really writes 7.3 with a comma, so the version
    // check means something.
    std::snprintf(Probe, sizeof Probe, "%.2f", 7.3);
    const std::string Printed = Probe;
    const std::string Version = D->CurrentVersion();
    std::setlocale(LC_ALL, Before.c_str());
    EXPECT_EQ(Printed, "7,30") << "the locale writes a decimal comma";
    EXPECT_EQ(Version, "7.30 ");
    // Setting the version has no effect: the getter still returns the built-in text.
    D->SetCurrentVersion("1.00 ");
    EXPECT_EQ(D->CurrentVersion(), "7.30 ");
}

// The host's decimal separator is fixed at start-up, so the comma is set in a fresh process.
TEST(KVRDatabaseDeathTest, CurrentVersionUnderTheHostsDecimalComma) {
    // The threadsafe style runs the test program again in the child, so the child starts with
    // fresh format settings.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if every check passes: bit 1 is set when the separator did not
    // take, bit 2 when the version text differs, and 3 means SetFormatSettings threw.
    EXPECT_EXIT(
        {
            host::TFormatSettings Comma;
            Comma.DecimalSeparator = ',';
            Comma.ThousandSeparator = '.';
            try {
                // The separator is fixed at start-up, so this call succeeds only because it runs
                // early in a fresh process.
                host::SetFormatSettings(Comma);
            } catch (...) {
                ::_exit(3);
            }
            int Failed = 0;
            if (host::FormatSettings().DecimalSeparator != ',') Failed |= 1;
            {
                TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
                if (D->CurrentVersion() != "7.30 ") Failed |= 2;
            }
            // Without exit handlers: the test program's environment is still set up in this process.
            ::_exit(Failed);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
