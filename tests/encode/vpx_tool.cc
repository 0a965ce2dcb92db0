// Runs the libvpx search of a fresh process, for the tests of the search: the search
// runs once per process, so each case needs its own.
//   vpx_tool DIR probe   prints "available" or the reason
//   vpx_tool DIR record  opens, encodes and changes rates, then prints what the
//                        library in DIR recorded (the recording stand-in only)
// DIR "-" leaves the search to the loader's path.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encode/vpx_wrapper.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string dir = argv[1];
  if (dir != "-") vpxw_set_library_dir(dir.c_str());
  vpxw_probe_result probe{};
  vpxw_probe(&probe);
  if (std::strcmp(argv[2], "probe") == 0) {
    std::printf("%s\n", probe.available ? "available" : probe.reason);
    return 0;
  }
  char err[VPXW_ERROR_SIZE];
  std::vector<uint8_t> pixels(1280 * 4 * 720, 128);
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  int32_t key = 0;
  if (vpxw_encoder* enc = vpxw_open(1, 1280, 720, 1499, 45, err)) {
    vpxw_encode(enc, pixels.data(), 1280 * 4, 0, &data, &len, &key, err);
    vpxw_encode(enc, pixels.data(), 1280 * 4, 1, &data, &len, &key, err);
    vpxw_set_rates(enc, 1500, 7, err);
    vpxw_encode(enc, pixels.data(), 1280 * 4, 0, &data, &len, &key, err);
    vpxw_close(enc);
  } else {
    std::printf("open failed: %s\n", err);
  }
  void* fake = dlopen((dir + "/libvpx.so.12").c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto report =
      fake ? reinterpret_cast<const char* (*)()>(dlsym(fake, "fake_vpx_report")) : nullptr;
  if (report != nullptr) std::fputs(report(), stdout);
  return 0;
}
