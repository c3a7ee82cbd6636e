#include "engine/foundation/KVRDateFormat.h"

#include <algorithm>
#include <charconv>

#include "engine/foundation/KVRExcept.h"
#include "host/HostDateTime.h"
#include "host/HostErrors.h"
#include "host/HostNumbers.h"
#include "platform/Collation.h"
#include "platform/CodePage.h"

const std::array<std::string_view, 26> DateFormatItemNames = {
    "YYYY", "YY", "YEAR", "Q", "MONTH", "MON", "MM", "M", "RM", "DDD", "DD", "DAY", "DY",
    "DW", "D", "HH12", "HH24", "HH", "H12", "H24", "H", "NN", "N", "SS", "S", "AMPM",
};

namespace {

constexpr std::array<std::string_view, 12> RomanMonths = {"I", "II", "III", "IV", "V",  "VI",
                                                          "VII", "VIII", "IX", "X", "XI", "XII"};

bool IsDateItem(std::uint8_t Id) { return Id <= dfiD; }
bool IsTimeItem(std::uint8_t Id) { return Id >= dfiHH12 && Id <= dfiAMPM; }

using platform::EqualIgnoringAsciiCase;

[[noreturn]] void RaiseUnknownItem() { throw host::Exception("Unknown DateFormatType"); }

// The item id whose name the next L characters of Template spell, for the longest L first; -1 if none.
int MatchItem(std::string_view Template, std::size_t Pos, std::size_t& Length) {
    const std::size_t Left = Template.size() - Pos;
    for (std::size_t L = std::min<std::size_t>(5, Left); L >= 1; --L) {
        const std::string_view Candidate = Template.substr(Pos, L);
        for (std::size_t Id = 0; Id < DateFormatItemNames.size(); ++Id) {
            if (EqualIgnoringAsciiCase(Candidate, DateFormatItemNames[Id])) {
                Length = L;
                return int(Id);
            }
        }
    }
    return -1;
}

// ---- reading ---------------------------------------------------------------------------------------------

// Reads text at a position, one item at a time.
class TTextReader {
public:
    explicit TTextReader(std::string_view Text) : FText(Text) {}

    // Exactly Count characters (fewer at the end of the text) as a whole number.
    int Fixed(std::size_t Count) { return Number(Take(Count)); }

    // Up to MaxCount characters, stopping before the first non-digit after the first character.
    int Variable(std::size_t MaxCount) {
        std::size_t Count = 1;
        while (Count < MaxCount && FPos + Count < FText.size() && IsDigit(FText[FPos + Count])) ++Count;
        return Number(Take(Count));
    }

    std::string_view Take(std::size_t Count) {
        const std::string_view Part = FText.substr(std::min(FPos, FText.size()), Count);
        FPos += Part.size();
        return Part;
    }

    // The index of the longest of Names (compared ignoring case) that the text continues with, consumed;
    // -1 when none matches.
    template <typename Names>
    int Name(const Names& List) {
        int Best = -1;
        std::size_t BestLength = 0;
        for (std::size_t I = 0; I < std::size(List); ++I) {
            const std::string_view Candidate = List[I];
            if (Candidate.empty() || Candidate.size() <= BestLength) continue;
            if (FPos + Candidate.size() <= FText.size() &&
                EqualText(FText.substr(FPos, Candidate.size()), Candidate)) {
                Best = int(I);
                BestLength = Candidate.size();
            }
        }
        FPos += BestLength;
        return Best;
    }

    // Up to Count characters at the position, for messages.
    std::string_view Peek(std::size_t Count) const { return FText.substr(std::min(FPos, FText.size()), Count); }

private:
    static bool IsDigit(char C) { return C >= '0' && C <= '9'; }

    // Month and weekday names match ignoring case, by the engine's collation.
    static bool EqualText(std::string_view A, std::string_view B) { return platform::CompareTextA(A, B, true) == 0; }

