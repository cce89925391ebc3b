# The library's exports, written once: the DLL's .def file, the checks of
# the built library's symbols, and the tests' expectations are all made from
# this. On 32-bit Windows the functions are stdcall and carry the size of
# their arguments, as Windows compilers name them; on 64-bit Windows, which
# has one calling convention, and on Linux the names are plain.
set(kestrum_functions mmfdecon mmfread mmfwrite)
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(kestrum_export_prefix "_")
    set(kestrum_argument_bytes "@16")
    set(kestrum_machine x86)
else()
    set(kestrum_export_prefix "")
    set(kestrum_argument_bytes "")
    set(kestrum_machine x64)
endif()

# "LIBRARY", then "exported = function @ordinal" for each: what the linker
# needs. The release carries one that names only the exports,
# "exported @ordinal", as MSVC's "lib /def" and lld-link read it; the import
# library is made from that one.
set(kestrum_def "LIBRARY kestrum.dll\nEXPORTS\n")
set(kestrum_public_def "LIBRARY kestrum.dll\nEXPORTS\n")
set(kestrum_expected_exports "")
set(kestrum_exports_header "// Made by cmake/exports.cmake: the DLL's exports, by ordinal.\n")
string(APPEND kestrum_exports_header "struct ExportedFunction {\n    int ordinal;\n    const char* name;\n};\n")
string(APPEND kestrum_exports_header "inline constexpr ExportedFunction exported_functions[] = {\n")
set(ordinal 1)
foreach(function IN LISTS kestrum_functions)
    set(exported ${kestrum_export_prefix}${function}${kestrum_argument_bytes})
    string(APPEND kestrum_def "    ${exported} = ${function}${kestrum_argument_bytes} @${ordinal}\n")
    string(APPEND kestrum_public_def "    ${exported} @${ordinal}\n")
    if(WIN32)
        string(APPEND kestrum_expected_exports "${ordinal} ${exported}\n")
    else()
        string(APPEND kestrum_expected_exports "${exported}\n")
    endif()
    string(APPEND kestrum_exports_header "    {${ordinal}, \"${exported}\"},  // ${function}\n")
    math(EXPR ordinal "${ordinal} + 1")
endforeach()
string(APPEND kestrum_exports_header "};\n")

# Natively, the version script: the functions in one version node, whose
# name the shared object's symbols carry (mmfwrite@@KESTRUM_1.0), and
# everything else local. Functions added later go into a node of their own,
# named for the version that adds them; debian/libkestrum1.symbols records
# every exported symbol with its node, and the tests compare the two.
set(kestrum_version_node KESTRUM_1.0)
list(JOIN kestrum_functions "; " kestrum_global_symbols)
set(KESTRUM_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/kestrum.map)

set(KESTRUM_DEF_FILE ${PROJECT_BINARY_DIR}/kestrum.def)
set(KESTRUM_PUBLIC_DEF_FILE ${PROJECT_BINARY_DIR}/package/kestrum.def)
set(KESTRUM_EXPECTED_EXPORTS ${PROJECT_BINARY_DIR}/expected-exports.txt)
set(KESTRUM_EXPORTS_INCLUDE ${PROJECT_BINARY_DIR}/generated)
if(WIN32)
    file(CONFIGURE OUTPUT ${KESTRUM_DEF_FILE} CONTENT "${kestrum_def}")
    file(CONFIGURE OUTPUT ${KESTRUM_PUBLIC_DEF_FILE} CONTENT "${kestrum_public_def}")
endif()
if(NOT WIN32)
    file(CONFIGURE OUTPUT ${KESTRUM_VERSION_SCRIPT}
         CONTENT "${kestrum_version_node} {\n    global: ${kestrum_global_symbols};\n    local: *;\n};\n")
endif()
file(CONFIGURE OUTPUT ${KESTRUM_EXPECTED_EXPORTS} CONTENT "${kestrum_expected_exports}")
file(CONFIGURE OUTPUT ${KESTRUM_EXPORTS_INCLUDE}/exported_functions.h CONTENT "${kestrum_exports_header}")
