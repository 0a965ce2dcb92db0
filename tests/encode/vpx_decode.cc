#include "encode/vpx_decode.h"

#include <dlfcn.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

namespace tovrin::encode {

struct VPXDecoder::state {
  void* handle = nullptr;
  vpx_codec_iface_t* iface = nullptr;
  vpx_codec_ctx_t ctx{};
  bool initialised = false;
  decltype(&vpx_codec_dec_init_ver) init = nullptr;
  decltype(&vpx_codec_decode) decode = nullptr;
  decltype(&vpx_codec_get_frame) getFrame = nullptr;
  decltype(&vpx_codec_peek_stream_info) peek = nullptr;
  decltype(&vpx_codec_destroy) destroy = nullptr;
  decltype(&vpx_codec_error) error = nullptr;
};

VPXDecoder::VPXDecoder(const std::string& codec) : s_(std::make_unique<state>()) {
  s_->handle = dlopen("libvpx.so.7", RTLD_NOW | RTLD_LOCAL);
  if (s_->handle == nullptr) {
    error_ = dlerror();
    return;
  }
  auto sym = [&](const char* name) { return dlsym(s_->handle, name); };
  auto ifaceFn = reinterpret_cast<vpx_codec_iface_t* (*)()>(
      sym(codec == "VP9" ? "vpx_codec_vp9_dx" : "vpx_codec_vp8_dx"));
  s_->init = reinterpret_cast<decltype(s_->init)>(sym("vpx_codec_dec_init_ver"));
  s_->decode = reinterpret_cast<decltype(s_->decode)>(sym("vpx_codec_decode"));
  s_->getFrame = reinterpret_cast<decltype(s_->getFrame)>(sym("vpx_codec_get_frame"));
  s_->peek = reinterpret_cast<decltype(s_->peek)>(sym("vpx_codec_peek_stream_info"));
  s_->destroy = reinterpret_cast<decltype(s_->destroy)>(sym("vpx_codec_destroy"));
  s_->error = reinterpret_cast<decltype(s_->error)>(sym("vpx_codec_error"));
  if (!ifaceFn || !s_->init || !s_->decode || !s_->getFrame || !s_->peek || !s_->destroy ||
      !s_->error) {
    error_ = "libvpx.so.7 lacks a decoder entry point";
    return;
  }
  s_->iface = ifaceFn();
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  if (s_->init(&s_->ctx, s_->iface, &cfg, 0, VPX_DECODER_ABI_VERSION) != VPX_CODEC_OK) {
    error_ = "decoder init failed";
    return;
  }
  s_->initialised = true;
}

VPXDecoder::~VPXDecoder() {
  if (s_->initialised) s_->destroy(&s_->ctx);
  // The library stays loaded: the encoder under test shares it.
}

bool VPXDecoder::IsKeyFrame(std::span<const std::uint8_t> data) const {
  vpx_codec_stream_info_t info{};
  info.sz = sizeof info;
  if (s_->peek(s_->iface, data.data(), static_cast<unsigned>(data.size()), &info) != VPX_CODEC_OK) {
    return false;
  }
  return info.is_kf != 0;
}

bool VPXDecoder::Decode(std::span<const std::uint8_t> data, DecodedPicture& picture) {
  if (!s_->initialised) return false;
  if (s_->decode(&s_->ctx, data.data(), static_cast<unsigned>(data.size()), nullptr, 0) !=
      VPX_CODEC_OK) {
    error_ = s_->error(&s_->ctx);
    return false;
  }
  vpx_codec_iter_t iter = nullptr;
  vpx_image_t* img = s_->getFrame(&s_->ctx, &iter);
  if (img == nullptr || img->fmt != VPX_IMG_FMT_I420) {
    error_ = "no I420 picture came out";
    return false;
  }
  picture.Width = static_cast<int>(img->d_w);
  picture.Height = static_cast<int>(img->d_h);
  auto copyPlane = [](const vpx_image_t* img, int plane, int w, int h,
                      std::vector<std::uint8_t>& out) {
    out.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
      const std::uint8_t* row = img->planes[plane] + static_cast<ptrdiff_t>(y) * img->stride[plane];
      std::copy(row, row + w, out.begin() + static_cast<ptrdiff_t>(y) * w);
    }
  };
  int cw = (picture.Width + 1) / 2, ch = (picture.Height + 1) / 2;
  copyPlane(img, VPX_PLANE_Y, picture.Width, picture.Height, picture.Y);
  copyPlane(img, VPX_PLANE_U, cw, ch, picture.U);
  copyPlane(img, VPX_PLANE_V, cw, ch, picture.V);
  return true;
}

}  // namespace tovrin::encode
