#pragma once
// The transaction statements: START TRANSACTION, COMMIT [WORK] [FLUSH] and ROLLBACK [WORK]. Each acts on the
// database component the query is bound to: it starts, commits or rolls back the transaction of that
// component's session, and the statements run between them through the same query see that transaction.
// A query bound to no database component has no transaction to act on (38804).
//
//   START TRANSACTION            nothing may follow (38801)
//   COMMIT ...                   any words may follow; FLUSH among them writes the file through to the disk
//   ROLLBACK [WORK]              nothing else may follow (38802): ROLLBACK TO SAVEPOINT s is refused and the
//                                transaction stays open, rather than rolling back all of it

#include "engine/sql/KVRSQLCommand.h"

class TKVRSQLStartTransaction final : public TKVRSQLCommand {
public:
    using TKVRSQLCommand::TKVRSQLCommand;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;
};

class TKVRSQLCommit final : public TKVRSQLCommand {
public:
    using TKVRSQLCommand::TKVRSQLCommand;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;
    bool Flush() const { return FFlush; }

private:
    bool FFlush = false;
};

class TKVRSQLRollback final : public TKVRSQLCommand {
public:
    using TKVRSQLCommand::TKVRSQLCommand;
    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;
};
