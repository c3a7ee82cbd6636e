#pragma once
// Tables for the SQL tests from the same schema-and-rows file the sqlite3 command line reads, and the dump
// of an engine table in the canonical form of the expected results written from sqlite3.
//
// The file is a restricted SQL that both read:
//   -- a comment line
//   CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, big LARGEINT, v FLOAT, d DOUBLE, s VARCHAR(12));
//   INSERT INTO t VALUES (1, 2, 3, 0.5, -1.5e+20, 'ab'), (2, NULL, NULL, NULL, NULL, '');
// Types: INTEGER, LARGEINT, FLOAT, DOUBLE, VARCHAR(n) (any name of the engine's SQL type table is taken;
// only these are meant). At most one column carries PRIMARY KEY; the table gets the primary index "PK" on
// it. Values: integers, numbers with '.' or an exponent (read as doubles), 'texts' ('' inside for a quote)
// and NULL. Statements end with ';' and may span lines; INSERT lists every column in table order.
// The engine stores an empty text as NULL where sqlite3 keeps '', so fixtures compared with sqlite3 hold no
// empty texts.
//
// The tables are made through the table component: CreateTable from field and index definitions, then the
// rows appended through the host fields by AssignVariantToField; on a disk database in one transaction
// committed with Flush.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/sql/KVRSQLCommand.h"
#include "host/HostField.h"
#include "tests/sql/SQLTestSupport.h"

namespace sqltest {

// One literal of the file: NULL, an integer, a double or a text.
struct TSQLValue {
    enum TKind { Null, Integer, Float, Text };
    TKind Kind = Null;
    std::int64_t I = 0;
    double D = 0;
    std::string S;

    // The value as an engine variant: stLargeInt, stDouble, stString, or NULL.
    TKVRVariant ToVariant() const {
        TKVRVariant V;
        switch (Kind) {
        case Null: V.SetNull(); break;
        case Integer: V.SetAsLargeInt(I); break;
        case Float: V.SetAsDouble(D); break;
        case Text: V.SetAsString(S); break;
        }
        return V;
    }
};

struct TSQLColumn {
    std::string Name;
    std::string TypeName;  // upper case, without the size
    std::int32_t Size = 0;  // VARCHAR(n): n
    bool PrimaryKey = false;
};

struct TSQLTable {
    std::string Name;
    std::vector<TSQLColumn> Columns;
    std::vector<std::vector<TSQLValue>> Rows;

    // The primary key column's name; empty when none.
    std::string PrimaryKey() const {
        for (const TSQLColumn& C : Columns)
            if (C.PrimaryKey) return C.Name;
        return {};
    }
};

// Reads the restricted SQL; std::runtime_error names what it could not read.
class TSQLFileReader {
public:
    explicit TSQLFileReader(std::string_view Text) : FText(Text) {}

    std::vector<TSQLTable> ReadTables() {
        std::vector<TSQLTable> Tables;
        while (!AtEnd()) {
            const std::string Word = Upper(Name());
            if (Word == "CREATE") {
                ExpectWord("TABLE");
                Tables.push_back(ReadCreate());
            } else if (Word == "INSERT") {
                ExpectWord("INTO");
                const std::string Table = Name();
                TSQLTable* Target = nullptr;
                for (TSQLTable& T : Tables)
                    if (Upper(T.Name) == Upper(Table)) Target = &T;
                if (!Target) Fail("INSERT into a table not created before: " + Table);
                ExpectWord("VALUES");
                ReadRows(*Target);
            } else {
                Fail("CREATE or INSERT expected, found " + Word);
            }
            Expect(';');
        }
        return Tables;
    }

    // One literal, with blanks around it.
    TSQLValue ReadValue() {
        SkipBlanks();
        TSQLValue V;
        if (Peek() == '\'') {
            ++FPos;
            V.Kind = TSQLValue::Text;
            for (;;) {
                if (FPos >= FText.size()) Fail("unterminated text");
                const char C = FText[FPos++];
                if (C == '\'') {
                    if (Peek() != '\'') break;
                    ++FPos;
                }
                V.S += C;
            }
            return V;
        }
        const std::size_t Start = FPos;
        if (Peek() == '-' || Peek() == '+') ++FPos;
        while (FPos < FText.size() && (std::isalnum(static_cast<unsigned char>(FText[FPos])) || FText[FPos] == '.' ||
                                       ((FText[FPos] == '-' || FText[FPos] == '+') &&
                                        (FText[FPos - 1] == 'e' || FText[FPos - 1] == 'E'))))
            ++FPos;
        const std::string Token(FText.substr(Start, FPos - Start));
        if (Upper(Token) == "NULL") return V;
        if (Token.empty()) Fail("value expected");
        char* End = nullptr;
        if (Token.find_first_of(".eE") == std::string::npos) {
            V.Kind = TSQLValue::Integer;
            V.I = std::strtoll(Token.c_str(), &End, 10);
        } else {
            V.Kind = TSQLValue::Float;
            V.D = std::strtod(Token.c_str(), &End);
        }
        if (*End) Fail("not a number: " + Token);
        return V;
    }

