# Installs the build tree into WORK_DIR/prefix, then configures, builds and runs the
# consumer project against it, and runs the installed vokc. Run with cmake -P.
foreach(variable BUILD_DIR WORK_DIR CONSUMER_SOURCE CXX_COMPILER PROJECT_VERSION README ONNX_MODEL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}")
  endif()
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed
        include/vok_compiler/lib.hpp
        include/vok_compiler/compile.hpp
        include/vok_formats/graph_file.hpp
        include/vok_onnx/importer.hpp
        bin/vokc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# Public headers live only under their namespace directories.
foreach(bare lib.hpp error.hpp graph_file.hpp)
  if(EXISTS ${prefix}/include/${bare})
    message(FATAL_ERROR "header installed outside a namespace directory: include/${bare}")
  endif()
endforeach()
foreach(private test_support.hpp memory_planner_internal.hpp range_set.hpp compile_internal.hpp lib_test.hpp)
  if(EXISTS ${prefix}/include/vok_compiler/${private})
    message(FATAL_ERROR "internal header installed: ${private}")
  endif()
endforeach()
file(GLOB_RECURSE version_files ${prefix}/*/vok_compilerConfigVersion.cmake)
if(NOT version_files)
  message(FATAL_ERROR "no vok_compilerConfigVersion.cmake installed")
endif()

# A sanitized library needs its sanitizer runtime in the consumer too.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()
set(build_type ${BUILD_TYPE})
if(NOT build_type)
  set(build_type Release)
endif()

# The README's usage example, built against the installed package exactly as it stands.
file(READ ${README} readme)
string(FIND "${readme}" "```cpp\n" example_start)
if(example_start EQUAL -1)
  message(FATAL_ERROR "no C++ example in ${README}")
endif()
math(EXPR example_start "${example_start} + 7")
string(SUBSTRING "${readme}" ${example_start} -1 example)
string(FIND "${example}" "```" example_end)
string(SUBSTRING "${example}" 0 ${example_end} example)
file(WRITE ${WORK_DIR}/readme_example.cpp "${example}")

run_step(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumer_build}
         -DREADME_EXAMPLE=${WORK_DIR}/readme_example.cpp
         -DCMAKE_PREFIX_PATH=${prefix}
         -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
         -DCMAKE_BUILD_TYPE=${build_type}
         "-DCMAKE_CXX_FLAGS=${flags}"
         "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run_step(${CMAKE_COMMAND} --build ${consumer_build})
run_step(${consumer_build}/vok_consumer ${ONNX_MODEL})
if(NOT step_output MATCHES "^phases 17 allocations 360 graph file round trip; model ops [1-9][0-9]* phases [1-9]")
  message(FATAL_ERROR "unexpected consumer output: ${step_output}")
endif()

run_step(${consumer_build}/readme_example)
if(NOT step_output STREQUAL "3 phases, peak on tile 0: 3072 bytes\n")
  message(FATAL_ERROR "the README's example printed: ${step_output}")
endif()

run_step(${prefix}/bin/vokc --version)
if(NOT step_output MATCHES "vokc ${PROJECT_VERSION}")
  message(FATAL_ERROR "unexpected vokc --version output: ${step_output}")
endif()
message(STATUS "installed package and vokc ${PROJECT_VERSION} work from ${prefix}")
