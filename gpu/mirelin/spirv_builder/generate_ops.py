#!/usr/bin/env python3
"""Generates the instruction emitters of Sirit::Module from the SPIR-V grammar files.

Writes two files: ops.inc (member declarations, included inside the class) and ops.cpp (their
definitions). Core instructions become `OpName(...)` members; extended instructions become
`Op<Name>(result_type, operands...)` members that go through OpExtInst with their set imported.

usage: generate_ops.py GRAMMAR_DIR OUT_INC OUT_CPP [OUT_SMOKE]

OUT_SMOKE, for the tests, gets a function that calls every generated emitter twice (optional
operands left out, then given) and records the opcodes it expects in the module.
"""
import json
import keyword
import os
import re
import sys

# Instruction classes whose members the module writes itself (sections, de-duplication) or that
# only kernels use.
SKIPPED_CLASSES = {
    "Type-Declaration", "Constant-Creation", "Annotation", "Debug", "Extension", "Mode-Setting",
    "@exclude", "Pipe", "Device-Side_Enqueue",
}
# Instructions written by hand in module.cpp.
HANDWRITTEN = {
    "OpFunction", "OpFunctionEnd", "OpLabel", "OpPhi", "OpVariable", "OpUndef", "OpSwitch",
    "OpExtInst",
}
TERMINATORS = {
    "OpBranch", "OpBranchConditional", "OpSwitch", "OpReturn", "OpReturnValue", "OpKill",
    "OpUnreachable", "OpTerminateInvocation", "OpIgnoreIntersectionKHR", "OpTerminateRayKHR",
    "OpEmitMeshTasksEXT",
}
# Extended instruction sets: grammar file, import name, extension the import needs.
EXT_SETS = [
    ("extinst.glsl.std.450.grammar.json", "GLSL.std.450", None),
    ("extinst.spv-amd-shader-trinary-minmax.grammar.json", "SPV_AMD_shader_trinary_minmax", None),
    ("extinst.spv-amd-gcn-shader.grammar.json", "SPV_AMD_gcn_shader", None),
    ("extinst.spv-amd-shader-explicit-vertex-parameter.grammar.json",
     "SPV_AMD_shader_explicit_vertex_parameter", None),
    ("extinst.spv-amd-shader-ballot.grammar.json", "SPV_AMD_shader_ballot", None),
    ("extinst.nonsemantic.debugprintf.grammar.json", "NonSemantic.DebugPrintf", None),
]
# Required masks that default to None (an empty mask is always valid for them).
DEFAULTED_MASKS = {"SelectionControl", "LoopControl", "FunctionControl"}

CPP_RESERVED = set(keyword.kwlist) | {
    "default", "operator", "template", "this", "new", "delete", "register", "volatile", "signed",
    "unsigned", "int", "float", "double", "char", "short", "long", "bool", "auto", "case", "switch",
    "union", "struct", "class", "const", "static", "inline", "void", "explicit", "export", "friend",
    "mutable", "namespace", "private", "protected", "public", "typename", "using", "virtual",
    "sizeof", "typedef", "goto", "enum", "extern",
    # members of Module that generated bodies use
    "code", "version", "result", "tables", "functions", "block_open", "in_function", "next_id",
    "capabilities", "extensions", "annotations", "declarations", "entry_points", "execution_modes",
    "deferred_phis", "operands_",
}


def snake(name, fallback):
    if not name:
        return fallback
    first = re.findall(r"'([^']*)'", name)
    text = first[0] if first else name
    text = re.sub(r"\s*\d+$", "", text) if "+" in name else text  # "'Operand 1', +..." lists
    text = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", text)
    text = re.sub(r"[^A-Za-z0-9]+", "_", text).strip("_").lower()
    if not text:
        text = fallback
    if text[0].isdigit():
        text = "v_" + text
    if "+" in name and not text.endswith("s"):
        text += "s"
    if text in CPP_RESERVED:
        text += "_"
    return text


class Param:
    def __init__(self, decl, name, default, writer, count):
        self.decl = decl          # C++ type
        self.name = name
        self.default = default    # default argument text or None
        self.writer = writer      # C++ statement template that appends words to `code`
        self.count = count        # C++ expression of the word count


def mask_has_parameters(kind):
    return any(e.get("parameters") for e in kind.get("enumerants", []))


