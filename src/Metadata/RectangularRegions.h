// Boxes of points, and the filter windows that relate input sites to output sites.
#pragma once

#include "Metadata/32bits.h"

namespace ztk {

template <Int dimension> class RectangularRegionIterator;

/// Both corners belong to the box. Its points are ordered with the last coordinate running fastest.
template <Int dimension> class RectangularRegion {
public:
  Point<dimension> lb, ub;

  RectangularRegion(const Point<dimension> &lb, const Point<dimension> &ub) : lb(lb), ub(ub) {}

  RectangularRegionIterator<dimension> begin() const { return {*this, lb}; }
  RectangularRegionIterator<dimension> end() const { return {*this, ub}; }

  bool contains(const Point<dimension> &p) const {
    for (Int i = 0; i < dimension; ++i)
      if (p[i] < lb[i] || p[i] > ub[i])
        return false;
    return true;
  }

  /// The position of `p` in the order of the box. The arithmetic is modular, so it is also right for a
  /// window whose upper corner has wrapped around.
  Int offset(const Point<dimension> &p) const {
    uint32_t position = 0;
    for (Int i = 0; i < dimension; ++i) {
      const uint32_t low = lb[i];
      position = position * (uint32_t(ub[i]) - low + 1) + (uint32_t(p[i]) - low);
    }
    return Int(position);
  }
};

template <Int dimension> class RectangularRegionIterator {
public:
  const RectangularRegion<dimension> &region;
  Point<dimension> point;
  bool stillLooping;

  RectangularRegionIterator(const RectangularRegion<dimension> &region, const Point<dimension> &point)
      : region(region), point(point), stillLooping(region.contains(region.lb)) {}

  const Point<dimension> &operator*() const { return point; }

  RectangularRegionIterator &operator++() {
    for (Int i = dimension - 1; i >= 0; --i) {
      if (point[i] < region.ub[i]) {
        ++point[i];
        return *this;
      }
      point[i] = region.lb[i];
    }
    stillLooping = false;
    return *this;
  }

  friend bool operator!=(const RectangularRegionIterator &lhs, const RectangularRegionIterator &) {
    return lhs.stillLooping;
  }
};

/// The filter window of an output site, modulo 2^32.
template <Int dimension>
RectangularRegion<dimension> InputRegionCalculator(const Point<dimension> &output, const int64_t *size,
                                                   const int64_t *stride) {
  Point<dimension> lb, ub;
  for (Int i = 0; i < dimension; ++i) {
    lb[i] = Int(uint32_t(output[i]) * uint32_t(stride[i]));
    ub[i] = Int(uint32_t(lb[i]) + uint32_t(size[i]) - 1);
  }
  return {lb, ub};
}

template <Int dimension> RectangularRegion<dimension> emptyRegion() {
  return {filled<Point<dimension>>(0), filled<Point<dimension>>(-1)};
}

/// The output sites whose windows hold `input`. No window reaches a negative coordinate.
template <Int dimension>
RectangularRegion<dimension> OutputRegionCalculator(const Point<dimension> &input, const int64_t *size,
                                                    const int64_t *stride, const int64_t *outputSpatialSize) {
  Point<dimension> lb, ub;
  for (Int i = 0; i < dimension; ++i) {
    if (input[i] < 0 || size[i] < 1 || outputSpatialSize[i] < 1)
      return emptyRegion<dimension>();
    lb[i] = input[i] < size[i] ? 0 : Int((input[i] - size[i]) / stride[i] + 1);
    ub[i] = Int(std::min(input[i] / stride[i], outputSpatialSize[i] - 1));
  }
  return {lb, ub};
}

/// Steps to the next point of the box of extents `size` that starts at `offset`, modulo 2^32.
template <Int dimension>
void incrementPointInCube(Point<dimension> &point, const int64_t *size, const int64_t *offset) {
  for (Int i = dimension - 1; i >= 0; --i) {
    const uint32_t next = uint32_t(point[i]) + 1;
    const bool inside = next - uint32_t(offset[i]) < size[i];
    point[i] = inside ? Int(next) : Int(offset[i]);
    if (inside)
      return;
  }
}

} // namespace ztk
