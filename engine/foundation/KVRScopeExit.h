#pragma once
// TKVRScopeExit: runs a cleanup when its scope ends, however it ends. The cleanup runs in a destructor and
// must not raise; wrap a call that can in try/catch.

#include <utility>

template <typename F>
class TKVRScopeExit {
public:
    explicit TKVRScopeExit(F Fn) : FFn(std::move(Fn)) {}
    ~TKVRScopeExit() { FFn(); }
    TKVRScopeExit(const TKVRScopeExit&) = delete;
    TKVRScopeExit& operator=(const TKVRScopeExit&) = delete;

private:
    F FFn;
};
