#include "host/HostField.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/HostDataSet.h"
#include "host/HostErrors.h"
#include "tests/host/MemoryDataSet.h"

using namespace host;
using hosttest::TMemoryDataSet;

namespace {

using TBytes = std::vector<std::uint8_t>;

const char* const Guid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

// One record of every kind, and two NULL fields, bound to an open dataset in edit state.
TComponentPtr<TMemoryDataSet> EditedRecord() {
    auto D = CreateOwnerless<TMemoryDataSet>(
        nullptr,
        std::vector<hosttest::TMemoryFieldDef>{
            {"S", ftString, 5},     {"W", ftWideString, 5}, {"SI", ftSmallint},  {"I", ftInteger, 0, true},
            {"WD", ftWord},         {"AI", ftAutoInc},      {"L", ftLargeint},   {"F", ftFloat},
            {"C", ftCurrency},      {"B", ftBoolean},       {"D", ftDate},       {"T", ftTime},
            {"DT", ftDateTime},     {"BY", ftBytes, 3},     {"VB", ftVarBytes, 4}, {"M", ftMemo},
            {"G", ftGuid},          {"N", ftInteger},       {"NS", ftString, 5}},
        std::vector<std::vector<TVariant>>{{
            std::string("abc"), std::u16string(u"w\u00E9"), std::int32_t(-7), std::int32_t(42),
            std::int32_t(65535), std::int32_t(5), std::int64_t(1) << 40, 2.5, TVarCurrency{1.25}, true,
            TVarDate{EncodeDate(2024, 2, 29)}, TVarDate{0.5}, TVarDate{EncodeDate(2024, 2, 29) + 0.75},
            TBytes{1, 2, 3}, TBytes{9, 8}, std::string("memo text"), std::string(Guid), TVarNull{}, TVarNull{}}});
    D->Open();
    D->Edit();
    return D;
}

using TAct = std::function<TVariant(TField&)>;

TAct AsString() { return [](TField& F) { return TVariant(F.GetAsString()); }; }
TAct AsInteger() { return [](TField& F) { return TVariant(F.GetAsInteger()); }; }
TAct AsLargeInt() { return [](TField& F) { return TVariant(F.GetAsLargeInt()); }; }
TAct AsFloat() { return [](TField& F) { return TVariant(F.GetAsFloat()); }; }
TAct AsCurrency() { return [](TField& F) { return TVariant(F.GetAsCurrency()); }; }
TAct AsBoolean() { return [](TField& F) { return TVariant(F.GetAsBoolean()); }; }
TAct AsVariant() { return [](TField& F) { return F.GetAsVariant(); }; }
// Sets, then gives the field's variant.
TAct SetString(std::string V) {
    return [V](TField& F) {
        F.SetAsString(V);
        return F.GetAsVariant();
    };
}
TAct SetWide(std::u16string V) {
    return [V](TField& F) {
        F.SetAsWideString(V);
        return F.GetAsVariant();
    };
}
TAct SetVariant(TVariant V) {
    return [V](TField& F) {
        F.SetAsVariant(V);
        return F.GetAsVariant();
    };
}

struct TAccessCase {
    const char* Field;
    const char* Access;
    TAct Act;
    TVariant Expected;   // when no error
    const char* Error;   // the error class raised, or null
};

const TVariant Null = TVarNull{};

const TAccessCase AccessCases[] = {
    {"I", "AsString", AsString(), std::string("42"), nullptr},
    {"I", "AsString := 'x12'", SetString("x12"), {}, "EConvertError"},
    {"I", "AsString := ''", SetString(""), Null, nullptr},
    {"I", "AsFloat := 2.5", SetVariant(2.5), std::int32_t(2), nullptr},
    {"I", "AsFloat := 3.5", SetVariant(3.5), std::int32_t(4), nullptr},
    {"I", "AsBoolean := True", SetVariant(true), std::int32_t(1), nullptr},
    {"I", "AsLargeInt := 2^40", SetVariant(std::int64_t(1) << 40), {}, "ERangeError"},
    {"I", "Value := bytes", SetVariant(TBytes{1}), {}, "EDatabaseError"},
    {"SI", "AsString", AsString(), std::string("-7"), nullptr},
    {"SI", "AsInteger := 40000", SetVariant(std::int32_t(40000)), {}, "ERangeError"},
    {"SI", "AsInteger := -32768", SetVariant(std::int32_t(-32768)), std::int32_t(-32768), nullptr},
    {"WD", "AsInteger", AsInteger(), std::int32_t(65535), nullptr},
    {"WD", "AsInteger := -1", SetVariant(std::int32_t(-1)), {}, "ERangeError"},
    {"AI", "AsLargeInt", AsLargeInt(), std::int64_t(5), nullptr},
    {"L", "AsInteger", AsInteger(), {}, "ERangeError"},
    {"L", "AsString := '-1099511627776'", SetString("-1099511627776"), -(std::int64_t(1) << 40), nullptr},
    {"F", "AsString", AsString(), std::string("2.5"), nullptr},
    {"F", "AsInteger", AsInteger(), std::int32_t(2), nullptr},
    {"F", "AsString := '-0.125'", SetString("-0.125"), -0.125, nullptr},
    {"F", "AsString := '1,5x'", SetString("1,5x"), {}, "EConvertError"},
    {"F", "AsString := ''", SetString(""), Null, nullptr},
    {"C", "AsCurrency", AsCurrency(), 1.25, nullptr},
    {"C", "Value", AsVariant(), 1.25, nullptr},
    {"B", "AsString", AsString(), std::string("True"), nullptr},
    {"B", "AsInteger", AsInteger(), std::int32_t(1), nullptr},
    {"B", "AsString := 'f'", SetString("f"), false, nullptr},
    {"S", "AsInteger", AsInteger(), {}, "EConvertError"},
    {"S", "AsString := 'abcde'", SetString("abcde"), std::string("abcde"), nullptr},
    {"S", "AsString := 'abcdef'", SetString("abcdef"), {}, "EDatabaseError"},
    {"S", "AsString := 'ab', zero, 'cd'", SetString(std::string("ab\0cd", 5)), {}, "EDatabaseError"},
    {"S", "AsString := 'abcde' and zero padding", SetString(std::string("abcde\0\0", 7)), std::string("abcde"),
     nullptr},
    {"S", "AsString := ''", SetString(""), std::string(), nullptr},
    {"W", "AsString", AsString(), std::string("w\xE9"), nullptr},
    {"W", "AsWideString := 6 characters", SetWide(u"\u20ACabcde"), {}, "EDatabaseError"},
    {"W", "AsWideString := 'a', zero, 'b'", SetWide(std::u16string(u"a\0b", 3)), {}, "EDatabaseError"},
    {"W", "AsWideString := 5 characters", SetWide(u"\u20ACabcd"), std::u16string(u"\u20ACabcd"), nullptr},
    {"N", "AsString", AsString(), std::string(), nullptr},
    {"N", "AsInteger", AsInteger(), std::int32_t(0), nullptr},
    {"N", "AsFloat", AsFloat(), 0.0, nullptr},
    {"N", "AsBoolean", AsBoolean(), false, nullptr},
    {"N", "Value", AsVariant(), Null, nullptr},
    {"NS", "AsString", AsString(), std::string(), nullptr},
    {"NS", "AsInteger", AsInteger(), std::int32_t(0), nullptr},
    {"D", "AsDateTime := the day before 0001-01-01", SetVariant(TVarDate{-693594.0}), {}, "EConvertError"},
    {"BY", "Value", AsVariant(), TBytes{1, 2, 3}, nullptr},
    {"VB", "Value", AsVariant(), TBytes{9, 8}, nullptr},
    {"VB", "Value := {5}", SetVariant(TBytes{5}), TBytes{5}, nullptr},
    {"M", "AsString", AsString(), std::string("memo text"), nullptr},
    {"M", "AsString := 'new'", SetString("new"), std::string("new"), nullptr},
    {"G", "AsString", AsString(), std::string(Guid), nullptr},
};

const char* ErrorClass() {
    try {
        throw;
    } catch (const EConvertError&) {
        return "EConvertError";
    } catch (const ERangeError&) {
        return "ERangeError";
    } catch (const EDatabaseError&) {
        return "EDatabaseError";
    } catch (...) {
        return "another class";
    }
}

TEST(HostFieldBound, TypedAccessGivesTheValueOrRaisesAndKeepsTheValue) {
    for (const TAccessCase& C : AccessCases) {
        SCOPED_TRACE(std::string(C.Field) + "." + C.Access);
        auto D = EditedRecord();
        TField& F = D->FieldByName(C.Field);
        const TVariant Before = F.GetAsVariant();
        std::string Error;
        TVariant Got;
        try {
            Got = C.Act(F);
        } catch (...) {
            Error = ErrorClass();
        }
        if (C.Error) {
            EXPECT_EQ(Error, C.Error);
            EXPECT_EQ(F.GetAsVariant(), Before);
        } else {
            EXPECT_EQ(Error, "");
            EXPECT_EQ(Got, C.Expected);
            EXPECT_EQ(F.IsNull(), F.GetAsVariant().IsNull());
        }
    }
}

TEST(HostFieldBound, FieldByNameRaisesWhereFindFieldGivesNil) {
    auto D = EditedRecord();
    EXPECT_EQ(D->FindField("nope"), nullptr);
    EXPECT_EQ(D->FindField("si"), &D->FieldByName("SI"));
    try {
        D->FieldByName("NOPE");
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_STREQ(E.what(), "Field 'NOPE' not found");
    }
    const TField& S = D->FieldByName("S");
    EXPECT_EQ(S.DataSet(), D.get());
    EXPECT_EQ(S.FieldNo(), 1);
    EXPECT_EQ(S.DataSize(), 6);
    EXPECT_EQ(D->FieldByName("W").DataSize(), 12);
    EXPECT_EQ(D->FieldByName("VB").DataSize(), 6);
    EXPECT_EQ(D->FieldByName("G").Size(), 38);
}

TEST(HostFieldBound, ReadOnlyFieldsBrowseStateAndRequiredFieldsRefuse) {
    auto D = EditedRecord();
    TField& SI = D->FieldByName("SI");
    SI.ReadOnly = true;
    EXPECT_FALSE(SI.CanModify());
    EXPECT_THROW(SI.SetAsInteger(1), EDatabaseError);
    EXPECT_EQ(SI.GetAsInteger(), -7);
    SI.ReadOnly = false;

    TField& I = D->FieldByName("I");
    EXPECT_TRUE(I.Required);
    I.Clear();
    try {
        D->Post();
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_STREQ(E.what(), "Field 'I' must have a value");
    }
    EXPECT_EQ(D->State(), dsEdit);
    EXPECT_EQ(D->RowValue(0, "I"), TVariant(std::int32_t(42)));
    D->Cancel();

    // Outside edit and insert state a bound field takes no value.
    EXPECT_THROW(SI.SetAsInteger(1), EDatabaseError);
    EXPECT_EQ(SI.GetAsInteger(), -7);
}

TEST(HostFieldBound, OnValidateSeesTheProposedValueOnceAndMayRefuseIt) {
    auto D = EditedRecord();
    TField& I = D->FieldByName("I");
    std::vector<std::int32_t> Seen;   // the field's value while each validation runs
    I.OnValidate = [&](TField& F) {
        Seen.push_back(F.GetAsInteger());
        if (Seen.size() == 2) throw EDatabaseError("refused");
    };
    I.SetAsInteger(5);
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{5}));
    EXPECT_EQ(I.GetAsInteger(), 5);
    EXPECT_THROW(I.SetAsInteger(6), EDatabaseError);
    EXPECT_EQ(I.GetAsInteger(), 5);
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{5, 6}));
}

