/*
 * Calls the removal methods of both stores in turn, unless the settings already hold the mark that
 * this was done.
 */
#include "LegacyKeychainCleanup.h"

#include "CertificateStore.h"
#include "DefaultPairingStore.h"
#include "platform/Settings.h"

namespace tovan {

void runLegacyKeychainCleanupIfNeeded(CertificateStore& certificateStore, DefaultPairingStore& pairingStore,
                                      Settings& settings)
{
    const QString doneSetting = QStringLiteral(".legacyKeychainCleanupDone");
    if (settings.boolean(doneSetting))
        return;
    certificateStore.removeLegacyLoginKeychainServerIdentity();
    pairingStore.deleteAllLegacyItems();
    certificateStore.clearLegacyServerIdentityFromUserDefaults();
    // Set last, so a launch cut short before this line repeats the removals.
    settings.setBoolean(doneSetting, true);
}

} // namespace tovan
