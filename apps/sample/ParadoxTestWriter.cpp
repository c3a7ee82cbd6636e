/*
 * Writes a Paradox table (.DB, plus .PX, .MB and .VAL when needed) from a TPxTable description,
 * using pxlib for records, index and memo data, and patching pxlib's output afterwards.
 * WriteParadoxTable first validates the description and encodes every row and the .VAL bytes in
 * memory. Only then does it remove old files, let pxlib create the table and index, patch the
 * headers, pad the memo file and write the .VAL with the .DB's change count. TPxDoc wraps each
 * pxlib document and turns messages sent to its error handler into exceptions. SeededRows builds
 * rows that are reproducible from a seed, with key columns in ascending order, in the form
 * WriteParadoxTable takes.
 */
#include "apps/sample/ParadoxTestWriter.h"

// paradox.h declares C functions without saying so to a C++ compiler.
extern "C" {
#include <paradox.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

// What this unit writes beside pxlib, and where pxlib's own output is changed afterwards:
//
//   .DB header (pxlib writes it as a 7.x table)
//     0x23  u16  primary-key field count     set through pxlib ("numprimkeys")
//     0x39  u8   file version                patched to 0x09 or 0x0B when asked (pxlib writes 0x0C only)
//     0x49  i32  auto-increment counter      patched: the highest AUTOINC value written (0 for none), which is
//                                            what Paradox's own tables hold (ids 1..3 beside a counter of 3); the
//                                            next row takes the counter plus one
//     0x58, 0x5A  u16  0x0100 | version      patched with the version byte
//     0x6A  u16  code page                   set through pxlib ("codepage")
//     table name area after the field-name pointers: 261 bytes in 7.x tables, 79 in 4.x and 5.x; for those the
//     rest of the header (field names, field numbers, sort order) moves 182 bytes towards the front
//   .PX header: the version byte at 0x39 patched as in the .DB
//   .MB: pxlib ends the file right after the last blob's bytes; padded with zeros to the end of the last block
//
// Value encodings in a record are pxlib's (alpha, short, long, double, byte, blob); BCD is encoded here, since
// pxlib loses values with 32 integer digits and cuts extra decimals without a word.

namespace sample {
namespace {

constexpr int kMaxTableNameV7 = 261;   // bytes of the table name area in a 7.x .DB header
constexpr int kMaxTableNameV4 = 79;    // in 4.x and 5.x headers, and in the .VAL footer
// Upper bound for Date values and, times kMsPerDay, for Timestamp values in IntRange.
constexpr std::int64_t kMaxDate = 3652059;          // 9999-12-31
constexpr std::int64_t kMsPerDay = 86400000;
// Unit of the block lengths in a memo file; PadMemoFile extends the file to a multiple of it past
// the last block's start.
constexpr std::uint32_t kMemoBlock = 4096;

// The kinds whose data goes through PX_put_data_blob and the memo file; they take no check values
// and cannot be keys.
bool IsBlobType(TPxType T) {
    return T == TPxType::Memo || T == TPxType::Blob || T == TPxType::FmtMemo || T == TPxType::Ole ||
           T == TPxType::Graphic;
}

// Text memos need a leader of at least one byte (ValidateTable) and get seeded text instead of
// binary bytes.
bool IsTextMemo(TPxType T) { return T == TPxType::Memo || T == TPxType::FmtMemo; }

// The field's bytes in a record.
int FieldSize(const TPxColumn& C) {
    // The record layout is the sum of these sizes in column order, and WriteParadoxTable compares
    // that sum with pxlib's record size, so a change here must match pxlib. BLOB kinds take the
    // leader (C.Size) plus 10 bytes, so a memo with a 20-byte leader takes 30.
    switch (C.Type) {
        case TPxType::Alpha:
        case TPxType::Bytes: return C.Size;
        case TPxType::Short: return 2;
        case TPxType::Date:
        case TPxType::Long:
        case TPxType::Time:
        case TPxType::AutoInc: return 4;
        case TPxType::Number:
        case TPxType::Currency:
        case TPxType::Timestamp: return 8;
        case TPxType::Logical: return 1;
        // BCD always takes 17 bytes: one sign-and-scale byte and 16 bytes holding 32 digits
        // (EncodeBcd); here C.Size is the decimal count, not a width.
        case TPxType::BCD: return 17;
        case TPxType::Memo:
        case TPxType::Blob:
        case TPxType::FmtMemo:
        case TPxType::Ole:
        case TPxType::Graphic: return C.Size + 10;
    }
    // Reached only for a value outside the enum; ValidateTable rejects such types before any size
    // is used.
    return 0;
}

// The size byte of the field in the .DB header (and the .VAL footer): BCD gives its decimals there.
int HeaderSizeByte(const TPxColumn& C) { return C.Type == TPxType::BCD ? C.Size : FieldSize(C); }

// ValidateTable rejects any column whose type is none of these, so the casts of TPxType to the
// header's type byte only see known kinds.
bool IsKnownType(TPxType T) {
    switch (T) {
        case TPxType::Alpha: case TPxType::Date: case TPxType::Short: case TPxType::Long:
        case TPxType::Currency: case TPxType::Number: case TPxType::Logical: case TPxType::Memo:
        case TPxType::Blob: case TPxType::FmtMemo: case TPxType::Ole: case TPxType::Graphic:
        case TPxType::Time: case TPxType::Timestamp: case TPxType::AutoInc: case TPxType::BCD:
        case TPxType::Bytes: return true;
    }
    return false;
}

// Kinds a 4.x table knows; the others came with 5.x.
bool IsVersion4Type(TPxType T) {
    switch (T) {
        case TPxType::Alpha: case TPxType::Date: case TPxType::Short: case TPxType::Currency:
        case TPxType::Number: case TPxType::Memo: case TPxType::Blob: case TPxType::FmtMemo:
        case TPxType::Ole: case TPxType::Graphic: return true;
        default: return false;
    }
}

std::string Quoted(const std::string& S) { return "\"" + S + "\""; }

[[noreturn]] void Fail(const std::string& File, const std::string& What) {
    throw std::runtime_error(File + ": " + What);
}

// Little-endian, as the header fields patched here are: 0x010B is stored as 0B 01. The caller must
// have made room, since B is indexed, not grown.
void PutU16(std::string& B, std::size_t At, unsigned V) {
    B[At] = static_cast<char>(V & 0xFF);
    B[At + 1] = static_cast<char>((V >> 8) & 0xFF);
}

void PutU32(std::string& B, std::size_t At, std::uint32_t V) {
    for (int I = 0; I < 4; ++I) B[At + I] = static_cast<char>((V >> (8 * I)) & 0xFF);
}

// Grows B first so that PutU16 writes into the two new bytes.
void AppendU16(std::string& B, unsigned V) {
    B.append(2, '\0');
    PutU16(B, B.size() - 2, V);
}

void AppendU32(std::string& B, std::uint32_t V) {
    B.append(4, '\0');
    PutU32(B, B.size() - 4, V);
}

// The little-endian reverse of PutU16; At + 1 must lie inside B.
unsigned GetU16(const std::string& B, std::size_t At) {
    return static_cast<unsigned char>(B[At]) | (static_cast<unsigned>(static_cast<unsigned char>(B[At + 1])) << 8);
}

// Binary mode keeps header bytes such as 0x0D 0x0A unchanged; bad() after the read catches a
// failure partway through the file.
std::string ReadWholeFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    if (!In) Fail(Path, "cannot be read");
    std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (In.bad()) Fail(Path, "cannot be read");
    return Bytes;
}

// Truncates any old content; the state is checked after close so that a failed flush of buffered
// bytes is also reported.
void WriteWholeFile(const std::string& Path, const std::string& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    Out.close();
    if (!Out) Fail(Path, "cannot be written");
}

// ---- pxlib documents ---------------------------------------------------------------------------------------------

// One pxlib document and the messages pxlib handed its error handler. pxlib reports through the handler only
// (its put_data functions return nothing), so every step is followed by Check, which raises when pxlib said
// anything at all or the step's result was a failure.
class TPxDoc {
public:
    // Passes this object as the handler's user data so Collect can append to FMessages; the object
    // must stay at its address while the document lives.
    explicit TPxDoc(std::string File) : FFile(std::move(File)) {
        FDoc = PX_new3(&TPxDoc::Collect, nullptr, nullptr, nullptr, this);
        if (!FDoc) Fail(FFile, "pxlib could not make a document");
    }
    // Closes only a file this object opened, then frees the document, which also frees the fields
    // handed to Create.
    ~TPxDoc() {
        if (FOpen) PX_close(FDoc);
        PX_delete(FDoc);
    }
    // Not copyable, and with copies deleted not movable either: two owners would free the same
    // document, and pxlib holds this object's address.
    TPxDoc(const TPxDoc&) = delete;
    TPxDoc& operator=(const TPxDoc&) = delete;

    pxdoc_t* Get() const { return FDoc; }
    const std::string& File() const { return FFile; }

    // Creates the file with Fields (taken over by pxlib, which frees them with the document).
    void Create(std::vector<TPxColumn> const& Columns, int FileType) {
        // calloc zeroes every entry, so members not set below start at zero; names are duplicated
        // with strdup because pxlib frees them with the document.
        auto* Fields = static_cast<pxfield_t*>(std::calloc(Columns.size(), sizeof(pxfield_t)));
        if (!Fields) Fail(FFile, "out of memory");
        for (std::size_t I = 0; I < Columns.size(); ++I) {
            Fields[I].px_fname = ::strdup(Columns[I].Name.c_str());
            Fields[I].px_ftype = static_cast<char>(Columns[I].Type);
            Fields[I].px_flen = FieldSize(Columns[I]);
            // For BCD the decimal count goes into px_fdc while px_flen stays 17.
            Fields[I].px_fdc = Columns[I].Type == TPxType::BCD ? Columns[I].Size : 0;
        }
        const int Rc = PX_create_file(FDoc, Fields, static_cast<int>(Columns.size()), FFile.c_str(), FileType);
        // FOpen is set before Check so that, when Check throws on collected messages, the
        // destructor still closes the file.
        if (Rc == 0) FOpen = true;
        Check("creating the file", Rc);
    }

    // Clears FOpen before closing, so a throw from Check cannot make the destructor close a second
    // time; a second call does nothing.
    void Close(const char* What) {
        if (!FOpen) return;
        FOpen = false;
        PX_close(FDoc);
        Check(What, 0);
    }

    // Raises when Rc is negative or pxlib reported anything since the last check, even with Rc 0;
    // callers pass 0 after calls that return nothing. Messages are cleared before the throw so
    // each is reported once, e.g. two give "T.DB: pxlib failed putting row 3: m1: m2".
    void Check(const std::string& What, int Rc) {
        if (Rc >= 0 && FMessages.empty()) return;
        std::string Text = FFile + ": pxlib failed " + What;
        for (const std::string& M : FMessages) Text += ": " + M;
        FMessages.clear();
        throw std::runtime_error(Text);
    }

private:
    // The handler given to PX_new3. Self is the TPxDoc passed as user data, and a missing message
    // is recorded as well, so Check still raises.
    static void Collect(pxdoc_t*, int, const char* Message, void* Self) {
        static_cast<TPxDoc*>(Self)->FMessages.emplace_back(Message ? Message : "(no message)");
    }

    std::string FFile;
    pxdoc_t* FDoc = nullptr;
    bool FOpen = false;
    std::vector<std::string> FMessages;
};

// ---- values ------------------------------------------------------------------------------------------------------

// A BCD text split into its parts: digits without leading zeros before the point, the decimals padded to Scale.
struct TBcdText {
    bool Negative = false;
    std::string Whole;      // empty for 0
    std::string Fraction;   // Scale digits
};

// Accepts an optional sign, digits, and an optional point with digits; at least one digit must
// appear and nothing may follow. With Scale 2, "-007.5" gives Negative, Whole "7" and Fraction
// "50"; "1.234" fails on decimals, and "." or "+" fails as no number. On failure only Negative may
// have been written.
bool ParseBcd(const std::string& Text, int Scale, TBcdText& Out, std::string& Why) {
    std::size_t P = 0;
    if (P < Text.size() && (Text[P] == '-' || Text[P] == '+')) Out.Negative = Text[P++] == '-';
    std::string Whole, Fraction;
    while (P < Text.size() && Text[P] >= '0' && Text[P] <= '9') Whole += Text[P++];
    if (P < Text.size() && Text[P] == '.') {
        ++P;
        while (P < Text.size() && Text[P] >= '0' && Text[P] <= '9') Fraction += Text[P++];
    }
    if (P != Text.size() || (Whole.empty() && Fraction.empty())) {
        Why = "is not a decimal number";
        return false;
    }
    if (static_cast<int>(Fraction.size()) > Scale) {
        Why = "has more than " + std::to_string(Scale) + " decimals";
        return false;
    }
    // Strips leading zeros. For an all-zero Whole, find_first_not_of gives npos, which min turns
    // into the whole length, so "000" becomes empty.
    Whole.erase(0, std::min(Whole.find_first_not_of('0'), Whole.size()));
    // Cannot underflow, since the check above keeps Fraction at most Scale digits.
    Fraction.append(static_cast<std::size_t>(Scale) - Fraction.size(), '0');
    // Counts digits after stripping and padding, against the 32 nibbles EncodeBcd has: with Scale
    // 2, 30 whole digits pass and 31 fail.
    if (Whole.size() + Fraction.size() > 32) {
        Why = "has more than 32 digits";
        return false;
    }
    // A zero value loses its sign, so "-0.00" is stored and modelled as 0.00, never as a negative
    // zero.
    if (Whole.empty() && Fraction.find_first_not_of('0') == std::string::npos) Out.Negative = false;
    Out.Whole = Whole;
    Out.Fraction = Fraction;
    return true;
}

// Renders the form the model returns: "0" for an empty Whole, and exactly Scale decimals, with no
// point for Scale 0. Whole empty and Fraction "50" give "0.50".
std::string CanonicalBcd(const TBcdText& B) {
    std::string S = B.Negative ? "-" : "";
    S += B.Whole.empty() ? "0" : B.Whole;
    if (!B.Fraction.empty()) S += "." + B.Fraction;
    return S;
}

// BCD in a record: byte 0 holds the sign (0x80 for positive) | 0x40 | the decimals; then 32 digits, one a
// nibble, high nibble first, the value times 10^decimals right-aligned; negative values invert each digit
// (0xF - d). Measured on Paradox's own bcd.db: 1.23 -> C2 00..01 23, -1.23 -> 42 FF..FE DC.
void EncodeBcd(const TBcdText& B, int Scale, unsigned char* Dest) {
    // Whole + Fraction has at most 32 digits (ParseBcd), so the insert pads to exactly 32 and the
    // last digit is the units of the smallest decimal.
    std::string Digits = B.Whole + B.Fraction;
    Digits.insert(0, 32 - Digits.size(), '0');
    Dest[0] = static_cast<unsigned char>((B.Negative ? 0x40 : 0xC0) | Scale);
    for (int I = 0; I < 32; ++I) {
        int D = Digits[static_cast<std::size_t>(I)] - '0';
        if (B.Negative) D = 0xF - D;
        // Each byte is written twice: on the even digit the high nibble is set and the old low
        // nibble kept, then the odd digit sets the low nibble. All 16 digit bytes are thus fully
        // set whatever Dest held.
        unsigned char& Byte = Dest[1 + I / 2];
        Byte = static_cast<unsigned char>(I % 2 == 0 ? (Byte & 0x0F) | (D << 4) : (Byte & 0xF0) | D);
    }
}

// Writes V (not NULL, not a BLOB kind) into Dest in the record encoding and returns the value as the model
// holds it. Where names the value in messages. A check's value (InCheck) may also stand for today (a negative
// Date), now (a negative Time) or be no finite number.
TPxValue EncodeScalar(TPxDoc& Doc, const TPxColumn& C, const TPxValue& V, char* Dest, const std::string& Where,
                      bool InCheck = false) {
    // Bad throws through Fail and never returns, so each branch stops at the first fault, with the
    // value's Where in the message.
    const auto Bad = [&](const std::string& Why) -> void { Fail(Doc.File(), Where + " " + Why); };
    const auto Need = [&](TPxValue::TKind K, const char* Name) {
        if (V.Kind != K) Bad(std::string("needs a value of kind ") + Name);
    };
    // Bounds are inclusive and are checked on the 64-bit value before the narrowing casts below,
    // so a cast never wraps.
    const auto IntIn = [&](std::int64_t Lo, std::int64_t Hi) {
        Need(TPxValue::Int, "Int");
        if (V.I < Lo || V.I > Hi) Bad(std::to_string(V.I) + " is outside " + std::to_string(Lo) + ".." + std::to_string(Hi));
    };
    const int Size = FieldSize(C);
    switch (C.Type) {
        case TPxType::Alpha: {
            Need(TPxValue::Bytes, "Bytes");
            // The value reaches pxlib through c_str(), where a zero byte would end it, so such a
            // value is refused.
            if (V.B.find('\0') != std::string::npos) Bad("holds a zero byte");
            if (static_cast<int>(V.B.size()) > Size) Bad("is longer than " + std::to_string(Size) + " bytes");
            // An empty text leaves Dest all zero and is modelled as NULL, since both read back the
            // same.
            if (V.B.empty()) return TPxValue::MakeNull();   // an all-zero field reads as blank
            PX_put_data_alpha(Doc.Get(), Dest, Size, const_cast<char*>(V.B.c_str()));
            break;
        }
        case TPxType::Bytes: {
            Need(TPxValue::Bytes, "Bytes");
            if (static_cast<int>(V.B.size()) > Size) Bad("is longer than " + std::to_string(Size) + " bytes");
            // Pads to the field width with zeros. A value that is all zeros after padding (empty
            // or only zero bytes) stays zero and is modelled as NULL, the same as a blank field.
            std::string Padded = V.B;
            Padded.resize(static_cast<std::size_t>(Size), '\0');
            if (Padded.find_first_not_of('\0') == std::string::npos) return TPxValue::MakeNull();
            PX_put_data_bytes(Doc.Get(), Dest, Size, Padded.data());
            Doc.Check("putting " + Where, 0);
            return TPxValue::MakeBytes(Padded);   // the field holds all its bytes
        }
        case TPxType::Short:
            IntIn(-32767, 32767);   // -32768 would be all zero bytes: blank
            PX_put_data_short(Doc.Get(), Dest, 2, static_cast<short>(V.I));
            break;
        case TPxType::Long:
            IntIn(-2147483647, 2147483647);
            PX_put_data_long(Doc.Get(), Dest, 4, static_cast<int>(V.I));
            break;
        case TPxType::AutoInc:
            IntIn(1, 2147483647);
            PX_put_data_long(Doc.Get(), Dest, 4, static_cast<int>(V.I));
            break;
        case TPxType::Date:
            // In a check, a Date may be negative (standing for today); in a row it must be
            // 1..kMaxDate.
            IntIn(InCheck ? -2147483647 : 1, kMaxDate);
            PX_put_data_long(Doc.Get(), Dest, 4, static_cast<int>(V.I));
            break;
        case TPxType::Time:
            // Rows take 0..86399999 milliseconds; checks also allow negatives, which stand for
            // now.
            IntIn(InCheck ? -2147483647 : 0, kMsPerDay - 1);
            PX_put_data_long(Doc.Get(), Dest, 4, static_cast<int>(V.I));
            break;
        case TPxType::Logical:
            IntIn(0, 1);
            PX_put_data_byte(Doc.Get(), Dest, 1, static_cast<char>(V.I));
            break;
        case TPxType::Number:
        case TPxType::Currency:
        case TPxType::Timestamp: {
            Need(TPxValue::Float, "Float");
            // Checks may hold a non-finite value; rows may not.
            if (!std::isfinite(V.F) && !InCheck) Bad("is not a finite number");
            // V.F == 0 is also true for -0.0, so both zeros are written and modelled as +0.0.
            const double F = V.F == 0 ? 0.0 : V.F;   // -0 is written as 0
            PX_put_data_double(Doc.Get(), Dest, 8, F);
            Doc.Check("putting " + Where, 0);
            return TPxValue::MakeFloat(F);
        }
        // Encoded here without pxlib, so no Check follows. The model gets the canonical text, e.g.
        // "1.5" with 2 decimals becomes "1.50".
        case TPxType::BCD: {
            Need(TPxValue::Bytes, "Bytes");
            TBcdText B;
            std::string Why;
            if (!ParseBcd(V.B, C.Size, B, Why)) Bad(Quoted(V.B) + " " + Why);
            EncodeBcd(B, C.Size, reinterpret_cast<unsigned char*>(Dest));
            return TPxValue::MakeBytes(CanonicalBcd(B));
        }
        case TPxType::Memo:
        case TPxType::Blob:
        case TPxType::FmtMemo:
        case TPxType::Ole:
        // Rows never hand BLOB data to this function, and BuildValFile refuses BLOB check values
        // earlier, so reaching this throws.
        case TPxType::Graphic: Bad("is a BLOB value where none can stand");
    }
    // Reached by the kinds pxlib wrote as given (alpha, short, long, autoinc, date, time,
    // logical), whose model value is V unchanged.
    Doc.Check("putting " + Where, 0);
    return V;
}

// ---- checks on what is handed ------------------------------------------------------------------------------------

void ValidateTable(const TPxTable& T, const std::string& DbFile) {
    // Rejects, before any file is touched, a description that pxlib or this writer cannot turn
    // into a table; each failure names the .DB file and, where it can, the column.
    std::error_code E;
    if (!std::filesystem::is_directory(T.Folder, E)) Fail(T.Folder, "is not a folder");
    if (T.Name.empty() || T.Name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
        Fail(DbFile, "the table name must be a plain file name");
    // The name plus ".DB" must fit the 79-byte 4.x name area with its terminating zero, so names
    // have at most 75 bytes; the .VAL footer uses the same area.
    if (T.Name.size() + 3 > kMaxTableNameV4 - 1) Fail(DbFile, "the table name is too long");
    if (T.FileVersion != 0x09 && T.FileVersion != 0x0B && T.FileVersion != 0x0C)
        Fail(DbFile, "file version must be 0x09, 0x0B or 0x0C");
    if (T.CodePage < 1 || T.CodePage > 65535) Fail(DbFile, "code page out of range");
    if (T.Columns.empty() || T.Columns.size() > 255) Fail(DbFile, "a table has 1 to 255 columns");
    // Key fields are always the leading KeyFields columns; 0 gives a table without a primary
    // index.
    if (T.KeyFields < 0 || T.KeyFields > static_cast<int>(T.Columns.size()))
        Fail(DbFile, "more key fields than columns");
    int AutoIncs = 0;
    for (std::size_t I = 0; I < T.Columns.size(); ++I) {
        const TPxColumn& C = T.Columns[I];
        const std::string Where = "column " + Quoted(C.Name);
        if (!IsKnownType(C.Type)) Fail(DbFile, Where + " has an unknown type");
        if (C.Name.empty() || C.Name.size() > 25 || C.Name.find('\0') != std::string::npos)
            Fail(DbFile, Where + ": a field name has 1 to 25 bytes, none zero");
        for (std::size_t J = 0; J < I; ++J)
            if (T.Columns[J].Name == C.Name) Fail(DbFile, Where + " is named twice");
        // A 0x09 file takes only the kinds in IsVersion4Type; 0x0B and 0x0C take all of them.
        if (T.FileVersion == 0x09 && !IsVersion4Type(C.Type))
            Fail(DbFile, Where + ": its type needs file version 0x0B or later");
        if ((C.Type == TPxType::Alpha || C.Type == TPxType::Bytes) && (C.Size < 1 || C.Size > 255))
            Fail(DbFile, Where + ": size must be 1..255");
        // A text memo needs a leader of 1 to 240 bytes, the other BLOB kinds 0 to 240.
        if (IsBlobType(C.Type) && (C.Size < (IsTextMemo(C.Type) ? 1 : 0) || C.Size > 240))
            Fail(DbFile, Where + ": leader must be " + (IsTextMemo(C.Type) ? "1" : "0") + "..240 bytes");
        // For BCD, Size is the decimal count, and 0..32 keeps it within the 32 digits EncodeBcd
        // has.
        if (C.Type == TPxType::BCD && (C.Size < 0 || C.Size > 32)) Fail(DbFile, Where + ": decimals must be 0..32");
        if (C.Type == TPxType::AutoInc && ++AutoIncs > 1) Fail(DbFile, "a table has at most one AUTOINC column");
        // Because keys are the leading columns, this also keeps BLOBs out of the key bytes
        // compared in WriteParadoxTable.
        if (static_cast<int>(I) < T.KeyFields && IsBlobType(C.Type)) Fail(DbFile, Where + ": a BLOB cannot be a key");
    }
}

// ---- the .VAL file -----------------------------------------------------------------------------------------------

std::string BuildValFile(const TPxTable& T, TPxDoc& Doc, const std::string& ValFile) {
    // Builds the whole .VAL in memory: a 0x35-byte header, then one 0x1C-byte entry per check,
    // each followed by its values, picture and lookup name, then a footer repeating the table's
    // fields. Stored positions are offsets into Out, which are file offsets because the file is
    // written from Out unchanged. Doc only encodes check values and never opens a file.
    std::vector<const TPxCheck*> Checks;
    for (const TPxCheck& C : T.Checks) Checks.push_back(&C);
    // A stable sort by field number orders the entries by field and puts duplicates side by side,
    // so the check below only compares neighbours.
    std::stable_sort(Checks.begin(), Checks.end(), [](const TPxCheck* A, const TPxCheck* B) { return A->Field < B->Field; });
    if (Checks.size() > 255) Fail(ValFile, "more than 255 checks");

    // Byte 0 stays zero here; WriteParadoxTable sets it to the .DB's change count once pxlib has
    // written the table.
    std::string Out(0x35, '\0');
    // A 0x0C table gets version 0x0B in its .VAL; only 0x09 is kept as it is.
    Out[1] = static_cast<char>(T.FileVersion == 0x09 ? 0x09 : 0x0B);
    Out[2] = static_cast<char>(Checks.size());
    for (std::size_t I = 0; I < Checks.size(); ++I) {
        const TPxCheck& K = *Checks[I];
        if (K.Field < 1 || K.Field > static_cast<int>(T.Columns.size()))
            Fail(ValFile, "a check names field " + std::to_string(K.Field) + ", which the table has not");
        if (I > 0 && Checks[I - 1]->Field == K.Field) Fail(ValFile, "two checks for field " + std::to_string(K.Field));
        const TPxColumn& Col = T.Columns[static_cast<std::size_t>(K.Field - 1)];
        const std::string Where = "the check of " + Quoted(Col.Name);
        if (K.Picture.find('\0') != std::string::npos || K.Picture.size() > 254)
            Fail(ValFile, Where + ": a picture has up to 254 bytes, none zero");
        if (K.LookupTable.find('\0') != std::string::npos || K.LookupTable.size() > 0x19)
            Fail(ValFile, Where + ": a lookup table name has up to 25 bytes, none zero");

        // Entry layout as filled below: field index (zero-based) at 0, picture length counting its
        // zero at 1, required flag at 2, and pointers at 0x04 (lookup), 0x0C (min), 0x10 (max),
        // 0x14 (default) and 0x18 (picture), left zero where the item is absent.
        const std::size_t Entry = Out.size();
        Out.append(0x1C, '\0');
        Out[Entry + 0] = static_cast<char>(K.Field - 1);
        Out[Entry + 1] = static_cast<char>(K.Picture.empty() ? 0 : K.Picture.size() + 1);
        Out[Entry + 2] = static_cast<char>(K.Required ? 1 : 0);
        // Each value, picture or lookup present: its pointer (its file position) and its bytes, in this order.
        const std::pair<const std::optional<TPxValue>*, std::size_t> Values[] = {
            {&K.Min, 0x0C}, {&K.Max, 0x10}, {&K.Default, 0x14}};
        const char* ValueNames[] = {"minimum", "maximum", "default"};
        // Each present value is encoded into FieldSize bytes and appended, with its pointer set to
        // where it starts. A Long minimum in the first entry, which ends at 0x35 + 0x1C = 0x51,
        // gets pointer 0x51 and 4 bytes.
        for (int P = 0; P < 3; ++P) {
            const std::optional<TPxValue>& V = *Values[P].first;
            if (!V) continue;
            const std::string ValueWhere = Where + " " + ValueNames[P];
            if (V->IsNull()) Fail(ValFile, ValueWhere + " is NULL (leave it out instead)");
            if (IsBlobType(Col.Type)) Fail(ValFile, ValueWhere + ": a BLOB field holds no such value");
            PutU32(Out, Entry + Values[P].second, static_cast<std::uint32_t>(Out.size()));
            std::string Field(static_cast<std::size_t>(FieldSize(Col)), '\0');
            // InCheck lets Date and Time values be negative (today, now) and floats be non-finite;
            // every other range rule is that of rows. The returned model value is not needed here.
            EncodeScalar(Doc, Col, *V, Field.data(), ValueWhere, true);
            Out += Field;
        }
        if (!K.Picture.empty()) {
            PutU32(Out, Entry + 0x18, static_cast<std::uint32_t>(Out.size()));
            Out += K.Picture;
            // The picture is stored with a terminating zero, matching the length byte written at
            // Entry + 1.
            Out += '\0';
        }
        if (!K.LookupTable.empty()) {
            PutU32(Out, Entry + 0x04, static_cast<std::uint32_t>(Out.size()));
            // The lookup name fills a fixed 0x50-byte area padded with zeros; the 25-byte limit
            // above keeps it inside.
            std::string Lookup(0x50, '\0');
            std::copy(K.LookupTable.begin(), K.LookupTable.end(), Lookup.begin());
            Out += Lookup;
        }
    }

    // The footer's offset goes at 0x09 in the header. The footer holds the field count, four zero
    // bytes, field numbers 1..n, a type and header-size byte per field, the 79-byte area with the
    // table's .DB name, and the zero-terminated field names.
    PutU32(Out, 0x09, static_cast<std::uint32_t>(Out.size()));
    AppendU16(Out, static_cast<unsigned>(T.Columns.size()));
    AppendU32(Out, 0);
    for (std::size_t I = 0; I < T.Columns.size(); ++I) AppendU16(Out, static_cast<unsigned>(I + 1));
    for (const TPxColumn& C : T.Columns) {
        Out += static_cast<char>(C.Type);
        // BCD gives its decimal count here instead of 17, as in the .DB header.
        Out += static_cast<char>(HeaderSizeByte(C));
    }
    std::string TableName(kMaxTableNameV4, '\0');
    const std::string DbName = T.Name + ".DB";
    std::copy(DbName.begin(), DbName.end(), TableName.begin());
    Out += TableName;
    for (const TPxColumn& C : T.Columns) {
        Out += C.Name;
        Out += '\0';
    }
    return Out;
}

// ---- after pxlib -------------------------------------------------------------------------------------------------

// Patches the .DB header pxlib left: the auto-increment counter, and for 4.x and 5.x the version and the
// shorter table name area. Returns the header's change count (byte 0x2E), which the .VAL repeats.
unsigned char PatchDbHeader(const std::string& DbFile, const TPxTable& T, std::optional<std::int64_t> AutoIncCounter) {
    // Reads the whole .DB, checks that pxlib left a 7.x header long enough for the field table,
    // and rewrites the file in place.
    std::string B = ReadWholeFile(DbFile);
    // 0x78 plus two bytes per field is the end of the type and size pairs. The header size at 0x02
    // must lie inside the file and the version must be pxlib's 0x0C, or the offsets below do not
    // hold.
    if (B.size() < 0x78 + 2 * T.Columns.size() || GetU16(B, 0x02) > B.size() || static_cast<unsigned char>(B[0x39]) != 0x0C)
        Fail(DbFile, "pxlib left a header this writer does not know");
    const std::size_t HeaderSize = GetU16(B, 0x02);
    // Written for any table with an AUTOINC column, whatever its version; ids 1, 5 and 6 leave 6
    // here.
    if (AutoIncCounter) PutU32(B, 0x49, static_cast<std::uint32_t>(*AutoIncCounter));
    if (T.FileVersion != 0x0C) {
        const std::size_t Nf = T.Columns.size();
        // Start of the table name area: 0x78, two bytes per field, four more bytes, and four per
        // field-name pointer. With 3 fields that is 0x78 + 6 + 4 + 12 = 0x8E.
        const std::size_t NameAt = 0x78 + 2 * Nf + 4 + 4 * Nf;
        const std::size_t Cut = kMaxTableNameV7 - kMaxTableNameV4;
        // Requires the 261-byte area to end inside the header and its bytes from position 78 on to
        // be zero, so the name and its terminator fit the 79 bytes kept.
        if (NameAt + kMaxTableNameV7 > HeaderSize ||
            std::any_of(B.begin() + static_cast<std::ptrdiff_t>(NameAt + kMaxTableNameV4 - 1),
                        B.begin() + static_cast<std::ptrdiff_t>(NameAt + kMaxTableNameV7), [](char C) { return C != 0; }))
            Fail(DbFile, "pxlib's table name area is not the expected 261 bytes");
        // Removing 182 bytes after the 79 kept moves the field names and what follows towards the
        // front. Inserting as many zeros just before the header's end keeps the header size, so
        // the data blocks stay where pxlib put them.
        B.erase(NameAt + kMaxTableNameV4, Cut);
        B.insert(HeaderSize - Cut, Cut, '\0');
        // Sets the version byte and both 0x0100 | version words, e.g. 0x0109 for a 0x09 table.
        B[0x39] = static_cast<char>(T.FileVersion);
        PutU16(B, 0x58, 0x0100u | static_cast<unsigned>(T.FileVersion));
        PutU16(B, 0x5A, 0x0100u | static_cast<unsigned>(T.FileVersion));
    }
    WriteWholeFile(DbFile, B);
    // The change count is read from the patched bytes, and the .VAL takes the same count.
    return static_cast<unsigned char>(B[0x2E]);
}

// Only the version byte changes in the .PX; a 7.x index is left as pxlib wrote it.
void PatchIndexVersion(const std::string& PxFile, int Version) {
    if (Version == 0x0C) return;
    std::string B = ReadWholeFile(PxFile);
    if (B.size() < 0x58) Fail(PxFile, "pxlib left no index header");
    B[0x39] = static_cast<char>(Version);
    WriteWholeFile(PxFile, B);
}

// Walks the memo file's blocks (each starts with its type byte and its length in 4 KB units) and extends the
// file with zeros to the end of the last one.
void PadMemoFile(const std::string& MbFile) {
    // Only the file's size changes: the bytes are read to find the last block's end, and
    // resize_file extends the file with zeros without rewriting it.
    const std::string B = ReadWholeFile(MbFile);
    if (B.size() < 3 || B[0] != 0) Fail(MbFile, "pxlib left no memo file header");
    std::size_t At = 0;
    std::size_t End = 0;
    while (At < B.size()) {
        if (At + 3 > B.size()) Fail(MbFile, "a block header is cut short");
        const unsigned Type = static_cast<unsigned char>(B[At]);
        const unsigned Chunks = GetU16(B, At + 1);
        // Block 0 must be the header (type 0) and later blocks of type 2 to 4; a length of zero
        // would keep the walk from moving on.
        if ((At == 0 ? Type != 0 : Type < 2 || Type > 4) || Chunks == 0)
            Fail(MbFile, "unexpected block at " + std::to_string(At));
        // A header of 1 unit sets End to 4096, and a block at 4096 of 3 units sets End to 16384,
        // so a 13000-byte file is extended to 16384.
        End = At + static_cast<std::size_t>(Chunks) * kMemoBlock;
        At = End;
    }
    // When the last block already ends at the file's end, nothing is written.
    if (End > B.size()) {
        std::error_code E;
        std::filesystem::resize_file(MbFile, End, E);
        if (E) Fail(MbFile, "cannot be padded: " + E.message());
    }
}

// Removes every file of the table in both letter cases before pxlib creates new ones. A missing
// file is no error; any other failure stops the write before anything is made.
void RemoveOldFiles(const std::string& Base) {
    for (const char* Ext : {".DB", ".MB", ".PX", ".VAL", ".db", ".mb", ".px", ".val"}) {
        std::error_code E;
        std::filesystem::remove(Base + Ext, E);
        if (E) Fail(Base + Ext, "cannot be replaced: " + E.message());
    }
}

// ---- seeded values -----------------------------------------------------------------------------------------------

// splitmix64: the same numbers for a seed on every platform and library.
class TSeeded {
public:
    explicit TSeeded(std::uint64_t Seed) : FState(Seed) {}
    // The same seed always yields the same sequence, and SeededRows draws in a fixed order, so
    // adding or removing a draw changes every later value.
    std::uint64_t Next() {
        std::uint64_t Z = (FState += 0x9E3779B97F4A7C15ull);
        Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
        Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
        return Z ^ (Z >> 31);
    }
    // Below(0) gives 0; otherwise the remainder gives a value in 0..N-1.
    std::uint64_t Below(std::uint64_t N) { return N == 0 ? 0 : Next() % N; }
    // Inclusive at both ends: Between(1, 3) is 1 + Below(3), one of 1, 2 or 3. Hi must not be
    // below Lo.
    std::int64_t Between(std::int64_t Lo, std::int64_t Hi) {
        return Lo + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(Hi - Lo) + 1));
    }

private:
    std::uint64_t FState;
};

// The value range of a numeric kind in the model's units, for seeded values and ascending keys.
struct TRange {
    std::int64_t Lo, Hi;
};

// Ranges are in the units ScaledValue divides: cents for Currency (±1e9 units), thousandths for
// Number, and milliseconds for Timestamp from the start of day 1 to the end of day kMaxDate. Kinds
// without a range here (texts, BCD, BLOBs) give {0, 0}.
TRange IntRange(TPxType T) {
    switch (T) {
        case TPxType::Short: return {-32767, 32767};
        case TPxType::Long: return {-2147483647, 2147483647};
        case TPxType::AutoInc: return {1, 2147483647};
        case TPxType::Date: return {1, kMaxDate};
        case TPxType::Time: return {0, kMsPerDay - 1};
        case TPxType::Timestamp: return {kMsPerDay, kMaxDate * kMsPerDay + kMsPerDay - 1};
        case TPxType::Currency: return {-100000000000, 100000000000};        // cents
        case TPxType::Number: return {-1000000000000000, 1000000000000000};  // thousandths
        case TPxType::Logical: return {0, 1};
        default: return {0, 0};
    }
}

// Turns a range value back into the model's value: 12345 is 123.45 as Currency and 12.345 as
// Number, and Timestamp keeps its milliseconds as a float.
TPxValue ScaledValue(TPxType T, std::int64_t V) {
    switch (T) {
        case TPxType::Timestamp: return TPxValue::MakeFloat(static_cast<double>(V));
        case TPxType::Currency: return TPxValue::MakeFloat(static_cast<double>(V) / 100);
        case TPxType::Number: return TPxValue::MakeFloat(static_cast<double>(V) / 1000);
        default: return TPxValue::MakeInt(V);
    }
}

// Digits may start with 0; ParseBcd strips such zeros where they lead.
std::string RandomDigits(TSeeded& R, int Count) {
    std::string S;
    for (int I = 0; I < Count; ++I) S += static_cast<char>('0' + R.Below(10));
    return S;
}

std::string RandomText(TSeeded& R, const std::string& Letters, std::size_t Length) {
    std::string S(Length, ' ');
    // Letters must not be empty; SeededRows checks this before any draw.
    for (char& C : S) C = Letters[R.Below(Letters.size())];
    return S;
}

std::string RandomBinary(TSeeded& R, std::size_t Length) {
    std::string S(Length, '\0');
    for (char& C : S) C = static_cast<char>(R.Below(256));
    return S;
}

// A memo or BLOB of one of the sizes that matter to a memo file: shorter than the leader, the leader
// exactly, one byte more (the first size held in the .MB), up to 2 KB (sub-allocated), over 2 KB and over
// 4 KB (blocks of their own).
TPxValue SeededBlob(TSeeded& R, const TPxColumn& C, const std::string& Letters) {
    const std::int64_t Leader = C.Size;
    std::int64_t Length = 0;
    switch (R.Below(6)) {
        // The six cases follow the sizes named above in order; a leader too small for the first
        // two cases falls back to 1..40 bytes.
        case 0: Length = Leader >= 2 ? R.Between(1, Leader - 1) : R.Between(1, 40); break;
        case 1: Length = Leader >= 1 ? Leader : R.Between(1, 40); break;
        case 2: Length = Leader + 1; break;
        // The leader is at most 240 (ValidateTable), so this range is never empty.
        case 3: Length = R.Between(Leader + 1, 2048); break;
        case 4: Length = R.Between(2049, 4096); break;
        default: Length = R.Between(4097, 9000); break;
    }
    const auto N = static_cast<std::size_t>(Length);
    return TPxValue::MakeBytes(IsTextMemo(C.Type) ? RandomText(R, Letters, N) : RandomBinary(R, N));
}

TPxValue SeededValue(TSeeded& R, const TPxColumn& C, int Row, const std::string& Letters) {
    switch (C.Type) {
        case TPxType::Alpha:
            // The length runs from 1 to the field size, so the text is never empty and never
            // modelled as NULL.
            return TPxValue::MakeBytes(RandomText(R, Letters, static_cast<std::size_t>(R.Between(1, C.Size))));
        case TPxType::Bytes: {
            std::string B = RandomBinary(R, static_cast<std::size_t>(C.Size));
            // A nonzero first byte keeps the value from padding to all zeros, which would be
            // modelled as NULL.
            B[0] = static_cast<char>(R.Between(1, 255));
            return TPxValue::MakeBytes(B);
        }
        // Row numbers start at 0, so ids are 1, 2, 3 and so on in row order.
        case TPxType::AutoInc: return TPxValue::MakeInt(Row + 1);   // as Paradox hands them out
        case TPxType::Number:
            switch (R.Below(3)) {
                case 0: return TPxValue::MakeFloat(static_cast<double>(R.Between(-1000000000, 1000000000)));
                case 1: return ScaledValue(C.Type, R.Between(IntRange(C.Type).Lo, IntRange(C.Type).Hi));
                default: {
                    // Next() >> 11 keeps 53 bits, and dividing by 2^53 gives a mantissa in [0, 1)
                    // that a double holds exactly; ldexp then scales it by 2^-60 to 2^60.
                    const double Mantissa = static_cast<double>(R.Next() >> 11) / 9007199254740992.0;
                    const double F = std::ldexp(Mantissa, static_cast<int>(R.Between(-60, 60)));
                    return TPxValue::MakeFloat(R.Below(2) ? -F : F);
                }
            }
        case TPxType::BCD: {
            // Whole digits run from 0 to min(15, 32 - decimals), so the value fits the 32 BCD
            // digits: 4 decimals allow up to 15 whole digits, 20 decimals up to 12.
            const int WholeDigits = static_cast<int>(R.Below(static_cast<std::uint64_t>(std::min(15, 32 - C.Size)) + 1));
            std::string S = R.Below(2) ? "-" : "";
            S += WholeDigits ? RandomDigits(R, WholeDigits) : "0";
            if (C.Size > 0) S += "." + RandomDigits(R, C.Size);
            TBcdText B;
            std::string Why;
            // The text is well formed by construction, so the result is not checked; parsing only
            // strips leading zeros and drops the sign of zero.
            ParseBcd(S, C.Size, B, Why);
            return TPxValue::MakeBytes(CanonicalBcd(B));
        }
        case TPxType::Memo:
        case TPxType::Blob:
        case TPxType::FmtMemo:
        case TPxType::Ole:
        case TPxType::Graphic: return SeededBlob(R, C, Letters);
        default: {
            const TRange Range = IntRange(C.Type);
            return ScaledValue(C.Type, R.Between(Range.Lo, Range.Hi));
        }
    }
}

// Key values ascend with the row: numeric kinds take one value from the row's slot of their range, texts
// start with the row number written in fixed width in the sorted letters.
TPxValue SeededKey(TSeeded& R, const TPxColumn& C, int Row, int Count, const std::string& SortedLetters) {
    // Key values must strictly ascend by row, as WriteParadoxTable checks on the encoded bytes;
    // Count is the total row count and Row runs from 0 to Count - 1.
    const std::string Where = "SeededRows: key column " + Quoted(C.Name);
    if (C.Type == TPxType::Alpha || C.Type == TPxType::Bytes) {
        std::string Digits = SortedLetters;
        if (C.Type == TPxType::Bytes) {
            Digits.clear();
            // Bytes keys use the digit bytes 1..255, leaving out zero, the padding byte.
            for (int B = 1; B < 256; ++B) Digits += static_cast<char>(B);
        }
        int Width = 1;
        // Width is the fewest digits giving Count distinct prefixes: with 26 letters and 1000
        // rows, 26 and 676 are too few and 17576 is enough, so Width is 3.
        for (std::uint64_t Span = Digits.size(); Span < static_cast<std::uint64_t>(Count); Span *= Digits.size()) ++Width;
        if (Width > C.Size) throw std::runtime_error(Where + " is too short for " + std::to_string(Count) + " keys");
        std::string S(static_cast<std::size_t>(Width), ' ');
        std::uint64_t N = static_cast<std::uint64_t>(Row);
        // Writes Row in base Digits.size(), most significant digit first, so with letters a..z row
        // 30 becomes "abe". Fixed width and sorted digits make the prefixes ascend byte by byte.
        for (int I = Width - 1; I >= 0; --I) {
            S[static_cast<std::size_t>(I)] = Digits[N % Digits.size()];
            N /= Digits.size();
        }
        // A random tail of 0 to Size - Width bytes follows; it cannot change the order, since the
        // prefixes already differ.
        const auto Tail = static_cast<std::size_t>(R.Below(static_cast<std::uint64_t>(C.Size - Width) + 1));
        S += C.Type == TPxType::Alpha ? RandomText(R, SortedLetters, Tail) : RandomBinary(R, Tail);
        if (C.Type == TPxType::Bytes) S.resize(static_cast<std::size_t>(C.Size), '\0');
        return TPxValue::MakeBytes(S);
    }
    if (IsBlobType(C.Type)) throw std::runtime_error(Where + ": a BLOB cannot be a key");
    TRange Range = IntRange(C.Type);
    // BCD keys use whole numbers from 0 to 10^k - 1, with k = min(15, 32 - decimals), plus random
    // decimals.
    if (C.Type == TPxType::BCD) Range = {0, static_cast<std::int64_t>(std::pow(10.0, std::min(15, 32 - C.Size))) - 1};
    // The range is cut into Count equal slots, and row Row takes a random value from slot Row, so
    // values strictly ascend. Short with 1000 rows has 65535 values, giving slots of 65, and row 2
    // lands in -32637..-32573.
    const std::uint64_t Slot = (static_cast<std::uint64_t>(Range.Hi - Range.Lo) + 1) / static_cast<std::uint64_t>(Count);
    // With more rows than values in the range, a slot would hold no value.
    if (Slot == 0) throw std::runtime_error(Where + " has fewer values than " + std::to_string(Count) + " rows");
    const std::int64_t V = Range.Lo + static_cast<std::int64_t>(Slot * static_cast<std::uint64_t>(Row) + R.Below(Slot));
    if (C.Type == TPxType::BCD)
        return TPxValue::MakeBytes(std::to_string(V) + (C.Size > 0 ? "." + RandomDigits(R, C.Size) : ""));
    return ScaledValue(C.Type, V);
}

}  // namespace

