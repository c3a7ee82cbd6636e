#pragma once
// The dataset framework's descriptions of a table's structure as applications see it: field definitions
// (name, kind, size, NOT NULL, precision) and index definitions (name, fields, options).
//
// Names of fields and indexes compare as the engine's schema objects do: equal when their upper-case forms
// (the collation's one-byte map) are identical. Field lists are texts of names separated by ";"; blanks
// around a name are ignored and empty entries skipped.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/HostFieldType.h"

namespace host {

class TDataSet;

// Whether two field or index names are the same name (see above).
bool SameName(std::string_view A, std::string_view B) noexcept;

// The names of a field list, in order: split at ";", each trimmed of blanks, empty entries left out.
std::vector<std::string> SplitFieldNames(std::string_view Fields);

// ---- the lists ----------------------------------------------------------------------------------------

// An owned ordered list of definitions (TDef has a Name and Assign) that a dataset may keep up to date.
template <class TDef>
class TDefList {
public:
    explicit TDefList(TDataSet* DataSet) : FDataSet(DataSet) {}
    TDefList(const TDefList&) = delete;
    TDefList& operator=(const TDefList&) = delete;

    TDataSet* DataSet() const { return FDataSet; }
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    // std::out_of_range for a position outside the list.
    TDef& Items(std::int32_t Index) const { return *FItems.at(static_cast<std::size_t>(Index)); }
    TDef& operator[](std::int32_t Index) const { return Items(Index); }
    // The position of the definition named Name; -1 when none is.
    std::int32_t IndexOf(std::string_view Name) const {
        for (std::size_t I = 0; I < FItems.size(); ++I)
            if (SameName(FItems[I]->Name, Name)) return static_cast<std::int32_t>(I);
        return -1;
    }
    void Clear() { FItems.clear(); }

    // Whether the list describes the dataset's current structure. Update runs OnUpdate (the dataset's
    // InitFieldDefs or UpdateIndexDefs, which fills the list anew) unless the list is up to date, then marks
    // it up to date.
    bool Updated() const { return FUpdated; }
    void SetUpdated(bool Value) { FUpdated = Value; }
    void Update() {
        if (FUpdated) return;
        if (OnUpdate) OnUpdate();
        FUpdated = true;
    }
    std::function<void()> OnUpdate;

protected:
    void DeleteAt(std::int32_t Index) {
        Items(Index);  // range check
        FItems.erase(FItems.begin() + Index);
    }
    TDef& Append(std::unique_ptr<TDef> Def) {
        FItems.push_back(std::move(Def));
        return *FItems.back();
    }
    // Becomes a copy of Source's definitions (the dataset stays).
    void CopyFrom(const TDefList& Source) {
        if (&Source == this) return;
        std::vector<std::unique_ptr<TDef>> Items;
        Items.reserve(Source.FItems.size());
        for (const auto& S : Source.FItems) {
            Items.push_back(std::make_unique<TDef>());
            Items.back()->Assign(*S);
        }
        FItems = std::move(Items);
    }

private:
    TDataSet* FDataSet;
    std::vector<std::unique_ptr<TDef>> FItems;
    bool FUpdated = false;
};

// ---- field definitions ---------------------------------------------------------------------------------

class TFieldDef {
public:
    std::string Name;
    TFieldType DataType = ftUnknown;
    std::int32_t Size = 0;        // characters of a text, bytes of a byte field; 0 for the other kinds
    bool Required = false;        // NOT NULL
    std::int32_t Precision = 0;   // digits of a BCD field
    std::int32_t FieldNo = 0;     // 1-based position in its list, kept by the list

    // Copies everything but FieldNo.
    void Assign(const TFieldDef& Source);
};

class TFieldDefs : public TDefList<TFieldDef> {
public:
    explicit TFieldDefs(TDataSet* DataSet = nullptr) : TDefList(DataSet) {}

    // Appends a definition; raises EDatabaseError "Duplicate field name '%s'" when the name is taken and
    // "Field name missing" for an empty name.
    TFieldDef& Add(const std::string& Name, TFieldType DataType, std::int32_t Size = 0, bool Required = false);
    void Delete(std::int32_t Index);
    // The definition named Name; raises EDatabaseError "Field '%s' not found" when none is.
    TFieldDef& Find(std::string_view Name) const;
    void Assign(const TFieldDefs& Source);

private:
    void Renumber();
};

// ---- index definitions ---------------------------------------------------------------------------------

enum TIndexOption : std::uint8_t {
    ixPrimary = 1,
    ixUnique = 2,
    ixDescending = 4,          // every field descending (DescFields names some of them instead)
    ixCaseInsensitive = 8,     // every text field without regard to case (CaseInsFields names some instead)
    ixExpression = 16,
    ixNonMaintained = 32,
};
using TIndexOptions = std::uint8_t;   // a set of TIndexOption

class TIndexDef {
public:
    std::string Name;
    std::string Fields;          // field list
    std::string DescFields;      // the fields sorted descending
    std::string CaseInsFields;   // the text fields compared without regard to case
    TIndexOptions Options = 0;

    bool Has(TIndexOption Option) const { return (Options & Option) != 0; }
    void Assign(const TIndexDef& Source);
};

class TIndexDefs : public TDefList<TIndexDef> {
public:
    explicit TIndexDefs(TDataSet* DataSet = nullptr) : TDefList(DataSet) {}

    // Appends a definition; raises EDatabaseError "Duplicate index name '%s'" when the name is taken.
    // An index may have an empty name (a primary index often has).
    TIndexDef& Add(const std::string& Name, const std::string& Fields, TIndexOptions Options);
    void Delete(std::int32_t Index) { DeleteAt(Index); }
    // Raises EDatabaseError "Index '%s' not found" when none is named Name.
    TIndexDef& Find(std::string_view Name) const;
    // The first index that is neither descending nor an expression, is case-insensitive when
    // CaseInsensitive asks for it, and whose field list is Fields or starts with Fields followed by ";"
    // (names compared without regard to case); nil when none is.
    TIndexDef* GetIndexForFields(std::string_view Fields, bool CaseInsensitive) const;
    // GetIndexForFields(Fields, false); raises EDatabaseError "No index for fields '%s'" when none is.
    TIndexDef& FindIndexForFields(std::string_view Fields) const;
    void Assign(const TIndexDefs& Source) { CopyFrom(Source); }
};

}  // namespace host
