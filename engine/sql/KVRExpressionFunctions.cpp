// The built-in functions: numeric, string, date/time, CAST, CASE / COALESCE, MIMETOBIN, LASTAUTOINC and
// ROWNUM nodes.
//
// Every function of a NULL argument is NULL, except LENGTH (0) and POSITION (NULL reads as the empty text).
// Results never wrap or turn into a NaN or an infinity silently: an integer result outside its type raises
// 30051, a float result without a finite value 38000.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "engine/foundation/KVRDecUtil.h"
#include "engine/foundation/KVRDecimalRounding.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStrUtils.h"
#include "engine/foundation/KVRConverts.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRExpressionValues.h"
#include "host/HostDateTime.h"
#include "platform/Collation.h"
#include "platform/SystemPolicy.h"

using kvrexpr::RaiseUnknownOperator;
using kvrexpr::Retype;
using kvrexpr::SetNullOf;

namespace {

// A text target without a length is cut at this many characters.
constexpr std::int32_t DefaultCastLength = 4096;

// The provider through which LASTAUTOINC nodes open their tables. It is atomic, so registration
// and lookup from different threads each see a whole pointer. It stays null until
// RegisterLastAutoincProvider runs, and OpenTable raises while it is null.
std::atomic<IKVRLastAutoincProvider*> GLastAutoincProvider{nullptr};

// The numeric functions' operator codes run in the order of their keywords, ABS (50) to SQRT (65).
static_assert(eoSqrt - eoMagnitude == kwSQRT - kwABS && kwACOS == kwABS + 1 && kwPOWER == kwABS + 9);

// The keyword a numeric function is written with, for messages.
std::string_view NumericFunctionName(TKVRExprOperator Op) {
    // Operators outside ABS..SQRT, such as the binary arithmetic ones, have no keyword here and
    // read as "unknown".
    if (Op < eoMagnitude || Op > eoSqrt) return "unknown";
    // A function's keyword sits at the same offset from kwABS as its operator from eoMagnitude.
    // The operator codes must therefore keep the keywords' order, which the static_assert above
    // pins at both ends.
    return SQLReservedWords[kwABS + (Op - eoMagnitude)];
}

// Each of these setters retypes V before it stores X, so a value left in another type by an
// earlier evaluation does not carry over.
void SetDouble(TKVRVariant& V, double X) {
    Retype(V, stDouble);
    V.SetAsDouble(X);
}
void SetInteger(TKVRVariant& V, std::int32_t X) {
    Retype(V, stInteger);
    V.SetAsInteger(X);
}
void SetText(TKVRVariant& V, std::string_view S) {
    Retype(V, stString);
    V.SetAsString(S);
}
void SetWideText(TKVRVariant& V, std::u16string_view S) {
    Retype(V, stWideString);
    V.SetAsWideString(S);
}

// This is the cast failure of the opening comment's 30051 case. Every integer result that leaves
// its type's range ends here, as does any argument that must fit INTEGER and does not.
[[noreturn]] void RaiseCastFailed(TKVRStorageType From, TKVRStorageType To) {
    throw EKVRException::Fmt(errCastFailed, "Cannot cast from '%s' to '%s'",
                             {std::string(StorageTypeName(From)), std::string(StorageTypeName(To))});
}

// Passes a finite X through unchanged. A NaN or an infinity raises errMathFunction, named with
// Op's keyword. Callers check both the argument and the result, so EXP(1000) raises on its
// infinite result.
double Finite(double X, TKVRExprOperator Op) {
    if (!std::isfinite(X))
        throw EKVRException::Fmt(errMathFunction, "Floating point error in function '%s'",
                                 {std::string(NumericFunctionName(Op))});
    return X;
}

// A whole-numbered double as INTEGER; 30051 outside its range.
std::int32_t ToInteger(double X) {
    // The range test is negated so that a NaN, which fails every comparison, raises too instead of
    // reaching the cast. For example, 3e9 raises, while -2147483648.0 passes.
    if (!(X >= -2147483648.0 && X <= 2147483647.0)) RaiseCastFailed(stDouble, stInteger);
    return static_cast<std::int32_t>(X);
}

// These are the storage types that StoreInteger and LoadInteger handle as whole numbers;
// stLargeInt takes IntegerRange's default.
bool IsIntegerStorage(TKVRStorageType T) {
    switch (T) {
    case stShortInt: case stSmallInt: case stInteger: case stLargeInt: case stByte: case stWord: case stCardinal:
        return true;
    default: return false;
    }
}

// The range of an integer storage type.
void IntegerRange(TKVRStorageType T, __int128& Low, __int128& High) {
    // The bounds are held in __int128, so the full 64-bit range, the unsigned 32-bit range and
    // values past both compare without overflow. Any other type gets the 64-bit range.
    switch (T) {
    case stShortInt: Low = INT8_MIN; High = INT8_MAX; break;
    case stSmallInt: Low = INT16_MIN; High = INT16_MAX; break;
    case stInteger: Low = INT32_MIN; High = INT32_MAX; break;
    case stByte: Low = 0; High = UINT8_MAX; break;
    case stWord: Low = 0; High = UINT16_MAX; break;
    case stCardinal: Low = 0; High = UINT32_MAX; break;
    default: Low = INT64_MIN; High = INT64_MAX; break;
    }
}

// V := X in V's integer type; 30051 when X lies outside it.
void StoreInteger(TKVRVariant& V, __int128 X) {
    const TKVRStorageType T = V.GetStorageType();
    __int128 Low, High;
    IntegerRange(T, Low, High);
    // The range check runs before any narrowing, so nothing wraps. ABS of a SHORTINT -128 gives
    // 128 > 127 and raises. For a LARGEINT, negating INT64_MIN gives 2^63 > INT64_MAX, which
    // raises as well.
    if (X < Low || X > High) RaiseCastFailed(stLargeInt, T);
    // After the check X fits in 64 bits, and each case narrows it to its own type without loss.
    const auto N = static_cast<std::int64_t>(X);
    switch (T) {
    case stShortInt: V.SetAsShortInt(static_cast<std::int8_t>(N)); break;
    case stSmallInt: V.SetAsSmallInt(static_cast<std::int16_t>(N)); break;
    case stInteger: V.SetAsInteger(static_cast<std::int32_t>(N)); break;
    case stByte: V.SetAsByte(static_cast<std::uint8_t>(N)); break;
    case stWord: V.SetAsWord(static_cast<std::uint16_t>(N)); break;
    case stCardinal: V.SetAsCardinal(static_cast<std::uint32_t>(N)); break;
    default: V.SetAsLargeInt(N); break;
    }
}

__int128 LoadInteger(const TKVRVariant& V) {
    // A CARDINAL is read through its own unsigned getter; every other integer type is read as a
    // 64-bit value.
    if (V.GetStorageType() == stCardinal) return V.GetAsCardinal();
    return V.GetAsLargeInt();
}

// The memo types read as their text types; a type outside the text types stays.
TKVRDataType TextResultType(TKVRDataType T) {
    // This is used by the string functions and by CASE to pick the result type. A memo operand or
    // branch therefore yields a plain text value.
    if (T == dtMemo || T == dtFormattedMemo) return dtString;
    if (T == dtWideMemo) return dtWideString;
    return T;
}

bool IsNullConst(const TKVRExprNode* N) {
    // This is true only for a constant node holding NULL. A node that merely evaluates to NULL
    // still has a say in the type.
    const auto* C = dynamic_cast<const TKVRExprNodeConst*>(N);
    return C && C->Value.IsNull();
}

bool IsCast(const TKVRExprNode* N) { return dynamic_cast<const TKVRExprNodeCast*>(N) != nullptr; }

bool IsMemoType(TKVRDataType T) { return T == dtMemo || T == dtFormattedMemo || T == dtWideMemo; }

// Whether the subtree is made of constants and operators only, so that its value is known before any row.
bool IsConstantTree(const TKVRExprNode& N) {
    // RAND is an arithmetic node whose value changes per call, so it breaks constancy. Any node
    // type not listed here, such as a column, a date function or a CAST, makes the tree
    // non-constant.
    const bool Constant = dynamic_cast<const TKVRExprNodeConst*>(&N) ||
                          (dynamic_cast<const TKVRExprNodeArithmetic*>(&N) && N.Operator != eoRand) ||
                          dynamic_cast<const TKVRExprNodeStringFunction*>(&N);
    if (!Constant) return false;
    for (const auto& C : N.Children)
        if (!IsConstantTree(*C)) return false;
    return true;
}

// A length or count as a size: the value of a constant subtree within 0 .. the largest field size; Default
// for NULL or for a subtree whose value depends on the row.
std::int32_t SizeOf(TKVRExprNode* N, std::int32_t Default) {
    // The subtree is evaluated here only when it is constant, so no row is needed. A count of -5
    // gives 0, anything past MaxFieldSize gives MaxFieldSize, and NULL gives Default.
    if (!N || !IsConstantTree(*N)) return Default;
    const TKVRVariant& V = N->Evaluate();
    if (V.IsNull()) return Default;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(V.GetAsLargeInt(), 0, TKVRFieldDef::MaxFieldSize));
}

