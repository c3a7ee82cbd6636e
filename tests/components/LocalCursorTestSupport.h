#pragma once
// Helpers of the local engine tests: the engine started for the whole test program, sessions connected to
// a database by name, and a cursor that holds its record buffers and drives inserts, edits, deletes and
// BLOB fields the way the dataset component does.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRVariant.h"
#include "host/HostErrors.h"
#include "host/HostHeadless.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace localtest {

// A scratch folder removed with everything under it.
class TScratchDir {
public:
    TScratchDir() {
        char Dir[] = "/tmp/kvrtestXXXXXX";
        FPath = ::mkdtemp(Dir);
    }
    ~TScratchDir() {
        std::error_code E;
        std::filesystem::remove_all(FPath, E);
    }
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    const std::string& Path() const { return FPath; }
    std::string File(std::string_view Name) const { return FPath + "/" + std::string(Name); }

private:
    std::string FPath;
};

// What a call raised: the class, the whole text and the native code.
struct TRaised {
    std::string Kind;
    std::string Text;
    std::int32_t Code = 0;
};

inline TRaised RaisedBy(const std::function<void()>& Fn) {
    try {
        Fn();
    } catch (const EKVRException& E) {
        return {"EKVRException", E.what(), E.NativeError()};
    } catch (const host::EDatabaseError& E) {
        return {"EDatabaseError", E.what(), 0};
    } catch (const std::exception& E) {
        return {"other", E.what(), 0};
    }
    return {"none", "", 0};
}

inline std::string Describe(const TRaised& R) {
    return R.Kind + " " + std::to_string(R.Code) + " \"" + R.Text + "\"";
}

using disktest::CodeOf;
using disktest::TempDir;
using recordtabletest::AddField;
using recordtabletest::AddIndex;

// Starts the component unit (and with it the local engine) once for the test program, with the headless
// forms backend in force, and shuts it down at the program's end.
class TLocalEngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        FHeadless = std::make_unique<host::TScopedHeadless>();
        InitializeKVRMain();
    }
    void TearDown() override {
        FinalizeKVRMain();
        FHeadless.reset();
    }

private:
    std::unique_ptr<host::TScopedHeadless> FHeadless;
};

struct TConnectOptions {
    bool MultiUser = false;
    std::string SessionName;       // multi-user sessions
    TKVRPassword Password;
    bool ReadOnly = false;
    bool Exclusive = false;
};

// A session on DatabaseName ("MEMORY", "TEMP" or a name of a disk database whose file is FileName), not
// connected yet.
inline std::unique_ptr<TKVRLocalSession> NewSession(std::string_view DatabaseName, std::string_view FileName = "",
                                                    const TConnectOptions& Options = TConnectOptions()) {
    auto S = std::make_unique<TKVRLocalSession>();
    S->DatabaseName = std::string(DatabaseName);
    S->DatabaseFileName = std::string(FileName);
    S->MultiUser = Options.MultiUser;
    S->SessionName = Options.SessionName;
    S->ReadOnly = Options.ReadOnly;
    S->Exclusive = Options.Exclusive;
    S->PasswordRecord() = Options.Password;
    return S;
}

// NewSession, connected.
inline std::unique_ptr<TKVRLocalSession> Connect(std::string_view DatabaseName, std::string_view FileName = "",
                                                 const TConnectOptions& Options = TConnectOptions()) {
    std::unique_ptr<TKVRLocalSession> S = NewSession(DatabaseName, FileName, Options);
    S->SetConnected(true);
    return S;
}

// Makes the disk database file FileName through a session of its own.
inline void CreateDatabaseFile(const std::string& FileName, const TKVRPassword& Password = TKVRPassword(),
                               std::int32_t PageSize = 4096, std::int32_t PagesPerExtent = 8) {
    TKVRLocalSession S;
    S.DatabaseName = "DB";
    S.DatabaseFileName = FileName;
    S.PasswordRecord() = Password;
    S.PageSize = PageSize;
    S.PagesPerExtent = PagesPerExtent;
    S.CreateDatabase();
}

