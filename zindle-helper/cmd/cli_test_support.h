#pragma once

// Shared pieces of the tests that run the real zindle-helper program.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zindle::cmd::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// writeFile, then made executable.
inline void writeScript(const fs::path& p, const std::string& text) {
  writeFile(p, text);
  ::chmod(p.c_str(), 0755);
}

// A samples capture of app.exe with a few symbols, call chains and one
// annotated line, followed by text the tool prints after the document.
inline const char* kCapture = R"({"Sampling": {"pe_file": "C:\\work\\bin\\app.exe", "samples_generated": 12,
  "events": [{"type": "inst_retired", "interval": 200000000,
    "samples": [{"count": 6, "symbol": "main"}, {"count": 3, "symbol": "CreateFileW:kernel32.dll"},
                {"count": 2, "symbol": "0x401a2c"}, {"count": 1, "symbol": "unknown"}],
    "callchains": [{"symbol": "main", "chains": [{"count": 2, "frames": ["main", "0x77aa", "start:kernel32.dll"]}]}],
    "annotate": [{"function_name": "main", "source_code": [{"line_number": 3, "hits": 6, "filename": "m.c",
      "instruction_address": "401000", "disassembled_line": {"disassemble": [{"address": "401000", "instruction": "ret"}]}}]}]
  }]}}
and whatever the tool printed afterwards)";

// The fake counter tool. It records the arguments of each call as
// args.<command> (one per line) beside itself, and its behaviour is chosen by
// files there: list.hang, list.fail, catalog.json, test.json, capture.json,
// sample.ignore (ignore CTRL+C), sample.seconds (end by itself after that
// long with the code in sample.exit).
inline const char* kFakeZindle = R"SH(#!/bin/bash
here=$(cd "$(dirname "$0")" && pwd)
printf '%s\n' "$@" > "$here/args.$1"
case "$1" in
  list)
    [ -e "$here/list.hang" ] && exec sleep 60
    if [ -e "$here/list.fail" ]; then printf ' oops \n' >&2; exit 1; fi
    cat "$here/catalog.json";;
  test) cat "$here/test.json";;
  sample)
    out=""; prev=""
    for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
    cp "$here/capture.json" "$out"
    echo "zindle sampling"; echo "zindle warnings" >&2
    if [ -e "$here/sample.ignore" ]; then trap '' INT; else trap 'echo "zindle interrupted"; exit 0' INT; fi
    echo $$ > "$here/sample.pid"
    if [ -e "$here/sample.seconds" ]; then
      sleep "$(cat "$here/sample.seconds")"; exit "$(cat "$here/sample.exit" 2>/dev/null || echo 0)"
    fi
    while :; do sleep 0.05; done;;
esac
)SH";

// A workload launched by the helper; it stops on CTRL+C and marks itself
// started beside its program file.
inline const char* kWorkload = R"SH(#!/bin/sh
trap 'echo "workload interrupted"; exit 0' INT
echo "workload running"
touch "$0.started"
while :; do sleep 0.05; done
)SH";

}  // namespace zindle::cmd::testing
