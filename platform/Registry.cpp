#include "platform/Registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/CodePage.h"
#include "platform/Environment.h"
#include "platform/Files.h"

namespace platform {

namespace {

std::mutex SourceLock;
std::function<std::string()> PathSource;

constexpr std::string_view HiveNames[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};

std::string_view HiveName(TRegistryRoot Root) { return HiveNames[static_cast<int>(Root)]; }

bool MustEscape(unsigned char C) {
    return C < 0x20 || C == 0x7F || C == '%' || C == '=' || C == '[' || C == ']' || C == ';';
}

std::string Escape(std::string_view Text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string Out;
    Out.reserve(Text.size());
    for (const char Ch : Text) {
        const auto C = static_cast<unsigned char>(Ch);
        if (!MustEscape(C)) {
            Out += Ch;
            continue;
        }
        Out += '%';
        Out += Hex[C >> 4];
        Out += Hex[C & 0xF];
    }
    return Out;
}

int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    return -1;
}

// False when Text holds a bad escape or a byte that must have been escaped.
bool Unescape(std::string_view Text, std::string& Out) {
    Out.clear();
    for (std::size_t I = 0; I < Text.size(); ++I) {
        const char C = Text[I];
        if (C != '%') {
            if (MustEscape(static_cast<unsigned char>(C))) return false;
            Out += C;
            continue;
        }
        if (I + 2 >= Text.size()) return false;
        const int Hi = HexDigit(Text[I + 1]), Lo = HexDigit(Text[I + 2]);
        if (Hi < 0 || Lo < 0) return false;
        Out += static_cast<char>(Hi << 4 | Lo);
        I += 2;
    }
    return true;
}

// Calls Each with every part of a key path, the text between '\' separators (nothing for an empty path).
template <typename F>
void ForEachPart(std::string_view Path, F Each) {
    while (!Path.empty()) {
        const std::size_t End = Path.find('\\');
        Each(Path.substr(0, End));
        Path.remove_prefix(End == std::string_view::npos ? Path.size() : End + 1);
    }
}

// A key path with its empty parts dropped, the parts joined by '\'.
std::string NormalPath(std::string_view Path) {
    std::string Out;
    ForEachPart(Path, [&](std::string_view Part) {
        if (Part.empty()) return;
        if (!Out.empty()) Out += '\\';
        Out += Part;
    });
    return Out;
}

// One line of the store as read: a key, a value, or a line kept as it stands (comments, empty lines, lines
// that do not read). A line that begins with '[' but does not read as a key (BrokenKey) still ends the
// section above it: the values under it belong to no key, as a value before any key belongs to none.
struct TLine {
    enum class TKind : std::uint8_t { Key, BrokenKey, Value, Other } Kind = TKind::Other;
    std::string Text;              // the line as it stands in the file, without its line break
    std::string Hive, Path;        // Key: the hive's name and the normal path
    std::string Name, Value;       // Value
};

TLine ReadLine(std::string_view Text) {
    TLine L;
    L.Text = Text;
    if (!Text.empty() && Text.front() == '[') L.Kind = TLine::TKind::BrokenKey;
    if (Text.size() >= 2 && Text.front() == '[' && Text.back() == ']') {
        const std::string_view Inner = Text.substr(1, Text.size() - 2);
        const std::size_t Slash = Inner.find('\\');
        std::string Hive, Path;
        if (!Unescape(Inner.substr(0, Slash), Hive)) return L;
        if (Slash != std::string_view::npos && !Unescape(Inner.substr(Slash + 1), Path)) return L;
        L.Kind = TLine::TKind::Key;
        L.Hive = std::move(Hive);
        L.Path = NormalPath(Path);
        return L;
    }
    if (L.Kind == TLine::TKind::BrokenKey || (!Text.empty() && Text.front() == ';')) return L;
    const std::size_t Eq = Text.find('=');
    if (Eq == std::string_view::npos) return L;
    std::string Name, Value;
    if (!Unescape(Text.substr(0, Eq), Name) || !Unescape(Text.substr(Eq + 1), Value)) return L;
    L.Kind = TLine::TKind::Value;
    L.Name = std::move(Name);
    L.Value = std::move(Value);
    return L;
}

// The store's lines; a value line before the first key line, or under a broken one, reads as Other.
std::vector<TLine> ReadLines(std::string_view Bytes) {
    std::vector<TLine> Lines;
    bool InKey = false;
    while (!Bytes.empty()) {
        const std::size_t End = Bytes.find('\n');
        std::string_view Text = Bytes.substr(0, End);
        Bytes.remove_prefix(End == std::string_view::npos ? Bytes.size() : End + 1);
        if (!Text.empty() && Text.back() == '\r') Text.remove_suffix(1);
        TLine L = ReadLine(Text);
        if (L.Kind == TLine::TKind::Key || L.Kind == TLine::TKind::BrokenKey) InKey = L.Kind == TLine::TKind::Key;
        if (L.Kind == TLine::TKind::Value && !InKey) L.Kind = TLine::TKind::Other;
        Lines.push_back(std::move(L));
    }
    return Lines;
}

std::string WriteLines(const std::vector<TLine>& Lines) {
    std::string Out;
    for (const TLine& L : Lines) {
        Out += L.Text;
        Out += '\n';
    }
    return Out;
}

bool StartsSection(const TLine& L) { return L.Kind == TLine::TKind::Key || L.Kind == TLine::TKind::BrokenKey; }

bool IsKey(const TLine& L, std::string_view Hive, std::string_view Path) {
    return L.Kind == TLine::TKind::Key && EqualIgnoringAsciiCase(L.Hive, Hive) &&
           EqualIgnoringAsciiCase(L.Path, Path);
}

// Whether the key exists, and its values in the file's order, the first line of each name only. A key may
// stand in several sections; their values are taken in order.
bool CollectKey(const std::vector<TLine>& Lines, std::string_view Hive, std::string_view Path,
                std::vector<std::pair<std::string, std::string>>& Values) {
    Values.clear();
    bool Found = false, In = false;
    for (const TLine& L : Lines) {
        if (StartsSection(L)) {
            In = IsKey(L, Hive, Path);
            Found = Found || In;
            continue;
        }
        if (!In || L.Kind != TLine::TKind::Value) continue;
        bool Seen = false;
        for (const auto& V : Values) Seen = Seen || EqualIgnoringAsciiCase(V.first, L.Name);
        if (!Seen) Values.emplace_back(L.Name, L.Value);
    }
    return Found;
}

TLine KeyLine(std::string_view Hive, std::string_view Path) {
    TLine L;
    L.Kind = TLine::TKind::Key;
    L.Hive = Hive;
    L.Path = Path;
    L.Text = "[" + Escape(Hive);
    ForEachPart(Path, [&](std::string_view Part) {
        L.Text += '\\';
        L.Text += Escape(Part);
    });
    L.Text += ']';
    return L;
}

TLine ValueLine(std::string_view Name, std::string_view Value) {
    TLine L;
    L.Kind = TLine::TKind::Value;
    L.Name = Name;
    L.Value = Value;
    L.Text = Escape(Name) + "=" + Escape(Value);
    return L;
}

// Adds the key when it is missing; with a Name, sets that value (its first line, or a new line at the end of
// the key's first section).
void ChangeKey(std::vector<TLine>& Lines, std::string_view Hive, std::string_view Path, const std::string* Name,
               std::string_view Value) {
    std::size_t SectionEnd = Lines.size();  // just after the first section of the key
    bool Found = false, In = false;
    for (std::size_t I = 0; I < Lines.size(); ++I) {
        TLine& L = Lines[I];
        if (StartsSection(L)) {
            if (In && !Found) SectionEnd = I;
            if (In) Found = true;
            In = IsKey(L, Hive, Path);
            continue;
        }
        if (In && Name && L.Kind == TLine::TKind::Value && EqualIgnoringAsciiCase(L.Name, *Name)) {
            L = ValueLine(L.Name, Value);
            return;
        }
    }
    if (In) Found = true;
    if (!Found) {
        Lines.push_back(KeyLine(Hive, Path));
        SectionEnd = Lines.size();
    }
    if (!Name) return;
    // Blank lines that end the section stay after the new value.
    while (SectionEnd > 0 && Lines[SectionEnd - 1].Kind == TLine::TKind::Other && Lines[SectionEnd - 1].Text.empty())
        --SectionEnd;
    Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd), ValueLine(*Name, Value));
}

