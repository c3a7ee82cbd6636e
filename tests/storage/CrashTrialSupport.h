#pragma once
// Crash trials with real process death, shared by the tests and the large-scale benchmark: a model of table
// T, seeded transactions of inserts, updates and deletes with BLOB values of every size class, a forked
// writer that commits them and reports each commit over a socket, and the check of the file a killed writer
// leaves behind, made by a fresh open in the parent. Nothing here asserts: a forked child never runs test
// assertions, and the parent's findings come back as a TTrialResult for the caller to judge.
//
// Table T: ID Integer (primary index PK), NAME String(24) (index BYNAME, keys repeat) and NOTE Memo.

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRSecurity.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "engine/storage/disk/KVRRecordPages.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/ProcessTestSupport.h"

namespace crashtrial {

using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;

constexpr const char* TableName = "T";

// How a trial's file is made and written.
struct TKind {
    const char* Name;
    bool Encrypted = false;
    bool Flush = false;
    bool MultiUser = false;
};

inline TKVRPassword PasswordOf(const TKind& Kind) {
    return Kind.Encrypted ? TKVRPassword("crash trials", 3) : TKVRPassword();
}

// The bytes of a NOTE value: Size of them, from Seed.
inline std::string NoteBytes(std::uint32_t Size, std::uint32_t Seed) {
    std::string S(Size, '\0');
    std::uint32_t X = Seed * 2654435761u + 1;
    for (char& C : S) {
        X ^= X << 13, X ^= X >> 17, X ^= X << 5;
        C = char('a' + X % 23);
    }
    return S;
}

// NOTE sizes for 4096-byte pages: none (NULL), inline in a shared page, either side of the largest value a
// shared page takes, and values over several pages.
constexpr std::uint32_t NoteSizes[] = {0, 0, 1, 17, 300, 1500, 4031, 4032, 4033, 9000, 20000};

struct TValue {
    std::string Name;
    std::uint32_t NoteSize = 0;
    std::uint32_t NoteSeed = 0;
    bool operator==(const TValue&) const = default;
};

using TModel = std::map<std::int64_t, TValue>;

struct TOp {
    char Kind = 'I';          // I insert, U update, D delete
    std::int64_t ID = 0;
    TValue Value;
    bool NoteChanged = true;  // an update that keeps the note writes NAME only
};

inline TValue RandomValue(std::mt19937_64& R) {
    TValue V;
    V.Name = std::string(1 + R() % 3, char('a' + R() % 6));
    V.NoteSize = NoteSizes[R() % std::size(NoteSizes)];
    V.NoteSeed = static_cast<std::uint32_t>(R());
    return V;
}

inline void Apply(TModel& M, const TOp& Op) {
    if (Op.Kind == 'D') {
        M.erase(Op.ID);
    } else if (Op.Kind == 'U' && !Op.NoteChanged) {
        M.at(Op.ID).Name = Op.Value.Name;
    } else {
        M[Op.ID] = Op.Value;
    }
}

// Transaction Number of the trial seeded Seed on a table holding M: 1 .. 50 changes, each a function of
// the seed, the number and the rows before it, so that the writer and the parent make the same ones.
inline std::vector<TOp> Transaction(std::uint64_t Seed, std::int64_t Number, TModel M) {
    std::mt19937_64 R(Seed * 1000003u + static_cast<std::uint64_t>(Number));
    const std::size_t Count = 1 + R() % 50;
    std::vector<TOp> Ops;
    Ops.reserve(Count);
    for (std::size_t I = 0; I < Count; ++I) {
        TOp Op;
        const std::uint64_t Pick = R() % 10;
        if (M.empty() || Pick < 5) {
            Op.Kind = 'I';
            Op.ID = M.empty() ? 1 : M.rbegin()->first + 1;
        } else {
            auto It = M.begin();
            std::advance(It, static_cast<std::ptrdiff_t>(R() % M.size()));
            Op.ID = It->first;
            Op.Kind = Pick < 8 ? 'U' : 'D';
        }
        Op.Value = RandomValue(R);
        Op.NoteChanged = Op.Kind != 'U' || R() % 3 != 0;
        Apply(M, Op);
        Ops.push_back(std::move(Op));
    }
    return Ops;
}

// The rows after transactions 1 .. Last of the trial seeded Seed on Base.
inline TModel ModelAfter(const TModel& Base, std::uint64_t Seed, std::int64_t Last) {
    TModel M = Base;
    for (std::int64_t N = 1; N <= Last; ++N)
        for (const TOp& Op : Transaction(Seed, N, M)) Apply(M, Op);
    return M;
}

inline void CreateTable(TDiskWorld& W) {
    TKVRFieldDefs F;
    disktabletest::AddField(F, "ID", dtInteger);
    disktabletest::AddField(F, "NAME", dtString, 24);
    disktabletest::AddField(F, "NOTE", dtMemo);
    TKVRIndexDefs X;
    disktabletest::AddIndex(X, "PK", {"ID"}, true, true);
    disktabletest::AddIndex(X, "BYNAME", {"NAME"});
    W.Create(TableName, F, X);
}

// Makes one change through C; IDs maps each row to its record. False when the table refused it.
inline bool Change(TDiskCursor& C, std::map<std::int64_t, TKVRRecordID>& IDs, const TOp& Op) {
    if (Op.Kind == 'D') {
        if (!C.DeleteRow(IDs.at(Op.ID))) return false;
        IDs.erase(Op.ID);
        return true;
    }
    if (Op.Kind == 'U' && !C.ReadRow(IDs.at(Op.ID))) return false;
    C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    if (Op.Kind == 'I') {
        C.Clear();
        C.SetInt("ID", Op.ID);
    }
    C.SetText("NAME", Op.Value.Name);
    if (Op.NoteChanged) C.WriteBlob("NOTE", NoteBytes(Op.Value.NoteSize, Op.Value.NoteSeed));
    if (Op.Kind == 'U') return C.PostRow();
    if (!C.InsertRow()) return false;
    IDs[Op.ID] = C.RecordID;
    return true;
}

// The record of every row of T, read in storage order.
inline std::map<std::int64_t, TKVRRecordID> RecordIDs(TDiskCursor& C) {
    std::map<std::int64_t, TKVRRecordID> IDs;
    C.Rewind();
    while (C.Step()) IDs[C.Int("ID")] = C.RecordID;
    C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    return IDs;
}

// A new file of Kind holding T with the rows of the trial base (one commit); answers them.
inline TModel MakeBase(const std::string& FileName, const TKind& Kind) {
    TModel M;
    TDiskWorld W(FileName, true, false, PasswordOf(Kind));
    CreateTable(W);
    TDiskCursor& C = W.Open(TableName);
    std::map<std::int64_t, TKVRRecordID> IDs;
    std::mt19937_64 R(7);
    W.Session.StartTransaction();
    for (std::int64_t Id = 1; Id <= 24; ++Id) {
        TOp Op;
        Op.ID = Id;
        Op.Value = RandomValue(R);
        Op.Value.NoteSize = NoteSizes[std::size_t(Id) % std::size(NoteSizes)];
        if (!Change(C, IDs, Op)) throw std::runtime_error("the base rows were refused");
        Apply(M, Op);
    }
    W.Session.Commit(true);
    return M;
}

// ---- the writer -------------------------------------------------------------------------------------------------

// What a writer reports: Ready once it is connected, Committed with the number of each transaction whose
// commit returned, Failed with the native code (-1 for another exception) of what stopped it.
struct TReport {
    enum : std::int32_t { Ready = 1, Committed = 2, Failed = 3 };
    std::int32_t What = 0;
    std::int64_t Value = 0;
};

template <typename F>
std::int32_t CodeOf(F&& Op) noexcept {
    try {
        Op();
    } catch (const EKVRException& E) {
        return E.NativeError();
    } catch (...) {
        return -1;
    }
    return 0;
}

inline std::string FolderOf(const std::string& FileName) { return FileName.substr(0, FileName.rfind('/') + 1); }

// The writer's life in the child: connects, reports Ready, then commits transactions 1 .. MaxTransactions of
// the trial, reporting each, until it is killed; it ends with _exit, never returning.
[[noreturn]] inline void WriterMain(const std::string& FileName, const TKind& Kind, const TModel& Base,
                                    std::uint64_t Seed, std::int64_t MaxTransactions, int Socket) {
    std::unique_ptr<TDiskWorld> W;
    TModel M = Base;
    std::int64_t N = 0;
    const std::int32_t Code = CodeOf([&] {
        W = std::make_unique<TDiskWorld>(FileName, false, Kind.MultiUser, PasswordOf(Kind));
        TDiskCursor& C = W->Open(TableName);
        std::map<std::int64_t, TKVRRecordID> IDs = RecordIDs(C);
        const TReport Ready{TReport::Ready, 0};
        if (!Send(Socket, &Ready, sizeof Ready)) ::_exit(2);
        for (N = 1; N <= MaxTransactions; ++N) {
            const std::vector<TOp> Ops = Transaction(Seed, N, M);
            W->Session.StartTransaction();
            for (const TOp& Op : Ops)
                if (!Change(C, IDs, Op)) throw std::runtime_error("a change was refused");
            W->Session.Commit(Kind.Flush);
            for (const TOp& Op : Ops) Apply(M, Op);
            const TReport Done{TReport::Committed, N};
            if (!Send(Socket, &Done, sizeof Done)) ::_exit(2);
        }
    });
    if (Code != 0) {
        const TReport Failed{TReport::Failed, Code};
        Send(Socket, &Failed, sizeof Failed);
        ::_exit(3);
    }
    ::_exit(0);  // the handle is left open, as a process that ends without closing it leaves it
}

// A forked child running Body (which must end with _exit) with a socket to the parent; the descriptors it
// inherited on the files of Folder are closed first.
struct TChild {
    pid_t Pid = -1;
    int Socket = -1;

