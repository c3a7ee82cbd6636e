// The FLTK backend of the forms layer, under a virtual X server: the wait form's window and the password
// dialog as drawn, read back pixel by pixel and kept as PNG files in the build folder.

#include "host/fltk/HostFltk.h"

// GoogleTest before FLTK's X11 header, whose macros (None, Bool) would rename GoogleTest's own names.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/components/KVRDlgWait.h"
#include "engine/components/KVRPasswordDialog.h"
#include "host/HostErrors.h"

using namespace host;

namespace {

// ---- screenshots ----

struct TImage {
    int Width = 0, Height = 0;
    std::vector<unsigned char> Rgb;  // rows top-down, 3 bytes a pixel
    const unsigned char* At(int X, int Y) const { return &Rgb[(std::size_t(Y) * Width + X) * 3]; }
};

void PutBE32(std::string& Out, std::uint32_t V) {
    for (int Shift = 24; Shift >= 0; Shift -= 8) Out.push_back(char(V >> Shift));
}

void PutChunk(std::string& Out, const char* Type, const std::string& Data) {
    PutBE32(Out, std::uint32_t(Data.size()));
    const std::string Body = std::string(Type, 4) + Data;
    Out += Body;
    PutBE32(Out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(Body.data()), uInt(Body.size()))));
}

// An 8-bit RGB PNG: one IDAT of the zlib stream of the rows, each behind filter byte 0.
void WritePng(const std::string& Path, const TImage& Image) {
    std::string Raw;
    for (int Y = 0; Y < Image.Height; ++Y) {
        Raw.push_back('\0');
        Raw.append(reinterpret_cast<const char*>(Image.At(0, Y)), std::size_t(Image.Width) * 3);
    }
    uLongf PackedSize = compressBound(uLong(Raw.size()));
    std::string Packed(PackedSize, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(Packed.data()), &PackedSize,
                       reinterpret_cast<const Bytef*>(Raw.data()), uLong(Raw.size())),
              Z_OK);
    Packed.resize(PackedSize);
    std::string Header;
    PutBE32(Header, std::uint32_t(Image.Width));
    PutBE32(Header, std::uint32_t(Image.Height));
    Header += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, adaptive filters, no interlace
    std::string File = "\x89PNG\r\n\x1a\n";
    PutChunk(File, "IHDR", Header);
    PutChunk(File, "IDAT", Packed);
    PutChunk(File, "IEND", "");
    std::ofstream(Path, std::ios::binary).write(File.data(), std::streamsize(File.size()));
    std::cout << "screenshot: " << std::filesystem::absolute(Path).string() << std::endl;
}

// Lets the X server map and expose W, then draws it completely.
void Settle(Fl_Window& W) {
    for (int I = 0; I < 5; ++I) {
        Fl::check();
        XSync(fl_display, False);
        Fl::wait(0.01);
    }
    W.redraw();
    Fl::flush();
    XSync(fl_display, False);
}

TImage Grab(Fl_Window& W) {
    Settle(W);
    W.make_current();
    TImage Image{W.w(), W.h(), {}};
    unsigned char* Pixels = fl_read_image(nullptr, 0, 0, W.w(), W.h());
    if (Pixels) Image.Rgb.assign(Pixels, Pixels + std::size_t(W.w()) * W.h() * 3);
    delete[] Pixels;
    return Image;
}

bool IsColor(const unsigned char* P, Fl_Color C) {
    unsigned char R, G, B;
    Fl::get_color(C, R, G, B);
    return P[0] == R && P[1] == G && P[2] == B;
}

// ---- controls ----

// The width a control's label may take: the inside of its box, less 3 pixels each side for a label aligned
// to a side; a default button's return arrow takes a square at its right end.
int LabelRoom(const Fl_Widget& W) {
    int Room = W.w() - Fl::box_dw(W.box());
    if (W.align() & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT)) Room -= 6;
    return dynamic_cast<const Fl_Return_Button*>(&W) ? Room - W.h() : Room;
}

void ExpectLabelFits(const Fl_Widget& W) {
    fl_font(W.labelfont(), W.labelsize());
    EXPECT_LE(fl_width(W.label()), LabelRoom(W)) << '"' << W.label() << "\" at " << W.labelsize() << " px";
}

