/*
 * Shows a password dialog through the host backend, whose callback hands the typed text to
 * cbOkClick, which writes it into the database.
 */
#include "engine/components/KVRPasswordDialog.h"

#include "host/HostForms.h"

bool TKVRPassDialog::ShowModal(std::string_view Title) {
    return host::Application().Backend().PasswordDialog(Title, [this](const std::string& Typed) { cbOkClick(Typed); });
}

bool ShowDatabasePasswordDialog(IKVRPasswordTarget& Database, std::string_view Title) {
    TKVRPassDialog Dialog(Database);
    return Dialog.ShowModal(Title);
}
