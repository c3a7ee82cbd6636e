// The table component's behaviour: creating a table from definitions that are validated first, the
// transaction guards of the structural operations, Exists without a bound database, index choice by name
// and by field list, key edits, the operations that need a cursor, and the operations on a closed table
// that open a cursor of their own. Master-detail ranges are in TestKVRTableMasterDetail.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/components/TableTestSupport.h"

namespace {

using namespace datasettest;

// Checks only kind and text. Describe(R) prints the whole raised error when the kind differs, and
// Context labels the failing case.
void ExpectDatabaseError(const TRaised& R, const std::string& Text, const std::string& Context) {
    EXPECT_EQ(R.Kind, "EDatabaseError") << Context << ": " << Describe(R);
    EXPECT_EQ(R.Text, Text) << Context;
}

// PEOPLE: ID (primary index PK), NAME text(20) with the index BYNAME; rows (Id, "n" + Id).
void CreatePeople(TKVRTable& T, const std::vector<int>& Ids) {
    // Clearing earlier definitions lets the same component be reused.
    T.FieldDefs().Clear();
    T.IndexDefs().Clear();
    T.FieldDefs().Add("ID", host::ftInteger, 0, true);
    T.FieldDefs().Add("NAME", host::ftString, 20);
    T.IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
    T.IndexDefs().Add("BYNAME", "NAME", 0);
    // The rows are appended through the open component in the order given, so {3, 1, 2} is also
    // the natural order later reads see. The table ends closed.
    T.CreateTable();
    T.Open();
    for (const int Id : Ids) {
        T.Append();
        T.FieldByName("ID").SetAsInteger(Id);
        T.FieldByName("NAME").SetAsString("n" + std::to_string(Id));
        T.Post();
    }
    T.Close();
}

// Reads the ID column of the open table in its current index order.
std::vector<int> Ids(TKVRTable& T) { return ColumnOf(T, "ID"); }

// The IDs of a closed table, read by opening it (closed again afterwards).
std::vector<int> IdsOfClosed(TKVRTable& T) {
    // Opening and closing around the read lets callers use it while the table is normally closed,
    // inside transactions or before taking it exclusively.
    T.Open();
    std::vector<int> Out = Ids(T);
    T.Close();
    return Out;
}

// ---- validation ------------------------------------------------------------------------------------------------

TEST(KVRTableCreate, InvalidDefinitionsAreRefusedWithTheirCodeAndTextAndNoTableIsMade) {
    TMemoryTableAtEnd AtEnd{"VT"};
    struct TCase {
        const char* Label;
        std::function<void(TKVRTable&)> Define;
        std::int32_t Code;
        std::string Message;
    };
    // Size errors append the field name, the type name and the size in brackets to this prefix, as
    // in "S STRING(0)".
    const std::string Cannot = "Cannot create table 'VT' with field: ";
    const std::string BadMode = "Invalid BlobCompressionMode (must be in 1..9 range) for blob field 'B'. Cannot create table 'VT'";
    // Builds an ID field and a blob B compressed by Algorithm at level Mode. Only compressed blobs
    // have their mode checked (see the next test).
    const auto Blob = [](TKVRCompressionAlgorithm Algorithm, std::uint8_t Mode) {
        return [=](TKVRTable& T) {
            AddAdv(T, "ID", dtInteger);
            TKVRAdvFieldDef& B = AddAdv(T, "B", dtBlob);
            B.BlobCompressionAlgorithm = Algorithm;
            B.BlobCompressionMode = Mode;
        };
    };
    const std::vector<TCase> Cases = {
        {"advanced def without a name (2nd)",
         [](TKVRTable& T) {
             AddAdv(T, "ID", dtInteger);
             AddAdv(T, "", dtInteger);
         },
         errTblFieldNameMissing, "Missing field name. FieldNo=2, table 'VT'"},
        {"advanced def without a name (1st)", [](TKVRTable& T) { AddAdv(T, "", dtString, 10); },
         errTblFieldNameMissing, "Missing field name. FieldNo=1, table 'VT'"},
        {"string size 0", [](TKVRTable& T) { AddAdv(T, "S", dtString, 0); }, errTblFieldSizeInvalid,
         Cannot + "S STRING(0)"},
        {"char size 0", [](TKVRTable& T) { AddAdv(T, "C", dtChar, 0); }, errTblFieldSizeInvalid, Cannot + "C CHAR(0)"},
        {"wide string size 0", [](TKVRTable& T) { AddAdv(T, "W", dtWideString, 0); }, errTblFieldSizeInvalid,
         Cannot + "W WIDESTRING(0)"},
        {"bytes size 0", [](TKVRTable& T) { AddAdv(T, "X", dtBytes, 0); }, errTblFieldSizeInvalid,
         Cannot + "X BYTES(0)"},
        {"var-bytes size 0", [](TKVRTable& T) { AddAdv(T, "V", dtVarBytes, 0); }, errTblFieldSizeInvalid,
         Cannot + "V VARBYTES(0)"},
        {"host string def size 0", [](TKVRTable& T) { T.FieldDefs().Add("HS", host::ftString, 0); },
         errTblFieldSizeInvalid, Cannot + "HS STRING(0)"},
        {"host bytes def size 0", [](TKVRTable& T) { T.FieldDefs().Add("HB", host::ftBytes, 0); },
         errTblFieldSizeInvalid, Cannot + "HB BYTES(0)"},
        {"BLOB compressed, mode 0", Blob(cmpZLIB, 0), errTblBlobCompressionMode, BadMode},
        {"BLOB compressed, mode 10", Blob(cmpZLIB, 10), errTblBlobCompressionMode, BadMode},
        {"BLOB compressed, mode 255", Blob(cmpBZIP, 255), errTblBlobCompressionMode, BadMode},
    };
    for (const TCase& C : Cases) {
        // A fresh component for each case keeps one case's definitions out of the next.
        host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "VT");
        C.Define(*T);
        // After the refusal, no table exists and the component holds no database.
        ExpectNative(RaisedBy([&] { T->CreateTable(); }), C.Code, C.Message, C.Label);
        EXPECT_FALSE(T->Exists()) << C.Label;
        EXPECT_EQ(T->Database(), nullptr) << C.Label;
    }
}

