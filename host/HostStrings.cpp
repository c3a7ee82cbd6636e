#include "host/HostStrings.h"

#include <stdexcept>

namespace host {

std::string_view Trim(std::string_view S) noexcept {
    while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
    while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
    return S;
}

TStringList& TStringList::operator=(const TStringList& Other) {
    if (this != &Other) Assign(Other.FLines);
    return *this;
}

void TStringList::Changed() {
    if (OnChange) OnChange(*this);
}

void TStringList::SetStrings(std::size_t Index, std::string Value) {
    FLines.at(Index) = std::move(Value);
    Changed();
}

std::size_t TStringList::Add(std::string Line) {
    FLines.push_back(std::move(Line));
    Changed();
    return FLines.size() - 1;
}

void TStringList::Assign(std::vector<std::string> Lines) {
    FLines = std::move(Lines);
    Changed();
}

void TStringList::Delete(std::size_t Index) {
    if (Index >= FLines.size()) throw std::out_of_range("TStringList::Delete: index out of range");
    FLines.erase(FLines.begin() + std::ptrdiff_t(Index));
    Changed();
}

void TStringList::Clear() {
    if (FLines.empty()) return;
    FLines.clear();
    Changed();
}

std::ptrdiff_t TStringList::IndexOf(std::string_view Line) const {
    for (std::size_t I = 0; I < FLines.size(); ++I)
        if (FLines[I] == Line) return std::ptrdiff_t(I);
    return -1;
}

std::string TStringList::Text() const {
    std::size_t Size = 0;
    for (const std::string& L : FLines) Size += L.size() + 2;
    std::string Result;
    Result.reserve(Size);
    for (const std::string& L : FLines) {
        Result += L;
        Result += "\r\n";
    }
    return Result;
}

void TStringList::SetText(std::string_view Value) {
    std::vector<std::string> Lines;
    std::size_t Start = 0;
    while (Start < Value.size()) {
        std::size_t End = Value.find_first_of("\r\n", Start);
        if (End == std::string_view::npos) End = Value.size();
        Lines.emplace_back(Value.substr(Start, End - Start));
        Start = End;
        if (Start < Value.size() && Value[Start] == '\r') ++Start;
        if (Start < Value.size() && Value[Start] == '\n' && (Start == End || Value[End] == '\r')) ++Start;
    }
    Assign(std::move(Lines));
}

}  // namespace host
