/*
 * Parses a Paradox .VAL file into raw checks and turns them into the BDE's logical check
 * descriptors, alongside field descriptions and date and time decoding. ParsePxValFile reads the
 * footer before the checks, because each check's minimum, maximum and default take as many bytes
 * as their field does in a record. OpenChecks requires the check file's field list to equal the
 * table header's and converts each value into a zeroed 256-byte buffer through the header's code
 * page. BdeOpenVChkList and BdeGetCursorProps both go through OpenChecks, and BdeGetNextVChk walks
 * the resulting list by its Next position.
 */
#include "host/bde/ParadoxChecks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "host/HostErrors.h"
#include "host/HostNativeErrors.h"
#include "host/bde/ParadoxFiles.h"
#include "host/bde/ParadoxTable.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

namespace host {
namespace {

// Offset of the first check, just past the file header.
constexpr std::size_t ValChecksAt = 0x35;
// The fixed part of each check, before its optional value, picture and lookup parts.
constexpr std::size_t ValCheckHeaderBytes = 0x1C;
constexpr std::size_t ValLookupBytes = 0x50;
constexpr std::size_t ValTableNameBytes = 0x4F;
constexpr std::int32_t MsPerDay = 86400000;

// Stores the reason and returns errVChkDamaged, so a caller reports both in one return statement.
std::int32_t Damaged(std::string& Why, const std::string& Text) {
    Why = Text;
    return errVChkDamaged;
}

// The code of a failure raised by the table layer, or Fallback.
std::int32_t CodeOf(const std::exception& E, std::int32_t Fallback) {
    // Failures carrying a native code keep it; any other exception gets Fallback.
    if (const auto* N = dynamic_cast<const ENativeError*>(&E)) return N->NativeError();
    return Fallback;
}

}  // namespace

std::int32_t ParsePxValFile(std::string_view B, TPxValFile& Val, std::string& Why) {
    // Val starts from defaults on each call; after a failure it may hold the parts read before it.
    Val = TPxValFile();
    if (B.size() < ValChecksAt) return Damaged(Why, "the file is shorter than its header");
    Val.Version = static_cast<unsigned char>(B[0x01]);
    if (Val.Version < 0x09 || Val.Version > 0x0B) {
        Why = "version " + std::to_string(Val.Version) + " is not one of 0x09 to 0x0B";
        return errVChkVersion;
    }
    // A single byte, so a file holds at most 255 checks.
    const std::size_t CheckCount = static_cast<unsigned char>(B[0x02]);
    const std::size_t FooterAt = PxU32(B, 0x09);
    // The footer may not overlap the check area and must hold its u16 field count and the 4 bytes
    // after it.
    if (FooterAt < ValChecksAt || FooterAt + 6 > B.size()) return Damaged(Why, "the footer lies outside the file");

    // The footer first: it gives the fields, whose sizes the checks' values take.
    const std::size_t FieldCount = PxU16(B, FooterAt);
    // Skips the count, the 4 bytes and one u16 per field to reach the type and size pairs: with 3
    // fields and the footer at 0x100, At is 0x10C, the pairs fill 0x10C to 0x111 and the table
    // name starts at 0x112.
    std::size_t At = FooterAt + 6 + 2 * FieldCount;
    // The bound covers the pairs and the table name; a footer with no fields is refused, since no
    // check could name one.
    if (FieldCount == 0 || At + 2 * FieldCount + ValTableNameBytes > B.size())
        return Damaged(Why, "the footer's field list lies outside the file");
    for (std::size_t I = 0; I < FieldCount; ++I, At += 2)
        Val.Fields.push_back({static_cast<std::uint8_t>(B[At]), static_cast<std::uint8_t>(B[At + 1])});
    At += ValTableNameBytes;
    // Field names are not kept; each is only followed to its zero so that one running past the end
    // is reported.
    for (std::size_t I = 0; I < FieldCount; ++I) {
        const std::size_t Zero = B.find('\0', At);
        if (Zero == std::string_view::npos) return Damaged(Why, "a field name of the footer runs past the file's end");
        At = Zero + 1;
    }

    At = ValChecksAt;
    for (std::size_t C = 0; C < CheckCount; ++C) {
        if (At + ValCheckHeaderBytes > FooterAt)
            return Damaged(Why, "check " + std::to_string(C + 1) + " runs into the footer");
        TPxValCheck Check;
        // The byte holds the field number minus one, so 0 means field 1 and FieldNo is never below
        // 1; only the upper bound below needs testing.
        Check.FieldNo = static_cast<unsigned char>(B[At]) + 1;
        const std::size_t PictureBytes = static_cast<unsigned char>(B[At + 1]);
        Check.Required = B[At + 2] != 0;
        const bool HasLookup = PxU32(B, At + 0x04) != 0;
        Check.HasMin = PxU32(B, At + 0x0C) != 0;
        Check.HasMax = PxU32(B, At + 0x10) != 0;
        Check.HasDefault = PxU32(B, At + 0x14) != 0;
        const bool HasPicture = PxU32(B, At + 0x18) != 0;
        if (Check.FieldNo > static_cast<int>(FieldCount)) {
            Why = "check " + std::to_string(C + 1) + " names field " + std::to_string(Check.FieldNo) + " of " +
                  std::to_string(FieldCount);
            return errVChkFieldMismatch;
        }
        const TPxValField& F = Val.Fields[static_cast<std::size_t>(Check.FieldNo - 1)];
        // The value length follows from the field's type and size byte as in a record; 0 marks a
        // type PxFieldBytes does not know.
        const auto ValueBytes = static_cast<std::size_t>(PxFieldBytes(F.Type, F.SizeByte));
        At += ValCheckHeaderBytes;
        // Consumes Count bytes at At when the part is present, copying them into Into, and fails
        // without moving when they would pass the footer.
        const auto Take = [&](bool Present, std::size_t Count, std::string* Into) {
            if (!Present) return true;
            if (At + Count > FooterAt) return false;
            if (Into) Into->assign(B.substr(At, Count));
            At += Count;
            return true;
        };
        std::string Picture, Lookup;
        // Without a length the values cannot be stepped over, so the parts after them could not be
        // found.
        if ((Check.HasMin || Check.HasMax || Check.HasDefault) && ValueBytes == 0)
            return Damaged(Why, "check " + std::to_string(C + 1) + " has values for a field of unknown type");
        // Parts are taken in file order; the first that does not fit stops the parse.
        if (!Take(Check.HasMin, ValueBytes, &Check.Min) || !Take(Check.HasMax, ValueBytes, &Check.Max) ||
            !Take(Check.HasDefault, ValueBytes, &Check.Default) || !Take(HasPicture, PictureBytes, &Picture) ||
            !Take(HasLookup, ValLookupBytes, &Lookup))
            return Damaged(Why, "check " + std::to_string(C + 1) + " runs into the footer");
        // c_str cuts at the first zero: picture bytes "###\0" give "###", and the lookup part
        // yields the table name it starts with.
        Check.Picture = std::string(Picture.c_str());
        Check.LookupTable = std::string(Lookup.c_str());
        Val.Checks.push_back(std::move(Check));
    }
    return 0;
}

// ---- the BDE operations --------------------------------------------------------------------------------------

std::uint16_t BdeLogicalType(std::uint8_t PxType) noexcept {
    // Currency and number both map to a float, long and autoincrement to a 32-bit integer; any
    // other type is a BLOB when IsPxBlobType says so, else unknown.
    switch (PxType) {
        case pxfAlpha: return fldZSTRING;
        case pxfDate: return fldDATE;
        case pxfShort: return fldINT16;
        case pxfLong:
        case pxfAutoInc: return fldINT32;
        case pxfCurrency:
        case pxfNumber: return fldFLOAT;
        case pxfLogical: return fldBOOL;
        case pxfTime: return fldTIME;
        case pxfTimestamp: return fldTIMESTAMP;
        case pxfBCD: return fldBCD;
        case pxfBytes: return fldBYTES;
        default: return IsPxBlobType(PxType) ? fldBLOB : fldUNKNOWN;
    }
}

namespace {

// Puts a check value, in the field's record encoding, into a BDE value buffer.
void ToLogical(const std::string& Raw, const TPxFieldInfo& F, const platform::TCodePageToAnsi& Page,
               std::uint8_t (&Buffer)[256]) {
    // Zeroing first gives every text its terminator and leaves the buffer zero whenever no value
    // is written.
    std::memset(Buffer, 0, sizeof Buffer);
    const auto* P = reinterpret_cast<const std::uint8_t*>(Raw.data());
    // A value shorter than its field is left as all zero.
    if (Raw.size() < static_cast<std::size_t>(F.Bytes)) return;
    if (F.Type == pxfAlpha) {
        std::string Text = Page.Convert(DecodePxAlpha(P, F.Bytes));
        // Cutting at 255 keeps the last byte as the terminator.
        if (Text.size() > 255) Text.resize(255);
        std::memcpy(Buffer, Text.data(), Text.size());
        return;
    }
    DecodePxScalar(F, P, Buffer);   // BCD and the BLOBs have no logical value here
}

// The check list of the table of Family and Header in Folder.
std::int32_t OpenChecks(const std::string& Folder, const TPxFamily& Family, const TPxHeader& Header,
                        std::unique_ptr<TBdeVChkList>& List) {
    // The list is built apart and handed over only on success, so a failure leaves List as the
    // caller gave it.
    auto Made = std::make_unique<TBdeVChkList>();
    // A family without a check file has no checks: an empty list, not an error.
    if (Family.Checks.empty()) {
        List = std::move(Made);
        return 0;
    }
    std::string Bytes;
    // The family names a check file, so one that cannot be read is an error.
    if (!platform::ReadWholeFile(JoinPath(Folder, Family.Checks), Bytes)) return errVChkFileRead;
    TPxValFile Val;
    std::string Why;
    if (const std::int32_t R = ParsePxValFile(Bytes, Val, Why)) return R;
    // Count, types and size bytes must equal the header's, so each check value has its field's
    // length and every FieldNo indexes Header.Fields.
    if (Val.Fields.size() != Header.Fields.size()) return errVChkFieldMismatch;
    for (std::size_t I = 0; I < Val.Fields.size(); ++I)
        if (Val.Fields[I].Type != Header.Fields[I].Type || Val.Fields[I].SizeByte != Header.Fields[I].SizeByte)
            return errVChkFieldMismatch;
    platform::TCodePageToAnsi Page;
    if (!Page.Open(PxTextCodePage(Header))) return errParadoxCodePage;
    for (const TPxValCheck& C : Val.Checks) {
        const TPxFieldInfo& F = Header.Fields[static_cast<std::size_t>(C.FieldNo - 1)];
        TBdeVChkDesc D;
        D.FieldNo = static_cast<std::uint16_t>(C.FieldNo);
        D.Required = C.Required;
        // A value whose bytes are all zero is blank: no bound, no default (never a stand-in value).
        const auto Given = [&F](bool Has, const std::string& Raw) {
            // Only the field's length of bytes is tested for blankness, never more than Raw holds.
            return Has && !IsPxBlank(reinterpret_cast<const std::uint8_t*>(Raw.data()),
                                     std::min(static_cast<int>(Raw.size()), F.Bytes));
        };
        // A flag cleared for a blank value leaves that buffer all zero from its initializer.
        D.HasMin = Given(C.HasMin, C.Min);
        D.HasMax = Given(C.HasMax, C.Max);
        D.HasDefault = Given(C.HasDefault, C.Default);
        if (D.HasMin) ToLogical(C.Min, F, Page, D.MinValue);
        if (D.HasMax) ToLogical(C.Max, F, Page, D.MaxValue);
        if (D.HasDefault) ToLogical(C.Default, F, Page, D.DefaultValue);
        Made->Checks.push_back(D);
    }
    List = std::move(Made);
    return 0;
}

}  // namespace

std::int32_t BdeGetCursorProps(TParadoxTable& Table, TBdeCursorProps& Props) {
    // On a failed check read, Fields and TableType are already filled in; the checks are read anew
    // on every call.
    Props = TBdeCursorProps();
    if (!Table.Active()) return errVChkBadHandle;
    Props.Fields = static_cast<std::int32_t>(Table.Header().Fields.size());
    Props.TableType = "PARADOX";
    std::unique_ptr<TBdeVChkList> List;
    const std::int32_t R = OpenChecks(Table.DatabaseName(), Table.Family(), Table.Header(), List);
    if (R != 0) return R;
    Props.ValChecks = static_cast<std::int32_t>(List->Checks.size());
    return 0;
}

std::int32_t BdeOpenVChkList(const std::string& Folder, const std::string& TableName, const std::string& TableType,
                             std::unique_ptr<TBdeVChkList>& List) {
    // Reset first, so every failure leaves List null.
    List.reset();
    // The type compares without regard to ASCII case, so "paradox" is accepted.
    if (!platform::EqualIgnoringAsciiCase(TableType, "PARADOX")) return errVChkTableType;
    TPxFamily Family;
    TPxHeader Header;
    try {
        ReadPxTableHeader(Folder, TableName, Family, Header);
    } catch (const std::exception& E) {
        return CodeOf(E, errVChkFileRead);
    }
    return OpenChecks(Folder, Family, Header, List);
}

std::int32_t BdeGetNextVChk(TBdeVChkList* List, TBdeVChkDesc& Desc) {
    if (!List) return errVChkBadHandle;
    // Past the last check every further call returns bdeEndOfList and leaves Desc unchanged.
    if (List->Next >= List->Checks.size()) return bdeEndOfList;
    Desc = List->Checks[List->Next++];
    return 0;
}

std::int32_t BdeCloseVChkList(std::unique_ptr<TBdeVChkList>& List) {
    List.reset();
    return 0;
}

std::int32_t BdeGetFieldDescs(TParadoxTable& Table, TBdeFieldDesc* Descs, std::int32_t Count) {
    if (!Table.Active() || !Descs) return errVChkBadHandle;
    const auto& Fields = Table.Header().Fields;
    // A Count below the field count returns errVChkBadHandle with nothing written.
    if (Count < static_cast<std::int32_t>(Fields.size())) return errVChkBadHandle;
    for (std::size_t I = 0; I < Fields.size(); ++I) {
        TBdeFieldDesc& D = Descs[I];
        D.FieldNo = static_cast<std::uint16_t>(I + 1);
        D.Name = Table.FieldDefs()[static_cast<std::int32_t>(I)].Name;
        D.FieldType = BdeLogicalType(Fields[I].Type);
        // Alpha and bytes fields give their length in bytes; the other types give the header's
        // size byte.
        D.Units1 = Fields[I].Type == pxfAlpha || Fields[I].Type == pxfBytes ? Fields[I].Bytes : Fields[I].SizeByte;
    }
    return 0;
}

std::int32_t BdeDateDecode(std::int32_t Date, std::uint16_t& Month, std::uint16_t& Day, std::int16_t& Year) {
    // Day 1 is 0001-01-01 of the proleptic Gregorian calendar; the days from 0000-03-01 give the civil date.
    if (Date < 1 || Date > 3652059) return errBdeDateTimeRange;   // 9999-12-31
    const std::int64_t Z = std::int64_t{Date} + 305;              // days since 0000-03-01
    // Each 400-year era has 146097 days; Doe is the day within it, 0 to 146096.
    const std::int64_t Era = Z / 146097;
    const std::int64_t Doe = Z - Era * 146097;
    // Removes the leap days of 4, 100 and 400 years before dividing, giving the year of the era
    // counted from March.
    const std::int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
    const std::int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
    // Tracing Date 1: Z 306, Era 0, Doe 306, Yoe 0, Doy 306, Mp 10, D 1, M 1 and Y 1, which is
    // 0001-01-01.
    const std::int64_t Mp = (5 * Doy + 2) / 153;
    const std::int64_t D = Doy - (153 * Mp + 2) / 5 + 1;
    // Mp counts months from March, so 10 and 11 are January and February, whose year is one later.
    const std::int64_t M = Mp < 10 ? Mp + 3 : Mp - 9;
    const std::int64_t Y = Yoe + Era * 400 + (M <= 2 ? 1 : 0);
    Month = static_cast<std::uint16_t>(M);
    Day = static_cast<std::uint16_t>(D);
    Year = static_cast<std::int16_t>(Y);
    return 0;
}

std::int32_t BdeTimeDecode(std::int32_t Time, std::uint16_t& Hour, std::uint16_t& Minute,
                           std::uint16_t& MilliSeconds) {
    if (Time < 0 || Time >= MsPerDay) return errBdeDateTimeRange;
    Hour = static_cast<std::uint16_t>(Time / 3600000);
    Minute = static_cast<std::uint16_t>(Time / 60000 % 60);
    // MilliSeconds is the remainder within the minute, seconds included: 3723004 gives Hour 1,
    // Minute 2 and MilliSeconds 3004.
    MilliSeconds = static_cast<std::uint16_t>(Time % 60000);
    return 0;
}

std::int32_t BdeTimeStampDecode(double TimeStamp, std::int32_t& Date, std::int32_t& Time) {
    // The range runs from day 1 to the end of day 3652059, the days BdeDateDecode accepts; NaN and
    // infinities are refused.
    if (!std::isfinite(TimeStamp) || TimeStamp < MsPerDay || TimeStamp >= 3652060.0 * MsPerDay)
        return errBdeDateTimeRange;
    const double Days = std::floor(TimeStamp / MsPerDay);
    Date = static_cast<std::int32_t>(Days);
    // A timestamp of 2 * 86400000 + 5000 gives Date 2 and Time 5000.
    Time = static_cast<std::int32_t>(TimeStamp - Days * MsPerDay);
    // Keeps Time below a full day's length, the range BdeTimeDecode accepts.
    if (Time >= MsPerDay) Time = MsPerDay - 1;
    return 0;
}

}  // namespace host
