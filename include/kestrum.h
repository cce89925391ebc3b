/*
 * kestrum: hand short texts between processes on one machine, by name.
 *
 * A text lives in a named shared-memory region. The first successful
 * mmfwrite of a name in a process creates the region (or joins the one
 * another process already holds) and keeps it open until mmfdecon or the end
 * of the process; any process can copy the current text out with mmfread.
 *
 * Texts and names are zero-terminated 8-bit strings. Texts are never
 * converted between character sets. On Linux names are compared byte for
 * byte, so letter case matters. On Windows a name is what the system makes of
 * it, as for any named object: its bytes become characters through the
 * process's ANSI code page, a backslash separates parts of a path, "Local\"
 * names the session's own namespace (so "Local\x" and "x" are one region)
 * and "Global\" the one all sessions share; a name that the system cannot
 * create (say "a\b") gives -2. Names that reach one region share its turn.
 * Results: 0 is success, a negative value a failure. The library keeps no
 * error code of its own and never prints or logs.
 *
 * A region's capacity is fixed when it is created: the creator's size plus 8
 * bytes, rounded up to whole memory pages (4096 bytes on x86), less those 8
 * bytes; a text fits when its length plus the terminating zero is at most
 * that. A region created with size S therefore always holds a text of S - 1
 * bytes. On Windows the 8 bytes are the library's own, at the region's end,
 * and the text sits at the region's first byte, followed by its zero, so
 * programs that share a region with plain copies read and write it as
 * before.
 *
 * Any number of threads and processes may call the three functions at once,
 * on the same or different names. Every text that mmfread returns is one
 * whole text that one mmfwrite stored. Writers of a region take turns; a call
 * waits for another process's write while it makes progress, and for 100 ms
 * without. A thread cancelled (pthread_cancel) while it is in one of them is
 * cancelled at its next cancellation point after the call returns. The
 * functions are not async-signal-safe: one called from a signal handler that
 * interrupted a call of the same thread returns -1 at once and does nothing.
 * Leaving a call by longjmp is not supported.
 */
#ifndef KESTRUM_H
#define KESTRUM_H

/* The version of the library this header belongs to. A new major version is
 * a new SONAME (libkestrum.so.N) and may change the functions' contract. */
#define KESTRUM_VERSION_MAJOR 1
#define KESTRUM_VERSION_MINOR 0
#define KESTRUM_VERSION_PATCH 0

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
 * overwrite the text in the same region, and their `size` is not used beyond
 * the check that it is not negative. `reserved` is never read.
 *
 *  0  stored
 * -1  refused: null or empty text, null or empty name, name over 255 bytes,
 *     negative size, 256 names already registered (this refuses every write,
 *     also of a registered name, until mmfdecon), or the registered region
 *     cannot be reached
 * -2  the region cannot be created or opened (a size of 0, for one, also for
 *     a region that exists)
 * -3  the region just created or opened cannot be mapped
 * -4  the text with its terminating zero does not fit in the region; the
 *     region keeps its previous text and nothing is registered
 * -5  another process's write of the region made no progress for 100 ms (that
 *     process is stopped, say); the region keeps its previous text and
 *     nothing is registered
 */
KESTRUM_API int KESTRUM_CALL mmfwrite(const char* text, const char* name, int size, int reserved);

/*
 * Copies the text of the region `name`, up to its first zero, and that zero
 * into `buffer`, which must be large enough for them. Any region of that name on the
 * machine is read, whichever process holds it. The two reserved arguments are
 * never read.
 *
 *  0  copied
 * -1  null buffer or name; no region of that name exists; it cannot be mapped;
 *     it holds no terminating zero; a write of it made no progress for 100 ms,
 *     or its writer died in the middle of it (until the next write mends it);
 *     or its handle cannot be closed. The buffer is left untouched, but in the
 *     last case, and when a write raced the copy and then stalled: the buffer
 *     may then hold part of a text stored meanwhile, never more than that
 *     text and its zero.
 */
KESTRUM_API int KESTRUM_CALL mmfread(char* buffer, const char* name, int reserved1, int reserved2);

/*
 * Gives up every region this process registered with mmfwrite. A region that
 * no other process holds vanishes with its text. The reserved arguments are
 * never read.
 *
 *  0  done (-1 only from a signal handler, as above)
 */
KESTRUM_API int KESTRUM_CALL mmfdecon(int reserved1, int reserved2, int reserved3, int reserved4);

#ifdef __cplusplus
}
#endif

#endif
