/* Linked against the library (kestrum.h, -lkestrum): prints what another
 * process left under a name, stores a text of its own there and holds it
 * until Enter is pressed. */
#include <kestrum.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "greeting";
    int size = 4096; /* the size the region is made with, here and by the others */
    int capacity = ((size + 8 + 4095) / 4096) * 4096 - 8; /* the most a read copies */
    char* buffer = malloc(capacity);
    if (buffer == NULL) return 1;

    if (mmfread(buffer, name, 0, 0) == 0) printf("found: %s\n", buffer);
    if (mmfwrite("hello", name, size, 0) != 0 || mmfread(buffer, name, 0, 0) != 0) return 1;
    printf("holding: %s\n", buffer);
    fflush(stdout);
    getchar();
    mmfdecon(0, 0, 0, 0);
    free(buffer);
    return 0;
}
