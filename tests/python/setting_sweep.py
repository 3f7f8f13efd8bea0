"""Every constructor setting against a product of contexts: the fits and their comparison.

A cell is (setting, probe value, context). Its fit adds the probe to the context (with the
partner settings the probe names, which the fit it is compared with holds as well). A context is
a task and growth policy, alone, with one modifier (a kind of row sampling, extra-trees, several
trees a round, honest or DART trees, leaf models, lookups, soft routing, the after-round passes,
early stopping, fit_binned, data without categorical columns or NaN, a larger data set, ...) or
with a pair of modifiers, or a combination of settings (limits that keep trees at their root,
fewer than two categorical columns, a fit on a model an earlier fit_binned trained, ...). The verdicts:

  silent             bit-identical with and without the setting, no warning "<setting> is
                     switched off by ..." and its row declares it neither inert nor data-dependent
                     there (nor reads it only through settings that are switched off or inert there)
  wrong declaration  its row declares it inert there, yet the fit changed
  false warning      a new "<setting> is switched off by ..." warning, yet the fit changed

A fit is read by every reader a caller has (READERS), on the training rows and on held-out rows
of the same draw: it changed when any reading differs.

tests/python/test_setting_sweep.py runs a fixed share of the cells, bench/setting_sweep_full.py all.
"""

import collections
import hashlib
import importlib.util
import multiprocessing
import os
import pathlib
import re
import warnings

import numpy as np

import model_settings
from ornavex import OrnavexDataset, OrnavexModel

ROOT = pathlib.Path(__file__).resolve().parents[2]
module_spec = importlib.util.spec_from_file_location("settings_doc", ROOT / "scripts/settings_doc.py")
settings_doc = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(settings_doc)

ROUNDS = 20
CLASSES = 3

# rows, evaluation rows, columns, {categorical column: categories}, columns with missing values
Shape = collections.namedtuple("Shape", "rows eval_rows columns categorical nan_columns")
SMALL = Shape(200, 80, 6, {4: 16, 5: 4}, (1,))
# More rows, columns and categorical columns: derived columns, category pairs and triples and
# node-size limits that find nothing on the small data have something to act on.
LARGE = Shape(1000, 300, 10, {6: 16, 7: 4, 8: 40, 9: 6}, (1, 3))

# Context keys that are facts of the fit, not settings.
EVAL, LARGER, NO_NAN, BINNED = "evaluation rows", "larger data", "no NaN", "fit_binned"
INIT, EVAL_INIT, WEIGHTS = "start margins", "evaluation start margins", "sample weights"
# An evaluation set of no rows: a fit must take it as none.
EMPTY_EVAL = "empty evaluation set"
# The fit's model trained before by fit_binned on a dataset of the data's categorical columns.
AFTER_BINNED = "fit after fit_binned"
# A context key naming the only settings probed in it.
PROBED = "probed settings"
FACTS = (EVAL, LARGER, NO_NAN, BINNED, INIT, EVAL_INIT, WEIGHTS, EMPTY_EVAL, AFTER_BINNED)
# The draw of the training rows (the evaluation rows are the next draw); another one shows the
# cells whose verdict the data decides.
DATA_SEED, DEFAULT_DATA_SEED = "data seed", 5


def per_column(first, rest):
    return lambda settings, shape: [first] + [rest] * (shape.columns - 1)


def categorical(settings, shape):
    return [i in shape.categorical for i in range(shape.columns)]


def one_categorical(settings, shape):
    return [i == min(shape.categorical) for i in range(shape.columns)]


def no_categorical(settings, shape):
    return [False] * shape.columns


def monotone_categorical(settings, shape):
    # A direction reads the first categorical column as a numeric one.
    return [int(i == min(shape.categorical)) for i in range(shape.columns)]


def monotone_numeric(settings, shape):
    # A direction on every numeric column leaves none free.
    return [int(i not in shape.categorical) for i in range(shape.columns)]


