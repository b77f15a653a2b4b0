# cmake -DREADME=... -DEXAMPLE=... -P ReadmeExample.cmake
#
# The README shows the minimal host in full: the C block after the line naming the example must
# be the example file, byte for byte.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
get_filename_component(name ${EXAMPLE} NAME)
string(FIND "${readme}" "<!-- examples/${name}" marker)
if(marker EQUAL -1)
  message(FATAL_ERROR "the README has no line \"<!-- examples/${name}\" before its copy")
endif()
string(SUBSTRING "${readme}" ${marker} -1 rest)
string(FIND "${rest}" "```c\n" open)
string(FIND "${rest}" "\n```\n" close)
if(open EQUAL -1 OR close EQUAL -1 OR close LESS open)
  message(FATAL_ERROR "no ```c block after the README's marker for ${name}")
endif()
math(EXPR start "${open} + 5")
math(EXPR length "${close} + 1 - ${start}")
string(SUBSTRING "${rest}" ${start} ${length} copy)
if(NOT copy STREQUAL example)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme-copy-of-${name} "${copy}")
  message(FATAL_ERROR "the README's copy of ${name} differs from the file; the copy is in "
    "${CMAKE_CURRENT_BINARY_DIR}/readme-copy-of-${name}")
endif()
