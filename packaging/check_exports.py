#!/usr/bin/python3
"""Compares the shared library's exported symbols with what its installed headers declare.

    check_exports.py LIBRARY HEADER...

Every function, member function and variable an installed header declares out of line must be
exported, and nothing else may be (besides the vtables and type information of the classes those
headers declare). A function defined in a header (inline, a template, = default, = delete) is
compiled into the user's program and is not looked for. Prints what differs and exits 1, or exits
0 with a one-line summary.
"""
import os
import re
import subprocess
import sys
import tempfile

import clang.cindex as ci

FUNCTION_KINDS = {
    ci.CursorKind.FUNCTION_DECL,
    ci.CursorKind.CXX_METHOD,
    ci.CursorKind.CONSTRUCTOR,
    ci.CursorKind.DESTRUCTOR,
    ci.CursorKind.CONVERSION_FUNCTION,
}
CLASS_KINDS = {ci.CursorKind.CLASS_DECL, ci.CursorKind.STRUCT_DECL}


def normalized(symbol):
    """One name for the variants a compiler emits of one constructor or destructor."""
    return re.sub(r"(C[123]|D[012])(E|Ev|I)", r"X\2", symbol)


def defined_in_header(cursor):
    definition = cursor.get_definition()
    if definition is not None and definition.location.file is not None:
        return True
    tokens = [t.spelling for t in cursor.get_tokens()]
    return len(tokens) >= 2 and tokens[-2] == "=" and tokens[-1] in ("default", "delete")


def in_template(cursor):
    parent = cursor.semantic_parent
    while parent is not None and parent.kind != ci.CursorKind.TRANSLATION_UNIT:
        if parent.kind in (ci.CursorKind.CLASS_TEMPLATE,
                           ci.CursorKind.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION):
            return True
        parent = parent.semantic_parent
    return False


def declarations(headers):
    """(symbols the headers declare out of line, qualified names of the classes they declare)."""
    folders = sorted({os.path.dirname(os.path.abspath(h)) for h in headers})
    paths = {os.path.abspath(h) for h in headers}
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as unit:
        unit.write("".join(f'#include "{os.path.abspath(h)}"\n' for h in headers))
    try:
        args = ["-x", "c++", "-std=c++20"] + [f"-I{f}" for f in folders]
        tu = ci.Index.create().parse(unit.name, args=args)
    finally:
        os.unlink(unit.name)
    errors = [d for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    if errors:
        sys.exit("the installed headers do not compile:\n" + "\n".join(str(d) for d in errors))

    symbols, classes = {}, set()
    for cursor in tu.cursor.walk_preorder():
        if cursor.location.file is None or os.path.abspath(cursor.location.file.name) not in paths:
            continue
        if cursor.linkage != ci.LinkageKind.EXTERNAL or in_template(cursor):
            continue
        if cursor.kind in CLASS_KINDS and cursor.is_definition():
            classes.add(cursor.type.get_canonical().spelling)
        elif cursor.kind in FUNCTION_KINDS:
            if cursor.is_pure_virtual_method() or defined_in_header(cursor):
                continue
            symbols[normalized(cursor.mangled_name)] = cursor.displayname
        elif cursor.kind == ci.CursorKind.VAR_DECL:
            if cursor.is_definition() and cursor.storage_class != ci.StorageClass.EXTERN:
                continue  # a constant defined in the header
            tokens = [t.spelling for t in cursor.get_tokens()]
            if "constexpr" in tokens or "inline" in tokens:
                continue
            symbols[cursor.mangled_name] = cursor.displayname
    return symbols, classes


def exports(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    names = set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] != "A":  # "A": the version node itself
            names.add(fields[2].split("@")[0])
    return names


TYPE_SYMBOL_PREFIXES = ("vtable for ", "typeinfo name for ", "typeinfo for ")


def class_of_type_symbol(symbol, readable):
    """The class a vtable or type-information symbol belongs to, or None for any other symbol."""
    if not re.match(r"_ZT[VIS]", symbol):
        return None
    for prefix in TYPE_SYMBOL_PREFIXES:
        if readable.startswith(prefix):
            return readable[len(prefix):]
    return None


def demangled(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                         text=True).stdout
    return out.splitlines()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    library, headers = sys.argv[1], sys.argv[2:]
    declared, classes = declarations(headers)
    exported = sorted(exports(library))
    readable = dict(zip(exported, demangled(exported)))

    undeclared = [
        s for s in exported
        if normalized(s) not in declared and class_of_type_symbol(s, readable[s]) not in classes]
    exported_normalized = {normalized(s) for s in exported}
    unexported = sorted(s for s in declared if s not in exported_normalized)

    for symbol in undeclared:
        print(f"exported, but no installed header declares it: {readable[symbol]}")
    for symbol in unexported:
        print(f"declared in an installed header, but not exported: {declared[symbol]} ({symbol})")
    if undeclared or unexported:
        return 1
    print(f"{len(exported)} exported symbols, each declared in an installed header; "
          f"{len(declared)} declarations, each exported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