def view_groups(settings, shape):
    return [(i + 1) // 2 % 3 for i in range(shape.columns)]


def class_weights(settings, shape):
    return [2.0] + [1.0] * ((CLASSES if settings.get("task") == "multiclass" else 2) - 1)


TASKS = ["regression", "binary", "multiclass", "poisson", "rank"]
POLICIES = ["depthwise", "leafwise", "oblivious", "adaptive", "trunk1_balanced"]


def growth_name(task, policy):
    return task if policy == "depthwise" else f"{task}, {policy}"


def growth_settings(task, policy):
    return {"task": task, **({} if policy == "depthwise" else {"grow_policy": policy})}


# Every growth policy under every task, and vector-leaf trees under the policies they grow.
GROWTH = [(growth_name(t, p), growth_settings(t, p)) for t in TASKS for p in POLICIES] + [
    (growth_name("multiclass, multi_output_tree", p), {**growth_settings("multiclass", p), "multi_output_tree": True})
    for p in ("depthwise", "oblivious", "adaptive")]

# What a context adds to a task and growth policy: how rows are sampled, how many trees a round
# grows and how, leaf models, lookups, soft routing, the after-round passes, how splits are scored
# and gradients scaled, and the data itself.
MODIFIERS = [
    ("evaluation rows", {EVAL: True}),
    ("early stopping", {EVAL: True, "early_stopping_rounds": 2}),
    ("subsample", {"subsample_rate": 0.7}),
    ("bootstrap", {"use_bootstrap": True}),
    ("GOSS", {"goss_top_rate": 0.3, "goss_other_rate": 0.2}),
    ("bagging_temperature", {"bagging_temperature": 1.0}),
    ("extra_trees", {"extra_trees": True}),
    ("two trees per round", {"n_trees_per_round": 2}),
    ("hetero, three trees per round", {"hetero_trees": True, "n_trees_per_round": 3}),
    ("ncl_lambda", {"ncl_lambda": 0.5, "n_trees_per_round": 2}),
    ("honest", {"honest": True}),
    ("dart", {"dart_rate": 0.2}),
    ("cyclic_features", {"cyclic_features": True}),
    ("fold_ordered", {"fold_ordered": 2}),
    ("ordered_boost", {"ordered_boost": True}),
    ("monotone", {"monotone_constraints": per_column(1, 0)}),
    ("expert leaves", {"expert_leaf_admission": True}),
    ("adaptive_leaf_experts", {"adaptive_leaf_experts": True}),
    ("lookups", {"cat_lookup_smooth": 1.0}),
    ("soft prediction", {"soft_predict_bandwidth": 0.5}),
    ("soft leaves", {"soft_leaf_bandwidth": 0.5}),
    ("both soft settings", {"soft_predict_bandwidth": 0.5, "soft_leaf_bandwidth": 0.5}),
    ("n_refine", {"n_refine": 2}),
    ("n_leaf_splits", {"n_leaf_splits": 1}),
    ("refine_every", {"refine_every": 2}),
    ("split_criterion sign", {"split_criterion": "sign"}),
    ("split_criterion auc", {"split_criterion": "auc"}),
    ("split_criterion rank", {"split_criterion": "rank"}),
    ("adam", {"adam_beta2": 0.9}),
    ("no categorical columns", {"cat_features": no_categorical}),
    ("no NaN", {NO_NAN: True}),
    ("fit_binned", {BINNED: True}),
    ("larger data", {LARGER: True}),
]


# Modifiers added since: paired with every modifier before them, after the pairs of MODIFIERS
# (which so keep the growth each was given).
LATER_MODIFIERS = [
    ("start margins", {INIT: True}),
    ("sample weights", {WEIGHTS: True}),
]

# The settings that pair categorical columns.
CATEGORY_PAIRS = ("auto_cat_interactions", "jit_catpair_enabled", "jit_catpair_top_k", "jit_catpair_k_buckets",
                  "jit_catpair_min_node_rows", "jit_catpair_max_node_depth", "jit_catpair_gain_margin")

# Combinations of settings where one may switch another off, and the evaluation set's variants:
# under every growth, not paired further.
COMBINATIONS = [
    # Every tree a single leaf: no split for the split settings to shape, and a start score that
    # already minimises the loss for the leaf settings to scale. Such a fit is one mistake, not many
    # switch-offs: the context probes the leaf limit a caller sets with it, which fit must name.
    ("max_depth 0", {"max_depth": 0, PROBED: ("max_leaves",)}),
    # Only the main-effect trees, the deeper trees of mixed rounds or those of the schedule's phases
    # split.
    ("max_depth 0, main_effect_interval 2", {"max_depth": 0, "main_effect_interval": 2, PROBED: ("max_leaves",)}),
    ("max_depth 0, phase_schedule 0.5:2", {"max_depth": 0, "phase_schedule": "0.5:2", PROBED: ("max_leaves",)}),
    ("max_depth 0, hetero_trees", {"max_depth": 0, "hetero_trees": True, "n_trees_per_round": 3,
                                   PROBED: ("max_leaves",)}),
    # Every best-first tree a single leaf: the context probes the depth limit a caller sets with it.
    ("max_leaves 1", {"max_leaves": 1, PROBED: ("max_depth",)}),
    ("honest, complement_debias_mode 1", {"honest": True, "complement_debias_mode": 1}),
    ("honest, complement_debias_mode 2", {"honest": True, "complement_debias_mode": 2}),
    ("honest, complement_debias_mode 3", {"honest": True, "complement_debias_mode": 3}),
    ("fold_ordered 2, split_criterion sign", {"fold_ordered": 2, "split_criterion": "sign"}),
    ("fold_ordered 3, split_criterion auc", {"fold_ordered": 3, "split_criterion": "auc"}),
    ("GOSS, ncl_lambda", {"goss_top_rate": 0.3, "goss_other_rate": 0.2, "ncl_lambda": 0.5, "n_trees_per_round": 2}),
    ("lookups, no categorical columns", {"cat_lookup_smooth": 1.0, "cat_features": no_categorical}),
    ("expert leaves, no categorical columns", {"expert_leaf_admission": True, "cat_features": no_categorical}),
    # Fewer than two categorical columns: no category pair to search or derive.
    ("one categorical column", {"cat_features": one_categorical, PROBED: CATEGORY_PAIRS}),
    ("monotone categorical column", {"monotone_constraints": monotone_categorical, PROBED: CATEGORY_PAIRS}),
    # No numeric column without a direction: nothing for the interval and oblique splits to take.
    ("monotone numeric columns", {"monotone_constraints": monotone_numeric,
                                  PROBED: ("interval_splits", "sparse_oblique_splits")}),
    # The model's own list is empty: the fit reads its columns as numeric whatever the dataset's
    # mask an earlier fit_binned took.
    ("fit after fit_binned, no categorical columns", {AFTER_BINNED: True, "cat_features": []}),
    ("start margins, evaluation rows with theirs", {INIT: True, EVAL: True, EVAL_INIT: True}),
    # A patience of a few rounds: on few evaluation rows a patience of 2 often keeps a tree or two.
    ("start margins, early stopping", {INIT: True, EVAL: True, EVAL_INIT: True, "early_stopping_rounds": 5}),
    ("start margins, evaluation rows without theirs", {INIT: True, EVAL: True}),
    ("empty evaluation set", {EVAL: True, EMPTY_EVAL: True, "early_stopping_rounds": 2}),
]


def all_contexts():
    """(name, settings and facts, whether the CI share holds all its cells) per context: every
    growth alone, with each modifier or combination, and with each pair of modifiers (under one
    growth each, in turn). The CI share holds every growth alone and each modifier and
    combination under the depth-wise growths, and a fixed part of the cells of the rest."""
    out = [(name, settings, True) for name, settings in GROWTH]
    out += [(f"{g} + {m}", {**gs, **ms}, gs.get("grow_policy") is None)
            for g, gs in GROWTH for m, ms in MODIFIERS + LATER_MODIFIERS + COMBINATIONS]
    pairs = [(a, b) for i, a in enumerate(MODIFIERS) for b in MODIFIERS[i + 1:]]
    pairs += [(a, b) for i, b in enumerate(LATER_MODIFIERS) for a in MODIFIERS + LATER_MODIFIERS[:i]]
    for i, ((a, a_settings), (b, b_settings)) in enumerate(pairs):
        g, gs = GROWTH[i % len(GROWTH)]
        out.append((f"{g} + {a} + {b}", {**gs, **a_settings, **b_settings}, False))
    return out


ALPHA = {"residual_focus_alpha": 1.0}
CYCLIC = {"cyclic_features": True}
PARTNER = {**CYCLIC, "cyclic_partner_features": True}
CFE = {"cat_fold_evidence": True}
CORRECTIVE = {"corrective_block_refit": True}
JIT = {"jit_catpair_enabled": True, "jit_catpair_min_node_rows": 16}
NCL = {"ncl_lambda": 0.5, "n_trees_per_round": 2}
THERMAL = {"thermal": 1.0}
RANK_MIX = {"rank_mix_alpha": 0.5}
LEAF_EB = {"leaf_eb": True, "leaf_eb_min_trees": 5}

# Per setting, its probes: (value, partner settings). A value may be a function of the fit's
# settings and data shape. The task is the context axis itself and is not probed.
PROBES = {
    "learning_rate": [(0.1, {})],
    # Depth 0 makes every tree a single leaf.
    "max_depth": [(2, {}), (0, {})],
    "subsample_rate": [(0.7, {})],
    "base_score": [(0.5, {})],
    "vertical_init": [(True, {})],
    "vertical_init_cycles": [(4, {"vertical_init": True})],
    "lambda_reg": [(5.0, {})],
    "gamma": [(0.5, {})],
    "min_child_weight": [(10.0, {})],
    "colsample_bytree": [(0.5, {})],
    "num_bins": [(16, {})],
    "seed": [(7, {})],
    # Best-first trees without a leaf limit grow every node a depth-wise tree would on small data.
    "grow_policy": [("leafwise", {"max_leaves": 4}), ("oblivious", {}), ("adaptive", {}),
                    ("trunk1_balanced", {"max_leaves": 4})],
    "max_leaves": [(4, {}), (4, {"grow_policy": "leafwise"})],
    "n_refine": [(2, {})],
    "n_leaf_splits": [(1, {})],
    "refine_every": [(2, {})],
    "early_stopping_rounds": [(1, {})],
    "eval_metric": [("auc", {"early_stopping_rounds": 1})],
    "verbose": [(1, {})],
    "l1_reg": [(0.5, {})],
    "refine_alpha": [(0.5, {"refine_every": 2})],
    "honest": [(True, {})],
    "honest_fraction": [(0.3, {"honest": True})],
    "honest_arbitration": [(True, {"honest": True})],
    "feature_gain_prior": [(per_column(0.1, 1.0), {})],
    "thermal": [(1.0, {})],
    "thermal_n_exp": [(0.9, THERMAL)],
    "thermal_depth_gamma": [(0.5, THERMAL)],
    "stein_leaves": [(True, {})],
    "stein_levels": [(True, {"stein_leaves": True})],
    "colsample_bylevel": [(0.5, {})],
    "n_trees_per_round": [(2, {})],
    "cat_features": [(no_categorical, {}), (one_categorical, {})],
    "grad_clip": [(0.05, {})],
    "random_strength": [(1.0, {})],
    "bagging_temperature": [(1.0, {})],
    "huber_delta": [(0.5, {})],
    "cat_smooth": [(20.0, {})],
    "cat_lookup_smooth": [(1.0, {})],
    "monotone_constraints": [(per_column(1, 0), {}), (lambda s, shape: [0, -1] + [0] * (shape.columns - 2), {}),
                             (monotone_categorical, {})],
    "max_cat_bins": [(3, {})],
    "leaf_linear": [(True, {"n_refine": 1})],
    "leaf_quadratic": [(True, {"n_refine": 1, "leaf_linear": True})],
    "leaf_correction": [(2, {})],
    "grad_momentum": [(0.5, {})],
    "gain_penalty": [(2.0, {})],
    "split_pessimism": [(1.0, {})],
    "cat_audit_strength": [(2.0, {})],
    "split_contrast_penalty": [(1.0, {})],
    "signal_gate": [(1.0, {})],
    "supervised_bins": [(True, {})],
    "fold_ordered": [(2, {})],
    "cat_fold_evidence": [(True, {})],
    "cfe_max_pairs": [(0, CFE)],
    "cfe_max_triples": [(1, CFE)],
    "cfe_max_quads": [(0, CFE)],
    "cfe_smooth": [(2.0, CFE)],
    "cfe_demote_raw": [(False, {**CFE, "cfe_demote_min_card": 2})],
    "cfe_demote_min_card": [(2, CFE)],
    "self_score_splits": [(True, {})],
    "hetero_trees": [(True, {"n_trees_per_round": 3})],
    "dart_rate": [(0.3, {})],
    "max_delta_step": [(0.1, {})],
    "main_effect_interval": [(2, {})],
    "main_effect_depth": [(3, {"main_effect_interval": 2})],
    "cyclic_features": [(True, {})],
    "cyclic_max_features_per_round": [(2, CYCLIC)],
    "auto_interactions": [(True, {})],
    "auto_cat_interactions": [(True, {})],
    "max_interaction_features": [(1, {"auto_interactions": True})],
    "lambda_schedule": [(1.0, {})],
    "use_bootstrap": [(True, {})],
    "extra_trees": [(True, {})],
    "label_smooth": [(0.2, {})],
    "multi_output_tree": [(True, {})],
    "multiclass_pair_sequence": [(True, {})],
    "complement_debias_mode": [(2, {"honest": True})],
    "phase_schedule": [("0.5:1", {})],
    "ncl_lambda": [(0.5, {"n_trees_per_round": 2})],
    "adaptive_cyclic_order": [(True, CYCLIC)],
    "cyclic_partner_features": [(True, CYCLIC)],
    "cyclic_partner_min_pressure_ratio": [(2.0, PARTNER)],
    "cyclic_partner_bins": [(3, PARTNER)],
    "cyclic_feature_reuse": [(True, {**CYCLIC, "adaptive_cyclic_order": True})],
    "cyclic_revisit_trees": [(4, {**CYCLIC, "adaptive_cyclic_order": True, "cyclic_feature_reuse": True})],
    "adaptive_root_anchor": [(True, NCL)],
    "sparse_oblique_splits": [(True, {})],
    "interval_splits": [(True, {})],
    "adam_beta2": [(0.9, {})],
    "adam_eps": [(0.01, {"adam_beta2": 0.9})],
    "ortho_alpha": [(1.0, {})],
    "split_criterion": [("sign", {}), ("auc", {})],
    "rank_mix_alpha": [(0.5, {})],
    "rank_mix_start_frac": [(0.5, RANK_MIX)],
    "rank_pair_temperature": [(3.0, RANK_MIX)],
    "binary_focus_gamma": [(2.0, {})],
    "binary_focus_end_frac": [(0.5, {"binary_focus_gamma": 2.0})],
    "residual_focus_alpha": [(1.0, {})],
    "residual_focus_max_scale": [(1.0, ALPHA)],
    "residual_focus_mode": [("split", ALPHA)],
    "residual_focus_hessian_mode": [("raw", ALPHA), ("curvature", ALPHA)],
    "residual_focus_redescend_tau": [(1.0, ALPHA)],
    "feature_view_groups": [(view_groups, {})],
    "leaf_trim_pct": [(0.2, {})],
    "leaf_median": [(True, {})],
    "leaf_median_blend": [(0.5, {})],
    "leaf_mad_clip": [(1.0, {})],
    "leaf_adaptive_blend_kappa": [(1.0, {})],
    "ordered_boost": [(True, {})],
    "goss_top_rate": [(0.3, {"goss_other_rate": 0.2})],
    "goss_other_rate": [(0.2, {"goss_top_rate": 0.3})],
    "keep_all_trees": [(True, {"early_stopping_rounds": 1})],
    "corrective_block_refit": [(True, {})],
    "corrective_blocks": [(2, CORRECTIVE)],
    "corrective_lambda": [(5.0, CORRECTIVE)],
    "corrective_blend": [(0.5, CORRECTIVE)],
    "corrective_audit_fraction": [(0.3, CORRECTIVE)],
    "leaf_eb": [(True, {"leaf_eb_min_trees": 5})],
    "leaf_eb_min_trees": [(6, {"leaf_eb": True})],
    "leaf_eb_scale": [(3.0, LEAF_EB)],
    "leaf_sibling_smooth": [(0.3, {})],
    "hierarchical_shrinkage": [(1.0, {})],
    "multiclass_coupled_leaves": [(True, {})],
    "class_weights": [(class_weights, {})],
    "adaptive_leaf_experts": [(True, {})],
    "adaptive_cat_lookup_smooth": [(True, {"cat_lookup_smooth": 1.0, "adaptive_leaf_experts": True})],
    "cat_offset_smooth": [(1.0, {"cat_offset_passes": 2})],
    "cat_offset_passes": [(2, {"cat_offset_smooth": 1.0})],
    "expert_leaf_admission": [(True, {})],
    "expert_min_leaf": [(8, {"expert_leaf_admission": True})],
    "newton_decrement_cap": [(0.1, {})],
    "lookahead_alpha": [(0.5, {})],
    "sign_confidence_gamma": [(1.0, {})],
    "soft_predict_bandwidth": [(0.5, {})],
    "soft_leaf_bandwidth": [(0.5, {})],
    "soft_leaf_passes": [(3, {"soft_leaf_bandwidth": 0.5})],
    "leaf_var_shrink": [(1.0, {})],
    "jensen_train_temp": [(2.0, {})],
    "jit_catpair_enabled": [(True, {"jit_catpair_min_node_rows": 16})],
    "jit_catpair_top_k": [(2, JIT)],
    "jit_catpair_k_buckets": [(2, JIT)],
    "jit_catpair_min_node_rows": [(64, {"jit_catpair_enabled": True})],
    "jit_catpair_max_node_depth": [(0, JIT)],
    "jit_catpair_gain_margin": [(2.0, JIT)],
    "jit_ltso_enabled": [(True, {})],
}


def data(task, shape, seed, with_nan, offset=0.0):
    """Rows and labels of a draw; offset, a start margin per row, enters the labels' link as a known
    part of their model (exposure, an earlier model) does, for every task but "multiclass"."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(shape.rows, shape.columns))
    for column, categories in shape.categorical.items():
        x[:, column] = rng.integers(0, categories, shape.rows)
    # Enough categories that their smoothed orderings differ from the plain ones.
    c = sorted(shape.categorical)
    signal = x[:, 0] + 0.5 * x[:, 1] + np.sin(x[:, c[0]]) - 0.4 * (x[:, c[1]] == 2)
    if shape.columns > 6:
        # Interactions of numeric and categorical pairs, for the settings that search for them.
        signal += 0.6 * x[:, 2] * x[:, 3] + 0.5 * ((x[:, c[0]] % 3 == 0) & (x[:, c[2]] % 5 == 1))
    if with_nan:
        for column in shape.nan_columns:
            x[rng.random(shape.rows) < 0.08, column] = np.nan
    noise = rng.normal(size=shape.rows)
    if task == "regression":
        y = signal + offset + 0.5 * noise
    elif task in ("binary", "rank"):
        y = (signal + offset + noise > 0.3).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(signal + 0.5 * noise, [-0.4, 0.6]).astype(np.float64)
    else:
        y = rng.poisson(np.exp(offset + 0.4 * np.clip(signal, -3, 3))).astype(np.float64)
    return x, y


def shape_of(facts):
    return LARGE if facts.get(LARGER) else SMALL


def start_margins(task, rows, seed):
    # A stream of their own, so that the draw's rows stay those of fits without them.
    width = CLASSES if task == "multiclass" else 1
    return 0.5 * np.random.default_rng([seed, 1]).normal(size=rows * width)


def offset_of(task, facts, rows, seed):
    """The start margins the labels of a draw follow: where the fit is given some (for its training
    or its evaluation rows), both kinds of rows have them."""
    if task == "multiclass" or not (facts.get(INIT) or facts.get(EVAL_INIT)):
        return 0.0
    return start_margins(task, rows, seed)


def sample_weights(rows, seed):
    # Whole numbers, a quarter of them 0: rows the fit must not learn from.
    return np.random.default_rng([seed, 2]).integers(0, 4, rows).astype(np.float64)


# Every way a caller reads a fitted model: predictions, pruned ones at a few strengths, those of the
# first half of the trees, the leaves rows reach, and soft routing at a bandwidth set after the fit
# (read last: it changes the model).
PRUNE_TAUS = (0.5, 5.0, 50.0)
SOFT_READ_BANDWIDTH = 1.0
READERS = ("predict", *(f"predict_pruned({tau})" for tau in PRUNE_TAUS), "predict_truncated", "leaf_indices",
           "soft prediction")
DIGEST = 8


def read_soft(model, rows):
    model.set_soft_predict_bandwidth(SOFT_READ_BANDWIDTH)
    return model.predict(rows)


def readings(model, rows, every):
    """A digest of DIGEST bytes per reader of READERS (predict's alone unless every), joined; a
    reader's refusal is digested in its place."""
    calls = [lambda: model.predict(rows)]
    if every:
        calls += [lambda tau=tau: model.predict_pruned(rows, tau) for tau in PRUNE_TAUS]
        calls += [lambda: model.predict_truncated(rows, model.n_trees() // 2), lambda: model.leaf_indices(rows),
                  lambda: read_soft(model, rows)]
    out = b""
    for call in calls:
        try:
            content = np.asarray(call()).tobytes()
        except ValueError as error:
            content = f"refused: {error}".encode()
        out += hashlib.sha256(content).digest()[:DIGEST]
    return out


def differing_readers(a, b):
    """The readers whose readings of two fits differ, of those both were read by (all of them
    where a fit was refused)."""
    if isinstance(a, str) or isinstance(b, str):
        return list(READERS) if a != b else []
    return [name for i, name in enumerate(READERS[:min(len(a), len(b)) // DIGEST])
            if a[i * DIGEST:(i + 1) * DIGEST] != b[i * DIGEST:(i + 1) * DIGEST]]


def fit(job):
    """(the readings or the refusal, UserWarning texts of the fit) of one job: settings, facts
    and whether every reader reads it."""
    settings, facts, every = dict(job[0]), dict(job[1]), job[2]
    task = settings.get("task", "regression")
    shape, with_nan = shape_of(facts), not facts.get(NO_NAN)
    seed = facts.get(DATA_SEED, DEFAULT_DATA_SEED)
    x, y = data(task, shape, seed, with_nan, offset_of(task, facts, shape.rows, seed))
    # The evaluation rows are the next draw; fits without them are read on it as held-out rows.
    held_x, held_y = data(task, shape._replace(rows=shape.eval_rows), seed + 1, with_nan,
                          offset_of(task, facts, shape.eval_rows, seed + 1))
    evaluation, extra = {}, {}
    if facts.get(EVAL):
        given = 0 if facts.get(EMPTY_EVAL) else shape.eval_rows
        evaluation = {"eval_x": held_x[:given], "eval_y": held_y[:given]}
    if facts.get(EVAL_INIT):
        extra["eval_init_score"] = start_margins(task, shape.eval_rows, seed + 1)
    if facts.get(INIT):
        extra["init_score"] = start_margins(task, shape.rows, seed)
    if facts.get(WEIGHTS):
        extra["sample_weight"] = sample_weights(shape.rows, seed)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            model = OrnavexModel(**settings)
            if facts.get(AFTER_BINNED):
                train_binned_first(model, settings, shape, x, y)
                del caught[:]
            if facts.get(BINNED):
                model.fit_binned(binned_dataset(settings, x, y, evaluation), ROUNDS, **extra)
            else:
                model.fit(x, y, ROUNDS, **evaluation, **extra)
            fitted = len(caught)
            outcome = readings(model, np.vstack([x, held_x]), every)
        except ValueError as error:
            fitted = len(caught)
            outcome = f"refused: {error}"
    return outcome, [str(w.message) for w in caught[:fitted] if issubclass(w.category, UserWarning)]


def train_binned_first(model, settings, shape, x, y):
    """A few rounds of fit_binned on the data's categorical columns; a refusal leaves the model as
    it was, and the fit after it starts from there."""
    dataset = binned_dataset({**settings, "cat_features": categorical(settings, shape)}, x, y, {})
    try:
        model.fit_binned(dataset, 2)
    except ValueError:
        pass


def binned_dataset(settings, x, y, extra):
    """The dataset binned as the model's own fit would bin x."""
    same = {k: settings[k] for k in ("cat_features", "num_bins", "max_cat_bins", "split_pessimism") if k in settings}
    return OrnavexDataset(x, y, **same, **extra)


Cell = collections.namedtuple("Cell", "name value partners context facts without with_setting")


def resolve(value, settings, shape):
    return value(settings, shape) if callable(value) else value


def context_cells(context, context_settings):
    shape = shape_of(context_settings)
    facts = {k: v for k, v in context_settings.items() if k in FACTS}
    full = {"max_depth": 3, "seed": 1, "cat_features": categorical(None, shape)}
    for k, v in context_settings.items():
        if k not in FACTS and k != PROBED:
            full[k] = resolve(v, full, shape)
    out = []
    for name, probes in PROBES.items():
        if name not in context_settings.get(PROBED, (name,)):
            continue
        for value, partners in probes:
            base = {**full, **partners}
            value = resolve(value, base, shape)
            # A context that sets the setting itself leaves no fit without it to compare with.
            if name in context_settings or any(full.get(k, v) != v for k, v in partners.items()):
                continue
            out.append(Cell(name, value, partners, context, facts, base, {**base, name: value}))
    return out


def in_share(cell, share):
    """Whether a cell of a context outside the full part falls in a fixed share (1 / share) of them."""
    text = f"{cell.name}={cell.value!r} {cell.partners} {cell.context}"
    return int(hashlib.sha256(text.encode()).hexdigest()[:8], 16) % share == 0


def cells(share=None, names=None, data_seed=None, context_pattern=None):
    """Every cell (share None), or the CI share: every cell of its full contexts and one in
    share of the rest, chosen by a hash of the cell; only those of the settings named, if any,
    and of the contexts whose names the regular expression finds, if any; on another draw of the
    data, if given."""
    out = []
    for context, context_settings, full_part in all_contexts():
        if context_pattern and not re.search(context_pattern, context):
            continue
        for cell in context_cells(context, context_settings):
            if names and cell.name not in names:
                continue
            if share is None or full_part or in_share(cell, share):
                out.append(cell if data_seed is None else cell._replace(facts={**cell.facts, DATA_SEED: data_seed}))
    return out


def key(settings, facts):
    return (tuple(sorted((k, repr(v)) for k, v in settings.items())), tuple(sorted(facts.items())))


def start_worker(cores):
    # One core per worker: tiny fits gain nothing from threads, and workers do not fight over cores.
    index = multiprocessing.current_process()._identity[0] - 1
    os.sched_setaffinity(0, [cores[index % len(cores)]])
    # The verbose probe's progress lines are no result.
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    os.dup2(quiet, 2)


def run_fits(specs, jobs=None, every=True):
    """Fit results by key, fitted in worker processes started afresh (no forked thread pools)."""
    cores = sorted(os.sched_getaffinity(0))
    jobs = jobs or len(cores)
    context = multiprocessing.get_context("spawn")
    with context.Pool(jobs, initializer=start_worker, initargs=(cores,)) as pool:
        results = pool.map(fit, [(list(s.items()), list(f.items()), every) for s, f in specs], chunksize=16)
    return {key(s, f): r for (s, f), r in zip(specs, results)}


def fit_cells(cell_list, jobs=None):
    """The fit results the cells compare, by key. The other readers cost more than the fit, and
    a cell whose predictions differ needs none of them: they read again only the fits of cells
    predict does not tell apart (a fit is deterministic, so its predictions stay)."""
    specs = {}
    for cell in cell_list:
        for settings in (cell.without, cell.with_setting):
            specs.setdefault(key(settings, cell.facts), (settings, cell.facts))
    results = run_fits(list(specs.values()), jobs, every=False)
    again = {}
    for cell in cell_list:
        pair = [key(cell.without, cell.facts), key(cell.with_setting, cell.facts)]
        if results[pair[0]][0] == results[pair[1]][0]:
            again.update((k, specs[k]) for k in pair)
    results.update(run_fits(list(again.values()), jobs))
    return results


DEFAULTS = {name: default for name, _, default in model_settings.SETTINGS}


def fit_facts(settings, facts):
    """Every setting at its value in a fit, with the fact keys the settings' rows may name."""
    out = {**DEFAULTS, **settings}
    shape = shape_of(facts)
    out["evaluation rows"] = bool(facts.get(EVAL)) and not facts.get(EMPTY_EVAL)
    # A categorical column with a monotone direction is read as a numeric one.
    directions = list(out["monotone_constraints"])
    read = [bool(c) and not (i < len(directions) and directions[i] != 0)
            for i, c in enumerate(out["cat_features"][:shape.columns])]
    out["categorical columns"] = sum(read)
    out["categorical features"] = out["categorical columns"] > 0
    # Where plain depth-wise trees may hold rows out for the automatic split audit.
    levels = sum(shape.categorical.get(i, 0) for i, c in enumerate(read) if c)
    out["many category levels"] = levels >= 64 and shape.rows >= 256
    out["wide data"] = shape.columns >= 8
    # Where gains, which grow with a node's rows, clear the costs a threshold setting takes off them.
    out["many rows"] = shape.rows >= 1000
    out["missing values"] = not facts.get(NO_NAN)
    out["fit_binned"] = bool(facts.get(BINNED))
    out["start margins"] = bool(facts.get(INIT))
    out["evaluation start margins"] = bool(facts.get(EVAL_INIT)) and out["evaluation rows"]
    out["sample weights"] = bool(facts.get(WEIGHTS))
    return out


def switched_off(name, messages):
    return any(m.startswith(f"{name} is switched off by ") for m in messages)


def declared(name, settings, messages, declarations, readers, seen=()):
    """("inert" or "data-dependent", why) or None: what the rows say of a setting in a fit of
    these settings that drew these warnings."""
    clauses = declarations[name]
    for kind, _, condition in clauses:
        if kind == "inert where" and settings_doc.meets(condition, settings, DEFAULTS):
            return "inert", "its row"
        if kind == "inert unless" and not settings_doc.meets(condition, settings, DEFAULTS):
            return "inert", "its row"
    through = reader_state(name, settings, messages, declarations, readers, seen)
    if through and through[0] == "inert":
        return through
    for kind, why, condition in clauses:
        if kind == "data-dependent where" and settings_doc.meets(condition, settings, DEFAULTS):
            return "data-dependent", why
    return through


def reader_state(name, settings, messages, declarations, readers, seen):
    """What the settings a setting acts through say: inert when each alternative has a reader
    switched off or inert, data-dependent when the rest are data-dependent."""
    alternatives = readers.get(name)
    if not alternatives or name in seen:
        return None
    states = []
    for alternative in alternatives:
        state = None
        for reader in alternative:
            if switched_off(reader, messages):
                state = ("inert", f"{reader} is switched off")
                break
            said = declared(reader, settings, messages, declarations, readers, (*seen, name))
            if said and said[0] == "inert":
                state = ("inert", f"{reader} changes no fit here")
                break
            state = state or (said and ("data-dependent", f"through {reader}: {said[1]}"))
        states.append(state)
    if all(s and s[0] == "inert" for s in states):
        return states[0]
    return next((s for s in states if s and s[0] == "data-dependent"), None)


def verdict(cell, results, declarations, readers):
    """The cell's verdict: a fault ("silent", "wrong declaration", "false warning") or what
    accounts for it ("acts", "warned", "declared inert", "data-dependent", "refused")."""
    without, with_setting = results[key(cell.without, cell.facts)], results[key(cell.with_setting, cell.facts)]
    if isinstance(without[0], str) or isinstance(with_setting[0], str):
        return "refused"
    identical = without[0] == with_setting[0]
    said = declared(cell.name, fit_facts(cell.with_setting, cell.facts), with_setting[1], declarations, readers)
    newly_off = switched_off(cell.name, [m for m in with_setting[1] if m not in without[1]])
    if identical:
        if switched_off(cell.name, with_setting[1]):
            return "warned"
        if said:
            return "declared inert" if said[0] == "inert" else "data-dependent"
        return "silent"
    if said and said[0] == "inert":
        return "wrong declaration"
    return "false warning" if newly_off else "acts"


FAULTS = ("silent", "wrong declaration", "false warning")


def sweep(share=None, jobs=None, names=None, data_seed=None, context_pattern=None):
    """[(cell, verdict)] over every cell or the CI share (of the settings named and the contexts
    the pattern finds, if any, on the draw of the data given, if any), and the fit results by key."""
    cell_list = cells(share, names, data_seed, context_pattern)
    results = fit_cells(cell_list, jobs)
    declarations, readers = settings_doc.declarations(), settings_doc.readers_by_setting()
    return [(cell, verdict(cell, results, declarations, readers)) for cell in cell_list], results


def report(result, verdict_name):
    """The cells of one verdict, one line per (setting, value) listing its contexts."""
    lines = {}
    for cell, v in result:
        if v == verdict_name:
            label = f"{cell.name}={cell.value!r}" + (f" with {cell.partners}" if cell.partners else "")
            lines.setdefault(label, []).append(cell.context)
    return "\n".join(f"{label}: {'; '.join(contexts)}" for label, contexts in lines.items())


# The CI test runs every cell of the full contexts of all_contexts and one in CI_SHARE of the
# other cells; bench/setting_sweep_full.py runs them all.
CI_SHARE = 16
