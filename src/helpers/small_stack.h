// A stack that keeps its first N entries inline and spills the rest to the heap: explicit
// walks of trees stay allocation-free at the usual depths and still handle very deep trees.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace ornavex {

template <class T, std::size_t N>
class SmallStack {
public:
    void push(const T& item) {
        if (size_ < N) {
            inline_[size_] = item;
        } else {
            spill_.push_back(item);
        }
        ++size_;
    }

    // The top entry; the stack must not be empty.
    T& top() { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }

    void pop() {
        if (size_ > N) spill_.pop_back();
        --size_;
    }

    bool empty() const { return size_ == 0; }

private:
    std::array<T, N> inline_;
    std::vector<T> spill_;
    std::size_t size_ = 0;
};

}  // namespace ornavex
