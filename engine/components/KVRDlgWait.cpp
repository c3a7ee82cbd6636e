/*
 * Runs the wait form's lifecycle. StartWait arms a timer, and the timer's handler shows the window
 * only while the operation is unfinished and at or below the show limit. Showing disables the
 * other task windows; hiding enables them again. Background mode installs a restore handler that
 * restarts the wait, and StopWait puts the saved handler back.
 */
#include "engine/components/KVRDlgWait.h"

#include <algorithm>

TfrmWait::TfrmWait() : FWindow(host::Application().Backend().CreateWaitWindow()) {
    ShowTimer.Interval = ShowDelayMs;
    ShowTimer.OnTimer = [this] { ShowFormOnTimer(); };
    FWindow->SetMessage(FMessage);
    FWindow->SetPosition(0);
    FWindow->OnAbort = [this] { btnCancelClick(); };
    FWindow->OnBackgroundMode = [this] { btnBgModeClick(); };
}

TfrmWait::~TfrmWait() {
    // A wait the operation left without StopWait (it raised) must not keep the application's windows
    // disabled, minimised or pointing at this form's restore hook.
    if (!FStarted) return;
    try {
        StopWait();
    } catch (...) {
    }
}

void TfrmWait::StartWait(std::string_view Message) {
    FMessage = std::string(Message);
    FWindow->SetMessage(FMessage);
    FAborted = false;
    FWindow->FocusAbort();
    // Saved so that StopWait and RestoreHook can put back the handler the application had before
    // the wait.
    FSavedRestore = host::Application().OnRestore;
    FShown = false;
    FFinished = false;
    FStarted = true;
    ShowTimer.SetEnabled(true);
}

void TfrmWait::StopWait() {
    host::TApplication& App = host::Application();
    App.OnRestore = FSavedRestore;
    Hide();
    ShowTimer.SetEnabled(false);
    FStarted = false;
    App.Restore();
    FFinished = true;
}

void TfrmWait::SetPosition(int Percent) {
    // For example, 130 becomes 100 and -5 becomes 0, so the show check compares a value within
    // 0..100.
    FPosition = std::clamp(Percent, 0, 100);
    FWindow->SetPosition(FPosition);
}

bool TfrmWait::Report(int Percent) {
    SetPosition(Percent);
    // Processing messages is what lets the show timer and an Abort click run between reports.
    host::Application().ProcessMessages();
    return !FAborted;
}

void TfrmWait::Show() {
    if (FWindow->Visible()) return;
    FWindow->Show();
    FormShow();
}

void TfrmWait::Hide() {
    if (!FWindow->Visible()) {
        // Stopping the timer here too keeps a pending show from firing after a hide.
        ShowTimer.SetEnabled(false);
        return;
    }
    FWindow->Hide();
    FormHide();
}

void TfrmWait::ShowFormOnTimer() {
    ShowTimer.SetEnabled(false);
    // For example, a repair already at 70% when the timer fires stays hidden.
    if (!FFinished && FPosition <= ShowLimitPercent) Show();
    host::Application().ProcessMessages();
}

void TfrmWait::FormShow() {
    ShowTimer.SetEnabled(false);
    FTaskWindows = host::Application().Backend().DisableTaskWindows(FWindow.get());
    FShown = true;
}

void TfrmWait::FormHide() {
    ShowTimer.SetEnabled(false);
    // Only undoes what FormShow disabled; a form that never showed enables nothing.
    if (!FShown) return;
    host::Application().Backend().EnableTaskWindows(FTaskWindows);
    FTaskWindows = host::TTaskWindows();
    FShown = false;
}

void TfrmWait::btnCancelClick() { FAborted = true; }

void TfrmWait::btnBgModeClick() {
    host::TApplication& App = host::Application();
    // While minimised, restoring the application calls RestoreHook instead of the saved handler.
    App.OnRestore = [this] { RestoreHook(); };
    Hide();
    App.Minimize();
    App.ProcessMessages();
}

void TfrmWait::RestoreHook() {
    host::Application().OnRestore = FSavedRestore;
    // Clears Shown and Finished and rearms the timer, so the window can return after the delay.
    StartWait(FMessage);
    host::Application().ProcessMessages();
}
