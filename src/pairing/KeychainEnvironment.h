#pragma once

#include <QProcessEnvironment>

namespace tovan {

// The two environment switches of the secure item store, read once at start and passed
// to the stores. Only the exact value "1" turns a switch on.
struct KeychainEnvironment {
    // TOVAN_KEYCHAIN_SKIP_ACCESS_GROUP: items are read and written without an access group.
    bool skipAccessGroup = false;
    // TOVAN_KEYCHAIN_ISOLATE_SERVER_IDENTITY: the server identity item gets test names.
    bool isolateServerIdentity = false;

    static KeychainEnvironment fromEnvironment(const QProcessEnvironment& environment
                                               = QProcessEnvironment::systemEnvironment());
};

} // namespace tovan
