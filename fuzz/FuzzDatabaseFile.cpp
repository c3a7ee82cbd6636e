// libFuzzer target: opening a database file. The input is the whole file: the header search, the prefix
// checks, the password check, the page reads of the system directory and the free-space maps, and the
// internal-file reader of the directory all run on it. Every failure must be an EKVRException.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/disk/KVRSystemFiles.h"

namespace {

const std::string& ScratchFile() {
    static const std::string Name = [] {
        char Dir[] = "/tmp/kvrfuzzdbXXXXXX";
        if (!::mkdtemp(Dir)) std::abort();
        return std::string(Dir) + "/fuzz.kvr";
    }();
    return Name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static const platform::TScopedSystemPolicy Policy([] {
        platform::TSystemPolicy P;
        P.DatabaseLock = {1, 0};
        P.NextObjectIDLock = {1, 0};
        P.Reconnect = {1, 0};
        return P;
    }());
    const std::string& Name = ScratchFile();
    {
        std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
    }
    try {
        TKVRDiskPageManager PM;
        PM.SetMaxCachedPages(16);
        TKVRPassword Password("fuzz", 0);
        bool MultiUser = false, NeedsRepair = false, ReadOnly = true;
        PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
        TKVRSystemDirectory Dir(PM);
        Dir.LoadDirectory();
        TKVRTableListFile Tables(PM);
        Tables.OpenFile(Dir.FindEntry(sfTableList));
        Tables.LoadTableList();
        PM.FreeSpaceManager()->IsPageUsed(3);
    } catch (const EKVRException&) {
    }
    return 0;
}
