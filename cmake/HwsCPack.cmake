# Debian packages, one per install component (HwsInstall):
#   runtime -> lib<library><SOVERSION>   the legacy face's library
#   client  -> libhwsclient<SOVERSION>   the new face's library
#   trace   -> libquillet<SOVERSION>     the trace stand-in, replaceable by the platform's
#   dev     -> lib<library>-dev          the legacy face's headers and those that both faces
#                                        include, CMake and pkg-config files, .so symlinks
#   client_dev -> libhwsclient-dev       the new face's headers, its CMake export file,
#                                        pkg-config file and .so symlink
#   sim     -> hws-sim, cli -> hwsq      the tools
#   python  -> python3-hwsclient         the Python package
#   ansible -> ansible-collection-hwsclient-hws   the Ansible collection
#   exporter -> prometheus-hws-exporter  the Prometheus exporter, over the Python package
# Debian package names may not hold '_', so the library's name is written with '-'.
get_target_property(HWS_SOVERSION hwserv_bpaclient SOVERSION)
get_target_property(HWS_TRACE_SOVERSION quillet SOVERSION)
get_target_property(HWS_CLIENT_SOVERSION hwsclient_client SOVERSION)
set(HWS_DEB_LIB libhwserv-bpaclient)
set(HWS_DEB_RUNTIME ${HWS_DEB_LIB}${HWS_SOVERSION})
set(HWS_DEB_CLIENT libhwsclient${HWS_CLIENT_SOVERSION})
set(HWS_DEB_TRACE libquillet${HWS_TRACE_SOVERSION})
# The name a platform's own trace facility provides in place of the stand-in.
set(HWS_DEB_TRACE_VIRTUAL quillet-trace${HWS_TRACE_SOVERSION})
set(HWS_DEB_VERSION ${PROJECT_VERSION})

set(HWS_DEB_COMPONENTS runtime client trace dev client_dev)
if(TARGET hws-sim)
  list(APPEND HWS_DEB_COMPONENTS sim)
endif()
if(TARGET hwsq)
  list(APPEND HWS_DEB_COMPONENTS cli)
endif()