TEST(KVRTableCreate, BlobCompressionModesInRangeOrWithoutAlgorithmAreAccepted) {
    TMemoryTableAtEnd AtEnd{"VB"};
    // Modes 1 and 9 are the ends of the accepted range. With cmpNone any mode passes, even 0 or
    // 200.
    const std::pair<TKVRCompressionAlgorithm, std::uint8_t> Cases[] = {{cmpZLIB, 1}, {cmpZLIB, 9}, {cmpNone, 0},
                                                                       {cmpNone, 200}};
    for (const auto& [Algorithm, Mode] : Cases) {
        host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "VB");
        AddAdv(*T, "ID", dtInteger);
        TKVRAdvFieldDef& B = AddAdv(*T, "B", dtBlob);
        B.BlobCompressionAlgorithm = Algorithm;
        B.BlobCompressionMode = Mode;
        // CreateTable is expected to succeed on every round, even though the previous round
        // already made VB.
        EXPECT_NO_THROW(T->CreateTable()) << int(Algorithm) << "/" << int(Mode);
        EXPECT_TRUE(T->Exists());
    }
}

TEST(KVRTableCreate, AGuidFieldHasSize38WhateverItsDefinitionSays) {
    TMemoryTableAtEnd AtEnd{"GT"};
    // Advanced definitions (of size 38, 0 and 12) and host definitions (size 0) alike.
    for (const bool Advanced : {true, false}) {
        host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "GT");
        if (Advanced) {
            AddAdv(*T, "G38", dtGuid, 38);
            AddAdv(*T, "G0", dtGuid, 0);
            AddAdv(*T, "G12", dtGuid, 12);
        } else {
            T->FieldDefs().Add("G38", host::ftGuid, 38);
            T->FieldDefs().Add("G0", host::ftGuid, 0);
            T->FieldDefs().Add("G12", host::ftGuid, 12);
        }
        ASSERT_NO_THROW(T->CreateTable()) << Advanced;
        // Size 38 shows in both definition lists after CreateTable and, after Open, in the
        // cursor's engine field definitions.
        for (std::int32_t I = 0; I < 3; ++I) {
            EXPECT_EQ(T->AdvFieldDefs()[I].Size, 38) << Advanced << " " << I;
            EXPECT_EQ(T->FieldDefs()[I].Size, 38) << Advanced << " " << I;
        }
        T->Open();
        for (std::int32_t I = 0; I < 3; ++I)
            EXPECT_EQ(T->Cursor()->FieldDefs.GetFieldDef(I).Size, 38) << Advanced << " engine field " << I;
        T->Append();
        // A GUID in braces is 32 hex digits, 4 dashes and 2 braces, 38 characters in all, so it is
        // stored and read back unchanged.
        T->FieldByName("G0").SetAsString("{01234567-89AB-CDEF-0123-456789ABCDEF}");
        T->Post();
        EXPECT_EQ(T->FieldByName("G0").GetAsString(), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
        T->Close();
    }
}

