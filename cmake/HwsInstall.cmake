# Install rules: the library and its headers, the trace stand-in, the CMake package (also
# exported for the build tree), the pkg-config file and the tools with their man pages.
# Included at the end of the top-level CMakeLists.txt, once every target exists. Components
# name the Debian packages (HwsCPack).
include(CMakePackageConfigHelpers)

set(HWS_INCLUDE_SUBDIR hwsclient)
set(HWS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hwsclient)
set(HWS_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# Directories made by the install rules themselves are 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The trace stand-in: its own package and its own export file, so that a caller whose platform
# has the real trace facility can define hwsclient::quillet before find_package(hwsclient).
install(TARGETS quillet EXPORT hwsclientTrace
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT trace NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HWS_INCLUDE_SUBDIR})
install(EXPORT hwsclientTrace NAMESPACE hwsclient:: FILE hwsclientTraceTargets.cmake
  DESTINATION ${HWS_CMAKE_DIR} COMPONENT dev)

# Callers include <HwServrComm.h> from the headers' folder and <hwsclient/client.h> from above it.
# Each face's library has its export file, in its own -dev package: hwsclientTargets.cmake the
# legacy face's (hwsclient::hwserv_bpaclient), hwsclientClientTargets.cmake the new face's
# (hwsclient::client), which goes where the new face's targets are added.
set(HWS_FACE_INCLUDES ${CMAKE_INSTALL_INCLUDEDIR}/${HWS_INCLUDE_SUBDIR} ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS hwserv_bpaclient EXPORT hwsclientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${HWS_FACE_INCLUDES})
install(TARGETS hwsclient_client EXPORT hwsclientClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client NAMELINK_COMPONENT client_dev
  INCLUDES DESTINATION ${HWS_FACE_INCLUDES})
# The Asio face's body (a static library built against Debian's Asio) and Asio's settings it
# shares with the caller: hwsclient::async, hwsclient::asio, with the new face's development files.
if(TARGET hwsclient_async)
  install(TARGETS hwsclient_async hws_asio EXPORT hwsclientClientTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client_dev)
endif()
install(EXPORT hwsclientTargets NAMESPACE hwsclient:: FILE hwsclientTargets.cmake
  DESTINATION ${HWS_CMAKE_DIR} COMPONENT dev)
install(EXPORT hwsclientClientTargets NAMESPACE hwsclient:: FILE hwsclientClientTargets.cmake
  DESTINATION ${HWS_CMAKE_DIR} COMPONENT client_dev)

# The public headers: the legacy face's with those that both faces include, and the new face's;
# the trace stand-in's capture hook (quillet_capture.h) is for tests only.
install(FILES
  ${PROJECT_SOURCE_DIR}/hwserv_bpaclient/include/HwServrComm.h
  ${PROJECT_SOURCE_DIR}/hwserv_bpaclient/include/LongShortChar.h
  ${PROJECT_SOURCE_DIR}/hwserv_bpaclient/include/hwsclient_version.h
  ${PROJECT_SOURCE_DIR}/include/hs_constants.h
  ${PROJECT_SOURCE_DIR}/include/hs_codes.def
  ${PROJECT_SOURCE_DIR}/include/Quillet.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HWS_INCLUDE_SUBDIR} COMPONENT dev)
install(FILES
  ${PROJECT_SOURCE_DIR}/hwserv_bpaclient/include/hwsclient/client.h
  ${PROJECT_SOURCE_DIR}/hwserv_bpaclient/include/hwsclient/error.h
  ${PROJECT_SOURCE_DIR}/hwserv_bpaclient/include/hwsclient/engine.h
  ${PROJECT_SOURCE_DIR}/hwserv_bpaclient/include/hwsclient/async.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HWS_INCLUDE_SUBDIR} COMPONENT client_dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hwsclientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/hwsclientConfig.cmake INSTALL_DESTINATION ${HWS_CMAKE_DIR})
# The major version is the SOVERSION's partner: a new major is an incompatible ABI.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/hwsclientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/hwsclientConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/hwsclientConfigVersion.cmake
  DESTINATION ${HWS_CMAKE_DIR} COMPONENT dev)
# The same package for the build tree: find_package(hwsclient) with
# hwsclient_DIR=<build>/packaging gives the targets of this build, with the sources' headers.
export(EXPORT hwsclientTrace NAMESPACE hwsclient::
  FILE ${PROJECT_BINARY_DIR}/packaging/hwsclientTraceTargets.cmake)
foreach(targets hwsclientTargets hwsclientClientTargets)
  export(EXPORT ${targets} NAMESPACE hwsclient:: FILE ${PROJECT_BINARY_DIR}/packaging/${targets}.cmake)
endforeach()

