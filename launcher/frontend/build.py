#!/usr/bin/env python3
"""Builds the launcher's page from src/ into a folder that the launcher embeds.

    build.py [--out FOLDER]      (default: dist beside this file)

The folder gets index.html, and under assets/ the page script and the style sheet with a content
hash in their names, music.js and the pictures. The page script is one file made from the ES
modules of src/, starting at main.js: each module runs in its own function scope, in dependency
order, and its imports become constants taken from the modules it names. Only the forms this page
uses are accepted, so that nothing is silently mis-built:
    import { a, b as c } from "./module.js";
    import name from "package";
    export function f / export async function f / export class C / export const x
    export { a, b };
A package is an npm package that package-lock.json pins, taken from node_modules (scripts/setup.sh
installs it with `npm ci`) at that version: its ES module file, whose one module statement is
`export default name;`, goes into the page script in the same way, before the modules and after
its licence. So the page carries all its code and needs no network.
Python's standard library only; the packages come from node_modules.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "src")
NODE_MODULES = os.path.join(HERE, "node_modules")
LOCK = os.path.join(HERE, "package-lock.json")
ENTRY = "main.js"
STYLE = "page.css"
# Files of src/ copied as they are into assets/ (music.js is loaded by its own name).
PLAIN = ("music.js",)
PICTURES = os.path.join(SRC, "assets")

IMPORT = re.compile(r'^import\s*\{([^}]*)\}\s*from\s*"\./([\w.-]+\.js)";[ \t]*$', re.M)
PACKAGE_IMPORT = re.compile(r'^import\s+([A-Za-z_$][\w$]*)\s+from\s*"([a-z0-9][\w.-]*)";[ \t]*$', re.M)
EXPORT_DEFAULT = re.compile(r"^export\s+default\s+([A-Za-z_$][\w$]*);[ \t]*$", re.M)
LICENCE_FILE = re.compile(r"^(licen[cs]e|copying)(\.\w+)?$", re.I)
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


def plain_body(body, where):
    """A module's code once its accepted module statements are taken out: no other may be left."""
    stray = ANY_MODULE_SYNTAX.search(body)
    if stray:
        line = body.count("\n", 0, stray.start()) + 1
        raise BuildError(f"{where}: unsupported module statement near line {line}")
    return body.strip("\n")


class Module:
    def __init__(self, name):
        self.name = name
        with open(os.path.join(SRC, name), encoding="utf-8") as f:
            source = f.read()
        self.imports = []  # (module, [(name, local)])
        for m in IMPORT.finditer(source):
            self.imports.append((m.group(2), names(m.group(1), name)))
        self.packages = [(m.group(2), m.group(1)) for m in PACKAGE_IMPORT.finditer(source)]  # (package, local)
        body = PACKAGE_IMPORT.sub("", IMPORT.sub("", source))
        self.exports = [m.group(2) for m in EXPORT_DECLARATION.finditer(body)]
        body = EXPORT_DECLARATION.sub(lambda m: m.group(0)[len("export"):].lstrip(), body)
        for m in EXPORT_LIST.finditer(body):
            self.exports += [local for local, _ in names(m.group(1), name)]
        self.body = plain_body(EXPORT_LIST.sub("", body), name)

    @property
    def symbol(self):
        return "module_" + re.sub(r"\W", "_", self.name[:-3])


class Package:
    """An npm package of the page, as node_modules holds it at the version the lock file pins."""

    def __init__(self, name):
        folder = os.path.join(NODE_MODULES, name)
        try:
            with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
                manifest = json.load(f)
        except (OSError, ValueError):
            raise BuildError(f"no package {name} in node_modules: run scripts/setup.sh") from None
        try:
            with open(LOCK, encoding="utf-8") as f:
                lock = json.load(f)
        except (OSError, ValueError) as e:
            raise BuildError(f"cannot read package-lock.json: {e}") from None
        pinned = lock.get("packages", {}).get(f"node_modules/{name}", {}).get("version")
        if pinned is None:
            raise BuildError(f"package-lock.json pins no package {name}")
        self.version = manifest.get("version")
        if self.version != pinned:
            raise BuildError(f"node_modules holds {name} {self.version}, package-lock.json pins {pinned}: run scripts/setup.sh")
        entry = manifest.get("module")
        if not isinstance(entry, str):
            raise BuildError(f"{name} has no ES module file")
        with open(os.path.join(folder, entry), encoding="utf-8") as f:
            source = f.read()
        exported = EXPORT_DEFAULT.findall(source)
        if len(exported) != 1:
            raise BuildError(f"{name}/{entry}: not one 'export default name;'")
        self.default = exported[0]
        self.body = plain_body(EXPORT_DEFAULT.sub("", source), f"{name}/{entry}")
        licences = sorted(n for n in os.listdir(folder) if LICENCE_FILE.match(n))
        if not licences:
            raise BuildError(f"{name} has no licence file to ship with its code")
        with open(os.path.join(folder, licences[0]), encoding="utf-8") as f:
            self.licence = f.read().strip()
        self.name = name
        self.kind = manifest.get("license", "see its licence")

    @property
    def symbol(self):
        return "package_" + re.sub(r"\W", "_", self.name)


def ordered_modules():
    """The modules from the entry on, each after the modules it imports, and the packages they
    import (which import nothing), in the order they were first imported."""
    modules, packages, order, visiting = {}, {}, [], set()

    def visit(name, chain):
        if name in modules:
            return
        if name in visiting:
            raise BuildError("import cycle: " + " -> ".join(chain + [name]))
        if not os.path.isfile(os.path.join(SRC, name)):
            raise BuildError(f"{chain[-1] if chain else 'build'}: no module {name}")
        visiting.add(name)
        module = Module(name)
        for dependency, _ in module.packages:
            if dependency not in packages:
                packages[dependency] = Package(dependency)
        for dependency, _ in module.imports:
            visit(dependency, chain + [name])
        visiting.discard(name)
        modules[name] = module
        order.append(module)

    visit(ENTRY, [])
    return modules, packages, order


def bundle():
    modules, packages, order = ordered_modules()
    out = ["// The launcher's page, built from its modules by build.py.", ""]
    for package in packages.values():
        licence = "\n".join((" * " + line).rstrip() for line in package.licence.replace("*/", "* /").split("\n"))
        out.append(f"// The npm package {package.name} {package.version} ({package.kind}), under this licence:")
        out.append(f"/*\n{licence}\n */")
        out.append(f"const {package.symbol} = (() => {{")
        out.append(package.body)  # as it is: indenting could change the text of its strings
        out.append(f"  return {package.default};")
        out.append("})();")
        out.append("")
    for module in order:
        lines = [f"  const {local} = {packages[name].symbol};" for name, local in module.packages]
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
