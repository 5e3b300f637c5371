#pragma once

#include "MessageChannel.h"
#include "WireRecord.h"

#include <QByteArray>
#include <QString>

namespace tovan {

// The envelope of every message: the payload holds the JSON of the payload record and
// travels as base64 text.
struct WrappedMessage {
    MessageChannel channel = MessageChannel::control;
    QString type;
    QByteArray payload;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("channel", &WrappedMessage::channel),
                            wire::field("type", &WrappedMessage::type),
                            wire::field("payload", &WrappedMessage::payload) };
    }
};

} // namespace tovan
