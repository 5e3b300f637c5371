#include "TestHost.h"

namespace tovan::test {

Host::Options TestHost::defaultOptions()
{
    Host::Options options;
    options.port = 0;
    options.advertiserBusAddress = QStringLiteral("unix:path=/nonexistent/tovan-test-bus");
    options.services.agentHost = AgentHostEnvironment {};
    return options;
}

TestHost::TestHost(const TestTrustStore& trust, Host::Options options)
    : settings(trust.folder.filePath(QStringLiteral("settings.ini")))
    , m_host(std::make_unique<Host>(settings, trust.store, std::move(options)))
{
}

} // namespace tovan::test
