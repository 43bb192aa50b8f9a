// The pins the services hand out: a count on each record (kept in the record,
// where the store's cache sees it), their sum, the record pinned last (the
// hint) and a list for the checks that must look at every pinned record.
// Every pinned record but the hint is listed: the hint only when another took
// its place while it was pinned. A record stays listed after its last unpin
// until the list is next walked.
#ifndef VANTLE_HOST_PINS_H
#define VANTLE_HOST_PINS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Store.h"

namespace vantle::host {

class Pins {
 public:
  Pins() = default;
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  void pin(Record& record) {
    if (&record != hint_) [[unlikely]] takeHint(record);
    pinHinted(record);
  }
  // Pins the hint itself: the way through of a module that pins one block
  // over and over.
  void pinHinted(Record& record) {
    ++record.pins;
    ++held_;
  }
  void unpin(Record& record) {
    --record.pins;
    --held_;
  }
  void unpinAll(Record& record) {
    held_ -= record.pins;
    record.pins = 0;
  }
  // Never null: with no record to hint at, `none_`, which has no bytes.
  // The host lets the hint go when the last reference to its database
  // closes (letHintGo), so that the hint's database is always open.
  Record* hint() const { return hint_; }
  void letHintGo(const Database& database) {
    if (hint_->database == &database && hint_->pins == 0) hint_ = &none_;
  }
  // A record the store lets go: its pins, its place on the list and as the
  // hint go with it, before the store frees or reuses it.
  void forget(Record& record) {
    unpinAll(record);
    if (record.listed) unlist(record);
    if (hint_ == &record) hint_ = &none_;
  }
  bool any() const { return held_ != 0; }
  // The pinned record whose bytes start exactly at `address`, or null. The
  // record pinned last is nearly always the one asked for.
  Record* pinnedAt(const void* address) {
    if (Record* hint = hintAt(address)) [[likely]] return hint;
    return held_ != 0 ? findPinnedAt(address) : nullptr;
  }
  // The same, answered only when it is that record; null tells nothing. So
  // that a service's way through calls nothing.
  Record* hintAt(const void* address) const {
    Record* hint = hint_;
    return hint->bytes.get() == address && hint->pins != 0 ? hint : nullptr;
  }
  // A pinned record any of whose bytes lie in [p, p + count), or null.
  const Record* overlapping(const void* p, uint32_t count) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    uintptr_t end = begin + count;
    if (end < begin) end = UINTPTR_MAX;
    return held_ != 0 ? findOverlapping(begin, end) : nullptr;
  }
  // True when no pinned record holds any of the bytes [p, p + count), for a
  // count above 0, and that is known without a walk; false tells nothing.
  // On every copy, mostly with the hint pinned once: every pin is the
  // hint's (with none, the hint is asked about as if pinned), and its bytes
  // [first, first + size) and [p, p + count) are apart, that is p - first,
  // taken modulo 2^64, lies outside (-count, size). In 64 bits, so that
  // neither sum wraps where a pointer is 32 bits wide.
  bool surelyClear(const void* p, uint32_t count) const {
    const Record* hint = hint_;
    if (hint->pins != held_) return false;
    uint64_t reach = uint64_t{count} - 1;
    uint64_t offset = uint64_t{reinterpret_cast<uintptr_t>(p)} -
                      uint64_t{reinterpret_cast<uintptr_t>(hint->bytes.get())};
    return offset + reach >= uint64_t{hint->size} + reach;
  }
  // Every pinned record, in no order.
  std::vector<Record*> pinned();

 private:
  // The hint moves to `record`; a hint still pinned goes on the list.
  void takeHint(Record& record) {
    Record* hint = hint_;
    if (hint->pins != 0 && !hint->listed) [[unlikely]] list(*hint);
    hint_ = &record;
  }
  void list(Record& record);
  void unlist(Record& record);
  Record* findPinnedAt(const void* address);
  const Record* findOverlapping(uintptr_t begin, uintptr_t end);

  Record none_;
  std::vector<Record*> list_;
  size_t held_ = 0;
  Record* hint_ = &none_;
};

}  // namespace vantle::host

#endif
