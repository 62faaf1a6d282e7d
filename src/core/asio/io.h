// Boost.Asio and Boost.Beast, compiled once, and the process-wide I/O context.
//
// Asio and Beast are built with separate compilation: this module's two
// translation units hold their implementation, and every module that uses
// them links lumora_asio (which also carries the compile definitions). Keep
// their headers out of widely included headers (pimpl).
//
// `IoContext()` is the one io_context of the process. It is made on first use
// and run by one I/O thread, started then, that is stopped and joined when the
// process exits; the context object itself is never destroyed, so sockets that
// outlive the thread at exit stay valid. Safe to call from any thread.
#pragma once

namespace boost::asio {
class io_context;
}

namespace lumora::core::asio {

boost::asio::io_context& IoContext();

}  // namespace lumora::core::asio
