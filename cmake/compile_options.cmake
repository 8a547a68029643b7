# Flags every target of ours shares.
function(tyvo_compile_options target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /fp:precise)
    if(TYVO_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    # Results are compared to the bit against their defining evaluation order:
    # no contraction into fused multiply-adds, whatever the target supports.
    target_compile_options(${target} PRIVATE -Wall -Wextra -ffp-contract=off)
    if(TYVO_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
  if(TYVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${TYVO_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${TYVO_SANITIZE})
  endif()
endfunction()