# The .pc file is written at install time, so that it names the prefix actually installed to
# (a --prefix given then included). A DESTDIR staging keeps the final prefix, which
# pkg-config's PKG_CONFIG_SYSROOT_DIR then maps into the staged tree.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(HWS_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(HWS_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(HWS_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(pc hwserv_bpaclient:dev hwsclient:client_dev)
  string(REPLACE ":" ";" pc ${pc})
  list(GET pc 0 name)
  list(GET pc 1 component)
  set(HWS_PC ${PROJECT_BINARY_DIR}/packaging/${name}.pc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${name}.pc.in ${HWS_PC}.in @ONLY)
  install(CODE "configure_file(\"${HWS_PC}.in\" \"${HWS_PC}\" @ONLY)" COMPONENT ${component})
  install(FILES ${HWS_PC} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endforeach()

# hws_gzip(SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian ships man pages and
# changelogs (no name or time stamp inside, so that builds repeat), made with the default build.
function(hws_gzip source output)
  get_filename_component(dir ${output} DIRECTORY)
  get_filename_component(name ${output} NAME)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  add_custom_target(hws-gzip-${name} ALL DEPENDS ${output})
endfunction()

# hws_install_tool(TOOL COMPONENT): the tool's program and its man page, TOOL.1 beside the
# tool's sources.
function(hws_install_tool tool component)
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  get_target_property(dir ${tool} SOURCE_DIR)
  set(gz ${PROJECT_BINARY_DIR}/packaging/man/${tool}.1.gz)
  hws_gzip(${dir}/${tool}.1 ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

if(HWS_BUILD_TOOLS)
  hws_install_tool(hws-sim sim)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/hws-sim/default-inventory.json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/hws-sim/examples COMPONENT sim)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/hws-sim/control.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/hws-sim COMPONENT sim)
  # The Wireshark dissector goes with the simulator; a user links it into Wireshark's plugins.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/hws.lua
    DESTINATION ${CMAKE_INSTALL_DATADIR}/hws-sim/wireshark COMPONENT sim)
  hws_install_tool(hwsq cli)
  # hwsq's folder names its bash completion in HWSQ_BASH_COMPLETION.
  install(FILES ${HWSQ_BASH_COMPLETION} RENAME hwsq
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
endif()

# The Python package in the platform's package folder: Debian's own for the prefix /usr, its
# folder for local installs elsewhere (/usr/local/lib/python3.X/dist-packages); HWS_PYTHON_DIR
# (relative to the prefix) names another.
if(HWS_BUILD_PYTHON)
  if(DEFINED HWS_PYTHON_DIR)
    set(HWS_PYTHON_INSTALL_DIR ${HWS_PYTHON_DIR})
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(HWS_PYTHON_INSTALL_DIR lib/python3/dist-packages)
  else()
    set(HWS_PYTHON_INSTALL_DIR
        lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/dist-packages)
  endif()
  install(TARGETS hws_python LIBRARY DESTINATION ${HWS_PYTHON_INSTALL_DIR}/hwsclient
    COMPONENT python)
  list(TRANSFORM HWS_PYTHON_FILES PREPEND ${PROJECT_SOURCE_DIR}/python/hwsclient/
       OUTPUT_VARIABLE files)
  install(FILES ${files} DESTINATION ${HWS_PYTHON_INSTALL_DIR}/hwsclient COMPONENT python)
  install(DIRECTORY ${HWS_PYTHON_DIST_INFO} DESTINATION ${HWS_PYTHON_INSTALL_DIR}
    COMPONENT python)
  # Its guide and the user's examples, where Debian keeps a package's documentation.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/python.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-hwsclient COMPONENT python)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/python/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-hwsclient/examples COMPONENT python)
endif()

# The exporter: its program, its modules beside the Python package, its man page, and the
# systemd unit and defaults file where Debian's own exporters have theirs.
if(HWS_BUILD_PYTHON AND DEFINED HWS_EXPORTER_DIR)
  install(PROGRAMS ${HWS_EXPORTER_DIR}/hws-exporter DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT exporter)
  list(TRANSFORM HWS_EXPORTER_MODULES PREPEND ${HWS_EXPORTER_DIR}/hws_exporter/
       OUTPUT_VARIABLE files)
  install(FILES ${files} DESTINATION ${HWS_PYTHON_INSTALL_DIR}/hws_exporter COMPONENT exporter)
  set(gz ${PROJECT_BINARY_DIR}/packaging/man/hws-exporter.1.gz)
  hws_gzip(${HWS_EXPORTER_DIR}/hws-exporter.1 ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT exporter)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(HWS_UNIT_DIR /lib/systemd/system)
  else()
    set(HWS_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
  endif()
  install(FILES ${HWS_EXPORTER_DIR}/prometheus-hws-exporter.service DESTINATION ${HWS_UNIT_DIR}
    COMPONENT exporter)
  install(FILES ${HWS_EXPORTER_DIR}/prometheus-hws-exporter.default
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME prometheus-hws-exporter
    COMPONENT exporter)
endif()
