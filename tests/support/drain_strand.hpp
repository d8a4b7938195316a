#pragma once

// A signal that the tasks of a strand have done what they could: a strand runs one handler
// at a time, in the order queued, so a post behind them runs only once each task started
// (or woken) there before the call has run on to its next wait, or to its end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

inline void drain_strand(const boost::asio::any_io_executor& strand) {
    boost::asio::post(strand, boost::asio::use_future).get();
}
