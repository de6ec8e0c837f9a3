# The Debian package: `cpack -G DEB` in the build folder, or the `package`
# target, gives lumaxo_<version>_<arch>.deb with the programs, the desktop
# entry, the icons, a manual page per program, the copyright file and the
# changelog. The programs are installed by target name where they are
# defined, so this file does not care where they are built.
include(GNUInstallDirs)

find_program(LUMAXO_GZIP gzip REQUIRED)
set(LUMAXO_PACKAGE_MAINTAINER
  "Lumaxo developers <maintainers@users.noreply.c-seed-f848839c.example>"
  CACHE STRING "The Maintainer field of the Debian package")

# Debian wants manual pages and the changelog compressed with gzip -9n (no
# name or time stamp inside, so the bytes depend only on the text).
set(LUMAXO_GZIPPED)
function(lumaxo_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${LUMAXO_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  set(LUMAXO_GZIPPED ${LUMAXO_GZIPPED} ${output} PARENT_SCOPE)
endfunction()

set(lumaxo_doc_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${lumaxo_doc_out})
set(lumaxo_man_pages lumaxo lumaxo-send lumaxo-login-service)
foreach(page ${lumaxo_man_pages})
  lumaxo_gzip(${PROJECT_SOURCE_DIR}/data/man/${page}.1 ${lumaxo_doc_out}/${page}.1.gz)
endforeach()
lumaxo_gzip(${PROJECT_SOURCE_DIR}/data/debian/changelog ${lumaxo_doc_out}/changelog.gz)
add_custom_target(lumaxo_package_docs ALL DEPENDS ${LUMAXO_GZIPPED})

foreach(page ${lumaxo_man_pages})
  install(FILES ${lumaxo_doc_out}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/data/debian/copyright ${lumaxo_doc_out}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumaxo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumaxo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lumaxo developers")
set(CPACK_PACKAGE_CONTACT "${LUMAXO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop viewer for logs that services send over TCP")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMAXO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis comes from the summary above; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Lumaxo listens on a TCP port for the log text that services send, cuts it
into records and shows them live: one tab per job id, rows coloured by
level, a detail dialog per record, JSON save and load.
.
The package also holds lumaxo-send, which sends generated or recorded log
text to a receiver, and lumaxo-login-service, a stand-in for the login
service for development on one machine.")
# Linking shows the libraries; the web view also needs Mesa's drivers to
# paint, which nothing links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgl1-mesa-dri")
# The dialogs speak Korean.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-nanum")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
