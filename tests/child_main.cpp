#include "host.h"

// The child role alone, without the tests: what the 64-bit tests start from
// the 32-bit build to talk to a process of the other bitness.
int main() { return run_child(); }
