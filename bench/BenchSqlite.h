#pragma once
// A SQLite file for the side-by-side benchmarks: opened with 4096-byte pages, a rollback journal of the
// given mode and full or no syncs; statements prepared through it are finalised with it. Failures throw
// std::runtime_error.

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

class TSqliteConnection {
public:
    TSqliteConnection(const std::string& FileName, bool Full, const std::string& JournalMode) {
        if (sqlite3_open(FileName.c_str(), &FDb) != SQLITE_OK) throw std::runtime_error("SQLite cannot open " + FileName);
        Exec("PRAGMA page_size=4096");
        Exec(("PRAGMA journal_mode=" + JournalMode).c_str());
        Exec(Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    }
    ~TSqliteConnection() {
        for (sqlite3_stmt* S : FPrepared) sqlite3_finalize(S);
        sqlite3_close(FDb);
    }
    TSqliteConnection(const TSqliteConnection&) = delete;
    TSqliteConnection& operator=(const TSqliteConnection&) = delete;

    void Exec(const char* Sql) {
        if (sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(Message(Sql));
    }
    sqlite3_stmt* Prepare(const char* Sql) {
        sqlite3_stmt* S = nullptr;
        if (sqlite3_prepare_v2(FDb, Sql, -1, &S, nullptr) != SQLITE_OK) throw std::runtime_error(Message(Sql));
        FPrepared.push_back(S);
        return S;
    }
    // True while S yields rows.
    bool Row(sqlite3_stmt* S) {
        const int Rc = sqlite3_step(S);
        if (Rc != SQLITE_ROW && Rc != SQLITE_DONE) throw std::runtime_error(Message(sqlite3_sql(S)));
        return Rc == SQLITE_ROW;
    }
    sqlite3* Db() const { return FDb; }

private:
    std::string Message(const char* Sql) const { return std::string("SQLite: ") + sqlite3_errmsg(FDb) + " in " + Sql; }

    sqlite3* FDb = nullptr;
    std::vector<sqlite3_stmt*> FPrepared;
};

}  // namespace bench
