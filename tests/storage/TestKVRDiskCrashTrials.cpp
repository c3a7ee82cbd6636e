// Commits cut by real process death (SIGKILL), checked by a fresh open in the parent, which never has the
// file open while the writer writes: a writer killed after a random delay while it commits seeded
// transactions (plain and encrypted files, with and without flush, single-user and shared); a commit cut by
// death at each of its writes in turn, and with each write torn at a 4096-byte boundary of the file; a
// writer of a shared file killed mid-commit while another process has the file open, which rolls the commit
// back before it reads; and the pages a killed handle held for an unfinished transaction or in its pool,
// freed by the next open. Every file left behind opens unflagged, holds the rows before or after the cut
// commit and never a mix, agrees with both of its indexes, and takes an insert and a commit.
// bench/BenchCrashTrials.cpp runs the random-kill trials by the hundred.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/SystemPolicy.h"
#include "tests/storage/CrashTrialSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using crashtrial::TCheck;
using crashtrial::TChild;
using crashtrial::TKind;
using crashtrial::TModel;
using crashtrial::TOp;
using crashtrial::TReport;
using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;

constexpr std::int64_t InsertID = 1'000'000'000;

const TKind PlainFlush{"plain, flush", false, true, false};
const TKind PlainNoFlush{"plain, no flush", false, false, false};
const TKind EncryptedFlush{"encrypted, flush", true, true, false};
const TKind EncryptedNoFlush{"encrypted, no flush", true, false, false};
const TKind SharedNoFlush{"shared, no flush", false, false, true};

// A scratch database file and its journal in a folder of their own, removed with them; in memory when the
// system has a memory file system, since these tests sync the files hundreds of times.
struct TScratch {
    std::string Folder;
    std::string Name, Journal;

