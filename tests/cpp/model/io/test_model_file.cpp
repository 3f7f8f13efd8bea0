// The model file: the exact text of every record, reading back in object and array forms, the
// reader's messages and positions on edited files, corrupted files, and saving and loading on
// disk.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "helpers/failure.h"
#include "model/io/json_reader.h"
#include "model/io/model_file.h"
#include "model/model_structure.h"
#include "model/prediction.h"
#include "model_file_fixtures.h"

namespace ornavex {
namespace {

using testing::hand_built_model;
using testing::loadable_hand_built_model;
using testing::leaf_only_tree;

// These 28 bytes precede the model object in a written document. model_object_of and document_of
// cut and join at this length, and expected error columns are counted from it, so an error at the
// closing brace of an empty model object lands in column 30.
constexpr std::string_view kHead = "{\"format_version\":1,\"model\":";

// Copies the characters into an owned string before the temporary returned by model_file_text is
// destroyed.
std::string text_of(const OrnavexModel& model) { return std::string(model_file_text(model).text()); }

// Reads a document and writes the result again. Any accepted spelling of a model, whatever its
// member order, array form or spacing, can therefore be compared with the one text the writer
// gives for it.
std::string reread(const std::string& text) { return text_of(read_model_snapshot(text).model); }

// Returns the reader's message with its position, or an empty string if the text loads. Only
// JsonError is caught, so another kind of exception fails the calling test instead of passing as a
// message.
std::string read_error(const std::string& text) {
    try {
        read_model_snapshot(text);
    } catch (const JsonError& e) {
        return e.text;
    }
    return "";
}

// The model record of the documented small examples: construction values, one leaf, and three rows
// of two numeric columns, the second missing in row 2.
BinnedData documented_binned() {
    BinnedData b;
    // Values are laid out column by column: column 0 is 0, 1, 1 and column 1 is 0, 1, missing. The
    // non-missing arrays below agree with this order, listing bins 0 and 1 at rows 0 and 1 for
    // column 1.
    b.bin_indices = {0, 1, 1, 0, 1, kMissingBin};
    b.bin_edges = {{1.0, 2.0}, {5.0, 7.0}};
    b.n_features = 2;
    b.n_rows = 3;
    b.is_categorical = {false, false};
    b.feature_has_missing = {false, true};
    b.feature_non_missing_count = {3, 2};
    // Column k owns the entries from offset k up to offset k + 1. Column 0 has no missing value
    // and lists nothing (0 to 0), although its non-missing count is 3; column 1 owns entries 0 to
    // 2.
    b.non_missing_offsets = {0, 0, 2};
    b.non_missing_row_indices = {0, 1};
    b.non_missing_bin_values = {0, 1};
    // One zero per row and column, 3 * 2 = 6. ImplicitZeroLookupColumnsAreWrittenAsTheirZeros
    // relies on this being all zeros.
    b.cll_hash_bins = {0, 0, 0, 0, 0, 0};
    b.cll_is_categorical = {false, false};
    b.cll_n_bins = {0, 0};
    b.n_raw_features = 2;
    return b;
}

// The small base document for the edit tests. Most of its lists are empty and its one tree is a
// single leaf, so an edit can replace a short piece such as an empty list without disturbing
// anything else.
OrnavexModel plain_model() {
    OrnavexModel m = new_model(ModelSettings{});
    m.trees = {leaf_only_tree(0.5)};
    m.binned = documented_binned();
    m.n_features = 2;
    return m;
}

// ---- members of one compact object, as the writer lays them out ----

struct Member {
    // Held without its quotes; object_of puts them back.
    std::string key;
    // The raw JSON text of the value, never parsed, so taking an object apart and joining it again
    // gives the same bytes.
    std::string value;
};

// Returns the index just past the value that starts at pos: the first comma or closing bracket
// outside any nested container, or the end of the text if there is neither. The text must be well
// formed, because the inner loop looks for a closing quote without testing for the end.
std::size_t end_of_value(const std::string& text, std::size_t pos) {
    int depth = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
            // Brackets and commas inside a string must not count. The loop stops on the closing
            // quote, and the outer increment then steps past it.
            for (++pos; text[pos] != '"'; ++pos) {
                // Skips the character after a backslash, so an escaped quote does not end the
                // string early.
                if (text[pos] == '\\') ++pos;
            }
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            // A closing bracket at depth 0 belongs to the container around the value, so the value
            // ended just before it.
            if (depth == 0) return pos;
            --depth;
        } else if (c == ',' && depth == 0) {
            return pos;
        }
    }
    return pos;
}

// Splits the top level of a compact object into its members in file order; nested values stay as
// raw text. It works only on text without whitespace, because it expects each key right after a
// brace or comma and each value right after the colon.
std::vector<Member> members_of(const std::string& object) {
    std::vector<Member> members;
    std::size_t pos = 1;
    // Ends the loop for an empty object, where index 1 holds the closing brace, and after the last
    // member. For {"a":1} the value ends at index 6, pos becomes 7, the length of the string, and
    // indexing there yields a NUL rather than a quote.
    while (object[pos] == '"') {
        std::size_t key_end = object.find('"', pos + 1);
        // The + 2 steps over the key's closing quote and the colon.
        std::size_t value_end = end_of_value(object, key_end + 2);
        members.push_back({object.substr(pos + 1, key_end - pos - 1), object.substr(key_end + 2, value_end - key_end - 2)});
        pos = value_end + 1;
    }
    return members;
}

// The inverse of members_of for compact text. The size test puts a comma before every member but
// the first, because out holds just the opening brace until then.
std::string object_of(const std::vector<Member>& members) {
    std::string out = "{";
    for (const Member& m : members) out += (out.size() > 1 ? ",\"" : "\"") + m.key + "\":" + m.value;
    return out + "}";
}

// Drops the keys, so the order of the members alone decides which field each value fills. Callers
// must pass them in the writer's order.
std::string array_of(const std::vector<Member>& members) {
    std::string out = "[";
    for (const Member& m : members) out += (out.size() > 1 ? "," : "") + m.value;
    return out + "]";
}

// Strips the fixed head and the document's one closing brace. It does no searching, so it is right
// only for a document exactly as written with format version 1.
std::string model_object_of(const std::string& document) {
    return document.substr(kHead.size(), document.size() - kHead.size() - 1);
}

std::string document_of(const std::string& model_object) { return std::string(kHead) + model_object + "}"; }

// Replaces the first occurrence only. If the piece to replace is gone, the test fails here;
// otherwise a change in the written format would leave the text unedited and the case would test
// nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// ---- the text written ----

TEST(ModelFileText, DocumentFrameAndModelFieldOrder) {
    std::string text = text_of(plain_model());
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(text.rfind("{\"format_version\":1,\"model\":{\"max_depth\":6,\"learning_rate\":0.3,", 0), 0u);
    EXPECT_TRUE(text.ends_with(",\"sumdiff_pairs\":[],\"sumdiff_edges\":[]}}"));
    std::vector<Member> members = members_of(model_object_of(text));
    // The last three fields are written only where they matter: soft prediction, a lengthened
    // cat_features and one that holds a dataset's mask.
    ASSERT_EQ(members.size(), kModelFieldCount - 3);
    // Comparing by position fixes the order as well as the names. Array-form files depend on that
    // order, since there a value is known only by its place.
    for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].key, model_field_names()[i]);
    EXPECT_EQ(std::string(model_field_names()[kModelFieldCount - 3]), "soft_leaf_terms");
    EXPECT_EQ(std::string(model_field_names()[kModelFieldCount - 2]), "cat_features_appended");
    EXPECT_EQ(std::string(model_field_names()[kModelFieldCount - 1]), "cat_features_from_dataset");
}

