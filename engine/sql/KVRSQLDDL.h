#pragma once
// The statements that define tables and indexes. Each parses its definitions into records of its own,
// turns them into a table component's advanced field and index definitions and lets the component do the
// work (CreateTable, DeleteTable, EmptyTable, RestructureTable, RenameField, RenameTable, AddIndex,
// DeleteIndex). None has a result or counts rows.
//
//   CREATE TABLE [IF NOT EXISTS] table "(" element {"," element} ")"
//   DROP TABLE [IF EXISTS] table
//   TRUNCATE [TABLE] table
//   ALTER TABLE table ( ADD "(" element {"," element} ")" | MODIFY "(" column {"," column} ")"
//                     | DROP [COLUMN] names | DROP "(" names ")"
//                     | RENAME TO new-table | RENAME [COLUMN] old TO new )
//   RENAME [TABLE] table TO new-table
//   CREATE [UNIQUE] INDEX name ON table "(" index-column {"," index-column} ")"
//   DROP INDEX table "." name | DROP INDEX file "." table "." name   [PASSWORD password]
//
// where table is a table reference as the statement base reads it ([MEMORY] [file "."] name [PASSWORD pw]),
// and
//
//   element      = column | PRIMARY [KEY] [name] "(" index-columns ")"
//                | UNIQUE INDEX [name] "(" index-columns ")" | INDEX [name] "(" index-columns ")"
//   index-column = name {ASC | DESC | CASE | NOCASE}
//   column       = [IF NOT EXISTS] name type {option}
//   type         = a type name of the SQL type table; text and byte types but GUID with "(" size ")";
//                  AUTOINC and its sized forms with "(" autoinc-options ")" optionally
//   option       = NOT NULL | NULL | DEFAULT value | MINVALUE n | NOMINVALUE | MAXVALUE n | NOMAXVALUE
//                | PRIMARY [KEY] | UNIQUE | BLOBBLOCKSIZE n | BLOBCOMPRESSIONMODE n
//                | BLOBCOMPRESSIONALGORITHM name
//
// Defaults are stored as texts that the table component reads back when a record is inserted: NOW,
// CURRENT_TIMESTAMP, CURRENT_TIME, CURRENT_DATE and SYSDATE (bare or quoted) as that word, evaluated at
// each insert; a quoted text as an expression text between double quotes (a double quote inside doubled,
// so the text reads back as written); anything else is evaluated when the statement is parsed and its
// value stored in a form that reads back as the same value whatever the format settings: a number as its
// shortest exact text with ".", a date or time through TODATE in a fixed form (whole seconds), a logical
// value as its word, a text quoted, NULL as no default. A word among a column's options that is no option
// (38815), a word after an index column that is no modifier (38818) and a compression name that is none
// (38819) are refused, so a misspelt key or setting never leaves a table without it. A definition statement
// takes no alias: a word after the table name is refused where it stands.
//
// Index names not given are made from the kind and the columns: C_PK$id for a primary key on id,
// C_Unique$a$b for a unique index on a and b, i$a otherwise. A primary or unique index brings the key
// constraint that refuses a duplicate.
//
// A table of another database file is reached through a private silent work database ("ExternalDb" and
// a GUID), refused while the query's database is in a transaction (38803). Execution errors of CREATE,
// DROP, TRUNCATE and ALTER come wrapped in the statement's code with the failure's message inside (30248,
// 30250, 30491, 30265; a restructure that fails reports 30347 with its log inside 30265); CREATE INDEX and
// DROP INDEX pass the component's errors unchanged. DROP TABLE passes over a table that does not exist.
// The table components and work databases a statement makes are freed on every path.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/sql/KVRSQLCommand.h"

class TKVRAdvFieldDef;

// One parsed column definition. Only the attributes marked given are applied to a field definition, so
// ALTER ... MODIFY changes what it names and keeps the rest.
class TSQLFieldDef {
public:
    std::string Name;
    bool IfNotExists = false;  // written with IF NOT EXISTS (ALTER ... ADD passes over an existing column)
    bool DataTypeGiven = false;
    TKVRDataType DataType = dtUnknown;
    bool SizeGiven = false;
    std::int32_t Size = 0;
    bool NullabilityGiven = false;
    bool NotNull = false;
    bool IncrementGiven = false;
    std::int64_t Increment = 1;
    bool InitialValueGiven = false;
    std::int64_t InitialValue = 0;
    bool MinimumValueGiven = false;
    std::int64_t MinimumValue = 0;
    bool MaximumValueGiven = false;
    std::int64_t MaximumValue = INT64_MAX;
    bool CycledGiven = false;
    bool Cycled = false;
    bool BlobBlockSizeGiven = false;
    std::int32_t BlobBlockSize = 0;
    bool BlobCompressionAlgorithmGiven = false;
    TKVRCompressionAlgorithm BlobCompressionAlgorithm = cmpNone;
    bool BlobCompressionModeGiven = false;
    std::uint8_t BlobCompressionMode = 0;
    bool DefaultGiven = false;
    TKVRVariant DefaultValue;  // the default's text, as stored with the field
    bool MinValueGiven = false;
    TKVRVariant MinValue;      // NULL: no lower bound
    bool MaxValueGiven = false;
    TKVRVariant MaxValue;
};

// An owned list of column definitions in the order written.
class TSQLFieldDefs {
public:
    // A new definition, appended.
    TSQLFieldDef& Add() { return *FItems.emplace_back(std::make_unique<TSQLFieldDef>()); }
    std::int32_t GetCount() const { return static_cast<std::int32_t>(FItems.size()); }
    TSQLFieldDef& GetItem(std::int32_t Index) const { return *FItems.at(static_cast<std::size_t>(Index)); }

private:
    std::vector<std::unique_ptr<TSQLFieldDef>> FItems;
};

