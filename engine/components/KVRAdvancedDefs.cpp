/*
 * Converts a table's structure among three descriptions: the host framework's field and index
 * definitions, the engine's field, index and constraint objects, and the advanced definitions kept
 * between them. The advanced lists own their entries through unique_ptr, and Assign copies them by
 * value. Field conversions move NOT NULL and CHECK settings between the advanced Required,
 * MinValue and MaxValue members and engine constraint objects. Index conversions move per-column
 * descending, case-insensitive and indexed-size settings between ';'-joined name lists and index
 * columns. The list conversions clear their destination before filling it, while
 * BuildEngineIndexDef leaves its target untouched until every column has passed its checks.
 */
#include "engine/components/KVRAdvancedDefs.h"

#include <algorithm>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRManagers.h"
#include "host/HostNumbers.h"
#include "host/HostStrings.h"

namespace {

// Engine byte flags store true as all bits set. Every flag written in this file is this value or
// 0, and the flags read back here are tested only for non-zero.
constexpr std::uint8_t KVRTrue = 0xFF;

// Lets a field list written with commas reach the host splitter, which is fed ';'-separated text.
// The view is read-only, so a copy is changed.
std::string CommasToSemicolons(std::string_view Text) {
    std::string S(Text);
    std::replace(S.begin(), S.end(), ',', ';');
    return S;
}

// The entries of a per-column list by position: empty entries keep their place, so that "10;;30" gives the
// third column 30 and the second the default.
std::vector<std::string_view> SplitPositional(std::string_view Text) {
    std::vector<std::string_view> Entries;
    // Blank text gives no entries at all, so every column takes the default; without this check
    // one empty entry would come back.
    if (host::Trim(Text).empty()) return Entries;
    std::size_t Start = 0;
    for (;;) {
        // Both separators count, as in SplitFieldList. Example: "10;,30" yields "10", "" and "30".
        const std::size_t End = Text.find_first_of(";,", Start);
        // On the last piece End is npos and substr takes the rest of the text. Each piece is
        // trimmed, so " 10 " reads as "10".
        Entries.push_back(host::Trim(Text.substr(Start, End == std::string_view::npos ? End : End - Start)));
        if (End == std::string_view::npos) break;
        Start = End + 1;
    }
    return Entries;
}

// Membership test over a split name list, comparing as schema object names do, so "ID" matches
// "id".
bool ListContains(const std::vector<std::string>& List, std::string_view Name) {
    for (const std::string& S : List)
        if (SameObjectName(S, Name)) return true;
    return false;
}

// Counterpart of SplitFieldList for the index lists: names joined with ';' and no trailing
// separator. An empty vector gives an empty string, which BuildEngineIndexDef reads as "no list"
// and so falls back to the option flag.
std::string JoinNames(const std::vector<std::string_view>& Names) {
    std::string S;
    for (std::size_t i = 0; i < Names.size(); ++i) {
        if (i) S += ';';
        S.append(Names[i]);
    }
    return S;
}

// Only upper-case hexadecimal digits pass, so a GUID written in lower case does not make a name
// temporary.
bool IsUpperHexDigit(char C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F'); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as the platform writes a GUID.
bool IsGuidText(std::string_view S) {
    // 38 is the two braces plus 32 digits and 4 dashes.
    if (S.size() != 38 || S.front() != '{' || S.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        // Counted from the opening brace at 0, positions 9, 14, 19 and 24 are the dashes after the
        // groups of 8, 4, 4 and 4 digits; each other inner position must hold a digit.
        const bool Dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (Dash ? S[i] != '-' : !IsUpperHexDigit(S[i])) return false;
    }
    return true;
}

}  // namespace

// ---- TKVRAdvFieldDef(s) --------------------------------------------------------------------------------

void TKVRAdvFieldDef::Assign(const TKVRAdvFieldDef& Source) {
    if (&Source == this) return;
    Name = Source.Name;
    // FieldId is copied as well, so a copy still matches its engine field when the structure is
    // rebuilt.
    FieldId = Source.FieldId;
    DataType = Source.DataType;
    Required = Source.Required;
    Size = Source.Size;
    DefaultValue.Assign(Source.DefaultValue, true);
    MinValue.Assign(Source.MinValue, true);
    MaxValue.Assign(Source.MaxValue, true);
    AutoincIncrement = Source.AutoincIncrement;
    AutoincInitialValue = Source.AutoincInitialValue;
    AutoincMinValue = Source.AutoincMinValue;
    AutoincMaxValue = Source.AutoincMaxValue;
    AutoincCycled = Source.AutoincCycled;
    BlobCompressionAlgorithm = Source.BlobCompressionAlgorithm;
    BlobCompressionMode = Source.BlobCompressionMode;
    BlobBlockSize = Source.BlobBlockSize;
}

// The new entry takes the member defaults (FieldId -1, increment 1, no compression). Entries sit
// on the heap, so the returned reference stays valid when later Adds grow the vector.
TKVRAdvFieldDef& TKVRAdvFieldDefs::Add() {
    FItems.push_back(std::make_unique<TKVRAdvFieldDef>());
    return *FItems.back();
}

void TKVRAdvFieldDefs::Delete(std::string_view Name) {
    for (auto It = FItems.begin(); It != FItems.end(); ++It)
        if (SameObjectName((*It)->Name, Name)) {
            // Only the first match is removed; a later entry with the same name stays.
            FItems.erase(It);
            return;
        }
    // Reached only when no entry matched; the message quotes the name asked for.
    throw EKVRException::Fmt(errAdvFieldNotFound, "Field '%s' not found", {std::string(Name)});
}

// The pointer refers into the list and lasts until that entry is deleted or the list is cleared or
// reassigned.
TKVRAdvFieldDef* TKVRAdvFieldDefs::Find(std::string_view Name) const {
    for (const auto& Def : FItems)
        if (SameObjectName(Def->Name, Name)) return Def.get();
    return nullptr;
}

void TKVRAdvFieldDefs::Assign(const TKVRAdvFieldDefs& Source) {
    if (&Source == this) return;
    // The copies are built in a separate vector and moved in at the end, so an exception while
    // copying leaves this list as it was.
    std::vector<std::unique_ptr<TKVRAdvFieldDef>> Items;
    Items.reserve(Source.FItems.size());
    for (const auto& Def : Source.FItems) {
        Items.push_back(std::make_unique<TKVRAdvFieldDef>());
        Items.back()->Assign(*Def);
    }
    // The old entries are destroyed only here, after every copy exists.
    FItems = std::move(Items);
}

// ---- TKVRAdvIndexDef(s) --------------------------------------------------------------------------------

bool IsTemporaryIndexName(std::string_view Name) noexcept {
    // The name must be exactly the prefix plus 38 characters. A prefix followed by text of another
    // length, or by a GUID with trailing text, fails.
    const std::string_view Prefix = TKVRBaseIndexManager::TemporaryIndexPrefix;
    return Name.size() == Prefix.size() + 38 && SameObjectName(Name.substr(0, Prefix.size()), Prefix) &&
           IsGuidText(Name.substr(Prefix.size()));
}

TKVRAdvIndexDef& TKVRAdvIndexDefs::Add() {
    FItems.push_back(std::make_unique<TKVRAdvIndexDef>());
    return *FItems.back();
}

void TKVRAdvIndexDefs::Assign(const TKVRAdvIndexDefs& Source, bool SkipTemporary) {
    // A list cannot be rebuilt from itself through the copy loop below, so with SkipTemporary the
    // filtering happens in place.
    if (&Source == this) {
        if (SkipTemporary)
            std::erase_if(FItems, [](const auto& Def) { return Def->Temporary || IsTemporaryIndexName(Def->Name); });
        return;
    }
    std::vector<std::unique_ptr<TKVRAdvIndexDef>> Items;
    Items.reserve(Source.FItems.size());
    for (const auto& Def : Source.FItems) {
        // Either mark is enough: the Temporary flag, or the engine's naming pattern for temporary
        // indexes.
        if (SkipTemporary && (Def->Temporary || IsTemporaryIndexName(Def->Name))) continue;
        // Index definitions are plain values, so the copy constructor duplicates each one.
        Items.push_back(std::make_unique<TKVRAdvIndexDef>(*Def));
    }
    // Moved in only after every copy has succeeded.
    FItems = std::move(Items);
}

// ---- small routines ------------------------------------------------------------------------------------

std::vector<std::string> SplitFieldList(std::string_view Text) {
    // Example: "A, B;;C" becomes "A; B;;C", which the host splitter turns into A, B and C.
    return host::SplitFieldNames(CommasToSemicolons(Text));
}

TKVRCompressionAlgorithm NormalizeCompressionAlgorithm(std::uint8_t Value) noexcept {
    // A byte below cmpZLIB or above cmpPPM, as it may come from a stored engine field, is read as
    // uncompressed.
    return Value >= cmpZLIB && Value <= cmpPPM ? static_cast<TKVRCompressionAlgorithm>(Value) : cmpNone;
}

bool FieldDefsContain(const host::TFieldDefs& FieldDefs, std::string_view Name) noexcept {
    // IndexOf gives a negative position when no definition matches.
    return FieldDefs.IndexOf(Name) >= 0;
}

// ---- field conversions ---------------------------------------------------------------------------------

void FieldDefsToEngineFieldDefs(const host::TFieldDefs& FieldDefs, TKVRFieldDefs& EngineFieldDefs) {
    EngineFieldDefs.Clear();
    for (std::int32_t i = 0; i < FieldDefs.Count(); ++i) {
        const host::TFieldDef& Def = FieldDefs[i];
        TKVRFieldDef& Field = EngineFieldDefs.AddFieldDef();
        Field.SetName(Def.Name);
        // The type comes from the host kind through FieldTypeToDataType; the host size is passed
        // along with it unchanged.
        Field.SetFieldType(FieldTypeToDataType(Def.DataType), Def.Size);
    }
}

void FieldDefsToAdvFieldDefs(const host::TFieldDefs& FieldDefs, TKVRAdvFieldDefs& AdvFieldDefs) {
    AdvFieldDefs.Clear();
    for (std::int32_t i = 0; i < FieldDefs.Count(); ++i) {
        const host::TFieldDef& Def = FieldDefs[i];
        TKVRAdvFieldDef& Adv = AdvFieldDefs.Add();
        Adv.Name = Def.Name;
        Adv.DataType = FieldTypeToDataType(Def.DataType);
        Adv.Size = Def.Size;
        Adv.Required = Def.Required;
    }
}

void AdvFieldDefsToFieldDefs(const TKVRAdvFieldDefs& AdvFieldDefs, host::TFieldDefs& FieldDefs) {
    FieldDefs.Clear();
    for (std::int32_t i = 0; i < AdvFieldDefs.Count(); ++i) {
        const TKVRAdvFieldDef& Adv = AdvFieldDefs[i];
        // Required goes straight across; MinValue, MaxValue, defaults and the engine-only settings
        // have no host counterpart and are dropped.
        FieldDefs.Add(Adv.Name, DataTypeToFieldType(Adv.DataType), Adv.Size, Adv.Required);
    }
}

void AdvFieldDefsToEngineDefs(const TKVRAdvFieldDefs& AdvFieldDefs, TKVRFieldDefs& EngineFieldDefs,
                              const TKVRIndexDefs& EngineIndexDefs, TKVRConstraintDefs& ConstraintDefs,
                              bool Temporary) {
    EngineFieldDefs.Clear();
    // Constraints are rebuilt from nothing: any NOT NULL, CHECK or key constraint in the list
    // before the call is gone afterwards.
    ConstraintDefs.Clear();
    for (std::int32_t i = 0; i < AdvFieldDefs.Count(); ++i) {
        const TKVRAdvFieldDef& Adv = AdvFieldDefs[i];
        TKVRFieldDef& Field = EngineFieldDefs.AddFieldDef();
        // A field name is also a constraint's target name: it keeps to what both can store.
        Field.SetName(std::string_view(Adv.Name).substr(0, std::size_t(Field.NameLimit())));
        Field.SetFieldType(Adv.DataType, Adv.Size);
        Field.BlobCompressionAlgorithm = Adv.BlobCompressionAlgorithm;
        Field.BlobCompressionMode = Adv.BlobCompressionMode;
        Field.BlobBlockSize = Adv.BlobBlockSize > 0 ? Adv.BlobBlockSize : TKVRFieldDef::DefaultBlobBlockSize;
        Field.AutoincIncrement = Adv.AutoincIncrement;
        Field.AutoincInitialValue = Adv.AutoincInitialValue;
        Field.AutoincMinValue = Adv.AutoincMinValue;
        Field.AutoincMaxValue = Adv.AutoincMaxValue;
        // Stored as KVRTrue, the engine's form of a set flag.
        Field.AutoincCycled = Adv.AutoincCycled ? KVRTrue : 0;
        Field.DefaultValue.Assign(Adv.DefaultValue, true);
        Field.UpdateDefaultExpression();
    }
    // Temporary tables get no NOT NULL or CHECK constraints, but their key constraints are still
    // built below.
    if (!Temporary) {
        for (std::int32_t i = 0; i < AdvFieldDefs.Count(); ++i) {
            const TKVRAdvFieldDef& Adv = AdvFieldDefs[i];
            // The target name is read from the engine field, after the name was cut, so the
            // constraint names exactly what the field stores. Position i matches because the loop
            // above added one engine field per advanced definition.
            const std::string& Target = EngineFieldDefs.GetFieldDef(i).GetName();
            if (Adv.Required) ConstraintDefs.AddNotNull().SetTargetName(Target);
            // Either bound alone creates the CHECK; the other one is copied as NULL.
            if (!Adv.MinValue.IsNull() || !Adv.MaxValue.IsNull()) {
                TKVRConstraintDefCheck& Check = ConstraintDefs.AddCheck();
                Check.SetTargetName(Target);
                Check.MinValue.Assign(Adv.MinValue, true);
                Check.MaxValue.Assign(Adv.MaxValue, true);
            }
        }
    }
    // Runs whether or not Temporary is set.
    for (std::int32_t i = 0; i < EngineIndexDefs.GetCount(); ++i)
        BuildKeyConstraint(EngineIndexDefs.GetIndexDef(i), ConstraintDefs);
}

void EngineDefsToAdvFieldDefs(const TKVRFieldDefs& FieldDefs, const TKVRFieldDefs& PhysicalFieldDefs,
                              const TKVRConstraintDefs& ConstraintDefs, TKVRAdvFieldDefs& AdvFieldDefs) {
    AdvFieldDefs.Clear();
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& Field = FieldDefs.GetFieldDef(i);
        TKVRAdvFieldDef& Adv = AdvFieldDefs.Add();
        Adv.Name = Field.GetName();
        Adv.FieldId = Field.ObjectID;
        Adv.DataType = Field.DataType;
        // A GUID reports size 0 on the advanced side whatever size the engine gives it.
        Adv.Size = Field.DataType == dtGuid ? 0 : Field.Size;
        Adv.AutoincIncrement = Field.AutoincIncrement;
        Adv.AutoincInitialValue = Field.AutoincInitialValue;
        Adv.AutoincMinValue = Field.AutoincMinValue;
        Adv.AutoincMaxValue = Field.AutoincMaxValue;
        Adv.AutoincCycled = Field.AutoincCycled != 0;
        // The engine byte may hold any value; values outside the known algorithms come back as
        // cmpNone.
        Adv.BlobCompressionAlgorithm = NormalizeCompressionAlgorithm(Field.BlobCompressionAlgorithm);
        Adv.BlobCompressionMode = Field.BlobCompressionMode;
        Adv.BlobBlockSize = Field.BlobBlockSize;
        Adv.DefaultValue.Assign(Field.DefaultValue, true);
    }
    // When the projected list is the physical list itself, position i is already the physical
    // field number and PhysicalFieldNo is not consulted.
    const bool SameList = &FieldDefs == &PhysicalFieldDefs;
    for (std::int32_t c = 0; c < ConstraintDefs.GetCount(); ++c) {
        const TKVRConstraintDef& C = ConstraintDefs.GetConstraintDef(c);
        const TKVRConstraintType Type = C.GetConstraintType();
        // Key constraints are rebuilt from the indexes by AdvFieldDefsToEngineDefs, so they carry
        // nothing to the field definitions.
        if (Type == ctPrimaryKey || Type == ctUnique) continue;
        if (Type != ctNotNull && Type != ctCheck) throw EKVRException(errAdvConstraintNotImplemented, "Not implemented yet");
        // Constraints name their target by ObjectID, which is resolved in the physical list
        // because the projected list may not show every field.
        const std::int32_t TargetID = C.PairIDs[TKVRConstraintDef::cpTarget];
        const std::int32_t Physical = PhysicalFieldDefs.IndexOfID(TargetID);
        if (Physical < 0)
            throw EKVRException::Fmt(Type == ctNotNull ? errAdvNotNullFieldNotFound : errAdvCheckFieldNotFound,
                                     "Field #%d not found", {TargetID});
        for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
            // A target that no projected field shows is skipped without error; when several
            // projected fields show it, only the first gets the setting.
            if ((SameList ? i : FieldDefs.GetFieldDef(i).PhysicalFieldNo) != Physical) continue;
            TKVRAdvFieldDef& Adv = AdvFieldDefs[i];
            if (Type == ctNotNull) {
                Adv.Required = true;
            } else {
                // Reached only for ctCheck, the one type left after the tests above.
                const auto& Check = static_cast<const TKVRConstraintDefCheck&>(C);
                Adv.MinValue.Assign(Check.MinValue, true);
                Adv.MaxValue.Assign(Check.MaxValue, true);
            }
            break;
        }
    }
}

