#include "session/rtcp.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovrin::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One RTCP packet of version 2 with the format (or count), type and words after the header.
Bytes packet(std::uint8_t format, std::uint8_t type, int words) {
  Bytes p(4 + 4 * static_cast<std::size_t>(words), 0x11);
  p[0] = static_cast<std::uint8_t>(0x80 | format);
  p[1] = type;
  p[2] = 0;
  p[3] = static_cast<std::uint8_t>(words);
  return p;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(KeyFrameRequestTest, FindsPictureLossAndFullIntraAnywhereInACompoundPacket) {
  const Bytes receiverReport = packet(1, 201, 7), pli = packet(1, 206, 2), fir = packet(4, 206, 4),
              nack = packet(1, 205, 3), remb = packet(15, 206, 4);
  struct Case {
    const char* name;
    Bytes rtcp;
    std::string_view want;
  } cases[] = {
      {"a PLI alone", pli, "PLI"},
      {"a FIR after a receiver report", join({receiverReport, fir}), "FIR"},
      {"a PLI after a NACK and a REMB", join({receiverReport, nack, remb, pli}), "PLI"},
      {"feedback that asks for no picture", join({receiverReport, nack, remb}), ""},
      {"a PLI whose length runs past the end", Bytes(pli.begin(), pli.end() - 1), ""},
      {"a PLI after a packet of another version", join({Bytes{0x41, 201, 0, 0}, pli}), ""},
      {"nothing", Bytes{}, ""},
      {"a header cut short", Bytes{0x81, 206}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyFrameRequest(c.rtcp), c.want);
  }
}

}  // namespace
}  // namespace tovrin::session
