#include "desktop/x11_randr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/log.h"
#include "desktop/x11_util.h"

namespace tovrin::desktop {

using base::Error;
using base::Errorf;

namespace {

// Reduced blanking: pixels added to each line and lines added to each frame.
constexpr int kHorizontalBlank = 160, kVerticalBlank = 23;

bool resizableName(const std::string& name) {
  for (const char* prefix : {"VNC", "DUMMY", "rdp", "Virtual"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

constexpr std::string_view kModeSuffix = "_tovrin";

std::string modeName(int width, int height) {
  return fmt::format("{}x{}{}", width, height, kModeSuffix);
}

}  // namespace

xcb_randr_mode_info_t modeTiming(int width, int height) {
  xcb_randr_mode_info_t m{};
  auto w = static_cast<std::uint16_t>(width), h = static_cast<std::uint16_t>(height);
  m.width = w;
  m.height = h;
  // Past about 8K x 8K a 60 Hz clock no longer fits the field; the largest clock it holds
  // only lowers the nominal refresh, which a virtual display does not use.
  std::uint64_t clock =
      (std::uint64_t{w} + kHorizontalBlank) * (std::uint64_t{h} + kVerticalBlank) * 60;
  m.dot_clock = static_cast<std::uint32_t>(std::min<std::uint64_t>(clock, UINT32_MAX));
  m.hsync_start = w + 48;
  m.hsync_end = w + 80;
  m.htotal = w + kHorizontalBlank;
  m.hskew = 0;
  m.vsync_start = h + 3;
  m.vsync_end = h + 9;
  m.vtotal = h + kVerticalBlank;
  m.name_len = static_cast<std::uint16_t>(modeName(width, height).size());
  m.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
  return m;
}

std::uint32_t millimetres(int pixels) { return static_cast<std::uint32_t>(pixels * 25.4 / 96); }

Randr::Randr(xcb_connection_t* conn, xcb_window_t root, bool present) : conn_(conn), root_(root) {
  if (!present) return;
  auto version = request(conn, xcb_randr_query_version(conn, 1, 5), xcb_randr_query_version_reply);
  if (!version) return;
  std::uint32_t major = (*version)->major_version, minor = (*version)->minor_version;
  if (major == 0 || (major == 1 && minor < 2)) return;
  auto res = request(conn, xcb_randr_get_screen_resources_current(conn, root),
                     xcb_randr_get_screen_resources_current_reply);
  if (!res) return;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res->get());
  int count = xcb_randr_get_screen_resources_current_outputs_length(res->get());
  struct Lit {
    xcb_randr_output_t output;
    xcb_randr_crtc_t crtc;
    std::string name;
  };
  std::vector<Lit> lit;
  for (int i = 0; i < count; ++i) {
    auto info = request(conn, xcb_randr_get_output_info(conn, outputs[i], (*res)->config_timestamp),
                        xcb_randr_get_output_info_reply);
    if (!info || (*info)->connection != XCB_RANDR_CONNECTION_CONNECTED || (*info)->crtc == 0) {
      continue;
    }
    const char* n = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info->get()));
    lit.push_back({outputs[i], (*info)->crtc,
                   std::string(n, xcb_randr_get_output_info_name_length(info->get()))});
  }
  if (!lit.empty()) name_ = lit.front().name;
  if (lit.size() == 1 && resizableName(name_)) {
    ok_ = true;
    output_ = lit.front().output;
    crtc_ = lit.front().crtc;
    removeLeftovers(res->get());
  }
}

void Randr::removeLeftovers(xcb_randr_get_screen_resources_current_reply_t* res) {
  xcb_connection_t* c = conn_;
  std::vector<xcb_randr_mode_t> shown;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res);
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res); ++i) {
    auto info = request(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp),
                        xcb_randr_get_crtc_info_reply);
    if (info) shown.push_back((*info)->mode);
  }
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res);
  const char* names =
      reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(res));
  int removed = 0;
  for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(res); ++i) {
    std::string_view name(names, modes[i].name_len);
    names += modes[i].name_len;
    if (!name.ends_with(kModeSuffix) ||
        std::find(shown.begin(), shown.end(), modes[i].id) != shown.end()) {
      continue;
    }
    (void)checked(c, xcb_randr_delete_output_mode_checked(c, output_, modes[i].id));
    if (checked(c, xcb_randr_destroy_mode_checked(c, modes[i].id))) ++removed;
  }
  if (removed > 0) base::Logf("desktop: removed {} display modes left by an earlier run", removed);
}

