// The wait form and the password dialog on the headless backend, with the policy clock in the test's hand.
#include "engine/components/KVRDlgWait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/components/KVRPasswordDialog.h"
#include "host/HostHeadless.h"
#include "tests/host/FakeClock.h"

using host::THeadlessBackend;
using host::THeadlessWaitWindow;

namespace {

// One wait with the headless backend and a fake clock; the application's own restore handler counts.
class WaitForm : public ::testing::Test {
protected:
    // The fixture counts the application's own restores, so the tests can tell a restore taken by
    // the form's hook from one that reaches the application.
    WaitForm() { host::Application().OnRestore = [this] { ++AppRestores; }; }

    THeadlessWaitWindow& Window() { return *UI->WaitWindow(); }
    // A progress report Ms after the last one.
    bool ReportAfter(std::uint64_t Ms, int Percent) {
        // The fake clock moves forward before the report, so Report sees exactly Ms of elapsed
        // time.
        Clock.Advance(Ms);
        return Form->Report(Percent);
    }
    // PressAt and RestoreAt act during the pump with this number; the next Report does that pump.
    std::size_t NextPump() const { return UI->Pumps() + 1; }
    // A wait shown by its timer at 10 %, then sent into background mode at 20 %.
    void EnterBackgroundMode() {
        // After 500 ms the timer shows the form at 10 %. The BackgroundMode press then happens
        // while the report at 20 % is pumping.
        Form->StartWait("Copying...");
        EXPECT_TRUE(ReportAfter(500, 10));
        UI->PressAt(NextPump(), THeadlessBackend::TWaitButton::BackgroundMode);
        EXPECT_TRUE(ReportAfter(10, 20));
        ASSERT_TRUE(UI->Minimized());
    }

    host::TScopedHeadless UI;
    hosttest::TFakeClock Clock{5000};
    // Tests that need a fresh timer replace the form.
    std::unique_ptr<TfrmWait> Form = std::make_unique<TfrmWait>();
    int AppRestores = 0;
};

}  // namespace

TEST_F(WaitForm, AnOperationWithinHalfASecondNeverShowsTheForm) {
    Form->SetPosition(0);
    Form->StartWait("Copying table...");
    EXPECT_EQ(Window().Message(), "Copying table...");
    EXPECT_TRUE(Window().AbortFocused());
    // The reports add up to 100 + 300 + 99 = 499 ms, one short of the timer, so the form is never
    // shown.
    EXPECT_TRUE(ReportAfter(100, 10));
    EXPECT_TRUE(ReportAfter(300, 40));
    EXPECT_TRUE(ReportAfter(99, 100));
    Form->StopWait();
    EXPECT_TRUE(Form->Finished());
    // After StopWait, neither more time nor a pump shows the form or disables any window.
    Clock.Advance(1000);
    host::Application().ProcessMessages();
    EXPECT_EQ(Window().ShowCount(), 0u);
    EXPECT_EQ(UI->DisableCount(), 0u);
    EXPECT_EQ(AppRestores, 0);
}

TEST_F(WaitForm, TheTimerShowsTheFormOnlyWhileTheBarIsAtHalfOrLess) {
    struct Case {
        int Percent;
        bool Shows;
    } Cases[] = {{30, true}, {50, true}, {51, false}, {60, false}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Percent);
        // A fresh form for each case gives each case a fresh timer.
        Form = std::make_unique<TfrmWait>();
        Form->StartWait("Importing...");
        // 499 ms plus 1 ms reaches 500 ms, when the timer fires. The form shows only if the bar is
        // at 50 % or less: 50 shows and 51 does not.
        EXPECT_TRUE(ReportAfter(499, C.Percent));
        EXPECT_FALSE(Window().Visible());
        EXPECT_TRUE(ReportAfter(1, C.Percent));
        EXPECT_EQ(Window().Visible(), C.Shows);
        EXPECT_EQ(Form->Shown(), C.Shows);
        EXPECT_EQ(UI->TaskWindowsDisabled(), C.Shows);
        // The timer fired once: a bar that falls back later does not show the form.
        EXPECT_TRUE(ReportAfter(2000, 10));
        EXPECT_EQ(Window().ShowCount(), C.Shows ? 1u : 0u);
        Form->StopWait();
        EXPECT_FALSE(Window().Visible());
        EXPECT_FALSE(UI->TaskWindowsDisabled());
        EXPECT_FALSE(Form->Shown());
    }
}

TEST_F(WaitForm, AbortMakesTheNextReportSayStop) {
    Form->StartWait("Restructuring...");
    EXPECT_TRUE(ReportAfter(600, 20));
    ASSERT_TRUE(Window().Visible());
    UI->PressAt(NextPump(), THeadlessBackend::TWaitButton::Abort);
    // The press is handled during this report, which then returns false.
    EXPECT_FALSE(ReportAfter(10, 25));
    EXPECT_TRUE(Form->Aborted());
    EXPECT_FALSE(ReportAfter(10, 30)) << "the operation decides when to stop; the flag stays";
    // A new wait starts unaborted.
    Form->StartWait("Again");
    EXPECT_TRUE(ReportAfter(10, 0));
    Form->StopWait();
}

