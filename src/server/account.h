// The stored account: which server this device is enrolled with, as whom,
// and under which device identifier. It lives in "account.json" of the data
// directory as a pretty-printed JSON object:
//
//   {
//     "server": "https://exemple.fr",
//     "username": "alice",
//     "device_id": "0189b3c2-7d4e-7a1b-9c3d-0123456789ab",
//     "server_sign_pk": "..."
//   }
//
// Read back strictly: all four keys required, in any order, unknown keys
// ignored, a key given twice refused, nothing after the object; the device
// identifier in any usual UUID text form; the array form also accepted.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "store/local_json.h"
#include "core/error.h"
#include "core/uuid.h"

namespace varnel::server {

inline constexpr std::string_view kAccountFile = "account.json";

struct Account {
  std::string server;  // base URL, without a trailing "/"
  std::string username;
  core::Uuid device_id;
  std::string server_sign_pk;  // as the enrolment gave it

  friend bool operator==(const Account&, const Account&) = default;

  [[nodiscard]] static core::Result<Account> load();
  // Replaces account.json through a temporary file renamed over it, so a
  // crash leaves the old account or the new one, never a torn file (a lost
  // account would enrol the device again and orphan its old identity).
  [[nodiscard]] core::Status save() const;

  // The file's text, and its reading.
  [[nodiscard]] std::string to_json() const;
  [[nodiscard]] static core::Result<Account> from_json(std::string_view text);
};

const std::array<local_json::Field<Account>, 4>& record_fields(std::type_identity<Account>);

}  // namespace varnel::server