TEST(ModelFileText, GoldenRecords) {
    std::string text = text_of(plain_model());
    // Adjacent literals join into one string, so the line breaks fall in the middle of names. The
    // empty lists and the null lookup are part of the expected text: a tree with one leaf still
    // writes every one of these members.
    EXPECT_NE(text.find(
                  "\"trees\":[{\"split_features\":[4294967295],\"split_bins\":[0],\"values\":[0.5],\"left_children\":["
                  "0],\"right_children\":[0],\"missing_goes_left\":[true],\"is_oblique_split\":[false],\"is_cat_split\""
                  ":[false],\"cat_left_masks\":[[]],\"oblique_features\":[4294967295,4294967295],\"oblique_weights\":["
                  "0.0,0.0],\"oblique_thresholds\":[0.0],\"cat_lookups\":[null],\"ramp_slopes\":[],\"ramp_features\":[]"
                  ",\"ramp_k\":1,\"leaf_pair_slopes\":[],\"leaf_pair_features\":[],\"quad_slopes\":[],\"quad_pairs\":[],"
                  "\"quad_n_interactions\":0,\"node_h_sum\":[0.0],\"node_count\":[0],\"cat_pair_feat2\":[4294967295],"
                  "\"cat_pair_bucket_map_a\":[[]],\"cat_pair_bucket_map_b\":[[]],\"cat_pair_cell_mask\":[0],\"cat_pair_"
                  "k_buckets\":[0]}],"),
              std::string::npos);
    // The expected text runs past the closing brace of the record into the model's own n_features,
    // so an extra member at the end of the binned record would also fail here.
    EXPECT_NE(text.find("\"binned\":{\"bin_indices\":[0,1,1,0,1,65535],\"bin_edges\":[[1.0,2.0],[5.0,7.0]],\"n_"
                        "features\":2,\"n_rows\":3,\"is_categorical\":[false,false],\"feature_has_missing\":[false,"
                        "true],\"feature_non_missing_count\":[3,2],\"non_missing_offsets\":[0,0,2],\"non_missing_row_"
                        "indices\":[0,1],\"non_missing_bin_values\":[0,1],\"cll_hash_bins\":[0,0,0,0,0,0],\"cll_is_"
                        "categorical\":[false,false],\"cll_n_bins\":[0,0],\"n_raw_features\":2,\"virtual_first_id\":"
                        "18446744073709551615,\"virtual_defs\":[],\"split_pessimism\":0.0,\"cat_prototype_bins\":0,"
                        "\"cat_audit_strength\":0.0,\"split_contrast_penalty\":0.0,\"signal_gate\":0.0},\"n_features\":2,"),
              std::string::npos);
}

TEST(ModelFileText, GoldenValuesOfEveryKind) {
    std::string text = text_of(hand_built_model());
    // Each piece pins one kind of value: the largest unsigned integer, an escaped string, negative
    // zero, NaN written as null, maps with quoted integer keys, pairs and triples as short arrays,
    // and the tagged records. Identity holds a bare number under its tag, while the other virtual
    // features shown hold an object of named fields.
    const char* pieces[] = {
        "\"seed\":18446744073709551615,",
        "\"eval_metric\":\"rmse\\t\xc3\xa9\\\"\\\\\",",
        "\"feature_gain_prior\":[0.5,-0.0,1e+300],",
        "\"monotone_constraints\":[-1,0,1],",
        "\"complement_debias_mode\":3,",
        "\"vertical_prior\":{\"mean\":0.5,\"edges\":[[1.0]],\"effects\":[[0.0,0.1,0.2]]},",
        "\"cfe_tables\":[{\"-9223372036854775808\":[3.0,[1.5,-0.25]],\"4\":[1.0,[]]},{}],",
        "\"cat_offset_maps\":[{\"-3\":0.5,\"7\":2.0},{}],",
        "\"ordered_ctr_maps\":[{\"-9\":0.75,\"1\":0.25}],",
        "\"ordered_ctr_pair_features\":[[0,1]],",
        "\"ordered_ctr_triple_features\":[[0,1,2]],",
        "\"val_losses\":[0.5,null,0.25],",
        "\"tree_in_sample\":[[0,18446744073709551615],[],[2]],",
        "\"oblique_weights\":[0.1,-2.5,0.0,",
        "\"cat_left_masks\":[[],[1,2,18446744073709551615],[],",
        "\"cat_lookups\":[null,null,null,{\"feature\":1,\"feature2\":4294967295,\"feature3\":4294967295,\"bin_values\":"
        "[0.25,-0.5,0.0],\"default_value\":0.1,\"is_numeric\":false,\"n_coarse_bins\":0,\"pair_stride\":0,\"triple_"
        "stride\":0},null,{\"feature\":0,",
        "\"quad_pairs\":[[0,0]],",
        "\"virtual_defs\":[{\"Identity\":4},{\"Ratio\":{\"i\":3,\"j\":7,\"eps_floor\":0.001}},{\"Diff\":{\"i\":3,\"j\":"
        "7}},",
        "{\"CatMeanBy\":{\"num_i\":0,\"cat_j\":1,\"levels\":[0.0,2.0,5.0],\"values\":[0.5,0.75],\"default\":0.1}},",
        "{\"CatDevBy\":{\"num_i\":1,\"cat_j\":4,\"levels\":[0.0,2.0,5.0],\"means\":[1.5,0.25,-3.0],\"default_mean\":"
        "0.75}},",
        "{\"SqrtAbs\":{\"i\":2}},{\"Square\":{\"i\":1}},{\"Walsh2\":{\"i\":3,\"threshold_i\":0.5,\"j\":7,\"threshold_"
        "j\":-1.25}},",
    };
    for (const char* piece : pieces) EXPECT_NE(text.find(piece), std::string::npos) << piece;
}

TEST(ModelFileText, ImplicitZeroLookupColumnsAreWrittenAsTheirZeros) {
    // One model holds its lookup columns as stored zeros; the other has an empty array and only a
    // column count. With 2 columns and 3 rows both must write the same six zeros, so the shorter
    // form in memory never shows in the file.
    const OrnavexModel held = plain_model();
    OrnavexModel implicit = plain_model();
    implicit.binned->cll_hash_bins.clear();
    implicit.binned->zero_lookup_columns = 2;
    EXPECT_EQ(text_of(implicit), text_of(held));
}

// ---- reading back ----

