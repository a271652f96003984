// The player store a fuzz program works on: one store in the program's
// working folder for the whole run, opened afresh every `renew_every` uses
// (kRenewEvery unless given) so its history does not grow without bound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "joviad/store/store.hpp"
#include "test_support/fuzz_folder.hpp"

namespace joviad::store::fuzz {

class FuzzStore {
 public:
  static constexpr std::uint64_t kRenewEvery = 4096;

  explicit FuzzStore(std::string_view program, std::uint64_t renew_every = kRenewEvery)
      : dir_(test_support::fuzz_folder(program)), renew_every_(renew_every) {}
  ~FuzzStore() {
    opened_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The store for this use; `fresh` is set when it was opened anew.
  Store& get(bool* fresh = nullptr) {
    if (fresh) *fresh = false;
    if (!opened_ || uses_ % renew_every_ == 0) {
      opened_.reset();
      std::filesystem::remove_all(dir_ / "store");
      open();
      if (fresh) *fresh = true;
    }
    ++uses_;
    return *opened_;
  }

  // The store of this use closed and opened again from its folder, as a
  // restart of the host finds it.
  Store& reopen() {
    opened_.reset();
    open();
    return *opened_;
  }

  std::uint64_t uses() const { return uses_; }
  // The working folder; the store lives in its "store" folder.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void open() {
    auto made = Store::open(dir_ / "store");
    if (!made) {
      std::fprintf(stderr, "cannot open the store: %s\n", made.error().text.c_str());
      std::abort();
    }
    opened_.emplace(std::move(*made));
  }

  std::filesystem::path dir_;
  std::uint64_t renew_every_;
  std::optional<Store> opened_;
  std::uint64_t uses_ = 0;
};

}  // namespace joviad::store::fuzz
