# Run by CPack after it has staged the files of a package and before it packs
# them: for the .deb only, the documents Debian asks of every package, in the
# form its policy gives them. A plain `cmake --install` stays as it was, the
# program and its page.
#   /usr/share/doc/kalmirod/copyright      machine-readable, from LICENSE
#   /usr/share/doc/kalmirod/changelog.gz   the Debian changelog (a native
#                                          package has no changelog.Debian.gz)
#   /usr/share/man/man1/kalmirod.1.gz      the page, compressed
# gzip -9n: the best compression, and no name or time stamp inside, so that
# the same sources give the same package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${root}/share/doc/${CPACK_PACKAGE_NAME})
find_program(GZIP gzip REQUIRED)

# LICENSE is "<name> License", the copyright line, then the text, each after
# a blank line; the copyright file wants the text indented by one space, and
# a blank line inside it as " .".
file(READ ${CPACK_RESOURCE_FILE_LICENSE} license)
if(NOT license MATCHES "^([^\n]+) License\n+Copyright \\(c\\) ([^\n]+)\n+(.+)$")
  message(FATAL_ERROR "${CPACK_RESOURCE_FILE_LICENSE}: not a licence name, a \"Copyright (c)\" line and the text")
endif()
set(license_name "${CMAKE_MATCH_1}")
set(holder "${CMAKE_MATCH_2}")
string(REGEX REPLACE "\n+$" "" text "${CMAKE_MATCH_3}")
string(REGEX REPLACE "\n\n+" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text " ${text}")
file(MAKE_DIRECTORY ${doc})
file(WRITE ${doc}/copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}

Files: *
Copyright: ${holder}
License: ${license_name}
${text}
")

# The changelog's newest entry names the version being packed.
file(STRINGS ${CPACK_KALMIROD_DEBIAN_CHANGELOG} newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "${CPACK_KALMIROD_DEBIAN_CHANGELOG}: the newest entry is not version ${CPACK_PACKAGE_VERSION}")
endif()
file(COPY_FILE ${CPACK_KALMIROD_DEBIAN_CHANGELOG} ${doc}/changelog)

foreach(file ${doc}/changelog ${root}/share/man/man1/${CPACK_PACKAGE_NAME}.1)
  execute_process(COMMAND ${GZIP} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Whatever the packer's umask: documents readable by all.
file(CHMOD ${doc}/copyright ${doc}/changelog.gz ${root}/share/man/man1/${CPACK_PACKAGE_NAME}.1.gz
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD ${doc} ${root}/share/doc PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
