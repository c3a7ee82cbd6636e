/*
 * Tests that CheckEngineResult turns a nonzero engine status into an EKVREngineError carrying the
 * code, a text, and the message "Kelvaron Engine Error # <code> <text>", and that the error can
 * also be caught as host::EDatabaseError. The text comes from the code: -8 keeps the caller's
 * text, other codes from -1 to -13 get a fixed text, and 3, -99 and -14 get an empty one.
 * RaiseEngineError builds the same messages, and status 0 raises nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/components/KVREngineErrors.h"

namespace {

TEST(KVREngineErrors, EveryStatusCode) {
    struct TCase {
        std::int32_t Code;
        // The caller's text: kept only for -8 and ignored for the other codes listed, so a -8
        // given an empty text stays empty.
        const char* Given;
        const char* Text;  // ErrorText
    };
    const TCase Cases[] = {
        {-1, "", "Error adding record"},
        {-2, "", "Error updating record"},
        {-3, "", "Error deleting record"},
        {-4, "", "Error updating record - record was modified by other process"},
        {-5, "", "Error deleting record - record was modified by other process"},
        {-6, "", "Error updating record - record was deleted by other process"},
        {-7, "", "Error deleting record - record was deleted by other process"},
        {-8, "Violation of constraint C_NotNull$T$A", "Violation of constraint C_NotNull$T$A"},
        {-8, "", ""},
        {-9, "", "Cannot update record in temporary mode"},
        {-10, "", "Cannot delete record in temporary mode"},
        {-11, "", "Cannot cancel operation in temporary mode"},
        {-12, "ignored text", "Record is locked"},
        {-13, "", "Table is locked"},
        {3, "ignored text", ""},
        {-99, "", ""},
        {-14, "", ""},
    };
    for (const TCase& C : Cases) {
        // For example, code -12 gives "Kelvaron Engine Error # -12 Record is locked", and an empty
        // text leaves the trailing blank.
        const std::string Message = "Kelvaron Engine Error # " + std::to_string(C.Code) + " " + C.Text;
        try {
            CheckEngineResult(C.Code, C.Given);
            // Reached only when the call returns, so every listed code, positive 3 included, must
            // throw.
            ADD_FAILURE() << C.Code << ": nothing raised";
        } catch (const EKVREngineError& E) {
            EXPECT_EQ(E.ErrorCode(), C.Code);
            EXPECT_EQ(E.ErrorText(), C.Text) << C.Code;
            EXPECT_EQ(std::string(E.what()), Message) << C.Code;
            // what() through the base class must give the same message as through the derived
            // class.
            const host::EDatabaseError* AsHost = &E;  // caught as a host database error too
            EXPECT_EQ(std::string(AsHost->what()), Message);
        }
    }
}

TEST(KVREngineErrors, MessagesAsWritten) {
    // The whole texts, written out: the trailing blank of an empty text is part of the message.
    struct TCase {
        std::int32_t Code;
        const char* Given;
        const char* Message;
    };
    const TCase Cases[] = {
        {-8, "Field 'A' must have a value", "Kelvaron Engine Error # -8 Field 'A' must have a value"},
        {-12, "anything", "Kelvaron Engine Error # -12 Record is locked"},
        {3, "anything", "Kelvaron Engine Error # 3 "},
        {-99, "", "Kelvaron Engine Error # -99 "},
    };
    for (const TCase& C : Cases) {
        try {
            RaiseEngineError(C.Code, C.Given);
        } catch (const host::EDatabaseError& E) {
            EXPECT_STREQ(E.what(), C.Message);
        }
    }
}

TEST(KVREngineErrors, StatusZeroRaisesNothing) {
    // A text given with status 0 does not make it raise.
    EXPECT_NO_THROW(CheckEngineResult(0, "Error adding record"));
    EXPECT_NO_THROW(CheckEngineResult(0, ""));
}

}  // namespace
