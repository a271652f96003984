#pragma once
// A SQLite VFS for tests that wraps the default one, counts the syncs of WAL
// files and can make them fail. While an object lives it is the default VFS,
// so every connection the store opens goes through it.
#include <sqlite3.h>

#include <atomic>

namespace quillet::db::testing {

class SyncCountingVfs {
 public:
  SyncCountingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "sync-counting";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    instance_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncCountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    instance_ = nullptr;
  }
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  int wal_syncs() const { return wal_syncs_.load(); }
  // While set, every sync of a WAL file fails with an I/O error.
  void fail_wal_syncs(bool fail) { fail_wal_syncs_.store(fail); }

 private:
  // Our header, followed by the wrapped VFS's own file object.
  struct File {
    sqlite3_file base;
    bool is_wal;
  };
  static sqlite3_file* real(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1);
  }

  // Forwards one method of sqlite3_io_methods to the wrapped file.
  template <class F>
  struct Forward;
  template <class R, class... A>
  struct Forward<R (*)(sqlite3_file*, A...)> {
    template <R (*sqlite3_io_methods::*Method)(sqlite3_file*, A...)>
    static R call(sqlite3_file* file, A... args) {
      sqlite3_file* inner = real(file);
      return (inner->pMethods->*Method)(inner, args...);
    }
  };
#define QUILLET_FORWARD(m) \
  &Forward<decltype(sqlite3_io_methods::m)>::template call<&sqlite3_io_methods::m>

  static int sync(sqlite3_file* file, int flags) {
    if (reinterpret_cast<File*>(file)->is_wal) {
      instance_->wal_syncs_.fetch_add(1);
      if (instance_->fail_wal_syncs_.load()) return SQLITE_IOERR_FSYNC;
    }
    sqlite3_file* inner = real(file);
    return inner->pMethods->xSync(inner, flags);
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    static const sqlite3_io_methods kMethods = {
        3,
        QUILLET_FORWARD(xClose),
        QUILLET_FORWARD(xRead),
        QUILLET_FORWARD(xWrite),
        QUILLET_FORWARD(xTruncate),
        &sync,
        QUILLET_FORWARD(xFileSize),
        QUILLET_FORWARD(xLock),
        QUILLET_FORWARD(xUnlock),
        QUILLET_FORWARD(xCheckReservedLock),
        QUILLET_FORWARD(xFileControl),
        QUILLET_FORWARD(xSectorSize),
        QUILLET_FORWARD(xDeviceCharacteristics),
        QUILLET_FORWARD(xShmMap),
        QUILLET_FORWARD(xShmLock),
        QUILLET_FORWARD(xShmBarrier),
        QUILLET_FORWARD(xShmUnmap),
        QUILLET_FORWARD(xFetch),
        QUILLET_FORWARD(xUnfetch),
    };
    auto* ours = reinterpret_cast<File*>(file);
    ours->base.pMethods = nullptr;
    ours->is_wal = (flags & SQLITE_OPEN_WAL) != 0;
    sqlite3_vfs* wrapped = instance_->real_;
    int rc = wrapped->xOpen(wrapped, name, real(file), flags, out_flags);
    if (rc == SQLITE_OK) ours->base.pMethods = &kMethods;
    return rc;
  }
#undef QUILLET_FORWARD

  static inline SyncCountingVfs* instance_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> wal_syncs_{0};
  std::atomic<bool> fail_wal_syncs_{false};
};

}  // namespace quillet::db::testing
