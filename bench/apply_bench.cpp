// Scaling one default payload (960 stereo frames) at a gain other than 1.0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gain/apply.h"
#include "gain/control.h"
#include "proto/packet.h"

namespace {

// Times three paths over the same generated payload: the gain control at 0.5, the scalar kernel
// called directly, and the control at 1.0. Each benchmark builds its own packet before its timed
// loop and reports throughput from payload bytes alone, leaving out the header.
constexpr size_t kPayload = 960 * proto::Channels * proto::BytesPerSample;

// The payload sits behind the 8-byte header, as in the stream's packet buffer.
std::vector<uint8_t> Packet() {
  std::vector<uint8_t> pkt(proto::HeaderSize + kPayload);
  for (size_t i = 0; i < pkt.size(); ++i) {
    // The cast keeps the low byte: i = 2 gives 269, stored as 13. As 131 is odd, 256 consecutive
    // bytes hold every value once.
    pkt[i] = static_cast<uint8_t>(i * 131 + 7);
  }
  return pkt;
}

void BM_ControlApply(benchmark::State& state) {
  auto ctl = gain::Control::New(0.5);
  auto pkt = Packet();
  std::span<uint8_t> payload(pkt.data() + proto::HeaderSize, kPayload);
  for (auto _ : state) {
    ctl->Apply(payload);
    // Letting the pointer escape makes the clobber below count the buffer as read, so the scaling
    // writes can't be dropped.
    benchmark::DoNotOptimize(pkt.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  state.SetLabel(gain::FastKernelName());
}
BENCHMARK(BM_ControlApply);

void BM_ApplyScalar(benchmark::State& state) {
  auto pkt = Packet();
  for (auto _ : state) {
    gain::ApplyScalar(pkt.data() + proto::HeaderSize, kPayload, 128);
    benchmark::DoNotOptimize(pkt.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}
BENCHMARK(BM_ApplyScalar);

// The default state: volume 1.0 skips the work.
void BM_ControlApplyUnity(benchmark::State& state) {
  auto ctl = gain::Control::New(1.0);
  auto pkt = Packet();
  std::span<uint8_t> payload(pkt.data() + proto::HeaderSize, kPayload);
  for (auto _ : state) {
    ctl->Apply(payload);
    benchmark::DoNotOptimize(pkt.data());
  }
  // Counts bytes offered to Apply, not bytes rewritten.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}
BENCHMARK(BM_ControlApplyUnity);

}  // namespace

BENCHMARK_MAIN();
