/*
 * Converts between TDateTime values (whole days since 1899-12-30, with the time of day as the
 * fraction) and calendar parts or text. Decoding checks the range in DecodeStamp, splits the value
 * into a day and milliseconds, and gets year, month and day from the std::chrono civil calendar.
 * Encoding goes the other way, also through std::chrono. TDateFormatter walks a format string
 * token by token and expands the formats that TFormatSettings names, while TScanner reads numbers,
 * separators and AM/PM markers in the order the short date format sets. The Try parsers report
 * failure with false; the Str parsers raise EConvertError.
 */
#include "host/HostDateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "host/HostErrors.h"
#include "host/HostNumbers.h"
#include "platform/CodePage.h"

namespace host {
namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr std::int64_t kUnixEpochDay = 25569;
constexpr std::int64_t kFirstDay = -693593;  // 0001-01-01
constexpr std::int64_t kLastDay = 2958465;   // 9999-12-31

// A decoded value: the day (days since 1899-12-30) and the milliseconds of the day.
struct TStamp {
    std::int64_t Day;
    std::int32_t MSec;
};

TStamp DecodeStamp(TDateTime Value) {
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!(Value > kFirstDay - 1 && Value < kLastDay + 1)) throw EConvertError("Invalid argument to date decode");
    TStamp S;
    // The day truncates toward zero, and the time comes from the absolute fraction. For -1.25,
    // that gives Day -1 and a quarter day, which is 06:00.
    S.Day = static_cast<std::int64_t>(std::trunc(Value));
    S.MSec = static_cast<std::int32_t>(Round(std::fabs(Frac(static_cast<long double>(Value))) * MSecsPerDay));
    // A fraction that rounds up to a whole day carries into the day number. That carry can step
    // past kLastDay, so the range is checked a second time after it.
    if (S.MSec == MSecsPerDay) {
        ++S.Day;
        S.MSec = 0;
    }
    if (S.Day < kFirstDay || S.Day > kLastDay) throw EConvertError("Invalid argument to date decode");
    return S;
}

// The epoch of sys_days is 1970-01-01, so subtracting kUnixEpochDay turns day 25569 into
// 1970-01-01.
std::chrono::year_month_day Civil(std::int64_t Day) {
    return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{Day - kUnixEpochDay}}};
}

struct TParts {
    int Year, Month, Day, DayOfWeek, Hour, Minute, Second, MSec;
    bool HasTime;
};

TParts Decode(TDateTime Value) {
    TStamp S = DecodeStamp(Value);
    auto YMD = Civil(S.Day);
    TParts P;
    P.Year = static_cast<int>(YMD.year());
    P.Month = static_cast<int>(static_cast<unsigned>(YMD.month()));
    P.Day = static_cast<int>(static_cast<unsigned>(YMD.day()));
    // c_encoding counts Sunday as 0, so the +1 makes DayOfWeek run from 1 (Sunday) to 7, which
    // matches the indexes the day-name lookups use.
    P.DayOfWeek = static_cast<int>(std::chrono::weekday{std::chrono::sys_days{YMD}}.c_encoding()) + 1;
    P.Hour = S.MSec / 3600000;
    P.Minute = S.MSec / 60000 % 60;
    P.Second = S.MSec / 1000 % 60;
    P.MSec = S.MSec % 1000;
    // HasTime lets the 'c' token add the long time only when the time is not midnight.
    P.HasTime = S.MSec != 0;
    return P;
}

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
    // An empty prefix never matches. An empty AM or PM string in the settings is therefore skipped
    // instead of matching every text.
    return !Prefix.empty() && S.size() >= Prefix.size() &&
           platform::EqualIgnoringAsciiCase(S.substr(0, Prefix.size()), Prefix);
}

// Pads with leading zeros only. 7 with MinDigits 2 gives "07", while 123 with MinDigits 2 stays
// "123".
void AppendNumber(std::string& Out, int N, int MinDigits) {
    std::string D = std::to_string(N);
    if (static_cast<int>(D.size()) < MinDigits) Out.append(static_cast<std::size_t>(MinDigits) - D.size(), '0');
    Out += D;
}