    template <typename F>
    TChild(const std::string& Folder, F&& Body, int TimeoutSeconds = 20) {
        int Ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, Ends) != 0) return;
        Pid = ::fork();
        if (Pid == 0) {
            ::close(Ends[0]);
            CloseInheritedFiles(Folder);
            Body(Ends[1]);
            ::_exit(4);
        }
        ::close(Ends[1]);
        Socket = Ends[0];
        const timeval Timeout{TimeoutSeconds, 0};
        ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
    }
    ~TChild() {
        Kill();
        if (Socket >= 0) ::close(Socket);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    bool Next(TReport& R) { return Socket >= 0 && Receive(Socket, &R, sizeof R); }
    // Kills the child (when it still runs) and reaps it; answers its wait status.
    int Kill() {
        int Status = 0;
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, &Status, 0);
        }
        Pid = -1;
        return Status;
    }
    // Waits for the child to end by itself (or be killed by its own fault plan); answers its wait status.
    int Wait() {
        int Status = 0;
        if (Pid > 0) ::waitpid(Pid, &Status, 0);
        Pid = -1;
        return Status;
    }
};

// ---- the parent's check ----------------------------------------------------------------------------------------

struct TFoundRow {
    std::string Name, Note;
    bool operator==(const TFoundRow&) const = default;
};
using TFound = std::map<std::int64_t, TFoundRow>;

