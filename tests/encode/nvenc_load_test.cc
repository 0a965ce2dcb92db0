// Loading the NVIDIA driver, each case in a fresh process over a folder of stand-in
// driver libraries: every step of the load says in its own words why the GPU is not used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "rig/process.h"

namespace tovrin::encode {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::string runTool(const std::string& dir, const std::string& mode, rig::EnvChanges env = {}) {
  auto r = rig::RunProcess({NVENC_TOOL, dir, mode}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string folder(const char* name) { return std::string(STANDIN_DIR "/") + name; }

TEST(DriverLoad, EachFailingStepGivesItsMessage) {
  rig::TempDir empty;
  struct Case {
    std::string dir;
    rig::EnvChanges env;
    std::string reason;  // the whole line, or its start when prefix
    bool prefix = false;
  } cases[] = {
      {empty.path(), {}, "NVIDIA driver not found: " + empty.path() + "/libcuda.so.1", true},
      {folder("cudaonly"), {}, "NVENC library not found: " + folder("cudaonly"), true},
      {folder("nosymbol"), {}, "driver library is missing symbol cuCtxPopCurrent_v2"},
      {folder("noentry"), {}, "libnvidia-encode.so.1 is missing NvEncodeAPI entry points"},
      // The API version of the headers the agent is built with is 11.1.
      {folder("full"),
       {"FAKE_NVENC_MAX_VERSION=0xb0"},
       "NVIDIA driver supports NVENC API 11.0, need 11.1 (driver 470 or newer)"},
      {folder("full"),
       {"FAKE_NVENC_MAX_VERSION=0x92"},
       "NVIDIA driver supports NVENC API 9.2, need 11.1 (driver 470 or newer)"},
      {folder("full"),
       {"FAKE_NVENC_FAIL=NvEncodeAPICreateInstance:15"},
       "NvEncodeAPICreateInstance: NV_ENC_ERR_INVALID_VERSION (15)"},
      {folder("full"), {"FAKE_CUDA_FAIL=cuInit"}, "cuInit failed (CUresult 100)"},
      {folder("full"), {"FAKE_CUDA_DEVICES=0"}, "no CUDA device"},
      {folder("full"), {"FAKE_CUDA_FAIL=cuDeviceGetCount"}, "no CUDA device"},
      {folder("full"), {"FAKE_CUDA_FAIL=cuDeviceGet"}, "cuDeviceGet failed (CUresult 101)"},
      {folder("full"),
       {"FAKE_CUDA_FAIL=cuDevicePrimaryCtxRetain"},
       "cuDevicePrimaryCtxRetain failed (CUresult 2)"},
      // Without a session there are no last words of the driver's to add.
      {folder("full"),
       {"FAKE_NVENC_FAIL=nvEncOpenEncodeSessionEx:2"},
       "nvEncOpenEncodeSessionEx: NV_ENC_ERR_UNSUPPORTED_DEVICE (2)"},
      {folder("full"),
       {"FAKE_NVENC_FAIL=nvEncGetEncodeGUIDs:20"},
       "nvEncGetEncodeGUIDs: NV_ENC_ERR_GENERIC (20): stand-in told nvEncGetEncodeGUIDs to fail"},
      {folder("full"),
       {"FAKE_NVENC_FAIL=nvEncGetEncodeProfileGUIDs:27"},
       "nvEncGetEncodeProfileGUIDs: NV_ENC_ERR_UNKNOWN (27): stand-in told "
       "nvEncGetEncodeProfileGUIDs to fail"},
      {folder("full"),
       {"FAKE_NVENC_FAIL=nvEncGetEncodeProfileGUIDs:26"},
       "nvEncGetEncodeProfileGUIDs: NV_ENC_ERR_NEED_MORE_OUTPUT (26): stand-in told "
       "nvEncGetEncodeProfileGUIDs to fail"},
      {folder("full"),
       {"FAKE_NVENC_FAIL=nvEncGetInputFormats"},
       "GPU H.264 encoder does not accept ARGB input"},
      {folder("full"), {}, "available full_chroma=1 max=4096x4096 level=51"},
  };
  for (const Case& c : cases) {
    std::string out = runTool(c.dir, "probe", c.env);
    if (c.prefix) {
      EXPECT_THAT(out, StartsWith(c.reason)) << c.dir;
    } else {
      EXPECT_EQ(out, c.reason + "\n") << c.dir;
    }
  }
}

TEST(DriverLoad, FindsTheDriverOnTheLoaderPath) {
  EXPECT_EQ(runTool("-", "probe", {"LD_LIBRARY_PATH=" + folder("full")}),
            "available full_chroma=1 max=4096x4096 level=51\n");
}

TEST(DriverLoad, MessageIsCutAt511Characters) {
  // The loader's message names the path; a long folder name makes it longer than the room.
  rig::TempDir root;
  std::string dir = root.path();
  for (int i = 0; i < 4; ++i) {
    dir += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  std::string out = runTool(dir, "probe");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.size() - 1, 511u);
  EXPECT_THAT(out, StartsWith("NVIDIA driver not found: " + root.path()));
}

TEST(DriverLoad, FactoryFollowsTheProbe) {
  // No driver: VP9 and VP8 in software, with the probe's reason in the log line.
  rig::TempDir empty;
  auto r = rig::RunProcess({NVENC_TOOL, empty.path(), "factory"}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "libvpx VP9 VP8\n");
  EXPECT_THAT(r.err, HasSubstr("no NVIDIA encoder (NVIDIA driver not found: " + empty.path() +
                               "/libcuda.so.1"));
  EXPECT_THAT(r.err, HasSubstr("software video available"));

  // A working driver: the H.264 variants, 4:4:4 first, at the GPU's highest level (5.1).
  r = rig::RunProcess({NVENC_TOOL, folder("full"), "factory"}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "NVIDIA NVENC H264/f4001f H264/640c33 H264/42e033\n");
  EXPECT_THAT(r.err, Not(HasSubstr("no NVIDIA encoder")));

  // Asked for software, the agent takes libvpx even with the GPU there.
  r = rig::RunProcess({NVENC_TOOL, folder("full"), "factory"}, {"TOVRIN_VIDEO=software"});
  EXPECT_EQ(r.out, "libvpx VP9 VP8\n");
  EXPECT_THAT(r.err, HasSubstr("no NVIDIA encoder (TOVRIN_VIDEO=software)"));
}

}  // namespace
}  // namespace tovrin::encode