void EngineDefsToFieldDefs(const TKVRFieldDefs& FieldDefs, const TKVRConstraintDefs& ConstraintDefs,
                           host::TFieldDefs& HostFieldDefs) {
    HostFieldDefs.Clear();
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& Field = FieldDefs.GetFieldDef(i);
        const host::TFieldType Kind = DataTypeToFieldType(Field.DataType);
        // A data type that maps to the host GUID kind gets size 0 even when it is a string or
        // bytes type; InternalOpen later gives host GUID fields size 38.
        const bool Sized = IsStringOrBytesDataType(Field.DataType) && Kind != host::ftGuid;
        HostFieldDefs.Add(Field.GetName(), Kind, Sized ? Field.Size : 0);
    }
    for (std::int32_t c = 0; c < ConstraintDefs.GetCount(); ++c) {
        const TKVRConstraintDef& C = ConstraintDefs.GetConstraintDef(c);
        if (C.GetConstraintType() != ctNotNull) continue;
        // By the target's ID where it is resolved, else by its name.
        std::int32_t At = FieldDefs.IndexOfID(C.PairIDs[TKVRConstraintDef::cpTarget]);
        if (At < 0) At = HostFieldDefs.IndexOf(C.GetTargetName());
        // A constraint whose target matches neither by ID nor by name is ignored rather than
        // raising.
        if (At < 0) continue;
        host::TFieldDef& Def = HostFieldDefs[At];
        // An autoincrement field stays optional on the host side even under NOT NULL.
        if (Def.DataType != host::ftAutoInc) Def.Required = true;
    }
}