def build_params(operands, kinds, opname):
    params = []
    used = set()

    def unique(n):
        base, i = n, 2
        while n in used:
            n = f"{base}{i}"
            i += 1
        used.add(n)
        return n

    for op in operands:
        kind_name = op["kind"]
        q = op.get("quantifier", "")
        if kind_name in ("IdResultType",):
            n = unique("result_type")
            params.append(Param("Id", n, None, f"*w++ = {n}.value;", "1"))
            continue
        if kind_name == "IdResult":
            continue
        kind = kinds[kind_name]
        cat = kind["category"]
        if cat == "Id":  # IdRef, IdScope, IdMemorySemantics
            n = unique(snake(op.get("name"), {"IdScope": "scope", "IdMemorySemantics": "semantics"}.get(kind_name, "operand")))
            if q == "":
                params.append(Param("Id", n, None, f"*w++ = {n}.value;", "1"))
            elif q == "?":
                params.append(Param("std::optional<Id>", n, "std::nullopt",
                                    f"if ({n}) *w++ = {n}->value;", f"({n} ? 1 : 0)"))
            else:
                params.append(Param("List<Id>", n, "{}",
                                    f"for (Id item : {n}) *w++ = item.value;", f"{n}.size()"))
        elif kind_name == "LiteralInteger":
            n = unique(snake(op.get("name"), "literal"))
            if q == "":
                params.append(Param("std::uint32_t", n, None, f"*w++ = {n};", "1"))
            elif q == "?":
                params.append(Param("std::optional<std::uint32_t>", n, "std::nullopt",
                                    f"if ({n}) *w++ = *{n};", f"({n} ? 1 : 0)"))
            else:
                params.append(Param("List<std::uint32_t>", n, "{}",
                                    f"w = std::copy({n}.begin(), {n}.end(), w);", f"{n}.size()"))
        elif kind_name == "LiteralString":
            n = unique(snake(op.get("name"), "text"))
            if q == "":
                params.append(Param("std::string_view", n, None, f"w = WriteString(w, {n});", f"StringWords({n})"))
            else:
                params.append(Param("std::optional<std::string_view>", n, "std::nullopt",
                                    f"if ({n}) w = WriteString(w, *{n});", f"({n} ? StringWords(*{n}) : 0)"))
        elif cat == "ValueEnum":
            n = unique(snake(op.get("name"), snake(kind_name, "value")))
            t = f"spv::{kind_name}"
            if q == "":
                params.append(Param(t, n, None, f"*w++ = static_cast<std::uint32_t>({n});", "1"))
            elif q == "?":
                params.append(Param(f"std::optional<{t}>", n, "std::nullopt",
                                    f"if ({n}) *w++ = static_cast<std::uint32_t>(*{n});", f"({n} ? 1 : 0)"))
            else:
                return None
        elif cat == "BitEnum":
            n = unique(snake(op.get("name"), snake(kind_name, "mask")))
            t = f"spv::{kind_name}Mask"
            with_params = mask_has_parameters(kind)
            if q not in ("", "?"):
                return None
            optional = q == "?"
            default = f"{t}::MaskNone" if (optional or kind_name in DEFAULTED_MASKS) else None
            if optional:
                writer = f"if ({n} != {t}::MaskNone) *w++ = static_cast<std::uint32_t>({n});"
                count = f"({n} != {t}::MaskNone ? 1 : 0)"
            else:
                writer = f"*w++ = static_cast<std::uint32_t>({n});"
                count = "1"
            params.append(Param(t, n, default, writer, count))
            if with_params:
                pn = unique(n + "_operands")
                params.append(Param("OperandList", pn, "{}",
                                    f"for (std::size_t k = 0; k < {pn}.size(); ++k) *w++ = {pn}[k];", f"{pn}.size()"))
        else:
            return None  # pairs and context-dependent literals are written by hand
    # Defaults only on a trailing run of defaultable parameters.
    seen_required = False
    for p in reversed(params):
        if p.default is None:
            seen_required = True
        elif seen_required:
            p.default = None
    return params


def signature(p, with_default):
    s = f"{p.decl} {p.name}"
    if with_default and p.default is not None:
        s += f" = {p.default}"
    return s


def smoke_argument(decl, present):
    """A C++ argument of the given parameter type for the smoke calls."""
    if decl == "Id":
        return "Id{5}"
    if decl == "std::optional<Id>":
        return "Id{6}" if present else "std::nullopt"
    if decl == "List<Id>":
        return "{Id{7}, Id{8}}" if present else "{}"
    if decl == "std::uint32_t":
        return "9u"
    if decl == "std::optional<std::uint32_t>":
        return "10u" if present else "std::nullopt"
    if decl == "List<std::uint32_t>":
        return "{1u, 2u}" if present else "{}"
    if decl == "std::string_view":
        return '"abcd"'
    if decl == "std::optional<std::string_view>":
        return '"xyz"' if present else "std::nullopt"
    if decl == "OperandList":
        return "{Operand{1u}, Operand{2u}}" if present else "{}"
    if decl.startswith("std::optional<spv::"):
        inner = decl[len("std::optional<"):-1]
        return f"{inner}(1)" if present else "std::nullopt"
    if decl.endswith("Mask"):
        return f"{decl}(1)" if present else f"{decl}::MaskNone"
    if decl.startswith("spv::"):
        return f"{decl}(1)"
    raise SystemExit(f"no smoke argument for {decl}")


