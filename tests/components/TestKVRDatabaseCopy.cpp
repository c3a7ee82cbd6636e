// Copying a whole database into a new file: tables, index definitions and rows arrive unchanged under the new
// file's password, cipher, page size, extent and session slots; the source file and component are left as
// they were; free space, an uncreatable copy, a table that cannot be copied and a stop are each reported, and
// a copy that does not finish leaves no file behind. Progress runs once from 0 to 100 over the tables.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/disk/KVRRollbackJournal.h"
#include "platform/Files.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/components/TableTestSupport.h"

namespace {

using namespace datasettest;

// Resets the disk-free source to none when the test's scope ends, so a replaced source never
// reaches a later test; being a destructor, it runs even when an ASSERT leaves the test early.
struct TDiskFreeSourceAtEnd {
    ~TDiskFreeSourceAtEnd() { platform::SetDiskFreeSource(nullptr); }
};

// Adds an index definition to a table that is not yet created. Fields is a semicolon-separated
// list, as "AGE;ID" below shows; Desc and CaseIns name which of those fields sort descending or
// ignore case, and empty means none.
void AddIndex(TKVRTable& T, const std::string& Name, const std::string& Fields, host::TIndexOptions Options,
              const std::string& Desc = "", const std::string& CaseIns = "") {
    TKVRAdvIndexDef& I = T.AdvIndexDefs().Add();
    I.Name = Name;
    I.Fields = Fields;
    I.Options = Options;
    I.DescFields = Desc;
    I.CaseInsFields = CaseIns;
}

// Deterministic lowercase text from a linear congruential step that wraps modulo 2^32 through the
// uint32 type, so the same Size and Seed always give the same bytes. Worked example for Seed 0:
// the first step gives 12345, 12345 >> 16 is 0, and 0 % 26 gives 'a'.
std::string Text(std::size_t Size, std::uint32_t Seed) {
    std::string S(Size, ' ');
    for (std::size_t I = 0; I < Size; ++I) {
        Seed = Seed * 1103515245u + 12345u;
        S[I] = static_cast<char>('a' + (Seed >> 16) % 26);
    }
    return S;
}

// The source database's settings.
constexpr const char* OldPassword = "alpha";
// The copy is asked for cipher 5, and the source is later checked to still report this value.
constexpr std::uint8_t OldCipher = 1;

// PEOPLE: text, numbers, a memo (some values over several pages), NULLs, a default and CHECK bounds, a
// primary index, a case-insensitive and a descending one. DOCS: a BLOB over several pages and a text default
// under a descending, case-insensitive index. EMPTY: no rows. The component is left closed.
void FillSource(TKVRDatabase& Db) {
    // Opened so the tables made below by database name attach to it; closed again at the end.
    Db.Open();
    {
        auto T = NewTable(Db.DatabaseName(), "PEOPLE");
        AddAdv(*T, "ID", dtInteger).Required = true;
        AddAdv(*T, "NAME", dtString, 30);
        TKVRAdvFieldDef& Age = AddAdv(*T, "AGE", dtInteger);
        // The CHECK bounds are 0..150. Id * 7 % 150 always lands in 0..149, so no generated age
        // breaks them.
        Age.DefaultValue.SetAsInteger(18);
        Age.MinValue.SetAsInteger(0);
        Age.MaxValue.SetAsInteger(150);
        AddAdv(*T, "SCORE", dtDouble);
        AddAdv(*T, "NOTE", dtMemo);
        AddIndex(*T, "PK", "ID", host::ixPrimary | host::ixUnique);
        AddIndex(*T, "BYNAME", "NAME", host::ixCaseInsensitive, "", "NAME");
        // ID follows AGE, so rows with equal or NULL ages still get an order fixed by the unique
        // ID, and the compared row lists are deterministic.
        AddIndex(*T, "BYAGE", "AGE;ID", host::ixDescending, "AGE");
        T->CreateTable();
        T->Open();
        // Mixed-case names give the case-insensitive index something to fold. Id % 7 picks one of
        // the seven names.
        const char* const Names[] = {"anna", "Bert", "CARL", "dora", "Emil", "frieda", "Gustav"};
        for (int Id = 1; Id <= 60; ++Id) {
            T->Append();
            T->FieldByName("ID").SetAsInteger(Id);
            // Every ninth Id (9, 18, …) leaves NAME NULL. Otherwise, for example, Id 10 gives
            // Names[3] plus "0", that is "dora0".
            if (Id % 9 != 0) T->FieldByName("NAME").SetAsString(Names[Id % 7] + std::to_string(Id % 5));
            // AGE covers three cases. Id % 4 == 0 is an explicit NULL. Id % 4 == 1 is never
            // assigned, so it keeps the default 18. The rest are computed, e.g. Id 23 gives 161 %
            // 150 = 11.
            if (Id % 4 == 0)
                T->FieldByName("AGE").Clear();
            else if (Id % 4 != 1)
                T->FieldByName("AGE").SetAsInteger(Id * 7 % 150);  // Id % 4 == 1 keeps the default
            // Multiples of 3 stay NULL. The others include negative values, e.g. Id 7 gives 1.0 -
            // 3.25 = -2.25.
            if (Id % 3 != 0) T->FieldByName("SCORE").SetAsFloat(Id / 7.0 - 3.25);
            // Ids 1, 11, 21, … get a long memo of 20000 + Id characters (Id 1: 20001), which spans
            // several pages. These Ids are odd, so they never overlap the even Ids' short notes;
            // the remaining odd Ids stay NULL.
            if (Id % 10 == 1) T->FieldByName("NOTE").SetAsString(Text(20000 + static_cast<std::size_t>(Id), Id));
            else if (Id % 2 == 0) T->FieldByName("NOTE").SetAsString("short note " + std::to_string(Id));
            T->Post();
        }
        T->Close();
    }
    {
        auto T = NewTable(Db.DatabaseName(), "DOCS");
        AddAdv(*T, "ID", dtInteger).Required = true;
        AddAdv(*T, "TITLE", dtString, 40).DefaultValue.SetAsString("untitled");
        AddAdv(*T, "BODY", dtBlob);
        AddIndex(*T, "PK", "ID", host::ixPrimary | host::ixUnique);
        AddIndex(*T, "BYTITLE", "TITLE", host::ixDescending | host::ixCaseInsensitive, "TITLE", "TITLE");
        T->CreateTable();
        T->Open();
        for (int Id = 1; Id <= 5; ++Id) {
            T->Append();
            T->FieldByName("ID").SetAsInteger(Id);
            // Id 2 never sets TITLE, so it takes the default "untitled". Odd Ids get "Report N"
            // and Id 4 gets lowercase "report", which exercises the descending, case-insensitive
            // index.
            if (Id != 2) T->FieldByName("TITLE").SetAsString(Id % 2 ? "Report " + std::to_string(Id) : "report");
            if (Id != 3) {
                // BODY sizes follow Id % 3: Ids 1 and 4 get 30000 bytes, Ids 2 and 5 get 60000. Id
                // 3 is skipped and stays NULL.
                const std::string Bytes = Text(30000 * static_cast<std::size_t>(Id % 3), 100 + Id);
                // The reference form of dynamic_cast throws std::bad_cast if BODY is not a BLOB
                // field.
                auto& Body = dynamic_cast<host::TBlobField&>(T->FieldByName("BODY"));
                Body.WriteBlob(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size());
            }
            T->Post();
        }
        T->Close();
    }
    {
        // Created but never opened or filled, so the copy must carry a table with zero rows.
        auto T = NewTable(Db.DatabaseName(), "EMPTY");
        AddAdv(*T, "K", dtString, 10).Required = true;
        AddIndex(*T, "PK", "K", host::ixPrimary | host::ixUnique);
        T->CreateTable();
    }
    Db.Close();
}

// A closed, encrypted source database "SRC" in Dir with the tables of FillSource.
host::TComponentPtr<TKVRDatabase> NewSource(const TScratchDir& Dir) {
    // Password and cipher are set before CreateDatabase, so the file is created encrypted with
    // them.
    host::TComponentPtr<TKVRDatabase> Db = NewDatabase("SourceDB", "SRC", Dir.File("SRC.kvr"));
    Db->SetPassword(OldPassword);
    Db->SetCipherID(OldCipher);
    Db->CreateDatabase();
    FillSource(*Db);
    return Db;
}

// A closed database "SMALL" in Dir with two small tables (A: 40 rows, B: 3 rows).
host::TComponentPtr<TKVRDatabase> NewSmallSource(const TScratchDir& Dir) {
    // No password or cipher is set, so these calls use the component's defaults.
    host::TComponentPtr<TKVRDatabase> Db = NewDatabase("SmallDB", "SMALL", Dir.File("SMALL.kvr"));
    Db->CreateDatabase();
    Db->Open();
    for (const auto& [Name, Rows] : std::vector<std::pair<std::string, int>>{{"A", 40}, {"B", 3}}) {
        auto T = NewTable("SMALL", Name);
        AddAdv(*T, "ID", dtInteger).Required = true;
        AddIndex(*T, "PK", "ID", host::ixPrimary | host::ixUnique);
        T->CreateTable();
        T->Open();
        for (int Id = 1; Id <= Rows; ++Id) {
            T->Append();
            T->FieldByName("ID").SetAsInteger(Id);
            T->Post();
        }
        T->Close();
    }
    Db->Close();
    return Db;
}

// One record as text: per field its name and value, "<null>" for NULL, a float's exact bits, a BLOB's bytes.
std::string RecordText(TKVRTable& T) {
    std::string Out;
    for (std::int32_t I = 0; I < T.FieldCount(); ++I) {
        host::TField& F = T.Fields()[I];
        Out += F.FieldName() + "=";
        if (F.IsNull()) {
            Out += "<null>";
        } else if (auto* Blob = dynamic_cast<host::TBlobField*>(&F)) {
            const std::vector<std::uint8_t> Bytes = Blob->ReadBlob();
            Out += std::string(Bytes.begin(), Bytes.end());
        } else if (F.DataType() == host::ftFloat) {
            const double V = F.GetAsFloat();
            std::uint64_t Bits;
            std::memcpy(&Bits, &V, sizeof Bits);
            Out += std::to_string(Bits);
        } else {
            Out += F.GetAsString();
        }
        Out += ";";
    }
    return Out;
}

// Every record of the open table in the order of index Index ("" for the default order).
std::vector<std::string> RecordsInOrder(TKVRTable& T, const std::string& Index) {
    // An empty name selects the default order. First then starts the walk in the order just
    // chosen.
    T.SetIndexName(Index);
    std::vector<std::string> Out;
    for (T.First(); !T.Eof(); T.Next()) Out.push_back(RecordText(T));
    return Out;
}

// Type and size are shown as numbers, and a NULL default, minimum or maximum is shown as "<null>",
// so an unset bound differs from a stored one.
std::string FieldDefText(const TKVRAdvFieldDef& D) {
    const auto V = [](const TKVRVariant& X) { return X.IsNull() ? std::string("<null>") : X.GetAsString(); };
    return D.Name + " type " + std::to_string(D.DataType) + " size " + std::to_string(D.Size) + " required " +
           std::to_string(D.Required) + " default " + V(D.DefaultValue) + " min " + V(D.MinValue) + " max " +
           V(D.MaxValue);
}

// MaxIndexedSizes is included, so a copy that changed the key sizes is caught as well.
std::string IndexDefText(const TKVRAdvIndexDef& D) {
    return D.Name + " (" + D.Fields + ") desc (" + D.DescFields + ") caseins (" + D.CaseInsFields + ") options " +
           std::to_string(D.Options) + " sizes (" + D.MaxIndexedSizes + ")";
}

// What a table holds, as the engine gives it: field definitions, index definitions, and the rows in the order
// of every index.
struct TTableImage {
    std::vector<std::string> Fields, Indexes;
    std::vector<std::vector<std::string>> RowsByIndex;
};

// Opens a fresh table component on the database by name. RowsByIndex[0] holds the default order,
// followed by one list per index in definition order. For PEOPLE that makes four lists: default,
// PK, BYNAME and BYAGE.
TTableImage ImageOf(const std::string& DatabaseName, const std::string& Table) {
    TTableImage Image;
    auto T = NewTable(DatabaseName, Table);
    T->Open();
    for (std::int32_t I = 0; I < T->AdvFieldDefs().Count(); ++I)
        Image.Fields.push_back(FieldDefText(T->AdvFieldDefs()[I]));
    for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I)
        Image.Indexes.push_back(IndexDefText(T->AdvIndexDefs()[I]));
    Image.RowsByIndex.push_back(RecordsInOrder(*T, ""));
    for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I)
        Image.RowsByIndex.push_back(RecordsInOrder(*T, T->AdvIndexDefs()[I].Name));
    T->Close();
    return Image;
}

