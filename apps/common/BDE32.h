#pragma once
// TBDE32: the BDE configuration component of both programs' main forms. Being made with the form, before any
// window shows, it makes sure the BDE can be found and registered, and reads six Paradox parameters of the
// BDE configuration file.
//
// The BDE's library is built into the programs, so what marks a BDE folder is a file of the component's
// marker name: its configuration file "idapi32.cfg" in the programs. The build puts BDE/idapi32.cfg beside
// each program.
//
// Registry values (HKEY_LOCAL_MACHINE, the registry store of platform/Registry.h):
//   \SOFTWARE\BORLAND\DATABASE ENGINE           DLLPATH       the BDE folder; read, written on registration
//                                               CONFIGFILE01  the configuration file; written on registration
//                                               RESOURCE "0009", SAVECONFIG "WIN31", UseCount "1": written
//                                               on registration
//   \SOFTWARE\Microsoft\Windows\CurrentVersion  CommonFilesDir (default "/usr/share"),
//                                               ProgramFilesDir (default "/opt")
//
// Configuration parameters, their properties and the defaults of a missing file or parameter:
//   "NET DIR" PdxNetDir "F:\"   "LOCAL SHARE" LocalShare (True exactly for "TRUE") "FALSE"
//   "MAXBUFSIZE" MaxBufSize "2048"   "MAXFILEHANDLES" MaxFileHandles "48"   "MEMSIZE" MemSize "16"
//   "SHAREDMEMSIZE" SharedMemSize "2048"
// A parameter is found in the bytes of the file before its first CR or LF byte, as a whole entry name (a
// zero byte or the file's start before it, a zero byte after it); its value starts three bytes after the end
// of the name and ends at the next zero byte (host/bde/BdeConfigFile.h writes files in that layout).
//
// Failures raise out of the constructor: host::ENativeError (host/HostNativeErrors.h) for a registry store
// or a configuration file that exists but cannot be read or written, host::EConvertError naming the
// parameter for a value that is not a decimal number. A BDE found nowhere shows "Please put BDE files in
// <program folder>BDE" and ends the program (host::TApplication::Halt); when Halt returns (a test's hook),
// the constructor raises host::EAbort. Writers of one configuration file take turns under the lock of its
// name + ".lock".

#include <cstdint>
#include <string>

#include "host/HostComponent.h"

class TBDE32 : public host::TComponent {
public:
    static constexpr const char* BDEKey = "\\SOFTWARE\\BORLAND\\DATABASE ENGINE";
    static constexpr const char* CurrentVersionKey = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    static constexpr const char* ProgramMarker = "idapi32.cfg";

    // Checks the registry entry, locates and registers the BDE when the entry does not lead to it, then
    // ReadSettings. Marker is the file that marks a BDE folder.
    explicit TBDE32(host::TComponent* AOwner, std::string Marker = ProgramMarker);

    // Published properties, plain fields.
    bool LocalShare = false;
    std::string PdxNetDir;
    int MaxBufSize = 0;
    int MaxFileHandles = 0;
    int MemSize = 0;
    int SharedMemSize = 0;

    // Sets the properties to the values both programs' forms store with the component (LocalShare False,
    // MaxBufSize 2048, MaxFileHandles 48, MemSize 16, SharedMemSize 2048): a form's builder calls it once the
    // component exists, as loading a stored form would after the constructor.
    void ApplyFormValues();

    // Each property := the value GetConfigValue gives for its parameter and default (the file read once),
    // numbers from decimal text.
    void ReadSettings();
    // SetConfigValue for "LOCAL SHARE" ("TRUE" or "FALSE"), "NET DIR" and the four numbers, in that order.
    void WriteSettings();

    // The value of parameter Name in the file CONFIGFILE01 names; Default when the file or the name is missing.
    std::string GetConfigValue(const std::string& Name, const std::string& Default);
    // Replaces the value of parameter Name in the file CONFIGFILE01 names, every other byte kept; nothing when
    // the file or the name is missing. The new file is written whole, synced and renamed over the old one.
    // A value holding a zero, CR or LF byte is refused.
    void SetConfigValue(const std::string& Name, const std::string& Value);

    // 0 when FileName does not exist; else Start + the 1-based position of the whole entry name Text in the
    // file's search range less its first Start bytes, or Start alone when it is not there.
    static std::int64_t FindInConfigFile(const std::string& FileName, const std::string& Text, std::int64_t Start);

    // Probes the six folders (see the .cpp) and answers whether ConfigFile exists and DllFolder holds the
    // marker.
    bool LocateBDE(std::string& ConfigFile, std::string& DllFolder);
    // Folder's idapi.cfg, then its idapi32.cfg, become ConfigFile when they exist; Folder becomes DllFolder
    // when it holds the marker.
    void ProbeBDEFolder(const std::string& Folder, std::string& ConfigFile, std::string& DllFolder);
    // The value Name of the CurrentVersion key; Default when it is missing or empty.
    static std::string ReadCurrentVersionValue(const std::string& Name, const std::string& Default);

private:
    // The configuration file CONFIGFILE01 names; empty when the key or the value is missing.
    static std::string ConfigFileName();
    void Register(const std::string& ConfigFile, const std::string& DllFolder);

    std::string FMarker;
};
