// The shared test folder under the names these tests use.
#pragma once

#include "test_support/temp_dir.hpp"

namespace joviad::daemon::testing {

using test_support::read_all;
using test_support::TempDir;

}  // namespace joviad::daemon::testing