struct TKVRIndexField {
    std::string Name;
    bool Descending = false;
    bool CaseInsensitive = false;
};

struct TKVRIndexSpecification {
    std::string Name;  // empty: made from the kind and the columns
    bool Unique = false;
    bool Primary = false;
    std::vector<TKVRIndexField> Fields;
};

// The base of the table statements: the target table, its column definitions and the indexes asked for.
class TKVRDDLTableManipulation : public TKVRSQLCommand {
public:
    using TKVRSQLCommand::TKVRSQLCommand;

    std::string Password;
    std::string DatabaseName;  // a database file, or empty
    std::string TableName;
    std::string Alias;
    TSQLFieldDefs FieldDefs;
    std::vector<TKVRIndexSpecification> IndexSpecs;

    // The name of an index asked for: its own, else the kind's prefix and "$" and each column.
    static std::string IndexNameOf(const TKVRIndexSpecification& Spec);
    // Every given attribute of Def into Field; the name always.
    static void ApplyFieldDef(TKVRAdvFieldDef& Field, const TSQLFieldDef& Def);

protected:
    // The statement must end here: a token left raises 30246.
    void CheckEnd();
    // The table reference at the current token into the names above.
    void ParseTargetTable();
    // The parenthesised list of columns and index elements, at its "("; the token after ")" stays current.
    void ParseTableDefinition();
    // The target table, closed, with a work database when the statement named a database file. With
    // ApplyDefinitions the table's advanced field definitions are the parsed columns.
    TKVRStatementTable OpenTargetTable(IKVRQuery* Query, bool ApplyDefinitions);
    // Table's host index definitions cleared; each index asked for added to its advanced and its restructure
    // index definitions.
    void BuildTableDefs(TKVRTable& Table) const { BuildTableDefs(Table, std::vector<bool>()); }
    // The same, leaving out the keys that the options of a column Skipped marks (by its position) asked for.
    void BuildTableDefs(TKVRTable& Table, const std::vector<bool>& Skipped) const;
    // Whether the target table exists; an error finding out (a work database that cannot be opened) is raised,
    // never taken for a missing table.
    bool TargetExists(IKVRQuery* Query, TKVRStatementTable& Target) const;
    // The next token must be the reserved word Word: Code with "Token '%s' expected, ..." otherwise.
    void ExpectWord(TKVRKeywordId Word, std::string_view WordText, std::int32_t Code);

    // Per index asked for, the position of the column whose options asked for it; -1 for an element.
    std::vector<std::int32_t> FSpecColumn;

private:
    void ParseColumn();
    void ParseFieldType(TSQLFieldDef& Def);
    void ParseAutoincOptions(TSQLFieldDef& Def);
    void ParseDefault(TSQLFieldDef& Def);
    // MINVALUE n or MAXVALUE n (WithValue) into Bound, NOMINVALUE or NOMAXVALUE as no bound; Given set.
    void ParseBound(TKVRVariant& Bound, bool& Given, bool WithValue);
    // An index element's optional name and its "(" columns ")"; the token after ")" stays current.
    void ParseIndexElement(TKVRIndexSpecification& Spec);
    void ParseIndexColumns(TKVRIndexSpecification& Spec);
    // The next token as an integer, an optional sign before it: 30292 for another token, 30291 beyond
    // 64 bits, EndCode at the end of the command. The integer stays current.
    std::int64_t ParseInteger(std::int32_t EndCode);
};

class TKVRDDLCreateTable final : public TKVRDDLTableManipulation {
public:
    using TKVRDDLTableManipulation::TKVRDDLTableManipulation;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;

    bool IfNotExists = false;
};

class TKVRDDLDropTable final : public TKVRDDLTableManipulation {
public:
    using TKVRDDLTableManipulation::TKVRDDLTableManipulation;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;
};

class TKVRDDLTruncateTable final : public TKVRDDLTableManipulation {
public:
    using TKVRDDLTableManipulation::TKVRDDLTableManipulation;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;
};

enum class TKVRAlterKind : std::uint8_t { Add = 0, Drop = 1, Modify = 2, RenameColumn = 3, RenameTable = 4 };

class TKVRDDLAlterTable : public TKVRDDLTableManipulation {
public:
    using TKVRDDLTableManipulation::TKVRDDLTableManipulation;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;

    TKVRAlterKind AlterKind = TKVRAlterKind::Add;
    std::vector<std::string> DropNames;
    std::vector<std::string> OldNames;  // RENAME COLUMN: one old and one new name
    std::vector<std::string> NewNames;
    std::string NewTableName;

protected:
    // The new name after TO, at TO; the token after it stays current.
    void ParseNewTableName();

private:
    void Alter(IKVRQuery* Query);
};

// RENAME [TABLE] table TO new-table: ALTER TABLE ... RENAME TO.
class TKVRDDLRenameTable final : public TKVRDDLAlterTable {
public:
    using TKVRDDLAlterTable::TKVRDDLAlterTable;
    void Parse() override;
};

class TKVRDDLCreateIndex final : public TKVRSQLCommand {
public:
    using TKVRSQLCommand::TKVRSQLCommand;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;

    bool Unique = false;
    std::string IndexName;
    std::string DatabaseName;
    std::string TableName;
    std::string Alias;
    std::string Password;
    bool InMemory = false;
    std::vector<TKVRIndexField> Columns;
};

class TKVRDDLDropIndex final : public TKVRSQLCommand {
public:
    using TKVRSQLCommand::TKVRSQLCommand;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;

    std::string IndexName;
    std::string DatabaseName;
    std::string TableName;
    std::string Alias;
    std::string Password;
    bool InMemory = false;
};
