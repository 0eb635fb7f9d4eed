#include "store/known_hosts.h"

#include <cstdio>

#include <fmt/format.h>

#include "store/identity.h"
#include "store/identity_texts.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "transport/handshake.h"

namespace varnel::identity {

namespace {

// The code point at `i` of valid UTF-8 and the length of its encoding.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {char32_t(b0 & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (b0 < 0xF0) return {char32_t(b0 & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  return {char32_t(b0 & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
              (byte(3) & 0x3F),
          4};
}

std::string_view text_of(const core::Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::vector<KnownLine> read_lines(std::string_view text) {
  std::vector<KnownLine> lines;
  if (!core::is_valid_utf8(text)) return lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = core::trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    size_t i = 0;
    size_t width = 0;
    while (i < line.size()) {
      auto [c, len] = decode_at(line, i);
      if (core::is_unicode_space(c)) {
        width = len;
        break;
      }
      i += len;
    }
    if (width == 0) {
      lines.push_back({std::string(line), {}});
    } else {
      lines.push_back({std::string(line.substr(0, i)), std::string(core::trim_unicode(line.substr(i + width)))});
    }
  }
  return lines;
}

std::optional<core::Key32> remembered_key(std::string_view known_hosts, std::string_view address) {
  std::optional<std::string> last;
  for (auto& line : read_lines(known_hosts)) {
    if (line.first == address) last = std::move(line.rest);
  }
  if (!last) return std::nullopt;
  return transport::handshake::decode_key(*last);
}

core::Result<KnownHostCheck> check_known_host(std::string_view address, const core::Key32& supplied) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto content = core::read_file(*dir / "known_hosts");
  std::optional<core::Key32> known;
  if (content && *content) known = remembered_key(text_of(**content), address);

  bool differs = known && *known != supplied;
  if (differs) {
    fmt::print(stdout, "{}\n", fmt::format(texts::kKnownKeyDiffers, address));
    std::fflush(stdout);
  }
  return KnownHostCheck{supplied, !known || differs};
}

std::string known_host_line(std::string_view address, const core::Key32& key) {
  return fmt::format("{} {}\n", address, transport::handshake::encode_key(key));
}

core::Status remember_known_host(std::string_view address, const core::Key32& key) {
  core::Status st = [&]() -> core::Status {
    auto dir = data_dir();
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The user may have left the last line without its line feed.
    return core::append_line(*dir / "known_hosts", known_host_line(address, key), 0666);
  }();
  if (st) {
    fmt::print(stdout, "{}\n", texts::kKnownKeyRemembered);
    std::fflush(stdout);
  } else {
    fmt::print(stderr, "{}\n", fmt::format(texts::kKnownKeyNotRemembered, st.error().one_line()));
  }
  return st;
}

}  // namespace varnel::identity