// Every table of the open database DatabaseName, by name.
std::vector<std::pair<std::string, TTableImage>> ImagesOf(TKVRDatabase& Db) {
    std::vector<std::pair<std::string, TTableImage>> Out;
    for (const std::string& Name : TableNames(Db)) Out.emplace_back(Name, ImageOf(Db.DatabaseName(), Name));
    return Out;
}

// The table names of a closed database in the order CopyDatabase visits them.
std::vector<std::string> VisitOrder(TKVRDatabase& Db) {
    // Read from the closed database's table list before the copy. The tests compare progress
    // senders against this order.
    host::TStringList List;
    Db.GetTableNames(List);
    return std::vector<std::string>(List.begin(), List.end());
}

// What the events of one copy saw.
struct TEventTrace {
    int Before = 0, After = 0;
    const void* BeforeSender = nullptr;
    const void* AfterSender = nullptr;
    struct TReport {
        const host::TComponent* Sender;
        std::string Table;  // the sender's TableName when it is a table
        std::int32_t Percent;
    };
    std::vector<TReport> Reports;

    TKVRDatabaseNotifyEvent BeforeEvent() {
        // Each event captures this, so the trace must outlive the copy call and must not be moved
        // while the events are held.
        return [this](TKVRDatabase& S) {
            ++Before;
            BeforeSender = &S;
        };
    }
    TKVRDatabaseNotifyEvent AfterEvent() {
        return [this](TKVRDatabase& S) {
            ++After;
            AfterSender = &S;
        };
    }
    // Then, when given, sees the report just stored and the Continue flag, so it can stop the copy
    // or throw. A sender that is not a table, such as the database's own final report, is recorded
    // with an empty table name.
    TKVRProgressEvent Progress(std::function<void(const TReport&, bool&)> Then = nullptr) {
        return [this, Then](host::TComponent& S, std::int32_t Percent, bool& Continue) {
            const auto* T = dynamic_cast<const TKVRTable*>(&S);
            Reports.push_back({&S, T ? T->TableName() : std::string(), Percent});
            if (Then) Then(Reports.back(), Continue);
        };
    }
};

