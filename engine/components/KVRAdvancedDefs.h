#pragma once
// Advanced field and index definitions, and the conversions among the three descriptions of a table's
// structure that meet at the component boundary:
//   - the host framework's TFieldDefs / TIndexDefs (what applications and forms see);
//   - the engine's schema objects TKVRFieldDefs, TKVRIndexDefs and TKVRConstraintDefs;
//   - between them the advanced definitions below, which carry what the host definitions cannot: field
//     ids, default and CHECK bounds, autoincrement settings, BLOB compression, indexed sizes.
// Type mappings go through the SQL type table (first matching row); names compare as schema object names
// do (without regard to case). Field lists are names separated by ";" (a "," is accepted too).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRVariant.h"
#include "host/HostDefs.h"

class TKVRFieldDefs;
class TKVRIndexDef;
class TKVRIndexDefs;
class TKVRConstraintDef;
class TKVRConstraintDefs;

// ---- advanced field definitions ------------------------------------------------------------------------

class TKVRAdvFieldDef {
public:
    TKVRAdvFieldDef() = default;
    TKVRAdvFieldDef(const TKVRAdvFieldDef&) = delete;
    TKVRAdvFieldDef& operator=(const TKVRAdvFieldDef&) = delete;

    // Copies every field; the three values are duplicated, not shared.
    void Assign(const TKVRAdvFieldDef& Source);

    std::string Name;
    std::int32_t FieldId = -1;            // ObjectID of the engine field: matches fields across a restructure
    TKVRDataType DataType = dtUnknown;
    bool Required = false;                // NOT NULL
    std::int32_t Size = 0;
    TKVRVariant DefaultValue;             // NULL = no default
    TKVRVariant MinValue;                 // CHECK bounds; NULL = none
    TKVRVariant MaxValue;
    std::int64_t AutoincIncrement = 1;
    std::int64_t AutoincInitialValue = 0;
    std::int64_t AutoincMinValue = 0;
    std::int64_t AutoincMaxValue = INT64_MAX;
    bool AutoincCycled = false;
    TKVRCompressionAlgorithm BlobCompressionAlgorithm = cmpNone;
    std::uint8_t BlobCompressionMode = 0;  // level 1..9 when compressed
    std::int32_t BlobBlockSize = TKVRStream::DefaultBlockSize;
};

// An owned ordered list of advanced field definitions.
class TKVRAdvFieldDefs {
public:
    TKVRAdvFieldDefs() = default;
    TKVRAdvFieldDefs(const TKVRAdvFieldDefs&) = delete;
    TKVRAdvFieldDefs& operator=(const TKVRAdvFieldDefs&) = delete;

    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    // std::out_of_range for a position outside the list.
    TKVRAdvFieldDef& Items(std::int32_t Index) const { return *FItems.at(static_cast<std::size_t>(Index)); }
    TKVRAdvFieldDef& operator[](std::int32_t Index) const { return Items(Index); }

    // A new definition with the defaults, appended.
    TKVRAdvFieldDef& Add();
    // Removes the first definition named Name (without regard to case); 30349 "Field '%s' not found".
    void Delete(std::string_view Name);
    // The first definition named Name (without regard to case); nullptr when none is.
    TKVRAdvFieldDef* Find(std::string_view Name) const;
    void Clear() { FItems.clear(); }
    // Becomes a copy of every definition of Source.
    void Assign(const TKVRAdvFieldDefs& Source);

private:
    std::vector<std::unique_ptr<TKVRAdvFieldDef>> FItems;
};

// ---- advanced index definitions ------------------------------------------------------------------------

class TKVRAdvIndexDef {
public:
    void Assign(const TKVRAdvIndexDef& Source) { *this = Source; }

    std::string Name;
    std::string Fields;           // field list
    std::string DescFields;       // the fields sorted descending
    std::string CaseInsFields;    // the text fields compared without regard to case
    host::TIndexOptions Options = 0;
    std::string MaxIndexedSizes;  // per column the characters a text key keeps; an empty or missing entry is 20
    bool Temporary = false;       // not stored with the table
};

