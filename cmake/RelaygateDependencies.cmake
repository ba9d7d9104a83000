# Everything here comes from Debian's packages (scripts/setup installs them).

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread date_time system program_options filesystem)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(nlohmann_json 3 REQUIRED)

# gSOAP 2.8: the code generator, the import folder and the C++ runtime.  The
# compile definitions must match the ones Debian built the runtime with, or
# struct soap has a different layout on the two sides.
find_program(SOAPCPP2_EXECUTABLE soapcpp2 REQUIRED)
find_path(GSOAP_INCLUDE_DIR stdsoap2.h REQUIRED)
find_path(GSOAP_IMPORT_DIR stlvector.h PATHS /usr/share/gsoap/import REQUIRED NO_DEFAULT_PATH)
find_library(GSOAP_STATIC_LIBRARY NAMES libgsoap++.a REQUIRED)
find_library(GSOAP_SHARED_LIBRARY NAMES gsoap++ REQUIRED)
pkg_check_modules(GSOAPXX REQUIRED gsoap++)
set(GSOAP_DEFINITIONS WITH_IPV6 WITH_DOM)

# The runtime linked into a module that keeps it private (librelaygate).
add_library(gsoap_runtime_static INTERFACE)
target_include_directories(gsoap_runtime_static SYSTEM INTERFACE ${GSOAP_INCLUDE_DIR})
target_compile_definitions(gsoap_runtime_static INTERFACE ${GSOAP_DEFINITIONS})
target_link_libraries(gsoap_runtime_static INTERFACE ${GSOAP_STATIC_LIBRARY})

# The shared runtime, for programs that own their process (relaygated, tests).
add_library(gsoap_runtime_shared INTERFACE)
target_include_directories(gsoap_runtime_shared SYSTEM INTERFACE ${GSOAP_INCLUDE_DIR})
target_compile_definitions(gsoap_runtime_shared INTERFACE ${GSOAP_DEFINITIONS})
target_link_libraries(gsoap_runtime_shared INTERFACE ${GSOAP_SHARED_LIBRARY})

# Only the tests and the benchmarks need these.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()
