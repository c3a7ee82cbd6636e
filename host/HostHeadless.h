#pragma once
// The headless forms backend: no window is drawn, nothing blocks. Every message box and password prompt
// takes its answer from a script, in order; a question the script does not answer raises
// EHeadlessUnanswered naming the question's text, so nothing goes on with an answer nobody chose. The
// backend records every box, prompt and window state for tests.
//
// Message pumps are counted from 1; the script can press a wait window's button or restore the minimised
// application at a given pump.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/HostErrors.h"
#include "host/HostForms.h"

namespace host {

// A question reached the headless backend with no scripted answer.
class EHeadlessUnanswered : public Exception {
public:
    using Exception::Exception;
};

class THeadlessWaitWindow;

class THeadlessBackend : public TFormsBackend {
public:
    enum class TWaitButton { Abort, BackgroundMode };

    struct TBoxRecord {
        std::string Text, Caption;
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        TModalResult Answer;
    };

    // ---- the script ----
    // The answer of the next message box not answered yet.
    void Answer(TModalResult Result) { FAnswers.push_back(Result); }
    // The next password prompt: the text typed before OK, or Cancel when Typed is empty.
    void AnswerPassword(std::optional<std::string> Typed) { FPasswords.push_back(std::move(Typed)); }
    // At pump number Pump, the button of the newest visible wait window is pressed.
    void PressAt(std::size_t Pump, TWaitButton Button) { FPresses.emplace(Pump, Button); }
    // At pump number Pump, the user restores the application if it is minimised.
    void RestoreAt(std::size_t Pump) { FRestores.push_back(Pump); }

    // ---- what happened ----
    const std::vector<TBoxRecord>& Boxes() const { return FBoxes; }
    const std::vector<std::string>& PasswordTitles() const { return FPasswordTitles; }
    std::size_t Pumps() const { return FPumps; }
    bool Minimized() const override { return FMinimized; }
    // Whether the other windows are disabled now, and how often they were.
    bool TaskWindowsDisabled() const { return FDisabled; }
    std::size_t DisableCount() const { return FDisableCount; }
    // The newest wait window made, null when none exists.
    THeadlessWaitWindow* WaitWindow() const { return FWaitWindows.empty() ? nullptr : FWaitWindows.back(); }

    // ---- TFormsBackend ----
    TModalResult MessageBox(std::string_view Text, std::string_view Caption, TMsgDlgType Type,
                            TMsgDlgButtons Buttons) override;
    bool PasswordDialog(std::string_view Title, const std::function<void(const std::string&)>& OnOk) override;
    std::unique_ptr<TWaitWindow> CreateWaitWindow() override;
    void PumpEvents() override;
    void Minimize() override { FMinimized = true; }
    void Restore() override { FMinimized = false; }
    TTaskWindows DisableTaskWindows(const TWaitWindow* Except) override;
    void EnableTaskWindows(const TTaskWindows& Windows) override;

private:
    friend class THeadlessWaitWindow;
    std::vector<TModalResult> FAnswers;
    std::size_t FNextAnswer = 0;
    std::vector<std::optional<std::string>> FPasswords;
    std::size_t FNextPassword = 0;
    std::multimap<std::size_t, TWaitButton> FPresses;
    std::vector<std::size_t> FRestores;
    std::vector<TBoxRecord> FBoxes;
    std::vector<std::string> FPasswordTitles;
    std::vector<THeadlessWaitWindow*> FWaitWindows;  // alive, oldest first
    std::size_t FPumps = 0;
    bool FMinimized = false;
    bool FDisabled = false;
    std::size_t FDisableCount = 0;
};

// A wait window of the headless backend: its state as the form last set it, and how often it was shown.
class THeadlessWaitWindow : public TWaitWindow {
public:
    explicit THeadlessWaitWindow(THeadlessBackend& Backend);
    ~THeadlessWaitWindow() override;

    void SetMessage(std::string_view Text) override { FMessage = std::string(Text); }
    void SetPosition(int Percent) override { FPosition = Percent; }
    void Show() override;
    void Hide() override { FVisible = false; }
    bool Visible() const override { return FVisible; }
    void FocusAbort() override { FAbortFocused = true; }

    const std::string& Message() const { return FMessage; }
    int Position() const { return FPosition; }
    std::size_t ShowCount() const { return FShowCount; }
    bool AbortFocused() const { return FAbortFocused; }

    // Presses a button as the user would.
    void PressAbort();
    void PressBackgroundMode();

private:
    THeadlessBackend& FBackend;
    std::string FMessage;
    int FPosition = 0;
    bool FVisible = false;
    bool FAbortFocused = false;
    std::size_t FShowCount = 0;
};

// Puts a new headless backend in force for its lifetime, for a test to script and read. At its end a fresh
// headless backend takes over (a backend cannot be handed back), and the application's handlers and title
// are put back as they were.
class TScopedHeadless {
public:
    TScopedHeadless();
    ~TScopedHeadless();
    TScopedHeadless(const TScopedHeadless&) = delete;
    TScopedHeadless& operator=(const TScopedHeadless&) = delete;
    THeadlessBackend* operator->() const { return FBackend; }
    THeadlessBackend& operator*() const { return *FBackend; }

private:
    THeadlessBackend* FBackend;
    std::function<void()> FOnRestore;
    std::function<void(const std::exception&)> FOnException;
    std::string FTitle;
};

}  // namespace host
