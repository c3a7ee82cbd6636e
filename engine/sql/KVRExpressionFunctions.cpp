// The built-in functions: numeric, string, date/time, CAST, CASE / COALESCE, MIMETOBIN, LASTAUTOINC and
// ROWNUM nodes.

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"

void TKVRExprNodeArithmetic::EvaluateFunction() { throw EKVRException(errArithmeticUnknownOperator, "x"); }
TKVRDataType TKVRExprNodeArithmetic::GetDataType() { return TKVRExprNode::GetDataType(); }
std::int32_t TKVRExprNodeArithmetic::GetDataSize() { return TKVRExprNode::GetDataSize(); }
TKVRVariant& TKVRExprNodeStringFunction::Evaluate() { EvaluateConcat(); return Value; }
void TKVRExprNodeStringFunction::Prepare() { TKVRExprNode::Prepare(); }
TKVRDataType TKVRExprNodeStringFunction::GetDataType() { return TKVRExprNode::GetDataType(); }
std::int32_t TKVRExprNodeStringFunction::GetDataSize() { return TKVRExprNode::GetDataSize(); }
std::unique_ptr<TKVRExprNode> TKVRExprNodeStringFunction::CloneNode() const {
    return CloneInto(std::make_unique<TKVRExprNodeStringFunction>(Operator, CaseInsensitive, PartialCompare));
}