// Whether Name has the form the engine gives its temporary indexes: TKVRBaseIndexManager's
// TemporaryIndexPrefix (without regard to case) followed by a GUID in registry form
// ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal digits).
bool IsTemporaryIndexName(std::string_view Name) noexcept;

// An owned ordered list of advanced index definitions of a dataset.
class TKVRAdvIndexDefs {
public:
    explicit TKVRAdvIndexDefs(host::TDataSet* DataSet = nullptr) : FDataSet(DataSet) {}
    TKVRAdvIndexDefs(const TKVRAdvIndexDefs&) = delete;
    TKVRAdvIndexDefs& operator=(const TKVRAdvIndexDefs&) = delete;

    host::TDataSet* DataSet() const { return FDataSet; }
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    // std::out_of_range for a position outside the list.
    TKVRAdvIndexDef& Items(std::int32_t Index) const { return *FItems.at(static_cast<std::size_t>(Index)); }
    TKVRAdvIndexDef& operator[](std::int32_t Index) const { return Items(Index); }

    TKVRAdvIndexDef& Add();
    void Clear() { FItems.clear(); }
    // Becomes a copy of every definition of Source; with SkipTemporary the temporary indexes are left out:
    // those flagged Temporary and those named as the engine names its temporary indexes
    // (IsTemporaryIndexName). A user's index whose name merely contains "temporary" is kept.
    void Assign(const TKVRAdvIndexDefs& Source, bool SkipTemporary = false);

private:
    host::TDataSet* FDataSet;
    std::vector<std::unique_ptr<TKVRAdvIndexDef>> FItems;
};

// ---- small routines ------------------------------------------------------------------------------------

// The names of a field list: every "," becomes ";", then the host's field-name splitter (blanks trimmed,
// empty entries left out).
std::vector<std::string> SplitFieldList(std::string_view Text);
// cmpZLIB, cmpBZIP and cmpPPM stay; any other byte becomes cmpNone.
TKVRCompressionAlgorithm NormalizeCompressionAlgorithm(std::uint8_t Value) noexcept;
// Whether FieldDefs has a definition named Name (without regard to case).
bool FieldDefsContain(const host::TFieldDefs& FieldDefs, std::string_view Name) noexcept;

// ---- field conversions ---------------------------------------------------------------------------------

// Host -> engine: EngineFieldDefs cleared, then per host definition a field with its name, the data type
// of its host kind and its size. 30289 for a host kind the type table lacks.
void FieldDefsToEngineFieldDefs(const host::TFieldDefs& FieldDefs, TKVRFieldDefs& EngineFieldDefs);
// Host -> advanced: AdvFieldDefs cleared, then name, data type of the host kind, size, Required.
void FieldDefsToAdvFieldDefs(const host::TFieldDefs& FieldDefs, TKVRAdvFieldDefs& AdvFieldDefs);
// Advanced -> host: FieldDefs cleared, then name, host kind of the data type, size, Required.
void AdvFieldDefsToFieldDefs(const TKVRAdvFieldDefs& AdvFieldDefs, host::TFieldDefs& FieldDefs);

// Advanced -> engine. EngineFieldDefs and ConstraintDefs are cleared; per advanced definition a field
// (name cut to what a field name may hold, type and size through SetFieldType, BLOB settings with a block
// size of 0 or less taken as the engine default, autoincrement settings, a copy of the default). Unless
// Temporary: Required adds a NOT NULL constraint on the field, a MinValue or MaxValue a CHECK constraint
// with copies of both bounds. Then every index of EngineIndexDefs passes through BuildKeyConstraint.
void AdvFieldDefsToEngineDefs(const TKVRAdvFieldDefs& AdvFieldDefs, TKVRFieldDefs& EngineFieldDefs,
                              const TKVRIndexDefs& EngineIndexDefs, TKVRConstraintDefs& ConstraintDefs,
                              bool Temporary);

