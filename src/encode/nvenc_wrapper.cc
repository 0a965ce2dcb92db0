#include "encode/nvenc_wrapper.h"

#include <dlfcn.h>
#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The driver that first speaks the API version of our headers.
constexpr const char* kDriver = NVENCAPI_MAJOR_VERSION >= 13   ? "570"
                                : NVENCAPI_MAJOR_VERSION >= 12 ? "520"
                                : NVENCAPI_MINOR_VERSION >= 1  ? "470"
                                                               : "455";

// VUI values the headers of our API version do not name.
constexpr uint32_t kVideoFormatUnspecified = 5;
constexpr uint32_t kPrimariesBT709 = 1;
constexpr uint32_t kTransferSRGB = 13;
constexpr uint32_t kMatrixSMPTE170M = 6;

constexpr uint32_t kGUIDRoom = 16;
constexpr uint32_t kFormatRoom = 32;

struct cudaLibrary {
  tcuInit* init;
  tcuDeviceGetCount* deviceGetCount;
  tcuDeviceGet* deviceGet;
  tcuDevicePrimaryCtxRetain* primaryCtxRetain;
  tcuDevicePrimaryCtxRelease* primaryCtxRelease;
  tcuCtxPushCurrent_v2* ctxPush;
  tcuCtxPopCurrent_v2* ctxPop;
};

cudaLibrary cuda;
NV_ENCODE_API_FUNCTION_LIST api;
CUdevice device;
char loadMessage[NVENC_ERROR_SIZE];
std::once_flag loadOnce;
std::string libraryDir;  // test seam; empty means the loader's own search

void writef(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writef(char* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, NVENC_ERROR_SIZE, format, args);
  va_end(args);
}

const char* statusName(NVENCSTATUS status) {
  static const char* const names[] = {
      "NO_ENCODE_DEVICE",
      "UNSUPPORTED_DEVICE",
      "INVALID_ENCODERDEVICE",
      "INVALID_DEVICE",
      "DEVICE_NOT_EXIST",
      "INVALID_PTR",
      "INVALID_EVENT",
      "INVALID_PARAM",
      "INVALID_CALL",
      "OUT_OF_MEMORY",
      "ENCODER_NOT_INITIALIZED",
      "UNSUPPORTED_PARAM",
      "LOCK_BUSY",
      "NOT_ENOUGH_BUFFER",
      "INVALID_VERSION",
      "MAP_FAILED",
      "NEED_MORE_INPUT",
      "ENCODER_BUSY",
      "EVENT_NOT_REGISTERD",
      "GENERIC",
      "INCOMPATIBLE_CLIENT_KEY",
      "UNIMPLEMENTED",
      "RESOURCE_REGISTER_FAILED",
      "RESOURCE_NOT_REGISTERED",
      "RESOURCE_NOT_MAPPED",
      "NEED_MORE_OUTPUT",
  };
  int code = static_cast<int>(status);
  constexpr int count = sizeof(names) / sizeof(names[0]);
  return code >= 1 && code <= count ? names[code - 1] : "UNKNOWN";
}

// "function: NV_ENC_ERR_NAME (code)", then the session's own words when it has any.
void nvencFailure(char* err, const char* function, NVENCSTATUS status, void* session) {
  const char* last = nullptr;
  if (session != nullptr && api.nvEncGetLastErrorString != nullptr) {
    last = api.nvEncGetLastErrorString(session);
  }
  bool detail = last != nullptr && last[0] != '\0';
  writef(err, "%s: NV_ENC_ERR_%s (%d)%s%s", function, statusName(status), static_cast<int>(status),
         detail ? ": " : "", detail ? last : "");
}

std::string libraryPath(const char* name) {
  return libraryDir.empty() ? std::string(name) : libraryDir + "/" + name;
}

