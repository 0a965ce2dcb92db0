#include "encode/vpx_wrapper.h"

#include <dlfcn.h>
#include <unistd.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "encode/convert.h"

namespace {

using tovrin::encode::ConvertFrame;
using tovrin::encode::I420Planes;

// The entry points, in the order they are looked up.
struct vpxLibrary {
  decltype(&vpx_codec_vp8_cx) vp8_cx;
  decltype(&vpx_codec_vp9_cx) vp9_cx;
  decltype(&vpx_codec_enc_config_default) enc_config_default;
  decltype(&vpx_codec_enc_init_ver) enc_init_ver;
  decltype(&vpx_codec_encode) encode;
  decltype(&vpx_codec_get_cx_data) get_cx_data;
  decltype(&vpx_codec_enc_config_set) enc_config_set;
  decltype(&vpx_codec_control_) control;
  decltype(&vpx_codec_destroy) destroy;
  decltype(&vpx_codec_error) error;
  decltype(&vpx_codec_error_detail) error_detail;
  decltype(&vpx_codec_version) version;
  decltype(&vpx_codec_version_str) version_str;
};

struct symbol {
  const char* name;
  void** slot;
};

vpxLibrary lib;
int abiVersion = 0;
char searchMessage[VPXW_ERROR_SIZE];
std::once_flag searchOnce;
std::string libraryDir;  // test seam; empty means the loader's own search

// libvpx of another minor version may fill more of these records than our headers
// know; the padding keeps such a write inside our memory.
struct paddedConfig {
  vpx_codec_enc_cfg_t cfg;
  unsigned char pad[1024];
};
struct paddedContext {
  vpx_codec_ctx_t ctx;
  unsigned char pad[256];
};

void writef(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writef(char* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, VPXW_ERROR_SIZE, format, args);
  va_end(args);
}

// Tries one file; returns true when it is usable, else leaves a message (or none when
// the file cannot be opened).
bool tryLibrary(const char* name, char* message) {
  std::string path = libraryDir.empty() ? std::string(name) : libraryDir + "/" + name;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  vpxLibrary l{};
  const symbol symbols[] = {
      {"vpx_codec_vp8_cx", reinterpret_cast<void**>(&l.vp8_cx)},
      {"vpx_codec_vp9_cx", reinterpret_cast<void**>(&l.vp9_cx)},
      {"vpx_codec_enc_config_default", reinterpret_cast<void**>(&l.enc_config_default)},
      {"vpx_codec_enc_init_ver", reinterpret_cast<void**>(&l.enc_init_ver)},
      {"vpx_codec_encode", reinterpret_cast<void**>(&l.encode)},
      {"vpx_codec_get_cx_data", reinterpret_cast<void**>(&l.get_cx_data)},
      {"vpx_codec_enc_config_set", reinterpret_cast<void**>(&l.enc_config_set)},
      {"vpx_codec_control_", reinterpret_cast<void**>(&l.control)},
      {"vpx_codec_destroy", reinterpret_cast<void**>(&l.destroy)},
      {"vpx_codec_error", reinterpret_cast<void**>(&l.error)},
      {"vpx_codec_error_detail", reinterpret_cast<void**>(&l.error_detail)},
      {"vpx_codec_version", reinterpret_cast<void**>(&l.version)},
      {"vpx_codec_version_str", reinterpret_cast<void**>(&l.version_str)},
  };
  const char* missing = nullptr;
  for (const symbol& s : symbols) {
    *s.slot = dlsym(handle, s.name);
    if (*s.slot == nullptr) {
      missing = s.name;
      break;
    }
  }
  if (missing != nullptr) {
    writef(message, "%s is missing %s", name, missing);
    dlclose(handle);
    return false;
  }

  int version = l.version();
  int major = (version >> 16) & 0xff;
  int minor = (version >> 8) & 0xff;
  if (major != 1 || minor < 11 || minor > 17) {
    writef(message, "%s is libvpx %s; supported: 1.11 to 1.17", name, l.version_str());
    dlclose(handle);
    return false;
  }

  paddedConfig config{};
  if (l.enc_config_default(l.vp8_cx(), &config.cfg, 0) != VPX_CODEC_OK) {
    writef(message, "%s: vpx_codec_enc_config_default failed", name);
    dlclose(handle);
    return false;
  }
  config.cfg.g_w = 64;
  config.cfg.g_h = 64;
  // The encoder ABI differs between minor versions; the first that a test encoder
  // accepts is the one this library speaks.
  for (int abi : {34, 25, 30, 36, 37, 39}) {
    paddedContext context{};
    vpx_codec_err_t rc = l.enc_init_ver(&context.ctx, l.vp8_cx(), &config.cfg, 0, abi);
    if (rc == VPX_CODEC_ABI_MISMATCH) continue;
    if (rc != VPX_CODEC_OK) {
      writef(message, "%s: test encoder failed (error %d)", name, static_cast<int>(rc));
      dlclose(handle);
      return false;
    }
    l.destroy(&context.ctx);
    lib = l;
    abiVersion = abi;
    message[0] = '\0';
    return true;  // kept loaded for the life of the process
  }
  writef(message, "%s (libvpx %s): unknown encoder ABI", name, l.version_str());
  dlclose(handle);
  return false;
}

void search() {
  searchMessage[0] = '\0';
  for (const char* name :
       {"libvpx.so.12", "libvpx.so.11", "libvpx.so.9", "libvpx.so.8", "libvpx.so.7"}) {
    if (tryLibrary(name, searchMessage)) return;
  }
  if (searchMessage[0] == '\0') writef(searchMessage, "libvpx not found (libvpx.so.7 to .12)");
}

const char* searchedMessage() {
  std::call_once(searchOnce, search);
  return searchMessage;
}

}  // namespace

