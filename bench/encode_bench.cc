// Speed of the software video path on a 1920x1080 desktop:
//  - BGRX to I420 on one thread, on each code path this processor has, beside libyuv's
//    ARGBToI420 when libyuv.so.0 is installed (it is loaded at run time, so the build
//    does not need it);
//  - one encoded frame for VP8 and VP9 after a typing-sized change and after a change
//    of the whole screen (BM_Encode), and the same through ffmpeg's libvpx encoders
//    (BM_PeerEncode in peer_encode_bench.cc, built when pkg-config finds libavcodec,
//    libavutil and libswscale). Both count bytes/frame and the key frames they made.
// Build only this and run the encode cases, ours beside the peer (each command on one line):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_WEBRTC=OFF
//       -DTOVRIN_TESTS=OFF
//   ninja -C build-bench bench_encode
//   build-bench/bench/bench_encode --benchmark_filter='Encode' --benchmark_repetitions=5
//       --benchmark_report_aggregates_only
// Drop the filter for the conversion cases too. Both encoders take the same processors,
// so compare them from the same run on an otherwise quiet machine.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "encode/convert.h"
#include "encode/encode.h"
#include "encode/pictures.h"
#include "encode_frames.h"

namespace tovrin::encode {
namespace {

constexpr int W = BenchWidth, H = BenchHeight;

struct Picture {
  std::vector<std::uint8_t> bgrx = pictures::Desktop(W, H);
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(W * H);
  std::vector<std::uint8_t> u = std::vector<std::uint8_t>(W * H / 4);
  std::vector<std::uint8_t> v = std::vector<std::uint8_t>(W * H / 4);
  I420Planes planes() { return {y.data(), u.data(), v.data(), W, W / 2}; }
};

void BM_Convert(benchmark::State& state) {
  auto path = static_cast<ConvertPath>(state.range(0));
  auto paths = AvailableConvertPaths();
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    state.SkipWithError("this processor lacks the path");
    return;
  }
  state.SetLabel(path == ConvertPath::AVX512 ? "AVX-512"
                 : path == ConvertPath::AVX2 ? "AVX2"
                                             : "portable (scalar formula, -O3)");
  Picture p;
  for (auto _ : state) {
    ConvertRows(path, p.bgrx.data(), W * 4, W, 0, H, p.planes());
    benchmark::DoNotOptimize(p.y.data());
  }
  state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_Convert)
    ->Arg(int(ConvertPath::Portable))
    ->Arg(int(ConvertPath::AVX2))
    ->Arg(int(ConvertPath::AVX512))
    ->Unit(benchmark::kMicrosecond);

void BM_ConvertThreads(benchmark::State& state) {
  Picture p;
  for (auto _ : state) {
    ConvertFrame(p.bgrx.data(), W * 4, W, H, p.planes(), static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(p.y.data());
  }
  state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_ConvertThreads)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// libyuv's ARGBToI420 (its "ARGB" is BGRA in memory, the same layout as ours).
using argbToI420 = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int,
                           std::uint8_t*, int, int, int);

void BM_LibyuvARGBToI420(benchmark::State& state) {
  void* lib = dlopen("libyuv.so.0", RTLD_NOW | RTLD_LOCAL);
  auto convert = lib ? reinterpret_cast<argbToI420>(dlsym(lib, "ARGBToI420")) : nullptr;
  if (convert == nullptr) {
    state.SkipWithError("libyuv.so.0 not installed");
    return;
  }
  Picture p;
  for (auto _ : state) {
    convert(p.bgrx.data(), W * 4, p.y.data(), W, p.u.data(), W / 2, p.v.data(), W / 2, W, H);
    benchmark::DoNotOptimize(p.y.data());
  }
  state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_LibyuvARGBToI420)->Unit(benchmark::kMicrosecond);

// Encodes alternating frames (see encode_frames.h) after the warm-up; counts the bytes
// and any key frame the encoder made on its own.
void BM_Encode(benchmark::State& state, const char* codec, bool small) {
  auto enc = NewVPX(
      codec, Config{.Width = W, .Height = H, .Bitrate = BenchBitrate, .Framerate = BenchFramerate});
  if (!enc.ok()) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  AlternatingFrames frames(small);
  Frame fa{.Pix = frames.a, .Width = W, .Height = H, .Stride = W * 4};
  Frame fb{.Pix = frames.b, .Width = W, .Height = H, .Stride = W * 4};
  bool flip = false;
  for (int i = 0; i < WarmUpFrames; i++, flip = !flip)
    (void)enc.value()->Encode(flip ? fb : fa, false);
  size_t bytes = 0, keys = 0;
  for (auto _ : state) {
    flip = !flip;
    auto out = enc.value()->Encode(flip ? fb : fa, false);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes += out->Data.size();
    keys += out->Key;
  }
  state.counters["bytes/frame"] = double(bytes) / double(state.iterations());
  state.counters["key frames"] = double(keys);
}
BENCHMARK_CAPTURE(BM_Encode, VP8_typing, "VP8", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode, VP8_full, "VP8", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode, VP9_typing, "VP9", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode, VP9_full, "VP9", false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovrin::encode

BENCHMARK_MAIN();