    TScratch() {
        char Memory[] = "/dev/shm/kvrcrashXXXXXX";
        char Disk[] = "/tmp/kvrcrashXXXXXX";
        const char* Made = ::mkdtemp(Memory);
        if (Made == nullptr) Made = ::mkdtemp(Disk);
        Folder = Made != nullptr ? Made : "/tmp";
        Name = Folder + "/crash.kvr";
        Journal = Name + "-journal";
    }
    ~TScratch() {
        ::unlink(Name.c_str());
        ::unlink(Journal.c_str());
        ::rmdir(Folder.c_str());
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    // Puts Bytes back as the file, without a journal.
    void Restore(const std::string& Bytes) {
        ::unlink(Journal.c_str());
        disktest::WriteAll(Name, Bytes);
    }
};

std::string Describe(const TCheck& C) {
    return "open " + std::to_string(C.OpenCode) + ", flagged " + std::to_string(C.Flagged) + ", matched " +
           std::to_string(C.Matched) + ", insert " + std::to_string(C.InsertCode) + ": " + C.Detail;
}

// A file left behind opened unflagged, held the rows of one of the models, agreed with its indexes and
// took an insert.
void ExpectSound(const TCheck& C) {
    EXPECT_EQ(C.OpenCode, 0) << Describe(C);
    EXPECT_FALSE(C.Flagged) << Describe(C);
    EXPECT_GE(C.Matched, 0) << Describe(C);
    EXPECT_FALSE(C.IndexesDisagree) << Describe(C);
    EXPECT_EQ(C.InsertCode, 0) << Describe(C);
}

// The pages in use by the content of a file at rest, read by a handle of its own.
std::int64_t PagesOf(const std::string& Name, const TKind& Kind) {
    TDiskWorld W(Name, false, Kind.MultiUser, crashtrial::PasswordOf(Kind));
    return crashtrial::ContentPages(*W.Database->DiskPageManager());
}

// ---- random kills -----------------------------------------------------------------------------------------------

// The machinery first: a writer that ends by itself after its last commit (without closing the file)
// leaves the rows of that commit.
TEST(KVRDiskCrashTrials, AWriterThatEndsLeavesItsLastCommit) {
    TScratch S;
    const TModel Base = crashtrial::MakeBase(S.Name, PlainNoFlush);
    const std::uint64_t Seed = 5;
    {
        TChild Writer(crashtrial::FolderOf(S.Name),
                      [&](int Socket) { crashtrial::WriterMain(S.Name, PlainNoFlush, Base, Seed, 3, Socket); });
        TReport R;
        std::int64_t Last = 0;
        while (Writer.Next(R)) {
            EXPECT_NE(R.What, TReport::Failed) << R.Value;
            if (R.What == TReport::Committed) Last = R.Value;
        }
        const int Status = Writer.Wait();
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
        EXPECT_EQ(Last, 3);
    }
    const TModel After = crashtrial::ModelAfter(Base, Seed, 3);
    const TCheck C = crashtrial::CheckFile(S.Name, PlainNoFlush, {&After}, InsertID);
    ExpectSound(C);
    EXPECT_EQ(C.Matched, 0);
}

// A writer commits seeded transactions (1 .. 50 changes with notes of every size class) and is killed
// after a random delay; the file holds the rows after the last commit that returned or after the one
// that was running, for every kind of file.
TEST(KVRDiskCrashTrials, AKilledWriterLeavesTheLastOrTheRunningCommit) {
    std::mt19937_64 Delays(2024);
    for (const TKind& Kind : {PlainNoFlush, PlainFlush, EncryptedNoFlush, EncryptedFlush, SharedNoFlush}) {
        SCOPED_TRACE(Kind.Name);
        TScratch S;
        const TModel Base = crashtrial::MakeBase(S.Name, Kind);
        const std::string BaseBytes = disktest::ReadAll(S.Name);
        for (std::uint64_t Trial = 1; Trial <= 2; ++Trial) {
            const std::int64_t Delay = std::int64_t(Delays() % 60000);
            SCOPED_TRACE(::testing::Message() << "trial " << Trial << ", killed after " << Delay << " us");
            const crashtrial::TTrialResult T =
                crashtrial::RunTrial(S.Name, BaseBytes, Base, Kind, Trial * 7919, Delay, InsertID);
            EXPECT_FALSE(T.NeverReady);
            EXPECT_EQ(T.WriterCode, 0);
            ExpectSound(T.Check);
        }
    }
}

// ---- commits cut at each write ----------------------------------------------------------------------------------

// A few changes of the base rows: a note over pages made short, a new row with a note over pages, a row
// deleted, a name changed alone.
std::vector<TOp> FewChanges() {
    std::vector<TOp> Ops(4);
    Ops[0] = {'U', 9, {"u", 300, 1}, true};
    Ops[1] = {'I', 100, {"new", 9000, 2}, true};
    Ops[2] = {'D', 2, {}, true};
    Ops[3] = {'U', 5, {"renamed", 0, 0}, false};
    return Ops;
}

// The child of a cut commit: connects (MultiUser as Kind says), makes Ops in a transaction and commits it
// under Plan (its counts start with the commit); reports Committed when the commit returned.
[[noreturn]] void CutWriter(const std::string& Name, const TKind& Kind, const std::vector<TOp>& Ops,
                            const platform::TFaultPlan& Plan, int Socket) {
    const std::int32_t Code = crashtrial::CodeOf([&] {
        TDiskWorld W(Name, false, Kind.MultiUser, crashtrial::PasswordOf(Kind));
        TDiskCursor& C = W.Open(crashtrial::TableName);
        std::map<std::int64_t, TKVRRecordID> IDs = crashtrial::RecordIDs(C);
        W.Session.StartTransaction();
        for (const TOp& Op : Ops)
            if (!crashtrial::Change(C, IDs, Op)) throw std::runtime_error("a change was refused");
        platform::SetFaultPlan(Plan);
        W.Session.Commit(Kind.Flush);
        platform::ClearFaultPlan();
        const TReport Done{TReport::Committed, 1};
        Send(Socket, &Done, sizeof Done);
        ::_exit(0);
    });
    const TReport Failed{TReport::Failed, Code};
    Send(Socket, &Failed, sizeof Failed);
    ::_exit(3);
}

enum class TCutEnd { Killed, Committed, Failed };

// Starts CutWriter on Name under Plan.
std::unique_ptr<TChild> StartCut(const std::string& Name, const TKind& Kind, const std::vector<TOp>& Ops,
                                 const platform::TFaultPlan& Plan) {
    return std::make_unique<TChild>(crashtrial::FolderOf(Name),
                                    [&](int Socket) { CutWriter(Name, Kind, Ops, Plan, Socket); });
}

// How a cut writer ended (Detail: what a failure raised, the wait status).
TCutEnd FinishCut(TChild& Writer, std::string& Detail) {
    TReport R;
    const bool Reported = Writer.Next(R);
    const int Status = Writer.Wait();
    Detail = "status " + std::to_string(Status);
    if (Reported && R.What == TReport::Committed && WIFEXITED(Status)) return TCutEnd::Committed;
    if (!Reported && WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL) return TCutEnd::Killed;
    if (Reported && R.What == TReport::Failed) Detail += ", raised " + std::to_string(R.Value);
    return TCutEnd::Failed;
}

TCutEnd RunCut(const std::string& Name, const TKind& Kind, const std::vector<TOp>& Ops,
               const platform::TFaultPlan& Plan, std::string& Detail) {
    return FinishCut(*StartCut(Name, Kind, Ops, Plan), Detail);
}

// For a commit of a few changes, the writer dies at its k-th write (a plain file, with flush) and, in an
// encrypted file without flush, with its k-th write torn at a 4096-byte boundary of the file, k = 1, 2, ...
// until the commit completes. Each file left behind opens unflagged and holds the rows before or after the
// commit, never a mix, with the pages in use of that state.
TEST(KVRDiskCrashTrials, ACommitCutByDeathAtEachWriteIsWholeOrAbsent) {
    const std::vector<TOp> Ops = FewChanges();
    struct TCase {
        TKind Kind;
        bool Torn;
    };
    for (const TCase& Case : {TCase{PlainFlush, false}, TCase{EncryptedNoFlush, true}}) {
        const TKind& Kind = Case.Kind;
        SCOPED_TRACE(::testing::Message() << Kind.Name << (Case.Torn ? ", torn write" : ", write"));
        TScratch S;
        const TModel Before = crashtrial::MakeBase(S.Name, Kind);
        const std::string BaseBytes = disktest::ReadAll(S.Name);
        TModel After = Before;
        for (const TOp& Op : Ops) crashtrial::Apply(After, Op);
        const std::int64_t PagesBefore = PagesOf(S.Name, Kind);
        ASSERT_GT(PagesBefore, 0);

        // The cuts run a batch at a time, each writer on a copy of its own.
        constexpr std::int64_t Batch = 8;
        std::vector<std::unique_ptr<TScratch>> Copies;
        for (std::int64_t I = 0; I < Batch; ++I) Copies.push_back(std::make_unique<TScratch>());
        std::vector<std::pair<std::int64_t, std::int64_t>> PagesLeft;  // k (negative: after) and the pages
        std::int64_t PagesAfter = -1, K = 0;
        for (bool Done = false; !Done;) {
            ASSERT_LT(K, 200);
            std::vector<std::unique_ptr<TChild>> Writers;
            for (std::int64_t I = 0; I < Batch; ++I) {
                Copies[std::size_t(I)]->Restore(BaseBytes);
                platform::TFaultPlan Plan;
                (Case.Torn ? Plan.TornWriteAt : Plan.CrashWriteAt) = K + 1 + I;
                Plan.KillOnCrash = true;
                Writers.push_back(StartCut(Copies[std::size_t(I)]->Name, Kind, Ops, Plan));
            }
            for (std::int64_t I = 0; I < Batch; ++I) {
                std::string Detail;
                const TCutEnd End = FinishCut(*Writers[std::size_t(I)], Detail);
                if (Done) continue;
                ++K;
                SCOPED_TRACE(::testing::Message() << "k = " << K);
                ASSERT_NE(End, TCutEnd::Failed) << Detail;
                const TCheck C = crashtrial::CheckFile(Copies[std::size_t(I)]->Name, Kind, {&Before, &After}, 0);
                ExpectSound(C);
                if (End == TCutEnd::Committed) {
                    EXPECT_EQ(C.Matched, 1) << "the commit returned";
                    PagesAfter = C.PagesInUse;
                    Done = true;
                    continue;
                }
                // A writer killed once its commit was durable (its journal made invalid) leaves it whole.
                PagesLeft.emplace_back(C.Matched == 0 ? K : -K, C.PagesInUse);
            }
        }
        EXPECT_GT(K, 5) << "the commit was cut at several writes";
        for (const auto& [At, Pages] : PagesLeft)
            EXPECT_EQ(Pages, At > 0 ? PagesBefore : PagesAfter) << "the file cut at write " << std::abs(At);
    }
}

// ---- a survivor -------------------------------------------------------------------------------------------------

// A writer of a shared file dies at the k-th write of its commit, for k spread over the commit, while the
// parent has the file open (its table open, nothing read yet): the parent's next read rolls the cut commit
// back first and sees the rows before it (or after it, when the writer died once the commit was durable),
// never pages the dead commit half wrote; its own commit after that succeeds, and a fresh open holds the
// same rows with the parent's.
TEST(KVRDiskCrashTrials, ASurvivorRollsBackACommitCutByDeathBeforeItReads) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    const TKind Kind{"shared, flush", false, true, true};
    const std::vector<TOp> Ops = FewChanges();
    TScratch S;
    const TModel Before = crashtrial::MakeBase(S.Name, Kind);
    const std::string BaseBytes = disktest::ReadAll(S.Name);
    TModel After = Before;
    for (const TOp& Op : Ops) crashtrial::Apply(After, Op);
    TOp Mine{'I', InsertID + 1, {"survivor", 5000, 9}, true};

