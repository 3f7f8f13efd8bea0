"""Every constructor setting against a set of contexts: the fits and their comparison.

A cell is (setting, probe value, context). Its fit adds the probe to the context (with the
partner settings the probe names, which the fit it is compared with holds as well) and fits
small data with categorical columns and missing values. The cell is silent when the
predictions are bit-identical, no UserWarning names the setting (or a partner it relies on), the
partners it relies on do not themselves leave the fit as it is, and its row in
src/model/setting_docs.txt declares it neither inert there nor dependent on the data there.

    python tests/python/setting_sweep.py   # prints the cell count, the time and every cell found
"""

import hashlib
import importlib.util
import multiprocessing
import os
import pathlib
import re
import warnings

import numpy as np

import model_settings
from ornavex import OrnavexModel

ROOT = pathlib.Path(__file__).resolve().parents[2]
module_spec = importlib.util.spec_from_file_location("settings_doc", ROOT / "scripts/settings_doc.py")
settings_doc = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(settings_doc)

ROWS, EVAL_ROWS, ROUNDS = 200, 80, 20
CATEGORICAL = [False, False, False, False, True, True]
BASE = {"max_depth": 3, "seed": 1, "cat_features": CATEGORICAL}
CLASSES = 3

# (name, settings): each task, each growth policy and the settings that change how a round is
# grown; each once without evaluation rows and once with them.
TASKS = ["regression", "binary", "multiclass", "poisson", "rank"]
GROWING = [
    *[(task, {"task": task}) for task in TASKS],
    *[(policy, {"grow_policy": policy}) for policy in ["leafwise", "oblivious", "adaptive", "trunk1_balanced"]],
    ("multi_output_tree", {"task": "multiclass", "multi_output_tree": True}),
    ("two trees per round", {"n_trees_per_round": 2}),
    ("honest", {"honest": True}),
    ("dart", {"dart_rate": 0.2}),
    ("cyclic_features", {"cyclic_features": True}),
    ("fold_ordered", {"fold_ordered": 2}),
    ("monotone", {"monotone_constraints": [1, 0, 0, 0, 0, 0]}),
]
CONTEXTS = [(name + (" with evaluation rows" if with_eval else ""), settings, with_eval)
            for with_eval in (False, True) for name, settings in GROWING]


def class_weights(settings):
    return [2.0] + [1.0] * ((CLASSES if settings.get("task") == "multiclass" else 2) - 1)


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

# Settings whose probes take partners that do not read them but help them act: their cells do
# not follow the partners when those change nothing.
HELPED = {"grow_policy", "cat_offset_smooth", "cat_offset_passes", "goss_top_rate", "goss_other_rate",
          "jit_catpair_enabled", "leaf_eb"}

# Per setting, its probes: (value, partner settings). A value may be a function of the fit's
# settings. The task is the context axis itself and is not probed.
PROBES = {
    "learning_rate": [(0.1, {})],
    "max_depth": [(2, {})],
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
    "feature_gain_prior": [([0.1, 1.0, 1.0, 1.0, 1.0, 1.0], {})],
    "thermal": [(1.0, {})],
    "thermal_n_exp": [(0.9, THERMAL)],
    "thermal_depth_gamma": [(0.5, THERMAL)],
    "stein_leaves": [(True, {})],
    "stein_levels": [(True, {"stein_leaves": True})],
    "colsample_bylevel": [(0.5, {})],
    "n_trees_per_round": [(2, {})],
    "cat_features": [([False] * 6, {}), ([False, False, False, False, True, False], {})],
    "grad_clip": [(0.05, {})],
    "random_strength": [(1.0, {})],
    "bagging_temperature": [(1.0, {})],
    "huber_delta": [(0.5, {})],
    "cat_smooth": [(20.0, {})],
    "cat_lookup_smooth": [(1.0, {})],
    "monotone_constraints": [([1, 0, 0, 0, 0, 0], {}), ([0, -1, 0, 0, 0, 0], {})],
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
    "cfe_max_quads": [(1, CFE)],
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
    "cyclic_revisit_trees": [(2, {**CYCLIC, "adaptive_cyclic_order": True, "cyclic_feature_reuse": True})],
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
    "feature_view_groups": [([0, 1, 1, 2, 2, 0], {})],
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


def data(task, rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 6))
    # Enough categories that their smoothed orderings differ from the plain ones.
    x[:, 4] = rng.integers(0, 16, rows)
    x[:, 5] = rng.integers(0, 4, rows)
    signal = x[:, 0] + 0.5 * x[:, 1] + np.sin(x[:, 4]) - 0.4 * (x[:, 5] == 2)
    x[rng.random(rows) < 0.08, 1] = np.nan
    noise = rng.normal(size=rows)
    if task == "regression":
        y = signal + 0.5 * noise
    elif task in ("binary", "rank"):
        y = (signal + noise > 0.3).astype(np.float64)
    elif task == "multiclass":
        y = np.digitize(signal + 0.5 * noise, [-0.4, 0.6]).astype(np.float64)
    else:
        y = rng.poisson(np.exp(0.4 * signal)).astype(np.float64)
    return x, y


