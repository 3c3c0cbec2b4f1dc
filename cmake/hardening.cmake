# Debian's hardening flags for Release builds, as dpkg-buildflags gives them to packages built
# on this machine: fortified string and memory functions, the stack protector, format string
# checks, and a read-only GOT bound at start-up (relro, bindnow). Only the hardening flags are
# taken: the optimisation and debug flags stay those of the build type. Left out of the
# sanitizer and fuzzing builds, whose runtimes replace the fortified functions.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VEQLPKG_SANITIZE AND NOT VEQLPKG_FUZZ)
  find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS_EXECUTABLE)
    message(WARNING "dpkg-buildflags not found (package dpkg-dev): Release build without "
                    "Debian's hardening flags")
  else()
    # +all also turns on bindnow, which dpkg leaves off by default; the reproducibility flags
    # (path maps of the calling directory, -Wdate-time) are no hardening.
    set(veqlpkg_maint_options "hardening=+all reproducible=-all")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${veqlpkg_maint_options}"
                ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${kind}
        OUTPUT_VARIABLE flags
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # -g and -O<n> belong to the build type (Release: -O3, no debug information).
      list(FILTER flags EXCLUDE REGEX "^-(g|O)")
      set(VEQLPKG_HARDENING_${kind} ${flags})
    endforeach()
    add_compile_options(${VEQLPKG_HARDENING_CPPFLAGS} ${VEQLPKG_HARDENING_CXXFLAGS})
    add_link_options(${VEQLPKG_HARDENING_LDFLAGS})
    list(JOIN VEQLPKG_HARDENING_CPPFLAGS " " cppflags)
    list(JOIN VEQLPKG_HARDENING_CXXFLAGS " " cxxflags)
    list(JOIN VEQLPKG_HARDENING_LDFLAGS " " ldflags)
    message(STATUS "Hardening flags from dpkg-buildflags: ${cppflags} ${cxxflags}; link: ${ldflags}")
  endif()
endif()
