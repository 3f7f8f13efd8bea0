/*
 * Picks a few derived columns that help explain a target, one per round. The candidates are built
 * once, then a parallel pass gives each its scores against shuffled targets, which set the bar,
 * and its fixed verdict on the evaluation rows when there are some. Each round then visits the
 * live candidates in parallel, and a serial scan takes the best one above the bar and removes its
 * explained part from the residual. Without evaluation rows the rounds score against that
 * residual; with them they use the fixed evaluation gain, and earlier picks matter only through
 * the redundancy test.
 */
#include "tree/virtual_features/ltso_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "helpers/diagnostics.h"
#include "helpers/failure.h"
#include "helpers/format.h"
#include "helpers/interrupts.h"
#include "helpers/pools.h"
#include "helpers/saturating.h"
#include "helpers/sort.h"

namespace ornavex {

namespace {

// Compared with the absolute correlation, so a mirrored copy of an accepted column counts as
// redundant too.
constexpr double kRedundantCorrelation = 0.985;
// Must not be zero: xorshift maps a zero state to zero for ever. Being fixed, it gives the same
// shuffles for the same row counts on every run.
constexpr uint64_t kShuffleSeed = 0x9e3779b97f4a7c15ULL;

// The xorshift stream both null shuffles draw from, the second continuing the first.
struct XorShift {
    uint64_t state = kShuffleSeed;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// Fisher-Yates from the last position down to 1. With three values, position 2 swaps with one of
// 0..2, then position 1 with one of 0..1. The size test keeps an empty target from wrapping size()
// - 1.
std::vector<double> shuffled_target(std::span<const double> target, XorShift& rng) {
    std::vector<double> out(target.begin(), target.end());
    for (std::size_t i = out.size() > 0 ? out.size() - 1 : 0; i >= 1; --i) {
        const std::size_t j = static_cast<std::size_t>(rng.next() % (i + 1));
        std::swap(out[i], out[j]);
    }
    return out;
}

// The evaluation shuffle counts down from n to 2 and swaps position i - 1.
std::vector<double> shuffled_eval_target(std::span<const double> target, XorShift& rng) {
    std::vector<double> out(target.begin(), target.end());
    for (std::size_t i = out.size(); i >= 2; --i) {
        const std::size_t j = static_cast<std::size_t>(rng.next() % i);
        std::swap(out[i - 1], out[j]);
    }
    return out;
}

// Returns 0 when nothing is finite, so callers must look at count to tell that from a real mean of
// 0.
double finite_mean(std::span<const double> values, std::size_t& count) {
    double sum = 0.0;
    count = 0;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        sum += v;
        ++count;
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// Subtracts the mean of the finite entries from the finite entries.
void centre_finite(std::vector<double>& values) {
    std::size_t count = 0;
    const double mean = finite_mean(values, count);
    if (count == 0) return;
    for (double& v : values) {
        if (std::isfinite(v)) v -= mean;
    }
}

// Takes the part of the residual that the accepted column explains by least squares out of it.
void remove_explained(std::span<const double> x, std::vector<double>& residual, bool target_empty) {
    std::size_t count = 0;
    const double mean = finite_mean(x, count);
    if (count < 2 || target_empty) return;
    const std::size_t rows = std::min(x.size(), residual.size());
    const auto both_finite = [&](std::size_t r) { return std::isfinite(x[r]) && std::isfinite(residual[r]); };
    double num = 0.0;
    double den = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (!both_finite(r)) continue;
        num += (x[r] - mean) * residual[r];
        den += (x[r] - mean) * (x[r] - mean);
    }
    // A constant column would divide by almost zero; the negated test also stops on a NaN den.
    if (!(den > 1e-12)) return;
    const double slope = num / den;
    for (std::size_t r = 0; r < rows; ++r) {
        if (both_finite(r)) residual[r] -= slope * (x[r] - mean);
    }
    // The mean of x covers its finite rows, including those where the residual is not finite, so
    // the subtraction can shift the residual's mean away from 0.
    centre_finite(residual);
}

// What the search learns of a candidate before its rounds: its null scores and, with
// evaluation rows, its fixed honest-path verdict (the honest path scores the target, which
// never changes, so one computation serves every round).
struct CandidateFacts {
    double null_score = 0.0;
    // Empty when no stump fits the training column or the evaluation rows cannot score it; such a
    // candidate adds nothing to the threshold.
    std::optional<StumpScore> eval_null;
    bool honest_pass = false;
    // Keeps its zeros when there is no score. The rounds read it only for candidates with
    // honest_pass set, which requires a score.
    StumpScore honest;
};

// Holds references and spans, not copies, so the targets, shuffles and settings in ltso_search
// must outlive it.
struct SearchInputs {
    const LtsoRows& train;
    const std::optional<LtsoRows>& eval;
    std::span<const double> shuffled;
    std::span<const double> shuffled_eval;
    const LtsoConfig& config;
    // False when the cap is 0: no round runs then, so the verdict would be computed for nothing.
    bool with_honest;
};

// Runs once per candidate in the parallel pass. It writes only its own result, and the rebuilt
// columns are dropped on return, so just the scores stay in memory.
CandidateFacts candidate_facts(const VirtualFeatureDef& def, const SearchInputs& in) {
    CandidateFacts facts;
    const std::vector<double> column = candidate_column(def, in.train.columns);
    facts.null_score = column.size() >= 2 ? std::fabs(column_correlation(column, in.shuffled)) : 0.0;
    if (!in.eval) return facts;
    const std::vector<double> eval_column = candidate_column(def, in.eval->columns);
    // Both scores split the same training column; only the evaluation targets differ.
    const std::optional<Stump> stump = fit_stump(column, in.train.target);
    if (stump) facts.eval_null = score_stump(*stump, eval_column, in.shuffled_eval);
    if (!in.with_honest) return facts;
    const double r_t = column_correlation(column, in.train.target);
    const double r_e = column_correlation(eval_column, in.eval->target);
    const std::optional<StumpScore> s = stump ? score_stump(*stump, eval_column, in.eval->target) : std::nullopt;
    facts.honest_pass = passes_honest_check(r_t, r_e, s, in.config);
    if (s) facts.honest = *s;
    return facts;
}

std::vector<double> null_scores(const std::vector<CandidateFacts>& facts) {
    std::vector<double> scores;
    scores.reserve(facts.size());
    for (const CandidateFacts& f : facts) scores.push_back(f.null_score);
    return scores;
}

// The largest evaluation gain reached against the shuffled target. Starting at 0 means negative
// gains cannot lower the bar, and a NaN gain is skipped because its comparison is false.
double evaluation_threshold(const std::vector<CandidateFacts>& facts) {
    double thr = 0.0;
    for (const CandidateFacts& f : facts) {
        if (f.eval_null && f.eval_null->eval_gain > thr) thr = f.eval_null->eval_gain;
    }
    return thr;
}

// In Walsh-only mode a max_accept of 0 is raised to 1 before the Walsh limit applies: 0 with a
// limit of 1 gives 1, and 3 with a limit of 2 gives 2.
uint64_t acceptance_cap(const LtsoConfig& config, const LtsoSwitches& switches) {
    if (!switches.walsh_only) return config.max_accept;
    return std::min(std::max<uint64_t>(config.max_accept, 1), switches.walsh_max_accept);
}

// Scored leaves a candidate alive for later rounds; the other two outcomes retire it for good.
enum class Visit : uint8_t { Scored, HonestRejected, Redundant };

struct VisitResult {
    Visit visit = Visit::Scored;
    double score = 0.0;
};

// The parallel visits only read this state; the serial part of each round changes it. The alive
// flags share their index with the candidates and their facts.
struct SearchState {
    std::vector<uint8_t> alive;
    std::vector<double> residual;
    std::vector<LtsoAccepted> accepted;
    uint64_t honest_rejected = 0;
};

bool redundant(std::span<const double> column, const std::vector<LtsoAccepted>& accepted) {
    for (const LtsoAccepted& a : accepted) {
        if (std::fabs(column_correlation(column, a.column)) > kRedundantCorrelation) return true;
    }
    return false;
}

// Tests go from cheap to costly: the stored verdict first, then the column rebuild, then one
// correlation per accepted column.
VisitResult visit_candidate(const VirtualFeatureDef& def, const CandidateFacts& facts, const SearchInputs& in,
                            const SearchState& state) {
    VisitResult result;
    if (in.eval) {
        if (!facts.honest_pass) return {Visit::HonestRejected, 0.0};
        result.score = facts.honest.eval_gain;
    }
    // With evaluation rows the score is already stored, so until something is accepted there is
    // nothing to compare and the rebuild is skipped.
    const bool needs_column = !in.eval || !state.accepted.empty();
    if (!needs_column) return result;
    const std::vector<double> column = candidate_column(def, in.train.columns);
    if (!in.eval) {
        const bool scorable = column.size() > 1 && !in.train.target.empty();
        // Correlates with the residual rather than the target, so what accepted columns already
        // explain earns no second credit.
        result.score = scorable ? std::fabs(column_correlation(column, state.residual)) : 0.0;
    }
    if (!state.accepted.empty() && redundant(column, state.accepted)) return {Visit::Redundant, 0.0};
    return result;
}

void write_accept_line(const VirtualFeatureDef& def, double score, const StumpScore& gains) {
    write_stderr(format_text("[LTSO:accept] op={} score={} train_gain={} eval_gain={}\n", virtual_op_name(def),
                             format_fixed(score, 6), format_fixed(gains.train_gain, 6),
                             format_fixed(gains.eval_gain, 6)));
}

}  // namespace

// Sorts once, then moves the cut rightwards with a running left sum, so each cut costs constant
// time. The gain is the drop in squared error from using two side means instead of one.
std::optional<Stump> fit_stump(std::span<const double> x, std::span<const double> t) {
    const std::vector<FinitePair> pairs = finite_pairs_by_x(x, t);
    const std::size_t count = pairs.size();
    // 100 rows give 5, raised to 8; 400 give 20; 5000 give 250, cut to 64. Fewer than 16 usable
    // rows therefore never split.
    const std::size_t min_leaf = std::min<std::size_t>(std::max<std::size_t>(count / 20, 8), 64);
    if (count < 2 * min_leaf) return std::nullopt;
    double sum = 0.0;
    double squares = 0.0;
    for (const FinitePair& p : pairs) {
        sum += p.t;
        squares += p.t * p.t;
    }
    const double n = static_cast<double>(count);
    const double sst = squares - sum * sum / n;
    if (sst <= 1e-12) return std::nullopt;
    double best = 0.0;
    Stump stump;
    double left = 0.0;
    for (std::size_t l = 1; l < count; ++l) {
        left += pairs[l - 1].t;
        const std::size_t r = count - l;
        // No threshold can separate equal x values, so a cut between them is passed over, but only
        // after left has taken in the row.
        if (l < min_leaf || r < min_leaf || pairs[l - 1].x == pairs[l].x) continue;
        const double nl = static_cast<double>(l);
        const double nr = static_cast<double>(r);
        // With targets -1, -1, 1, 1 and a cut in the middle (leaf size aside), this is 4/2 + 4/2 -
        // 0 = 4, equal to sst, for a share of 1.
        const double gain = left * left / nl + (sum - left) * (sum - left) / nr - sum * sum / n;
        // Strictly greater, so the leftmost of equally good cuts is kept.
        if (gain > best) {
            best = gain;
            stump.threshold = (pairs[l - 1].x + pairs[l].x) / 2.0;
            stump.left_value = left / nl;
            stump.right_value = (sum - left) / nr;
        }
    }
    if (!(best > 0.0)) return std::nullopt;
    stump.train_gain = best / std::max(sst, 1e-12);
    return stump;
}

// Measures error against predicting 0, not the evaluation mean. Targets 1, -1 predicted as 0.5,
// -0.5 give sse 0.5 and sy 2, so a gain of 0.75; a stump that does worse than 0 gets a negative
// gain.
std::optional<StumpScore> score_stump(const Stump& stump, std::span<const double> x_eval,
                                      std::span<const double> t_eval) {
    const std::size_t eval_rows = std::min(x_eval.size(), t_eval.size());
    double sse = 0.0;
    double sy = 0.0;
    std::size_t used = 0;
    for (std::size_t r = 0; r < eval_rows; ++r) {
        if (!std::isfinite(t_eval[r])) continue;
        const double xe = x_eval[r];
        // Values equal to the threshold go left, as they must to match the sides that fit_stump
        // averaged.
        const double side = xe <= stump.threshold ? stump.left_value : stump.right_value;
        const double prediction = std::isfinite(xe) ? side : 0.0;
        sse += (t_eval[r] - prediction) * (t_eval[r] - prediction);
        sy += t_eval[r] * t_eval[r];
        ++used;
    }
    if (used < 2 || sy <= 1e-12) return std::nullopt;
    return StumpScore{stump.train_gain, (sy - sse) / sy};
}

bool passes_honest_check(double r_t, double r_e, const std::optional<StumpScore>& stump, const LtsoConfig& config) {
    if (r_t * r_e <= 0.0) return false;
    // With honest_ratio 0.15, r_t = 0.4 asks for |r_e| of at least 0.06, while r_t = 0.05 would
    // ask for 0.0075 and meets the 0.01 floor instead.
    if (std::max(std::fabs(r_t) * config.honest_ratio, 0.01) > std::fabs(r_e)) return false;
    return stump.has_value() && !(stump->eval_gain < config.min_gain);
}

// With 100 scores and alpha 0.05 the level is 0.9995 and 99 x 0.9995 = 98.95, so position 98, the
// second highest, is returned. A single score is its own threshold.
double permutation_threshold(std::vector<double> null_scores, double null_alpha) {
    internal_check(!null_scores.empty(), "a null threshold needs at least one candidate");
    std::sort(null_scores.begin(), null_scores.end(),
              [](double a, double b) { return key_before(a, b, SortOrder::Ascending); });
    const double m = static_cast<double>(null_scores.size());
    const double level = std::clamp(1.0 - null_alpha / m, 0.0, 1.0);
    const std::size_t at = saturating_f64_to_usize((m - 1.0) * level);
    return null_scores[std::min(at, null_scores.size() - 1)];
}

std::vector<LtsoAccepted> ltso_search(const LtsoRows& train, std::span<const uint64_t> numeric,
                                      std::span<const uint64_t> categorical, const LtsoConfig& config,
                                      const std::optional<LtsoRows>& eval, const LtsoSwitches& switches) {
    if (!config.enabled || (!eval && !switches.allow_no_eval)) return {};
    const std::vector<VirtualFeatureDef> candidates =
        build_ltso_candidates(train, numeric, categorical, config, switches);
    if (candidates.empty()) return {};
    XorShift rng;
    // Both shuffles are drawn here, before the parallel pass, so thread scheduling cannot change
    // them. The training shuffle must come first, as the evaluation one starts from the state it
    // leaves.
    const std::vector<double> shuffled = shuffled_target(train.target, rng);
    const std::vector<double> shuffled_eval = eval ? shuffled_eval_target(eval->target, rng) : std::vector<double>{};
    const uint64_t cap = acceptance_cap(config, switches);
    const SearchInputs in{train, eval, shuffled, shuffled_eval, config, cap > 0};
    // The longest step of the search: asked to stop between batches of candidates.
    const std::size_t rows = train.target.size() + (eval ? eval->target.size() : 0);
    const std::vector<CandidateFacts> facts = interruptible_parallel_map(
        candidates.size(), interrupt_batch(rows), [&](std::size_t c) { return candidate_facts(candidates[c], in); });
    // Serves as the bar only without evaluation rows. The early return on no candidates meets its
    // need for at least one score.
    const double thr0 = permutation_threshold(null_scores(facts), config.null_alpha);
    double thr = 0.0;
    if (eval) {
        thr = evaluation_threshold(facts);
        if (switches.walsh_only) thr *= switches.walsh_null_mult;
    }
    SearchState state;
    state.alive.assign(candidates.size(), 1);
    state.residual.assign(train.target.begin(), train.target.end());
    centre_finite(state.residual);
    while (state.accepted.size() < cap) {
        stop_if_interrupted();
        // Starts again from the threshold each round, since the scan below raises it. With
        // evaluation rows min_gain is the least it can be, and a NaN thr falls back to min_gain.
        double bar = !eval ? thr0 : std::isnan(thr) ? config.min_gain : std::max(config.min_gain, thr);
        const std::vector<VisitResult> visits = parallel_map(candidates.size(), [&](std::size_t c) {
            return state.alive[c] ? visit_candidate(candidates[c], facts[c], in, state) : VisitResult{};
        });
        std::optional<std::size_t> best;
        // Serial and in candidate order: together with the strict comparison, this gives ties to
        // the earlier candidate whatever order the visits finished in.
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (!state.alive[c]) continue;
            if (visits[c].visit != Visit::Scored) {
                // Safe to make permanent: the honest verdict never changes, and the accepted list
                // only grows, so a redundant candidate stays redundant.
                state.alive[c] = 0;
                if (visits[c].visit == Visit::HonestRejected) ++state.honest_rejected;
                continue;
            }
            if (visits[c].score > bar) {
                bar = visits[c].score;
                best = c;
            }
        }
        if (!best) break;
        state.alive[*best] = 0;
        // By now bar holds the winner's own score, not the threshold.
        state.accepted.push_back({candidate_column(candidates[*best], train.columns), candidates[*best], bar});
        // Without evaluation rows the train_gain printed is the absolute correlation with the
        // residual, not a stump's gain.
        const StumpScore gains = eval ? facts[*best].honest : StumpScore{bar, 0.0};
        if (switches.debug) write_accept_line(candidates[*best], bar, gains);
        // Has to follow the push_back, because it reads the column just stored.
        remove_explained(state.accepted.back().column, state.residual, train.target.empty());
    }
    if (switches.debug) {
        write_stderr(
            format_text("[LTSO:summary] candidates={} accepted={} honest_eval={} honest_rejected={} threshold={}\n",
                        candidates.size(), state.accepted.size(), eval.has_value(), state.honest_rejected,
                        format_fixed(eval ? thr : thr0, 6)));
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it every accepted column would be copied.
    return std::move(state.accepted);
}

// A row's side depends only on the seed and its position, so a larger n_rows leaves earlier rows
// where they were. The arithmetic wraps at 64 bits and the upper half decides: with seed 0, row 0
// hashes to 0 and is held out, while row 1 leaves remainder 3 and is searched.
HoldoutSplit search_holdout_split(uint64_t n_rows, uint64_t seed) {
    HoldoutSplit split;
    for (uint64_t r = 0; r < n_rows; ++r) {
        const uint64_t h = seed + r * 0x5851f42d4c957f2dULL;
        ((h >> 32) % 5 == 0 ? split.holdout : split.search).push_back(r);
    }
    return split;
}

}  // namespace ornavex
