#!/usr/bin/env bash
# Tests of scripts/setup.sh and scripts/dev on a machine where packages are
# missing, without touching the real system: stand-ins for dpkg-query,
# apt-get, sudo, id, uname, npm, cmake and ctest come first on PATH and record
# how they were called, and the dependency folder is a temporary one.
#
#   setup_test.sh            every case
#   setup_test.sh <case>     one case (see the list at the end)
set -uo pipefail

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
failures=0

fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }

# The pinned npm packages and the stamp each leaves in the node folder.
npm_packages=(apache-arrow@17.0.0 hyparquet@1.31.5 jsonc-parser@3.3.1 @modelcontextprotocol/sdk@1.32.3 ajv@8.20.0)
npm_stamps=(.installed-arrow-17 .installed-hyparquet-1.31.5 .installed-jsonc-parser-3.3.1 .installed-mcp-sdk-1.32.3
            .installed-ajv-8.20.0)

# A fresh sandbox: $sandbox/bin holds the stand-ins, $sandbox/log their calls,
# $sandbox/deps a dependency folder whose pinned downloads are already there.
new_sandbox() {
  sandbox="$(mktemp -d "${TMPDIR:-/tmp}/setup-test-XXXXXX")"
  mkdir -p "$sandbox/bin" "$sandbox/deps/duckdb" "$sandbox/deps/node"
  touch "$sandbox/deps/duckdb/.installed-1.4.4-r.4-cxx"
  local stamp
  for stamp in "${npm_stamps[@]}"; do touch "$sandbox/deps/node/$stamp"; done
  : > "$sandbox/log"

  # dpkg-query -W -f=<format> <package>...: records the call in
  # $sandbox/dpkg-calls; every package is installed unless FAKE_MISSING is
  # "all" or names it (blank-separated: unknown to dpkg) or FAKE_REMOVED names
  # it (known, its configuration files left). The format's ${Package} and
  # ${Status} and its \t and \n escapes are filled in as dpkg does.
  cat > "$sandbox/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
echo "dpkg-query $*" >> "$FAKE_DPKG_CALLS"
format=
packages=()
for arg in "$@"; do
  case "$arg" in -W) ;; -f=*) format="${arg#-f=}" ;; *) packages+=("$arg") ;; esac
done
status=0
for pkg in "${packages[@]}"; do
  if [ "${FAKE_MISSING:-}" = all ] || [[ " ${FAKE_MISSING:-} " == *" $pkg "* ]]; then
    echo "dpkg-query: no packages found matching $pkg" >&2; status=1; continue
  fi
  state="install ok installed"
  [[ " ${FAKE_REMOVED:-} " != *" $pkg "* ]] || state="deinstall ok config-files"
  line="${format//'${Package}'/$pkg}"
  printf '%b' "${line//'${Status}'/$state}"
done
exit "$status"
EOF
  # apt-get: records uid, DEBIAN_FRONTEND and arguments; FAKE_APT_FAIL fails it.
  cat > "$sandbox/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get uid=$(id -u) frontend=${DEBIAN_FRONTEND:-unset} args=$*" >> "$FAKE_LOG"
[ -z "${FAKE_APT_FAIL:-}" ] || exit 100
EOF
  # sudo [-E] cmd...: records the call; runs the command as "root" (the uid
  # stand-in answers 0 inside), keeping the environment only with -E.
  cat > "$sandbox/bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >> "$FAKE_LOG"
if [ "${1:-}" = -E ]; then shift; exec env FAKE_UID=0 "$@"; fi
exec env -u DEBIAN_FRONTEND FAKE_UID=0 "$@"
EOF
  # id -u: FAKE_UID when set.
  cat > "$sandbox/bin/id" <<'EOF'
#!/usr/bin/env bash
if [ "${1:-}" = -u ] && [ -n "${FAKE_UID:-}" ]; then echo "$FAKE_UID"; exit 0; fi
exec /usr/bin/id "$@"
EOF
  # uname -m: FAKE_ARCH when set.
  cat > "$sandbox/bin/uname" <<'EOF'
