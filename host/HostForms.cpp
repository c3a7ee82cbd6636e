#include "host/HostForms.h"

#include <algorithm>
#include <cstdlib>

#include "host/HostHeadless.h"
#include "platform/SystemPolicy.h"

namespace host {

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

TFormsBackend& TApplication::Backend() {
    if (!FBackend) FBackend = std::make_unique<THeadlessBackend>();
    return *FBackend;
}

void TApplication::SetBackend(std::unique_ptr<TFormsBackend> Backend) { FBackend = std::move(Backend); }

void TApplication::ProcessMessages() {
    Backend().PumpEvents();
    const std::uint64_t Now = platform::GetTickCount();
    // Walked by index: a handler may enable, disable, make or free timers.
    for (std::size_t I = 0; I < FTimers.size(); ++I) {
        TTimer* T = FTimers[I];
        if (!T->FEnabled || Now < T->FDeadline) continue;
        T->FDeadline = Now + T->Interval;
        if (T->OnTimer) T->OnTimer();
    }
}

void TApplication::Minimize() { Backend().Minimize(); }

void TApplication::Restore() {
    if (!Backend().Minimized()) return;
    Backend().Restore();
    Restored();
}

void TApplication::Restored() {
    // A copy: the handler may put another one in its place while it runs.
    const std::function<void()> Handler = OnRestore;
    if (Handler) Handler();
}

TModalResult TApplication::MessageBox(std::string_view Text, std::string_view Caption, TMsgDlgType Type,
                                      TMsgDlgButtons Buttons) {
    return Backend().MessageBox(Text, Caption.empty() ? std::string_view(Title) : Caption, Type, Buttons);
}

void TApplication::HandleException(const std::exception& E) noexcept {
    if (dynamic_cast<const EAbort*>(&E)) return;
    try {
        if (OnException)
            OnException(E);
        else
            MessageBox(E.what(), "", mtError, TMsgDlgButtons::OK);
    } catch (...) {
        // The error was reported as far as it could be; a handler that fails has nowhere left to go.
    }
}

void TApplication::Halt(int ExitCode) {
    if (OnHalt) {
        OnHalt(ExitCode);
        return;
    }
    std::exit(ExitCode);
}

TApplication& Application() {
    static TApplication App;
    return App;
}

TTimer::TTimer() { Application().FTimers.push_back(this); }

TTimer::~TTimer() {
    auto& Timers = Application().FTimers;
    const auto It = std::find(Timers.begin(), Timers.end(), this);
    if (It != Timers.end()) Timers.erase(It);
}

void TTimer::SetEnabled(bool Value) {
    FEnabled = Value;
    if (Value) FDeadline = platform::GetTickCount() + Interval;
}

}  // namespace host