void load() {
  void* cudaLib = dlopen(libraryPath("libcuda.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (cudaLib == nullptr) {
    const char* e = dlerror();
    writef(loadMessage, "NVIDIA driver not found: %s", e != nullptr ? e : "dlopen failed");
    return;
  }
  void* encodeLib = dlopen(libraryPath("libnvidia-encode.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (encodeLib == nullptr) {
    const char* e = dlerror();
    writef(loadMessage, "NVENC library not found: %s", e != nullptr ? e : "dlopen failed");
    return;
  }
  struct symbol {
    const char* name;
    void** slot;
  };
  const symbol symbols[] = {
      {"cuInit", reinterpret_cast<void**>(&cuda.init)},
      {"cuDeviceGetCount", reinterpret_cast<void**>(&cuda.deviceGetCount)},
      {"cuDeviceGet", reinterpret_cast<void**>(&cuda.deviceGet)},
      {"cuDevicePrimaryCtxRetain", reinterpret_cast<void**>(&cuda.primaryCtxRetain)},
      {"cuDevicePrimaryCtxRelease_v2", reinterpret_cast<void**>(&cuda.primaryCtxRelease)},
      {"cuCtxPushCurrent_v2", reinterpret_cast<void**>(&cuda.ctxPush)},
      {"cuCtxPopCurrent_v2", reinterpret_cast<void**>(&cuda.ctxPop)},
  };
  for (const symbol& s : symbols) {
    *s.slot = dlsym(cudaLib, s.name);
    if (*s.slot == nullptr) {
      writef(loadMessage, "driver library is missing symbol %s", s.name);
      return;
    }
  }
  auto* create = reinterpret_cast<decltype(&NvEncodeAPICreateInstance)>(
      dlsym(encodeLib, "NvEncodeAPICreateInstance"));
  auto* maxVersion = reinterpret_cast<decltype(&NvEncodeAPIGetMaxSupportedVersion)>(
      dlsym(encodeLib, "NvEncodeAPIGetMaxSupportedVersion"));
  if (create == nullptr || maxVersion == nullptr) {
    writef(loadMessage, "libnvidia-encode.so.1 is missing NvEncodeAPI entry points");
    return;
  }
  uint32_t version = 0;
  NVENCSTATUS status = maxVersion(&version);
  if (status != NV_ENC_SUCCESS ||
      version < ((NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION)) {
    writef(loadMessage, "NVIDIA driver supports NVENC API %u.%u, need %d.%d (driver %s or newer)",
           version >> 4, version & 0xf, NVENCAPI_MAJOR_VERSION, NVENCAPI_MINOR_VERSION, kDriver);
    return;
  }
  NV_ENCODE_API_FUNCTION_LIST functions{};
  functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  status = create(&functions);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(loadMessage, "NvEncodeAPICreateInstance", status, nullptr);
    return;
  }
  api = functions;
  CUresult rc = cuda.init(0);
  if (rc != CUDA_SUCCESS) {
    writef(loadMessage, "cuInit failed (CUresult %d)", static_cast<int>(rc));
    return;
  }
  int count = 0;
  if (cuda.deviceGetCount(&count) != CUDA_SUCCESS || count <= 0) {
    writef(loadMessage, "no CUDA device");
    return;
  }
  rc = cuda.deviceGet(&device, 0);
  if (rc != CUDA_SUCCESS) {
    writef(loadMessage, "cuDeviceGet failed (CUresult %d)", static_cast<int>(rc));
    return;
  }
  loadMessage[0] = '\0';
}

const char* loaded() {
  std::call_once(loadOnce, load);
  return loadMessage;
}

bool sameGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace

struct nvenc_encoder {
  CUcontext context;
  void* session;
  NV_ENC_INPUT_PTR input;
  NV_ENC_OUTPUT_PTR bitstream;
  bool outputLocked;
  int32_t width;
  int32_t height;
  uint64_t frames;  // input time stamps
  GUID profiles[kGUIDRoom];
  uint32_t profileCount;
  NV_ENC_INITIALIZE_PARAMS init;
  NV_ENC_CONFIG config;
};

namespace {

// The encoder's CUDA context is current on this thread while one of these lives.
class pushed {
 public:
  explicit pushed(nvenc_encoder* enc)
      : on_(enc->context != nullptr && cuda.ctxPush(enc->context) == CUDA_SUCCESS) {}
  ~pushed() {
    if (on_) {
      CUcontext popped = nullptr;
      cuda.ctxPop(&popped);
    }
  }
  pushed(const pushed&) = delete;
  pushed& operator=(const pushed&) = delete;

 private:
  bool on_;
};

void closeEncoder(nvenc_encoder* enc) {
  if (enc == nullptr) return;
  if (enc->context != nullptr) {
    {
      pushed scope(enc);
      if (enc->session != nullptr) {
        if (enc->outputLocked) api.nvEncUnlockBitstream(enc->session, enc->bitstream);
        if (enc->input != nullptr) api.nvEncDestroyInputBuffer(enc->session, enc->input);
        if (enc->bitstream != nullptr)
          api.nvEncDestroyBitstreamBuffer(enc->session, enc->bitstream);
        api.nvEncDestroyEncoder(enc->session);
      }
    }
    cuda.primaryCtxRelease(device);
  }
  std::free(enc);
}

nvenc_encoder* openSession(char* err) {
  const char* message = loaded();
  if (message[0] != '\0') {
    writef(err, "%s", message);
    return nullptr;
  }
  auto* enc = static_cast<nvenc_encoder*>(std::calloc(1, sizeof(nvenc_encoder)));
  if (enc == nullptr) {
    writef(err, "out of memory");
    return nullptr;
  }
  CUresult rc = cuda.primaryCtxRetain(&enc->context, device);
  if (rc != CUDA_SUCCESS || enc->context == nullptr) {
    writef(err, "cuDevicePrimaryCtxRetain failed (CUresult %d)", static_cast<int>(rc));
    enc->context = nullptr;
    closeEncoder(enc);
    return nullptr;
  }
  NVENCSTATUS status;
  {
    pushed scope(enc);
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = enc->context;
    params.apiVersion = NVENCAPI_VERSION;
    status = api.nvEncOpenEncodeSessionEx(&params, &enc->session);
  }
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncOpenEncodeSessionEx", status, enc->session);
    closeEncoder(enc);
    return nullptr;
  }
  return enc;
}

// Whether the GPU encodes H.264 from ARGB; fills the profile list. Context pushed.
bool checkH264(nvenc_encoder* enc, char* err) {
  GUID codecs[kGUIDRoom];
  uint32_t count = 0;
  NVENCSTATUS status = api.nvEncGetEncodeGUIDs(enc->session, codecs, kGUIDRoom, &count);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncGetEncodeGUIDs", status, enc->session);
    return false;
  }
  // A driver's count is not trusted beyond the room it was given.
  count = std::min(count, kGUIDRoom);
  if (std::none_of(codecs, codecs + count,
                   [](const GUID& g) { return sameGUID(g, NV_ENC_CODEC_H264_GUID); })) {
    writef(err, "GPU has no H.264 encoder");
    return false;
  }
  NV_ENC_BUFFER_FORMAT formats[kFormatRoom];
  count = 0;
  status =
      api.nvEncGetInputFormats(enc->session, NV_ENC_CODEC_H264_GUID, formats, kFormatRoom, &count);
  count = std::min(count, kFormatRoom);
  if (status != NV_ENC_SUCCESS || count == 0 ||
      std::find(formats, formats + count, NV_ENC_BUFFER_FORMAT_ARGB) == formats + count) {
    writef(err, "GPU H.264 encoder does not accept ARGB input");
    return false;
  }
  count = 0;
  status = api.nvEncGetEncodeProfileGUIDs(enc->session, NV_ENC_CODEC_H264_GUID, enc->profiles,
                                          kGUIDRoom, &count);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncGetEncodeProfileGUIDs", status, enc->session);
    return false;
  }
  enc->profileCount = std::min(count, kGUIDRoom);
  return true;
}

