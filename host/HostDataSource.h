#pragma once
// Data sources and data links: how one dataset hears another. A TDataSource names a dataset; every data
// link attached to the source hears the dataset's events (DataEvent) as three notifications:
//   ActiveChanged     the dataset opened or closed (or the link moved to another source)
//   RecordChanged     the record shown changed: another record (Field nil) or one field's value
//   CheckBrowseMode   the dataset is about to post or cancel, or to move
// No data-aware controls exist; the links of the framework are detail links, through which a dataset follows
// another: the master link of a detail table, a query's link to the master of its parameters.
//
// Lifetimes: a source detaches from its dataset and its links when it goes, and a dataset from its
// sources; a link leaves its source when it goes. Nothing is owned across these links.

#include <functional>
#include <string>
#include <vector>

#include "host/HostComponent.h"
#include "host/HostDataSet.h"

namespace host {

class TDataLink;

class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent* AOwner);
    ~TDataSource() override;

    TDataSet* DataSet() const { return FDataSet; }
    // Leaves the old dataset, joins the new one (nil for none); the links hear ActiveChanged when the
    // activity they see changes.
    void SetDataSet(TDataSet* Value);
    // A disabled source passes no events; enabling it again tells its links ActiveChanged.
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    // The dataset's state; dsInactive without a dataset or while disabled.
    TDataSetState State() const;

    // The dataset's events, passed to every link.
    void DataEvent(TDataEvent Event, const void* Info);

private:
    friend class TDataLink;
    friend class TDataSet;
    void AddLink(TDataLink* Link);
    void RemoveLink(TDataLink* Link) noexcept;
    // Tell(link) for every link, in order.
    template <class F>
    void ForEachLink(F&& Tell);

    TDataSet* FDataSet = nullptr;
    bool FEnabled = true;
    std::vector<TDataLink*> FLinks;
};

class TDataLink {
public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const { return FDataSource; }
    // Leaves the old source and joins Value (nil for none).
    void SetDataSource(TDataSource* Value);
    // The source's dataset; nil without a source.
    TDataSet* DataSet() const;
    // Whether the source is enabled and its dataset open.
    bool Active() const { return FActive; }

    // From the source: maps the event onto the notifications below.
    void DataEvent(TDataEvent Event, const void* Info);

protected:
    virtual void ActiveChanged() {}
    // Field is the field whose value changed; nil when another record is shown.
    virtual void RecordChanged(TField* Field) { (void)Field; }
    virtual void CheckBrowseMode() {}

private:
    friend class TDataSource;
    // Recomputes Active and tells ActiveChanged when it changed.
    void UpdateActive();

    TDataSource* FDataSource = nullptr;
    bool FActive = false;
};

// A link through which a dataset (the detail) follows the dataset of the link's source.
class TDetailDataLink : public TDataLink {
public:
    // The dataset that follows; nil for none.
    virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

// Raises "Circular datalinks are not allowed" (with DataSet as context) when DataSet following Source would
// follow itself: Source's dataset is DataSet, or the chain of the datasets they follow (GetDataSource)
// leads back to it.
void CheckNoCircularLink(const TDataSource* Source, const TDataSet* DataSet);

// The link through which a detail dataset follows its master: it keeps the master fields named by
// FieldNames (";" list) while the master is open and calls OnMasterChange when the master shows another
// record or one of those fields changes, OnMasterDisable when the master closes or the list is empty.
// Neither runs while the detail dataset is closed.
class TMasterDataLink : public TDetailDataLink {
public:
    // DataSet is the detail dataset that owns the link.
    explicit TMasterDataLink(TDataSet* DataSet) : FDetail(DataSet) {}

    TDataSet* Detail() const { return FDetail; }
    TDataSet* GetDetailDataSet() const override { return FDetail; }
    const std::string& FieldNames() const { return FFieldNames; }
    // Resolves the names anew against the master (its "Field '%s' not found" when one is missing).
    void SetFieldNames(const std::string& Value);
    // The master fields, in the order of FieldNames; empty while the master is closed.
    const std::vector<TField*>& Fields() const { return FFields; }

    std::function<void()> OnMasterChange;
    std::function<void()> OnMasterDisable;

protected:
    void ActiveChanged() override;
    void RecordChanged(TField* Field) override;
    void CheckBrowseMode() override;

private:
    void ResolveFields();

    TDataSet* FDetail;
    std::string FFieldNames;
    std::vector<TField*> FFields;
};

}  // namespace host
