#pragma once
// The host runtime's error classes. Every error the engine raises derives from host::Exception, whose
// what() is the full message text shown to the user.
//
// The run-time errors (integer and floating-point faults) carry fixed English texts; the engine quotes
// them inside its own messages ("Division error: Division by zero"), so the texts must not change.

#include <stdexcept>
#include <string>

namespace host {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Msg) : std::runtime_error(Msg) {}
    std::string Message() const { return what(); }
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