// A whole-number argument that must lie in the INTEGER range (30051 otherwise).
std::int32_t IntegerArgument(const TKVRVariant& V) {
    // The value is read as 64 bits first so the range test happens before narrowing. For example,
    // 3000000000 raises and -1 passes.
    const std::int64_t N = V.GetAsLargeInt();
    if (N < INT32_MIN || N > INT32_MAX) RaiseCastFailed(stLargeInt, stInteger);
    return static_cast<std::int32_t>(N);
}

// The types met pairwise: equal types stay themselves, others meet as the conversion rules say. NULL
// constants have no say. 30283 when the types do not meet.
TKVRDataType MeetTypes(TKVRExprNode& Node, const std::vector<std::size_t>& Positions) {
    // The types are folded left to right. Equal types pass unchanged, and only differing ones go
    // through GetCommonDataType. A dtUnknown stops the fold early and raises below.
    TKVRDataType T = dtUnknown;
    bool First = true;
    for (std::size_t P : Positions) {
        TKVRExprNode* C = Node.Children[P].get();
        if (IsNullConst(C)) continue;
        const TKVRDataType B = C->GetDataType();
        T = First ? B : T == B ? T : GetCommonDataType(T, B, false);
        First = false;
        if (T == dtUnknown) break;
    }
    // When every position holds a NULL constant, none had a say, so the first one's own type is
    // used. With no positions at all, T stays dtUnknown and raises.
    if (First && !Positions.empty()) T = Node.Children[Positions[0]]->GetDataType();
    if (T == dtUnknown) throw EKVRException::Fmt(errExprTypeUnknown, "Cannot determine expression type", {});
    return T;
}

// Replaces each child at Positions whose type is not T (and that is no CAST already) by an implicit CAST to
// T, which keeps the value's whole text. A memo on either side is never wrapped: its text is read whole.
void WrapInCasts(TKVRExprNode& Node, const std::vector<std::size_t>& Positions, TKVRDataType T) {
    // A memo target leaves every child unwrapped.
    if (IsMemoType(T)) return;
    for (std::size_t P : Positions) {
        std::unique_ptr<TKVRExprNode>& C = Node.Children[P];
        // An existing CAST, explicit or implicit, keeps its own target, so a second run adds no
        // second layer. A NULL constant is left alone.
        if (IsCast(C.get()) || IsNullConst(C.get())) continue;
        const TKVRDataType Own = C->GetDataType();
        if (Own == T || IsMemoType(Own)) continue;
        // The child is moved into the new CAST and the CAST takes its slot, so the node still owns
        // the subtree through the unique_ptr.
        auto Cast = std::make_unique<TKVRExprNodeCast>(std::move(C), T, nullptr, Node.CaseInsensitive,
                                                       Node.PartialCompare);
        // Implicit tells the CAST not to cut its text to a length.
        Cast->Implicit = true;
        C = std::move(Cast);
    }
}

// Runs Wrap unless it ran or failed since the last Prepare; a failure is remembered, not raised.
template <typename F>
void TryOnce(TKVRBranchCasts& Casts, F&& Wrap) noexcept {
    // Once wrapping succeeds, Done keeps later calls from running it again. A failure, such as
    // types that do not meet before a binding, is swallowed and sets Failed, so the attempt is
    // skipped until Prepare clears Failed.
    if (Casts.Done || Casts.Failed) return;
    try {
        Wrap();
    } catch (...) {
        Casts.Failed = true;
    }
}

// The positions of all of N's children.
std::vector<std::size_t> AllChildren(const TKVRExprNode& N) {
    std::vector<std::size_t> All(N.Children.size());
    for (std::size_t I = 0; I < All.size(); ++I) All[I] = I;
    return All;
}

