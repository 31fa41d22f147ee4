// Asio's own error codes are only named here, in aio/, so that the plain code of types.cpp can
// classify I/O errors without including Asio.
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "types.hpp"

namespace redis {

// The end-of-stream codes are tested first, then the errno table, then Asio's table, and the first
// match decides. A code found in none of them gives Other, and so does a default-constructed one
// that holds no error.
IoErrorKind io_error_kind(std::error_code ec) {
  namespace ae = boost::asio::error;
  // Asio's own codes compare equal to the errno ones only through their category, so both forms
  // are checked.
  static const std::error_code EOF_ERROR = boost::system::error_code(ae::eof);
  // A TLS peer that drops the transport without a proper shutdown gives this code instead of eof,
  // so both count as the stream ending early.
  static const std::error_code TRUNCATED = boost::system::error_code(boost::asio::ssl::error::stream_truncated);
  // These entries are full error codes, so a match needs the same category and the same value.
  // Being function-local statics, the tables are built once, on the first call.
  static const struct {
    std::error_code code;
    IoErrorKind kind;
  } ASIO_CODES[] = {
      {boost::system::error_code(ae::connection_refused), IoErrorKind::ConnectionRefused},
      {boost::system::error_code(ae::connection_reset), IoErrorKind::ConnectionReset},
      {boost::system::error_code(ae::connection_aborted), IoErrorKind::ConnectionAborted},
      {boost::system::error_code(ae::not_connected), IoErrorKind::NotConnected},
      {boost::system::error_code(ae::broken_pipe), IoErrorKind::BrokenPipe},
      {boost::system::error_code(ae::timed_out), IoErrorKind::TimedOut},
      {boost::system::error_code(ae::access_denied), IoErrorKind::PermissionDenied},
      {boost::system::error_code(ae::operation_not_supported), IoErrorKind::Unsupported},
  };
  // These entries are portable conditions, so a code from another category matches when that
  // category maps it to the condition. A system-category ECONNREFUSED thus equals
  // std::errc::connection_refused and is classified here, before Asio's table is looked at.
  static const struct {
    std::errc code;
    IoErrorKind kind;
  } ERRNO_CODES[] = {
      {std::errc::no_such_file_or_directory, IoErrorKind::NotFound},
      {std::errc::operation_not_permitted, IoErrorKind::PermissionDenied},
      {std::errc::permission_denied, IoErrorKind::PermissionDenied},
      {std::errc::connection_refused, IoErrorKind::ConnectionRefused},
      {std::errc::connection_reset, IoErrorKind::ConnectionReset},
      {std::errc::connection_aborted, IoErrorKind::ConnectionAborted},
      {std::errc::not_connected, IoErrorKind::NotConnected},
      {std::errc::broken_pipe, IoErrorKind::BrokenPipe},
      {std::errc::timed_out, IoErrorKind::TimedOut},
      {std::errc::function_not_supported, IoErrorKind::Unsupported},
      {std::errc::operation_not_supported, IoErrorKind::Unsupported},
  };
  if (ec == EOF_ERROR || ec == TRUNCATED) return IoErrorKind::UnexpectedEof;
  for (const auto& e : ERRNO_CODES)
    if (ec == e.code) return e.kind;
  for (const auto& e : ASIO_CODES)
    if (ec == e.code) return e.kind;
  return IoErrorKind::Other;
}

}  // namespace redis