TEST(ModelFileRoundTrip, SameBytesAndSameValues) {
    OrnavexModel original = hand_built_model();
    std::string text = text_of(original);
    ModelSnapshot snapshot = read_model_snapshot(text);
    EXPECT_EQ(snapshot.format_version, 1u);
    // Equal text alone would miss a value that is written wrongly the same way both times, so the
    // checks below compare fields with the original model or with known values.
    EXPECT_EQ(text_of(snapshot.model), text);

    const OrnavexModel& m = snapshot.model;
    EXPECT_EQ(m.seed, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(m.eval_metric, original.eval_metric);
    // NaN is unequal to itself, so it is tested by kind instead of by comparison.
    EXPECT_TRUE(std::isnan(m.val_losses[1]));
    // Negative zero compares equal to zero; only the sign bit shows that the sign survived.
    EXPECT_TRUE(std::signbit(m.feature_gain_prior[1]));
    EXPECT_EQ(m.monotone_constraints, original.monotone_constraints);
    EXPECT_EQ(m.cfe_tables, original.cfe_tables);
    EXPECT_EQ(m.trees[1].oblique_weights, original.trees[1].oblique_weights);
    EXPECT_EQ(m.trees[1].cat_lookups[5]->bin_values, original.trees[1].cat_lookups[5]->bin_values);
    EXPECT_EQ(m.trees[2].values, original.trees[2].values);
    ASSERT_TRUE(m.binned.has_value());
    ASSERT_EQ(m.binned->virtual_defs.size(), 16u);
    // The fixture holds one virtual feature of each of the 16 kinds in variant order, so entry k
    // must come back as alternative k. A tag read as the wrong kind shows up here.
    for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(m.binned->virtual_defs[k].index(), k);
    const auto& dev = std::get<vf::CatDevBy>(m.binned->virtual_defs[9]);
    EXPECT_EQ(dev.means, (std::vector<double>{1.5, 0.25, -3.0}));
    // These bins are not among the members of the binned record, so a model that was just read has
    // none.
    EXPECT_TRUE(m.binned->row_major_bins.empty());
}

TEST(ModelFileRoundTrip, OtherBinValuesAreWrittenOnlyWhenThereAreSome) {
    OrnavexModel m = hand_built_model();
    EXPECT_EQ(text_of(m).find("cat_other_values"), std::string::npos);
    // One non-empty list is enough for the member to be written, and the empty lists around it are
    // written too, so that each list keeps its position.
    m.binned->cat_other_values = {{}, {4.0, 6.5}, {}};
    const std::string text = text_of(m);
    // The closing brace in the expected text fixes the member as the last of the binned record,
    // after signal_gate.
    EXPECT_NE(text.find("\"signal_gate\":2.0,\"cat_other_values\":[[],[4.0,6.5],[]]}"), std::string::npos);
    EXPECT_EQ(read_model_snapshot(text).model.binned->cat_other_values, m.binned->cat_other_values);
    EXPECT_EQ(reread(text), text);
}

// A table's newer cell layouts are written only when set; a file without them reads the older
// layouts, so files written before them load and predict as they did.
TEST(ModelFileRoundTrip, TableLayoutsAreWrittenOnlyWhenSet) {
    OrnavexModel model = hand_built_model();
    const std::string plain = text_of(model);
    EXPECT_EQ(plain.find("mixed_hash"), std::string::npos);
    EXPECT_EQ(plain.find("coarse_codes"), std::string::npos);
    // A reference into the model, so the two assignments below change what text_of writes next.
    // The fixture must hold a table, not a null, at this node.
    CatLookup& table = *model.trees[1].cat_lookups[5];
    table.mixed_hash = true;
    table.coarse_codes = 64;
    const std::string text = text_of(model);
    EXPECT_NE(text.find("\"mixed_hash\":true,\"coarse_codes\":64}"), std::string::npos);
    const OrnavexModel read = read_model_snapshot(text).model;
    EXPECT_TRUE(read.trees[1].cat_lookups[5]->mixed_hash);
    EXPECT_EQ(read.trees[1].cat_lookups[5]->coarse_codes, 64u);
    EXPECT_EQ(text_of(read), text);
    // Reading the text taken before the two fields were set must give false and 0, whatever the
    // model in memory holds by now.
    const OrnavexModel older = read_model_snapshot(plain).model;
    EXPECT_FALSE(older.trees[1].cat_lookups[5]->mixed_hash);
    EXPECT_EQ(older.trees[1].cat_lookups[5]->coarse_codes, 0u);
}

TEST(ModelFileRoundTrip, ObjectAndArrayFormsReadAlike) {
    std::string text = text_of(hand_built_model());
    std::string model = model_object_of(text);
    std::vector<Member> members = members_of(model);

    // In object form the order of members carries no meaning, so the fully reversed model must
    // read the same.
    std::vector<Member> reversed(members.rbegin(), members.rend());
    EXPECT_EQ(reread(document_of(object_of(reversed))), text);
    EXPECT_EQ(reread(document_of(array_of(members))), text);
    // The outer document has an array form as well: the version first, then the model.
    EXPECT_EQ(reread("[1," + model + "]"), text);

    // Each nested record in array form, and members reordered.
    auto rewrite_member = [&](const std::string& key, const std::function<std::string(const std::string&)>& form) {
        // Works on a copy, so every call starts from the unedited members and the rewrites do not
        // pile up.
        std::vector<Member> edited = members;
        for (Member& m : edited) {
            if (m.key == key) m.value = form(m.value);
        }
        return document_of(object_of(edited));
    };
    // Converts one level only; objects inside the record stay in object form, which also covers a
    // mix of the two.
    auto as_array = [](const std::string& object) { return array_of(members_of(object)); };
    EXPECT_EQ(reread(rewrite_member("vertical_prior", as_array)), text);
    EXPECT_EQ(reread(rewrite_member("binned", as_array)), text);
    // Index 216 is the place of the tree list in the writer's field order, as 218 is that of
    // binned below. A field added before them shifts both numbers.
    std::string tree_list = members[216].value;
    // The scan starts after the opening bracket at index 1 and stops at the comma after the first
    // tree. Subtracting 1 turns that index into the length of the tree's text.
    std::string first_tree = tree_list.substr(1, end_of_value(tree_list, 1) - 1);
    EXPECT_EQ(reread(replaced(text, first_tree, as_array(first_tree))), text);
    // The nine values stop before the two layout fields at the end of the record, which may be
    // left out. With eight values the record is refused, as one of the error cases shows.
    EXPECT_EQ(reread(replaced(text, "{\"feature\":1,\"feature2\":4294967295,\"feature3\":4294967295,\"bin_values\":[0."
                                    "25,-0.5,0.0],\"default_value\":0.1,\"is_numeric\":false,\"n_coarse_bins\":0,\"pa"
                                    "ir_stride\":0,\"triple_stride\":0}",
                              "[1,4294967295,4294967295,[0.25,-0.5,0.0],0.1,false,0,0,0]")),
              text);
    // A tagged record keeps its tag as the key; only the fields under it take the array form.
    EXPECT_EQ(reread(replaced(text, "{\"Ratio\":{\"i\":3,\"j\":7,\"eps_floor\":0.001}}", "{\"Ratio\":[3,7,0.001]}")),
              text);
    EXPECT_EQ(reread(replaced(text, "{\"Diff\":{\"i\":3,\"j\":7}}", "{\"Diff\":{\"j\":7,\"i\":3}}")), text);
    EXPECT_EQ(reread(replaced(text, "\"vertical_prior\":{\"mean\":0.5,\"edges\":[[1.0]],\"effects\":[[0.0,0.1,0.2]]}",
                              "\"vertical_prior\":{\"effects\":[[0.0,0.1,0.2]],\"mean\":0.5,\"edges\":[[1.0]]}")),
              text);

    // A binned record of 20 values reads its signal gate as 0.0.
    std::vector<Member> binned = members_of(members[218].value);
    // Removes signal_gate, the last of the 21 written values. The fixture's gate is 2.0, so
    // reading 0.0 shows that the default was used.
    binned.pop_back();
    OrnavexModel without_gate = read_model_snapshot(rewrite_member("binned", [&](const std::string&) {
                                                        return array_of(binned);
                                                    })).model;
    EXPECT_EQ(without_gate.binned->signal_gate, 0.0);
    // The value before the missing one must stay in its own field and not slide into the gate.
    EXPECT_EQ(without_gate.binned->split_contrast_penalty, 1e-9);
}

TEST(ModelFileRoundTrip, WhitespaceAndUnknownMembersAreIgnored) {
    std::string text = text_of(hand_built_model());
    std::string spaced;
    for (char c : text) {
        // Only the characters themselves are looked at, not whether they stand inside a string.
        // The fixture's strings must therefore hold none of these four, or the spacing would
        // change their values.
        if (c == ',' || c == ':' || c == '[' || c == '{') {
            spaced += std::string(" \r\n\t") + c + " ";
        } else {
            spaced += c;
        }
    }
    EXPECT_EQ(reread(" \n" + spaced + "\n "), text);

    // The ignored value mixes nested containers, a null, an escaped quote and an exponent, so
    // skipping it correctly takes real parsing and not just a search for the next comma. The
    // trailing comma lets it stand before an existing first member.
    const std::string note = "\"note\":[1,{\"a\":null,\"b\":[true,\"x\\\"\",-1.5e3]}],";
    std::string noted = text;
    // Each opening picks the first record of one kind, from the document down to a tagged virtual
    // feature. The last one includes its closing brace, so that it matches Diff and not Ratio,
    // whose record goes on with eps_floor.
    for (const std::string& opening : {std::string("{\"format_version\""), std::string("{\"max_depth\""),
                                       std::string("{\"split_features\""), std::string("{\"mean\""),
                                       std::string("{\"bin_indices\""), std::string("{\"feature\""),
                                       std::string("{\"i\":3,\"j\":7}")}) {
        // The edits build on each other, so the final text has an unknown member in all these
        // records at once. Dropping the first character of the opening removes the brace that was
        // just written before the note.
        noted = replaced(noted, opening, "{" + note + opening.substr(1));
    }
    EXPECT_EQ(reread(noted), text);
    // An unknown value nested 5000 arrays deep must be skipped like any other, not refused for its
    // depth.
    std::string deep_note = "\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + ",";
    EXPECT_EQ(reread(replaced(text, "{\"max_depth\"", "{" + deep_note + "\"max_depth\"")), text);
}

TEST(ModelFileRoundTrip, AbsentOptionalMembersTakeTheirFileDefaults) {
    // Positions in the writer's field order, counted from 0. Adding a field in the middle of the
    // model shifts every later number here, while the index comparison below would go on quietly
    // dropping the wrong members; the count after it catches only a change in the total.
    const std::size_t optional_positions[] = {5,  6,  7,  22, 34, 56, 57, 58, 59, 60, 61, 62, 63,
                                              64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76,
                                              77, 78, 79, 84, 85, 96, 125, 126, 127, 128, 129, 170, 218};
    std::string text = text_of(hand_built_model());
    std::vector<Member> members = members_of(model_object_of(text));
    std::vector<Member> required;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (std::find(std::begin(optional_positions), std::end(optional_positions), i) == std::end(optional_positions))
            required.push_back(members[i]);
    }
    // The writer gives 230 members for this model, and 39 positions are listed as optional, which
    // leaves 191.
    ASSERT_EQ(required.size(), 191u);
    OrnavexModel m = read_model_snapshot(document_of(object_of(required))).model;
    // The defaults for a file are not all zero: these two flags read as true when absent.
    EXPECT_TRUE(m.cfe_counter);
    EXPECT_TRUE(m.cfe_aggmax);
    EXPECT_EQ(m.cfe_folds, 0u);
    EXPECT_EQ(m.cfe_max_pairs, 0u);
    EXPECT_EQ(m.cfe_smooth, 0.0);
    EXPECT_FALSE(m.cfe_demote_raw);
    EXPECT_EQ(m.vertical_init_cycles, 0u);
    EXPECT_EQ(m.main_effect_depth, 0u);
    EXPECT_EQ(m.residual_focus_max_scale, 0.0);
    EXPECT_EQ(m.residual_focus_mode, "");
    EXPECT_TRUE(m.vertical_prior.effects.empty());
    EXPECT_TRUE(m.cfe_tables.empty());
    EXPECT_TRUE(m.ordered_ctr_priors.empty());
    EXPECT_FALSE(m.binned.has_value());
    EXPECT_EQ(m.seed, std::numeric_limits<uint64_t>::max());  // required members as read

    // In array form the same members may be left off only at the end, and binned never.
    std::vector<Member> first_five(members.begin(), members.begin() + 5);
    std::string five = array_of(first_five);
    EXPECT_EQ(read_error(document_of(five)),
              "invalid length 8, expected struct OrnavexModel with 233 elements at line 1 column " +
                  std::to_string(kHead.size() + five.size()));
}