// Creates the folders of Name that are missing.
bool MakeFoldersOf(const std::string& Name) {
    for (std::size_t Slash = Name.find('/', 1); Slash != std::string::npos; Slash = Name.find('/', Slash + 1)) {
        const std::string Folder = Name.substr(0, Slash);
        if (::mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST) return SetLastError(errno);
    }
    return true;
}

// Reads the store; a store file that does not exist is empty.
bool ReadStore(const std::string& Path, std::string& Bytes) {
    if (ReadWholeFile(Path, Bytes)) return true;
    Bytes.clear();
    return GetLastError() == ENOENT;
}

// Reads the store again under its lock, lets Change change its lines and writes it back in one step.
template <typename F>
bool ChangeStore(const std::string& Path, F Change) {
    if (!MakeFoldersOf(Path)) return false;
    TExclusiveLock Lock;
    if (!Lock.Acquire(Path + ".lock")) return false;
    std::string Bytes;
    if (!ReadStore(Path, Bytes)) return false;
    std::vector<TLine> Lines = ReadLines(Bytes);
    Change(Lines);
    return WriteFileAtomically(Path, Path + ".new", WriteLines(Lines));
}

}  // namespace

std::string GetRegistryPath() {
    {
        std::lock_guard<std::mutex> Guard(SourceLock);
        if (PathSource) return PathSource();
    }
    const std::string Config = GetConfigHome();
    return Config.empty() ? std::string() : Config + "/kelvaron/registry";
}

