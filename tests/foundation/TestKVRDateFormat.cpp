/*
 * Unit tests for TDateFormater. A template string is split into tokens: date and time items plus
 * literal text. The tokens set the formater's data type and its maximum output length. The
 * formater then reads text into a date-time double and writes a double back as text. Error checks
 * tell the engine's EKVRException native codes apart from host::EConvertError. The At and TimeOnly
 * helpers build expected values from calendar and clock fields.
 */
#include "engine/foundation/KVRDateFormat.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/foundation/KVRExcept.h"
#include "host/HostDateTime.h"
#include "host/HostErrors.h"

namespace {

// Renders the parsed tokens in order as "[item:text]" pairs, so one string compare checks both the
// item ids and the text each token keeps; a template with no tokens yields an empty string.
std::string TokenList(const TDateFormater& F) {
    std::string S;
    for (const TDateFormatToken& T : F.Tokens()) S += "[" + std::to_string(T.ItemId) + ":" + T.Text + "]";
    return S;
}

// Builds the expected value through the same timestamp conversion used on the formater's results:
// the date becomes a day number and the clock becomes milliseconds since midnight, e.g. 06:30:00
// gives (6*60+30)*60*1000 = 23400000.
double At(int Y, int M, int D, int H = 0, int N = 0, int S = 0) {
    return KVRTimeStampToDateTime({DateTimeToDate(host::EncodeDate(Y, M, D)), ((H * 60 + N) * 60 + S) * 1000});
}

// A pure time as a fraction of a day with date part 0, e.g. TimeOnly(19, 0) is 68400 / 86400,
// about 0.7917.
double TimeOnly(int H, int N, int S = 0) { return ((H * 60 + N) * 60 + S) / 86400.0; }

}  // namespace

// At each position the longest item name wins, so "HH24HH12HHH" splits into HH24, HH12, HH and H.
// Quotes make literal text and may hold the other kind of quote, an unclosed quote runs to the
// end, and lowercase names are items too. Only date items give dtDate and only time items give
// dtTime; a template with only literals, or an empty one, gives dtDateTime.
TEST(KVRDateFormat, TemplateItems) {
    const struct {
        const char* Template;
        const char* Tokens;
        TKVRDataType Type;
        int MaxLength;
    } Cases[] = {
        {"YYYY-MM-DD", "[0:YYYY][26:-][6:MM][26:-][10:DD]", dtDate, 10},
        {"'Day' DD", "[26:Day][26: ][10:DD]", dtDate, 6},
        {"hh24:nn", "[16:hh24][26::][21:nn]", dtTime, 5},
        {"MONTHMON", "[4:MONTH][5:MON]", dtDate, 12},
        {"HH24HH12HHH", "[16:HH24][15:HH12][17:HH][20:H]", dtTime, 8},
        {"\"a'b\" x", "[26:a'b][26: x]", dtDateTime, 5},
        {"'abc", "[26:abc]", dtDateTime, 3},
        {"", "", dtDateTime, 0},
        {"DAY DY DDD DW D", "[11:DAY][26: ][12:DY][26: ][9:DDD][26: ][13:DW][26: ][14:D]", dtDate, 26},
        {"year q rm ampm", "[2:year][26: ][3:q][26: ][8:rm][26: ][25:ampm]", dtDateTime, 14},
        {"yy m h24 n s h12", "[1:yy][26: ][7:m][26: ][19:h24][26: ][22:n][26: ][24:s][26: ][18:h12]", dtDateTime, 17},
    };
    for (const auto& C : Cases) {
        const TDateFormater F(C.Template);
        EXPECT_EQ(TokenList(F), C.Tokens) << C.Template;
        EXPECT_EQ(F.GetDataType(), C.Type) << C.Template;
        // The maximum adds each item's widest output to the literal lengths, e.g. "yy m h24 n s
        // h12" is six two-character items plus five blanks = 17.
        EXPECT_EQ(F.GetMaxTextLength(), C.MaxLength) << C.Template;
    }
    // The name table is indexed by the dfi enumeration, so the AMPM entry must match the spelling
    // used in templates.
    EXPECT_EQ(DateFormatItemNames[dfiAMPM], "AMPM");
}

