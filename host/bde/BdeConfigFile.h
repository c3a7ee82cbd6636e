#pragma once
// The BDE configuration file ("idapi32.cfg"): the system and driver parameters of the BDE layer, in a binary
// layout that the programs' configuration component searches byte by byte. That search knows only this: a
// parameter's name stands as text, its value starts three bytes after the end of the name and ends at the
// next zero byte, and only the bytes before the first CR or LF byte are searched. So no CR or LF byte stands
// anywhere in the file, and every entry lies inside the searched range.
//
// Layout:
//   offset size  field
//      0    8    Signature   "KVRBDECF"
//      8    1    Version     1
//      9    1    0x00        so that the first entry's name follows a zero byte, as every later one does
//     10    ...  entries, to the end of the file, each:
//                  Name   the entry's name, at least one byte, none of them 0x00, CR or LF
//                  0x00
//                  Kind   0x01 a group, 0x02 a parameter
//                  Level  1 for an entry at the top, one more for each group it lies in (1..9)
//                  Value  a parameter's text (none for a group), no 0x00, CR or LF byte in it
//                  0x00
// A group holds the entries after it of a deeper level, up to the next entry of its level or above: the
// first entry has level 1, an entry after a group at most the group's level + 1, an entry after a parameter
// at most the parameter's level. Kind and Level are never zero, CR or LF, so a value, which follows a
// nonzero byte, is never taken for a name, which follows a zero byte.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct TBdeConfigEntry {
    enum class TKind : std::uint8_t { Group = 1, Parameter = 2 };
    TKind Kind = TKind::Parameter;
    int Level = 1;      // 1 at the top
    std::string Name;   // bytes as they stand, Windows-1252 text
    std::string Value;  // a parameter's text; empty for a group
};

class TBdeConfigFile {
public:
    static constexpr std::string_view Signature = "KVRBDECF";
    static constexpr std::uint8_t Version = 1;
    static constexpr int MaxLevel = 9;

    std::vector<TBdeConfigEntry> Entries;

    // The file the build places beside the programs: SYSTEM\INIT with "LOCAL SHARE" FALSE, "MAXBUFSIZE"
    // 2048, "MAXFILEHANDLES" 48, "MEMSIZE" 16 and "SHAREDMEMSIZE" 2048, and DRIVERS\PARADOX\INIT with
    // "NET DIR" "F:\".
    static TBdeConfigFile Default();

    // The entries of a file's bytes. Raises host::ENativeError errBdeConfigDamaged naming FileName and the
    // offset of the first byte that breaks the layout.
    static TBdeConfigFile Parse(std::string_view Bytes, const std::string& FileName);
    // The file's bytes. Raises host::ENativeError errBdeConfigEntryBytes naming an entry whose name or value
    // holds a zero, CR or LF byte, whose name is empty, or whose level breaks the layout (the name shown with
    // those bytes as #0, #13 and #10).
    std::string Bytes() const;

    // The bytes of the file FileName; False when no file has that name (an empty name included). A file that
    // exists but cannot be reached or read raises host::ENativeError errBdeConfigRead with the system's text:
    // taking it for a missing one would give every default without a word.
    static bool ReadFileBytes(const std::string& FileName, std::string& Bytes);
    // Changes the bytes of an existing file in one step, whatever their layout: under the lock every writer of
    // the file takes, the file is read again and Change edits its bytes; when Change answers True, they
    // replace the file as Save writes it. A missing file stays missing: Change is not called and nothing is
    // made. Raises what ReadFileBytes and Save raise.
    static void ChangeFile(const std::string& FileName, const std::function<bool(std::string& Bytes)>& Change);

    // Reads FileName. Raises host::ENativeError errBdeConfigRead with the system's text when the file is
    // missing or cannot be read, and what Parse raises.
    static TBdeConfigFile Load(const std::string& FileName);
    // Writes the file in one step (FileName + "2" renamed over FileName after a sync, under the lock of
    // FileName + ".lock" that every writer of the file takes): FileName holds the old bytes or the new ones,
    // never neither. Raises what Bytes raises, and host::ENativeError errBdeConfigWrite with the system's text.
    void Save(const std::string& FileName) const;
};

}  // namespace host