// ---- index conversions ---------------------------------------------------------------------------------

void BuildEngineIndexDef(TKVRIndexDef& IndexDef, std::string_view Name, std::string_view Fields,
                         host::TIndexOptions Options, bool Temporary, std::string_view DescFields,
                         std::string_view CaseInsFields, std::string_view MaxIndexedSizes,
                         const host::TFieldDefs& HostFieldDefs) {
    // Checked before any splitting, so a nameless index fails even with a valid field list.
    if (Name.empty()) throw EKVRException::Fmt(errAdvIndexNameInvalid, "Invalid index name '%s'", {""});
    const std::vector<std::string> Names = SplitFieldList(Fields);
    // A list of blanks and separators names no field either.
    if (Names.empty()) throw EKVRException::Fmt(errAdvIndexFieldsMissing, "Cannot find index field '%s'", {""});
    // An empty descending or case-insensitive list means the option flag applies to every column;
    // a non-empty list decides per column and the flag is ignored. Example: Options with
    // ixDescending and DescFields "B" on fields A;B makes only B descending.
    const std::vector<std::string> Desc = SplitFieldList(DescFields);
    const std::vector<std::string> CaseIns = SplitFieldList(CaseInsFields);
    // Sizes are split by position, not by name, so blank entries keep their slots.
    const std::vector<std::string_view> Sizes = SplitPositional(MaxIndexedSizes);

    // Everything is checked and read before the definition changes.
    TKVRIndexDef Built;
    Built.SetName(Name);
    // The columns are created first, so GetColumn(i) below refers to an existing slot.
    Built.SetColumnCount(static_cast<std::int32_t>(Names.size()));
    for (std::size_t i = 0; i < Names.size(); ++i) {
        // Checked against the host field list, column by column; the first missing name aborts
        // while IndexDef is still untouched.
        if (!FieldDefsContain(HostFieldDefs, Names[i]))
            throw EKVRException::Fmt(errAdvIndexFieldNotFound, "Cannot find index field '%s'", {Names[i]});
        TKVRIndexColumn& Column = Built.GetColumn(static_cast<std::int32_t>(i));
        Column.SetFieldName(Names[i]);
        const bool Descending = Desc.empty() ? (Options & host::ixDescending) != 0 : ListContains(Desc, Names[i]);
        const bool CaseInsensitive =
            CaseIns.empty() ? (Options & host::ixCaseInsensitive) != 0 : ListContains(CaseIns, Names[i]);
        Column.Descending = Descending ? KVRTrue : 0;
        Column.CaseInsensitive = CaseInsensitive ? KVRTrue : 0;
        // Example: MaxIndexedSizes "10;;30" on four columns gives 10, ListMaxIndexedSize, 30 and
        // ListMaxIndexedSize. A non-empty entry goes through host::StrToInt.
        Column.MaxIndexedSize = i < Sizes.size() && !Sizes[i].empty() ? host::StrToInt(Sizes[i])
                                                                      : TKVRIndexColumn::ListMaxIndexedSize;
    }

    IndexDef.SetName(Name);
    IndexDef.IndexKind = 0;
    IndexDef.Unique = (Options & host::ixUnique) ? KVRTrue : 0;
    IndexDef.Primary = (Options & host::ixPrimary) ? KVRTrue : 0;
    IndexDef.Temporary = Temporary ? KVRTrue : 0;
    // The caller's IndexDef changes only from here on, after every column was built; the columns
    // are copied one by one from the local definition.
    IndexDef.SetColumnCount(Built.GetColumnCount());
    for (std::int32_t i = 0; i < Built.GetColumnCount(); ++i) IndexDef.GetColumn(i).Assign(Built.GetColumn(i));
}

