#pragma once

#include "host/Host.h"
#include "platform/Settings.h"
#include "support/TestStores.h"

#include <memory>

namespace tovan::test {

// The host as it runs (one Host) on a test's trust store and a settings file beside it: a
// free port, an advertisement on a bus nobody answers (the server runs whether or not it is
// published), no agent programs and no control socket.
class TestHost {
public:
    static Host::Options defaultOptions();

    explicit TestHost(const TestTrustStore& trust, Host::Options options = defaultOptions());

    Host& operator*() { return *m_host; }
    Host* operator->() { return m_host.get(); }

    Settings settings;

private:
    std::unique_ptr<Host> m_host;
};

} // namespace tovan::test