TEST(HostFieldBound, DisplayNameIsTheLabelElseTheName) {
    auto D = EditedRecord();
    TField& F = D->FieldByName("F");
    EXPECT_EQ(F.DisplayName(), "F");
    F.DisplayLabel = "Weight";
    EXPECT_EQ(F.DisplayName(), "Weight");
    EXPECT_EQ(F.FieldName(), "F");
}

// ---- native forms of dates and times against the fixtures made by Python's datetime ----

struct TNativeLine {
    std::string Kind;   // date, time, datetime
    std::string Text;
    std::int64_t Native;
    double Host;
};

std::vector<TNativeLine> NativeLines() {
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/hostdates/native_dates.txt");
    EXPECT_TRUE(In.good());
    std::vector<TNativeLine> Lines;
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.empty() || Line[0] == '#') continue;
        std::istringstream S(Line);
        TNativeLine L;
        S >> L.Kind >> L.Text >> L.Native >> L.Host;
        EXPECT_FALSE(S.fail()) << Line;
        Lines.push_back(L);
    }
    return Lines;
}

constexpr double HalfMs = 0.5 / MSecsPerDay;

template <typename T>
TBytes BytesOf(T V) {
    TBytes B(sizeof V);
    std::memcpy(B.data(), &V, sizeof V);
    return B;
}

