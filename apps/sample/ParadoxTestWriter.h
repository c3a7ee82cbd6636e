#pragma once
// A writer of Paradox tables for tests and sample archives, through pxlib directly (never through host/bde,
// whose reading side the files it writes are there to check). It writes a table's .DB, its memo file (.MB)
// when a column holds BLOBs, its primary index (.PX) when the table has a key and its validity-check file
// (.VAL) when checks are given, and hands back the model of what it wrote.
//
// Around pxlib:
//   - text reaches the file as handed: the caller gives Alpha and Memo bytes already in the table's code
//     page, and the header is marked with that page (pxlib converts nothing);
//   - AUTOINC values are the writer's own: a NULL in an AUTOINC column takes the highest value so far plus
//     one, and the header's counter (longint at 0x49) is written once pxlib has closed the file;
//   - pxlib stops the memo file short of its last block: the writer pads it to the block's end, as Paradox's
//     own files are, unless PadMemoFile is false (pxlib's short form, kept for the reader's tests).
//
// The .VAL layout (versions 0x09 to 0x0B), all integers little-endian:
//   header (0x35 bytes)  0x00 change count, 0x01 version, 0x02 number of checks, 0x03..0x06 and 0x07 zero,
//                        0x08 zero, 0x09 u32 footer position, 0x0D u32 referential-integrity position (0: none),
//                        0x11..0x34 zero
//   one entry per check  0x00 field number - 1, 0x01 picture size (bytes of the picture with its zero, 0 for
//                        none), 0x02 required (1/0), 0x03 lookup mode (0), 0x04 u32 lookup pointer, 0x08 u32 zero,
//                        0x0C u32 minimum pointer, 0x10 u32 maximum pointer, 0x14 u32 default pointer,
//                        0x18 u32 picture pointer (each pointer non-zero when the part follows), then at 0x1C the
//                        parts present, in this order: minimum, maximum, default (each the field's size in bytes,
//                        in the field's record encoding), the picture (zero-terminated), a lookup (0x50 bytes:
//                        the zero-terminated table name in 0x1A bytes, then 0x36 zero bytes)
//   footer               u16 number of fields, u32 zero, u16 per field its number (1..n), per field its type
//                        byte and size byte (as in the .DB header), the table name in 0x4F bytes, the field names
//                        zero-terminated one after the other

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sample {

// Paradox field types, as the .DB header numbers them.
enum class TPxType : std::uint8_t {
    Alpha = 0x01,
    Date = 0x02,
    Short = 0x03,
    Long = 0x04,
    Currency = 0x05,
    Number = 0x06,
    Logical = 0x09,
    Memo = 0x0C,
    Blob = 0x0D,
    FmtMemo = 0x0E,
    Ole = 0x0F,
    Graphic = 0x10,
    Time = 0x14,
    Timestamp = 0x15,
    AutoInc = 0x16,
    BCD = 0x17,
    Bytes = 0x18,
};

struct TPxColumn {
    std::string Name;   // in the table's code page
    TPxType Type = TPxType::Alpha;
    // Alpha and Bytes: bytes (1..255); the BLOB kinds: the leader's bytes (the field takes Size + 10); BCD:
    // digits after the point; the other kinds: ignored.
    int Size = 0;
};

// One value of a row, or of a check.
//   Short, Long, AutoInc                 Int
//   Logical                              Int, 0 or 1
//   Date                                 Int, days with 0001-01-01 = 1 (Python's date.toordinal())
//   Time                                 Int, milliseconds of the day
//   Number, Currency                     Float
//   Timestamp                            Float, milliseconds with 0001-01-01 00:00 = 86400000
//   Alpha, Bytes and the BLOB kinds      Bytes (Alpha in the table's code page, without a terminating zero)
//   BCD                                  Bytes: the decimal text, for instance "-12.50"
struct TPxValue {
    enum TKind : std::uint8_t { Null, Int, Float, Bytes };
    TKind Kind = Null;
    std::int64_t I = 0;
    double F = 0;
    std::string B;

    static TPxValue MakeNull() { return {}; }
    static TPxValue MakeInt(std::int64_t V) { TPxValue R; R.Kind = Int; R.I = V; return R; }
    static TPxValue MakeFloat(double V) { TPxValue R; R.Kind = Float; R.F = V; return R; }
    static TPxValue MakeBytes(std::string V) { TPxValue R; R.Kind = Bytes; R.B = std::move(V); return R; }
    bool IsNull() const { return Kind == Null; }
    friend bool operator==(const TPxValue&, const TPxValue&) = default;
};

// One field's validity checks. A check's value may also be a negative Date (today), a negative Time (now)
// or a Number that is no finite number; a Timestamp of 0 stands for now.
struct TPxCheck {
    int Field = 1;                      // 1-based
    bool Required = false;
    std::optional<TPxValue> Min, Max, Default;
    std::string Picture;                // empty: none
    std::string LookupTable;            // empty: none
};

struct TPxTable {
    std::string Folder;                 // written into; must exist
    std::string Name;                   // the file name without extension, for instance "QLarc66"
    std::vector<TPxColumn> Columns;
    int KeyFields = 0;                  // the first KeyFields columns form the primary key (rows must be in key order)
    int CodePage = 1252;                // marks the header; texts are handed in this page
    int FileVersion = 0x0C;             // the header's version byte: 0x09 (4.x), 0x0B (5.x) or 0x0C (7.x)
    std::vector<std::vector<TPxValue>> Rows;
    std::vector<TPxCheck> Checks;       // written to <Name>.VAL (version 0x0B for FileVersion 0x0C) when not empty
    bool PadMemoFile = true;
};

// Writes the table's files, replacing any of the same names, and returns the rows as written (AUTOINC
// values filled in): the model a reader's results are compared with. Raises std::runtime_error naming the
// file on any failure of pxlib or of the file system.
//   - everything handed is checked before a file is touched (value kinds and ranges, sizes, key order,
//     checks); values that would be all zero bytes in the record are refused (Short -32768) or become NULL
//     in the model (an empty Alpha, Bytes or BLOB value; all-zero Bytes);
//   - in the model, Bytes values hold all the field's bytes (padded with zeros), BCD values the canonical
//     text with the column's decimals ("7.50", "-1.23", "0.00"), -0.0 is 0.0;
//   - key order is the byte order of the key fields' record encoding, strictly ascending (a key is unique);
//   - the auto-increment counter holds the highest AUTOINC value written (0 when none), as in Paradox's own
//     tables; a table has at most one AUTOINC column and its values are 1 or more;
//   - FileVersion 0x09 allows the 4.x kinds only: Alpha, Date, Short, Currency, Number and the BLOB kinds.
std::vector<std::vector<TPxValue>> WriteParadoxTable(const TPxTable& Table);

// Rows of seeded pseudo-random values for Columns: about one value in eight NULL (never in the key
// columns, which ascend), texts of every length up to the column's size from Letters (bytes in the table's
// code page), memos of the sizes that matter to a memo file (empty of a leader, exactly the leader, one
// byte more, under and over 2 KB and over 4 KB), dates across 0001-01-01..9999-12-31, times across the day.
std::vector<std::vector<TPxValue>> SeededRows(const std::vector<TPxColumn>& Columns, int KeyFields, int Count,
                                              std::uint32_t Seed, const std::string& Letters);

}  // namespace sample