// Engine -> advanced. FieldDefs are a cursor's projected fields, each showing the physical column at its
// PhysicalFieldNo (or the physical list itself); ConstraintDefs target physical fields by ObjectID.
// AdvFieldDefs cleared, one definition per projected field (Size 0 for a GUID); NOT NULL sets Required
// and CHECK copies the bounds of the projected field showing the target, a target not projected is
// ignored. A target the physical list lacks raises 30032 (NOT NULL) or 30031 (CHECK) "Field #%d not
// found"; a constraint of another kind than the four raises 30039 "Not implemented yet".
void EngineDefsToAdvFieldDefs(const TKVRFieldDefs& FieldDefs, const TKVRFieldDefs& PhysicalFieldDefs,
                              const TKVRConstraintDefs& ConstraintDefs, TKVRAdvFieldDefs& AdvFieldDefs);
// Engine -> host: HostFieldDefs cleared, per field a host definition with its name, host kind and a size
// (the engine size for string and bytes types but the GUID, else 0); a NOT NULL constraint marks its
// target Required unless the target is of the host's autoincrement kind.
void EngineDefsToFieldDefs(const TKVRFieldDefs& FieldDefs, const TKVRConstraintDefs& ConstraintDefs,
                           host::TFieldDefs& HostFieldDefs);

// ---- index conversions ---------------------------------------------------------------------------------

// Fills IndexDef from lists. An empty Name raises 20048 "Invalid index name '%s'", an empty Fields 20049
// "Cannot find index field '%s'" (both with an empty name), a field HostFieldDefs lacks 20050 "Cannot
// find index field '%s'" with its name. A column is descending when DescFields names it, or when
// DescFields is empty and Options hold ixDescending; case-insensitive likewise. MaxIndexedSizes holds one
// entry per column by position; an empty or missing entry gives 20. IndexDef changes only on success.
void BuildEngineIndexDef(TKVRIndexDef& IndexDef, std::string_view Name, std::string_view Fields,
                         host::TIndexOptions Options, bool Temporary, std::string_view DescFields,
                         std::string_view CaseInsFields, std::string_view MaxIndexedSizes,
                         const host::TFieldDefs& HostFieldDefs);
// BuildEngineIndexDef with the advanced definition's fields.
void AdvIndexDefToEngineIndexDef(const TKVRAdvIndexDef& AdvIndexDef, TKVRIndexDef& IndexDef,
                                 const host::TFieldDefs& HostFieldDefs);
// IndexDefs cleared, one engine index per advanced definition.
void AdvIndexDefsToEngineIndexDefs(const TKVRAdvIndexDefs& AdvIndexDefs, TKVRIndexDefs& IndexDefs,
                                   const host::TFieldDefs& HostFieldDefs);
// Engine -> advanced: the column names, the descending and the case-insensitive columns, every column's
// indexed size (each list joined by ";"), unique and primary options, name and Temporary.
void EngineIndexDefToAdvIndexDef(const TKVRIndexDef& IndexDef, TKVRAdvIndexDef& AdvIndexDef);
// AdvIndexDefs cleared, one advanced definition per engine index.
void EngineIndexDefsToAdvIndexDefs(const TKVRIndexDefs& IndexDefs, TKVRAdvIndexDefs& AdvIndexDefs);
// Advanced -> host: IndexDefs cleared, per advanced definition a host index with name, fields, descending
// and case-insensitive fields and options; ixDescending is added when the descending list is the whole
// field list (trimmed, without regard to case), ixCaseInsensitive likewise.
void AdvIndexDefsToIndexDefs(const TKVRAdvIndexDefs& AdvIndexDefs, host::TIndexDefs& IndexDefs);
// Host -> advanced: AdvIndexDefs cleared, then name, fields, descending and case-insensitive fields,
// options.
void IndexDefsToAdvIndexDefs(const host::TIndexDefs& IndexDefs, TKVRAdvIndexDefs& AdvIndexDefs);

// The key constraint a primary or unique index implies (MakeConstraintFromIndex), targeting the index by
// name and ObjectID, appended to ConstraintDefs and returned; nullptr, with nothing added, for another
// index.
TKVRConstraintDef* BuildKeyConstraint(const TKVRIndexDef& IndexDef, TKVRConstraintDefs& ConstraintDefs);
