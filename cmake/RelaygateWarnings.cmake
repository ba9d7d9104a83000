# Warnings for the project's own code; generated code gets none of this.
function(relaygate_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
