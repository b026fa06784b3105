#pragma once
// Lazily created process-wide globals. Values are heap objects that are never
// destroyed (no static destructors run under live threads at exit). After a
// Python-level fork the child re-creates them with `reinitialize()`, which
// abandons the parent's value untouched (its locks, threads and descriptors
// belong to the parent).
#include <atomic>
#include <mutex>

namespace korvane {

template <class T>
class SafeLazyWrapper {
 public:
  using Init = T* (*)();
  constexpr explicit SafeLazyWrapper(Init init) : init_(init) {}
  SafeLazyWrapper(const SafeLazyWrapper&) = delete;

  T& get() {
    Cell* cell = cell_.load(std::memory_order_acquire);
    if (__builtin_expect(cell == nullptr, 0)) cell = install_cell(nullptr);
    T* value = cell->value.load(std::memory_order_acquire);
    if (__builtin_expect(value == nullptr, 0)) {
      std::call_once(cell->once, [&] { cell->value.store(init_(), std::memory_order_release); });
      value = cell->value.load(std::memory_order_acquire);
    }
    return *value;
  }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }

  // Forked child only: a fresh, not yet created value; the old one is leaked.
  void reinitialize() { cell_.store(new Cell(), std::memory_order_release); }

 private:
  struct Cell {
    std::once_flag once;
    std::atomic<T*> value{nullptr};
  };
  Cell* install_cell(Cell* expected) {
    Cell* fresh = new Cell();
    if (cell_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return expected;
  }

  Init init_;
  std::atomic<Cell*> cell_{nullptr};
};

}  // namespace korvane
