#!/usr/bin/env python3
"""Checks that no include and no library link runs from a lower subsystem to a higher one.

Usage: layering_check.py <source root>

The order, lowest first: runtime < platform < core < net < vfs (with vfs/zip and vfs/xcode) <
catalogue < media < client/xjimport (sync and transfers) < client/ktcore (the engine, which
composes the sync features) < client/qbmirror, client/kthelper, client/ktsentry (programs beside
the engine) < shell. A source file may include headers of its own level and below; a library may
link libraries of its own level and below. Folders outside the order (tests,
bench, fuzz, tools) are not checked. Storage speaks no HTTP: a catalogue source neither includes
the headers that frame or send an answer nor names the calls and faces that send one (it hands a
file and its status up; the download answers and sends). The catalogue includes nothing from net/
(it reaches the engine's servers through interfaces the engine hands it). Who calls travels with
the request: a source of vfs, catalogue or client/ktcore never reads the thread's caller (the
current RPC context or HTTP request). Prints one line per violation and exits 1 when there is any.
"""

import os
import re
import sys

LEVELS = [
    ("runtime", 1),
    ("platform", 2),
    ("core", 3),
    ("net", 4),
    ("vfs", 5),  # vfs/zip and vfs/xcode lie beside the VFS
    ("catalogue", 6),
    ("media", 7),
    ("client/xjimport", 8),
    ("client/ktcore", 9),
    ("client/qbmirror", 10),
    ("client/kthelper", 10),
    ("client/ktsentry", 10),
    ("shell", 11),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
ADD_LIBRARY = re.compile(r"\badd_library\s*\(\s*([A-Za-z0-9_]+)")
LINK = re.compile(r"\btarget_link_libraries\s*\(([^)]*)\)", re.DOTALL)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")

# Folders whose sources do not send HTTP: the headers they may not include, the names they may
# not use.
NO_SENDING = {
    "catalogue": (
        {"net/kthttpfile.h", "runtime/zrhttp.h", "runtime/zrhttpcodec.h"},
        re.compile(
            r"\b(KTHTTPServer__sendFile|KTHTTPServer__responseOf|KTHTTPFile__\w+"
            r"|IKTHTTPServerResponse\w*)\b"
        ),
    ),
}


# Folders whose sources include nothing from the folders named, though those lie below them.
NOT_INCLUDED = {"catalogue": ("net",)}

# Folders whose sources take the caller as a parameter: the thread's-caller readers they may not
# name.
THREAD_CALLER = re.compile(
    r"\b(KTRPCContext__getCurrent|KTRPCContext__getCurrentCaller|KTHTTPServer__getCurrentRequest)\b"
)
NO_THREAD_CALLER = ("vfs", "catalogue", "client/ktcore")


def folder_of(path):
    """The folder of the order a path relative to the source root lies in, or None."""
    path = path.replace("\\", "/")
    for folder, _ in LEVELS:
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def level_of(path):
    """The level of a path relative to the source root, or None outside the order."""
    folder = folder_of(path)
    return dict(LEVELS)[folder] if folder else None


def walk(root):
    for folder, _ in LEVELS:
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for filename in sorted(filenames):
                full = os.path.join(dirpath, filename)
                yield os.path.relpath(full, root), full


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def sending(rel, text):
    """The lines of a source of a folder that sends no HTTP and still does."""
    top = rel.replace("\\", "/").split("/", 1)[0]
    if top not in NO_SENDING:
        return []
    headers, names = NO_SENDING[top]
    why = f"(HTTP sending in {top})"
    found = [f"{rel}: includes {h} {why}" for h in INCLUDE.findall(text) if h in headers]
    found += [f"{rel}: uses {n} {why}" for n in sorted(set(names.findall(text)))]
    return found


def skipped_layers(rel, text):
    """The includes of a source from folders its own folder may not include."""
    top = rel.replace("\\", "/").split("/", 1)[0]
    barred = NOT_INCLUDED.get(top, ())
    return [
        f"{rel}: includes {h} ({top} reaches {h.split('/', 1)[0]} through interfaces only)"
        for h in INCLUDE.findall(text)
        if h.split("/", 1)[0] in barred
    ]


def thread_caller(rel, text):
    """The thread's-caller readers a source of vfs, catalogue or client/ktcore names."""
    path = rel.replace("\\", "/")
    if not any(path.startswith(folder + "/") for folder in NO_THREAD_CALLER):
        return []
    return [
        f"{rel}: reads the thread's caller through {n} (pass the caller with the request)"
        for n in sorted(set(THREAD_CALLER.findall(text)))
    ]


def unordered_client_folders(root):
    """Folders of client/ the order does not name: their arrows would go unchecked."""
    base = os.path.join(root, "client")
    if not os.path.isdir(base):
        return []
    named = {folder for folder, _ in LEVELS}
    return [
        f"client/{d}: not in the order of levels"
        for d in sorted(os.listdir(base))
        if os.path.isdir(os.path.join(base, d)) and f"client/{d}" not in named
    ]


def check(root):
    problems = unordered_client_folders(root)
    libraries = {}  # library name -> the CMakeLists.txt that adds it
    cmake_files = []
    for rel, full in walk(root):
        own = level_of(rel)
        if rel.endswith(SOURCE_SUFFIXES):
            text = read(full)
            for included in INCLUDE.findall(text):
                target = level_of(included)
                if target is not None and target > own:
                    problems.append(
                        f"{rel}: includes {included} "
                        f"({folder_of(included)} above {folder_of(rel)})"
                    )
            problems.extend(sending(rel, text))
            problems.extend(skipped_layers(rel, text))
            problems.extend(thread_caller(rel, text))
        elif os.path.basename(rel) == "CMakeLists.txt":
            text = strip_cmake_comments(read(full))
            cmake_files.append((rel, text))
            for name in ADD_LIBRARY.findall(text):
                libraries[name] = rel
    for rel, text in cmake_files:
        for body in LINK.findall(text):
            words = body.split()
            if not words or words[0] not in libraries:
                continue
            target = words[0]
            for word in words[1:]:
                linked = libraries.get(word)
                if linked is not None and level_of(linked) > level_of(libraries[target]):
                    problems.append(
                        f"{rel}: {target} ({folder_of(libraries[target])}) links {word} "
                        f"({folder_of(linked)})"
                    )
    return problems


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: layering_check.py <source root>", file=sys.stderr)
        return 2
    problems = check(argv[1])
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} upward include(s) or link(s), HTTP sent from storage, or a thread's caller read below the engine")
        return 1
    print("no include or link runs upward")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
