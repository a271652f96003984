// The streamed download of one artifact with its digest check.
#pragma once

#include <expected>
#include <filesystem>

#include "joviad/catalog/entry.hpp"
#include "http/client.hpp"
#include "joviad/installer/artifact.hpp"

namespace joviad::installer {

// GETs the download's URL into `file` (created or truncated), digesting each
// chunk as it is written and reporting downloading percents, then verifying.
// Fails with Fetch (client errors, a status outside 2xx), Io or
// Sha256Mismatch. HTTPS peers are checked against the certificates `tls`
// names.
std::expected<void, InstallError> download_and_verify(const catalog::Download& download,
                                                      const std::filesystem::path& file,
                                                      const Progress& progress, const http::Settings& tls);

}  // namespace joviad::installer
