#include "server/account.h"

#include <mutex>

#include "store/identity.h"
#include "server/records.h"
#include "server/texts.h"
#include "core/atomic_file.h"
#include "core/text.h"

namespace varnel::server {

namespace {

constexpr std::string_view kFileName = kAccountFile;

core::Status read_device_id(const local_json::Value& value, Account& account) {
  auto id = read_uuid(value);
  if (!id) return std::unexpected(std::move(id.error()));
  account.device_id = *id;
  return {};
}

nlohmann::ordered_json write_device_id(const Account& account) { return account.device_id.to_string(); }

// Saves of one process land one after the other, the last made last.
std::mutex g_save;

}  // namespace

const std::array<local_json::Field<Account>, 4>& record_fields(std::type_identity<Account>) {
  using local_json::field;
  using local_json::Presence;
  static constexpr std::array<local_json::Field<Account>, 4> kFields{{
      field<&Account::server>("server", Presence::kRequired),
      field<&Account::username>("username", Presence::kRequired),
      {"device_id", &read_device_id, &write_device_id, Presence::kRequired},
      field<&Account::server_sign_pk>("server_sign_pk", Presence::kRequired),
  }};
  return kFields;
}

std::string Account::to_json() const { return local_json::dump_pretty(local_json::write(*this)); }

core::Result<Account> Account::from_json(std::string_view text) {
  auto tree = local_json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return local_json::read<Account>(*tree);
}

core::Result<Account> Account::load() {
  auto dir = identity::data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto path = *dir / kFileName;
  auto content = core::read_file(path);
  if (!content || !*content || !core::is_valid_utf8(**content)) return core::fail(texts::kNoAccount);
  const std::string text((*content)->begin(), (*content)->end());
  auto account = from_json(text);
  if (!account) return std::unexpected(std::move(account.error()).context(fmt::format(texts::kAccountUnreadable, path.string())));
  return account;
}

core::Status Account::save() const {
  auto dir = identity::data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::lock_guard lock(g_save);
  return core::write_atomic(*dir / kFileName, to_json());
}

}  // namespace varnel::server
