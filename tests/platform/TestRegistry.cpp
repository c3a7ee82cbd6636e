// The per-user registry store: both hives in one text file, keys and names without regard to ASCII case,
// values of any bytes, damaged lines kept, concurrent writers, crashes and failures of a write, the store's
// folder and default path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/platform/ProcessTestSupport.h"

namespace {

using platform::TRegistry;
using platform::TRegistryRoot;

using proctest::Contents;
using proctest::Exists;
using proctest::TEnvVar;
using proctest::Write;

std::string Error() { return platform::SysErrorMessage(platform::GetLastError()); }

// The file's lines without their LF (and a CR before it); a last line without LF counts.
std::vector<std::string> LinesOf(const std::string& Bytes) {
    std::vector<std::string> Lines;
    std::size_t Start = 0;
    while (Start < Bytes.size()) {
        std::size_t End = Bytes.find('\n', Start);
        if (End == std::string::npos) End = Bytes.size();
        std::string Line = Bytes.substr(Start, End - Start);
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        Lines.push_back(Line);
        Start = End + 1;
    }
    return Lines;
}

class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override {
        char Dir[] = "/tmp/kvrregistryXXXXXX";
        ASSERT_NE(::mkdtemp(Dir), nullptr);
        FDir = Dir;
        FStore = FDir + "/kelvaron/registry";
        UseStore(FStore);
    }
    void TearDown() override {
        platform::ClearFaultPlan();
        platform::SetRegistryPathSource(nullptr);
        std::error_code E;
        std::filesystem::remove_all(FDir, E);
    }
    static void UseStore(const std::string& Path) {
        platform::SetRegistryPathSource([Path] { return Path; });
    }
    // The store file as written by hand, its folder made first.
    void Seed(const std::string& Bytes) const {
        std::filesystem::create_directories(FDir + "/kelvaron");
        Write(FStore, Bytes);
    }

    std::string FDir, FStore;
};

// ---- round trips --------------------------------------------------------------------------------------------

TEST_F(RegistryStore, HivesAreSeparateAndAnyObjectReadsWhatAnotherWrote) {
    ASSERT_FALSE(Exists(FDir + "/kelvaron"));
    {
        TRegistry Machine(TRegistryRoot::LocalMachine), User(TRegistryRoot::CurrentUser);
        ASSERT_TRUE(Machine.OpenKey("Software\\Kelvaron\\Setup", true)) << Error();
        ASSERT_TRUE(Machine.WriteString("Owner", "machine value")) << Error();
        ASSERT_TRUE(User.OpenKey("Software\\Kelvaron\\Setup", true)) << Error();
        ASSERT_TRUE(User.WriteString("Owner", "user value")) << Error();
        EXPECT_EQ(Machine.ReadString("Owner"), "machine value");
        EXPECT_EQ(User.ReadString("Owner"), "user value");
    }
    // The missing folder was made, for the user alone.
    struct stat St {};
    ASSERT_EQ(::stat((FDir + "/kelvaron").c_str(), &St), 0);
    EXPECT_TRUE(S_ISDIR(St.st_mode));
    EXPECT_EQ(St.st_mode & 0777, 0700u);

    for (const auto& [Root, Want] : {std::pair{TRegistryRoot::LocalMachine, "machine value"},
                                     std::pair{TRegistryRoot::CurrentUser, "user value"}}) {
        TRegistry Fresh(Root);
        ASSERT_TRUE(Fresh.OpenKey("Software\\Kelvaron\\Setup", false)) << Error();
        EXPECT_TRUE(Fresh.HasCurrentKey());
        EXPECT_TRUE(Fresh.ValueExists("Owner"));
        EXPECT_EQ(Fresh.ReadString("Owner"), Want);
        EXPECT_FALSE(Fresh.ValueExists("Missing"));
        EXPECT_EQ(Fresh.ReadString("Missing"), "");
    }

    // A key of one hive is not a key of the other.
    TRegistry Only(TRegistryRoot::CurrentUser);
    ASSERT_TRUE(Only.OpenKey("Software\\UserOnly", true));
    ASSERT_TRUE(Only.WriteString("X", "1"));
    TRegistry Machine(TRegistryRoot::LocalMachine);
    platform::SetLastError(0);
    EXPECT_FALSE(Machine.OpenKey("Software\\UserOnly", false));
    EXPECT_EQ(platform::GetLastError(), ENOENT);
    EXPECT_FALSE(Machine.HasCurrentKey());
    // SetRootKey closes the open key and moves to the other hive.
    Only.SetRootKey(TRegistryRoot::LocalMachine);
    EXPECT_FALSE(Only.HasCurrentKey());
    EXPECT_EQ(Only.RootKey(), TRegistryRoot::LocalMachine);
    EXPECT_FALSE(Only.OpenKey("Software\\UserOnly", false));
}

