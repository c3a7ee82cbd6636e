#include "host/HostDataSource.h"

#include <algorithm>

#include "host/HostDefs.h"

namespace host {

// ---- TDataSource -----------------------------------------------------------------------------------------------

TDataSource::TDataSource(TComponent* AOwner) : TComponent(AOwner) {}

TDataSource::~TDataSource() {
    Destroying();
    if (FDataSet) FDataSet->RemoveDataSource(this);
    FDataSet = nullptr;
    // The links stay alive (their owners free them); they lose their source and hear that they are no
    // longer active (a master link lets go of the master's fields). A link may leave while another hears.
    while (!FLinks.empty()) {
        TDataLink* Link = FLinks.front();
        FLinks.erase(FLinks.begin());
        Link->FDataSource = nullptr;
        // A link whose owner refuses to follow (a detail that cannot post) keeps what it shows; the source
        // goes regardless.
        try {
            Link->UpdateActive();
        } catch (...) {
        }
    }
}

void TDataSource::SetDataSet(TDataSet* Value) {
    if (Value == FDataSet) return;
    if (FDataSet) FDataSet->RemoveDataSource(this);
    FDataSet = Value;
    if (FDataSet) FDataSet->AddDataSource(this);
    ForEachLink([](TDataLink& Link) { Link.UpdateActive(); });
}

void TDataSource::SetEnabled(bool Value) {
    if (Value == FEnabled) return;
    FEnabled = Value;
    ForEachLink([](TDataLink& Link) { Link.UpdateActive(); });
}

TDataSetState TDataSource::State() const {
    return FDataSet && FEnabled ? FDataSet->State() : dsInactive;
}

void TDataSource::DataEvent(TDataEvent Event, const void* Info) {
    if (FEnabled) ForEachLink([Event, Info](TDataLink& Link) { Link.DataEvent(Event, Info); });
}

template <class F>
void TDataSource::ForEachLink(F&& Tell) {
    if (FLinks.size() == 1) {
        Tell(*FLinks.front());
        return;
    }
    // A link may leave the source (or be freed) while another hears: each is told only while it is still here.
    for (TDataLink* Link : std::vector<TDataLink*>(FLinks))
        if (std::find(FLinks.begin(), FLinks.end(), Link) != FLinks.end()) Tell(*Link);
}

void TDataSource::AddLink(TDataLink* Link) { FLinks.push_back(Link); }

void TDataSource::RemoveLink(TDataLink* Link) noexcept {
    FLinks.erase(std::remove(FLinks.begin(), FLinks.end(), Link), FLinks.end());
}

// ---- TDataLink -------------------------------------------------------------------------------------------------

TDataLink::~TDataLink() {
    if (FDataSource) FDataSource->RemoveLink(this);
}

void TDataLink::SetDataSource(TDataSource* Value) {
    if (Value == FDataSource) return;
    if (FDataSource) FDataSource->RemoveLink(this);
    FDataSource = Value;
    if (FDataSource) FDataSource->AddLink(this);
    UpdateActive();
}

TDataSet* TDataLink::DataSet() const { return FDataSource ? FDataSource->DataSet() : nullptr; }

void TDataLink::UpdateActive() {
    const bool Now = FDataSource && FDataSource->State() != dsInactive;
    if (Now == FActive) return;
    FActive = Now;
    ActiveChanged();
}

void TDataLink::DataEvent(TDataEvent Event, const void* Info) {
    switch (Event) {
    case deUpdateState: UpdateActive(); break;
    case deFieldChange:
        if (FActive) RecordChanged(const_cast<TField*>(static_cast<const TField*>(Info)));
        break;
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
        if (FActive) RecordChanged(nullptr);
        break;
    case deCheckBrowseMode:
        if (FActive) CheckBrowseMode();
        break;
    default: break;
    }
}

void CheckNoCircularLink(const TDataSource* Source, const TDataSet* DataSet) {
    // The walk stops at a dataset it met before: sources can be moved to other datasets after their links
    // were set, so a chain that loops without DataSet must not hold it for ever.
    std::vector<const TDataSet*> Seen;
    for (const TDataSource* S = Source; S;) {
        const TDataSet* D = S->DataSet();
        if (D == DataSet) DatabaseError("Circular datalinks are not allowed", DataSet);
        if (!D || std::find(Seen.begin(), Seen.end(), D) != Seen.end()) break;
        Seen.push_back(D);
        S = D->GetDataSource();
    }
}

// ---- TMasterDataLink -------------------------------------------------------------------------------------------

void TMasterDataLink::SetFieldNames(const std::string& Value) {
    if (Value == FFieldNames) return;
    FFieldNames = Value;
    ActiveChanged();
}

void TMasterDataLink::ResolveFields() {
    FFields.clear();
    if (!Active()) return;
    std::vector<TField*> Found;
    for (const std::string& Name : SplitFieldNames(FFieldNames)) Found.push_back(&DataSet()->FieldByName(Name));
    FFields = std::move(Found);
}

void TMasterDataLink::ActiveChanged() {
    ResolveFields();
    if (!FDetail || !FDetail->Active() || FDetail->IsDestroying()) return;
    if (Active() && !FFields.empty()) {
        if (OnMasterChange) OnMasterChange();
    } else if (OnMasterDisable) {
        OnMasterDisable();
    }
}

void TMasterDataLink::RecordChanged(TField* Field) {
    if (!DataSource() || DataSource()->State() == dsSetKey) return;
    if (!FDetail || !FDetail->Active() || FFields.empty()) return;
    if (Field && std::find(FFields.begin(), FFields.end(), Field) == FFields.end()) return;
    if (OnMasterChange) OnMasterChange();
}

void TMasterDataLink::CheckBrowseMode() {
    if (FDetail && FDetail->Active()) FDetail->CheckBrowseMode();
}

}  // namespace host
