"""The model constructor's settings, in keyword order, with their conversion kind and default.

Shared by the constructor and signature tests; the kinds name the conversion rule a setting
goes through when it is given to ``OrnavexModel(...)``.
"""

F64 = "f64"
U64 = "u64"
U8 = "u8"
BOOL = "bool"
TEXT = "text"
SEED = "seed"
LIST_F64 = "list_f64"
LIST_BOOL = "list_bool"
LIST_I8 = "list_i8"
LIST_U32 = "list_u32"

LIST_KINDS = (LIST_F64, LIST_BOOL, LIST_I8, LIST_U32)

# (name, kind, default value)
SETTINGS = [
    ('learning_rate', F64, 0.3),
    ('max_depth', U64, 6),
    ('subsample_rate', F64, 1.0),
    ('base_score', F64, 0.0),
    ('vertical_init', BOOL, False),
    ('vertical_init_cycles', U64, 2),
    ('lambda_reg', F64, 1.0),
    ('gamma', F64, 0.0),
    ('min_child_weight', F64, 1.0),
    ('colsample_bytree', F64, 1.0),
    ('task', TEXT, 'regression'),
    ('num_bins', U64, 256),
    ('seed', SEED, None),
    ('grow_policy', TEXT, 'depthwise'),
    ('max_leaves', U64, 0),
    ('n_refine', U64, 0),
    ('n_leaf_splits', U64, 0),
    ('refine_every', U64, 0),
    ('early_stopping_rounds', U64, 0),
    ('eval_metric', TEXT, 'auto'),
    ('verbose', U64, 0),
    ('l1_reg', F64, 0.0),
    ('refine_alpha', F64, 1.0),
    ('honest', BOOL, False),
    ('honest_fraction', F64, 0.5),
    ('honest_arbitration', BOOL, False),
    ('feature_gain_prior', LIST_F64, []),
    ('thermal', F64, 0.0),
    ('stein_leaves', BOOL, False),
    ('stein_levels', BOOL, False),
    ('thermal_n_exp', F64, 0.5),
    ('thermal_depth_gamma', F64, 1.0),
    ('colsample_bylevel', F64, 1.0),
    ('n_trees_per_round', U64, 1),
    ('cat_features', LIST_BOOL, []),
    ('grad_clip', F64, 0.0),
    ('random_strength', F64, 0.0),
    ('bagging_temperature', F64, 0.0),
    ('huber_delta', F64, 0.0),
    ('cat_smooth', F64, 0.0),
    ('cat_lookup_smooth', F64, 0.0),
    ('monotone_constraints', LIST_I8, []),
    ('max_cat_bins', U64, 0),
    ('leaf_linear', BOOL, False),
    ('leaf_quadratic', BOOL, False),
    ('leaf_correction', U64, 0),
    ('grad_momentum', F64, 0.0),
    ('gain_penalty', F64, 0.0),
    ('split_pessimism', F64, 0.0),
    ('cat_audit_strength', F64, 0.0),
    ('split_contrast_penalty', F64, 0.0),
    ('signal_gate', F64, 0.0),
    ('supervised_bins', BOOL, False),
    ('fold_ordered', U64, 0),
    ('cat_fold_evidence', BOOL, False),
    ('cfe_max_pairs', U64, 12),
    ('cfe_max_triples', U64, 8),
    ('cfe_max_quads', U64, 6),
    ('cfe_smooth', F64, 20.0),
    ('cfe_demote_raw', BOOL, True),
    ('cfe_demote_min_card', U64, 64),
    ('self_score_splits', BOOL, False),
    ('hetero_trees', BOOL, False),
    ('dart_rate', F64, 0.0),
    ('max_delta_step', F64, 0.0),
    ('main_effect_interval', U64, 0),
    ('main_effect_depth', U64, 1),
    ('cyclic_features', BOOL, False),
    ('cyclic_max_features_per_round', U64, 0),
    ('auto_interactions', BOOL, False),
    ('auto_cat_interactions', BOOL, False),
    ('max_interaction_features', U64, 20),
    ('lambda_schedule', F64, 0.0),
    ('use_bootstrap', BOOL, False),
    ('extra_trees', BOOL, False),
    ('label_smooth', F64, 0.0),
    ('multi_output_tree', BOOL, False),
    ('multiclass_pair_sequence', BOOL, False),
    ('complement_debias_mode', U8, 0),
    ('phase_schedule', TEXT, ''),
    ('ncl_lambda', F64, 0.0),
    ('adaptive_cyclic_order', BOOL, False),
    ('cyclic_partner_features', BOOL, False),
    ('cyclic_partner_min_pressure_ratio', F64, 0.0),
    ('cyclic_partner_bins', U64, 8),
    ('cyclic_feature_reuse', BOOL, False),
    ('cyclic_revisit_trees', U64, 0),
    ('adaptive_root_anchor', BOOL, False),
    ('sparse_oblique_splits', BOOL, False),
    ('interval_splits', BOOL, False),
    ('adam_beta2', F64, 0.0),
    ('adam_eps', F64, 1e-08),
    ('ortho_alpha', F64, 0.0),
    ('split_criterion', TEXT, 'newton'),
    ('rank_mix_alpha', F64, 0.0),
    ('rank_mix_start_frac', F64, 0.0),
    ('rank_pair_temperature', F64, 1.0),
    ('binary_focus_gamma', F64, 0.0),
    ('binary_focus_end_frac', F64, 0.0),
    ('residual_focus_alpha', F64, 0.0),
    ('residual_focus_max_scale', F64, 2.0),
    ('residual_focus_mode', TEXT, 'full'),
    ('residual_focus_hessian_mode', TEXT, 'equal'),
    ('residual_focus_redescend_tau', F64, 0.0),
    ('feature_view_groups', LIST_U32, []),
    ('leaf_trim_pct', F64, 0.0),
    ('leaf_median', BOOL, False),
    ('leaf_median_blend', F64, 0.0),
    ('leaf_mad_clip', F64, 0.0),
    ('leaf_adaptive_blend_kappa', F64, 0.0),
    ('ordered_boost', BOOL, False),
    ('goss_top_rate', F64, 0.0),
    ('goss_other_rate', F64, 0.0),
    ('keep_all_trees', BOOL, False),
    ('corrective_block_refit', BOOL, False),
    ('corrective_blocks', U64, 16),
    ('corrective_lambda', F64, 1.0),
    ('corrective_blend', F64, 1.0),
    ('corrective_audit_fraction', F64, 0.0),
    ('leaf_eb', BOOL, False),
    ('leaf_eb_min_trees', U64, 10),
    ('leaf_eb_scale', F64, 1.0),
    ('leaf_sibling_smooth', F64, 0.0),
    ('hierarchical_shrinkage', F64, 0.0),
    ('multiclass_coupled_leaves', BOOL, False),
    ('class_weights', LIST_F64, []),
    ('adaptive_leaf_experts', BOOL, False),
    ('adaptive_cat_lookup_smooth', BOOL, False),
    ('cat_offset_smooth', F64, 0.0),
    ('cat_offset_passes', U64, 0),
    ('expert_leaf_admission', BOOL, False),
    ('expert_min_leaf', U64, 64),
    ('newton_decrement_cap', F64, 0.0),
    ('lookahead_alpha', F64, 0.0),
    ('sign_confidence_gamma', F64, 0.0),
    ('soft_predict_bandwidth', F64, 0.0),
    ('soft_leaf_bandwidth', F64, 0.0),
    ('soft_leaf_passes', U64, 1),
    ('leaf_var_shrink', F64, 0.0),
    ('jensen_train_temp', F64, 1.0),
    ('jit_catpair_enabled', BOOL, False),
    ('jit_catpair_top_k', U64, 4),
    ('jit_catpair_k_buckets', U8, 8),
    ('jit_catpair_min_node_rows', U64, 512),
    ('jit_catpair_max_node_depth', U64, 2),
    ('jit_catpair_gain_margin', F64, 1.05),
    ('jit_ltso_enabled', BOOL, False),
]

NAMES = [name for name, _, _ in SETTINGS]
KIND = {name: kind for name, kind, _ in SETTINGS}
DEFAULT = {name: default for name, _, default in SETTINGS}


def names_of(*kinds):
    return [name for name, kind, _ in SETTINGS if kind in kinds]


def signature_default(name):
    """The default as the class's text signature shows it: the real value, lists included."""
    return DEFAULT[name]


# A valid value for each kind that differs from the usual defaults.
VALID_VALUE = {
    F64: -0.25,
    U64: 3,
    U8: 255,
    BOOL: True,
    TEXT: "something-unknown",
    SEED: 2**64 - 1,
    LIST_F64: [0.5, float("nan"), -1.0],
    LIST_BOOL: [True, False],
    LIST_I8: [1, -1, 5],
    LIST_U32: [0, 2**32 - 1],
}

assert len(SETTINGS) == 147 and len(set(NAMES)) == 147