    std::int32_t Cut = 0;
    for (const std::int64_t K : {1, 2, 4, 7, 11, 16, 22, 29, 1000}) {
        SCOPED_TRACE(::testing::Message() << "k = " << K);
        S.Restore(BaseBytes);
        bool Committed = false;
        TModel Final;
        {
            TDiskWorld W(S.Name, false, true);
            TDiskCursor& C = W.Open(crashtrial::TableName);
            platform::TFaultPlan Plan;
            Plan.CrashWriteAt = K;
            Plan.KillOnCrash = true;
            std::string Detail;
            const TCutEnd End = RunCut(S.Name, Kind, Ops, Plan, Detail);
            ASSERT_NE(End, TCutEnd::Failed) << Detail;
            Committed = End == TCutEnd::Committed;
            crashtrial::TFound Found;
            ASSERT_EQ(crashtrial::CodeOf([&] { Found = crashtrial::ReadRows(C); }), 0);
            // A writer killed once its commit was durable (its journal made invalid) leaves it whole.
            const bool Whole = crashtrial::Holds(Found, After);
            EXPECT_TRUE(Whole || crashtrial::Holds(Found, Before)) << crashtrial::Differences(Found, Before);
            EXPECT_TRUE(Whole || !Committed) << "the commit returned";
            if (Committed) break;
            Cut += !Whole;
            Final = Whole ? After : Before;
            std::map<std::int64_t, TKVRRecordID> IDs = crashtrial::RecordIDs(C);
            EXPECT_EQ(crashtrial::CodeOf([&] {
                          W.Session.StartTransaction();
                          if (!crashtrial::Change(C, IDs, Mine)) throw std::runtime_error("refused");
                          W.Session.Commit(true);
                      }),
                      0);
            crashtrial::Apply(Final, Mine);
        }
        const TCheck C = crashtrial::CheckFile(S.Name, Kind, {&Final}, 0);
        ExpectSound(C);
    }
    EXPECT_GT(Cut, 4) << "commits cut short";
}

