// Probes the GPU encoder in a process of its own (the driver loads once per process) over
// the stand-in driver in the folder given ("-" for the loader's own search), and prints
// what the probe or the encoder factory found.
#include <cstdio>
#include <cstring>

#include "encode/encode.h"
#include "encode/nvenc_wrapper.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nvenc_tool DIR probe|factory\n");
    return 2;
  }
  if (std::strcmp(argv[1], "-") != 0) nvenc_set_library_dir(argv[1]);
  if (std::strcmp(argv[2], "probe") == 0) {
    nvenc_probe_result r;
    nvenc_probe(&r);
    if (r.available) {
      std::printf("available full_chroma=%d max=%dx%d level=%d\n", r.full_chroma, r.max_width,
                  r.max_height, r.max_level);
    } else {
      std::printf("%s\n", r.reason);
    }
    return 0;
  }
  auto factory = tovrin::encode::NewEncoderFactory();
  std::printf("%s", factory->Version().c_str());
  for (const auto& codec : factory->Codecs()) {
    std::printf(" %s", codec.Name.c_str());
    auto id = codec.Parameters.find("profile-level-id");
    if (id != codec.Parameters.end()) std::printf("/%s", id->second.c_str());
  }
  std::printf("\n");
  return 0;
}
