# Warnings are errors on the project's own code.
function(hws_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Werror)
endfunction()