// A wide text value: the wide string types and a wide memo's text.
bool IsWideText(const TKVRVariant& V) { return V.IsWideStringType() || V.GetStorageType() == stWideMemo; }

// Text helpers on 8-bit and UTF-16 strings alike.
template <typename S>
S TrimText(const S& Text, bool Left, bool Right) {
    using C = typename S::value_type;
    // Code units 0 to 32, read as unsigned, count as blank: space, tab, line breaks and the other
    // control characters. TRIM of "  a b\t" gives "a b".
    auto IsBlank = [](C Ch) { return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<C>>(Ch)) <= 32; };
    std::size_t B = 0, E = Text.size();
    if (Left)
        while (B < E && IsBlank(Text[B])) ++B;
    if (Right)
        while (E > B && IsBlank(Text[E - 1])) --E;
    return Text.substr(B, E - B);
}

// Count characters from the 1-based Start (below 1 read as 1); a negative Count gives nothing.
template <typename S>
S CopyText(const S& Text, std::int64_t Start, std::int64_t Count) {
    // For example, CopyText("abcdef", 0, 3) gives "abc". Start 5 with Count 10 gives "ef", because
    // substr stops at the end. Start 7 gives the empty text.
    if (Start < 1) Start = 1;
    if (Count <= 0 || Start > static_cast<std::int64_t>(Text.size())) return S();
    return Text.substr(static_cast<std::size_t>(Start - 1), static_cast<std::size_t>(Count));
}

template <typename S>
std::int32_t FindText(const S& Needle, const S& Haystack) {
    // An empty needle reports 0, not found, rather than position 1.
    if (Needle.empty()) return 0;
    const std::size_t At = Haystack.find(Needle);
    // The result is 1-based: "lo" in "hello" is found at offset 3 and gives 4.
    return At == S::npos ? 0 : static_cast<std::int32_t>(At) + 1;
}

// The text size CAST gives a value of type T converted to a text without a length.
std::int32_t CastTextSize(TKVRDataType T, TKVRExprNode& Operand) {
    // Text operands keep their own size. Each integer type gets the character count of its widest
    // value with sign. "-2147483648" gives 11 for INTEGER, "4294967295" gives 10 for CARDINAL, and
    // "-9223372036854775808" gives 20 for LARGEINT. Any other type raises errCastSizeType.
    switch (T) {
    case dtChar: case dtString: case dtWideChar: case dtWideString: case dtBytes: case dtVarBytes: case dtBlob:
    case dtGraphic:
        return Operand.GetDataSize();
    case dtShortInt: case dtAutoIncShortInt: return 4;
    case dtSmallInt: case dtAutoIncSmallInt: return 6;
    case dtInteger: case dtAutoInc: case dtAutoIncInteger: return 11;
    case dtLargeInt: case dtAutoIncLargeInt: return 20;
    case dtByte: case dtAutoIncByte: return 3;
    case dtWord: case dtAutoIncWord: case dtLogical: return 5;
    case dtCardinal: case dtAutoIncCardinal: return 10;
    case dtSingle: case dtDouble: case dtExtended: case dtDate: case dtTime: case dtDateTime: case dtTimeStamp:
        return 26;
    case dtCurrency: return 21;
    case dtMemo: case dtFormattedMemo: case dtWideMemo: return DefaultCastLength;
    case dtGuid: return 38;
    default:
        throw EKVRException::Fmt(errCastSizeType, "Unsupported data type '%s'", {std::string(DataTypeName(T))});
    }
}

}  // namespace

// Nodes that have already opened their table keep it when the provider is replaced.
void RegisterLastAutoincProvider(IKVRLastAutoincProvider* Provider) noexcept { GLastAutoincProvider.store(Provider); }
IKVRLastAutoincProvider* GetLastAutoincProvider() noexcept { return GLastAutoincProvider.load(); }

// ---- numeric functions --------------------------------------------------------------------------------------------

