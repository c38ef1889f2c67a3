# Installs the package the way Python users do, with pip and the repository's setup.py,
# into WORK_DIR/target, then imports it from there in an isolated interpreter. The copy of
# setup.py and the package files keeps pip's in-tree build out of the source tree, and
# VOK_BUILD_DIR lets setup.py take the extension from this build tree instead of
# configuring and building the whole project again. Nothing is downloaded. Run with
# cmake -P.
foreach(variable SOURCE_DIR BUILD_DIR WORK_DIR PYTHON CHECK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(source ${WORK_DIR}/source)
file(MAKE_DIRECTORY ${source}/crates/vok-python)
file(COPY ${SOURCE_DIR}/setup.py ${SOURCE_DIR}/CMakeLists.txt DESTINATION ${source})
file(COPY ${SOURCE_DIR}/crates/vok-python/vok_compiler DESTINATION ${source}/crates/vok-python)

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VOK_BUILD_DIR=${BUILD_DIR} PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
          ${PYTHON} -m pip install --no-deps --target ${WORK_DIR}/target ${source}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pip install failed (${status}):\n${output}")
endif()
foreach(file __init__.py _types.py _core.pyi py.typed)
  if(NOT EXISTS ${WORK_DIR}/target/vok_compiler/${file})
    message(FATAL_ERROR "pip installed no vok_compiler/${file}:\n${output}")
  endif()
endforeach()

execute_process(COMMAND ${PYTHON} -I ${CHECK} ${WORK_DIR}/target
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output MATCHES "^17 phases, 360 allocations\n")
  message(FATAL_ERROR "the module pip installed failed (${status}):\n${output}")
endif()
message(STATUS "${output}")