// True when Format (outside quoted text) holds a 12-hour marker.
bool HasAmPm(std::string_view F) {
    for (std::size_t i = 0; i < F.size(); ++i) {
        char C = F[i];
        if (C == '"' || C == '\'') {
            std::size_t End = F.find(C, i + 1);
            // An unterminated quote ends the scan, so any marker after it does not switch the
            // hours to 12-hour form.
            if (End == std::string_view::npos) return false;
            i = End;
        } else if (platform::AsciiUpper(C) == 'A' &&
                   (StartsWithNoCase(F.substr(i), "am/pm") || StartsWithNoCase(F.substr(i), "a/p") ||
                    StartsWithNoCase(F.substr(i), "ampm"))) {
            return true;
        }
    }
    return false;
}

class TDateFormatter {
public:
    TDateFormatter(const TParts& P, const TFormatSettings& S) : FP(P), FS(S) {}

    // Tokens are runs of the same letter, compared without case. Each nested format is expanded by
    // a recursive call, which works out its own Twelve flag. Depth stops formats that name each
    // other, such as a ShortDateFormat holding "c", from recursing without end.
    void Append(std::string& Out, std::string_view F, int Depth) {
        if (Depth > 2) return;  // settings formats that refer to each other
        const bool Twelve = HasAmPm(F);
        char LastToken = ' ';
        std::size_t i = 0;
        while (i < F.size()) {
            char C = F[i];
            char T = platform::AsciiUpper(C);
            std::size_t Run = 1;
            while (i + Run < F.size() && platform::AsciiUpper(F[i + Run]) == T) ++Run;
            if (T >= 'A' && T <= 'Z') {
                // Only letters update LastToken. In "hh:mm" the ':' leaves 'H' in place, so "mm"
                // means minutes. In "hh x mm" the 'x' resets LastToken, so "mm" means the month.
                if (T == 'M' && LastToken == 'H') T = 'N';
                LastToken = T;
            }
            switch (T) {
                case 'C':
                    Append(Out, FS.ShortDateFormat, Depth + 1);
                    if (FP.HasTime) {
                        Out += ' ';
                        Append(Out, FS.LongTimeFormat, Depth + 1);
                    }
                    // 'c' consumes one character no matter how long its run is, so "cc" writes the
                    // date and time twice.
                    i += 1;
                    continue;
                case 'D':
                    // Capping Run also caps how much is consumed. With seven d's, six give the
                    // long date and the seventh starts a new run that writes the day number. For d
                    // up to dddddd, the outputs are the day number, padded day, short name, long
                    // name, short date format and long date format.
                    Run = Run > 6 ? 6 : Run;
                    if (Run <= 2) AppendNumber(Out, FP.Day, static_cast<int>(Run));
                    else if (Run == 3) Out += FS.ShortDayNames[static_cast<std::size_t>(FP.DayOfWeek - 1)];
                    else if (Run == 4) Out += FS.LongDayNames[static_cast<std::size_t>(FP.DayOfWeek - 1)];
                    else Append(Out, Run == 5 ? FS.ShortDateFormat : FS.LongDateFormat, Depth + 1);
                    break;
                case 'M':
                    Run = Run > 4 ? 4 : Run;
                    if (Run <= 2) AppendNumber(Out, FP.Month, static_cast<int>(Run));
                    else if (Run == 3) Out += FS.ShortMonthNames[static_cast<std::size_t>(FP.Month - 1)];
                    else Out += FS.LongMonthNames[static_cast<std::size_t>(FP.Month - 1)];
                    break;
                case 'Y':
                    // Run is not capped here. "y" or "yy" writes two digits (2005 gives "05"), and
                    // three or more letters write the year padded to four digits.
                    if (Run <= 2) AppendNumber(Out, FP.Year % 100, 2);
                    else AppendNumber(Out, FP.Year, 4);
                    break;
                case 'H': {
                    Run = Run > 2 ? 2 : Run;
                    int H = FP.Hour;
                    // In 12-hour form, hour 0 shows as 12, 12 stays 12, and 13 becomes 1.
                    if (Twelve) H = H % 12 == 0 ? 12 : H % 12;
                    AppendNumber(Out, H, static_cast<int>(Run));
                    break;
                }
                case 'N':
                    Run = Run > 2 ? 2 : Run;
                    AppendNumber(Out, FP.Minute, static_cast<int>(Run));
                    break;
                case 'S':
                    Run = Run > 2 ? 2 : Run;
                    AppendNumber(Out, FP.Second, static_cast<int>(Run));
                    break;
                case 'Z':
                    Run = Run > 3 ? 3 : Run;
                    // "z" and "zz" write the milliseconds unpadded, while "zzz" pads them to three
                    // digits (5 gives "005").
                    AppendNumber(Out, FP.MSec, Run < 3 ? 1 : 3);
                    break;
                case 'T':
                    Run = Run > 2 ? 2 : Run;
                    Append(Out, Run == 1 ? FS.ShortTimeFormat : FS.LongTimeFormat, Depth + 1);
                    break;
                case 'A':
                    // The run of A's found above is replaced by the number of characters that the
                    // marker actually used.
                    Run = AppendAmPm(Out, F.substr(i));
                    break;
                case '/':
                    Out += FS.DateSeparator;
                    // Each separator character is its own token, so "//" writes the date separator
                    // twice.
                    Run = 1;
                    break;
                case ':':
                    Out += FS.TimeSeparator;
                    Run = 1;
                    break;
                case '"':
                case '\'': {
                    std::size_t End = F.find(C, i + 1);
                    // An unterminated quote copies the rest of the format. Run then takes i past
                    // the end, which ends the loop.
                    if (End == std::string_view::npos) End = F.size();
                    Out.append(F.substr(i + 1, End - i - 1));
                    Run = End - i + 1;
                    break;
                }
                default:
                    // Any other character, including a letter that is not a token, is copied as it
                    // stands.
                    Out += C;
                    Run = 1;
            }
            i += Run;
        }
    }

private:
    // Writes the AM/PM marker at the start of F; returns the characters it used.
    std::size_t AppendAmPm(std::string& Out, std::string_view F) {
        const bool PM = FP.Hour >= 12;
        if (StartsWithNoCase(F, "am/pm")) {
            // The "am/pm" form writes its halves in the case they have in the format: "AM/PM"
            // writes "PM", and "am/pm" writes "pm".
            Out += PM ? F.substr(3, 2) : F.substr(0, 2);
            return 5;
        }
        if (StartsWithNoCase(F, "a/p")) {
            Out += PM ? F[2] : F[0];
            return 3;
        }
        if (StartsWithNoCase(F, "ampm")) {
            Out += PM ? FS.TimePMString : FS.TimeAMString;
            return 4;
        }
        Out += F[0];
        return 1;
    }