template <class TWidget>
TWidget* FindChild(Fl_Group& G, const char* Label = nullptr) {
    for (int I = 0; I < G.children(); ++I) {
        auto* W = dynamic_cast<TWidget*>(G.child(I));
        if (W && (!Label || (W->label() && std::strcmp(W->label(), Label) == 0))) return W;
    }
    return nullptr;
}

// A press of a left mouse button inside W, delivered as FLTK delivers the X events.
void Click(Fl_Widget& W) {
    Fl_Window* Top = W.top_window();
    Fl::e_x = W.x() + W.w() / 2;
    Fl::e_y = W.y() + W.h() / 2;
    Fl::e_x_root = Top->x() + Fl::e_x;
    Fl::e_y_root = Top->y() + Fl::e_y;
    Fl::e_keysym = FL_Button + FL_LEFT_MOUSE;
    Fl::e_state = FL_BUTTON1;
    Fl::handle(FL_PUSH, Top);
    Fl::e_state = 0;
    Fl::handle(FL_RELEASE, Top);
}

// ---- answering a modal dialog from inside its event loop ----

struct TAnswer {
    TFltkBackend* Backend;
    std::function<void(Fl_Window&)> Act;
    int Tries = 0;
    bool Acted = false;
};

void AnswerDialog(void* Data) {
    auto& A = *static_cast<TAnswer*>(Data);
    Fl_Window* Dialog = A.Backend->CurrentDialog();
    if (!Dialog) {
        if (++A.Tries < 200) Fl::repeat_timeout(0.01, AnswerDialog, Data);
        return;
    }
    A.Acted = true;
    A.Act(*Dialog);
}

// Runs Modal while Act answers the dialog it opens; a dialog Act leaves open is closed.
template <class TModal>
auto WhileAnswering(TFltkBackend& Backend, std::function<void(Fl_Window&)> Act, TModal Modal) {
    TAnswer A{&Backend, [&](Fl_Window& D) {
                  Act(D);
                  if (D.shown()) {
                      ADD_FAILURE() << "the dialog \"" << D.label() << "\" stayed open";
                      D.hide();
                  }
              }};
    Fl::add_timeout(0.01, AnswerDialog, &A);
    auto Result = Modal();
    Fl::remove_timeout(AnswerDialog, &A);
    EXPECT_TRUE(A.Acted);
    return Result;
}

void Press(Fl_Window& Dialog, const char* Label) {
    Fl_Button* B = FindChild<Fl_Button>(Dialog, Label);
    ASSERT_NE(B, nullptr) << "no button \"" << Label << '"';
    B->do_callback();
}

class TRecordingTarget : public IKVRPasswordTarget {
public:
    void SetPassword(const std::string& Value) override { Received.push_back(Value); }
    std::vector<std::string> Received;
};

// Puts the FLTK backend in force for one test, and the application as it was at its end.
class FltkBackend : public ::testing::Test {
protected:
    void SetUp() override {
        auto B = std::make_unique<TFltkBackend>();
        Backend = B.get();
        Application().SetBackend(std::move(B));
        Application().OnException = [this](const std::exception& E) { Errors.emplace_back(E.what()); };
    }
    void TearDown() override {
        Application().SetBackend(nullptr);
        Application().OnException = nullptr;
        Application().OnRestore = nullptr;
    }
    TFltkBackend* Backend = nullptr;
    std::vector<std::string> Errors;
};

}  // namespace