    // A number field holds decimal digits only: a sign or a blank would let "-0" or " 7" pass as a
    // number, and a 0 read that way turns the date part into date 0. Anything else (also an empty field
    // at the end of the text) raises the host's integer conversion error.
    static int Number(std::string_view Digits) {
        if (Digits.empty() || !std::all_of(Digits.begin(), Digits.end(), IsDigit))
            throw host::EConvertError("'" + std::string(Digits) + "' is not a valid integer value");
        return host::StrToInt(Digits);
    }

    std::string_view FText;
    std::size_t FPos = 0;
};

[[noreturn]] void RaiseNameExpected(const char* What, std::string_view Found) {
    throw EKVRException::Fmt(errDateNameExpected, "%s expected, but '%s' found", {What, Found});
}

// Decimal text of Value (never negative here) with at least Digits digits, written in place: a row
// converted by TOSTRING writes several numbers, none of which needs a string of its own.
void AppendNumber(std::string& Out, int Value, int Digits) {
    char Buf[16];
    const auto [End, Err] = std::to_chars(Buf, Buf + sizeof Buf, Value);
    (void)Err;   // an int always fits the buffer
    const std::size_t Length = std::size_t(End - Buf);
    if (Length < std::size_t(Digits)) Out.append(std::size_t(Digits) - Length, '0');
    Out.append(Buf, Length);
}

// Day of the week of a day number, 1 Monday .. 7 Sunday (0001-01-01, day 1, was a Monday).
int IsoWeekday(std::int32_t Day) {
    const std::int64_t W = (std::int64_t(Day) - 1) % 7;
    return int(W < 0 ? W + 7 : W) + 1;
}

}  // namespace

TDateFormater::TDateFormater(std::string_view Template, const host::TFormatSettings& Settings)
    : FSettings(&Settings) {
    std::string Pending;
    auto FlushLiteral = [&] {
        if (!Pending.empty()) FTokens.push_back({dfiLiteral, std::move(Pending)});
        Pending.clear();
    };
    std::size_t Pos = 0;
    while (Pos < Template.size()) {
        const char C = Template[Pos];
        if (C == '\'' || C == '"') {
            FlushLiteral();
            const std::size_t Close = Template.find(C, Pos + 1);
            const std::size_t End = Close == std::string_view::npos ? Template.size() : Close;
            Pending.assign(Template.substr(Pos + 1, End - Pos - 1));
            FlushLiteral();
            Pos = End + 1;
            continue;
        }
        std::size_t Length = 0;
        const int Id = MatchItem(Template, Pos, Length);
        if (Id < 0) {
            Pending += C;
            ++Pos;
            continue;
        }
        FlushLiteral();
        FTokens.push_back({std::uint8_t(Id), std::string(Template.substr(Pos, Length))});
        Pos += Length;
    }
    FlushLiteral();
}