TEST(KVRTableCreate, ADefaultThatDoesNotCastToItsFieldTypeFailsWithTheCastError) {
    TMemoryTableAtEnd AtEnd{"DT"};
    struct TCase {
        TKVRDataType Type;
        std::string Text;
        bool Minimum;
    };
    // Minimum false sets the default value and true sets the minimum value; either is cast to the
    // field's type at creation.
    const TCase Cases[] = {{dtInteger, "abc", false}, {dtDate, "not a date", false}, {dtInteger, "x1", true}};
    for (const TCase& C : Cases) {
        // The reference: the same cast done directly.
        TKVRVariant Probe;
        // The expected error comes from casting the same text directly, so the case does not fix
        // the cast's code or message itself.
        Probe.SetAsString(C.Text);
        const TRaised Expected = RaisedBy([&] { Probe.CastTo(DataTypeToStorageType(C.Type)); });
        ASSERT_EQ(Expected.Kind, "EKVRException") << C.Text;

        host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "DT");
        AddAdv(*T, "ID", dtInteger);
        TKVRAdvFieldDef& F = AddAdv(*T, "F", C.Type);
        (C.Minimum ? F.MinValue : F.DefaultValue).SetAsString(C.Text);
        const TRaised R = RaisedBy([&] { T->CreateTable(); });
        EXPECT_EQ(R.Kind, Expected.Kind) << C.Text;
        EXPECT_EQ(R.Code, Expected.Code) << C.Text;
        EXPECT_EQ(R.Text, Expected.Text) << C.Text;
        EXPECT_FALSE(T->Exists()) << C.Text;
    }
    // A default that casts is stored in the field's type, and an empty one means no default.
    host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "DT");
    AddAdv(*T, "ID", dtInteger);
    // "42" is cast from text and stored as stInteger, while "" leaves E's default null.
    AddAdv(*T, "F", dtInteger).DefaultValue.SetAsString("42");
    AddAdv(*T, "E", dtInteger).DefaultValue.SetAsString("");
    ASSERT_NO_THROW(T->CreateTable());
    EXPECT_EQ(T->AdvFieldDefs()[1].DefaultValue.GetStorageType(), stInteger);
    EXPECT_EQ(T->AdvFieldDefs()[1].DefaultValue.GetAsString(), "42");
    EXPECT_TRUE(T->AdvFieldDefs()[2].DefaultValue.IsNull());
}

TEST(KVRTableCreate, IndexedSizesAreNormalisedAndReadBackFromTheEngine) {
    TMemoryTableAtEnd AtEnd{"IT"};
    host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "IT");
    AddAdv(*T, "T", dtString, 60);
    AddAdv(*T, "N", dtInteger);
    AddAdv(*T, "W", dtString, 60);
    AddAdv(*T, "X", dtBytes, 60);
    struct TCase {
        const char* Name;
        const char* Fields;
        const char* Given;
        const char* Expected;
    };
    // Text given 0, nothing or a non-number gets the default 20, and integers always get 20. Text
    // of 40 and bytes of 33 keep their sizes. Each part of a multi-field list is normalised on its
    // own: "0;40;40" on T;N;W gives "20;20;40".
    const TCase Cases[] = {
        {"ITEXT0", "T", "0", "20"},          // text given 0: the default 20
        {"ITEXT", "T", "", "20"},            // text given nothing: 20
        {"INUM40", "N", "40", "20"},         // integer: always 20
        {"IW40", "W", "40", "40"},           // text given 40 keeps it
        {"IX33", "X", "33", "33"},           // bytes keep theirs too
        {"IMULTI", "T;N;W", "0;40;40", "20;20;40"},
        {"IBAD", "W", "4x", "20"},           // not a number: 20
    };
    for (const TCase& C : Cases) {
        TKVRAdvIndexDef& D = T->AdvIndexDefs().Add();
        D.Name = C.Name;
        D.Fields = C.Fields;
        D.MaxIndexedSizes = C.Given;
    }
    ASSERT_NO_THROW(T->CreateTable());
    // Read back through a fresh component: the engine's index definitions.
    host::TComponentPtr<TKVRTable> R = NewTable("MEMORY", "IT");
    R->Open();
    ASSERT_EQ(R->AdvIndexDefs().Count(), static_cast<std::int32_t>(std::size(Cases)));
    for (const TCase& C : Cases) {
        const TKVRAdvIndexDef* Found = nullptr;
        for (std::int32_t I = 0; I < R->AdvIndexDefs().Count(); ++I)
            if (R->AdvIndexDefs()[I].Name == C.Name) Found = &R->AdvIndexDefs()[I];
        ASSERT_NE(Found, nullptr) << C.Name;
        EXPECT_EQ(Found->MaxIndexedSizes, C.Expected) << C.Name;
        // The same through the engine index definitions of the cursor.
        const TKVRIndexDef* E = R->Cursor()->GetIndexDefs().FindIndexDef(C.Name);
        ASSERT_NE(E, nullptr) << C.Name;
        TKVRAdvIndexDef Again;
        // Converting the cursor's engine definition must give the same normalised sizes.
        EngineIndexDefToAdvIndexDef(*E, Again);
        EXPECT_EQ(Again.MaxIndexedSizes, C.Expected) << C.Name;
    }
}