#!/usr/bin/env bash
if [ "${1:-}" = -m ] && [ -n "${FAKE_ARCH:-}" ]; then echo "$FAKE_ARCH"; exit 0; fi
exec /usr/bin/uname "$@"
EOF
  for tool in npm cmake ctest; do
    printf '#!/usr/bin/env bash\necho "%s $*" >> "$FAKE_LOG"\n' "$tool" > "$sandbox/bin/$tool"
  done
  chmod +x "$sandbox/bin/"*
}

# Runs a command in the sandbox; its output goes to $sandbox/out, its exit
# status to $status.
run() {
  env PATH="$sandbox/bin:$PATH" FAKE_LOG="$sandbox/log" FAKE_DPKG_CALLS="$sandbox/dpkg-calls" \
    LUMETRA_DEPS_DIR="$sandbox/deps" "$@" \
    > "$sandbox/out" 2>&1
  status=$?
}

# The packages setup.sh asks for, from its own list.
wanted_packages() {
  sed -n '/^APT_PACKAGES=(/,/^)/p' "$root_dir/scripts/setup.sh" | sed -e '1d;$d' -e 's/#.*//' | tr -s ' \n' '\n' |
    sed '/^$/d'
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, want $1; output: $(cat "$sandbox/out")"; }
expect_log_line() {
  grep -qxF -- "$1" "$sandbox/log" || fail "no call '$1' recorded; recorded: $(cat "$sandbox/log")"
}
expect_output() { grep -qF -- "$1" "$sandbox/out" || fail "output lacks '$1': $(cat "$sandbox/out")"; }

# As root with every package missing: apt-get runs directly, the install
# names every package except node and npm (an npm is on PATH).
case_root_all_missing() {
  new_sandbox
  run env FAKE_UID=0 FAKE_MISSING=all bash "$root_dir/scripts/setup.sh"
  expect_status 0
  local want; want="$(wanted_packages | grep -vx -e nodejs -e npm | tr '\n' ' ' | sed 's/ $//')"
  [ "$(wanted_packages | wc -l)" -gt 40 ] || fail "package list not found in setup.sh"
  expect_log_line "apt-get uid=0 frontend=noninteractive args=update -qq"
  expect_log_line "apt-get uid=0 frontend=noninteractive args=install -y -qq --no-install-recommends $want"
  [ "$(grep -c '^apt-get' "$sandbox/log")" -eq 2 ] || fail "want 2 apt-get calls: $(cat "$sandbox/log")"
  if grep -q '^sudo' "$sandbox/log"; then fail "sudo used as root: $(cat "$sandbox/log")"; fi
  if grep -q '^npm' "$sandbox/log"; then fail "npm called although the pinned packages are present"; fi
  expect_output "setup: installing"
  expect_output "setup: ready"
}

# A normal user: the update goes through sudo, the install through sudo -E
# so that DEBIAN_FRONTEND reaches apt-get.
case_sudo_all_missing() {
  new_sandbox
  run env FAKE_UID=1000 FAKE_MISSING=all bash "$root_dir/scripts/setup.sh"
  expect_status 0
  local want; want="$(wanted_packages | grep -vx -e nodejs -e npm | tr '\n' ' ' | sed 's/ $//')"
  expect_log_line "sudo apt-get update -qq"
  expect_log_line "sudo -E apt-get install -y -qq --no-install-recommends $want"
  expect_log_line "apt-get uid=0 frontend=noninteractive args=install -y -qq --no-install-recommends $want"
}

# dpkg is asked once, about every package of the list.
expect_one_dpkg_question() {
  local want; want="$(wanted_packages | tr '\n' ' ' | sed 's/ $//')"
  [ "$(wc -l < "$sandbox/dpkg-calls")" -eq 1 ] || fail "want 1 dpkg-query call: $(cat "$sandbox/dpkg-calls")"
  grep -qxF -- "dpkg-query -W -f=\${Package}\t\${Status}\n $want" "$sandbox/dpkg-calls" ||
    fail "dpkg-query not asked about every package at once: $(cat "$sandbox/dpkg-calls")"
}

# One package missing: only that one is installed.
case_one_missing() {
  new_sandbox
  run env FAKE_UID=0 FAKE_MISSING=zstd bash "$root_dir/scripts/setup.sh"
  expect_status 0
  expect_log_line "apt-get uid=0 frontend=noninteractive args=install -y -qq --no-install-recommends zstd"
  expect_one_dpkg_question
}

# Packages dpkg does not know and packages it knows as removed are both
# missing; they are installed together, in the list's order.
case_unknown_and_removed_missing() {
  new_sandbox
  run env FAKE_UID=0 FAKE_MISSING="sudo cmake" FAKE_REMOVED="zstd strace" bash "$root_dir/scripts/setup.sh"
  expect_status 0
  expect_log_line "apt-get uid=0 frontend=noninteractive args=install -y -qq --no-install-recommends cmake zstd strace sudo"
  expect_one_dpkg_question
}

# Nothing missing: no apt-get, nothing printed.
case_nothing_missing() {
  new_sandbox
  run env FAKE_UID=0 bash "$root_dir/scripts/setup.sh"
  expect_status 0
  [ ! -s "$sandbox/log" ] || fail "calls recorded with nothing missing: $(cat "$sandbox/log")"
  [ ! -s "$sandbox/out" ] || fail "output with nothing missing: $(cat "$sandbox/out")"
  expect_one_dpkg_question
}

# A failing install stops the set-up with its status.
case_install_fails() {
  new_sandbox
  run env FAKE_UID=0 FAKE_MISSING=zstd FAKE_APT_FAIL=1 bash "$root_dir/scripts/setup.sh"
  expect_status 100
  if grep -qF "setup: ready" "$sandbox/out"; then fail "reported ready after a failed install"; fi
}

# On an architecture without a pinned DuckDB package the set-up stops with a
# message naming it, before fetching anything.
case_arch_without_duckdb() {
  new_sandbox
  rm "$sandbox/deps/duckdb/.installed-1.4.4-r.4-cxx"
  run env FAKE_UID=0 FAKE_ARCH=riscv64 bash "$root_dir/scripts/setup.sh"
  expect_status 1
  expect_output "setup: no pinned DuckDB build is recorded for riscv64"
  if grep -q '^npm' "$sandbox/log"; then fail "npm called for an unknown architecture"; fi
}

# arm64: the pinned version is not published for it; the message says so.
case_arm64_without_duckdb() {
  new_sandbox
  rm "$sandbox/deps/duckdb/.installed-1.4.4-r.4-cxx"
  run env FAKE_UID=0 FAKE_ARCH=aarch64 bash "$root_dir/scripts/setup.sh"
  expect_status 1
  expect_output "@duckdb/node-bindings-linux-arm64@1.4.4-r.4 is not published"
  if grep -q '^npm' "$sandbox/log"; then fail "npm called without a pinned package"; fi
}

# A pinned npm package without its stamp is installed, alone, into the node
# folder, and the stamp is left behind.
case_missing_npm_package() {
  local i
  for i in "${!npm_packages[@]}"; do
    new_sandbox
    rm "$sandbox/deps/node/${npm_stamps[$i]}"
    run env FAKE_UID=0 bash "$root_dir/scripts/setup.sh"
    expect_status 0
    expect_log_line "npm install --silent --no-audit --no-fund --prefix $sandbox/deps/node ${npm_packages[$i]}"
    [ "$(grep -c '^npm' "$sandbox/log")" -eq 1 ] || fail "want 1 npm call for ${npm_packages[$i]}: $(cat "$sandbox/log")"
    [ -f "$sandbox/deps/node/${npm_stamps[$i]}" ] || fail "no stamp ${npm_stamps[$i]} after the install"
    expect_output "setup: ready"
    [ "$i" -eq $((${#npm_packages[@]} - 1)) ] || rm -rf "$sandbox"
  done
}

# `scripts/dev test` as root with one required package missing installs it
# and goes on to the build and the tests.
case_dev_test_reaches_the_build() {
  new_sandbox
  run env FAKE_UID=0 FAKE_MISSING=libzstd-dev bash "$root_dir/scripts/dev" test -R nothing
  expect_status 0
  expect_log_line "apt-get uid=0 frontend=noninteractive args=install -y -qq --no-install-recommends libzstd-dev"
  grep -q '^cmake --build --preset test' "$sandbox/log" || fail "the build was not reached: $(cat "$sandbox/log")"
  expect_log_line "ctest --preset test -j$(nproc) -R nothing"
}

# scripts/dev run in a copy of the scripts (so that its build folder is the
# sandbox's): standard output is only what quvex prints; each step, the
# set-up's messages and the build's progress are on standard error, on a
# first run and on one with nothing to do.
case_dev_run_keeps_stdout_for_quvex() {
  new_sandbox
  mkdir -p "$sandbox/repo/scripts"
  cp "$root_dir/scripts/dev" "$root_dir/scripts/setup.sh" "$sandbox/repo/scripts/"
  # cmake: configuring writes build.ninja; building prints ninja's progress on
  # standard output and writes a quvex that answers its arguments.
  cat > "$sandbox/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >> "$FAKE_LOG"
if [ "$1" = --preset ]; then
  echo "-- Configuring done"
  mkdir -p "build/$2" && : > "build/$2/build.ninja"
elif [ -f build/dev/quarv-cli/cmd/quvex ]; then
  echo "ninja: no work to do."
else
  echo "[1/2] Building CXX object quarv-cli/cmd/CMakeFiles/quvex.dir/main.cpp.o"
  echo "[2/2] Linking CXX executable quarv-cli/cmd/quvex"
  mkdir -p build/dev/quarv-cli/cmd
  printf '#!/usr/bin/env bash\necho "quvex says: $*"\n' > build/dev/quarv-cli/cmd/quvex
  chmod +x build/dev/quarv-cli/cmd/quvex
fi
EOF
  chmod +x "$sandbox/bin/cmake"
  local pass err missing
  for pass in first again; do
    err="$sandbox/err-$pass"
    missing=""
    [ "$pass" != first ] || missing=zstd
    env PATH="$sandbox/bin:$PATH" FAKE_LOG="$sandbox/log" FAKE_DPKG_CALLS="$sandbox/dpkg-calls" \
      LUMETRA_DEPS_DIR="$sandbox/deps" FAKE_UID=0 FAKE_MISSING="$missing" \
      bash "$sandbox/repo/scripts/dev" run version --json > "$sandbox/out" 2> "$err"
    status=$?
    expect_status 0
    [ "$(cat "$sandbox/out")" = "quvex says: version --json" ] ||
      fail "$pass run: standard output is not quvex's alone: $(cat "$sandbox/out")"
    grep -q '^dev: setup: ' "$err" || fail "$pass run: no set-up step on standard error: $(cat "$err")"
    grep -q '^dev: build: building quvex in build/dev' "$err" ||
      fail "$pass run: no build step on standard error: $(cat "$err")"
    grep -qxF 'dev: run: build/dev/quarv-cli/cmd/quvex version --json' "$err" ||
      fail "$pass run: no run step on standard error: $(cat "$err")"
  done
  local first="$sandbox/err-first" again="$sandbox/err-again"
  grep -qF 'setup: installing 1 missing package(s): zstd' "$first" ||
    fail "the set-up's messages are not on standard error: $(cat "$first")"
  grep -qxF 'dev: configure: configuring build/dev (cmake --preset dev)' "$first" ||
    fail "no configure step on the first run: $(cat "$first")"
  grep -qxF -- '-- Configuring done' "$first" || fail "configure's output is not on standard error: $(cat "$first")"
  grep -qF '[2/2] Linking CXX executable quarv-cli/cmd/quvex' "$first" ||
    fail "the build's progress is not on standard error: $(cat "$first")"
  grep -qxF 'dev: configure: build/dev is configured' "$again" ||
    fail "no configure line when nothing is to be done: $(cat "$again")"
  grep -qxF 'ninja: no work to do.' "$again" || fail "no build line when nothing is to be done: $(cat "$again")"
  [ "$(grep -c '^cmake --preset dev' "$sandbox/log")" -eq 1 ] || fail "want one configure: $(cat "$sandbox/log")"
}

cases=(root_all_missing sudo_all_missing one_missing unknown_and_removed_missing nothing_missing install_fails arch_without_duckdb
       arm64_without_duckdb missing_npm_package dev_test_reaches_the_build dev_run_keeps_stdout_for_quvex)
[ $# -eq 0 ] || cases=("$@")
for case_name in "${cases[@]}"; do
  "case_$case_name"
  rm -rf "$sandbox"
done
if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all ${#cases[@]} set-up case(s) passed"