double TDateFormater::TextToDateTime(std::string_view Text) const {
    const host::TFormatSettings& Settings = *FSettings;
    TTextReader Reader(Text);
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    int Quarter = 0, DayOfYear = 0;
    bool HasMonth = false, HasDay = false, HasQuarter = false, HasDayOfYear = false;
    enum { NoHalf, AM, PM } Half = NoHalf;
    for (const TDateFormatToken& Token : FTokens) {
        switch (Token.ItemId) {
        case dfiYYYY: case dfiYEAR: Year = Reader.Fixed(4); break;
        case dfiYY: {
            const int Y = Reader.Fixed(2);
            Year = Y + (Y < 30 ? 100 : 0) + 1900;
            break;
        }
        case dfiQ: Quarter = Reader.Fixed(1); HasQuarter = true; break;
        case dfiMM: Month = Reader.Fixed(2); HasMonth = true; break;
        case dfiM: Month = Reader.Variable(2); HasMonth = true; break;
        case dfiMONTH: case dfiMON: case dfiRM: {
            const std::string_view Found = Reader.Peek(Token.ItemId == dfiRM ? 4 : 9);
            const int Index = Token.ItemId == dfiRM      ? Reader.Name(RomanMonths)
                              : Token.ItemId == dfiMONTH ? Reader.Name(Settings.LongMonthNames)
                                                         : Reader.Name(Settings.ShortMonthNames);
            if (Index < 0) RaiseNameExpected("Month name", Found);
            Month = Index + 1;
            HasMonth = true;
            break;
        }
        case dfiDD: Day = Reader.Fixed(2); HasDay = true; break;
        case dfiD: Day = Reader.Variable(2); HasDay = true; break;
        case dfiDAY: case dfiDDD: {
            // The weekday follows from the date; its name is only stepped over.
            const std::string_view Found = Reader.Peek(9);
            const int Index = Token.ItemId == dfiDAY ? Reader.Name(Settings.LongDayNames)
                                                     : Reader.Name(Settings.ShortDayNames);
            if (Index < 0) RaiseNameExpected("Day name", Found);
            break;
        }
        case dfiDY: DayOfYear = Reader.Variable(3); HasDayOfYear = true; break;
        case dfiDW: Reader.Fixed(1); break;
        case dfiHH24: Hour = Reader.Fixed(2); break;
        case dfiHH12: case dfiHH: case dfiH24: case dfiH12: case dfiH: Hour = Reader.Variable(2); break;
        case dfiNN: Minute = Reader.Fixed(2); break;
        case dfiN: Minute = Reader.Variable(2); break;
        case dfiSS: Second = Reader.Fixed(2); break;
        case dfiS: Second = Reader.Variable(2); break;
        case dfiAMPM: {
            const std::string_view Word = Reader.Take(2);
            if (EqualIgnoringAsciiCase(Word, "PM")) Half = PM;
            else if (EqualIgnoringAsciiCase(Word, "AM")) Half = AM;
            else throw EKVRException::Fmt(errAMPMExpected, "AM/PM word expected, but '%s' found", {Word});
            break;
        }
        default: Reader.Take(Token.Text.size()); break;
        }
    }
    double DatePart = 0;
    if (Year != 0 && !HasMonth && !HasDay && HasDayOfYear) {
        // Month and day of the day of the year; a day past the year's end stays in December and the
        // calendar raises for it.
        int M = 1, D = DayOfYear;
        while (M < 12 && D > host::DaysInMonth(Year, M)) D -= host::DaysInMonth(Year, M++);
        if (D != 0) DatePart = host::EncodeDate(Year, M, D);
    } else if (Year != 0) {
        // A date item the template lacks takes its first value, so that "MON YYYY" or "YYYY Q" reads a
        // date instead of falling back to date 0; a 0 read from the text keeps date 0.
        if (!HasMonth) Month = !HasQuarter ? 1 : Quarter != 0 ? 3 * (Quarter - 1) + 1 : 0;
        if (!HasDay) Day = 1;
        if (Month != 0 && Day != 0) DatePart = host::EncodeDate(Year, Month, Day);
    }
    // The hour as read must be one of a day: taken modulo 12 below, 24 or 25 would pass as 0 or 1.
    host::EncodeTime(Hour, Minute, Second, 0);   // raises the host's error for an impossible time
    // A 12-hour clock: the writer gives 12, 1..11 for each half; 12 and 0 both read as the start of the half.
    // An hour past 12 with AM or PM ("13:30 AM") names no time of day.
    if (Half != NoHalf && Hour > 12) throw host::EConvertError("Invalid argument to time encode");
    if (Half == AM) Hour %= 12;
    else if (Half == PM) Hour = Hour % 12 + 12;
    const std::int32_t Ms = ((Hour * 60 + Minute) * 60 + Second) * 1000;
    return KVRTimeStampToDateTime({DateTimeToDate(DatePart), Ms});
}

