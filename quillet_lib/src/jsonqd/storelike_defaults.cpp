// The bodies of the store interface's operations that every store shares:
// fetching and importing, which read JSON-QD and so live in this module.

#include "quillet/jsonqd/client.hpp"
#include "quillet/jsonqd/json_qd_parse.hpp"
#include "quillet/store/storelike.hpp"

namespace quillet {

Result<Resource> Storelike::fetch_resource(const Subject& subject, const Agent* agent) {
  const std::string text = subject.to_string();
  auto fetched = client::fetch_resource(text, *this, agent);
  if (!fetched) return std::unexpected(fetched.error());
  return client::cache_fetched(*this, client::fetch_url(text, *this), std::move(*fetched));
}

Status Storelike::import(std::string_view json_qd, const ParseOpts& opts) {
  auto parsed = parse::parse_json_qd_string(json_qd, *this, opts);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

}  // namespace quillet
