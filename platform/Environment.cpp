/*
 * Answers what the program asks about itself and its user: its folder comes from a replaceable
 * source held under SourceLock, or else from /proc/self/exe. The home folder comes from $HOME or
 * the password database, and the XDG configuration and cache homes and the named user folders
 * build on it. The named folders are read line by line from user-dirs.dirs. Failures give an empty
 * string, or false with the error passed to SetLastError.
 */
#include "platform/Environment.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/Files.h"

namespace platform {

namespace {

// GetProgramFolder calls the source while holding this non-recursive mutex, so a source must not
// call SetProgramFolderSource.
std::mutex SourceLock;
std::function<std::string()> ProgramFolderSource;

// The password database's entry for the effective user: Field picks what is wanted. False with the error.
template <typename F>
bool ReadOwnEntry(F Field, std::string& Out) {
    // sysconf gives -1 when it sets no size, hence the 1024-byte start.
    long Hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> Buffer(Hint > 0 ? static_cast<std::size_t>(Hint) : 1024);
    for (;;) {
        struct passwd Entry;
        struct passwd* Found = nullptr;
        const int E = ::getpwuid_r(::geteuid(), &Entry, Buffer.data(), Buffer.size(), &Found);
        // The buffer doubles on ERANGE, from 1024 to 2048 and on, until it reaches 1 MiB; an
        // ERANGE at that size is returned as the error.
        if (E == ERANGE && Buffer.size() < (1u << 20)) {
            Buffer.resize(Buffer.size() * 2);
            continue;
        }
        if (E != 0) return SetLastError(E);
        // getpwuid_r returns 0 with Found null when the user has no entry.
        if (!Found) return SetLastError(ENOENT);
        const char* Text = Field(Entry);
        // The field points into Buffer, so it is copied into Out before Buffer goes; a null field
        // reads as empty.
        Out = Text ? Text : "";
        return true;
    }
}

std::string AbsoluteEnv(const char* Name) {
    const char* V = std::getenv(Name);
    // An unset, empty or relative value counts as unknown.
    return V && V[0] == '/' ? std::string(V) : std::string();
}

std::string UnderHome(const char* Rest) {
    const std::string Home = GetHomeFolder();
    return Home.empty() ? std::string() : Home + Rest;
}

// One line of user-dirs.dirs: XDG_<Name>_DIR="value". False when the line is another or does not read.
bool ReadUserDirLine(std::string_view Line, std::string_view Key, std::string& Value) {
    std::size_t I = Line.find_first_not_of(" \t");
    if (I == std::string_view::npos || Line.compare(I, Key.size(), Key) != 0) return false;
    I += Key.size();
    if (I >= Line.size() || Line[I] != '=') return false;
    if (++I >= Line.size() || Line[I] != '"') return false;
    std::string Text;
    bool Closed = false;
    // It stays npos when nothing is escaped, which passes the FirstEscaped test below.
    std::size_t FirstEscaped = std::string::npos;  // where the first escaped character stands in Text
    for (++I; I < Line.size(); ++I) {
        const char C = Line[I];
        if (C == '"') {
            Closed = true;
            break;
        }
        if (C == '\\' && I + 1 < Line.size()) {
            if (FirstEscaped == std::string::npos) FirstEscaped = Text.size();
            Text += Line[++I];
            continue;
        }
        Text += C;
    }
    if (!Closed) return false;
    // Only a "$HOME" written as it stands names the variable: "\$HOME" is those five characters.
    constexpr std::string_view HomeRef = "$HOME";
    // "$HOMEX/a" does not name the variable, because the character after "$HOME" must be '/' or
    // the end; it is then rejected for not starting with '/'.
    if (Text.compare(0, HomeRef.size(), HomeRef) == 0 && FirstEscaped >= HomeRef.size() &&
        (Text.size() == HomeRef.size() || Text[HomeRef.size()] == '/')) {
        const std::string Home = GetHomeFolder();
        if (Home.empty()) return false;
        Text = Home + Text.substr(HomeRef.size());
    } else if (Text.empty() || Text[0] != '/') {
        return false;
    }
    while (Text.size() > 1 && Text.back() == '/') Text.pop_back();
    Value = std::move(Text);
    return true;
}

int LeadingNumber(std::string_view& Text) {
    long long N = 0;
    std::size_t I = 0;
    while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') {
        // Digits stop counting once N reaches INT_MAX; the one step past it still fits a long long
        // and is clamped on return. The digits are consumed either way.
        if (N < INT_MAX) N = N * 10 + (Text[I] - '0');
        ++I;
    }
    Text.remove_prefix(I);
    return N > INT_MAX ? INT_MAX : static_cast<int>(N);
}

}  // namespace