bool Randr::modified() {
  base::MutexLock lock(mu_);
  return original_.has_value();
}

base::Status Randr::resize(int width, int height) {
  base::MutexLock lock(mu_);
  if (!ok_) return Error("no resizable output");
  xcb_connection_t* c = conn_;
  auto range =
      request(c, xcb_randr_get_screen_size_range(c, root_), xcb_randr_get_screen_size_range_reply);
  if (!range) return range.error();
  // The mode's totals (size plus blanking) must fit their 16-bit fields too.
  int minW = std::max<int>(1, (*range)->min_width), minH = std::max<int>(1, (*range)->min_height);
  int maxW = std::min<int>((*range)->max_width, UINT16_MAX - kHorizontalBlank);
  int maxH = std::min<int>((*range)->max_height, UINT16_MAX - kVerticalBlank);
  if (width < minW || width > maxW || height < minH || height > maxH) {
    return Errorf("size {}x{} is outside what the display allows ({}x{} to {}x{})", width, height,
                  minW, minH, maxW, maxH);
  }
  auto res = request(c, xcb_randr_get_screen_resources_current(c, root_),
                     xcb_randr_get_screen_resources_current_reply);
  if (!res) return res.error();
  auto crtc = request(c, xcb_randr_get_crtc_info(c, crtc_, (*res)->config_timestamp),
                      xcb_randr_get_crtc_info_reply);
  if (!crtc) return crtc.error();
  auto geometry = request(c, xcb_get_geometry(c, root_), xcb_get_geometry_reply);
  if (!geometry) return geometry.error();

  if (!original_) {
    // The layout before the first change; later resizes never overwrite it.
    const xcb_screen_t* screen = defaultScreen(c);
    const xcb_randr_output_t* outs = xcb_randr_get_crtc_info_outputs(crtc->get());
    original_ = OriginalSize{
        .mode = (*crtc)->mode,
        .width = (*crtc)->width,
        .height = (*crtc)->height,
        .mmWidth = screen != nullptr ? screen->width_in_millimeters : 0u,
        .mmHeight = screen != nullptr ? screen->height_in_millimeters : 0u,
        .x = (*crtc)->x,
        .y = (*crtc)->y,
        .rotation = (*crtc)->rotation,
        .outputs = {outs, outs + xcb_randr_get_crtc_info_outputs_length(crtc->get())},
        .screenWidthPx = (*geometry)->width,
        .screenHeightPx = (*geometry)->height,
    };
  }
  base::Status status;
  auto mode = modeFor(res->get(), width, height);
  if (!mode) {
    status = mode.error();
  } else {
    status = apply(*mode, 0, 0, width, height, millimetres(width), millimetres(height),
                   (*crtc)->rotation, {output_}, **geometry);
  }
  if (!status) (void)restoreLocked();
  return status;
}

base::Result<xcb_randr_mode_t> Randr::modeFor(xcb_randr_get_screen_resources_current_reply_t* res,
                                              int width, int height) {
  xcb_connection_t* c = conn_;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res);
  int count = xcb_randr_get_screen_resources_current_modes_length(res);
  for (int i = 0; i < count; ++i) {
    if (modes[i].width == width && modes[i].height == height) {
      // It may already belong to the output; the verdict does not matter.
      xcb_randr_add_output_mode(c, output_, modes[i].id);
      return modes[i].id;
    }
  }
  std::string name = modeName(width, height);
  xcb_randr_mode_info_t info = modeTiming(width, height);
  auto created = request(
      c,
      xcb_randr_create_mode(c, root_, info, static_cast<std::uint32_t>(name.size()), name.data()),
      xcb_randr_create_mode_reply);
  if (!created) return Error::Wrap("create mode", created.error());
  xcb_randr_mode_t mode = (*created)->mode;
  if (auto s = checked(c, xcb_randr_add_output_mode_checked(c, output_, mode)); !s) {
    xcb_randr_destroy_mode(c, mode);
    xcb_flush(c);
    return Error::Wrap("add mode", s.error());
  }
  created_.push_back(mode);
  return mode;
}

