/*
 * Reads multicast DNS answers and writes queries. parse_message walks a packet with Reader: it
 * checks the 12-byte header, steps past the questions, then decodes every answer, authority and
 * additional record through Reader::record, which uses Reader::name for owners and for the names
 * inside PTR and SRV data. Each Reader method takes the read position by reference and advances
 * it, so calls must follow packet order. build_queries sizes each question with question_bytes,
 * the same count build_query writes, and splits the list into queries that fit a byte limit.
 */
#include "printers/dns_message.h"

#include <algorithm>
#include <array>
#include <optional>

namespace brevol::printers::dns {
namespace {

constexpr std::size_t header_size = 12;
// Example: _ipp._tcp.local takes 1+4 + 1+4 + 1+5 + 1 = 17 bytes, the count Reader::name keeps in
// wire_size.
constexpr std::size_t max_name_size = 255;  // on the wire, length bytes and the root included
constexpr std::uint16_t class_in = 1;

// ASCII only: bytes outside A to Z, including those above 127, are left as they are, so names that
// differ only in non-ASCII case stay different.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// A label as a query carries it: longer ones are cut to the 63 bytes a
// length byte can say.
std::size_t label_bytes(const std::string& label) { return std::min<std::size_t>(label.size(), 63); }

// Its length bytes, its labels, the root, then type and class.
std::size_t question_bytes(const Question& question) {
  // One byte for the root label and four for type and class, then each label adds its length byte.
  // Example: _ipp._tcp.local gives 5 + 5 + 5 + 6 = 21.
  std::size_t bytes = 1 + 4;
  for (const std::string& label : question.name.labels) bytes += 1 + label_bytes(label);
  return bytes;
}

std::unexpected<DnsFormatError> malformed(std::string reason) { return std::unexpected(DnsFormatError{std::move(reason)}); }

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  std::size_t size() const { return packet_.size(); }

  // Big-endian, as DNS fields travel; a field that would end past the packet is refused and `at`
  // is left where it was.
  std::expected<std::uint16_t, DnsFormatError> u16(std::size_t& at) const {
    if (at + 2 > packet_.size()) return malformed("a field runs past the end");
    std::uint16_t value = static_cast<std::uint16_t>(packet_[at] << 8 | packet_[at + 1]);
    at += 2;
    return value;
  }

  // The name at `at`; `at` moves past its in-line part.
  std::expected<Name, DnsFormatError> name(std::size_t& at) const {
    Name name;
    std::size_t pos = at;
    std::size_t run_start = at;  // where the current run of labels began
    std::optional<std::size_t> resume;
    // Starts at 1 for the root byte; each label adds its length and its length byte, counted
    // across pointers, so a compressed name is held to the same 255-byte limit.
    std::size_t wire_size = 1;
    for (;;) {
      if (pos >= packet_.size()) return malformed("a name runs past the end");
      const std::uint8_t length = packet_[pos];
      if ((length & 0xC0) == 0xC0) {
        if (pos + 1 >= packet_.size()) return malformed("a compression pointer is cut off");
        // The low 6 bits of the first byte and all of the second give a 14-bit offset from the
        // start of the packet.
        const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | packet_[pos + 1];
        // Only ever backwards, before every byte read so far: the walk
        // cannot come round to a pointer it already followed.
        if (target >= run_start) return malformed("a compression pointer does not point backwards");
        // Only the first pointer sets where reading resumes, two bytes after it. Example: a name
        // at offset 40 with one label and a pointer to 12 sets run_start to 12; any further
        // pointer must lie below 12, so offsets only fall and the walk ends.
        if (!resume) resume = pos + 2;
        pos = run_start = target;
        continue;
      }
      if ((length & 0xC0) != 0) return malformed("a label has an unknown type");
      if (length == 0) {
        // The zero length byte ends the name; without a pointer, reading resumes just past it.
        at = resume.value_or(pos + 1);
        return name;
      }
      wire_size += length + 1u;
      if (wire_size > max_name_size) return malformed("a name is longer than 255 bytes");
      if (pos + 1 + length > packet_.size()) return malformed("a label runs past the end");
      // Label bytes are copied as they stand, dots and non-ASCII bytes included.
      name.labels.emplace_back(reinterpret_cast<const char*>(packet_.data() + pos + 1), length);
      pos += 1 + length;
    }
  }

