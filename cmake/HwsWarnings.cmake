# Warnings are errors on the project's own code.
function(hws_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Werror)
  # GCC's flow analysis gives false maybe-uninitialized reports on sanitizer-instrumented
  # standard headers (<regex>, <functional>); the release build keeps the warning.
  if(HWS_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
