#pragma once
// Finding a Paradox archive's files in a folder. The archives come from Windows, where file names match
// without regard to case, so every file of an archive is looked for that way here: a name matches an entry
// whose name has the same bytes after ASCII upper-casing. Where several entries match, the one spelled
// exactly as asked wins, else the first in byte order.

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The name of the entry of Folder that matches Name (see above); empty when none does or the folder cannot
// be read.
std::string FindFileNoCase(const std::string& Folder, std::string_view Name);

// Folder joined with Name ("/" between them unless Folder ends in one).
std::string JoinPath(const std::string& Folder, std::string_view Name);

// The files of one table: names as they stand in the folder, empty for a file that is not there.
struct TPxFamily {
    std::string Data;                          // .DB
    std::string Memo;                          // .MB
    std::string PrimaryIndex;                  // .PX
    std::string Checks;                        // .VAL
    std::vector<std::string> SecondaryIndexes; // .Xnn, .Ynn, .XGn, .YGn (n hexadecimal digits), sorted
};

// The family of the table TableFile ("Orders.DB", or its base name alone) in Folder.
TPxFamily FindPxFamily(const std::string& Folder, std::string_view TableFile);

// The tables of Folder: the regular files named *.DB in any case, with their extension, sorted without regard
// to case. Raises host::ENativeError errParadoxFolder when the folder cannot be read.
std::vector<std::string> ListPxTables(const std::string& Folder);

}  // namespace host
