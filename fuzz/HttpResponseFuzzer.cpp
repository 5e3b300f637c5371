// A local server's HTTP/1.1 response as the port proxy reads it: the head, then the rest
// as a chunked body, in pieces whose size the first byte chooses; the body must come out
// the same as from the bytes in one piece.
#include "FuzzInput.h"
#include "shared/HttpMessage.h"

using namespace tovan;

namespace {

std::pair<http::ChunkedDecoder::Status, QByteArray> decode(QByteArrayView input, qsizetype pieceSize)
{
    http::ChunkedDecoder decoder;
    QByteArray in;
    QByteArray body;
    auto status = http::ChunkedDecoder::Status::needMore;
    while (status == http::ChunkedDecoder::Status::needMore && !input.isEmpty()) {
        const qsizetype take = std::min(pieceSize, input.size());
        in += input.first(take);
        input = input.sliced(take);
        status = decoder.feed(in, body);
    }
    return { status, body };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype pieceSize = data[0] + 1;
    const QByteArray input = fuzz::bytes(data + 1, size - 1);
    http::ResponseHead head;
    QByteArrayView body = input;
    if (http::parseResponseHead(input, head) == http::HeadStatus::complete) {
        if (head.size <= 0 || head.size > input.size())
            __builtin_trap();
        (void)head.field("Transfer-Encoding");
        (void)head.fieldHasToken("Connection", "upgrade");
        body = QByteArrayView(input).sliced(head.size);
    }
    if (decode(body, pieceSize) != decode(body, body.size() + 1))
        __builtin_trap();
    return 0;
}
