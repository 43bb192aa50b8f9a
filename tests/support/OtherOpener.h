// Another opener of a database, through a bare reference or a stream, for
// the cases where an open or a delete meets one. Release closes whatever is
// held, before a test checks that nothing is left held.
#ifndef VANTLE_TEST_OTHER_OPENER_H
#define VANTLE_TEST_OTHER_OPENER_H

#include <gtest/gtest.h>

#include <cstdint>

#include "Simulator.h"
#include "VantleInternal.h"

namespace vantle::test {

class OtherOpener {
 public:
  OtherOpener(host::Simulator& sim, const char* name) : sim_(sim), name_(name) {}
  OtherOpener(const OtherOpener&) = delete;
  OtherOpener& operator=(const OtherOpener&) = delete;

  void Hold(uint16_t attachMode) {
    ref_ = DmAttachDatabase(*sim_.findDatabase(name_), attachMode);
    ASSERT_NE(ref_, nullptr);
  }
  void HoldStream(uint32_t mode) {
    Status err = 1;
    stream_ = StreamOpen(name_, 0, 0, mode, &err);
    ASSERT_EQ(err, 0u) << "open of " << name_;
  }
  void Release() {
    if (ref_ != nullptr) {
      EXPECT_EQ(DmCloseDatabase(ref_), 0u);
    }
    if (stream_ != nullptr) {
      EXPECT_EQ(StreamClose(stream_), 0u);
    }
    ref_ = nullptr;
    stream_ = nullptr;
  }

 private:
  host::Simulator& sim_;
  const char* name_;
  DmOpenRef ref_ = nullptr;
  StreamHandle stream_ = nullptr;
};

}  // namespace vantle::test

#endif