// ---- transaction guards ----------------------------------------------------------------------------------------

TEST(KVRTableTransactions, StructuralOperationsAreRefusedInATransactionAndChangeNothing) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "TXDB");
    host::TComponentPtr<TKVRTable> T = NewTable("TXDB", "PEOPLE");
    CreatePeople(*T, {1, 2, 3});
    // "%s" is replaced by each operation's name to build the expected message.
    const std::string Text = "Cannot perform '%s' operation on a database in transaction";
    struct TCase {
        const char* Operation;
        std::int32_t Code;
        std::function<void()> Run;
    };
    const std::vector<TCase> Cases = {
        {"AddIndex", errTblAddIndexInTransaction, [&] { T->AddIndex("BYNAME2", "NAME", 0); }},
        {"DeleteIndex", errTblDeleteIndexInTransaction, [&] { T->DeleteIndex("BYNAME"); }},
        {"RenameField", errTblRenameFieldInTransaction, [&] { T->RenameField("NAME", "FULLNAME"); }},
        {"RenameTable", errTblRenameTableInTransaction, [&] { T->RenameTable("FOLKS"); }},
        {"CreateTable", errTblCreateTableInTransaction, [&] { T->CreateTable(); }},
        {"DeleteTable", errTblDeleteTableInTransaction, [&] { T->DeleteTable(); }},
    };
    for (const TCase& C : Cases) {
        // Each case starts a transaction, checks the refusal and its code, and rolls back before
        // checking that nothing changed.
        Db->StartTransaction();
        std::string Message = Text;
        Message.replace(Message.find("%s"), 2, C.Operation);
        ExpectNative(RaisedBy(C.Run), C.Code, Message, C.Operation);
        EXPECT_TRUE(Db->InTransaction()) << C.Operation;
        // The refused operation leaves the table closed, bound to no database, and the database
        // with no data sets.
        EXPECT_FALSE(T->Active()) << C.Operation;
        EXPECT_EQ(T->Database(), nullptr) << C.Operation;
        EXPECT_EQ(Db->GetDataSetCount(), 0u) << C.Operation;
        Db->Rollback();
        // Nothing changed: the table, its name, fields, indexes and rows.
        EXPECT_EQ(T->TableName(), "PEOPLE") << C.Operation;
        EXPECT_EQ(TableNames(*Db), (TNames{"PEOPLE"})) << C.Operation;
        T->Open();
        EXPECT_NE(T->FindField("NAME"), nullptr) << C.Operation;
        EXPECT_EQ(T->FindField("FULLNAME"), nullptr) << C.Operation;
        EXPECT_GE(T->IndexDefs().IndexOf("BYNAME"), 0) << C.Operation;
        EXPECT_LT(T->IndexDefs().IndexOf("BYNAME2"), 0) << C.Operation;
        EXPECT_EQ(Ids(*T), (std::vector<int>{1, 2, 3})) << C.Operation;
        T->Close();
    }
    // Outside a transaction the same operations go through.
    T->AddIndex("BYNAME2", "NAME", 0);
    T->IndexDefs().Update();
    EXPECT_GE(T->IndexDefs().IndexOf("BYNAME2"), 0);
}

TEST(KVRTableTransactions, EmptyTableInATransactionIsUndoneByRollbackAndKeptByCommit) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "TXEMPTY");
    host::TComponentPtr<TKVRTable> T = NewTable("TXEMPTY", "PEOPLE");
    CreatePeople(*T, {1, 2, 3, 4});

    Db->StartTransaction();
    // Unlike the structural operations, EmptyTable is allowed in a transaction.
    T->EmptyTable();
    EXPECT_EQ(IdsOfClosed(*T), std::vector<int>{});
    Db->Rollback();
    // Rollback brings back all four rows; Commit in the next round keeps them gone.
    EXPECT_EQ(IdsOfClosed(*T), (std::vector<int>{1, 2, 3, 4}));

    Db->StartTransaction();
    T->EmptyTable();
    Db->Commit(true);
    EXPECT_EQ(IdsOfClosed(*T), std::vector<int>{});
    // Gone also for a database component opened on the file anew.
    Db->Close();
    Db->Open();
    EXPECT_EQ(IdsOfClosed(*T), std::vector<int>{});
    // IdsOfClosed closes the table again, so no data set stays on the database.
    EXPECT_EQ(Db->GetDataSetCount(), 0u);
}