// The component is closed and has the settings it had before the copy.
void ExpectLeftAsItWas(const TKVRDatabase& Db, bool Exclusive, bool SilentMode, const std::string& Context) {
    // Checks that the Exclusive and SilentMode values a test set before the copy are still in
    // place, and that no handle remains.
    EXPECT_FALSE(Db.Connected()) << Context;
    EXPECT_EQ(Db.Handle(), nullptr) << Context;
    EXPECT_EQ(Db.Exclusive(), Exclusive) << Context;
    EXPECT_EQ(Db.SilentMode(), SilentMode) << Context;
}

// ---- a whole copy -----------------------------------------------------------------------------------------------

TEST(KVRDatabaseCopy, CopiesEveryTableIndexAndRowUnderTheNewFileSettings) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Src = NewSource(Dir);
    const std::string SourceFile = Src->DatabaseFileName();
    // A byte snapshot of the source, later compared to show that the copy never writes to it.
    const std::string SourceBytes = disktest::ReadAll(SourceFile);
    const std::string NewFile = Dir.File("COPY.kvr");

    // Pre-filled so the later check for "" shows that CopyDatabase clears the log.
    std::string Log = "left from before";
    TEventTrace Trace;
    // The arguments are: target file, log, repair mode off, new password "beta", cipher 5, page
    // size 8192, 4 pages per extent, 20 connections, then the before, progress and after events.
    // The checks after Open read these values back.
    const bool Done = Src->CopyDatabase(NewFile, Log, false, "beta", 5, 8192, 4, 20, Trace.BeforeEvent(),
                                        Trace.Progress(), Trace.AfterEvent());
    EXPECT_TRUE(Done) << Log;
    EXPECT_EQ(Log, "");
    ExpectLeftAsItWas(*Src, false, false, "after the copy");
    EXPECT_EQ(disktest::ReadAll(SourceFile), SourceBytes) << "the source file is not written";
    EXPECT_EQ(Trace.Before, 1);
    EXPECT_EQ(Trace.After, 1);
    EXPECT_EQ(Trace.BeforeSender, Src.get());
    EXPECT_EQ(Trace.AfterSender, Src.get());
    ASSERT_FALSE(Trace.Reports.empty());
    // The final report comes from the database itself with 100; the tables' reports come before
    // it.
    EXPECT_EQ(Trace.Reports.back().Sender, Src.get());
    EXPECT_EQ(Trace.Reports.back().Percent, 100);

    // The old password no longer opens the copy.
    host::TComponentPtr<TKVRDatabase> Copy = NewDatabase("CopyDB", "COPY", NewFile);
    Copy->SetSilentMode(true);
    Copy->SetPassword(OldPassword);
    // RaisedBy catches what Open throws and gives its kind, code and text.
    const TRaised R = RaisedBy([&] { Copy->Open(); });
    EXPECT_EQ(R.Code, errIncorrectPassword) << Describe(R);
    EXPECT_FALSE(Copy->Connected());

    // The new one does, and the file carries the new settings (the component's are the defaults until then).
    Copy->SetPassword("beta");
    // Before Open the component still holds its default of 4096. Only opening reads 8192 from the
    // copied file.
    ASSERT_EQ(Copy->PageSize(), 4096);
    Copy->Open();
    ASSERT_TRUE(Copy->Connected());
    EXPECT_EQ(Copy->PageSize(), 8192);
    EXPECT_EQ(Copy->PagesPerExtent(), 4);
    EXPECT_EQ(Copy->CipherID(), 5);
    EXPECT_EQ(Copy->MaxConnections(), 20);
    const auto Copied = ImagesOf(*Copy);
    Copy->Close();

    Src->Open();
    EXPECT_EQ(Src->PageSize(), 4096) << "the source keeps its own settings";
    EXPECT_EQ(Src->CipherID(), OldCipher);
    const auto Original = ImagesOf(*Src);
    Src->Close();

    // The tables come back in name order (DOCS, EMPTY, PEOPLE), and the copy is compared position
    // by position, so it must list them in the same order.
    ASSERT_EQ(Original.size(), 3u);
    ASSERT_EQ(Copied.size(), Original.size());
    for (std::size_t I = 0; I < Original.size(); ++I) {
        const auto& [Name, O] = Original[I];
        const auto& C = Copied[I].second;
        EXPECT_EQ(Copied[I].first, Name);
        EXPECT_EQ(C.Fields, O.Fields) << Name;
        EXPECT_EQ(C.Indexes, O.Indexes) << Name;
        ASSERT_EQ(C.RowsByIndex.size(), O.RowsByIndex.size()) << Name;
        for (std::size_t K = 0; K < O.RowsByIndex.size(); ++K)
            EXPECT_EQ(C.RowsByIndex[K], O.RowsByIndex[K]) << Name << " order " << K;
    }
    // The source tables are what FillSource made: the comparison above compared something.
    ASSERT_EQ(Original[0].first, "DOCS");
    ASSERT_EQ(Original[1].first, "EMPTY");
    ASSERT_EQ(Original[2].first, "PEOPLE");
    EXPECT_EQ(Original[0].second.RowsByIndex.at(0).size(), 5u);
    EXPECT_EQ(Original[1].second.RowsByIndex.at(0).size(), 0u);
    // PK, BYNAME and BYAGE.
    EXPECT_EQ(Original[2].second.Indexes.size(), 3u);
    EXPECT_EQ(Original[2].second.RowsByIndex.at(0).size(), 60u);
}

