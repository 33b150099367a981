/*
 * Exercises the DNS wire-format parser and query builders on packets assembled byte by byte.
 * Helpers write the header, labels and fixed record fields, and the ipp_type name at offset 12 is
 * where the compression pointers aim. The tests check that compressed names resolve to full
 * labels, that each malformed packet is refused with its own reason instead of being read past its
 * end, and that questions are packed into as few queries as a size limit allows.
 */
#include <gtest/gtest.h>

#include "printers/dns_message.h"

namespace brevol::printers::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint16_t questions, std::uint16_t answers) {
  // Flags 0x8400 set the response and authoritative bits; only each count's low byte is written,
  // so counts must stay under 256.
  return {0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers), 0, 0, 0, 0};
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes label(std::string_view text) {
  // One length byte, then the text; text over 255 bytes would wrap the length.
  Bytes out{static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// type, class IN with the cache-flush bit, a TTL, and the data's length.
Bytes fields(std::uint16_t type, std::uint16_t length) {
  // TTL bytes 0x00001194 are 4500 seconds; the data length goes big-endian last.
  return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x80, 1, 0, 0, 0x11, 0x94,
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Labels _ipp, _tcp and local start at 12, 17 and 22; the name is 17 bytes, ending at 28.
const Bytes ipp_type = label("_ipp") + label("_tcp") + label("local") + Bytes{0};  // at offset 12

TEST(DnsMessage, ReadsCompressedAnswersAndKeepsADotInsideALabel) {
  // PTR _ipp._tcp.local -> "Bar 2.0"._ipp._tcp.local; SRV port 631 on
  // host.local; A 192.168.1.50 for host.local; all names compressed.
  const Bytes instance = label("Bar 2.0") + Bytes{0xC0, 12};
  const Bytes host = label("host") + Bytes{0xC0, 22};  // "local" at 22
  // Traced: the instance (PTR data) starts at 39, after a 12-byte header, 17-byte name and 10
  // bytes of fields, and the SRV owner points to it. SRV data starts at 61 with port 0x0277 = 631,
  // so the host begins at 67, where the A owner points.
  const Bytes packet = header(0, 3) + ipp_type + fields(dns_type::ptr, static_cast<std::uint16_t>(instance.size())) +
                       instance + Bytes{0xC0, 39} + fields(dns_type::srv, static_cast<std::uint16_t>(6 + host.size())) +
                       Bytes{0, 0, 0, 0, 0x02, 0x77} + host + Bytes{0xC0, 67} + fields(dns_type::a, 4) +
                       Bytes{192, 168, 1, 50};
  auto message = parse_message(packet);
  ASSERT_TRUE(message) << message.error().display();
  ASSERT_EQ(message->records.size(), 3u);
  const auto& ptr = std::get<Ptr>(message->records[0].data);
  EXPECT_EQ(ptr.target.labels, (std::vector<std::string>{"Bar 2.0", "_ipp", "_tcp", "local"}));
  const auto& srv = std::get<Srv>(message->records[1].data);
  EXPECT_EQ(srv.port, 631);
  // The target was read as host.local, so same_as ignores case.
  EXPECT_TRUE(srv.target.same_as(name_of("HOST.local.")));
  EXPECT_EQ(std::get<A>(message->records[2].data).address.to_string(), "192.168.1.50");
}

TEST(DnsMessage, RefusesBrokenPacketsWithoutReadingPastThem) {
  const Bytes long_label(1, 63);
  Bytes overlong_name;
  for (int i = 0; i < 4; ++i) overlong_name = overlong_name + label(std::string(63, 'x'));
  struct Case {
    const char* what;
    Bytes packet;
    std::string reason;
  };
  // A pointer is refused unless it aims before where its name began, even behind a label, which
  // rules out loops. Four 64-byte labels plus the terminator make 257 bytes, over 255.
  const Case cases[] = {
      {"shorter than a header", Bytes{0, 0, 0x84}, "shorter than a header"},
      {"a name cut off", header(0, 1) + Bytes{4, '_', 'i'}, "a label runs past the end"},
      {"no end to a name", header(0, 1) + label("_ipp"), "a name runs past the end"},
      {"a pointer to itself", header(0, 1) + Bytes{0xC0, 12}, "a compression pointer does not point backwards"},
      {"two pointers in a loop", header(0, 1) + Bytes{0xC0, 14, 0xC0, 12},
       "a compression pointer does not point backwards"},
      {"a label, then a pointer back to it", header(0, 1) + label("a") + Bytes{0xC0, 12},
       "a compression pointer does not point backwards"},
      {"a pointer cut off", header(0, 1) + Bytes{0xC0}, "a compression pointer is cut off"},
      {"a label of the reserved type 0x40", header(0, 1) + Bytes{0x40, 'a', 0}, "a label has an unknown type"},
      {"a label of the reserved type 0x80", header(0, 1) + Bytes{0x80, 0}, "a label has an unknown type"},
      {"a name of more than 255 bytes", header(0, 1) + overlong_name + Bytes{0}, "a name is longer than 255 bytes"},
      {"more records counted than sent", header(0, 2) + ipp_type + fields(dns_type::a, 4) + Bytes{1, 2, 3, 4},
       "a name runs past the end"},
      {"record data past the end", header(0, 1) + ipp_type + fields(dns_type::a, 4) + Bytes{1, 2},
       "record data runs past the end"},
      {"an A record of 3 bytes", header(0, 1) + ipp_type + fields(dns_type::a, 3) + Bytes{1, 2, 3},
       "an A record is not 4 bytes"},
      {"an AAAA record of 4 bytes", header(0, 1) + ipp_type + fields(dns_type::aaaa, 4) + Bytes{1, 2, 3, 4},
       "an AAAA record is not 16 bytes"},
      {"a PTR target running out of its record", header(0, 1) + ipp_type + fields(dns_type::ptr, 2) + label("abc") +
                                                     Bytes{0},
       "a name runs past its record"},
      {"an SRV record without a target", header(0, 1) + ipp_type + fields(dns_type::srv, 6) + Bytes{0, 0, 0, 0, 0, 1},
       "an SRV record is too short"},
      {"a question cut off", header(1, 0) + ipp_type + Bytes{0, 12}, "a question runs past the end"},
      {"a fields block cut off", header(0, 1) + ipp_type + Bytes{0, 1, 0}, "a field runs past the end"},
  };
  for (const Case& c : cases) {
    auto message = parse_message(c.packet);
    ASSERT_FALSE(message) << c.what;
    EXPECT_EQ(message.error().reason, c.reason) << c.what;
  }
}

TEST(DnsMessage, AQueryAsksEachQuestionOfClassIn) {
  const Question questions[] = {{name_of("_ipp._tcp.local."), dns_type::ptr}};
  // Flags are all zero with one question of type 12 (PTR), class 1 (IN), top bit clear, so parsing
  // it back reports no response.
  EXPECT_EQ(build_query(questions), (Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0} + ipp_type + Bytes{0, 12, 0, 1}));
  auto parsed = parse_message(build_query(questions));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->response);
}

TEST(DnsMessage, QuestionsTooManyForOneQueryAreSplitIntoQueriesThatFit) {
  // Each question here takes 21 bytes: "_ipp._tcp.local." and type and class.
  const Question ptr{name_of("_ipp._tcp.local."), dns_type::ptr};
  struct Case {
    std::size_t questions;
    std::size_t max_bytes;
    std::vector<std::size_t> per_query;
  };
  // At 21 bytes per question plus a 12-byte header, 54 bytes fit two, so five split 2, 2, 1.
  // Twenty bytes fit none, yet each question still goes alone.
  const Case cases[] = {
      {5, 12 + 2 * 21, {2, 2, 1}},
      {4, 12 + 4 * 21, {4}},
      {3, 20, {1, 1, 1}},  // a question larger than the limit still goes, alone
      {0, 100, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Question> questions(c.questions, ptr);
    std::vector<std::size_t> per_query;
    for (const auto& query : build_queries(questions, c.max_bytes)) {
      // The question count is read back big-endian from header bytes 4 and 5.
      per_query.push_back(static_cast<std::size_t>(query[4] << 8 | query[5]));
      EXPECT_EQ(query.size(), 12 + 21 * per_query.back()) << c.questions << " in " << c.max_bytes;
    }
    EXPECT_EQ(per_query, c.per_query) << c.questions << " in " << c.max_bytes;
  }
}

}  // namespace
}  // namespace brevol::printers::dns
