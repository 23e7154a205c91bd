# The tools' messages in Japanese: po/ja.po compiled into share/locale of the
# build, where the tools find it beside their own folder, and installed
# under the prefix's share/locale. msgfmt --check refuses a translation whose
# format differs from its English.
find_program(VELMORA_MSGFMT msgfmt REQUIRED)
set(VELMORA_LANGUAGES ja)
set(_vm_catalogues)
foreach(language ${VELMORA_LANGUAGES})
  set(po ${CMAKE_SOURCE_DIR}/po/${language}.po)
  set(mo ${CMAKE_BINARY_DIR}/share/locale/${language}/LC_MESSAGES/velmora.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/locale/${language}/LC_MESSAGES
    COMMAND ${VELMORA_MSGFMT} --check -o ${mo} ${po}
    DEPENDS ${po}
    COMMENT "the messages in ${language}")
  list(APPEND _vm_catalogues ${mo})
  install(FILES ${mo} DESTINATION share/locale/${language}/LC_MESSAGES COMPONENT velmora)
endforeach()
add_custom_target(velmora_messages ALL DEPENDS ${_vm_catalogues})

# The manual pages in Japanese (man -L ja), for the tools whose messages are
# all in the catalogue; the English pages are install.cmake's. The setup
# tool, off the path, has its English page here too.
set(VELMORA_JAPANESE_PAGES velmora velmora-vrt velmora-setup velmora-batch velmora-prepare)
foreach(program ${VELMORA_JAPANESE_PAGES})
  if(TARGET ${program})
    set(page_gz ${CMAKE_BINARY_DIR}/man/ja/${program}.1.gz)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man/ja)
    velmora_compressed(${program}-man-ja ${CMAKE_SOURCE_DIR}/doc/ja/${program}.1 ${page_gz}
                       "the Japanese manual page ${program}(1)")
    install(FILES ${page_gz} DESTINATION share/man/ja/man1 COMPONENT velmora)
  endif()
endforeach()
if(TARGET velmora-setup AND NOT TARGET velmora-setup-man)
  velmora_compressed(velmora-setup-man ${CMAKE_SOURCE_DIR}/doc/velmora-setup.1 ${CMAKE_BINARY_DIR}/man/velmora-setup.1.gz
                     "the manual page velmora-setup(1)")
  install(FILES ${CMAKE_BINARY_DIR}/man/velmora-setup.1.gz DESTINATION share/man/man1 COMPONENT velmora)
endif()