struct vpxw_encoder {
  paddedContext context;
  bool initialised;
  paddedConfig config;
  vpx_image_t image;
  uint8_t* planes;
  uint8_t* out;
  size_t outCap;
  vpx_codec_pts_t pts;
  unsigned long duration;
  int convThreads;
  int width;
  int height;
};

namespace {

// "function: error: detail", the detail only when libvpx has one.
void codecError(char* err, const char* function, vpxw_encoder* enc) {
  const char* detail = lib.error_detail(&enc->context.ctx);
  writef(err, "%s: %s%s%s", function, lib.error(&enc->context.ctx), detail != nullptr ? ": " : "",
         detail != nullptr ? detail : "");
}

int onlineThreads() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp(n, 1L, 8L));
}

bool applyControls(vpxw_encoder* enc, bool vp9, int threads, char* err) {
  struct control {
    int id;
    int value;
  };
  static const control vp8Controls[] = {
      {VP8E_SET_CPUUSED, -10},        {VP8E_SET_SCREEN_CONTENT_MODE, 1},
      {VP8E_SET_STATIC_THRESHOLD, 1}, {VP8E_SET_NOISE_SENSITIVITY, 0},
      {VP8E_SET_TOKEN_PARTITIONS, 2}, {VP8E_SET_MAX_INTRA_BITRATE_PCT, 900},
  };
  const control vp9Controls[] = {
      {VP8E_SET_CPUUSED, 8},
      {VP9E_SET_TUNE_CONTENT, 1},
      {VP9E_SET_ROW_MT, 1},
      {VP9E_SET_TILE_COLUMNS, vpxw_tile_columns_log2(enc->width, threads)},
      {VP9E_SET_AQ_MODE, 3},
      {VP9E_SET_NOISE_SENSITIVITY, 0},
      {VP9E_SET_COLOR_SPACE, 1},
      {VP9E_SET_COLOR_RANGE, 0},
      {VP8E_SET_MAX_INTRA_BITRATE_PCT, 300},
  };
  const control* begin = vp9 ? vp9Controls : vp8Controls;
  const control* end = vp9 ? std::end(vp9Controls) : std::end(vp8Controls);
  for (const control* c = begin; c != end; c++) {
    if (lib.control(&enc->context.ctx, c->id, c->value) != VPX_CODEC_OK) {
      codecError(err, "vpx_codec_control", enc);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

uint32_t vpxw_target_kbps(int32_t bitrate) {
  int64_t kbps = (static_cast<int64_t>(bitrate) + 500) / 1000;
  return static_cast<uint32_t>(std::max<int64_t>(kbps, 1));
}

uint32_t vpxw_duration(int32_t framerate) {
  if (framerate > 90000) return 1;
  return static_cast<uint32_t>(90000 / std::max(framerate, 1));
}

int32_t vpxw_tile_columns_log2(int32_t width, int32_t threads) {
  int k = 0;
  while (256L << (k + 1) <= width && (1L << (k + 1)) <= threads) k++;
  return k;
}

int32_t vpxw_conversion_threads(int32_t width, int32_t height, int32_t threads) {
  if (static_cast<int64_t>(width) * height < 1000000) return 1;
  return std::min(threads, 4);
}

void vpxw_set_library_dir(const char* dir) { libraryDir = dir != nullptr ? dir : ""; }

void vpxw_probe(vpxw_probe_result* result) {
  const char* message = searchedMessage();
  result->available = message[0] == '\0';
  writef(result->reason, "%s", message);
}

vpxw_encoder* vpxw_open(int32_t vp9, int32_t width, int32_t height, int32_t bitrate,
                        int32_t framerate, char* err) {
  const char* message = searchedMessage();
  if (message[0] != '\0') {
    writef(err, "%s", message);
    return nullptr;
  }
  auto* enc = static_cast<vpxw_encoder*>(std::calloc(1, sizeof(vpxw_encoder)));
  if (enc == nullptr) {
    writef(err, "out of memory");
    return nullptr;
  }
  enc->width = width;
  enc->height = height;
  vpx_codec_iface_t* iface = vp9 ? lib.vp9_cx() : lib.vp8_cx();
  vpx_codec_enc_cfg_t& cfg = enc->config.cfg;
  if (lib.enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK) {
    writef(err, "vpx_codec_enc_config_default failed");
    vpxw_close(enc);
    return nullptr;
  }
  int threads = onlineThreads();
  cfg.g_threads = static_cast<unsigned>(threads);
  cfg.g_profile = 0;
  cfg.g_w = static_cast<unsigned>(width);
  cfg.g_h = static_cast<unsigned>(height);
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 90000;
  cfg.g_error_resilient = 0;
  cfg.g_pass = VPX_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.rc_resize_allowed = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = vpxw_target_kbps(bitrate);
  cfg.rc_min_quantizer = 2;
  cfg.rc_max_quantizer = vp9 ? 63 : 56;
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  cfg.kf_mode = VPX_KF_DISABLED;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 2147483647;
  enc->duration = vpxw_duration(framerate);

  if (lib.enc_init_ver(&enc->context.ctx, iface, &cfg, 0, abiVersion) != VPX_CODEC_OK) {
    codecError(err, "vpx_codec_enc_init", enc);
    vpxw_close(enc);
    return nullptr;
  }
  enc->initialised = true;
  if (!applyControls(enc, vp9 != 0, threads, err)) {
    vpxw_close(enc);
    return nullptr;
  }

  size_t chromaW = (static_cast<size_t>(width) + 1) / 2;
  size_t chromaH = (static_cast<size_t>(height) + 1) / 2;
  size_t lumaSize = static_cast<size_t>(width) * static_cast<size_t>(height);
  enc->planes = static_cast<uint8_t*>(std::malloc(lumaSize + 2 * chromaW * chromaH));
  if (enc->planes == nullptr) {
    writef(err, "out of memory");
    vpxw_close(enc);
    return nullptr;
  }
  vpx_image_t& img = enc->image;
  img.fmt = VPX_IMG_FMT_I420;
  img.cs = VPX_CS_BT_601;
  img.range = VPX_CR_STUDIO_RANGE;
  img.w = img.d_w = static_cast<unsigned>(width);
  img.h = img.d_h = static_cast<unsigned>(height);
  img.bit_depth = 8;
  img.bps = 12;
  img.x_chroma_shift = 1;
  img.y_chroma_shift = 1;
  img.planes[VPX_PLANE_Y] = enc->planes;
  img.planes[VPX_PLANE_U] = enc->planes + lumaSize;
  img.planes[VPX_PLANE_V] = enc->planes + lumaSize + chromaW * chromaH;
  img.stride[VPX_PLANE_Y] = width;
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = static_cast<int>(chromaW);
  enc->convThreads = vpxw_conversion_threads(width, height, threads);
  return enc;
}

int32_t vpxw_encode(vpxw_encoder* enc, const uint8_t* bgrx, int32_t stride, int32_t force_kf,
                    const uint8_t** data, uint32_t* len, int32_t* key, char* err) {
  vpx_image_t& img = enc->image;
  ConvertFrame(bgrx, stride, enc->width, enc->height,
               I420Planes{img.planes[VPX_PLANE_Y], img.planes[VPX_PLANE_U], img.planes[VPX_PLANE_V],
                          img.stride[VPX_PLANE_Y], img.stride[VPX_PLANE_U]},
               enc->convThreads);
  vpx_enc_frame_flags_t flags = force_kf ? VPX_EFLAG_FORCE_KF : 0;
  if (lib.encode(&enc->context.ctx, &img, enc->pts, enc->duration, flags, VPX_DL_REALTIME) !=
      VPX_CODEC_OK) {
    codecError(err, "vpx_codec_encode", enc);
    return 0;
  }
  enc->pts += static_cast<vpx_codec_pts_t>(enc->duration);

  size_t total = 0;
  int32_t isKey = 0;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = lib.get_cx_data(&enc->context.ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    size_t size = pkt->data.frame.sz;
    if (total + size > enc->outCap) {
      size_t cap = 2 * (total + size);
      auto* grown = static_cast<uint8_t*>(std::realloc(enc->out, cap));
      if (grown == nullptr) {
        writef(err, "out of memory");
        return 0;
      }
      enc->out = grown;
      enc->outCap = cap;
    }
    std::memcpy(enc->out + total, pkt->data.frame.buf, size);
    total += size;
    if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) isKey = 1;
  }
  *data = enc->out;
  *len = static_cast<uint32_t>(total);
  *key = isKey;
  return 1;
}

int32_t vpxw_set_rates(vpxw_encoder* enc, int32_t bitrate, int32_t framerate, char* err) {
  paddedConfig saved = enc->config;
  unsigned long savedDuration = enc->duration;
  enc->config.cfg.rc_target_bitrate = vpxw_target_kbps(bitrate);
  enc->duration = vpxw_duration(framerate);
  if (lib.enc_config_set(&enc->context.ctx, &enc->config.cfg) != VPX_CODEC_OK) {
    codecError(err, "vpx_codec_enc_config_set", enc);
    enc->config = saved;
    enc->duration = savedDuration;
    return 0;
  }
  return 1;
}

void vpxw_close(vpxw_encoder* enc) {
  if (enc == nullptr) return;
  if (enc->initialised) lib.destroy(&enc->context.ctx);
  std::free(enc->planes);
  std::free(enc->out);
  std::free(enc);
}

}  // extern "C"
