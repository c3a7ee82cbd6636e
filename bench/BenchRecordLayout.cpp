// Timings of the record conversions every record read and write goes through (disk record to memory
// record and back, the changed-record check) and of a field lookup by name, for a twelve-column table with
// two BLOB-family columns. The reference for the conversions is one memcpy of the whole record, the least
// any conversion costs. Prints nanoseconds per operation; run a Release build.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/KVRBase.h"

namespace {

long Sink = 0;

void Print(const char* Name, double Engine, double Reference) {
    std::printf("%-36s %8.1f ns/op   one memcpy/memcmp %6.1f ns/op   ratio %5.2f\n", Name, Engine, Reference,
                Engine / Reference);
}

}  // namespace

int main() {
    struct Column {
        const char* Name;
        TKVRDataType Type;
        std::int32_t Size;
    };
    const Column Columns[] = {{"ID", dtInteger, 0},       {"Name", dtString, 40},    {"Price", dtDouble, 0},
                              {"Notes", dtMemo, 0},       {"Created", dtDateTime, 0}, {"Flag", dtLogical, 0},
                              {"Code", dtSmallInt, 0},    {"Title", dtWideString, 20}, {"Picture", dtBlob, 0},
                              {"Amount", dtCurrency, 0},  {"Count", dtLargeInt, 0}, {"Day", dtDate, 0}};
    TKVRFieldDefs Fields;
    for (const Column& C : Columns) {
        TKVRFieldDef& F = Fields.AddFieldDef();
        F.SetName(C.Name);
        F.SetFieldType(C.Type, C.Size);
    }
    Fields.RecalculateOffsets();
    const auto MemorySize = static_cast<std::size_t>(Fields.GetMemoryRecordSize());
    const auto DiskSize = static_cast<std::size_t>(Fields.GetDiskRecordSize());
    std::vector<std::uint8_t> Disk(DiskSize), Memory(MemorySize), Other(MemorySize);
    for (std::size_t I = 0; I < DiskSize; ++I) Disk[I] = static_cast<std::uint8_t>(I * 31 + 7);
    std::printf("record: %zu bytes in memory, %zu on disk\n", MemorySize, DiskSize);

    constexpr int N = 5000000;
    const double Copy = bench::NanosPerOp(N, [&](int I) {
        Disk[0] = static_cast<std::uint8_t>(I);
        std::memcpy(Memory.data(), Disk.data(), DiskSize);
        Sink += Memory[5];
    });
    Print("disk record to memory record", bench::NanosPerOp(N, [&](int I) {
              Disk[0] = static_cast<std::uint8_t>(I);
              Fields.DiskRecordToMemoryRecord(Disk.data(), Memory.data());
              Sink += Memory[5];
          }), Copy);
    Print("memory record to disk record", bench::NanosPerOp(N, [&](int I) {
              Memory[0] = static_cast<std::uint8_t>(I);
              Fields.MemoryRecordToDiskRecord(Memory.data(), Disk.data());
              Sink += Disk[5];
          }), Copy);
    Fields.DiskRecordToMemoryRecord(Disk.data(), Other.data());
    const double Compare = bench::NanosPerOp(N, [&](int I) {
        Other[0] = Memory[0] = static_cast<std::uint8_t>(I);
        Sink += std::memcmp(Memory.data(), Other.data(), MemorySize) == 0;
    });
    Print("records equal (equal records)", bench::NanosPerOp(N, [&](int I) {
              Other[0] = Memory[0] = static_cast<std::uint8_t>(I);
              Sink += Fields.RecordsEqual(Memory.data(), Other.data());
          }), Compare);
    const char* Names[] = {"id", "PRICE", "day", "Title"};
    const double Lookup = bench::NanosPerOp(N, [&](int I) { Sink += Fields.IndexOfName(Names[I & 3]); });
    std::printf("%-36s %8.1f ns/op\n", "field lookup by name (12 columns)", Lookup);
    return Sink == 42 ? 1 : 0;
}
