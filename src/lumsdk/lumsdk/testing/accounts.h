// Test-only: the game SDK tests' multi-account build (region cn, product
// lumpc) and an account store over a fresh database, installed as the
// process-wide one, with bob (43) and alice (42, active) signed in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/buildinfo/buildinfo.h"
#include "testing/account_fixture/account_fixture.h"

namespace lumora::lumsdk::testing {

inline buildinfo::BuildInfo MultiAccountBuild() {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = "cn";
  return b;
}

class SignedInAccounts {
 public:
  explicit SignedInAccounts(const std::string& name) : data_(name) {}

  // Opens the store and signs both in; call from SetUp under ASSERT_NO_FATAL_FAILURE.
  void Start() {
    namespace repo = settings::account_repo;
    ASSERT_FALSE(data_.Open());
    repo::Deps deps;
    deps.db = &data_.Db();
    store_ = std::make_unique<repo::Store>(std::move(deps));
    default_ = std::make_unique<repo::testing::ScopedDefault>(*store_);
    ASSERT_FALSE(store_->Init(Context(), fake_.Func()));
    for (auto [name, id] : {std::pair<const char*, std::uint64_t>{"bob", 43}, {"alice", 42}}) {
      fake_.Accept(repo::testing::Token(name), id);
      ASSERT_TRUE(store_->ImportCredential(Context(), repo::testing::Token(name), fake_.Func()));
    }
    ASSERT_TRUE(store_->Activate(Context(), 42, fake_.Func(), {}));
  }
  // A new credential of the user `name` (its revision changes).
  void SignInAgain(const std::string& name, std::uint64_t id) {
    namespace repo = settings::account_repo;
    fake_.Accept(repo::testing::Token(name), id);
    ASSERT_TRUE(store_->ImportCredential(Context(), repo::testing::Token(name), fake_.Func()));
  }

  settings::account_repo::Store& store() { return *store_; }
  settings::account_repo::testing::FakePlatform& fake() { return fake_; }

 private:
  settings::account_repo::testing::TempData data_;
  settings::account_repo::testing::FakePlatform fake_;
  std::unique_ptr<settings::account_repo::Store> store_;
  std::unique_ptr<settings::account_repo::testing::ScopedDefault> default_;
};

}  // namespace lumora::lumsdk::testing
