#include "host/HostDefs.h"

#include "host/HostComponent.h"
#include "host/HostStrings.h"
#include "platform/Collation.h"

namespace host {

bool SameName(std::string_view A, std::string_view B) noexcept {
    if (A.size() != B.size()) return false;
    for (std::size_t I = 0; I < A.size(); ++I)
        if (A[I] != B[I] && platform::UpperCharA(A[I]) != platform::UpperCharA(B[I])) return false;
    return true;
}

std::vector<std::string> SplitFieldNames(std::string_view Fields) {
    std::vector<std::string> Names;
    std::size_t Start = 0;
    while (Start <= Fields.size()) {
        std::size_t End = Fields.find(';', Start);
        if (End == std::string_view::npos) End = Fields.size();
        const std::string_view Name = Trim(Fields.substr(Start, End - Start));
        if (!Name.empty()) Names.emplace_back(Name);
        Start = End + 1;
    }
    return Names;
}

// ---- TFieldDef(s) --------------------------------------------------------------------------------------

void TFieldDef::Assign(const TFieldDef& Source) {
    Name = Source.Name;
    DataType = Source.DataType;
    Size = Source.Size;
    Required = Source.Required;
    Precision = Source.Precision;
}

TFieldDef& TFieldDefs::Add(const std::string& Name, TFieldType DataType, std::int32_t Size, bool Required) {
    if (Name.empty()) DatabaseError("Field name missing");
    if (IndexOf(Name) >= 0) DatabaseErrorFmt("Duplicate field name '%s'", {Name});
    auto Def = std::make_unique<TFieldDef>();
    Def->Name = Name;
    Def->DataType = DataType;
    Def->Size = Size;
    Def->Required = Required;
    Def->FieldNo = Count() + 1;
    return Append(std::move(Def));
}

void TFieldDefs::Delete(std::int32_t Index) {
    DeleteAt(Index);
    Renumber();
}

TFieldDef& TFieldDefs::Find(std::string_view Name) const {
    const std::int32_t I = IndexOf(Name);
    if (I < 0) DatabaseErrorFmt("Field '%s' not found", {std::string(Name)});
    return Items(I);
}

void TFieldDefs::Assign(const TFieldDefs& Source) {
    CopyFrom(Source);
    Renumber();
}

void TFieldDefs::Renumber() {
    for (std::int32_t I = 0; I < Count(); ++I) Items(I).FieldNo = I + 1;
}

// ---- TIndexDef(s) --------------------------------------------------------------------------------------

void TIndexDef::Assign(const TIndexDef& Source) {
    Name = Source.Name;
    Fields = Source.Fields;
    DescFields = Source.DescFields;
    CaseInsFields = Source.CaseInsFields;
    Options = Source.Options;
}

TIndexDef& TIndexDefs::Add(const std::string& Name, const std::string& Fields, TIndexOptions Options) {
    if (!Name.empty() && IndexOf(Name) >= 0) DatabaseErrorFmt("Duplicate index name '%s'", {Name});
    auto Def = std::make_unique<TIndexDef>();
    Def->Name = Name;
    Def->Fields = Fields;
    Def->Options = Options;
    return Append(std::move(Def));
}

TIndexDef& TIndexDefs::Find(std::string_view Name) const {
    const std::int32_t I = IndexOf(Name);
    if (I < 0) DatabaseErrorFmt("Index '%s' not found", {std::string(Name)});
    return Items(I);
}

TIndexDef* TIndexDefs::GetIndexForFields(std::string_view Fields, bool CaseInsensitive) const {
    const std::vector<std::string> Wanted = SplitFieldNames(Fields);
    if (Wanted.empty()) return nullptr;
    for (std::int32_t D = 0; D < Count(); ++D) {
        TIndexDef& Def = Items(D);
        if (Def.Has(ixDescending) || Def.Has(ixExpression)) continue;
        if (CaseInsensitive && !Def.Has(ixCaseInsensitive)) continue;
        const std::vector<std::string> Have = SplitFieldNames(Def.Fields);
        if (Have.size() < Wanted.size()) continue;
        bool Match = true;
        for (std::size_t I = 0; I < Wanted.size() && Match; ++I) Match = SameName(Have[I], Wanted[I]);
        if (Match) return &Def;
    }
    return nullptr;
}

TIndexDef& TIndexDefs::FindIndexForFields(std::string_view Fields) const {
    TIndexDef* Def = GetIndexForFields(Fields, false);
    if (!Def) DatabaseErrorFmt("No index for fields '%s'", {std::string(Fields)});
    return *Def;
}

}  // namespace host