// ---- progress and stop ------------------------------------------------------------------------------------------

TEST(KVRDatabaseCopy, ProgressRisesThroughEachTablesShareToOneHundred) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Src = NewSmallSource(Dir);
    const std::vector<std::string> Order = VisitOrder(*Src);
    ASSERT_EQ(Order.size(), 2u);
    // With two tables, each table's share is 50 points.
    const auto N = static_cast<std::int32_t>(Order.size());
    std::string Log;
    TEventTrace Trace;
    EXPECT_TRUE(Src->CopyDatabase(Dir.File("COPY.kvr"), Log, false, "", 0, 4096, 8, 500, Trace.BeforeEvent(),
                                  Trace.Progress(), Trace.AfterEvent()))
        << Log;
    ASSERT_GE(Trace.Reports.size(), 3u);
    std::int32_t Last = 0;
    std::size_t LastTable = 0;
    // Every report except the last must come from a table; the last one belongs to the database.
    for (std::size_t K = 0; K + 1 < Trace.Reports.size(); ++K) {
        const TEventTrace::TReport& P = Trace.Reports[K];
        EXPECT_NE(P.Sender, Src.get()) << "report " << K;
        const auto It = std::find(Order.begin(), Order.end(), P.Table);
        ASSERT_NE(It, Order.end()) << "report " << K << " from '" << P.Table << "'";
        const auto I = static_cast<std::int32_t>(It - Order.begin());
        // The table position never goes back, so the tables are copied in list order, one after
        // another.
        EXPECT_GE(static_cast<std::size_t>(I), LastTable) << "tables in list order";
        LastTable = static_cast<std::size_t>(I);
        EXPECT_GE(P.Percent, I * 100 / N) << P.Table << " report " << K;
        EXPECT_LE(P.Percent, (I + 1) * 100 / N) << P.Table << " report " << K;
        EXPECT_GE(P.Percent, Last) << "report " << K;
        Last = P.Percent;
    }
    // Reaching position 1 shows the second table also reported.
    EXPECT_EQ(LastTable, Order.size() - 1) << "every table reported";
    EXPECT_EQ(Trace.Reports.back().Sender, Src.get());
    EXPECT_EQ(Trace.Reports.back().Percent, 100);
    EXPECT_EQ(Trace.Before, 1);
    EXPECT_EQ(Trace.After, 1);
}

