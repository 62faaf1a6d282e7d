#include "core/asio/io.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace lumora::core::asio {
namespace {

class Runner {
 public:
  Runner()
      : io_(new boost::asio::io_context(1)),
        guard_(boost::asio::make_work_guard(*io_)),
        thread_([this] { Run(); }) {}
  ~Runner() {
    guard_.reset();
    io_->stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& io() { return *io_; }

 private:
  void Run() {
    for (;;) {
      try {
        io_->run();
        return;
      } catch (...) {
        // A handler that throws must not end the I/O thread; go on running.
      }
    }
  }

  boost::asio::io_context* io_;  // never deleted, see the header comment
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace

boost::asio::io_context& IoContext() {
  static Runner runner;
  return runner.io();
}

}  // namespace lumora::core::asio
