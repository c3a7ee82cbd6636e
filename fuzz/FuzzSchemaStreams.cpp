// Feeds arbitrary bytes to the schema list loaders. The first byte picks the list (modulo 3: fields,
// indexes, constraints), the rest is its stream, loaded into a list that already holds one definition. A
// load either refuses the stream with an EKVRException, leaving the list as it was, or gives a list whose
// save loads again, consuming exactly the saved bytes, and saves to the same bytes.

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/KVRBase.h"

namespace {

std::vector<std::uint8_t> Saved(const TKVRMetaObjectDefs& L) {
    TKVRMemoryStream Out;
    L.SaveToStream(Out);
    return std::vector<std::uint8_t>(Out.Memory(), Out.Memory() + Out.GetSize());
}

// One definition each list holds before the load.
void Prefill(TKVRFieldDefs& L) {
    TKVRFieldDef& F = L.AddFieldDef();
    F.SetName("OLD");
    F.SetFieldType(dtString, 12);
}
void Prefill(TKVRIndexDefs& L) {
    TKVRIndexDef& X = L.AddIndexDef();
    X.SetName("OLD");
    X.SetColumns({"OLD"}, {"DESC"}, {"NO_CASE"});
}
void Prefill(TKVRConstraintDefs& L) { L.AddCheck().SetName("OLD"); }

template <typename TList>
void LoadSaveReload(const std::uint8_t* Data, std::size_t Size) {
    TKVRMemoryStream In;
    if (Size) In.Write(Data, static_cast<std::int32_t>(Size));
    In.SetPosition(0);
    TList L;
    Prefill(L);
    const std::vector<std::uint8_t> Before = Saved(L);
    try {
        L.LoadFromStream(In);
    } catch (const EKVRException&) {
        if (L.GetCount() != 1 || Saved(L) != Before) __builtin_trap();  // a refused load changes nothing
        return;
    }
    const std::vector<std::uint8_t> Out = Saved(L);
    TKVRMemoryStream Again;
    Again.Write(Out.data(), static_cast<std::int32_t>(Out.size()));
    Again.SetPosition(0);
    TList M;
    try {
        M.LoadFromStream(Again);
    } catch (const EKVRException&) {
        __builtin_trap();  // what a save writes must load
    }
    if (static_cast<std::size_t>(Again.GetPosition()) != Out.size() || Saved(M) != Out) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 1 || Size > 1 << 16) return 0;
    switch (Data[0] % 3) {
    case 0:
        LoadSaveReload<TKVRFieldDefs>(Data + 1, Size - 1);
        break;
    case 1:
        LoadSaveReload<TKVRIndexDefs>(Data + 1, Size - 1);
        break;
    default:
        LoadSaveReload<TKVRConstraintDefs>(Data + 1, Size - 1);
        break;
    }
    return 0;
}