std::string TDateFormater::DateTimeToText(double Value) const {
    const host::TFormatSettings& Settings = *FSettings;
    const TKVRTimeStamp Stamp = DateTimeToKVRTimeStamp(Value);
    int Year = 0, Month = 0, Day = 0;
    host::DecodeDate(DateToDateTime(Stamp.Date), Year, Month, Day);
    const int Hour = Stamp.Time / 3600000, Minute = Stamp.Time / 60000 % 60, Second = Stamp.Time / 1000 % 60;
    const int Weekday = IsoWeekday(Stamp.Date);   // 1 Monday .. 7 Sunday
    const int SundayFirst = Weekday % 7;           // index into the name tables, which start on Sunday

    std::string Out;
    for (const TDateFormatToken& Token : FTokens) {
        switch (Token.ItemId) {
        case dfiYYYY: case dfiYEAR: AppendNumber(Out, Year, 4); break;
        case dfiYY: AppendNumber(Out, Year % 100, 2); break;
        case dfiQ: AppendNumber(Out, (Month - 1) / 3 + 1, 1); break;
        case dfiMONTH: Out += Settings.LongMonthNames[Month - 1]; break;
        case dfiMON: Out += Settings.ShortMonthNames[Month - 1]; break;
        case dfiMM: AppendNumber(Out, Month, 2); break;
        case dfiM: AppendNumber(Out, Month, 1); break;
        case dfiRM: Out += RomanMonths[Month - 1]; break;
        case dfiDDD: Out += Settings.ShortDayNames[SundayFirst]; break;
        case dfiDAY: Out += Settings.LongDayNames[SundayFirst]; break;
        case dfiDD: AppendNumber(Out, Day, 2); break;
        case dfiD: AppendNumber(Out, Day, 1); break;
        case dfiDY: AppendNumber(Out, Stamp.Date - DateTimeToDate(host::EncodeDate(Year, 1, 1)) + 1, 1); break;
        case dfiDW: AppendNumber(Out, Weekday, 1); break;
        // The 12-hour clock runs 12, 1, ..., 11: midnight is 12 AM and noon 12 PM.
        case dfiHH12: case dfiHH: AppendNumber(Out, (Hour + 11) % 12 + 1, 2); break;
        case dfiH12: case dfiH: AppendNumber(Out, (Hour + 11) % 12 + 1, 1); break;
        case dfiHH24: AppendNumber(Out, Hour, 2); break;
        case dfiH24: AppendNumber(Out, Hour, 1); break;
        case dfiNN: AppendNumber(Out, Minute, 2); break;
        case dfiN: AppendNumber(Out, Minute, 1); break;
        case dfiSS: AppendNumber(Out, Second, 2); break;
        case dfiS: AppendNumber(Out, Second, 1); break;
        case dfiAMPM: Out += Hour >= 12 ? "PM" : "AM"; break;
        case dfiLiteral: Out += Token.Text; break;
        default: RaiseUnknownItem();
        }
    }
    return Out;
}

std::int32_t TDateFormater::GetMaxTextLength() const {
    // The name items take at least the widths the SQL result types have always had, more when the
    // active names are longer.
    const host::TFormatSettings& Settings = *FSettings;
    auto Longest = [](const auto& Names, std::size_t AtLeast) {
        std::size_t Max = AtLeast;
        for (const std::string& Name : Names) Max = std::max(Max, Name.size());
        return std::int32_t(Max);
    };
    std::int32_t Total = 0;
    for (const TDateFormatToken& Token : FTokens) {
        switch (Token.ItemId) {
        case dfiYYYY: case dfiYEAR: case dfiRM: Total += 4; break;
        case dfiQ: Total += 1; break;
        case dfiMONTH: Total += Longest(Settings.LongMonthNames, 9); break;
        case dfiMON: Total += Longest(Settings.ShortMonthNames, 3); break;
        case dfiDDD: Total += Longest(Settings.ShortDayNames, 3); break;
        case dfiDY: Total += 3; break;
        case dfiDAY: Total += Longest(Settings.LongDayNames, 12); break;
        case dfiLiteral: Total += std::int32_t(Token.Text.size()); break;
        default:
            if (Token.ItemId > dfiLiteral) RaiseUnknownItem();
            Total += 2;
            break;
        }
    }
    return Total;
}

TKVRDataType TDateFormater::GetDataType() const {
    bool HasDate = false, HasTime = false;
    for (const TDateFormatToken& Token : FTokens) {
        HasDate = HasDate || IsDateItem(Token.ItemId);
        HasTime = HasTime || IsTimeItem(Token.ItemId);
    }
    if (HasDate && !HasTime) return dtDate;
    if (HasTime && !HasDate) return dtTime;
    return dtDateTime;
}
