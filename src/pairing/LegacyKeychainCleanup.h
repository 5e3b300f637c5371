#pragma once

namespace tovan {

class CertificateStore;
class DefaultPairingStore;
class Settings;

// At launch, once per installation (setting ".legacyKeychainCleanupDone"): removes the
// identity and pairing items earlier layouts wrote without an access group and the
// identity they kept in settings. Never reads them.
void runLegacyKeychainCleanupIfNeeded(CertificateStore& certificateStore, DefaultPairingStore& pairingStore,
                                      Settings& settings);

} // namespace tovan
