/*
 * kestrum: hand short texts between processes on one machine, by name.
 *
 * A text lives in a named shared-memory region. The first successful
 * mmfwrite of a name in a process creates the region (or joins the one
 * another process already holds) and keeps it open until mmfdecon or the end
 * of the process; any process can copy the current text out with mmfread.
 *
 * Texts and names are zero-terminated 8-bit strings, never converted between
 * character sets; names are compared byte for byte, so letter case matters.
 * Results: 0 is success, a negative value a failure. The library keeps no
 * error code of its own and never prints or logs.
 *
 * A region's capacity is fixed when it is created: the creator's size rounded
 * up to whole memory pages (4096 bytes on x86), which is the size of the view
 * the operating system maps for it. A text fits when its length plus the
 * terminating zero is at most that capacity.
 *
 * Calls are not synchronised: a host that calls from several threads
 * serialises the calls itself.
 */
#ifndef KESTRUM_H
#define KESTRUM_H

#if defined(_WIN32) && !defined(_WIN64)
#define KESTRUM_CALL __stdcall
#else
#define KESTRUM_CALL
#endif

/* The DLL's exports are named by its .def file; elsewhere only these three
 * functions are visible outside the library. */
#if defined(_WIN32) || !defined(__GNUC__)
#define KESTRUM_API
#else
#define KESTRUM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Stores `text` under `name`. On the first write of a name in this process
 * the region is created with `size` bytes (or the existing region of that
 * name is joined at its own size) and registered; later writes of the name
 * overwrite the text in the same region and ignore `size`. `reserved` is
 * never read.
 *
 *  0  stored
 * -1  refused: null or empty text, null or empty name, name over 255 bytes,
 *     negative size, 256 names already registered (this refuses every write,
 *     also of a registered name, until mmfdecon), or the registered region
 *     cannot be mapped
 * -2  the region cannot be created or opened (a new region of size 0, for one)
 * -3  the region just created or opened cannot be mapped
 * -4  the text with its terminating zero does not fit in the region; the
 *     region keeps its previous text and nothing is registered
 */
KESTRUM_API int KESTRUM_CALL mmfwrite(const char* text, const char* name, int size, int reserved);

/*
 * Copies the text of the region `name` with its terminating zero into
 * `buffer`, which must be large enough for it. Any region of that name on the
 * machine is read, whichever process holds it. The two reserved arguments are
 * never read.
 *
 *  0  copied
 * -1  null buffer or name; no region of that name exists; it cannot be mapped;
 *     it holds no terminating zero; or its handle cannot be closed. In every
 *     case but the last the buffer is left untouched.
 */
KESTRUM_API int KESTRUM_CALL mmfread(char* buffer, const char* name, int reserved1, int reserved2);

/*
 * Gives up every region this process registered with mmfwrite. A region that
 * no other process holds vanishes with its text. The reserved arguments are
 * never read.
 *
 *  0  always
 */
KESTRUM_API int KESTRUM_CALL mmfdecon(int reserved1, int reserved2, int reserved3, int reserved4);

#ifdef __cplusplus
}
#endif

#endif