// ---- the reader's errors on edited files ----

struct ErrorCase {
    // Must occur in the base text, and its first occurrence must be the intended one, since
    // replaced edits only that.
    std::string from;
    std::string to;
    // The message without its position; the loop adds the line and column.
    std::string message;
    std::string anchor;  // the error's column is where this text ends in the edited file
};

TEST(ModelFileErrors, EditsOfAValidFile) {
    const std::string base = text_of(plain_model());
    // The tags in variant order, as the reader lists them after a name it does not know. A tag
    // must match exactly, so diff in lower case is refused as well.
    const std::string virtual_tags =
        "one of `Identity`, `Ratio`, `Diff`, `Product`, `HingePos`, `HingeNeg`, `GatedAbove`, `GatedBelow`, "
        "`CatMeanBy`, `CatDevBy`, `CatStdBy`, `Log1p`, `SqrtAbs`, `Square`, `Walsh2`, `Walsh3`";
    // An empty list occurs here in the plain model, which leaves room to insert any single
    // definition.
    const std::string defs = "\"virtual_defs\":[]";
    // The column depends on the fault. A wrong scalar is reported at its last character, but a
    // sequence or map in the wrong place at the character before it. A duplicate is reported at
    // the end of the repeated key, and a missing field at the closing brace of its record. Cases
    // that add a member "x" hang the original value under an unknown name, which keeps the rest of
    // the document well formed around the replaced value.
    const ErrorCase cases[] = {
        {"\"max_depth\":6,", "\"max_depth\":6.0,", "found floating point `6.0` where a whole number from 0 to 18446744073709551615 belongs",
         "\"max_depth\":6.0"},
        {"\"max_depth\":6,", "\"max_depth\":-1,", "found integer `-1` where a whole number from 0 to 18446744073709551615 belongs", "\"max_depth\":-1"},
        {"\"max_depth\":6,", "\"max_depth\":\"6\",", "found string \"6\" where a whole number from 0 to 18446744073709551615 belongs",
         "\"max_depth\":\"6\""},
        {"\"learning_rate\":0.3", "\"learning_rate\":+1", "expected value", "\"learning_rate\":+"},
        {"\"learning_rate\":0.3", "\"learning_rate\":.5", "expected value", "\"learning_rate\":."},
        {"\"learning_rate\":0.3", "\"learning_rate\":1.", "invalid number", "\"learning_rate\":1.,"},
        {"\"learning_rate\":0.3", "\"learning_rate\":01", "invalid number", "\"learning_rate\":01"},
        {"\"learning_rate\":0.3", "\"learning_rate\":1e400", "number out of range", "\"learning_rate\":1e400"},
        {"\"learning_rate\":0.3", "\"learning_rate\":[]", "found sequence where a number belongs", "\"learning_rate\":"},
        {"\"learning_rate\":0.3", "\"max_depth\":6,\"learning_rate\":0.3", "duplicate field `max_depth`",
         "6,\"max_depth\""},
        {"\"learning_rate\":0.3", "\"learning_rate\" :0.3,\"learning_rate\" :1", "duplicate field `learning_rate`",
         "0.3,\"learning_rate\" "},
        {"\"seed\":0", "\"seed\":-1", "found integer `-1` where a whole number from 0 to 18446744073709551615 belongs", "\"seed\":-1"},
        {"\"complement_debias_mode\":0", "\"complement_debias_mode\":256", "found integer `256` where a whole number from 0 to 255 belongs",
         "\"complement_debias_mode\":256"},
        {"\"task\":\"regression\"", "\"task\":5", "found integer `5` where a string belongs", "\"task\":5"},
        {"\"task\":\"regression\"", "\"task\":\"\\udc00\"", "lone leading surrogate in hex escape",
         "\"task\":\"\\udc00"},
        {"\"vertical_init\":false", "\"vertical_init\":1", "found integer `1` where a boolean belongs",
         "\"vertical_init\":1"},
        {"\"vertical_init\":false", "\"vertical_init\":fals", "unknown word (expected true, false or null)", "\"vertical_init\":fals,"},
        {"\"vertical_prior\":{", "\"vertical_prior\":null,\"x\":{", "found null where an object belongs",
         "\"vertical_prior\":null"},
        {"\"vertical_prior\":{\"mean\":0.0,", "\"vertical_prior\":{", "the field \"mean\" is missing", "\"effects\":[]}"},
        {"\"vertical_prior\":{\"mean\":0.0,\"edges\":[],\"effects\":[]}", "\"vertical_prior\":[0.5,[]]",
         "invalid length 2, expected struct VerticalPrior with 3 elements", "\"vertical_prior\":[0.5,[]]"},
        {"\"monotone_constraints\":[]", "\"monotone_constraints\":[-1,0,1,-129]",
         "found integer `-129` where a whole number from -128 to 127 belongs", "[-1,0,1,-129"},
        {"\"cat_features\":[]", "\"cat_features\":[true,0]", "found integer `0` where a boolean belongs",
         "[true,0"},
        {"\"trees\":[", "\"trees\":[null,", "found null where an object belongs", "\"trees\":[null"},
        {"\"trees\":[", "\"trees\":null,\"x\":[", "found null where a sequence belongs", "\"trees\":null"},
        {"\"split_features\":[4294967295]", "\"split_features\":[4294967296]",
         "found integer `4294967296` where a whole number from 0 to 4294967295 belongs", "[4294967296"},
        {"\"split_bins\":[0]", "\"split_bins\":[65536]", "found integer `65536` where a whole number from 0 to 65535 belongs",
         "\"split_bins\":[65536"},
        {"\"split_bins\":[0]", "\"split_bins\":[3.0]", "found floating point `3.0` where a whole number from 0 to 65535 belongs",
         "\"split_bins\":[3.0"},
        {"\"cat_pair_k_buckets\":[0]", "\"cat_pair_k_buckets\":[256]", "found integer `256` where a whole number from 0 to 255 belongs",
         "\"cat_pair_k_buckets\":[256"},
        {"\"cat_left_masks\":[[]]", "\"cat_left_masks\":[[-1]]", "found integer `-1` where a whole number from 0 to 18446744073709551615 belongs", "[[-1"},
        {"\"cat_pair_cell_mask\":[0]", "\"cat_pair_cell_mask\":[0.5]", "found floating point `0.5` where a whole number from 0 to 18446744073709551615 belongs",
         "\"cat_pair_cell_mask\":[0.5"},
        {"\"ramp_k\":1", "\"ramp_k\":-1", "found integer `-1` where a whole number from 0 to 18446744073709551615 belongs", "\"ramp_k\":-1"},
        {"\"cat_lookups\":[null]", "\"cat_lookups\":[nul]", "unknown word (expected true, false or null)", "[nul]"},
        {"\"cat_lookups\":[null]", "\"cat_lookups\":[5]", "found integer `5` where an object belongs",
         "\"cat_lookups\":[5"},
        {"\"cat_lookups\":[null]", "\"cat_lookups\":[[3,4294967295,4294967295,[0.25],0.1,false,0,0]]",
         "invalid length 8, expected struct CatLookup with 11 elements", "false,0,0]"},
        {"\"quad_pairs\":[]", "\"quad_pairs\":[[1]]", "invalid length 1, expected a tuple of size 2", "[[1]"},
        {"\"quad_pairs\":[]", "\"quad_pairs\":[[1,2,3]]", "trailing characters", "[[1,2,3"},
        {"\"quad_pairs\":[]", "\"quad_pairs\":[[1,2,]]", "trailing comma", "[[1,2,]"},
        {"\"quad_pairs\":[]", "\"quad_pairs\":[[1,2] [3,4]]", "expected `,` or `]`", "[[1,2] ["},
        {"\"node_count\":[0]", "\"node_count\":[0],\"values\":[1.0]", "duplicate field `values`",
         "\"node_count\":[0],\"values\""},
        {"\"tree_in_sample\":[]", "\"tree_in_sample\":[[1.5]]", "found floating point `1.5` where a whole number from 0 to 18446744073709551615 belongs",
         "\"tree_in_sample\":[[1.5"},
        {"\"cfe_tuples\":[]", "\"cfe_tuples\":[[1.5]]", "found floating point `1.5` where a whole number from 0 to 18446744073709551615 belongs",
         "\"cfe_tuples\":[[1.5"},
        {"\"cfe_tables\":[]", "\"cfe_tables\":[{\"1\":[2.0]}]", "invalid length 1, expected a tuple of size 2",
         "[2.0]"},
        {"\"cat_offset_maps\":[]", "\"cat_offset_maps\":[{\"07\":1.5}]", "invalid number", "[{\"07"},
        {"\"cat_offset_maps\":[]", "\"cat_offset_maps\":[{\" 7\":1.5}]",
         "invalid value: expected key to be a number in quotes", "[{\" "},
        {"\"cat_offset_maps\":[]", "\"cat_offset_maps\":[{\"7 \":1.5}]", "expected `\"`", "[{\"7 "},
        {"\"cat_offset_maps\":[]", "\"cat_offset_maps\":[{\"1e2\":1.5}]",
         "found floating point `100.0` where a whole number from -9223372036854775808 to 9223372036854775807 belongs", "[{\"1e2"},
        {"\"cat_offset_maps\":[]", "\"cat_offset_maps\":[[]]", "found sequence where a map belongs",
         "\"cat_offset_maps\":["},
        {"\"cat_offset_maps\":[]", "\"cat_offset_maps\":[{\"1\":1,}]", "trailing comma", "[{\"1\":1,}"},
        {"\"numeric_interaction_pairs\":[]", "\"numeric_interaction_pairs\":[[1]]",
         "invalid length 1, expected a tuple of size 2", "[[1]"},
        {"\"ordered_ctr_triple_features\":[]", "\"ordered_ctr_triple_features\":[[1,2]]",
         "invalid length 2, expected a tuple of size 3", "[[1,2]"},
        {"\"binned\":{", "\"binned\":5,\"x\":{", "found integer `5` where an object belongs",
         "\"binned\":5"},
        {"\"n_rows\":3", "\"n_rows\":3,\"n_rows\":3", "duplicate field `n_rows`", "3,\"n_rows\""},
        {"\"split_contrast_penalty\":0.0,\"signal_gate\":0.0}", "\"signal_gate\":0.0}",
         "the field \"split_contrast_penalty\" is missing",
         "\"signal_gate\":0.0}"},
        {"\"bin_indices\":[0,1,1,0,1,65535]", "\"bin_indices\":[0,1,1,0,1,65536]",
         "found integer `65536` where a whole number from 0 to 65535 belongs", "65536"},
        {defs, "\"virtual_defs\":null", "found null where a sequence belongs", "\"virtual_defs\":null"},
        {defs, "\"virtual_defs\":[\"Identity\"]", "invalid type: unit variant, expected newtype variant",
         "[\"Identity\""},
        {defs, "\"virtual_defs\":[\"Diff\"]", "invalid type: unit variant, expected struct variant", "[\"Diff\""},
        {defs, "\"virtual_defs\":[\"Nope\"]", "unknown variant `Nope`, expected " + virtual_tags, "[\"Nope\""},
        {defs, "\"virtual_defs\":[{\"diff\":{\"i\":3,\"j\":7}}]", "unknown variant `diff`, expected " + virtual_tags,
         "[{\"diff\""},
        {defs, "\"virtual_defs\":[{\"Identity\":{\"i\":4}}]", "found map where a whole number from 0 to 4294967295 belongs", "[{\"Identity\":"},
        {defs, "\"virtual_defs\":[{\"Identity\":[4]}]", "found sequence where a whole number from 0 to 4294967295 belongs", "[{\"Identity\":"},
        {defs, "\"virtual_defs\":[{\"Diff\":5}]",
         "found integer `5` where an object belongs", "[{\"Diff\":5"},
        {defs, "\"virtual_defs\":[{\"Diff\":{\"i\":3}}]", "the field \"j\" is missing", "{\"i\":3}"},
        {defs, "\"virtual_defs\":[{\"Walsh3\":{}}]", "the field \"i\" is missing", "{\"Walsh3\":{}"},
        {defs, "\"virtual_defs\":[{\"Diff\":{\"i\":3,\"i\":4,\"j\":7}}]", "duplicate field `i`", "3,\"i\""},
        {defs, "\"virtual_defs\":[{\"Ratio\":[3,7]}]",
         "invalid length 2, expected struct variant VirtualFeatureDef::Ratio with 3 elements", "[3,7]"},
        {defs, "\"virtual_defs\":[{\"SqrtAbs\":[]}]",
         "invalid length 0, expected struct variant VirtualFeatureDef::SqrtAbs with 1 element", "\"SqrtAbs\":[]"},
        {defs, "\"virtual_defs\":[{\"Ratio\":[3,7,0.001,1]}]", "trailing characters", "0.001,1"},
        {defs, "\"virtual_defs\":[{}]", "expected value", "\"virtual_defs\":[{}"},
        {defs, "\"virtual_defs\":[{5:1}]", "key must be a string", "\"virtual_defs\":[{5"},
        {defs, "\"virtual_defs\":[{\"Diff\":{\"i\":3,\"j\":7},\"Square\":{\"i\":1}}]", "expected value", "7},"},
        {defs, "\"virtual_defs\":[{\"Identity\":4} 5]", "expected `,` or `]`", "4} 5"},
        {defs, "\"virtual_defs\":[5]", "expected value", "\"virtual_defs\":[5"},
    };
    for (const ErrorCase& c : cases) {
        std::string edited = replaced(base, c.from, c.to);
        // The 0-based start of the anchor plus its length is the 1-based column of its last
        // character. For "max_depth":6.0 the anchor starts at index 29 and is 15 long, giving
        // column 44, the final 0. The first match counts, so an anchor must not occur earlier in
        // the edited text.
        std::size_t column = edited.find(c.anchor) + c.anchor.size();
        EXPECT_EQ(read_error(edited), c.message + " at line 1 column " + std::to_string(column)) << c.to;
    }
}

