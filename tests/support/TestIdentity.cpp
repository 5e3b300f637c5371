#include "TestIdentity.h"

namespace tovan::test {

const TestIdentity& testIdentity()
{
    static const TestIdentity identity = [] {
        TestIdentity made;
        made.generated = *CertificateUtilities::generateServerCertificate(QStringLiteral("Tovan Server"));
        made.identity
            = *CertificateUtilities::createTlsIdentity(made.generated.certificateDER, made.generated.privateKeyPEM);
        return made;
    }();
    return identity;
}

} // namespace tovan::test
