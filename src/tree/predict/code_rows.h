// One row's view into a matrix of bin codes, in either layout. A feature whose position lies
// outside the matrix (or outside the row) has no code; the view works out once which feature
// ids are inside, so a read is one comparison and one load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ornavex {

// A feature-major matrix's shape, worked out once so that views of many of its rows need no
// division: full columns of `stride` codes, and the rows below `partial_rows` have one more.
struct FeatureMajorShape {
    std::span<const uint16_t> codes;
    uint64_t stride = 0;
    uint64_t full_columns = 0;
    uint64_t partial_rows = 0;
};

inline FeatureMajorShape feature_major_shape(std::span<const uint16_t> codes, uint64_t stride) {
    if (stride == 0) return {codes, 0, 0, 0};
    return {codes, stride, codes.size() / stride, codes.size() % stride};
}

// Feature-major: feature f of row r at f * stride + r.
class FeatureMajorRow {
public:
    FeatureMajorRow(std::span<const uint16_t> codes, uint64_t stride, uint64_t row)
        : data_(codes.data()), stride_(stride), row_(row) {
        // Positions row, row + stride, ... below the size are inside.
        if (row < stride && row < codes.size()) limit_ = (codes.size() - row - 1) / stride + 1;
    }

    // Row `row` of `n_columns` columns of zeros held implicitly (none when row >= n_rows).
    static FeatureMajorRow zero_columns(uint64_t n_columns, uint64_t row, uint64_t n_rows) {
        static constexpr uint16_t kZero = 0;
        FeatureMajorRow zeros(std::span<const uint16_t>(&kZero, 1), 0, 0);
        zeros.limit_ = row < n_rows ? n_columns : 0;
        return zeros;
    }

    // The view the constructor gives of row `row` of the matrix of `shape`.
    static FeatureMajorRow of_shape(const FeatureMajorShape& shape, uint64_t row) {
        FeatureMajorRow view(shape.codes.first(0), shape.stride, row);
        if (row < shape.stride && row < shape.codes.size()) {
            view.limit_ = shape.full_columns + (row < shape.partial_rows ? 1 : 0);
        }
        return view;
    }

    std::optional<uint16_t> find(uint64_t feature) const {
        if (feature >= limit_) return std::nullopt;
        return data_[feature * stride_ + row_];
    }

private:
    const uint16_t* data_;
    uint64_t stride_;
    uint64_t row_;
    uint64_t limit_ = 0;  // feature ids below it are inside the matrix
};

// Row-major: feature f of row r at r * n_features + f; only f < n_features belongs to the row.
class RowMajorRow {
public:
    RowMajorRow(std::span<const uint16_t> codes, uint64_t n_features, uint64_t row) : data_(codes.data()) {
        uint64_t base = 0;
        if (n_features == 0 || __builtin_mul_overflow(row, n_features, &base) || base >= codes.size()) return;
        base_ = base;
        limit_ = codes.size() - base < n_features ? codes.size() - base : n_features;
    }

    std::optional<uint16_t> find(uint64_t feature) const {
        if (feature >= limit_) return std::nullopt;
        return data_[base_ + feature];
    }

    // False when the row's first position lies outside the matrix.
    bool inside() const { return limit_ != 0; }

private:
    const uint16_t* data_;
    uint64_t base_ = 0;
    uint64_t limit_ = 0;
};

}  // namespace ornavex
