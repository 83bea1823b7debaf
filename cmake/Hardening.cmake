# The hardening that distributions build with, for the launcher: it runs in every user's desktop
# session, so it gets what Debian's and Fedora's build flags would give it even when it is built
# by hand. Flags that a distribution passes in CFLAGS, CXXFLAGS and LDFLAGS come on top.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported()

# Adds the hardening flags to target: a strong stack protector, stack-clash protection,
# control-flow or branch protection where the compiler has it, a position-independent executable,
# full RELRO with immediate binding, and _FORTIFY_SOURCE in optimised builds. The sanitizers bring
# checks of their own, which fortified functions would hide, so a sanitized build has none.
function(pavrin_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(flags -fstack-protector-strong -fstack-clash-protection)
  check_cxx_compiler_flag(-fcf-protection=full pavrin_has_cf_protection)
  if(pavrin_has_cf_protection)
    list(APPEND flags -fcf-protection=full)
  endif()
  # The same on 64-bit ARM: branch targets (BTI) and signed return addresses (PAC). Asked of
  # 64-bit ARM compilers alone, as clang takes the flag for any target and then warns that it
  # went unused.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    check_cxx_compiler_flag(-mbranch-protection=standard pavrin_has_branch_protection)
    if(pavrin_has_branch_protection)
      list(APPEND flags -mbranch-protection=standard)
    endif()
  endif()
  target_compile_options(${target} PRIVATE ${flags})
  target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  # A distribution that passes its own _FORTIFY_SOURCE keeps it: a second definition would warn.
  if(NOT PAVRIN_SANITIZE AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_RELEASE}" MATCHES "_FORTIFY_SOURCE")
    target_compile_definitions(${target} PRIVATE
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
endfunction()
