// The search for libvpx, each case in a fresh process over a folder of stand-ins.
#include <dlfcn.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vpx/vp8cx.h>

#include <algorithm>
#include <utility>

#include "rig/process.h"

namespace tovrin::encode {
namespace {

// Where the loader finds the real libvpx.so.7.
std::string realLibvpx() {
  void* handle = dlopen("libvpx.so.7", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return "";
  Dl_info info{};
  dladdr(dlsym(handle, "vpx_codec_version"), &info);
  return info.dli_fname ? info.dli_fname : "";
}

// A folder holding stand-ins under the names the search tries.
std::unique_ptr<rig::TempDir> folderWith(
    const std::vector<std::pair<std::string, std::string>>& files) {
  auto dir = std::make_unique<rig::TempDir>();
  for (const auto& [fake, name] : files) {
    std::string target = fake == "real" ? realLibvpx() : FAKE_VPX_DIR "/libfake_" + fake + ".so";
    EXPECT_EQ(symlink(target.c_str(), (*dir / name).c_str()), 0) << target;
  }
  return dir;
}

std::string runTool(const std::string& dir, const std::string& mode, rig::EnvChanges env = {}) {
  auto r = rig::RunProcess({VPX_TOOL, dir, mode}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(LibrarySearch, ReportsWhyNoLibraryServes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string result;
  } cases[] = {
      {{}, "libvpx not found (libvpx.so.7 to .12)"},
      {{{"v118", "libvpx.so.12"}}, "libvpx.so.12 is libvpx v1.18.0; supported: 1.11 to 1.17"},
      {{{"v110", "libvpx.so.12"}}, "libvpx.so.12 is libvpx v1.10.0; supported: 1.11 to 1.17"},
      {{{"missing", "libvpx.so.11"}}, "libvpx.so.11 is missing vpx_codec_error_detail"},
      {{{"noabi", "libvpx.so.9"}}, "libvpx.so.9 (libvpx v1.13.0): unknown encoder ABI"},
      {{{"initfail", "libvpx.so.8"}}, "libvpx.so.8: test encoder failed (error 1)"},
      {{{"nodefault", "libvpx.so.7"}}, "libvpx.so.7: vpx_codec_enc_config_default failed"},
      // The last failing candidate's message stands.
      {{{"v118", "libvpx.so.12"}, {"missing", "libvpx.so.11"}},
       "libvpx.so.11 is missing vpx_codec_error_detail"},
      // A failing candidate does not hide a good one further down.
      {{{"v118", "libvpx.so.12"}, {"real", "libvpx.so.7"}}, "available"},
      {{{"real", "libvpx.so.7"}}, "available"},
  };
  for (const Case& c : cases) {
    auto dir = folderWith(c.files);
    EXPECT_EQ(runTool(dir->path(), "probe"), c.result + "\n");
  }
}

TEST(LibrarySearch, UsesTheLoaderPath) {
  // A 1.18 library first on LD_LIBRARY_PATH is passed over for the system's libvpx.so.7.
  auto dir = folderWith({{"v118", "libvpx.so.12"}});
  EXPECT_EQ(runTool("-", "probe", {"LD_LIBRARY_PATH=" + dir->path()}), "available\n");
  auto only = folderWith({{"missing", "libvpx.so.12"}, {"v118", "libvpx.so.7"}});
  EXPECT_EQ(runTool("-", "probe", {"LD_LIBRARY_PATH=" + only->path()}),
            "libvpx.so.7 is libvpx v1.18.0; supported: 1.11 to 1.17\n");
}

int onlineThreads() { return static_cast<int>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 8L)); }

TEST(LibraryUse, ConfiguresAndDrivesTheEncoderAsDesigned) {
  auto dir = folderWith({{"recorder", "libvpx.so.12"}});
  int threads = onlineThreads();
  int tiles = threads >= 4 ? 2 : threads >= 2 ? 1 : 0;  // 1280 wide
  std::string want =
      // the search: the ABI versions in their order, then the test encoder is dropped
      "init abi=34\ninit abi=25\ninit abi=30\ninit abi=36\ninit abi=37\ninit abi=39\n"
      "config vp8 w=64 h=64 threads=0 profile=0 timebase=1/30 error_resilient=0 pass=0 lag=0 "
      "drop=0 resize=0 end_usage=0 target=256 minq=0 maxq=0 under=0 over=0 buf=0/0/0 "
      "kf_mode=0 kf_dist=0-0\n"
      "destroy\n"
      // VP9 at 1280x720, 1499 bit/s, 45 frames/s
      "init abi=39\n" +
      fmt::format(
          "config vp9 w=1280 h=720 threads={} profile=0 timebase=1/90000 error_resilient=0 "
          "pass=0 lag=0 drop=0 resize=0 end_usage=1 target=1 minq=2 maxq=63 under=50 over=50 "
          "buf=1000/500/600 kf_mode=0 kf_dist=0-2147483647\n",
          threads) +
      fmt::format("control {}=8\n", int(VP8E_SET_CPUUSED)) +
      fmt::format("control {}=1\n", int(VP9E_SET_TUNE_CONTENT)) +
      fmt::format("control {}=1\n", int(VP9E_SET_ROW_MT)) +
      fmt::format("control {}={}\n", int(VP9E_SET_TILE_COLUMNS), tiles) +
      fmt::format("control {}=3\n", int(VP9E_SET_AQ_MODE)) +
      fmt::format("control {}=0\n", int(VP9E_SET_NOISE_SENSITIVITY)) +
      fmt::format("control {}=1\n", int(VP9E_SET_COLOR_SPACE)) +
      fmt::format("control {}=0\n", int(VP9E_SET_COLOR_RANGE)) +
      fmt::format("control {}=300\n", int(VP8E_SET_MAX_INTRA_BITRATE_PCT)) +
      // two frames, the second a requested key frame, then 1500 bit/s at 7 frames/s
      "encode 1280x720 pts=0 duration=2000 flags=0 deadline=1\n"
      "encode 1280x720 pts=2000 duration=2000 flags=1 deadline=1\n"
      "config_set target=2\n"
      "encode 1280x720 pts=4000 duration=12857 flags=0 deadline=1\n"
      "destroy\n";
  EXPECT_EQ(runTool(dir->path(), "record"), want);
}

TEST(LibraryUse, FailedControlEndsTheOpen) {
  auto dir = folderWith({{"badcontrol", "libvpx.so.12"}});
  std::string out = runTool(dir->path(), "record");
  EXPECT_THAT(
      out, testing::StartsWith("open failed: vpx_codec_control: Invalid parameter: fake detail\n"));
  EXPECT_THAT(out,
              testing::EndsWith(fmt::format("control {}=3\ndestroy\n", int(VP9E_SET_AQ_MODE))));
}

TEST(Program, DoesNotLinkLibvpx) {
  int checked = 0;
  for (const char* name : {"tovrin", "tovrin-staging", "tovrin-local"}) {
    std::string path = rig::ProgramDir() + "/" + name;
    if (access(path.c_str(), X_OK) != 0) continue;
    auto r = rig::RunProcess({"readelf", "-d", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("(NEEDED)")) << name;
    EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("libvpx"))) << name;
    checked++;
  }
  EXPECT_GT(checked, 0) << "no program built in " << rig::ProgramDir();
}

}  // namespace
}  // namespace tovrin::encode
