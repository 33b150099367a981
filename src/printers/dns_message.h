// DNS messages as multicast DNS speaks them: a query to send, and a parser
// for the answers, which come from anyone on the network. Every read is
// bounded by the packet: a name's labels are at most 63 bytes and the name
// 255, a compression pointer must point before the label that holds it (so
// pointers can never loop), and a record's data must fit its length. A
// packet that breaks any rule is refused whole.
//
//   auto query = build_query({{name_of("_ipp._tcp.local."), dns_type::ptr}});
//   auto message = parse_message(packet);   // DnsFormatError when malformed
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace brevol::printers::dns {

namespace dns_type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
}  // namespace dns_type

// Labels as they travel, without escapes: a label may hold a dot of its own.
struct Name {
  std::vector<std::string> labels;

  // Names compare without regard to ASCII case.
  bool same_as(const Name& other) const;
  // Whether the last labels are `suffix`'s.
  bool ends_with(const Name& suffix) const;
  // The labels in ASCII lower case, each after its length: equal texts for
  // names that are the same_as each other, for hashing.
  std::string folded() const;
};

// A dotted name whose labels hold no dots ("_ipp._tcp.local.").
Name name_of(std::string_view dotted);

struct Question {
  Name name;
  std::uint16_t type = 0;
};

struct Ptr {
  Name target;
};
struct Srv {
  std::uint16_t port = 0;
  Name target;
};
struct A {
  asio::ip::address_v4 address;
};
struct Aaaa {
  asio::ip::address_v6 address;
};
struct OtherData {};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::variant<Ptr, Srv, A, Aaaa, OtherData> data;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  // Answers, authority and additional records together, in packet order.
  std::vector<Record> records;
};

struct DnsFormatError {
  std::string reason;
  std::string display() const { return "malformed DNS message: " + reason; }
};

std::expected<Message, DnsFormatError> parse_message(std::span<const std::uint8_t> packet);

// A query with id 0 and these questions, class IN, without compression.
std::vector<std::uint8_t> build_query(std::span<const Question> questions);
// The questions in as few such queries as hold them, in order, each at most
// `max_bytes` long (a single question longer than that goes alone).
std::vector<std::vector<std::uint8_t>> build_queries(std::span<const Question> questions, std::size_t max_bytes);

}  // namespace brevol::printers::dns
