#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace tvk {

// A growing n-row matrix of points, W values per row, stored row after row. Appending past the
// capacity grows it to 16 rows, then doubles it, keeping the rows already held.
template <typename T, int W>
class KVMatOfPoints {
public:
    using Point = std::array<T, W>;

    void append(const Point& p) {
        if (rows_ == capacity_) grow();
        std::copy(p.begin(), p.end(), values_.begin() + static_cast<std::ptrdiff_t>(rows_ * W));
        ++rows_;
    }
    // Forgets the rows; the capacity stays.
    void clear() { rows_ = 0; }

    size_t rows() const { return rows_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return rows_ == 0; }

    T& at(size_t row, int col) { return values_[row * W + static_cast<size_t>(col)]; }
    const T& at(size_t row, int col) const { return values_[row * W + static_cast<size_t>(col)]; }
    Point row(size_t r) const {
        Point p;
        for (int c = 0; c < W; ++c) p[c] = at(r, c);
        return p;
    }

    // The rows as a rows x 1 matrix of W-channel points (a view: valid until the next append).
    cv::Mat points() const {
        if (rows_ == 0) return cv::Mat();
        return cv::Mat(static_cast<int>(rows_), 1, CV_MAKETYPE(cv::DataType<T>::depth, W),
                       const_cast<T*>(values_.data()));
    }

private:
    void grow() {
        capacity_ = capacity_ == 0 ? 16 : capacity_ * 2;
        values_.resize(capacity_ * W);
    }

    std::vector<T> values_;
    size_t rows_ = 0;
    size_t capacity_ = 0;
};

}  // namespace tvk
