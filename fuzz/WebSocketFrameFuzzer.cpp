// A peer's WebSocket frames, read before it is paired: as a server (masking required) or
// a client, with small caps so that the limits are met. The first two bytes choose the
// side, the caps and where the rest is cut; whatever the cuts, the reader must report
// exactly what it reports for the bytes in one piece.
#include "FuzzInput.h"
#include "shared/WebSocketCodec.h"

#include <string>
#include <vector>

using namespace tovan;
using websocket::FrameReader;

namespace {

std::vector<std::string> read(FrameReader::Masking masking, std::uint64_t cap, QByteArrayView input,
                              qsizetype pieceSize, FrameReader::Until until)
{
    std::vector<std::string> events;
    FrameReader reader(
        masking,
        {
            .message = [&](QByteArray m, websocket::Opcode kind) { events.push_back(char(kind) + m.toStdString()); },
            .ping = [&](QByteArray p) { events.push_back("ping" + p.toStdString()); },
            .pong = [&] { events.push_back("pong"); },
            .close = [&](QByteArray p) { events.push_back("close" + p.toStdString()); },
            .failure = [&](std::uint16_t code, const char*) { events.push_back("fail" + std::to_string(code)); },
        });
    reader.setMaxMessageSize(cap);
    reader.setMaxFrameSize(cap / 2 + 1);
    while (!input.isEmpty() && !reader.isStopped()) {
        const QByteArrayView piece = input.first(std::min(pieceSize, input.size()));
        const qsizetype used = reader.feed(piece, until);
        if (used < 0 || used > piece.size()
            || (until == FrameReader::Until::consumed && !reader.isStopped() && used != piece.size()))
            __builtin_trap();
        input = input.sliced(used);
    }
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const auto masking = (data[0] & 1) ? FrameReader::Masking::required : FrameReader::Masking::optional;
    const std::uint64_t cap = 16u << ((data[0] >> 1) & 15);
    const qsizetype pieceSize = data[1] + 1;
    const QByteArray input = fuzz::bytes(data + 2, size - 2);
    const auto whole = read(masking, cap, input, input.size() + 1, FrameReader::Until::consumed);
    if (read(masking, cap, input, pieceSize, FrameReader::Until::consumed) != whole)
        __builtin_trap();
    if (read(masking, cap, input, pieceSize, FrameReader::Until::message) != whole)
        __builtin_trap();
    return 0;
}
