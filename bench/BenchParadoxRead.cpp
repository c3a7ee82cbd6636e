// Reading a Paradox table through the BDE layer's dataset beside SQLite reading the same rows from a file.
// The table (N rows: Long key, Alpha(40), Number, Date, Time, Logical and a Memo with a 40-byte leader whose
// values are up to 3 KB, in code page 850) is written once by the test writer; the same rows go into an
// SQLite file (one table, the memo as TEXT). Workloads, each the best of three runs:
//   open          TParadoxTable.Open (header checks, pxlib's record reads, memo file opened) against
//                 opening the SQLite file and preparing SELECT * FROM t
//   scan          First/Next over every record, reading every scalar field's native form (the Alpha turned
//                 into Windows-1252) against stepping through the rows, reading each column
//   scan + memos  the same with every memo read through its BLOB stream (converted text) against reading
//                 the memo column's text as well
// Both sides hash what they read, and the sums must agree on the row count.
//
// N: the first argument, else the environment variable KVR_BENCH_PARADOX_ROWS, else 100,000.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "apps/sample/ParadoxTestWriter.h"
#include "bench/BenchSqlite.h"
#include "bench/BenchSupport.h"
#include "host/HostField.h"
#include "host/bde/ParadoxTable.h"

namespace {

using sample::TPxColumn;
using sample::TPxType;
using sample::TPxValue;

constexpr int Runs = 3;

std::int64_t RowCount(int Argc, char** Argv) {
    if (Argc > 1) return std::atoll(Argv[1]);
    if (const char* E = std::getenv("KVR_BENCH_PARADOX_ROWS")) return std::atoll(E);
    return 100000;
}

std::uint64_t HashBytes(const void* P, std::size_t N) {
    std::uint64_t H = 1469598103934665603ULL;
    const auto* B = static_cast<const unsigned char*>(P);
    for (std::size_t I = 0; I < N; ++I) H = (H ^ B[I]) * 1099511628211ULL;
    return H;
}

struct TRead {
    std::int64_t Rows = 0;
    std::uint64_t Sum = 0;
};

TRead ScanParadox(host::TParadoxTable& T, bool Memos) {
    TRead R;
    char Buffer[64];
    std::vector<host::TField*> Scalars;
    host::TBlobField* Memo = nullptr;
    for (std::int32_t I = 0; I < T.FieldCount(); ++I) {
        host::TField& F = T.Fields()[I];
        if (F.IsBlob()) Memo = dynamic_cast<host::TBlobField*>(&F);
        else Scalars.push_back(&F);
    }
    for (T.First(); !T.Eof(); T.Next()) {
        ++R.Rows;
        for (host::TField* F : Scalars)
            if (F->GetData(Buffer)) R.Sum += bench::Mix(HashBytes(Buffer, static_cast<std::size_t>(F->DataSize())));
        if (Memos && Memo) {
            const std::vector<std::uint8_t> Bytes = Memo->ReadBlob();
            R.Sum += bench::Mix(HashBytes(Bytes.data(), Bytes.size()));
        }
    }
    return R;
}

TRead ScanSqlite(sqlite3_stmt* S, bool Memos) {
    TRead R;
    sqlite3_reset(S);
    while (sqlite3_step(S) == SQLITE_ROW) {
        ++R.Rows;
        const int Columns = sqlite3_column_count(S) - (Memos ? 0 : 1);
        for (int C = 0; C < Columns; ++C) {
            const void* Bytes = sqlite3_column_blob(S, C);
            R.Sum += bench::Mix(HashBytes(Bytes, static_cast<std::size_t>(sqlite3_column_bytes(S, C))));
        }
    }
    return R;
}

}  // namespace

int main(int Argc, char** Argv) {
    try {
        const std::int64_t N = RowCount(Argc, Argv);
        bench::TRunFolder Folder("kvr-bench-paradox-");
        const std::vector<TPxColumn> Columns = {
            {"Id", TPxType::Long}, {"Name", TPxType::Alpha, 40}, {"Amount", TPxType::Number},
            {"Day", TPxType::Date}, {"At", TPxType::Time},      {"Done", TPxType::Logical},
            {"Notes", TPxType::Memo, 40}};
        sample::TPxTable Written;
        Written.Folder = Folder.File("");
        Written.Name = "BENCH";
        Written.Columns = Columns;
        Written.KeyFields = 1;
        Written.CodePage = 850;
        Written.Rows = sample::SeededRows(Columns, 1, static_cast<int>(N), 7, "abcdefghij KLMNOP \x82\x85\x8a");
        const auto Model = sample::WriteParadoxTable(Written);

        const std::string SqliteFile = Folder.File("bench.sqlite");
        {
            bench::TSqliteConnection Db(SqliteFile, false, "DELETE");
            Db.Exec("CREATE TABLE t(Id INTEGER, Name TEXT, Amount REAL, Day INTEGER, At INTEGER, Done INTEGER, "
                    "Notes TEXT)");
            Db.Exec("BEGIN");
            sqlite3_stmt* Ins = Db.Prepare("INSERT INTO t VALUES (?,?,?,?,?,?,?)");
            for (const auto& Row : Model) {
                sqlite3_reset(Ins);
                for (int C = 0; C < static_cast<int>(Row.size()); ++C) {
                    const TPxValue& V = Row[static_cast<std::size_t>(C)];
                    if (V.IsNull()) sqlite3_bind_null(Ins, C + 1);
                    else if (V.Kind == TPxValue::Int) sqlite3_bind_int64(Ins, C + 1, V.I);
                    else if (V.Kind == TPxValue::Float) sqlite3_bind_double(Ins, C + 1, V.F);
                    else sqlite3_bind_text(Ins, C + 1, V.B.data(), static_cast<int>(V.B.size()), SQLITE_TRANSIENT);
                }
                if (sqlite3_step(Ins) != SQLITE_DONE) throw std::runtime_error("SQLite insert failed");
            }
            Db.Exec("COMMIT");
        }

        bench::TSideBySide Table("paradox", "sqlite", "row");
        Table.PrintHeader("read-only dataset over the .DB and .MB files (page cache warm)",
                          "file database, SELECT * FROM t (page cache warm)");
        auto Px = host::CreateOwnerless<host::TParadoxTable>(nullptr);
        Px->SetDatabaseName(Folder.File(""));
        Px->SetTableName("BENCH.DB");
        const double OpenPx = bench::BestOf(Runs, [&] { Px->Close(); }, [&] { Px->Open(); });
        std::unique_ptr<bench::TSqliteConnection> Db;
        sqlite3_stmt* Select = nullptr;
        const double OpenSql = bench::BestOf(
            Runs, [&] { Db.reset(); },
            [&] {
                Db = std::make_unique<bench::TSqliteConnection>(SqliteFile, false, "DELETE");
                Select = Db->Prepare("SELECT * FROM t");
            });
        Table.PrintLine("open", OpenPx, OpenSql);
        for (const bool Memos : {false, true}) {
            TRead A, B;
            const double ScanPx = bench::BestOf(Runs, [&] { A = ScanParadox(*Px, Memos); });
            const double ScanSql = bench::BestOf(Runs, [&] { B = ScanSqlite(Select, Memos); });
            if (A.Rows != N || B.Rows != N) throw std::runtime_error("a side read another number of rows");
            Table.PrintLine(Memos ? "scan + memos" : "scan", ScanPx, ScanSql, N);
        }
        return 0;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
}
