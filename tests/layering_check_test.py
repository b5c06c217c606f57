#!/usr/bin/env python3
"""The layering check finds the arrows it exists for: small trees, each with one plant."""

import os
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering_check  # noqa: E402

BASE = {
    "client/xjimport/CMakeLists.txt": "add_library(qbsync STATIC a.cpp)\n"
    "target_link_libraries(qbsync PUBLIC qbvfslib)\n",
    "client/xjimport/a.cpp": '#include "vfs/v.h"\n',
    "client/ktcore/CMakeLists.txt": "add_library(qbengine STATIC b.cpp)\n"
    "target_link_libraries(qbengine PUBLIC qbsync qbvfslib)\n",
    "client/ktcore/b.cpp": '#include "client/xjimport/a.h"\n',
    "vfs/CMakeLists.txt": "add_library(qbvfslib STATIC v.cpp)\n",
    "vfs/v.cpp": '#include "core/c.h"\n',
}

# (what the plant adds or replaces, the one line the check must print)
CASES = [
    ({}, None),
    (
        {"client/xjimport/a.cpp": '#include "client/ktcore/b.h"\n'},
        "client/xjimport/a.cpp: includes client/ktcore/b.h (client/ktcore above client/xjimport)",
    ),
    (
        {
            "client/xjimport/CMakeLists.txt": "add_library(qbsync STATIC a.cpp)\n"
            "target_link_libraries(qbsync PUBLIC qbengine)\n"
        },
        "client/xjimport/CMakeLists.txt: qbsync (client/xjimport) links qbengine (client/ktcore)",
    ),
    (
        {"client/ktcore/b.cpp": '#include "shell/s.h"\n'},
        "client/ktcore/b.cpp: includes shell/s.h (shell above client/ktcore)",
    ),
    (
        {"vfs/v.cpp": '#include "client/xjimport/a.h"\n'},
        "vfs/v.cpp: includes client/xjimport/a.h (client/xjimport above vfs)",
    ),
    ({"client/newpart/x.cpp": "\n"}, "client/newpart: not in the order of levels"),
    (
        {"catalogue/k.cpp": '#include "net/ktrpcevtsrv.h"\n'},
        "catalogue/k.cpp: includes net/ktrpcevtsrv.h (catalogue reaches net through interfaces"
        " only)",
    ),
    (
        {"vfs/v.cpp": '#include "core/c.h"\nint f() { return KTRPCContext__getCurrent(0); }\n'},
        "vfs/v.cpp: reads the thread's caller through KTRPCContext__getCurrent (pass the caller"
        " with the request)",
    ),
    (
        {"client/ktcore/e.cpp": "void h() { KTHTTPServer__getCurrentRequest(0, &r, 0); }\n"},
        "client/ktcore/e.cpp: reads the thread's caller through KTHTTPServer__getCurrentRequest"
        " (pass the caller with the request)",
    ),
    (
        {"catalogue/k.cpp": "void g() { KTRPCContext__getCurrentCaller(&c); }\n"},
        "catalogue/k.cpp: reads the thread's caller through KTRPCContext__getCurrentCaller (pass"
        " the caller with the request)",
    ),
]


def main():
    failures = 0
    for plant, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in {**BASE, **plant}.items():
                os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            got = layering_check.check(root)
        want = [expected] if expected else []
        if got != want:
            failures += 1
            print(f"plant {sorted(plant)}: got {got}, want {want}")
    print(f"{len(CASES) - failures} of {len(CASES)} plants judged right")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
