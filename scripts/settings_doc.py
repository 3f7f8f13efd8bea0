"""Writes docs/settings.md from the model's field list.

The settings, their types, defaults, clamps and one-line meanings come from
src/model/model_fields.def; the values a fit refuses from src/model/setting_limits.def; who reads
each setting (and any longer description) from src/model/setting_docs.txt.

    python scripts/settings_doc.py          # rewrites docs/settings.md
    python scripts/settings_doc.py --check  # exit status 1 when docs/settings.md is out of date
"""
import argparse
import ast
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIELDS = ROOT / "src/model/model_fields.def"
LIMITS = ROOT / "src/model/setting_limits.def"
READERS = ROOT / "src/model/setting_docs.txt"
OUTPUT = ROOT / "docs/settings.md"

SETTING = re.compile(r"ORNAVEX_SETTING\((\d+), (\w+), (\w+), (.*?), (.*)\)$")
LIMIT = re.compile(r"ORNAVEX_LIMIT\((\w+), (\w+)\)$")
COUNT_LIMIT = re.compile(r"ORNAVEX_COUNT_LIMIT\((\w+), (\d+)\)$")

LIMIT_TEXT = {
    "Finite": "finite",
    "NonNegative": "finite, at least 0",
    "Positive": "above 0; 1 or more takes every row",
    "OffOrFinite": "NaN and +infinity refused; 0 or less is off",
    "OffOrEstimated": "NaN and +infinity refused; 0 is off; below 0 the fit estimates it",
    "Any": "NaN accepted",
}


def settings():
    """(keyword position, name, conversion, default, clamp, meaning) in keyword order."""
    out = []
    comment = ""
    for line in FIELDS.read_text().splitlines():
        if line.startswith("// "):
            comment = line[3:]
            continue
        match = SETTING.match(line)
        if match:
            k, name, conv, default, clamp = match.groups()
            out.append((int(k), name, conv, default, clamp, comment))
    return sorted(out)


def limits():
    """Float limit kinds by name, and the bounds of whole-number settings ("AtMost:N")."""
    table = {}
    for line in LIMITS.read_text().splitlines():
        match = LIMIT.match(line)
        if match:
            table[match.group(1)] = match.group(2)
        match = COUNT_LIMIT.match(line)
        if match:
            table[match.group(1)] = f"AtMost:{match.group(2)}"
    return table


def reader_rows():
    """(name, read by, more, inert check or "") per line of setting_docs.txt."""
    for line in READERS.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        parts = [part.strip() for part in line.split("|", 3)]
        yield tuple(parts + [""] * (4 - len(parts)))


# The last part of a row of setting_docs.txt holds "; "-separated clauses:
#   inert VALUE with {SETTINGS}  a fit with the setting at VALUE under SETTINGS (and defaults
#                                otherwise) gives the same model as one without it
#   inert where CONDITION        the setting changes no fit whose settings meet CONDITION
#   inert unless CONDITION       ... no fit whose settings do not meet it
#   data-dependent where CONDITION because REASON
#                                under CONDITION (never empty), whether it changes a fit depends on
#                                the data, for the REASON given
# A CONDITION is a dict or a list of dicts (met when one of them is): every key is met by its value
# (a tuple: by any of its values; "on": by any value but the default), a setting absent from a fit
# counts at its default. Besides the settings, these facts of a fit are keys: "evaluation rows"
# (the fit is given eval_x), "categorical features" (some column is categorical), "categorical
# columns" (how many), "missing values" (x holds NaN), "fit_binned" (the fit reads an
# OrnavexDataset), "start margins" (init_score), "evaluation start margins" (eval_init_score)
# and "sample weights" (sample_weight). tests/python/test_setting_sweep.py checks the clauses against fits.
#
# A "read by" column that names settings alone ("a", "a with b", "a, b") declares that the setting
# acts only through them: where fit warns that they are switched off (one of "a with b", all of
# "a, b"), or their own rows say they change no fit, it changes no fit either.
CLAUSE = re.compile(r"(inert) (where|unless) (.*)$")
DEPENDENT = re.compile(r"data-dependent where (.*?) because (.+)$")
CHECK = re.compile(r"inert (.+) with (\{.*\})$")
CONDITION_WORDS = {"evaluation rows": ("with evaluation rows", "without evaluation rows"),
                   "categorical features": ("with categorical features", "without categorical features"),
                   "missing values": ("with missing values", "without missing values"),
                   "fit_binned": ("in fit_binned", "in fit"),
                   "start margins": ("with init_score", "without init_score"),
                   "evaluation start margins": ("with eval_init_score", "without eval_init_score"),
                   "sample weights": ("with sample_weight", "without sample_weight"),
                   "wide data": ("on data of 8 columns or more", "on data of fewer than 8 columns"),
                   "many rows": ("on data of 1000 rows or more", "on data of fewer than 1000 rows"),
                   "many category levels": ("on data whose categorical columns have 64 levels or more together",
                                            "on data whose categorical columns have fewer than 64 levels together")}


