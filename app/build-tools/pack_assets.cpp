// pack-assets <build folder> <generated source>
//
// Packs the front end's build folder into the C++ source that compiles the
// page into the program (see pack.hpp). Fails, and writes nothing, when the
// folder is not exactly one build's output.
#include <cstdio>
#include <string>

#include "pack.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: pack-assets <front-end build folder> <generated .cpp>\n", stderr);
    return 2;
  }
  if (auto packed = asset_pack::pack_dist(argv[1], argv[2]); !packed) {
    std::fprintf(stderr, "pack-assets: %s\n", packed.error().c_str());
    return 1;
  }
  return 0;
}
