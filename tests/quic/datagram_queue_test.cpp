// The receive queue of datagrams on its own, against a plain model of it: bounded in bytes
// and in count, the oldest dropped when full, through reads one at a time and whole
// takes, and across the moves of its storage that a long flood causes.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "quic/core.hpp"

namespace tarnwick::quic::detail {
namespace {

struct QueueCase {
    const char* name;
    std::size_t max_bytes;
    std::size_t max_count;
    std::size_t min_size;  // datagram sizes, drawn evenly
    std::size_t max_size;
};

class DatagramQueueModel : public ::testing::TestWithParam<QueueCase> {};

// The queue as its contract says, and nothing more.
struct Model {
    std::deque<Bytes> items;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;

    void push(const Bytes& d, std::size_t max_bytes, std::size_t max_count) {
        if (d.size() > max_bytes || max_count == 0) {
            ++dropped;
            return;
        }
        while (items.size() >= max_count || bytes + d.size() > max_bytes) {
            bytes -= items.front().size();
            items.pop_front();
            ++dropped;
        }
        bytes += d.size();
        items.push_back(d);
    }
};

TEST_P(DatagramQueueModel, KeepsTheNewestWithinBothBounds) {
    const auto& c = GetParam();
    std::minstd_rand rng(20240611);
    std::uniform_int_distribution<std::size_t> size_of(c.min_size, c.max_size);
    DatagramQueue queue;
    Model model;
    std::uint64_t dropped = 0;
    DatagramBatch batch;
    for (std::size_t i = 0; i < 20'000; ++i) {
        const unsigned op = rng() % 100;
        if (op < 94) {  // mostly arrivals: the queue fills, drops and moves its storage
            const Bytes d(size_of(rng), static_cast<std::uint8_t>(i % 251));
            dropped += queue.push(d, c.max_bytes, c.max_count);
            model.push(d, c.max_bytes, c.max_count);
        } else if (op < 99) {
            if (model.items.empty()) continue;
            ASSERT_EQ(queue.pop_front(), model.items.front()) << "step " << i;
            model.bytes -= model.items.front().size();
            model.items.pop_front();
        } else {
            queue.take_all(batch);
            ASSERT_EQ(batch.size(), model.items.size()) << "step " << i;
            ASSERT_EQ(batch.bytes(), model.bytes);
            for (std::size_t k = 0; k < batch.size(); ++k)
                ASSERT_EQ(Bytes(batch[k].begin(), batch[k].end()), model.items[k])
                    << "step " << i << ", datagram " << k;
            model.items.clear();
            model.bytes = 0;
        }
        ASSERT_EQ(queue.size(), model.items.size()) << "step " << i;
        ASSERT_EQ(queue.bytes(), model.bytes) << "step " << i;
        ASSERT_LE(queue.size(), c.max_count);
        ASSERT_LE(queue.bytes(), c.max_bytes);
        ASSERT_EQ(dropped, model.dropped) << "step " << i;
    }
    EXPECT_GT(dropped, 5'000u) << "the queue was meant to overflow";
}

INSTANTIATE_TEST_SUITE_P(Bounds, DatagramQueueModel,
                         ::testing::Values(QueueCase{"tiny_count_bound", 1'000'000, 64, 0, 2},
                                           QueueCase{"large_bytes_bound", 20'000, 1'000, 900, 1200},
                                           QueueCase{"mixed", 8'000, 40, 0, 1200},
                                           // A datagram larger than the whole queue goes alone.
                                           QueueCase{"some_larger_than_the_queue", 1'000, 100, 0,
                                                     1100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DatagramQueue, TakeAllAfterSingleReadsAndDropsGivesTheRestInOrder) {
    DatagramQueue queue;
    for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(queue.push(Bytes(3, i), 30, 100), 0u);
    EXPECT_EQ(queue.pop_front(), Bytes(3, 0));
    EXPECT_EQ(queue.push(Bytes(3, 10), 30, 100), 0u) << "one read made room";
    EXPECT_EQ(queue.push(Bytes(6, 11), 30, 100), 2u) << "the two oldest make room";
    DatagramBatch batch;
    queue.take_all(batch);
    ASSERT_EQ(batch.size(), 9u);
    EXPECT_EQ(Bytes(batch[0].begin(), batch[0].end()), Bytes(3, 3));
    EXPECT_EQ(Bytes(batch[8].begin(), batch[8].end()), Bytes(6, 11));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
}

// The endpoint's lock is held while datagrams are queued: a flood into a full queue must
// reuse the storage reserved when the queue began, never reallocate it.
TEST(DatagramQueue, AFloodIntoAFullQueueKeepsItsStorage) {
    constexpr std::size_t kBytes = 10'000;
    constexpr std::size_t kCount = 100;
    DatagramQueue queue;
    DatagramBatch batch;
    queue.push(Bytes(50, 1), kBytes, kCount);
    queue.take_all(batch);
    const std::uint8_t* storage = batch[0].data();
    queue.take_all(batch);  // the queue gets that storage back, empty
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < 50 * kCount; ++i)
        dropped += queue.push(Bytes(i % 7 == 0 ? 0 : 90 + i % 20, static_cast<std::uint8_t>(i)),
                              kBytes, kCount);
    EXPECT_GT(dropped, 40 * kCount);
    queue.take_all(batch);
    ASSERT_FALSE(batch.empty());
    EXPECT_EQ(batch[0].data(), storage) << "the storage moved: it was reallocated";
}

}  // namespace
}  // namespace tarnwick::quic::detail
