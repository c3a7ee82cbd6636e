// The parsing routines every statement shares, driven through statements made here for the purpose: table
// references (database file, MEMORY, alias, password, parameters standing for names), aliases, name lists,
// field lists and expected tokens, each with the code, token and position of its errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLSelect.h"
#include "tests/sql/SQLTestSupport.h"

using namespace sqltest;

namespace {

constexpr std::int32_t ProbeTrailing = 98765;  // the trailing-token code of the table-reference statement here (no engine code)

std::string Native(const std::string& Message, std::int32_t Code) {
    return Message + " - Native error: " + std::to_string(Code);
}

// A statement whose Parse reads nothing: a test calls the routines itself.
class TBareStatement : public TKVRSQLCommand {
public:
    using TKVRSQLCommand::TKVRSQLCommand;
    void Parse() override {}
    void Execute(IKVRQuery*, bool, bool, bool&, TKVRAO*, TKVRCursor*) override {}
};

// A statement that is one table reference and nothing after it. The reference starts filled, so that a part
// the text leaves out shows whether it was cleared.
class TTableStatement final : public TBareStatement {
public:
    using TBareStatement::TBareStatement;
    TKVRTableReference Reference;
    void Parse() override {
        Reference.DatabaseName = "old.kvr";
        Reference.TableName = "oldt";
        Reference.Alias = "olda";
        Reference.Password = "oldpw";
        Reference.InMemory = true;
        ParseTableName(Reference);
        CheckEndOfCommand(ProbeTrailing);
    }
};

// A lexer over Text on its first command, with the parameters p = 'other.kvr', pw = 'secret', a = 'alias1'.
struct TSource {
    TKVRSQLParams Params;
    std::unique_ptr<TKVRLexer> Lexer;
    TTestQuery Query;

