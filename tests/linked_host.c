/* A C host that links against the import library at build time instead of
 * loading the DLL itself. Exits 0 when every call behaves. */
#include <stdio.h>
#include <string.h>

#include "kestrum.h"

int main(void) {
    char buffer[32] = "";
    int failures = 0;
    failures += mmfwrite("linked at build time", "kestrum-linked-host", 4096, 0) != 0;
    failures += mmfread(buffer, "kestrum-linked-host", 0, 0) != 0;
    failures += strcmp(buffer, "linked at build time") != 0;
    failures += mmfdecon(0, 0, 0, 0) != 0;
    failures += mmfread(buffer, "kestrum-linked-host", 0, 0) != -1;
    printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