// Every row of T in storage order; a NOTE that cannot be read reads "error N".
inline TFound ReadRows(TDiskCursor& C) {
    TFound Found;
    C.Rewind();
    while (C.Step()) {
        TFoundRow& Row = Found[C.Int("ID")];
        Row.Name = C.Text("NAME");
        if (const std::int32_t Code = CodeOf([&] { Row.Note = C.ReadBlob("NOTE"); }))
            Row.Note = "error " + std::to_string(Code);
    }
    C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    return Found;
}

inline bool Holds(const TFound& Found, const TModel& M) {
    if (Found.size() != M.size()) return false;
    for (const auto& [Id, V] : M) {
        const auto It = Found.find(Id);
        if (It == Found.end() || It->second.Name != V.Name || It->second.Note != NoteBytes(V.NoteSize, V.NoteSeed))
            return false;
    }
    return true;
}

// The first rows in which Found and M differ, for a message.
inline std::string Differences(const TFound& Found, const TModel& M) {
    std::string D;
    int Shown = 0;
    for (const auto& [Id, V] : M) {
        const auto It = Found.find(Id);
        if (It == Found.end()) {
            D += "row " + std::to_string(Id) + " missing; ";
        } else if (It->second.Name != V.Name || It->second.Note != NoteBytes(V.NoteSize, V.NoteSeed)) {
            const std::string& Note = It->second.Note;
            D += "row " + std::to_string(Id) + " is (" + It->second.Name + ", " + std::to_string(Note.size()) +
                 " bytes" + (Note.rfind("error", 0) == 0 ? ": " + Note : "") + "), not (" + V.Name + ", " +
                 std::to_string(V.NoteSize) + "); ";
        } else {
            continue;
        }
        if (++Shown == 4) break;
    }
    for (const auto& [Id, Row] : Found)
        if (M.count(Id) == 0 && Shown++ < 6) D += "row " + std::to_string(Id) + " is extra; ";
    return D;
}

