#!/usr/bin/env python3
"""Checks that the engine, the command line, the agent and the helpers read JSON text through one reader.

The library's own parser takes a NUL byte for the end of the text and drops
what follows, bounds no nesting (values are later copied and compared by
recursion) and finds each member of an ordered object by a search from the
first one. util::ParseJSON (quarv-engine/util/jsonfile) refuses a NUL and
nesting past its bound and reads objects in linear time; every text read
from a file, a peer or a user goes through it. Each remaining direct call of
the library's parser in production sources of the trees in TREES is listed
in allowed_json_parses.txt as

    <file> <call> <count> <why the text cannot be another's input>

with the same rules as the by-path file calls (check_path_calls.py): every
call of a file the list does not hold at its count is reported, and every
entry that no longer matches; exit status 0 when there is none, 1 otherwise.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_path_calls  # noqa: E402

# The engine, the command line, the agent, the version checks, the analyser's
# modules and the counter helper (of these, the modules and the helper may not
# use the engine's utilities: their calls are listed with the reason).
TREES = ("quarv-engine", "quarv-cli", "tessan-agent", "tessan-compatibility", "modules", "zindle-helper")
# The reader itself.
EXEMPT_PREFIXES = ("quarv-engine/util/jsonfile.",)
# A call of the library's parser on any of its JSON types, spelled with the
# namespace or through an alias (nlohmann::json, ordered_json, OrderedJSON,
# JSON, Json).
PRIMITIVES = [
    ("json::" + name, re.compile(r"(?<![\w])(?:\w+::)*(?:json|ordered_json|OrderedJSON|JSON|Json)::" + name + r"\s*\("))
    for name in ("parse", "accept", "sax_parse")
]
FIX = ("read the text with util::ParseJSON (or util::CheckJSON to only check it), or list the call in"
       " scripts/pathcalls/allowed_json_parses.txt saying why the text cannot be a file's, a peer's or a user's")


def main(argv=None):
    return check_path_calls.run_checker(argv, __doc__.splitlines()[0], "allowed_json_parses.txt",
                                        "direct JSON parses", primitives=PRIMITIVES, exempt=EXEMPT_PREFIXES,
                                        what="parses JSON text directly", fix=FIX, trees=TREES)


if __name__ == "__main__":
    sys.exit(main())
