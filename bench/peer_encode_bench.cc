// BM_Encode's cases through ffmpeg's libvpx encoders (libavcodec), set up as close to
// our encoder (src/encode/vpx_wrapper.cc) as their options allow: the timed work per
// frame is the same, BGRX to YUV420P (here with libswscale) and one encode. Run with
// bench_encode, see encode_bench.cc.
//
// Not matched, for want of an option in ffmpeg 5.1:
//  - VP8 screen content mode (ours 1): ffmpeg has no screen-content-mode yet;
//  - kf_mode disabled: ffmpeg leaves libvpx's automatic key frames on, so the peer gets
//    a huge gop size instead (the "key frames" counter shows what either made);
//  - the optimal buffer level (ours 600 ms): ffmpeg fixes it at 5/6 of bufsize, 833 ms.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <climits>
#include <memory>
#include <string>

#include "encode/vpx_wrapper.h"
#include "encode_frames.h"

namespace tovrin::encode {
namespace {

constexpr int W = BenchWidth, H = BenchHeight;

std::string avError(const char* what, int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return std::string(what) + ": " + text;
}

struct freeCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct freeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct freePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct freeScaler {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct freeDict {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

// A BGRX picture lent to libswscale; the buffer reference keeps it from copying.
std::unique_ptr<AVFrame, freeFrame> wrapBGRX(std::vector<std::uint8_t>& pix) {
  std::unique_ptr<AVFrame, freeFrame> f(av_frame_alloc());
  if (!f) return nullptr;
  f->buf[0] = av_buffer_create(
      pix.data(), pix.size(), [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (f->buf[0] == nullptr) return nullptr;
  f->data[0] = pix.data();
  f->linesize[0] = W * 4;
  f->format = AV_PIX_FMT_BGR0;
  f->width = W;
  f->height = H;
  return f;
}

class peerEncoder {
 public:
  // Empty on success, else why not.
  std::string Open(bool vp9) {
    const AVCodec* c = avcodec_find_encoder_by_name(vp9 ? "libvpx-vp9" : "libvpx");
    if (c == nullptr) return std::string("libavcodec lacks ") + (vp9 ? "libvpx-vp9" : "libvpx");
    codec_.reset(avcodec_alloc_context3(c));
    if (!codec_) return "avcodec_alloc_context3 failed";
    int threads = EncoderThreads();
    AVCodecContext* ctx = codec_.get();
    ctx->width = W;
    ctx->height = H;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, BenchFramerate};
    ctx->framerate = AVRational{BenchFramerate, 1};
    // b = minrate = maxrate is ffmpeg's way to CBR.
    ctx->bit_rate = ctx->rc_min_rate = ctx->rc_max_rate = BenchBitrate;
    ctx->rc_buffer_size = BenchBitrate;                   // 1000 ms
    ctx->rc_initial_buffer_occupancy = BenchBitrate / 2;  // 500 ms
    ctx->qmin = 2;
    ctx->qmax = vp9 ? 63 : 56;
    ctx->gop_size = INT_MAX;
    ctx->thread_count = threads;
    ctx->profile = 0;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;  // BT.601, as our conversion
    ctx->color_range = AVCOL_RANGE_MPEG;
    if (!vp9) ctx->slices = 4;  // ffmpeg sets token partitions to log2(slices): ours 2

    AVDictionary* options = nullptr;
    auto set = [&options](const char* key, const std::string& value) {
      av_dict_set(&options, key, value.c_str(), 0);
    };
    set("deadline", "realtime");
    set("lag-in-frames", "0");
    set("error-resilient", "0");
    set("drop-threshold", "0");
    set("undershoot-pct", "50");
    set("overshoot-pct", "50");
    set("noise-sensitivity", "0");  // libvpx's VP9 default is 0 too
    if (vp9) {
      set("cpu-used", "8");
      set("tune-content", "screen");
      set("row-mt", "1");
      set("tile-columns", std::to_string(vpxw_tile_columns_log2(W, threads)));
      set("aq-mode", "3");
      set("max-intra-rate", "300");
    } else {
      set("cpu-used", "-10");
      set("static-thresh", "1");
      set("max-intra-rate", "900");
    }
    int rc = avcodec_open2(ctx, c, &options);
    std::unique_ptr<AVDictionary, freeDict> left(options);  // what the encoder did not take
    if (rc < 0) return avError("avcodec_open2", rc);
    // An option the encoder did not take would make the comparison wrong unnoticed.
    if (const AVDictionaryEntry* e = av_dict_get(left.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
      return std::string("the encoder ignored option ") + e->key;
    }

    scaler_.reset(sws_alloc_context());
    if (!scaler_) return "sws_alloc_context failed";
    SwsContext* s = scaler_.get();
    // ffmpeg's default scaler flags; conversion threads as many as ours.
    if (av_opt_set_int(s, "srcw", W, 0) < 0 || av_opt_set_int(s, "srch", H, 0) < 0 ||
        av_opt_set_pixel_fmt(s, "src_format", AV_PIX_FMT_BGR0, 0) < 0 ||
        av_opt_set_int(s, "dstw", W, 0) < 0 || av_opt_set_int(s, "dsth", H, 0) < 0 ||
        av_opt_set_pixel_fmt(s, "dst_format", AV_PIX_FMT_YUV420P, 0) < 0 ||
        av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0) < 0 ||
        av_opt_set_int(s, "threads", vpxw_conversion_threads(W, H, threads), 0) < 0) {
      return "libswscale refused an option";
    }
    if ((rc = sws_init_context(s, nullptr, nullptr)) < 0) return avError("sws_init_context", rc);

    yuv_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!yuv_ || !packet_) return "out of memory";
    yuv_->format = AV_PIX_FMT_YUV420P;
    yuv_->width = W;
    yuv_->height = H;
    if ((rc = av_frame_get_buffer(yuv_.get(), 0)) < 0) return avError("av_frame_get_buffer", rc);
    return "";
  }

  // Converts and encodes one frame; empty on success, else why not.
  std::string Encode(const AVFrame* bgrx, size_t& bytes, bool& key) {
    int rc = av_frame_make_writable(yuv_.get());
    if (rc < 0) return avError("av_frame_make_writable", rc);
    if ((rc = sws_scale_frame(scaler_.get(), yuv_.get(), bgrx)) < 0) {
      return avError("sws_scale_frame", rc);
    }
    yuv_->pts = pts_++;
    if ((rc = avcodec_send_frame(codec_.get(), yuv_.get())) < 0) {
      return avError("avcodec_send_frame", rc);
    }
    // Without lag each frame comes straight out, as from ours.
    if ((rc = avcodec_receive_packet(codec_.get(), packet_.get())) < 0) {
      return avError("avcodec_receive_packet", rc);
    }
    bytes = static_cast<size_t>(packet_->size);
    key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;  // libvpx's own mark, as ours report it
    av_packet_unref(packet_.get());
    return "";
  }

 private:
  std::unique_ptr<AVCodecContext, freeCodec> codec_;
  std::unique_ptr<SwsContext, freeScaler> scaler_;
  std::unique_ptr<AVFrame, freeFrame> yuv_;
  std::unique_ptr<AVPacket, freePacket> packet_;
  std::int64_t pts_ = 0;
};

void BM_PeerEncode(benchmark::State& state, bool vp9, bool small) {
  av_log_set_level(AV_LOG_ERROR);
  peerEncoder enc;
  if (std::string err = enc.Open(vp9); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  AlternatingFrames frames(small);
  auto fa = wrapBGRX(frames.a), fb = wrapBGRX(frames.b);
  if (!fa || !fb) {
    state.SkipWithError("out of memory");
    return;
  }
  bool flip = false;
  size_t bytes = 0, keys = 0, size = 0;
  bool key = false;
  for (int i = 0; i < WarmUpFrames; i++, flip = !flip) {
    if (std::string err = enc.Encode(flip ? fb.get() : fa.get(), size, key); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  for (auto _ : state) {
    flip = !flip;
    if (std::string err = enc.Encode(flip ? fb.get() : fa.get(), size, key); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    bytes += size;
    keys += key;
  }
  state.counters["bytes/frame"] = double(bytes) / double(state.iterations());
  state.counters["key frames"] = double(keys);
}
BENCHMARK_CAPTURE(BM_PeerEncode, VP8_typing, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PeerEncode, VP8_full, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PeerEncode, VP9_typing, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PeerEncode, VP9_full, true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tovrin::encode