TEST_F(WaitForm, BackgroundModeHidesAndMinimisesAndARestoreBringsTheFormBackOnlyAtHalfOrLess) {
    struct Case {
        int PercentAtRestore;
        bool ShowsAgain;
    } Cases[] = {{40, true}, {70, false}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.PercentAtRestore);
        Form = std::make_unique<TfrmWait>();
        Form->StartWait("Repairing...");
        EXPECT_TRUE(ReportAfter(500, 30));
        ASSERT_TRUE(Window().Visible());
        UI->PressAt(NextPump(), THeadlessBackend::TWaitButton::BackgroundMode);
        EXPECT_TRUE(ReportAfter(10, 35));
        EXPECT_FALSE(Window().Visible());
        EXPECT_TRUE(UI->Minimized());
        EXPECT_FALSE(UI->TaskWindowsDisabled());
        // While the application is minimised, even 5000 ms of reports do not show the form.
        EXPECT_TRUE(ReportAfter(5000, C.PercentAtRestore));
        EXPECT_FALSE(Window().Visible()) << "minimised, the form stays hidden";

        // The form's hook handles the restore, so the application's own count stays 0.
        UI->RestoreAt(NextPump());
        EXPECT_TRUE(ReportAfter(10, C.PercentAtRestore));
        EXPECT_FALSE(UI->Minimized());
        EXPECT_EQ(AppRestores, 0) << "the form's hook, not the application's handler, took the restore";
        EXPECT_FALSE(Window().Visible()) << "the form comes back only when its timer fires";
        // The restore starts the timer again: 499 ms do not fire it, and one more does. The form
        // then shows only if the bar is at half or less, so 40 % gives a second showing and 70 %
        // leaves the count at one.
        EXPECT_TRUE(ReportAfter(499, C.PercentAtRestore));
        EXPECT_FALSE(Window().Visible());
        EXPECT_TRUE(ReportAfter(1, C.PercentAtRestore));
        EXPECT_EQ(Window().Visible(), C.ShowsAgain);
        EXPECT_EQ(Window().ShowCount(), C.ShowsAgain ? 2u : 1u);
        Form->StopWait();
        EXPECT_FALSE(UI->TaskWindowsDisabled());
    }
    // The application's restore handler is its own again.
    host::Application().Minimize();
    host::Application().Restore();
    EXPECT_EQ(AppRestores, 1);
}

TEST_F(WaitForm, StopWaitRestoresAnApplicationLeftInBackgroundMode) {
    EnterBackgroundMode();
    Form->StopWait();
    EXPECT_FALSE(UI->Minimized());
    EXPECT_EQ(AppRestores, 1) << "the restore goes to the application's own handler";
    EXPECT_FALSE(Window().Visible());
}

TEST_F(WaitForm, AFormShownAtOnceIsUpdatedAtEveryReport) {
    Form->StartWait("Repairing table...");
    // Showing the form at once disables the task windows once. The later Show calls neither show
    // the form again nor disable them again.
    Form->Show();
    EXPECT_TRUE(Window().Visible());
    EXPECT_TRUE(UI->TaskWindowsDisabled());
    for (int Percent : {0, 20, 55, 80, 100}) {
        Form->Show();
        // Once the form is visible, every report moves the bar, even above half.
        EXPECT_TRUE(ReportAfter(1000, Percent));
        EXPECT_EQ(Window().Position(), Percent);
        EXPECT_TRUE(Window().Visible());
    }
    EXPECT_EQ(Window().ShowCount(), 1u);
    EXPECT_EQ(UI->DisableCount(), 1u);
    Form->StopWait();
    EXPECT_FALSE(Window().Visible());
    EXPECT_FALSE(UI->TaskWindowsDisabled());
}

TEST_F(WaitForm, AFormFreedInTheMiddleOfAWaitLeavesTheApplicationAsItFoundIt) {
    EnterBackgroundMode();
    // Destroying the form restores the application and enables its windows, as StopWait would have
    // done.
    Form.reset();  // the operation raised; its form goes without StopWait
    EXPECT_FALSE(UI->Minimized());
    EXPECT_FALSE(UI->TaskWindowsDisabled());
    EXPECT_EQ(AppRestores, 1);
    // The restore scheduled here goes to the application's handler and raises the count to 2.
    UI->RestoreAt(NextPump());
    host::Application().Minimize();
    host::Application().ProcessMessages();  // no hook of the freed form is called
    EXPECT_EQ(AppRestores, 2);
}

namespace {

struct TPasswordHolder : IKVRPasswordTarget {
    void SetPassword(const std::string& Value) override { Password = Value; }
    // The password starts as "old", so a cancelled dialog can be seen to leave it unchanged.
    std::string Password = "old";
};

}  // namespace

TEST(KVRPassDialog, OkStoresTheTypedTextAndCancelLeavesThePassword) {
    host::TScopedHeadless UI;
    TPasswordHolder Database;
    // The answers are used in order: the first call gets a cancel and the second gets the typed
    // text.
    UI->AnswerPassword(std::nullopt);
    UI->AnswerPassword(std::string("p\xE4sswort"));
    EXPECT_FALSE(ShowDatabasePasswordDialog(Database, ""));
    EXPECT_EQ(Database.Password, "old");
    EXPECT_TRUE(ShowDatabasePasswordDialog(Database, ""));
    EXPECT_EQ(Database.Password, "p\xE4sswort");
    // Each dialog got the empty title it was passed.
    EXPECT_EQ(UI->PasswordTitles(), (std::vector<std::string>{"", ""}));
}
