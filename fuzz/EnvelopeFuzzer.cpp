// A phone's message as the host reads it: the envelope, then its payload as each record a
// phone may send (and the others, since a type names any of them).
#include "FuzzInput.h"
#include "shared/AgentMessages.h"
#include "shared/ControlMessages.h"
#include "shared/FilesystemMessages.h"
#include "shared/GitMessages.h"
#include "shared/MessageEncoding.h"
#include "shared/PortMessages.h"
#include "shared/TerminalMessages.h"

using namespace tovan;

namespace {

template <typename... Records>
void decodeAs(const QByteArray& payload)
{
    (void(MessageEncoding::decode<Records>(payload)), ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const auto envelope = MessageEncoding::decodeWrapped(input);
    // Also the payload read straight from the input, so the fuzzer need not find base64.
    for (const QByteArray& payload : { envelope ? envelope->payload : QByteArray(), input }) {
        decodeAs<HandshakeRequest, PairingRequest, PairingCertificateExchange, AppPing, RelayTokenUpdate>(payload);
        decodeAs<TerminalCreate, TerminalResize, TerminalClose, TerminalResume, TerminalInputPayload>(payload);
        decodeAs<AgentStartRequest, AgentSendMessage, AgentStopRequest, AgentResumeRequest, AgentRemoveRequest,
                 AgentModelsRequest, AgentFileUpload, AgentFileDelete, AgentEvent, AgentModelsResponse>(payload);
        decodeAs<GitStatusRequest, GitDiffRequest, GitStageRequest, GitRestoreRequest, GitCommitRequest, GitPullRequest,
                 GitPushRequest, GitBranchListRequest, GitBranchRequest, FsListDirectory>(payload);
        decodeAs<PortHttpRequest, PortStreamOpen, PortStreamData, PortStreamClose, PortTcpConnect, PortTcpData,
                 PortTcpClose>(payload);
    }
    return 0;
}
