# Warnings for our own targets only; third-party headers come in as system includes.
function(vexo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-gnu-zero-variadic-macro-arguments)
endfunction()