void SetRegistryPathSource(std::function<std::string()> Source) {
    std::lock_guard<std::mutex> Guard(SourceLock);
    PathSource = std::move(Source);
}

void TRegistry::SetRootKey(TRegistryRoot Root) {
    CloseKey();
    FRoot = Root;
}

bool TRegistry::OpenKey(std::string_view Key, bool CanCreate) {
    CloseKey();
    const std::string Store = GetRegistryPath();
    if (Store.empty()) return SetLastError(ENOENT);
    const std::string Path = NormalPath(Key);
    const std::string_view Hive = HiveName(FRoot);
    std::string Bytes;
    if (!ReadStore(Store, Bytes)) return false;
    std::vector<std::pair<std::string, std::string>> Values;
    if (!CollectKey(ReadLines(Bytes), Hive, Path, Values)) {
        if (!CanCreate) return SetLastError(ENOENT);
        // Another program may have written the key meanwhile: its values are the ones read under the lock.
        bool Found = false;
        const bool Ok = ChangeStore(Store, [&](std::vector<TLine>& Lines) {
            Found = CollectKey(Lines, Hive, Path, Values);
            if (!Found) ChangeKey(Lines, Hive, Path, nullptr, {});
        });
        if (!Ok) return false;
    }
    FOpen = true;
    FPath = Path;
    FValues = std::move(Values);
    return true;
}

void TRegistry::CloseKey() {
    FOpen = false;
    FPath.clear();
    FValues.clear();
}

std::string TRegistry::ReadString(std::string_view Name) const {
    for (const auto& V : FValues)
        if (EqualIgnoringAsciiCase(V.first, Name)) return V.second;
    return std::string();
}

bool TRegistry::ValueExists(std::string_view Name) const {
    for (const auto& V : FValues)
        if (EqualIgnoringAsciiCase(V.first, Name)) return true;
    return false;
}

bool TRegistry::WriteString(std::string_view Name, std::string_view Value) {
    if (!FOpen) return SetLastError(EBADF);
    const std::string Store = GetRegistryPath();
    if (Store.empty()) return SetLastError(ENOENT);
    const std::string N(Name);
    const std::string_view Hive = HiveName(FRoot);
    if (!ChangeStore(Store, [&](std::vector<TLine>& Lines) { ChangeKey(Lines, Hive, FPath, &N, Value); }))
        return false;
    for (auto& V : FValues) {
        if (EqualIgnoringAsciiCase(V.first, Name)) {
            V.second = Value;
            return true;
        }
    }
    FValues.emplace_back(N, Value);
    return true;
}

}  // namespace platform
