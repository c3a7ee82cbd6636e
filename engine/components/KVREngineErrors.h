#pragma once
// Engine errors at the component boundary. A cursor's record operations do not raise: they leave a status
// code and a text in the cursor. The dataset turns a non-zero status into EKVREngineError, a host database
// error, so that an application catches one class for every record-level failure and can test its code.
//
// Status codes and the texts their errors carry:
//    -1  "Error adding record"
//    -2  "Error updating record"
//    -3  "Error deleting record"
//    -4  "Error updating record - record was modified by other process"
//    -5  "Error deleting record - record was modified by other process"
//    -6  "Error updating record - record was deleted by other process"
//    -7  "Error deleting record - record was deleted by other process"
//    -8  the text the caller gives (the message of the failure the cursor caught)
//    -9  "Cannot update record in temporary mode"
//   -10  "Cannot delete record in temporary mode"
//   -11  "Cannot cancel operation in temporary mode"
//   -12  "Record is locked"
//   -13  "Table is locked"
//   any other code: empty

#include <cstdint>
#include <string>
#include <string_view>

#include "host/HostErrors.h"

class EKVREngineError : public host::EDatabaseError {
public:
    // ErrorText is used only for code -8; every other code takes its text from the table above. The
    // message is "Kelvaron Engine Error # " + the code in decimal + " " + ErrorText().
    EKVREngineError(std::int32_t ErrorCode, std::string_view ErrorText);

    std::int32_t ErrorCode() const noexcept { return FErrorCode; }
    const std::string& ErrorText() const noexcept { return FErrorText; }

private:
    EKVREngineError(std::int32_t ErrorCode, std::string&& Text, int);

    std::int32_t FErrorCode;
    std::string FErrorText;
};

// Raises a new EKVREngineError(ErrorCode, ErrorText).
[[noreturn]] void RaiseEngineError(std::int32_t ErrorCode, std::string_view ErrorText);

// Nothing for status 0; any other status raises EKVREngineError(ErrorCode, ErrorText).
inline void CheckEngineResult(std::int32_t ErrorCode, std::string_view ErrorText) {
    if (ErrorCode != 0) RaiseEngineError(ErrorCode, ErrorText);
}
