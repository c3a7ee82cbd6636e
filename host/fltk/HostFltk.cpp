#include "host/fltk/HostFltk.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <exception>

#include "host/HostErrors.h"
#include "platform/CodePage.h"

namespace host {

namespace {

constexpr int ButtonWidth = 75;
constexpr int ButtonHeight = 25;
// The filled share of the wait window's bar.
constexpr Fl_Color BarColor = 0x0078D700;  // (0, 120, 215)

// Runs an action of a window; whatever it raises goes to the application's exception handler.
template <class TBody>
void Guarded(TBody&& Body) noexcept {
    try {
        Body();
    } catch (const std::exception& E) {
        Application().HandleException(E);
    } catch (...) {
        Application().HandleException(Exception("An unknown error occurred in a window's action"));
    }
}

// The FLTK callback of every control here: Data is the std::function<void()> the control runs.
void RunAction(Fl_Widget*, void* Data) {
    Guarded([Data] {
        const auto& Action = *static_cast<const std::function<void()>*>(Data);
        if (Action) Action();
    });
}

void SetAction(Fl_Widget& W, const std::function<void()>& Action) {
    W.callback(RunAction, const_cast<std::function<void()>*>(&Action));
}

void CentreOnScreen(Fl_Window& W) {
    int X, Y, Wd, Ht;
    Fl::screen_work_area(X, Y, Wd, Ht);
    W.position(X + (Wd - W.w()) / 2, Y + (Ht - W.h()) / 2);
}

// A dialog's control with the backend's label size.
template <class TWidget, class... TArgs>
TWidget* Control(TArgs&&... Args) {
    auto* W = new TWidget(std::forward<TArgs>(Args)...);  // the window being built owns it
    W->labelsize(FltkLabelSize);
    return W;
}

// The message box's icon: a disc with a sign, in the colour of its type.
void AddIcon(TMsgDlgType Type, int X, int Y) {
    const char* Sign = nullptr;
    Fl_Color Color = FL_BLUE;
    switch (Type) {
        case mtError: Sign = "X", Color = FL_RED; break;
        case mtWarning: Sign = "!", Color = fl_rgb_color(230, 160, 0); break;
        case mtInformation: Sign = "i", Color = fl_rgb_color(0, 90, 200); break;
        case mtConfirmation: Sign = "?", Color = fl_rgb_color(0, 90, 200); break;
        case mtCustom: return;
    }
    auto* Icon = new Fl_Box(FL_OVAL_BOX, X, Y, 40, 40, Sign);
    Icon->color(Color);
    Icon->labelcolor(FL_WHITE);
    Icon->labelfont(FL_HELVETICA_BOLD);
    Icon->labelsize(26);
}

// A top-level window FLTK deactivated still passes its events to its controls, which keep their own active
// flags: the backend's event dispatch drops the user's input to a deactivated window, and keys meant for a
// control of one, so a disabled window is disabled as a whole.
Fl_Event_Dispatch OuterDispatch = nullptr;
int Backends = 0;  // the backends alive: the first puts the dispatch in place, the last takes it away

bool Disabled(const Fl_Widget* W) {
    const Fl_Window* Top = W ? W->top_window() : nullptr;
    return Top && !Top->active();
}

int DispatchEvent(int Event, Fl_Window* Window) {
    switch (Event) {
        case FL_PUSH: case FL_RELEASE: case FL_DRAG: case FL_MOVE: case FL_MOUSEWHEEL: case FL_CLOSE:
        case FL_PASTE: case FL_DND_ENTER: case FL_DND_DRAG: case FL_DND_RELEASE:
            if (Disabled(Window)) return 0;
            break;
        case FL_KEYDOWN: case FL_KEYUP: case FL_SHORTCUT:
            if (Disabled(Window) || Disabled(Fl::focus())) return 0;
            break;
        default: break;
    }
    return OuterDispatch ? OuterDispatch(Event, Window) : Fl::handle_(Event, Window);
}

}  // namespace

// ---- the backend ----

TFltkBackend::TFltkBackend() {
    if (Backends++ > 0) return;
    OuterDispatch = Fl::event_dispatch();
    Fl::event_dispatch(DispatchEvent);
}

TFltkBackend::~TFltkBackend() {
    if (--Backends == 0) Fl::event_dispatch(OuterDispatch);
}

void TFltkBackend::RunModal(Fl_Window& W) {
    struct TCurrent {
        Fl_Window*& Slot;
        Fl_Window* Outer;
        ~TCurrent() { Slot = Outer; }
    } Current{FDialog, FDialog};
    FDialog = &W;
    W.set_modal();
    W.size_range(W.w(), W.h(), W.w(), W.h());  // fixed size: a window manager offers no maximise box
    CentreOnScreen(W);
    W.show();
    while (W.shown()) Fl::wait();
}

TModalResult TFltkBackend::MessageBox(std::string_view Text, std::string_view Caption, TMsgDlgType Type,
                                      TMsgDlgButtons Buttons) {
    constexpr int Margin = 10, IconSize = 40, MaxTextWidth = 400;
    const std::string Message = platform::AnsiToUtf8(Text);
    const std::string Title = platform::AnsiToUtf8(Caption);

    struct TChoice {
        const char* Label;
        TModalResult Result;
    };
    std::vector<TChoice> Choices;
    switch (Buttons) {
        case TMsgDlgButtons::OK: Choices = {{"OK", mrOk}}; break;
        case TMsgDlgButtons::YesNo: Choices = {{"Yes", mrYes}, {"No", mrNo}}; break;
        case TMsgDlgButtons::YesNoAll: Choices = {{"Yes", mrYes}, {"No", mrNo}, {"All", mrAll}}; break;
    }

    fl_open_display();
    fl_font(FL_HELVETICA, FltkLabelSize);
    int TextW = 0, TextH = 0;
    fl_measure(Message.c_str(), TextW, TextH, 0);
    if (TextW > MaxTextWidth) {
        TextW = MaxTextWidth;
        TextH = 0;
        fl_measure(Message.c_str(), TextW, TextH, 0);
    }
    const int TextX = Type == mtCustom ? Margin : 2 * Margin + IconSize;
    const int Row = std::max(TextH, Type == mtCustom ? 0 : IconSize);
    const int ButtonsW = int(Choices.size()) * ButtonWidth + (int(Choices.size()) - 1) * 8;
    const int Width = std::max(TextX + TextW + Margin, ButtonsW + 2 * Margin);
    const int Height = Margin + Row + Margin + ButtonHeight + Margin;

    // Closing the box (its close box, Escape) answers as its cancel button: "No" where it has one, else "OK".
    const TModalResult Cancelled = Buttons == TMsgDlgButtons::OK ? mrOk : mrNo;
    TModalResult Result = Cancelled;
    auto W = std::make_unique<Fl_Window>(Width, Height, Title.c_str());
    if (Type != mtCustom) AddIcon(Type, Margin, Margin);
    // A label aligned to a side keeps 3 pixels off each edge of its box.
    auto* Label = Control<Fl_Box>(TextX - 3, Margin, TextW + 6, Row, Message.c_str());
    Label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    std::vector<std::function<void()>> Actions(Choices.size());
    int X = (Width - ButtonsW) / 2;
    for (std::size_t I = 0; I < Choices.size(); ++I, X += ButtonWidth + 8) {
        const int Y = Margin + Row + Margin;
        Fl_Button* B = I == 0 ? Control<Fl_Return_Button>(X, Y, ButtonWidth, ButtonHeight, Choices[I].Label)
                              : Control<Fl_Button>(X, Y, ButtonWidth, ButtonHeight, Choices[I].Label);
        Actions[I] = [&Result, &W, R = Choices[I].Result] {
            Result = R;
            W->hide();
        };
        SetAction(*B, Actions[I]);
    }
    W->end();
    const std::function<void()> Close = [&] {
        Result = Cancelled;
        W->hide();
    };
    SetAction(*W, Close);
    RunModal(*W);
    return Result;
}

bool TFltkBackend::PasswordDialog(std::string_view Title, const std::function<void(const std::string&)>& OnOk) {
    const std::string Name = platform::AnsiToUtf8(Title);
    bool Result = false;
    auto W = std::make_unique<Fl_Window>(216, 118, "Database authentication");
    auto* lbName = Control<Fl_Box>(8, 8, 193, 16, Name.c_str());
    lbName->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE);
    // A label aligned to a side starts 3 pixels inside its box: the text starts at 8.
    Control<Fl_Box>(5, 36, 66, 13, "Password:")->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    auto* Pass = Control<Fl_Secret_Input>(72, 32, 130, 21);
    Pass->textsize(FltkLabelSize + 1);
    auto* cbOk = Control<Fl_Return_Button>(8, 72, ButtonWidth, ButtonHeight, "OK");
    auto* cbCancel = Control<Fl_Button>(128, 72, ButtonWidth, ButtonHeight, "Cancel");
    W->end();