def smoke_words(decl, present):
    """Words the smoke argument of `smoke_argument` takes in the instruction."""
    if decl in ("Id", "std::uint32_t") or (decl.startswith("spv::") and not decl.endswith("Mask")):
        return 1
    if decl == "std::string_view":
        return 2  # "abcd" and its terminator
    if decl == "std::optional<std::string_view>":
        return 1 if present else 0  # "xyz" and its terminator
    if decl.startswith("std::optional<"):
        return 1 if present else 0
    if decl.startswith("List<") or decl == "OperandList":
        return 2 if present else 0
    raise SystemExit(f"no word count for {decl}")


def variadic_overload(ret, member, params):
    """An inline overload that takes the items of a trailing operand list as separate arguments."""
    last = params[-1]
    if last.decl == "List<Id>":
        constraint = "(std::same_as<Rest, Id> && ...)"
        items = "const Id items_[] = {rest...};"
        item_type = "Id"
    elif last.decl == "List<std::uint32_t>":
        constraint = "(std::integral<Rest> && ...)"
        items = "const std::uint32_t items_[] = {static_cast<std::uint32_t>(rest)...};"
        item_type = "std::uint32_t"
    else:
        return None
    fixed = params[:-1]
    head = ", ".join(signature(p, False) for p in fixed)
    args = ", ".join([p.name for p in fixed] + [f"List<{item_type}>(items_)"])
    ret_kw = "return " if ret != "void" else ""
    return (f"    template <typename... Rest>\n        requires(sizeof...(Rest) > 0 && {constraint})\n"
            f"    {ret} {member}({head}{', ' if head else ''}Rest... rest) {{\n"
            f"        {items}\n        {ret_kw}{member}({args});\n    }}")


# Smoke calls per generated function.
SMOKE_CHUNK = 40


