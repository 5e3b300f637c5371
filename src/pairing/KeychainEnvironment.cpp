/*
 * Turns two process environment variables into the flags the stores take; an unset variable reads
 * as empty text, so its switch stays off.
 */
#include "KeychainEnvironment.h"

namespace tovan {

KeychainEnvironment KeychainEnvironment::fromEnvironment(const QProcessEnvironment& environment)
{
    const auto isOn = [&](const QString& name) { return environment.value(name) == QLatin1String("1"); };
    KeychainEnvironment result;
    result.skipAccessGroup = isOn(QStringLiteral("TOVAN_KEYCHAIN_SKIP_ACCESS_GROUP"));
    result.isolateServerIdentity = isOn(QStringLiteral("TOVAN_KEYCHAIN_ISOLATE_SERVER_IDENTITY"));
    return result;
}

} // namespace tovan