base::Status Randr::apply(xcb_randr_mode_t mode, std::int16_t x, std::int16_t y, int width,
                          int height, std::uint32_t mmWidth, std::uint32_t mmHeight,
                          std::uint16_t rotation, const std::vector<xcb_randr_output_t>& outputs,
                          const xcb_get_geometry_reply_t& geometry) {
  xcb_connection_t* c = conn_;
  int maxW = std::max<int>(width, geometry.width), maxH = std::max<int>(height, geometry.height);
  bool final = width == maxW && height == maxH;
  // The screen must hold the CRTC at every step: grow first, shrink last.
  if (maxW != geometry.width || maxH != geometry.height) {
    std::uint32_t mmW = final ? mmWidth : millimetres(maxW);
    std::uint32_t mmH = final ? mmHeight : millimetres(maxH);
    auto s = checked(c, xcb_randr_set_screen_size_checked(c, root_, maxW, maxH, mmW, mmH));
    if (!s) return Error::Wrap("screen size", s.error());
  }
  // A configuration that changed between our read of its time and the request (the screen
  // size just set, or another client) makes the server refuse with a stale time: read it again.
  std::uint8_t status = XCB_RANDR_SET_CONFIG_INVALID_CONFIG_TIME;
  for (int attempt = 0; attempt < 3 && status == XCB_RANDR_SET_CONFIG_INVALID_CONFIG_TIME;
       ++attempt) {
    auto res = request(c, xcb_randr_get_screen_resources_current(c, root_),
                       xcb_randr_get_screen_resources_current_reply);
    if (!res) return res.error();
    auto set = request(c,
                       xcb_randr_set_crtc_config(
                           c, crtc_, XCB_CURRENT_TIME, (*res)->config_timestamp, x, y, mode,
                           rotation, static_cast<std::uint32_t>(outputs.size()), outputs.data()),
                       xcb_randr_set_crtc_config_reply);
    if (!set) return Error::Wrap("display mode", set.error());
    status = (*set)->status;
  }
  if (status != XCB_RANDR_SET_CONFIG_SUCCESS) {
    return Errorf("display mode refused (status {})", status);
  }
  if (final) return {};
  auto s =
      checked(c, xcb_randr_set_screen_size_checked(c, root_, width, height, mmWidth, mmHeight));
  if (!s) return Error::Wrap("screen size", s.error());
  return {};
}

base::Status Randr::restore() {
  base::MutexLock lock(mu_);
  return restoreLocked();
}

base::Status Randr::restoreLocked() {
  if (!original_) return {};
  xcb_connection_t* c = conn_;
  auto geometry = request(c, xcb_get_geometry(c, root_), xcb_get_geometry_reply);
  if (!geometry) return geometry.error();
  const OriginalSize& o = *original_;
  std::uint32_t mmW = o.mmWidth, mmH = o.mmHeight;
  if (mmW == 0 || mmH == 0) {
    mmW = millimetres(o.screenWidthPx);
    mmH = millimetres(o.screenHeightPx);
  }
  if (auto s = apply(o.mode, o.x, o.y, o.screenWidthPx, o.screenHeightPx, mmW, mmH, o.rotation,
                     o.outputs, **geometry);
      !s) {
    return s;
  }
  for (xcb_randr_mode_t mode : created_) {
    xcb_randr_delete_output_mode(c, output_, mode);
    xcb_randr_destroy_mode(c, mode);
  }
  xcb_flush(c);
  original_.reset();
  created_.clear();
  return {};
}

}  // namespace tovrin::desktop
