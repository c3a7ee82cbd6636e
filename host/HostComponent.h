#pragma once
// The host class library's component model: named objects that own other components, hear when a
// component joins or leaves their owner, and free what they own when they go.
//
// Life of a component:
//   Create<T>(Owner, ...)   constructs T; with an owner, the owner takes it into its list (the owner frees it)
//                           and then every component of the owner, the owner included, hears opInsert
//   Loaded()                called explicitly once the caller has set the properties (nothing streams forms)
//   Free(C) / owner freed   C and everything it owns is marked destroying, C's class cleans up in its
//                           destructor, its own components are freed last first, every component that asked
//                           for a free notification hears opRemove, and C leaves its owner, whose components
//                           hear opRemove
//
// A component is created through Create and freed through Free, its owner or TComponentPtr; plain new and
// delete skip the insert notifications and the destroying state. A class whose own components call back into
// it while they go (an owner they notify, a list they leave) calls DestroyComponents at the end of its
// destructor, while it is still of its own class. Notifications reach a component that is being destroyed
// only by address: a receiver compares pointers and never casts the component it hears about.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/HostErrors.h"
#include "host/HostFormat.h"

namespace host {

enum TOperation { opInsert, opRemove };

// Component state flags. csDesigning is never set: there is no designer.
enum TComponentStateFlag : std::uint32_t { csLoading = 1, csDestroying = 2, csDesigning = 4 };

class TComponent {
public:
    // Joins AOwner's components (without notifications: see Create). AOwner may be null.
    explicit TComponent(TComponent* AOwner);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    const std::string& Name() const { return FName; }
    // Renames the component; classes that derive their state from the name override it.
    virtual void SetName(const std::string& Value) { FName = Value; }

    TComponent* Owner() const { return FOwner; }
    std::size_t ComponentCount() const { return FComponents.size(); }
    TComponent* Components(std::size_t Index) const { return FComponents[Index]; }

    std::uint32_t ComponentState() const { return FComponentState; }
    bool IsLoading() const { return (FComponentState & csLoading) != 0; }
    bool IsDestroying() const { return (FComponentState & csDestroying) != 0; }
    bool IsDesigning() const { return (FComponentState & csDesigning) != 0; }

    // Marks the component as being loaded; Loaded ends it.
    void Loading() { FComponentState |= csLoading; }
    // The properties are set: a class acts on what it only recorded while loading. Clears csLoading.
    virtual void Loaded() { FComponentState &= ~std::uint32_t(csLoading); }
    // Marks this component and every component it owns, at any depth, as being destroyed.
    void Destroying();

    // Component hears opRemove when this component goes, whoever owns either of them. Both ends are
    // recorded, so the notification stops when Component goes first.
    void FreeNotification(TComponent* Component);
    void RemoveFreeNotification(TComponent* Component);

    // Frees every component this one owns, last first.
    void DestroyComponents() noexcept;

    // Hands the insert or removal of AComponent (one of the owner's components) to every component this
    // one owns. Overrides call it.
    virtual void Notification(TComponent* AComponent, TOperation Operation);

    // Called by Create once the whole object is constructed: tells the owner's components about it.
    virtual void AfterConstruction();

private:
    friend void Free(TComponent* C) noexcept;
    void InsertComponent(TComponent* C);
    void RemoveComponent(TComponent* C) noexcept;
    void DropFreeNotifier(TComponent* C) noexcept;

    std::string FName;
    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;       // owned, in order of creation
    std::vector<TComponent*> FFreeNotifies;     // both directions of FreeNotification
    std::uint32_t FComponentState = 0;
    bool FFreeing = false;                      // Free has started on this component
};

// Frees C: marks it destroying, then destroys it (see the top of this file). Null does nothing; so does a
// second Free of a component that is already being freed. Never raises.
void Free(TComponent* C) noexcept;

struct TComponentFree {
    void operator()(TComponent* C) const noexcept { Free(C); }
};

// An owner-less component held by the caller.
template <class T>
using TComponentPtr = std::unique_ptr<T, TComponentFree>;

// Constructs T from Args (the owner among them, as T's constructor takes it) and sends the insert
// notifications. With an owner, the owner frees it; hold an owner-less one in a TComponentPtr.
template <class T, class... A>
T* Create(A&&... Args) {
    T* C = new T(std::forward<A>(Args)...);
    try {
        C->AfterConstruction();
    } catch (...) {
        Free(C);
        throw;
    }
    return C;
}

// Create for a component without owner.
template <class T, class... A>
TComponentPtr<T> CreateOwnerless(A&&... Args) {
    return TComponentPtr<T>(Create<T>(std::forward<A>(Args)...));
}

// Raises EDatabaseError with Message "with Component as context": a named component puts its name and ": "
// in front of the text.
[[noreturn]] void DatabaseError(std::string_view Message, const TComponent* Component = nullptr);
// DatabaseError with Fmt formatted with Args (host-style %s and %d).
[[noreturn]] void DatabaseErrorFmt(std::string_view Fmt, TVarRecs Args, const TComponent* Component = nullptr);

// A set of bits that grows as bits are set.
class TBits {
public:
    std::size_t Size() const { return FBits.size(); }
    // False for a bit beyond Size.
    bool Get(std::size_t Index) const { return Index < FBits.size() && FBits[Index]; }
    // Grows the set when Index is beyond it.
    void Set(std::size_t Index, bool Value);
    // The lowest clear bit; Size when every bit is set.
    std::size_t OpenBit() const;

private:
    std::vector<bool> FBits;
};

// A list shared between threads: every access holds its lock through LockList.
template <class T>
class TThreadList {
public:
    class TLocked {
    public:
        explicit TLocked(TThreadList& L) : FGuard(L.FLock), FList(L.FItems) {}
        std::vector<T>& operator*() { return FList; }
        std::vector<T>* operator->() { return &FList; }

    private:
        std::unique_lock<std::recursive_mutex> FGuard;
        std::vector<T>& FList;
    };

    TLocked LockList() { return TLocked(*this); }

private:
    std::recursive_mutex FLock;
    std::vector<T> FItems;
};

}  // namespace host
