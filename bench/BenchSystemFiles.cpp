// System-file operations on a real database file in multi-user mode, where every table open reloads the
// table list and checks its cached pages against the file: GetTableFiles on a 50-table list, a session's
// connect and disconnect, and a 6-byte read of a direct file under its lock byte. Prints microseconds per
// operation.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRSystemFiles.h"

namespace {

// Times Count back-to-back calls of Op(I) on the steady clock and prints the mean in microseconds;
// there is no warm-up, so the first calls' cold work is counted.
template <typename F>
void Measure(const char* Name, int Count, F&& Op) {
    const auto T0 = std::chrono::steady_clock::now();
    for (int I = 0; I < Count; ++I) Op(I);
    const double Us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - T0).count();
    std::printf("%-40s %10.2f us/op\n", Name, Us / Count);
}

}  // namespace

int main() {
    // mkdtemp fills in the six X's in place, so the template must be a writable array.
    char Dir[] = "/tmp/kvrbenchsysXXXXXX";
    if (::mkdtemp(Dir) == nullptr) return 1;
    const std::string FileName = std::string(Dir) + "/bench.kvr";
    {
        // The file is built in its own scope so that this manager closes it before it is reopened
        // in multi-user mode below.
        TKVRDiskPageManager Manager;
        Manager.CreateFile(FileName, TKVRPassword(), 8, 4096);
        TKVRSystemDirectory Directory(Manager);
        TKVRActiveSessionsFile Sessions(Manager);
        TKVRTableListFile TableList(Manager);
        Directory.CreateDirectory();
        // Each directory entry records what CreateFile returned, so FindEntry can locate the
        // system file again after LoadDirectory.
        Directory.AddEntry(sfActiveSessions, Sessions.CreateFile(500));
        Directory.AddEntry(sfTableList, TableList.CreateFile());
        Directory.SaveDirectory();
        // Applying under the system session writes the directory and both new files before the
        // table list is opened from its entry.
        Manager.ApplyChanges(KVRSystemSessionID);
        TableList.OpenFile(Directory.FindEntry(sfTableList));
        for (int I = 0; I < 50; ++I) {
            TableList.AddTable(I, "Table" + std::to_string(I), I, I, I);
            // Each table is saved and applied on its own, leaving 50 entries named Table0 to
            // Table49.
            TableList.SaveTableList();
            Manager.ApplyChanges(KVRSystemSessionID);
        }
        TableList.CloseFile();
        Manager.CloseFile();
    }
    TKVRDiskPageManager Manager;
    TKVRPassword Password;
    bool MultiUser = true, NeedsRepair = false, ReadOnly = false;
    Manager.OpenFile(FileName, Password, MultiUser, false, NeedsRepair, ReadOnly);
    TKVRSystemDirectory Directory(Manager);
    Directory.LoadDirectory();
    TKVRTableListFile TableList(Manager);
    TableList.OpenFile(Directory.FindEntry(sfTableList));
    TKVRActiveSessionsFile Sessions(Manager);
    Sessions.OpenFile(Directory.FindEntry(sfActiveSessions));
    // Reads the same active-sessions file as Sessions, but as raw bytes rather than through its
    // session calls.
    TKVRInternalDBDirectAccessFile Direct(Manager, ptActiveSessionList);
    Direct.OpenFile(Directory.FindEntry(sfActiveSessions));

    std::int32_t Sum = 0;
    // I % 50 cycles through all 50 names, asked for in upper case although they were added as
    // Table0 to Table49.
    Measure("GetTableFiles, 50 tables (reload)", 20000, [&](int I) {
        std::int32_t ID, Meta, State, Locks;
        TableList.GetTableFiles("TABLE" + std::to_string(I % 50), ID, Meta, State, Locks);
        Sum += ID;
    });
    // The slot is released at once, so each connect starts from the same state.
    Measure("ConnectSession + DisconnectSession", 20000, [&](int) {
        const std::int32_t Slot = Sessions.ConnectSession();
        Sessions.DisconnectSession(Slot);
        Sum += Slot;
    });
    Measure("LockFile + 6-byte direct read + UnlockFile", 20000, [&](int I) {
        std::uint8_t Record[6];
        Direct.LockFile();
        // (I * 6) % 480 walks 80 six-byte records at offsets 0 to 474 and then wraps; for example,
        // I = 81 gives 486 % 480 = 6.
        Direct.DirectReadBuffer(Record, 6, (I * 6) % 480);
        Direct.UnlockFile();
        Sum += Record[0];
    });
    Sessions.CloseFile();
    TableList.CloseFile();
    Manager.CloseFile();
    ::unlink(FileName.c_str());
    ::rmdir(Dir);
    // Sum feeds the exit code so that the timed results are used; the code is 0 unless Sum is -1.
    return Sum == -1 ? 1 : 0;
}
