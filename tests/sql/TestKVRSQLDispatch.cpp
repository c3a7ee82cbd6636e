// The SQL processor: the dispatch on a command's first words (the statement kind and where the parser of
// that statement starts, or the dispatch error with its position), the semantics of a script run (order,
// stop at the first failure, no cursor after a non-query, a processor run again), and the parameter names
// of a text as the processor factory reports them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLTransactions.h"
#include "tests/sql/SQLTestSupport.h"

using namespace sqltest;

namespace {

// The full text of an engine error raised with Message and Code (all the codes here have five digits).
std::string Native(const std::string& Message, std::int32_t Code) {
    return Message + " - Native error: " + std::to_string(Code);
}

// ---- dispatch --------------------------------------------------------------------------------------------------

TEST(KVRSQLDispatch, FirstWordsGiveTheKindAndLeaveTheParserStart) {
    struct TCase {
        const char* Text;
        TKVRStatementKind Kind;
        const char* Current;  // the current token's text afterwards; "" for none
    };
    using K = TKVRStatementKind;
    const TCase Cases[] = {
        {"select 1", K::Query, "select"},
        {"(select 1)", K::Query, "("},
        {"-- a comment first\n  SeLeCt a from t", K::Query, "SeLeCt"},
        {"insert into t values (1)", K::Insert, "insert"},
        {"update t set a = 1", K::Update, "update"},
        {"delete from t", K::Delete, "delete"},
        {"truncate table t", K::TruncateTable, "truncate"},
        {"create table t (a integer)", K::CreateTable, "table"},
        {"Create TABLE t", K::CreateTable, "TABLE"},
        {"create unique index i on t (a)", K::CreateIndex, "unique"},
        {"create index i on t (a)", K::CreateIndex, "index"},
        {"drop table t", K::DropTable, "table"},
        {"drop index t.i", K::DropIndex, "index"},
        {"alter table t add b integer", K::AlterTable, "table"},
        {"rename t to u", K::RenameTable, "t"},
        {"rename table t to u", K::RenameTable, "t"},
        {"rename [my table] to u", K::RenameTable, "my table"},
        {"rename table", K::RenameTable, ""},
        {"start transaction", K::StartTransaction, "start"},
        {"commit work flush", K::Commit, "commit"},
        {"rollback", K::Rollback, "rollback"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TKVRLexer Lexer(C.Text, false, nullptr);
        ASSERT_TRUE(Lexer.GetNextCommand());
        EXPECT_EQ(ReadStatementKind(Lexer), C.Kind);
        TToken T;
        Lexer.GetCurrentToken(T);
        EXPECT_EQ(T.TokenType == tktNone ? std::string() : T.Text, C.Current);
    }
}

TEST(KVRSQLDispatch, CommandWithoutTokensIsBlank) {
    // The lexer never makes an empty command from text; one built by hand reaches the dispatcher's own check.
    TKVRLexer Lexer("", false, nullptr);
    Lexer.AddCommand();
    const TRaised R = RaisedBy([&] { ReadStatementKind(Lexer); });
    EXPECT_EQ(R.Code, errBlankCommand);
    EXPECT_EQ(R.Text, Native("Blank SQL command", errBlankCommand));
}

TEST(KVRSQLDispatch, ErrorsThroughTheProcessorWithTheirPosition) {
    struct TCase {
        const char* Text;
        std::int32_t Code;
        const char* Message;
    };
    const TCase Cases[] = {
        {"", errBlankScript, "Blank SQL command"},
        {"  \r\n\t ", errBlankScript, "Blank SQL command"},
        {";", errBlankScript, "Blank SQL command"},
        {" ; ;; ", errBlankScript, "Blank SQL command"},
        {"-- only a comment\n/* and another; */", errBlankScript, "Blank SQL command"},
        {"create view v", errCreateObjectType, "Object type keyword expected, but 'view' found at line 1, column 8"},
        {"create\n   VIEW v", errCreateObjectType, "Object type keyword expected, but 'VIEW' found at line 2, column 4"},
        {"create", errCreateObjectEnd, "Unexpected end of SQL command found at line 1, column 1"},
        {"\n  create  ", errCreateObjectEnd, "Unexpected end of SQL command found at line 2, column 3"},
        {"drop x", errDropObjectType, "Object type keyword expected, but 'x' found at line 1, column 6"},
        {"drop unique index i", errDropObjectType, "Object type keyword expected, but 'unique' found at line 1, column 6"},
        {"drop", errDropObjectEnd, "Unexpected end of SQL command found at line 1, column 1"},
        {"alter x", errAlterObjectType, "Object type keyword expected, but 'x' found at line 1, column 7"},
        {"alter index i", errAlterObjectType, "Object type keyword expected, but 'index' found at line 1, column 7"},
        {"alter", errAlterObjectEnd, "Unexpected end of SQL command found at line 1, column 1"},
        {"  rename", errRenameObjectEnd, "Unexpected end of SQL command found at line 1, column 3"},
        // RENAME reaches its statement with or without TABLE: a missing table fails when it runs.
        {"rename t to u", errAlterTableFailed,
         "Error altering table: 'Table not found, table name = t - Native error: 10028'"},
        {"rename table t to u", errAlterTableFailed,
         "Error altering table: 'Table not found, table name = t - Native error: 10028'"},
        {"grant all", errUnknownStatement, "SQL token expected, but 'grant' found at line 1, column 1"},
        {"\n\n    GRANT all", errUnknownStatement, "SQL token expected, but 'GRANT' found at line 3, column 5"},
        {"12 x", errStatementWordExpected, "SQL token expected, but '12' found at line 1, column 1"},
        {" 1.5", errStatementWordExpected, "SQL token expected, but '1.5' found at line 1, column 2"},
        {"frobnicate", errStatementWordExpected, "SQL token expected, but 'frobnicate' found at line 1, column 1"},
        {"'start transaction'", errStatementWordExpected,
         "SQL token expected, but 'start transaction' found at line 1, column 1"},
        {"`commit`", errStatementWordExpected, "SQL token expected, but 'commit' found at line 1, column 1"},
        {", x", errStatementWordExpected, "SQL token expected, but ',' found at line 1, column 1"},
    };
    TTestQuery Memory;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        const TRaised R = RaisedBy([&] { RunScript(Memory, C.Text); });
        EXPECT_EQ(R.Kind, "EKVRException");
        EXPECT_EQ(R.Code, C.Code);
        EXPECT_EQ(R.Text, Native(C.Message, C.Code));
    }
    // The format itself, written out once.
    EXPECT_EQ(RaisedBy([&] { RunScript(Memory, "create view v"); }).Text,
              "Object type keyword expected, but 'view' found at line 1, column 8 - Native error: 30147");
}

// ---- script semantics ------------------------------------------------------------------------------------------

TEST(KVRSQLScript, StatementsRunInOrderAndGiveNoCursor) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    TScriptResult R = RunScript(Query, "start transaction; rollback; start transaction");
    EXPECT_TRUE(Db.Database().InTransaction());
    EXPECT_FALSE(R.HasCursor);
    EXPECT_EQ(R.RowsAffected, 0);
    R = RunScript(Query, "rollback work;\nstart transaction;\ncommit;");
    EXPECT_FALSE(Db.Database().InTransaction());
    EXPECT_FALSE(R.HasCursor);
    EXPECT_EQ(R.RowsAffected, 0);
}