TEST(ModelFileErrors, TheDocumentAroundTheModel) {
    const std::string text = text_of(plain_model());
    const std::string model = model_object_of(text);
    // Columns follow from the pieces around the model. In [1,model,2] three characters come before
    // the model and two after it up to the 2, hence its size + 5. A line feed starts a new line
    // with the column counted from zero, and at the end of the text the column is the number of
    // characters read on that line. A leading byte order mark is not skipped.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF" + text, "expected value at line 1 column 1"},
        {"5", "found integer `5` where an object belongs at line 1 column 1"},
        {"{}", "the field \"format_version\" is missing at line 1 column 2"},
        {"{\"format_version\":1}", "the field \"model\" is missing at line 1 column 20"},
        {"{\"model\":" + model + "}", "the field \"format_version\" is missing at line 1 column " +
                                          std::to_string(model.size() + 10)},
        {"{\"format_version\":1,\"format_version\":1}", "duplicate field `format_version` at line 1 column 36"},
        {"{\"format_version\":1.0}", "found floating point `1.0` where a whole number from 0 to 4294967295 belongs at line 1 column 21"},
        {"{\"format_version\":4294967296}", "found integer `4294967296` where a whole number from 0 to 4294967295 belongs at line 1 column 28"},
        {"[]", "invalid length 0, expected struct ModelSnapshot with 2 elements at line 1 column 2"},
        {"[1]", "invalid length 1, expected struct ModelSnapshot with 2 elements at line 1 column 3"},
        {"[1," + model + ",2]", "trailing characters at line 1 column " + std::to_string(model.size() + 5)},
        {"[1," + model + ",]", "trailing comma at line 1 column " + std::to_string(model.size() + 5)},
        {"[1," + model, "EOF while parsing a list at line 1 column " + std::to_string(model.size() + 3)},
        {text + "x", "trailing characters at line 1 column " + std::to_string(text.size() + 1)},
        {text + "\n" + text, "trailing characters at line 2 column 1"},
        {text.substr(0, text.size() - 1), "EOF while parsing an object at line 1 column " +
                                              std::to_string(text.size() - 1)},
        {std::string(kHead) + "{}}", "the field \"max_depth\" is missing at line 1 column 30"},
        {std::string(kHead) + "{\"learning_rate\":0.3}}", "the field \"max_depth\" is missing at line 1 column 49"},
    };
    // Only the first 40 characters are printed on failure, because most of these documents carry a
    // whole model.
    for (const auto& [document, message] : cases) EXPECT_EQ(read_error(document), message) << document.substr(0, 40);

    // Accepted around the model: members in either order, a line feed after the document.
    EXPECT_EQ(reread("{\"model\":" + model + ",\"format_version\":1}"), text);
    // Whitespace may follow the document, unlike the other trailing characters refused above.
    EXPECT_EQ(reread(text + "\n"), text);
}

