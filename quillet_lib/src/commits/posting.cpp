// Posting a signed commit to the home server of a resource that lives on
// another server: POST to its origin followed by "commit".
#include <fmt/format.h>

#include <mutex>

#include "http/client.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/utf8.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/commits/saving.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace {

// Only a refusal's text is read from an answer; more is not kept.
constexpr std::uint64_t kMaxAnswerBytes = 64 * 1024;

struct SharedClient {
  std::mutex mutex;
  std::shared_ptr<const http::Client> client;
};

SharedClient& shared() {
  static SharedClient s;
  return s;
}

}  // namespace

namespace client {

http::Settings default_settings() { return http::Settings{.user_agent = "quillet_lib"}; }

std::shared_ptr<const http::Client> http_client() {
  std::lock_guard lock(shared().mutex);
  if (!shared().client) shared().client = std::make_shared<const http::Client>(default_settings());
  return shared().client;
}

void configure(http::Settings settings) {
  auto client = std::make_shared<const http::Client>(std::move(settings));
  std::lock_guard lock(shared().mutex);
  shared().client = std::move(client);
}

}  // namespace client

namespace commit {

Result<std::string> posted_body(const Commit& commit, Storelike& store) {
  auto resource = into_resource(commit, store);
  if (!resource) return std::unexpected(resource.error());
  auto text = resource->to_json_qd();
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error().display());
  if (value->is_object()) std::erase_if(value->as_object(), [](const json::Member& m) { return m.key == "@id"; });
  return json::to_compact(*value);
}

Status post_commit(const Commit& commit, Storelike& store) {
  auto origin = utils::server_url(commit.subject.to_string());
  if (!origin) return std::unexpected(origin.error());
  const std::string endpoint = *origin + "commit";
  auto body = posted_body(commit, store);
  if (!body) return std::unexpected(body.error());
  http::Request request{.method = http::Method::post,
                        .url = endpoint,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = std::move(*body)};
  // A server that does not answer, or answers without end, cannot hold a save.
  request.limits.total = std::chrono::seconds(30);
  request.max_body = kMaxAnswerBytes;
  auto response = client::http_client()->perform(request);
  if (!response) return fail(fmt::format("Error when posting commit to {}: {}", endpoint, response.error().message));
  if (response->status == 200) return {};
  return fail(fmt::format("Failed applying commit to {}. Status: {} Body: {}", endpoint, response->status,
                          platform::utf8::lossy(response->body)));
}

}  // namespace commit
}  // namespace quillet
