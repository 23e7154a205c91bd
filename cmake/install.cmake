# Installation and packaging rules.
#
# `cmake --install <build> [--prefix P]` (DESTDIR honoured) lays out:
#
#   P/bin/velmora                   the converter
#   P/bin/velmora-vrt               the VRT writer (and the other user tools)
#   P/bin/velmora-prepare           published tiles into mesh folders
#   P/bin/velmora-batch             the converter over many mesh folders
#   P/lib/velmora/Q7R2RE63.DLL      the message library
#   P/lib/velmora/velmora-setup     the tool that writes a hive's ENV key
#   P/share/man/man1/velmora.1.gz   the manual page (and velmora-prepare.1.gz,
#                                   velmora-batch.1.gz, velmora-vrt.1.gz)
#   P/share/doc/velmora/README.md, changelog.gz, copyright
#   P/share/qgis/python/plugins/velmora/  the QGIS plugin (qgis/CMakeLists.txt),
#                                   where QGIS looks for system plugins
#
# and writes the ENV key of the machine hive,
#
#   [HKEY_LOCAL_MACHINE\Software\Orvalis\Tessel V6.3\ENV]
#   "TESSEL"="P/lib/velmora/"
#   "HELP"="P/lib/velmora/"
#
# into HIVEDIR/orvalis/system.reg, where HIVEDIR is
#   - VELMORA_HIVE_DIR when that is set;
#   - /etc/xdg for the prefixes /usr and /usr/local (the folder a default run
#     reads, as XDG_CONFIG_DIRS defaults to /etc/xdg);
#   - P/etc/xdg for any other prefix (a run then needs
#     XDG_CONFIG_DIRS=P/etc/xdg, or the key in the user hive).
# The hive file lands under DESTDIR like everything else; the values name the
# folder without DESTDIR, where the library will be at run time.
#
# An existing hive is never replaced: velmora-setup merges the key into it,
# keeping every other key, value and line (with --root under DESTDIR). The
# file is then made readable by all (0644), because every user's run reads
# it. It is not listed in install_manifest.txt, so removing the listed files
# never removes a hive that may hold other programs' keys.
#
# The files are the component "velmora", the hive key the component "hive":
# `cmake --install <build> --component velmora` installs the files alone.
#
# The Debian package (cpack -G DEB, or scripts/package.sh) holds the
# component "velmora" only. It ships no hive file, since dpkg would replace
# an existing one whole; its postinst merges the same key with velmora-setup
# into /etc/xdg/orvalis/system.reg.

set(VELMORA_PKGLIB "lib/velmora")
set(VELMORA_HIVE_DIR "" CACHE STRING
  "Folder under which the install writes orvalis/system.reg (empty: /etc/xdg for a /usr or /usr/local prefix, <prefix>/etc/xdg otherwise)")
option(VELMORA_INSTALL_HIVE "Write the machine hive's ENV key when installing" ON)

install(TARGETS velmora RUNTIME DESTINATION bin COMPONENT velmora)
install(TARGETS q7r2re63 LIBRARY DESTINATION ${VELMORA_PKGLIB}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT velmora)
# The tools a user runs stand in bin/ beside the converter; velmora-setup,
# which the install runs for the user, stays beside the library. A new
# tool for users joins this list (or installs itself the same way).
set(VELMORA_USER_TOOLS velmora-vrt velmora-prepare velmora-batch)
foreach(tool IN LISTS VELMORA_USER_TOOLS)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT velmora)
  endif()
endforeach()
if(TARGET velmora-setup)
  install(TARGETS velmora-setup RUNTIME DESTINATION ${VELMORA_PKGLIB} COMPONENT velmora)
  set(VELMORA_SETUP_BUILT "$<TARGET_FILE:velmora-setup>")
else()
  set(VELMORA_SETUP_BUILT "")
endif()

# Manual pages and the changelog, compressed as Debian keeps them.
file(WRITE ${CMAKE_BINARY_DIR}/man/gzip-man.cmake [==[
execute_process(COMMAND gzip -9 -n -c "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "gzip of ${IN} failed: ${rc}")
endif()
]==])
function(velmora_compressed target in out comment)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -P ${CMAKE_BINARY_DIR}/man/gzip-man.cmake
    DEPENDS ${in}
    COMMENT "Compressing ${comment}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()

# One page for the converter and for each user tool built.
foreach(program velmora ${VELMORA_USER_TOOLS})
  if(TARGET ${program})
    set(page_gz ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
    velmora_compressed(${program}-man ${CMAKE_SOURCE_DIR}/doc/${program}.1 ${page_gz} "the manual page ${program}(1)")
    install(FILES ${page_gz} DESTINATION share/man/man1 COMPONENT velmora)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/velmora COMPONENT velmora)

# The Debian changelog (compressed the same way) and the machine-readable
# copyright file, where Debian looks for them.
set(VELMORA_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/doc/changelog.gz)
velmora_compressed(velmora-changelog ${CMAKE_SOURCE_DIR}/doc/changelog ${VELMORA_CHANGELOG_GZ} "the changelog")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/doc)
install(FILES ${VELMORA_CHANGELOG_GZ} ${CMAKE_SOURCE_DIR}/doc/copyright DESTINATION share/doc/velmora
  COMPONENT velmora)