TEST(KVRDatabaseCopy, AStopEndsTheCopyWithFalseAndNoFile) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Src = NewSmallSource(Dir);
    // Set so the check at the end shows that Exclusive is kept through a stopped copy.
    Src->SetExclusive(true);
    const std::string NewFile = Dir.File("COPY.kvr");
    std::string Log;
    TEventTrace Trace;
    const bool Done = Src->CopyDatabase(NewFile, Log, false, "", 0, 4096, 8, 500, Trace.BeforeEvent(),
                                        Trace.Progress([](const TEventTrace::TReport&, bool& Continue) {
                                            // Clearing Continue on the very first report stops the
                                            // copy at once.
                                            Continue = false;
                                        }),
                                        Trace.AfterEvent());
    EXPECT_FALSE(Done);
    EXPECT_EQ(Trace.Reports.size(), 1u) << "nothing reported after the stop";
    EXPECT_NE(Log.find("Terminated by User.\r\n"), std::string::npos) << Log;
    EXPECT_FALSE(Exists(NewFile));
    // No rollback journal for the new file is left behind either.
    EXPECT_FALSE(Exists(TKVRRollbackJournal::NameOf(NewFile)));
    EXPECT_EQ(Trace.Before, 1);
    EXPECT_EQ(Trace.After, 1);
    ExpectLeftAsItWas(*Src, true, false, "after the stop");
}