    // These are references, so the formatter must not outlive the parts and settings it was given.
    // FormatDateTime uses it only as a temporary.
    const TParts& FP;
    const TFormatSettings& FS;
};

// ---- text scanning ----

enum class TDateOrder { MDY, DMY, YMD };

// The first Y, M or D outside quotes sets the order. For example, "dd/mm/yyyy" gives DMY. A format
// with none of these, or one that hits an unterminated quote first, falls back to MDY.
TDateOrder DateOrder(std::string_view Format) {
    for (std::size_t i = 0; i < Format.size(); ++i) {
        char C = Format[i];
        if (C == '"' || C == '\'') {
            std::size_t End = Format.find(C, i + 1);
            if (End == std::string_view::npos) break;
            i = End;
            continue;
        }
        switch (platform::AsciiUpper(C)) {
            case 'Y': return TDateOrder::YMD;
            case 'M': return TDateOrder::MDY;
            case 'D': return TDateOrder::DMY;
            default: break;
        }
    }
    return TDateOrder::MDY;
}

int CurrentYear() {
    std::time_t Now = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Now, &Local);
    return Local.tm_year + 1900;
}

class TScanner {
public:
    TScanner(std::string_view S, const TFormatSettings& FS) : FSettings(FS), FText(S) {}

    void SkipBlanks() {
        while (FPos < FText.size() && static_cast<unsigned char>(FText[FPos]) <= ' ') ++FPos;
    }
    bool AtEnd() {
        SkipBlanks();
        return FPos == FText.size();
    }
    std::size_t Pos() const { return FPos; }
    void SetPos(std::size_t P) { FPos = P; }

