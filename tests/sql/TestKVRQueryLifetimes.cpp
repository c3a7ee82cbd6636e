// The query's result against the lives of the components around it: a result that is a work table lives in
// the session's "TEMP" database, so closing or freeing that database (alone, or with its session) must close
// the query before the table goes; and a database that goes while a dataset refuses to close (an event that
// raises) must leave no dataset pointing at it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRQuery.h"
#include "engine/components/KVRSessions.h"
#include "engine/components/KVRTable.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;

// A session of its own with a disk database "LIFE" holding t (a, b) of three rows.
class TLifeSession {
public:
    TLifeSession() : FSession(host::CreateOwnerless<TKVRSession>(nullptr)) {
        FSession->SetSessionName("QueryLife");
        FDatabase = host::Create<TKVRDatabase>(FSession.get());
        FDatabase->SetDatabaseName("LIFE");
        FDatabase->SetDatabaseFileName(FDir.File("life.kvr"));
        FDatabase->CreateDatabase();
        FDatabase->Open();
        auto Q = NewQuery();
        for (const char* Text : {"create table t (a integer, b integer)", "insert into t (a, b) values (1, 10), (2, 30), (3, 20)"}) {
            Q->SQL().SetText(Text);
            Q->ExecStatement();
        }
    }
    ~TLifeSession() {
        if (FSession) FSession->SetActive(false);
    }

    host::TComponentPtr<TKVRQuery> NewQuery(const std::string& Text = {}) {
        auto Q = host::CreateOwnerless<TKVRQuery>(nullptr);
        Q->SetSessionName("QueryLife");
        Q->SetDatabaseName("LIFE");
        if (!Text.empty()) Q->SQL().SetText(Text);
        return Q;
    }
    TKVRSession& Session() { return *FSession; }
    TKVRDatabase*& Database() { return FDatabase; }

private:
    TScratchDir FDir;
    host::TComponentPtr<TKVRSession> FSession;
    TKVRDatabase* FDatabase = nullptr;  // owned by the session
};

// The values of column 0 of every row, from the first.
std::vector<std::int32_t> Column(TKVRQuery& Q) {
    std::vector<std::int32_t> Out;
    for (Q.First(); !Q.Eof(); Q.Next()) Out.push_back(Q.Fields()[0].GetAsInteger());
    return Out;
}

const char* const WorkTableSelect = "select a + 1 as x from t order by b desc";

TEST(KVRQueryLifetimes, ClosingTheWorkDatabaseClosesTheQueryFirst) {
    TLifeSession Life;
    auto Q = Life.NewQuery(WorkTableSelect);
    Q->Open();
    EXPECT_EQ(Column(*Q), (std::vector<std::int32_t>{3, 4, 2}));
    TKVRDatabase* Temp = Life.Session().FindDatabase("TEMP");
    ASSERT_NE(Temp, nullptr) << "the ordered result is a work table of TEMP";
    Temp->Close();
    EXPECT_FALSE(Q->Active());
    EXPECT_FALSE(Q->Prepared());
    EXPECT_EQ(Q->Database(), nullptr);
    // The query runs again, its result in a TEMP made anew.
    Q->Open();
    EXPECT_EQ(Column(*Q), (std::vector<std::int32_t>{3, 4, 2}));
    Q->Close();
}

TEST(KVRQueryLifetimes, DeactivatingTheSessionClosesAnOpenQuery) {
    TLifeSession Life;
    auto Work = Life.NewQuery(WorkTableSelect);
    auto Live = Life.NewQuery("select a from t");
    Live->SetRequestLive(true);
    Work->Open();
    Live->Open();
    // The session frees its databases last first: TEMP goes before LIFE.
    Life.Session().SetActive(false);
    EXPECT_FALSE(Work->Active());
    EXPECT_FALSE(Live->Active());
    EXPECT_FALSE(Work->Prepared());
    EXPECT_EQ(Work->Database(), nullptr);
    EXPECT_EQ(Live->Database(), nullptr);
}

TEST(KVRQueryLifetimes, FreeingTheDatabaseWhileADataSetRefusesToCloseLeavesNothingPointingAtIt) {
    TLifeSession Life;
    auto Q = Life.NewQuery(WorkTableSelect);
    auto T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetSessionName("QueryLife");
    T->SetDatabaseName("LIFE");
    T->SetTableName("t");
    Q->Open();
    T->Open();
    const auto Refuse = [](host::TDataSet&) { throw std::runtime_error("refused"); };
    Q->BeforeClose = Refuse;
    T->BeforeClose = Refuse;
    host::Free(Life.Database());
    Life.Database() = nullptr;
    const std::pair<const char*, TKVRDataSet*> DataSets[] = {{"query", Q.get()}, {"table", T.get()}};
    for (const auto& [Label, D] : DataSets) {
        EXPECT_FALSE(D->Active()) << Label;
        EXPECT_EQ(D->Database(), nullptr) << Label;
    }
    EXPECT_FALSE(Q->Prepared());
    // Going later reaches nothing that went.
    Q.reset();
    T.reset();
}

}  // namespace