TEST_F(RegistryStore, OpenKeyCreatesOnlyWhenAskedAndAtOnce) {
    TRegistry R;
    platform::SetLastError(0);
    EXPECT_FALSE(R.OpenKey("Software\\Missing", false));
    EXPECT_EQ(platform::GetLastError(), ENOENT);
    EXPECT_FALSE(R.HasCurrentKey());
    EXPECT_FALSE(Exists(FStore)) << "a failed open writes nothing";
    platform::SetLastError(0);
    EXPECT_FALSE(R.WriteString("Name", "value")) << "no key is open";
    EXPECT_EQ(platform::GetLastError(), EBADF);
    EXPECT_FALSE(Exists(FStore));

    ASSERT_TRUE(R.OpenKey("Software\\Created", true)) << Error();
    EXPECT_TRUE(R.HasCurrentKey());
    EXPECT_EQ(Contents(FStore), "[HKEY_CURRENT_USER\\Software\\Created]\n") << "the key is in the file at once";
    TRegistry Other;
    EXPECT_TRUE(Other.OpenKey("Software\\Created", false)) << Error();
    // Opening an existing key with CanCreate leaves the file as it is.
    const std::string Before = Contents(FStore);
    EXPECT_TRUE(Other.OpenKey("Software\\Created", true));
    EXPECT_EQ(Contents(FStore), Before);

    // An open key answers from its values as they stood when it was opened.
    ASSERT_TRUE(Other.WriteString("Later", "written by another"));
    EXPECT_FALSE(R.ValueExists("Later"));
    ASSERT_TRUE(R.OpenKey("Software\\Created", false));
    EXPECT_EQ(R.ReadString("Later"), "written by another");
    R.CloseKey();
    EXPECT_FALSE(R.HasCurrentKey());
    EXPECT_FALSE(R.ValueExists("Later"));

    // A write to an open key whose store went meanwhile makes the store again, the key with it.
    ASSERT_TRUE(R.OpenKey("Software\\Created", false));
    ASSERT_EQ(::unlink(FStore.c_str()), 0);
    ASSERT_TRUE(R.WriteString("Again", "after the store went")) << Error();
    EXPECT_EQ(Contents(FStore), "[HKEY_CURRENT_USER\\Software\\Created]\nAgain=after the store went\n");
}

TEST_F(RegistryStore, KeysAndNamesMatchWithoutRegardToAsciiCase) {
    TRegistry W;
    ASSERT_TRUE(W.OpenKey("Software\\Kelvaron\\Case", true)) << Error();
    ASSERT_TRUE(W.WriteString("Name", "first"));
    ASSERT_TRUE(W.WriteString("NAME", "second")) << "the same value under another spelling";
    // Only ASCII letters fold: the UTF-8 forms of A-umlaut and a-umlaut are two names.
    ASSERT_TRUE(W.WriteString("\xC3\x84", "upper"));
    ASSERT_TRUE(W.WriteString("\xC3\xA4", "lower"));

    for (const char* Spelling : {"Software\\Kelvaron\\Case", "\\SOFTWARE\\KELVARON\\CASE\\", "software\\kelvaron\\case",
                                 "\\\\Software\\\\\\Kelvaron\\case\\\\"}) {
        TRegistry R;
        ASSERT_TRUE(R.OpenKey(Spelling, false)) << Spelling;
        EXPECT_EQ(R.ReadString("name"), "second") << Spelling;
        EXPECT_EQ(R.ReadString("nAmE"), "second") << Spelling;
        EXPECT_EQ(R.ReadString("\xC3\x84"), "upper") << Spelling;
        EXPECT_EQ(R.ReadString("\xC3\xA4"), "lower") << Spelling;
    }
    // One key line and one line for the value, whatever the spelling used.
    const std::vector<std::string> Lines = LinesOf(Contents(FStore));
    EXPECT_EQ(Lines.size(), 4u) << Contents(FStore);
    EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(), [](const std::string& L) { return L.front() == '['; }), 1);

    // Creating the key again under another spelling adds nothing.
    const std::string Before = Contents(FStore);
    TRegistry Again;
    ASSERT_TRUE(Again.OpenKey("\\SOFTWARE\\kelvaron\\CASE\\", true));
    EXPECT_EQ(Contents(FStore), Before);
    // "\SOFTWARE\X\" and "software\x" name one key.
    TRegistry X1, X2;
    ASSERT_TRUE(X1.OpenKey("\\SOFTWARE\\X\\", true));
    ASSERT_TRUE(X1.WriteString("V", "one key"));
    ASSERT_TRUE(X2.OpenKey("software\\x", false));
    EXPECT_EQ(X2.ReadString("v"), "one key");
}

