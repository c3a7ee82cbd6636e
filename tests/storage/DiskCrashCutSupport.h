#pragma once
// The crash trials of disk database files, for the storage tests and the tests of the components above
// them: a base file of two tables (T of BaseRows rows with notes of none, a few or several pages' bytes, E
// of twenty rows), the further commits of the trials (TCut, Cuts()), and a run of one of them with a crash
// planned at its k-th write (RunCut). The file of an encrypted database takes its password throughout.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/foundation/KVRSecurity.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace crashcuttest {

using disktabletest::AddField;
using disktabletest::AddIndex;
using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;
using disktest::CodeOf;
using disktest::ReadAll;
using disktest::WriteAll;

inline constexpr std::int64_t PagesOffset = 380;  // page P of a 4096-byte-page file starts at 380 + P * 4096
inline constexpr std::int64_t PageBytes = 4096;
inline constexpr std::int64_t StateOffset = 42;   // the header's State byte
inline constexpr const char* TableName = "T";

// Creates the tables below (an integer key with its primary index, a name and a BLOB note) and opens a
// cursor on it.
inline TDiskCursor& CreateTable(TDiskWorld& W, std::string_view Name = TableName) {
    TKVRFieldDefs F;
    const std::tuple<const char*, TKVRDataType, std::int32_t> Columns[] = {
        {"ID", dtInteger, 0}, {"NAME", dtString, 40}, {"NOTE", dtMemo, 0}};
    for (const auto& [Field, Type, Size] : Columns) AddField(F, Field, Type, Size);
    TKVRIndexDefs X;
    AddIndex(X, "PK", {"ID"}, true, true);
    return W.Create(Name, F, X);
}

// The NAME of row Id.
inline std::string NameOf(std::int64_t Id) { return "row " + std::to_string(Id); }

// Inserts row Id (its NAME unless given, its note when not empty).
inline bool Insert(TDiskCursor& C, std::int64_t Id, std::string_view Note = {}, std::string_view Name = {}) {
    C.Clear();
    C.SetInt("ID", Id);
    C.SetText("NAME", Name.empty() ? NameOf(Id) : std::string(Name));
    if (!Note.empty()) C.WriteBlob("NOTE", Note);
    return C.InsertRow();
}

// Every row in storage order: ID -> NAME.
inline std::map<std::int64_t, std::string> Rows(TDiskCursor& C) {
    std::map<std::int64_t, std::string> Found;
    C.Rewind();
    while (C.Step()) Found[C.Int("ID")] = C.Text("NAME");
    return Found;
}

// Empties table Name through a cursor of its own, as a dataset does.
inline void EmptyTable(TKVRDatabaseData& Database, TKVRBaseSession& Session,
                       std::string_view Name = TableName) {
    TDiskCursor Emptier(Name, &Session);
    TKVRTableData& T = Database.GetTableData(Emptier);
    try {
        T.EmptyTable(&Emptier);
    } catch (...) {
        static_cast<TKVRDiskTableData&>(T).FreeIfNoCursors();
        throw;
    }
    static_cast<TKVRDiskTableData&>(T).FreeIfNoCursors();
}

// Opens a cursor on a table of the world, in repair mode when asked.
inline TDiskCursor& OpenTable(TDiskWorld& W, std::string_view Name, bool Repair) {
    W.Cursors.push_back(std::make_unique<TDiskCursor>(Name, &W.Session));
    W.Cursors.back()->RepairMode = Repair;
    try {
        W.Cursors.back()->Open(*W.Database);
    } catch (...) {
        W.Cursors.pop_back();
        throw;
    }
    return *W.Cursors.back();
}

// The note of base row Id: none, a short value or one over several pages.
inline std::string NoteOf(std::int64_t Id) {
    if (Id % 3 != 0) return {};
    return std::string(std::size_t(Id % 45 == 0 ? 9000 + Id : 10 + Id % 200), char('a' + Id % 26));
}

struct TRow {
    std::string Name, Note;
    bool operator==(const TRow&) const = default;
};

// Every row in storage order; a note that cannot be read is "error N", N its code.
inline std::map<std::int64_t, TRow> RowsWithNotes(TDiskCursor& C) {
    std::map<std::int64_t, TRow> Found;
    C.Rewind();
    while (C.Step()) {
        TRow& Row = Found[C.Int("ID")];
        Row.Name = C.Text("NAME");
        if (const std::int32_t Code = CodeOf([&] { Row.Note = C.ReadBlob("NOTE"); }))
            Row.Note = "error " + std::to_string(Code);
    }
    return Found;
}

// The base file of the crash trials: table T of BaseRows rows committed in six transactions, and table E
// of twenty rows; answers its bytes.
inline constexpr std::int64_t BaseRows = 300;

