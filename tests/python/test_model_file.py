"""save_model and load_model on model files.

No model can be trained from Python yet, so the trained model here comes from a file written by
the model-file writer (data/hand_built_model.json: three trees, one with every node kind, lookup
leaves and linear terms, categorical and missing data, the tables of derived features, with no
derived column in use, and a NaN loss).
"""

import errno
import os
import pathlib

import numpy as np
import pytest

import ornavex
from support import assert_prefixed

OrnavexModel = ornavex.OrnavexModel
SOURCE = pathlib.Path(__file__).parent / "data" / "hand_built_model.json"


@pytest.fixture
def text():
    return SOURCE.read_bytes()


def write(path, data):
    path.write_bytes(data)
    return str(path)


def between(data, start, end):
    """The bytes from `start` up to (not including) the first `end` after it."""
    i = data.index(start)
    return data[i : data.index(end, i)]


class TestLoadModel:
    def test_the_record_loads_as_written(self):
        m = OrnavexModel.load_model(str(SOURCE))
        assert type(m) is OrnavexModel
        assert m.task_name() == "regression"
        assert m.n_trees() == 3
        assert m.tree_info() == [(1, 0), (5, 4), (1, 0)]
        assert m.tree_weights() == [1.0, 0.5, 2.0]
        assert m.best_tree_count() == 2
        losses = m.val_loss_history()
        assert losses[0] == 0.5 and losses[2] == 0.25 and losses[1] != losses[1]
        # numeric (the score split), categorical, interval, oblique, categorical pair
        assert m.split_op_counts() == (1, 1, 0, 1, 1)
        assert m.lookup_op_counts() == (1, 0, 0, 1, 7)
        assert m.feature_split_counts() == [1.0, 2.0, 1.0]

    def test_saving_a_loaded_model_gives_the_same_bytes(self, tmp_path, text):
        m = OrnavexModel.load_model(path=str(SOURCE))
        target = tmp_path / "again.json"
        m.save_model(path=str(target))
        assert target.read_bytes() == text
        m.save_model(str(target))
        assert target.read_bytes() == text
        assert os.listdir(tmp_path) == ["again.json"]

    def test_a_model_without_binned_data_is_refused(self, tmp_path, text):
        binned = between(text, b'"binned":', b'},"n_features":') + b"}"
        path = write(tmp_path / "m.json", text.replace(binned, b'"binned":null'))
        with pytest.raises(RuntimeError) as exc_info:
            OrnavexModel.load_model(path)
        assert str(exc_info.value) == (f"'{path}' is not a model file save_model wrote, or it is damaged: "
                                       "`binned` is missing (save_model writes it for every model)")

    def test_a_model_without_trees_is_saved_as_it_was_read(self, tmp_path, text):
        trees = between(text, b'"trees":', b',"dart_tree_weights":')
        treeless = text.replace(trees, b'"trees":[]')
        m = OrnavexModel.load_model(write(tmp_path / "m.json", treeless))
        m.save_model(str(tmp_path / "out.json"))
        assert (tmp_path / "out.json").read_bytes() == treeless
        assert OrnavexModel.load_model(str(tmp_path / "out.json")).n_trees() == 0

    @pytest.mark.parametrize(
        "edit, message",
        [
            (lambda t: b"", "EOF while parsing a value at line 1 column 0"),
            (lambda t: b"\xef\xbb\xbf" + t, "expected value at line 1 column 1"),
            (lambda t: t + b"x", f"trailing characters at line 1 column {SOURCE.stat().st_size + 1}"),
            (lambda t: b"{}", 'the field "format_version" is missing at line 1 column 2'),
            (lambda t: b'{"format_version":1}', 'the field "model" is missing at line 1 column 20'),
            (lambda t: b"[1]", "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 3"),
            (
                lambda t: t.replace(b'"max_depth":6,', b'"max_depth":6.0,'),
                "found floating point `6.0` where a whole number from 0 to 18446744073709551615 belongs at line 1 column 44",
            ),
            (
                lambda t: t.replace(b'"max_depth":6,', b'"max_depth":-1,'),
                "found integer `-1` where a whole number from 0 to 18446744073709551615 belongs at line 1 column 43",
            ),
        ],
        ids=["empty", "bom", "trailing", "no-version", "no-model", "short-array", "float-depth", "negative-depth"],
    )
    def test_reader_errors(self, tmp_path, text, edit, message):
        path = write(tmp_path / "m.json", edit(text))
        with pytest.raises(RuntimeError) as exc_info:
            OrnavexModel.load_model(path)
        assert str(exc_info.value) == f"'{path}' is not a model file save_model wrote, or it is damaged: {message}"

    @pytest.mark.parametrize("version", [0, 3])
    def test_version_is_tested_after_the_whole_file_is_read(self, tmp_path, text, version):
        other = text.replace(b'{"format_version":1,', b'{"format_version":%d,' % version)
        with pytest.raises(RuntimeError) as exc_info:
            OrnavexModel.load_model(write(tmp_path / "other.json", other))
        assert str(exc_info.value) == (
            f"the model file is of format version {version}, which this version of the module cannot read (it reads "
            "versions 1 to 2)"
        )
        with pytest.raises(RuntimeError, match="^'.*' is not a model file save_model wrote, or it is damaged: EOF while parsing"):
            OrnavexModel.load_model(write(tmp_path / "other-cut.json", other[:-1]))

    def test_file_errors(self, tmp_path):
        missing = str(tmp_path / "absent.json")
        with pytest.raises(FileNotFoundError) as exc_info:
            OrnavexModel.load_model(missing)
        assert exc_info.value.errno == errno.ENOENT
        assert str(exc_info.value) == f"[Errno 2] cannot read the model file '{missing}': No such file or directory"
        with pytest.raises(IsADirectoryError) as exc_info:
            OrnavexModel.load_model(str(tmp_path))
        assert str(exc_info.value) == f"[Errno 21] cannot read the model file '{tmp_path}': Is a directory"
        with pytest.raises(OSError):
            OrnavexModel.load_model(str(SOURCE) + "\0x")

    @pytest.mark.parametrize("path, given", [(SOURCE, "PosixPath"), (bytes(SOURCE), "bytes"), (None, "None")])
    def test_path_must_be_text(self, path, given):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel.load_model(path)
        assert_prefixed(exc_info, "path")
        assert given in str(exc_info.value)

    def test_missing_path(self):
        with pytest.raises(TypeError) as exc_info:
            OrnavexModel.load_model()
        assert str(exc_info.value) == "OrnavexModel.load_model() missing 1 required positional argument: 'path'"


