#!/usr/bin/env python3
"""Builds the launcher's page from src/ into a folder that the launcher embeds.

    build.py [--out FOLDER]      (default: dist beside this file)

The folder gets index.html, and under assets/ the page script and the style sheet with a content
hash in their names, music.js and the pictures. The page script is one file made from the ES
modules of src/, starting at main.js: each module runs in its own function scope, in dependency
order, and its imports become constants taken from the modules it names. Only the forms this page
uses are accepted, so that nothing is silently mis-built:
    import { a, b as c } from "./module.js";
    export function f / export async function f / export class C / export const x
    export { a, b };
Python's standard library only: the C++ build needs nothing else.
"""
import argparse
import hashlib
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "src")
ENTRY = "main.js"
STYLE = "page.css"
# Files of src/ copied as they are into assets/ (music.js is loaded by its own name).
PLAIN = ("music.js",)
PICTURES = os.path.join(SRC, "assets")

IMPORT = re.compile(r'^import\s*\{([^}]*)\}\s*from\s*"\./([\w.-]+\.js)";[ \t]*$', re.M)
EXPORT_DECLARATION = re.compile(r"^export\s+((?:async\s+)?function\*?|class|const)\s+([A-Za-z_$][\w$]*)", re.M)
EXPORT_LIST = re.compile(r"^export\s*\{([^}]*)\};[ \t]*$", re.M)
ANY_MODULE_SYNTAX = re.compile(r"^\s*(import|export)\b", re.M)
NAME = re.compile(r"^[A-Za-z_$][\w$]*$")


class BuildError(Exception):
    pass


def names(text, where):
    """The pairs (name, local) of an import or export list."""
    out = []
    for part in filter(None, (p.strip() for p in text.split(","))):
        words = part.split()
        if len(words) == 1:
            pair = (words[0], words[0])
        elif len(words) == 3 and words[1] == "as":
            pair = (words[0], words[2])
        else:
            raise BuildError(f"{where}: cannot read {part!r}")
        if not all(NAME.match(w) for w in pair):
            raise BuildError(f"{where}: cannot read {part!r}")
        out.append(pair)
    return out


class Module:
    def __init__(self, name):
        self.name = name
        with open(os.path.join(SRC, name), encoding="utf-8") as f:
            source = f.read()
        self.imports = []  # (module, [(name, local)])
        for m in IMPORT.finditer(source):
            self.imports.append((m.group(2), names(m.group(1), name)))
        body = IMPORT.sub("", source)
        self.exports = [m.group(2) for m in EXPORT_DECLARATION.finditer(body)]
        body = EXPORT_DECLARATION.sub(lambda m: m.group(0)[len("export"):].lstrip(), body)
        for m in EXPORT_LIST.finditer(body):
            self.exports += [local for local, _ in names(m.group(1), name)]
        body = EXPORT_LIST.sub("", body)
        stray = ANY_MODULE_SYNTAX.search(body)
        if stray:
            line = body.count("\n", 0, stray.start()) + 1
            raise BuildError(f"{name}: unsupported module statement near line {line}")
        self.body = body.strip("\n")

    @property
    def symbol(self):
        return "module_" + re.sub(r"\W", "_", self.name[:-3])


def ordered_modules():
    modules, order, visiting = {}, [], set()

    def visit(name, chain):
        if name in modules:
            return
        if name in visiting:
            raise BuildError("import cycle: " + " -> ".join(chain + [name]))
        if not os.path.isfile(os.path.join(SRC, name)):
            raise BuildError(f"{chain[-1] if chain else 'build'}: no module {name}")
        visiting.add(name)
        module = Module(name)
        for dependency, _ in module.imports:
            visit(dependency, chain + [name])
        visiting.discard(name)
        modules[name] = module
        order.append(module)

    visit(ENTRY, [])
    return modules, order


def bundle():
    modules, order = ordered_modules()
    out = ["// The launcher's page, built from its modules by build.py.", ""]
    for module in order:
        lines = []
        for dependency, imported in module.imports:
            exported = modules[dependency].exports
            for name, _ in imported:
                if name not in exported:
                    raise BuildError(f"{module.name}: {dependency} exports no {name}")
            pairs = ", ".join(n if n == local else f"{n}: {local}" for n, local in imported)
            lines.append(f"  const {{ {pairs} }} = {modules[dependency].symbol};")
        body = "\n".join(("  " + line) if line else "" for line in module.body.split("\n"))
        exports = ", ".join(module.exports)
        out.append(f"// {module.name}")
        out.append(f"const {module.symbol} = (() => {{")
        out.extend(lines)
        out.append(body)
        out.append(f"  return Object.freeze({{ {exports} }});" if exports else "  return {};")
        out.append("})();")
        out.append("")
    return "\n".join(out)


def hashed(stem, extension, data):
    return f"{stem}-{hashlib.sha256(data).hexdigest()[:12]}{extension}"


def build(out):
    script = bundle().encode("utf-8")
    with open(os.path.join(SRC, STYLE), "rb") as f:
        style = f.read()
    files = {
        hashed("page", ".js", script): script,
        hashed("page", ".css", style): style,
    }
    names_by_role = {"page.js": next(n for n in files if n.endswith(".js")),
                     "page.css": next(n for n in files if n.endswith(".css"))}
    for name in PLAIN:
        with open(os.path.join(SRC, name), "rb") as f:
            files[name] = f.read()
    for name in sorted(os.listdir(PICTURES)):
        path = os.path.join(PICTURES, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files[name] = f.read()
    with open(os.path.join(SRC, "index.html"), encoding="utf-8") as f:
        index = f.read()
    for role, name in names_by_role.items():
        marker = "{{" + role + "}}"
        if marker not in index:
            raise BuildError(f"index.html does not name {marker}")
        index = index.replace(marker, name)
    if "{{" in index:
        raise BuildError("index.html names an unknown file")

    # Written beside the output first and then moved in, so that an embedding step never sees a
    # half-built folder; files of earlier builds go with the old folder.
    out = os.path.abspath(out)
    if os.path.exists(out) and not os.path.isfile(os.path.join(out, "index.html")) and os.listdir(out):
        raise BuildError(f"{out} is not a built page; not replacing it")
    fresh = out + ".new"
    shutil.rmtree(fresh, ignore_errors=True)
    os.makedirs(os.path.join(fresh, "assets"))
    with open(os.path.join(fresh, "index.html"), "w", encoding="utf-8") as f:
        f.write(index)
    for name, data in files.items():
        with open(os.path.join(fresh, "assets", name), "wb") as f:
            f.write(data)
    old = out + ".old"
    shutil.rmtree(old, ignore_errors=True)
    if os.path.exists(out):
        os.rename(out, old)
    os.rename(fresh, out)
    shutil.rmtree(old, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="Builds the launcher's page.")
    parser.add_argument("--out", default=os.path.join(HERE, "dist"))
    args = parser.parse_args()
    try:
        build(args.out)
    except (BuildError, OSError) as e:
        print(f"build.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
