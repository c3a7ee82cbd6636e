#include "host/HostForms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/HostHeadless.h"
#include "tests/host/FakeClock.h"

using namespace host;

namespace {

std::string MessageOf(const std::function<void()>& F) {
    try {
        F();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "nothing raised";
}

}  // namespace

TEST(HostForms, TimersFireOnlyWhenMessagesAreProcessedAfterTheirInterval) {
    TScopedHeadless UI;
    hosttest::TFakeClock Clock;
    TTimer T;
    T.Interval = 500;
    int Fired = 0;
    T.OnTimer = [&] { ++Fired; };
    Clock.Advance(10000);
    Application().ProcessMessages();
    EXPECT_EQ(Fired, 0) << "a disabled timer never fires";
    T.SetEnabled(true);
    Clock.Advance(499);
    Application().ProcessMessages();
    EXPECT_EQ(Fired, 0);
    Clock.Advance(1);
    EXPECT_EQ(Fired, 0) << "time alone fires nothing";
    Application().ProcessMessages();
    EXPECT_EQ(Fired, 1);
    Application().ProcessMessages();
    EXPECT_EQ(Fired, 1) << "the next interval starts when it fires";
    Clock.Advance(500);
    T.SetEnabled(true);  // enabling again starts the interval anew
    Clock.Advance(499);
    Application().ProcessMessages();
    EXPECT_EQ(Fired, 1);
    EXPECT_EQ(UI->Pumps(), 5u);
}

TEST(HostForms, HeadlessBoxesTakeTheirScriptedAnswersInOrderAndRecordThem) {
    TScopedHeadless UI;
    Application().Title = "Migrator";
    UI->Answer(mrAll);
    UI->Answer(mrNo);
    UI->Answer(mrOk);
    EXPECT_EQ(Application().MessageBox("Overwrite?", "", mtConfirmation, TMsgDlgButtons::YesNoAll), mrAll);
    EXPECT_EQ(Application().MessageBox("Repair?", "Database", mtConfirmation, TMsgDlgButtons::YesNo), mrNo);
    EXPECT_EQ(Application().MessageBox("Done", "", mtInformation, TMsgDlgButtons::OK), mrOk);
    ASSERT_EQ(UI->Boxes().size(), 3u);
    EXPECT_EQ(UI->Boxes()[0].Caption, "Migrator");
    EXPECT_EQ(UI->Boxes()[1].Caption, "Database");
    EXPECT_EQ(UI->Boxes()[1].Text, "Repair?");
    EXPECT_EQ(UI->Boxes()[2].Type, mtInformation);
}

TEST(HostForms, HeadlessNeverGuessesAnAnswer) {
    TScopedHeadless UI;
    EXPECT_EQ(MessageOf([] { Application().MessageBox("Replace the file?", "", mtWarning, TMsgDlgButtons::YesNo); }),
              "No scripted answer for the message box \"Replace the file?\"");
    UI->Answer(mrAll);  // not a button of a Yes/No box
    EXPECT_THROW(Application().MessageBox("Replace?", "", mtWarning, TMsgDlgButtons::YesNo), EHeadlessUnanswered);
    EXPECT_EQ(MessageOf([] { Application().Backend().PasswordDialog("C:\\data\\a.kvr", nullptr); }),
              "No scripted answer for the password prompt \"C:\\data\\a.kvr\"");
    EXPECT_TRUE(UI->Boxes().empty());
}

TEST(HostForms, HeadlessPasswordPromptTypesOrCancels) {
    TScopedHeadless UI;
    UI->AnswerPassword(std::string("p\xE4sswort"));
    UI->AnswerPassword(std::nullopt);
    std::vector<std::string> Got;
    const auto Keep = [&](const std::string& S) { Got.push_back(S); };
    EXPECT_TRUE(Application().Backend().PasswordDialog("", Keep));
    EXPECT_FALSE(Application().Backend().PasswordDialog("second", Keep));
    EXPECT_EQ(Got, (std::vector<std::string>{"p\xE4sswort"}));
    EXPECT_EQ(UI->PasswordTitles(), (std::vector<std::string>{"", "second"}));
}

TEST(HostForms, RestoreCallsTheHandlerOnlyForAMinimisedApplication) {
    TScopedHeadless UI;
    int Restores = 0;
    Application().OnRestore = [&] { ++Restores; };
    Application().Restore();
    EXPECT_EQ(Restores, 0);
    Application().Minimize();
    EXPECT_TRUE(UI->Minimized());
    Application().Restore();
    EXPECT_FALSE(UI->Minimized());
    EXPECT_EQ(Restores, 1);
    // The user restores it at the second pump from now.
    Application().Minimize();
    UI->RestoreAt(UI->Pumps() + 2);
    Application().ProcessMessages();
    EXPECT_EQ(Restores, 1);
    Application().ProcessMessages();
    EXPECT_EQ(Restores, 2);
    EXPECT_FALSE(UI->Minimized());
}

TEST(HostForms, HandleExceptionShowsAnErrorBoxOrTheApplicationsHandler) {
    TScopedHeadless UI;
    UI->Answer(mrOk);
    Application().Title = "Liftarc";
    Application().HandleException(std::runtime_error("Disk full"));
    ASSERT_EQ(UI->Boxes().size(), 1u);
    EXPECT_EQ(UI->Boxes()[0].Text, "Disk full");
    EXPECT_EQ(UI->Boxes()[0].Type, mtError);
    EXPECT_EQ(UI->Boxes()[0].Caption, "Liftarc");
    std::string Seen;
    Application().OnException = [&](const std::exception& E) { Seen = E.what(); };
    Application().HandleException(std::runtime_error("Locked"));
    EXPECT_EQ(Seen, "Locked");
    // A handler that itself fails is contained.
    Application().OnException = [](const std::exception&) { throw std::logic_error("again"); };
    EXPECT_NO_THROW(Application().HandleException(std::runtime_error("x")));
}