def condition_list(text):
    condition = ast.literal_eval(text)
    return condition if isinstance(condition, list) else [condition]


def clauses(text):
    """(kind, value, condition) per clause: kind "check" (value, settings), "inert where",
    "inert unless" (value None, a list of condition dicts) or "data-dependent where" (value the
    reason, a list of condition dicts)."""
    out = []
    for part in re.split(r";\s*(?=inert |data-dependent )", text) if text else []:
        match = CLAUSE.match(part)
        if match:
            out.append((f"{match.group(1)} {match.group(2)}", None, condition_list(match.group(3))))
            continue
        match = DEPENDENT.match(part)
        if match:
            condition = condition_list(match.group(1))
            if not all(condition):
                raise ValueError(f"a data-dependent clause must name its contexts: {part!r}")
            out.append(("data-dependent where", match.group(2), condition))
            continue
        match = CHECK.match(part)
        if not match:
            raise ValueError(f"unreadable clause {part!r}")
        out.append(("check", ast.literal_eval(match.group(1)), ast.literal_eval(match.group(2))))
    return out


def declarations():
    return {name: clauses(check) for name, _, _, check in reader_rows()}


def setting_readers(read_by, names):
    """The settings a "read by" column names alone, as alternatives each of which needs all its
    settings ("a with b" one alternative, "a, b" two); None when it names anything else."""
    alternatives = [alternative.split(" with ") for alternative in read_by.split(", ")]
    if read_by and all(name in names for alternative in alternatives for name in alternative):
        return alternatives
    return None


def readers_by_setting():
    names = {row[1] for row in settings()}
    return {name: setting_readers(read_by, names) for name, read_by, _, _ in reader_rows()}


def meets(condition, settings, defaults):
    """Whether settings (every setting and condition key with its value) meet one of the dicts."""
    def one(key, want):
        if want == "on":
            return settings[key] != defaults[key]
        return settings[key] in want if isinstance(want, tuple) else settings[key] == want
    return any(all(one(key, want) for key, want in part.items()) for part in condition)


def value_words(key, value):
    if key in CONDITION_WORDS:
        return CONDITION_WORDS[key][0 if value else 1]
    if value is False:
        return f"without {key}"
    if value is True or value == "on":
        return f"with {key}"
    if isinstance(value, tuple):
        return f"with {key} " + " or ".join(f'"{v}"' if isinstance(v, str) else str(v) for v in value)
    return f'with {key} "{value}"' if isinstance(value, str) else f"with {key} {value}"


def condition_words(condition):
    return "; or ".join(" and ".join(value_words(k, v) for k, v in part.items()) for part in condition)


