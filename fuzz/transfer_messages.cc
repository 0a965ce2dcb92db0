// The file channel is remote input: any sequence of file messages and binary frames must
// leave no unfinished file behind once the controller closes, write nothing outside the
// transfer folder, and never crash.
//
// An input is a list of records: a kind byte (even: a JSON message, odd: a binary frame),
// a 16-bit big-endian length and that many bytes. "DOWNLOAD" in a message stands for the
// id of the download offered at the start.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "transfer/transfer.h"

namespace {

using json = nlohmann::json;
using tovrin::transfer::Controller;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

struct World {
  std::string root, folder, source;
  World() {
    char tmpl[] = "/tmp/fuzz-transfer-XXXXXX";
    root = ::mkdtemp(tmpl);
    folder = root + "/Downloads/Tovrin Transfers";
    source = root + "/source.bin";
    FILE* f = std::fopen(source.c_str(), "wb");
    std::string content(200000, 'x');
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::string downloadID;
  Controller::Options o;
  o.Directory = world.folder;
  o.DisplayDirectory = "~/Downloads/Tovrin Transfers";
  o.SendJSON = [&](const json& m) {
    check(m.is_object() && m.contains("type"));
    if (m["type"] == "file-offer") downloadID = m["id"];
    return true;
  };
  o.SendBinary = [](std::string frame) {
    check(tovrin::transfer::DecodeBinaryChunk(frame).has_value());
    return true;
  };
  {
    Controller controller(std::move(o));
    controller.SetBinaryEnabled(size > 0 && (data[0] & 1));
    controller.SendFileToBrowser(world.source);
    std::size_t at = size > 0 ? 1 : 0;
    while (at + 3 <= size) {
      std::uint8_t kind = data[at];
      std::size_t length = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
      at += 3;
      length = std::min(length, size - at);
      std::string bytes(reinterpret_cast<const char*>(data + at), length);
      at += length;
      if (kind & 1) {
        controller.HandleBinary(bytes);
        continue;
      }
      for (std::size_t p; (p = bytes.find("DOWNLOAD")) != std::string::npos;) {
        bytes.replace(p, 8, downloadID);
      }
      json message = json::parse(bytes, nullptr, false);
      if (!message.is_discarded()) controller.Handle(message);
    }
    controller.Close();
  }
  // Nothing unfinished stays, and nothing was written beside the folder. An unfinished file
  // is "." + a transfer id + ".part"; a received file may itself be named "x.part".
  for (const auto& n : names(world.folder)) {
    check(!(n.size() == 42 && n.front() == '.' && n.ends_with(".part")));
    ::unlink((world.folder + "/" + n).c_str());
  }
  auto top = names(world.root + "/Downloads");
  check(top.empty() || (top.size() == 1 && top[0] == "Tovrin Transfers"));
  return 0;
}
