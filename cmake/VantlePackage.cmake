# The package other projects build on, and the Debian packages of the whole.
#
# The folders install what they build into the export set VantleTargets; this
# file names the exported targets, adds the umbrella Vantle::host and writes:
#   lib/cmake/Vantle/   VantleConfig.cmake, its version file, the targets
#   lib/pkgconfig/      vantle.pc (the headers), vantle-host.pc (the host)
# and sets up CPack: `cpack -G DEB` makes vantle (the programs and the
# libraries they run on) and vantle-dev (what a program is built against).
# Every installed file names places relative to itself, so that no path of
# the build machine is in one and a tree installed anywhere works.
include(CMakePackageConfigHelpers)

set(VANTLE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Vantle")
set(VANTLE_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# ---- The targets, by the names a user writes after Vantle::.
set_target_properties(vantle_host_interface PROPERTIES EXPORT_NAME host_interface)
set_target_properties(vantle_api PROPERTIES EXPORT_NAME api)
# The module is loaded, never linked: its target gives its place.
set_target_properties(Vantle PROPERTIES EXPORT_NAME module)
set_target_properties(vantle_store PROPERTIES EXPORT_NAME store)
set_target_properties(vantle_simulator PROPERTIES EXPORT_NAME simulator)
set_target_properties(vantle_loader PROPERTIES EXPORT_NAME loader)
set(VANTLE_HAS_PERSISTENT_STORE OFF)
if(TARGET vantle_persistent_store)
  set(VANTLE_HAS_PERSISTENT_STORE ON)
  set_target_properties(vantle_persistent_store PROPERTIES EXPORT_NAME persistent_store)
endif()

# Vantle::host: what a host program links to load and run the module, the
# persistent store included where it was built (the build's own vantle_host
# leaves the store to each program).
add_library(vantle_package_host INTERFACE)
set_target_properties(vantle_package_host PROPERTIES EXPORT_NAME host)
target_link_libraries(vantle_package_host INTERFACE vantle_loader vantle_simulator vantle_store)
if(VANTLE_HAS_PERSISTENT_STORE)
  target_link_libraries(vantle_package_host INTERFACE vantle_persistent_store)
endif()
install(TARGETS vantle_package_host EXPORT VantleTargets)

install(EXPORT VantleTargets NAMESPACE Vantle:: FILE VantleTargets.cmake
  DESTINATION "${VANTLE_CMAKE_DIR}" COMPONENT development)

# While the major version is 0 a new minor version may change the interface,
# so only the same major.minor matches; from 1.0 on, the same major.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(VANTLE_VERSION_COMPATIBILITY SameMinorVersion)
else()
  set(VANTLE_VERSION_COMPATIBILITY SameMajorVersion)
endif()
configure_package_config_file(cmake/VantleConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/package/VantleConfig.cmake"
  INSTALL_DESTINATION "${VANTLE_CMAKE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/package/VantleConfigVersion.cmake"
  COMPATIBILITY ${VANTLE_VERSION_COMPATIBILITY})
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/package/VantleConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/package/VantleConfigVersion.cmake"
        DESTINATION "${VANTLE_CMAKE_DIR}" COMPONENT development)

# ---- pkg-config: the prefix is found from the file's own folder.
file(RELATIVE_PATH VANTLE_PC_TO_PREFIX
  "${CMAKE_INSTALL_PREFIX}/${VANTLE_PKGCONFIG_DIR}" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" VANTLE_PC_TO_PREFIX "${VANTLE_PC_TO_PREFIX}")
file(RELATIVE_PATH VANTLE_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH VANTLE_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
set(VANTLE_PC_MODULE "$<TARGET_FILE_NAME:Vantle>")
# The static libraries first, then what they use: a linker reading left to
# right finds each symbol after the library that needs it.
set(VANTLE_PC_LIBS "-lvantle_loader")
set(VANTLE_PC_REQUIRES "vantle = ${PROJECT_VERSION}")
if(VANTLE_HAS_PERSISTENT_STORE)
  string(APPEND VANTLE_PC_LIBS " -lvantle_persistent_store")
  string(APPEND VANTLE_PC_REQUIRES ", sqlite3, libdeflate")
endif()
string(APPEND VANTLE_PC_LIBS " -lvantle_simulator -lvantle_store")
foreach(library IN LISTS CMAKE_DL_LIBS)
  string(APPEND VANTLE_PC_LIBS " -l${library}")
endforeach()
foreach(name vantle vantle-host)
  configure_file("cmake/${name}.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/package/${name}.pc.in" @ONLY)
  # The module's file name is known once the build is generated.
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/package/${name}.pc"
    INPUT "${CMAKE_CURRENT_BINARY_DIR}/package/${name}.pc.in")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/package/${name}.pc"
          DESTINATION "${VANTLE_PKGCONFIG_DIR}" COMPONENT development)
endforeach()

# ---- Debian packages: `cpack -G DEB` in the build folder.
set(VANTLE_PACKAGE_MAINTAINER "Vantle maintainers <maintainers@vantle.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantle)
set(CPACK_PACKAGE_VENDOR "Vantle")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VANTLE_PACKAGE_MAINTAINER}")
# Debian puts programs under /usr; the tree below it is the one installed.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# As Debian ships them: without the symbol tables of the build.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTLE_PACKAGE_MAINTAINER}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vantle)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "byte-stream files kept as record databases
The vantle command keeps files as streams of the Vantle library in a store
file (SQLite) and mounts them as files through FUSE. The package holds the
command, the loadable module libVantle.so, the desktop host's libraries
(simulator and in-memory store), the SQLite extension libvantlesqlite with
its shell wrapper vantle-sqlite, the manual page vantle(1) and the bash
completion.")
# The libraries the programs were linked to, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# vantle-sqlite runs the sqlite3 shell; mount and unmount need fusermount3.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "sqlite3, fuse3")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME vantle-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "building hosts of the Vantle module
The public headers of the Vantle module and of its desktop host (loader,
simulator, stores), the host's static libraries, and the files that
find_package(Vantle) and pkg-config (vantle, vantle-host) read.")
# The static persistent store is linked into the program built with it:
# the program needs SQLite's and libdeflate's libraries to link.
set(VANTLE_DEV_DEPENDS "vantle (= ${PROJECT_VERSION})")
if(VANTLE_HAS_PERSISTENT_STORE)
  string(APPEND VANTLE_DEV_DEPENDS ", libsqlite3-dev, libdeflate-dev")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${VANTLE_DEV_DEPENDS}")
include(CPack)
