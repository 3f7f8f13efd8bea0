"""The command line the scripts of named cases share: one or more case names (or "all") first,
then the options, whose defaults may differ per case (an option left out takes the case's own)."""
import argparse


def case_parser(doc, cases):
    """A parser whose first arguments are names from `cases` or "all"; the script's docstring,
    which lists the cases, is its help."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="+", choices=[*cases, "all"], metavar="CASE",
                        help=f"one or more of {', '.join(cases)}, or all")
    return parser


def chosen(args, cases):
    """The case names asked for, in the order `cases` lists them, each once."""
    return list(cases) if "all" in args.cases else [name for name in cases if name in args.cases]


def run_cases(args, cases):
    """Runs each chosen case with the parsed arguments, a blank line between their tables."""
    for i, name in enumerate(chosen(args, cases)):
        if i:
            print(flush=True)
        cases[name](args)


def given(value, default):
    """An option's value, or the case's own default where it was left out."""
    return default if value is None else value


def table_head(header):
    """Prints a table's header line and a rule as long."""
    print(header)
    print("-" * len(header))
