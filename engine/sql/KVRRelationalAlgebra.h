#pragma once
// Relational operators: a query runs as a tree of them, each with at most two inputs and a list of output
// columns (field links). This unit holds the operator base as the expression engine reaches it: finding a
// column among an operator's links, reading a link's current value, attaching a condition, and the shape
// of the tree that conditions are pushed down through. The operator classes (base table, join, union,
// grouping, projection) derive from it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRVariant.h"

class TKVRExpression;

// One output column of an operator.
struct TKVRFieldLink {
    std::string Name;          // unique within the operator
    std::string DisplayName;   // the alias shown to the user, or empty
    TKVRDataType DataType = dtUnknown;
    std::int32_t Precision = 0;
    std::int32_t Size = 0;     // the memory data size of the column's values
    bool Hidden = false;       // carried but not shown
};

class TKVRAO {
public:
    TKVRAO();
    virtual ~TKVRAO();
    TKVRAO(const TKVRAO&) = delete;
    TKVRAO& operator=(const TKVRAO&) = delete;

    // The number of links that answer to Name (qualified by TableName when it is not empty), their numbers
    // appended to Result when given. Unhide makes found hidden links visible unless NoUnhide; SkipHidden
    // leaves hidden links out.
    virtual std::int32_t FindField(std::string_view Name, std::string_view TableName, bool Unhide,
                                   std::vector<std::int32_t>* Result, bool NoUnhide, bool SkipHidden) = 0;
    // The current value of link LinkNo (NULL first; a row padded with NULLs by an outer join stays NULL).
    virtual void GetFieldValue(TKVRVariant& Value, std::int32_t LinkNo, bool IncludeHidden) = 0;
    // True for a LEFT, RIGHT or FULL join: conditions are not pushed below it.
    virtual bool IsOuterJoin() const { return false; }
    // True for the grouping operator: the one place aggregates are resolved.
    virtual bool IsGroupBy() const { return false; }

    // ANDs Condition into Where (or makes it Where); Condition is consumed.
    void AddCondition(std::unique_ptr<TKVRExpression> Condition);

    std::string TableName;   // the names the operator answers to in qualified column references
    std::string Alias;
    std::vector<TKVRFieldLink> FieldLinks;
    std::unique_ptr<TKVRExpression> Where;  // the condition attached to the operator, or nil
    std::unique_ptr<TKVRAO> Left;           // the inputs, owned
    std::unique_ptr<TKVRAO> Right;
};
