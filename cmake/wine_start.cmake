# The command that starts Wine's loader, for the toolchain file and the
# scripts that run programs under Wine:
#   include(wine_start.cmake)
#   pmedian_wine_start(<out> <wine> <setarch or empty>)
# Wine maps a few pages at fixed addresses as a program starts; with the
# kernel's address randomisation something else now and then lies there
# already, and the start fails at once without a word ("failed to map the
# shared user data" on Wine's error channel), about once in a few thousand
# starts here, which a test run makes. setarch -R (util-linux) starts Wine
# without the randomisation, where that place is always free; without
# setarch, Wine starts as it is.
function(pmedian_wine_start out wine setarch)
  if(setarch)
    set(${out} ${setarch} x86_64 -R ${wine} PARENT_SCOPE)
  else()
    set(${out} ${wine} PARENT_SCOPE)
  endif()
endfunction()