// ---- failures ---------------------------------------------------------------------------------------------------

TEST(KVRDatabaseCopy, TooLittleFreeSpaceOrNoneToReadIsRefusedBeforeAnyFileIsMade) {
    TScratchDir Dir;
    // Declared before any source is installed, so the reset happens even when an assertion fails.
    TDiskFreeSourceAtEnd G;
    host::TComponentPtr<TKVRDatabase> Src = NewSmallSource(Dir);
    Src->SetExclusive(true);
    Src->SetSilentMode(true);
    // The unnormalised "sub/.." path shows that the free-space query receives the target's folder
    // exactly as written.
    const std::string NewFile = Dir.File("sub/../COPY.kvr");
    // The needed space is the source file's size: Size - 1 free is refused, Size is accepted.
    const auto Size = static_cast<std::int64_t>(disktest::ReadAll(Src->DatabaseFileName()).size());
    ASSERT_GT(Size, 0);
    const std::string NoSpace =
        "There is not enough free space on drive to perform required operation with the database file. - Native "
        "error: 20303";
    struct TCase {
        const char* Name;
        std::int64_t Free;  // -1: the source fails
        std::int32_t Code;
    } Cases[] = {
        {"one byte short", Size - 1, errNotEnoughDiskSpace},
        {"nothing free", 0, errNotEnoughDiskSpace},
        {"free space unknown", -1, errCopyFreeSpaceUnknown},
        {"just enough", Size, 0},
    };
    // Makes "sub/.." resolvable for both the free-space query and the file creation.
    ASSERT_EQ(::mkdir(Dir.File("sub").c_str(), 0700), 0);
    for (const TCase& C : Cases) {
        std::string Asked;
        // Captures this iteration's case. For a negative Free it reports a failure with EIO as the
        // last error, which the expected text then shows.
        platform::SetDiskFreeSource([&](const std::string& Folder, std::int64_t& Free) {
            Asked = Folder;
            if (C.Free < 0) return platform::SetLastError(EIO);
            Free = C.Free;
            return true;
        });
        std::string Log = "before";
        TEventTrace Trace;
        bool Done = false;
        const TRaised R = RaisedBy([&] {
            Done = Src->CopyDatabase(NewFile, Log, false, "", 0, 4096, 8, 500, Trace.BeforeEvent(), Trace.Progress(),
                                     Trace.AfterEvent());
        });
        // Every case queries the free space, including the one that fails.
        EXPECT_EQ(Asked, Dir.File("sub/..")) << C.Name;
        EXPECT_EQ(R.Code, C.Code) << C.Name << ": " << Describe(R);
        if (C.Code == errNotEnoughDiskSpace) {
            EXPECT_EQ(R.Text, NoSpace) << C.Name;
        } else if (C.Code == errCopyFreeSpaceUnknown) {
            EXPECT_EQ(R.Text, NativeText("Cannot read the free space of the file system of '" + NewFile + "': " +
                                             platform::SysErrorMessage(EIO),
                                         C.Code))
                << C.Name;
        }
        // Only "just enough" creates the file. It is the last case, so the earlier cases all start
        // without COPY.kvr.
        EXPECT_EQ(Exists(NewFile), C.Code == 0) << C.Name;
        EXPECT_EQ(Done, C.Code == 0) << C.Name;
        // Even a refused copy fires the before and after events once each, but sends no progress.
        EXPECT_EQ(Trace.Before, 1) << C.Name;
        EXPECT_EQ(Trace.After, 1) << C.Name;
        EXPECT_EQ(Trace.Reports.empty(), C.Code != 0) << C.Name;
        ExpectLeftAsItWas(*Src, true, true, C.Name);
    }
}

