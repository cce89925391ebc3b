#include <gtest/gtest.h>

#include <cstring>

#include "host.h"

// The test program doubles as the helper process that the tests start:
// "--child" runs the child role instead of the tests.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return run_child();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
