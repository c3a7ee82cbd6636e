#pragma once
// A forked process that shares a multi-user database file with the test and takes table locks and exclusive
// opens on request, so that the locks the engine meets are another process's, as in real use. The child makes
// its own database and table components on the file after the fork; each request is one fixed-size step,
// answered with one fixed-size answer.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRTable.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "platform/SystemPolicy.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"
#include "tests/storage/ProcessTestSupport.h"

namespace lockpeer {

constexpr int AnswerTimeoutSeconds = 10;  // a child that says nothing this long is stuck

// One step of the child on its table number Table (a position in its table list): 'L' takes table lock Type
// (one try; the table opened shared first when it is closed), 'U' gives it back, 'A' takes lock Type on every
// table at once (one try each) and gives them back, 'X' opens the table exclusively, 'C' closes it, 'Q' frees
// the components and ends. 'S' runs the script Text through the child's own SQL processor on its database
// (the answer's Text: the rows of the result cursor, joined with "; ", cut to its size); 'E' edits row
// number Type (from 0, in the table's order) and keeps the edit, with its record lock, until 'R' cancels it.
struct TStep {
    char Op = 0;
    std::int32_t Table = 0;
    std::int32_t Type = 0;
    char Text[200] = {};
};

// 'Y' done, 'N' refused, 'E' raised (Text: the message); 0 when no answer came.
struct TAnswer {
    char Result = 0;
    char Text[200] = {};
};

// A disk database component Name on File in the default session, multi-user, so that its table locks are seen
// by other processes.
inline host::TComponentPtr<TKVRDatabase> SharedDatabase(const std::string& Name, const std::string& File) {
    host::TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
    D->SetDatabaseName(Name);
    D->SetDatabaseFileName(File);
    D->SetMultiUser(true);
    if (!D->DatabaseFileExists()) D->CreateDatabase();
    D->Open();
    return D;
}

// Opening a table another process holds waits a few milliseconds, not seconds; a table read waits a little
// longer. Put in force before the fork, the budgets are the child's too.
inline platform::TSystemPolicy ShortWaits() {
    platform::TSystemPolicy P = platform::SystemPolicy();
    P.TableOpenLock = {3, 4};
    P.TableReadLock = {25, 8};
    P.AddIndexLock = {3, 4};
    return P;
}

// The forked process, with a database component DatabaseName and a table component for each of Tables on
// File, made after the fork; with OpenTables the tables are opened (shared) before it says it is ready. Fork
// it while this process has nothing open on the file: the child would share its byte locks. Killed and reaped
// when the object goes.
class TLockPeer {
public:
    TLockPeer(const std::string& DatabaseName, const std::string& File, std::vector<std::string> Tables,
              bool OpenTables)
        : FTables(std::move(Tables)) {
        TAnswer Ready;
        FReady = FPeer.Start(AnswerTimeoutSeconds,
                             [&](int Socket) { Serve(DatabaseName, File, FTables, OpenTables, Socket); }) &&
                 FPeer.Receive(Ready) && Ready.Result == 'Y';
    }
    bool Ready() const { return FReady; }