TEST_F(RegistryStore, ValuesAndNamesKeepAnyBytes) {
    std::string Long(10000, '\0');
    for (std::size_t I = 0; I < Long.size(); ++I) Long[I] = static_cast<char>(I * 7 % 256);
    const std::string Values[] = {
        "",
        std::string("\0", 1),
        std::string("a\0b\0\0", 5),
        "\r",
        "\n",
        "line one\r\nline two\n",
        "100%",
        "%41 is not an escape here",
        "a=b==c",
        "[HKEY_CURRENT_USER\\Software\\Fake]",
        "]",
        "; not a comment",
        "\x7F",
        "\x01\x1F\x20",
        "caf\xE9 \x80\x9F\xFF",      // Windows-1252
        "caf\xC3\xA9 \xE2\x82\xAC",  // UTF-8
        "  leading and trailing  ",
        "C:\\Program Files\\Kelvaron\\",
        "=",
        "%",
        Long,
    };
    TRegistry W;
    ASSERT_TRUE(W.OpenKey("Software\\Bytes", true)) << Error();
    for (std::size_t I = 0; I < std::size(Values); ++I)
        ASSERT_TRUE(W.WriteString("v" + std::to_string(I), Values[I])) << I << ": " << Error();
    const std::string Names[] = {"a=b", "=start", "50%", "%3D", "[name]", ";name", "name with spaces",
                                 "back\\slash", "\xE9t\xE9", std::string("n\0ul", 4), "line\nbreak", ""};
    for (std::size_t I = 0; I < std::size(Names); ++I)
        ASSERT_TRUE(W.WriteString(Names[I], "named " + std::to_string(I))) << I << ": " << Error();

    TRegistry R;
    ASSERT_TRUE(R.OpenKey("Software\\Bytes", false));
    for (std::size_t I = 0; I < std::size(Values); ++I) {
        EXPECT_TRUE(R.ValueExists("v" + std::to_string(I))) << I;
        EXPECT_EQ(R.ReadString("v" + std::to_string(I)), Values[I]) << I;
    }
    for (std::size_t I = 0; I < std::size(Names); ++I)
        EXPECT_EQ(R.ReadString(Names[I]), "named " + std::to_string(I)) << I;
    // Every line of the store stays one line: no value broke the file into more.
    EXPECT_EQ(LinesOf(Contents(FStore)).size(), 1 + std::size(Values) + std::size(Names));

    // Key paths keep their bytes too, '\' apart, which separates their parts.
    const std::string Odd = "Odd=Key;%\\[x]\\line\nbreak\\caf\xC3\xA9 \x7F";
    TRegistry K;
    ASSERT_TRUE(K.OpenKey(Odd, true)) << Error();
    ASSERT_TRUE(K.WriteString("V", "odd key"));
    ASSERT_TRUE(K.OpenKey("odd=key;%\\[X]\\LINE\nBREAK\\CAF\xC3\xA9 \x7F", false)) << Error();
    EXPECT_EQ(K.ReadString("V"), "odd key");
    EXPECT_FALSE(K.OpenKey("Odd=Key;%\[x]", false)) << "a part of the path is no key of its own";
    EXPECT_EQ(LinesOf(Contents(FStore)).size(), 3 + std::size(Values) + std::size(Names));
}

// Hexadecimal digits of escapes may be written in either case: made upper case for comparing.
std::string UpperEscapes(std::string Text) {
    for (std::size_t I = 0; I + 2 < Text.size(); ++I) {
        if (Text[I] != '%') continue;
        Text[I + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(Text[I + 1])));
        Text[I + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(Text[I + 2])));
        I += 2;
    }
    return Text;
}

