"""Inputs and situations that could end the process or train a wrong model without a word.

Each case runs in a fresh interpreter, so a crash shows as an exit code instead of taking the
test run down with it.
"""

import os
import shutil
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ornavex

PRELUDE = """
import json, os, signal, sys, threading, time
import numpy as np
import ornavex

def trained(n_rounds=2, path=None, **settings):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 3))
    model = ornavex.OrnavexModel(**settings)
    model.fit(x, x[:, 0] + 0.1 * rng.normal(size=60), n_rounds)
    if path:
        model.save_model(path)
    return model, x

def interrupted_passes(task, **settings):
    # The three rounds end at once and the after-round passes run for many seconds: Ctrl-C
    # comes while they run, and the model must stay as it was.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(50000, 4))
    y = {"multiclass": rng.integers(0, 3, 50000).astype(float), "binary": (x[:, 0] + rng.normal(size=50000) > 0) * 1.0,
         "regression": x[:, 0] + rng.normal(size=50000)}[task]
    model = ornavex.OrnavexModel(task=task, seed=1, **settings)
    model.fit(x[:60], y[:60], 1)
    trees, before = model.n_trees(), model.predict(x[:100]).tobytes()
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        model.fit(x, y, 3)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", model.n_trees() == trees, model.predict(x[:100]).tobytes() == before)

def ctrl_c_across_fits(task, n_rows, n_rounds, trials, **settings):
    # Ctrl-C at moments spread from early in a short fit to past its end. The signal comes from a
    # thread that needs the interpreter lock, so it cannot land between fit's last look at it and
    # its return; whenever fit raises KeyboardInterrupt, the model must be the one it had.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n_rows, 6))
    signal_ = x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.normal(size=n_rows)
    y = {"regression": signal_, "binary": (signal_ > 0) * 1.0,
         "multiclass": np.searchsorted(np.quantile(signal_, [0.3, 0.6]), signal_) * 1.0}[task]
    def small():
        model = ornavex.OrnavexModel(task=task, seed=1, **settings)
        model.fit(x[:60], y[:60], 1)
        return model, model.predict(x[:50]).tobytes()
    took = []
    for _ in range(3):
        start = time.perf_counter()
        small()[0].fit(x, y, n_rounds)
        took.append(time.perf_counter() - start)
    interrupted = replaced = 0
    for i in range(trials):
        model, before = small()
        timer = threading.Timer(min(took) * (0.2 + i / trials), os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            model.fit(x, y, n_rounds)
        except KeyboardInterrupt:
            interrupted += 1
            replaced += model.predict(x[:50]).tobytes() != before
        try:
            timer.join()
            time.sleep(0.01)
        except KeyboardInterrupt:
            pass
    print("interrupted", interrupted > 0, "replaced", replaced)

def edited_file(path, edit):
    data = json.load(open(path))
    edit(data["model"])
    json.dump(data, open(path, "w"))
    return path
"""

OUT_OF_MEMORY = (
    "MemoryError: not enough memory for this call: its arguments (rows, columns, checkpoints or list lengths) need "
    "more than this machine can give; pass fewer rows or shorter lists"
)
DAMAGED = "RuntimeError: 'm.json' is not a model file save_model wrote, or it is damaged: "

