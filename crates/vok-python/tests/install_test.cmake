# Installs the Python package alone (component python) into WORK_DIR/prefix, then imports
# it from there in an isolated interpreter that sees neither the build tree nor the
# environment's PYTHONPATH. Run with cmake -P.
foreach(variable BUILD_DIR WORK_DIR PYTHON SITE_DIR CHECK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()
foreach(file __init__.py _types.py _core.pyi py.typed)
  if(NOT EXISTS ${prefix}/${SITE_DIR}/vok_compiler/${file})
    message(FATAL_ERROR "no vok_compiler/${file} installed in ${prefix}/${SITE_DIR}:\n${output}")
  endif()
endforeach()
file(GLOB modules ${prefix}/${SITE_DIR}/vok_compiler/_core*.so)
if(NOT modules)
  message(FATAL_ERROR "no extension installed in ${prefix}/${SITE_DIR}/vok_compiler:\n${output}")
endif()
if(EXISTS ${prefix}/include OR EXISTS ${prefix}/bin)
  message(FATAL_ERROR "the python component installed more than the module")
endif()

execute_process(COMMAND ${PYTHON} -I ${CHECK} ${prefix}/${SITE_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output MATCHES "^17 phases, 360 allocations\n")
  message(FATAL_ERROR "the installed module failed (${status}):\n${output}")
endif()
message(STATUS "${output}")
