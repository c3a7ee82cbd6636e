#pragma once
// The host runtime's error classes. Every error the engine raises derives from host::Exception, whose
// what() is the full message text shown to the user.
//
// The run-time errors (integer and floating-point faults) carry fixed English texts; the engine quotes
// them inside its own messages ("Division error: Division by zero"), so the texts must not change.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Msg) : std::runtime_error(Msg) {}
    std::string Message() const { return what(); }
};

// The silent error: it ends an operation the user has already been told about, and the application shows
// no box for it.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// The text of an error that carries a native code: Msg + " - Native error: " + the code zero-padded to five
// digits ("00042"). The engine's errors and the host's coded errors end alike.
inline std::string NativeErrorText(std::string_view Msg, std::int32_t Code) {
    char Digits[16];
    std::snprintf(Digits, sizeof Digits, "%.5d", static_cast<int>(Code));
    return std::string(Msg) + " - Native error: " + Digits;
}

// A refusal of the code below the engine (the Paradox layer, the programs' common units) with its native
// code, one of host/HostNativeErrors.h; its text is NativeErrorText ("Cannot read ... - Native error: 36603").
class ENativeError : public Exception {
public:
    ENativeError(std::int32_t Code, std::string_view Msg) : Exception(NativeErrorText(Msg, Code)), FNativeError(Code) {}
    std::int32_t NativeError() const noexcept { return FNativeError; }

private:
    std::int32_t FNativeError;
};

// A text could not be converted, or a format did not match its arguments.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A dataset, field or database component refused an operation. Components raise it through DatabaseError
// (host/HostComponent.h), which puts the component's name in front of the text.
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// Integer faults.
class EIntError : public Exception {
public:
    using Exception::Exception;
};

class EDivByZero : public EIntError {
public:
    EDivByZero() : EIntError("Division by zero") {}
};

class EIntOverflow : public EIntError {
public:
    EIntOverflow() : EIntError("Integer overflow") {}
};

class ERangeError : public EIntError {
public:
    ERangeError() : EIntError("Range check error") {}
};

// Floating-point faults.
class EMathError : public Exception {
public:
    using Exception::Exception;
};

class EInvalidOp : public EMathError {
public:
    EInvalidOp() : EMathError("Invalid floating point operation") {}
};

class EZeroDivide : public EMathError {
public:
    EZeroDivide() : EMathError("Floating point division by zero") {}
};

class EOverflow : public EMathError {
public:
    EOverflow() : EMathError("Floating point overflow") {}
};

class EUnderflow : public EMathError {
public:
    EUnderflow() : EMathError("Floating point underflow") {}
};

}  // namespace host
