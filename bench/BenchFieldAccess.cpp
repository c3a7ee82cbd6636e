// Timings of what every dataset read and write of a field goes through, and of the database lock every
// table operation takes:
//   - SetFieldData then GetFieldData of each column of an eight-column record (SMALLINT, INTEGER, LARGEINT,
//     CARDINAL, FLOAT, DATE, a 20-character text, a 10-character UTF-16 text), against a memcpy of each
//     column's bytes both ways, the least any field access costs;
//   - GetFieldValue / SetFieldValue of the same columns through a TKVRVariant;
//   - Lock and Unlock of the database lock, once and nested three deep, against std::recursive_mutex.
// Prints nanoseconds per operation; run a Release build.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/KVRBaseEngine.h"
#include "tests/storage/CursorTestSupport.h"

namespace {

long Sink = 0;

void Print(const char* Name, double Engine, const char* RefName, double Reference) {
    std::printf("%-34s %8.1f ns/op   %-22s %6.1f ns/op   ratio %5.2f\n", Name, Engine, RefName, Reference,
                Engine / Reference);
}

}  // namespace

int main() {
    cursortest::TStubCursor C;
    const struct {
        const char* Name;
        TKVRDataType Type;
        std::int32_t Size;
    } Columns[] = {{"S", dtSmallInt, 0}, {"I", dtInteger, 0}, {"L", dtLargeInt, 0}, {"C", dtCardinal, 0},
                   {"F", dtDouble, 0},   {"D", dtDate, 0},    {"T", dtString, 20}, {"W", dtWideString, 10}};
    for (const auto& Col : Columns) {
        TKVRFieldDef& F = C.FieldDefs.AddFieldDef();
        F.SetName(Col.Name);
        F.SetFieldType(Col.Type, Col.Size);
    }
    C.UseFields();
    const std::int32_t N = C.FieldDefs.GetCount();
    std::uint8_t* Record = C.AllocRecordBuffer();
    C.CurrentRecord = Record;

    // Dataset buffers, one per column, wide enough for any of them.
    std::vector<std::vector<std::uint8_t>> In(static_cast<std::size_t>(N), std::vector<std::uint8_t>(64, 0));
    std::vector<std::uint8_t> Out(64);
    for (std::int32_t i = 0; i < N; ++i) In[static_cast<std::size_t>(i)][0] = static_cast<std::uint8_t>('a' + i);
    const std::int16_t S = 1234;
    std::memcpy(In[0].data(), &S, 2);
    const double Fl = 3.25;
    std::memcpy(In[4].data(), &Fl, 8);
    const std::int64_t Ca = 4000000000LL;
    std::memcpy(In[3].data(), &Ca, 8);
    const char16_t Wide[] = u"wide";
    std::memcpy(In[7].data(), Wide, sizeof Wide);

    const int Rounds = 2000000;
    const double Access = bench::NanosPerOp(Rounds, [&](int) {
        for (std::int32_t f = 0; f < N; ++f) {
            C.SetFieldData(f, In[static_cast<std::size_t>(f)].data(), Record);
            Sink += C.GetFieldData(f, Out.data(), Record);
        }
    }) / N;
    const double Copy = bench::NanosPerOp(Rounds, [&](int) {
        for (std::int32_t f = 0; f < N; ++f) {
            const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(f);
            std::memcpy(Record + F.MemoryOffset, In[static_cast<std::size_t>(f)].data(), static_cast<std::size_t>(F.MemoryDataSize));
            std::memcpy(Out.data(), Record + F.MemoryOffset, static_cast<std::size_t>(F.MemoryDataSize));
            Sink += Out[0];
        }
    }) / N;
    Print("SetFieldData + GetFieldData", Access, "memcpy both ways", Copy);

    TKVRVariant V;
    const double Values = bench::NanosPerOp(Rounds / 4, [&](int) {
        for (std::int32_t f = 0; f < N; ++f) {
            C.GetFieldValue(V, f, true);
            C.SetFieldValue(V, f, true);
        }
    }) / N;
    Print("GetFieldValue + SetFieldValue", Values, "memcpy both ways", Copy);

    TKVRDatabaseLock Lock;
    std::recursive_mutex Mutex;
    const double One = bench::NanosPerOp(Rounds * 5, [&](int) {
        Lock.Lock();
        Lock.Unlock();
    });
    const double MutexOne = bench::NanosPerOp(Rounds * 5, [&](int) {
        Mutex.lock();
        Mutex.unlock();
    });
    Print("database lock, Lock + Unlock", One, "recursive_mutex", MutexOne);
    const double Nested = bench::NanosPerOp(Rounds * 2, [&](int) {
        Lock.Lock();
        Lock.Lock();
        Lock.Lock();
        Lock.Unlock();
        Lock.Unlock();
        Lock.Unlock();
    });
    const double MutexNested = bench::NanosPerOp(Rounds * 2, [&](int) {
        Mutex.lock();
        Mutex.lock();
        Mutex.lock();
        Mutex.unlock();
        Mutex.unlock();
        Mutex.unlock();
    });
    Print("database lock, nested three deep", Nested, "recursive_mutex", MutexNested);

    C.FreeRecordBuffer(Record);
    C.CurrentRecord = nullptr;
    std::printf("(%ld)\n", Sink & 1);
    return 0;
}
