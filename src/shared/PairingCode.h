#pragma once

#include <QString>

#include <optional>

namespace tovan {

// The six-digit code a phone must show to pair.
class PairingCode {
public:
    // Six digits drawn uniformly from the system's secure random source.
    static PairingCode generate();

    // The numeric characters of `text`, in order, whatever their number: what a typed code
    // is compared on, so "123 456" and "123-456" both read 123456.
    static QString numericCharacters(const QString& text);

    const QString& digits() const { return m_digits; }
    bool operator==(const PairingCode& other) const = default;

private:
    explicit PairingCode(QString digits)
        : m_digits(std::move(digits))
    {
    }
    QString m_digits;
};

} // namespace tovan
