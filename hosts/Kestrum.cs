// kestrum from C#: hand short texts to other processes by name.
//
// On Windows, kestrum.dll of the process's bitness goes beside the .exe; on
// Linux, libkestrum.so.1 is found as the system finds any library (the
// libkestrum1 package, or LD_LIBRARY_PATH). Names and texts are passed as
// UTF-8. A failing call throws a KestrumException with the library's result
// code and its meaning.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

public class KestrumException : Exception
{
    public readonly int Code;

    public KestrumException(string call, int code, string meaning) : base(call + ": " + code + ": " + meaning)
    {
        Code = code;
    }
}

public static class Kestrum
{
    // The size a region is made with, by default in Write and as Read takes
    // it: a read must be given a size at least that of the region it reads,
    // as its buffer holds only what a region of that size can.
    public const int DefaultSize = 4096;

    // What a region made with size holds, its text and the zero: size + 8
    // rounded up to whole pages of 4096, less 8.
    public static int Capacity(int size)
    {
        return (size + 8 + 4095) / 4096 * 4096 - 8;
    }

    // Stores text under name; the first write of a name makes its region
    // with size bytes, and this process holds it until Release or its end.
    public static void Write(string name, string text, int size = DefaultSize)
    {
        int code = Is32BitWindows ? Windows32.mmfwrite(Bytes(text), Bytes(name), size, 0)
                 : IsWindows ? Windows64.mmfwrite(Bytes(text), Bytes(name), size, 0)
                 : Linux.mmfwrite(Bytes(text), Bytes(name), size, 0);
        if (code != 0) throw new KestrumException("write", code, WriteError(code));
    }

    // The text under name, of a region made with at most size bytes.
    public static string Read(string name, int size = DefaultSize)
    {
        byte[] buffer = new byte[Capacity(size)];
        int code = Is32BitWindows ? Windows32.mmfread(buffer, Bytes(name), 0, 0)
                 : IsWindows ? Windows64.mmfread(buffer, Bytes(name), 0, 0)
                 : Linux.mmfread(buffer, Bytes(name), 0, 0);
        if (code != 0)
            throw new KestrumException("read", code, "no region of that name, or it cannot be read now " +
                                                     "(a write of it stalled or died, or it holds no text)");
        return Encoding.UTF8.GetString(buffer, 0, Array.IndexOf(buffer, (byte)0));
    }

    // Lets go of every region this process wrote; those nobody else holds vanish.
    public static void Release()
    {
        if (Is32BitWindows) Windows32.mmfdecon(0, 0, 0, 0);
        else if (IsWindows) Windows64.mmfdecon(0, 0, 0, 0);
        else Linux.mmfdecon(0, 0, 0, 0);
    }

    static string WriteError(int code)
    {
        switch (code) {
        case -1: return "refused: text or name empty, name over 255 bytes, size negative, 256 names held, " +
                        "or the held region cannot be reached";
        case -2: return "the region cannot be created or opened";
        case -3: return "the region cannot be mapped";
        case -4: return "the text with its zero does not fit in the region";
        case -5: return "another process's write of the region made no progress for 100 ms";
        default: return "unknown result";
        }
    }

    static byte[] Bytes(string value)
    {
        return Encoding.UTF8.GetBytes(value + "\0");
    }

    // DllImport fixes the library, the entry point and the calling
    // convention when the program is compiled, so each platform gets its own
    // declarations and every call picks one when it runs.
    static readonly bool IsWindows = Path.DirectorySeparatorChar == '\\';
    static readonly bool Is32BitWindows = IsWindows && IntPtr.Size == 4;

    static class Windows32
    {
        [DllImport("kestrum.dll", EntryPoint = "_mmfwrite@16", CallingConvention = CallingConvention.StdCall)]
        public static extern int mmfwrite(byte[] text, byte[] name, int size, int reserved);
        [DllImport("kestrum.dll", EntryPoint = "_mmfread@16", CallingConvention = CallingConvention.StdCall)]
        public static extern int mmfread(byte[] buffer, byte[] name, int reserved1, int reserved2);
        [DllImport("kestrum.dll", EntryPoint = "_mmfdecon@16", CallingConvention = CallingConvention.StdCall)]
        public static extern int mmfdecon(int reserved1, int reserved2, int reserved3, int reserved4);
    }

    static class Windows64
    {
        [DllImport("kestrum.dll", CallingConvention = CallingConvention.Cdecl)]
        public static extern int mmfwrite(byte[] text, byte[] name, int size, int reserved);
        [DllImport("kestrum.dll", CallingConvention = CallingConvention.Cdecl)]
        public static extern int mmfread(byte[] buffer, byte[] name, int reserved1, int reserved2);
        [DllImport("kestrum.dll", CallingConvention = CallingConvention.Cdecl)]
        public static extern int mmfdecon(int reserved1, int reserved2, int reserved3, int reserved4);
    }

    static class Linux
    {
        [DllImport("libkestrum.so.1", CallingConvention = CallingConvention.Cdecl)]
        public static extern int mmfwrite(byte[] text, byte[] name, int size, int reserved);
        [DllImport("libkestrum.so.1", CallingConvention = CallingConvention.Cdecl)]
        public static extern int mmfread(byte[] buffer, byte[] name, int reserved1, int reserved2);
        [DllImport("libkestrum.so.1", CallingConvention = CallingConvention.Cdecl)]
        public static extern int mmfdecon(int reserved1, int reserved2, int reserved3, int reserved4);
    }
}