TEST(KVRDatabaseCopy, AnUncreatableCopyIsReportedAndLeavesNoFile) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Src = NewSmallSource(Dir);
    const std::string SourceBytes = disktest::ReadAll(Src->DatabaseFileName());
    // A directory with a database-like name, so creating the file there fails.
    ASSERT_EQ(::mkdir(Dir.File("folder.kvr").c_str(), 0700), 0);
    struct TCase {
        const char* Name;
        std::string File;
    } Cases[] = {
        {"missing folder", Dir.File("missing/COPY.kvr")},
        {"a folder", Dir.File("folder.kvr")},
    };
    const std::string Prefix = "Create database error: '";
    for (const TCase& C : Cases) {
        for (const bool RepairMode : {false, true}) {
            const std::string Context = std::string(C.Name) + (RepairMode ? " (repair mode)" : "");
            std::string Log;
            TEventTrace Trace;
            bool Done = true;
            const TRaised R = RaisedBy([&] {
                Done = Src->CopyDatabase(C.File, Log, RepairMode, "", 0, 4096, 8, 500, Trace.BeforeEvent(),
                                         Trace.Progress(), Trace.AfterEvent());
            });
            // One log line: the text, then CR LF.
            EXPECT_EQ(Log.rfind(Prefix, 0), 0u) << Context << ": " << Log << Describe(R);
            ASSERT_GE(Log.size(), 2u) << Context;
            EXPECT_EQ(Log.substr(Log.size() - 3), "'\r\n") << Context;
            EXPECT_EQ(Log.find("\r\n"), Log.size() - 2) << Context;
            // Repair mode swallows the failure and returns false. Otherwise the error is raised
            // with the log line, minus its CR LF, as its text.
            if (RepairMode) {
                EXPECT_EQ(R.Kind, "none") << Context << ": " << Describe(R);
                EXPECT_FALSE(Done) << Context;
            } else {
                EXPECT_EQ(R.Code, errCopyDatabaseCreate) << Context << ": " << Describe(R);
                EXPECT_EQ(R.Text, NativeText(Log.substr(0, Log.size() - 2), errCopyDatabaseCreate)) << Context;
            }
            EXPECT_EQ(Trace.Before, 1) << Context;
            EXPECT_EQ(Trace.After, 1) << Context;
            EXPECT_TRUE(Trace.Reports.empty()) << Context;
            ExpectLeftAsItWas(*Src, false, false, Context);
        }
    }
    // The missing folder is not created by the failed attempt.
    EXPECT_FALSE(Exists(Dir.File("missing")));
    EXPECT_TRUE(std::filesystem::is_directory(Dir.File("folder.kvr"))) << "the folder is left alone";
    EXPECT_TRUE(std::filesystem::is_empty(Dir.File("folder.kvr")));
    EXPECT_EQ(disktest::ReadAll(Src->DatabaseFileName()), SourceBytes);
}

