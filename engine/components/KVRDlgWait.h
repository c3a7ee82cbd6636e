#pragma once
// TfrmWait: the progress display of the long table and database operations (import, copy, restructure,
// repair) when the application assigned no progress event. It drives the forms layer's wait window, the
// same on every backend:
//
//   StartWait(text)     the 500 ms show timer starts
//   timer fires         the window shows only when the operation is not finished and the bar is at 50 or
//                       less; showing disables the application's other windows
//   "Abort"             sets the aborted flag; the next report answers Continue False
//   "Background Mode"   hides the window and minimises the application; when the user restores it the wait
//                       starts again, so the window comes back 500 ms later if the bar is still at 50 or less
//   StopWait            hides the window, enables the other windows, restores the application
//
// The timer fires only while messages are processed, as Report does at every report. Whoever makes the
// form owns it and frees it after StopWait; a form freed during a wait ends the wait as StopWait would.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/HostForms.h"

class TfrmWait {
public:
    static constexpr std::uint32_t ShowDelayMs = 500;
    // The window shows only while the operation is at this percentage or less.
    static constexpr int ShowLimitPercent = 50;

    TfrmWait();
    ~TfrmWait();
    TfrmWait(const TfrmWait&) = delete;
    TfrmWait& operator=(const TfrmWait&) = delete;

    void StartWait(std::string_view Message);
    void StopWait();

    // The bar, 0..100 (clamped).
    int Position() const { return FPosition; }
    void SetPosition(int Percent);
    // One progress report: bar := Percent, messages processed; returns Continue, False once aborted.
    bool Report(int Percent);

    // Makes the window visible at once, as the repair reports do; nothing when it is visible.
    void Show();
    void Hide();

    bool Aborted() const { return FAborted; }
    bool Finished() const { return FFinished; }
    bool Shown() const { return FShown; }
    const std::string& Message() const { return FMessage; }
    host::TWaitWindow& Window() const { return *FWindow; }

    // The handlers of the timer, the window and the buttons.
    void ShowFormOnTimer();
    void FormShow();
    void FormHide();
    void btnCancelClick();
    void btnBgModeClick();
    // The application's restore handler during background mode.
    void RestoreHook();

private:
    std::unique_ptr<host::TWaitWindow> FWindow;
    host::TTimer ShowTimer;
    std::string FMessage = "Wait...";
    int FPosition = 0;
    bool FAborted = false;
    bool FFinished = false;
    bool FShown = false;
    bool FStarted = false;                   // between StartWait and StopWait
    host::TTaskWindows FTaskWindows;         // what showing disabled, and the window active before
    std::function<void()> FSavedRestore;     // the application's restore handler before the wait
};
