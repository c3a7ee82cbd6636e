#pragma once
// The FLTK 1.3 backend of the forms layer: the real windows of the programs.
//
// Text reaches FLTK as UTF-8, converted from the engine's Windows-1252 at this edge; typed text comes back
// converted to Windows-1252. Every FLTK callback of this backend catches whatever its body raises and hands
// it to Application().HandleException, so no exception unwinds through FLTK's C++ frames unannounced.
//
// Windows the backend turns off or minimises are watched with FLTK's widget trackers: a window deleted in
// the meantime is skipped when they are turned back on.

#include <memory>
#include <string>
#include <vector>

#include "host/HostForms.h"

class Fl_Box;
class Fl_Button;
class Fl_Progress;
class Fl_Widget;
class Fl_Widget_Tracker;
class Fl_Window;

namespace host {

// The label size of every control of the backend's windows, in pixels: the captions the forms were laid
// out for ("Background Mode" in 105 pixels) fit at this size.
constexpr int FltkLabelSize = 11;

class TFltkBackend : public TFormsBackend {
public:
    TFltkBackend();
    ~TFltkBackend() override;

    TModalResult MessageBox(std::string_view Text, std::string_view Caption, TMsgDlgType Type,
                            TMsgDlgButtons Buttons) override;
    bool PasswordDialog(std::string_view Title, const std::function<void(const std::string&)>& OnOk) override;
    std::unique_ptr<TWaitWindow> CreateWaitWindow() override;
    // Fl::check(); a minimised application of which the user brought a window back is restored (OnRestore).
    void PumpEvents() override;
    void Minimize() override;
    void Restore() override;
    bool Minimized() const override { return FMinimized; }
    TTaskWindows DisableTaskWindows(const TWaitWindow* Except) override;
    void EnableTaskWindows(const TTaskWindows& Windows) override;

    // The modal dialog (message box or password dialog) running now, null when none: the window a user, or
    // a test, answers.
    Fl_Window* CurrentDialog() const { return FDialog; }

private:
    // Shows W modally and handles events until it hides.
    void RunModal(Fl_Window& W);
    // Starts watching W; Alive tells whether a watched widget still exists.
    void Track(Fl_Widget* W);
    bool Alive(const void* W) const;
    void Untrack(const void* W);

    Fl_Window* FDialog = nullptr;
    bool FMinimized = false;
    // The windows Minimize iconised; SeenHidden: the toolkit reported it unmapped since. The user brought
    // the application back when one of them is mapped again after that.
    struct TIconised {
        Fl_Window* Window;
        bool SeenHidden;
    };
    std::vector<TIconised> FIconised;
    // One tracker per watch: a window both disabled and iconised is watched twice.
    std::vector<std::unique_ptr<Fl_Widget_Tracker>> FTrackers;
};

// The wait window: "Please Wait...", a centred message over a progress bar, "Abort" and "Background Mode".
class TFltkWaitWindow : public TWaitWindow {
public:
    TFltkWaitWindow();
    ~TFltkWaitWindow() override;

    void SetMessage(std::string_view Text) override;
    void SetPosition(int Percent) override;
    void Show() override;
    void Hide() override;
    bool Visible() const override { return FVisible; }
    void FocusAbort() override;

    // The window and its controls, for the backend and for tests.
    Fl_Window& Window() const { return *FWindow; }
    Fl_Box& MessageLabel() const { return *FMessageLabel; }
    Fl_Progress& Bar() const { return *FBar; }
    Fl_Button& AbortButton() const { return *FAbort; }
    Fl_Button& BackgroundButton() const { return *FBackground; }
    // The widget that had the keyboard focus when the window last showed: the application's active window.
    Fl_Widget* FocusBeforeShow() const { return FFocusBefore; }

private:
    std::unique_ptr<Fl_Window> FWindow;
    Fl_Box* FMessageLabel;
    Fl_Progress* FBar;
    Fl_Button* FAbort;
    Fl_Button* FBackground;
    std::string FMessage;  // the label's UTF-8 text; FLTK keeps only the pointer
    Fl_Widget* FFocusBefore = nullptr;
    bool FVisible = false;
    bool FFocusAbort = false;
};

}  // namespace host
