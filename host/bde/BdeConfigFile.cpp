#include "host/bde/BdeConfigFile.h"

#include <cerrno>

#include "host/HostErrors.h"
#include "host/HostFormat.h"
#include "host/HostNativeErrors.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

namespace host {

namespace {

constexpr std::size_t HeaderSize = TBdeConfigFile::Signature.size() + 2;

// No zero, CR or LF byte: the configuration component's search would stop at it or cut the value there.
bool CleanText(std::string_view Text) {
    return Text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The offset of the first zero, CR or LF byte of Text, which starts at offset Start of the file; npos when clean.
std::size_t FirstUnclean(std::string_view Text, std::size_t Start) {
    const std::size_t At = Text.find_first_of(std::string_view("\0\r\n", 3));
    return At == std::string_view::npos ? At : Start + At;
}

// An entry's name as an error text shows it: a zero byte would end the text there, and CR or LF would break
// its line, so those bytes stand as #0, #13 and #10.
std::string Shown(std::string_view Name) {
    std::string Out;
    for (const char C : Name) {
        if (C == '\0') Out += "#0";
        else if (C == '\r') Out += "#13";
        else if (C == '\n') Out += "#10";
        else Out += C;
    }
    return Out;
}

// The highest level the entry after Prev may take.
int NextLevelLimit(const TBdeConfigEntry* Prev) {
    if (!Prev) return 1;
    return Prev->Kind == TBdeConfigEntry::TKind::Group ? Prev->Level + 1 : Prev->Level;
}

[[noreturn]] void Damaged(const std::string& FileName, std::size_t Offset) {
    throw ENativeError(errBdeConfigDamaged, Format("The BDE configuration file '%s' is damaged at byte %d",
                                                   {platform::Utf8ToAnsi(FileName), static_cast<std::int64_t>(Offset)}));
}

TBdeConfigEntry Group(int Level, std::string Name) {
    return {TBdeConfigEntry::TKind::Group, Level, std::move(Name), {}};
}

TBdeConfigEntry Parameter(int Level, std::string Name, std::string Value) {
    return {TBdeConfigEntry::TKind::Parameter, Level, std::move(Name), std::move(Value)};
}

}  // namespace

TBdeConfigFile TBdeConfigFile::Default() {
    TBdeConfigFile F;
    F.Entries = {
        Group(1, "SYSTEM"),
        Group(2, "INIT"),
        Parameter(3, "LOCAL SHARE", "FALSE"),
        Parameter(3, "MAXBUFSIZE", "2048"),
        Parameter(3, "MAXFILEHANDLES", "48"),
        Parameter(3, "MEMSIZE", "16"),
        Parameter(3, "SHAREDMEMSIZE", "2048"),
        Group(1, "DRIVERS"),
        Group(2, "PARADOX"),
        Group(3, "INIT"),
        Parameter(4, "NET DIR", "F:\\"),
    };
    return F;
}

TBdeConfigFile TBdeConfigFile::Parse(std::string_view Bytes, const std::string& FileName) {
    if (Bytes.size() < HeaderSize || Bytes.substr(0, Signature.size()) != Signature)
        Damaged(FileName, 0);
    if (static_cast<std::uint8_t>(Bytes[Signature.size()]) != Version) Damaged(FileName, Signature.size());
    if (Bytes[Signature.size() + 1] != '\0') Damaged(FileName, Signature.size() + 1);
    TBdeConfigFile F;
    std::size_t Pos = HeaderSize;
    while (Pos < Bytes.size()) {
        const std::size_t NameEnd = Bytes.find('\0', Pos);
        if (NameEnd == Pos) Damaged(FileName, Pos);
        // The offending byte itself, not the start of its entry.
        const std::size_t BadInName = FirstUnclean(Bytes.substr(Pos, NameEnd - Pos), Pos);
        if (BadInName != std::string_view::npos) Damaged(FileName, BadInName);
        // A name needs its zero, the kind, the level and the value's zero after it.
        if (NameEnd == std::string_view::npos || NameEnd + 3 >= Bytes.size()) Damaged(FileName, Pos);
        TBdeConfigEntry E;
        E.Name = Bytes.substr(Pos, NameEnd - Pos);
        const auto Kind = static_cast<std::uint8_t>(Bytes[NameEnd + 1]);
        if (Kind != static_cast<std::uint8_t>(TBdeConfigEntry::TKind::Group) &&
            Kind != static_cast<std::uint8_t>(TBdeConfigEntry::TKind::Parameter))
            Damaged(FileName, NameEnd + 1);
        E.Kind = static_cast<TBdeConfigEntry::TKind>(Kind);
        E.Level = static_cast<std::uint8_t>(Bytes[NameEnd + 2]);
        if (E.Level < 1 || E.Level > MaxLevel ||
            E.Level > NextLevelLimit(F.Entries.empty() ? nullptr : &F.Entries.back()))
            Damaged(FileName, NameEnd + 2);
        const std::size_t ValueStart = NameEnd + 3;
        const std::size_t ValueEnd = Bytes.find('\0', ValueStart);
        if (ValueEnd == std::string_view::npos) Damaged(FileName, ValueStart);
        const std::string_view Value = Bytes.substr(ValueStart, ValueEnd - ValueStart);
        if (E.Kind == TBdeConfigEntry::TKind::Group && !Value.empty()) Damaged(FileName, ValueStart);
        const std::size_t BadInValue = FirstUnclean(Value, ValueStart);
        if (BadInValue != std::string_view::npos) Damaged(FileName, BadInValue);
        E.Value = Value;
        F.Entries.push_back(std::move(E));
        Pos = ValueEnd + 1;
    }
    return F;
}

std::string TBdeConfigFile::Bytes() const {
    std::string Out(Signature);
    Out += static_cast<char>(Version);
    Out += '\0';
    const TBdeConfigEntry* Prev = nullptr;
    for (const TBdeConfigEntry& E : Entries) {
        if (E.Name.empty() || !CleanText(E.Name) || !CleanText(E.Value) || E.Level < 1 ||
            E.Level > NextLevelLimit(Prev) || E.Level > MaxLevel ||
            (E.Kind == TBdeConfigEntry::TKind::Group && !E.Value.empty()))
            throw ENativeError(errBdeConfigEntryBytes,
                               Format("The BDE configuration entry '%s' holds a zero, carriage return or line "
                                      "feed byte, or is too deep",
                                      {Shown(E.Name)}));
        Out += E.Name;
        Out += '\0';
        Out += static_cast<char>(E.Kind);
        Out += static_cast<char>(E.Level);
        Out += E.Value;
        Out += '\0';
        Prev = &E;
    }
    return Out;
}

namespace {

[[noreturn]] void ReadFailed(const std::string& FileName, int Error) {
    throw ENativeError(errBdeConfigRead, Format("Cannot read the BDE configuration file '%s': %s",
                                                {platform::Utf8ToAnsi(FileName), platform::SysErrorMessage(Error)}));
}

[[noreturn]] void WriteFailed(const std::string& FileName) {
    throw ENativeError(errBdeConfigWrite,
                       Format("Cannot write the BDE configuration file '%s': %s",
                              {platform::Utf8ToAnsi(FileName), platform::SysErrorMessage(platform::GetLastError())}));
}

// Takes the lock every writer of FileName takes.
void LockForWriting(platform::TExclusiveLock& Lock, const std::string& FileName) {
    if (!Lock.Acquire(FileName + ".lock")) WriteFailed(FileName);
}

// Replaces FileName by Data in one step; the caller holds the writers' lock.
void Replace(const std::string& FileName, std::string_view Data) {
    if (!platform::WriteFileAtomically(FileName, FileName + "2", Data)) WriteFailed(FileName);
}

}  // namespace

bool TBdeConfigFile::ReadFileBytes(const std::string& FileName, std::string& Bytes) {
    if (FileName.empty()) return false;
    if (platform::ReadWholeFile(FileName, Bytes)) return true;
    const int E = platform::GetLastError();
    if (E == ENOENT || E == ENOTDIR || E == EISDIR) return false;
    ReadFailed(FileName, E);
}

TBdeConfigFile TBdeConfigFile::Load(const std::string& FileName) {
    std::string Data;
    if (!ReadFileBytes(FileName, Data)) ReadFailed(FileName, ENOENT);
    return Parse(Data, FileName);
}

void TBdeConfigFile::Save(const std::string& FileName) const {
    const std::string Data = Bytes();
    platform::TExclusiveLock Lock;
    LockForWriting(Lock, FileName);
    Replace(FileName, Data);
}

void TBdeConfigFile::ChangeFile(const std::string& FileName, const std::function<bool(std::string& Bytes)>& Change) {
    std::string Bytes;
    // A missing file is left alone, without even a lock file beside it.
    if (!ReadFileBytes(FileName, Bytes)) return;
    platform::TExclusiveLock Lock;
    LockForWriting(Lock, FileName);
    // Read again under the lock: a writer that went first is not undone.
    if (!ReadFileBytes(FileName, Bytes) || !Change(Bytes)) return;
    Replace(FileName, Bytes);
}

}  // namespace host
