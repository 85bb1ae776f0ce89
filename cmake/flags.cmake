set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)

# Bit-identical results across thread counts and SIMD paths need no fused contractions.
add_compile_options(-Wall -Wextra -ffp-contract=off)
# GCC collects its own garbage from a 4 MB heap on: a unit heavy with templates then spends a tenth of
# its time collecting. Collecting only past 2 GB leaves the object files as they were, bit for bit.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=2097152)
endif()
# The sanitizer build (scripts/sanitize) compiles the libraries, tools and module at one level, -O1: the
# per-file -O3 and the module's -Os are for speed and would otherwise override it. Test code keeps its
# -Og: a batch of 32 tests at -O1 under the sanitizers takes 4 GB and half an hour to compile.
option(ORVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer at -O1" OFF)
if(ORVANE_SANITIZE)
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELEASE "-O1 -DNDEBUG")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
else()
  set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
endif()
# The coverage build (scripts/coverage) counts calls in the viewer's library only: the libraries below it
# keep their flags and come from the compiler cache.
option(ORVANE_COVERAGE "Count the viewer library's function calls with gcov" OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_definitions(ORVANE_BUILD_PROFILE="release")
else()
  add_compile_definitions(ORVANE_BUILD_PROFILE="debug")
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