TEST_F(FltkBackend, WaitWindowShowsMessageBarAndButtonsOverDisabledWindows) {
    Fl_Window Main(240, 120, "Main");
    auto* Go = new Fl_Button(20, 20, 80, 25, "Go");
    int GoClicks = 0;
    Go->callback([](Fl_Widget*, void* N) { ++*static_cast<int*>(N); }, &GoClicks);
    Main.end();
    Main.show();
    Settle(Main);
    Click(*Go);
    ASSERT_EQ(GoClicks, 1) << "a click reaches an enabled window";

    TfrmWait Form;
    auto& Wait = dynamic_cast<TFltkWaitWindow&>(Form.Window());
    Fl_Window& W = Wait.Window();
    Form.StartWait("Copying table...");
    Form.SetPosition(30);
    Form.Show();
    const TImage Shot = Grab(W);
    WritePng("fltk_wait_window.png", Shot);
    ASSERT_EQ(Shot.Rgb.size(), std::size_t(312 * 118 * 3));

    EXPECT_STREQ(W.label(), "Please Wait...");
    EXPECT_EQ(W.w(), 312);
    EXPECT_EQ(W.h(), 118);
    EXPECT_TRUE(W.shown());
    EXPECT_EQ(W.resizable(), nullptr);
    EXPECT_STREQ(Wait.MessageLabel().label(), "Copying table...");
    EXPECT_EQ(Fl::focus(), &Wait.AbortButton());

    // The other windows take no input while the wait window shows.
    EXPECT_FALSE(Main.active());
    Click(*Go);
    EXPECT_EQ(GoClicks, 1);

    // The bar: 30 % of 281 columns in its middle row are in the fill colour, from its left end.
    const Fl_Progress& Bar = Wait.Bar();
    ASSERT_EQ(Bar.x(), 16);
    ASSERT_EQ(Bar.w(), 281);
    const int Row = Bar.y() + Bar.h() / 2;
    int Filled = 0, FirstUnfilled = -1;
    for (int X = Bar.x(); X < Bar.x() + Bar.w(); ++X) {
        if (IsColor(Shot.At(X, Row), Bar.selection_color()))
            ++Filled;
        else if (FirstUnfilled < 0)
            FirstUnfilled = X;
    }
    EXPECT_EQ(Filled, 84);
    EXPECT_EQ(FirstUnfilled, Bar.x() + 84);
    EXPECT_TRUE(IsColor(Shot.At(Bar.x() + Bar.w() - 1, Row), Bar.color()));

    // The message is centred: its dark pixels lie as far from the left edge as from the right.
    int Left = W.w(), Right = -1;
    for (int Y = 0; Y < 49; ++Y)
        for (int X = 0; X < W.w(); ++X)
            if (Shot.At(X, Y)[0] + Shot.At(X, Y)[1] + Shot.At(X, Y)[2] < 3 * 100) Left = std::min(Left, X), Right = std::max(Right, X);
    ASSERT_GE(Right, Left) << "no text drawn in the message label";
    EXPECT_NEAR(Left, W.w() - 1 - Right, 3);

    for (const Fl_Widget* C : {static_cast<const Fl_Widget*>(&Wait.MessageLabel()),
                               static_cast<const Fl_Widget*>(&Wait.AbortButton()),
                               static_cast<const Fl_Widget*>(&Wait.BackgroundButton())})
        ExpectLabelFits(*C);

    // "Abort" sets the flag the next report answers with.
    Wait.AbortButton().do_callback();
    EXPECT_TRUE(Form.Aborted());
    EXPECT_FALSE(Form.Report(31));

    // "Background Mode" hides the window, gives the other windows back and minimises the application.
    Wait.BackgroundButton().do_callback();
    EXPECT_FALSE(Wait.Visible());
    EXPECT_FALSE(W.shown());
    EXPECT_TRUE(Main.active());
    EXPECT_TRUE(Backend->Minimized());

    // The user brings the main window back (a window manager unmaps an iconised window and maps it
    // again): the wait starts anew and the application is no longer minimised.
    XUnmapWindow(fl_display, fl_xid(&Main));
    XSync(fl_display, False);
    for (int I = 0; I < 50 && Main.visible(); ++I) Application().ProcessMessages();
    ASSERT_FALSE(Main.visible());
    EXPECT_TRUE(Backend->Minimized());
    XMapWindow(fl_display, fl_xid(&Main));
    XSync(fl_display, False);
    for (int I = 0; I < 50 && Backend->Minimized(); ++I) Application().ProcessMessages();
    EXPECT_FALSE(Backend->Minimized());
    EXPECT_FALSE(Form.Aborted());
    EXPECT_FALSE(Application().OnRestore) << "the restore hook put the application's handler back";

    Form.StopWait();
    EXPECT_FALSE(W.shown());
    EXPECT_TRUE(Main.active());
    EXPECT_TRUE(Errors.empty());
}

