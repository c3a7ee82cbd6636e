#include "host/HostComponent.h"

#include <algorithm>

namespace host {

namespace {

void Erase(std::vector<TComponent*>& List, const TComponent* C) noexcept {
    const auto It = std::find(List.begin(), List.end(), C);
    if (It != List.end()) List.erase(It);
}

}  // namespace

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    if (FOwner) FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    Destroying();
    // Those that asked hear about this component's end first, while its own components still exist.
    while (!FFreeNotifies.empty()) {
        TComponent* Other = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        Other->DropFreeNotifier(this);
        try {
            Other->Notification(this, opRemove);
        } catch (...) {
        }
    }
    DestroyComponents();
    if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::Destroying() {
    if (IsDestroying()) return;
    FComponentState |= csDestroying;
    for (TComponent* C : FComponents) C->Destroying();
}

void TComponent::FreeNotification(TComponent* Component) {
    if (!Component || Component == this) return;
    // Components of one owner hear about each other through the owner already.
    if (FOwner && Component->FOwner == FOwner) return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), Component) == FFreeNotifies.end())
        FFreeNotifies.push_back(Component);
    if (std::find(Component->FFreeNotifies.begin(), Component->FFreeNotifies.end(), this) ==
        Component->FFreeNotifies.end())
        Component->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* Component) {
    if (!Component) return;
    DropFreeNotifier(Component);
    Component->DropFreeNotifier(this);
}

void TComponent::DropFreeNotifier(TComponent* C) noexcept { Erase(FFreeNotifies, C); }

void TComponent::DestroyComponents() noexcept {
    while (!FComponents.empty()) {
        TComponent* C = FComponents.back();
        if (C->FFreeing) {
            // Already on its way out further up the stack: it only stops being ours.
            FComponents.pop_back();
            C->FOwner = nullptr;
            continue;
        }
        Free(C);  // leaves this list in its destructor
    }
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) RemoveFreeNotification(AComponent);
    // Walked by index from the end: a receiver may free components of this list.
    std::size_t I = FComponents.size();
    while (I > 0) {
        --I;
        FComponents[I]->Notification(AComponent, Operation);
        I = std::min(I, FComponents.size());
    }
}

void TComponent::AfterConstruction() {
    if (FOwner) FOwner->Notification(this, opInsert);
}

void TComponent::InsertComponent(TComponent* C) { FComponents.push_back(C); }

void TComponent::RemoveComponent(TComponent* C) noexcept {
    Erase(FComponents, C);
    C->FOwner = nullptr;
    try {
        Notification(C, opRemove);
    } catch (...) {
    }
}

void Free(TComponent* C) noexcept {
    if (!C || C->FFreeing) return;
    C->FFreeing = true;
    C->Destroying();
    delete C;
}

void DatabaseError(std::string_view Message, const TComponent* Component) {
    if (Component && !Component->Name().empty())
        throw EDatabaseError(Component->Name() + ": " + std::string(Message));
    throw EDatabaseError(std::string(Message));
}

void DatabaseErrorFmt(std::string_view Fmt, TVarRecs Args, const TComponent* Component) {
    DatabaseError(Format(Fmt, Args), Component);
}

void TBits::Set(std::size_t Index, bool Value) {
    if (Index >= FBits.size()) {
        if (!Value) return;
        FBits.resize(Index + 1, false);
    }
    FBits[Index] = Value;
}

std::size_t TBits::OpenBit() const {
    const auto It = std::find(FBits.begin(), FBits.end(), false);
    return std::size_t(It - FBits.begin());
}

}  // namespace host
