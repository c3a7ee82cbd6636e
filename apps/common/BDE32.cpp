#include "apps/common/BDE32.h"

#include <cerrno>
#include <string_view>

#include "apps/common/StoredKey.h"
#include "host/bde/BdeConfigFile.h"
#include "host/HostErrors.h"
#include "host/HostForms.h"
#include "host/HostNativeErrors.h"
#include "host/HostNumbers.h"
#include "platform/CodePage.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Registry.h"

namespace {

constexpr const char* NetDirName = "NET DIR";
constexpr const char* LocalShareName = "LOCAL SHARE";
constexpr const char* MaxBufSizeName = "MAXBUFSIZE";
constexpr const char* MaxFileHandlesName = "MAXFILEHANDLES";
constexpr const char* MemSizeName = "MEMSIZE";
constexpr const char* SharedMemSizeName = "SHAREDMEMSIZE";

std::string SystemText() { return platform::SysErrorMessage(platform::GetLastError()); }

// The bytes a search covers: those before the first CR or LF byte.
std::string_view SearchRange(std::string_view Bytes) { return Bytes.substr(0, Bytes.find_first_of("\r\n")); }

// The offset of Name in Range at or after From as a whole entry name (the range's start or a zero byte before
// it, a zero byte after it), or npos. A bare substring match is not enough: "MEMSIZE" stands inside
// "SHAREDMEMSIZE".
std::size_t FindEntryName(std::string_view Range, std::string_view Name, std::size_t From) {
    if (Name.empty()) return std::string_view::npos;
    for (std::size_t Pos = Range.find(Name, From); Pos != std::string_view::npos; Pos = Range.find(Name, Pos + 1)) {
        const std::size_t End = Pos + Name.size();
        if ((Pos == 0 || Range[Pos - 1] == '\0') && End < Range.size() && Range[End] == '\0') return Pos;
    }
    return std::string_view::npos;
}

// Where the value of the entry named at Pos starts: three bytes after the end of the name.
std::size_t ValueStart(std::size_t Pos, std::string_view Name) { return Pos + Name.size() + 3; }

// The value of parameter Name in a configuration file's bytes, Default when it is not there: from three bytes
// after the end of the name up to the next zero byte.
std::string ValueIn(std::string_view Bytes, const std::string& Name, const std::string& Default) {
    const std::size_t Pos = FindEntryName(SearchRange(Bytes), Name, 0);
    if (Pos == std::string::npos) return Default;
    const std::size_t Start = std::min(ValueStart(Pos, Name), Bytes.size());
    return std::string(Bytes.substr(Start, Bytes.find('\0', Start) - Start));
}

// The host's integer conversion of a parameter's text; its error names the parameter.
int DecimalValue(const std::string& Text, const char* Parameter) {
    std::int32_t N = 0;
    if (!host::TryStrToInt(Text, N))
        throw host::EConvertError(host::Format("'%s' is not a valid integer value of the BDE parameter %s",
                                               {Text, std::string(Parameter)}));
    return N;
}

}  // namespace

TBDE32::TBDE32(host::TComponent* AOwner, std::string Marker) : host::TComponent(AOwner), FMarker(std::move(Marker)) {
    bool Present = false;
    {
        platform::TRegistry Reg(platform::TRegistryRoot::LocalMachine);
        if (OpenStoredKey(Reg, BDEKey)) {
            const std::string DllPath = Reg.ReadString("DLLPATH");
            Present = !DllPath.empty() && platform::FileExists(DllPath + "/" + FMarker);
        }
    }
    if (!Present) {
        std::string ConfigFile, DllFolder;
        if (!LocateBDE(ConfigFile, DllFolder)) {
            host::Application().MessageBox(
                platform::Utf8ToAnsi("Please put BDE files in " + platform::GetProgramFolder() + "BDE"), "",
                host::mtError, host::TMsgDlgButtons::OK);
            host::Application().Halt(1);
            throw host::EAbort();
        }
        Register(ConfigFile, DllFolder);
    }
    ReadSettings();
}

void TBDE32::Register(const std::string& ConfigFile, const std::string& DllFolder) {
    platform::TRegistry Reg(platform::TRegistryRoot::LocalMachine);
    if (!Reg.OpenKey(BDEKey, true))
        throw host::ENativeError(errRegistryCreateKey, host::Format("Cannot create the registry key '%s': %s",
                                                                    {std::string(BDEKey), SystemText()}));
    const std::pair<const char*, std::string> Values[] = {
        {"CONFIGFILE01", ConfigFile}, {"DLLPATH", DllFolder}, {"RESOURCE", "0009"},
        {"SAVECONFIG", "WIN31"},      {"UseCount", "1"},
    };
    for (const auto& [Name, Value] : Values) {
        if (!Reg.WriteString(Name, Value))
            throw host::ENativeError(errRegistryWrite,
                                     host::Format("Cannot write the registry value '%s' of key '%s': %s",
                                                  {std::string(Name), std::string(BDEKey), SystemText()}));
    }
}

void TBDE32::ApplyFormValues() {
    LocalShare = false;
    MaxBufSize = 2048;
    MaxFileHandles = 48;
    MemSize = 16;
    SharedMemSize = 2048;
}