  std::expected<Record, DnsFormatError> record(std::size_t& at) const {
    auto owner = name(at);
    if (!owner) return std::unexpected(owner.error());
    auto type = u16(at);
    if (!type) return std::unexpected(type.error());
    auto klass = u16(at);
    if (!klass) return std::unexpected(klass.error());
    // The four bytes are skipped unchecked; if they run past the end, the length read next fails.
    at += 4;  // time to live: what we report is read within seconds
    auto length = u16(at);
    if (!length) return std::unexpected(length.error());
    // The data must lie inside the packet; `at` then moves past it whatever the type, so unknown
    // types and classes are stepped over by their length.
    if (at + *length > packet_.size()) return malformed("record data runs past the end");
    const std::size_t start = at;
    const std::size_t end = at + *length;
    at = end;
    Record record{std::move(*owner), *type, OtherData{}};
    // The top bit of the class is multicast DNS's cache-flush flag.
    if ((*klass & 0x7FFF) != class_in) return record;
    // A name in the data may point anywhere earlier in the packet, but its in-line part must end
    // within the record's length.
    auto inner_name = [&](std::size_t from) -> std::expected<Name, DnsFormatError> {
      auto target = name(from);
      if (target && from > end) return malformed("a name runs past its record");
      return target;
    };
    switch (*type) {
      case dns_type::a: {
        if (*length != 4) return malformed("an A record is not 4 bytes");
        std::array<unsigned char, 4> bytes;
        std::copy_n(packet_.data() + start, 4, bytes.begin());
        record.data = A{asio::ip::address_v4(bytes)};
        break;
      }
      case dns_type::aaaa: {
        if (*length != 16) return malformed("an AAAA record is not 16 bytes");
        std::array<unsigned char, 16> bytes;
        std::copy_n(packet_.data() + start, 16, bytes.begin());
        record.data = Aaaa{asio::ip::address_v6(bytes)};
        break;
      }
      case dns_type::ptr: {
        auto target = inner_name(start);
        if (!target) return std::unexpected(target.error());
        record.data = Ptr{std::move(*target)};
        break;
      }
      case dns_type::srv: {
        // Priority, weight and port take 6 bytes and the target at least 1, so 7 is the least;
        // with that, the port read below cannot fail.
        if (*length < 7) return malformed("an SRV record is too short");
        std::size_t port_at = start + 4;  // after priority and weight
        auto port = u16(port_at);
        auto target = inner_name(start + 6);
        if (!target) return std::unexpected(target.error());
        record.data = Srv{*port, std::move(*target)};
        break;
      }
      default:
        break;
    }
    return record;
  }

 private:
  std::span<const std::uint8_t> packet_;
};

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

// Label counts must match first, then each pair of labels compares without ASCII case.
bool Name::same_as(const Name& other) const {
  return labels.size() == other.labels.size() &&
         std::equal(labels.begin(), labels.end(), other.labels.begin(), same_label);
}

// Each length byte marks where a label ends, so the labels ab, c and the labels a, bc fold to
// different strings.
std::string Name::folded() const {
  std::string out;
  for (const std::string& label : labels) {
    out += static_cast<char>(label.size());
    std::transform(label.begin(), label.end(), std::back_inserter(out), lower);
  }
  return out;
}

// An empty suffix matches every name.
bool Name::ends_with(const Name& suffix) const {
  return labels.size() >= suffix.labels.size() &&
         std::equal(suffix.labels.begin(), suffix.labels.end(), labels.end() - suffix.labels.size(), same_label);
}

Name name_of(std::string_view dotted) {
  Name name;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    // Empty labels are skipped, so a leading, doubled or trailing dot adds none: a..b. gives the
    // labels a and b.
    if (dot != 0) name.labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return name;
}

std::expected<Message, DnsFormatError> parse_message(std::span<const std::uint8_t> packet) {
  Reader reader(packet);
  if (packet.size() < header_size) return malformed("shorter than a header");
  std::size_t at = 0;
  Message message;
  // The header length was checked above, so these six reads cannot fail.
  message.id = *reader.u16(at);
  // Only the top flag bit is kept; it is set in responses.
  message.response = (*reader.u16(at) & 0x8000) != 0;
  std::array<std::uint16_t, 4> counts{};
  for (auto& count : counts) count = *reader.u16(at);
  // Questions are read only to step past them, but their names must still parse.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto question = reader.name(at);
    if (!question) return std::unexpected(question.error());
    at += 4;  // type and class
    if (at > packet.size()) return malformed("a question runs past the end");
  }
  // Summed in size_t, so three counts of 65535 do not wrap.
  const std::size_t records = std::size_t{counts[1]} + counts[2] + counts[3];
  for (std::size_t i = 0; i < records; ++i) {
    auto record = reader.record(at);
    if (!record) return std::unexpected(record.error());
    message.records.push_back(std::move(*record));
  }
  return message;
}

std::vector<std::uint8_t> build_query(std::span<const Question> questions) {
  std::vector<std::uint8_t> out;
  put_u16(out, 0);  // id
  put_u16(out, 0);  // a standard query
  put_u16(out, static_cast<std::uint16_t>(questions.size()));
  // Answer, authority and additional counts are all zero.
  for (int i = 0; i < 3; ++i) put_u16(out, 0);
  for (const Question& question : questions) {
    for (const std::string& label : question.name.labels) {
      out.push_back(static_cast<std::uint8_t>(label_bytes(label)));
      // Labels over 63 bytes are cut as label_bytes says, so question_bytes stays equal to what is
      // written here.
      out.insert(out.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(label_bytes(label)));
    }
    out.push_back(0);
    put_u16(out, question.type);
    put_u16(out, class_in);
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> build_queries(std::span<const Question> questions, std::size_t max_bytes) {
  std::vector<std::vector<std::uint8_t>> queries;
  std::size_t first = 0;
  std::size_t bytes = header_size;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const std::size_t size = question_bytes(questions[i]);
    // The i > first test keeps at least one question in each query, so one too big for max_bytes
    // still goes alone. Example: with max_bytes 50 and 21-byte questions, 12 + 21 = 33 fits, a
    // second makes 54, so each query carries one.
    if (i > first && bytes + size > max_bytes) {
      queries.push_back(build_query(questions.subspan(first, i - first)));
      first = i;
      bytes = header_size;
    }
    bytes += size;
  }
  // The last run, when there is one; an empty list gives no queries.
  if (first < questions.size()) queries.push_back(build_query(questions.subspan(first)));
  return queries;
}

}  // namespace brevol::printers::dns