    // The child's answer to one step; a raised step is also a test failure.
    char Ask(char Op, std::int32_t Table = 0, std::int32_t Type = ltWrite) {
        TStep S;
        S.Op = Op;
        S.Table = Table;
        S.Type = Type;
        TAnswer A;
        if (!FPeer.Ask(S, A)) return 0;
        if (A.Result == 'E')
            ADD_FAILURE() << "peer step " << Op << " on " << FTables.at(std::size_t(Table)) << ": " << A.Text;
        return A.Result;
    }
    // The rows the child's script Script gave, joined with "; " (empty for none); a script that raised is a
    // test failure.
    std::string Run(const std::string& Script) {
        TStep S;
        S.Op = 'S';
        if (Script.size() >= sizeof S.Text) {
            ADD_FAILURE() << "peer script too long: " << Script;
            return std::string();
        }
        std::strncpy(S.Text, Script.c_str(), sizeof S.Text - 1);
        TAnswer A;
        if (!FPeer.Ask(S, A)) {
            ADD_FAILURE() << "peer gave no answer to: " << Script;
            return std::string();
        }
        if (A.Result != 'Y') ADD_FAILURE() << "peer script " << Script << ": " << A.Text;
        return A.Result == 'Y' ? std::string(A.Text) : std::string();
    }
    // Whether the child was granted lock Type on table number Table at its first try (given back at once).
    bool CanLock(std::int32_t Table, TKVRTableLockType Type) {
        if (Ask('L', Table, Type) != 'Y') return false;
        EXPECT_EQ(Ask('U', Table, Type), 'Y');
        return true;
    }
    // Frees its components and ends by itself.
    bool Quit() {
        const bool Answered = Ask('Q') == 'Y';
        const int Status = FPeer.Reap(!Answered);
        return Answered && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    }

private:
    [[noreturn]] static void Serve(const std::string& DatabaseName, const std::string& File,
                                   const std::vector<std::string>& Names, bool OpenTables, int Socket) {
        host::TComponentPtr<TKVRDatabase> Db;
        std::vector<host::TComponentPtr<TKVRTable>> Tables;
        std::unique_ptr<sqltest::TTestQuery> Query;
        TAnswer Ready;
        const sqltest::TRaised Made = sqltest::RaisedBy([&] {
            Db = SharedDatabase(DatabaseName, File);
            Query = std::make_unique<sqltest::TTestQuery>(*Db);
            for (const std::string& Name : Names) {
                Tables.push_back(sqltest::TableComponent(*Db, Name));
                if (OpenTables) Tables.back()->Open();
            }
        });
        Ready.Result = Made.Kind == "none" ? 'Y' : 'E';
        if (!Send(Socket, &Ready, sizeof Ready) || Ready.Result != 'Y') ::_exit(1);
        TStep S;
        while (::Receive(Socket, &S, sizeof S)) {
            TAnswer A;
            bool Done = true;
            std::string Said;
            const sqltest::TRaised R = sqltest::RaisedBy([&] {
                if (S.Op == 'Q') {
                    Query.reset();
                    Tables.clear();
                    Db.reset();
                    return;
                }
                if (S.Op == 'S') {
                    S.Text[sizeof S.Text - 1] = 0;
                    for (const std::string& Row : sqltest::RunScript(*Query, S.Text).Rows)
                        Said += (Said.empty() ? "" : "; ") + Row;
                    return;
                }
                const TKVRTableLockType Type = TKVRTableLockType(S.Type);
                if (S.Op == 'A') {
                    std::size_t Locked = 0;
                    while (Locked < Tables.size() && Tables[Locked]->Cursor()->LockTable(Type, 1, 0, true)) ++Locked;
                    Done = Locked == Tables.size();
                    while (Locked > 0) Tables[--Locked]->Cursor()->UnlockTable(Type, false);
                    return;
                }
                TKVRTable& T = *Tables.at(std::size_t(S.Table));
                switch (S.Op) {
                case 'L':
                    if (!T.Active()) T.Open();
                    Done = T.Cursor()->LockTable(Type, 1, 0, true);
                    break;
                case 'U': Done = T.Cursor()->UnlockTable(Type, false); break;
                case 'X':
                    T.SetExclusive(true);
                    T.Open();
                    break;
                case 'C':
                    T.Close();
                    T.SetExclusive(false);
                    break;
                case 'E':
                    if (!T.Active()) T.Open();
                    T.First();
                    for (std::int32_t Row = 0; Row < S.Type; ++Row) T.Next();
                    T.Edit();
                    break;
                case 'R': T.Cancel(); break;
                default: throw std::runtime_error("unknown step");
                }
            });
            A.Result = R.Kind != "none" ? 'E' : Done ? 'Y' : 'N';
            std::strncpy(A.Text, (R.Kind != "none" ? R.Text : Said).c_str(), sizeof A.Text - 1);
            if (!Send(Socket, &A, sizeof A)) ::_exit(2);
            if (S.Op == 'Q') ::_exit(A.Result == 'Y' ? 0 : 3);
        }
        ::_exit(0);
    }

    std::vector<std::string> FTables;
    TForkedPeer FPeer;
    bool FReady = false;
};

}  // namespace lockpeer
