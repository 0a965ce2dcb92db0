// The GPU encoder's own work per 1920x1080 frame, over the tests' stand-in NVIDIA driver
// told to hand back its last coded picture instead of encoding (so the encode itself is left
// out): locking the input buffer and copying the frame into it, one block copy when the
// buffer's rows are as far apart as the frame's, else row by row; then locking, copying out
// and patching the coded picture's sequence parameter set. BM_PatchSPS is the patch alone.
// Needs the tests built (the stand-in driver is theirs):
//   ninja -C build bench_nvenc && build/bench/bench_nvenc --benchmark_repetitions=5
//       --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <vector>

#include "encode/encode.h"
#include "encode/nvenc.h"
#include "encode/nvenc_wrapper.h"
#include "encode/pictures.h"
#include "standin/standin.h"

namespace tovrin::encode {
namespace {

constexpr int W = 1920, H = 1080;

fake_nvenc_state* driver() {
  static fake_nvenc_state* state = [] {
    nvenc_set_library_dir(STANDIN_DIR "/full");
    GPUProbe();
    void* lib = dlopen(STANDIN_DIR "/full/libnvidia-encode.so.1", RTLD_NOW | RTLD_NOLOAD);
    return lib ? static_cast<fake_nvenc_state*>(dlsym(lib, "fake_nvenc_state_record")) : nullptr;
  }();
  return state;
}

// range(0): the input buffer's row alignment; 256 gives rows of 7680 bytes, the frame's own
// stride, and 1024 rows of 8192.
void BM_EncodeOverhead(benchmark::State& st) {
  fake_nvenc_state* d = driver();
  if (d == nullptr) return st.SkipWithError("no stand-in driver");
  d->skip_encode = 0;
  d->pitch_align = static_cast<int>(st.range(0));
  auto enc = NewNVENC(Config{.Width = W,
                             .Height = H,
                             .Profile = ConstrainedBaseline,
                             .Level = 42,
                             .Bitrate = 8'000'000,
                             .Framerate = 30});
  if (!enc) return st.SkipWithError(enc.error().Message().c_str());
  std::vector<std::uint8_t> pix = pictures::Desktop(W, H);
  Frame frame{.Pix = pix, .Width = W, .Height = H, .Stride = W * 4};
  auto first = (*enc)->Encode(frame, true);  // a real coded picture to hand back
  if (!first) return st.SkipWithError(first.error().Message().c_str());
  d->skip_encode = 1;
  for (auto _ : st) {
    auto out = (*enc)->Encode(frame, false);
    benchmark::DoNotOptimize(out);
  }
  st.counters["pitch"] = d->input_pitch;
  st.counters["bytes/frame"] = static_cast<double>(first->Data.size());
  d->skip_encode = 0;
}
BENCHMARK(BM_EncodeOverhead)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_PatchSPS(benchmark::State& st) {
  // SPS, PPS and a 100 kB IDR slice: the scan stops at the slice.
  std::vector<std::uint8_t> au{0, 0,    0,    1,    0x67, 66, 0xc0, 42, 0, 0,   0,
                               1, 0x68, 0xce, 0x3c, 0x80, 0,  0,    0,  1, 0x65};
  au.resize(au.size() + 100'000, 0x5a);
  for (auto _ : st) {
    benchmark::DoNotOptimize(PatchSPS(au, ConstrainedBaseline));
  }
}
BENCHMARK(BM_PatchSPS);

}  // namespace
}  // namespace tovrin::encode

BENCHMARK_MAIN();
