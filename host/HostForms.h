#pragma once
// The forms layer: the one way the engine's components and the programs reach dialogs and windows.
//
// The application object (Application()) holds one backend, chosen once at start-up: the FLTK windows of
// the programs (host/fltk) or, when none is chosen, the headless backend (host/HostHeadless.h), which never
// blocks and answers from a script. Everything here runs on the program's main thread.
//
// Text crosses this interface as Windows-1252 bytes, the engine's text; a backend converts at its edge.
// Timers are deadlines on the policy clock (platform::GetTickCount) and fire only inside
// TApplication::ProcessMessages, as window timers fire only while messages are processed.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
// The buttons a message box offers.
enum class TMsgDlgButtons { OK, YesNo, YesNoAll };
// How a dialog closed.
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7, mrAll = 12 };

// The wait window: a message over a progress bar 0..100, with "Abort" and "Background Mode". The wait form
// (engine/components/KVRDlgWait.h) owns one and decides when it shows; the window only draws and reports
// its buttons.
class TWaitWindow {
public:
    virtual ~TWaitWindow() = default;
    virtual void SetMessage(std::string_view Text) = 0;
    virtual void SetPosition(int Percent) = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual bool Visible() const = 0;
    // Puts the keyboard focus on "Abort".
    virtual void FocusAbort() = 0;

    // The buttons' actions; a window that is pressed calls them.
    std::function<void()> OnAbort;
    std::function<void()> OnBackgroundMode;
};

// The windows DisableTaskWindows turned off, and the window that was active before; opaque to callers.
struct TTaskWindows {
    std::vector<void*> Disabled;
    void* Active = nullptr;
};

// What a backend offers. Raises what its script or its toolkit refuses; never blocks without a user.
class TFormsBackend {
public:
    virtual ~TFormsBackend() = default;

    // A modal message box; returns the button pressed.
    virtual TModalResult MessageBox(std::string_view Text, std::string_view Caption, TMsgDlgType Type,
                                    TMsgDlgButtons Buttons) = 0;
    // The modal password dialog with Title above the edit. "OK" hands the typed text to OnOk before the
    // dialog closes, and the result is True; "Cancel" or closing the window returns False.
    virtual bool PasswordDialog(std::string_view Title, const std::function<void(const std::string&)>& OnOk) = 0;
    // A new wait window, hidden.
    virtual std::unique_ptr<TWaitWindow> CreateWaitWindow() = 0;
    // Handles the window events that are pending, without waiting for more.
    virtual void PumpEvents() = 0;
    // Minimises every window of the application; Restore brings them back.
    virtual void Minimize() = 0;
    virtual void Restore() = 0;
    virtual bool Minimized() const = 0;
    // Disables every window of the application except Except, and remembers the active one.
    virtual TTaskWindows DisableTaskWindows(const TWaitWindow* Except) = 0;
    // Enables what DisableTaskWindows disabled and activates the window that was active.
    virtual void EnableTaskWindows(const TTaskWindows& Windows) = 0;
};

class TTimer;

class TApplication {
public:
    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // The backend in force; the headless one until SetBackend.
    TFormsBackend& Backend();
    // Puts Backend in force (null: back to headless). At start-up, before any window exists, and at the end
    // of main to let the windows go before the toolkit does.
    void SetBackend(std::unique_ptr<TFormsBackend> Backend);

    // Handles pending window events, then fires every enabled timer whose deadline has passed.
    void ProcessMessages();
    void Minimize();
    // Brings the minimised application back and calls OnRestore; nothing when it is not minimised.
    void Restore();
    // The user brought the minimised application back (a backend reports it): calls OnRestore.
    void Restored();

    // A message box through the backend (Caption empty: the application's Title).
    TModalResult MessageBox(std::string_view Text, std::string_view Caption, TMsgDlgType Type,
                            TMsgDlgButtons Buttons);
    // Hands E to OnException, or shows it in an error box; never raises. Window callbacks end here.
    void HandleException(const std::exception& E) noexcept;

    void Terminate() { FTerminated = true; }
    bool Terminated() const { return FTerminated; }

    // Ends the program at once with ExitCode (std::exit: no window is left to close): OnHalt instead when it
    // is set. A caller that goes on after Halt returns (a test's OnHalt) raises EAbort.
    void Halt(int ExitCode);

    std::string Title;
    // Called when the minimised application comes back.
    std::function<void()> OnRestore;
    // Replaces the error box of HandleException.
    std::function<void(const std::exception&)> OnException;
    // Replaces the end of the program in Halt. For tests.
    std::function<void(int ExitCode)> OnHalt;

private:
    friend class TTimer;
    std::unique_ptr<TFormsBackend> FBackend;
    std::vector<TTimer*> FTimers;
    bool FTerminated = false;
};

// The program's application object.
TApplication& Application();

// A one-shot or repeating timer of the application: while enabled, OnTimer fires inside ProcessMessages
// once Interval milliseconds have passed since it was enabled or last fired.
class TTimer {
public:
    TTimer();
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    std::uint32_t Interval = 1000;
    std::function<void()> OnTimer;

    bool Enabled() const { return FEnabled; }
    // Enabling starts the interval anew.
    void SetEnabled(bool Value);

private:
    friend class TApplication;
    bool FEnabled = false;
    std::uint64_t FDeadline = 0;
};

}  // namespace host
