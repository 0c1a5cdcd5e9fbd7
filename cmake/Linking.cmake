# How the tool is linked. The upstream binary is a static PIE: the C library and the C++
# runtime inside, address randomisation kept. Its start needs no dynamic loader, no search for
# shared libraries and no symbol binding: a whole toggle took 0.84-0.90 times as long as a
# dynamically linked C program making the same calls, against 1.04-1.08 with a shared C library
# and the C++ runtime linked in, and 1.95 with both shared. Section garbage collection (below) took a toggle
# from 1.31 MB of binary to 1.16 MB and to 0.955-0.966 times its time (bench/process/run.sh,
# three runs, against the same objects linked without it); packed relative relocations and
# profile-guided optimisation gained less than the spread between runs (-0.5% to +2%), and are
# not used.
#
# A distribution turns ZANTH_STATIC_LIBSTDCXX off, so that its security updates of the C and
# C++ libraries reach the tool; both are then shared. Sanitizer builds keep the usual linking,
# which their runtimes expect.
include(CMakeDependentOption)
option(ZANTH_STATIC_LIBSTDCXX "Link the C++ runtime into the binary, for a faster start" ON)
cmake_dependent_option(ZANTH_STATIC_PIE
                       "Link the C library into the binary too, as a static PIE, for a faster start"
                       ON "ZANTH_STATIC_LIBSTDCXX;NOT ZANTH_SANITIZE" OFF)
cmake_dependent_option(ZANTH_CODE_LAYOUT
                       "Put the code of a toggle, a change and a list first (GNU ld)" ON
                       "ZANTH_STATIC_PIE" OFF)

# A fault injector that is preloaded into the C library (libfiu, in the fault matrix) cannot reach
# a static binary, so the same objects are also linked against the shared C library, with the
# C++ runtime inside as before: zanth-shared-libc, never installed.
function(zanth_link_shared_libc target)
  if(ZANTH_STATIC_LIBSTDCXX)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  # The C++ driver always names libm; --as-needed drops it when no maths function is called (libm
  # alone costs about a tenth of a run).
  target_link_options(${target} PRIVATE LINKER:--as-needed)
endfunction()

# How the upstream binary is linked, for it and for the yardsticks of the whole-process
# benchmarks, which must start as it does for a ratio to show the tool's own cost: the same C
# source took 1.2 times as long linked dynamically as linked as a static PIE.
#
# Each function and datum has a section of its own and the link keeps only those reached, which
# leaves out what the C++ runtime's archive brings but the tool never calls: fewer pages to map
# and relocate at every start.
function(zanth_link_as_upstream target)
  if(ZANTH_SANITIZE)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${ZANTH_SECTION_OPTIONS})
  target_link_options(${target} PRIVATE LINKER:--gc-sections)
  if(ZANTH_STATIC_PIE)
    # -static-pie alone: with -static-libstdc++ beside it, g++ 12 silently links a dynamic PIE.
    # The test below checks what the link made.
    target_link_options(${target} PRIVATE -static-pie)
    zanth_code_layout(${target})
  else()
    zanth_link_shared_libc(${target})
  endif()
endfunction()

# The code a program's usual runs execute goes first in its code, in the order it first ran
# (cmake/layout/TARGET.ld, written by bench/process/layout.sh from traced runs), so that a run
# touches fewer of the 64 KiB windows the kernel maps code in: a toggle in 0.924-0.927 of the
# time (bench/process/run.sh, three runs).
# The link map beside the binary is what layout.sh reads. A layout names input sections of GNU
# ld's link; another linker, or a program without a layout, links as before.
if(ZANTH_CODE_LAYOUT)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-T,${CMAKE_SOURCE_DIR}/cmake/layout/zanth.ld"
                    ZANTH_LINKER_TAKES_LAYOUT)
endif()
function(zanth_code_layout target)
  target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
  set(layout ${CMAKE_SOURCE_DIR}/cmake/layout/${target}.ld)
  if(ZANTH_CODE_LAYOUT AND ZANTH_LINKER_TAKES_LAYOUT AND EXISTS ${layout})
    target_link_options(${target} PRIVATE "LINKER:-T,${layout}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${layout})
  endif()
endfunction()

# The links that hold the C++ runtime take the memory of their exceptions from
# src/runtime/exception_memory_linux.cpp, without the runtime's emergency pool; a shared runtime
# keeps its own, as sanitizer builds do.
function(zanth_exception_memory target)
  if(ZANTH_STATIC_LIBSTDCXX AND NOT ZANTH_SANITIZE)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/runtime/exception_memory_linux.cpp)
  endif()
endfunction()

set(ZANTH_SECTION_OPTIONS -ffunction-sections -fdata-sections)
if(NOT ZANTH_SANITIZE)
  # The tool's objects are compiled once, for the tool and the tests alike.
  target_compile_options(zanth_core PRIVATE ${ZANTH_SECTION_OPTIONS})
  target_compile_options(zanth_main PRIVATE ${ZANTH_SECTION_OPTIONS})
endif()
zanth_link_as_upstream(zanth)
zanth_exception_memory(zanth)
if(ZANTH_STATIC_PIE)
  add_executable(zanth_shared_libc $<TARGET_OBJECTS:zanth_main>)
  target_link_libraries(zanth_shared_libc PRIVATE zanth_core)
  set_target_properties(zanth_shared_libc PROPERTIES OUTPUT_NAME zanth-shared-libc)
  zanth_link_shared_libc(zanth_shared_libc)
  zanth_exception_memory(zanth_shared_libc)
  if(ZANTH_BUILD_TESTS)
    find_program(ZANTH_READELF NAMES readelf ${CMAKE_READELF} REQUIRED)
    add_test(NAME Link.UpstreamBinaryIsAStaticPie
             COMMAND ${CMAKE_COMMAND} -DREADELF=${ZANTH_READELF} -DBINARY=$<TARGET_FILE:zanth>
                     -P ${CMAKE_SOURCE_DIR}/cmake/static_pie_check.cmake)
    if(ZANTH_CODE_LAYOUT AND ZANTH_LINKER_TAKES_LAYOUT)
      add_test(NAME Link.CodeLayoutComesFirst
               COMMAND ${CMAKE_COMMAND} -DREADELF=${ZANTH_READELF} -DBINARY=$<TARGET_FILE:zanth>
                       -P ${CMAKE_SOURCE_DIR}/cmake/code_layout_check.cmake)
    endif()
  endif()
endif()