// Rows of M that Found lacks or holds with other values.
inline std::int64_t RowsLost(const TFound& Found, const TModel& M) {
    std::int64_t Lost = 0;
    for (const auto& [Id, V] : M) {
        const auto It = Found.find(Id);
        Lost += It == Found.end() || It->second.Name != V.Name || It->second.Note != NoteBytes(V.NoteSize, V.NoteSeed);
    }
    return Lost;
}

// The IDs the cursor meets through index Index.
inline std::vector<std::int64_t> WalkIndex(TDiskCursor& C, const char* Index) {
    C.SetIndexName(Index);
    std::vector<std::int64_t> IDs;
    C.Rewind();
    while (C.Step()) IDs.push_back(C.Int("ID"));
    C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    C.SetIndexName("");
    return IDs;
}

// Pages of the file in use by its content: set in the maps, neither map pages nor numbers the page manager
// holds in its pool for later additions.
inline std::int64_t ContentPages(TKVRDiskPageManager& Pages) {
    TKVRDatabaseFreeSpaceManager& Maps = *Pages.FreeSpaceManager();
    std::int64_t Count = 0;
    for (std::int32_t P = 0; P < Pages.GetHeader().TotalPageCount; ++P)
        if (!Maps.IsMapPage(P) && Maps.IsPageUsed(P)) ++Count;
    return Count - static_cast<std::int64_t>(Pages.ReservedPageCount());
}

// What a fresh open of a file a killed writer left found.
struct TCheck {
    std::int32_t OpenCode = 0;       // what opening the file or the table raised
    bool Flagged = false;            // NeedsRepair
    std::int64_t PagesInUse = -1;    // ContentPages once opened, before anything is written
    std::int32_t Matched = -1;       // the index of the first model the rows equal; -1 none
    std::int64_t RowsLost = 0;       // rows of the first model the file lacks or changed, when none matched
    bool IndexesDisagree = false;    // a walk of PK or BYNAME, the record count or the count check disagree
    std::int32_t InsertCode = 0;     // what an insert then a commit raised (-2: the insert was refused)
    std::string Detail;              // what disagreed, for a message
    TFound Found;
};

