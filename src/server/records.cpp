/*
 * Describes each account-server record to the JSON reader as a table of named fields, and turns
 * UUID text into core::Uuid. An overload of record_fields is picked by its std::type_identity tag,
 * which carries no data. Each table lives in a static constexpr array, so the reference handed out
 * stays valid. The order of entries is part of the format, since a record may also arrive as an
 * array of its values.
 */
#include "server/records.h"

namespace varnel::server {

namespace {

using local_json::field;
using local_json::Presence;

constexpr bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Member is a template argument, so each instance is a plain function whose address fits in a
// constexpr Field. The record is written only after the UUID was read; a failure leaves it as it
// was.
template <class Rec, core::Uuid Rec::*Member>
core::Status read_uuid_into(const local_json::Value& value, Rec& record) {
  auto id = read_uuid(value);
  if (!id) return std::unexpected(std::move(id.error()));
  record.*Member = *id;
  return {};
}

template <class Rec, core::Uuid Rec::*Member>
nlohmann::ordered_json write_uuid_from(const Rec& record) {
  return (record.*Member).to_string();
}

template <class Rec, core::Uuid Rec::*Member>
constexpr local_json::Field<Rec> uuid_field(std::string_view name) {
  return {name, &read_uuid_into<Rec, Member>, &write_uuid_from<Rec, Member>, Presence::kRequired};
}

}  // namespace

std::optional<core::Uuid> parse_uuid_text(std::string_view text) {
  // 45 is the 9 characters of "urn:uuid:" plus the 36 of a hyphenated UUID; the prefix is matched
  // in lower case only.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) return core::Uuid::parse(text.substr(9));
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return core::Uuid::parse(text.substr(1, 36));
  if (text.size() == 32) {
    std::string hyphenated;
    for (size_t i = 0; i < 32; ++i) {
      if (!is_hex(text[i])) return std::nullopt;
      // Hyphens go in before digits 8, 12, 16 and 20: "0123456789abcdef0123456789abcdef" becomes
      // "01234567-89ab-cdef-0123-456789abcdef".
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
      hyphenated += text[i];
    }
    return core::Uuid::parse(hyphenated);
  }
  return core::Uuid::parse(text);
}

core::Result<core::Uuid> read_uuid(const local_json::Value& value) {
  // Neither error text quotes the value received.
  if (value.kind != local_json::Value::Kind::kString) return core::fail("invalid type: expected a UUID string");
  auto id = parse_uuid_text(value.text);
  if (!id) return core::fail("invalid value: expected a UUID");
  return *id;
}

const std::array<local_json::Field<TokenPair>, 2>& record_fields(std::type_identity<TokenPair>) {
  static constexpr std::array<local_json::Field<TokenPair>, 2> kFields{{
      field<&TokenPair::access_token>("access_token", Presence::kRequired),
      field<&TokenPair::refresh_token>("refresh_token", Presence::kRequired),
  }};
  return kFields;
}

const std::array<local_json::Field<RegisterResp>, 2>& record_fields(std::type_identity<RegisterResp>) {
  static constexpr std::array<local_json::Field<RegisterResp>, 2> kFields{{
      uuid_field<RegisterResp, &RegisterResp::device_id>("device_id"),
      field<&RegisterResp::server_sign_pk>("server_sign_pk", Presence::kRequired),
  }};
  return kFields;
}

const std::array<local_json::Field<Me>, 1>& record_fields(std::type_identity<Me>) {
  static constexpr std::array<local_json::Field<Me>, 1> kFields{{
      field<&Me::username>("username", Presence::kRequired),
  }};
  return kFields;
}

const std::array<local_json::Field<WakeStatus>, 4>& record_fields(std::type_identity<WakeStatus>) {
  // No Presence is given for these four, unlike the required fields of the other tables;
  // WakeStatus has a default for each.
  static constexpr std::array<local_json::Field<WakeStatus>, 4> kFields{{
      field<&WakeStatus::available>("available"),
      field<&WakeStatus::wol>("wol"),
      field<&WakeStatus::fast_startup>("fast_startup"),
      field<&WakeStatus::nics>("nics"),
  }};
  return kFields;
}

const std::array<local_json::Field<HostSummary>, 6>& record_fields(std::type_identity<HostSummary>) {
  static constexpr std::array<local_json::Field<HostSummary>, 6> kFields{{
      uuid_field<HostSummary, &HostSummary::id>("id"),
      field<&HostSummary::name>("name", Presence::kRequired),
      field<&HostSummary::owner>("owner", Presence::kRequired),
      field<&HostSummary::online>("online", Presence::kRequired),
      field<&HostSummary::wake>("wake"),
      field<&HostSummary::can_power>("can_power"),
  }};
  return kFields;
}

}  // namespace varnel::server