TEST_F(RegistryStore, TheFileIsTheDocumentedText) {
    TRegistry W(TRegistryRoot::LocalMachine);
    ASSERT_TRUE(W.OpenKey("\\Software\\Kelvaron Test\\Raw\\", true)) << Error();
    static constexpr char Value[] = "C:\\x;y\r\n%[]\0\x7F\xC3\xA9 \xE9!";
    ASSERT_TRUE(W.WriteString("Path=1", std::string(Value, sizeof Value - 1))) << Error();
    const std::string Want =
        "[HKEY_LOCAL_MACHINE\\Software\\Kelvaron Test\\Raw]\n"
        "Path%3D1=C:\\x%3By%0D%0A%25%5B%5D%00%7F\xC3\xA9 \xE9!\n";
    EXPECT_EQ(UpperEscapes(Contents(FStore)), Want);
}

TEST_F(RegistryStore, AHandWrittenStoreReads) {
    Seed("; the registry of a test\n"
         "\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Borland\\Database Engine]\n"
         "CONFIGFILE01=C:\\BDE\\idapi32.cfg\n"
         "DLLPATH=C:\\BDE%3B%3bD:\\x\n"
         "\n"
         "[hkey_current_user\\\\software\\Test\\]\r\n"
         "Dup=first\r\n"
         "DUP=second\r\n"
         "Lower=%c3%a9%0d%0a\r\n"
         "=default value\n"
         "Ansi=\xE9t\xE9\n"
         "[HKEY_CURRENT_USER\\Soft%3Dware]\n"
         "Escaped=key\n"
         "[HKEY_CURRENT_USER\\Software\\Test]\n"
         "Dup=third\n"
         "Later=from the second section\n"
         "[HKEY_CURRENT_USER]\n"
         "AtRoot=yes");
    TRegistry Machine(TRegistryRoot::LocalMachine);
    ASSERT_TRUE(Machine.OpenKey("Software\\Borland\\Database Engine", false)) << Error();
    EXPECT_EQ(Machine.ReadString("CONFIGFILE01"), "C:\\BDE\\idapi32.cfg");
    EXPECT_EQ(Machine.ReadString("dllpath"), "C:\\BDE;;D:\\x");

    TRegistry User;
    ASSERT_TRUE(User.OpenKey("Software\\Test", false)) << Error();
    EXPECT_EQ(User.ReadString("Dup"), "first") << "of two lines naming one value the first counts";
    EXPECT_EQ(User.ReadString("Lower"), "\xC3\xA9\r\n");
    EXPECT_EQ(User.ReadString(""), "default value");
    EXPECT_EQ(User.ReadString("Ansi"), "\xE9t\xE9");
    EXPECT_EQ(User.ReadString("Later"), "from the second section") << "a key may stand in two sections";
    ASSERT_TRUE(User.OpenKey("Soft=ware", false)) << Error();
    EXPECT_EQ(User.ReadString("Escaped"), "key");
    ASSERT_TRUE(User.OpenKey("", false)) << Error();
    EXPECT_EQ(User.ReadString("AtRoot"), "yes");
    EXPECT_FALSE(Machine.OpenKey("Software\\Test", false)) << "the hive is part of the key";

    // Changing the value that stands twice changes the line that counts.
    ASSERT_TRUE(User.OpenKey("software\\test", false));
    ASSERT_TRUE(User.WriteString("dup", "changed")) << Error();
    TRegistry Again;
    ASSERT_TRUE(Again.OpenKey("Software\\Test", false));
    EXPECT_EQ(Again.ReadString("DUP"), "changed");
    EXPECT_EQ(Again.ReadString("Later"), "from the second section");
    EXPECT_EQ(Again.ReadString("Lower"), "\xC3\xA9\r\n");
}

// ---- damaged files -----------------------------------------------------------------------------------------------

