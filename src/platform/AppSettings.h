#pragma once

#include "Settings.h"

#include <QUrl>

#include <optional>

namespace tovan {

// The desktop application's own settings, with their keys and defaults in one place.
class AppSettings {
public:
    explicit AppSettings(Settings settings);

    // Keep the computer awake while the server advertises. Default off.
    static constexpr QStringView keepAwakeKey = u".keepAwake";
    // Start the host when the user logs in. Default off.
    static constexpr QStringView launchAtLoginKey = u".launchAtLogin";
    // The first-run setup was finished or skipped; stored behind the host application
    // identifier rather than the shared prefix. Absent until decided.
    static QString setupCompletedKey();
    // Where UpdateChecker reads its feed; none by default (packages update through the
    // distribution).
    static constexpr QStringView updateFeedURLKey = u".updateFeedURL";

    bool keepAwake() const;
    void setKeepAwake(bool on);
    bool launchAtLogin() const;
    void setLaunchAtLogin(bool on);
    std::optional<bool> setupCompleted() const;
    void setSetupCompleted(bool completed);
    QUrl updateFeedURL() const;

    const Settings& settings() const { return m_settings; }

private:
    Settings m_settings;
};

} // namespace tovan
