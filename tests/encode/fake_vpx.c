/* A stand-in for libvpx, built in several variants to exercise the library search and
   to record what the encoder asks of libvpx. Variants are chosen with macros:
   FAKE_VERSION (major<<16 | minor<<8), FAKE_OMIT_ERROR_DETAIL, FAKE_INIT_RESULT (what
   every init returns), FAKE_ABI (the only ABI version accepted), FAKE_DEFAULT_FAILS,
   FAKE_FAILING_CONTROL (a control id that fails). */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#ifndef FAKE_VERSION
#define FAKE_VERSION 0x011100
#endif

static char report[16384];

static void record(const char* format, ...) {
  size_t used = strlen(report);
  va_list args;
  va_start(args, format);
  vsnprintf(report + used, sizeof report - used, format, args);
  va_end(args);
}

/* What the encoder did, one line per call. */
const char* fake_vpx_report(void) { return report; }

static int dummyInterface;

vpx_codec_iface_t* vpx_codec_vp8_cx(void) { return (vpx_codec_iface_t*)&dummyInterface; }
vpx_codec_iface_t* vpx_codec_vp9_cx(void) { return (vpx_codec_iface_t*)(&dummyInterface + 1); }

vpx_codec_err_t vpx_codec_enc_config_default(vpx_codec_iface_t* iface, vpx_codec_enc_cfg_t* cfg,
                                             unsigned int usage) {
  (void)iface;
  (void)usage;
#ifdef FAKE_DEFAULT_FAILS
  (void)cfg;
  return VPX_CODEC_ERROR;
#else
  memset(cfg, 0, sizeof *cfg);
  cfg->g_timebase.num = 1;
  cfg->g_timebase.den = 30;
  cfg->rc_target_bitrate = 256;
  return VPX_CODEC_OK;
#endif
}

vpx_codec_err_t vpx_codec_enc_init_ver(vpx_codec_ctx_t* ctx, vpx_codec_iface_t* iface,
                                       const vpx_codec_enc_cfg_t* cfg, vpx_codec_flags_t flags,
                                       int ver) {
  (void)flags;
  record("init abi=%d\n", ver);
#ifdef FAKE_INIT_RESULT
  (void)ctx;
  (void)iface;
  (void)cfg;
  return FAKE_INIT_RESULT;
#else
#ifdef FAKE_ABI
  if (ver != FAKE_ABI) return VPX_CODEC_ABI_MISMATCH;
#endif
  ctx->iface = iface;
  record(
      "config %s w=%u h=%u threads=%u profile=%u timebase=%d/%d error_resilient=%u pass=%d "
      "lag=%u drop=%u resize=%u end_usage=%d target=%u minq=%u maxq=%u under=%u over=%u "
      "buf=%u/%u/%u kf_mode=%d kf_dist=%u-%u\n",
      iface == vpx_codec_vp8_cx() ? "vp8" : "vp9", cfg->g_w, cfg->g_h, cfg->g_threads,
      cfg->g_profile, cfg->g_timebase.num, cfg->g_timebase.den, cfg->g_error_resilient,
      (int)cfg->g_pass, cfg->g_lag_in_frames, cfg->rc_dropframe_thresh, cfg->rc_resize_allowed,
      (int)cfg->rc_end_usage, cfg->rc_target_bitrate, cfg->rc_min_quantizer, cfg->rc_max_quantizer,
      cfg->rc_undershoot_pct, cfg->rc_overshoot_pct, cfg->rc_buf_sz, cfg->rc_buf_initial_sz,
      cfg->rc_buf_optimal_sz, (int)cfg->kf_mode, cfg->kf_min_dist, cfg->kf_max_dist);
  return VPX_CODEC_OK;
#endif
}

vpx_codec_err_t vpx_codec_encode(vpx_codec_ctx_t* ctx, const vpx_image_t* img, vpx_codec_pts_t pts,
                                 unsigned long duration, vpx_enc_frame_flags_t flags,
                                 unsigned long deadline) {
  (void)ctx;
  record("encode %ux%u pts=%lld duration=%lu flags=%ld deadline=%lu\n", img->d_w, img->d_h,
         (long long)pts, duration, (long)flags, deadline);
  return VPX_CODEC_OK;
}

const vpx_codec_cx_pkt_t* vpx_codec_get_cx_data(vpx_codec_ctx_t* ctx, vpx_codec_iter_t* iter) {
  (void)ctx;
  (void)iter;
  return NULL;
}

vpx_codec_err_t vpx_codec_enc_config_set(vpx_codec_ctx_t* ctx, const vpx_codec_enc_cfg_t* cfg) {
  (void)ctx;
  record("config_set target=%u\n", cfg->rc_target_bitrate);
  return VPX_CODEC_OK;
}

vpx_codec_err_t vpx_codec_control_(vpx_codec_ctx_t* ctx, int ctrl_id, ...) {
  (void)ctx;
  va_list args;
  va_start(args, ctrl_id);
  int value = va_arg(args, int);
  va_end(args);
  record("control %d=%d\n", ctrl_id, value);
#ifdef FAKE_FAILING_CONTROL
  if (ctrl_id == FAKE_FAILING_CONTROL) return VPX_CODEC_INVALID_PARAM;
#endif
  return VPX_CODEC_OK;
}

vpx_codec_err_t vpx_codec_destroy(vpx_codec_ctx_t* ctx) {
  (void)ctx;
  record("destroy\n");
  return VPX_CODEC_OK;
}

const char* vpx_codec_error(vpx_codec_ctx_t* ctx) {
  (void)ctx;
  return "Invalid parameter";
}

#ifndef FAKE_OMIT_ERROR_DETAIL
const char* vpx_codec_error_detail(vpx_codec_ctx_t* ctx) {
  (void)ctx;
  return "fake detail";
}
#endif

int vpx_codec_version(void) { return FAKE_VERSION; }

const char* vpx_codec_version_str(void) {
  static char text[32];
  snprintf(text, sizeof text, "v%d.%d.0", (FAKE_VERSION >> 16) & 0xff, (FAKE_VERSION >> 8) & 0xff);
  return text;
}
