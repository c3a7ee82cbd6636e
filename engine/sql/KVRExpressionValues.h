#pragma once
// Small helpers the expression units share for setting a node's result value in place: a value keeps its
// own buffer between rows unless its type changes or it borrows another value's bytes.

#include <string>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/sql/KVRExpressions.h"

namespace kvrexpr {

// Makes V an owned value of type T (NULL when it has to be made afresh).
inline void Retype(TKVRVariant& V, TKVRStorageType T) {
    if (V.GetStorageType() != T || V.IsBorrowed()) V.Clear(T);
}

// V := NULL of type T.
inline void SetNullOf(TKVRVariant& V, TKVRStorageType T) {
    if (V.GetStorageType() == T && !V.IsBorrowed()) V.SetNull();
    else V.Clear(T);
}

inline void SetLogical(TKVRVariant& V, bool B) {
    Retype(V, stLogical);
    V.SetAsBoolean(B);
}

[[noreturn]] inline void RaiseUnknownOperator(std::int32_t Code, TKVRExprOperator Op) {
    throw EKVRException::Fmt(Code, "Unknown operator: '%s'", {std::string(ExprOperatorToText(Op))});
}

}  // namespace kvrexpr
