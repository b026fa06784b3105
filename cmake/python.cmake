# Finds the real CPython 3.10 interpreter (never a pyenv shim) and its headers.
# The library does not link libpython: the interpreter that loads it provides
# the symbols. Unit tests embed the interpreter and do link it.
set(KORVANE_PYTHON "" CACHE FILEPATH "The CPython 3.10 interpreter to build for")
if(NOT KORVANE_PYTHON)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/find-python
                  OUTPUT_VARIABLE _py OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "No CPython 3.10 interpreter found: ${_err}")
  endif()
  set(KORVANE_PYTHON "${_py}" CACHE FILEPATH "" FORCE)
endif()
execute_process(
  COMMAND ${KORVANE_PYTHON} -c "import sys, sysconfig; assert sys.version_info[:2] == (3, 10), sys.version; print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('LIBDIR')); print(sysconfig.get_config_var('LDLIBRARY'))"
  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${KORVANE_PYTHON} is not a working CPython 3.10")
endif()
string(REPLACE "\n" ";" _out "${_out}")
list(GET _out 0 KORVANE_PYTHON_INCLUDE)
list(GET _out 1 KORVANE_PYTHON_LIBDIR)
list(GET _out 2 KORVANE_PYTHON_LDLIBRARY)
set(KORVANE_PYTHON_LIBRARY "${KORVANE_PYTHON_LIBDIR}/${KORVANE_PYTHON_LDLIBRARY}")
set(KORVANE_EXT_SUFFIX "cpython-310-x86_64-linux-gnu.so")
message(STATUS "CPython 3.10: ${KORVANE_PYTHON}")
