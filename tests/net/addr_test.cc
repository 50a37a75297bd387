// addr_test.cc: the text forms of addresses, endpoints and prefixes.
#include "net/addr.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestrune::net {
namespace {

TEST(IPv4Text, ParsesStrictDottedDecimal) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: rejected
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:192.0.2.7", "192.0.2.7"},
      {"", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.256", nullptr},
      {"010.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1.2.3.-4", nullptr},
      {"1..3.4", nullptr},
      {"2001:db8::1", nullptr},
      {"1.2.3.4/24", nullptr},
      {"1.2.3.1000", nullptr},
  };
  for (const Case& c : cases) {
    auto a = ParseIPv4(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text << ": " << a.error().text;
    EXPECT_EQ(a->String(), c.want);
  }
  EXPECT_EQ(IPv4().String(), "");
  EXPECT_FALSE(IPv4().IsValid());
  EXPECT_EQ(IPv4(10, 0, 0, 1).Uint(), 0x0a000001u);
}

TEST(IPv4Text, EndpointsAndPrefixes) {
  auto e = ParseEndpoint("192.0.2.1:4433");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->addr, IPv4(192, 0, 2, 1));
  EXPECT_EQ(e->port, 4433);
  EXPECT_EQ(e->String(), "192.0.2.1:4433");
  EXPECT_EQ(Endpoint().String(), "");
  for (const char* bad : {"192.0.2.1", "192.0.2.1:0", "192.0.2.1:65536", "192.0.2.1:", ":80",
                          "host:80", "1.2.3.4:08"})
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;

  auto p = ParsePrefix4("10.7.0.2/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Prefix4{IPv4(10, 7, 0, 2), 24}));
  EXPECT_EQ(p->String(), "10.7.0.2/24");
  EXPECT_TRUE(ParsePrefix4("10.7.0.2/32"));
  EXPECT_TRUE(ParsePrefix4("10.7.0.2/0"));
  const std::pair<const char*, const char*> bad[] = {
      {"10.7.0.2", "no prefix length"},      {"10.7.0.2/33", "prefix length over 32"},
      {"10.7.0.2/", "bad prefix length"},    {"10.7.0.2/-1", "bad prefix length"},
      {"10.7.0.2/024", "bad prefix length"}, {"10.7.0/24", "as an IPv4 address"},
  };
  for (const auto& [text, why] : bad) {
    auto r = ParsePrefix4(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text.find(why), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace kestrune::net