def declaration_text(clause_list):
    """The inert and data-dependent clauses in words, for the page."""
    sentences = []
    for kind, value, condition in clause_list:
        if kind == "check":
            continue
        words = condition_words(condition)
        if kind == "inert where":
            sentences.append(f"It changes no fit {words}." if words else "It changes no fit.")
        elif kind == "inert unless":
            sentences.append(f"It changes a fit only {words}.")
        else:
            sentences.append(f"{words[0].upper()}{words[1:]}, whether it changes a fit depends on the data: "
                             f"{value}.")
    return " ".join(sentences)


def readers():
    return {name: (read_by, more, declaration_text(clauses(check))) for name, read_by, more, check in reader_rows()}


def default_text(conv, default):
    if conv == "Bool":
        return {"true": "True", "false": "False"}[default]
    if conv == "OptU64":
        return "None"
    if conv.startswith("List"):
        return "[] (empty)"
    if conv == "Text":
        return default if default != '""' else '"" (empty)'
    return default


def number(text):
    return text.strip()


def clamp_text(conv, clamp):
    """How construction stores a given value, or None when it stores it unchanged."""
    if clamp == "v":
        return None
    name, args = re.match(r"(\w+)\(v(?:, (.*))?\)", clamp).groups()
    bounds = [number(a) for a in args.split(",")] if args else []
    if name == "floor_f64":
        return f"values below {bounds[0]} and NaN are stored as {bounds[0]}"
    if name == "range_f64":
        return f"values outside [{bounds[0]}, {bounds[1]}] are moved to the nearest bound"
    if name == "range_f64_nan_to_low":
        return (f"values outside [{bounds[0]}, {bounds[1]}] are moved to the nearest bound, "
                f"NaN to {bounds[0]}")
    if name == "floor_u64":
        return f"values below {bounds[0]} are stored as {bounds[0]}"
    if name == "cap_u64":
        return f"values above {bounds[0]} are stored as {bounds[0]}"
    if name == "range_u64":
        return f"values outside {bounds[0]} to {bounds[1]} are moved to the nearest bound"
    if name == "fold_count":
        return "0 is off, 1 is stored as 2, values above 16 as 16"
    raise ValueError(f"no description of the clamp {clamp}")


def valid_text(name, conv, clamp, limit):
    kinds = {
        "F64": "a number",
        "U64": "a whole number, 0 or more",
        "U8": "a whole number from 0 to 255",
        "Bool": "True or False",
        "Text": "a text",
        "OptU64": "None or a whole number, 0 or more (None is stored as 0)",
        "ListF64": "a sequence of numbers",
        "ListBool": "a sequence of True/False, one per column",
        "ListI8": "a sequence of +1, −1 and 0, one per column",
        "ListU32": "a sequence of whole numbers, one per column",
    }
    parts = [kinds[conv]]
    stored = clamp_text(conv, clamp)
    if stored:
        parts.append(stored)
    if limit.startswith("AtMost:"):
        most = limit.split(":")[1]
        parts[0] = f"a whole number from 0 to {most}"
        capped = f"values above {most} are stored as {most}" in parts
        parts.append(f"above {most} (from a model file) refused by fit" if capped else f"above {most} refused by fit")
    if conv in ("F64", "ListF64"):
        refused = LIMIT_TEXT[limit]
        if limit == "Finite" and clamp.startswith("floor_f64"):
            refused = "+infinity refused"
        elif limit == "Finite" and clamp.startswith("range_f64("):
            refused = "NaN refused"
        elif limit == "Finite" and clamp.startswith("range_f64_nan_to_low"):
            refused = None
        if refused:
            parts.append(("each entry " if conv == "ListF64" else "") + refused)
    return "; ".join(parts)


def cell(text):
    return text.replace("|", "\\|")