def main():
    grammar_dir, out_inc, out_cpp = sys.argv[1:4]
    out_smoke = sys.argv[4] if len(sys.argv) > 4 else None
    smoke = []

    def add_smoke(member, params, op, terminator, fixed_words, mask_required=()):
        for present in (False, True):
            args = ", ".join(smoke_argument(p.decl, present) for p in params)
            words = fixed_words
            for p in params:
                if p.decl.endswith("Mask"):
                    words += 1 if (present or p.name in mask_required) else 0
                else:
                    words += smoke_words(p.decl, present)
            call = f"    before();\n    m.{member}({args});\n    ops.push_back({{spv::Op::{op}, {words}}});"
            if terminator:
                call += "\n    open = false;"
            smoke.append(call)
    core = json.load(open(os.path.join(grammar_dir, "spirv.core.grammar.json")))
    kinds = {k["kind"]: k for k in core["operand_kinds"]}

    decls = []
    defs = []
    names = set()
    for inst in core["instructions"]:
        opname = inst["opname"]
        if inst["class"] in SKIPPED_CLASSES or opname in HANDWRITTEN:
            continue
        operands = inst.get("operands", [])
        params = build_params(operands, kinds, opname)
        if params is None:
            continue
        has_result = any(o["kind"] == "IdResult" for o in operands)
        has_type = any(o["kind"] == "IdResultType" for o in operands)
        ret = "Id" if has_result else "void"
        decls.append(f"    {ret} {opname}({', '.join(signature(p, True) for p in params)});")
        if params and (overload := variadic_overload(ret, opname, params)):
            decls.append(overload)
        names.add(opname)
        count = " + ".join(["1"] + (["1"] if has_result else []) + [p.count for p in params])
        body = [f"{ret} Module::{opname}({', '.join(signature(p, False) for p in params)}) {{"]
        body.append(f"    [[maybe_unused]] std::uint32_t* w = BeginInstruction(spv::Op::{opname}, {count});")
        writers = [f"    {p.writer}" for p in params]
        if has_result:
            writers.insert(1 if has_type else 0,
                           "    const Id result = AllocateId();\n    *w++ = result.value;")
        body.extend(writers)
        body.append("    assert(w == code.data() + code.size());")
        if opname in TERMINATORS:
            body.append("    block_open = false;")
        if has_result:
            body.append("    return result;")
        body.append("}")
        defs.append("\n".join(body))
        if opname != "OpFunctionParameter":
            required_masks = {p.name for p in params if p.decl.endswith("Mask") and "!=" not in p.count}
            add_smoke(opname, params, opname, opname in TERMINATORS, 1 + (1 if has_result else 0), required_masks)

    for fname, set_name, _ in EXT_SETS:
        grammar = json.load(open(os.path.join(grammar_dir, fname)))
        for inst in grammar["instructions"]:
            member = "Op" + inst["opname"]
            if member in names:
                raise SystemExit(f"extended instruction {member} clashes with a core instruction")
            names.add(member)
            params = [Param("Id", "result_type", None, "", "")]
            used = {"result_type"}
            args = []
            for op in inst.get("operands", []):
                n = snake(op.get("name"), "operands" if op.get("quantifier") == "*" else "operand")
                while n in used:
                    n += "_"
                used.add(n)
                if op["kind"] != "IdRef":
                    raise SystemExit(f"unsupported operand kind {op['kind']} in {member}")
                q = op.get("quantifier", "")
                if q == "":
                    params.append(Param("Id", n, None, "", ""))
                    args.append(("one", n))
                elif q == "*":
                    params.append(Param("List<Id>", n, "{}", "", ""))
                    args.append(("list", n))
                else:
                    raise SystemExit(f"unsupported quantifier in {member}")
            decls.append(f"    Id {member}({', '.join(signature(p, True) for p in params)});")
            if overload := variadic_overload("Id", member, params):
                decls.append(overload)
            body = [f"Id Module::{member}({', '.join(signature(p, False) for p in params)}) {{"]
            if all(kind == "one" for kind, _ in args):
                body.append(f"    const Id operands_[] = {{{', '.join(n for _, n in args)}}};" if args
                            else "    const List<Id> operands_{};")
                body.append(f"    return OpExtInst(result_type, ImportExtInst(\"{set_name}\"), {inst['opcode']}u, "
                            f"{'List<Id>(operands_)' if args else 'operands_'});")
            else:
                body.append("    std::vector<Id> operands_;")
                for kind, n in args:
                    if kind == "one":
                        body.append(f"    operands_.push_back({n});")
                    else:
                        body.append(f"    operands_.insert(operands_.end(), {n}.begin(), {n}.end());")
                body.append(f"    return OpExtInst(result_type, ImportExtInst(\"{set_name}\"), {inst['opcode']}u, operands_);")
            body.append("}")
            defs.append("\n".join(body))
            add_smoke(member, params, "OpExtInst", False, 4)  # opcode, result, set, instruction

    header = "// Generated by generate_ops.py from the SPIR-V grammar files. Do not edit.\n"
    with open(out_inc, "w") as f:
        f.write(header)
        f.write("\n".join(decls))
        f.write("\n")
    with open(out_cpp, "w") as f:
        f.write(header)
        f.write('#include "spirv_builder/module.h"\n\n#include <algorithm>\n#include <cassert>\n\nnamespace Sirit {\n\n')
        f.write("\n\n".join(defs))
        f.write("\n\n} // namespace Sirit\n")
    if out_smoke:
        # The calls go into functions of SMOKE_CHUNK calls each: one function of a thousand calls
        # takes the compiler many times longer than the same calls in small functions.
        chunks = [smoke[i:i + SMOKE_CHUNK] for i in range(0, len(smoke), SMOKE_CHUNK)]
        ops_type = "std::vector<std::pair<spv::Op, std::uint32_t>>"
        with open(out_smoke, "w") as f:
            f.write(header)
            f.write("namespace SmokeCalls {\n")
            for n, chunk in enumerate(chunks):
                f.write(f"inline void Part{n}(Sirit::Module& m, {ops_type}& ops, bool& open) {{\n")
                f.write("    using Sirit::Id;\n    using Sirit::Operand;\n")
                f.write("    const auto before = [&] {\n        if (!open) {\n            m.AddLabel();\n"
                        "            ops.push_back({spv::Op::OpLabel, 2});\n            open = true;\n        }\n    };\n")
                f.write("\n".join(chunk))
                f.write("\n}\n")
            f.write("} // namespace SmokeCalls\n\n")
            f.write("// Calls every generated emitter with placeholder operands; `ops` receives the opcodes the\n")
            f.write("// module should then hold, in order, with their word counts. The caller has placed a first label.\n")
            f.write(f"inline void CallEveryEmitter(Sirit::Module& m, {ops_type}& ops) {{\n")
            f.write("    bool open = true;\n")
            for n in range(len(chunks)):
                f.write(f"    SmokeCalls::Part{n}(m, ops, open);\n")
            f.write("    if (open) {\n        m.OpReturn();\n        ops.push_back({spv::Op::OpReturn, 1});\n    }\n}\n")


if __name__ == "__main__":
    main()