    explicit TSource(const std::string& Text) {
        for (const auto& [Name, Value] : {std::pair{"p", "other.kvr"}, {"pw", "secret"}, {"a", "alias1"}}) {
            TKVRSQLParam* P = Params.AddParam();
            P->Name = Name;
            P->SetAsString(Value);
        }
        Lexer = std::make_unique<TKVRLexer>(Text, false, &Params);
        EXPECT_TRUE(Lexer->GetNextCommand());
    }
    template <class T>
    std::unique_ptr<T> Make() {
        return CreateStatement<T>(*Lexer, &Query);
    }
    // A bare statement on the command's first token.
    std::unique_ptr<TBareStatement> Bare() {
        auto S = Make<TBareStatement>();
        S->GetCurrentToken();
        return S;
    }
};

// The text of the current token of S; "" at the end of the command.
std::string Rest(TKVRSQLCommand& S) { return S.GetCurrentToken() ? S.CurrentToken.Text : std::string(); }

// ---- table references ------------------------------------------------------------------------------------------

TEST(KVRSQLParsing, TableReferences) {
    struct TCase {
        const char* Text;
        const char* Database;
        const char* Table;
        const char* Alias;
        const char* Password;
        bool InMemory;
    };
    const TCase Cases[] = {
        {"t", "", "t", "", "", false},
        {"t a", "", "t", "a", "", false},
        {"t as a", "", "t", "a", "", false},
        {"t AS [my alias]", "", "t", "my alias", "", false},
        {"t as 'quoted'", "", "t", "quoted", "", false},  // a quoted text is an alias after AS
        {"t :a", "", "t", "alias1", "", false},
        {"t as :a", "", "t", "alias1", "", false},
        {"memory t", "", "t", "", "", true},
        {"MEMORY t m", "", "t", "m", "", true},
        {"db.t", "db", "t", "", "", false},
        {"\"my file.kvr\".t", "my file.kvr", "t", "", "", false},
        {"[dir/x.kvr].[my table] x", "dir/x.kvr", "my table", "x", "", false},
        {":p.t", "other.kvr", "t", "", "", false},
        {":p", "", "other.kvr", "", "", false},
        {"t password 'x'", "", "t", "", "x", false},
        {"t PASSWORD \"two words\"", "", "t", "", "two words", false},
        {"t password :pw", "", "t", "", "secret", false},
        {"t as a password 'x'", "", "t", "a", "x", false},
        {"memory \"f.kvr\".t as a password :pw", "f.kvr", "t", "a", "secret", true},
        {"user", "", "user", "", "", false},  // a reserved word names a table
        {"`select` s", "", "select", "s", "", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        std::unique_ptr<TTableStatement> S;
        const TRaised R = RaisedBy([&] { S = Src.Make<TTableStatement>(); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(S->Reference.DatabaseName, C.Database);
        EXPECT_EQ(S->Reference.TableName, C.Table);
        EXPECT_EQ(S->Reference.Alias, C.Alias);
        EXPECT_EQ(S->Reference.Password, C.Password);
        EXPECT_EQ(S->Reference.InMemory, C.InMemory);
    }
}

TEST(KVRSQLParsing, TableReferenceErrors) {
    struct TCase {
        const char* Text;
        std::int32_t Code;
        const char* Message;
    };
    const TCase Cases[] = {
        // The reference ends where nothing of it can follow; the statement's own check then raises.
        {"t 'a'", ProbeTrailing, "End of SQL command expected, but 'a' found at line 1, column 3"},
        {"t where a = 1", ProbeTrailing, "End of SQL command expected, but 'where' found at line 1, column 3"},
        {"t a b", ProbeTrailing, "End of SQL command expected, but 'b' found at line 1, column 5"},
        {"db.t.u", ProbeTrailing, "End of SQL command expected, but '.' found at line 1, column 5"},
        {",", errTableNameExpected, "Table name expected, but ',' found at line 1, column 1"},
        {"5 t", errTableNameExpected, "Table name expected, but '5' found at line 1, column 1"},
        {"memory", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 1"},
        {"memory ,", errTableNameAfterMemory, "Table name expected, but ',' found at line 1, column 8"},
        {"db.", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 3"},
        {"db.,", errTableNameAfterDatabase, "Table name expected, but ',' found at line 1, column 4"},
        {"t as", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 3"},
        {"t\n  as\n", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 2, column 3"},
        {"t as 5", errAliasExpected, "Field pseudonym expected, but '5' found at line 1, column 6"},
        {"t as user", errAliasExpected, "Field pseudonym expected, but 'user' found at line 1, column 6"},
        {"t password", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 3"},
        {"t password x", errPasswordExpected,
         "Quoted password expected (for PASSWORD \"passwordData\"), but 'x' found at line 1, column 12"},
        {"t password [x]", errPasswordExpected,
         "Quoted password expected (for PASSWORD \"passwordData\"), but 'x' found at line 1, column 12"},
        {"t password 'x' y", ProbeTrailing, "End of SQL command expected, but 'y' found at line 1, column 16"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        const TRaised R = RaisedBy([&] { Src.Make<TTableStatement>(); });
        EXPECT_EQ(R.Code, C.Code);
        EXPECT_EQ(R.Text, Native(C.Message, C.Code));
    }
}

TEST(KVRSQLParsing, AliasIsLeftAsItIsWhenNoneIsRead) {
    struct TCase {
        const char* Text;
        bool Read;
        const char* Alias;
        const char* Rest;
    };
    const TCase Cases[] = {
        {", x", false, "keep", ","},
        {"'q' x", false, "keep", "q"},
        {"where x", false, "keep", "where"},
        {"5", false, "keep", "5"},
        {"x y", true, "x", "y"},
        {"[a b] y", true, "a b", "y"},
        {"as z", true, "z", ""},
        {"AS 'z z'", true, "z z", ""},
        {":a y", true, "alias1", "y"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        auto S = Src.Bare();
        std::string Alias = "keep";
        EXPECT_EQ(S->ParseAlias(Alias), C.Read);
        EXPECT_EQ(Alias, C.Alias);
        EXPECT_EQ(Rest(*S), C.Rest);
    }
}

// ---- expected tokens -------------------------------------------------------------------------------------------

TEST(KVRSQLParsing, ExpectNextToken) {
    constexpr std::string_view Fmt = "Wanted a name, got '%s' at %d:%d";
    {
        TSource Src("a\n  b");
        auto S = Src.Bare();
        EXPECT_TRUE(S->ExpectNextToken(NameKinds, 777, Fmt));
        EXPECT_EQ(S->CurrentToken.Text, "b");
        // At the end the code given does not matter: 30161 at the last token, not at the end of the text.
        const TRaised R = RaisedBy([&] { S->ExpectNextToken(NameKinds, 777, Fmt); });
        EXPECT_EQ(R.Code, errExpectNextTokenEnd);
        EXPECT_EQ(R.Text, "Unexpected end of SQL command found at line 2, column 3 - Native error: 30161");
        EXPECT_EQ(RaisedBy([&] { S->ExpectNextToken(0, 777, Fmt); }).Code, errExpectNextTokenEnd);
    }
    {
        TSource Src("a\n  b\n");
        auto S = Src.Bare();
        S->GetNextToken();
        EXPECT_FALSE(S->ExpectNextToken(NameKinds, -1, Fmt));
        EXPECT_EQ(S->CurrentToken.TokenType, tktNone);
    }
    {
        TSource Src("a\n 5");
        auto S = Src.Bare();
        const TRaised R = RaisedBy([&] { S->ExpectNextToken(NameKinds, 777, Fmt); });
        EXPECT_EQ(R.Code, 777);
        EXPECT_EQ(R.Text, "Wanted a name, got '5' at 2:2 - Native error:   777");
    }
    {
        // Without kinds any token passes; with code -1 the kinds are not checked.
        TSource Src("a 5 ,");
        auto S = Src.Bare();
        EXPECT_TRUE(S->ExpectNextToken(0, 777, Fmt));
        EXPECT_EQ(S->CurrentToken.Text, "5");
        EXPECT_TRUE(S->ExpectNextToken(NameKinds, -1, Fmt));
        EXPECT_EQ(S->CurrentToken.TokenType, tktComma);
    }
}

// ---- name and field lists --------------------------------------------------------------------------------------

std::string Joined(const std::vector<std::string>& Names) {
    std::string S;
    for (const std::string& N : Names) S += (S.empty() ? "" : "|") + N;
    return S;
}

std::string Joined(const TKVRFields& Fields) {
    std::vector<std::string> Names;
    for (std::int32_t I = 0; I < Fields.Count(); ++I) {
        const TKVRSelectListItem& F = Fields[I];
        EXPECT_FALSE(F.IsExpression || F.AllFields || !F.Alias.empty());
        Names.push_back(F.TableName.empty() ? F.FieldName : F.TableName + "." + F.FieldName);
    }
    return Joined(Names);
}

struct TListCase {
    const char* Text;
    const char* Names;    // joined with "|", on success
    const char* Rest;     // the token left current, on success
    std::int32_t Code;    // 0 for success
    const char* Message;  // with Code
};

TEST(KVRSQLParsing, NameLists) {
    const TListCase Cases[] = {
        {"a", "a", "", 0, nullptr},
        {"a, [b c], \"d\", 'e'", "a|b c|d|e", "", 0, nullptr},
        {"`from`, b from t", "from|b", "from", 0, nullptr},
        {"a b", "a", "b", 0, nullptr},
        {"5, a", "", "", errNameListFirstName, "Field name expected, but expression '5...' found at line 1, column 1"},
        {"select", "", "", errNameListFirstName,
         "Field name expected, but expression 'select...' found at line 1, column 1"},
        {":p", "", "", errNameListFirstName, "Field name expected, but expression 'p...' found at line 1, column 1"},
        // A "," at the end: the message stands at the "," and names no token.
        {"a,", "", "", errNameListNextName, "Field name expected, but expression '...' found at line 1, column 2"},
        {"a,\n  ", "", "", errNameListNextName, "Field name expected, but expression '...' found at line 1, column 2"},
        {"a, 5", "", "", errNameListSeparator, "Unexpected token '5' found at line 1, column 4"},
        {"a, b,\nselect", "", "", errNameListSeparator, "Unexpected token 'select' found at line 2, column 1"},
        {"a, :p", "", "", errNameListSeparator, "Unexpected token 'p' found at line 1, column 4"},
    };
    for (const TListCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        auto S = Src.Bare();
        std::vector<std::string> List;
        const TRaised R = RaisedBy([&] { S->ParseNameList(List); });
        EXPECT_EQ(R.Code, C.Code);
        if (C.Code) {
            EXPECT_EQ(R.Text, Native(C.Message, C.Code));
            continue;
        }
        EXPECT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(Joined(List), C.Names);
        EXPECT_EQ(Rest(*S), C.Rest);
    }
}

TEST(KVRSQLParsing, FieldLists) {
    const TListCase Cases[] = {
        {"a", "a", "", 0, nullptr},
        {"t.a, b", "t.a|b", "", 0, nullptr},
        {"a, t.b where x = 1", "a|t.b", "where", 0, nullptr},
        {"[my field], [my t].[x y]", "my field|my t.x y", "", 0, nullptr},
        {"a + 1", "", "", errFieldListNotField, "Field name expected, but expression 'a...' found at line 1, column 1"},
        {"a, b * 2", "", "", errFieldListNotField,
         "Field name expected, but expression 'b...' found at line 1, column 4"},
        {"5", "", "", errFieldListNotField, "Field name expected, but expression '5...' found at line 1, column 1"},
        {"a, upper(b)", "", "", errFieldListNotField,
         "Field name expected, but expression 'upper...' found at line 1, column 4"},
        // A quoted text passes the separator check as a name, then is no field.
        {"a,\n 'x'", "", "", errFieldListNotField,
         "Field name expected, but expression 'x...' found at line 2, column 2"},
        {"a, 5", "", "", errFieldListSeparator, "Unexpected token '5' found at line 1, column 4"},
        {"a, (b)", "", "", errFieldListSeparator, "Unexpected token '(' found at line 1, column 4"},
        {"a,", "", "", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 2"},
    };
    for (const TListCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        auto S = Src.Bare();
        TKVRFields Fields;
        const TRaised R = RaisedBy([&] { S->ParseFieldList(Fields); });
        EXPECT_EQ(R.Code, C.Code);
        if (C.Code) {
            EXPECT_EQ(R.Text, Native(C.Message, C.Code));
            continue;
        }
        EXPECT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(Joined(Fields), C.Names);
        EXPECT_EQ(Rest(*S), C.Rest);
    }
}

}  // namespace

// A text mixing ":name" and "?" binds each "?" to the parameter named for it when the list holds one (the
// list a query fills from the text's parameter names), else to the parameter at the "?"'s position.
TEST(KVRSQLParsing, QuestionMarksBindByNameThenByPosition) {
    const std::string Text = ":db.? ? password :pw";
    EXPECT_EQ(TKVRLexer::ParameterNames(Text), (std::vector<std::string>{"db", "Param1", "Param2", "pw"}));
    auto Fill = [](TKVRSQLParams& Params, std::vector<std::pair<const char*, const char*>> Values) {
        for (const auto& [Name, Value] : Values) {
            TKVRSQLParam* P = Params.AddParam();
            P->Name = Name;
            P->SetAsString(Value);
        }
    };
    {
        // Filled in the order of the names: Param1 stands second, after db.
        TKVRSQLParams Params;
        Fill(Params, {{"db", "other.kvr"}, {"Param1", "t"}, {"Param2", "a"}, {"pw", "secret"}});
        TKVRLexer Lexer(Text, false, &Params);
        ASSERT_TRUE(Lexer.GetNextCommand());
        TTestQuery Query;
        auto S = CreateStatement<TTableStatement>(Lexer, &Query);
        EXPECT_EQ(S->Reference.DatabaseName, "other.kvr");
        EXPECT_EQ(S->Reference.TableName, "t");
        EXPECT_EQ(S->Reference.Alias, "a");
        EXPECT_EQ(S->Reference.Password, "secret");
    }
    {
        // Unnamed for the "?"s: by position among all parameters.
        TKVRSQLParams Params;
        Fill(Params, {{"x", "t2"}, {"y", "a2"}, {"db", "f.kvr"}, {"pw", "pw2"}});
        TKVRLexer Lexer(Text, false, &Params);
        ASSERT_TRUE(Lexer.GetNextCommand());
        TTestQuery Query;
        auto S = CreateStatement<TTableStatement>(Lexer, &Query);
        EXPECT_EQ(S->Reference.TableName, "t2");
        EXPECT_EQ(S->Reference.Alias, "a2");
    }
}