    bool AtEnd() {
        SkipBlanks();
        return FPos >= FText.size();
    }

private:
    TSQLTable ReadCreate() {
        TSQLTable T;
        T.Name = Name();
        Expect('(');
        do {
            TSQLColumn C;
            C.Name = Name();
            C.TypeName = Upper(Name());
            if (Accept('(')) {
                C.Size = static_cast<std::int32_t>(ReadValue().I);
                Expect(')');
            }
            SkipBlanks();
            if (std::isalpha(static_cast<unsigned char>(Peek()))) {
                const std::string Word = Upper(Name());
                if (Word != "PRIMARY") Fail("PRIMARY KEY expected, found " + Word);
                ExpectWord("KEY");
                C.PrimaryKey = true;
            }
            T.Columns.push_back(std::move(C));
        } while (Accept(','));
        Expect(')');
        return T;
    }

    void ReadRows(TSQLTable& T) {
        do {
            Expect('(');
            std::vector<TSQLValue> Row;
            do Row.push_back(ReadValue());
            while (Accept(','));
            Expect(')');
            if (Row.size() != T.Columns.size()) Fail("a row of " + std::to_string(Row.size()) + " values for " + T.Name);
            T.Rows.push_back(std::move(Row));
        } while (Accept(','));
    }

    char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }

    void SkipBlanks() {
        for (;;) {
            while (FPos < FText.size() && std::isspace(static_cast<unsigned char>(FText[FPos]))) ++FPos;
            if (FText.substr(FPos, 2) != "--") return;
            while (FPos < FText.size() && FText[FPos] != '\n') ++FPos;
        }
    }

    std::string Name() {
        SkipBlanks();
        const std::size_t Start = FPos;
        while (FPos < FText.size() && (std::isalnum(static_cast<unsigned char>(FText[FPos])) || FText[FPos] == '_'))
            ++FPos;
        if (FPos == Start) Fail("name expected");
        return std::string(FText.substr(Start, FPos - Start));
    }

    void ExpectWord(std::string_view Word) {
        const std::string Got = Upper(Name());
        if (Got != Word) Fail(std::string(Word) + " expected, found " + Got);
    }

    bool Accept(char C) {
        SkipBlanks();
        if (Peek() != C) return false;
        ++FPos;
        return true;
    }

    void Expect(char C) {
        if (!Accept(C)) Fail(std::string("'") + C + "' expected");
    }

    [[noreturn]] void Fail(const std::string& What) const {
        const std::size_t Line = 1 + static_cast<std::size_t>(std::count(FText.begin(), FText.begin() + FPos, '\n'));
        throw std::runtime_error("SQL fixture, line " + std::to_string(Line) + ": " + What);
    }

    static std::string Upper(std::string S) {
        for (char& C : S) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
        return S;
    }

    std::string_view FText;
    std::size_t FPos = 0;
};

