# Compiles through ccache where it is installed, so that a build reuses what any checkout on
# this machine compiled before. Paths under the checkout's root are hashed relative to it and
# the build folder is left out of the hash: a fresh clone elsewhere hits what the developer's
# checkout built. Only C and C++ go through it: the carried agent's assembly pulls its payload
# in with .incbin, which the cache cannot see.
option(TOVRIN_CCACHE "Compile through ccache when it is installed" ON)
if(TOVRIN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TOVRIN_CCACHE_PROGRAM ccache)
  if(TOVRIN_CCACHE_PROGRAM)
    # The settings travel with each compile (ccache 4.7 takes no settings on its command line),
    # so a build started by hand behaves as the scripts' builds do. A user's own CCACHE_MAXSIZE
    # wins over the bound here.
    set(limit "$ENV{CCACHE_MAXSIZE}")
    if(NOT limit)
      set(limit 12G)
    endif()
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
                 CCACHE_MAXSIZE=${limit} ${TOVRIN_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()
