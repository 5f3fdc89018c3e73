/// @file hwsclient_version.h
/// The version of hwsclient that a caller is compiled against. The build reads its version
/// from here, so the shared library's SOVERSION is HWSCLIENT_VERSION_MAJOR and the CMake
/// package's and pkg-config's versions are these numbers too. Test it with the preprocessor:
///
///     #if HWSCLIENT_VERSION >= 10200  // 1.2.0 or later: Error::rejection(), Error::request()
#ifndef HWSCLIENT_VERSION_H
#define HWSCLIENT_VERSION_H

/// Incompatible changes to the ABI; the SOVERSION of libhwserv_bpaclient.so.
#define HWSCLIENT_VERSION_MAJOR 1
/// Compatible additions within a major version.
#define HWSCLIENT_VERSION_MINOR 3
/// Changes that add nothing to the interface.
#define HWSCLIENT_VERSION_PATCH 0

/// The whole version as one number, MAJOR * 10000 + MINOR * 100 + PATCH: 1.2.3 is 10203.
#define HWSCLIENT_VERSION \
    (HWSCLIENT_VERSION_MAJOR * 10000 + HWSCLIENT_VERSION_MINOR * 100 + HWSCLIENT_VERSION_PATCH)

#endif
