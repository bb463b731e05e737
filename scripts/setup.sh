#!/usr/bin/env bash
# Installs everything Lumetra needs to build and test on Debian 12.
# Idempotent: safe to run again; only missing pieces are fetched.
# Works as root, or through sudo for a normal user.
set -euo pipefail

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps_dir="${LUMETRA_DEPS_DIR:-$root_dir/.deps}"

# As root the commands run as they are; otherwise through sudo, keeping the
# environment (DEBIAN_FRONTEND) for the install.
if [ "$(id -u)" -eq 0 ]; then as_root=(); as_root_env=(); else as_root=(sudo); as_root_env=(sudo -E); fi

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang-22 lld-22 libclang-rt-22-dev
  # gRPC, protobuf (and the Abseil they are built on), flatbuffers; c-ares
  # and RE2, whose archives quvex links with gRPC's in optimised builds
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev libabsl-dev
  libc-ares-dev libre2-dev
  # HTTP/2 header decoding for the agent's look at its connections
  libnghttp2-dev
  libflatbuffers-dev flatbuffers-compiler
  # scripting, compilers, transports
  libjavascriptcoregtk-4.1-dev llvm-22-dev libssh-dev
  # formats and utilities
  libzip-dev libtinyxml2-dev libexpat1-dev libyaml-cpp-dev libtomlplusplus-dev nlohmann-json3-dev
  libxxhash-dev xxhash libzstd-dev libdeflate-dev libspdlog-dev libfmt-dev libcli11-dev libcpp-httplib-dev libssl-dev
  libboost-dev libboost-regex-dev libboost-filesystem-dev libboost-thread-dev
  libboost-iostreams-dev libboost-program-options-dev libboost-locale-dev libicu-dev
  libstb-dev libvulkan-dev mesa-vulkan-drivers
  # the analyser's allocator in optimised builds
  libmimalloc-dev
  # ldd: optimised builds check that a program linking LLVM or gRPC from
  # their archives loads no shared copy of them
  libc-bin
  # interceptor layers' tests: an X server for the Vulkan test app, the
  # validation layer, the shader compiler, Mesa's EGL and GLES with llvmpipe
  xvfb libxcb1-dev vulkan-validationlayers glslang-tools
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  libsnappy-dev zlib1g-dev liblzma-dev liblz4-dev libbz2-dev libbrotli-dev uuid-dev
  # JDK headers (jvmti.h) and a real JVM for tests
  openjdk-17-jdk-headless
  # perf, to check the agent's jitdump files with perf inject --jit
  linux-perf
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # real peers used by tests
  # (python3 also runs the include check, the test-rule checks and the path-call check that ctest holds)
  openssh-server openssh-client openssl zstd xz-utils unzip zip tmux procps python3 python3-paramiko
  # strace: the system-call trace converter is checked against real traces
  strace
  # sudo: the agent reaches root for privileged calls through passwordless sudo
  sudo
  # LLVM tools (objdump, readelf, objcopy, strip, nm) and glibc debug files for the ELF tests
  llvm-22 libc6-dbg
  # locale sources: the analyser's tests build a locale with a decimal comma
  locales
  # npm for pinned prebuilt packages and the Arrow stream reader used in tests
  nodejs npm ca-certificates curl
)

# One question to dpkg for every package: it names each one it knows with
# its state (a package it does not know gets a complaint on standard error
# and a failing status, and counts as missing like one that is not installed).
declare -A installed=()
while IFS=$'\t' read -r name state; do
  [ "$state" != "install ok installed" ] || installed["$name"]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${APT_PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# node/npm may come from elsewhere on a developer machine
if command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do case "$p" in nodejs|npm) ;; *) tmp+=("$p");; esac; done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

did_something=0
if [ "${#missing[@]}" -gt 0 ]; then
  did_something=1
  echo "setup: installing ${#missing[@]} missing package(s): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root_env[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- DuckDB (pinned prebuilt library and matching headers, never built here) ----
