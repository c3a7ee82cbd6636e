#pragma once
// TStringList: a list of lines, the host's text container. Text joins the lines with CR LF after every
// line; assigning Text splits it on CR LF, a lone CR or a lone LF, and a last line without its break is a
// line all the same. OnChange is called after every change of the list (a query re-reads its SQL then).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// S without the blanks and control characters (bytes up to ' ') at either end.
std::string_view Trim(std::string_view S) noexcept;

class TStringList {
public:
    TStringList() = default;
    TStringList(const TStringList& Other) : FLines(Other.FLines) {}
    // Copies the lines only; this list keeps its own OnChange, which is told.
    TStringList& operator=(const TStringList& Other);

    std::size_t Count() const { return FLines.size(); }
    bool Empty() const { return FLines.empty(); }
    // Line Index; std::out_of_range past the end.
    const std::string& Strings(std::size_t Index) const { return FLines.at(Index); }
    const std::string& operator[](std::size_t Index) const { return FLines.at(Index); }
    void SetStrings(std::size_t Index, std::string Value);
    std::vector<std::string>::const_iterator begin() const { return FLines.begin(); }
    std::vector<std::string>::const_iterator end() const { return FLines.end(); }

    // Appends Line; returns its index.
    std::size_t Add(std::string Line);
    // Replaces the lines by Lines in one change.
    void Assign(std::vector<std::string> Lines);
    void Delete(std::size_t Index);
    void Clear();
    // The index of the first line equal to Line, or -1 when none.
    std::ptrdiff_t IndexOf(std::string_view Line) const;

    // Every line followed by CR LF.
    std::string Text() const;
    void SetText(std::string_view Value);

    std::function<void(TStringList&)> OnChange;

private:
    void Changed();

    std::vector<std::string> FLines;
};

}  // namespace host