// ---- Exists ----------------------------------------------------------------------------------------------------

TEST(KVRTableExists, ExistsWithoutABoundDatabaseLeavesNoneAcquired) {
    TMemoryTableAtEnd AtEnd{"EXT"};
    host::TComponentPtr<TKVRTable> Maker = NewTable("MEMORY", "EXT");
    Maker->FieldDefs().Add("ID", host::ftInteger);
    Maker->CreateTable();

    TKVRSession* Session = DefaultSession();
    ASSERT_NE(Session, nullptr);
    // The default session's database count is taken before; Exists must not add to it.
    const std::size_t Databases = Session->DatabaseCount();
    for (const char* Name : {"EXT", "MISSING"}) {
        host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", Name);
        // True only for EXT, the table created above. MISSING gives false rather than raising.
        EXPECT_EQ(T->Exists(), std::string(Name) == "EXT") << Name;
        EXPECT_EQ(T->Database(), nullptr) << Name;
        EXPECT_EQ(Session->DatabaseCount(), Databases) << Name;
    }
    // A table with an empty database name answers false and still acquires no database.
    host::TComponentPtr<TKVRTable> Unnamed = NewTable("", "EXT");
    EXPECT_FALSE(Unnamed->Exists());
    EXPECT_EQ(Unnamed->Database(), nullptr);
    EXPECT_EQ(Session->DatabaseCount(), Databases);
}

TEST(KVRTableExists, ExistsOnADiskDatabaseLeavesItsDataSetListAsItWas) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "EXDB");
    host::TComponentPtr<TKVRTable> T = NewTable("EXDB", "PEOPLE");
    CreatePeople(*T, {1});
    for (const char* Name : {"PEOPLE", "NOSUCH"}) {
        host::TComponentPtr<TKVRTable> Probe = NewTable("EXDB", Name);
        // Each probe leaves the database connected and with no data sets.
        EXPECT_EQ(Probe->Exists(), std::string(Name) == "PEOPLE") << Name;
        EXPECT_EQ(Probe->Database(), nullptr) << Name;
        EXPECT_EQ(Db->GetDataSetCount(), 0u) << Name;
        EXPECT_TRUE(Db->Connected()) << Name;
    }
    // An open table answers through the database it holds, and still holds it afterwards.
    T->Open();
    EXPECT_TRUE(T->Exists());
    EXPECT_EQ(T->Database(), Db.get());
    EXPECT_EQ(Db->GetDataSetCount(), 1u);
    T->Close();
    EXPECT_EQ(Db->GetDataSetCount(), 0u);
}

// ---- index choice ----------------------------------------------------------------------------------------------

TEST(KVRTableIndex, ResolveIndexNameByNameAndByFields) {
    TMemoryTableAtEnd AtEnd{"PEOPLE"};
    host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "PEOPLE");
    CreatePeople(*T, {3, 1, 2});
    // Closed: the index definitions are read through a cursor of the table's own.
    EXPECT_EQ(T->ResolveIndexName("", true), "");
    EXPECT_EQ(T->ResolveIndexName("", false), "");
    EXPECT_EQ(T->ResolveIndexName("ANYNAME", false), "ANYNAME");
    EXPECT_EQ(T->ResolveIndexName("NAME", true), "BYNAME");
    EXPECT_EQ(T->ResolveIndexName("ID", true), "PK");
    // No index covers exactly NAME;ID, so the list is refused.
    ExpectDatabaseError(RaisedBy([&] { T->ResolveIndexName("NAME;ID", true); }), "No index for fields 'NAME;ID'",
                        "closed");
    EXPECT_EQ(T->Database(), nullptr);

    T->Open();
    // Setting field names leaves IndexName empty while the cursor uses the resolved BYNAME.
    T->SetIndexFieldNames("NAME");
    EXPECT_EQ(T->IndexFieldNames(), "NAME");
    EXPECT_EQ(T->IndexName(), "");
    EXPECT_EQ(T->Cursor()->IndexName, "BYNAME");
    // An unmatched list is refused and the choice stays.
    ExpectDatabaseError(RaisedBy([&] { T->SetIndexFieldNames("NOPE"); }), "No index for fields 'NOPE'", "open");
    EXPECT_EQ(T->IndexFieldNames(), "NAME");
    EXPECT_EQ(T->Cursor()->IndexName, "BYNAME");
    T->Close();
    // Closed, the choice is stored and resolved when the table opens.
    T->SetIndexFieldNames("NOPE");
    // The stored "NOPE" raises only when Open resolves it, and the table stays closed.
    ExpectDatabaseError(RaisedBy([&] { T->Open(); }), "No index for fields 'NOPE'", "opening");
    EXPECT_FALSE(T->Active());
    EXPECT_EQ(T->Database(), nullptr);
}

