// encodeWrapped / decodeWrapped of "terminal_output" envelopes, the cost every terminal
// byte pays, beside the hand-written encoder the output pump uses. Reports time per
// envelope and MiB/s of terminal data.
#include "shared/MessageEncoding.h"
#include "shared/TerminalMessages.h"
#include "shared/TerminalOutputEnvelope.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

using namespace tovan;

namespace {

TerminalOutputPayload chunk(std::int64_t size)
{
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    // Terminal output is mostly printable text; random bytes would only stress base64.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(' ' + QRandomGenerator::global()->bounded(95));
    return { QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"), data };
}

void encodeWrapped(benchmark::State& state)
{
    const auto payload = chunk(state.range(0));
    for (auto _ : state) {
        auto envelope = MessageEncoding::encodeWrapped(MessageChannel::terminal, TerminalType::output, payload);
        benchmark::DoNotOptimize(envelope);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// As a terminal session sends its output: the identifier escaped once per session.
void encodeByHand(benchmark::State& state)
{
    const auto payload = chunk(state.range(0));
    const TerminalOutputEnvelope envelope(payload.sessionId);
    for (auto _ : state) {
        auto bytes = envelope.encode(payload.data);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// The same with the identifier escaped on every call.
void encodeByHandOneShot(benchmark::State& state)
{
    const auto payload = chunk(state.range(0));
    for (auto _ : state) {
        auto bytes = encodeTerminalOutput(payload.sessionId, payload.data);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void decodeWrapped(benchmark::State& state)
{
    const auto envelope
        = *MessageEncoding::encodeWrapped(MessageChannel::terminal, TerminalType::output, chunk(state.range(0)));
    for (auto _ : state) {
        // Both levels, as the host reads a message: the envelope, then its payload record.
        auto message = MessageEncoding::decodeWrapped(envelope);
        auto record = MessageEncoding::decode<TerminalOutputPayload>(message->payload);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(encodeWrapped)->Arg(300)->Arg(1500)->Arg(4096)->Unit(benchmark::kNanosecond);
BENCHMARK(encodeByHand)->Arg(300)->Arg(1500)->Arg(4096)->Unit(benchmark::kNanosecond);
BENCHMARK(encodeByHandOneShot)->Arg(300)->Arg(1500)->Arg(4096)->Unit(benchmark::kNanosecond);
BENCHMARK(decodeWrapped)->Arg(300)->Arg(1500)->Arg(4096)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
