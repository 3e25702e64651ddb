// The store contract's compound cases (check_and_pause, check_and_cancel, unpause, the conditional
// save and the take of an event), shared with the in-memory store: this store's one-transaction
// forms, and the provided multi-step forms over it.

#include "compound_contract.hpp"

#include "store_test_support.hpp"

namespace korvel_test {
namespace {

template <bool Provided>
class PostgresFixture : public korvel_pg_test::StoreTest {
 public:
  static constexpr bool kProvided = Provided;
  static constexpr const char* kName = Provided ? "Provided" : "OneTransaction";

 protected:
  std::shared_ptr<const Backend> backend() { return store_; }
};

using PostgresFixtures = ::testing::Types<PostgresFixture<true>, PostgresFixture<false>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, CompoundContractTest, PostgresFixtures, FixtureNames);

}  // namespace
}  // namespace korvel_test
