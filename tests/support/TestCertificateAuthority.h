#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tovan::test {

// A certificate authority made for one test process, and a server certificate it signed
// for 127.0.0.1 and localhost: what a self-hosted service presents. `caFile` holds the
// authority's certificate as PEM, for clients that are told to trust it.
struct TestCertificateAuthority {
    QSslCertificate authority;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    QString caFile;

    // A new authority each call (generating keys takes a few milliseconds).
    static std::unique_ptr<TestCertificateAuthority> create();

private:
    QTemporaryDir m_folder;
};

} // namespace tovan::test
