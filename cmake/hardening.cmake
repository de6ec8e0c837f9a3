# Debian's hardening set for the programs and libraries we build: fortified
# libc calls (where the optimiser can see sizes), stack protection, format
# checks, position-independent executables and a read-only relocation table
# bound at start.
#
# Off for fuzzing and sanitizer builds (-DLUMAXO_FUZZ=ON, or -fsanitize in
# CMAKE_CXX_FLAGS): the sanitizers bring checks of their own, and
# _FORTIFY_SOURCE's wrappers hide calls from them. -DLUMAXO_HARDEN=OFF turns
# it off by hand.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(lumaxo_harden_default ON)
if(LUMAXO_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize" OR CMAKE_C_FLAGS MATCHES "-fsanitize")
  set(lumaxo_harden_default OFF)
endif()
option(LUMAXO_HARDEN "Build with Debian's hardening flags" ${lumaxo_harden_default})

if(LUMAXO_HARDEN)
  # _FORTIFY_SOURCE needs optimisation; an unoptimised build would only warn.
  add_compile_options(
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
    -fstack-protector-strong
    -Wformat
    -Werror=format-security)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "LUMAXO_HAS${flag}" has)
    check_cxx_compiler_flag(${flag} ${has})
    if(${has})
      add_compile_options(${flag})
    endif()
  endforeach()
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
