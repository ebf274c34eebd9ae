# cmake/install.cmake: what "cmake --install" puts where, and the Debian
# package that "cpack -G DEB" makes of it (Linux only).
# The places come from GNUInstallDirs, which works them out from
# CMAKE_INSTALL_PREFIX when the build is configured: a package is made from a
# build configured with -DCMAKE_INSTALL_PREFIX=/usr, and its files land where
# the install of that build puts them. The programs look for the library in
# the install's library folder when none lies beside them, and the systemd
# unit names the installed paths, so both follow the prefix too.
include(GNUInstallDirs)

set(QX_INSTALLED_LIBRARY_PATH ${CMAKE_INSTALL_FULL_LIBDIR}/libqxbayes.so)
target_compile_definitions(qxhost PRIVATE QX_INSTALLED_LIBRARY="${QX_INSTALLED_LIBRARY_PATH}")

install(TARGETS qxbayes LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS qxhost qxcorpus qxreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/host/qxbayes.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Sample files an administrator starts from: share/qxbayes. Documents:
# share/doc/qxbayes.
install(FILES
  ${CMAKE_SOURCE_DIR}/samples/dictionary.txt
  ${CMAKE_SOURCE_DIR}/samples/qxbayes.reg
  ${CMAKE_SOURCE_DIR}/samples/message.cmd
  ${CMAKE_SOURCE_DIR}/packaging/postfix-main.cf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/qxbayes)
install(FILES
  ${CMAKE_SOURCE_DIR}/README.md
  ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  ${CMAKE_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian looks for the licence of a package under this name.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

foreach(page qxhost.1 qxcorpus.1 qxbayes.5 qxreg.8 qxmilter.8)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${CMAKE_SOURCE_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# qxmilter and its unit, where libmilter was found. The unit in packaging/
# names the paths of an install by hand under /usr/local (README, "Use with
# Postfix"); the installed copy names this install's.
if(TARGET qxmilter)
  target_compile_definitions(qxmilter_logic PRIVATE QX_INSTALLED_LIBRARY="${QX_INSTALLED_LIBRARY_PATH}")
  install(TARGETS qxmilter RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  file(READ ${CMAKE_SOURCE_DIR}/packaging/qxmilter.service QX_UNIT)
  foreach(pair "/usr/local/sbin/qxmilter|${CMAKE_INSTALL_FULL_SBINDIR}/qxmilter"
               "/usr/local/lib/libqxbayes.so|${QX_INSTALLED_LIBRARY_PATH}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(FIND "${QX_UNIT}" "${from}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "packaging/qxmilter.service no longer names ${from}: update cmake/install.cmake")
    endif()
    string(REPLACE "${from}" "${to}" QX_UNIT "${QX_UNIT}")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/qxmilter.service "${QX_UNIT}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/qxmilter.service
          DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

# The Debian package. Its Depends line is worked out by dpkg-shlibdeps
# (dpkg-dev) from the shared libraries that the programs and the library
# link, so a build with libmilter or hiredis depends on them and one without
# does not.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxbayes)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the qxbayes developers")
set(CPACK_PACKAGE_CONTACT "the qxbayes developers <qxbayes@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the qxbayes developers <qxbayes@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bayesian spam-filter plug-in for a mail server's filter stage")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Bayesian spam-filter plug-in for a mail server's filter stage
 libqxbayes.so classifies message files against a token dictionary, marks
 them with an X-QX-Bayesian header and learns ham and spam. A host loads it
 and drives it through three exports (see qxbayes.h). The package carries
 the library, the host program qxhost, the corpus tools qxcorpus, the
 registry tool qxreg, the milter qxmilter for Postfix and Sendmail with its
 systemd unit, the manual pages and a sample dictionary and settings.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
include(CPack)