bool hasProfile(const nvenc_encoder* enc, const GUID& profile) {
  return std::any_of(enc->profiles, enc->profiles + enc->profileCount,
                     [&](const GUID& g) { return sameGUID(g, profile); });
}

int32_t capability(nvenc_encoder* enc, NV_ENC_CAPS which) {
  NV_ENC_CAPS_PARAM param{};
  param.version = NV_ENC_CAPS_PARAM_VER;
  param.capsToQuery = which;
  int value = 0;
  if (api.nvEncGetEncodeCaps(enc->session, NV_ENC_CODEC_H264_GUID, &param, &value) !=
      NV_ENC_SUCCESS) {
    return 0;
  }
  return value;
}

void applyRates(NV_ENC_INITIALIZE_PARAMS& init, NV_ENC_CONFIG& config, int32_t bitrate,
                int32_t framerate) {
  init.frameRateNum = static_cast<uint32_t>(framerate);
  init.frameRateDen = 1;
  config.rcParams.averageBitRate = static_cast<uint32_t>(bitrate);
  config.rcParams.maxBitRate = static_cast<uint32_t>(bitrate);
  // One frame of buffer keeps the latency at one frame.
  config.rcParams.vbvBufferSize = static_cast<uint32_t>(bitrate / framerate);
  config.rcParams.vbvInitialDelay = static_cast<uint32_t>(bitrate / framerate);
}