    // OK stores the text first: should that raise, the dialog stays open and the error is reported.
    const std::function<void()> Ok = [&] {
        if (OnOk) OnOk(platform::Utf8ToAnsi(Pass->value()));
        Result = true;
        W->hide();
    };
    const std::function<void()> Cancel = [&] { W->hide(); };
    SetAction(*cbOk, Ok);
    SetAction(*cbCancel, Cancel);
    SetAction(*W, Cancel);
    Pass->take_focus();
    RunModal(*W);
    return Result;
}

std::unique_ptr<TWaitWindow> TFltkBackend::CreateWaitWindow() { return std::make_unique<TFltkWaitWindow>(); }

void TFltkBackend::PumpEvents() {
    Fl::check();
    if (!FMinimized) return;
    bool Back = false;
    for (TIconised& I : FIconised) {
        if (!Alive(I.Window)) continue;
        if (!I.Window->visible())
            I.SeenHidden = true;
        else if (I.SeenHidden)
            Back = true;
    }
    if (!Back) return;
    for (const TIconised& I : FIconised) Untrack(I.Window);
    FIconised.clear();
    FMinimized = false;
    Application().Restored();
}

void TFltkBackend::Minimize() {
    std::vector<Fl_Window*> Shown;
    for (Fl_Window* W = Fl::first_window(); W; W = Fl::next_window(W))
        if (W->visible()) Shown.push_back(W);
    for (Fl_Window* W : Shown) {
        Track(W);
        FIconised.push_back({W, false});
        W->iconize();
    }
    FMinimized = true;
}

