# Install rules and the Debian package (cpack). Everything lands under /usr in the package:
# the program, its desktop entry, icons and AppStream metainfo, the manual page, the
# systemd user unit for the headless host, and the user guides.

include(GNUInstallDirs)

set(TOVAN_APP_ID dev.tovan.server)
# Bump with the project version: the release shown by software centres, the manual page
# and the Debian changelog.
set(TOVAN_RELEASE_DATE 2026-12-14)
set(TOVAN_RELEASE_DATE_RFC2822 "Mon, 14 Dec 2026 00:00:00 +0000")
set(TOVAN_RELEASE_MONTH "December 2026")
set(TOVAN_PACKAGE_PREFIX /usr)
set(TOVAN_PACKAGE_MAINTAINER "Tovan developers <packages@tovan.dev>"
    CACHE STRING "Maintainer field of the Debian package")

# The package depends on the libraries of the release it is built on (dpkg-shlibdeps), so
# it fits that release only. Its version says which (0.2.0-1~deb13, 0.2.0-1~ubuntu24.04),
# so that the builds for two releases never share a file name or a version in a repository.
set(TOVAN_PACKAGE_DISTRIBUTION_SUFFIX "" CACHE STRING
    "Release mark at the end of the package version (empty: from /etc/os-release, e.g. ~deb13)")
set(tovan_distribution_suffix "${TOVAN_PACKAGE_DISTRIBUTION_SUFFIX}")
if(tovan_distribution_suffix STREQUAL "" AND EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID)=")
  set(os_id "")
  set(os_version "")
  foreach(line IN LISTS os_release)
    if(line MATCHES "^ID=\"?([^\"]*)\"?$")
      set(os_id "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^VERSION_ID=\"?([^\"]*)\"?$")
      set(os_version "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  # Debian's testing and unstable carry no VERSION_ID: no mark there.
  if(os_id STREQUAL "debian" AND NOT os_version STREQUAL "")
    set(tovan_distribution_suffix "~deb${os_version}")
  elseif(NOT os_id STREQUAL "" AND NOT os_version STREQUAL "")
    set(tovan_distribution_suffix "~${os_id}${os_version}")
  endif()
endif()
set(TOVAN_PACKAGE_REVISION "1${tovan_distribution_suffix}")

set(packaging_source ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_binary ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_binary})

# Installed files are world-readable whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tovan-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The interface's translations, where the program looks for them beside its own folder.
get_property(tovan_qm_files GLOBAL PROPERTY TOVAN_QM_FILES)
install(FILES ${tovan_qm_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/tovan-server/translations)

# Desktop entry, AppStream metainfo, icons.
install(FILES ${packaging_source}/${TOVAN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${packaging_source}/${TOVAN_APP_ID}.metainfo.xml.in ${packaging_binary}/${TOVAN_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${packaging_binary}/${TOVAN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${packaging_source}/${TOVAN_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(generated_files)
find_program(TOVAN_RSVG_CONVERT rsvg-convert)
if(TOVAN_RSVG_CONVERT)
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(png ${packaging_binary}/icons/${size}x${size}/${TOVAN_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_binary}/icons/${size}x${size}
      COMMAND ${TOVAN_RSVG_CONVERT} --width=${size} --height=${size} --output=${png}
              ${packaging_source}/${TOVAN_APP_ID}.svg
      DEPENDS ${packaging_source}/${TOVAN_APP_ID}.svg
      COMMENT "Rendering the ${size}x${size} icon"
      VERBATIM)
    list(APPEND generated_files ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(STATUS "rsvg-convert not found (librsvg2-bin): the PNG icons are left out of the install")
endif()

# Manual page and Debian changelog, compressed as Debian wants them (no name, no time stamp).
find_program(TOVAN_GZIP gzip REQUIRED)
configure_file(${packaging_source}/tovan-server.1.in ${packaging_binary}/tovan-server.1 @ONLY)
configure_file(${packaging_source}/changelog.Debian.in ${packaging_binary}/changelog.Debian @ONLY)
foreach(name tovan-server.1 changelog.Debian)
  add_custom_command(
    OUTPUT ${packaging_binary}/${name}.gz
    COMMAND ${TOVAN_GZIP} -9nf --keep ${packaging_binary}/${name}
    DEPENDS ${packaging_binary}/${name}
    VERBATIM)
  list(APPEND generated_files ${packaging_binary}/${name}.gz)
endforeach()
install(FILES ${packaging_binary}/tovan-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

add_custom_target(tovan-package-files ALL DEPENDS ${generated_files})

# The systemd user unit comes from the one in docs/ for source builds; only the program's
# path and the opening comment differ.
file(READ ${PROJECT_SOURCE_DIR}/docs/systemd/tovan-server.service unit)
string(FIND "${unit}" "[Unit]" unit_start)
string(SUBSTRING "${unit}" ${unit_start} -1 unit)
set(per_user_exec "ExecStart=%h/.local/bin/tovan-server ")
string(FIND "${unit}" "${per_user_exec}" exec_at)
if(unit_start EQUAL -1 OR exec_at EQUAL -1)
  message(FATAL_ERROR "docs/systemd/tovan-server.service has no [Unit] section or no ${per_user_exec}line")
endif()
string(REPLACE "${per_user_exec}" "ExecStart=${TOVAN_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/tovan-server " unit
               "${unit}")
file(
  WRITE ${packaging_binary}/tovan-server.service
  "# systemd user unit for a headless Tovan host, from the tovan-server package.\n"
  "# Start it for your user:  systemctl --user enable --now tovan-server\n"
  "# Keep it running without a login session:  loginctl enable-linger \"$USER\"\n"
  "${unit}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/docs/systemd/tovan-server.service)
install(FILES ${packaging_binary}/tovan-server.service DESTINATION lib/systemd/user)

# The user guides, the copyright notice and the changelog.
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/tovan-server)
file(GLOB user_guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${user_guides} ${packaging_source}/copyright ${packaging_binary}/changelog.Debian.gz
        DESTINATION ${docdir})

# Debian package: tovan-server_<version>-<revision>_<arch>.deb in package/ of the build
# (build-package/package/ from scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovan-server)
set(CPACK_PACKAGE_VENDOR "Tovan")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOVAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop host for the Tovan phone app")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX ${TOVAN_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOVAN_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOVAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line; this is the long description under it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Lets a paired phone use this computer: shells on pseudo-terminals, coding\n"
       "agents, git repositories, folder listings and development servers on local\n"
       "ports, over TLS WebSocket on port 8765. It lives in the system tray of a\n"
       "desktop session, or runs headless on a server as a systemd user service.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The SVG icon plugins are loaded, not linked, so dpkg-shlibdeps cannot see them. Up to
# Debian 12 they come with libqt6svg6 (linked); since 13 they are a package of their own.
execute_process(COMMAND dpkg-query -W -f=\${Status} qt6-svg-plugins OUTPUT_VARIABLE tovan_svg_plugins_status
                ERROR_QUIET)
if(tovan_svg_plugins_status STREQUAL "install ok installed")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-svg-plugins")
endif()
# Advertising on the local network needs the Avahi daemon; the tray and windows need a
# Qt platform plugin. The host runs without either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, qt6-qpa-plugins, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
