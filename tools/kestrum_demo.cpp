// The library's main job from the command line:
//   kestrum_demo write NAME TEXT   stores TEXT under NAME and holds it until
//                                  its standard input ends
//   kestrum_demo read NAME         prints the text stored under NAME
#include <cstdio>
#include <cstring>
#include <vector>

#include "exchange.h"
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

// The region may have been made by anyone, at any size, so the text is read
// with a bound, into a buffer that grows until the text fits: mmfread would
// trust the buffer to be large enough.
int read_and_print(const char* name) {
    kestrum::Name key = kestrum::name_of(name, std::strlen(name));
    std::vector<char> buffer(region_size);
    kestrum::Read read;
    while ((read = kestrum::read_text(key, buffer.data(), buffer.size())) == kestrum::Read::too_small) {
        buffer.resize(buffer.size() * 2);
    }
    if (read != kestrum::Read::done) {
        std::fprintf(stderr, "no text can be read under %s\n", name);
        return 1;
    }
    std::printf("%s\n", buffer.data());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) return write_and_hold(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read_and_print(argv[2]);
    return usage();
}
