// The byte queue: bytes come out in order whatever the pieces, a room
// reserved at its end joins the queue in place, and a queue that keeps its
// chunks leaves a reserved room where it is while its front is written out.
#include "platform/sync/KvByteQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> b(Size);
  for (size_t i = 0; i < Size; ++i) b[i] = uint8_t(Seed + i * 13);
  return b;
}

// Everything the queue holds, through Gather, without taking it.
std::vector<uint8_t> Gathered(const TKvByteQueue& Q) {
  iovec pieces[64];
  const int n = Q.Gather(pieces, 64);
  std::vector<uint8_t> r;
  for (int i = 0; i < n; ++i) {
    const auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
    r.insert(r.end(), p, p + pieces[i].iov_len);
  }
  return r;
}

// Writes Size bytes in place through a reservation, committed in Steps.
void Reserved(TKvByteQueue& Q, const std::vector<uint8_t>& Data, int Steps = 1) {
  uint8_t* room = Q.Reserve(Data.size());
  if (!Data.empty()) std::memcpy(room, Data.data(), Data.size());
  size_t done = 0;
  for (int i = 0; i < Steps; ++i) {
    const size_t n = i + 1 == Steps ? Data.size() - done : Data.size() / size_t(Steps);
    Q.Commit(n);
    done += n;
  }
}

}  // namespace

TEST(ByteQueue, AppendsReservationsAndDropsKeepTheOrder) {
  struct TCase {
    const char* Name;
    bool KeepChunks;
    std::vector<size_t> Sizes;  // appended, or reserved when odd-indexed
    size_t DropEach;            // written out after each piece
  };
  const TCase cases[] = {
      {"small pieces", false, {10, 0, 590, 400, 3, 7}, 0},
      {"pieces beyond a chunk", false, {100000, 200000, 50000, 300000}, 0},
      {"written out as they come", false, {70000, 90000, 10, 131072, 5}, 60000},
      {"kept chunks", true, {70000, 90000, 10, 131072, 5, 400000}, 60000},
      {"kept chunks, all out each time", true, {1000, 2000, 131072, 3000}, 1u << 30},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvByteQueue q(c.KeepChunks);
    std::vector<uint8_t> expect, out;
    for (size_t i = 0; i < c.Sizes.size(); ++i) {
      std::vector<uint8_t> piece = Pattern(c.Sizes[i], uint8_t(i));
      if (i % 2)
        Reserved(q, piece, 3);
      else
        q.Append(piece.data(), piece.size());
      expect.insert(expect.end(), piece.begin(), piece.end());
      EXPECT_EQ(Gathered(q), std::vector<uint8_t>(expect.begin() + ptrdiff_t(out.size()), expect.end()));
      for (size_t left = c.DropEach; left > 0 && !q.Empty();) {
        size_t n = 0;
        const uint8_t* front = q.Front(n);
        ASSERT_TRUE(front);
        n = std::min(n, left);
        out.insert(out.end(), front, front + n);
        q.Drop(n);
        left -= n;
      }
      EXPECT_EQ(q.Size(), expect.size() - out.size());
    }
    std::vector<uint8_t> rest(q.Size());
    EXPECT_EQ(q.Take(rest.data(), rest.size() + 10), rest.size());
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, expect);
    EXPECT_TRUE(q.Empty());
    size_t n = 1;
    EXPECT_EQ(q.Front(n), nullptr);
    EXPECT_EQ(n, 0u);
  }
}

// A room reserved in a queue that keeps its chunks stays valid while
// everything before it is written out and even when the queue is cleared:
// what is built there afterwards is what comes out.
TEST(ByteQueue, AKeptChunksRoomOutlivesTheWriteOfTheFront) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "cleared" : "written out");
    TKvByteQueue q(true);
    std::vector<uint8_t> first = Pattern(5000, 1), second = Pattern(3000, 2);
    q.Append(first.data(), first.size());
    uint8_t* room = q.Reserve(second.size());
    if (clear) {
      q.Clear();
    } else {
      q.Drop(first.size());
    }
    EXPECT_TRUE(q.Empty());
    std::memcpy(room, second.data(), second.size());
    q.Commit(second.size());
    EXPECT_EQ(Gathered(q), second);
    // The chunk is filled again from its start once written out.
    q.Drop(second.size());
    EXPECT_EQ(q.Reserve(10), room - first.size());
  }
}

// Without kept chunks an empty queue holds no memory: the next piece gets
// a chunk of its own, and a reservation too large for the last chunk gets
// a chunk that fits.
TEST(ByteQueue, ReservationsLargerThanAChunkFit) {
  TKvByteQueue q;
  std::vector<uint8_t> small = Pattern(100, 3), big = Pattern(600000, 4);
  q.Append(small.data(), small.size());
  Reserved(q, big);
  std::vector<uint8_t> expect = small;
  expect.insert(expect.end(), big.begin(), big.end());
  EXPECT_EQ(Gathered(q), expect);
  iovec pieces[1];
  EXPECT_EQ(q.Gather(pieces, 1), 1);
  EXPECT_EQ(pieces[0].iov_len, small.size());
  q.Clear();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Gather(pieces, 1), 0);
}

// A reservation that nothing was committed to makes way for a larger one
// without touching what waits before it (its front partly written out).
TEST(ByteQueue, AnUnusedReservationMakesWayAndTheFrontStays) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept chunks" : "plain");
    TKvByteQueue q(keep);
    std::vector<uint8_t> first = Pattern(1000, 5), second = Pattern(300000, 6);
    q.Append(first.data(), first.size());
    q.Drop(300);
    q.Reserve(200000);  // a chunk of its own, left empty
    Reserved(q, second);
    std::vector<uint8_t> expect(first.begin() + 300, first.end());
    expect.insert(expect.end(), second.begin(), second.end());
    EXPECT_EQ(Gathered(q), expect);
    EXPECT_EQ(q.Size(), expect.size());
  }
}
