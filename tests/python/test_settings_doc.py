"""docs/settings.md is written from the field list; it must document every setting and match
what scripts/settings_doc.py writes from the current sources."""

import pathlib
import subprocess
import sys

from model_settings import SETTINGS

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_settings_page_matches_the_field_list():
    done = subprocess.run([sys.executable, str(ROOT / "scripts/settings_doc.py"), "--check"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr + done.stdout


def test_the_settings_page_documents_every_setting_once_in_keyword_order():
    rows = [line for line in (ROOT / "docs/settings.md").read_text().splitlines() if line.startswith("| ")]
    names = [row.split("|")[2].strip().strip("`") for row in rows[1:]]
    assert names == [name for name, _, _ in SETTINGS]
    assert all(row.count(" | ") >= 5 and not row.rstrip(" |").endswith("|") for row in rows)