// A local cursor on one table that owns its current and old record buffers.
class TTestCursor : public TKVRLocalCursor {
public:
    TTestCursor(TKVRBaseSession& ASession, std::string_view Table) {
        Session = &ASession;
        TableName = std::string(Table);
    }
    ~TTestCursor() override {
        try {
            Close();
        } catch (...) {
        }
    }

    // Opens the table (made from the definitions in DesignMode on MEMORY and TEMP) and sizes the buffers.
    void Open(const TKVRFieldDefs& Fields = TKVRFieldDefs(), const TKVRIndexDefs& Indexes = TKVRIndexDefs(),
              const TKVRConstraintDefs& Constraints = TKVRConstraintDefs()) {
        OpenTable(Fields, Indexes, Constraints);
        InitFieldDefs();
        CurrentRecord = AllocRecordBuffer();
        OldRecord = AllocRecordBuffer();
    }
    void Close() {
        FreeBlobStreams(false);
        FreeRecordBuffer(CurrentRecord);
        FreeRecordBuffer(OldRecord);
        CloseTable();
    }

    // ---- fields of CurrentRecord, by name ----
    std::int32_t FieldNo(std::string_view Name) const {
        const std::int32_t No = ProjectedFieldDefs.IndexOfName(Name);
        if (No < 0) throw std::logic_error("no field " + std::string(Name));
        return No;
    }
    void Set(std::string_view Name, const TKVRVariant& Value) { SetFieldValue(Value, FieldNo(Name), false); }
    void SetInt(std::string_view Name, std::int64_t Value) {
        TKVRVariant V;
        V.SetAsLargeInt(Value);
        Set(Name, V);
    }
    void SetText(std::string_view Name, std::string_view Value) {
        TKVRVariant V;
        V.SetAsString(Value);
        Set(Name, V);
    }
    void SetFloat(std::string_view Name, double Value) {
        TKVRVariant V;
        V.SetAsDouble(Value);
        Set(Name, V);
    }
    void SetNull(std::string_view Name) { Set(Name, TKVRVariant()); }
    TKVRVariant Get(std::string_view Name) const {
        TKVRVariant V;
        GetFieldValue(V, FieldNo(Name), false);
        return V;
    }
    bool IsNull(std::string_view Name) const { return Get(Name).IsNull(); }
    std::int64_t Int(std::string_view Name) const { return Get(Name).GetAsLargeInt(); }
    std::string Text(std::string_view Name) const { return Get(Name).GetAsString(); }

    // ---- moves ----
    bool Next() { return GetRecord(grmNext) == grrOK; }
    bool Prior() { return GetRecord(grmPrior) == grrOK; }
    // Every record from the first forward (the last backward) in the cursor's order: Reader's results.
    template <typename T>
    std::vector<T> Walk(const std::function<T(TTestCursor&)>& Reader, bool Forward = true) {
        std::vector<T> Rows;
        if (Forward)
            First();
        else
            Last();
        while (Forward ? Next() : Prior()) Rows.push_back(Reader(*this));
        return Rows;
    }
    // The record whose bookmark is in CurrentRecord, read again.
    bool Reread() {
        RecordID = TKVRRecordID::Load(CurrentRecord + BookmarkOffset);
        BOF = 0;
        EOF_ = 0;
        return GetRecord(grmCurrent) == grrOK;
    }

    // ---- record operations as the dataset drives them; each returns LastErrorCode ----
    // A new record (defaults applied), filled by Fill, posted.
    std::int32_t InsertRow(const std::function<void(TTestCursor&)>& Fill) {
        BeginInsert();
        Fill(*this);
        Post(true);
        return LastErrorCode;
    }
    void BeginInsert() {
        Insert();
        InitRecord(CurrentRecord, true);
    }
    // Edit of the current record; on success OldRecord is the record as the edit found it.
    std::int32_t BeginEdit() {
        Edit();
        if (LastErrorCode == 0) std::memcpy(OldRecord, CurrentRecord, std::size_t(RecordSize));
        return LastErrorCode;
    }
    std::int32_t EditRow(const std::function<void(TTestCursor&)>& Change) {
        if (BeginEdit() != 0) return LastErrorCode;
        Change(*this);
        Post(false);
        return LastErrorCode;
    }
    std::int32_t DeleteRow() {
        Delete();
        return LastErrorCode;
    }

