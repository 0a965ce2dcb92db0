// A stand-in for NVIDIA's libnvidia-encode.so.1: the NVENC entry points the agent uses,
// recording every call and configuration, failing where a test says, and encoding the
// ARGB input for real with openh264 so that the output is genuine H.264.
#include <dlfcn.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin.h"

extern "C" __attribute__((visibility("default"))) fake_nvenc_state fake_nvenc_state_record;

fake_nvenc_state fake_nvenc_state_record;

namespace {

fake_nvenc_state& state = fake_nvenc_state_record;

struct session {
  ISVCEncoder* h264 = nullptr;
  int width = 0;
  int height = 0;
  bool forceIDR = false;
  std::string lastError;
};

struct inputBuffer {
  std::vector<uint8_t> pixels;  // exactly pitch × height
  uint32_t pitch = 0;
};

struct bitstreamBuffer {
  uint8_t* data = nullptr;  // exactly the coded size, so that reading past it is caught
  uint32_t size = 0;
};

// The current CUDA context of the stand-in CUDA library beside this one.
bool contextCurrent() {
  static auto* current = [] {
    void* cuda = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    return cuda ? reinterpret_cast<void* (*)()>(dlsym(cuda, "fake_cuda_current")) : nullptr;
  }();
  return current != nullptr && current() != nullptr;
}

// Records the call; returns the status the test asked this call to fail with, else 0.
NVENCSTATUS enter(const char* name, session* s = nullptr) {
  if (state.call_count < FAKE_MAX_CALLS) {
    std::snprintf(state.calls[state.call_count], sizeof(state.calls[0]), "%s", name);
  }
  state.call_count++;
  bool needsContext = std::strcmp(name, "NvEncodeAPICreateInstance") != 0;
  if (needsContext && !contextCurrent()) state.calls_without_context++;
  if (std::strcmp(state.fail_call, name) != 0) return NV_ENC_SUCCESS;
  if (state.fail_after > 0) {
    state.fail_after--;
    return NV_ENC_SUCCESS;
  }
  if (s != nullptr) s->lastError = std::string("stand-in told ") + name + " to fail";
  return static_cast<NVENCSTATUS>(state.fail_status != 0 ? state.fail_status : NV_ENC_ERR_GENERIC);
}

void defaults() {
  std::memset(&state, 0, sizeof(state));
  state.max_width = 4096;
  state.max_height = 4096;
  state.max_level = NV_ENC_LEVEL_H264_51;
  state.yuv444 = 1;
  state.format_count = 3;
  state.guid_count = 2;
  state.pitch_align = 256;
}

__attribute__((constructor)) void start() {
  defaults();
  // name[:status[:successes first]]
  if (const char* f = std::getenv("FAKE_NVENC_FAIL")) {
    std::string spec(f);
    std::string name = spec.substr(0, spec.find(':'));
    std::snprintf(state.fail_call, sizeof(state.fail_call), "%s", name.c_str());
    if (auto colon = spec.find(':'); colon != std::string::npos) {
      state.fail_status = std::atoi(spec.c_str() + colon + 1);
      if (auto second = spec.find(':', colon + 1); second != std::string::npos) {
        state.fail_after = std::atoi(spec.c_str() + second + 1);
      }
    }
  }
}

void i420FromARGB(const uint8_t* argb, uint32_t pitch, int w, int h, std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(w) * h * 3 / 2);
  uint8_t* yp = out.data();
  uint8_t* up = yp + w * h;
  uint8_t* vp = up + (w / 2) * (h / 2);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = argb + static_cast<size_t>(y) * pitch;
    for (int x = 0; x < w; ++x) {
      int b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
      yp[y * w + x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      if (y % 2 == 0 && x % 2 == 0) {
        up[(y / 2) * (w / 2) + x / 2] =
            static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        vp[(y / 2) * (w / 2) + x / 2] =
            static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
}

bool sameGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

NVENCSTATUS NVENCAPI openSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
  if (NVENCSTATUS st = enter("nvEncOpenEncodeSessionEx")) return st;
  if (p->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
  state.open = *p;
  *encoder = new session;
  state.sessions_open++;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI encodeGUIDs(void* e, GUID* guids, uint32_t room, uint32_t* count) {
  if (NVENCSTATUS st = enter("nvEncGetEncodeGUIDs", static_cast<session*>(e))) return st;
  for (uint32_t i = 0; i < std::min<uint32_t>(room, state.guid_count); ++i) {
    guids[i] = i == 1 ? NV_ENC_CODEC_H264_GUID : NV_ENC_CODEC_HEVC_GUID;
  }
  *count = static_cast<uint32_t>(state.guid_count);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI inputFormats(void* e, GUID, NV_ENC_BUFFER_FORMAT* formats, uint32_t room,
                                  uint32_t* count) {
  if (NVENCSTATUS st = enter("nvEncGetInputFormats", static_cast<session*>(e))) return st;
  uint32_t n = std::min<uint32_t>(room, state.format_count);
  for (uint32_t i = 0; i < n; ++i) {
    formats[i] =
        i + 1 == n && !state.no_argb ? NV_ENC_BUFFER_FORMAT_ARGB : NV_ENC_BUFFER_FORMAT_NV12;
  }
  *count = n;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI profileGUIDs(void* e, GUID, GUID* guids, uint32_t room, uint32_t* count) {
  if (NVENCSTATUS st = enter("nvEncGetEncodeProfileGUIDs", static_cast<session*>(e))) return st;
  std::vector<GUID> list{NV_ENC_H264_PROFILE_BASELINE_GUID, NV_ENC_H264_PROFILE_MAIN_GUID,
                         NV_ENC_H264_PROFILE_HIGH_GUID};
  if (state.yuv444) list.push_back(NV_ENC_H264_PROFILE_HIGH_444_GUID);
  uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(list.size()));
  std::copy_n(list.begin(), n, guids);
  *count = n;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI encodeCaps(void* e, GUID, NV_ENC_CAPS_PARAM* p, int* value) {
  if (NVENCSTATUS st = enter("nvEncGetEncodeCaps", static_cast<session*>(e))) return st;
  if (p->version != NV_ENC_CAPS_PARAM_VER) return NV_ENC_ERR_INVALID_VERSION;
  switch (p->capsToQuery) {
    case NV_ENC_CAPS_WIDTH_MAX:
      *value = state.max_width;
      break;
    case NV_ENC_CAPS_HEIGHT_MAX:
      *value = state.max_height;
      break;
    case NV_ENC_CAPS_LEVEL_MAX:
      *value = state.max_level;
      break;
    case NV_ENC_CAPS_SUPPORT_YUV444_ENCODE:
      *value = state.yuv444;
      break;
    default:
      return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI presetConfigEx(void* e, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
                                    NV_ENC_PRESET_CONFIG* p) {
  auto* s = static_cast<session*>(e);
  if (NVENCSTATUS st = enter("nvEncGetEncodePresetConfigEx", s)) return st;
  if (p->version != NV_ENC_PRESET_CONFIG_VER || p->presetCfg.version != NV_ENC_CONFIG_VER) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  if (!sameGUID(codec, NV_ENC_CODEC_H264_GUID) || !sameGUID(preset, NV_ENC_PRESET_P1_GUID) ||
      tuning != NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  // A preset that differs from what a low-latency stream needs, so that the caller's own
  // choices show.
  NV_ENC_CONFIG& c = p->presetCfg;
  c.gopLength = 250;
  c.frameIntervalP = 3;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  c.rcParams.enableLookahead = 1;
  c.rcParams.lookaheadDepth = 8;
  c.encodeCodecConfig.h264Config.idrPeriod = 250;
  c.encodeCodecConfig.h264Config.outputAUD = 1;
  c.encodeCodecConfig.h264Config.entropyCodingMode = NV_ENC_H264_ENTROPY_CODING_MODE_CABAC;
  c.encodeCodecConfig.h264Config.maxNumRefFrames = 4;
  return NV_ENC_SUCCESS;
}

ISVCEncoder* newH264(int width, int height, int bitrate, float framerate) {
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) return nullptr;
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = framerate;
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = 1;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iEntropyCodingModeFlag = 0;
  p.sSpatialLayers[0].iVideoWidth = width;
  p.sSpatialLayers[0].iVideoHeight = height;
  p.sSpatialLayers[0].fFrameRate = framerate;
  p.sSpatialLayers[0].iSpatialBitrate = bitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = bitrate;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (enc->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(enc);
    return nullptr;
  }
  return enc;
}

NVENCSTATUS NVENCAPI initialize(void* e, NV_ENC_INITIALIZE_PARAMS* p) {
  auto* s = static_cast<session*>(e);
  if (NVENCSTATUS st = enter("nvEncInitializeEncoder", s)) return st;
  if (p->version != NV_ENC_INITIALIZE_PARAMS_VER || p->encodeConfig == nullptr ||
      p->encodeConfig->version != NV_ENC_CONFIG_VER) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  state.init = *p;
  state.config = *p->encodeConfig;
  if (p->encodeWidth == 0 || p->encodeHeight == 0 || p->frameRateDen == 0) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  s->width = static_cast<int>(p->encodeWidth);
  s->height = static_cast<int>(p->encodeHeight);
  s->h264 = newH264(s->width, s->height, static_cast<int>(p->encodeConfig->rcParams.averageBitRate),
                    static_cast<float>(p->frameRateNum) / p->frameRateDen);
  if (s->h264 == nullptr) {
    s->lastError = "openh264 refused the configuration";
    return NV_ENC_ERR_INVALID_PARAM;
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI createInput(void* e, NV_ENC_CREATE_INPUT_BUFFER* p) {
  if (NVENCSTATUS st = enter("nvEncCreateInputBuffer", static_cast<session*>(e))) return st;
  if (p->version != NV_ENC_CREATE_INPUT_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
  if (p->bufferFmt != NV_ENC_BUFFER_FORMAT_ARGB) return NV_ENC_ERR_UNSUPPORTED_PARAM;
  auto* b = new inputBuffer;
  uint32_t align = static_cast<uint32_t>(std::max(1, state.pitch_align));
  b->pitch = (p->width * 4 + align - 1) / align * align;
  b->pixels.resize(static_cast<size_t>(b->pitch) * p->height);
  p->inputBuffer = b;
  state.buffers_open++;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroyInput(void* e, NV_ENC_INPUT_PTR buffer) {
  if (NVENCSTATUS st = enter("nvEncDestroyInputBuffer", static_cast<session*>(e))) return st;
  delete static_cast<inputBuffer*>(buffer);
  state.buffers_open--;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI createBitstream(void* e, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
  if (NVENCSTATUS st = enter("nvEncCreateBitstreamBuffer", static_cast<session*>(e))) return st;
  if (p->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
  p->bitstreamBuffer = new bitstreamBuffer;
  state.buffers_open++;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroyBitstream(void* e, NV_ENC_OUTPUT_PTR buffer) {
  if (NVENCSTATUS st = enter("nvEncDestroyBitstreamBuffer", static_cast<session*>(e))) return st;
  auto* b = static_cast<bitstreamBuffer*>(buffer);
  std::free(b->data);
  delete b;
  state.buffers_open--;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lockInput(void* e, NV_ENC_LOCK_INPUT_BUFFER* p) {
  if (NVENCSTATUS st = enter("nvEncLockInputBuffer", static_cast<session*>(e))) return st;
  if (p->version != NV_ENC_LOCK_INPUT_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
  auto* b = static_cast<inputBuffer*>(p->inputBuffer);
  p->bufferDataPtr = b->pixels.data();
  p->pitch = b->pitch;
  state.input_pitch = b->pitch;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlockInput(void* e, NV_ENC_INPUT_PTR) {
  return enter("nvEncUnlockInputBuffer", static_cast<session*>(e));
}

NVENCSTATUS NVENCAPI encodePicture(void* e, NV_ENC_PIC_PARAMS* p) {
  auto* s = static_cast<session*>(e);
  if (NVENCSTATUS st = enter("nvEncEncodePicture", s)) return st;
  if (p->version != NV_ENC_PIC_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
  state.last_picture = *p;
  auto* in = static_cast<inputBuffer*>(p->inputBuffer);
  auto* out = static_cast<bitstreamBuffer*>(p->outputBitstream);
  if (in == nullptr || out == nullptr || s->h264 == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->inputPitch != in->pitch || static_cast<int>(p->inputWidth) != s->width ||
      static_cast<int>(p->inputHeight) != s->height) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  if (state.skip_encode && out->data != nullptr) {
    state.frames_encoded++;
    return NV_ENC_SUCCESS;
  }
  if (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) s->h264->ForceIntraFrame(true);
  std::vector<uint8_t> yuv;
  i420FromARGB(in->pixels.data(), in->pitch, s->width, s->height, yuv);
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = s->width;
  pic.iPicHeight = s->height;
  pic.iStride[0] = s->width;
  pic.iStride[1] = pic.iStride[2] = s->width / 2;
  pic.pData[0] = yuv.data();
  pic.pData[1] = yuv.data() + s->width * s->height;
  pic.pData[2] = pic.pData[1] + (s->width / 2) * (s->height / 2);
  pic.uiTimeStamp = static_cast<long long>(p->inputTimeStamp);
  SFrameBSInfo info{};
  if (s->h264->EncodeFrame(&pic, &info) != cmResultSuccess) {
    s->lastError = "openh264 could not encode";
    return NV_ENC_ERR_GENERIC;
  }
  std::vector<uint8_t> coded;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
    coded.insert(coded.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  std::free(out->data);
  out->data = static_cast<uint8_t*>(std::malloc(std::max<size_t>(coded.size(), 1)));
  std::copy(coded.begin(), coded.end(), out->data);
  out->size = static_cast<uint32_t>(coded.size());
  state.frames_encoded++;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lockBitstream(void* e, NV_ENC_LOCK_BITSTREAM* p) {
  if (NVENCSTATUS st = enter("nvEncLockBitstream", static_cast<session*>(e))) return st;
  if (p->version != NV_ENC_LOCK_BITSTREAM_VER) return NV_ENC_ERR_INVALID_VERSION;
  auto* b = static_cast<bitstreamBuffer*>(p->outputBitstream);
  p->bitstreamBufferPtr = b->data;
  switch (state.bitstream_mode) {
    case FAKE_BITSTREAM_EMPTY:
      p->bitstreamSizeInBytes = 0;
      break;
    case FAKE_BITSTREAM_OVERSIZE:
      p->bitstreamSizeInBytes = b->size + (64u << 20);
      break;
    default:
      p->bitstreamSizeInBytes = b->size;
  }
  state.output_locked = 1;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlockBitstream(void* e, NV_ENC_OUTPUT_PTR) {
  if (NVENCSTATUS st = enter("nvEncUnlockBitstream", static_cast<session*>(e))) return st;
  state.output_locked = 0;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI reconfigure(void* e, NV_ENC_RECONFIGURE_PARAMS* p) {
  auto* s = static_cast<session*>(e);
  if (NVENCSTATUS st = enter("nvEncReconfigureEncoder", s)) return st;
  if (p->version != NV_ENC_RECONFIGURE_PARAMS_VER ||
      p->reInitEncodeParams.encodeConfig == nullptr) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  state.reconfigure = *p;
  state.reconfigure_config = *p->reInitEncodeParams.encodeConfig;
  int bitrate = static_cast<int>(p->reInitEncodeParams.encodeConfig->rcParams.averageBitRate);
  float rate = static_cast<float>(p->reInitEncodeParams.frameRateNum) /
               std::max(1u, p->reInitEncodeParams.frameRateDen);
  if (s->h264 != nullptr) {
    SBitrateInfo info{SPATIAL_LAYER_ALL, bitrate};
    s->h264->SetOption(ENCODER_OPTION_BITRATE, &info);
    s->h264->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroyEncoder(void* e) {
  auto* s = static_cast<session*>(e);
  NVENCSTATUS st = enter("nvEncDestroyEncoder", s);
  if (s->h264 != nullptr) {
    s->h264->Uninitialize();
    WelsDestroySVCEncoder(s->h264);
  }
  delete s;
  state.sessions_open--;
  return st;
}

const char* NVENCAPI lastError(void* e) { return static_cast<session*>(e)->lastError.c_str(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fake_nvenc_reset() { defaults(); }

#ifndef FAKE_OMIT_ENTRY
NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  const char* v = std::getenv("FAKE_NVENC_MAX_VERSION");
  *version = v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 0))
                          : (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;
  return NV_ENC_SUCCESS;
}
#endif

NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  if (NVENCSTATUS st = enter("NvEncodeAPICreateInstance")) return st;
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
  list->nvEncOpenEncodeSessionEx = openSession;
  list->nvEncGetEncodeGUIDs = encodeGUIDs;
  list->nvEncGetInputFormats = inputFormats;
  list->nvEncGetEncodeProfileGUIDs = profileGUIDs;
  list->nvEncGetEncodeCaps = encodeCaps;
  list->nvEncGetEncodePresetConfigEx = presetConfigEx;
  list->nvEncInitializeEncoder = initialize;
  list->nvEncCreateInputBuffer = createInput;
  list->nvEncDestroyInputBuffer = destroyInput;
  list->nvEncCreateBitstreamBuffer = createBitstream;
  list->nvEncDestroyBitstreamBuffer = destroyBitstream;
  list->nvEncLockInputBuffer = lockInput;
  list->nvEncUnlockInputBuffer = unlockInput;
  list->nvEncEncodePicture = encodePicture;
  list->nvEncLockBitstream = lockBitstream;
  list->nvEncUnlockBitstream = unlockBitstream;
  list->nvEncReconfigureEncoder = reconfigure;
  list->nvEncDestroyEncoder = destroyEncoder;
  list->nvEncGetLastErrorString = lastError;
  return NV_ENC_SUCCESS;
}

}  // extern "C"