TEST_F(FltkBackend, PasswordDialogHandsOverTheTypedTextInWindows1252) {
    TRecordingTarget Target;
    const bool Ok = WhileAnswering(
        *Backend,
        [](Fl_Window& D) {
            EXPECT_STREQ(D.label(), "Database authentication");
            EXPECT_EQ(D.w(), 216);
            EXPECT_EQ(D.h(), 118);
            auto* Pass = FindChild<Fl_Secret_Input>(D);
            ASSERT_NE(Pass, nullptr);
            EXPECT_EQ(Pass->x(), 72);
            EXPECT_EQ(Pass->w(), 130);
            Pass->value("p\xC3\xA4sswort");
            const TImage Shot = Grab(D);
            WritePng("fltk_password_dialog.png", Shot);
            for (const char* Label : {"Password:", "OK", "Cancel"}) {
                const Fl_Widget* C = FindChild<Fl_Widget>(D, Label);
                ASSERT_NE(C, nullptr) << Label;
                ExpectLabelFits(*C);
            }
            Press(D, "OK");
        },
        [&] { return ShowDatabasePasswordDialog(Target, ""); });
    EXPECT_TRUE(Ok);
    EXPECT_EQ(Target.Received, std::vector<std::string>{"p\xE4sswort"});

    // Cancel, and closing the window, leave the target alone; the title arrives in UTF-8.
    for (const char* Button : {"Cancel", static_cast<const char*>(nullptr)}) {
        const bool Answer = WhileAnswering(
            *Backend,
            [Button](Fl_Window& D) {
                const Fl_Widget* Name = FindChild<Fl_Widget>(D, "Daten \xC3\x9C");
                ASSERT_NE(Name, nullptr);
                EXPECT_EQ(Name->x(), 8);
                EXPECT_EQ(Name->w(), 193);
                FindChild<Fl_Secret_Input>(D)->value("wrong");
                if (Button)
                    Press(D, Button);
                else
                    D.do_callback();
            },
            [&] { return ShowDatabasePasswordDialog(Target, "Daten \xDC"); });
        EXPECT_FALSE(Answer);
    }
    EXPECT_EQ(Target.Received.size(), 1u);
    EXPECT_TRUE(Errors.empty());
}

TEST_F(FltkBackend, MessageBoxAnswersWithThePressedButton) {
    struct Case {
        TMsgDlgType Type;
        TMsgDlgButtons Buttons;
        const char* Press;  // null: the window is closed
        TModalResult Expected;
    } Cases[] = {
        {mtInformation, TMsgDlgButtons::OK, "OK", mrOk},
        {mtError, TMsgDlgButtons::OK, nullptr, mrOk},
        {mtConfirmation, TMsgDlgButtons::YesNo, "Yes", mrYes},
        {mtConfirmation, TMsgDlgButtons::YesNo, nullptr, mrNo},
        {mtWarning, TMsgDlgButtons::YesNoAll, "No", mrNo},
        {mtWarning, TMsgDlgButtons::YesNoAll, "All", mrAll},
        {mtCustom, TMsgDlgButtons::YesNoAll, nullptr, mrNo},  // closing answers as the cancel button
    };
    for (const Case& C : Cases) {
        const TModalResult Result = WhileAnswering(
            *Backend,
            [&C](Fl_Window& D) {
                EXPECT_STREQ(D.label(), "Caf\xC3\xA9");
                for (int I = 0; I < D.children(); ++I)
                    if (D.child(I)->labelsize() == FltkLabelSize) ExpectLabelFits(*D.child(I));
                if (C.Press)
                    Press(D, C.Press);
                else
                    D.do_callback();
            },
            [&] { return Application().MessageBox("Replace the table \"Stra\xDF" "e\"?", "Caf\xE9", C.Type, C.Buttons); });
        EXPECT_EQ(Result, C.Expected) << (C.Press ? C.Press : "closed");
    }
}

TEST_F(FltkBackend, AnActionThatRaisesReachesTheApplicationNotFltk) {
    TFltkWaitWindow W;
    W.OnAbort = [] { throw std::runtime_error("the copy cannot stop here"); };
    W.OnBackgroundMode = [] { throw 42; };
    W.AbortButton().do_callback();
    W.BackgroundButton().do_callback();
    ASSERT_EQ(Errors.size(), 2u);
    EXPECT_EQ(Errors[0], "the copy cannot stop here");
    EXPECT_EQ(Errors[1], "An unknown error occurred in a window's action");

    // A password the target refuses keeps the dialog open; Cancel then closes it.
    Errors.clear();
    const bool Ok = WhileAnswering(
        *Backend,
        [](Fl_Window& D) {
            FindChild<Fl_Secret_Input>(D)->value("x");
            Press(D, "OK");
            EXPECT_TRUE(D.shown());
            Press(D, "Cancel");
        },
        [&] {
            return Backend->PasswordDialog("", [](const std::string&) { throw EConvertError("refused"); });
        });
    EXPECT_FALSE(Ok);
    EXPECT_EQ(Errors, std::vector<std::string>{"refused"});
}
