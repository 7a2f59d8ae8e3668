# Read by cpack before it makes a package. Without dpkg-shlibdeps CPack
# writes a Debian package with no Depends, which installs anywhere and then
# cannot start for want of the engine: refuse to make one.
if(CPACK_GENERATOR STREQUAL "DEB")
  # A program counts only if it can be run, as CPack itself then finds it.
  cmake_policy(SET CMP0109 NEW)
  set(missing)
  foreach(tool dpkg-shlibdeps file)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
      list(APPEND missing ${tool})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " and " missing)
    message(FATAL_ERROR "the Debian package takes its dependencies from dpkg-shlibdeps "
      "and file, and ${missing} cannot be found: apt-get install dpkg-dev file")
  endif()
endif()
