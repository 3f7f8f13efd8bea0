"""Finds type names defined more than once at namespace scope.

Two different structs (or enums, unions, aliases) that share one qualified name in two files are
one type to the linker: their inline members (constructors, destructors) collapse into one
symbol, and code built against one layout runs on the other. The compiler cannot see this, since
no translation unit holds both definitions. The scan reads every C++ source under src/,
tests/cpp/ and bench/, and lists each name defined at namespace scope in more than one place.
Types inside an unnamed namespace belong to their own file and are left out.

    python scripts/one_definition.py   # exit status 1 and a list when a name is defined twice
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ("src", "tests/cpp", "bench")
SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
CLASS_KEYS = {"struct", "class", "union", "enum"}

TOKEN = re.compile(r"""
    (?P<skip>//[^\n]*|/\*.*?\*/)                    # comments
  | (?P<raw>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")  # raw string literals
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)                 # preprocessor lines, continuations included
  | (?P<number>\.?\d(?:'?[\w.]|[eEpP][+-])*)         # numbers, digit separators included
  | (?P<word>[A-Za-z_]\w*)
  | (?P<colons>::)
  | (?P<punct>[{}();:<>=,\[\]])
  | (?P<other>\S)
""", re.VERBOSE | re.DOTALL | re.MULTILINE)


def tokens(text):
    """(text, line) of every token that matters, comments, literals and directives removed."""
    line = 1
    last = 0
    for match in TOKEN.finditer(text):
        line += text.count("\n", last, match.start())
        last = match.start()
        kind = match.lastgroup
        if kind in ("skip", "pp"):
            continue
        if kind in ("raw", "string", "char", "number"):
            yield "0", line
        else:
            yield match.group(kind), line


def skip_template_head(statement):
    """The statement without leading `template <...>` heads."""
    while len(statement) > 1 and statement[0][0] == "template" and statement[1][0] == "<":
        depth = 0
        for i, (text, _) in enumerate(statement[1:], start=1):
            depth += {"<": 1, ">": -1}.get(text, 0)
            if depth == 0:
                statement = statement[i + 1:]
                break
        else:
            return []
    return statement


def skip_attributes(statement, i):
    """The index of the first token at or after i that is not `[[...]]` or `alignas(...)`."""
    while i < len(statement):
        if statement[i][0] == "[" and i + 1 < len(statement) and statement[i + 1][0] == "[":
            close = next((j for j in range(i + 2, len(statement) - 1)
                          if statement[j][0] == "]" and statement[j + 1][0] == "]"), None)
            if close is None:
                return len(statement)
            i = close + 2
        elif statement[i][0] == "alignas" and i + 1 < len(statement) and statement[i + 1][0] == "(":
            depth = 0
            for j in range(i + 1, len(statement)):
                depth += {"(": 1, ")": -1}.get(statement[j][0], 0)
                if depth == 0:
                    break
            i = j + 1
        else:
            return i
    return i


def class_head(statement):
    """(key, name, line) when the statement before a `{` opens a class, union or enum definition.

    Explicit and partial specializations (`Name<...>`) are not new names and give None.
    """
    statement = skip_template_head(statement)
    if not statement or statement[0][0] not in CLASS_KEYS:
        return None
    key = statement[0][0]
    i = 1
    if key == "enum" and i < len(statement) and statement[i][0] in ("class", "struct"):
        i += 1
    i = skip_attributes(statement, i)
    if i >= len(statement) or not re.fullmatch(r"[A-Za-z_]\w*", statement[i][0]):
        return None
    name, line = statement[i]
    rest = [text for text, _ in statement[i + 1:]]
    if rest[:1] == ["final"]:
        rest = rest[1:]
    if rest and rest[0] != ":":
        return None
    return key, name, line


def alias(statement):
    """(name, line) of `using Name = ...;` or `typedef ... Name;`."""
    statement = skip_template_head(statement)
    if len(statement) >= 3 and statement[0][0] == "using" and statement[2][0] == "=":
        return statement[1]
    if len(statement) >= 3 and statement[0][0] == "typedef" and "(" not in [t for t, _ in statement]:
        return statement[-1]
    return None


def namespace_name(statement):
    """The names a `namespace a::b {` statement opens ([] for an unnamed one); None otherwise."""
    words = [text for text, _ in statement if text != "inline"]
    if not words or words[0] != "namespace":
        return None
    return [w for w in words[1:] if w != "::"]


def definitions(path):
    """(qualified name, kind, line) of every type and alias defined at namespace scope in the file,
    leaving out those inside an unnamed namespace."""
    scopes = []  # per open brace: ("namespace", names), ("linkage", []) or ("other", [])
    statement = []
    found = []

    def at_namespace_scope():
        return all(kind != "other" for kind, _ in scopes)

    def qualified(name):
        path_names = [n for kind, names in scopes if kind == "namespace" for n in (names or ["<unnamed>"])]
        return "::".join(path_names + [name]), "<unnamed>" in path_names

    for text, line in tokens(path.read_text(encoding="utf-8", errors="replace")):
        if text == "{":
            opened = ("other", [])
            if at_namespace_scope():
                names = namespace_name(statement)
                head = class_head(statement) if names is None else None
                if names is not None:
                    opened = ("namespace", names)
                elif [t for t, _ in statement] in (["extern", "0"], ["extern"]):
                    opened = ("linkage", [])
                elif head is not None:
                    key, name, head_line = head
                    full, hidden = qualified(name)
                    if not hidden:
                        found.append((full, key, head_line))
            scopes.append(opened)
            statement = []
        elif text == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif text == ";":
            if at_namespace_scope():
                named = alias(statement)
                if named is not None:
                    full, hidden = qualified(named[0])
                    if not hidden:
                        found.append((full, "alias", named[1]))
            statement = []
        else:
            statement.append((text, line))
    return found


def sources():
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                yield path


def repeated_names(paths):
    """{qualified name: [(file, line, kind), ...]} for every name defined in more than one place."""
    places = collections.defaultdict(list)
    for path in paths:
        for full, kind, line in definitions(path):
            places[full].append((path.relative_to(ROOT).as_posix(), line, kind))
    return {name: where for name, where in sorted(places.items()) if len(where) > 1}


def main():
    repeated = repeated_names(sources())
    for name, where in repeated.items():
        print(f"{name} is defined {len(where)} times:")
        for file, line, kind in where:
            print(f"  {file}:{line} ({kind})")
    if repeated:
        print("Give each type one name at namespace scope: rename one, or move it into an unnamed "
              "namespace in the one file that uses it.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