inline std::string MakeCrashBase(const std::string& Name, const TKVRPassword& Password = TKVRPassword()) {
    {
        TDiskWorld W(Name, true, false, Password);
        TDiskCursor& T = CreateTable(W);
        for (std::int64_t Id = 1; Id <= BaseRows; ++Id) {
            if (Id % 50 == 1) W.Session.StartTransaction();
            EXPECT_TRUE(Insert(T, Id, NoteOf(Id)));
            if (Id % 50 == 0) W.Session.Commit(false);
        }
        TDiskCursor& E = CreateTable(W, "E");
        for (std::int64_t Id = 1; Id <= 20; ++Id) EXPECT_TRUE(Insert(E, Id));
    }
    return ReadAll(Name);
}

// One further commit of the trials; Touched is the row of T it changes (0 for none).
struct TCut {
    const char* What;
    std::int64_t Touched;
    std::function<void(TDiskWorld&, TDiskCursor&)> Prepare;  // reads only
    std::function<void(TDiskWorld&, TDiskCursor&)> Commit;
    // Whether a file left behind holds the commit's effect (for a commit that was not cut, it must).
    std::function<bool(TDiskWorld&, const std::map<std::int64_t, TRow>&)> Done;
};

inline constexpr std::int64_t UpdatedRow = 45, DeletedRow = 90, NewRow = 1000;
inline const std::string NewNote(9500, 'n');

// Stands C on record Id with its edit buffers filled.
inline void StandOn(TDiskCursor& C, std::int64_t Id) {
    C.Rewind();
    while (C.Step())
        if (C.Int("ID") == Id) break;
    ASSERT_EQ(C.Int("ID"), Id);
    ASSERT_TRUE(C.ReadRow(C.RecordID));
}

inline std::vector<TCut> Cuts() {
    const auto Nothing = [](TDiskWorld&, TDiskCursor&) {};
    return {
        {"insert", NewRow, Nothing, [](TDiskWorld&, TDiskCursor& C) { Insert(C, NewRow); },
         [](TDiskWorld&, const std::map<std::int64_t, TRow>& R) { return R.count(NewRow) == 1; }},
        {"update", UpdatedRow, [](TDiskWorld&, TDiskCursor& C) { StandOn(C, UpdatedRow); },
         [](TDiskWorld&, TDiskCursor& C) {
             C.SetText("NAME", "changed");
             C.WriteBlob("NOTE", NewNote);
             C.PostRow();
         },
         [](TDiskWorld&, const std::map<std::int64_t, TRow>& R) {
             return R.count(UpdatedRow) == 1 && R.at(UpdatedRow) == TRow{"changed", NewNote};
         }},
        {"delete", DeletedRow, [](TDiskWorld&, TDiskCursor& C) { StandOn(C, DeletedRow); },
         [](TDiskWorld&, TDiskCursor& C) { C.Table().DeleteRecord(C); },
         [](TDiskWorld&, const std::map<std::int64_t, TRow>& R) { return R.count(DeletedRow) == 0; }},
        {"BLOB insert", NewRow, Nothing, [](TDiskWorld&, TDiskCursor& C) { Insert(C, NewRow, NewNote); },
         [](TDiskWorld&, const std::map<std::int64_t, TRow>& R) {
             return R.count(NewRow) == 1 && R.at(NewRow).Note == NewNote;
         }},
        {"CreateTable", 0, Nothing, [](TDiskWorld& W, TDiskCursor&) { CreateTable(W, "U"); },
         [](TDiskWorld& W, const std::map<std::int64_t, TRow>&) { return W.Database->TableExists("U"); }},
        {"EmptyTable", 0, Nothing, [](TDiskWorld& W, TDiskCursor&) { EmptyTable(*W.Database, W.Session, "E"); },
         [](TDiskWorld& W, const std::map<std::int64_t, TRow>&) {
             return Rows(OpenTable(W, "E", true)).empty();
         }},
    };
}

// Writes Base to Name, opens it single-user and makes Cut's commit with a crash planned at its K-th write
// (Torn: that write stops at a 4 KB boundary of the file); a crashed handle is abandoned (nothing more
// reaches the file). Answers whether the crash happened.
inline bool RunCut(const std::string& Name, const std::string& Base, const TCut& Cut, std::int64_t K,
                   bool Torn = false, const TKVRPassword& Password = TKVRPassword()) {
    WriteAll(Name, Base);
    bool Crashed = false;
    {
        TDiskWorld W(Name, false, false, Password);
        TDiskCursor& C = W.Open(TableName);
        Cut.Prepare(W, C);
        platform::TFaultPlan Plan;
        (Torn ? Plan.TornWriteAt : Plan.CrashWriteAt) = K;
        platform::SetFaultPlan(Plan);
        const std::int32_t Code = CodeOf([&] { Cut.Commit(W, C); });
        Crashed = platform::FaultCrashed();
        if (!Crashed) {
            EXPECT_EQ(Code, 0);
            platform::ClearFaultPlan();
        }
    }
    platform::ClearFaultPlan();
    return Crashed;
}

}  // namespace crashcuttest
