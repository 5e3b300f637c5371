// The opening handshake: a peer's upgrade request as the server reads it (before TLS
// peers are paired, from anyone on the network), and a server's answer as the port
// proxy's and the relay's client read it.
#include "FuzzInput.h"
#include "shared/WebSocketCodec.h"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const qsizetype headEnd = input.indexOf("\r\n\r\n");
    const auto answer = websocket::answerUpgrade(headEnd >= 0 ? input.first(headEnd) : input);
    if (answer && !answer->startsWith("HTTP/1.1 101 "))
        __builtin_trap();
    if (const auto checked = websocket::checkUpgradeAnswer(input, "dGhlIHNhbXBsZSBub25jZQ=="); checked && *checked)
        if (**checked <= 0 || **checked > input.size())
            __builtin_trap();
    return 0;
}