TEST(ModelFileErrors, LenientValuesThatLoad) {
    const std::string base = text_of(plain_model());
    // Puts the literal in place of the model's learning rate and returns the value read, so each
    // check below is about one spelling of a number.
    auto learning_rate = [&](const std::string& literal) {
        return read_model_snapshot(replaced(base, "\"learning_rate\":0.3", "\"learning_rate\":" + literal))
            .model.learning_rate;
    };
    EXPECT_EQ(learning_rate("1"), 1.0);
    EXPECT_EQ(learning_rate("-2"), -2.0);
    EXPECT_EQ(learning_rate("1E2"), 100.0);
    // Too small a number becomes zero, whereas one that is too large, such as 1e400, is refused in
    // the edit cases.
    EXPECT_EQ(learning_rate("1e-400"), 0.0);
    // The writer spells NaN as null, so the reader must take null wherever a real belongs.
    EXPECT_TRUE(std::isnan(learning_rate("null")));
    OrnavexModel m = read_model_snapshot(
                         replaced(base, "\"cat_offset_maps\":[]",
                                  "\"cat_offset_maps\":[{\"-7\":1.5,\"2\":null,\"-7\":2.5}]"))
                         .model;
    EXPECT_EQ(m.cat_offset_maps[0].at(-7), 2.5);  // a repeated key keeps the later value
    EXPECT_TRUE(std::isnan(m.cat_offset_maps[0].at(2)));
    // Both numbers are ordinary doubles but lie outside the range of a single. 1e-50 is below the
    // smallest single and becomes zero; 1e39 is above the largest, about 3.4e38, and becomes
    // infinity instead of an error.
    m = read_model_snapshot(replaced(base, "\"oblique_weights\":[0.0,0.0]", "\"oblique_weights\":[1e-50,1e39]")).model;
    EXPECT_EQ(m.trees[0].oblique_weights[0], 0.0f);
    EXPECT_TRUE(std::isinf(m.trees[0].oblique_weights[1]));
    // The reader takes a list at the length it finds: three lookups load even though the tree has
    // one node. Agreement between lengths is not something a successful read proves.
    m = read_model_snapshot(replaced(base, "\"cat_lookups\":[null]", "\"cat_lookups\":[null,null,null]")).model;
    EXPECT_EQ(m.trees[0].cat_lookups.size(), 3u);
}