# name -> (script, exit code, last line of the output: an exception line or what the script printed)
CASES = {
    "daemon thread predicting at exit": (
        """
        model, x = trained(20)
        def loop():
            while True:
                model.predict(x)
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
        """,
        0,
        "exiting",
    ),
    "daemon thread fitting at exit": (
        """
        x = np.random.default_rng(0).normal(size=(200, 4))
        def loop():
            while True:
                ornavex.OrnavexModel().fit(x, x[:, 0], 2)
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
        """,
        0,
        "exiting",
    ),
    "array retyped while converting a later argument": (
        """
        x = np.zeros((3, 2))
        class Bins:
            def __index__(self):
                x.dtype = np.int8
                return 16
        ornavex.pcf_hash_keys(x, [0, 1], Bins())
        """,
        1,
        "TypeError: argument 'x': expected a 2-D float64 numpy array, got a 2-D int8 array; convert it with "
        "np.asarray(x, dtype=np.float64)",
    ),
    "key arrays retyped while converting n_classes": (
        """
        keys = [np.zeros(1000, dtype=np.int64) for _ in range(3)]
        class Classes:
            def __index__(self):
                for k in keys:
                    k.dtype = np.int8
                return 2
        ornavex.pcf_posterior_apply(keys[0], keys[1], keys[2], Classes(), 1.0, [0.5, 0.5])
        """,
        1,
        "TypeError: argument 'keys_fit': expected a 1-D int64 numpy array, got a 1-D int8 array; convert it with "
        "np.asarray(keys_fit, dtype=np.int64)",
    ),
    "list whose len() lies": (
        """
        class Claims:
            def __init__(self, items):
                self.items = items
            def __len__(self):
                return sys.maxsize
            def __getitem__(self, i):
                return self.items[i]
        model, x = trained()
        # The checkpoint result is sized from the reported length before any item is read.
        try:
            model.predict_checkpoints(x, Claims([1, 2]))
        except MemoryError as e:
            print(type(e).__name__, ornavex.OrnavexDataset(x, x[:, 0], cat_features=Claims([False] * 3)).n_rows)
        """,
        0,
        "MemoryError 60",
    ),
    "dataset y longer than the rows": (
        "ornavex.OrnavexDataset(np.zeros((3, 2)), np.broadcast_to(0.0, (2**40,)))",
        1,
        "ValueError: y length (1099511627776) must equal X rows (3)",
    ),
    "fit y longer than the rows": (
        "ornavex.OrnavexModel().fit(np.zeros((3, 2)), np.broadcast_to(0.0, (2**40,)), 1)",
        1,
        "ValueError: y length (1099511627776) must equal X rows (3)",
    ),
    "fit eval_y longer than the evaluation rows": (
        """
        ornavex.OrnavexModel().fit(np.zeros((3, 2)), np.zeros(3), 1, eval_x=np.zeros((3, 2)),
                                   eval_y=np.broadcast_to(0.0, (2**40,)))
        """,
        1,
        "ValueError: eval_y length (1099511627776) must equal eval_x rows (3)",
    ),
    "matrix larger than memory": (
        "ornavex.OrnavexModel().fit(np.broadcast_to(0.0, (2**24, 2**35)), np.zeros(2**24), 1)",
        1,
        OUT_OF_MEMORY,
    ),
    "fit needing more memory than the process may take": (
        """
        import resource
        os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])  # one thread: no stacks of other workers
        x = np.random.default_rng(0).normal(size=(200000, 5))
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + 300 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
        ornavex.OrnavexModel(n_trees_per_round=1024, max_depth=2, subsample_rate=0.9).fit(x, x[:, 0], 1)
        """,
        1,
        "MemoryError: not enough memory to train 1024 trees per round for n_rounds = 1 on 200000 rows x 5 columns: "
        "use fewer rows, columns, rounds or trees per round (n_trees_per_round), or a smaller max_depth or num_bins",
    ),
    "dataset wider than memory": (
        "ornavex.OrnavexDataset(np.zeros((0, 2**40)), np.zeros(0))",
        1,
        OUT_OF_MEMORY,
    ),
    "model file claiming 10**15 classes": (
        """
        trained(path="m.json")
        def claim(m):
            m["task"] = "multiclass"
            m["n_classes"] = 10**15
        ornavex.OrnavexModel.load_model(edited_file("m.json", claim)).predict(np.zeros((100, 3)))
        """,
        1,
        DAMAGED + "multiclass model with 2 trees claims 1000000000000000 classes",
    ),
    "NaN label": (
        """
        x = np.zeros((5, 2)); y = np.zeros(5); y[3] = np.nan
        ornavex.OrnavexModel().fit(x, y, 2)
        """,
        1,
        "ValueError: y holds a non-finite value at row 3",
    ),
    "infinite evaluation label": (
        """
        x = np.zeros((5, 2)); y = np.zeros(5); eval_y = y.copy(); eval_y[1] = -np.inf
        ornavex.OrnavexModel(early_stopping_rounds=2).fit(x, y, 2, eval_x=x, eval_y=eval_y)
        """,
        1,
        "ValueError: eval_y holds a non-finite value at row 1",
    ),
    "infinite dataset label": (
        """
        y = np.zeros(3); y[2] = np.inf
        ornavex.OrnavexDataset(np.zeros((3, 2)), y)
        """,
        1,
        "ValueError: y holds a non-finite value at row 2",
    ),
    "Ctrl-C during fit": (
        """
        model, _ = trained()
        before = model.predict(np.zeros((1, 3)))
        rng = np.random.default_rng(1)
        x = rng.normal(size=(100000, 8))
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            model.fit(x, x[:, 0], 100000)
        except KeyboardInterrupt:
            print("interrupted", model.n_trees(), model.predict(np.zeros((1, 3))) == before)
        """,
        0,
        "interrupted 2 [ True]",
    ),
    "Ctrl-C during a multiclass fit": (
        """
        rng = np.random.default_rng(1)
        x = rng.normal(size=(50000, 8))
        model = ornavex.OrnavexModel(task="multiclass")
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            model.fit(x, np.floor(np.abs(x[:, 0])).clip(0, 3), 100000)
        except KeyboardInterrupt:
            print("interrupted", model.n_trees())
        """,
        0,
        "interrupted 0",
    ),
    # The virtual-feature search reports its end on stderr; Ctrl-C half a second into a search of
    # some seconds stops the fit before that end.
    "Ctrl-C during the virtual-feature search": (
        """
        rng = np.random.default_rng(0)
        x = rng.normal(size=(200000, 12))
        y = x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + rng.normal(size=200000)
        os.environ["ORNAVEX_LTSO_DEBUG"] = "1"
        os.dup2(os.open("search.log", os.O_WRONLY | os.O_CREAT), 2)
        model = ornavex.OrnavexModel(jit_ltso_enabled=True)
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            model.fit(x, y, 1)
        except KeyboardInterrupt:
            print("interrupted", model.n_trees(), "[LTSO:summary]" in open("search.log").read())
        """,
        0,
        "interrupted 0 False",
    ),
    "Ctrl-C during leaf splits": (
        'interrupted_passes("regression", n_leaf_splits=64, learning_rate=0.01)', 0, "interrupted True True"),
    "Ctrl-C during multiclass leaf splits": (
        'interrupted_passes("multiclass", n_leaf_splits=64, learning_rate=0.01)', 0, "interrupted True True"),
    "Ctrl-C during refinement": (
        'interrupted_passes("binary", n_refine=1000, learning_rate=0.001)', 0, "interrupted True True"),
    "Ctrl-C during multiclass refinement": (
        'interrupted_passes("multiclass", n_refine=1000, learning_rate=0.01)', 0, "interrupted True True"),
    "Ctrl-C at the end of a fit": ('ctrl_c_across_fits("regression", 3000, 40, 40)', 0, "interrupted True replaced 0"),
    "Ctrl-C at the end of a multiclass refinement": (
        'ctrl_c_across_fits("multiclass", 2000, 20, 20, n_refine=1)', 0, "interrupted True replaced 0"),
    "NaN leaf correction": (
        """
        model, _ = trained(max_depth=1)
        model.add_leaf_corrections([0], [1], [float("nan")])
        """,
        1,
        "ValueError: leaf corrections must be finite and keep the leaf values finite",
    ),
    "model file with too few tree weights": (
        """
        trained(path="m.json")
        def cut(m):
            m["dart_tree_weights"] = [1.0]
        ornavex.OrnavexModel.load_model(edited_file("m.json", cut)).predict(np.zeros((1, 3)))
        """,
        1,
        DAMAGED + "`dart_tree_weights` has 1 entries for 2 trees",
    ),
    "model file with a NaN tree weight": (
        """
        trained(path="m.json")
        def nan(m):
            m["dart_tree_weights"] = [1.0, None]
        ornavex.OrnavexModel.load_model(edited_file("m.json", nan)).predict(np.zeros((1, 3)))
        """,
        1,
        DAMAGED + "`dart_tree_weights` entry 1 is NaN",
    ),
    "model file with more bin edges than codes": (
        """
        trained(path="m.json")
        def edges(m):
            m["binned"]["bin_edges"][0] = [i / 1000.0 for i in range(70000)]
        ornavex.OrnavexModel.load_model(edited_file("m.json", edges)).leaf_indices(np.zeros((1, 3)))
        """,
        1,
        DAMAGED + "binned data: feature 0 has 70000 bin edges, more than 65535",
    ),
}


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