class TestSaveModel:
    def test_an_infinity_is_written_as_a_literal_that_reads_back(self, tmp_path, text):
        # A single too large for single precision loads as an infinity (here a weight no split
        # reads, as a non-oblique node holds it).
        spoiled = text.replace(b'"oblique_weights":[0.1,-2.5,0.0,', b'"oblique_weights":[0.1,-2.5,-1e39,')
        m = OrnavexModel.load_model(write(tmp_path / "spoiled.json", spoiled))
        target = tmp_path / "model.json"
        m.save_model(str(target))
        saved = target.read_bytes()
        assert saved == text.replace(b'"oblique_weights":[0.1,-2.5,0.0,', b'"oblique_weights":[0.1,-2.5,-1e999,')
        OrnavexModel.load_model(str(target)).save_model(str(target))
        assert target.read_bytes() == saved

    def test_a_model_trained_on_infinities_saves_loads_and_predicts_bit_identically(self, tmp_path):
        rng = np.random.default_rng(4)
        x = rng.normal(size=(300, 3))
        x[::7, 0] = np.inf
        x[3::11, 0] = -np.inf
        x[::13, 1] = np.nan
        y = np.where(np.isinf(x[:, 0]), np.sign(x[:, 0]) * 3.0, x[:, 0]) + x[:, 2]
        model = OrnavexModel(task="regression", max_depth=3)
        model.fit(x, y, 10)
        path = tmp_path / "model.json"
        model.save_model(str(path))
        assert b",1e999]" in path.read_bytes()  # the last bin edge of the first column
        loaded = OrnavexModel.load_model(str(path))
        assert loaded.predict(x).tobytes() == model.predict(x).tobytes()

    def test_file_errors(self, tmp_path):
        m = OrnavexModel.load_model(str(SOURCE))
        missing = str(tmp_path / "no" / "model.json")
        with pytest.raises(FileNotFoundError) as exc_info:
            m.save_model(missing)
        assert str(exc_info.value) == f"[Errno 2] cannot write the model file '{missing}': No such file or directory"
        with pytest.raises(OSError):
            m.save_model(str(tmp_path / "a\0b"))
        assert os.listdir(tmp_path) == []

    def test_a_nul_in_the_path_is_named_in_full(self, tmp_path):
        path = str(tmp_path / "a\0b")
        with pytest.raises(OSError) as exc_info:
            OrnavexModel.load_model(path)
        assert str(exc_info.value) == f"cannot read the model file '{path}': file name contained an unexpected NUL byte"
        with pytest.raises(OSError) as exc_info:
            OrnavexModel.load_model(str(SOURCE)).save_model(path)
        assert str(exc_info.value) == f"cannot write the model file '{path}': file name contained an unexpected NUL byte"

    def test_a_link_keeps_pointing_at_the_model(self, tmp_path, text):
        real = tmp_path / "real.json"
        real.write_bytes(b"old")
        link = tmp_path / "link.json"
        link.symlink_to("real.json")
        OrnavexModel.load_model(str(SOURCE)).save_model(str(link))
        assert link.is_symlink()
        assert real.read_bytes() == text


