# Third-party libraries. Everything comes from Debian packages except DuckDB,
# which scripts/setup.sh unpacks from its pinned prebuilt package into
# LUMETRA_DEPS_DIR.
set(LUMETRA_DEPS_DIR "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH "Prefix of pinned prebuilt dependencies")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

set(_duck "${LUMETRA_DEPS_DIR}/duckdb")
if(NOT EXISTS "${_duck}/lib/libduckdb.so" OR NOT EXISTS "${_duck}/include/duckdb.h")
  message(FATAL_ERROR "DuckDB is missing from ${_duck}; run scripts/setup.sh")
endif()
add_library(duckdb::duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb::duckdb PROPERTIES
  IMPORTED_LOCATION "${_duck}/lib/libduckdb.so"
  INTERFACE_INCLUDE_DIRECTORIES "${_duck}/include")
# Binaries find the library through their rpath, both in the build tree and
# when run from it by the dev script.
list(APPEND CMAKE_BUILD_RPATH "${_duck}/lib")

# Protocol buffers and gRPC for the service schemas under api/.
find_package(Protobuf REQUIRED)
if(NOT TARGET gRPC::grpc++)
  find_package(gRPC CONFIG REQUIRED)
endif()
# In the optimised builds, from their static archives (LUMETRA_STATIC_GRPC).
include(LumetraStaticGrpc)

# Command-line parsing and the configuration file formats of the command line.
if(NOT TARGET CLI11::CLI11)
  find_package(CLI11 CONFIG REQUIRED)
endif()
if(NOT TARGET yaml-cpp)
  find_package(yaml-cpp REQUIRED)
endif()
if(NOT TARGET tomlplusplus::tomlplusplus)
  find_package(tomlplusplus REQUIRED)
endif()

if(NOT TARGET PkgConfig::ZSTD)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
endif()

# X.509 and TLS for the local certificate authority; the HTTP server of the
# query endpoint (the Debian build of cpp-httplib is a compiled library whose
# header must be included with the package's compile definitions).
if(NOT TARGET OpenSSL::SSL)
  find_package(OpenSSL 3 REQUIRED)
endif()
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# Zip archives: run export and import, and the analyser's application packages.
if(NOT TARGET PkgConfig::LIBZIP)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()

# HTTP/2 header decoding: the agent reads its connections' calls before the
# gRPC server does.
if(NOT TARGET PkgConfig::NGHTTP2)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
endif()

# Whole-buffer inflation of the compressed debug sections of images.
if(NOT TARGET PkgConfig::LIBDEFLATE)
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
endif()

# XXH64 content hashes of analysed images.
if(NOT TARGET PkgConfig::XXHASH)
  pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
endif()

# SSH client keys and connections to SSH targets.
if(NOT TARGET PkgConfig::LIBSSH)
  pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
endif()

# The engine's JavaScript host and its XML module.
if(NOT TARGET PkgConfig::JSC)
  pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
endif()
if(NOT TARGET PkgConfig::EXPAT)
  pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
endif()

# XML of the analyser's capture descriptions, counter files and warnings.xml.
if(NOT TARGET PkgConfig::TINYXML2)
  pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
endif()

# ICU's common library, which JavaScriptCore brings along; quvex binds it on
# first use (quarv-cli/cmd).
if(NOT TARGET PkgConfig::ICU_UC)
  pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
endif()
