# One place for the compile options every target of the project gets.
function(tavix_target target)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TAVIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(TAVIX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(TAVIX_FUZZ)
    # Coverage for libFuzzer in every library; the fuzz binaries add the fuzzer main themselves.
    # Undefined behaviour must stop the run, or the fuzzer only prints it and moves on.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# Source lists are globbed per folder, so a new component is one new file and no build edit.
function(tavix_glob_sources out)
  file(GLOB srcs CONFIGURE_DEPENDS ${ARGN})
  list(SORT srcs)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# A static library from a folder's sources; an empty folder still yields a linkable target.
function(tavix_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// This library has no sources yet.\n")
    endif()
    set(srcs ${stub})
  endif()
  add_library(${target} STATIC ${srcs})
  tavix_target(${target})
endfunction()