TEST(KVRSQLScript, FailureStopsTheScriptAfterTheStatementsAlreadyRun) {
    struct TCase {
        const char* Script;
        std::int32_t Code;    // 0: a database component's own error
        const char* Message;  // the whole text; nullptr: not checked
    };
    const TCase Cases[] = {
        // A parse error in a later command: the commands before it ran, those after it never do.
        {"start transaction; bogus; rollback", errStatementWordExpected,
         "SQL token expected, but 'bogus' found at line 1, column 20"},
        {"start transaction;\n  create view v; rollback", errCreateObjectType,
         "Object type keyword expected, but 'view' found at line 2, column 10"},
        {"start transaction; rollback to savepoint s; rollback", errRollbackTrailingToken,
         "End of SQL command expected, but 'to' found at line 1, column 29"},
        {"start transaction; start transaction extra; rollback", errStartTrailingToken,
         "End of SQL command expected, but 'extra' found at line 1, column 38"},
        // A run-time error of the second statement: the first ran, the third does not.
        {"start transaction; start transaction; rollback", 0, nullptr},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Script);
        TDiskDatabase Db;
        TTestQuery Query(Db.Database());
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Script); });
        EXPECT_NE(R.Kind, "none");
        EXPECT_EQ(R.Code, C.Code);
        if (C.Message) {
            EXPECT_EQ(R.Text, Native(C.Message, C.Code));
        }
        EXPECT_TRUE(Db.Database().InTransaction());
        Db.Database().Rollback();
    }
    // A lexical fault anywhere in the text stops it before its first statement runs: the text is split whole.
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    EXPECT_EQ(ScriptCode(Query, "start transaction; commit 'open"), errLexUnterminatedString);
    EXPECT_FALSE(Db.Database().InTransaction());
}

