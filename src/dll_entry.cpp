// The DLL's entry function. Loading gives the process an empty region table
// (static storage, zero at load) and unloading must close nothing, so every
// notification is simply acknowledged. Declared without <windows.h>, which
// only the platform layer includes.

extern "C" int __stdcall DllMain(void* /*instance*/, unsigned long /*reason*/, void* /*reserved*/) {
    return 1;
}