def fit(job):
    """(predictions digest, UserWarning texts) of the fit of one (settings, evaluation rows) pair."""
    settings, with_eval = job
    settings = dict(settings)
    task = settings.get("task", "regression")
    x, y = data(task, ROWS, 5)
    extra = {}
    if with_eval:
        extra["eval_x"], extra["eval_y"] = data(task, EVAL_ROWS, 6)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = OrnavexModel(**settings)
        model.fit(x, y, ROUNDS, **extra)
    digest = hashlib.sha256(model.predict(x).tobytes()).hexdigest()
    return digest, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def cells():
    """(setting, value, context name, its settings, with the partners, evaluation rows, partners)."""
    out = []
    for context, settings, with_eval in CONTEXTS:
        full = {**BASE, **settings}
        for name, probes in PROBES.items():
            for value, partners in probes:
                base = {**full, **partners}
                value = value(base) if callable(value) else value
                if base.get(name, None) == value or any(full.get(k, v) != v for k, v in partners.items()):
                    continue
                out.append((name, value, context, full, base, with_eval, partners))
    return out


def key(settings, with_eval):
    return (tuple(sorted((k, repr(v)) for k, v in settings.items())), with_eval)


def start_worker(cores):
    # One core per worker: tiny fits gain nothing from threads, and workers do not fight over cores.
    index = multiprocessing.current_process()._identity[0] - 1
    os.sched_setaffinity(0, [cores[index % len(cores)]])
    # The verbose probe's progress lines are no result.
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    os.dup2(quiet, 2)


def run_fits(specs):
    """Fit results by key, fitted in worker processes started afresh (no forked thread pools)."""
    cores = sorted(os.sched_getaffinity(0))
    context = multiprocessing.get_context("spawn")
    with context.Pool(len(cores), initializer=start_worker, initargs=(cores,)) as pool:
        results = pool.map(fit, [(list(s.items()), e) for s, e in specs], chunksize=4)
    return {key(s, e): r for (s, e), r in zip(specs, results)}


def names_setting(message, names):
    return any(re.search(rf"(?<!\w){re.escape(n)}(?!\w)", message) for n in names)


DEFAULTS = {name: default for name, _, default in model_settings.SETTINGS}


def full_settings(settings, with_eval):
    """Every setting at its value in a fit, with the condition keys of the settings' rows."""
    out = {**DEFAULTS, **settings}
    out["evaluation rows"] = with_eval
    out["categorical features"] = any(out["cat_features"])
    return out


def declared(clauses, settings):
    """"inert", "data-dependent" or None: what a setting's row says of it in a fit of these settings."""
    for kind, _, condition in clauses:
        if kind == "inert where" and settings_doc.meets(condition, settings, DEFAULTS):
            return "inert"
        if kind == "inert unless" and not settings_doc.meets(condition, settings, DEFAULTS):
            return "inert"
    for kind, _, condition in clauses:
        if kind == "data-dependent where" and settings_doc.meets(condition, settings, DEFAULTS):
            return "data-dependent"
    return None


def sweep():
    """Per cell (setting, value, partners, context, verdict), the verdict "silent", "wrong
    declaration" (declared inert, yet the fit changed), "false warning" (a new switch-off warning,
    yet the fit changed) or None; and the number of fits."""
    all_cells = cells()
    specs = {}
    for name, value, _, context, base, with_eval, _ in all_cells:
        for settings in (base, {**base, name: value}, context):
            specs.setdefault(key(settings, with_eval), (settings, with_eval))
    results = run_fits(list(specs.values()))
    declarations = settings_doc.declarations()
    out = []
    for name, value, context, context_settings, base, with_eval, partners in all_cells:
        without = results[key(base, with_eval)]
        with_setting = results[key({**base, name: value}, with_eval)]
        alone = results[key(context_settings, with_eval)]
        identical = without[0] == with_setting[0]
        warned = any(names_setting(m, [name, *partners]) for m in with_setting[1])
        # A setting read by partners that themselves change nothing here has nothing to act on.
        idle_partners = name not in HELPED and base != context_settings and alone[0] == without[0]
        said = declared(declarations[name], full_settings({**base, name: value}, with_eval))
        switch_off = [m for m in with_setting[1] if m.startswith(f"{name} is switched off by ") and m not in without[1]]
        verdict = None
        if identical and not (warned or idle_partners or said):
            verdict = "silent"
        elif not identical and said == "inert":
            verdict = "wrong declaration"
        elif not identical and switch_off:
            verdict = "false warning"
        out.append((name, value, partners, context, verdict))
    return out, len(specs)


def report(result, verdict):
    """The cells of one verdict, one line per (setting, value) listing its contexts."""
    lines = {}
    for name, value, partners, context, v in result:
        if v == verdict:
            lines.setdefault(f"{name}={value!r}" + (f" with {partners}" if partners else ""), []).append(context)
    return "\n".join(f"{cell}: {', '.join(contexts)}" for cell, contexts in lines.items())


if __name__ == "__main__":
    import time

    start = time.time()
    result, fits = sweep()
    print(f"{len(result)} cells, {fits} fits, {time.time() - start:.1f} s")
    for verdict in ("silent", "wrong declaration", "false warning"):
        print(f"== {verdict}: {sum(v == verdict for *_, v in result)}")
        print(report(result, verdict))
