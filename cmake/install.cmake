# What `cmake --install` puts beside the programs, and the Debian package.
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-release
#   cd build-release && cpack -G DEB
#
# The package always installs into /usr. The programs themselves are installed by
# src/ and tools/.

find_program(ORVALCAST_GZIP gzip REQUIRED)

set(ORVALCAST_DEB_MAINTAINER "orvalcast-sender maintainers <maintainers@orvalcast-sender.example>"
    CACHE STRING "Maintainer named in the Debian package")
set(ORVALCAST_DEB_RELEASE 1 CACHE STRING "Debian revision of the package")
set(ORVALCAST_DEB_VERSION "${PROJECT_VERSION}-${ORVALCAST_DEB_RELEASE}")

# Generated files live here; doc/, completions/, systemd/ and packaging/ hold the sources.
set(orvalcast_dist "${CMAKE_BINARY_DIR}/dist")

# The changelog's date is the configure time, or SOURCE_DATE_EPOCH when set.
string(TIMESTAMP ORVALCAST_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in"
               "${orvalcast_dist}/changelog.Debian" @ONLY)

# Man pages and changelogs are installed gzipped, without a name or time stamp
# inside, so that the same sources give the same package.
function(orvalcast_gzip out in)
  add_custom_command(OUTPUT "${out}"
    COMMAND sh -c "exec \"$0\" -9nc -- \"$1\" > \"$2\"" "${ORVALCAST_GZIP}" "${in}" "${out}"
    DEPENDS "${in}"
    COMMENT "Compressing ${in}"
    VERBATIM)
endfunction()
set(orvalcast_man_pages orvalcast-sender.1 orvalcast-recv.1)
set(orvalcast_dist_files "${orvalcast_dist}/changelog.Debian.gz")
orvalcast_gzip("${orvalcast_dist}/changelog.Debian.gz" "${orvalcast_dist}/changelog.Debian")
foreach(page IN LISTS orvalcast_man_pages)
  orvalcast_gzip("${orvalcast_dist}/${page}.gz" "${PROJECT_SOURCE_DIR}/doc/${page}")
  list(APPEND orvalcast_dist_files "${orvalcast_dist}/${page}.gz")
  install(FILES "${orvalcast_dist}/${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()
add_custom_target(orvalcast_dist ALL DEPENDS ${orvalcast_dist_files})

install(FILES "${PROJECT_SOURCE_DIR}/completions/orvalcast-sender.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME orvalcast-sender)
install(FILES "${PROJECT_SOURCE_DIR}/completions/_orvalcast-sender"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
# The user unit starts the program by its installed path, which is known only at
# install time: `cmake --install --prefix` and cpack choose the prefix then.
# systemd looks for user units under lib/, never under a multiarch libdir.
install(CODE "set(orvalcast_bindir [[${CMAKE_INSTALL_BINDIR}]])
set(orvalcast_unit_in [[${PROJECT_SOURCE_DIR}/systemd/orvalcast-sender.service.in]])
set(orvalcast_unit_out [[${orvalcast_dist}/unit/orvalcast-sender.service]])")
install(CODE [[
  if(IS_ABSOLUTE "${orvalcast_bindir}")
    set(CMAKE_INSTALL_FULL_BINDIR "${orvalcast_bindir}")
  else()
    set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${orvalcast_bindir}")
  endif()
  configure_file("${orvalcast_unit_in}" "${orvalcast_unit_out}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE FILES "${orvalcast_unit_out}")
]])
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${orvalcast_dist}/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# Not a package for Debian's archive, so there is no bug for it to close.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME orvalcast-sender)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvalcast-sender)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ORVALCAST_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${ORVALCAST_DEB_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVALCAST_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# parec and pactl are run for every capture; avahi-publish and adb only when present.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pulseaudio-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-utils, adb")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play a Linux desktop's sound on a phone")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "orvalcast-sender captures what the desktop plays, the monitor of a PulseAudio
or PipeWire sink, and streams it as raw PCM to a phone app: over WiFi, where
the phone finds it through mDNS, over USB through an adb port forward, or to an
address given by hand. The phone's volume follows the desktop's volume slider
and can be changed from the terminal.

The package also holds orvalcast-recv, a receiver that plays the phone's part
to check a set-up, and a systemd user unit.")

include(CPack)