void TKVRExprNodeArithmetic::EvaluateFunction() {
    // Only ABS..SQRT with at least one argument get past this check; anything else raises
    // errArithmeticUnknownOperator.
    if (Operator < eoMagnitude || Operator > eoSqrt || Children.empty())
        RaiseUnknownOperator(errArithmeticUnknownOperator, Operator);
    // The first argument is evaluated once, before the switch, and every branch reuses it.
    TKVRVariant& A = Children[0]->Evaluate();
    switch (Operator) {
    case eoMagnitude: {
        if (A.IsNull()) {
            // Of a number's type; anything else is read as a DOUBLE.
            SetNullOf(Value, A.IsNumericType() ? A.GetStorageType() : stDouble);
            return;
        }
        if (!A.IsNumericType()) {
            // ABS of a non-numeric value, such as a text, converts through GetAsDouble, and that
            // value must be finite.
            SetDouble(Value, std::fabs(Finite(A.GetAsDouble(), Operator)));
            return;
        }
        // Value takes A's type and value, so ABS and SQR keep the argument's numeric type, as
        // GetDataType reports.
        Value.Assign(A, true);
        if (IsIntegerStorage(Value.GetStorageType())) {
            const __int128 N = LoadInteger(Value);
            // The integer is negated in 128 bits and stored through StoreInteger, so ABS of a
            // type's smallest value raises instead of wrapping.
            if (N < 0) StoreInteger(Value, -N);
        } else if (Value.GetAsDouble() < 0) {
            Value.Negate();
        }
        return;
    }
    case eoSqr: {
        if (A.IsNull()) {
            // An untyped NULL becomes an INTEGER NULL; a typed NULL keeps its type.
            SetNullOf(Value, A.GetStorageType() == stUnknown ? stInteger : A.GetStorageType());
            return;
        }
        Value.Assign(A, true);
        if (IsIntegerStorage(Value.GetStorageType())) {
            const __int128 N = LoadInteger(Value);
            // The square is taken in 128 bits. Even INT64_MAX squared, about 8.5e37, fits, so
            // StoreInteger sees the true square and raises when it leaves the type. For example,
            // SQR of SMALLINT 200 gives 40000 > 32767 and raises.
            StoreInteger(Value, N * N);
        } else {
            try {
                Value.Multiply(A);
            } catch (const EKVRException& E) {
                // A failed multiplication is reported as SQR's math function error, because Finite
                // of NaN always throws. Any other error is rethrown unchanged.
                if (E.NativeError() == errMultiplyFailed) Finite(NAN, Operator);
                throw;
            }
        }
        return;
    }
    default: break;
    }
    // The others read their arguments as DOUBLE (RAND as INTEGER); a NULL argument gives NULL. ROUND's
    // third argument is a keyword's constant.
    const TKVRStorageType ResultType = GetDataType() == dtInteger ? stInteger : stDouble;
    // The second argument, when present, is evaluated before the NULL check, so a NULL first
    // argument does not skip it.
    TKVRVariant* B = Children.size() > 1 ? &Children[1]->Evaluate() : nullptr;
    if (A.IsNull() || (B && B->IsNull())) {
        SetNullOf(Value, ResultType);
        return;
    }
    if (Operator == eoRand) {
        // RAND's argument must fit INTEGER and is passed to platform::Random with no float
        // conversion.
        SetInteger(Value, platform::Random(IntegerArgument(A)));
        return;
    }
    // The argument must itself be finite. Results are checked again, so ACOS(2), whose result is
    // NaN, raises.
    const double X = Finite(A.GetAsDouble(), Operator);
    switch (Operator) {
    case eoACos: SetDouble(Value, Finite(std::acos(X), Operator)); break;
    case eoASin: SetDouble(Value, Finite(std::asin(X), Operator)); break;
    case eoATan: SetDouble(Value, Finite(std::atan(X), Operator)); break;
    case eoCos: SetDouble(Value, Finite(std::cos(X), Operator)); break;
    case eoSin: SetDouble(Value, Finite(std::sin(X), Operator)); break;
    case eoExp: SetDouble(Value, Finite(std::exp(X), Operator)); break;
    // LOG and SQRT map arguments outside their domain to NaN, so Finite raises. LOG(0), LOG(-1)
    // and SQRT(-4) all raise, while SQRT(0) gives 0.
    case eoLog: SetDouble(Value, Finite(X > 0 ? std::log(X) : NAN, Operator)); break;
    case eoSqrt: SetDouble(Value, Finite(X >= 0 ? std::sqrt(X) : NAN, Operator)); break;
    // CEIL(2.1) gives 3 and FLOOR(-2.1) gives -3. CEIL(3e9) raises because the result leaves
    // INTEGER.
    case eoCeil: SetInteger(Value, ToInteger(std::ceil(X))); break;
    case eoFloor: SetInteger(Value, ToInteger(std::floor(X))); break;
    case eoSign: SetInteger(Value, X > 0 ? 1 : X < 0 ? -1 : 0); break;
    case eoPower: {
        // POWER written with one argument raises as an unknown operator.
        if (!B) RaiseUnknownOperator(errArithmeticUnknownOperator, Operator);
        const double Y = Finite(B->GetAsDouble(), Operator);
        // std::pow of a negative base with a fractional exponent is NaN, so POWER(-8, 0.5) raises.
        SetDouble(Value, Finite(std::pow(X, Y), Operator));
        break;
    }
    case eoRound: {
        if (Children.size() == 1) {
            // To 0 places, ties to even; the result is whole already. Past the 64-bit range the rounding
            // itself overflows, and so would the INTEGER.
            long double R;
            try {
                // Only host::EIntOverflow is translated, into the INTEGER cast failure; any other
                // error passes through.
                R = RoundToDecimals(0, rmHalfEven, X);
            } catch (const host::EIntOverflow&) {
                RaiseCastFailed(stDouble, stInteger);
            }
            // The rounded long double narrows to double and must fit INTEGER. ROUND(2.5) gives 2
            // and ROUND(3.5) gives 4.
            SetInteger(Value, ToInteger(static_cast<double>(R)));
            break;
        }
        const std::int32_t Digits = IntegerArgument(*B);
        TKVRRoundingMode Mode = rmHalfEven;
        if (Children.size() > 2)
            Mode = static_cast<TKVRRoundingMode>(Children[2]->Evaluate().GetAsInteger() - kwHALFEVEN + rmHalfEven);
        // R starts at X, so an overflow inside RoundToDecimals leaves the unrounded value.
        double R = X;
        try {
            R = static_cast<double>(RoundToDecimals(Digits, Mode, X));
        } catch (const host::EIntOverflow&) {
            // The value scaled by the digits passes the 64-bit range: a double that large has no digits
            // there left to round, so it is its own result.
        }
        SetDouble(Value, Finite(R, Operator));
        break;
    }
    default: RaiseUnknownOperator(errArithmeticUnknownOperator, Operator);
    }
}

TKVRDataType TKVRExprNodeArithmetic::GetDataType() {
    switch (Operator) {
    case eoMagnitude: case eoSqr: {
        // A number keeps its type; anything else is read as a DOUBLE.
        const TKVRDataType T = Children.at(0)->GetDataType();
        // ABS of a non-number is DOUBLE, while SQR reports its operand's type whatever that is.
        return IsNumericStorageType(DataTypeToStorageType(T)) || Operator == eoSqr ? T : dtDouble;
    }
    case eoCeil: case eoFloor: case eoRand: case eoSign: return dtInteger;
    // This uses the same test on the argument count as the result type in EvaluateFunction:
    // ROUND(x) is INTEGER and ROUND(x, d) is DOUBLE.
    case eoRound: return Children.size() == 1 ? dtInteger : dtDouble;
    case eoACos: case eoASin: case eoATan: case eoCos: case eoExp: case eoLog: case eoPower: case eoSin: case eoSqrt:
        return dtDouble;
    default: return TKVRExprNode::GetDataType();
    }
}

std::string TKVRExprNodeArithmetic::Dump() const {
    // Operators below eoMagnitude are the binary arithmetic ones, which the base node dumps.
    if (Operator < eoMagnitude) return TKVRExprNode::Dump();
    return DumpChildren(NumericFunctionName(Operator));
}

std::int32_t TKVRExprNodeArithmetic::GetDataSize() {
    // A numeric function's result reports size 0.
    if (Operator >= eoMagnitude) return 0;
    return TKVRExprNode::GetDataSize();
}

// ---- string functions ----------------------------------------------------------------------------------------------

