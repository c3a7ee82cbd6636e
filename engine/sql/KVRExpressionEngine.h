#pragma once
// The SQL library's expressions as the storage layer reaches them without including it: the cursor
// expression factory (dataset filters, Locate keys, field conditions) and the factory of field defaults
// that are expressions, and the table opener of LASTAUTOINC over the table component. Storage holds only the registries (KVRCursor.h, KVRBase.h); the program, or a
// test, registers the expression engine once at start-up.

#include <memory>

#include "engine/foundation/KVRVariant.h"

class TKVRExpression;

// Registers the cursor expression factory, the default-expression factory and LASTAUTOINC's table opener.
// Idempotent and safe to call
// from any thread; what it registers lives until the process ends.
void RegisterExpressionEngine();

// The parsed expression of a field default that is an expression (see TKVRExpression::IsExpressionDefault),
// evaluated once already; nullptr for a literal default. Never raises: a default that fails to parse or to
// evaluate is a literal.
std::unique_ptr<TKVRExpression> ParseExpressionDefault(const TKVRVariant& DefaultValue);