// The YY cases show 31 reading as 1931 and 29 as 2029. AM/PM words match in any letter case and
// may come before the hour. With AM, hour 12 reads as midnight, and "00" with PM reads as noon. DY
// and Q set the date from a day of the year or a quarter.
TEST(KVRDateFormat, Reading) {
    const struct {
        const char* Template;
        const char* Text;
        double Expected;
    } Cases[] = {
        {"DD/MM/YY", "05/07/31", At(1931, 7, 5)},
        {"DD/MM/YY", "05/07/29", At(2029, 7, 5)},
        {"HH AMPM", "07 PM", TimeOnly(19, 0)},
        {"HH AMPM", "07 am", TimeOnly(7, 0)},
        {"HH12:NN AMPM", "12:30 AM", TimeOnly(0, 30)},
        {"HH12:NN AMPM", "12:30 PM", TimeOnly(12, 30)},
        {"HH12:NN AMPM", "00:00 PM", TimeOnly(12, 0)},
        {"AMPM HH", "PM 07", TimeOnly(19, 0)},
        {"H:NN AMPM", "7:05 pm", TimeOnly(19, 5)},
        {"H12:N", "3:7", TimeOnly(3, 7)},
        {"HH24:NN:SS", "23:59:59", TimeOnly(23, 59, 59)},
        {"DD-MON-YYYY", "05-Jul-2023", At(2023, 7, 5)},
        {"DD MONTH YYYY", "05 september 2023", At(2023, 9, 5)},
        {"DD MONTHYYYY", "05 May2023", At(2023, 5, 5)},
        {"DD/RM/YYYY", "05/VIII/2023", At(2023, 8, 5)},
        {"DD/RM/YYYY", "05/ix/2023", At(2023, 9, 5)},
        {"DD/RM/YYYY", "05/XII/2023", At(2023, 12, 5)},
        {"DAY, DD.MM.YYYY", "Wednesday, 05.07.2023", At(2023, 7, 5)},
        {"DDD DD.MM.YYYY", "wed 05.07.2023", At(2023, 7, 5)},
        {"YYYY DY", "2024 366", At(2024, 12, 31)},
        {"YYYY DY", "2023 32", At(2023, 2, 1)},
        {"YYYY Q", "2024 3", At(2024, 7, 1)},
        {"D.M.YYYY", "5.7.2023", At(2023, 7, 5)},
        {"D.M.YYYY", "15.12.2023", At(2023, 12, 15)},
        {"DD/MM/YYYY HH24:NN", "29/12/1899 06:00", -1.25},
        {"YYYY-MM-DD", "0000-01-01", 0.0},
        {"YYYY-MM-DD", "2023x01y02", At(2023, 1, 2)},   // literal characters are not checked
        {"YYYY-MM-DD", "9999-12-31", At(9999, 12, 31)},
        {"YYYY-MM-DD", "0001-01-01", At(1, 1, 1)},
        // A date item the template lacks takes its first value once a year is read; a 0 in the text,
        // or no year, keeps date 0.
        {"MON YYYY", "Jul 2023", At(2023, 7, 1)},
        {"MM/YYYY", "07/2023", At(2023, 7, 1)},
        {"RM YY", "xi 99", At(1999, 11, 1)},
        {"YYYY", "2023", At(2023, 1, 1)},
        {"YYYY HH24:NN", "1899 06:30", At(1899, 1, 1, 6, 30)},
        {"YYYY Q MM", "2023 1 08", At(2023, 8, 1)},
        {"YYYY-MM", "2023-00", 0.0},
        {"YYYY Q", "2023 0", 0.0},
        {"YYYY DY", "2023 0", 0.0},
        {"DD/MM HH24:NN", "05/07 18:00", TimeOnly(18, 0)},
    };
    // "29/12/1899 06:00" expects -1.25: a day before day 0 keeps its time fraction on the negative
    // side, so day -1 plus a quarter day is -1.25, not -0.75.
    for (const auto& C : Cases) {
        double Got = 0;
        ASSERT_NO_THROW(Got = TDateFormater(C.Template).TextToDateTime(C.Text)) << C.Template << " " << C.Text;
        EXPECT_DOUBLE_EQ(Got, C.Expected) << C.Template << " " << C.Text;
    }
}