// The text of the test data file Relative (a path below tests/data).
inline std::string ReadTestData(const std::string& Relative) {
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/" + Relative, std::ios::binary);
    if (!In) throw std::runtime_error("cannot read tests/data/" + Relative);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

// The lines of the test data file Relative, without '#' comment lines and blank lines.
inline std::vector<std::string> ReadTestDataLines(const std::string& Relative) {
    std::istringstream In(ReadTestData(Relative));
    std::vector<std::string> Lines;
    for (std::string Line; std::getline(In, Line);) {
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (!Line.empty() && Line[0] != '#') Lines.push_back(Line);
    }
    return Lines;
}

inline std::vector<TSQLTable> ReadSQLTables(const std::string& Relative) {
    const std::string Text = ReadTestData(Relative);
    return TSQLFileReader(Text).ReadTables();
}

// A closed table component for TableName in the database DatabaseName of session SessionName.
inline host::TComponentPtr<TKVRTable> TableComponent(const std::string& DatabaseName, const std::string& TableName,
                                                     const std::string& SessionName = std::string()) {
    host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
    if (!SessionName.empty()) T->SetSessionName(SessionName);
    T->SetDatabaseName(DatabaseName);
    T->SetTableName(TableName);
    return T;
}

inline host::TComponentPtr<TKVRTable> TableComponent(TKVRDatabase& Database, const std::string& TableName) {
    return TableComponent(Database.DatabaseName(), TableName, Database.SessionName());
}

// Creates Def's table (replacing one of that name) in the database DatabaseName of SessionName and
// appends its rows. When Transaction is given (a connected disk database not in a transaction), the rows go
// in one transaction of it, committed with Flush; a failure rolls it back.
inline void LoadTable(const std::string& DatabaseName, const std::string& SessionName, const TSQLTable& Def,
                      TKVRDatabase* Transaction = nullptr) {
    host::TComponentPtr<TKVRTable> T = TableComponent(DatabaseName, Def.Name, SessionName);
    for (const TSQLColumn& C : Def.Columns) {
        const host::TFieldType Type = DataTypeToFieldType(SQLTypeNameToDataType(C.TypeName));
        if (Type == host::ftUnknown) throw std::runtime_error("SQL fixture: unknown type " + C.TypeName);
        T->FieldDefs().Add(C.Name, Type, C.Size, C.PrimaryKey);
    }
    if (const std::string Key = Def.PrimaryKey(); !Key.empty())
        T->IndexDefs().Add("PK", Key, host::ixPrimary | host::ixUnique);
    T->CreateTable();
    T->Open();
    if (Transaction) Transaction->StartTransaction();
    try {
        for (const std::vector<TSQLValue>& Row : Def.Rows) {
            T->Append();
            for (std::size_t I = 0; I < Row.size(); ++I) {
                const TKVRVariant V = Row[I].ToVariant();
                AssignVariantToField(&V, T->FieldByName(Def.Columns[I].Name));
            }
            T->Post();
        }
        if (Transaction) Transaction->Commit(true);
    } catch (...) {
        if (T->State() != host::dsBrowse) T->Cancel();
        if (Transaction && Transaction->InTransaction()) Transaction->Rollback();
        throw;
    }
    T->Close();
}

// Every table of the file Relative (below tests/data) into Database; a disk database loads in a transaction
// of its own.
inline void LoadTables(TKVRDatabase& Database, const std::string& Relative) {
    const bool Disk = !IsProcessDatabaseName(Database.DatabaseName()) && !Database.InTransaction();
    for (const TSQLTable& Def : ReadSQLTables(Relative))
        LoadTable(Database.DatabaseName(), Database.SessionName(), Def, Disk ? &Database : nullptr);
}

// The value of a host field in canonical text (CanonicalValue): integer kinds as int64, floats as doubles,
// texts as 8-bit texts.
inline std::string CanonicalFieldValue(const host::TField& Field) {
    TKVRVariant V;
    if (Field.IsNull()) {
        V.SetNull();
        return CanonicalValue(V);
    }
    switch (Field.DataType()) {
    case host::ftSmallint: case host::ftInteger: case host::ftWord: case host::ftAutoInc: case host::ftLargeint:
        V.SetAsLargeInt(Field.GetAsLargeInt());
        break;
    case host::ftFloat:
        V.SetAsDouble(Field.GetAsFloat());
        break;
    case host::ftBoolean:
        V.SetAsBoolean(Field.GetAsBoolean());
        break;
    case host::ftString: case host::ftFixedChar: case host::ftMemo:
        V.SetAsString(Field.GetAsString());
        break;
    default:
        V.SetAsVariant(Field.GetAsVariant());
        break;
    }
    return CanonicalValue(V);
}

// The rows of an open dataset from its first on, each as its fields' canonical values joined with " | ".
inline std::vector<std::string> DumpDataSet(host::TDataSet& DataSet) {
    std::vector<std::string> Rows;
    DataSet.First();
    while (!DataSet.Eof()) {
        std::string Row;
        for (std::int32_t I = 0; I < DataSet.FieldCount(); ++I) {
            if (I) Row += " | ";
            Row += CanonicalFieldValue(DataSet.Fields()[I]);
        }
        Rows.push_back(std::move(Row));
        DataSet.Next();
    }
    return Rows;
}

// The whole table TableName of the database DatabaseName, in the order of its primary index (the stored
// order when it has none), each row as DumpDataSet gives it: the form of the expected dumps from sqlite3.
inline std::vector<std::string> DumpTable(const std::string& DatabaseName, const std::string& SessionName,
                                          const std::string& TableName) {
    host::TComponentPtr<TKVRTable> T = TableComponent(DatabaseName, TableName, SessionName);
    T->IndexDefs().Update();
    for (std::int32_t I = 0; I < T->IndexDefs().Count(); ++I)
        if (T->IndexDefs()[I].Has(host::ixPrimary)) T->SetIndexName(T->IndexDefs()[I].Name);
    T->Open();
    std::vector<std::string> Rows = DumpDataSet(*T);
    T->Close();
    return Rows;
}

inline std::vector<std::string> DumpTable(TKVRDatabase& Database, const std::string& TableName) {
    return DumpTable(Database.DatabaseName(), Database.SessionName(), TableName);
}

}  // namespace sqltest