void TFltkBackend::Restore() {
    for (const TIconised& I : FIconised) {
        if (Alive(I.Window)) I.Window->show();  // show() maps an iconised window again
        Untrack(I.Window);
    }
    FIconised.clear();
    FMinimized = false;
}

TTaskWindows TFltkBackend::DisableTaskWindows(const TWaitWindow* Except) {
    const auto* Wait = dynamic_cast<const TFltkWaitWindow*>(Except);
    const Fl_Window* Kept = Wait ? &Wait->Window() : nullptr;
    TTaskWindows Result;
    // The wait window took the focus when it showed; the active window is the one that had it before.
    Fl_Widget* Active = Wait && Wait->Visible() ? Wait->FocusBeforeShow() : Fl::focus();
    if (Active && Active->top_window() == Kept) Active = nullptr;
    std::vector<Fl_Window*> Windows;
    for (Fl_Window* W = Fl::first_window(); W; W = Fl::next_window(W))
        if (W != Kept) Windows.push_back(W);
    if (!Active && !Windows.empty()) Active = Windows.front();
    for (Fl_Window* W : Windows) {
        if (!W->active()) continue;  // turned off by someone else, who turns it back on
        W->deactivate();
        Track(W);
        Result.Disabled.push_back(W);
    }
    if (Active) {
        Track(Active);
        Result.Active = Active;
    }
    return Result;
}