@pytest.mark.parametrize("name", list(CASES))
def test_hostile_call_in_a_fresh_interpreter(name, tmp_path):
    script, exit_code, last = CASES[name]
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    output = done.stdout if exit_code == 0 else done.stderr
    assert (done.returncode, last_line(output)) == (exit_code, last), done.stderr


class TestUnknownTask:
    @pytest.mark.parametrize("task", ["Binary", "classification", "", "regression "])
    def test_fit_refuses_it_and_keeps_the_text(self, task):
        model = ornavex.OrnavexModel(task=task)
        x = np.zeros((4, 2))
        with pytest.raises(ValueError) as exc_info:
            model.fit(x, np.zeros(4), 1)
        assert str(exc_info.value) == (
            f"unknown task {task!r}: expected one of 'regression', 'binary', 'multiclass', "
            "'poisson', 'rank'"
        )
        with pytest.raises(ValueError):
            model.fit_binned(ornavex.OrnavexDataset(x, np.zeros(4)), 1)
        assert model.task_name() == task
        assert model.n_trees() == 0

    def test_the_earlier_checks_come_first(self):
        model = ornavex.OrnavexModel(task="Binary")
        with pytest.raises(ValueError, match="sample_weight length"):
            model.fit(np.zeros((4, 2)), np.zeros(4), 1, sample_weight=np.ones(3))