    // ---- BLOB fields through streams, as the dataset's BLOB stream does ----
    // Replaces the field's value in CurrentRecord (IsInsert: the record is new); no bytes make it NULL.
    void WriteBlob(std::string_view Name, std::string_view Bytes, bool IsInsert) {
        const std::int32_t No = FieldNo(Name);
        TKVRLocalBLOBStream* S = OpenBlob(IsInsert, !IsInsert, No, bomWrite, false);
        if (!S) throw std::logic_error("OpenBlob refused");
        // A writer that writes nothing changes nothing: emptying it is the change.
        if (Bytes.empty())
            S->SetSize(0);
        else
            WriteBufferToStream(Bytes.data(), std::int32_t(Bytes.size()), *S, 1);
        CloseBlob(No);
    }
    // The field's plain bytes in CurrentRecord, read as a browsing dataset reads them; "" for NULL.
    std::string ReadBlob(std::string_view Name) {
        const std::int32_t No = FieldNo(Name);
        TKVRLocalBLOBStream* S = OpenBlob(false, false, No, bomRead, true);
        if (!S) throw std::logic_error("OpenBlob refused");
        std::string Bytes(std::size_t(S->GetSize()), '\0');
        if (!Bytes.empty()) ReadBufferFromStream(Bytes.data(), std::int32_t(Bytes.size()), *S, 1);
        CloseBlob(No);
        return Bytes;
    }
};

// Definitions for CreateTable, built by name.
struct TTableDefs {
    TKVRFieldDefs Fields;
    TKVRIndexDefs Indexes;
    TKVRConstraintDefs Constraints;
};

// Creates Table through a cursor of Session from Defs.
inline void CreateTable(TKVRBaseSession& Session, std::string_view Table, const TTableDefs& Defs) {
    TTestCursor C(Session, Table);
    C.CreateTable(Defs.Fields, Defs.Indexes, Defs.Constraints);
}

// Bytes of N characters that differ from position to position and from Seed to Seed.
inline std::string Pattern(std::size_t N, std::uint32_t Seed) {
    std::string S(N, '\0');
    std::uint32_t X = Seed * 2654435761u + 1;
    for (std::size_t i = 0; i < N; ++i) {
        X = X * 1103515245u + 12345u;
        S[i] = char('a' + (X >> 16) % 26);
    }
    return S;
}

// Keyed rows: ID with the primary index PK, NAME "N" + ID.
inline void KeyedRowDefs(TTableDefs& D) {
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "NAME", dtString, 20);
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
}

inline void AddKeyedRows(TKVRBaseSession& S, std::string_view Table, const std::vector<std::int64_t>& Ids) {
    TTestCursor C(S, Table);
    C.Open();
    for (const std::int64_t Id : Ids)
        ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
            X.SetInt("ID", Id);
            X.SetText("NAME", "N" + std::to_string(Id));
        }), 0) << C.LastErrorText;
}

// Table made with KeyedRowDefs, holding Ids.
inline void MakeKeyedRows(TKVRBaseSession& S, std::string_view Table, const std::vector<std::int64_t>& Ids) {
    TTableDefs D;
    KeyedRowDefs(D);
    CreateTable(S, Table, D);
    AddKeyedRows(S, Table, Ids);
}

// The IDs of Table in key order, each NAME checked against its ID.
inline std::vector<std::int64_t> KeyedRowIds(TKVRBaseSession& S, std::string_view Table) {
    TTestCursor C(S, Table);
    C.Open();
    C.SetIndexName("PK");
    return C.Walk<std::int64_t>([](TTestCursor& X) {
        EXPECT_EQ(X.Text("NAME"), "N" + std::to_string(X.Int("ID")));
        return X.Int("ID");
    });
}

}  // namespace localtest
