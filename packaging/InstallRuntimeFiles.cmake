# Run by cmake --install after the targets are in place; the variables come
# from the install(CODE) just before it.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

set(RELAYGATED "${CMAKE_INSTALL_PREFIX}/${RELAYGATE_BINDIR}/relaygated")
set(_unit "${_root}/${RELAYGATE_UNIT_DIR}/relaygated@.service")
message(STATUS "Installing: ${_unit}")
configure_file("${RELAYGATE_UNIT_TEMPLATE}" "${_unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit}")

set(_link "${_root}/${RELAYGATE_LIBDIR}/relaygated")
message(STATUS "Installing: ${_link}")
file(REMOVE "${_link}")
file(CREATE_LINK "${RELAYGATE_LIB_TO_BIN}/relaygated" "${_link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_link}")