def slope_fit(**settings):
    """A fit on two numeric columns without NaN whose leaves hold slopes."""
    rng = np.random.default_rng(9)
    x = rng.normal(size=(1000, 2))
    model = OrnavexModel(task="regression", seed=1, max_depth=3, **settings)
    model.fit(x, 3.0 * x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=1000), 10)
    held = x[:200].copy()
    held[::2, 0] = np.nan
    return model, held


class TestFormatVersions:
    """A file holding missing codes of leaf slopes is version 2, which builds reading version 1
    alone refuse (they would skip the codes and serve a NaN at the slope's far end); every other
    file stays version 1, as those builds wrote it."""

    @pytest.mark.parametrize("settings, version", [
        ({}, 1),
        (dict(expert_leaf_admission=True), 2),
        (dict(adaptive_leaf_experts=True), 2),
        (dict(leaf_linear=True, n_refine=1), 2),
        (dict(leaf_linear=True, leaf_quadratic=True, n_leaf_splits=1), 2),
        (dict(n_refine=1), 1),
    ], ids=["plain", "admitted-experts", "adaptive-experts", "refined-slopes", "refined-quadratic", "refined-values"])
    def test_the_version_marks_the_missing_codes(self, tmp_path, settings, version):
        model, held = slope_fit(**settings)
        path = tmp_path / "model.json"
        model.save_model(str(path))
        data = path.read_bytes()
        assert data.startswith(b'{"format_version":%d,"model":' % version)
        assert (b'"ramp_missing_codes"' in data) == (version == 2)
        assert np.array_equal(OrnavexModel.load_model(str(path)).predict(held), model.predict(held))

    def test_a_version_1_file_holding_missing_codes_reads_as_written(self, tmp_path):
        """Builds before the version mark wrote such files as version 1."""
        model, held = slope_fit(adaptive_leaf_experts=True)
        model.save_model(str(tmp_path / "model.json"))
        data = (tmp_path / "model.json").read_bytes()
        older = data.replace(b'{"format_version":2,', b'{"format_version":1,', 1)
        loaded = OrnavexModel.load_model(write(tmp_path / "older.json", older))
        assert np.array_equal(loaded.predict(held), model.predict(held))
        loaded.save_model(str(tmp_path / "again.json"))
        assert (tmp_path / "again.json").read_bytes() == data
