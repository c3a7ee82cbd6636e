/*
 * Parses and runs the three transaction statements. Each Parse checks the statement's reserved
 * words against the token stream and raises a numbered error on a blank command, a wrong word or a
 * trailing token. Each Execute looks up the query's database component through TransactionDatabase
 * and calls its StartTransaction, Commit or Rollback. Parse must run before Execute, because
 * COMMIT's Parse sets the FLUSH flag that Execute passes to Commit.
 */
#include "engine/sql/KVRSQLTransactions.h"

#include "engine/components/KVRDatabase.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"

namespace {

// The database component whose transaction Statement acts on.
TKVRDatabase& TransactionDatabase(IKVRQuery* Query, const char* Statement) {
    // A null query is handled the same way as a query bound to no database: both raise
    // errTransactionNoDatabase, with the statement's name in the message.
    TKVRDatabase* Db = Query ? Query->QueryDatabase() : nullptr;
    if (!Db)
        throw EKVRException::Fmt(errTransactionNoDatabase,
                                 "%s needs the query's database component, but the query is bound to none",
                                 {Statement});
    return *Db;
}

}  // namespace

// ---- START TRANSACTION -----------------------------------------------------------------------------------------

void TKVRSQLStartTransaction::Parse() {
    if (!GetCurrentToken()) throw EKVRException(errStartBlank, std::string(TextBlankCommand));
    if (!IsReservedWord(CurrentToken, kwSTART)) RaiseAtToken(errStartExpected, TextTokenExpected, {"START"});
    // START at the end of the text raises errStartEnd, not the trailing-token error.
    if (!GetNextToken()) RaiseAtEnd(errStartEnd, TextUnexpectedEnd);
    if (!IsReservedWord(CurrentToken, kwTRANSACTION))
        RaiseAtToken(errTransactionExpected, TextTokenExpected, {"TRANSACTION"});
    // Moves past TRANSACTION so that CheckEndOfCommand sees whatever follows; any further token
    // raises errStartTrailingToken.
    GetNextToken();
    CheckEndOfCommand(errStartTrailingToken);
}

void TKVRSQLStartTransaction::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    TransactionDatabase(AQuery, "START TRANSACTION").StartTransaction();
}

// ---- COMMIT ----------------------------------------------------------------------------------------------------

void TKVRSQLCommit::Parse() {
    // Reset first, so a command parsed again does not keep FLUSH from an earlier text.
    FFlush = false;
    if (!GetCurrentToken()) throw EKVRException(errCommitBlank, std::string(TextBlankCommand));
    if (!IsReservedWord(CurrentToken, kwCOMMIT)) RaiseAtToken(errCommitExpected, TextTokenExpected, {"COMMIT"});
    // The words after COMMIT are passed over; FLUSH anywhere among them asks for the write-through.
    while (GetNextToken())
        if (IsReservedWord(CurrentToken, kwFLUSH)) FFlush = true;
}

void TKVRSQLCommit::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    TransactionDatabase(AQuery, "COMMIT").Commit(FFlush);
}

// ---- ROLLBACK --------------------------------------------------------------------------------------------------

void TKVRSQLRollback::Parse() {
    if (!GetCurrentToken()) throw EKVRException(errRollbackBlank, std::string(TextBlankCommand));
    if (!IsReservedWord(CurrentToken, kwROLLBACK)) RaiseAtToken(errRollbackExpected, TextTokenExpected, {"ROLLBACK"});
    // WORK is optional. Without it, the current token is whatever followed ROLLBACK, and
    // CheckEndOfCommand refuses it.
    if (GetNextToken() && IsReservedWord(CurrentToken, kwWORK)) GetNextToken();
    CheckEndOfCommand(errRollbackTrailingToken);
}

void TKVRSQLRollback::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    TransactionDatabase(AQuery, "ROLLBACK").Rollback();
}
