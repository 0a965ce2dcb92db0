/* A stand-in for the CUDA driver library: one device, a primary context, and a per-thread
   stack of current contexts. FAKE_CUDA_FAIL names an entry point that fails;
   FAKE_CUDA_DEVICES sets the device count. FAKE_OMIT_POP leaves one entry point out. */
#include <ffnvcodec/dynlink_cuda.h>
#include <stdlib.h>
#include <string.h>

#include "standin.h"

/* The driver's codes for the failures this stand-in gives (the headers name only a few). */
#define CUDA_ERROR_INVALID_VALUE ((CUresult)1)
#define CUDA_ERROR_OUT_OF_MEMORY ((CUresult)2)
#define CUDA_ERROR_NO_DEVICE ((CUresult)100)
#define CUDA_ERROR_INVALID_DEVICE ((CUresult)101)
#define CUDA_ERROR_INVALID_CONTEXT ((CUresult)201)

static int primary; /* the context's identity */
static int retained;
static __thread CUcontext stack[16];
static __thread int depth;

static int failing(const char* name) {
  const char* f = getenv("FAKE_CUDA_FAIL");
  return f != NULL && strcmp(f, name) == 0;
}

CUresult cuInit(unsigned int flags) {
  (void)flags;
  return failing("cuInit") ? CUDA_ERROR_NO_DEVICE : CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count) {
  const char* n = getenv("FAKE_CUDA_DEVICES");
  *count = n != NULL ? atoi(n) : 1;
  return failing("cuDeviceGetCount") ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  if (failing("cuDeviceGet")) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
  (void)dev;
  if (failing("cuDevicePrimaryCtxRetain")) return CUDA_ERROR_OUT_OF_MEMORY;
  retained++;
  *ctx = (CUcontext)&primary;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  (void)dev;
  retained--;
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  if (depth == 16) return CUDA_ERROR_INVALID_VALUE;
  stack[depth++] = ctx;
  return CUDA_SUCCESS;
}

#ifndef FAKE_OMIT_POP
CUresult cuCtxPopCurrent_v2(CUcontext* ctx) {
  if (depth == 0) return CUDA_ERROR_INVALID_CONTEXT;
  CUcontext top = stack[--depth];
  if (ctx != NULL) *ctx = top;
  return CUDA_SUCCESS;
}
#endif

void* fake_cuda_current(void) { return depth > 0 ? stack[depth - 1] : NULL; }

/* Contexts still retained, for leak checks. */
int fake_cuda_retained(void) { return retained; }
