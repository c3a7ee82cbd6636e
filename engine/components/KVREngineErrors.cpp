/*
 * Builds the EKVREngineError that the dataset raises for a non-zero cursor status. The public
 * constructor picks the text, then hands off to a private one that formats the host error message
 * and keeps both the code and the text. Code -8 carries the caller's text, codes -1 to -13
 * otherwise read a fixed table, and any other code has empty text.
 */
#include "engine/components/KVREngineErrors.h"

#include <array>
#include <utility>

namespace {

constexpr std::int32_t CallerTextCode = -8;

// The texts of codes -1 .. -13, by -code - 1; -8's slot is empty (the caller's text stands there).
constexpr std::array<std::string_view, 13> StatusTexts = {
    "Error adding record",
    "Error updating record",
    "Error deleting record",
    "Error updating record - record was modified by other process",
    "Error deleting record - record was modified by other process",
    "Error updating record - record was deleted by other process",
    "Error deleting record - record was deleted by other process",
    "",
    "Cannot update record in temporary mode",
    "Cannot delete record in temporary mode",
    "Cannot cancel operation in temporary mode",
    "Record is locked",
    "Table is locked",
};

std::string TextOf(std::int32_t ErrorCode, std::string_view Given) {
    if (ErrorCode == CallerTextCode) return std::string(Given);
    // The slot is -code - 1, so code -4 reads slot 3, the "modified by other process" update text.
    // The range test keeps positive codes and codes below -13 out of the table.
    if (ErrorCode <= -1 && ErrorCode >= -std::int32_t(StatusTexts.size()))
        return std::string(StatusTexts[std::size_t(-ErrorCode - 1)]);
    return std::string();
}

std::string MessageOf(std::int32_t ErrorCode, const std::string& Text) {
    return "Kelvaron Engine Error # " + std::to_string(ErrorCode) + " " + Text;
}

}  // namespace

EKVREngineError::EKVREngineError(std::int32_t ErrorCode, std::string_view ErrorText)
    : EKVREngineError(ErrorCode, TextOf(ErrorCode, ErrorText), 0) {}

EKVREngineError::EKVREngineError(std::int32_t ErrorCode, std::string&& Text, int)
    : host::EDatabaseError(MessageOf(ErrorCode, Text)), FErrorCode(ErrorCode), FErrorText(std::move(Text)) {}

void RaiseEngineError(std::int32_t ErrorCode, std::string_view ErrorText) {
    throw EKVREngineError(ErrorCode, ErrorText);
}
