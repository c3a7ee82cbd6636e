// Parameters of an SQL text: a parameter's setters, getters and conversions, the list's lookups and copies,
// the host's own scanner of parameter names, and the circle check of dataset links.
#include "host/HostParams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/HostDataSource.h"
#include "host/HostErrors.h"
#include "host/HostField.h"
#include "tests/host/MemoryDataSet.h"

using namespace host;
using hosttest::TMemoryDataSet;

namespace {

using TBytes = std::vector<std::uint8_t>;

// What Fn raised: the exception's class as a word and its message; "none" when nothing.
std::string Raised(const std::function<void()>& Fn) {
    try {
        Fn();
    } catch (const EDatabaseError& E) {
        return std::string("EDatabaseError: ") + E.what();
    } catch (const EConvertError& E) {
        return std::string("EConvertError: ") + E.what();
    } catch (const ERangeError&) {
        return "ERangeError";
    } catch (const std::exception& E) {
        return std::string("other: ") + E.what();
    }
    return "none";
}

// ---- TParam ----------------------------------------------------------------------------------------------------

// Each setter sets the kind, the value (in the variant kind of the setter) and Bound; the typed getters read
// the value back through the conversions.
TEST(HostParams, SettersSetKindValueAndBoundAndGettersConvert) {
    const std::string Bytes("a\0b\xff", 4);
    struct TCase {
        const char* Label;
        std::function<void(TParam&)> Set;
        TFieldType Kind;
        std::uint16_t VarType;
        std::function<void(const TParam&)> Read;
    };
    const TCase Cases[] = {
        {"string", [](TParam& P) { P.SetAsString("12"); }, ftString, varString,
         [](const TParam& P) {
             EXPECT_EQ(P.AsString(), "12");
             EXPECT_EQ(P.AsInteger(), 12);
             EXPECT_EQ(P.AsFloat(), 12.0);
             EXPECT_EQ(P.AsWideString(), u"12");
         }},
        {"wide string", [](TParam& P) { P.SetAsWideString(u"w\u00e9"); }, ftWideString, varOleStr,
         [](const TParam& P) {
             EXPECT_EQ(P.AsWideString(), u"w\u00e9");
             EXPECT_EQ(P.AsString(), "w\xe9") << "the text in the single-byte code page";
         }},
        {"integer", [](TParam& P) { P.SetAsInteger(-7); }, ftInteger, varInteger,
         [](const TParam& P) {
             EXPECT_EQ(P.AsInteger(), -7);
             EXPECT_EQ(P.AsString(), "-7");
             EXPECT_EQ(P.AsFloat(), -7.0);
             EXPECT_EQ(P.AsDateTime(), -7.0);
         }},
        {"float", [](TParam& P) { P.SetAsFloat(2.5); }, ftFloat, varDouble,
         [](const TParam& P) {
             EXPECT_EQ(P.AsFloat(), 2.5);
             EXPECT_EQ(P.AsInteger(), 2) << "rounded half to even";
             EXPECT_EQ(P.AsString(), "2.5");
         }},
        {"currency", [](TParam& P) { P.SetAsCurrency(1.25); }, ftCurrency, varCurrency,
         [](const TParam& P) {
             EXPECT_EQ(P.AsCurrency(), 1.25);
             EXPECT_EQ(P.AsFloat(), 1.25);
         }},
        {"date", [](TParam& P) { P.SetAsDate(45000); }, ftDate, varDate,
         [](const TParam& P) {
             EXPECT_EQ(P.AsDate(), 45000.0);
             EXPECT_EQ(P.AsInteger(), 45000);
         }},
        {"time", [](TParam& P) { P.SetAsTime(0.5); }, ftTime, varDate,
         [](const TParam& P) { EXPECT_EQ(P.AsTime(), 0.5); }},
        {"date-time", [](TParam& P) { P.SetAsDateTime(45000.75); }, ftDateTime, varDate,
         [](const TParam& P) {
             EXPECT_EQ(P.AsDateTime(), 45000.75);
             EXPECT_EQ(P.AsFloat(), 45000.75);
         }},
        {"memo", [](TParam& P) { P.SetAsMemo("memo text"); }, ftMemo, varString,
         [](const TParam& P) { EXPECT_EQ(P.AsMemo(), "memo text"); }},
        {"BLOB", [&](TParam& P) { P.SetAsBlob(Bytes); }, ftBlob, varString,
         [&](const TParam& P) {
             EXPECT_EQ(P.AsBlob(), Bytes) << "every byte, the zero included";
             EXPECT_EQ(P.AsString(), Bytes);
         }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TParam P("p");
        EXPECT_FALSE(P.Bound());
        EXPECT_TRUE(P.IsNull());
        C.Set(P);
        EXPECT_EQ(P.DataType(), C.Kind);
        EXPECT_EQ(P.Value().VarType(), C.VarType);
        EXPECT_TRUE(P.Bound());
        EXPECT_FALSE(P.IsNull());
        EXPECT_EQ(P.Name(), "p");
        C.Read(P);
        // A setter of another kind changes the kind as well.
        P.SetAsInteger(1);
        EXPECT_EQ(P.DataType(), ftInteger);
    }
}

TEST(HostParams, NullReadsAsEmptyAndBadConversionsRaise) {
    TParam P("p", ftInteger);
    EXPECT_EQ(P.AsString(), "");
    EXPECT_EQ(P.AsInteger(), 0);
    EXPECT_EQ(P.AsFloat(), 0.0);
    EXPECT_EQ(P.AsDateTime(), 0.0);
    EXPECT_EQ(P.AsBlob(), "");
    EXPECT_EQ(P.AsWideString(), u"");
    P.SetValue(TVariant(TVarNull{}));
    EXPECT_TRUE(P.IsNull());
    EXPECT_EQ(P.AsInteger(), 0);

    struct TCase {
        const char* Label;
        TVariant Value;
        std::function<void(const TParam&)> Read;
        std::string Error;
    };
    const TCase Cases[] = {
        {"a text that is no number", TVariant(std::string("abc")), [](const TParam& Q) { (void)Q.AsInteger(); },
         "EConvertError: 'abc' is not a valid integer value"},
        {"a text that is no float", TVariant(std::string("1.2.3")), [](const TParam& Q) { (void)Q.AsFloat(); },
         "EConvertError: '1.2.3' is not a valid floating point value"},
        {"bytes as an integer", TVariant(TBytes{1, 2}), [](const TParam& Q) { (void)Q.AsInteger(); },
         "EDatabaseError: Parameter 'p' cannot convert a variant of type 8209"},
        {"a Boolean as a date", TVariant(true), [](const TParam& Q) { (void)Q.AsDateTime(); },
         "EDatabaseError: Parameter 'p' cannot convert a variant of type 11"},
        {"bytes as a text", TVariant(TBytes{1}), [](const TParam& Q) { (void)Q.AsString(); },
         "EDatabaseError: Parameter 'p' cannot convert a variant of type 8209"},
        {"beyond 32 bits", TVariant(std::int64_t(1) << 40), [](const TParam& Q) { (void)Q.AsInteger(); },
         "ERangeError"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TParam Q("p");
        Q.SetValue(C.Value);
        EXPECT_EQ(Raised([&] { C.Read(Q); }), C.Error);
    }
    // A byte array reads as its bytes.
    TParam B("b");
    B.SetValue(TVariant(TBytes{0, 'x', 0xff}));
    EXPECT_EQ(B.AsBlob(), std::string("\0x\xff", 3));
}

// SetValue gives an untyped parameter the value's kind and keeps a known one; Bound follows emptiness.
TEST(HostParams, SetValueTypesAnUntypedParameter) {
    struct TCase {
        const char* Label;
        TVariant Value;
        TFieldType Kind;
    };
    const TCase Cases[] = {
        {"i8", TVariant(std::int8_t(1)), ftSmallint},        {"u8", TVariant(std::uint8_t(1)), ftSmallint},
        {"i16", TVariant(std::int16_t(1)), ftSmallint},      {"u16", TVariant(std::uint16_t(1)), ftWord},
        {"i32", TVariant(std::int32_t(1)), ftInteger},       {"u32", TVariant(std::uint32_t(1)), ftInteger},
        {"i64", TVariant(std::int64_t(1)), ftLargeint},      {"u64", TVariant(std::uint64_t(1)), ftLargeint},
        {"single", TVariant(1.5f), ftFloat},                 {"double", TVariant(1.5), ftFloat},
        {"currency", TVariant(TVarCurrency{1}), ftCurrency}, {"date", TVariant(TVarDate{1}), ftDateTime},
        {"Boolean", TVariant(false), ftBoolean},             {"wide", TVariant(std::u16string(u"w")), ftWideString},
        {"text", TVariant(std::string("t")), ftString},      {"bytes", TVariant(TBytes{1}), ftBlob},
        {"null", TVariant(TVarNull{}), ftUnknown},           {"empty", TVariant(), ftUnknown},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TParam P("p");
        P.SetValue(C.Value);
        EXPECT_EQ(P.DataType(), C.Kind);
        EXPECT_TRUE(P.Value() == C.Value);
        EXPECT_EQ(P.Bound(), !C.Value.IsEmpty());
        // A known kind stays.
        TParam Typed("q", ftString);
        Typed.SetValue(C.Value);
        EXPECT_EQ(Typed.DataType(), ftString);
    }
    // An empty value unbinds a bound parameter.
    TParam P("p");
    P.SetAsInteger(3);
    P.SetValue(TVariant());
    EXPECT_FALSE(P.Bound());
    EXPECT_EQ(P.DataType(), ftInteger);
}

TEST(HostParams, ClearEmptiesTheValueOnly) {
    TParam P("p");
    P.SetAsString("x");
    P.Clear();
    EXPECT_TRUE(P.IsNull());
    EXPECT_EQ(P.Name(), "p");
    EXPECT_EQ(P.DataType(), ftString);
    EXPECT_TRUE(P.Bound());
}

// AssignField takes the field's name, kind and value; a BLOB's bytes come as a text.
TEST(HostParams, AssignFieldTakesNameKindAndValue) {
    const TBytes Blob{'a', 0, 0xff};
    auto D = CreateOwnerless<TMemoryDataSet>(
        nullptr,
        std::vector<hosttest::TMemoryFieldDef>{
            {"N", ftInteger}, {"S", ftString, 5}, {"B", ftBlob}, {"NUL", ftString, 5}, {"DT", ftDateTime}},
        std::vector<std::vector<TVariant>>{
            {std::int32_t(7), std::string("abc"), Blob, TVarNull{}, TVarDate{45000.5}}});
    D->Open();
    struct TCase {
        const char* Field;
        TFieldType Kind;
        std::function<void(const TParam&)> Check;
    };
    const TCase Cases[] = {
        {"N", ftInteger, [](const TParam& P) { EXPECT_EQ(P.AsInteger(), 7); }},
        {"S", ftString, [](const TParam& P) { EXPECT_EQ(P.AsString(), "abc"); }},
        {"B", ftBlob,
         [](const TParam& P) {
             EXPECT_TRUE(P.Value().Is<std::string>());
             EXPECT_EQ(P.AsBlob(), std::string("a\0\xff", 3));
         }},
        {"NUL", ftString, [](const TParam& P) { EXPECT_TRUE(P.IsNull()); }},
        {"DT", ftDateTime, [](const TParam& P) { EXPECT_EQ(P.AsDateTime(), 45000.5); }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Field);
        TParam P("other", ftCurrency);
        P.AssignField(D->FieldByName(C.Field));
        EXPECT_EQ(P.Name(), C.Field);
        EXPECT_EQ(P.DataType(), C.Kind);
        EXPECT_EQ(P.Bound(), !P.Value().IsEmpty());
        C.Check(P);
    }
}

// ---- TParams ---------------------------------------------------------------------------------------------------

TParams ThreeParams() {
    TParams L;
    L.CreateParam(ftUnknown, "Alpha").SetAsInteger(1);
    L.CreateParam(ftString, "beta");
    L.CreateParam(ftUnknown, "Gamma").SetAsString("g");
    return L;
}

TEST(HostParams, FindParamIgnoresCaseAndParamByNameRaises) {
    TParams L = ThreeParams();
    EXPECT_EQ(L.FindParam("ALPHA"), &L[0]);
    EXPECT_EQ(L.FindParam("Beta"), &L[1]);
    EXPECT_EQ(L.FindParam("delta"), nullptr);
    EXPECT_EQ(&L.ParamByName("gamma"), &L[2]);
    EXPECT_EQ(Raised([&] { L.ParamByName("delta"); }), "EDatabaseError: Parameter 'delta' not found");
    EXPECT_EQ(Raised([&] { (void)L[3]; }), "other: parameter index out of range");
    // The first of two equal names.
    L.CreateParam(ftInteger, "alpha");
    EXPECT_EQ(L.FindParam("alpha"), &L[0]);
}

// AssignValues: only names the list has take kind, value and Bound; the list keeps its own names and order.
TEST(HostParams, AssignValuesTakesMatchingNamesOnly) {
    TParams L = ThreeParams();
    TParams Source;
    Source.CreateParam(ftUnknown, "GAMMA").SetAsFloat(2.5);
    Source.CreateParam(ftUnknown, "delta").SetAsInteger(4);
    Source.CreateParam(ftDate, "ALPHA");
    L.AssignValues(Source);
    ASSERT_EQ(L.Count(), 3);
    EXPECT_EQ(L[0].Name(), "Alpha");
    EXPECT_EQ(L[0].DataType(), ftDate);
    EXPECT_TRUE(L[0].IsNull());
    EXPECT_FALSE(L[0].Bound()) << "Bound comes along";
    EXPECT_EQ(L[1].DataType(), ftString);
    EXPECT_TRUE(L[1].IsNull());
    EXPECT_EQ(L[2].Name(), "Gamma");
    EXPECT_EQ(L[2].DataType(), ftFloat);
    EXPECT_EQ(L[2].AsFloat(), 2.5);
    EXPECT_EQ(L.FindParam("delta"), nullptr);
    // Onto itself nothing changes.
    L.AssignValues(L);
    EXPECT_EQ(L[2].AsFloat(), 2.5);
}

TEST(HostParams, AssignCopiesAndIsEqualComparesNamesKindsAndValues) {
    const TParams L = ThreeParams();
    TParams Copy;
    Copy.CreateParam(ftInteger, "old");
    Copy.Assign(L);
    ASSERT_EQ(Copy.Count(), 3);
    EXPECT_TRUE(Copy.IsEqual(L));
    EXPECT_NE(&Copy[0], &L[0]) << "copies, not shared";
    EXPECT_TRUE(Copy[0].Bound());
    EXPECT_FALSE(Copy[1].Bound());
    Copy[0].SetAsInteger(2);
    EXPECT_EQ(L[0].AsInteger(), 1);
    EXPECT_FALSE(Copy.IsEqual(L));
    TParams Constructed(L);
    EXPECT_TRUE(Constructed.IsEqual(L));
    const TParams& Same = Constructed;
    Constructed = Same;
    EXPECT_EQ(Constructed.Count(), 3);

    struct TCase {
        const char* Label;
        std::function<void(TParams&)> Change;
        bool Equal;
    };
    const TCase Cases[] = {
        {"nothing", [](TParams&) {}, true},
        {"Bound only", [](TParams& P) { P[1].SetBound(true); }, true},
        {"a value", [](TParams& P) { P[2].SetAsString("h"); }, false},
        {"a kind", [](TParams& P) { P[2].SetDataType(ftMemo); }, false},
        {"a name", [](TParams& P) { P[1].SetName("gamma2"); }, false},
        {"a name's case", [](TParams& P) { P[1].SetName("BETA"); }, false},
        {"one more", [](TParams& P) { P.CreateParam(ftUnknown, "x"); }, false},
        {"none", [](TParams& P) { P.Clear(); }, false},
        {"the order",
         [](TParams& P) {
             TParams R;
             for (int I = P.Count() - 1; I >= 0; --I) R.CreateParam(ftUnknown, "").Assign(P[I]);
             P = R;
         },
         false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TParams P(L);
        C.Change(P);
        EXPECT_EQ(P.IsEqual(L), C.Equal);
        EXPECT_EQ(L.IsEqual(P), C.Equal);
    }
}

// ---- ParseSQL --------------------------------------------------------------------------------------------------

TEST(HostParams, ParseSQLReplacesParametersAndCreatesNamesOnce) {
    struct TCase {
        const char* Label;
        std::string SQL;
        std::string Out;
        std::vector<std::string> Names;
    };
    const TCase Cases[] = {
        {"plain names", "select * from t where a = :a and b=:b", "select * from t where a = ? and b=?", {"a", "b"}},
        {"quoted texts", "where a = ':x' and b = \":y\"", "where a = ':x' and b = \":y\"", {}},
        {"doubled quotes", "where a = 'it'':s' and b = \"q\"\":z\" and c = :c",
         "where a = 'it'':s' and b = \"q\"\":z\" and c = ?", {"c"}},
        {"a double colon", "select a::integer, '::' from t", "select a:integer, '::' from t", {}},
        {"a lone colon", "a = : b and c = :", "a = : b and c = :", {}},
        {"a double-quoted name", "a = :\"my name\" + 1", "a = ? + 1", {"my name"}},
        {"a single-quoted name", "a = :'my:name'", "a = ?", {"my:name"}},
        {"a doubled quote in a quoted name", "a = :\"x\"\"y\"", "a = ?", {"x\"y"}},
        {"digits and underscores", "(:p_1, :_x2, :3a,:b4)", "(?, ?, ?,?)", {"p_1", "_x2", "3a", "b4"}},
        {"names repeated in any case", ":a + :A + :b + :a", "? + ? + ? + ?", {"a", "b"}},
        {"an unterminated text", "a = :a and b = ':b", "a = ? and b = ':b", {"a"}},
        {"punctuation ends a name", ":a;:b,:c)", "?;?,?)", {"a", "b", "c"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TParams L;
        EXPECT_EQ(L.ParseSQL(C.SQL, true), C.Out);
        std::vector<std::string> Names;
        for (int I = 0; I < L.Count(); ++I) {
            Names.push_back(L[I].Name());
            EXPECT_EQ(L[I].DataType(), ftUnknown);
        }
        EXPECT_EQ(Names, C.Names);
        // Without DoCreate the text is the same and the list untouched.
        TParams None;
        EXPECT_EQ(None.ParseSQL(C.SQL, false), C.Out);
        EXPECT_TRUE(None.Empty());
    }
    // Names the list has already are not added again, and their values stay.
    TParams L;
    L.CreateParam(ftInteger, "B").SetAsInteger(5);
    EXPECT_EQ(L.ParseSQL(":b :c :B", true), "? ? ?");
    ASSERT_EQ(L.Count(), 2);
    EXPECT_EQ(L[0].AsInteger(), 5);
    EXPECT_EQ(L[1].Name(), "c");
}

// ---- CheckNoCircularLink ---------------------------------------------------------------------------------------

// A memory dataset that follows the dataset of a source.
class TFollowingDataSet : public TMemoryDataSet {
public:
    TFollowingDataSet() : TMemoryDataSet(nullptr, {{"ID", ftInteger}}) {}
    TDataSource* GetDataSource() const override { return Follows; }
    TDataSource* Follows = nullptr;
};

TEST(HostParams, CircularLinksAreFoundAlongTheChain) {
    auto A = CreateOwnerless<TFollowingDataSet>();
    auto B = CreateOwnerless<TFollowingDataSet>();
    auto C = CreateOwnerless<TFollowingDataSet>();
    auto OnA = CreateOwnerless<TDataSource>(nullptr);
    auto OnB = CreateOwnerless<TDataSource>(nullptr);
    OnA->SetDataSet(A.get());
    OnB->SetDataSet(B.get());
    const auto Check = [](const TDataSource* S, const TDataSet* D) {
        return Raised([&] { CheckNoCircularLink(S, D); });
    };
    EXPECT_EQ(Check(nullptr, A.get()), "none");
    EXPECT_EQ(Check(OnA.get(), A.get()), "EDatabaseError: Circular datalinks are not allowed");
    A->SetName("Alpha");
    EXPECT_EQ(Check(OnA.get(), A.get()), "EDatabaseError: Alpha: Circular datalinks are not allowed");
    EXPECT_EQ(Check(OnA.get(), B.get()), "none");
    // A follows B: B may not follow A.
    A->Follows = OnB.get();
    EXPECT_EQ(Check(OnA.get(), B.get()), "EDatabaseError: Circular datalinks are not allowed");
    EXPECT_EQ(Check(OnB.get(), A.get()), "none");
    // A source without a dataset ends the chain.
    auto Empty = CreateOwnerless<TDataSource>(nullptr);
    B->Follows = Empty.get();
    EXPECT_EQ(Check(OnA.get(), C.get()), "none");
    // A loop made behind the check's back without C ends too.
    B->Follows = OnA.get();
    EXPECT_EQ(Check(OnA.get(), C.get()), "none");
    A->Follows = nullptr;
    B->Follows = nullptr;
}

}  // namespace