    // Up to 4 decimal digits after blanks; Digits receives their count.
    bool Number(int& Value, int& Digits) {
        SkipBlanks();
        Value = 0;
        Digits = 0;
        while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9') {
            // A fifth digit makes the whole number fail. Digits tells Date whether a year was
            // written with two digits.
            if (++Digits > 4) return false;
            Value = Value * 10 + (FText[FPos++] - '0');
        }
        return Digits > 0;
    }
    bool Char(char C) {
        SkipBlanks();
        if (FPos < FText.size() && FText[FPos] == C) {
            ++FPos;
            return true;
        }
        return false;
    }
    // A second's fraction of 1 to 3 digits, as milliseconds.
    bool Fraction(int& MSec) {
        int Digits = 0;
        MSec = 0;
        while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9') {
            if (++Digits > 3) return false;
            MSec = MSec * 10 + (FText[FPos++] - '0');
        }
        for (int d = Digits; d < 3; ++d) MSec *= 10;
        return Digits > 0;
    }
    // -1 none, 0 AM, 1 PM.
    int AmPm() {
        SkipBlanks();
        std::string_view Rest = FText.substr(FPos);
        // The settings strings are tried before the fixed "AM" and "PM", and the first prefix that
        // matches is consumed.
        for (auto [Text, Result] : {std::pair<std::string_view, int>{FSettings.TimeAMString, 0}, {FSettings.TimePMString, 1},
                                    {"AM", 0}, {"PM", 1}}) {
            if (StartsWithNoCase(Rest, Text)) {
                FPos += Text.size();
                return Result;
            }
        }
        return -1;
    }

    bool Date(TDateTime& Value) {
        const TDateOrder Order = DateOrder(FSettings.ShortDateFormat);
        int N1, N2, N3, L1, L2, L3;
        if (!(Number(N1, L1) && Char(FSettings.DateSeparator) && Number(N2, L2))) return false;
        int Y, M, D, YearDigits = 4;
        if (Char(FSettings.DateSeparator)) {
            if (!Number(N3, L3)) return false;
            switch (Order) {
                case TDateOrder::MDY: M = N1, D = N2, Y = N3, YearDigits = L3; break;
                case TDateOrder::DMY: D = N1, M = N2, Y = N3, YearDigits = L3; break;
                default: Y = N1, M = N2, D = N3, YearDigits = L1; break;
            }
            // One- and two-digit years go into the century window. If the current year is 2024 and
            // the window is 50, Base is 1974, so "05" becomes 1905 and then 2005, while "80"
            // becomes 1980. A year of three or four digits is used as written.
            if (YearDigits <= 2) {
                int Base = CurrentYear() - FSettings.TwoDigitYearCenturyWindow;
                Y += Base / 100 * 100;
                if (FSettings.TwoDigitYearCenturyWindow > 0 && Y < Base) Y += 100;
            }
        } else {
            // With only two numbers, the year is the current local year. Only DMY puts the day
            // first; YMD and MDY both read month then day.
            Y = CurrentYear();
            if (Order == TDateOrder::DMY) D = N1, M = N2;
            else M = N1, D = N2;
        }
        return TryEncodeDate(Y, M, D, Value);
    }

    bool Time(TDateTime& Value) {
        // The marker may come before the time ("PM 3:30") or after it ("3:30 PM"). The second AmPm
        // call runs only when no marker came first.
        int AP = AmPm();
        int H, M, Sec = 0, MSec = 0, L;
        if (!(Number(H, L) && Char(FSettings.TimeSeparator) && Number(M, L))) return false;
        if (Char(FSettings.TimeSeparator)) {
            if (!Number(Sec, L)) return false;
            // The fraction is read only after seconds, and the separator must follow the seconds
            // directly, with no blanks between them.
            if (FPos < FText.size() && FText[FPos] == FSettings.DecimalSeparator) {
                ++FPos;
                if (!Fraction(MSec)) return false;
            }
        }
        if (AP < 0) AP = AmPm();
        if (AP >= 0) {
            // With a marker, the hour must be from 1 to 12. 12 AM becomes 0, and 1 PM becomes 13.
            if (H == 0 || H > 12) return false;
            if (AP == 0 && H == 12) H = 0;
            if (AP == 1 && H < 12) H += 12;
        }
        return TryEncodeTime(H, M, Sec, MSec, Value);
    }

private:
    const TFormatSettings& FSettings;
    std::string_view FText;
    std::size_t FPos = 0;
};

[[noreturn]] void RaiseInvalid(std::string_view S, const char* What) {
    throw EConvertError("'" + std::string(S) + "' is not a valid " + What);
}

}  // namespace

