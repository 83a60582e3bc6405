# Third-party pieces, all from Debian's packages.

# The table generators need only the system's own Python.
if(EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python used by the build-time generators")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(Threads REQUIRED)

# Boost is used header-only (Asio, Beast, JSON in separate-compilation mode).
# The cross compiler must not see the host's whole /usr/include, so it gets a
# private include folder that holds nothing but a link to the Boost headers.
set(BOOST_HEADERS_DIR "/usr/include/boost" CACHE PATH "Boost 1.81 header folder")
if(NOT EXISTS "${BOOST_HEADERS_DIR}/version.hpp")
  message(FATAL_ERROR "Boost headers not found in ${BOOST_HEADERS_DIR}: run scripts/setup")
endif()
add_library(quelvane_boost INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(_boost_link_dir "${CMAKE_BINARY_DIR}/boost-include")
  file(MAKE_DIRECTORY "${_boost_link_dir}")
  file(CREATE_LINK "${BOOST_HEADERS_DIR}" "${_boost_link_dir}/boost" SYMBOLIC)
  target_include_directories(quelvane_boost SYSTEM INTERFACE "${_boost_link_dir}")
endif()

add_library(quelvane_system_libs INTERFACE)
target_link_libraries(quelvane_system_libs INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(quelvane_system_libs INTERFACE ws2_32 mswsock iphlpapi bcrypt advapi32 shell32 ole32 uuid)
else()
  target_link_libraries(quelvane_system_libs INTERFACE ${CMAKE_DL_LIBS})
endif()

# IDNA, for rules that name a domain in Unicode: the system's converter on
# Windows (IdnToAscii), libidn2 elsewhere.
add_library(quelvane_idna_libs INTERFACE)
if(WIN32)
  target_link_libraries(quelvane_idna_libs INTERFACE normaliz)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(idn2 REQUIRED IMPORTED_TARGET libidn2)
  target_link_libraries(quelvane_idna_libs INTERFACE PkgConfig::idn2)
endif()

if(NOT WIN32)
  # The Linux packet-divert layer: nftables rules through libnftnl, packets
  # through NFQUEUE and NFLOG, all over libmnl.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(netfilter REQUIRED IMPORTED_TARGET
    libmnl libnftnl libnetfilter_queue libnetfilter_log)
endif()

if(QUELVANE_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # Debian ships GoogleTest's sources; build them with the cross compiler.
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
