#include "engine/foundation/KVRExcept.h"

#include <cstdio>

namespace {

std::string CodeText(const char* Pattern, std::int32_t Code) {
    char Buf[24];
    std::snprintf(Buf, sizeof Buf, Pattern, static_cast<int>(Code));
    return Buf;
}

}  // namespace

EKVRException::EKVRException(std::int32_t ErrorCode, std::string_view Msg)
    : host::Exception(host::NativeErrorText(Msg, ErrorCode)),
      FNativeError(ErrorCode) {}

EKVRException::EKVRException(FromText, std::int32_t ErrorCode, const std::string& FullText)
    : host::Exception(FullText), FNativeError(ErrorCode) {}

EKVRException EKVRException::Fmt(std::int32_t ErrorCode, std::string_view Fmt, host::TVarRecs Args) {
    std::string Text;
    try {
        Text = host::Format(Fmt, Args);
    } catch (const std::exception&) {
        Text = std::string(Fmt) + " Arguments are invalid!";
    }
    return EKVRException(FromText{}, ErrorCode, Text + " - Native error: " + CodeText("%5d", ErrorCode));
}
