/* The NVIDIA GPU's H.264 encoder (NVENC over the CUDA driver) behind a plain C interface.
   The driver's libraries are loaded at run time, once per process, so that the program
   starts on computers without them. Functions that can fail return 0 (or null) and write
   a NUL-terminated message into a caller's buffer of NVENC_ERROR_SIZE bytes. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVENC_ERROR_SIZE 512

typedef struct nvenc_encoder nvenc_encoder;

typedef struct {
  int32_t available;
  int32_t full_chroma;
  int32_t max_width;
  int32_t max_height;
  int32_t max_level;
  char reason[NVENC_ERROR_SIZE];
} nvenc_probe_result;

typedef struct {
  int32_t width;
  int32_t height;
  int32_t profile; /* 0 Constrained Baseline, 1 High, 2 High 4:4:4 */
  int32_t level;   /* level_idc; 0 lets the encoder choose */
  int32_t bitrate;
  int32_t framerate;
} nvenc_config;

typedef struct {
  const uint8_t* data;
  uint32_t len;
} nvenc_output;

/* Loads the driver (once per process) and describes the GPU's H.264 encoder. */
void nvenc_probe(nvenc_probe_result* result);

nvenc_encoder* nvenc_open(const nvenc_config* config, char* err);

/* Encodes one BGRX frame of the opened size. The output points into the encoder's locked
   bitstream buffer and stays valid until nvenc_release_output. */
int32_t nvenc_encode(nvenc_encoder* enc, const uint8_t* bgrx, int32_t stride, int32_t force_idr,
                     nvenc_output* out, char* err);

/* Unlocks the bitstream buffer if it is locked. */
void nvenc_release_output(nvenc_encoder* enc);

/* Leaves the previous rates in force when it fails. */
int32_t nvenc_set_rates(nvenc_encoder* enc, int32_t bitrate, int32_t framerate, char* err);

/* Accepts null. */
void nvenc_close(nvenc_encoder* enc);

/* Test seam: look for the driver's libraries in this folder instead of the loader's path.
   Only has an effect before the driver has been loaded. */
void nvenc_set_library_dir(const char* dir);

#ifdef __cplusplus
}
#endif