set(HWS_DEB_runtime_NAME ${HWS_DEB_RUNTIME})
set(HWS_DEB_runtime_SECTION libs)
set(HWS_DEB_runtime_DEPENDS "${HWS_DEB_TRACE} (>= ${HWS_DEB_VERSION}) | ${HWS_DEB_TRACE_VIRTUAL}")
# Up to 1.2 the new face's symbols were in this library too: the tools built then need them.
set(HWS_DEB_runtime_BREAKS "hwsq (<< 1.3.0), python3-hwsclient (<< 1.3.0)")
set(HWS_DEB_runtime_DESCRIPTION "client library for the hardware server
libhwserv_bpaclient connects a management program to the hardware server
on the same host (127.0.0.1:8877) and performs its queries and power
assembly pass-through commands over the server's binary protocol.")

set(HWS_DEB_client_NAME ${HWS_DEB_CLIENT})
set(HWS_DEB_client_SECTION libs)
set(HWS_DEB_client_DESCRIPTION "client library for the hardware server - new programs
libhwsclient gives new programs the hardware server's protocol with a
deadline on every call, any endpoint, answers that the caller owns, errors
that hold their facts, batches of requests and a sans-I/O engine.")

set(HWS_DEB_trace_NAME ${HWS_DEB_TRACE})
set(HWS_DEB_trace_SECTION libs)
set(HWS_DEB_trace_DESCRIPTION "trace facility stand-in for the hardware server client
libquillet writes each trace record of the hardware server client library
as one line to the file named by QUILLET_TRACE_FILE, or to standard error.
A host whose platform provides its own trace facility does without it.")

set(HWS_DEB_dev_NAME ${HWS_DEB_LIB}-dev)
set(HWS_DEB_dev_SECTION libdevel)
set(HWS_DEB_dev_DEPENDS "${HWS_DEB_RUNTIME} (= ${HWS_DEB_VERSION})")
set(HWS_DEB_dev_DESCRIPTION "client library for the hardware server - development files
Headers, CMake package (find_package(hwsclient)) and pkg-config file
(hwserv_bpaclient) for building programs against libhwserv_bpaclient.")

set(HWS_DEB_client_dev_NAME libhwsclient-dev)
set(HWS_DEB_client_dev_SECTION libdevel)
set(HWS_DEB_client_dev_DEPENDS
    "${HWS_DEB_CLIENT} (= ${HWS_DEB_VERSION}), ${HWS_DEB_LIB}-dev (= ${HWS_DEB_VERSION})")
# The Asio face (<hwsclient/async.h>, hwsclient::async) needs the Asio headers.
set(HWS_DEB_client_dev_RECOMMENDS "libasio-dev")
set(HWS_DEB_client_dev_DESCRIPTION "client library for the hardware server - new programs' development files
Headers of hwsclient::Client, its CMake target (find_package(hwsclient
COMPONENTS client), hwsclient::client) and pkg-config file (hwsclient) for
building programs against libhwsclient, and the static library of the Asio
face (hwsclient::async).")

set(HWS_DEB_sim_NAME hws-sim)
set(HWS_DEB_sim_SECTION utils)
set(HWS_DEB_sim_DESCRIPTION "simulator of the hardware server
hws-sim answers the hardware server's protocol on 127.0.0.1:8877 from a
configured inventory, with scripted faults, for testing its clients.
A Wireshark dissector of the protocol comes with it.")

set(HWS_DEB_cli_NAME hwsq)
set(HWS_DEB_cli_SECTION utils)
set(HWS_DEB_cli_DEPENDS
    "${HWS_DEB_RUNTIME} (>= ${HWS_DEB_VERSION}), ${HWS_DEB_CLIENT} (>= ${HWS_DEB_VERSION})")
set(HWS_DEB_cli_DESCRIPTION "command-line queries to the hardware server
hwsq lists the power assemblies and service processors that the hardware
server knows, sends any of its queries and passes commands through to a
power assembly, printing the answers as a hex dump, raw bytes or JSON.")

if(TARGET hws_python)
  list(APPEND HWS_DEB_COMPONENTS python)
  # The extension is built for one Python version, the interpreter's that the build found.
  set(HWS_DEB_PY ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
  math(EXPR HWS_DEB_PY_NEXT "${Python_VERSION_MINOR} + 1")
  set(HWS_DEB_PY_NEXT ${Python_VERSION_MAJOR}.${HWS_DEB_PY_NEXT})
  set(HWS_DEB_python_NAME python3-hwsclient)
  set(HWS_DEB_python_SECTION python)
  set(HWS_DEB_python_DEPENDS
      "${HWS_DEB_CLIENT} (>= ${HWS_DEB_VERSION}), python3 (>= ${HWS_DEB_PY}~), python3 (<< ${HWS_DEB_PY_NEXT})")
  set(HWS_DEB_python_SUGGESTS "hws-sim, python3-pytest")
  set(HWS_DEB_python_DESCRIPTION "Python client for the hardware server
The hwsclient package lets Python programs send the hardware server's
queries and pass commands through to its power assemblies, with a deadline
on every call, through the libhwsclient library. Its pytest plugin,
hwsclient.testing, runs the hws-sim simulator for a test.")
endif()

if(TARGET hws_ansible)
  list(APPEND HWS_DEB_COMPONENTS ansible)
  set(HWS_DEB_ansible_NAME ansible-collection-hwsclient-hws)
  set(HWS_DEB_ansible_SECTION admin)
  set(HWS_DEB_ansible_DEPENDS "ansible-core (>= 2.14)")
  set(HWS_DEB_ansible_SUGGESTS "python3-hwsclient")
  set(CPACK_DEBIAN_ANSIBLE_PACKAGE_ARCHITECTURE all)
  set(HWS_DEB_ansible_DESCRIPTION "Ansible collection for the hardware server
The hwsclient.hws collection's modules ask the hardware server of each
managed host for its lists and queries and pass commands through to its
power assemblies, with check mode and a deadline on every call. They run
on the managed hosts, which need python3-hwsclient.")
endif()

# The exporter is Python alone: one package for every architecture. Its defaults file is a
# conffile, which CPack does not mark by itself.
if(TARGET hws_python AND DEFINED HWS_EXPORTER_DIR)
  list(APPEND HWS_DEB_COMPONENTS exporter)
  set(HWS_DEB_exporter_NAME prometheus-hws-exporter)
  set(HWS_DEB_exporter_SECTION net)
  set(HWS_DEB_exporter_DEPENDS
      "python3-hwsclient (>= ${HWS_DEB_VERSION}), python3-prometheus-client, python3:any")
  set(HWS_DEB_exporter_SUGGESTS "prometheus-node-exporter")
  set(HWS_DEB_exporter_DESCRIPTION "Prometheus exporter for the hardware server
hws-exporter probes the hardware server of its own host and serves what it
found as Prometheus metrics on /metrics, one probe per scrape, or writes
them for node_exporter's textfile collector: whether the server answered,
how long the probe and each query took, the server's version and the
failures counted by result code.")
  set(CPACK_DEBIAN_EXPORTER_PACKAGE_ARCHITECTURE all)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/exporter/conffiles
       "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/prometheus-hws-exporter\n")
  set(CPACK_DEBIAN_EXPORTER_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/exporter/conffiles)
endif()

# Every package carries its copyright file and changelog where Debian expects them.
set(HWS_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
hws_gzip(${HWS_PACKAGING_DIR}/changelog ${HWS_DEB_CHANGELOG})

foreach(component IN LISTS HWS_DEB_COMPONENTS)
  string(TOUPPER ${component} C)
  set(name ${HWS_DEB_${component}_NAME})
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${HWS_DEB_${component}_SECTION})
  set(CPACK_DEBIAN_${C}_DESCRIPTION "${HWS_DEB_${component}_DESCRIPTION}")
  foreach(field DEPENDS BREAKS RECOMMENDS SUGGESTS)
    if(DEFINED HWS_DEB_${component}_${field})
      set(CPACK_DEBIAN_${C}_PACKAGE_${field} "${HWS_DEB_${component}_${field}}")
    endif()
  endforeach()
  install(FILES ${HWS_PACKAGING_DIR}/copyright ${HWS_DEB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
endforeach()
foreach(C RUNTIME CLIENT TRACE)
  set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA ${HWS_PACKAGING_DIR}/triggers)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hwsclient)
set(CPACK_PACKAGE_VENDOR "hwsclient developers")
set(CPACK_PACKAGE_CONTACT "hwsclient developers <hwsclient@example.org>")
set(CPACK_PACKAGE_VERSION ${HWS_DEB_VERSION})
# Each package's description starts with its own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
# The packages install under /usr; cpack refuses a build configured for another prefix, and
# keeps dpkg-shlibdeps from this machine's installed packages of the project
# (HwsCPackProject.cmake.in).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(HWS_DEB_NAMES)
foreach(component IN LISTS HWS_DEB_COMPONENTS)
  list(APPEND HWS_DEB_NAMES ${HWS_DEB_${component}_NAME})
endforeach()
list(JOIN HWS_DEB_NAMES " " HWS_DEB_NAMES)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-project.cmake)
configure_file(${CMAKE_CURRENT_LIST_DIR}/HwsCPackProject.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)
set(CPACK_COMPONENTS_ALL ${HWS_DEB_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# System dependencies come from dpkg-shlibdeps; the project's own libraries, which dpkg does
# not know yet, are found in the build tree and named in the *_DEPENDS above instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(HWS_TRACE_BUILD_DIR quillet BINARY_DIR)
get_target_property(HWS_LIB_BUILD_DIR hwserv_bpaclient BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${HWS_TRACE_BUILD_DIR} ${HWS_LIB_BUILD_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
