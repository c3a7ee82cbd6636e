#include "host/HostHeadless.h"

#include <algorithm>

namespace host {

namespace {

std::string Quoted(std::string_view Kind, std::string_view Text) {
    return "No scripted answer for the " + std::string(Kind) + " \"" + std::string(Text) + "\"";
}

bool Offers(TMsgDlgButtons Buttons, TModalResult Answer) {
    switch (Buttons) {
        case TMsgDlgButtons::OK: return Answer == mrOk;
        case TMsgDlgButtons::YesNo: return Answer == mrYes || Answer == mrNo;
        case TMsgDlgButtons::YesNoAll: return Answer == mrYes || Answer == mrNo || Answer == mrAll;
    }
    return false;
}

}  // namespace

TModalResult THeadlessBackend::MessageBox(std::string_view Text, std::string_view Caption, TMsgDlgType Type,
                                          TMsgDlgButtons Buttons) {
    if (FNextAnswer >= FAnswers.size()) throw EHeadlessUnanswered(Quoted("message box", Text));
    const TModalResult Answer = FAnswers[FNextAnswer];
    if (!Offers(Buttons, Answer))
        throw EHeadlessUnanswered("The scripted answer " + std::to_string(int(Answer)) +
                                  " is no button of the message box \"" + std::string(Text) + "\"");
    ++FNextAnswer;
    FBoxes.push_back(TBoxRecord{std::string(Text), std::string(Caption), Type, Buttons, Answer});
    return Answer;
}

bool THeadlessBackend::PasswordDialog(std::string_view Title,
                                      const std::function<void(const std::string&)>& OnOk) {
    if (FNextPassword >= FPasswords.size()) throw EHeadlessUnanswered(Quoted("password prompt", Title));
    const std::optional<std::string>& Typed = FPasswords[FNextPassword++];
    FPasswordTitles.emplace_back(Title);
    if (!Typed) return false;
    if (OnOk) OnOk(*Typed);
    return true;
}

std::unique_ptr<TWaitWindow> THeadlessBackend::CreateWaitWindow() {
    return std::make_unique<THeadlessWaitWindow>(*this);
}

void THeadlessBackend::PumpEvents() {
    ++FPumps;
    const auto Presses = FPresses.equal_range(FPumps);
    for (auto It = Presses.first; It != Presses.second; ++It) {
        // The newest window the user can see takes the click.
        auto Window = std::find_if(FWaitWindows.rbegin(), FWaitWindows.rend(),
                                   [](const THeadlessWaitWindow* W) { return W->Visible(); });
        if (Window == FWaitWindows.rend()) continue;
        if (It->second == TWaitButton::Abort)
            (*Window)->PressAbort();
        else
            (*Window)->PressBackgroundMode();
    }
    if (FMinimized && std::find(FRestores.begin(), FRestores.end(), FPumps) != FRestores.end()) {
        FMinimized = false;
        Application().Restored();
    }
}

TTaskWindows THeadlessBackend::DisableTaskWindows(const TWaitWindow*) {
    TTaskWindows W;
    if (!FDisabled) {
        FDisabled = true;
        ++FDisableCount;
        W.Disabled.push_back(this);  // stands for the application's other windows
    }
    return W;
}

void THeadlessBackend::EnableTaskWindows(const TTaskWindows& Windows) {
    if (!Windows.Disabled.empty()) FDisabled = false;
}

THeadlessWaitWindow::THeadlessWaitWindow(THeadlessBackend& Backend) : FBackend(Backend) {
    FBackend.FWaitWindows.push_back(this);
}

THeadlessWaitWindow::~THeadlessWaitWindow() {
    auto& Windows = FBackend.FWaitWindows;
    Windows.erase(std::remove(Windows.begin(), Windows.end(), this), Windows.end());
}

void THeadlessWaitWindow::Show() {
    if (!FVisible) ++FShowCount;
    FVisible = true;
}

void THeadlessWaitWindow::PressAbort() {
    if (OnAbort) OnAbort();
}

void THeadlessWaitWindow::PressBackgroundMode() {
    if (OnBackgroundMode) OnBackgroundMode();
}

TScopedHeadless::TScopedHeadless()
    : FOnRestore(Application().OnRestore), FOnException(Application().OnException), FTitle(Application().Title) {
    auto Backend = std::make_unique<THeadlessBackend>();
    FBackend = Backend.get();
    Application().SetBackend(std::move(Backend));
}

TScopedHeadless::~TScopedHeadless() {
    Application().SetBackend(nullptr);
    Application().OnRestore = std::move(FOnRestore);
    Application().OnException = std::move(FOnException);
    Application().Title = std::move(FTitle);
}

}  // namespace host
