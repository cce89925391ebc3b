// Prints what another process left under a name, stores a text of its own
// there and holds it until Enter is pressed. Build it with Kestrum.cs:
//   csc Example.cs Kestrum.cs      (mcs with Mono)
using System;

static class Example
{
    static void Main(string[] args)
    {
        string name = args.Length > 0 ? args[0] : "greeting";
        try {
            Console.WriteLine("found: " + Kestrum.Read(name)); // of a region made with size 4096 or less
        } catch (KestrumException) {
        }
        Kestrum.Write(name, "hello"); // makes the region with size 4096, or joins it
        Console.WriteLine("holding: " + Kestrum.Read(name));
        Console.ReadLine();
        Kestrum.Release();
    }
}
