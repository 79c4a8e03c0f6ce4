# Run by cpack on the staged package trees before they are packed: strips
# every executable under usr/bin, usr/sbin and usr/libexec (of each
# package's tree) as
# Debian's dh_strip does, with the unneeded
# .comment and .note sections removed as well.
find_program(STRIP_EXECUTABLE strip REQUIRED)
file(GLOB binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/sbin/*"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/libexec/*")
if(NOT binaries)
  message(FATAL_ERROR "strip-binaries: nothing in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
foreach(binary IN LISTS binaries)
  execute_process(
    COMMAND ${STRIP_EXECUTABLE} --remove-section=.comment --remove-section=.note --strip-unneeded
            ${binary}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip-binaries: strip failed on ${binary}")
  endif()
endforeach()