bool IsLeapYear(int Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

int DaysInMonth(int Year, int Month) {
    static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month out of range returns 0 days. TryEncodeDate then fails, because Day must be at least
    // 1.
    if (Month < 1 || Month > 12) return 0;
    return Days[Month - 1] + (Month == 2 && IsLeapYear(Year) ? 1 : 0);
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Value) {
    // The year range 1 to 9999 matches kFirstDay to kLastDay, so every encoded date decodes again.
    if (Year < 1 || Year > 9999 || Day < 1 || Day > DaysInMonth(Year, Month)) return false;
    std::chrono::year_month_day YMD{std::chrono::year{Year}, std::chrono::month{static_cast<unsigned>(Month)},
                                    std::chrono::day{static_cast<unsigned>(Day)}};
    // 1970-01-01 counts 0 in sys_days, so it encodes as 25569.
    Value = static_cast<double>(std::chrono::sys_days{YMD}.time_since_epoch().count() + kUnixEpochDay);
    return true;
}

bool TryEncodeTime(int Hour, int Minute, int Second, int MilliSecond, TDateTime& Value) {
    if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59 || MilliSecond < 0 ||
        MilliSecond > 999)
        return false;
    // The time of day as a fraction: 12:00 gives 0.5, and 23:59:59.999 stays below 1.
    Value = static_cast<double>((Hour * 3600000 + Minute * 60000 + Second * 1000 + MilliSecond)) / MSecsPerDay;
    return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
    TDateTime V;
    if (!TryEncodeDate(Year, Month, Day, V)) throw EConvertError("Invalid argument to date encode");
    return V;
}

TDateTime EncodeTime(int Hour, int Minute, int Second, int MilliSecond) {
    TDateTime V;
    if (!TryEncodeTime(Hour, Minute, Second, MilliSecond, V)) throw EConvertError("Invalid argument to time encode");
    return V;
}

void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day) {
    // This raises "Invalid argument to date decode" for a value outside years 1 to 9999, as do
    // DecodeTime and DayOfWeek.
    TParts P = Decode(Value);
    Year = P.Year;
    Month = P.Month;
    Day = P.Day;
}

void DecodeTime(TDateTime Value, int& Hour, int& Minute, int& Second, int& MilliSecond) {
    TParts P = Decode(Value);
    Hour = P.Hour;
    Minute = P.Minute;
    Second = P.Second;
    MilliSecond = P.MSec;
}

int DayOfWeek(TDateTime Value) { return Decode(Value).DayOfWeek; }

std::string FormatDateTime(std::string_view Format, TDateTime Value, const TFormatSettings& Settings) {
    TParts P = Decode(Value);
    std::string Out;
    TDateFormatter(P, Settings).Append(Out, Format, 0);
    return Out;
}

std::string DateToStr(TDateTime Value, const TFormatSettings& Settings) {
    return FormatDateTime(Settings.ShortDateFormat, Value, Settings);
}

std::string TimeToStr(TDateTime Value, const TFormatSettings& Settings) {
    return FormatDateTime(Settings.LongTimeFormat, Value, Settings);
}

std::string DateTimeToStr(TDateTime Value, const TFormatSettings& Settings) {
    // The 'c' token writes the short date, plus the long time only when the time is not midnight.
    return FormatDateTime("c", Value, Settings);
}

bool TryStrToDate(std::string_view S, TDateTime& Value, const TFormatSettings& Settings) {
    TScanner Sc(S, Settings);
    // After the date, only blanks may remain.
    return Sc.Date(Value) && Sc.AtEnd();
}

bool TryStrToTime(std::string_view S, TDateTime& Value, const TFormatSettings& Settings) {
    TScanner Sc(S, Settings);
    return Sc.Time(Value) && Sc.AtEnd();
}

bool TryStrToDateTime(std::string_view S, TDateTime& Value, const TFormatSettings& Settings) {
    TScanner Sc(S, Settings);
    TDateTime D, T;
    if (Sc.Date(D)) {
        if (Sc.AtEnd()) {
            Value = D;
            return true;
        }
        if (Sc.Time(T) && Sc.AtEnd()) {
            // DecodeStamp reads the time from the magnitude of the fraction, so a negative date
            // subtracts the time. Day -1 at 06:00 becomes -1.25.
            Value = D >= 0 ? D + T : D - T;
            return true;
        }
    }
    // Uses a fresh scanner from the start of the text, so a text holding only a time is still
    // accepted.
    return TryStrToTime(S, Value, Settings);
}

TDateTime StrToDate(std::string_view S, const TFormatSettings& Settings) {
    TDateTime V;
    if (!TryStrToDate(S, V, Settings)) RaiseInvalid(S, "date");
    return V;
}

TDateTime StrToTime(std::string_view S, const TFormatSettings& Settings) {
    TDateTime V;
    if (!TryStrToTime(S, V, Settings)) RaiseInvalid(S, "time");
    return V;
}

TDateTime StrToDateTime(std::string_view S, const TFormatSettings& Settings) {
    TDateTime V;
    if (!TryStrToDateTime(S, V, Settings)) RaiseInvalid(S, "date and time");
    return V;
}

}  // namespace host
