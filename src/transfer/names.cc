// Transfer ids, the binary chunk frame and the names received files are stored under.
#include <sys/random.h>

#include <array>
#include <cstring>

#include "base/text.h"
#include "transfer/transfer.h"

namespace tovrin::transfer {
namespace {

constexpr char kMagic[] = "MAF1";
constexpr std::size_t kHeader = 24;
constexpr std::size_t kLongestName = 180;  // characters
constexpr std::size_t kLongestNameBytes = 240;
constexpr std::size_t kLongestExtension = 20;  // bytes, the dot included

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::optional<std::array<std::uint8_t, 16>> idBytes(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (hyphenAt(i)) {
      if (id[i] != '-') return std::nullopt;
      continue;
    }
    int high = hexValue(id[i]), low = hexValue(id[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(high << 4 | low);
    ++i;
  }
  return out;
}

std::string idText(const std::uint8_t* bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Bytes of the longest prefix of s, cut at a character boundary, that fits in limit.
std::size_t fittingPrefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

bool ValidID(std::string_view id) { return idBytes(id).has_value(); }

std::string NewID() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return idText(b.data());
}

std::optional<std::string> EncodeBinaryChunk(std::string_view id, std::uint64_t index,
                                             std::string_view payload) {
  auto bytes = idBytes(id);
  if (!bytes || index > 0xffffffffu || payload.size() > kLargestBinaryChunk) return std::nullopt;
  std::string frame(kMagic, 4);
  frame.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>(index >> shift & 0xff);
  frame.append(payload);
  return frame;
}

std::optional<BinaryChunk> DecodeBinaryChunk(std::string_view frame) {
  if (frame.size() < kHeader || frame.substr(0, 4) != kMagic ||
      frame.size() - kHeader > kLargestBinaryChunk) {
    return std::nullopt;
  }
  const auto* b = reinterpret_cast<const std::uint8_t*>(frame.data());
  BinaryChunk out;
  out.ID = idText(b + 4);
  out.Index = static_cast<std::uint32_t>(b[20]) << 24 | static_cast<std::uint32_t>(b[21]) << 16 |
              static_cast<std::uint32_t>(b[22]) << 8 | b[23];
  out.Payload = std::string(frame.substr(kHeader));
  return out;
}

std::optional<std::string> SafeFilename(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string s;
  for (char c : name) {
    if (c == '\\') {
      s += '-';
    } else if (c != '\0') {
      s += c;
    }
  }
  s = std::string(base::TrimSpace(s));
  if (s.empty() || s == "." || s == "..") return std::nullopt;
  s = base::FirstCodePoints(s, kLongestName);
  if (s.size() <= kLongestNameBytes) return s;
  std::string extension;
  if (auto dot = s.rfind('.'); dot != std::string::npos && s.size() - dot <= kLongestExtension) {
    extension = s.substr(dot);
  }
  std::string_view stem(s.data(), s.size() - extension.size());
  return std::string(stem.substr(0, fittingPrefix(stem, kLongestNameBytes - extension.size()))) +
         extension;
}

}  // namespace tovrin::transfer
