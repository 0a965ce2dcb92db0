/* What the stand-in NVIDIA driver records and how a test steers it. The stand-in's
   libnvidia-encode.so.1 exports one of these as fake_nvenc_state_record; tests find it with
   dlopen(..., RTLD_NOLOAD). Load-time failures are steered through the environment
   (FAKE_CUDA_FAIL, FAKE_CUDA_DEVICES, FAKE_NVENC_FAIL, FAKE_NVENC_MAX_VERSION) because the
   driver is loaded once per process. */
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>
#include <stdint.h>

#define FAKE_MAX_CALLS 512

enum fake_bitstream_mode {
  FAKE_BITSTREAM_REAL = 0,     /* what openh264 made */
  FAKE_BITSTREAM_EMPTY = 1,    /* nothing */
  FAKE_BITSTREAM_OVERSIZE = 2, /* a size far beyond the buffer it hands back */
};

typedef struct {
  /* Steering. */
  char fail_call[64];  /* this function fails ... */
  int32_t fail_after;  /* ... once it has succeeded this many times ... */
  int32_t fail_status; /* ... with this status */
  int32_t max_width;   /* capabilities reported */
  int32_t max_height;
  int32_t max_level;
  int32_t yuv444;
  int32_t format_count; /* input formats reported */
  int32_t no_argb;      /* ARGB is not among them */
  int32_t guid_count;   /* codec GUIDs claimed (may exceed the room given) */
  int32_t bitstream_mode;
  int32_t pitch_align; /* input buffer rows are padded to this many bytes */
  int32_t skip_encode; /* hand back the last coded picture again, without encoding */

  /* Record. */
  char calls[FAKE_MAX_CALLS][48];
  int32_t call_count;
  int32_t calls_without_context; /* calls made while no CUDA context was current */
  int32_t sessions_open;
  int32_t buffers_open;
  int32_t output_locked;
  NV_ENC_INITIALIZE_PARAMS init;
  NV_ENC_CONFIG config; /* as given to nvEncInitializeEncoder */
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open;
  NV_ENC_RECONFIGURE_PARAMS reconfigure;
  NV_ENC_CONFIG reconfigure_config;
  NV_ENC_PIC_PARAMS last_picture;
  uint32_t input_pitch;
  uint64_t frames_encoded;
} fake_nvenc_state;

#ifdef __cplusplus
extern "C" {
#endif
/* Forgets the record and steering of the stand-in NVENC (the environment's aside). */
void fake_nvenc_reset(void);
/* The stand-in CUDA's current context on the calling thread (null when none). */
void* fake_cuda_current(void);
#ifdef __cplusplus
}
#endif
