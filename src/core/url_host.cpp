/*
 * Turns the host part of a URL into its serialized form, or nothing when it is not acceptable.
 * parse_host picks the route: a leading bracket goes through parse_ipv6 and serialize_ipv6, an
 * opaque host is only percent-encoded, and the rest is percent-decoded, repaired to valid UTF-8
 * and mapped by domain_to_ascii. Only the mapped ASCII text is tested for a numeric last label, so
 * an address written with escapes is still read as IPv4. The one piece of shared state is the ICU
 * handle behind uts46.
 */
#include "core/url_host.h"

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/uidna.h>

#include "core/utf8.h"

namespace quvo {
namespace {

bool is_forbidden_host_byte(unsigned char b) {
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal; built from a plain char pointer, the view
  // would end at the leading NUL and be empty.
  static constexpr std::string_view kForbidden = "\0\t\n\r #/:<>?@[\\]^|"sv;
  return kForbidden.find(static_cast<char>(b)) != std::string_view::npos;
}

// Stricter than the opaque check. Domains reach it already percent-decoded, so a remaining '%' is
// data: "a%25b" decodes to "a%b" and fails.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands. Decoded output is not scanned again,
    // so "%2541" gives "%41" and not "A".
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Yields one part more than there are dots, so the result always has a back(), even for empty
// input. The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Values above 2^32 are kept at 2^32 + 1: every caller fails them anyway.
constexpr uint64_t kIpv4Overflow = (uint64_t{1} << 32) + 1;

// The prefix selects the radix: "0x1F" is 31, "010" is 8, and "08" fails because 8 is no octal
// digit. A bare "0x" has no digits left and counts as 0.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Clamping in each round keeps the next multiplication within 64 bits, while the loop goes on
    // to reject bad digits later in the text.
    if (value > kIpv4Overflow) value = kIpv4Overflow;
  }
  return value;
}

bool ends_in_a_number(std::string_view ascii) {
  auto parts = split_dots(ascii);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // Digits alone decide, even when the number is invalid: "a.09" must go to parse_ipv4 and fail
    // there instead of passing as a domain.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view ascii) {
  auto parts = split_dots(ascii);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// Takes the text between the brackets. Pieces are stored from the left as they are read; compress
// remembers the index just after "::", and the pieces behind it are moved to the right end last.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  // Reading past the end gives NUL, which is neither a colon nor a digit, so the lookahead needs
  // no bounds checks of its own.
  auto at = [&](size_t i) { return i < n ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (p < n) {
    // Keeps the index below 8 for the writes further down; a ninth piece or a late "::" fails
    // here.
    if (piece_index == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress >= 0) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && p < n && hex_value(in[p]) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < n && in[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex before the dot showed that this is an embedded IPv4 address,
      // so step back and read them again as decimal. It fills two pieces, hence the index limit of
      // 6.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (p < n && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece < 0) {
            // A second digit after a leading zero fails, so "0" is accepted and "01" is not.
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 1.2 becomes 1 * 0x100 + 2 = 0x0102. The index
        // therefore advances after the second and fourth number only.
        address[static_cast<size_t>(piece_index)] =
            static_cast<uint16_t>(address[static_cast<size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < n && in[p] == ':') {
      ++p;
      // A single colon at the end fails; in "1::" the second colon is still there for the next
      // round.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[static_cast<size_t>(piece_index)] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress >= 0) {
    // Swaps the pieces after "::" to the end, last one first, leaving zeros in the gap. For "::1"
    // compress is 1 and piece_index 2, so a single swap moves address[1] to address[7].
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(piece_index)],
                address[static_cast<size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  // Starting at 1 leaves a lone zero piece written as "0", and the strict comparison below lets
  // the earlier of two equal runs win: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
  int longest = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > longest) {
      longest = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    const uint16_t piece = address[static_cast<size_t>(i)];
    if (ignore0 && piece == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before has already written its own colon, so one more completes "::"; at index 0
      // both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string digits;
    uint16_t v = piece;
    // The body runs at least once so that a zero piece outside the compressed run still prints
    // "0".
    do {
      digits.insert(digits.begin(), kHex[v & 0xF]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += digits;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (is_forbidden_host_byte(b)) return std::nullopt;
    // Works byte by byte, so a two-byte character such as C3 A9 becomes "%C3%A9". An existing '%'
    // passes through unchanged, and empty input gives an empty host, not a failure.
    if (b <= 0x1F || b > 0x7E) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

const UIDNA* uts46() {
  // Opened once, on first use, and kept for the life of the process. A failed open is remembered
  // as null, after which every domain_to_ascii call fails.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// ICU reports these, but the URL Standard turns their checks off
// (CheckHyphens and VerifyDnsLength are false).
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t len =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt uses a buffer of that
      // size; a second overflow ends in failure.
      out.assign(static_cast<size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(len));
    // Mapping can remove everything, as with a domain made only of soft hyphens, so emptiness is
    // tested on the output.
    if (out.empty()) return std::nullopt;
    for (char c : out) {
      // Checked after mapping because mapping can produce forbidden characters: a full-width
      // percent sign turns into '%'.
      if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  // Decoding can yield ill-formed bytes, so the repair must come after it and before ICU sees the
  // text.
  const std::string domain = to_valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace quvo
