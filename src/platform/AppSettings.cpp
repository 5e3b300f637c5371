/*
 * Maps each application setting to its key in the Settings object it holds; values are read from
 * there on every call and not cached here.
 */
#include "AppSettings.h"

#include "shared/ProductIdentifiers.h"

namespace tovan {

AppSettings::AppSettings(Settings settings)
    : m_settings(std::move(settings))
{
}

QString AppSettings::setupCompletedKey()
{
    // Settings prepends the shared prefix, which begins the host application identifier.
    constexpr auto prefix = ProductIdentifiers::sharedKeyPrefix;
    // The shared prefix is cut off the identifier because Settings puts it back, so the stored key
    // begins with the identifier exactly once. The assertion stops the build if the two constants
    // ever stop matching.
    constexpr auto application = ProductIdentifiers::hostApplicationIdentifier;
    static_assert(application.substr(0, prefix.size()) == prefix);
    const auto rest = application.substr(prefix.size());
    return QString::fromLatin1(rest.data(), qsizetype(rest.size())) + QStringLiteral(".setupCompleted");
}

bool AppSettings::keepAwake() const
{
    return m_settings.boolean(keepAwakeKey);
}

void AppSettings::setKeepAwake(bool on)
{
    m_settings.setBoolean(keepAwakeKey, on);
}

bool AppSettings::launchAtLogin() const
{
    return m_settings.boolean(launchAtLoginKey);
}

void AppSettings::setLaunchAtLogin(bool on)
{
    m_settings.setBoolean(launchAtLoginKey, on);
}

std::optional<bool> AppSettings::setupCompleted() const
{
    const QString key = setupCompletedKey();
    // Checked first so that "not decided yet" stays distinct from a stored false.
    if (!m_settings.contains(key))
        return std::nullopt;
    return m_settings.boolean(key);
}

void AppSettings::setSetupCompleted(bool completed)
{
    m_settings.setBoolean(setupCompletedKey(), completed);
}

QUrl AppSettings::updateFeedURL() const
{
    // A missing or blank setting gives an empty QUrl.
    return QUrl(m_settings.string(updateFeedURLKey).value_or(QString()).trimmed());
}

} // namespace tovan