TEST_F(RegistryStore, ADamagedFileReadsTheRestAndKeepsItsLines) {
    const std::string Damaged[] = {
        "orphan=a value before any key",
        "Bad%G1Name=x",
        "Worse=bad%G1",
        "Cut=ab%4",
        "no equals sign here",
        std::string("Nul\0Name=x", 10),
        std::string("Value=with\0nul", 14),
        "[HKEY_CURRENT_USER\\Software\\Unclosed",
    };
    const std::string File = "; hand-made\n" + Damaged[0] + "\n" +
                             "[HKEY_CURRENT_USER\\Software\\Damaged]\r\n"
                             "First=one\r\n" +
                             Damaged[1] + "\n" + Damaged[2] + "\r\n" + Damaged[3] + "\n" + Damaged[4] + "\n" +
                             "Second=two\r\n" + Damaged[5] + "\n" + Damaged[6] + "\n" + Damaged[7] + "\n" +
                             "[HKEY_CURRENT_USER\\Software\\Other]\n"
                             "Third=three";  // no line break at the end
    Seed(File);

    TRegistry R;
    ASSERT_TRUE(R.OpenKey("Software\\Damaged", false)) << Error();
    EXPECT_EQ(R.ReadString("First"), "one");
    EXPECT_EQ(R.ReadString("Second"), "two");
    for (const char* Name :
         {"Bad%G1Name", "BadG1Name", "Worse", "Cut", "no equals sign here", "Nul", "Value", "orphan"})
        EXPECT_FALSE(R.ValueExists(Name)) << Name;
    TRegistry O;
    ASSERT_TRUE(O.OpenKey("Software\\Other", false)) << Error();
    EXPECT_EQ(O.ReadString("Third"), "three");

    // Writes keep every other line as it stands: the file afterwards is the file before with the one value
    // changed and the one value added.
    ASSERT_TRUE(R.WriteString("First", "uno")) << Error();
    ASSERT_TRUE(R.WriteString("Added", "new")) << Error();
    const std::string After = Contents(FStore);
    for (const std::string& Line : Damaged)
        EXPECT_NE(After.find("\n" + Line + "\n"), std::string::npos) << "lost: " << Line;
    std::vector<std::string> Was = LinesOf(File), Now = LinesOf(After);
    std::replace(Was.begin(), Was.end(), std::string("First=one"), std::string("First=uno"));
    const auto Added = std::find(Now.begin(), Now.end(), "Added=new");
    ASSERT_NE(Added, Now.end()) << After;
    Now.erase(Added);
    EXPECT_EQ(Now, Was);

    TRegistry Again;
    ASSERT_TRUE(Again.OpenKey("Software\\Damaged", false));
    EXPECT_EQ(Again.ReadString("First"), "uno");
    EXPECT_EQ(Again.ReadString("Added"), "new");
    EXPECT_EQ(Again.ReadString("Second"), "two");
    ASSERT_TRUE(Again.OpenKey("Software\\Other", false));
    EXPECT_EQ(Again.ReadString("Third"), "three");
}

// The values under a key line that does not read belong to no key: they must not be taken for values of the
// key above it, neither when reading nor when a value is added to that key.
TEST_F(RegistryStore, ValuesUnderAnUnreadableKeyLineBelongToNoKey) {
    const std::string File =
        "[HKEY_CURRENT_USER\\Software\\Good]\n"
        "Kept=good\n"
        "[HKEY_CURRENT_USER\\Software\\Bad%ZZ]\n"
        "Stray=from the bad key\n"
        "[HKEY_CURRENT_USER\\Software\\Unclosed\n"
        "Stray2=from the unclosed key\n";
    Seed(File);
    TRegistry R;
    ASSERT_TRUE(R.OpenKey("Software\\Good", false)) << Error();
    EXPECT_EQ(R.ReadString("Kept"), "good");
    EXPECT_FALSE(R.ValueExists("Stray"));
    EXPECT_FALSE(R.ValueExists("Stray2"));

    // A value written to the good key stays in the good key's section.
    ASSERT_TRUE(R.WriteString("Stray", "written to the good key")) << Error();
    ASSERT_TRUE(R.WriteString("New", "n")) << Error();
    EXPECT_EQ(Contents(FStore),
              "[HKEY_CURRENT_USER\\Software\\Good]\n"
              "Kept=good\n"
              "Stray=written to the good key\n"
              "New=n\n"
              "[HKEY_CURRENT_USER\\Software\\Bad%ZZ]\n"
              "Stray=from the bad key\n"
              "[HKEY_CURRENT_USER\\Software\\Unclosed\n"
              "Stray2=from the unclosed key\n");
    TRegistry Again;
    ASSERT_TRUE(Again.OpenKey("Software\\Good", false));
    EXPECT_EQ(Again.ReadString("Stray"), "written to the good key");
    EXPECT_FALSE(Again.ValueExists("Stray2"));
}

// ---- two writers at once ------------------------------------------------------------------------------------------

