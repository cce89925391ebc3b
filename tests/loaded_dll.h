// The DLL loaded the way a host loads it, its exports looked up by name and
// by ordinal.
#ifndef KESTRUM_TESTS_LOADED_DLL_H
#define KESTRUM_TESTS_LOADED_DLL_H

#include <windows.h>

#include <gtest/gtest.h>

#include "exported_functions.h"
#include "host.h"

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryA("kestrum.dll");
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        library().decon(0, 0, 0, 0);
        FreeLibrary(module_);
    }
    FARPROC by_ordinal(int ordinal) { return GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)); }
    FARPROC by_name(const char* name) { return GetProcAddress(module_, name); }
    HMODULE module_ = nullptr;
};

#endif
