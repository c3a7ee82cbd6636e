#pragma once
// The password dialog a database component shows when its file refuses the password it has: "OK" writes
// the typed text (Windows-1252) into the database's Password; "Cancel" leaves it as it was.

#include <string>
#include <string_view>

// What the dialog writes into: the database component.
class IKVRPasswordTarget {
public:
    virtual void SetPassword(const std::string& Value) = 0;

protected:
    ~IKVRPasswordTarget() = default;
};

class TKVRPassDialog {
public:
    explicit TKVRPassDialog(IKVRPasswordTarget& Database) : FDatabase(Database) {}

    // Shows the dialog modally with Title in its name label; True when it closed with "OK".
    bool ShowModal(std::string_view Title);
    // "OK": the typed text becomes the database's Password.
    void cbOkClick(const std::string& Typed) { FDatabase.SetPassword(Typed); }

private:
    IKVRPasswordTarget& FDatabase;
};

// Asks for Database's password; True when the user answered with "OK" (Password then holds the text).
bool ShowDatabasePasswordDialog(IKVRPasswordTarget& Database, std::string_view Title);