TEST(KVRSQLScript, ProcessorRunsAgainWithTheTextSplitAndBoundAnew) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    TKVRLocalSQLProcessor P(&Query);
    EXPECT_EQ(P.CurrentStatement(), nullptr);
    P.SetSQLText("start transaction; rollback");
    for (int Run = 0; Run < 2; ++Run) {
        EXPECT_EQ(P.Execute(), nullptr);
        EXPECT_FALSE(Db.Database().InTransaction());
        EXPECT_EQ(P.RowsAffected(), 0);
        // The last statement stays until the next run.
        EXPECT_NE(dynamic_cast<TKVRSQLRollback*>(P.CurrentStatement()), nullptr);
    }

    // COMMIT passes its words over, so it can carry a parameter: the value it is bound to shows whether the
    // run bound the parameters as they are at that moment.
    P.SetSQLText("start transaction; commit :p");
    EXPECT_EQ(RaisedBy([&] { P.Execute(); }).Code, errParamValueNotFound);
    EXPECT_FALSE(Db.Database().InTransaction());  // the text is split before anything runs
    EXPECT_EQ(P.CurrentStatement(), nullptr);
    TKVRVariant& Value = P.AddParam("P");
    Value.SetAsInteger(1);
    const auto BoundValue = [&] {
        const TSQLCommand& Commit = P.CurrentStatement()->Lexer.Command(1);
        return Commit.Tokens.at(1).Value->GetAsInteger();
    };
    P.ExecSQL();
    EXPECT_EQ(BoundValue(), 1);
    Value.SetAsInteger(2);
    EXPECT_EQ(BoundValue(), 1);  // the tokens of a run keep the value they were bound to
    EXPECT_EQ(P.Execute(), nullptr);
    EXPECT_EQ(BoundValue(), 2);
    EXPECT_FALSE(Db.Database().InTransaction());
    P.ClearParams();
    EXPECT_EQ(RaisedBy([&] { P.Execute(); }).Code, errParamValueNotFound);

    // A run that fails while executing keeps no statement; the next run starts afresh.
    P.SetSQLText("start transaction; start transaction");
    EXPECT_NE(RaisedBy([&] { P.Execute(); }).Kind, "none");
    EXPECT_EQ(P.CurrentStatement(), nullptr);
    P.SetSQLText("rollback");
    EXPECT_EQ(P.Execute(), nullptr);
    EXPECT_FALSE(Db.Database().InTransaction());
}

// ---- parameter names and the factory ---------------------------------------------------------------------------

std::string Joined(const std::vector<std::string>& Names) {
    std::string S;
    for (const std::string& N : Names) S += (S.empty() ? "" : "|") + N;
    return S;
}

TEST(KVRSQLParamNames, NamesAsARunBindsThem) {
    struct TCase {
        const char* Text;
        const char* Names;  // joined with "|"
    };
    const TCase Cases[] = {
        {"", ""},
        {"select :a, :b, :A from t where c = :B", "a|b"},
        {"select ? from t where a = ?; delete from t where b = ?", "Param1|Param2|Param3"},
        // The n-th "?" is the parameter Param<n>, which a ":name" of that name is too.
        {"select :a, ?, :param1, ? from t", "a|Param1|Param2"},
        {"select ':x', \":y\", [:z], `:w` -- :v\n /* :u ? */ from t", ""},
        {"select :\"quoted name\", :'q2', :[b r], :\"quoted NAME\"", "quoted name|q2|b r"},
        // A text the lexer refuses gives the names before its fault, and nothing after it.
        {"select :a from t where b = 'open :c", "a"},
        {"select :a; select (:b; select :c", "a|b"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        EXPECT_EQ(Joined(TKVRLexer::ParameterNames(C.Text)), C.Names);
        std::vector<std::string> Names;
        EXPECT_EQ(RaisedBy([&] { Names = SQLProcessorFactory().ParamNames(C.Text); }).Kind, "none");
        EXPECT_EQ(Joined(Names), C.Names);
    }
}

// Unregisters the SQL processor factory for its lifetime and puts the previous one back.
class TNoProcessorFactory {
public:
    TNoProcessorFactory() : FSaved(GetSQLProcessorFactory()) { RegisterSQLProcessorFactory(nullptr); }
    ~TNoProcessorFactory() { RegisterSQLProcessorFactory(FSaved); }
    TNoProcessorFactory(const TNoProcessorFactory&) = delete;
    TNoProcessorFactory& operator=(const TNoProcessorFactory&) = delete;

private:
    IKVRSQLProcessorFactory* FSaved;
};

TEST(KVRSQLParamNames, NoFactoryRegisteredRaises36400) {
    ASSERT_NE(GetSQLProcessorFactory(), nullptr);
    {
        TNoProcessorFactory Guard;
        EXPECT_EQ(GetSQLProcessorFactory(), nullptr);
        EXPECT_EQ(RaisedBy([] { SQLProcessorFactory(); }).Code, errNoSQLProcessorFactory);
        TTestQuery Memory;
        EXPECT_EQ(ScriptCode(Memory, "commit"), errNoSQLProcessorFactory);
    }
    TTestQuery Memory;
    EXPECT_EQ(ScriptCode(Memory, "commit"), errTransactionNoDatabase);
}

}  // namespace
