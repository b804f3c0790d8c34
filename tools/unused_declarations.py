#!/usr/bin/env python3
"""Lists the functions declared under src/**/*.hpp that nothing in src/ uses apart from their
own declarations and definitions (tests are not callers), leaving out those that
docs/maintainers.md names among its exceptions. Run from the repository root:

    python3 tools/unused_declarations.py [root]

It reads the text, not the compiled code: an identifier followed by '(' is taken for a
declaration or definition when a type-like token stands before it (past any `Name::`), for a
call otherwise, and any other mention (a function passed by name) counts as a use. A common
name used elsewhere for something else hides a dead function; check those by their symbols.
Exits 1 when it lists anything."""

import pathlib, re, sys
from collections import defaultdict

repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
root = repo / "src"
KEYWORDS = {"return", "co_return", "case", "else", "throw", "new", "delete", "not", "and", "or",
            "sizeof", "co_await", "do"}
CONTROL = {"if", "for", "while", "switch", "catch", "sizeof", "alignof", "decltype", "return",
           "static_assert", "noexcept", "requires", "defined", "operator", "alignas",
           "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "typeid",
           "__attribute__", "explicit"}

def strip(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group()), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r'R"\((.|\n)*?\)"', '""', text)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])'", "''", text)
    text = re.sub(r"^\s*#\s*(include|pragma|if|ifdef|ifndef|endif|else|elif).*$", "", text,
                  flags=re.M)
    return text

files = {p: strip(p.read_text()) for p in sorted(root.rglob("*")) if p.suffix in (".hpp", ".cpp")}
ident = re.compile(r"[A-Za-z_]\w*")

def previous_token(text, i):
    """The token before position i, past whitespace and any `Name::` or `~` qualifiers."""
    j = i
    while True:
        while j > 0 and text[j - 1].isspace():
            j -= 1
        if j >= 2 and text[j - 2:j] == "::":
            j -= 2
            while j > 0 and text[j - 1].isspace():
                j -= 1
            if j > 0 and text[j - 1] == ">":  # Templ<...>::name
                depth = 0
                while j > 0:
                    j -= 1
                    if text[j] == ">": depth += 1
                    elif text[j] == "<":
                        depth -= 1
                        if depth == 0: break
            while j > 0 and (text[j - 1].isalnum() or text[j - 1] == "_"):
                j -= 1
            continue
        break
    if j == 0:
        return ""
    c = text[j - 1]
    if c == ">" and j >= 2 and text[j - 2] == "-":
        return "->"
    if c.isalnum() or c == "_":
        k = j
        while k > 0 and (text[k - 1].isalnum() or text[k - 1] == "_"):
            k -= 1
        return text[k:j]
    if c in "*&":  # `T* name(` declares; `a * name(`, `a && name(` use (clang-format spacing)
        k = j - 1
        while k > 0 and text[k - 1] in "*&":
            k -= 1
        run = text[k:j]
        before = text[k - 1] if k > 0 else ""
        if "&&" in run or not (before.isalnum() or before in "_>"):
            return c
        return "TYPE"
    return c

def classify(text, m):
    after = text[m.end():m.end() + 200].lstrip()
    name = m.group()
    prev = previous_token(text, m.start())
    if not after.startswith("("):
        # name<...>( : a template call or declaration
        if after.startswith("<") and re.match(r"<[^;{}]*?>\s*\(", after):
            pass
        else:
            return "use"
    if prev in KEYWORDS or prev == "":
        return "use"
    if prev == "TYPE" or prev == ">" or (ident.fullmatch(prev) and prev not in CONTROL):
        return "decl"
    return "use"

declared = defaultdict(set)   # name -> headers declaring it
uses = defaultdict(list)      # name -> [(file, line)]
for p, text in files.items():
    for m in ident.finditer(text):
        name = m.group()
        kind = classify(text, m)
        if kind == "decl":
            if p.suffix == ".hpp" and name not in CONTROL:
                declared[name].add(p)
        else:
            uses[name].append((p, text.count("\n", 0, m.start()) + 1))



def listed_exceptions():
    """The names of the two lists of exceptions on the maintainers' page; `a_i16`/`i32` stands
    for a_i16 and a_i32."""
    page = (repo / "docs" / "maintainers.md").read_text()
    start = page.find("A function declared in a header has a caller")
    section = page[start:page.find("Anything else that only tests call", start)]
    names, last = set(), ""
    for token in re.findall(r"`([^`]+)`", section):
        name = token.split("::")[-1].split("(")[0]
        if re.fullmatch(r"[a-z]\d{1,2}", name) and "_" in last:
            name = last.rsplit("_", 1)[0] + "_" + name
        names.add(name)
        last = name
    return names


excepted = listed_exceptions()
found = []
for name in sorted(declared):
    if name == "operator" or name in excepted:
        continue
    if name[0].isupper() and any(
            re.search(r"\b(struct|class)\s+" + name + r"\b", files[h]) for h in declared[name]):
        continue  # constructors: their class is used as a type
    if not uses[name]:
        found.append(f"{name}: " + ", ".join(str(h.relative_to(repo)) for h in sorted(declared[name])))
print("\n".join(found))
sys.exit(1 if found else 0)