TEST(KVRTableIndex, EmptyIndexFieldNamesClearsTheChoice) {
    TMemoryTableAtEnd AtEnd{"PEOPLE"};
    host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "PEOPLE");
    CreatePeople(*T, {3, 1, 2});
    T->Open();
    // PK is chosen once by name and once by its field list; either way an empty IndexFieldNames
    // clears both.
    for (const bool ByName : {true, false}) {
        if (ByName)
            T->SetIndexName("PK");
        else
            T->SetIndexFieldNames("ID");
        // PK orders the rows 1, 2, 3, while they were appended as 3, 1, 2.
        EXPECT_EQ(Ids(*T), (std::vector<int>{1, 2, 3})) << ByName;
        T->SetIndexFieldNames("");
        EXPECT_EQ(T->IndexFieldNames(), "") << ByName;
        EXPECT_EQ(T->IndexName(), "") << ByName;
        EXPECT_EQ(T->IndexFieldCount(), 0) << ByName;
        // The natural order again.
        EXPECT_EQ(Ids(*T), (std::vector<int>{3, 1, 2})) << ByName;
    }
}

TEST(KVRTableIndex, IndexFieldsByPositionAndKeyEdits) {
    TMemoryTableAtEnd AtEnd{"PEOPLE"};
    host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "PEOPLE");
    // The component name "People" prefixes the range errors below.
    T->SetName("People");
    CreatePeople(*T, {1, 2, 3, 4, 5});
    T->Open();
    T->SetIndexName("PK");
    EXPECT_EQ(&T->GetIndexField(0), &T->FieldByName("ID"));
    // PK has a single field, so only position 0 exists; -1, 1 and 99 are out of range. With no
    // index chosen, even 0 is out of range.
    for (const std::int32_t Bad : {-1, 1, 99})
        ExpectDatabaseError(RaisedBy([&] { T->GetIndexField(Bad); }), "People: Field index out of range",
                            std::to_string(Bad));
    T->SetIndexFieldNames("");
    ExpectDatabaseError(RaisedBy([&] { T->GetIndexField(0); }), "People: Field index out of range", "no index");
    T->SetIndexName("PK");

    // SetIndexField assigns an index field from another field; Post keeps the edited key.
    host::TComponentPtr<TKVRTable> Source = NewTable("MEMORY", "PEOPLE");
    // A second component on the same table gives a field to copy from. After Open and Next it is
    // on the row with ID 2.
    Source->Open();
    Source->Next();
    ASSERT_EQ(Source->FieldByName("ID").GetAsInteger(), 2);
    T->Last();
    // SetKeyRangeStart enters dsSetKey with the key fields cleared. Post stores the key and
    // returns to dsBrowse with the range start marked as set.
    T->SetKeyRangeStart();
    EXPECT_EQ(T->State(), host::dsSetKey);
    EXPECT_TRUE(T->FieldByName("ID").IsNull());
    T->SetIndexField(0, Source->FieldByName("ID"));
    EXPECT_EQ(T->FieldByName("ID").GetAsInteger(), 2);
    T->Post();
    EXPECT_EQ(T->State(), host::dsBrowse);
    EXPECT_TRUE(T->KeySet(kbRangeStart));

    // Cancel puts the key back as it was, set byte included.
    T->BeginKeyEdit(kbRangeStart, false);
    EXPECT_EQ(T->FieldByName("ID").GetAsInteger(), 2);
    T->FieldByName("ID").SetAsInteger(4);
    T->Cancel();
    EXPECT_EQ(T->State(), host::dsBrowse);
    T->BeginKeyEdit(kbRangeStart, false);
    EXPECT_EQ(T->FieldByName("ID").GetAsInteger(), 2);
    T->Cancel();
    EXPECT_TRUE(T->KeySet(kbRangeStart));
    // A cleared edit that is cancelled leaves the key set as well.
    T->SetKeyRangeStart();
    EXPECT_TRUE(T->FieldByName("ID").IsNull());
    T->Cancel();
    T->BeginKeyEdit(kbRangeStart, false);
    EXPECT_EQ(T->FieldByName("ID").GetAsInteger(), 2);
    T->Cancel();
    // An end never set leaves the range open at the top.
    T->ApplyKeyRange();
    EXPECT_EQ(Ids(*T), (std::vector<int>{2, 3, 4, 5}));
    T->SetKeyRangeEnd();
    T->FieldByName("ID").SetAsInteger(4);
    T->Post();
    T->ApplyKeyRange();
    EXPECT_EQ(Ids(*T), (std::vector<int>{2, 3, 4}));
    // Applying the same range again changes nothing.
    EXPECT_FALSE(T->ApplyKeyRangeToCursor());
    T->CancelKeyRange();
    EXPECT_EQ(Ids(*T), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(KVRTableIndex, OperationsThatNeedACursorRefuseOnAClosedTable) {
    TMemoryTableAtEnd AtEnd{"PEOPLE"};
    host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "PEOPLE");
    CreatePeople(*T, {1});
    host::TComponentPtr<TKVRTable> Other = NewTable("MEMORY", "PEOPLE");
    Other->Open();
    // None is an empty field list, passed where the operations take extra lists.
    const std::vector<std::string> Fields = {"ID"}, None;
    struct TCase {
        const char* Operation;
        std::int32_t Code;
        std::function<void()> Run;
    };
    // UseIndexOf is refused in both directions whenever either table is closed.
    const std::vector<TCase> Cases = {
        {"BeginKeyEdit", errTblBeginKeyEditNoCursor, [&] { T->BeginKeyEdit(kbRangeStart, true); }},
        {"SetKeyRangeStart", errTblBeginKeyEditNoCursor, [&] { T->SetKeyRangeStart(); }},
        {"SetKeyRangeEnd", errTblBeginKeyEditNoCursor, [&] { T->SetKeyRangeEnd(); }},
        {"EndKeyEdit", errTblEndKeyEditNoCursor, [&] { T->EndKeyEdit(true); }},
        {"ApplyKeyRangeToCursor", errTblApplyRangeNoCursor, [&] { T->ApplyKeyRangeToCursor(); }},
        {"SetMasterKeyRange", errTblMasterRangeNoCursor, [&] { T->SetMasterKeyRange({}); }},
        {"SetDistinctIndex", errTblDistinctIndexNoCursor, [&] { T->SetDistinctIndex(Fields, None, None); }},
        {"UseIndexOf", errTblDistinctIndexNoCursor, [&] { T->UseIndexOf(*Other); }},
        {"UseIndexOf (other closed)", errTblDistinctIndexNoCursor, [&] { Other->UseIndexOf(*T); }},
        {"IndexExistsForFields", errTblIndexExistsNoCursor, [&] { T->IndexExistsForFields(Fields, None, None); }},
        {"GetLastAutoincValue", errTblLastAutoincNoCursor, [&] { T->GetLastAutoincValue("ID"); }},
    };
    for (const TCase& C : Cases) {
        // All cases share the same text and differ only by code. None of them opens T or binds a
        // database.
        ExpectNative(RaisedBy(C.Run), C.Code, "Nil pointer occured", C.Operation);
        EXPECT_FALSE(T->Active()) << C.Operation;
        EXPECT_EQ(T->Database(), nullptr) << C.Operation;
    }
    // Other stays open and readable throughout.
    EXPECT_TRUE(Other->Active());
    EXPECT_EQ(Ids(*Other), std::vector<int>{1});
}