// ---- pages of a killed handle -----------------------------------------------------------------------------------

// A writer takes new pages and is killed: in a transaction it never committed (single-user and shared),
// or, with the file open exclusively, after a commit, holding numbers in its pool it never handed out.
// The next open frees them: the pages in use are those of the last commit.
TEST(KVRDiskCrashTrials, PagesAKilledWriterTookAreFreedByTheNextOpen) {
    struct TCase {
        const char* What;
        bool MultiUser;
        bool Commit;
    };
    const TCase Cases[] = {{"single-user, uncommitted", false, false},
                           {"shared, uncommitted", true, false},
                           {"single-user, pool after a commit", false, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TKind Kind{Case.What, false, false, Case.MultiUser};
        TScratch S;
        const TModel Before = crashtrial::MakeBase(S.Name, Kind);
        const std::int64_t PagesBefore = PagesOf(S.Name, Kind);
        std::vector<TOp> Ops;
        for (std::int64_t I = 0; I < 6; ++I) Ops.push_back({'I', 200 + I, {"big", 20000, std::uint32_t(I)}, true});
        Ops.push_back({'U', 4, {"grown", 9000, 7}, true});
        TModel After = Before;
        for (const TOp& Op : Ops) crashtrial::Apply(After, Op);

        TReport R;
        {
            TChild Writer(crashtrial::FolderOf(S.Name), [&](int Socket) {
                TReport Out{TReport::Failed, 0};
                Out.Value = crashtrial::CodeOf([&] {
                    // Exclusive when its pool is to outlive a commit: a file others may open gives it back.
                    TDiskWorld W(S.Name, false, Kind.MultiUser, TKVRPassword(), Case.Commit);
                    TDiskCursor& C = W.Open(crashtrial::TableName);
                    std::map<std::int64_t, TKVRRecordID> IDs = crashtrial::RecordIDs(C);
                    W.Session.StartTransaction();
                    for (const TOp& Op : Ops)
                        if (!crashtrial::Change(C, IDs, Op)) throw std::runtime_error("refused");
                    if (Case.Commit) W.Session.Commit(false);
                    TKVRDiskPageManager& Pages = *W.Database->DiskPageManager();
                    // Committed: the pages the file's content holds; else the pages the transaction took.
                    Out = {TReport::Committed, Case.Commit ? crashtrial::ContentPages(Pages)
                                                           : std::int64_t(Pages.ClaimedPages().size())};
                    if (Case.Commit && Pages.ReservedPageCount() == 0) Out = {TReport::Failed, -3};
                    Send(Socket, &Out, sizeof Out);
                    char Byte;
                    ::recv(Socket, &Byte, 1, 0);  // waits to be killed
                });
                Send(Socket, &Out, sizeof Out);
                ::_exit(3);
            });
            ASSERT_TRUE(Writer.Next(R));
            Writer.Kill();
        }
        ASSERT_EQ(R.What, TReport::Committed) << "the writer raised " << R.Value;
        const TCheck C = crashtrial::CheckFile(S.Name, Kind, {Case.Commit ? &After : &Before}, InsertID);
        ExpectSound(C);
        if (Case.Commit) {
            EXPECT_EQ(C.PagesInUse, R.Value) << "the pool's numbers are free again";
            EXPECT_GT(C.PagesInUse, PagesBefore);
        } else {
            EXPECT_GT(R.Value, 10) << "the transaction took pages";
            EXPECT_EQ(C.PagesInUse, PagesBefore) << "the transaction's pages are free again";
        }
    }
}

}  // namespace