// A loaded model that passes the structural check either predicts and names leaves for a few
// rows, or refuses with one of the program's own failures; nothing else may escape.
void answers_or_refuses_predictions(const OrnavexModel& model) {
    // Without the binned record there is no column count to build rows from.
    if (!model.binned) return;
    const uint64_t width = model.binned->n_features;
    RowMatrix rows{std::vector<double>(4 * width), 4, width};
    // Places 0, 3, 6 and so on are NaN and the others rise by quarters, so both missing and
    // present values go through the trees.
    for (std::size_t i = 0; i < rows.values.size(); ++i) rows.values[i] = i % 3 == 0 ? NAN : 0.25 * double(i);
    // Only the two named failures are swallowed. Any other exception leaves this function and
    // fails the test that called it.
    try {
        (void)predict_values(model, rows, width, nullptr);
        (void)leaf_index_values(model, rows, width);
    } catch (const InternalFailure&) {
    } catch (const HostError&) {
    }
}

TEST(ModelFileErrors, TruncatedAndCorruptedFilesFailCleanly) {
    const std::string text = text_of(hand_built_model());
    std::size_t loaded = 0;
    // Reads one damaged text and carries it as far as it will go: a refused text ends at
    // JsonError, one that loads is counted, checked, asked for predictions if its structure holds,
    // and written again. Exceptions of other types are not caught, so they fail the test.
    auto try_read = [&](const std::string& candidate) {
        try {
            ModelSnapshot snapshot = read_model_snapshot(candidate);
            // Counted as soon as the text parses, before the structure is checked, so the two
            // totals below speak about the reader alone.
            ++loaded;
            // Predictions are tried only when no structural fault is found; a text can parse and
            // still describe trees that do not hang together.
            if (!structural_fault(snapshot.model)) answers_or_refuses_predictions(snapshot.model);
            try {
                text_of(snapshot.model);
            } catch (const HostError&) {
                // a corrupted single may have become an infinity, which cannot be saved
            }
        } catch (const JsonError&) {
        }
    };
    // Stops one short of the full length, so the complete text is never among the candidates.
    for (std::size_t length = 0; length < text.size(); ++length) {
        try_read(text.substr(0, length));
    }
    EXPECT_EQ(loaded, 0u);  // every proper prefix misses the closing brace
    // Each mask damages a byte in its own way: 0x01 turns the digit 0 into 1, 0x20 changes the
    // case of a letter or turns [ into {, 0x80 makes an ASCII byte non-ASCII, and 0xFF inverts
    // every bit.
    const unsigned char flips[] = {0x01, 0x20, 0x80, 0xFF};
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        for (unsigned char flip : flips) {
            // A fresh copy each time, so exactly one byte differs from the valid text.
            std::string corrupted = text;
            corrupted[pos] = static_cast<char>(corrupted[pos] ^ flip);
            try_read(corrupted);
        }
    }
    // Guards against a test that proves nothing: if every damaged text were refused, the checks on
    // loaded models would never run.
    EXPECT_GT(loaded, 0u);  // some flips only change a digit
}

// ---- saving ----

TEST(ModelFileSave, InfinitiesOfEveryKindOfValueReadBackExactly) {
    const double inf = std::numeric_limits<double>::infinity();
    const float inf_single = std::numeric_limits<float>::infinity();
    // Each entry plants one infinity in a different kind of place: a field of the model, a list, a
    // tree value, a single, a lookup table, a map value, a list inside a map, a bin edge, a
    // virtual feature and a nested record. The indices rely on the shape of the hand-built model,
    // such as its Ratio at position 1.
    const std::function<void(OrnavexModel&)> spoils[] = {
        [&](OrnavexModel& m) { m.learning_rate = -inf; },
        [&](OrnavexModel& m) { m.val_losses[2] = inf; },
        [&](OrnavexModel& m) { m.trees[1].values[4] = inf; },
        [&](OrnavexModel& m) { m.trees[1].oblique_weights[1] = -inf_single; },
        [&](OrnavexModel& m) { m.trees[1].cat_lookups[5]->default_value = inf; },
        [&](OrnavexModel& m) { m.cat_offset_maps[0][7] = -inf; },
        [&](OrnavexModel& m) { m.cfe_tables[0][4].second.push_back(inf); },
        [&](OrnavexModel& m) { m.binned->bin_edges[1][0] = -inf; },
        [&](OrnavexModel& m) { std::get<vf::Ratio>(m.binned->virtual_defs[1]).eps_floor = inf; },
        [&](OrnavexModel& m) { m.vertical_prior.mean = -inf; },
    };
    for (std::size_t k = 0; k < std::size(spoils); ++k) {
        OrnavexModel m = hand_built_model();
        spoils[k](m);
        std::string text = text_of(m);
        // Shows that the infinity really reached the text; without this, a value the writer
        // skipped would still pass the comparison below. The negative form contains the same
        // characters. The reader must turn 1e999 back into infinity, although it refuses 1e400 as
        // out of range.
        EXPECT_NE(text.find("1e999"), std::string::npos) << k;
        OrnavexModel back = read_model_snapshot(text).model;
        EXPECT_EQ(text_of(back), text) << k;
    }
}

// ---- on disk ----

class ModelFileDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/ornavex-model-file-XXXXXX";
        // Each test gets a directory of its own, so entries() lists only what that test or the
        // code it calls has created.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes links themselves, not what they point to, and runs after failed checks too.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Reads the bytes unchanged in binary mode. A file that cannot be opened gives an empty
    // string, not an error.
    static std::string file_text(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces any earlier content. The stream is a temporary, so it is flushed and closed at the
    // end of the statement and the file is complete when this returns.
    static void write_text(const std::string& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // The names in the directory, sorted because the iteration order is unspecified. Comparing the
    // whole list is how the tests notice a temporary file left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    template <class F>
    static std::string host_error(F&& call, HostErrorKind kind) {
        // Checks the kind inside the handler and hands back the text for the caller to compare. If
        // nothing is thrown the result is empty, which fails against any expected message; other
        // exception types pass through.
        try {
            call();
        } catch (const HostError& e) {
            EXPECT_EQ(e.kind, kind) << e.text;
            return e.text;
        }
        return "";
    }

    std::string dir_;
};

TEST_F(ModelFileDisk, SaveThenLoadGivesTheSameModelAndBytes) {
    OrnavexModel model = loadable_hand_built_model();
    std::string p = path("model.json");
    save_model_file(model, p);
    EXPECT_EQ(file_text(p), text_of(model));
    // Saving what was loaded closes the circle: equal bytes in the two files mean the load lost
    // nothing that a save writes.
    save_model_file(load_model_file(p).model, path("again.json"));
    EXPECT_EQ(file_text(path("again.json")), file_text(p));
    EXPECT_EQ(entries(), (std::vector<std::string>{"again.json", "model.json"}));
    struct stat info {};
    ASSERT_EQ(stat(p.c_str(), &info), 0);
    // The process mask can be read only by setting it, so it is set to 0 and put straight back.
    mode_t mask = umask(0);
    umask(mask);
    // A new file must get the ordinary creation mode, for example 0644 under a mask of 022, and
    // not the tighter mode a private temporary might have.
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);

    std::string longest_name(255, 'm');  // the temporary's longer name must still fit
    save_model_file(model, path(longest_name));
    EXPECT_EQ(file_text(path(longest_name)), file_text(p));
}

TEST_F(ModelFileDisk, ReplacingKeepsLinksAndPermissions) {
    std::string target = path("real.json");
    write_text(target, "old");
    // The mode is set explicitly because the one given at creation depends on the process mask.
    // 0640 also differs from the 0644 a new file gets under the common mask 022, so a replacement
    // that lost the old mode would show.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // The link target is relative and is resolved from the link's own directory, not from the
    // working directory of the test.
    ASSERT_EQ(symlink("real.json", path("link.json").c_str()), 0);
    save_model_file(plain_model(), path("link.json"));
    // The save must go through the link: the link stays a link and the file behind it gets the new
    // text. Renaming a new file over the link's own name would break this.
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.json")));
    EXPECT_EQ(file_text(target), text_of(plain_model()));
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST_F(ModelFileDisk, FailedSavesLeaveThePreviousFileAndNoTemporary) {
    std::string p = path("model.json");
    save_model_file(plain_model(), p);
    const std::string previous = file_text(p);

    // A write that runs into the file-size limit fails part-way through the new file.
    struct rlimit saved {};
    // The limits are kept so that they can be restored, because they apply to the whole process
    // and not just to this test.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the limit raises SIGXFSZ, which by default ends the process. With the signal ignored
    // the write returns an error instead, so this must come before the limit is lowered.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Leaves room for the previous file's size plus 100 bytes, so the larger hand-built model
    // starts to be written and then fails. Only the soft limit is lowered, which lets the process
    // raise it again afterwards.
    small.rlim_cur = previous.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error = host_error([&] { save_model_file(hand_built_model(), p); }, HostErrorKind::IO);
    // Restored before any check runs, so that later output from this process is not cut short by
    // the small limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(error, "cannot write the model file '" + p + "': File too large");

    // The old file must be whole, byte for byte, and the partly written one must be gone.
    EXPECT_EQ(file_text(p), previous);
    EXPECT_EQ(entries(), (std::vector<std::string>{"model.json"}));
}

TEST_F(ModelFileDisk, PathErrors) {
    std::string missing_dir = path("no/such/dir/model.json");
    EXPECT_EQ(host_error([&] { save_model_file(plain_model(), missing_dir); }, HostErrorKind::IO),
              "cannot write the model file '" + missing_dir + "': No such file or directory");
    // The NUL is added as a counted string because a literal would end at it. Taken as a C string
    // this path would be cut to "a", so the name has to be refused before it reaches the system.
    std::string with_nul = path("a") + std::string(1, '\0') + "b";
    EXPECT_EQ(host_error([&] { save_model_file(plain_model(), with_nul); }, HostErrorKind::IO),
              "cannot write the model file '" + with_nul + "': file name contained an unexpected NUL byte");
    EXPECT_EQ(host_error([&] { load_model_file(with_nul); }, HostErrorKind::IO),
              "cannot read the model file '" + with_nul + "': file name contained an unexpected NUL byte");
    EXPECT_EQ(host_error([&] { load_model_file(path("absent.json")); }, HostErrorKind::IO),
              "cannot read the model file '" + path("absent.json") + "': No such file or directory");
    // The directory itself exists, so this is a failure to read it as a file, not to find it.
    EXPECT_EQ(host_error([&] { load_model_file(dir_); }, HostErrorKind::IO),
              "cannot read the model file '" + dir_ + "': Is a directory");
    // Saving onto an existing directory must be refused and leave the directory in place.
    std::filesystem::create_directory(path("taken"));
    EXPECT_EQ(host_error([&] { save_model_file(plain_model(), path("taken")); }, HostErrorKind::IO),
              "cannot write the model file '" + path("taken") + "': Is a directory");
    // None of the failed saves may leave anything: neither a file named "a" from the cut path nor
    // a temporary.
    EXPECT_EQ(entries(), (std::vector<std::string>{"taken"}));
}

TEST_F(ModelFileDisk, LoadReportsReaderErrorsAndTheVersionAfterParsing) {
    std::string text = text_of(plain_model());
    std::string p = path("model.json");
    // An empty file is reported as damaged, with the reader's own message and position after the
    // path.
    write_text(p, "");
    EXPECT_EQ(host_error([&] { load_model_file(p); }, HostErrorKind::Runtime),
              "'" + p + "' is not a model file save_model wrote, or it is damaged: EOF while parsing a value at line 1 column 0");
    // The model itself is valid here, so the version is the only reason to refuse the file.
    write_text(p, replaced(text, "{\"format_version\":1", "{\"format_version\":3"));
    EXPECT_EQ(host_error([&] { load_model_file(p); }, HostErrorKind::Runtime),
              "the model file is of format version 3, which this version of the module cannot read (it reads versions 1 "
              "to 2)");
    // The same model labelled version 2 must load, since versions 1 to 2 are both accepted.
    write_text(p, replaced(text, "{\"format_version\":1", "{\"format_version\":2"));
    EXPECT_NO_THROW(load_model_file(p));
    // Both the version and the model are wrong. The error names the missing field, which shows
    // that the whole document is parsed before the version is looked at. Column 30 is the 28 bytes
    // of the head plus the two braces.
    write_text(p, "{\"format_version\":3,\"model\":{}}");
    EXPECT_EQ(host_error([&] { load_model_file(p); }, HostErrorKind::Runtime),
              "'" + p + "' is not a model file save_model wrote, or it is damaged: the field \"max_depth\" is missing at line 1 column 30");
}

}  // namespace
}  // namespace ornavex
