# Precompiled headers shared by every C++ target: the standard library, Asio,
# nlohmann json and fmt take most of a file's parsing time, so they are parsed
# once per build (pch/common.h; pch/tests.h adds GoogleTest for the tests).
#
# GCC uses a precompiled header only when the macros it reads are defined as
# they were when it was built, so the few that some targets get from their
# libraries (Asio's settings, fmt's, -pthread's _REENTRANT) are set for every
# C++ file here: a target without them would silently parse everything again
# (CMake adds -Winvalid-pch, which says so).
add_compile_definitions(
  "$<$<COMPILE_LANGUAGE:CXX>:ASIO_STANDALONE;ASIO_NO_DEPRECATED;ASIO_DISABLE_STD_ALIGNED_ALLOC>"
  "$<$<COMPILE_LANGUAGE:CXX>:$<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>>")
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-pthread>")

# ccache hashes a precompiled header's user only with this sloppiness; without
# it every such compilation misses the cache.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND NOT CMAKE_CXX_COMPILER_LAUNCHER MATCHES "CCACHE_SLOPPINESS")
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# brevol_pch_host(<target> <header> [LIBS ...]): a target that only builds
# the precompiled header for the others to reuse.
function(brevol_pch_host target header)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Builds ${target}'s precompiled header.\n")
  add_library(${target} OBJECT "${source}")
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt ${P_LIBS})
  target_precompile_headers(${target} PRIVATE "${header}")
endfunction()

brevol_pch_host(brevol_pch "${CMAKE_CURRENT_LIST_DIR}/pch/common.h")

function(brevol_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    brevol_targets_below("${subdir}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# brevol_share_precompiled_headers(): called once every target exists, so
# targets that folders add later take part without an edit of their own.
# Test code (it links GoogleTest) reuses brevol_test_pch, the rest brevol_pch.
function(brevol_share_precompiled_headers)
  brevol_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^brevol(_test)?_pch$")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(own OR reused OR NOT sources)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(TARGET brevol_test_pch AND "${libs}" MATCHES "GTest::")
      target_precompile_headers(${target} REUSE_FROM brevol_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM brevol_pch)
    endif()
  endforeach()
endfunction()