TKVRVariant& TKVRExprNodeStringFunction::Evaluate() {
    switch (Operator) {
    case eoConcat:
        // CONCAT tries to wrap before each evaluation. After a success, or a failure since the
        // last Prepare, TryWrap returns at once.
        TryWrap();
        EvaluateConcat();
        return Value;
    case eoLength: {
        const TKVRVariant& A = Children.at(0)->Evaluate();
        std::int32_t N = 0;
        if (!A.IsNull()) {
            // LENGTH counts UTF-16 code units of a wide text and 8-bit characters otherwise. A
            // NULL argument gives 0, not NULL.
            if (IsWideText(A)) N = static_cast<std::int32_t>(A.GetAsWideString().size());
            else N = static_cast<std::int32_t>(A.GetAsString().size());
        }
        SetInteger(Value, N);
        return Value;
    }
    case eoPos: {
        // POSITION (a IN b): compared as wide texts when b is one, otherwise as 8-bit texts.
        const TKVRVariant& B = Children.at(1)->Evaluate();
        // The width is chosen from b alone, and a is read in that width. b is evaluated before a.
        const bool Wide = IsWideText(B);
        std::int32_t At;
        if (Wide) {
            // A NULL on either side reads as the empty text. So POSITION(NULL IN 'abc') has an
            // empty needle and gives 0, and a NULL b gives 0 as well.
            const std::u16string Haystack = B.IsNull() ? std::u16string() : B.GetAsWideString();
            const TKVRVariant& A = Children[0]->Evaluate();
            At = FindText(A.IsNull() ? std::u16string() : A.GetAsWideString(), Haystack);
        } else {
            const std::string Haystack = B.IsNull() ? std::string() : B.GetAsString();
            const TKVRVariant& A = Children[0]->Evaluate();
            At = FindText(A.IsNull() ? std::string() : A.GetAsString(), Haystack);
        }
        SetInteger(Value, At);
        return Value;
    }
    case eoUpper: case eoLower: case eoTrim: case eoLTrim: case eoRTrim: case eoSubstring: break;
    default: RaiseUnknownOperator(errStringFunctionUnknownOperator, Operator);
    }
    // UPPER, LOWER, the three trims and SUBSTRING share this path, and the result keeps the first
    // argument's width.
    const TKVRVariant& A = Children.at(0)->Evaluate();
    const bool Wide = IsWideText(A);
    if (A.IsNull()) {
        SetNullOf(Value, Wide ? stWideString : stString);
        return Value;
    }
    // A Count of -1 marks that no count was given. Only SUBSTRING reads Start and Count.
    std::int64_t Start = 1, Count = -1;
    if (Operator == eoSubstring) {
        const TKVRVariant& S = Children.at(1)->Evaluate();
        // A NULL start or a NULL count makes the whole result NULL, in the first argument's width.
        if (S.IsNull()) {
            SetNullOf(Value, Wide ? stWideString : stString);
            return Value;
        }
        Start = S.GetAsLargeInt();
        if (Children.size() > 2) {
            const TKVRVariant& N = Children[2]->Evaluate();
            if (N.IsNull()) {
                SetNullOf(Value, Wide ? stWideString : stString);
                return Value;
            }
            Count = N.GetAsLargeInt();
        }
    }
    if (Wide) {
        std::u16string S = A.GetAsWideString();
        switch (Operator) {
        case eoUpper: S = UpperCaseWide(S); break;
        case eoLower: S = LowerCaseWide(S); break;
        case eoTrim: S = TrimText(S, true, true); break;
        case eoLTrim: S = TrimText(S, true, false); break;
        case eoRTrim: S = TrimText(S, false, true); break;
        // Without a count, the rest from Start is taken, because Count becomes the text's size. An
        // explicit negative count reaches CopyText and gives the empty text. SUBSTRING('abcdef'
        // FROM 3) gives "cdef", and FROM 3 FOR -1 gives "".
        default: S = CopyText(S, Start, Count < 0 && Children.size() < 3 ? static_cast<std::int64_t>(S.size()) : Count);
        }
        SetWideText(Value, S);
    } else {
        std::string S = A.GetAsString();
        switch (Operator) {
        // 8-bit case mapping goes through the platform helpers; the wide branch above uses
        // UpperCaseWide and LowerCaseWide.
        case eoUpper: S = platform::UpperCaseA(S); break;
        case eoLower: S = platform::LowerCaseA(S); break;
        case eoTrim: S = TrimText(S, true, true); break;
        case eoLTrim: S = TrimText(S, true, false); break;
        case eoRTrim: S = TrimText(S, false, true); break;
        default: S = CopyText(S, Start, Count < 0 && Children.size() < 3 ? static_cast<std::int64_t>(S.size()) : Count);
        }
        SetText(Value, S);
    }
    return Value;
}

void TKVRExprNodeStringFunction::Prepare() {
    TKVRExprNode::Prepare();
    FCasts.Failed = false;  // a new binding may tell the operands' types
    // For CONCAT, the types are met at prepare so the casts are in place before the first row. A
    // failure here is left for a later try.
    if (Operator == eoConcat) TryWrap();
}

// Until the operands' types meet, evaluation adds them as they come.
void TKVRExprNodeStringFunction::TryWrap() noexcept { TryOnce(FCasts, [this] { WrapOperands(); }); }

void TKVRExprNodeStringFunction::WrapOperands() {
    // This is called both through TryWrap and directly from GetDataSize. When called directly,
    // types that do not meet raise instead of being remembered.
    if (FCasts.Done) return;
    WrapInCasts(*this, AllChildren(*this), GetDataType());
    FCasts.Done = true;
}

TKVRDataType TKVRExprNodeStringFunction::GetDataType() {
    switch (Operator) {
    // The type is met again on each call from the children's current types.
    case eoConcat: return MeetTypes(*this, AllChildren(*this));
    case eoLength: case eoPos: return dtInteger;
    // The result has the first argument's type, with a memo read as text.
    default: return TextResultType(Children.at(0)->GetDataType());
    }
}

std::int32_t TKVRExprNodeStringFunction::GetDataSize() {
    switch (Operator) {
    case eoConcat:
        // The size is taken after wrapping, so the base node sees operands of the met type.
        WrapOperands();
        return TKVRExprNode::GetDataSize();
    case eoLength: case eoPos: return 0;
    case eoSubstring: {
        const std::int32_t Size = Children.at(0)->GetDataSize();
        // A non-zero operand size is used as is, and so is 0 when the result is not a string type.
        if (Size != 0 || !IsStringDataType(GetDataType())) return Size;
        // Otherwise a constant count gives the size: SUBSTRING(x FROM 1 FOR 10) of an operand
        // sized 0 sizes as 10. Without a count, or with a row-dependent count, the size is 4096.
        return Children.size() > 2 ? SizeOf(Children[2].get(), DefaultCastLength) : DefaultCastLength;
    }
    default: return Children.at(0)->GetDataSize();
    }
}