void AdvIndexDefToEngineIndexDef(const TKVRAdvIndexDef& AdvIndexDef, TKVRIndexDef& IndexDef,
                                 const host::TFieldDefs& HostFieldDefs) {
    BuildEngineIndexDef(IndexDef, AdvIndexDef.Name, AdvIndexDef.Fields, AdvIndexDef.Options, AdvIndexDef.Temporary,
                        AdvIndexDef.DescFields, AdvIndexDef.CaseInsFields, AdvIndexDef.MaxIndexedSizes, HostFieldDefs);
}

void AdvIndexDefsToEngineIndexDefs(const TKVRAdvIndexDefs& AdvIndexDefs, TKVRIndexDefs& IndexDefs,
                                   const host::TFieldDefs& HostFieldDefs) {
    IndexDefs.Clear();
    for (std::int32_t i = 0; i < AdvIndexDefs.Count(); ++i)
        AdvIndexDefToEngineIndexDef(AdvIndexDefs[i], IndexDefs.AddIndexDef(), HostFieldDefs);
}

void EngineIndexDefToAdvIndexDef(const TKVRIndexDef& IndexDef, TKVRAdvIndexDef& AdvIndexDef) {
    std::vector<std::string_view> All, Desc, CaseIns;
    std::string Sizes;
    for (std::int32_t i = 0; i < IndexDef.GetColumnCount(); ++i) {
        const TKVRIndexColumn& Column = IndexDef.GetColumn(i);
        // Every column goes into the full list; the descending and case-insensitive lists take
        // only the flagged columns, in column order.
        All.push_back(Column.GetFieldName());
        if (Column.Descending) Desc.push_back(Column.GetFieldName());
        if (Column.CaseInsensitive) CaseIns.push_back(Column.GetFieldName());
        // A size is written for every column, default included, so the entries line up with the
        // column list by position. Example: sizes 20 and 40 give "20;40".
        if (i) Sizes += ';';
        Sizes += std::to_string(Column.MaxIndexedSize);
    }
    AdvIndexDef.Name = IndexDef.GetName();
    AdvIndexDef.Fields = JoinNames(All);
    AdvIndexDef.DescFields = JoinNames(Desc);
    AdvIndexDef.CaseInsFields = JoinNames(CaseIns);
    AdvIndexDef.MaxIndexedSizes = std::move(Sizes);
    // No ixDescending or ixCaseInsensitive bit is set here; those settings travel only in the
    // per-column lists.
    AdvIndexDef.Options = (IndexDef.Unique ? host::ixUnique : 0) | (IndexDef.Primary ? host::ixPrimary : 0);
    AdvIndexDef.Temporary = IndexDef.Temporary != 0;
}

