#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

namespace tovan {

// Where the windows report what the user sees and does; either part may be left empty.
struct InterfaceAnalytics {
    // A named event with its properties ("server_setup_step_viewed", {"step": "welcome"}).
    std::function<void(const QString& event, const QVariantMap& properties)> event;
    // A screen name ("Dashboard_overview", "PairingModal").
    std::function<void(const QString& screen)> screen;

    void track(const QString& name, const QVariantMap& properties = {}) const
    {
        if (event)
            event(name, properties);
    }
    void trackScreen(const QString& name) const
    {
        if (screen)
            screen(name);
    }
};

} // namespace tovan