TEST(KVRDateFormat, ReadingErrors) {
    // Turns the outcome into one string for a single compare: an EKVRException gives its native
    // error number and message, a host::EConvertError gives "convert", and no exception gives
    // "none".
    auto NativeError = [](const char* Template, const char* Text) {
        try {
            TDateFormater(Template).TextToDateTime(Text);
        } catch (const EKVRException& E) {
            return std::to_string(E.NativeError()) + " " + E.what();
        } catch (const host::EConvertError&) {
            return std::string("convert");
        }
        return std::string("none");
    };
    // Native error 30129 marks a bad AM/PM word, and the message repeats the number at its end.
    EXPECT_EQ(NativeError("HH AMPM", "07 XM"), "30129 AM/PM word expected, but 'XM' found - Native error: 30129");
    // A mismatched month name, Roman month or day name all raise native error 39580; only the
    // start of the message is compared.
    EXPECT_EQ(NativeError("DD-MON-YYYY", "05-Jux-2023").substr(0, 47), "39580 Month name expected, but 'Jux-2023' found");
    EXPECT_EQ(NativeError("DD/RM/YYYY", "05/Q/2023").substr(0, 6), "39580 ");
    EXPECT_EQ(NativeError("DAY DD", "Wodnesday 05").substr(0, 6), "39580 ");
    // A non-digit inside a number field, or a field cut short, raises host::EConvertError rather
    // than an engine error.
    EXPECT_EQ(NativeError("YYYY-MM-DD", "2023-0x-01"), "convert");
    EXPECT_EQ(NativeError("YYYY-MM-DD", "2023-01-"), "convert");   // a field cut off
    EXPECT_EQ(NativeError("YYYY-MM-DD", "20x3-01-01"), "convert");
    // Number fields are digits only: a sign or a blank is no part of a number (a "-0" day would
    // otherwise read as day 0 and drop the whole date).
    EXPECT_EQ(NativeError("YYYY-MM-DD", "2023-07--0"), "convert");
    EXPECT_EQ(NativeError("YYYY-MM-DD", "2023-+7-05"), "convert");
    EXPECT_EQ(NativeError("MM/YYYY", " 7/2023"), "convert");
    EXPECT_EQ(NativeError("D.M.YYYY", "+5.7.2023"), "convert");
    EXPECT_EQ(NativeError("HH24:NN", "-1:30"), "convert");
    // Fields that parse but name no real date or time also end as conversion errors: 30 February,
    // month 13, hour 24, minute 60, day 366 of a common year, quarter 5.
    EXPECT_EQ(NativeError("YYYY-MM-DD", "2023-02-30"), "convert");
    EXPECT_EQ(NativeError("YYYY-MM-DD", "2023-13-01"), "convert");
    EXPECT_EQ(NativeError("HH24:NN:SS", "24:00:00"), "convert");
    EXPECT_EQ(NativeError("HH24:NN:SS", "23:60:00"), "convert");
    EXPECT_EQ(NativeError("YYYY DY", "2023 366"), "convert");
    EXPECT_EQ(NativeError("YYYY Q", "2023 5"), "convert");
    // An hour no day has stays an error with an AM/PM word, instead of wrapping modulo 12.
    EXPECT_EQ(NativeError("HH AMPM", "25 PM"), "convert");
    EXPECT_EQ(NativeError("HH:NN AMPM", "24:30 AM"), "convert");
    EXPECT_EQ(NativeError("AMPM HH24", "PM 36"), "convert");
    // Nor does an hour of the day's second half go with a half word: "13:30 AM" is no time.
    EXPECT_EQ(NativeError("HH:NN AMPM", "13:30 AM"), "convert");
    EXPECT_EQ(NativeError("HH:NN AMPM", "13:30 PM"), "convert");
    // When both parts are invalid, the message shows the error raised is the date's; reaching
    // ADD_FAILURE means nothing was thrown.
    try {   // the date is refused before the time
        TDateFormater("YYYY-MM-DD HH AMPM").TextToDateTime("2023-02-30 25 PM");
        ADD_FAILURE();
    } catch (const host::EConvertError& E) {
        EXPECT_STREQ(E.what(), "Invalid argument to date encode");
    }
}

// HH writes the 12-hour clock and HH24 the 24-hour clock, with hour 0 written as 12 AM and hour 12
// as 12 PM. DY writes the day of the year (186 for 5 July 2023) and DW the weekday counting Monday
// as 1.
TEST(KVRDateFormat, Writing) {
    const struct {
        const char* Template;
        double Value;
        const char* Expected;
    } Cases[] = {
        {"HH12:NN AMPM", TimeOnly(13, 5), "01:05 PM"},
        {"HH12:NN AMPM", TimeOnly(12, 0), "12:00 PM"},
        {"HH12:NN AMPM", TimeOnly(0, 0), "12:00 AM"},
        {"H12:NN AMPM", TimeOnly(0, 45), "12:45 AM"},
        {"HH:NN AMPM", TimeOnly(11, 59), "11:59 AM"},
        {"YYYY YY YEAR Q MONTH MON MM M RM DDD DD DAY DY DW D HH12 HH24 HH H12 H24 H NN N SS S AMPM",
         At(2023, 7, 5, 14, 3, 9),
         "2023 23 2023 3 July Jul 07 7 VII Wed 05 Wednesday 186 3 5 02 14 02 2 14 2 03 3 09 9 PM"},
        {"'Day' DD", At(2023, 7, 5), "Day 05"},
        {"YYYY-MM-DD HH24:NN", -1.25, "1899-12-29 06:00"},
        {"YYYY-MM-DD DAY DW", At(1, 1, 1), "0001-01-01 Monday 1"},
        {"YYYY-MM-DD DDD DW DY", At(9999, 12, 31), "9999-12-31 Fri 5 365"},
        {"DD.MM.YYYY HH24:NN:SS", At(2000, 2, 29, 23, 59, 59) + 0.9999 / 86400.0, "01.03.2000 00:00:00"},
    };
    // A value 0.9999 seconds short of midnight rounds up when written, and the carry moves the
    // date too: 29 February 2000 23:59:59.9999 writes as 01.03.2000 00:00:00.
    for (const auto& C : Cases) EXPECT_EQ(TDateFormater(C.Template).DateTimeToText(C.Value), C.Expected) << C.Template;
}