void EngineIndexDefsToAdvIndexDefs(const TKVRIndexDefs& IndexDefs, TKVRAdvIndexDefs& AdvIndexDefs) {
    AdvIndexDefs.Clear();
    for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i)
        EngineIndexDefToAdvIndexDef(IndexDefs.GetIndexDef(i), AdvIndexDefs.Add());
}

void AdvIndexDefsToIndexDefs(const TKVRAdvIndexDefs& AdvIndexDefs, host::TIndexDefs& IndexDefs) {
    IndexDefs.Clear();
    for (std::int32_t i = 0; i < AdvIndexDefs.Count(); ++i) {
        const TKVRAdvIndexDef& Adv = AdvIndexDefs[i];
        host::TIndexOptions Options = Adv.Options;
        const std::string_view Fields = host::Trim(Adv.Fields);
        // The whole texts are compared after trimming. Example: Fields "A;B" with DescFields " a;b
        // " adds ixDescending, while DescFields "A" or "B;A" adds nothing.
        if (SameObjectName(Fields, host::Trim(Adv.DescFields))) Options |= host::ixDescending;
        if (SameObjectName(Fields, host::Trim(Adv.CaseInsFields))) Options |= host::ixCaseInsensitive;
        // The per-field lists are still copied, so the host keeps the column detail when the
        // option bit also states it.
        host::TIndexDef& Def = IndexDefs.Add(Adv.Name, Adv.Fields, Options);
        Def.DescFields = Adv.DescFields;
        Def.CaseInsFields = Adv.CaseInsFields;
    }
}

