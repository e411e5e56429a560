// Runs one Asio operation of a connection to its end on the calling thread, cut short when a
// context ends. Included only by the two files that use Boost.Beast.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/context.h"

namespace dovrik::client::internal {

// Owner holds `boost::asio::io_context ioc` and `uint64_t op_gen`, and is touched only by the
// thread that runs its operations. When ctx ends, cancel(owner) runs on that thread (posted to
// ioc); op_gen numbers the operations so that a cancel posted for an earlier one does nothing.
template <class Owner, class Cancel, class Start>
boost::system::error_code RunOp(const std::shared_ptr<Owner>& owner, const core::Context& ctx,
                                Cancel cancel, Start&& start) {
  boost::system::error_code result = boost::asio::error::operation_aborted;
  bool done = false;
  const uint64_t gen = ++owner->op_gen;
  std::weak_ptr<Owner> weak = owner;
  owner->ioc.restart();
  auto registration = ctx.OnDone([weak, gen, cancel] {
    if (auto locked = weak.lock()) {
      boost::asio::post(locked->ioc, [weak, gen, cancel] {
        if (auto target = weak.lock(); target && target->op_gen == gen) cancel(*target);
      });
    }
  });
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  while (!done && owner->ioc.run_one() > 0) {
  }
  return result;
}

}  // namespace dovrik::client::internal