TEST_F(RegistryStore, TwoProcessesWritingAtOnceKeepAllTheirValues) {
    constexpr int Count = 25;
    auto ValueOf = [](int Child, int N) { return "child " + std::to_string(Child) + " value " + std::to_string(N); };
    int Start[2];
    ASSERT_EQ(::pipe(Start), 0);
    pid_t Pids[2];
    for (int Child = 0; Child < 2; ++Child) {
        Pids[Child] = ::fork();
        ASSERT_GE(Pids[Child], 0);
        if (Pids[Child] != 0) continue;
        ::close(Start[1]);
        char Byte;
        if (::read(Start[0], &Byte, 1) != 0) ::_exit(10);  // both start when the pipe closes
        // Both create the shared key at once, then each writes its names in it and in a key of its own.
        TRegistry Shared, Own;
        if (!Shared.OpenKey("Software\\Shared", true)) ::_exit(11);
        if (!Own.OpenKey("Software\\Own" + std::to_string(Child), true)) ::_exit(12);
        for (int N = 0; N < Count; ++N) {
            if (!Shared.WriteString("C" + std::to_string(Child) + "N" + std::to_string(N), ValueOf(Child, N)))
                ::_exit(13);
            if (!Own.WriteString("N" + std::to_string(N), ValueOf(Child, N))) ::_exit(14);
        }
        ::_exit(0);
    }
    ::close(Start[0]);
    ::close(Start[1]);
    for (const pid_t Pid : Pids) {
        int Status = -1;
        ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "child status " << Status;
    }
    for (int Child = 0; Child < 2; ++Child) {
        TRegistry Shared, Own;
        ASSERT_TRUE(Shared.OpenKey("Software\\Shared", false));
        ASSERT_TRUE(Own.OpenKey("Software\\Own" + std::to_string(Child), false));
        for (int N = 0; N < Count; ++N) {
            EXPECT_EQ(Shared.ReadString("C" + std::to_string(Child) + "N" + std::to_string(N)), ValueOf(Child, N));
            EXPECT_EQ(Own.ReadString("N" + std::to_string(N)), ValueOf(Child, N));
        }
    }
    const std::vector<std::string> Lines = LinesOf(Contents(FStore));
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "[HKEY_CURRENT_USER\\Software\\Shared]"), 1)
        << "the key both created at once stands once";
    EXPECT_EQ(Lines.size(), 3u + 4u * Count);
}

// ---- crashes and failures of a write -----------------------------------------------------------------------------

// A store of some 12 KB, so that a torn write of it stops inside the file.
std::string OldStore() {
    std::string S = "[HKEY_CURRENT_USER\\Software\\Filler]\n";
    for (int I = 0; I < 120; ++I) S += "Filler" + std::to_string(I) + "=" + std::string(90, 'f') + "\n";
    S += "[HKEY_CURRENT_USER\\Software\\Target]\nValue=old\n";
    return S;
}

TEST_F(RegistryStore, ACrashDuringAWriteLeavesTheOldFileOrTheNew) {
    const std::string Old = OldStore();
    const std::string NewValue(300, 'n');
    Seed(Old);
    // A clean run: the new file and the writes and syncs it takes.
    TRegistry Clean;
    ASSERT_TRUE(Clean.OpenKey("Software\\Target", false)) << Error();
    platform::SetFaultPlan(platform::TFaultPlan{});
    ASSERT_TRUE(Clean.WriteString("Value", NewValue)) << Error();
    const std::int64_t Writes = platform::FaultWrites(), Syncs = platform::FaultSyncs();
    platform::ClearFaultPlan();
    const std::string New = Contents(FStore);
    ASSERT_NE(New, Old);
    ASSERT_GE(Writes, 2);
    ASSERT_GE(Syncs, 1);

    struct TTrial {
        std::string Name;
        platform::TFaultPlan Plan;
    };
    std::vector<TTrial> Trials;
    for (std::int64_t K = 1; K <= Writes; ++K) {
        TTrial C{"crash at write " + std::to_string(K), {}}, T{"torn write " + std::to_string(K), {}};
        C.Plan.CrashWriteAt = K;
        T.Plan.TornWriteAt = K;
        Trials.push_back(C);
        Trials.push_back(T);
    }
    for (std::int64_t K = 1; K <= Syncs; ++K) {
        TTrial S{"crash at sync " + std::to_string(K), {}};
        S.Plan.CrashSyncAt = K;
        Trials.push_back(S);
    }
    int SawOld = 0, SawNew = 0;
    for (const TTrial& T : Trials) {
        Write(FStore, Old);
        std::filesystem::remove(FStore + ".new");
        TRegistry R;
        ASSERT_TRUE(R.OpenKey("Software\\Target", false)) << T.Name;
        platform::SetFaultPlan(T.Plan);
        R.WriteString("Value", NewValue);
        EXPECT_TRUE(platform::FaultCrashed()) << T.Name;
        platform::ClearFaultPlan();
        const std::string After = Contents(FStore);
        EXPECT_TRUE(After == Old || After == New) << T.Name << ": neither the old file nor the new";
        SawOld += After == Old;
        SawNew += After == New;

        // The next program writes cleanly over whatever the crash left, "<path>.new" included.
        TRegistry Next;
        ASSERT_TRUE(Next.OpenKey("Software\\Target", false)) << T.Name;
        ASSERT_TRUE(Next.WriteString("Recovered", "yes")) << T.Name << ": " << Error();
        EXPECT_FALSE(Exists(FStore + ".new")) << T.Name;
        TRegistry Check;
        ASSERT_TRUE(Check.OpenKey("Software\\Target", false));
        EXPECT_EQ(Check.ReadString("Recovered"), "yes") << T.Name;
        EXPECT_EQ(Check.ReadString("Value"), After == New ? NewValue : "old") << T.Name;
        ASSERT_TRUE(Check.OpenKey("Software\\Filler", false));
        EXPECT_EQ(Check.ReadString("Filler119"), std::string(90, 'f')) << T.Name;
    }
    EXPECT_GT(SawOld, 0);
    EXPECT_GT(SawNew, 0) << "a crash after the rename keeps the new file";
}