// Writes the table into T.Folder, replacing older files of that name. Returns the rows as the
// fields hold them: NULL for empty texts, empty BLOBs and all-zero bytes, filled-in AUTOINC ids,
// canonical BCD, and +0 for -0. Any failure throws.
std::vector<std::vector<TPxValue>> WriteParadoxTable(const TPxTable& T) {
    const std::string Base = (std::filesystem::path(T.Folder) / T.Name).string();
    const std::string DbFile = Base + ".DB", MbFile = Base + ".MB", PxFile = Base + ".PX", ValFile = Base + ".VAL";
    ValidateTable(T, DbFile);
    const bool HasBlobs = std::any_of(T.Columns.begin(), T.Columns.end(), [](const TPxColumn& C) { return IsBlobType(C.Type); });

    // Everything handed is encoded and checked before a file is touched; BLOBs go through pxlib's memo
    // writer while the rows are put.
    std::vector<int> Offsets;
    // Offsets[F] is where column F starts in a record; the total is checked against pxlib's record
    // size once the file exists.
    int RecordSize = 0;
    for (const TPxColumn& C : T.Columns) {
        Offsets.push_back(RecordSize);
        RecordSize += FieldSize(C);
    }
    std::string ValBytes;
    // The .VAL is encoded first, so a bad check fails before any file is removed.
    if (!T.Checks.empty()) {
        TPxDoc Encoder(ValFile);
        ValBytes = BuildValFile(T, Encoder, ValFile);
    }

    std::vector<std::vector<TPxValue>> Model;
    std::vector<std::string> Records;
    std::optional<std::int64_t> AutoIncCounter;
    {
        // This document only runs pxlib's put_data encoders into memory and is never opened.
        TPxDoc Encoder(DbFile);
        std::int64_t Highest = 0;
        for (std::size_t R = 0; R < T.Rows.size(); ++R) {
            const std::vector<TPxValue>& Row = T.Rows[R];
            if (Row.size() != T.Columns.size())
                Fail(DbFile, "row " + std::to_string(R + 1) + " has " + std::to_string(Row.size()) + " values for " +
                                 std::to_string(T.Columns.size()) + " columns");
            std::string Record(static_cast<std::size_t>(RecordSize), '\0');
            std::vector<TPxValue> Written;
            for (std::size_t F = 0; F < Row.size(); ++F) {
                const TPxColumn& C = T.Columns[F];
                const std::string Where = "row " + std::to_string(R + 1) + ", column " + Quoted(C.Name) + ":";
                TPxValue V = Row[F];
                // A NULL AUTOINC gets the highest id so far plus one; ids given explicitly may
                // skip ahead, and later NULLs continue from them, so NULL, 5, NULL gives 1, 5, 6.
                if (C.Type == TPxType::AutoInc && V.IsNull()) {
                    if (Highest == 2147483647) Fail(DbFile, Where + " no AUTOINC value is left");
                    V = TPxValue::MakeInt(Highest + 1);
                }
                if (V.IsNull()) {
                    Written.push_back(V);
                } else if (IsBlobType(C.Type)) {
                    if (V.Kind != TPxValue::Bytes) Fail(DbFile, Where + " needs a value of kind Bytes");
                    // An empty BLOB is modelled as NULL and leaves its field zero; the data of the
                    // others is put in the second pass, once pxlib has a memo file.
                    Written.push_back(V.B.empty() ? TPxValue::MakeNull() : V);
                } else {
                    Written.push_back(EncodeScalar(Encoder, C, V, Record.data() + Offsets[F], Where));
                }
                if (C.Type == TPxType::AutoInc) Highest = std::max(Highest, Written.back().I);
            }
            // Every row after the first must have key bytes strictly greater than the row before,
            // compared as encoded with memcmp; equal keys are rejected too.
            if (T.KeyFields > 0 && !Records.empty()) {
                // The key bytes end where the first non-key column starts, or at the record's end
                // when every column is a key.
                const auto KeyBytes = static_cast<std::size_t>(Offsets.size() > static_cast<std::size_t>(T.KeyFields)
                                                                   ? Offsets[static_cast<std::size_t>(T.KeyFields)]
                                                                   : RecordSize);
                if (std::memcmp(Records.back().data(), Record.data(), KeyBytes) >= 0)
                    Fail(DbFile, "row " + std::to_string(R + 1) + " does not follow the row before in key order");
            }
            Records.push_back(std::move(Record));
            Model.push_back(std::move(Written));
        }
        // The counter is patched only when the table has an AUTOINC column; with no rows it is 0.
        if (std::any_of(T.Columns.begin(), T.Columns.end(), [](const TPxColumn& C) { return C.Type == TPxType::AutoInc; }))
            AutoIncCounter = Highest;
    }

    // From here on files change; all validation and encoding is done.
    RemoveOldFiles(Base);
    {
        TPxDoc Db(DbFile);
        Db.Create(T.Columns, T.KeyFields > 0 ? pxfFileTypIndexDB : pxfFileTypNonIndexDB);
        const std::string TableName = T.Name + ".DB";
        // pxlib is given the name with its .DB extension; PatchDbHeader later needs it to fit 79
        // bytes.
        Db.Check("setting the table name", PX_set_parameter(Db.Get(), "tablename", TableName.c_str()));
        Db.Check("setting the code page", PX_set_value(Db.Get(), "codepage", static_cast<float>(T.CodePage)));
        if (T.KeyFields > 0)
            Db.Check("setting the key fields", PX_set_value(Db.Get(), "numprimkeys", static_cast<float>(T.KeyFields)));
        // The memo file must be set before any BLOB is put, which is why BLOB data is written in
        // this second pass.
        if (HasBlobs) Db.Check("creating the memo file " + MbFile, PX_set_blob_file(Db.Get(), MbFile.c_str()));
        // Offsets come from FieldSize, so a mismatch would put values in the wrong places.
        if (PX_get_recordsize(Db.Get()) != RecordSize) Fail(DbFile, "pxlib's record size differs from the columns'");

        for (std::size_t R = 0; R < Records.size(); ++R) {
            std::string& Record = Records[R];
            for (std::size_t F = 0; F < T.Columns.size(); ++F) {
                const TPxColumn& C = T.Columns[F];
                const TPxValue& V = Model[R][F];
                // Only BLOB fields with data still need filling; the other bytes of Record were
                // set in the first pass.
                if (!IsBlobType(C.Type) || V.IsNull()) continue;
                // Writes the data to the memo file and fills the field's bytes in Record, so it
                // must run before PX_put_record for the same row.
                const int Rc = PX_put_data_blob(Db.Get(), Record.data() + Offsets[F], FieldSize(C), const_cast<char*>(V.B.data()),
                                                static_cast<int>(V.B.size()));
                Db.Check("writing the BLOB of row " + std::to_string(R + 1) + ", column " + Quoted(C.Name), Rc);
            }
            Db.Check("putting row " + std::to_string(R + 1), PX_put_record(Db.Get(), Record.data()));
        }

        // The index is made from the key columns only, after all records are in the .DB, and is
        // closed before the .DB.
        if (T.KeyFields > 0) {
            TPxDoc Index(PxFile);
            Index.Create(std::vector<TPxColumn>(T.Columns.begin(), T.Columns.begin() + T.KeyFields), pxfFileTypPrimIndex);
            const std::string IndexName = T.Name + ".PX";
            Index.Check("setting the table name", PX_set_parameter(Index.Get(), "tablename", IndexName.c_str()));
            Index.Check("writing the primary index", PX_write_primary_index(Db.Get(), Index.Get()));
            // The .DB document's handler may hold messages from writing the index, so it is
            // checked as well.
            Db.Check("writing the primary index " + PxFile, 0);
            Index.Close("closing the file");
        }
        Db.Close("closing the file");
    }

    // Patching works on the closed files; the change count read from the .DB goes into byte 0 of
    // the .VAL.
    const unsigned char ChangeCount = PatchDbHeader(DbFile, T, AutoIncCounter);
    if (T.KeyFields > 0) PatchIndexVersion(PxFile, T.FileVersion);
    // T.PadMemoFile chooses whether the .MB is padded; otherwise it keeps the length pxlib gave
    // it.
    if (HasBlobs && T.PadMemoFile) PadMemoFile(MbFile);
    if (!ValBytes.empty()) {
        ValBytes[0] = static_cast<char>(ChangeCount);
        WriteWholeFile(ValFile, ValBytes);
    }
    return Model;
}

