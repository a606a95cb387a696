#pragma once

// Counts the bytes this test program holds on the heap (it replaces the global operator new),
// so a test can assert how much memory an operation needed at its peak.

#include <cstddef>

namespace velk::testing {

class PeakAllocation {
  public:
    PeakAllocation();  // starts measuring from the bytes held now
    // The most bytes held at once since the start, beyond those held at the start.
    std::size_t peak() const;

  private:
    std::size_t base_;
};

}  // namespace velk::testing