class TestLeafCorrections:
    MESSAGE = "leaf corrections must be finite and keep the leaf values finite"

    @staticmethod
    def stump():
        rng = np.random.default_rng(0)
        x = rng.normal(size=(60, 3))
        model = ornavex.OrnavexModel(max_depth=1, learning_rate=0.5)
        model.fit(x, x[:, 0], 1)
        return model, x

    @staticmethod
    def trained(task):
        rng = np.random.default_rng(1)
        x = rng.normal(size=(80, 3))
        y = {"regression": x[:, 0], "binary": x[:, 0] > 0, "poisson": np.exp(x[:, 0]).round(),
             "multiclass": np.digitize(x[:, 0], [-0.5, 0.5])}[task]
        model = ornavex.OrnavexModel(task=task, max_depth=2)
        model.fit(x, y.astype(float), 3)
        return model, x

    # The second triple fails; the first, a good one, names the leaf row 0 reaches in tree 0.
    FAILING_SECOND = [
        ("node out of range", lambda leaf, n_trees: ([0, 0], [leaf, 10**6], [1.0, 1.0]),
         "node_idx 1000000 out of range for tree 0"),
        ("tree out of range", lambda leaf, n_trees: ([0, n_trees], [leaf, 0], [1.0, 1.0]),
         "tree_idx {n_trees} out of range ({n_trees} trees)"),
        ("inner node", lambda leaf, n_trees: ([0, 0], [leaf, 0], [1.0, 1.0]), "node 0 of tree 0 is not a leaf"),
        ("NaN delta", lambda leaf, n_trees: ([0, 0], [leaf, leaf], [1.0, float("nan")]), MESSAGE),
        ("sum overflows", lambda leaf, n_trees: ([0, 0], [leaf, leaf], [1e308, 1e308]), MESSAGE),
    ]

    @pytest.mark.parametrize("task", ["regression", "binary", "poisson", "multiclass"])
    def test_a_failing_triple_after_a_good_one_changes_nothing(self, task, tmp_path):
        model, x = self.trained(task)
        n_trees = model.n_trees()
        leaf = model.leaf_indices(x[:1])[0]
        before = model.predict(x)
        model.save_model(str(tmp_path / "before.json"))
        for name, triples, message in self.FAILING_SECOND:
            with pytest.raises(ValueError) as exc_info:
                model.add_leaf_corrections(*triples(leaf, n_trees))
            assert str(exc_info.value) == message.format(n_trees=n_trees), name
            np.testing.assert_array_equal(model.predict(x), before, err_msg=name)
        model.save_model(str(tmp_path / "after.json"))
        assert (tmp_path / "after.json").read_bytes() == (tmp_path / "before.json").read_bytes()

    def test_a_finite_delta_that_overflows_the_leaf_is_refused(self):
        model, x = self.stump()
        with pytest.raises(ValueError) as exc_info:
            model.add_leaf_corrections([0, 0], [1, 1], [1e308, 1e308])
        assert str(exc_info.value) == self.MESSAGE
        assert np.isfinite(model.predict(x)).all()


@pytest.fixture
def trained_model():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 3))
    model = ornavex.OrnavexModel()
    model.fit(x, x[:, 0], 2)
    return model


class TestSavingOverSpecialFiles:
    def test_a_device_node_stays_a_device(self, tmp_path, trained_model):
        device = tmp_path / "null"
        try:
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except (PermissionError, OSError):
            pytest.skip("cannot create a device node here")
        trained_model.save_model(str(device))
        assert stat.S_ISCHR(os.stat(device).st_mode)

    def test_a_writable_file_in_a_directory_without_new_files_is_written_in_place(self, tmp_path, trained_model):
        target = tmp_path / "locked" / "model.json"
        target.parent.mkdir()
        target.write_text("old")
        if os.geteuid() == 0:
            chattr = shutil.which("chattr")
            if not chattr or subprocess.run([chattr, "+i", str(target.parent)]).returncode != 0:
                pytest.skip("cannot make a directory refuse new files here")
            undo = [chattr, "-i", str(target.parent)]
        else:
            target.parent.chmod(0o555)
            undo = None
        try:
            trained_model.save_model(str(target))
            assert ornavex.OrnavexModel.load_model(str(target)).n_trees() == 2
            assert os.listdir(target.parent) == ["model.json"]
        finally:
            if undo:
                subprocess.run(undo, check=True)
            else:
                target.parent.chmod(0o755)


def test_a_negative_gain_prior_does_not_stop_growth():
    """A feature without any split (gain -inf) must not win through a negative weight."""
    rng = np.random.default_rng(2)
    x = np.column_stack([np.zeros(200), rng.normal(size=200)])
    model = ornavex.OrnavexModel(feature_gain_prior=[-1.0, 1.0], max_depth=2)
    model.fit(x, x[:, 1], 3)
    assert model.feature_split_counts()[1] > 0