# The machine hive's ENV key, written at install time (so that the prefix and
# DESTDIR given to `cmake --install` are the ones used) by the velmora-setup
# just built: under the hive's lock, after checking that the library loads
# from the folder the key names. With DESTDIR that folder and the hive are
# staged there, which --root tells it; the values still name them without
# DESTDIR.
if(VELMORA_INSTALL_HIVE)
  install(CODE "set(VELMORA_HIVE_DIR_SETTING [==[${VELMORA_HIVE_DIR}]==])
set(VELMORA_SETUP_TOOL [==[${VELMORA_SETUP_BUILT}]==])" COMPONENT hive)
  install(CODE [==[
get_filename_component(_vm_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
string(REGEX REPLACE "/+$" "" _vm_prefix "${_vm_prefix}")
set(_vm_lib "${_vm_prefix}/lib/velmora/")
if(NOT VELMORA_HIVE_DIR_SETTING STREQUAL "")
  set(_vm_xdg "${VELMORA_HIVE_DIR_SETTING}")
elseif(_vm_prefix STREQUAL "" OR _vm_prefix STREQUAL "/usr" OR _vm_prefix STREQUAL "/usr/local")
  set(_vm_xdg "/etc/xdg")
else()
  set(_vm_xdg "${_vm_prefix}/etc/xdg")
endif()
set(_vm_named "${_vm_xdg}/orvalis/system.reg")
set(_vm_dir "$ENV{DESTDIR}${_vm_xdg}/orvalis")
set(_vm_hive "$ENV{DESTDIR}${_vm_named}")
if(NOT _vm_lib MATCHES "^[ -~]*$")
  message(WARNING "TESSEL ${_vm_lib} is not plain ASCII: the runtime may not find the library there")
endif()
message(STATUS "Machine hive: ${_vm_hive} (TESSEL and HELP ${_vm_lib})")
if(NOT VELMORA_SETUP_TOOL OR NOT EXISTS "${VELMORA_SETUP_TOOL}")
  message(FATAL_ERROR "velmora-setup is not built, so ${_vm_hive} cannot be written")
endif()

# Made here, not by velmora-setup (which makes a hive's folders 0700), so
# that the folders above it come as any other installed folder.
set(_vm_new_dir FALSE)
if(NOT IS_DIRECTORY "${_vm_dir}")
  set(_vm_new_dir TRUE)
  file(MAKE_DIRECTORY "${_vm_dir}")
endif()
set(_vm_staged "")
set(_vm_lock "")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(_vm_staged --root "$ENV{DESTDIR}")
  # No run takes a staged hive's lock: a lock file made here is no file
  # of the install.
  if(NOT EXISTS "${_vm_hive}.lock")
    set(_vm_lock "${_vm_hive}.lock")
  endif()
endif()
execute_process(
  COMMAND "${VELMORA_SETUP_TOOL}" ${_vm_staged} --messages "${_vm_lib}" --help-dir "${_vm_lib}"
          --hive machine --file "${_vm_named}"
  RESULT_VARIABLE _vm_rc)
if(NOT _vm_lock STREQUAL "")
  file(REMOVE "${_vm_lock}")
endif()
if(NOT _vm_rc EQUAL 0)
  message(FATAL_ERROR "velmora-setup could not write ${_vm_hive} (${_vm_rc})")
endif()
file(CHMOD "${_vm_hive}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(_vm_new_dir)
  file(CHMOD "${_vm_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
]==] COMPONENT hive)
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmora developers <velmora@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "converter of 5 m elevation XML tiles into one ESRI BIL raster")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "velmora reads the XML elevation tiles of one second-level square of the
JIS X 0410 regional mesh (one tile per third-level square, 150 x 225
values) from the current folder and writes them as one 1500 x 2250
raster in the ESRI band-interleaved-by-line layout, in one of three
encodings: 32-bit floats in metres, 16-bit integers in 10 cm, or 16-bit
integers in whole metres.
.
Around it: velmora-prepare turns today's downloads (zips of published GML
tiles) into its input; velmora-batch converts many meshes at once and makes
the maps from them (a mosaic VRT, Cloud Optimized GeoTIFF, Terrain-RGB,
other coordinate systems, and the 10 m and 1 m tiles); velmora-vrt writes a
GDAL virtual raster beside one output pair.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# The QGIS plugin works only where QGIS and its Python bindings are.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qgis, python3-qgis")
# One package of the component "velmora"; the hive key is the postinst's.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL velmora)
find_program(VELMORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(VELMORA_FILE_TOOL file)
if(VELMORA_DPKG_SHLIBDEPS AND VELMORA_FILE_TOOL)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without dpkg-shlibdeps (dpkg-dev) and file: what the programs link.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libncursesw6, libtinfo6")
endif()

# postinst: the machine hive's ENV key, merged into an existing hive.
# velmora-setup checks that the library loads from the folder it is to name,
# so it runs only on the system itself; an installation into another root
# (DPKG_ROOT) is told how to write the key there.
set(VELMORA_DEB_LIB "${CPACK_PACKAGING_INSTALL_PREFIX}/${VELMORA_PKGLIB}/")
file(WRITE ${CMAKE_BINARY_DIR}/debian/postinst "#!/bin/sh
# Writes the ENV key of the machine hive, naming the folder of the message
# library; an existing hive keeps its other keys, values and lines.
set -e
lib=${VELMORA_DEB_LIB}
xdg=/etc/xdg
state=/var/lib/velmora
hive=\"\$xdg/orvalis/system.reg\"
# A copy of the hive as this package last wrote it, kept only while the hive
# is the package's own: made by it, and changed by nobody else since. Purge
# removes such a hive, and no other.
ours=\"\$state/system.reg\"
if [ \"\$1\" = configure ]; then
  if [ -n \"\$DPKG_ROOT\" ]; then
    echo \"velmora: the machine hive of \$DPKG_ROOT is not written; there, run\" >&2
    echo \"  \${lib}velmora-setup --messages \$lib --help-dir \$lib --hive machine --file \$xdg/orvalis/system.reg\" >&2
    exit 0
  fi
  own=0
  if [ ! -e \"\$hive\" ] || { [ -f \"\$ours\" ] && cmp -s \"\$hive\" \"\$ours\"; }; then own=1; fi
  if [ ! -d \"\$xdg/orvalis\" ]; then
    mkdir -p \"\$xdg/orvalis\"
    chmod 0755 \"\$xdg/orvalis\"
  fi
  \"\${lib}velmora-setup\" --messages \"\$lib\" --help-dir \"\$lib\" --hive machine \\
    --file \"\$hive\" >/dev/null
  # Every user's run reads it.
  chmod 0644 \"\$hive\"
  if [ \$own = 1 ]; then
    mkdir -p \"\$state\"
    cp \"\$hive\" \"\$ours\"
  else
    rm -f \"\$ours\"
  fi
fi
exit 0
")
file(CHMOD ${CMAKE_BINARY_DIR}/debian/postinst PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# postrm: our own, so that CPack writes none. It would call ldconfig, taking
# the message library in /usr/lib/velmora/ for a library on the library
# path; nothing is installed there. Removing the package leaves the hive key;
# purging it removes the machine hive when the package's setup made it and
# nobody has changed it since.
file(WRITE ${CMAKE_BINARY_DIR}/debian/postrm "#!/bin/sh
# A hive that holds anything beyond what the package wrote (other programs'
# keys, a changed value) stays as it is.
set -e
xdg=\"\${DPKG_ROOT}/etc/xdg\"
state=\"\${DPKG_ROOT}/var/lib/velmora\"
hive=\"\$xdg/orvalis/system.reg\"
ours=\"\$state/system.reg\"
case \"\$1\" in
  purge)
    if [ -f \"\$ours\" ] && cmp -s \"\$hive\" \"\$ours\"; then
      rm -f \"\$hive\" \"\$hive.lock\"
      rmdir \"\$xdg/orvalis\" 2>/dev/null || true
    fi
    rm -f \"\$ours\"
    rmdir \"\$state\" 2>/dev/null || true
    ;;
  remove|upgrade|failed-upgrade|abort-install|abort-upgrade|disappear) ;;
  *)
    echo \"velmora postrm: unknown argument \$1\" >&2
    exit 1
    ;;
esac
exit 0
")
file(CHMOD ${CMAKE_BINARY_DIR}/debian/postrm PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# ---------------------------------------------------------------------------
# The package needs libzip, libdeflate and pugixml at run time for
# velmora-prepare and GDAL's library for velmora-batch (found by
# dpkg-shlibdeps when it is there).
if(NOT CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libzip4, libdeflate0, libpugixml1v5, libgdal32")
endif()
# ---------------------------------------------------------------------------

include(CPack)
