// The library's main job from the command line:
//   kestrum_demo write NAME TEXT   stores TEXT under NAME and holds it until
//                                  its standard input ends
//   kestrum_demo read NAME         prints the text stored under NAME
#include <cstdio>
#include <cstring>

#include "kestrum.h"

namespace {

constexpr int region_size = 4096;

int usage() {
    std::fprintf(stderr, "usage: kestrum_demo write NAME TEXT | kestrum_demo read NAME\n");
    return 2;
}

int write_and_hold(const char* name, const char* text) {
    int result = mmfwrite(text, name, region_size, 0);
    if (result != 0) {
        std::fprintf(stderr, "mmfwrite failed: %d\n", result);
        return 1;
    }
    std::printf("holding \"%s\" under %s until input ends\n", text, name);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return mmfdecon(0, 0, 0, 0);
}

int read_and_print(const char* name) {
    static char buffer[region_size];
    int result = mmfread(buffer, name, 0, 0);
    if (result != 0) {
        std::fprintf(stderr, "mmfread failed: %d\n", result);
        return 1;
    }
    std::printf("%s\n", buffer);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) return write_and_hold(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read_and_print(argv[2]);
    return usage();
}