TEST(HostFieldBound, DateAndTimeFieldsWriteTheNativeFormsPythonComputes) {
    auto D = EditedRecord();
    TField& Date = D->FieldByName("D");
    TField& Time = D->FieldByName("T");
    TField& Stamp = D->FieldByName("DT");
    int Seen[3] = {};
    for (const TNativeLine& L : NativeLines()) {
        SCOPED_TRACE(L.Kind + " " + L.Text);
        TField& F = L.Kind == "date" ? Date : L.Kind == "time" ? Time : Stamp;
        ++Seen[L.Kind == "date" ? 0 : L.Kind == "time" ? 1 : 2];
        F.SetAsDateTime(L.Host);
        TBytes Got(static_cast<std::size_t>(F.DataSize()), 0xEE);
        ASSERT_TRUE(F.GetData(Got.data()));
        const TBytes Want = &F == &Stamp ? BytesOf(static_cast<double>(L.Native))
                                         : BytesOf(static_cast<std::int32_t>(L.Native));
        EXPECT_EQ(Got, Want);
        EXPECT_NEAR(F.GetAsDateTime(), L.Host, HalfMs);
    }
    EXPECT_EQ(Seen[0], 4);
    EXPECT_EQ(Seen[1], 3);
    EXPECT_EQ(Seen[2], 12);
}