// Random day numbers and whole-second times are written and read back; both the day number and the
// millisecond count must return unchanged.
TEST(KVRDateFormat, EveryItemRoundTrips) {
    const struct {
        const char* Template;
        int FirstDay, LastDay;   // day numbers the template can hold
        bool Seconds;            // the template keeps the seconds
        int StepDays;            // 0: every day; else only days at this step from FirstDay
    } Cases[] = {
        {"YYYY-MM-DD HH24:NN:SS", 1, 3652059, true, 0},
        {"YY/M/D H24.N.S", 704553, 741077, true, 0},
        {"YEAR MONTH DD, HH12:NN:SS AMPM", 1, 3652059, true, 0},
        {"DAY DD MON YYYY HH:NN AMPM", 1, 3652059, false, 0},
        {"DDD D RM YYYY H12-N-S AMPM", 1, 3652059, true, 0},
        {"YYYY DY DW H:NN:SS AMPM", 1, 3652059, true, 0},
    };
    std::uint32_t Seed = 777;
    // A linear congruential step. The comma expression updates the seed and returns it shifted
    // right by 8, dropping the low bits, whose cycles are short.
    auto Next = [&Seed] { return Seed = Seed * 1664525u + 1013904223u, Seed >> 8; };
    for (const auto& C : Cases) {
        const TDateFormater F(C.Template);
        for (int I = 0; I < 2000; ++I) {
            // The day falls in FirstDay..LastDay inclusive. The YY case uses a narrower range
            // because two digits come back right only inside the century window that reading maps
            // them to.
            const std::int32_t Day = C.FirstDay + std::int32_t(Next() % std::uint32_t(C.LastDay - C.FirstDay + 1));
            // Times are whole seconds, since no template writes fractions of a second.
            std::int32_t Ms = std::int32_t(Next() % 86400) * 1000;
            // A template without seconds writes only whole minutes, so the time is cut to the
            // minute before writing.
            if (!C.Seconds) Ms -= Ms % 60000;
            const double Value = KVRTimeStampToDateTime({Day, Ms});
            const std::string Text = F.DateTimeToText(Value);
            // Reading back through the timestamp split makes the checks compare integers rather
            // than doubles.
            const TKVRTimeStamp Back = DateTimeToKVRTimeStamp(F.TextToDateTime(Text));
            ASSERT_EQ(Back.Date, Day) << C.Template << ": " << Text;
            ASSERT_EQ(Back.Time, Ms) << C.Template << ": " << Text;
        }
    }
    // The quarter holds only the first day of its quarter.
    const TDateFormater Quarter("YYYY Q");
    for (int Month : {1, 4, 7, 10})
        EXPECT_EQ(Quarter.TextToDateTime(Quarter.DateTimeToText(At(2023, Month, 1))), At(2023, Month, 1));
}

