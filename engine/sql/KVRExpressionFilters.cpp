// Expressions without statements: dataset filters, Locate keys, field conditions and default values, and
// the index range conditions a filter's comparisons give the scan planner.

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"

namespace {

[[noreturn]] void RaiseNotAnIndexCondition() {
    throw EKVRException(errNotAnIndexCondition, "Expression node cannot give an index condition");
}

}  // namespace

bool TKVRExprNode::CanUseIndexColumn(std::int32_t, TKVRScanOperator, std::int32_t, const IKVRScanIndexDefs&,
                                     std::int32_t) {
    return false;
}
void TKVRExprNode::AddScanCondition(TKVRScanSearchConditionArray&, const IKVRScanIndexDefs&, std::int32_t,
                                    IKVRScanExpression*) {
    RaiseNotAnIndexCondition();
}
void TKVRExprNode::AddScanConditionColumn(TKVRScanSearchCondition&, const IKVRScanIndexDefs&, IKVRScanExpression*) {
    RaiseNotAnIndexCondition();
}

bool TKVRExprNodeComparison::CanUseIndexColumn(std::int32_t, TKVRScanOperator, std::int32_t,
                                               const IKVRScanIndexDefs&, std::int32_t) {
    return false;
}
void TKVRExprNodeComparison::AddScanCondition(TKVRScanSearchConditionArray&, const IKVRScanIndexDefs&, std::int32_t,
                                              IKVRScanExpression*) {
    RaiseNotAnIndexCondition();
}
void TKVRExprNodeComparison::AddScanConditionColumn(TKVRScanSearchCondition&, const IKVRScanIndexDefs&,
                                                    IKVRScanExpression*) {
    RaiseNotAnIndexCondition();
}
bool TKVRExprNodeBoolean::CanUseIndexColumn(std::int32_t, TKVRScanOperator, std::int32_t, const IKVRScanIndexDefs&,
                                            std::int32_t) {
    return false;
}
void TKVRExprNodeBoolean::AddScanCondition(TKVRScanSearchConditionArray&, const IKVRScanIndexDefs&, std::int32_t,
                                           IKVRScanExpression*) {
    RaiseNotAnIndexCondition();
}
void TKVRExprNodeBoolean::AddScanConditionColumn(TKVRScanSearchCondition&, const IKVRScanIndexDefs&,
                                                 IKVRScanExpression*) {
    RaiseNotAnIndexCondition();
}

void TKVRExpression::ParseFilter(TKVRCursor*, std::string_view, bool, bool) { RaiseNotAnIndexCondition(); }
void TKVRExpression::PrepareLocate(TKVRCursor*, std::string_view, const host::TVariant&, bool, bool) {
    RaiseNotAnIndexCondition();
}
void TKVRExpression::PrepareFieldCondition(TKVRCursor*, std::string_view, const TKVRVariant&, TKVRExprOperator) {
    RaiseNotAnIndexCondition();
}
bool TKVRExpression::TryParse(std::string_view) { return false; }
bool TKVRExpression::IsExpressionDefault(const TKVRVariant&) { return false; }
void TKVRExpression::AddScanConditions(const IKVRScanIndexDefs&, TKVRScanSearchConditionArray&, std::int32_t) {}
bool TKVRExpression::ExtendScanCondition(TKVRScanSearchCondition&, const IKVRScanIndexDefs&) { return false; }
void TKVRExpression::RemoveConditionNodes(TKVRScanSearchConditionArray&, std::int32_t, std::int32_t,
                                          TKVRConditionNodes&) {}
void TKVRExpression::AddConditionNode(TKVRExprNode*) {}