std::string GetProgramFolder() {
    {
        std::lock_guard<std::mutex> Guard(SourceLock);
        if (ProgramFolderSource) {
            std::string Folder = ProgramFolderSource();
            // A non-empty answer always ends in '/'; an empty one stays empty.
            if (!Folder.empty() && Folder.back() != '/') Folder += '/';
            return Folder;
        }
    }
    std::vector<char> Buffer(PATH_MAX);
    const ssize_t N = ::readlink("/proc/self/exe", Buffer.data(), Buffer.size());
    // readlink neither terminates nor reports truncation, so a result that fills the buffer counts
    // as unknown.
    if (N <= 0 || static_cast<std::size_t>(N) >= Buffer.size()) return std::string();
    const std::string Exe(Buffer.data(), static_cast<std::size_t>(N));
    const std::size_t Slash = Exe.find_last_of('/');
    // "/opt/app/bin/prog" gives "/opt/app/bin/".
    return Slash == std::string::npos ? std::string() : Exe.substr(0, Slash + 1);
}

void SetProgramFolderSource(std::function<std::string()> Source) {
    std::lock_guard<std::mutex> Guard(SourceLock);
    ProgramFolderSource = std::move(Source);
}

std::string GetHomeFolder() {
    std::string Home = AbsoluteEnv("HOME");
    if (Home.empty() && !ReadOwnEntry([](const passwd& E) { return E.pw_dir; }, Home)) return std::string();
    while (Home.size() > 1 && Home.back() == '/') Home.pop_back();
    return Home;
}

std::string GetConfigHome() {
    const std::string Env = AbsoluteEnv("XDG_CONFIG_HOME");
    return Env.empty() ? UnderHome("/.config") : Env;
}

std::string GetCacheHome() {
    const std::string Env = AbsoluteEnv("XDG_CACHE_HOME");
    return Env.empty() ? UnderHome("/.cache") : Env;
}

std::string GetUserFolder(std::string_view Name) {
    const std::string Config = GetConfigHome();
    std::string Bytes;
    if (Config.empty() || !ReadWholeFile(Config + "/user-dirs.dirs", Bytes)) return std::string();
    const std::string Key = "XDG_" + std::string(Name) + "_DIR";
    // The file is a shell script: of two lines setting one name, the later counts.
    std::string Found;
    std::string_view Rest = Bytes;
    while (!Rest.empty()) {
        const std::size_t End = Rest.find('\n');
        std::string_view Line = Rest.substr(0, End);
        Rest.remove_prefix(End == std::string_view::npos ? Rest.size() : End + 1);
        // This also accepts files written with CRLF line ends.
        if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
        std::string Value;
        if (ReadUserDirLine(Line, Key, Value)) Found = std::move(Value);
    }
    return Found;
}

bool GetUserLoginName(std::string& Name) {
    return ReadOwnEntry([](const passwd& E) { return E.pw_name; }, Name);
}

TSystemVersion GetSystemVersion() {
    TSystemVersion V;
    struct utsname U;
    if (::uname(&U) != 0) return V;
    std::string_view R = U.release;
    V.Major = LeadingNumber(R);
    // "6.1.0-18-amd64" gives 6, 1, 0; "6" alone gives 6, 0, 0; "6.x" gives 6, 0, 0.
    if (!R.empty() && R[0] == '.') {
        R.remove_prefix(1);
        V.Minor = LeadingNumber(R);
        if (!R.empty() && R[0] == '.') {
            R.remove_prefix(1);
            V.Build = LeadingNumber(R);
        }
    }
    return V;
}

}  // namespace platform