std::string TKVRExprNodeStringFunction::Dump() const {
    switch (Operator) {
    case eoLength: return DumpChildren("LENGTH");
    case eoPos: return DumpChildren("POSITION");
    case eoSubstring: return DumpChildren("SUBSTRING");
    default: return TKVRExprNode::Dump();
    }
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeStringFunction::CloneNode() const {
    auto Copy = std::make_unique<TKVRExprNodeStringFunction>(Operator, CaseInsensitive, PartialCompare);
    // Done is copied, so the copy keeps whether its operands were already wrapped.
    Copy->FCasts.Done = FCasts.Done;
    return CloneInto(std::move(Copy));
}

// ---- date and time functions ------------------------------------------------------------------------------------

TKVRExprNodeDateFunction::~TKVRExprNodeDateFunction() = default;

TKVRVariant& TKVRExprNodeDateFunction::Evaluate() {
    switch (Operator) {
    case eoSysDate: case eoCurrentDate: case eoCurrentTime: {
        // The clock is read once, so each date and time value comes from a single reading.
        const double Now = platform::LocalNow();
        const TKVRStorageType T = Operator == eoSysDate ? stDateTime : Operator == eoCurrentDate ? stDate : stTime;
        Retype(Value, T);
        if (T == stDateTime) Value.SetAsDateTime(Now);
        else if (T == stDate) Value.SetAsDate(Now);
        else Value.SetAsTime(Now);
        break;
    }
    case eoToDate: {
        const TKVRVariant& S = Children.at(0)->Evaluate();
        if (S.IsNull()) {
            SetNullOf(Value, stDateTime);
            break;
        }
        const double D = Formater->TextToDateTime(S.GetAsString());
        // Whole days 0: a time; no time of day: a date.
        const double Days = std::trunc(D);
        // The whole-day part of the parsed value picks its type. For example, 0.5 becomes a time,
        // 45000.0 a date, and 45000.25 a date-time.
        const TKVRStorageType T = Days == 0 ? stTime : D == Days ? stDate : stDateTime;
        Value.Clear(T);
        if (T == stTime) Value.SetAsTime(D);
        else if (T == stDate) Value.SetAsDate(D);
        else Value.SetAsDateTime(D);
        break;
    }
    case eoToString: {
        const TKVRVariant& V = Children.at(0)->Evaluate();
        if (V.IsNull()) {
            SetNullOf(Value, stString);
            break;
        }
        // A time of day has no date to become a date-time on: it is written on day 0.
        SetText(Value, Formater->DateTimeToText(V.GetStorageType() == stTime ? V.GetAsTime() : V.GetAsDateTime()));
        break;
    }
    case eoExtract: {
        const TKVRVariant& V = Children.at(0)->Evaluate();
        if (V.IsNull()) {
            // A NULL argument gives a WORD NULL, matching GetDataType.
            SetNullOf(Value, stWord);
            break;
        }
        // Parts is filled with year, month and day, or with hour, minute and second, in that
        // order.
        int Parts[3] = {0, 0, 0};
        // A time of day has no date to take a part of.
        if (DatePart <= dpDay && V.GetStorageType() == stTime) RaiseCastFailed(stTime, stDate);
        // YEAR, MONTH and DAY read the value as a date; HOUR through SECOND read it as a time.
        const double Moment = DatePart <= dpDay ? V.GetAsDate() : V.GetAsTime();
        // A day number outside the calendar (a negated date, an integer cast to a date) has no year.
        try {
            if (DatePart <= dpDay) {
                host::DecodeDate(Moment, Parts[0], Parts[1], Parts[2]);
            } else {
                int Ms = 0;
                host::DecodeTime(Moment, Parts[0], Parts[1], Parts[2], Ms);
            }
        } catch (const EKVRException&) {
            throw;
        } catch (const host::Exception&) {
            RaiseCastFailed(V.GetStorageType(), stWord);
        }
        // A year outside 1..9999 also raises, so every stored part fits WORD.
        if (DatePart <= dpDay && (Parts[0] < 1 || Parts[0] > 9999)) RaiseCastFailed(V.GetStorageType(), stWord);
        Retype(Value, stWord);
        // With the parts in the order of Names, YEAR through SECOND as 0..5, DatePart % 3 picks
        // the slot. For example, MINUTE (4) reads Parts[1], the minute from DecodeTime.
        Value.SetAsWord(static_cast<std::uint16_t>(Parts[DatePart % 3]));
        break;
    }
    default: RaiseUnknownOperator(errDateFunctionUnknownOperator, Operator);
    }
    return Value;
}

TKVRDataType TKVRExprNodeDateFunction::GetDataType() {
    switch (Operator) {
    case eoSysDate: return dtDateTime;
    case eoCurrentDate: return dtDate;
    case eoCurrentTime: return dtTime;
    case eoToDate: return Formater->GetDataType();
    case eoToString: return dtString;
    case eoExtract: return dtWord;
    default:
        throw EKVRException::Fmt(errDateFunctionTypeUnknown, "Cannot determine expression type", {});
    }
}

std::int32_t TKVRExprNodeDateFunction::GetDataSize() {
    // Only TOSTRING has a text size, the formatter's longest text; every other date function
    // reports 0.
    return Operator == eoToString ? Formater->GetMaxTextLength() : 0;
}

std::string TKVRExprNodeDateFunction::Dump() const {
    switch (Operator) {
    case eoSysDate: return "(SYSDATE)";
    case eoCurrentDate: return "(CURRENT_DATE)";
    case eoCurrentTime: return "(CURRENT_TIME)";
    case eoToDate: return DumpChildren("TODATE '" + FormatText + "'");
    case eoToString: return DumpChildren("TOSTRING '" + FormatText + "'");
    case eoExtract: {
        static constexpr std::string_view Names[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
        // DatePart % 6 keeps the index inside Names.
        return DumpChildren("EXTRACT " + std::string(Names[DatePart % 6]));
    }
    default: return DumpChildren("unknown");
    }
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeDateFunction::CloneNode() const {
    auto Copy = std::make_unique<TKVRExprNodeDateFunction>(Operator, CaseInsensitive, PartialCompare);
    // The formatter is copied, so the copy owns its own; a null formatter stays null.
    if (Formater) Copy->Formater = std::make_unique<TDateFormater>(*Formater);
    Copy->FormatText = FormatText;
    Copy->DatePart = DatePart;
    return CloneInto(std::move(Copy));
}

// ---- CAST -----------------------------------------------------------------------------------------------------------

TKVRExprNodeCast::TKVRExprNodeCast(std::unique_ptr<TKVRExprNode> Operand, TKVRDataType ATargetType,
                                   std::unique_ptr<TKVRExprNode> ALengthNode, bool CaseInsensitive,
                                   bool PartialCompare)
    : TKVRExprNode(eoCast, CaseInsensitive, PartialCompare, std::move(Operand), std::move(ALengthNode)),
      TargetType(ATargetType) {}

TKVRVariant& TKVRExprNodeCast::Evaluate() {
    // A memo's value is its whole text, as a memo field reads.
    TKVRStorageType T = DataTypeToStorageType(TargetType);
    // A memo target evaluates as the matching text type.
    if (T == stMemo) T = stString;
    else if (T == stWideMemo) T = stWideString;
    const TKVRVariant& A = Children.at(0)->Evaluate();
    if (A.IsNull()) {
        // A NULL operand gives a NULL of the target storage without any conversion.
        SetNullOf(Value, T);
        return Value;
    }
    Value.Assign(A, true);
    Value.CastTo(T);
    // Only explicit casts to a text type are cut. Implicit ones from WrapInCasts keep the whole
    // text.
    if (IsStringDataType(TargetType) && !Implicit) {
        std::int64_t Length = DefaultCastLength;
        if (TKVRExprNode* L = LengthNode()) {
            const TKVRVariant& LV = L->Evaluate();
            // A NULL length keeps 4096, and a negative one becomes 0, which gives the empty text.
            // CAST('abcdef' AS CHAR(3)) gives "abc".
            if (!LV.IsNull()) Length = std::max<std::int64_t>(LV.GetAsLargeInt(), 0);
        }
        if (IsWideStringStorageType(T)) {
            const std::u16string S = Value.GetAsWideString();
            // A wide text is cut in UTF-16 code units, an 8-bit text in characters.
            if (static_cast<std::int64_t>(S.size()) > Length) Value.SetAsWideString(S.substr(0, Length));
        } else {
            const std::string S = Value.GetAsString();
            if (static_cast<std::int64_t>(S.size()) > Length) Value.SetAsString(S.substr(0, Length));
        }
    }
    return Value;
}

std::int32_t TKVRExprNodeCast::GetDataSize() {
    // A length node is sized through SizeOf: a constant is clamped to 0..MaxFieldSize, and
    // anything row-dependent gives 4096.
    if (TKVRExprNode* L = LengthNode()) return SizeOf(L, DefaultCastLength);
    // Targets that are not text, and GUID, report size 0.
    if (!IsStringDataType(TargetType) || TargetType == dtGuid) return 0;
    TKVRExprNode& Operand = *Children.at(0);
    // Otherwise the size follows the operand's type: an INTEGER cast to a text without a length
    // sizes as 11.
    return CastTextSize(Operand.GetDataType(), Operand);
}

std::string TKVRExprNodeCast::Dump() const { return DumpChildren("CAST " + std::string(DataTypeName(TargetType))); }

std::unique_ptr<TKVRExprNode> TKVRExprNodeCast::CloneNode() const {
    auto Copy = std::make_unique<TKVRExprNodeCast>(nullptr, TargetType, nullptr, CaseInsensitive, PartialCompare);
    // Implicit is carried over, so a copied implicit cast still keeps the whole text.
    Copy->Implicit = Implicit;
    return CloneInto(std::move(Copy));
}

// ---- CASE and COALESCE ----------------------------------------------------------------------------------------------

std::int32_t TKVRExprNodeCase::WhenCount() const {
    // COALESCE has no WHEN/THEN pairs; every child is a result.
    if (IsCoalesce) return 0;
    // The children past FirstPair(), less the ELSE, come in WHEN/THEN pairs. Five such children
    // with an ELSE give two pairs.
    const std::int32_t Pairs = static_cast<std::int32_t>(Children.size()) - FirstPair() - (HasElse ? 1 : 0);
    return Pairs / 2;
}

void TKVRExprNodeCase::ResultBranches(std::vector<std::size_t>& Out) const {
    Out.clear();
    if (IsCoalesce) {
        for (std::size_t I = 0; I < Children.size(); ++I) Out.push_back(I);
        return;
    }
    for (std::int32_t I = 0; I < WhenCount(); ++I) Out.push_back(static_cast<std::size_t>(FirstPair() + 2 * I + 1));
    if (HasElse) Out.push_back(Children.size() - 1);
}

TKVRVariant& TKVRExprNodeCase::Evaluate() {
    TryWrap();
    TKVRExprNode* Result = nullptr;
    if (IsCoalesce) {
        // COALESCE returns its first non-NULL argument, and the arguments after it are not
        // evaluated.
        for (const auto& C : Children) {
            TKVRVariant& V = C->Evaluate();
            if (!V.IsNull()) {
                Value.Assign(V, true);
                return Value;
            }
        }
        // When every argument is NULL, the result is NULL of FResultStorage, which WrapBranches
        // sets.
        SetNullOf(Value, FResultStorage);
        return Value;
    }
    const std::int32_t N = WhenCount();
    if (HasOperand) {
        // The operand is evaluated once and compared with each WHEN in order. The first equal one
        // wins, and later WHENs are not evaluated.
        const TKVRVariant& Operand = CaseOperand()->Evaluate();
        for (std::int32_t I = 0; I < N && !Result; ++I)
            if (Operand.Compare(When(I)->Evaluate(), false, true, false) == crEqual) Result = Then(I);
    } else {
        for (std::int32_t I = 0; I < N && !Result; ++I) {
            const TKVRVariant& C = When(I)->Evaluate();
            // A condition that is NULL is not true: the next WHEN is tried.
            if (!C.IsNull() && C.GetAsBoolean()) Result = Then(I);
        }
    }
    // With no match the ELSE is taken. Without an ELSE, Result stays null and the value is NULL.
    if (!Result) Result = ElseNode();
    if (Result) {
        const TKVRVariant& V = Result->Evaluate();
        // A NULL from the chosen branch also becomes a NULL of FResultStorage, not of the branch's
        // own type.
        if (!V.IsNull()) {
            Value.Assign(V, true);
            return Value;
        }
    }
    SetNullOf(Value, FResultStorage);
    return Value;
}

void TKVRExprNodeCase::Prepare() {
    TKVRExprNode::Prepare();
    FCasts.Failed = false;  // a new binding may tell the branches' types
    // The branch types are met at prepare, so the casts are in place before the first row.
    TryWrap();
}

// Until the branches' types meet, each branch gives its own value.
void TKVRExprNodeCase::TryWrap() noexcept { TryOnce(FCasts, [this] { WrapBranches(); }); }

void TKVRExprNodeCase::WrapBranches() {
    if (FCasts.Done) return;
    std::vector<std::size_t> Branches;
    ResultBranches(Branches);
    // GetDataType may raise here. When this runs through TryWrap, that failure is remembered in
    // Failed.
    const TKVRDataType T = GetDataType();
    WrapInCasts(*this, Branches, T);
    // A memo result type is stored as its text type, matching the values the branches give.
    FResultStorage = DataTypeToStorageType(TextResultType(T));
    FCasts.Done = true;
}

TKVRDataType TKVRExprNodeCase::GetDataType() {
    std::vector<std::size_t> Branches;
    ResultBranches(Branches);
    // Only the result branches meet; the operand and the WHEN conditions have no say.
    return MeetTypes(*this, Branches);
}

std::int32_t TKVRExprNodeCase::GetDataSize() {
    // This is called directly, so branch types that do not meet raise here.
    WrapBranches();
    std::vector<std::size_t> Branches;
    ResultBranches(Branches);
    std::int32_t Size = 0;
    // The size is the largest of the branch sizes: THEN branches sized 10 and 20 give 20.
    for (std::size_t P : Branches) Size = std::max(Size, Children[P]->GetDataSize());
    return Size;
}

std::string TKVRExprNodeCase::Dump() const {
    return DumpChildren(IsCoalesce ? "COALESCE" : HasOperand ? (HasElse ? "CASE simple else" : "CASE simple")
                                                             : (HasElse ? "CASE else" : "CASE"));
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeCase::CloneNode() const {
    auto Copy = std::make_unique<TKVRExprNodeCase>(Operator, CaseInsensitive, PartialCompare);
    Copy->IsCoalesce = IsCoalesce;
    Copy->HasOperand = HasOperand;
    Copy->HasElse = HasElse;
    // Done and FResultStorage are copied together, so a copy that skips wrapping still knows the
    // type of its NULL result.
    Copy->FCasts.Done = FCasts.Done;
    Copy->FResultStorage = FResultStorage;
    return CloneInto(std::move(Copy));
}

// ---- MIMETOBIN ------------------------------------------------------------------------------------------------------

TKVRVariant& TKVRExprNodeBlob::Evaluate() {
    if (Operator != eoMimeToBin) RaiseUnknownOperator(errSystemFunctionUnknownOperator, Operator);
    // The text is a constant: decoded once.
    if (Value.GetStorageType() == stBlob) return Value;
    const TKVRVariant& Text = Children.at(0)->Evaluate();
    if (Text.IsNull()) {
        // A NULL text also clears Value as a BLOB, so the check above returns that result on later
        // calls as well.
        Value.Clear(stBlob);
        return Value;
    }
    const std::string Bytes = TStringFormat_MIME64().DecodeText(Text.GetAsString());
    Value.Clear(stBlob);
    // An empty decoding leaves the cleared BLOB; otherwise the decoded bytes are stored.
    if (!Bytes.empty()) Value.SetData(Bytes.data(), static_cast<std::int32_t>(Bytes.size()), stBlob, true);
    return Value;
}

std::string TKVRExprNodeBlob::Dump() const { return DumpChildren("MIMETOBIN"); }

std::unique_ptr<TKVRExprNode> TKVRExprNodeBlob::CloneNode() const {
    return CloneInto(std::make_unique<TKVRExprNodeBlob>(Operator, CaseInsensitive, PartialCompare));
}

// ---- LASTAUTOINC and ROWNUM ---------------------------------------------------------------------------------------

TKVRExprNodeSystem::~TKVRExprNodeSystem() = default;

void TKVRExprNodeSystem::OpenTable(const std::string& DatabaseName, const std::string& SessionName) {
    IKVRLastAutoincProvider* Provider = GetLastAutoincProvider();
    // LASTAUTOINC cannot open a table until a provider is registered.
    if (!Provider)
        throw EKVRException(errNoTableComponent, "LASTAUTOINC needs the table component, which is not registered");
    // InMemory is passed as a bool, and any non-zero value counts as true.
    Table = Provider->Open(DatabaseName, SessionName, TableName, InMemory != 0, FieldName);
    // The field type comes from the opened table, and GetDataType reports it for LASTAUTOINC.
    FieldDataType = Table->GetFieldDataType();
    // The names are kept so that a node without a table, such as a copy, can open one on its first
    // evaluation.
    FDatabaseName = DatabaseName;
    FSessionName = SessionName;
}

TKVRVariant& TKVRExprNodeSystem::Evaluate() {
    switch (Operator) {
    case eoRowNum:
        // The check comes before the increment, so ROWNUM never wraps. Each call returns one more
        // than the last, and the call after INT32_MAX raises.
        if (RowCount == INT32_MAX) RaiseCastFailed(stLargeInt, stInteger);
        SetInteger(Value, ++RowCount);
        break;
    case eoLastAutoInc:
        // The table is opened lazily, with the names stored by the last OpenTable or copied into a
        // clone.
        if (!Table) OpenTable(FDatabaseName, FSessionName);
        Retype(Value, stLargeInt);
        // The last autoinc value is read from the table anew on each evaluation.
        Value.SetAsLargeInt(Table->GetLastAutoincValue());
        break;
    default: RaiseUnknownOperator(errSystemFunctionUnknownOperator, Operator);
    }
    return Value;
}

TKVRDataType TKVRExprNodeSystem::GetDataType() { return Operator == eoRowNum ? dtInteger : FieldDataType; }

std::string TKVRExprNodeSystem::Dump() const {
    if (Operator == eoRowNum) return "(ROWNUM)";
    // MEMORY is written between the table and field names only when InMemory is non-zero.
    return "(LASTAUTOINC " + TableName + (InMemory ? " MEMORY " : " ") + FieldName + ")";
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeSystem::CloneNode() const {
    // The names, flags and field type are copied, but the opened table is not.
    auto Copy = std::make_unique<TKVRExprNodeSystem>(Operator, CaseInsensitive, PartialCompare);
    Copy->TableName = TableName;
    Copy->FieldName = FieldName;
    Copy->InMemory = InMemory;
    Copy->FieldDataType = FieldDataType;
    Copy->FDatabaseName = FDatabaseName;
    Copy->FSessionName = FSessionName;
    // The copy opens the table itself when it is first evaluated.
    return CloneInto(std::move(Copy));
}
