/*
 * Finds the files of a Paradox table in a folder by matching names without regard to ASCII case.
 * Every lookup reads the folder's entries once through ReadFolder, sorted by byte order. Pick then
 * chooses among the matches and prefers the exact spelling, so a folder holding both "Orders.DB"
 * and "ORDERS.DB" yields the one asked for. FindPxFamily strips an optional .DB extension to get
 * the base name, probes each companion extension and scans the entries for secondary index names.
 * ListPxTables keeps the regular *.DB files and orders them without regard to case.
 */
#include "host/bde/ParadoxFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "host/HostErrors.h"
#include "host/HostFormat.h"
#include "host/HostNativeErrors.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

namespace host {
namespace {

std::string Upper(std::string_view S) {
    std::string R(S);
    for (char& C : R) C = platform::AsciiUpper(C);
    return R;
}

// The entry names of Folder ("." and ".." left out); False when the folder cannot be read.
bool ReadFolder(const std::string& Folder, std::vector<std::string>& Names) {
    Names.clear();
    // The closedir deleter closes the folder on every return path; an empty Folder reads the
    // current folder, as JoinPath leaves a name unqualified for it.
    std::unique_ptr<DIR, int (*)(DIR*)> Dir(opendir(Folder.empty() ? "." : Folder.c_str()), closedir);
    if (!Dir) return false;
    // readdir returns null both at the end and on failure, so errno is cleared before each call
    // and only a nonzero errno after the loop marks a failure.
    errno = 0;
    while (const dirent* E = readdir(Dir.get())) {
        const std::string_view Name = E->d_name;
        if (Name != "." && Name != "..") Names.emplace_back(Name);
        errno = 0;
    }
    if (errno != 0) return false;
    // Sorting makes Pick's "first match" the first in byte order, whatever order the file system
    // hands out.
    std::sort(Names.begin(), Names.end());
    return true;
}

// Only upper-case digits count, so callers pass upper-cased text.
bool IsHex(char C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F'); }

// Whether the upper-cased extension Ext (without its dot) names a secondary index: Xnn, Ynn, XGn, YGn.
bool IsSecondaryIndexExt(std::string_view Ext) {
    if (Ext.size() != 3 || (Ext[0] != 'X' && Ext[0] != 'Y')) return false;
    // 'G' is no hex digit, so the two forms never overlap: "XG3" passes here, "X0A" below, "XGG"
    // neither.
    if (Ext[1] == 'G') return IsHex(Ext[2]);
    return IsHex(Ext[1]) && IsHex(Ext[2]);
}

// The match of Want (upper-cased) among Names: the exact spelling Exact first, else the first match.
std::string Pick(const std::vector<std::string>& Names, const std::string& Want, std::string_view Exact) {
    std::string Found;
    for (const std::string& N : Names) {
        if (N == Exact) return N;
        // The first case-insensitive match is kept, but the loop goes on in case a later entry has
        // the exact spelling.
        if (Found.empty() && Upper(N) == Want) Found = N;
    }
    return Found;
}

bool IsRegularFile(const std::string& Path) {
    struct stat St;
    return stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

}  // namespace

std::string JoinPath(const std::string& Folder, std::string_view Name) {
    if (Folder.empty()) return std::string(Name);
    std::string R = Folder;
    if (R.back() != '/') R += '/';
    R += Name;
    return R;
}

std::string FindFileNoCase(const std::string& Folder, std::string_view Name) {
    std::vector<std::string> Names;
    if (Name.empty() || !ReadFolder(Folder, Names)) return {};
    return Pick(Names, Upper(Name), Name);
}

TPxFamily FindPxFamily(const std::string& Folder, std::string_view TableFile) {
    TPxFamily F;
    std::string_view Base = TableFile;
    const std::size_t Dot = Base.rfind('.');
    // "orders.db" gives Base "orders"; "Orders" and "Orders.txt" stay whole.
    if (Dot != std::string_view::npos && Upper(Base.substr(Dot)) == ".DB") Base = Base.substr(0, Dot);
    std::vector<std::string> Names;
    if (Base.empty() || !ReadFolder(Folder, Names)) return F;
    const std::string UpperBase = Upper(Base);
    const auto Of = [&](std::string_view Ext) {
        return Pick(Names, UpperBase + Upper(Ext), std::string(Base) + std::string(Ext));
    };
    // When .DB was stripped, the caller's own spelling is the preferred exact match; otherwise
    // ".DB" is appended, so "Orders.txt" looks for "Orders.txt.DB".
    F.Data = Dot != std::string_view::npos && Base.size() < TableFile.size()
                 ? Pick(Names, Upper(TableFile), TableFile)
                 : Of(".DB");
    F.Memo = Of(".MB");
    F.PrimaryIndex = Of(".PX");
    F.Checks = Of(".VAL");
    for (const std::string& N : Names) {
        // A secondary index name is the base, a dot and three characters, so its length is the
        // base's plus 4.
        if (N.size() != Base.size() + 4 || N[Base.size()] != '.') continue;
        const std::string U = Upper(N);
        if (U.compare(0, UpperBase.size(), UpperBase) != 0) continue;
        // Names is sorted, so SecondaryIndexes comes out in byte order.
        if (IsSecondaryIndexExt(std::string_view(U).substr(Base.size() + 1))) F.SecondaryIndexes.push_back(N);
    }
    return F;
}

std::vector<std::string> ListPxTables(const std::string& Folder) {
    std::vector<std::string> Names;
    // errno still holds the failure of the opendir or readdir call inside ReadFolder.
    if (!ReadFolder(Folder, Names))
        throw ENativeError(errParadoxFolder, Format("Cannot list the folder '%s': %s",
                                                    {Folder, platform::SysErrorMessage(errno)}));
    std::vector<std::string> Tables;
    for (const std::string& N : Names) {
        // The length check needs at least one character before ".DB".
        if (N.size() < 4 || Upper(std::string_view(N).substr(N.size() - 3)) != ".DB") continue;
        if (IsRegularFile(JoinPath(Folder, N))) Tables.push_back(N);
    }
    // Tables is already in byte order, so the stable sort keeps names that differ only in case in
    // byte order.
    std::stable_sort(Tables.begin(), Tables.end(),
                     [](const std::string& A, const std::string& B) { return Upper(A) < Upper(B); });
    return Tables;
}

}  // namespace host