// Builds the configuration and opens the encoder's buffers. Context pushed.
bool initialise(nvenc_encoder* enc, const nvenc_config* c, char* err) {
  GUID profile;
  switch (c->profile) {
    case 0:
      profile = NV_ENC_H264_PROFILE_BASELINE_GUID;
      break;
    case 1:
      profile = NV_ENC_H264_PROFILE_HIGH_GUID;
      break;
    case 2:
      profile = NV_ENC_H264_PROFILE_HIGH_444_GUID;
      break;
    default:
      writef(err, "unknown profile %d", c->profile);
      return false;
  }
  if (!hasProfile(enc, profile)) {
    writef(err, "GPU does not support the requested H.264 profile");
    return false;
  }
  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  NVENCSTATUS status =
      api.nvEncGetEncodePresetConfigEx(enc->session, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P1_GUID,
                                       NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncGetEncodePresetConfigEx", status, enc->session);
    return false;
  }
  NV_ENC_CONFIG& config = enc->config;
  config = preset.presetCfg;
  config.version = NV_ENC_CONFIG_VER;
  config.profileGUID = profile;
  config.gopLength = NVENC_INFINITE_GOPLENGTH;
  config.frameIntervalP = 1;
  config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  config.rcParams.enableLookahead = 0;
  config.rcParams.zeroReorderDelay = 1;
  config.rcParams.lowDelayKeyFrameScale = 4;
  NV_ENC_CONFIG_H264& h264 = config.encodeCodecConfig.h264Config;
  h264.outputAUD = 0;
  h264.enableIntraRefresh = 0;
  h264.repeatSPSPPS = 1;
  h264.level = static_cast<uint32_t>(c->level);
  h264.idrPeriod = NVENC_INFINITE_GOPLENGTH;
  h264.chromaFormatIDC = c->profile == 2 ? 3 : 1;
  if (c->profile == 0) {
    h264.adaptiveTransformMode = NV_ENC_H264_ADAPTIVE_TRANSFORM_DISABLE;
    h264.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC;
  }
  NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui = h264.h264VUIParameters;
  vui.videoSignalTypePresentFlag = 1;
  vui.videoFormat = kVideoFormatUnspecified;
  vui.videoFullRangeFlag = 0;
  vui.colourDescriptionPresentFlag = 1;
  vui.colourPrimaries = kPrimariesBT709;
  vui.transferCharacteristics = kTransferSRGB;
  vui.colourMatrix = kMatrixSMPTE170M;
  vui.bitstreamRestrictionFlag = 1;

  NV_ENC_INITIALIZE_PARAMS& init = enc->init;
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  init.encodeGUID = NV_ENC_CODEC_H264_GUID;
  init.presetGUID = NV_ENC_PRESET_P1_GUID;
  init.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  init.encodeWidth = init.darWidth = init.maxEncodeWidth = static_cast<uint32_t>(c->width);
  init.encodeHeight = init.darHeight = init.maxEncodeHeight = static_cast<uint32_t>(c->height);
  init.enablePTD = 1;
  init.enableEncodeAsync = 0;
  init.encodeConfig = &enc->config;
  applyRates(init, config, c->bitrate, c->framerate);
  status = api.nvEncInitializeEncoder(enc->session, &init);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncInitializeEncoder", status, enc->session);
    return false;
  }
  NV_ENC_CREATE_INPUT_BUFFER input{};
  input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
  input.width = static_cast<uint32_t>(c->width);
  input.height = static_cast<uint32_t>(c->height);
  input.bufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
  status = api.nvEncCreateInputBuffer(enc->session, &input);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncCreateInputBuffer", status, enc->session);
    return false;
  }
  enc->input = input.inputBuffer;
  NV_ENC_CREATE_BITSTREAM_BUFFER bitstream{};
  bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  status = api.nvEncCreateBitstreamBuffer(enc->session, &bitstream);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncCreateBitstreamBuffer", status, enc->session);
    return false;
  }
  enc->bitstream = bitstream.bitstreamBuffer;
  return true;
}