TEST_F(RegistryStore, AFailedWriteReportsTheErrorAndLeavesTheOldFile) {
    const std::string Old = OldStore();
    Seed(Old);
    TRegistry Clean;
    ASSERT_TRUE(Clean.OpenKey("Software\\Target", false)) << Error();
    platform::SetFaultPlan(platform::TFaultPlan{});
    ASSERT_TRUE(Clean.WriteString("Value", "new"));
    const std::int64_t Writes = platform::FaultWrites(), Syncs = platform::FaultSyncs();
    platform::ClearFaultPlan();
    const std::string New = Contents(FStore);

    for (int Sync = 0; Sync < 2; ++Sync) {
        for (std::int64_t K = 1; K <= (Sync ? Syncs : Writes); ++K) {
            const std::string Name = (Sync ? "failing sync " : "failing write ") + std::to_string(K);
            Write(FStore, Old);
            TRegistry R;
            ASSERT_TRUE(R.OpenKey("Software\\Target", false)) << Name;
            platform::TFaultPlan Plan;
            (Sync ? Plan.FailSyncAt : Plan.FailWriteAt) = K;
            Plan.Error = ENOSPC;
            platform::SetFaultPlan(Plan);
            platform::SetLastError(0);
            const bool Ok = R.WriteString("Value", "new");
            const int E = platform::GetLastError();
            platform::ClearFaultPlan();
            EXPECT_FALSE(Exists(FStore + ".new")) << Name << ": the temporary file is left behind";
            if (K == 1) {
                EXPECT_FALSE(Ok) << Name;
            }
            if (Ok) {
                // Only a failure after the rename (the folder's sync) may still succeed.
                EXPECT_EQ(Contents(FStore), New) << Name;
                continue;
            }
            EXPECT_EQ(E, ENOSPC) << Name;
            EXPECT_EQ(Contents(FStore), Old) << Name;
            EXPECT_EQ(R.ReadString("Value"), "old") << Name << ": the object keeps the value the file keeps";
        }
    }

    // A key that cannot be created is not open.
    Write(FStore, Old);
    platform::TFaultPlan Plan;
    Plan.FailWriteAt = 1;
    platform::SetFaultPlan(Plan);
    TRegistry R;
    platform::SetLastError(0);
    EXPECT_FALSE(R.OpenKey("Software\\NotMade", true));
    EXPECT_EQ(platform::GetLastError(), EIO);
    platform::ClearFaultPlan();
    EXPECT_FALSE(R.HasCurrentKey());
    EXPECT_EQ(Contents(FStore), Old);
}

// ---- the store's folder and path ------------------------------------------------------------------------------

