; kestrum from AutoHotkey v2: hand short texts to other processes by name.
;
; kestrum.dll goes beside this script: that of kestrum-1.0.0-win32.zip for
; 32-bit AutoHotkey, that of kestrum-1.0.0-win64.zip for 64-bit. #Include
; this file, or run it alone to see it pass a text. Names and texts are
; passed in the system's ANSI code page; a failing call throws an Error
; with the library's result and its words.
#Requires AutoHotkey v2.0

; Loaded once by its full path and kept: a DllCall that names a DLL not yet
; loaded loads it for that call alone, and the regions it holds would go
; with it.
KestrumModule := DllCall("LoadLibrary", "Str", A_LineFile "\..\kestrum.dll", "Ptr")
if !KestrumModule
    throw Error("kestrum: cannot load " A_LineFile "\..\kestrum.dll")
; 32-bit: stdcall, DllCall's own default, and named with the bytes of their
; arguments.
KestrumMmfwrite := DllCall("GetProcAddress", "Ptr", KestrumModule, "AStr", A_PtrSize = 8 ? "mmfwrite" : "_mmfwrite@16", "Ptr")
KestrumMmfread := DllCall("GetProcAddress", "Ptr", KestrumModule, "AStr", A_PtrSize = 8 ? "mmfread" : "_mmfread@16", "Ptr")
KestrumMmfdecon := DllCall("GetProcAddress", "Ptr", KestrumModule, "AStr", A_PtrSize = 8 ? "mmfdecon" : "_mmfdecon@16", "Ptr")

; The size a region is made with, by default in KestrumWrite and as
; KestrumRead takes it: a read must be given a size at least that of the
; region it reads, as its buffer holds only what a region of that size can.
KestrumDefaultSize := 4096

; What a region made with size holds, its text and the zero: size + 8
; rounded up to whole pages of 4096, less 8.
KestrumCapacity(size) => ((size + 8 + 4095) // 4096) * 4096 - 8

; Stores text under name. The first write of a name makes its region with
; size bytes; the script holds it until KestrumRelease or its end.
KestrumWrite(name, text, size := KestrumDefaultSize) {
    static meanings := Map(
        -1, "refused: text or name empty, name over 255 bytes, size negative, 256 names held, or the held region cannot be reached",
        -2, "the region cannot be created or opened",
        -3, "the region cannot be mapped",
        -4, "the text with its zero does not fit in the region",
        -5, "another process's write of the region made no progress for 100 ms")
    result := DllCall(KestrumMmfwrite, "AStr", text, "AStr", name, "Int", size, "Int", 0, "Int")
    if result != 0
        throw Error("kestrum: mmfwrite: " result ": " meanings.Get(result, "unknown result"))
}

; The text under name, of a region made with at most size bytes.
KestrumRead(name, size := KestrumDefaultSize) {
    buffer := Buffer(KestrumCapacity(size), 0)
    result := DllCall(KestrumMmfread, "Ptr", buffer, "AStr", name, "Int", 0, "Int", 0, "Int")
    if result != 0
        throw Error("kestrum: mmfread: " result ": no region of that name, or it cannot be read now")
    return StrGet(buffer, "CP0")
}

; Lets go of every region this script wrote; those nobody else holds vanish.
KestrumRelease() => DllCall(KestrumMmfdecon, "Int", 0, "Int", 0, "Int", 0, "Int", 0, "Int")

if A_LineFile = A_ScriptFullPath {
    KestrumWrite("greeting", "hello from AutoHotkey")
    MsgBox KestrumRead("greeting") "`n`nkestrum get greeting reads it until this box is closed."
    KestrumRelease()
}