void TBDE32::ReadSettings() {
    // The file is read once for the six values; a missing one gives every default.
    std::string Bytes;
    host::TBdeConfigFile::ReadFileBytes(ConfigFileName(), Bytes);
    PdxNetDir = ValueIn(Bytes, NetDirName, "F:\\");
    LocalShare = ValueIn(Bytes, LocalShareName, "FALSE") == "TRUE";
    MaxBufSize = DecimalValue(ValueIn(Bytes, MaxBufSizeName, "2048"), MaxBufSizeName);
    MaxFileHandles = DecimalValue(ValueIn(Bytes, MaxFileHandlesName, "48"), MaxFileHandlesName);
    MemSize = DecimalValue(ValueIn(Bytes, MemSizeName, "16"), MemSizeName);
    SharedMemSize = DecimalValue(ValueIn(Bytes, SharedMemSizeName, "2048"), SharedMemSizeName);
}

void TBDE32::WriteSettings() {
    SetConfigValue(LocalShareName, LocalShare ? "TRUE" : "FALSE");
    SetConfigValue(NetDirName, PdxNetDir);
    SetConfigValue(MaxBufSizeName, std::to_string(MaxBufSize));
    SetConfigValue(MaxFileHandlesName, std::to_string(MaxFileHandles));
    SetConfigValue(MemSizeName, std::to_string(MemSize));
    SetConfigValue(SharedMemSizeName, std::to_string(SharedMemSize));
}

std::string TBDE32::ConfigFileName() {
    platform::TRegistry Reg(platform::TRegistryRoot::LocalMachine);
    return OpenStoredKey(Reg, BDEKey) ? Reg.ReadString("CONFIGFILE01") : std::string();
}

std::string TBDE32::GetConfigValue(const std::string& Name, const std::string& Default) {
    std::string Bytes;
    return host::TBdeConfigFile::ReadFileBytes(ConfigFileName(), Bytes) ? ValueIn(Bytes, Name, Default) : Default;
}

void TBDE32::SetConfigValue(const std::string& Name, const std::string& Value) {
    // A zero would end the value early, and a CR or LF would cut every later entry out of the search range.
    if (Value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        throw host::ENativeError(errBdeConfigValueBytes,
                                 host::Format("The value of the BDE parameter %s holds a zero, carriage return "
                                              "or line feed byte",
                                              {Name}));
    // Writers of one configuration file take turns, each reading the file again, so that no update is lost.
    host::TBdeConfigFile::ChangeFile(ConfigFileName(), [&](std::string& Bytes) {
        const std::size_t Pos = FindEntryName(SearchRange(Bytes), Name, 0);
        if (Pos == std::string::npos) return false;
        const std::size_t Start = std::min(ValueStart(Pos, Name), Bytes.size());
        const std::size_t OldEnd = std::min(Bytes.find('\0', Start), Bytes.size());
        Bytes.replace(Start, OldEnd - Start, Value);
        return true;
    });
}

std::int64_t TBDE32::FindInConfigFile(const std::string& FileName, const std::string& Text, std::int64_t Start) {
    std::string Bytes;
    if (!host::TBdeConfigFile::ReadFileBytes(FileName, Bytes)) return 0;
    const std::string_view Range = SearchRange(Bytes);
    if (Start < 0) Start = 0;
    if (static_cast<std::uint64_t>(Start) >= Range.size()) return Start;
    const std::size_t Pos = FindEntryName(Range, Text, static_cast<std::size_t>(Start));
    return Pos == std::string::npos ? Start : static_cast<std::int64_t>(Pos) + 1;
}

bool TBDE32::LocateBDE(std::string& ConfigFile, std::string& DllFolder) {
    std::string P = platform::GetProgramFolder();
    const bool KnowsP = !P.empty();
    if (KnowsP && P.back() == '/') P.pop_back();
    const std::string C = ReadCurrentVersionValue("CommonFilesDir", "/usr/share");
    const std::string F = ReadCurrentVersionValue("ProgramFilesDir", "/opt");
    // Each later find replaces an earlier one. A program folder the system does not tell is not probed: it
    // would be taken for the root folder.
    if (KnowsP) {
        ProbeBDEFolder(P, ConfigFile, DllFolder);
        ProbeBDEFolder(P + "/BDE", ConfigFile, DllFolder);
    }
    for (const std::string& Folder :
         {F + "/borland/common files/BDE", C + "/BDE", C + "/Borland/BDE", C + "/Borland Shared/BDE"})
        ProbeBDEFolder(Folder, ConfigFile, DllFolder);
    return platform::FileExists(ConfigFile) && !DllFolder.empty() && platform::FileExists(DllFolder + "/" + FMarker);
}

void TBDE32::ProbeBDEFolder(const std::string& Folder, std::string& ConfigFile, std::string& DllFolder) {
    if (platform::FileExists(Folder + "/idapi.cfg")) ConfigFile = Folder + "/idapi.cfg";
    // The 32-bit file wins within one folder.
    if (platform::FileExists(Folder + "/idapi32.cfg")) ConfigFile = Folder + "/idapi32.cfg";
    if (platform::FileExists(Folder + "/" + FMarker)) DllFolder = Folder;
}

std::string TBDE32::ReadCurrentVersionValue(const std::string& Name, const std::string& Default) {
    platform::TRegistry Reg(platform::TRegistryRoot::LocalMachine);
    const std::string Value = OpenStoredKey(Reg, CurrentVersionKey) ? Reg.ReadString(Name) : std::string();
    return Value.empty() ? Default : Value;
}
