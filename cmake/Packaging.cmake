# The Debian package "velmora": `cmake --build <dir> --target package` (or scripts/package.sh)
# leaves <dir>/velmora_<version>_<arch>.deb. Its version is the project's version.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)

set(VELMORA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VELMORA_DOC_DIR share/doc/velmora)
set(packageBuildDir ${CMAKE_BINARY_DIR}/package)

# Manual pages made from --help and --version, compressed without a timestamp.
set(manPages)
foreach(program velmora-dnsproxy velmora-agent)
  if(program STREQUAL "velmora-dnsproxy")
    set(summary "DNS-filtering proxy that forwards tagged queries to the filtering service")
  else()
    set(summary "turns the Velmora DNS-filtering proxy on with the account token")
  endif()
  set(page ${packageBuildDir}/${program}.8)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=8 "--name=${summary}"
            --output=${page} $<TARGET_FILE:${program}>
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${program}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  list(APPEND manPages ${page}.gz)
endforeach()

add_custom_command(OUTPUT ${packageBuildDir}/changelog.gz
  COMMAND ${GZIP} -9nc ${VELMORA_PACKAGING_DIR}/debian/changelog > ${packageBuildDir}/changelog.gz
  DEPENDS ${VELMORA_PACKAGING_DIR}/debian/changelog
  VERBATIM)
add_custom_target(velmora_package_files ALL DEPENDS ${manPages} ${packageBuildDir}/changelog.gz)

install(TARGETS velmora-dnsproxy velmora-agent RUNTIME DESTINATION bin)
install(FILES ${manPages} DESTINATION share/man/man8)
install(FILES ${VELMORA_PACKAGING_DIR}/velmora-dnsproxy.service
              ${VELMORA_PACKAGING_DIR}/velmora-agent.service
        DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
              ${VELMORA_PACKAGING_DIR}/debian/copyright
              ${packageBuildDir}/changelog.gz
        DESTINATION ${VELMORA_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmora maintainers <maintainers@velmora.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DNS-filtering proxy and agent")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "velmora-dnsproxy screens the DNS queries that applications send, answers\n"
  "look-ups of public DNS-over-HTTPS servers locally, and forwards every other\n"
  "query, tagged with the account token, over TCP to the filtering service's\n"
  "resolvers. velmora-agent reads the account token and turns the proxy on.\n"
  "Both run as systemd services.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VELMORA_PACKAGING_DIR}/debian/postinst
                                       ${VELMORA_PACKAGING_DIR}/debian/prerm
                                       ${VELMORA_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