TEST(KVRTableIndex, TableNameAndTemporaryRules) {
    // A name of blanks counts as missing for every operation that needs a table name.
    host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", "  ");
    T->SetName("Tbl");
    const std::string Missing = "Tbl: Missing TableName property";
    ExpectDatabaseError(RaisedBy([&] { T->Open(); }), Missing, "Open");
    ExpectDatabaseError(RaisedBy([&] { T->CreateTable(); }), Missing, "CreateTable");
    ExpectDatabaseError(RaisedBy([&] { T->DeleteTable(); }), Missing, "DeleteTable");
    ExpectDatabaseError(RaisedBy([&] { T->EmptyTable(); }), Missing, "EmptyTable");
    ExpectDatabaseError(RaisedBy([&] { T->RenameTable("X"); }), Missing, "RenameTable");
    ExpectDatabaseError(RaisedBy([&] { T->CheckTableName(); }), Missing, "CheckTableName");
    EXPECT_FALSE(T->Active());
    EXPECT_EQ(T->Database(), nullptr);

    TMemoryTableAtEnd AtEnd{"PEOPLE"};
    host::TComponentPtr<TKVRTable> P = NewTable("MEMORY", "PEOPLE");
    P->SetName("P");
    CreatePeople(*P, {1});
    // Clearing Temporary keeps the database name MEMORY.
    P->SetTemporary(false);
    EXPECT_EQ(P->DatabaseName(), "MEMORY");
    P->Open();
    // Temporary and TableName are refused while the table is open, and both keep their values.
    ExpectDatabaseError(RaisedBy([&] { P->SetTemporary(true); }), "P: Cannot perform this operation on an open dataset",
                        "SetTemporary while open");
    EXPECT_FALSE(P->Temporary());
    EXPECT_EQ(P->DatabaseName(), "MEMORY");
    ExpectDatabaseError(RaisedBy([&] { P->SetTableName("OTHER"); }), "P: Cannot perform this operation on an open dataset",
                        "SetTableName while open");
    EXPECT_EQ(P->TableName(), "PEOPLE");
    P->Close();
    // Setting Temporary switches the database name to "TEMP". Clearing it again leaves "TEMP".
    P->SetTemporary(true);
    EXPECT_TRUE(P->Temporary());
    EXPECT_EQ(P->DatabaseName(), "TEMP");
    P->SetTemporary(false);
    EXPECT_FALSE(P->Temporary());
    EXPECT_EQ(P->DatabaseName(), "TEMP");
}

