#pragma once

#include "shared/CertificateUtilities.h"

namespace tovan::test {

// One server certificate for the whole test process; generating one per test is slow.
struct TestIdentity {
    GeneratedCertificate generated;
    TlsIdentity identity;
};
const TestIdentity& testIdentity();

} // namespace tovan::test
