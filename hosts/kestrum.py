"""kestrum from Python: hand short texts to other processes by name.

    import kestrum
    kestrum.write("greeting", "hello")    # held until release() or the end
    print(kestrum.read("greeting"))       # b'hello'
    kestrum.release()

Put this file beside kestrum.dll (Windows, of the bitness of the Python that
runs it) or libkestrum.so.1 (Linux); failing that, the library is loaded by
its name, from the folders the system searches. Names and texts are bytes,
or str, which is passed as UTF-8; read() gives bytes. A failing call raises
kestrum.Error, with the library's result code and its meaning.
"""
import ctypes
import os
import sys

# The size a region is made with, by default in write() and as read() takes
# it: a read must be given a size at least that of the region it reads, as
# its buffer holds only what a region of that size can.
DEFAULT_SIZE = 4096


def capacity(size):
    """What a region made with size holds, text and zero: size + 8 rounded up to pages of 4096, less 8."""
    return ((size + 8 + 4095) // 4096) * 4096 - 8


class Error(Exception):
    def __init__(self, call, code, meaning):
        super().__init__(f"{call}: {code}: {meaning}")
        self.code = code


_WRITE_ERRORS = {
    -1: "refused: text or name empty, name over 255 bytes, size negative, 256 names held, "
        "or the held region cannot be reached",
    -2: "the region cannot be created or opened",
    -3: "the region cannot be mapped",
    -4: "the text with its zero does not fit in the region",
    -5: "another process's write of the region made no progress for 100 ms",
}
_READ_ERROR = ("no region of that name, or it cannot be read now (a write of it "
               "stalled or died, or it holds no text)")


def _load():
    if sys.platform != "win32":
        file, loader, names = "libkestrum.so.1", ctypes.CDLL, ("mmfwrite", "mmfread", "mmfdecon")
    elif ctypes.sizeof(ctypes.c_void_p) == 4:  # 32-bit: stdcall, decorated names
        file, loader, names = "kestrum.dll", ctypes.WinDLL, ("_mmfwrite@16", "_mmfread@16", "_mmfdecon@16")
    else:
        file, loader, names = "kestrum.dll", ctypes.CDLL, ("mmfwrite", "mmfread", "mmfdecon")
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), file)
    # By its bare name, Python 3.8 and later on Windows look neither in the
    # current folder nor on PATH, only beside python.exe, in the system's
    # folders and in those given to os.add_dll_directory.
    library = loader(beside if os.path.exists(beside) else file)
    functions = [getattr(library, name) for name in names]
    for function in functions[:2]:
        function.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    functions[2].argtypes = [ctypes.c_int] * 4
    return functions


_mmfwrite, _mmfread, _mmfdecon = _load()


def _bytes(value):
    return value.encode() if isinstance(value, str) else value


def write(name, text, size=DEFAULT_SIZE):
    """Stores text under name; the first write of a name makes its region with size bytes."""
    code = _mmfwrite(_bytes(text), _bytes(name), size, 0)
    if code != 0:
        raise Error("write", code, _WRITE_ERRORS.get(code, "unknown result"))


def read(name, size=DEFAULT_SIZE):
    """The text under name, of a region made with at most size bytes."""
    buffer = ctypes.create_string_buffer(capacity(size))
    code = _mmfread(buffer, _bytes(name), 0, 0)
    if code != 0:
        raise Error("read", code, _READ_ERROR)
    return buffer.value


def release():
    """Lets go of every region this process wrote; those nobody else holds vanish."""
    _mmfdecon(0, 0, 0, 0)