void TFltkBackend::EnableTaskWindows(const TTaskWindows& Windows) {
    for (void* P : Windows.Disabled) {
        if (Alive(P)) static_cast<Fl_Window*>(P)->activate();
        Untrack(P);
    }
    if (!Windows.Active) return;
    if (Alive(Windows.Active)) {
        auto* Active = static_cast<Fl_Widget*>(Windows.Active);
        Fl_Window* Top = Active->top_window();
        if (Top && Top->shown() && !FMinimized) {
            Top->show();  // raises it
            if (Active != Top) Active->take_focus();
        }
    }
    Untrack(Windows.Active);
}

void TFltkBackend::Track(Fl_Widget* W) { FTrackers.push_back(std::make_unique<Fl_Widget_Tracker>(W)); }

bool TFltkBackend::Alive(const void* W) const {
    return W && std::any_of(FTrackers.begin(), FTrackers.end(), [W](const auto& T) { return T->widget() == W; });
}

void TFltkBackend::Untrack(const void* W) {
    const auto It = std::find_if(FTrackers.begin(), FTrackers.end(), [W](const auto& T) { return T->widget() == W; });
    if (It != FTrackers.end()) FTrackers.erase(It);
    std::erase_if(FTrackers, [](const auto& T) { return T->deleted(); });
}

// ---- the wait window ----

TFltkWaitWindow::TFltkWaitWindow() : FMessage("Wait...") {
    FWindow = std::make_unique<Fl_Window>(312, 118, "Please Wait...");
    FMessageLabel = Control<Fl_Box>(0, 0, 312, 49, FMessage.c_str());
    FMessageLabel->align(FL_ALIGN_WRAP | FL_ALIGN_CENTER | FL_ALIGN_INSIDE);
    // A frame just outside the bar, so the bar itself is filled edge to edge: 30 % is 84 of its 281 columns.
    new Fl_Box(FL_THIN_DOWN_FRAME, 15, 63, 283, 18, nullptr);
    FBar = Control<Fl_Progress>(16, 64, 281, 16);
    FBar->box(FL_FLAT_BOX);
    FBar->color(FL_BACKGROUND2_COLOR);
    FBar->selection_color(BarColor);
    FBar->minimum(0);
    FBar->maximum(100);
    FBar->value(0);
    FAbort = Control<Fl_Return_Button>(104, 89, 75, 25, "Abort");
    FBackground = Control<Fl_Button>(192, 88, 105, 25, "Background Mode");
    FWindow->end();
    FWindow->set_non_modal();  // stays above the application's other windows
    FWindow->size_range(312, 118, 312, 118);
    // "Abort" is the cancel button too: Escape and the window's close box press it.
    SetAction(*FAbort, OnAbort);
    SetAction(*FWindow, OnAbort);
    SetAction(*FBackground, OnBackgroundMode);
}

TFltkWaitWindow::~TFltkWaitWindow() = default;

void TFltkWaitWindow::SetMessage(std::string_view Text) {
    FMessage = platform::AnsiToUtf8(Text);
    FMessageLabel->label(FMessage.c_str());
    FMessageLabel->redraw();
}

void TFltkWaitWindow::SetPosition(int Percent) { FBar->value(float(Percent)); }

void TFltkWaitWindow::Show() {
    if (!FVisible) {
        FFocusBefore = Fl::focus();
        CentreOnScreen(*FWindow);
    }
    FWindow->show();
    FWindow->cursor(FL_CURSOR_WAIT);
    FVisible = true;
    if (FFocusAbort) FAbort->take_focus();
}

void TFltkWaitWindow::Hide() {
    FWindow->hide();
    FVisible = false;
}

void TFltkWaitWindow::FocusAbort() {
    FFocusAbort = true;
    if (FVisible) FAbort->take_focus();
}

}  // namespace host
