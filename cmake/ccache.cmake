# Compiles through ccache where it is installed, so that a build reuses what any checkout on
# this machine compiled before; scripts/lib/ccache-launch holds the cache's settings. Only C and
# C++ go through it: the carried agent's assembly pulls its payload in with .incbin, which the
# cache cannot see.
option(TOVRIN_CCACHE "Compile through ccache when it is installed" ON)
if(TOVRIN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TOVRIN_CCACHE_PROGRAM ccache)
  if(TOVRIN_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/scripts/lib/ccache-launch)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/scripts/lib/ccache-launch)
  endif()
endif()