// Makes Count rows for Columns, reproducible from Seed. The first KeyFields columns get ascending
// keys that pass WriteParadoxTable's key order check; every other column gets a random value or,
// one time in eight, NULL.
std::vector<std::vector<TPxValue>> SeededRows(const std::vector<TPxColumn>& Columns, int KeyFields, int Count,
                                              std::uint32_t Seed, const std::string& Letters) {
    if (Letters.empty() || Letters.find('\0') != std::string::npos)
        throw std::runtime_error("SeededRows: Letters must hold at least one byte, none zero");
    // Key texts use the letters sorted by unsigned byte value and without duplicates, the order
    // memcmp compares in. Values use Letters as given, so repeated letters are drawn more often.
    std::string Sorted = Letters;
    std::sort(Sorted.begin(), Sorted.end(), [](char A, char B) { return static_cast<unsigned char>(A) < static_cast<unsigned char>(B); });
    Sorted.erase(std::unique(Sorted.begin(), Sorted.end()), Sorted.end());

    TSeeded R(Seed);
    std::vector<std::vector<TPxValue>> Rows;
    for (int Row = 0; Row < Count; ++Row) {
        std::vector<TPxValue> Values;
        for (std::size_t F = 0; F < Columns.size(); ++F) {
            const TPxColumn& C = Columns[F];
            if (static_cast<int>(F) < KeyFields) {
                Values.push_back(SeededKey(R, C, Row, Count, Sorted));
            } else if (R.Below(8) == 0) {
                Values.push_back(TPxValue::MakeNull());
            } else {
                Values.push_back(SeededValue(R, C, Row, Letters));
            }
        }
        Rows.push_back(std::move(Values));
    }
    return Rows;
}

}  // namespace sample
