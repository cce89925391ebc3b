/* Loads kestrum.dll at run time, as a host does: prints what another process
 * left under a name, stores a text of its own there and holds it until
 * Enter is pressed. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN64
#define EXPORT(function) #function
#else /* 32-bit: stdcall, named with the bytes of their arguments */
#define EXPORT(function) "_" #function "@16"
#endif

typedef int (__stdcall *mmfwrite_fn)(const char*, const char*, int, int);
typedef int (__stdcall *mmfread_fn)(char*, const char*, int, int);
typedef int (__stdcall *mmfdecon_fn)(int, int, int, int);

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "greeting";
    int size = 4096; /* the size the region is made with, here and by the others */
    int capacity = ((size + 8 + 4095) / 4096) * 4096 - 8; /* the most a read copies */
    char* buffer = malloc(capacity);
    HMODULE dll = LoadLibraryA("kestrum.dll");
    if (buffer == NULL || dll == NULL) return 1;
    mmfwrite_fn mmfwrite = (mmfwrite_fn)GetProcAddress(dll, EXPORT(mmfwrite));
    mmfread_fn mmfread = (mmfread_fn)GetProcAddress(dll, EXPORT(mmfread));
    mmfdecon_fn mmfdecon = (mmfdecon_fn)GetProcAddress(dll, EXPORT(mmfdecon));

    if (mmfread(buffer, name, 0, 0) == 0) printf("found: %s\n", buffer);
    if (mmfwrite("hello", name, size, 0) != 0 || mmfread(buffer, name, 0, 0) != 0) return 1;
    printf("holding: %s\n", buffer);
    fflush(stdout);
    getchar();
    mmfdecon(0, 0, 0, 0);
    free(buffer);
    return 0;
}
