#pragma once

#include <cstddef>
#include <iterator>

namespace zephyn::json {

// Walks a text for nlohmann's readers and publishes how far it has read through `sink`, so that
// a caller can tell where the reader stands when one of its events or failures comes.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** sink = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *sink = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

}  // namespace zephyn::json