void IndexDefsToAdvIndexDefs(const host::TIndexDefs& IndexDefs, TKVRAdvIndexDefs& AdvIndexDefs) {
    AdvIndexDefs.Clear();
    for (std::int32_t i = 0; i < IndexDefs.Count(); ++i) {
        const host::TIndexDef& Def = IndexDefs[i];
        TKVRAdvIndexDef& Adv = AdvIndexDefs.Add();
        Adv.Name = Def.Name;
        Adv.Fields = Def.Fields;
        Adv.DescFields = Def.DescFields;
        Adv.CaseInsFields = Def.CaseInsFields;
        // MaxIndexedSizes and Temporary have no host counterpart; the new definitions keep their
        // defaults, empty sizes and not temporary.
        Adv.Options = Def.Options;
    }
}

TKVRConstraintDef* BuildKeyConstraint(const TKVRIndexDef& IndexDef, TKVRConstraintDefs& ConstraintDefs) {
    std::unique_ptr<TKVRConstraintDef> C = MakeConstraintFromIndex(IndexDef);
    // When MakeConstraintFromIndex gives nothing, ConstraintDefs is left unchanged.
    if (!C) return nullptr;
    // The constraint is tied to the index through the index's ObjectID.
    C->TargetID() = IndexDef.ObjectID;
    // The raw pointer is taken before the unique_ptr is moved into the list, after which C is
    // empty.
    TKVRConstraintDef* Added = C.get();
    ConstraintDefs.Add(std::move(C));
    return Added;
}
