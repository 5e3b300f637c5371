#pragma once

#include "shared/OpenSslPtr.h"
#include "shared/UniqueFd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tovan::test {

// A TLS client on a non-blocking socket of its own, for attacking the host's TLS stream.
// In TLS 1.2 it seals records itself once the handshake is done (any content type, in
// its own sequence), and opens every record the host sends itself: a record cut short,
// left out or sealed out of sequence shows as an error naming it. In TLS 1.3 it speaks
// through OpenSSL, which can send key updates. Handshakes pump the Qt event loop, so the
// host may run on the same thread.
class RawTlsPeer {
public:
    enum class Version { tls12, tls13 };
    // `receiveBuffer` > 0 makes the kernel hold at most about that much for the peer;
    // `source` (an address of 127.0.0.0/8) is where it connects from.
    static std::unique_ptr<RawTlsPeer> connect(quint16 port, Version version, int receiveBuffer = 0,
                                               const char* source = nullptr);
    ~RawTlsPeer();

    int descriptor() const { return m_socket.get(); }

    // TLS 1.2: seals one record and writes it; false when the kernel takes no more.
    bool sendRecord(std::uint8_t contentType, QByteArrayView plaintext);
    // A handshake message header of type ClientHello: the host reads it as a
    // renegotiation request.
    bool sendRenegotiationRequest() { return sendRecord(22, QByteArrayView("\x01\x00\x00\x00", 4)); }
    // TLS 1.3: asks the host to update its keys; false when the kernel takes no more.
    bool sendKeyUpdate();
    // Application data in either version; false when the kernel takes no more.
    bool sendApplicationData(QByteArrayView plaintext);

    struct Record {
        std::uint8_t contentType = 0;
        QByteArray plaintext;
    };
    // Reads what the kernel holds and opens every whole record (TLS 1.2) or reads the
    // plaintext (TLS 1.3, as one application-data record per read). False once a record
    // does not open or the connection failed; error() says why.
    bool readAvailable();
    const std::vector<Record>& records() const { return m_records; }
    // Application data received so far, in order.
    QByteArray applicationData() const;
    bool closedByHost() const { return m_closedByHost; }
    // TLS 1.2: the host cut the connection off inside a record (it aborted).
    bool endedInsideRecord() const { return m_endedInsideRecord; }
    // The host sent close_notify.
    bool closeNotifyReceived() const { return m_closeNotify; }
    const QString& error() const { return m_error; }
    // Ciphertext bytes read so far, and whole records opened.
    std::uint64_t bytesRead() const { return m_bytesRead; }

private:
    RawTlsPeer() = default;
    bool deriveTls12Keys();
    bool openRecords();

    UniqueFd m_socket;
    OpenSslPtr<SSL_CTX, SSL_CTX_free> m_context;
    OpenSslPtr<SSL, SSL_free> m_ssl;
    Version m_version = Version::tls12;
    unsigned char m_clientKey[16] {};
    unsigned char m_serverKey[16] {};
    unsigned char m_clientSalt[4] {};
    unsigned char m_serverSalt[4] {};
    std::uint64_t m_clientSequence = 1;
    std::uint64_t m_serverSequence = 1;
    QByteArray m_unopened;
    std::vector<Record> m_records;
    std::uint64_t m_bytesRead = 0;
    bool m_closedByHost = false;
    bool m_endedInsideRecord = false;
    bool m_closeNotify = false;
    QString m_error;
};

} // namespace tovan::test
