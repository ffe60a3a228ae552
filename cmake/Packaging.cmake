# Installation into the usual layout and the Debian package (cpack -G DEB).
#
#   <prefix>/bin/kestrun, <prefix>/bin/kestrun-cli
#   <prefix>/share/kestrun/{Base.dat,Recovery.dat}   found as ../share/kestrun from the programs
#   desktop entry, hicolor icons, AppStream metadata, manual pages, bash completion
#
# The resource folder is spelled out rather than taken from GNUInstallDirs:
# the programs look for it relative to themselves, so it must stay share/kestrun.
include(GNUInstallDirs)

# The package carries the version the programs print.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/base/Version.h KESTRUN_VERSION_LINE REGEX "kVersionText = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" KESTRUN_VERSION "${KESTRUN_VERSION_LINE}")
# The date of this version, for the metadata, the manual pages and the changelog
# (fixed, so that the package builds the same every time).
set(KESTRUN_RELEASE_DATE 2027-01-04)
set(KESTRUN_RELEASE_DATE_RFC2822 "Mon, 04 Jan 2027 00:00:00 +0000")
set(KESTRUN_MAINTAINER "Kestrun developers <kestrun@lists.kestrun.org>" CACHE STRING
    "Maintainer named in the Debian package")

set(KESTRUN_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(KESTRUN_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# The icon: PNGs rendered from our SVG for every size the menus ask for.
set(KESTRUN_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(KESTRUN_ICON_PNGS)
foreach(size IN LISTS KESTRUN_ICON_SIZES)
  list(APPEND KESTRUN_ICON_PNGS ${KESTRUN_PACKAGING_OUT}/icons/${size}x${size}/apps/kestrun.png)
endforeach()
add_custom_command(
  OUTPUT ${KESTRUN_ICON_PNGS}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
          $<TARGET_FILE:kestrun-icon> ${KESTRUN_PACKAGING}/kestrun.svg ${KESTRUN_PACKAGING_OUT}/icons
          ${KESTRUN_ICON_SIZES}
  DEPENDS kestrun-icon ${KESTRUN_PACKAGING}/kestrun.svg
  COMMENT "Rendering the application icon"
  VERBATIM)

# Texts that carry the version, and the compressed forms Debian wants
# (gzip -n: no time stamp, so the package is reproducible).
configure_file(${KESTRUN_PACKAGING}/org.kestrun.kestrun.metainfo.xml
               ${KESTRUN_PACKAGING_OUT}/org.kestrun.kestrun.metainfo.xml @ONLY)
configure_file(${KESTRUN_PACKAGING}/changelog.in ${KESTRUN_PACKAGING_OUT}/changelog @ONLY)
set(KESTRUN_GZIPPED)
foreach(page kestrun.1 kestrun-cli.1)
  configure_file(${KESTRUN_PACKAGING}/${page} ${KESTRUN_PACKAGING_OUT}/${page} @ONLY)
endforeach()
foreach(text kestrun.1 kestrun-cli.1 changelog)
  add_custom_command(
    OUTPUT ${KESTRUN_PACKAGING_OUT}/${text}.gz
    COMMAND sh -c "gzip -9n < '${KESTRUN_PACKAGING_OUT}/${text}' > '${KESTRUN_PACKAGING_OUT}/${text}.gz'"
    DEPENDS ${KESTRUN_PACKAGING_OUT}/${text}
    VERBATIM)
  list(APPEND KESTRUN_GZIPPED ${KESTRUN_PACKAGING_OUT}/${text}.gz)
endforeach()
add_custom_target(kestrun_packaging_files ALL DEPENDS ${KESTRUN_ICON_PNGS} ${KESTRUN_GZIPPED})

install(TARGETS kestrun-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The programs' own helper (PDF text for previews), found through ../lib/kestrun.
install(TARGETS kestrun-pdftext RUNTIME DESTINATION lib/kestrun)
if(KESTRUN_GUI)
  install(TARGETS kestrun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${KESTRUN_BIN_DIR}/Base.dat ${KESTRUN_BIN_DIR}/Recovery.dat DESTINATION share/kestrun)
install(FILES ${KESTRUN_PACKAGING}/kestrun.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KESTRUN_PACKAGING_OUT}/org.kestrun.kestrun.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KESTRUN_PACKAGING}/kestrun.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS KESTRUN_ICON_SIZES)
  install(FILES ${KESTRUN_PACKAGING_OUT}/icons/${size}x${size}/apps/kestrun.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${KESTRUN_PACKAGING_OUT}/kestrun.1.gz ${KESTRUN_PACKAGING_OUT}/kestrun-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KESTRUN_PACKAGING}/kestrun-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrun-cli)
install(FILES ${KESTRUN_PACKAGING}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrun)
install(FILES ${KESTRUN_PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrun RENAME changelog.gz)

# The Debian package. Library dependencies are computed from the binaries
# (dpkg-shlibdeps); what they load at run time without linking is named here:
# udisks2 opens disks for the window (polkit asks for the password), the Qt
# platform plugins draw it, the image plugins read TIFF and WebP previews.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrun)
set(CPACK_PACKAGE_VERSION ${KESTRUN_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrun developers")
set(CPACK_PACKAGE_CONTACT "${KESTRUN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recover deleted files from disks, memory cards and disk images")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrun finds what is still on a disk, a memory card or a disk image:
files deleted, partitions formatted or lost. It shows what it found and
copies it out intact, and it only ever reads the medium it recovers from.
.
It reads NTFS, FAT and exFAT volumes, rebuilds formatted and lost
partitions, finds photos, documents, music and videos by their content,
puts fragmented camera clips back together and images failing disks with
a rescue map. The package holds the desktop program (kestrun) and the
command line (kestrun-cli).")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "udisks2, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-image-formats-plugins, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