def render():
    limit_of = limits()
    reader_of = readers()
    rows = settings()
    names = [row[1] for row in rows]
    missing = [n for n in names if n not in reader_of]
    unknown = [n for n in list(reader_of) + list(limit_of) if n not in names]
    if missing or unknown:
        raise SystemExit(f"settings without a reader entry: {missing}; entries of no setting: {unknown}")
    lines = [
        "# Settings of OrnavexModel",
        "",
        "<!-- Written by scripts/settings_doc.py from src/model/model_fields.def, setting_limits.def",
        "     and setting_docs.txt; edit those and run the script. -->",
        "",
        f"`OrnavexModel(...)` takes {len(rows)} settings, all as keywords, in the order below. They are",
        "stored when the model is built (some moved into their range first, as the table says) and",
        "read by every later `fit`, `fit_binned` and prediction; a model file keeps them.",
        "",
        "`fit` and `fit_binned` check the stored values first: a number setting whose value has no",
        "meaning (for example a negative `learning_rate`, or NaN where NaN is not accepted) is",
        "refused with a ValueError naming the setting, its value and the valid range, and the model",
        "stays as it was. A text setting whose text names no known choice keeps its fallback and",
        "`fit` issues a `UserWarning` naming the setting, the text and the accepted texts. Neither",
        "check runs when a model is built or loaded: a model file keeps predicting, and a `fit` of",
        "the loaded model meets the same checks.",
        "",
        "\"Read by\" names the tasks, growth policies or other settings a setting matters for; a",
        "setting named there only has an effect when that one is switched on (a setting read by",
        "other settings alone changes no fit where they change none). Where a setting the",
        "caller set changes no fit, fit warns that it is switched off, or its meaning says so (\"It",
        "changes no fit with …\"); \"depends on the data\" marks where it may leave a fit as it is on",
        "some data and change it on other data.",
        "",
        "Units: a \"regression\" fit does not depend on the units of its labels. Labels × c give the",
        "same splits with every value × c, as long as the settings whose rows say they are in label",
        "units are × c as well (× c² for squared label units); the rows of split_pessimism,",
        "hierarchical_shrinkage and lookahead_alpha say why no rescaling of theirs undoes a change of",
        "units. With missing values the split search charges a split 0.5 × ln(1 + the node's hessian",
        "sum) for choosing the side of the missing rows. For \"regression\" that charge is counted in",
        "a tuned unit, a tenth of the residual variance (the tree's rows' squared gradient per unit",
        "of hessian), so it follows the labels' units and needs no setting; the other tasks count it",
        "in nats of their loss. The same unit counts the noise of the categorical orderings, the",
        "penalty of the \"adaptive\" policy's split check, the margin an admitted expert leaf must",
        "win by and the floors of the margin by which a tree's lookups must lower the evaluation",
        "loss to be kept. The weak-split collapse after n_refine counts its threshold, gamma aside,",
        "in the unit of the fit's first round: a tenth of the labels' spread around the start score.",
        "",
        "\"binary\" and \"multiclass\" fits grow their trees at a leave-one-out track of the training",
        "margins, at which a row's own label never moves the margin its gradient is taken at (honest",
        "trees and fold_ordered tracks keep it out in their own way); the stored leaf values are steps",
        "at the margins predict serves, and the track's steps keep within the bounds max_delta_step",
        "and newton_decrement_cap put on those values, so that the track never runs ahead of the",
        "served margins. This is by design: on small data the training loss of such a fit levels",
        "off, where it would fall toward zero as rounds are added; judge a fit on evaluation rows.",
        "",
        "| # | Setting | Default | Valid values | Read by | Meaning |",
        "|---|---|---|---|---|---|",
    ]
    for k, name, conv, default, clamp, meaning in rows:
        read_by, more, declared = reader_of[name]
        text = meaning[0].upper() + meaning[1:] + "."
        for extra in (more, declared):
            if extra:
                text += " " + extra
        valid = valid_text(name, conv, clamp, limit_of.get(name, "Finite"))
        lines.append(f"| {k} | `{name}` | {cell(default_text(conv, default))} | {cell(valid)} | "
                     f"{cell(read_by)} | {cell(text)} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only compare with docs/settings.md")
    args = parser.parse_args()
    text = render()
    if args.check:
        current = OUTPUT.read_text() if OUTPUT.exists() else ""
        if current != text:
            print("docs/settings.md is out of date: run python scripts/settings_doc.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