# The C++ headers come from the same release: the engine reads statements with
# DuckDB's own parser and confines file access with a file system of its own.
duck_prefix="$deps_dir/duckdb"
duck_stamp="$duck_prefix/.installed-1.4.4-r.4-cxx"
if [ ! -f "$duck_stamp" ]; then
  did_something=1
  case "$(uname -m)" in
    x86_64)
      duck_lib_pkg="@duckdb/node-bindings-linux-x64@1.4.4-r.4"
      duck_lib_tgz="duckdb-node-bindings-linux-x64-1.4.4-r.4.tgz"
      duck_lib_sha="732fac4dc6b8f198870b9c4bb6ddf13544466daca00ad28ba2f1d80de5d7aa4b" ;;
    aarch64|arm64)
      # @duckdb/node-bindings-linux-arm64 is not published at 1.4.4-r.4 (only
      # 1.4.4-r.1 and 1.4.4-r.3), so there is no matching build to pin.
      echo "setup: no pinned DuckDB build is recorded for $(uname -m):" \
        "@duckdb/node-bindings-linux-arm64@1.4.4-r.4 is not published" >&2; exit 1 ;;
    *)
      echo "setup: no pinned DuckDB build is recorded for $(uname -m)" >&2; exit 1 ;;
  esac
  duck_hdr_pkg="duckdb@1.4.4"
  duck_hdr_tgz="duckdb-1.4.4.tgz"
  duck_hdr_sha="5bb967dcbcd517670ba5f169f238fb9d6787e53752c60ebe24386169d76941ed"

  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  echo "setup: fetching pinned DuckDB 1.4.4"
  (cd "$work" && npm pack --silent "$duck_lib_pkg" "$duck_hdr_pkg" >/dev/null)
  check() {
    local got; got="$(sha256sum "$1" | cut -d' ' -f1)"
    if [ "$got" != "$2" ]; then
      echo "setup: checksum mismatch for $(basename "$1"): got $got, want $2" >&2; exit 1
    fi
  }
  check "$work/$duck_lib_tgz" "$duck_lib_sha"
  check "$work/$duck_hdr_tgz" "$duck_hdr_sha"
  rm -rf "$duck_prefix"
  mkdir -p "$duck_prefix/lib" "$duck_prefix/include"
  tar -xzf "$work/$duck_lib_tgz" -C "$work" package/libduckdb.so
  cp "$work/package/libduckdb.so" "$duck_prefix/lib/libduckdb.so"
  tar -xzf "$work/$duck_hdr_tgz" -C "$work" package/src/duckdb/src/include
  cp -R "$work/package/src/duckdb/src/include/." "$duck_prefix/include/"
  touch "$duck_stamp"
  rm -rf "$work"; trap - EXIT
fi

# ---- npm packages used by tests as independent readers ----
node_prefix="$deps_dir/node"
# npm_pinned <package@version> <stamp>: installs the package into the node
# folder unless its stamp is there, then leaves the stamp.
npm_pinned() {
  [ ! -f "$node_prefix/$2" ] || return 0
  did_something=1
  mkdir -p "$node_prefix"
  (cd "$node_prefix" && npm install --silent --no-audit --no-fund --prefix "$node_prefix" "$1" >/dev/null)
  touch "$node_prefix/$2"
}
# Arrow IPC.
npm_pinned apache-arrow@17.0.0 .installed-arrow-17
# A second Parquet reader for the tests of the Parquet files the analyser writes.
npm_pinned hyparquet@1.31.5 .installed-hyparquet-1.31.5
# An independent reader of JSON with comments for the tests of the MCP
# client installer's VS Code configuration edits.
npm_pinned jsonc-parser@3.3.1 .installed-jsonc-parser-3.3.1
# An independent MCP client and JSON Schema validator for the smoke test of
# `quvex mcp start`.
npm_pinned @modelcontextprotocol/sdk@1.32.3 .installed-mcp-sdk-1.32.3
npm_pinned ajv@8.20.0 .installed-ajv-8.20.0

# Quiet when everything was already in place, so repeated runs stay short.
if [ "$did_something" -eq 1 ] || [ "${1:-}" = "--verbose" ]; then
  echo "setup: ready"
fi