// A TFormatSettings passed to the constructor supplies the names for writing, reading and the
// maximum length in place of the default names.
TEST(KVRDateFormat, NamesComeFromTheFormatersSettings) {
    // Names longer than the English ones: the maximum length grows with them, and they read back in
    // any letter case of the engine's collation.
    host::TFormatSettings Names;
    Names.LongMonthNames = {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto",
                            "septiembre", "octubre", "noviembre", "diciembre"};
    Names.ShortMonthNames = {"ene.", "feb.", "mar.", "abr.", "may.", "jun.",
                             "jul.", "ago.", "sept.", "oct.", "nov.", "dic."};
    Names.LongDayNames = {"domingo", "segunda-feira", "ter\xE7" "a-feira", "quarta-feira",
                          "quinta-feira", "sexta-feira", "s\xE1" "bado"};
    Names.ShortDayNames = {"dom", "seg", "ter", "qua", "qui", "sex", "s\xE1" "b"};

    const struct {
        const char* Template;
        int MaxLength;
    } Lengths[] = {{"MONTH", 10}, {"MON", 5}, {"DAY", 13}, {"DDD", 3}, {"DAY, DD MONTH YYYY", 33}};
    // Each maximum follows the longest name in the set: "septiembre" is 10, "sept." is 5 and
    // "segunda-feira" is 13. The full template is 13 + 2 + 10 + 4 for its items plus 4 literal
    // characters = 33.
    for (const auto& C : Lengths)
        EXPECT_EQ(TDateFormater(C.Template, Names).GetMaxTextLength(), C.MaxLength) << C.Template;

    const TDateFormater F("DAY, DD MONTH YYYY", Names);
    EXPECT_EQ(F.DateTimeToText(At(2023, 9, 5)), "ter\xE7" "a-feira, 05 septiembre 2023");
    EXPECT_EQ(F.TextToDateTime("TER\xC7" "A-FEIRA, 05 SEPTIEMBRE 2023"), At(2023, 9, 5));
    EXPECT_EQ(TDateFormater("DD MON YYYY", Names).TextToDateTime("05 Sept. 2023"), At(2023, 9, 5));
    // The process settings are English; their names are not the formater's.
    EXPECT_THROW(TDateFormater("DD MON YYYY", Names).TextToDateTime("05 Sep 2023"), EKVRException);

    // No text is longer than the maximum, with either set of names, for every day of a leap year.
    const char* const Templates[] = {"DAY DDD MONTH MON", "YYYY YY YEAR Q MM M RM DD D DY DW",
                                     "HH12 HH24 HH H12 H24 H NN N SS S AMPM"};
    const host::TFormatSettings* const AllSettings[] = {&host::DefaultFormatSettings(), &Names};
    for (const host::TFormatSettings* Settings : AllSettings) {
        for (const char* Template : Templates) {
            const TDateFormater Each(Template, *Settings);
            const std::size_t Max = std::size_t(Each.GetMaxTextLength());
            for (int Day = 0; Day < 366; ++Day) {
                // Day % 24 walks the hour through all 24 values, and minute 59 keeps N at two
                // digits, so the widest clock text meets every month and weekday.
                const double Value = At(2024, 1, 1) + Day + (Day % 24) / 24.0 + 59 / 1440.0;
                EXPECT_LE(Each.DateTimeToText(Value).size(), Max) << Template << " " << Day;
            }
        }
    }
}

// Each date is read through the ISO template and written with the weekday and day-of-year items.
// The cases cover the first and last years, the century and 400-year leap rules, and the days
// around day 0.
TEST(KVRDateFormat, WeekdayAndDayOfYearMatchPython) {
    // Expected: Python's date.isoweekday(), timetuple().tm_yday and strftime('%a'), strftime('%A').
    const struct {
        const char* Date;
        const char* Text;   // "DW DY DDD DAY"
    } Cases[] = {
        {"0001-12-31", "1 365 Mon Monday"},   {"0004-12-31", "5 366 Fri Friday"},
        {"0100-12-31", "5 365 Fri Friday"},   {"0400-12-31", "7 366 Sun Sunday"},
        {"1582-10-15", "5 288 Fri Friday"},   {"1600-12-31", "7 366 Sun Sunday"},
        {"1603-02-11", "2 42 Tue Tuesday"},   {"1700-03-01", "1 60 Mon Monday"},
        {"1899-12-29", "5 363 Fri Friday"},   {"1899-12-30", "6 364 Sat Saturday"},
        {"1900-12-31", "1 365 Mon Monday"},   {"2000-12-31", "7 366 Sun Sunday"},
        {"2024-02-29", "4 60 Thu Thursday"},  {"2024-03-01", "5 61 Fri Friday"},
        {"9999-12-31", "5 365 Fri Friday"},
    };
    const TDateFormater Iso("YYYY-MM-DD"), Days("DW DY DDD DAY");
    for (const auto& C : Cases) {
        const double Day = Iso.TextToDateTime(C.Date);
        EXPECT_EQ(Days.DateTimeToText(Day), C.Text) << C.Date;
        // Writing the same day just before its end must give the same items. For days before day 0
        // the fraction is subtracted, because a negative value's time part runs away from zero.
        EXPECT_EQ(Days.DateTimeToText(Day + (Day < 0 ? -0.999 : 0.999)), C.Text) << C.Date << " late in the day";
    }
}
