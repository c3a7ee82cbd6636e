#pragma once
// The parsed form of SELECT statements, as far as the expression engine reaches it: the select-list items
// that field references resolve their aliases against, and the field lists that join keys are collected in.

#include <memory>
#include <string>
#include <vector>

class TKVRExpression;

// One item of a select list, a GROUP BY list or a join key list.
struct TKVRSelectListItem {
    std::string TableName;     // the table qualifier as written, or empty
    bool AllFields = false;    // "*" or "table.*"
    std::string FieldName;     // the field of a plain field item
    bool IsExpression = false; // computed by an expression, not a plain column
    bool Duplicate = false;    // a plain field selected twice, and so kept as an expression
    std::string Alias;         // or empty
};

// A list of select-list items; Add appends a copy.
class TKVRFields {
public:
    void Add(const TKVRSelectListItem& Item) { FItems.push_back(Item); }
    // Appends a plain field item.
    void AddField(std::string TableName, std::string FieldName) {
        TKVRSelectListItem Item;
        Item.TableName = std::move(TableName);
        Item.FieldName = std::move(FieldName);
        FItems.push_back(std::move(Item));
    }
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    const TKVRSelectListItem& operator[](std::int32_t I) const { return FItems[static_cast<std::size_t>(I)]; }
    TKVRSelectListItem& operator[](std::int32_t I) { return FItems[static_cast<std::size_t>(I)]; }
    void Clear() { FItems.clear(); }

private:
    std::vector<TKVRSelectListItem> FItems;
};
