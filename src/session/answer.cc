#include "session/answer.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <sstream>

#include "base/text.h"
#include "session/session.h"

namespace tovrin::session {
namespace {

bool auxiliary(const std::string& name) {
  std::string mime = "video/" + base::ToLower(name);
  return mime == "video/red" || mime == "video/rtx" || mime == "video/ulpfec" ||
         mime == "video/flexfec-03";
}

std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

struct Section {
  std::string media;
  std::vector<std::string> formats;
  std::map<int, std::string> rtpmap;  // payload type -> encoding name
  std::map<int, std::string> fmtp;
  std::optional<std::string> maxMessageSize;  // "a=max-message-size:" as written
};

// The media sections of an SDP, or nothing when it is not one.
std::optional<std::vector<Section>> sections(std::string_view sdp) {
  std::vector<Section> out;
  bool sawVersion = false;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return std::nullopt;
    if (line.starts_with("v=")) sawVersion = true;
    if (line.starts_with("m=")) {
      auto f = fields(line.substr(2));
      if (f.size() < 3) return std::nullopt;
      Section s;
      s.media = std::string(f[0]);
      for (std::size_t i = 3; i < f.size(); ++i) s.formats.emplace_back(f[i]);
      out.push_back(std::move(s));
      continue;
    }
    if (out.empty()) continue;
    if (line.starts_with("a=max-message-size:")) {
      out.back().maxMessageSize =
          std::string(line.substr(std::string_view("a=max-message-size:").size()));
      continue;
    }
    for (std::string_view key : {std::string_view("a=rtpmap:"), std::string_view("a=fmtp:")}) {
      if (!line.starts_with(key)) continue;
      std::string_view rest = line.substr(key.size());
      std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      auto pt = number(rest.substr(0, space));
      if (!pt) continue;
      std::string_view value = rest.substr(space + 1);
      if (key == "a=rtpmap:") {
        // An rtpmap without an encoding name maps no codec.
        std::string_view name = value.substr(0, value.find('/'));
        if (!name.empty()) out.back().rtpmap[*pt] = std::string(name);
      } else {
        out.back().fmtp[*pt] = std::string(value);
      }
    }
  }
  if (!sawVersion) return std::nullopt;
  return out;
}

}  // namespace

std::optional<AnsweredCodec> answeredCodec(std::string_view sdp) {
  auto parsed = sections(sdp);
  if (!parsed) return std::nullopt;
  for (const auto& s : *parsed) {
    if (s.media != "video") continue;
    for (const auto& format : s.formats) {
      bool decimal = !format.empty() && format.find_first_not_of("0123456789") == std::string::npos;
      auto pt = decimal ? number(format) : std::nullopt;
      if (!pt) continue;
      auto name = s.rtpmap.find(*pt);
      if (name == s.rtpmap.end() || auxiliary(name->second)) continue;
      AnsweredCodec out;
      out.Codec.Name = name->second;
      out.PayloadType = *pt;
      if (auto f = s.fmtp.find(*pt); f != s.fmtp.end()) {
        std::string_view rest = f->second;
        while (!rest.empty()) {
          std::size_t semi = rest.find(';');
          std::string piece(base::TrimSpace(rest.substr(0, semi)));
          rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
          std::size_t eq = piece.find('=');
          if (eq == std::string::npos) continue;
          out.Codec.Parameters[piece.substr(0, eq)] = piece.substr(eq + 1);
        }
      }
      return out;
    }
  }
  return std::nullopt;
}

std::uint64_t answeredMaxMessageSize(std::string_view sdp) {
  constexpr std::uint64_t kUnsaid = 65536;
  auto parsed = sections(sdp);
  if (!parsed) return kUnsaid;
  for (const auto& s : *parsed) {
    if (s.media != "application" || !s.maxMessageSize) continue;
    const std::string& text = *s.maxMessageSize;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return kUnsaid;
    return v;
  }
  return kUnsaid;
}

nlohmann::json hostCapabilities(const encode::EncoderFactory& encoders, int displayWidth,
                                int displayHeight) {
  nlohmann::json codecs = nlohmann::json::array();
  std::vector<std::string> mimes;
  for (const auto& c : encoders.Codecs()) {
    nlohmann::json parameters = nlohmann::json::object();
    for (const auto& [k, v] : c.Parameters) parameters[k] = v;
    std::string mime = "video/" + base::ToLower(c.Name);
    codecs.push_back({{"mimeType", mime}, {"parameters", parameters}});
    mimes.push_back(mime);
  }
  nlohmann::json listed = nlohmann::json::array();
  for (const char* m : {"video/av1", "video/h264", "video/vp8", "video/vp9"}) {
    if (std::find(mimes.begin(), mimes.end(), m) != mimes.end()) listed.push_back(m);
  }
  return {{"encoderCodecs", codecs},
          {"encoderMimeTypes", listed},
          {"display", {{"width", displayWidth}, {"height", displayHeight}}},
          {"maxCapture", {{"width", 3840}, {"height", 2400}}},
          {"softwareEncodeMaxPixels", encoders.SoftwareMaxPixels()}};
}

namespace {
const auto processStart = std::chrono::steady_clock::now();
}  // namespace

double uptime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count();
}

bool debugMedia() {
  static const bool on = [] {
    const char* v = std::getenv("TOVRIN_DEBUG_MEDIA");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

}  // namespace tovrin::session