TEST_F(RegistryStore, AStoreThatCannotBeWrittenFails) {
    TRegistry Open;
    ASSERT_TRUE(Open.OpenKey("Software\\Good", true)) << Error();
    ASSERT_TRUE(Open.WriteString("Value", "kept"));

    Write(FDir + "/plain", "a file, not a folder");
    std::filesystem::create_directories(FDir + "/folder");
    struct TCase {
        const char* Name;
        std::string Store;
    } Cases[] = {
        {"folder is a regular file", FDir + "/plain/registry"},
        {"folder below a regular file", FDir + "/plain/sub/registry"},
        {"store is a folder", FDir + "/folder"},
        {"no store path", ""},
    };
    for (const TCase& C : Cases) {
        UseStore(C.Store);
        TRegistry R;
        platform::SetLastError(0);
        EXPECT_FALSE(R.OpenKey("Software\\Any", true)) << C.Name;
        EXPECT_NE(platform::GetLastError(), 0) << C.Name;
        EXPECT_FALSE(R.HasCurrentKey()) << C.Name;
        platform::SetLastError(0);
        EXPECT_FALSE(Open.WriteString("Value", "lost")) << C.Name;
        EXPECT_NE(platform::GetLastError(), 0) << C.Name;
        EXPECT_EQ(Open.ReadString("Value"), "kept") << C.Name;
    }
    EXPECT_EQ(Contents(FDir + "/plain"), "a file, not a folder");
    UseStore(FStore);
    TRegistry Check;
    ASSERT_TRUE(Check.OpenKey("Software\\Good", false));
    EXPECT_EQ(Check.ReadString("Value"), "kept");
}

// A store the user may not read is no empty store, and one in a folder the user may not write takes no write.
TEST_F(RegistryStore, AStoreOfAnotherUserIsRefused) {
    ASSERT_EQ(::chmod(FDir.c_str(), 0755), 0);
    const std::string Old = "[HKEY_CURRENT_USER\\Software\\Root]\nValue=root's\n";
    Seed(Old);
    ASSERT_EQ(::chmod((FDir + "/kelvaron").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(FStore.c_str(), 0600), 0);
    const std::string Unreadable = proctest::RunUnprivileged([] {
        TRegistry R;
        platform::SetLastError(0);
        if (R.OpenKey("Software\\Root", false) || platform::GetLastError() != EACCES) return "read an unreadable store";
        platform::SetLastError(0);
        if (R.OpenKey("Software\\New", true) || platform::GetLastError() != EACCES) return "wrote an unreadable store";
        return "refused";
    });
    if (Unreadable == proctest::CannotDropPrivileges) GTEST_SKIP() << Unreadable;
    EXPECT_EQ(Unreadable, "refused");

    ASSERT_EQ(::chmod(FStore.c_str(), 0644), 0);
    const std::string ReadOnly = proctest::RunUnprivileged([] {
        TRegistry R;
        if (!R.OpenKey("Software\\Root", false) || R.ReadString("Value") != "root's") return "did not read the store";
        platform::SetLastError(0);
        if (R.WriteString("Value", "nobody's") || platform::GetLastError() != EACCES) return "wrote a read-only store";
        if (R.ReadString("Value") != "root's") return "the value changed";
        return "read only";
    });
    EXPECT_EQ(ReadOnly, "read only");
    EXPECT_EQ(Contents(FStore), Old);
}

TEST_F(RegistryStore, TheDefaultPathFollowsTheConfigurationHome) {
    TEnvVar Home("HOME"), Config("XDG_CONFIG_HOME");
    platform::SetRegistryPathSource(nullptr);
    Home.Set(FDir + "/home");
    struct TCase {
        const char* Config;  // nullptr: unset
        std::string Path;
    } Cases[] = {
        {"/etc/xdg-test", "/etc/xdg-test/kelvaron/registry"},
        {nullptr, FDir + "/home/.config/kelvaron/registry"},
        {"relative/config", FDir + "/home/.config/kelvaron/registry"},
        {"", FDir + "/home/.config/kelvaron/registry"},
    };
    for (const TCase& C : Cases) {
        Config.Set(C.Config);
        EXPECT_EQ(platform::GetRegistryPath(), C.Path) << (C.Config ? C.Config : "(unset)");
    }

    // The default is the file the store uses: the folders on the way are made.
    Config.Set(FDir + "/xdg");
    TRegistry R;
    ASSERT_TRUE(R.OpenKey("Software\\Default", true)) << Error();
    EXPECT_EQ(Contents(FDir + "/xdg/kelvaron/registry"), "[HKEY_CURRENT_USER\\Software\\Default]\n");

    // A source answers in place of the default until it is reset.
    platform::SetRegistryPathSource([this] { return FDir + "/injected"; });
    EXPECT_EQ(platform::GetRegistryPath(), FDir + "/injected");
    platform::SetRegistryPathSource(nullptr);
    EXPECT_EQ(platform::GetRegistryPath(), FDir + "/xdg/kelvaron/registry");
}

}  // namespace
