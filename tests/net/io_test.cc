// io_test.cc: the errors of sockets and adapters: read loops tell a closed
// device and a recoverable read by the error's kind, never by its words, and
// the words stay what they always were.
#include "net/io.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::net {
namespace {

TEST(IoErrors, ClosedAndRecoverableGoByKindNotByWords) {
  struct Case {
    const char* name;
    Error error;
    bool closed;
    bool recoverable;
  };
  const Case cases[] = {
      {"closed", ClosedError(), true, false},
      {"retry", RetryError(), false, true},
      {"closed in other words", Error{"socket closed", ErrorKind::Closed}, true, false},
      {"would block in other words", Error{"try again", ErrorKind::WouldBlock}, false, true},
      {"the closed words alone", Error{std::string(io_errors::kClosed)}, false, false},
      {"the retry words alone", Error{std::string(io_errors::kRetry)}, false, false},
      {"timeout", Error{"lookup timed out", ErrorKind::Timeout}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsClosed(c.error), c.closed) << c.name;
    EXPECT_EQ(IsRecoverable(c.error), c.recoverable) << c.name;
  }
}

TEST(IoErrors, WordsStayAndWrapKeepsTheKind) {
  EXPECT_EQ(ClosedError().text, "use of closed network connection");
  EXPECT_EQ(RetryError().text, "adapter busy, read again");
  EXPECT_EQ(Fail("plain").error().kind, ErrorKind::Other);

  const Error wrapped = Wrap("reading the adapter", ClosedError()).error();
  EXPECT_EQ(wrapped.text, "reading the adapter: use of closed network connection");
  EXPECT_TRUE(IsClosed(wrapped));
  EXPECT_TRUE(IsRecoverable(Wrap("read", RetryError()).error()));
}

}  // namespace
}  // namespace kestrune::net