// The most bytes one coded picture can take: every macroblock coded raw (4:4:4 at most),
// with room for the headers. A driver that claims more is not believed.
uint64_t maxPictureBytes(const nvenc_encoder* enc) {
  uint64_t macroblocks = (static_cast<uint64_t>(enc->width) + 15) / 16 *
                         ((static_cast<uint64_t>(enc->height) + 15) / 16);
  return macroblocks * 800 + 64 * 1024;
}

}  // namespace

extern "C" {

void nvenc_set_library_dir(const char* dir) { libraryDir = dir != nullptr ? dir : ""; }

void nvenc_probe(nvenc_probe_result* result) {
  std::memset(result, 0, sizeof(*result));
  nvenc_encoder* enc = openSession(result->reason);
  if (enc == nullptr) return;
  {
    pushed scope(enc);
    if (checkH264(enc, result->reason)) {
      result->available = 1;
      result->full_chroma = capability(enc, NV_ENC_CAPS_SUPPORT_YUV444_ENCODE) != 0 &&
                            hasProfile(enc, NV_ENC_H264_PROFILE_HIGH_444_GUID);
      result->max_width = capability(enc, NV_ENC_CAPS_WIDTH_MAX);
      result->max_height = capability(enc, NV_ENC_CAPS_HEIGHT_MAX);
      result->max_level = capability(enc, NV_ENC_CAPS_LEVEL_MAX);
    }
  }
  closeEncoder(enc);
}

nvenc_encoder* nvenc_open(const nvenc_config* config, char* err) {
  nvenc_encoder* enc = openSession(err);
  if (enc == nullptr) return nullptr;
  enc->width = config->width;
  enc->height = config->height;
  bool ok;
  {
    pushed scope(enc);
    ok = checkH264(enc, err) && initialise(enc, config, err);
  }
  if (!ok) {
    closeEncoder(enc);
    return nullptr;
  }
  return enc;
}

int32_t nvenc_encode(nvenc_encoder* enc, const uint8_t* bgrx, int32_t stride, int32_t force_idr,
                     nvenc_output* out, char* err) {
  pushed scope(enc);
  NV_ENC_LOCK_INPUT_BUFFER lock{};
  lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
  lock.inputBuffer = enc->input;
  NVENCSTATUS status = api.nvEncLockInputBuffer(enc->session, &lock);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncLockInputBuffer", status, enc->session);
    return 0;
  }
  const size_t row = static_cast<size_t>(enc->width) * 4;
  const size_t pitch = lock.pitch;
  if (lock.bufferDataPtr == nullptr || pitch < row) {
    api.nvEncUnlockInputBuffer(enc->session, enc->input);
    writef(err, "nvEncLockInputBuffer: pitch %zu for a row of %zu bytes", pitch, row);
    return 0;
  }
  auto* dst = static_cast<uint8_t*>(lock.bufferDataPtr);
  if (pitch == static_cast<size_t>(stride)) {
    std::memcpy(dst, bgrx, (enc->height - 1) * pitch + row);
  } else {
    for (int32_t y = 0; y < enc->height; ++y) {
      std::memcpy(dst + y * pitch, bgrx + static_cast<size_t>(y) * stride, row);
    }
  }
  api.nvEncUnlockInputBuffer(enc->session, enc->input);

  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.inputWidth = static_cast<uint32_t>(enc->width);
  pic.inputHeight = static_cast<uint32_t>(enc->height);
  pic.inputPitch = static_cast<uint32_t>(pitch);
  pic.bufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
  pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  pic.inputTimeStamp = enc->frames++;
  pic.inputBuffer = enc->input;
  pic.outputBitstream = enc->bitstream;
  pic.encodePicFlags = force_idr ? (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
  status = api.nvEncEncodePicture(enc->session, &pic);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncEncodePicture", status, enc->session);
    return 0;
  }
  NV_ENC_LOCK_BITSTREAM bitstream{};
  bitstream.version = NV_ENC_LOCK_BITSTREAM_VER;
  bitstream.outputBitstream = enc->bitstream;
  bitstream.doNotWait = 0;
  status = api.nvEncLockBitstream(enc->session, &bitstream);
  if (status != NV_ENC_SUCCESS) {
    nvencFailure(err, "nvEncLockBitstream", status, enc->session);
    return 0;
  }
  enc->outputLocked = true;
  uint32_t size = bitstream.bitstreamSizeInBytes;
  if ((size > 0 && bitstream.bitstreamBufferPtr == nullptr) || size > maxPictureBytes(enc)) {
    writef(err, "nvEncLockBitstream: %u bytes for one %dx%d picture", size, enc->width,
           enc->height);
    api.nvEncUnlockBitstream(enc->session, enc->bitstream);
    enc->outputLocked = false;
    return 0;
  }
  out->data = static_cast<const uint8_t*>(bitstream.bitstreamBufferPtr);
  out->len = size;
  return 1;
}