// ---- closed-table operations with a cursor of their own --------------------------------------------------------

TEST(KVRTableClosed, OpenForRepairAndDefinitionReadsLeaveNothingHeld) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "REPDB");
    host::TComponentPtr<TKVRTable> Maker = NewTable("REPDB", "PEOPLE");
    CreatePeople(*Maker, {1, 2, 3});

    host::TComponentPtr<TKVRTable> T = NewTable("REPDB", "PEOPLE");
    // OpenForRepair works through a cursor of its own and leaves the component closed, with no
    // cursor and no database.
    T->OpenForRepair();
    EXPECT_FALSE(T->Active());
    EXPECT_EQ(T->Cursor(), nullptr);
    EXPECT_EQ(T->Database(), nullptr);
    EXPECT_EQ(Db->GetDataSetCount(), 0u);
    // The table is not left open: it can be taken exclusively.
    T->SetExclusive(true);
    EXPECT_EQ(IdsOfClosed(*T), (std::vector<int>{1, 2, 3}));
    T->SetExclusive(false);

    host::TComponentPtr<TKVRTable> D = NewTable("REPDB", "PEOPLE");
    // InitFieldDefs fills both field definition lists from the engine without opening the
    // component.
    D->InitFieldDefs();
    ASSERT_EQ(D->FieldDefs().Count(), 2);
    EXPECT_EQ(D->FieldDefs()[0].Name, "ID");
    EXPECT_EQ(D->FieldDefs()[1].Name, "NAME");
    EXPECT_EQ(D->FieldDefs()[1].Size, 20);
    EXPECT_EQ(D->AdvFieldDefs().Count(), 2);
    EXPECT_EQ(D->Cursor(), nullptr);
    EXPECT_EQ(D->Database(), nullptr);
    EXPECT_EQ(Db->GetDataSetCount(), 0u);

    host::TComponentPtr<TKVRTable> I = NewTable("REPDB", "PEOPLE");
    // Updating the closed table's index definitions also fills its field definitions.
    I->IndexDefs().Update();
    EXPECT_GE(I->IndexDefs().IndexOf("PK"), 0);
    EXPECT_GE(I->IndexDefs().IndexOf("BYNAME"), 0);
    EXPECT_EQ(I->FieldDefs().Count(), 2);
    EXPECT_EQ(I->Cursor(), nullptr);
    EXPECT_EQ(I->Database(), nullptr);
    EXPECT_EQ(Db->GetDataSetCount(), 0u);

    // A missing table: the error passes and nothing is held.
    host::TComponentPtr<TKVRTable> M = NewTable("REPDB", "NOSUCH");
    // Any error passes here, as long as one is raised.
    EXPECT_NE(RaisedBy([&] { M->InitFieldDefs(); }).Kind, "none");
    EXPECT_NE(RaisedBy([&] { M->OpenForRepair(); }).Kind, "none");
    EXPECT_EQ(M->Database(), nullptr);
    EXPECT_EQ(Db->GetDataSetCount(), 0u);
    // Another component can still take the table exclusively.
    Db->Close();
    Db->Open();
    // Maker still reads all three rows after the failed calls.
    EXPECT_EQ(IdsOfClosed(*Maker), (std::vector<int>{1, 2, 3}));
}

}  // namespace