TEST(HostFieldBound, NativeFormFunctionsMatchPython) {
    for (const TNativeLine& L : NativeLines()) {
        SCOPED_TRACE(L.Kind + " " + L.Text);
        if (L.Kind == "date") {
            EXPECT_EQ(DateTimeToNativeDate(L.Host), L.Native);
            EXPECT_EQ(NativeDateToDateTime(static_cast<std::int32_t>(L.Native)), L.Host);
        } else if (L.Kind == "time") {
            EXPECT_EQ(DateTimeToNativeTime(L.Host), L.Native);
            EXPECT_NEAR(NativeTimeToDateTime(static_cast<std::int32_t>(L.Native)), L.Host, HalfMs);
        } else {
            EXPECT_EQ(DateTimeToNativeDateTime(L.Host), static_cast<double>(L.Native));
            EXPECT_NEAR(NativeDateTimeToDateTime(static_cast<double>(L.Native)), L.Host, HalfMs);
            // The date and the time of a date-time value, before 1899-12-30 too.
            EXPECT_EQ(DateTimeToNativeDate(L.Host), L.Native / MSecsPerDay);
            EXPECT_EQ(DateTimeToNativeTime(L.Host), L.Native % MSecsPerDay);
        }
    }
}

TEST(HostFieldBound, ATimeRoundingToMidnightMovesToTheNextCalendarDayBeforeAndAfter1899) {
    // 23:59:59.99999 rounds to 24:00, the start of the next day (day numbers as Python's date.toordinal).
    const struct {
        double Host;
        std::int32_t Date;   // 0001-01-01 = 1
    } Cases[] = {
        {0.9999999999, 693595},        // 1899-12-30 → 1899-12-31
        {-1.9999999999, 693594},       // 1899-12-29 → 1899-12-30
        {-2.9999999999, 693593},       // 1899-12-28 → 1899-12-29
        {-693593.9999999999, 2},       // 0001-01-01 → 0001-01-02
        {2958464.9999999999, 3652059}, // 9999-12-30 → 9999-12-31
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Host);
        EXPECT_EQ(DateTimeToNativeDate(C.Host), C.Date);
        EXPECT_EQ(DateTimeToNativeTime(C.Host), 0);
        EXPECT_EQ(DateTimeToNativeDateTime(C.Host), static_cast<double>(C.Date) * MSecsPerDay);
    }
}

TEST(HostFieldBound, ANativeDateTimeOutsideTheCalendarIsRefused) {
    for (double Ms : {0.0, -1.0, 86399999.0, 3652060.0 * MSecsPerDay, 1e300, std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(Ms);
        EXPECT_THROW(NativeDateTimeToDateTime(Ms), EConvertError);
    }
    EXPECT_EQ(NativeDateTimeToDateTime(86400000.0), -693593.0);
}

}  // namespace
