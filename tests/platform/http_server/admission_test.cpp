// The places of a loopback listener's connections: the oldest connection not yet proven
// gives way to a newcomer, a proven one never does, and closing cancels every place.
#include "platform/http_server/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace hs = tovira::platform::http_server;

TEST(Admission, TheOldestUnprovenGivesWayAndProvenOnesStay) {
  hs::Admission places(3);
  std::vector<hs::Admission::Place> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(*places.admit());
  taken[0].establish();
  // Full: the newcomer pushes out the oldest one not established (the second).
  auto fourth = places.admit();
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(taken[0].evicted().is_cancelled());
  EXPECT_TRUE(taken[1].evicted().is_cancelled());
  EXPECT_FALSE(taken[2].evicted().is_cancelled());
  EXPECT_EQ(places.taken(), 3u);
  // The pushed-out connection leaving later frees nothing twice.
  taken.erase(taken.begin() + 1);
  EXPECT_EQ(places.taken(), 3u);
  // A connection that ends frees its place for the next one without pushing anybody out.
  taken.pop_back();
  EXPECT_EQ(places.taken(), 2u);
  auto fifth = places.admit();
  ASSERT_TRUE(fifth);
  EXPECT_FALSE(fourth->evicted().is_cancelled());
  // Every place proven: a newcomer is turned away.
  fourth->establish();
  fifth->establish();
  EXPECT_FALSE(places.admit());
  // Closing ends them all, and nothing is admitted after.
  places.close();
  EXPECT_TRUE(taken[0].evicted().is_cancelled());
  EXPECT_TRUE(fifth->evicted().is_cancelled());
  fourth.reset();
  EXPECT_FALSE(places.admit());
}

}  // namespace
