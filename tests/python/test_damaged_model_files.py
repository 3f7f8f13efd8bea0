"""Model files whose fields disagree with each other are refused at load with a message naming the
tree, node and field; every genuine file, of every kind of fit, still loads and predicts as its
writer did."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

from ornavex import OrnavexDataset, OrnavexModel

LEAF = NO_FEATURE = 2**32 - 1
SCORE_SPLIT = 2**32 - 2

RNG = np.random.default_rng(57)
N = 900
X = RNG.normal(size=(N, 5))
X[:, 1] = RNG.integers(0, 12, N)
X[:, 3] = RNG.integers(0, 30, N)
X[RNG.random(N) < 0.1, 2] = np.nan
SIGNAL = X[:, 0] + np.sin(X[:, 1]) + 0.5 * np.nan_to_num(X[:, 2]) + 0.3 * (X[:, 3] % 5)
LABELS = {
    "regression": SIGNAL + 0.3 * RNG.normal(size=N),
    "binary": (SIGNAL + RNG.normal(size=N) > 0.5) * 1.0,
    "multiclass": np.digitize(SIGNAL + 0.5 * RNG.normal(size=N), [-0.5, 0.5, 1.5]) * 1.0,
}
CATS = [False, True, False, True, False]
HALF = N // 2

# Small fits of every kind whose file layout differs: (task, settings, rounds, how it is fitted).
GENUINE = {
    "categorical": ("regression", {"cat_features": CATS, "max_depth": 3}, 6, "fit"),
    "lookups": ("regression", {"cat_features": CATS, "cat_lookup_smooth": 1.0, "max_depth": 3}, 6, "fit"),
    "oblique": ("regression", {"sparse_oblique_splits": True, "max_depth": 3}, 6, "fit"),
    "intervals": ("regression", {"interval_splits": True, "max_depth": 3}, 6, "fit"),
    "pairs": ("binary", {"cat_features": CATS, "jit_catpair_enabled": True, "jit_catpair_min_node_rows": 16,
                         "max_depth": 3}, 6, "fit"),
    "score-splits": ("regression", {"self_score_splits": True, "max_depth": 3}, 6, "fit"),
    "fold-evidence": ("regression", {"cat_features": CATS, "cat_fold_evidence": True, "max_depth": 3}, 6, "fit"),
    # categorical columns whose raw codes fold evidence demoted: flagged categorical, no lookup codes
    "demoted": ("regression", {"cat_features": CATS, "cat_fold_evidence": True, "cfe_demote_min_card": 8,
                               "max_depth": 3}, 6, "fit"),
    # a product column, then a pair-code column, after the caller's
    "interactions": ("binary", {"cat_features": CATS, "auto_interactions": True, "auto_cat_interactions": True,
                                "max_depth": 3}, 6, "fit"),
    "vertical-prior": ("regression", {"vertical_init": True, "max_depth": 2}, 4, "fit"),
    "linear-leaves": ("regression", {"leaf_linear": True, "n_refine": 1, "n_leaf_splits": 1}, 4, "fit"),
    "dart": ("binary", {"dart_rate": 0.3, "max_depth": 3}, 6, "fit"),
    "category-offsets": ("binary", {"cat_features": CATS, "cat_offset_smooth": 5.0, "cat_offset_passes": 2,
                                    "max_depth": 3}, 5, "fit"),
    "soft": ("regression", {"soft_leaf_bandwidth": 0.5, "max_depth": 3}, 4, "fit"),
    "binned": ("binary", {"max_depth": 3}, 5, "fit_binned"),
    # the columns' kinds come from the dataset alone
    "binned-categorical": ("binary", {"max_depth": 3, "cat_lookup_smooth": 1.0}, 5, "fit_binned_cats"),
    "multiclass": ("multiclass", {"max_depth": 2}, 4, "fit"),
    "multiclass-per-round": ("multiclass", {"max_depth": 2, "n_trees_per_round": 2}, 3, "fit"),
    "multiclass-four-per-round": ("multiclass", {"max_depth": 2, "n_trees_per_round": 4}, 2, "fit"),
    "multiclass-early-stopped": ("multiclass", {"max_depth": 4, "early_stopping_rounds": 2, "learning_rate": 0.9},
                                 40, "eval"),
    "multiclass-vector-leaves": ("multiclass", {"max_depth": 2, "multi_output_tree": True}, 4, "fit"),
    "multiclass-pair-sequence": ("multiclass", {"max_depth": 2, "multiclass_pair_sequence": True}, 4, "fit"),
    "multiclass-ordered": ("multiclass", {"max_depth": 2, "multi_output_tree": True, "ordered_boost": True}, 3, "fit"),
    "multiclass-refined": ("multiclass", {"max_depth": 2, "n_refine": 1, "n_leaf_splits": 1}, 3, "fit"),
    "multiclass-lookups": ("multiclass", {"cat_features": CATS, "cat_lookup_smooth": 1.0, "max_depth": 2}, 3, "fit"),
}


def fitted(kind):
    task, settings, rounds, how = GENUINE[kind]
    model = OrnavexModel(task=task, seed=1, **settings)
    y = LABELS[task]
    if how == "fit_binned":
        model.fit_binned(OrnavexDataset(X, y), rounds)
    elif how == "fit_binned_cats":
        model.fit_binned(OrnavexDataset(X, y, cat_features=CATS), rounds)
    elif how == "eval":
        model.fit(X[:HALF], y[:HALF], rounds, eval_x=X[HALF:], eval_y=y[HALF:])
    else:
        model.fit(X, y, rounds)
    return model


@pytest.fixture(scope="module")
def genuine(tmp_path_factory):
    """Each kind's model and the text of its file, fitted once."""
    out = {}
    directory = tmp_path_factory.mktemp("genuine")
    for kind in GENUINE:
        model = fitted(kind)
        path = directory / f"{kind}.json"
        model.save_model(str(path))
        out[kind] = (model, path.read_text())
    return out


