/*
 * Replaces the plain global new and delete, so that take and give_back can keep a running total of
 * requested bytes and its highest value. PeakAllocation sets that highest value back to the
 * current total and later reports how far it rose.
 */
#include "memory/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> highest{0};

// Every block carries its size in front of it, so that a delete without a size can count too.
constexpr std::size_t header = alignof(std::max_align_t);

void* take(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + header));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    const auto now = held.fetch_add(size) + size;
    auto seen = highest.load();
    // A failed exchange reloads seen, so the loop also ends when another thread has stored a
    // higher value.
    while (now > seen && !highest.compare_exchange_weak(seen, now)) {
    }
    return block + header;
}

void give_back(void* pointer) noexcept {
    if (!pointer) return;
    auto* block = static_cast<unsigned char*>(pointer) - header;
    held.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return take(size);
}
void* operator new[](std::size_t size) {
    return take(size);
}
void operator delete(void* pointer) noexcept {
    give_back(pointer);
}
void operator delete[](void* pointer) noexcept {
    give_back(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    give_back(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    give_back(pointer);
}

namespace velk::testing {

PeakAllocation::PeakAllocation() : base_(held.load()) {
    // The mark is shared by the whole program, so starting a second measurement also restarts one
    // already running.
    highest.store(base_);
}

std::size_t PeakAllocation::peak() const {
    const auto top = highest.load();
    return top > base_ ? top - base_ : 0;
}

}  // namespace velk::testing
