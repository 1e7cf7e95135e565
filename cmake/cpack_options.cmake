# Read by cpack for each generator: Debian's lintian overrides go into the
# .deb packages alone, not into an archive of the same files.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES STRIDECIPHER_DEBIAN=ON)
endif()
