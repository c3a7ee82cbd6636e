// The SELECT and definition statement parsers on arbitrary SQL text, never run. The text is split by the lexer with a few
// bound parameters; each command is dispatched as the processor does (ReadStatementKind) and a query is
// parsed as a query expression, dumped and checked for trailing tokens, and its first SELECT block is
// parsed again on its own. Sub-queries go through the registered statement engine. Every command is
// parsed once over an in-memory query and once over a query of no database, each time twice: the parser
// keeps no state between parses, so both parses must give the same dump or the same error. A parse either
// raises an engine error or gives a well-formed tree; anything else stops the fuzzer. After every input a
// statement exactly as deep as the parser allows must still parse, and one level deeper must not: no parse,
// failed or not, leaves a nesting level entered or leaves one twice.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRQueryInterfaces.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRLexer.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLDDL.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/sql/KVRSQLTransactions.h"

namespace {

void Check(bool Holds) {
    if (!Holds) __builtin_trap();
}

// A query bound to no database component; in memory or not.
class TDetachedQuery final : public IKVRQuery {
public:
    explicit TDetachedQuery(bool InMemory) : FInMemory(InMemory) {}
    std::string QueryDatabaseName() const override { return FInMemory ? "MEMORY" : ""; }
    std::string QuerySessionName() const override { return std::string(); }
    bool QueryInMemory() const override { return FInMemory; }
    TKVRDatabase* QueryDatabase() const override { return nullptr; }
    host::TComponent* QueryOwner() const override { return nullptr; }

private:
    bool FInMemory;
};

// What one parse of a command gave: its dump or the error it raised, and where the token cursor stopped.
struct TOutcome {
    bool Raised = false;
    std::int32_t Code = 0;
    std::string Text;
    std::int32_t TokenNo = 0;
    bool operator==(const TOutcome&) const = default;
};

template <class F>
TOutcome Attempt(TKVRLexer& Lexer, F Parse) {
    TOutcome O;
    try {
        O.Text = Parse();
    } catch (const EKVRException& E) {
        O.Raised = true;
        O.Code = E.NativeError();
        O.Text = E.what();
    }
    O.TokenNo = Lexer.GetCurrentTokenNo();
    return O;
}

// A table reference and everything it holds is well formed for its kind.
void CheckReference(const TKVRTableReference& Top, bool InMemoryQuery, std::vector<const TKVRSQLUnion*>& Subqueries) {
    std::vector<const TKVRTableReference*> Pending{&Top};
    while (!Pending.empty()) {
        const TKVRTableReference& R = *Pending.back();
        Pending.pop_back();
        switch (R.Kind) {
        case rkTable:
            Check(!R.Left && !R.Right && !R.Subquery && !R.On && R.Using.empty());
            Check(R.InMemory || !InMemoryQuery);
            break;
        case rkSubquery:
            Check(R.Subquery && !R.Left && !R.Right && !R.On && R.Using.empty());
            Subqueries.push_back(R.Subquery.get());
            break;
        case rkJoin:
            Check(R.Left && R.Right && !R.Subquery && R.JoinKind <= jkFull);
            Check(!(R.On && !R.Using.empty()));
            Pending.push_back(R.Left.get());
            Pending.push_back(R.Right.get());
            break;
        default:
            Check(false);
        }
        Check(!R.Database);
    }
}

void CheckItems(const TKVRFields& Fields, bool MayHoldExpressions) {
    for (std::int32_t I = 0; I < Fields.Count(); ++I) {
        const TKVRSelectListItem& It = Fields[I];
        Check(It.IsExpression == static_cast<bool>(It.Expression));
        Check(MayHoldExpressions || !It.IsExpression);
        Check(!It.Duplicate || (It.IsExpression && !It.Alias.empty()));
        Check(!It.AllFields || !It.IsExpression);
    }
}

// A parsed statement, its sub-trees and its derived tables are well formed.
void CheckStatement(const TKVRSQLUnion& Top, bool InMemoryQuery) {
    std::vector<const TKVRSQLUnion*> Statements{&Top};
    while (!Statements.empty()) {
        const TKVRSQLUnion& U = *Statements.back();
        Statements.pop_back();
        Check(U.RootNode != nullptr);
        Check(!U.Root && !U.ExecQuery);
        if (U.RootNode->Kind == qkSelect) {
            Check(U.IntoTableName == U.RootNode->Select->IntoTableName);
            Check(U.IntoDatabaseName == U.RootNode->Select->IntoDatabaseName);
        } else {
            Check(!U.RootNode->HasInto() && U.IntoTableName.empty());
        }
        std::vector<const TKVRQueryExprNode*> Nodes{U.RootNode.get()};
        while (!Nodes.empty()) {
            const TKVRQueryExprNode& N = *Nodes.back();
            Nodes.pop_back();
            if (N.Kind != qkSelect) {
                Check(N.Kind <= qkIntersect && N.Left && N.Right && !N.Select);
                Check(N.ByColumns.empty() || N.Corresponding);
                Nodes.push_back(N.Left.get());
                Nodes.push_back(N.Right.get());
                continue;
            }
            Check(N.Select && !N.Left && !N.Right && N.ByColumns.empty());
            const TKVRSQLSelect& S = *N.Select;
            Check(S.TopRowCount >= -1);
            Check(S.TopFirstRow == -1 || S.TopFirstRow >= 1);
            Check(S.SelectAll ? S.SelectList.Count() == 0 : S.SelectList.Count() > 0);
            Check(!S.FromList.empty());
            Check(S.IntoDatabaseName.empty() || !S.IntoTableName.empty());
            Check(!S.IntoImmediate || S.InMemoryTarget());
            CheckItems(S.SelectList, true);
            CheckItems(S.GroupBy, false);
            for (const auto& R : S.FromList) {
                Check(R != nullptr);
                CheckReference(*R, InMemoryQuery, Statements);
            }
        }
    }
}

// A table definition statement's parsed records on one line. Every column names a known type and a size of
// 0 or more (MODIFY too writes the whole type), and every index asked for names at least one column and is
// not both unique and primary.
std::string DefinitionDump(const TKVRDDLTableManipulation& S) {
    std::string Dump = S.DatabaseName + "." + S.TableName + " (";
    for (std::int32_t I = 0; I < S.FieldDefs.GetCount(); ++I) {
        const TSQLFieldDef& D = S.FieldDefs.GetItem(I);
        Check(D.DataTypeGiven && D.DataType != dtUnknown && D.Size >= 0);
        Dump += D.Name + " " + std::to_string(int(D.DataType)) + "(" + std::to_string(D.Size) + ")";
        if (D.DefaultGiven) Dump += " default";
    }
    for (const TKVRIndexSpecification& Spec : S.IndexSpecs) {
        Check(!Spec.Fields.empty() && !(Spec.Unique && Spec.Primary));
        Dump += " " + TKVRDDLTableManipulation::IndexNameOf(Spec);
    }
    return Dump + ")";
}

// What the processor's path gave beyond the outcome: the statement's own tree, when it parsed.
struct TQueryShape {
    bool Parsed = false;
    bool SingleBlock = false;  // the root is a block, with no ORDER BY of the statement's own after it
    std::string BlockDump;
    std::int32_t TokenNo = 0;  // after the statement, before the trailing check
};

// The processor's path for the current command: dispatch, parse, dump, trailing check.
std::string ParseCommand(TKVRLexer& Lexer, IKVRQuery& Query, TQueryShape& Shape) {
    Shape = TQueryShape();
    Lexer.SetCurrentTokenNo(0);
    switch (ReadStatementKind(Lexer)) {
    case TKVRStatementKind::Query: {
        std::unique_ptr<TKVRSQLUnion> U = CreateStatement<TKVRSQLUnion>(Lexer, &Query);
        CheckStatement(*U, Query.QueryInMemory());
        Check(!U->AreConditionsApplied(nullptr));
        std::string Dump = U->Dump();
        Shape.Parsed = true;
        Shape.TokenNo = Lexer.GetCurrentTokenNo();
        if (U->RootNode->Kind == qkSelect && U->OrderBy.empty()) {
            Shape.SingleBlock = true;
            Shape.BlockDump = U->RootNode->Select->Dump();
            // The statement shows the block, then the INTO it took from the block again.
            Check(Dump.compare(0, Shape.BlockDump.size(), Shape.BlockDump) == 0);
        }
        U->CheckEndOfCommand(errSelectTrailingToken);
        return Dump;
    }
    case TKVRStatementKind::StartTransaction:
        CreateStatement<TKVRSQLStartTransaction>(Lexer, &Query);
        return "START";
    case TKVRStatementKind::Commit:
        return CreateStatement<TKVRSQLCommit>(Lexer, &Query)->Flush() ? "COMMIT FLUSH" : "COMMIT";
    case TKVRStatementKind::Rollback:
        CreateStatement<TKVRSQLRollback>(Lexer, &Query);
        return "ROLLBACK";
    case TKVRStatementKind::CreateTable:
        return DefinitionDump(*CreateStatement<TKVRDDLCreateTable>(Lexer, &Query));
    case TKVRStatementKind::AlterTable:
        return DefinitionDump(*CreateStatement<TKVRDDLAlterTable>(Lexer, &Query));
    case TKVRStatementKind::RenameTable:
        return DefinitionDump(*CreateStatement<TKVRDDLRenameTable>(Lexer, &Query));
    case TKVRStatementKind::DropTable:
        return DefinitionDump(*CreateStatement<TKVRDDLDropTable>(Lexer, &Query));
    case TKVRStatementKind::TruncateTable:
        return DefinitionDump(*CreateStatement<TKVRDDLTruncateTable>(Lexer, &Query));
    case TKVRStatementKind::CreateIndex: {
        const auto S = CreateStatement<TKVRDDLCreateIndex>(Lexer, &Query);
        std::string Dump = "CREATE INDEX " + S->IndexName + " ON " + S->TableName;
        for (const TKVRIndexField& F : S->Columns) Dump += " " + F.Name;
        return Dump;
    }
    case TKVRStatementKind::DropIndex: {
        const auto S = CreateStatement<TKVRDDLDropIndex>(Lexer, &Query);
        Check(!S->TableName.empty());
        return "DROP INDEX " + S->TableName + "." + S->IndexName;
    }
    default:
        return "OTHER";
    }
}

void ParseEveryWay(TKVRLexer& Lexer, bool InMemory) {
    TDetachedQuery Query(InMemory);
    TQueryShape Shape, Again;
    const TOutcome First = Attempt(Lexer, [&] { return ParseCommand(Lexer, Query, Shape); });
    const TOutcome Second = Attempt(Lexer, [&] { return ParseCommand(Lexer, Query, Again); });
    Check(First == Second);
    Check(Shape.Parsed == Again.Parsed && Shape.BlockDump == Again.BlockDump);
    Check(First.TokenNo <= Lexer.Command(Lexer.CurrentCommand()).TokenCount());

    // The block on its own, from the first token: when the statement is that one block, the same block.
    const TOutcome Block = Attempt(Lexer, [&] {
        Lexer.SetCurrentTokenNo(0);
        return CreateStatement<TKVRSQLSelect>(Lexer, &Query)->Dump();
    });
    TToken Start;
    Lexer.SetCurrentTokenNo(0);
    if (Shape.SingleBlock && Lexer.GetCurrentToken(Start) && IsReservedWord(Start, kwSELECT)) {
        Check(!Block.Raised);
        Check(Block.Text == Shape.BlockDump);
        Check(Block.TokenNo == Shape.TokenNo);
    }
}

// "select * from (((t)))" with Depth parentheses.
std::string NestedText(int Depth) {
    return "select * from " + std::string(static_cast<std::size_t>(Depth), '(') + "t" +
           std::string(static_cast<std::size_t>(Depth), ')');
}

// Whether the statement lexed in Lexer parses; a statement too deep raises 38807 and nothing else.
bool Parses(TKVRLexer& Lexer) {
    TDetachedQuery Query(true);
    Lexer.SetCurrentTokenNo(0);
    try {
        CreateStatement<TKVRSQLUnion>(Lexer, &Query);
        return true;
    } catch (const EKVRException& E) {
        Check(E.NativeError() == errQueryNestingTooDeep);
        return false;
    }
}

// A lexer on NestedText(Depth), on its command.
std::unique_ptr<TKVRLexer> NestedLexer(int Depth) {
    auto Lexer = std::make_unique<TKVRLexer>(NestedText(Depth), true, nullptr);
    Lexer->GetNextCommand();
    return Lexer;
}

struct TSetup {
    TSetup() {
        RegisterSQLEngine();
        auto Add = [&](const char* Name) {
            TKVRSQLParam* P = Params.AddParam();
            P->Name = Name;
            return P;
        };
        Add("n")->SetAsInteger(10);
        Add("f")->SetAsInteger(2);
        Add("neg")->SetAsInteger(-5);
        Add("big")->SetAsLargeInt(std::int64_t{1} << 40);
        Add("r")->SetAsDouble(2.5);
        Add("o")->SetAsString("a");
        Add("t")->SetAsString("u");
        Add("p")->SetAsString("\"f.kvr\".t");
        Add("q")->SetAsString("\"f\"\"g.kvr\".t");
        Add("bad")->SetAsString("\"open.kvr");
        Add("e")->SetAsString("");
        Add("z");  // NULL
        Add("Param1")->SetAsString("pw");
        Add("Param2")->SetAsInteger(1);
        // The deepest statement of this shape that parses before any input ran: a level left entered (or
        // left twice) by some parse would move it.
        int MaxDepth = 0;
        while (MaxDepth < 400 && Parses(*NestedLexer(MaxDepth + 1))) ++MaxDepth;
        Check(MaxDepth > 100 && MaxDepth < 400);
        Deepest = NestedLexer(MaxDepth);
        TooDeep = NestedLexer(MaxDepth + 1);
    }
    TKVRSQLParams Params;
    std::unique_ptr<TKVRLexer> Deepest;  // parses
    std::unique_ptr<TKVRLexer> TooDeep;  // one level more: raises 38807
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static TSetup Setup;
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    try {
        TKVRLexer Lexer(Text, false, &Setup.Params);
        while (Lexer.GetNextCommand()) {
            ParseEveryWay(Lexer, true);
            ParseEveryWay(Lexer, false);
        }
    } catch (const EKVRException&) {
    }
    Check(Parses(*Setup.Deepest) && !Parses(*Setup.TooDeep));
    return 0;
}