// Opens FileName afresh as Kind says, reads T and compares it with each of Models in turn, walks both
// indexes, then inserts row InsertID and commits (unless InsertID is 0).
inline TCheck CheckFile(const std::string& FileName, const TKind& Kind, const std::vector<const TModel*>& Models,
                        std::int64_t InsertID) {
    TCheck R;
    std::unique_ptr<TDiskWorld> W;
    TDiskCursor* C = nullptr;
    R.OpenCode = CodeOf([&] {
        W = std::make_unique<TDiskWorld>(FileName, false, Kind.MultiUser, PasswordOf(Kind));
        C = &W->Open(TableName);
    });
    if (R.OpenCode != 0) {
        R.Detail = "the open raised " + std::to_string(R.OpenCode);
        if (!Models.empty()) R.RowsLost = std::int64_t(Models.front()->size());
        return R;
    }
    R.Flagged = W->Session.NeedsRepair;
    CodeOf([&] { R.PagesInUse = ContentPages(*W->Database->DiskPageManager()); });
    if (const std::int32_t Code = CodeOf([&] { R.Found = ReadRows(*C); }))
        R.Detail += "reading raised " + std::to_string(Code) + "; ";
    for (std::size_t I = 0; I < Models.size() && R.Matched < 0; ++I)
        if (Holds(R.Found, *Models[I])) R.Matched = std::int32_t(I);
    if (R.Matched < 0 && !Models.empty()) {
        R.RowsLost = RowsLost(R.Found, *Models.front());
        R.Detail += std::to_string(R.Found.size()) + " rows found, none of the models (against the first: " +
                    Differences(R.Found, *Models.front()) + "); ";
    }

    std::vector<std::int64_t> Stored;
    for (const auto& [Id, Row] : R.Found) Stored.push_back(Id);
    std::vector<std::int64_t> ByKey, ByName;
    std::int64_t Count = -1;
    std::int32_t CountCheck = CodeOf([&] {
        ByKey = WalkIndex(*C, "PK");
        ByName = WalkIndex(*C, "BYNAME");
        Count = C->Table().GetRecordCount(*C);
        C->Table().DiskRecords()->CheckRecordCount(W->Session.SessionID);
    });
    std::vector<std::int64_t> ByNameSorted = ByName;
    std::sort(ByNameSorted.begin(), ByNameSorted.end());
    R.IndexesDisagree =
        CountCheck != 0 || ByKey != Stored || ByNameSorted != Stored || Count != std::int64_t(Stored.size());
    if (R.IndexesDisagree)
        R.Detail += "storage " + std::to_string(Stored.size()) + ", PK " + std::to_string(ByKey.size()) + ", BYNAME " +
                    std::to_string(ByName.size()) + ", count " + std::to_string(Count) + ", check " +
                    std::to_string(CountCheck) + "; ";

    if (InsertID == 0) return R;
    std::map<std::int64_t, TKVRRecordID> IDs;
    R.InsertCode = CodeOf([&] {
        W->Session.StartTransaction();
        TOp Op;
        Op.ID = InsertID;
        Op.Value = TValue{"after", 9000, 11};
        if (!Change(*C, IDs, Op)) R.InsertCode = -2;
        W->Session.Commit(Kind.Flush);
    });
    if (R.InsertCode == 0 && IDs.count(InsertID) == 0) R.InsertCode = -2;
    if (R.InsertCode != 0) R.Detail += "the insert raised " + std::to_string(R.InsertCode) + "; ";
    return R;
}

// ---- one random-kill trial ------------------------------------------------------------------------------------

struct TTrialResult {
    std::int32_t WriterCode = 0;     // what stopped the writer before it was killed (0: nothing)
    bool NeverReady = false;         // the writer did not connect in time
    std::int64_t Committed = 0;      // the last transaction whose commit returned
    bool Running = false;            // the file holds the transaction after it (which was running)
    TCheck Check;
};

// Writes Base's bytes to FileName (its journal removed), starts a writer of the trial seeded Seed, kills it
// DelayMicros after it connected, and checks the file against the rows after the last commit that returned
// and after the one that was running.
inline TTrialResult RunTrial(const std::string& FileName, const std::string& BaseBytes, const TModel& Base,
                             const TKind& Kind, std::uint64_t Seed, std::int64_t DelayMicros, std::int64_t InsertID) {
    TTrialResult T;
    ::unlink((FileName + "-journal").c_str());
    {
        std::FILE* F = std::fopen(FileName.c_str(), "wb");
        if (F != nullptr) {
            std::fwrite(BaseBytes.data(), 1, BaseBytes.size(), F);
            std::fclose(F);
        }
    }
    {
        TChild Writer(FolderOf(FileName), [&](int Socket) { WriterMain(FileName, Kind, Base, Seed, 1000, Socket); });
        TReport R;
        if (!Writer.Next(R) || R.What != TReport::Ready) {
            T.NeverReady = true;
            if (R.What == TReport::Failed) T.WriterCode = std::int32_t(R.Value);
        }
        if (!T.NeverReady) ::usleep(useconds_t(DelayMicros));
        Writer.Kill();
        while (Writer.Next(R)) {
            if (R.What == TReport::Committed) T.Committed = R.Value;
            if (R.What == TReport::Failed) T.WriterCode = std::int32_t(R.Value);
        }
    }
    const TModel Returned = ModelAfter(Base, Seed, T.Committed);
    TModel Running = Returned;
    for (const TOp& Op : Transaction(Seed, T.Committed + 1, Returned)) Apply(Running, Op);
    T.Check = CheckFile(FileName, Kind, {&Returned, &Running}, InsertID);
    T.Running = T.Check.Matched == 1;
    return T;
}

}  // namespace crashtrial
