/* The libvpx encoder behind a plain C interface. libvpx is loaded at run time, never
   linked, so that the program starts on computers without it. Functions that can fail
   return 0 (or null) and write a NUL-terminated message into a caller's buffer of
   VPXW_ERROR_SIZE bytes. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VPXW_ERROR_SIZE 512

typedef struct vpxw_encoder vpxw_encoder;

typedef struct {
  int32_t available;
  char reason[VPXW_ERROR_SIZE];
} vpxw_probe_result;

/* Runs the library search (once per process) and reports whether libvpx is usable. */
void vpxw_probe(vpxw_probe_result* result);

vpxw_encoder* vpxw_open(int32_t vp9, int32_t width, int32_t height, int32_t bitrate,
                        int32_t framerate, char* err);

/* Encodes one BGRX frame of the opened size. The data stays owned by the encoder until
   its next vpxw_encode or vpxw_close; a length of 0 means no frame came out. key is set
   to 1 when libvpx marked the frame a key frame, else 0. */
int32_t vpxw_encode(vpxw_encoder* enc, const uint8_t* bgrx, int32_t stride, int32_t force_kf,
                    const uint8_t** data, uint32_t* len, int32_t* key, char* err);

int32_t vpxw_set_rates(vpxw_encoder* enc, int32_t bitrate, int32_t framerate, char* err);

/* Accepts null. */
void vpxw_close(vpxw_encoder* enc);

/* Settings derived from the open parameters. */
uint32_t vpxw_target_kbps(int32_t bitrate);
uint32_t vpxw_duration(int32_t framerate); /* ticks of 1/90000 s per frame */
int32_t vpxw_tile_columns_log2(int32_t width, int32_t threads);
int32_t vpxw_conversion_threads(int32_t width, int32_t height, int32_t threads);

/* Test seam: look for the libraries in this folder instead of the loader's path. Only
   has an effect before the search has run. */
void vpxw_set_library_dir(const char* dir);

#ifdef __cplusplus
}
#endif
