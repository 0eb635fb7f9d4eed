#include "server/envelope.h"

#include "core/json.h"
#include "core/uuid.h"

namespace varnel::server {

namespace {

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

core::Result<Envelope> Envelope::make(std::string type, nlohmann::json data) {
  auto id = core::Uuid::new_v7();
  if (!id) return std::unexpected(std::move(id.error()));
  return Envelope{1, id->to_simple(), std::move(type), std::nullopt, std::move(data)};
}

std::string Envelope::to_wire() const {
  std::string out = "{\"v\":";
  out += std::to_string(v);
  out += ",\"id\":";
  out += dump(id);
  out += ",\"type\":";
  out += dump(type);
  out += ",\"re\":";
  out += re ? dump(*re) : std::string("null");
  out += ",\"data\":";
  out += dump(data);
  out += '}';
  return out;
}

std::optional<Envelope> Envelope::from_wire(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  nlohmann::json& tree = *parsed;
  Envelope out;
  auto v = tree.find("v");
  if (v == tree.end() || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() ? v->get<uint64_t>() > 255 : (v->get<int64_t>() < 0 || v->get<int64_t>() > 255)) {
    return std::nullopt;
  }
  out.v = static_cast<uint8_t>(v->get<int64_t>());
  auto type = tree.find("type");
  if (type == tree.end() || !type->is_string()) return std::nullopt;
  out.type = type->get<std::string>();
  if (auto id = tree.find("id"); id != tree.end()) {
    if (!id->is_string()) return std::nullopt;
    out.id = id->get<std::string>();
  }
  if (auto re = tree.find("re"); re != tree.end() && !re->is_null()) {
    if (!re->is_string()) return std::nullopt;
    out.re = re->get<std::string>();
  }
  if (auto data = tree.find("data"); data != tree.end()) out.data = std::move(*data);
  return out;
}

}  // namespace varnel::server
