// The walks of the pin list, for the pins other than the hint's.
#include "Pins.h"

namespace vantle::host {

void Pins::list(Record& record) {
  record.listed = true;
  record.pinnedSlot = list_.size();
  list_.push_back(&record);
}

void Pins::unlist(Record& record) {
  Record* moved = list_.back();
  list_[record.pinnedSlot] = moved;
  moved->pinnedSlot = record.pinnedSlot;
  list_.pop_back();
  record.listed = false;
}

Record* Pins::findPinnedAt(const void* address) {
  if (hint_->pins != 0 && hint_->bytes.get() == address) return hint_;
  for (size_t i = 0; i < list_.size();) {
    Record* record = list_[i];
    if (record->pins == 0) {
      unlist(*record);  // moves the last entry to i
      continue;
    }
    if (record->bytes.get() == address) {
      takeHint(*record);
      return record;
    }
    ++i;
  }
  return nullptr;
}

const Record* Pins::findOverlapping(uintptr_t begin, uintptr_t end) {
  const Record* hint = hint_;
  uintptr_t hintFirst = reinterpret_cast<uintptr_t>(hint->bytes.get());
  if (hint->pins != 0 && begin < hintFirst + hint->size && hintFirst < end) return hint;
  for (size_t i = 0; i < list_.size();) {
    Record* record = list_[i];
    if (record->pins == 0) {
      unlist(*record);
      continue;
    }
    uintptr_t first = reinterpret_cast<uintptr_t>(record->bytes.get());
    if (begin < first + record->size && first < end) return record;
    ++i;
  }
  return nullptr;
}

std::vector<Record*> Pins::pinned() {
  std::vector<Record*> pinned;
  if (hint_->pins != 0) pinned.push_back(hint_);
  for (size_t i = 0; i < list_.size();) {
    Record* record = list_[i];
    if (record->pins == 0) {
      unlist(*record);
      continue;
    }
    if (record != hint_) pinned.push_back(record);
    ++i;
  }
  return pinned;
}

}  // namespace vantle::host
