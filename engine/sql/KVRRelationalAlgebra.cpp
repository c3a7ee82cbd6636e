#include "engine/sql/KVRRelationalAlgebra.h"

#include "engine/sql/KVRExpressions.h"

TKVRAO::TKVRAO() = default;
TKVRAO::~TKVRAO() = default;

void TKVRAO::AddCondition(std::unique_ptr<TKVRExpression> Condition) {
    if (!Condition) return;
    if (Where) Where->AndWith(*Condition);
    else Where = std::move(Condition);
}