void nvenc_release_output(nvenc_encoder* enc) {
  if (!enc->outputLocked) return;
  pushed scope(enc);
  api.nvEncUnlockBitstream(enc->session, enc->bitstream);
  enc->outputLocked = false;
}

int32_t nvenc_set_rates(nvenc_encoder* enc, int32_t bitrate, int32_t framerate, char* err) {
  NV_ENC_INITIALIZE_PARAMS oldInit = enc->init;
  NV_ENC_CONFIG oldConfig = enc->config;
  applyRates(enc->init, enc->config, bitrate, framerate);
  NV_ENC_RECONFIGURE_PARAMS params{};
  params.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  params.reInitEncodeParams = enc->init;
  params.reInitEncodeParams.encodeConfig = &enc->config;
  params.resetEncoder = 0;
  params.forceIDR = 0;
  NVENCSTATUS status;
  {
    pushed scope(enc);
    status = api.nvEncReconfigureEncoder(enc->session, &params);
    if (status != NV_ENC_SUCCESS)
      nvencFailure(err, "nvEncReconfigureEncoder", status, enc->session);
  }
  if (status != NV_ENC_SUCCESS) {
    enc->init = oldInit;
    enc->config = oldConfig;
    return 0;
  }
  return 1;
}

void nvenc_close(nvenc_encoder* enc) { closeEncoder(enc); }

}  // extern "C"
