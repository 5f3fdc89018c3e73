# Finds what the Python package needs: Debian's python3 (/usr/bin/python3, whatever else is on
# PATH, unless Python_EXECUTABLE names another) with its development files, and pybind11.
# Sets HWS_PYTHON_FOUND. With HWS_BUILD_PYTHON given ON, a missing part is an error; not
# given, the option defaults to what was found (at top level only), with a STATUS line when
# it is not.
if(DEFINED HWS_BUILD_PYTHON AND NOT HWS_BUILD_PYTHON)
  set(HWS_PYTHON_FOUND OFF)
  return()
endif()
if(NOT PROJECT_IS_TOP_LEVEL AND NOT DEFINED HWS_BUILD_PYTHON)
  set(HWS_PYTHON_FOUND OFF)
  return()
endif()
if(HWS_BUILD_PYTHON)
  set(hws_how REQUIRED)
else()
  set(hws_how QUIET)
endif()
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter of the package")
endif()
find_package(Python 3.7 COMPONENTS Interpreter Development.Module ${hws_how})
if(Python_FOUND)
  find_package(pybind11 2.6 CONFIG ${hws_how})
endif()
if(Python_FOUND AND pybind11_FOUND)
  set(HWS_PYTHON_FOUND ON)
else()
  set(HWS_PYTHON_FOUND OFF)
  message(STATUS "Python's development files or pybind11 not found: the Python package is not "
                 "built (Debian: python3-dev pybind11-dev)")
endif()
unset(hws_how)
