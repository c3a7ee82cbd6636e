#pragma once
// Helpers of the planner tests: a SELECT statement planned but not opened (opening materialises the inputs
// and frees them, so a tree is looked at before), and the tree's shape as text, one operator a line, each
// input indented two spaces under its operator, left before right:
//   Table <name> [as <alias>]      a base table
//   Project                        a projection (a computed select list, or the read-only copy)
//   Join <cross|inner|left|right|full> [keys <q.f>=<q.f>,...] [residue <condition>]
//   <Union|Intersect|Except>       a set operation
//   Group [by <link names>]        a grouping
//   Top                            a TOP window
// then, when set, " where <condition>", " order <fields> [desc <fields>]", " top <first row>,<count>" and
// " distinct". A condition is its expression's tree dump; a join key is the base table and field its link
// reads, followed down the input links.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRMergeOperators.h"
#include "engine/sql/KVRRelationalAlgebra.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/sql/KVRTableOperators.h"

namespace plantest {

inline std::string JoinList(const std::vector<std::string>& Items, const char* Separator) {
    std::string S;
    for (const std::string& I : Items) S += (S.empty() ? "" : Separator) + I;
    return S;
}

// Link LinkNo of AO as "<table>.<field>": the links followed down their inputs to the base table whose field
// the value is (a join renames a clashing link x to x_1, the table keeps x); the link's own name when the
// value is not read from a base table.
inline std::string QualifiedLink(const TKVRAO& AO, std::int32_t LinkNo) {
    const TKVRAO* At = &AO;
    std::int32_t No = LinkNo;
    while (!At->IsBaseTable) {
        const TKVRFieldLink& L = At->FieldLinks[static_cast<std::size_t>(No)];
        if (!L.SourceAO) return AO.GetFieldName(LinkNo);
        At = L.SourceAO;
        No = L.SourceFieldNo;
    }
    return (At->Alias.empty() ? At->TableName : At->Alias) + "." + At->GetFieldName(No);
}

inline std::string OperatorHead(const TKVRAO& AO) {
    if (AO.IsBaseTable) return "Table " + AO.TableName + (AO.Alias.empty() ? "" : " as " + AO.Alias);
    if (dynamic_cast<const TKVRAOTableExpr*>(&AO)) return "Project";
    if (dynamic_cast<const TKVRAOSQLTopRowCount*>(&AO)) return "Top";
    if (const auto* G = dynamic_cast<const TKVRAOGroupBy*>(&AO))
        return G->GroupFieldNames.empty() ? "Group" : "Group by " + G->GroupFieldNames;
    if (const auto* U = dynamic_cast<const TKVRAOUnion*>(&AO))
        return U->SetOperation == sopIntersect ? "Intersect" : U->SetOperation == sopExcept ? "Except" : "Union";
    if (const auto* J = dynamic_cast<const TKVRAOJoin*>(&AO)) {
        static const char* const Kinds[] = {"cross", "inner", "left", "right", "full"};
        std::string S = std::string("Join ") + Kinds[J->JoinKind];
        std::vector<std::string> Keys;
        for (std::size_t I = 0; I < J->LeftKeys.size() && I < J->RightKeys.size(); ++I)
            Keys.push_back(QualifiedLink(AO, J->LeftKeys[I]) + "=" + QualifiedLink(AO, J->RightKeys[I]));
        if (!Keys.empty()) S += " keys " + JoinList(Keys, ",");
        if (J->Residue) S += " residue " + J->Residue->DumpTree();
        return S;
    }
    return "AO";
}

inline void DumpOperator(const TKVRAO& AO, const std::string& Indent, std::string& Out) {
    std::string Line = Indent + OperatorHead(AO);
    if (AO.Where && !AO.Where->IsEmpty()) Line += " where " + AO.Where->DumpTree();
    if (!AO.OrderBy.Empty()) {
        Line += " order " + JoinList(AO.OrderBy.Fields, ";");
        std::vector<std::string> Descending;
        for (std::size_t I = 0; I < AO.OrderBy.Fields.size(); ++I)
            if (I < AO.OrderBy.Directions.size() && AO.OrderBy.Directions[I] == "DESC")
                Descending.push_back(AO.OrderBy.Fields[I]);
        if (!Descending.empty()) Line += " desc " + JoinList(Descending, ";");
    }
    if (AO.TopRowCount >= 0) Line += " top " + std::to_string(AO.TopFirstRow) + "," + std::to_string(AO.TopRowCount);
    if (AO.Distinct) Line += " distinct";
    Out += Line + "\n";
    for (const TKVRAO* In : {AO.Left.get(), AO.Right.get()})
        if (In) DumpOperator(*In, Indent + "  ", Out);
}

// The tree below Root as described at the top.
inline std::string DumpPlan(const TKVRAO& Root) {
    std::string Out;
    DumpOperator(Root, "", Out);
    return Out;
}

// A SELECT statement parsed from Text and planned (BuildOperatorTree, conditions that cannot be placed
// raising), its tree not opened. The tree goes before the statement, whose tables and lexer it reads.
class TPlannedStatement {
public:
    TPlannedStatement(IKVRQuery& Query, const std::string& Text, bool RequestLive) {
        FLexer = std::make_unique<TKVRLexer>(Text, true, nullptr);
        EXPECT_TRUE(FLexer->GetNextCommand());
        FStatement = CreateStatement<TKVRSQLUnion>(*FLexer, &Query);
        FRoot = FStatement->BuildOperatorTree(&Query, RequestLive, nullptr, nullptr, false);
    }
    TKVRAO& Root() { return *FRoot; }
    std::string Dump() const { return DumpPlan(*FRoot); }

private:
    std::unique_ptr<TKVRLexer> FLexer;
    std::unique_ptr<TKVRSQLUnion> FStatement;
    std::unique_ptr<TKVRAO> FRoot;
};

}  // namespace plantest