TEST(KVRDatabaseCopy, ATableThatCannotBeCopiedRaisesAndRemovesTheNewFile) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Src = NewSmallSource(Dir);
    Src->SetSilentMode(true);
    const std::vector<std::string> Order = VisitOrder(*Src);
    ASSERT_EQ(Order.size(), 2u);
    const std::string NewFile = Dir.File("COPY.kvr");
    // Every table's first report raises; the database's own last report does not.
    const auto Refuse = [](const TEventTrace::TReport& P, bool&) {
        if (!P.Table.empty()) throw std::runtime_error("no room for " + P.Table);
    };
    // The expected log line, spelt exactly as the engine writes it.
    const auto Line = [](const std::string& Table) {
        return "Problem occured while copying table '" + Table + "': 'no room for " + Table + "'";
    };

    std::string Log;
    TEventTrace Trace;
    const TRaised R = RaisedBy([&] {
        Src->CopyDatabase(NewFile, Log, false, "", 0, 4096, 8, 500, Trace.BeforeEvent(), Trace.Progress(Refuse),
                          Trace.AfterEvent());
    });
    EXPECT_EQ(R.Code, errDatabaseTableCopy) << Describe(R);
    // Outside repair mode the first table's failure ends the copy, so only Order[0] appears.
    EXPECT_EQ(R.Text, NativeText(Line(Order[0]), errDatabaseTableCopy));
    EXPECT_EQ(Log, Line(Order[0]) + "\r\n");
    // The partly written copy and its journal are removed.
    EXPECT_FALSE(Exists(NewFile));
    EXPECT_FALSE(Exists(TKVRRollbackJournal::NameOf(NewFile)));
    EXPECT_EQ(Trace.Before, 1);
    EXPECT_EQ(Trace.After, 1);
    ExpectLeftAsItWas(*Src, false, true, "after the failed table");

    // In repair mode each such table is logged and the copy goes on to its end, keeping the file.
    Log.clear();
    TEventTrace Repair;
    bool Done = false;
    const TRaised RR = RaisedBy([&] {
        Done = Src->CopyDatabase(NewFile, Log, true, "", 0, 4096, 8, 500, Repair.BeforeEvent(),
                                 Repair.Progress(Refuse), Repair.AfterEvent());
    });
    EXPECT_EQ(RR.Kind, "none") << Describe(RR);
    EXPECT_TRUE(Done);
    EXPECT_EQ(Log, Line(Order[0]) + "\r\n" + Line(Order[1]) + "\r\n");
    EXPECT_TRUE(Exists(NewFile));
    EXPECT_EQ(Repair.Reports.back().Percent, 100);
    ExpectLeftAsItWas(*Src, false, true, "after the repair-mode copy");
}

TEST(KVRDatabaseCopy, ACopyOntoItsOwnFileIsRefusedAndTheFileKept) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Src = NewSmallSource(Dir);
    const std::string File = Src->DatabaseFileName();
    const std::string SourceBytes = disktest::ReadAll(File);
    // A hard link gives the same file a second name.
    ASSERT_EQ(::link(File.c_str(), Dir.File("LINK.kvr").c_str()), 0);
    // The file is recognised by its identity, whatever the spelling, in repair mode too.
    for (const std::string& Name : {File, Dir.Path() + "/./SMALL.kvr", Dir.File("LINK.kvr")}) {
        for (const bool RepairMode : {false, true}) {
            const std::string Context = Name + (RepairMode ? " (repair mode)" : "");
            std::string Log;
            bool Done = true;
            const TRaised R =
                RaisedBy([&] { Done = Src->CopyDatabase(Name, Log, RepairMode, "other", 2, 4096, 8, 500); });
            EXPECT_EQ(R.Code, errCopyDatabaseIntoItself) << Context << ": " << Describe(R);
            EXPECT_EQ(R.Text, NativeText("Cannot copy database file '" + Name + "' into itself",
                                         errCopyDatabaseIntoItself))
                << Context;
            // Done keeps its initial true because the call raised before returning.
            EXPECT_TRUE(Done) << Context << ": no result was given";
            EXPECT_EQ(Log, "") << Context;
            ASSERT_TRUE(Exists(File)) << Context;
            EXPECT_EQ(disktest::ReadAll(File), SourceBytes) << Context;
            ExpectLeftAsItWas(*Src, false, false, Context);
        }
    }
    // Both tables are still in the source after all six refused attempts.
    Src->Open();
    EXPECT_EQ(TableNames(*Src), (TNames{"A", "B"}));
    Src->Close();
}

TEST(KVRDatabaseCopy, AnOpenDatabaseIsNotCopied) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Src = NewSmallSource(Dir);
    Src->Open();
    const std::string NewFile = Dir.File("COPY.kvr");
    std::string Log;
    TEventTrace Trace;
    const TRaised R = RaisedBy([&] {
        Src->CopyDatabase(NewFile, Log, false, "", 0, 4096, 8, 500, Trace.BeforeEvent(), Trace.Progress(),
                          Trace.AfterEvent());
    });
    // The open database is refused before anything else, so unlike the other failures, no events
    // fire.
    EXPECT_EQ(R.Kind, "EDatabaseError") << Describe(R);
    // The message is prefixed with the component's name.
    EXPECT_EQ(R.Text, "SmallDB: Cannot perform this operation on an open database");
    EXPECT_TRUE(Src->Connected());
    EXPECT_FALSE(Exists(NewFile));
    EXPECT_EQ(Trace.Before, 0);
    EXPECT_EQ(Trace.After, 0);
    Src->Close();
}

}  // namespace