def load_text(tmp_path, text, name="m.json"):
    path = tmp_path / name
    path.write_text(text)
    return OrnavexModel.load_model(str(path))


# --- every genuine file loads and predicts as its writer did -----------------------------------

@pytest.mark.parametrize("kind", list(GENUINE))
def test_a_genuine_file_loads_predicts_and_saves_as_written(tmp_path, genuine, kind):
    model, text = genuine[kind]
    loaded = load_text(tmp_path, text)
    assert loaded.predict(X).tobytes() == model.predict(X).tobytes()
    loaded.save_model(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_text() == text


def test_the_genuine_kinds_hold_the_parts_the_damage_table_edits(genuine):
    multiclass = json.loads(genuine["multiclass-per-round"][1])["model"]
    assert multiclass["multiclass_trees_per_class"] == 2 and len(multiclass["trees"]) == 24
    stopped = json.loads(genuine["multiclass-early-stopped"][1])["model"]
    assert 0 < len(stopped["trees"]) < 4 * 40  # four classes
    four = json.loads(genuine["multiclass-four-per-round"][1])["model"]
    assert four["multiclass_trees_per_class"] == 4 and len(four["trees"]) == 32
    for kind, find in [("oblique", oblique_node), ("pairs", pair_node), ("intervals", interval_node),
                       ("lookups", lookup_leaf), ("categorical", threshold_node), ("vertical-prior", prior_edges),
                       ("score-splits", score_node), ("linear-leaves", ramp_slope)]:
        assert find(json.loads(genuine[kind][1])["model"]) is not None, kind
    demoted = json.loads(genuine["demoted"][1])["model"]["binned"]
    assert demoted["is_categorical"][1] and not demoted["cll_is_categorical"][1]
    interactions = json.loads(genuine["interactions"][1])["model"]
    assert interactions["numeric_interaction_pairs"] and interactions["categorical_interaction_pairs"]
    assert interactions["binned"]["is_categorical"][-1]
    assert json.loads(genuine["fold-evidence"][1])["model"]["cfe_tuples"]
    assert any(json.loads(genuine["category-offsets"][1])["model"]["cat_offset_maps"])


def test_a_resaved_older_file_keeps_the_values_its_absent_settings_read_as(tmp_path, genuine):
    # Fields older files lack read as 0, some outside what the constructor stores; saving such a
    # model writes them out, and that file is genuine too.
    model, text = genuine["categorical"]
    data = json.loads(text)
    for name in ["vertical_init_cycles", "cfe_smooth", "cfe_demote_min_card", "main_effect_depth",
                 "residual_focus_max_scale"]:
        del data["model"][name]
    older = load_text(tmp_path, json.dumps(data), "older.json")
    older.save_model(str(tmp_path / "resaved.json"))
    resaved = OrnavexModel.load_model(str(tmp_path / "resaved.json"))
    assert resaved.predict(X).tobytes() == model.predict(X).tobytes()
    assert json.loads((tmp_path / "resaved.json").read_text())["model"]["cfe_smooth"] == 0.0


def test_a_bandwidth_the_editing_method_set_loads(tmp_path):
    model = fitted("categorical")
    model.set_soft_predict_bandwidth(8.0)  # above the constructor's 5, within the method's 10
    model.save_model(str(tmp_path / "m.json"))
    loaded = OrnavexModel.load_model(str(tmp_path / "m.json"))
    assert loaded.predict(X).tobytes() == model.predict(X).tobytes()


# --- damage: where it is done --------------------------------------------------------------

def internal_nodes(m):
    for t, tree in enumerate(m["trees"]):
        for node, feature in enumerate(tree["split_features"]):
            if feature != LEAF:
                yield t, node, tree, feature


def first(nodes):
    return next(iter(nodes), None)


def is_pair(tree, node):
    return node < len(tree["cat_pair_feat2"]) and tree["cat_pair_feat2"][node] != NO_FEATURE


def plain_nodes(m):
    """The splits that route by the code of their feature alone."""
    return ((t, node, tree, f) for t, node, tree, f in internal_nodes(m)
            if f != SCORE_SPLIT and not tree["is_oblique_split"][node] and not is_pair(tree, node))


def threshold_node(m):
    return first((t, node) for t, node, tree, _ in plain_nodes(m) if not tree["is_cat_split"][node])


def mask_node(m, categorical):
    is_cat = m["binned"]["is_categorical"]
    return first((t, node) for t, node, tree, f in plain_nodes(m)
                 if tree["is_cat_split"][node] and bool(is_cat[f]) == categorical)


def oblique_node(m):
    return first((t, node) for t, node, tree, _ in internal_nodes(m) if tree["is_oblique_split"][node])


def pair_node(m):
    return first((t, node) for t, node, tree, _ in internal_nodes(m) if is_pair(tree, node))


def interval_node(m):
    return mask_node(m, categorical=False)


def lookup_leaf(m, numeric=False):
    for t, tree in enumerate(m["trees"]):
        for node, lookup in enumerate(tree["cat_lookups"]):
            if lookup is not None and tree["split_features"][node] == LEAF and lookup["is_numeric"] == numeric:
                return t, node
    return None


def prior_edges(m):
    return m["vertical_prior"]["edges"][0][:2] or None


def score_node(m):
    return first((t, node) for t, node, tree, f in internal_nodes(m) if f == SCORE_SPLIT)


def ramp_slope(m):
    return first((t, i) for t, tree in enumerate(m["trees"]) for i, _ in enumerate(tree["ramp_slopes"]))


def two_level_node(m):
    """A split whose left child splits too."""
    return first((t, node) for t, node, tree, _ in internal_nodes(m)
                 if tree["split_features"][tree["left_children"][node]] != LEAF)


# --- damage: the edits, each returning the message its file must be refused with --------------

def drop_last_tree(m):
    trees = len(m["trees"])
    per_round = m["n_classes"] * m["multiclass_trees_per_class"]
    m["trees"].pop()
    m["dart_tree_weights"].pop()
    return (f"multiclass model: `trees` has {trees - 1} entries, not whole rounds of {per_round} "
            f"({m['n_classes']} classes of {m['multiclass_trees_per_class']} trees)")


def drop_first_tree(m):
    m["trees"].pop(0)
    m["dart_tree_weights"].pop(0)
    return f"multiclass model: `trees` has {len(m['trees'])} entries, not whole rounds of "


EDGE_LISTS = {"binned": ("binned data: `bin_edges`", lambda m: m["binned"]["bin_edges"]),
              "prior": ("vertical prior: `edges`", lambda m: m["vertical_prior"]["edges"])}


def unsorted_edges(owner, feature, entry, value=None):
    """Edges `entry` - 1 and `entry` of a feature swapped, or `entry` set to `value` (None: NaN)."""
    def edit(m):
        name, lists = EDGE_LISTS[owner]
        edges = lists(m)[feature]
        if value == "swap":
            edges[entry - 1], edges[entry] = edges[entry], edges[entry - 1]
        else:
            edges[entry] = value
        return f"{name} of feature {feature} are out of order at entry {entry}"
    edit.__name__ = f"{owner}_edges_{feature}_{'unsorted' if value == 'swap' else 'nan'}"
    return edit


def split_bin_beyond(m):
    t, node = threshold_node(m)
    tree = m["trees"][t]
    f = tree["split_features"][node]
    bins = len(m["binned"]["bin_edges"][f])
    tree["split_bins"][node] = bins
    return f"tree {t}: `split_bins` of node {node} is {bins}, beyond the {bins} bins of feature {f}"


def numeric_mask(m):
    t, node = threshold_node(m)
    tree = m["trees"][t]
    tree["is_cat_split"][node] = True
    return (f"tree {t}: `is_cat_split` marks node {node} as a mask split on the numeric feature "
            f"{tree['split_features'][node]}, whose `cat_left_masks` entry is no run of its bins")


def split_interval(m):
    t, node = interval_node(m)
    mask = m["trees"][t]["cat_left_masks"][node]
    low = (mask[0] & -mask[0]).bit_length() - 1
    mask[0] |= 1 << (low + 3)
    mask[0] &= ~(1 << (low + 1))
    return f"tree {t}: `is_cat_split` marks node {node} as a mask split on the numeric feature "


def interval_beyond_bins(m):
    t, node = interval_node(m)
    tree = m["trees"][t]
    bins = len(m["binned"]["bin_edges"][tree["split_features"][node]])
    tree["cat_left_masks"][node] = [0] * (bins // 64) + [1 << (bins % 64)]
    return f"tree {t}: `is_cat_split` marks node {node} as a mask split on the numeric feature "


def oblique_without_features(m):
    t, node = threshold_node(m)
    m["trees"][t]["is_oblique_split"][node] = True
    return (f"tree {t}: `is_oblique_split` marks node {node} as an oblique split, but its first `oblique_features` "
            "entry is empty")


def erase_oblique_features(m):
    t, node = oblique_node(m)
    m["trees"][t]["oblique_features"][2 * node] = NO_FEATURE
    m["trees"][t]["oblique_features"][2 * node + 1] = NO_FEATURE
    return (f"tree {t}: `is_oblique_split` marks node {node} as an oblique split, but its first `oblique_features` "
            "entry is empty")


def pair_without_tables(m):
    t, node = mask_node(m, categorical=True)
    tree = m["trees"][t]
    tree["cat_pair_feat2"][node] = 3 if tree["split_features"][node] != 3 else 1
    return (f"tree {t}: `cat_pair_feat2` marks node {node} as a categorical-pair split, but its "
            "`cat_pair_bucket_map_a` is empty")


def erase_pair_table(m):
    t, node = pair_node(m)
    m["trees"][t]["cat_pair_bucket_map_b"][node] = []
    return (f"tree {t}: `cat_pair_feat2` marks node {node} as a categorical-pair split, but its "
            "`cat_pair_bucket_map_b` is empty")


def lookup_on_numeric_column(m):
    t, node = lookup_leaf(m)
    m["trees"][t]["cat_lookups"][node]["feature"] = 0
    return f"tree {t}: `cat_lookups` of node {node} is keyed by category on feature 0, which has no lookup codes"


def empty_lookup(m):
    t, node = lookup_leaf(m)
    m["trees"][t]["cat_lookups"][node]["bin_values"] = []
    return f"tree {t}: `cat_lookups` of node {node} holds an empty table"


def unknown_task(text):
    def edit(m):
        m["task"] = text
        return (f"`task` is \"{text}\", which names no task (\"regression\", \"binary\", \"poisson\", \"rank\" or "
                "\"multiclass\")")
    edit.__name__ = "unknown_task"
    return edit


def share_a_child(m):
    t, node = two_level_node(m)
    tree = m["trees"][t]
    tree["right_children"][node] = tree["left_children"][node]
    return f"tree {t}: node {tree['left_children'][node]} is both children of node {node}"


def reach_a_node_twice(m):
    t, node = two_level_node(m)
    tree = m["trees"][t]
    child = tree["left_children"][node]
    grandchild = tree["left_children"][child]
    tree["right_children"][node] = grandchild
    return f"tree {t}: node {grandchild} is a child of node {node} and of node {child}"


def setting(name, value, stored):
    def edit(m):
        m[name] = value
        shown = "NaN" if value is None else value
        return f"`{name}` is {shown}, outside what the constructor stores (it stores {stored} for this value)"
    edit.__name__ = name
    return edit


def shown(value):
    """How a message shows a number the file holds as null or as an infinity literal."""
    return "NaN" if value is None else {math.inf: "inf", -math.inf: "-inf"}.get(value, value)


def node_value(value, where):
    """The value of the first leaf, or of the root of a tree that splits."""
    def edit(m):
        if where == "leaf":
            t, node = next((t, node) for t, tree in enumerate(m["trees"])
                           for node, f in enumerate(tree["split_features"]) if f == LEAF)
        else:
            t, node = first((t, node) for t, node, _, _ in internal_nodes(m))
        m["trees"][t]["values"][node] = value
        return f"tree {t}: `values` of node {node} is {shown(value)}"
    edit.__name__ = f"{where}_value_{shown(value)}"
    return edit


def lookup_cell(value):
    def edit(m):
        t, node = lookup_leaf(m)
        m["trees"][t]["cat_lookups"][node]["bin_values"][1] = value
        return f"tree {t}: `cat_lookups` of node {node} holds {shown(value)} in cell 1 of its `bin_values`"
    edit.__name__ = f"lookup_cell_{shown(value)}"
    return edit


def lookup_default(m):
    t, node = lookup_leaf(m)
    m["trees"][t]["cat_lookups"][node]["default_value"] = -math.inf
    return f"tree {t}: `cat_lookups` of node {node} has the `default_value` -inf"


def slope(value):
    def edit(m):
        t, i = ramp_slope(m)
        m["trees"][t]["ramp_slopes"][i] = value
        return f"tree {t}: `ramp_slopes` entry {i} (of node {i // m['trees'][t]['ramp_k']}) is {shown(value)}"
    edit.__name__ = f"ramp_slope_{shown(value)}"
    return edit


def missing_codes_without_slots(m):
    """Read nowhere, yet written back, a list of any length would pass for one of the codes."""
    t = first(t for t, tree in enumerate(m["trees"]) if not tree["ramp_features"])
    m["trees"][t]["ramp_missing_codes"] = [0.5] * 1_000_000
    return f"tree {t}: `ramp_missing_codes` has 1000000 entries for a tree without ramp slots"


def oblique_weight(m):
    t, node = oblique_node(m)
    m["trees"][t]["oblique_weights"][2 * node + 1] = math.inf
    return f"tree {t}: `oblique_weights` entry {2 * node + 1} of node {node} is inf"


def threshold(find):
    def edit(m):
        t, node = find(m)
        m["trees"][t]["oblique_thresholds"][node] = None
        return f"tree {t}: `oblique_thresholds` of node {node} is NaN"
    edit.__name__ = f"{find.__name__}_threshold"
    return edit


def refused_setting(name, value, takes):
    def edit(m):
        m[name] = value
        return f"`{name}` is {shown(value)}, which fit refuses (it takes {takes})"
    edit.__name__ = f"{name}_{shown(value)}"
    return edit


def class_base_score(m):
    m["class_base_scores"][1] = None
    return "`class_base_scores` entry 1 is NaN"


def tree_scale(m):
    m["multiclass_tree_lr_scale"] = math.inf
    return "`multiclass_tree_lr_scale` is inf"


def prior_effect(m):
    m["vertical_prior"]["effects"][0][1] = None
    return "vertical prior: `effects` of feature 0 holds NaN at entry 1"


def prior_mean(m):
    m["vertical_prior"]["mean"] = math.inf
    return "vertical prior: `mean` is inf"


def category_offset(m):
    f, offsets = next((f, o) for f, o in enumerate(m["cat_offset_maps"]) if o)
    key = next(iter(offsets))
    offsets[key] = -math.inf
    return f"`cat_offset_maps` entry {f} maps the key {key} to -inf"


def relabelled(task):
    def edit(m):
        m["task"] = task
        return (f"`task` is \"{task}\", but the file holds the class layout of a \"multiclass\" model "
                f"(`n_classes` {m['n_classes']}, {len(m['class_base_scores'])} `class_base_scores`, "
                f"`multiclass_trees_per_class` {m['multiclass_trees_per_class']})")
    edit.__name__ = f"relabelled_{task}"
    return edit


def no_trees_per_class(m):
    m["multiclass_trees_per_class"] = 0
    return "`multiclass_trees_per_class` is 0 (training stores at least 1)"


def lookup_second_feature_numeric(m):
    t, node = lookup_leaf(m)
    m["trees"][t]["cat_lookups"][node]["feature2"] = 0
    return (f"tree {t}: `cat_lookups` of node {node} is keyed by category on feature 0 (its `feature2`), which has "
            "no lookup codes")


def pair_feature_numeric(name):
    def edit(m):
        t, node = pair_node(m)
        m["trees"][t][name][node] = 0
        return f"tree {t}: `{name}` of the categorical-pair split at node {node} names feature 0, which is numeric"
    edit.__name__ = f"pair_{name}_numeric"
    return edit


def tuple_on_numeric_column(m):
    m["cfe_tuples"][0] = [0]
    return "`cfe_tuples` entry 0 names column 0, which `cat_features` does not mark categorical"


def cleared_oblique_flag(m):
    t, node = oblique_node(m)
    m["trees"][t]["is_oblique_split"][node] = False
    return (f"tree {t}: `is_oblique_split` marks node {node} as no oblique split, but its `oblique_features` "
            "entries are set")


def cleared_mask_flag(m):
    t, node = mask_node(m, categorical=True)
    m["trees"][t]["is_cat_split"][node] = False
    return f"tree {t}: `is_cat_split` marks node {node} as no mask split, but its `cat_left_masks` entry is set"


def cleared_pair_flag(emptied):
    def edit(m):
        t, node = pair_node(m)
        if emptied:
            m["trees"][t]["cat_pair_feat2"] = []
        else:
            m["trees"][t]["cat_pair_feat2"][node] = NO_FEATURE
        return f"tree {t}: `cat_pair_feat2` marks node {node} as no categorical-pair split, but its bucket maps are set"
    edit.__name__ = "emptied_cat_pair_feat2" if emptied else "cleared_pair_flag"
    return edit


def categorical_flag(which):
    def edit(m):
        flags = m["binned"]["is_categorical"]
        f = {"first": 0, "last": len(flags) - 1, "product": len(m["binned"]["cll_n_bins"])}[which]
        flags[f] = True
        return (f"binned data: `is_categorical` marks feature {f} as categorical, but it is a numeric column "
                "(neither `cll_is_categorical` nor `cat_features` marks it, and it is no pair-code column)")
    edit.__name__ = f"categorical_flag_on_{which}_column"
    return edit


def score_split_unasked(m):
    t, node = threshold_node(m)
    m["trees"][t]["split_features"][node] = SCORE_SPLIT
    return (f"tree {t}: `split_features` marks node {node} as a split on the running score, but "
            "`self_score_splits` is off")


DAMAGE = [
    # (a) the tree count against the class layout
    ("multiclass", drop_last_tree),
    ("multiclass-per-round", drop_last_tree),
    ("multiclass-vector-leaves", drop_first_tree),
    ("multiclass-pair-sequence", drop_last_tree),
    ("multiclass-early-stopped", drop_last_tree),
    # (b) edges in order
    ("categorical", unsorted_edges("binned", 0, 3, "swap")),
    ("categorical", unsorted_edges("binned", 1, 1, "swap")),  # the levels of a categorical column
    ("categorical", unsorted_edges("binned", 0, 4)),
    ("vertical-prior", unsorted_edges("prior", 0, 1, "swap")),
    # (c) split bins within the feature's bins
    ("categorical", split_bin_beyond),
    # (d) mask splits on numeric columns only as intervals of their bins
    ("categorical", numeric_mask),
    ("intervals", split_interval),
    ("intervals", interval_beyond_bins),
    # (e) oblique flags with their terms
    ("categorical", oblique_without_features),
    ("oblique", erase_oblique_features),
    # (f) pair flags with their tables
    ("categorical", pair_without_tables),
    ("pairs", erase_pair_table),
    # (g) lookups on categorical columns, with tables
    ("lookups", lookup_on_numeric_column),
    ("lookups", empty_lookup),
    ("multiclass-lookups", empty_lookup),
    # (h) a known task
    ("multiclass", unknown_task("multiclas")),
    ("categorical", unknown_task("")),
    # (i) one parent per node
    ("categorical", share_a_child),
    ("categorical", reach_a_node_twice),
    ("multiclass", share_a_child),
    # (j) settings within what the constructor stores
    ("dart", setting("binary_focus_gamma", 4294967296, 4)),
    ("dart", setting("binary_focus_gamma", 1e308, 4)),
    ("categorical", setting("thermal", None, 0)),
    ("categorical", setting("dart_rate", 0.95, 0.9)),
    ("categorical", setting("cfe_max_pairs", 65, 64)),
    ("categorical", setting("jit_catpair_k_buckets", 9, 8)),
    ("categorical", setting("soft_predict_bandwidth", 10.5, 5)),
    # (k) finite numbers where prediction reads them, within what fit takes
    ("categorical", node_value(None, "leaf")),
    ("categorical", node_value(math.inf, "split")),  # shrunk and blended prediction read it
    ("multiclass", node_value(-math.inf, "leaf")),
    ("lookups", lookup_cell(None)),
    ("lookups", lookup_cell(math.inf)),
    ("lookups", lookup_default),
    ("linear-leaves", slope(None)),
    ("linear-leaves", slope(-math.inf)),
    ("categorical", missing_codes_without_slots),
    ("oblique", oblique_weight),
    ("oblique", threshold(oblique_node)),
    ("score-splits", threshold(score_node)),
    ("categorical", refused_setting("learning_rate", None, "a finite number of at least 0")),
    ("categorical", refused_setting("learning_rate", -0.1, "a finite number of at least 0")),
    ("multiclass", refused_setting("learning_rate", math.inf, "a finite number of at least 0")),
    ("categorical", refused_setting("base_score", None, "a finite number")),
    ("dart", refused_setting("base_score", -math.inf, "a finite number")),
    ("multiclass", class_base_score),
    ("multiclass-vector-leaves", tree_scale),
    ("vertical-prior", prior_effect),
    ("vertical-prior", prior_mean),
    ("category-offsets", category_offset),
    # (l) the class layout against the task
    ("multiclass", relabelled("regression")),
    ("multiclass-per-round", relabelled("binary")),
    ("multiclass-four-per-round", no_trees_per_class),
    ("multiclass-per-round", no_trees_per_class),
    ("categorical", no_trees_per_class),
    # (m) features of the kind the fields that read them take
    ("multiclass-lookups", lookup_second_feature_numeric),
    ("pairs", pair_feature_numeric("split_features")),
    ("pairs", pair_feature_numeric("cat_pair_feat2")),
    ("fold-evidence", tuple_on_numeric_column),
    ("categorical", categorical_flag("first")),
    ("score-splits", categorical_flag("last")),  # the running-score column
    ("interactions", categorical_flag("product")),
    ("categorical", score_split_unasked),
    # (n) a split's kind flag with its terms
    ("oblique", cleared_oblique_flag),
    ("categorical", cleared_mask_flag),
    ("pairs", cleared_pair_flag(emptied=False)),
    ("pairs", cleared_pair_flag(emptied=True)),
]


def file_text(data):
    """The JSON text of `data` with NaN written as null and infinities as the writer's literal."""
    return (json.dumps(data).replace("-Infinity", "-1e999").replace("Infinity", "1e999")
            .replace("NaN", "null"))


@pytest.mark.parametrize("kind, damage", DAMAGE,
                         ids=[f"{kind}-{damage.__name__}" for kind, damage in DAMAGE])
def test_a_file_whose_fields_disagree_is_refused_at_load(tmp_path, genuine, kind, damage):
    data = json.loads(genuine[kind][1])
    message = damage(data["model"])
    path = tmp_path / "damaged.json"
    path.write_text(file_text(data))
    with pytest.raises(RuntimeError) as exc_info:
        OrnavexModel.load_model(str(path))
    assert str(exc_info.value).startswith(
        f"'{path}' is not a model file save_model wrote, or it is damaged: {message}"), str(exc_info.value)


# --- files of another kind: refused from their first bytes ------------------------------------

@pytest.mark.parametrize("source", ["device", "large file"])
def test_a_file_of_another_kind_is_refused_without_being_read_whole(tmp_path, source):
    if source == "device":
        path = "/dev/zero"
    else:
        path = str(tmp_path / "large.bin")
        with open(path, "wb") as f:
            f.truncate(4 << 30)  # sparse: zeros that take no room on disk
    # Bounded address space: a reader that tries to hold the whole file fails on memory.
    script = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from ornavex import OrnavexModel
try:
    OrnavexModel.load_model({path!r})
except Exception as e:
    print(type(e).__name__, e)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60).stdout
    assert out.strip() == (f"RuntimeError '{path}' is not a model file save_model wrote, or it is damaged: "
                           "expected value at line 1 column 1"), out
